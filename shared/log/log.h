// Console log. One line per call on standard output:
//   [2025-03-07T21:04:09.042Z] [INFO] [main.cpp:40] message
// UTC, milliseconds truncated, the caller's file base name and line. Every line feed is
// written as CR LF. There is no level threshold. Fatalf ends the process with exit code
// -2 right after its line, without clean-ups.
//
// Usage (fmt syntax; the line carries the message exactly as formatted):
//   log::Infof("[CLIENT] IP Assigned: {}", ip);
//
// Thread safety: every function may be called from any thread; a line is composed on the
// caller's thread and written whole under the writer's lock.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace veyra::log {

// Wraps a sink (standard output by default); translates LF to CR LF under one lock.
class ConsoleWriter {
 public:
  // fd: the file descriptor written to (1 = standard output).
  explicit ConsoleWriter(int fd = 1) : fd_(fd) {}
  virtual ~ConsoleWriter() = default;
  // Writes text, every "\n" as "\r\n". Errors of the sink are ignored.
  void Write(std::string_view text);

 protected:
  virtual void WriteRaw(std::string_view piece);

 private:
  int fd_;
  std::mutex mu_;
};

// "2025-03-07T21:04:09.042Z": UTC, milliseconds truncated.
std::string TimeStamp(std::chrono::system_clock::time_point t);
// The caller position as "file:line", "???:0" when unknown.
std::string CallerPosition(const std::source_location& loc);
// The complete line for a level, ending in "\n" (before the writer's CR LF translation).
std::string formatLog(std::string_view level, const std::source_location& loc,
                      std::string_view message);

class QuillLogger {
 public:
  explicit QuillLogger(ConsoleWriter& writer) : writer_(writer) {}
  void Write(std::string_view level, const std::source_location& loc, std::string_view message);
  // Writes the FATAL line and ends the process with exit code -2.
  [[noreturn]] void Fatal(const std::source_location& loc, std::string_view message);

 private:
  ConsoleWriter& writer_;
};

// The process-wide logger, over standard output, made before main runs.
QuillLogger& Logger();
// Ends the process at once with exit code -2 (no destructors, no atexit handlers).
[[noreturn]] void ExitFatal();

namespace detail {
template <typename... Args>
struct FormatWithLocation {
  fmt::format_string<Args...> fmt;
  std::source_location loc;
  template <typename S>
  consteval FormatWithLocation(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
};
// Keeps Args out of deduction through the format string.
template <typename... Args>
using Fmt = FormatWithLocation<std::type_identity_t<Args>...>;
}  // namespace detail

template <typename... Args>
void Debugf(detail::Fmt<Args...> f, Args&&... args) {
  Logger().Write("DEBUG", f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
}
template <typename... Args>
void Infof(detail::Fmt<Args...> f, Args&&... args) {
  Logger().Write("INFO", f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
}
template <typename... Args>
void Warnf(detail::Fmt<Args...> f, Args&&... args) {
  Logger().Write("WARN", f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorf(detail::Fmt<Args...> f, Args&&... args) {
  Logger().Write("ERROR", f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
}
template <typename... Args>
[[noreturn]] void Fatalf(detail::Fmt<Args...> f, Args&&... args) {
  Logger().Fatal(f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
}

// A line whose message is already composed (no formatting), at a given level, attributed
// to loc. Used by the message boxes, which log a text that is not a format, and for the
// FATAL line that does not end the process.
void WriteLine(std::string_view level, std::string_view message,
               const std::source_location& loc = std::source_location::current());

}  // namespace veyra::log
