// Reading the logger's output back in tests: each line is
// "[time] [LEVEL] [file:line] message" (CR LF on the console, LF in files).
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veyra::testing {

// Lines of captured output, without their line ends.
inline std::vector<std::string> OutputLines(std::string_view out) {
  std::vector<std::string> lines;
  while (!out.empty()) {
    const size_t lf = out.find('\n');
    std::string_view line = out.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    out = lf == std::string_view::npos ? std::string_view() : out.substr(lf + 1);
  }
  return lines;
}

struct LogLine {
  std::string time;     // "2026-12-15T14:45:06.799Z"
  std::string level;    // "INFO"
  std::string source;   // "startup.cpp:42"
  std::string message;  // everything after the source
};

// Every line of out in the logger's shape, in order; other lines (a child's own output,
// a stack trace) are passed over.
inline std::vector<LogLine> ParseLogLines(std::string_view out) {
  std::vector<LogLine> parsed;
  for (const std::string& line : OutputLines(out)) {
    // [time] [LEVEL] [file:line] message
    if (!line.starts_with('[')) continue;
    const size_t l1 = line.find("] [");
    const size_t l2 = l1 == std::string::npos ? l1 : line.find("] [", l1 + 3);
    const size_t l3 = l2 == std::string::npos ? l2 : line.find("] ", l2 + 3);
    if (l3 == std::string::npos) continue;
    parsed.push_back({line.substr(1, l1 - 1), line.substr(l1 + 3, l2 - l1 - 3),
                      line.substr(l2 + 3, l3 - l2 - 3), line.substr(l3 + 2)});
  }
  return parsed;
}

// "LEVEL message" of every log line in out.
inline std::vector<std::string> LogMessages(std::string_view out) {
  std::vector<std::string> msgs;
  for (const LogLine& l : ParseLogLines(out)) msgs.push_back(l.level + " " + l.message);
  return msgs;
}

// Whether out has a line of this level, written from file (any line of it), whose message
// is exactly message.
inline bool HasLogLine(std::string_view out, std::string_view level, std::string_view file,
                       std::string_view message) {
  for (const LogLine& l : ParseLogLines(out)) {
    if (l.level == level && l.source.starts_with(file) && l.source.size() > file.size() &&
        l.source[file.size()] == ':' && l.message == message) {
      return true;
    }
  }
  return false;
}

// The wall-clock time of a line's stamp; nullopt when it is not one.
inline std::optional<std::chrono::system_clock::time_point> LogLineTime(const LogLine& l) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  char z = 0;
  if (std::sscanf(l.time.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &y, &mo, &d, &h, &mi, &s, &ms,
                  &z) != 8 ||
      z != 'Z') {
    return std::nullopt;
  }
  const std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(mo),
                                        std::chrono::day(d)};
  if (!day.ok()) return std::nullopt;
  return std::chrono::sys_days(day) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s) + std::chrono::milliseconds(ms);
}

}  // namespace veyra::testing
