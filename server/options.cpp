/*
 * Turns the server's command line into ServerOptions. ParseOptions starts from DefaultOptions and
 * walks the arguments once, checking each value with parseUint, parseSubnet or validUTF8. It
 * returns at the first bad argument, and a repeated option keeps its last value.
 */
#include "server/options.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "shared/constant/version.h"
#include "shared/net/net.h"

namespace {

// The version travels in a JSON string, which must be UTF-8.
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    // The lead byte's top bits give the count n of continuation bytes (1 to 3) and its payload
    // bits; a stray continuation byte or a lead of 0xF8 and up fails.
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The whole sequence must fit: a lead byte with too few bytes after it fails.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, values past U+10FFFF and UTF-16 surrogates: C0 80 decodes to 0,
    // below the minimum of 0x80 for n=1, while C3 A9 gives 0xE9 and passes.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

namespace veyra::server {

namespace {

std::optional<uint64_t> parseUint(std::string_view s, uint64_t max) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars takes no sign or space, and the whole text must be digits: "8x" and "" fail, and so
  // does any value over max.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v > max) return std::nullopt;
  return v;
}

Result<IPNet> parseSubnet(std::string_view s) {
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) return Fail(NewError("--subnet {}: expected A.B.C.D/P", s));
  auto ip = IP::Parse(s.substr(0, slash));
  auto prefix = parseUint(s.substr(slash + 1), 32);
  if (!ip || !ip->IsV4() || !prefix) return Fail(NewError("--subnet {}: expected A.B.C.D/P", s));
  // Wider than /8 would make the address pool's bookkeeping hundreds of megabytes.
  if (*prefix < 8 || *prefix > 30) {
    return Fail(NewError("--subnet {}: prefix length must be between 8 and 30", s));
  }
  IPNet n;
  const uint32_t mask = ~uint32_t{0} << (32 - *prefix);
  const uint8_t m[4] = {static_cast<uint8_t>(mask >> 24), static_cast<uint8_t>(mask >> 16),
                        static_cast<uint8_t>(mask >> 8), static_cast<uint8_t>(mask)};
  SetMask(n, m);
  const IP v4 = ip->To4();
  auto b = v4.Bytes();
  n.ip = IP::V4(b[0] & m[0], b[1] & m[1], b[2] & m[2], b[3] & m[3]);
  return n;
}

}  // namespace

ServerOptions DefaultOptions() {
  ServerOptions o;
  // The literal passes parseSubnet, so the dereference holds.
  o.subnet = *parseSubnet("10.8.0.0/24");
  o.latestVersion = std::string(constant::kVersion);
  return o;
}

Result<ServerOptions> ParseOptions(std::span<const std::string> args) {
  ServerOptions o = DefaultOptions();
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    std::string_view name = a;
    std::optional<std::string> value;
    // Only arguments starting with "--" split at the first '=': "-h=1" stays whole and is reported
    // as unknown.
    if (const size_t eq = a.find('='); a.starts_with("--") && eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = std::string(a.substr(eq + 1));
    }
    // An inline value wins; otherwise the next argument is taken and skipped, so "--tun --no-tun"
    // names the device "--no-tun".
    auto take = [&]() -> Result<std::string> {
      if (value) return *value;
      if (i + 1 >= args.size()) return Fail(NewError("{}: missing value", name));
      return args[++i];
    };
    // A value after --help is ignored, and parsing goes on, so a later bad option still fails.
    if (name == "--help" || name == "-h") {
      o.help = true;
    } else if (name == "--no-tun") {
      if (value) return Fail(NewError("--no-tun takes no value"));
      o.noTun = true;
    } else if (name == "--listen") {
      auto v = take();
      if (!v) return Fail(v.error());
      // The address is only checked here by resolving it; the text itself is what gets kept.
      if (auto r = net::ResolveUDPAddr(*v); !r) return Fail(Error::Wrap(r.error(), "--listen"));
      o.listen = *v;
    } else if (name == "--subnet") {
      auto v = take();
      if (!v) return Fail(v.error());
      auto n = parseSubnet(*v);
      if (!n) return Fail(n.error());
      o.subnet = *n;
    } else if (name == "--tun") {
      auto v = take();
      if (!v) return Fail(v.error());
      if (v->empty() || v->size() > 15) return Fail(NewError("--tun {}: 1 to 15 characters", *v));
      o.tunName = *v;
    } else if (name == "--version-port") {
      auto v = take();
      if (!v) return Fail(v.error());
      auto p = parseUint(*v, 65535);
      if (!p) return Fail(NewError("--version-port {}: not a port number", *v));
      o.versionPort = static_cast<uint16_t>(*p);
    } else if (name == "--latest-version") {
      auto v = take();
      if (!v) return Fail(v.error());
      if (v->empty()) return Fail(NewError("--latest-version: empty"));
      if (!validUTF8(*v)) return Fail(NewError("--latest-version: not valid UTF-8"));
      o.latestVersion = *v;
    } else if (name == "--idle-timeout") {
      auto v = take();
      if (!v) return Fail(v.error());
      auto s = parseUint(*v, 86400);
      // parseUint lets 0 through, so it is refused here.
      if (!s || *s == 0) return Fail(NewError("--idle-timeout {}: 1 to 86400 seconds", *v));
      o.idleTimeout = std::chrono::seconds(*s);
    } else if (name == "--max-sessions" || name == "--max-sessions-per-address" ||
               name == "--workers") {
      auto v = take();
      if (!v) return Fail(v.error());
      // Three options share one check: --workers allows 0 to 256 and the other two allow 1 to
      // 1,000,000, and the message names the bound, as in "--workers 300: 0 to 256".
      const bool workers = name == "--workers";
      const uint64_t limit = workers ? 256 : 1'000'000;
      auto n = parseUint(*v, limit);
      if (!n || (!workers && *n == 0)) {
        return Fail(NewError("{} {}: {} to {}", name, *v, workers ? 0 : 1, limit));
      }
      if (name == "--max-sessions") o.maxSessions = static_cast<uint32_t>(*n);
      if (name == "--max-sessions-per-address") o.maxSessionsPerAddress = static_cast<uint32_t>(*n);
      if (workers) o.workers = static_cast<uint32_t>(*n);
    } else {
      // The whole argument is reported, with its value when it came after '='.
      return Fail(NewError("unknown option {}", a));
    }
  }
  return o;
}

// The defaults in this text are written out, not read from DefaultOptions.
std::string Usage() {
  return "usage: veyra-server [--listen HOST:PORT] [--subnet A.B.C.D/P] [--tun NAME | --no-tun]\n"
         "                    [--version-port N] [--latest-version TEXT] [--idle-timeout S]\n"
         "                    [--max-sessions N] [--max-sessions-per-address N] [--workers N]\n"
         "  --listen          UDP address of the tunnel service (0.0.0.0:7000)\n"
         "  --subnet          client subnet; the server holds its first host (10.8.0.0/24)\n"
         "  --tun             the server's TUN device (veyra0)\n"
         "  --no-tun          no TUN device: packets for addresses no session holds go back\n"
         "                    to their sender\n"
         "  --version-port    TCP port of the version service on the listen host (7001; 0: any)\n"
         "  --latest-version  the version GET /version reports\n"
         "  --idle-timeout    seconds of silence after which a session is closed (30)\n"
         "  --max-sessions    sessions at once in total (2048, about 512 MiB)\n"
         "  --max-sessions-per-address\n"
         "                    sessions at once from one IP address (8)\n"
         "  --workers         session worker threads (0: one per core)\n";
}

}  // namespace veyra::server
