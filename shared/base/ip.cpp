/*
 * Converts IP addresses between raw bytes, text and their 4- and 16-byte forms, and parses and
 * prints CIDR networks and UDP endpoints. An IP keeps its bytes in a fixed 16-byte array with a
 * length of 0, 4 or 16. The IPv4-mapped prefix links the two forms: To4, To16, IsV4 and String all
 * test it or write it. IPNet::Parse builds a mask of the address's own size. IPNet::String shrinks
 * a 16-byte mask to 4 bytes for an IPv4 address, then PrefixLength decides between "/n" and a
 * hexadecimal mask.
 */
#include "shared/base/ip.h"

#include <algorithm>
#include <bit>
#include <charconv>

namespace veyra {

namespace {
// The first 12 bytes of an IPv4-mapped IPv6 address, ::ffff:a.b.c.d.
constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

IP IP::FromBytes(std::span<const uint8_t> b) {
  IP ip;
  // Any other length returns the default IP, whose length of 0 makes Empty() true.
  if (b.size() != 4 && b.size() != 16) return ip;
  std::copy(b.begin(), b.end(), ip.b_.begin());
  ip.len_ = static_cast<uint8_t>(b.size());
  return ip;
}

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  return FromBytes(bytes);
}

bool IP::IsV4() const {
  if (len_ == 4) return true;
  return len_ == 16 && std::equal(kV4Prefix.begin(), kV4Prefix.end(), b_.begin());
}

IP IP::To4() const {
  if (len_ == 4) return *this;
  if (!IsV4()) return IP();
  // In a mapped address, bytes 12 to 15 hold the IPv4 part.
  return FromBytes(std::span<const uint8_t>(b_.data() + 12, 4));
}

IP IP::To16() const {
  if (len_ == 16) return *this;
  if (len_ != 4) return IP();
  IP ip;
  std::copy(kV4Prefix.begin(), kV4Prefix.end(), ip.b_.begin());
  std::copy(b_.begin(), b_.begin() + 4, ip.b_.begin() + 12);
  ip.len_ = 16;
  return ip;
}

std::string IP::String() const {
  if (len_ == 0) return "<nil>";
  if (IsV4()) {
    const IP v4 = To4();
    return fmt::format("{}.{}.{}.{}", v4.b_[0], v4.b_[1], v4.b_[2], v4.b_[3]);
  }
  // RFC 5952: the longest run (>= 2) of zero groups becomes "::".
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b_[2 * i] << 8 | b_[2 * i + 1]);
  // best_len starts at 1, so a lone zero group is never compressed. Because the comparison is
  // strict, the first of two equally long runs wins.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Jumps past the compressed run. For 2001:db8:0:0:0:0:0:1, best is 2 and best_len is 5, so i
      // goes to 6 and the loop's ++i reaches 7, giving "2001:db8::1".
      i += best_len - 1;
      continue;
    }
    // No separator at the start or right after "::", which already ends in ':'.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::optional<IP> IP::Parse(std::string_view text) {
  // Dotted IPv4.
  if (text.find(':') == std::string_view::npos) {
    uint8_t b[4];
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) {
        if (pos >= text.size() || text[pos] != '.') return std::nullopt;
        ++pos;
      }
      unsigned v = 0;
      const char* first = text.data() + pos;
      const char* last = text.data() + text.size();
      auto [p, ec] = std::from_chars(first, last, v);
      // This rejects an empty number, more than three digits and values above 255.
      if (ec != std::errc() || p == first || p - first > 3 || v > 255) return std::nullopt;
      if (p - first > 1 && *first == '0') return std::nullopt;  // no leading zeros
      b[i] = static_cast<uint8_t>(v);
      pos = static_cast<size_t>(p - text.data());
    }
    // Text left after the fourth number, such as "1.2.3.4.5", fails.
    if (pos != text.size()) return std::nullopt;
    return FromBytes(b);
  }
  // IPv6 with optional "::" and an optional trailing dotted IPv4.
  std::array<uint16_t, 8> groups{};
  int n = 0, gap = -1;
  size_t pos = 0;
  // A leading "::" records the gap before any group. A single leading ':' gives an empty part,
  // which fails below.
  if (text.starts_with("::")) {
    gap = 0;
    pos = 2;
  }
  while (pos < text.size()) {
    const size_t end = std::min(text.find(':', pos), text.size());
    std::string_view part = text.substr(pos, end - pos);
    if (part.find('.') != std::string_view::npos) {
      // An embedded IPv4 must be the last part and needs two free group slots, so at most 6 groups
      // may come before it.
      if (end != text.size() || n > 6) return std::nullopt;
      auto v4 = Parse(part);
      if (!v4) return std::nullopt;
      groups[n++] = static_cast<uint16_t>(v4->b_[0] << 8 | v4->b_[1]);
      groups[n++] = static_cast<uint16_t>(v4->b_[2] << 8 | v4->b_[3]);
      pos = text.size();
      break;
    }
    // n >= 8 rejects a ninth group.
    if (part.empty() || part.size() > 4 || n >= 8) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v, 16);
    if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    groups[n++] = static_cast<uint16_t>(v);
    pos = end;
    if (pos < text.size()) {
      ++pos;  // ':'
      // A second ':' records the gap at the current group count. A second "::" fails.
      if (pos < text.size() && text[pos] == ':') {
        if (gap >= 0) return std::nullopt;
        gap = n;
        ++pos;
      } else if (pos == text.size()) {
        return std::nullopt;  // trailing single ':'
      }
    }
  }
  // Without "::", exactly 8 groups are needed. With it, at most 7 are allowed, because "::" stands
  // for at least one zero group.
  if (gap < 0 && n != 8) return std::nullopt;
  if (gap >= 0 && n > 7) return std::nullopt;
  std::array<uint8_t, 16> bytes{};
  if (gap >= 0) {
    // Groups after the gap move to the end and zeros fill the middle. For "1::2", gap is 1, n is 2
    // and tail is 1, so full becomes [1,0,0,0,0,0,0,2]. A bare "::" gives all zeros.
    const int tail = n - gap;
    std::array<uint16_t, 8> full{};
    std::copy(groups.begin(), groups.begin() + gap, full.begin());
    std::copy(groups.begin() + gap, groups.begin() + n, full.end() - tail);
    groups = full;
  }
  for (int i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<uint8_t>(groups[i]);
  }
  return FromBytes(bytes);
}

void SetMask(IPNet& net, std::span<const uint8_t> mask) {
  // A mask longer than 16 bytes is cut to 16. Bytes past the copied ones stay zero.
  net.mask_len = static_cast<uint8_t>(std::min<size_t>(mask.size(), 16));
  net.mask.fill(0);
  std::copy(mask.begin(), mask.begin() + net.mask_len, net.mask.begin());
}

std::optional<IPNet> IPNet::Parse(std::string_view cidr) {
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::optional<IP> ip = IP::Parse(cidr.substr(0, slash));
  const std::string_view digits = cidr.substr(slash + 1);
  int prefix = -1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
  // bits is 32 or 128. The prefix "/0" is accepted, but "/08" is rejected by the leading-zero
  // test.
  const int bits = ip ? static_cast<int>(ip->Size()) * 8 : 0;
  if (!ip || digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      prefix < 0 || prefix > bits || (digits.size() > 1 && digits[0] == '0')) {
    return std::nullopt;
  }
  IPNet n;
  n.ip = *ip;
  n.mask_len = static_cast<uint8_t>(ip->Size());
  // Sets the first prefix bits, high bit first. /20 gives ff ff f0 00. The address itself is not
  // masked.
  for (int i = 0; i < prefix; ++i) n.mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return n;
}

std::optional<int> IPNet::PrefixLength() const {
  int ones = 0;
  size_t i = 0;
  // Counts whole 0xff bytes first. The next byte must be ones followed by zeros: 0xf0 has 4
  // leading ones and shifts to 0, but 0xf4 shifts to 0x40 and gives nullopt. Every byte after it
  // must be zero.
  for (; i < mask_len && mask[i] == 0xff; ++i) ones += 8;
  if (i < mask_len) {
    const uint8_t m = mask[i];
    const int lead = std::countl_one(m);
    if (static_cast<uint8_t>(m << lead) != 0) return std::nullopt;
    ones += lead;
    for (++i; i < mask_len; ++i) {
      if (mask[i] != 0) return std::nullopt;
    }
  }
  return ones;
}

std::string IPNet::String() const {
  if (ip.Empty() || mask_len == 0) return "<nil>";
  IPNet n = *this;
  // For an IPv4 address with a 16-byte mask, only the last 4 mask bytes are used, so the prefix is
  // counted out of 32.
  if (ip.IsV4() && mask_len == 16) SetMask(n, std::span<const uint8_t>(mask.data() + 12, 4));
  auto prefix = n.PrefixLength();
  if (!prefix) return ip.String() + "/" + HexString(n.Mask());
  return fmt::format("{}/{}", ip.String(), *prefix);
}

std::string UDPAddr::String() const {
  // An empty IP prints as ":port". An IPv4-mapped address prints dotted, without brackets.
  if (ip.Empty() || ip.IsV4()) return fmt::format("{}:{}", ip.Empty() ? "" : ip.String(), port);
  return fmt::format("[{}]:{}", ip.String(), port);
}

std::string HexString(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace veyra
