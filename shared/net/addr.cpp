#include <string>

#include "shared/net/net.h"

namespace veyra::net {

const Error& ErrTransientSend() {
  static const Error e("transient send failure");
  return e;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view s) {
  auto bad = [&](std::string_view why) { return Fail(NewError("address {}: {}", s, why)); };
  std::string_view host, port;
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    host = s.substr(1, close - 1);
    if (close + 1 >= s.size() || s[close + 1] != ':') return bad("missing port in address");
    port = s.substr(close + 2);
  } else {
    const size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    port = s.substr(colon + 1);
  }
  if (host.find_first_of("[]") != std::string_view::npos) return bad("unexpected bracket");
  if (port.empty()) return bad("missing port in address");
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

}  // namespace veyra::net
