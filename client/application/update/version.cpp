#include "client/application/update/version.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "client/application/update/http_get.h"
#include "client/box/box.h"
#include "shared/log/log.h"

namespace veyra::app {
namespace {

using Json = nlohmann::ordered_json;  // keeps the reply's key order: a later key wins

enum class Parse { kComplete, kNeedMore, kInvalid };

struct FirstValue {
  Parse state = Parse::kInvalid;
  Json value;
  std::string error;
};

// nlohmann's texts start with "[json.exception.parse_error.101] ": keep the reason only.
std::string reason(const std::string& what) {
  const size_t close = what.find("] ");
  return close == std::string::npos ? what : what.substr(close + 2);
}

bool onlySpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// Reads the first JSON value of body and leaves whatever follows it.
FirstValue readFirstValue(std::string_view body) {
  FirstValue r;
  if (onlySpace(body)) {
    r.state = Parse::kNeedMore;
    r.error = "EOF";
    return r;
  }
  try {
    std::istringstream in{std::string(body)};
    in >> r.value;
    r.state = Parse::kComplete;
  } catch (const Json::parse_error& e) {
    // An error at the last byte read means the value may still be completed by more.
    const std::string what = e.what();
    r.state = e.byte >= body.size() ? Parse::kNeedMore : Parse::kInvalid;
    r.error =
        what.find("unexpected end of input") != std::string::npos ? "unexpected EOF" : reason(what);
  } catch (const std::exception& e) {
    r.state = Parse::kInvalid;
    r.error = reason(e.what());
  }
  return r;
}

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool versionReplySettled(std::string_view body) {
  return readFirstValue(body).state != Parse::kNeedMore;
}

Result<std::string> decodeVersionReply(std::string_view body) {
  FirstValue first = readFirstValue(body);
  if (first.state != Parse::kComplete) return Fail(Error(first.error));
  if (!first.value.is_object()) {
    return Fail(NewError("cannot decode a JSON {} as the version reply (an object)",
                         first.value.type_name()));
  }
  std::string version;
  for (const auto& [key, value] : first.value.items()) {
    if (!equalNoCase(key, "version")) continue;
    if (value.is_null()) continue;  // null leaves the field as it was
    if (!value.is_string()) {
      return Fail(
          NewError("cannot decode a JSON {} as the string field \"version\"", value.type_name()));
    }
    version = value.get<std::string>();
  }
  return version;
}

UpdateResult CheckForUpdates(const UpdateCheckOptions& options) {
  log::Infof("[VERSION] Checking for updates... Current version: {}", kCurrentVersion);
  std::string body;
  bool tooLarge = false;
  Result<HttpReply> reply =
      HttpGet(options.url, options.timeout, [&](int status, std::string_view piece) {
        if (status != 200) return false;  // only the status counts then
        if (body.size() + piece.size() > kMaxVersionReply) {
          tooLarge = true;
          return false;
        }
        body.append(piece);
        // A complete first value ends the exchange: a server that keeps the connection
        // open after it does not delay the start.
        return !versionReplySettled(body);
      });
  if (!reply) {
    log::Warnf("[VERSION] Failed to check for updates from {}: {}", options.url, reply.error());
    return UpdateResult::kCheckFailed;
  }
  if (reply->status != 200) {
    log::Warnf("[VERSION] Update check from {} failed with status code: {}", options.url,
               reply->status);
    return UpdateResult::kCheckFailed;
  }
  Result<std::string> latest = decodeVersionReply(body);
  if (!latest && tooLarge) {
    latest = Fail(NewError("the reply is larger than {} bytes", kMaxVersionReply));
  } else if (!latest && !reply->body) {
    latest = Fail(reply->body.error());  // cut short before its first value was complete
  }
  if (!latest) {
    log::Warnf("[VERSION] Failed to parse version response: {}", latest.error());
    return UpdateResult::kCheckFailed;
  }
  log::Infof("[VERSION] Latest version reported by server: {}", *latest);
  if (*latest == kCurrentVersion) {
    log::Infof("[VERSION] Application is up to date.");
    return UpdateResult::kUpToDate;
  }
  log::Warnf("Update available. Current: {}, Latest: {}", kCurrentVersion, *latest);
  // Waiting form: the process ends right after the box.
  box::WarnfWait(
      "A new version ({}) is available!\n\nYou are currently using version {}. Please visit {} "
      "to download the latest update.",
      *latest, kCurrentVersion, options.downloadSite);
  if (options.endProcess) {
    options.endProcess();
  } else {
    std::_Exit(0);
  }
  return UpdateResult::kNewVersion;
}

}  // namespace veyra::app
