/*
 * Settings come from build defaults, then the command line, then the environment. Parse first
 * collects flags and option values from the arguments. It then walks kValueOptions and applies
 * each key's command-line value, or else its non-empty environment variable, through a validator
 * that rejects bad input with a message naming the value and its source. If the version URL is
 * still empty afterwards, it is derived from the server host. Current and SetCurrent share one
 * process-wide Settings, filled on first use from a parse with no arguments and no environment.
 */
#include "client/settings.h"

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "shared/base/ip.h"

#ifndef VEYRA_DEFAULT_SERVER_HOST
// Each default can be replaced at build time by defining the macro. An empty version URL leaves
// Parse to derive one from the server host.
#define VEYRA_DEFAULT_SERVER_HOST "tunnel.veyra.example"
#endif
#ifndef VEYRA_DEFAULT_VERSION_URL
#define VEYRA_DEFAULT_VERSION_URL ""
#endif
#ifndef VEYRA_DEFAULT_DOWNLOAD_SITE
#define VEYRA_DEFAULT_DOWNLOAD_SITE "https://veyra.example/download"
#endif
#ifndef VEYRA_DEFAULT_VOICE_SERVER
#define VEYRA_DEFAULT_VOICE_SERVER "203.0.113.10"
#endif
#ifndef VEYRA_DEFAULT_HOST_CREDIT
#define VEYRA_DEFAULT_HOST_CREDIT "hosting.example"
#endif

namespace veyra::settings {
namespace {

enum class Key { kServer, kVersionUrl, kDownloadSite, kVoiceServer, kHostCredit, kSingletonPort };

struct ValueOption {
  Key key;
  std::string_view option;
  std::string_view env;
};

// The option name and environment variable of each value setting. This order is the order in which
// values are applied, so the first invalid one in it is the one reported.
constexpr ValueOption kValueOptions[] = {
    {Key::kServer, "--server", "VEYRA_SERVER"},
    {Key::kVersionUrl, "--version-url", "VEYRA_VERSION_URL"},
    {Key::kDownloadSite, "--download-site", "VEYRA_DOWNLOAD_SITE"},
    {Key::kVoiceServer, "--voice-server", "VEYRA_VOICE_SERVER"},
    {Key::kHostCredit, "--host-credit", "VEYRA_HOST_CREDIT"},
    {Key::kSingletonPort, "--singleton-port", "VEYRA_SINGLETON_PORT"},
};

// Space (0x20) counts here but not in hasControl, so hosts and URLs refuse spaces while free text
// may hold them. Bytes from 0x80 up pass both checks.
bool hasControlOrSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

Result<uint16_t> parsePort(std::string_view s) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars rejects signs, and end must reach the end of s. So "80x", "+80", "0" and "65536"
  // all fail, as does an overflow.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || value < 1 || value > 65535) {
    return Fail("port must be between 1 and 65535");
  }
  return static_cast<uint16_t>(value);
}

// "host", "host:port", "[v6]" or "[v6]:port".
Status applyServer(std::string_view v, Settings& s) {
  std::string_view host = v;
  std::string_view port;
  bool has_port = false;
  // Example traces: "[fe80::1]:5000" gives host fe80::1 and port 5000. "[::1]" keeps the default
  // tunnel port. "[::1]:" has an empty port and fails. "a:b:c" fails the bracket rule.
  // "example.com:443" splits at its one colon.
  if (!v.empty() && v.front() == '[') {
    const size_t close = v.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' after the IPv6 address");
    host = v.substr(1, close - 1);
    const std::string_view rest = v.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail("unexpected text after ']'");
      port = rest.substr(1);
      has_port = true;
    }
  } else {
    const size_t colons = static_cast<size_t>(std::count(v.begin(), v.end(), ':'));
    if (colons > 1) return Fail("an IPv6 address must be written in brackets, as [addr]:port");
    if (colons == 1) {
      const size_t c = v.find(':');
      host = v.substr(0, c);
      port = v.substr(c + 1);
      has_port = true;
    }
  }
  if (host.empty()) return Fail("host is empty");
  // The host is checked only for characters; it is not resolved or parsed as an address.
  if (hasControlOrSpace(host) || host.find_first_of("/[]@?#") != std::string_view::npos) {
    return Fail("host contains characters a host name cannot have");
  }
  uint16_t p = kTunnelPort;
  if (has_port) {
    Result<uint16_t> parsed = parsePort(port);
    if (!parsed) return std::unexpected(parsed.error());
    p = *parsed;
  }
  // Settings change only after every check has passed, so a rejected value leaves s as it was.
  s.server_host = std::string(host);
  s.server_port = p;
  return Ok();
}

Status applyVersionUrl(std::string_view v, Settings& s) {
  std::string_view rest;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (v.starts_with(scheme)) rest = v.substr(scheme.size());
  }
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || hasControlOrSpace(v)) {
    return Fail("must be an http:// or https:// address with a host");
  }
  s.version_url = std::string(v);
  return Ok();
}

Status applyText(std::string_view v, std::string& field) {
  if (v.empty()) return Fail("must not be empty");
  if (hasControl(v)) return Fail("must not contain control characters");
  field = std::string(v);
  return Ok();
}

Status applyVoiceServer(std::string_view v, Settings& s) {
  const std::optional<IP> ip = IP::Parse(v);
  // Text with a colon is refused whatever IP::Parse makes of it. The stored form is the address's
  // own String(), not the input text.
  if (!ip || v.find(':') != std::string_view::npos || !ip->IsV4()) {
    return Fail("must be an IPv4 address such as 203.0.113.10");
  }
  s.voice_server = ip->String();
  return Ok();
}

Status apply(Key key, std::string_view v, Settings& s) {
  switch (key) {
    case Key::kServer:
      return applyServer(v, s);
    case Key::kVersionUrl:
      return applyVersionUrl(v, s);
    case Key::kDownloadSite:
      return applyText(v, s.download_site);
    case Key::kVoiceServer:
      return applyVoiceServer(v, s);
    case Key::kHostCredit:
      return applyText(v, s.host_credit);
    case Key::kSingletonPort: {
      // 0 asks the system for a free port: the guard then never finds another instance.
      if (v == "0") {
        s.singleton_port = 0;
        return Ok();
      }
      Result<uint16_t> port = parsePort(v);
      // parsePort rejects 0, which is handled above, so the message states the full accepted
      // range.
      if (!port) return Fail("port must be between 0 and 65535");
      s.singleton_port = *port;
      return Ok();
    }
  }
  // Reached only for a Key value outside the listed ones.
  return Fail("unknown setting");
}

std::string hostForUrl(const std::string& host) {
  // Only a host that came in brackets holds a colon, so "::1" becomes "[::1]" and "example.com"
  // stays as it is.
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string defaultVersionUrl(const Settings& s) {
  return fmt::format("http://{}:{}/version", hostForUrl(s.server_host), kVersionPort);
}

Settings& currentSlot() {
  static Settings s = [] {
    // Parses with no arguments and an environment with nothing set, which gives the build defaults
    // plus the derived version URL. If even that fails, the bare Defaults() are used. The static
    // is built once, on the first call.
    Result<Settings> d = Parse({}, [](std::string_view) { return std::nullopt; });
    return d ? *d : Defaults();
  }();
  return s;
}

}  // namespace

std::string Settings::ServerEndpoint() const {
  return fmt::format("{}:{}", hostForUrl(server_host), server_port);
}

std::string Settings::VoiceServerAddress() const {
  return fmt::format("{}:{}", voice_server, kVoicePort);
}

Settings Defaults() {
  Settings s;
  s.server_host = VEYRA_DEFAULT_SERVER_HOST;
  s.server_port = kTunnelPort;
  s.version_url = VEYRA_DEFAULT_VERSION_URL;
  s.download_site = VEYRA_DEFAULT_DOWNLOAD_SITE;
  s.voice_server = VEYRA_DEFAULT_VOICE_SERVER;
  s.host_credit = VEYRA_DEFAULT_HOST_CREDIT;
  return s;
}

Result<Settings> Parse(std::span<const std::string> args, const EnvLookup& env) {
  Settings s = Defaults();
  std::map<Key, std::string> from_cli;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Positional arguments and a lone "-" are refused. "--" passes this check and then fails as an
    // unknown option.
    if (!arg.starts_with("-") || arg == "-") {
      return Fail(fmt::format("unexpected argument \"{}\"", arg));
    }
    // Only the first '=' splits, so "--host-credit=a=b" gives the value "a=b". "--server=" gives
    // an empty value, which the validator rejects.
    const size_t eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    const bool inline_value = eq != std::string_view::npos;
    if (name == "--install" || name == "--headless" || name == "--no-reconnect" ||
        name == "--help" || name == "-h") {
      if (inline_value) return Fail(fmt::format("option {} takes no value", name));
      if (name == "--install") s.install = true;
      if (name == "--headless") s.headless = true;
      if (name == "--no-reconnect") s.noReconnect = true;
      if (name == "--help" || name == "-h") s.help = true;
      continue;
    }
    const auto opt = std::find_if(std::begin(kValueOptions), std::end(kValueOptions),
                                  [&](const ValueOption& o) { return o.option == name; });
    if (opt == std::end(kValueOptions)) return Fail(fmt::format("unknown option {}", name));
    if (inline_value) {
      // A repeated option overwrites the earlier one in from_cli, so the last occurrence wins.
      // Values are only stored here; they are validated in the second loop.
      from_cli[opt->key] = std::string(arg.substr(eq + 1));
    } else if (i + 1 < args.size()) {
      // The next argument is taken as the value whatever it looks like, even if it starts with
      // "-".
      from_cli[opt->key] = args[++i];
    } else {
      return Fail(fmt::format("option {} needs a value", name));
    }
  }

  bool version_url_set = false;
  for (const ValueOption& o : kValueOptions) {
    std::optional<std::string> value;
    std::string_view source;
    if (auto it = from_cli.find(o.key); it != from_cli.end()) {
      value = it->second;
      source = o.option;
    } else if (env) {
      std::optional<std::string> e = env(o.env);
      // A variable that is set but empty counts as unset.
      if (e && !e->empty()) {
        value = std::move(e);
        source = o.env;
      }
    }
    if (!value) continue;
    if (Status st = apply(o.key, *value, s); !st) {
      return Fail(fmt::format("invalid value \"{}\" for {}: {}", *value, source, st.error()));
    }
    if (o.key == Key::kVersionUrl) version_url_set = true;
  }
  // Runs after all values are applied, so the derived URL uses the final server host. An explicit
  // --version-url or a non-empty build default is kept.
  if (!version_url_set && s.version_url.empty()) s.version_url = defaultVersionUrl(s);
  return s;
}

std::string Usage() {
  // The defaults shown come from Defaults(), so build-time overrides appear. The version URL line
  // shows its pattern rather than a derived address.
  const Settings d = Defaults();
  return fmt::format(
      "usage: veyra-connect [options]\n"
      "  --server HOST[:PORT]   tunnel server (VEYRA_SERVER; default {}:{})\n"
      "  --version-url URL      version service (VEYRA_VERSION_URL; default\n"
      "                         http://<server host>:{}/version)\n"
      "  --download-site URL    shown in the update notice (VEYRA_DOWNLOAD_SITE; default {})\n"
      "  --voice-server IPV4    voice server, shown with port {} (VEYRA_VOICE_SERVER; default "
      "{})\n"
      "  --host-credit TEXT     hosting partner's address (VEYRA_HOST_CREDIT; default {})\n"
      "  --singleton-port N     loopback port of the single-instance guard\n"
      "                         (VEYRA_SINGLETON_PORT; default {}; 0: any free port)\n"
      "  --install              install for this user instead of running\n"
      "  --headless             run without window, tray or boxes\n"
      "  --no-reconnect         end when the session is lost instead of re-dialling\n"
      "  --help                 show this text\n",
      d.server_host, kTunnelPort, kVersionPort, d.download_site, kVoicePort, d.voice_server,
      d.host_credit, kSingletonPort);
}

const Settings& Current() { return currentSlot(); }

// Replaces the whole slot; references obtained from Current() see the new values.
void SetCurrent(Settings s) { currentSlot() = std::move(s); }

}  // namespace veyra::settings
