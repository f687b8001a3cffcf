// Version service request fuzz target: what a TCP client sends up to the blank line, as
// the service hands it to VersionResponse. Byte 0 (low 5 bits) = length n of the version
// text the service reports, then n bytes of it (any bytes: the reply must replace what is
// not UTF-8 rather than fail), then the request head. Every answer must be one whole
// HTTP/1.1 response with a Content-Length that matches its body; a 200 only for
// GET /version, with a JSON body holding the version.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "server/version_service.h"

namespace {

// Text that reads as a JSON string literal as it stands: UTF-8 without quotes, backslashes
// or control characters. The reply must carry such a version unchanged.
bool plainText(std::string_view s) {
  if (s.find_first_of("\"\\") != std::string_view::npos) return false;
  return !nlohmann::json::parse("\"" + std::string(s) + "\"", nullptr, false).is_discarded();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t n = data[0] & 31;
  if (size < 1 + n) return 0;
  const std::string_view version(reinterpret_cast<const char*>(data + 1), n);
  std::string_view head(reinterpret_cast<const char*>(data + 1 + n), size - 1 - n);
  if (head.size() > veyra::server::VersionService::kMaxRequestHead) {
    head = head.substr(0, veyra::server::VersionService::kMaxRequestHead);
  }

  const std::string r = veyra::server::VersionResponse(head, version);
  const size_t end = r.find("\r\n\r\n");
  if (!r.starts_with("HTTP/1.1 ") || end == std::string::npos) std::abort();
  const std::string_view headers = std::string_view(r).substr(0, end + 2);
  const std::string_view body = std::string_view(r).substr(end + 4);
  const std::string length = "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (headers.find(length) == std::string_view::npos) std::abort();
  if (headers.find("\r\nConnection: close\r\n") == std::string_view::npos) std::abort();

  const std::string_view status = std::string_view(r).substr(9, 3);
  if (status != "200" && status != "400" && status != "404" && status != "405") std::abort();
  if (status != "200") return 0;
  if (!head.starts_with("GET /version")) std::abort();
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object() || json.size() != 1 || !json.contains("version") ||
      !json["version"].is_string()) {
    std::abort();
  }
  if (plainText(version) && json["version"].get<std::string>() != version) std::abort();
  return 0;
}
