/*
 * Formats log lines and writes them to the console. The level templates and WriteLine go through
 * the shared QuillLogger from Logger(). formatLog builds "[time] [level] [file:line] message\n"
 * from TimeStamp and CallerPosition. ConsoleWriter turns each LF into CR LF while holding its
 * mutex and passes the pieces to the platform WriteToFd. Fatal writes its line before calling
 * ExitFatal, which skips destructors; WriteToFd writes straight to the descriptor, so nothing is
 * left to flush afterwards.
 */
#include "shared/log/log.h"

#include <chrono>

namespace veyra::log {

// Platform pieces (log_linux.cpp / log_windows.cpp).
void WriteToFd(int fd, std::string_view bytes);

void ConsoleWriter::WriteRaw(std::string_view piece) { WriteToFd(fd_, piece); }

// The lock spans every piece of one call, so a line from another thread cannot land between a
// line's text and its CR LF. Example: "a\n\nb" is written as "a", "\r\n", "\r\n", "b"; the empty
// run between the two line feeds writes nothing.
void ConsoleWriter::Write(std::string_view text) {
  std::lock_guard lock(mu_);
  size_t start = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      WriteRaw(text.substr(start));
      break;
    }
    if (lf > start) WriteRaw(text.substr(start, lf - start));
    WriteRaw("\r\n");
    start = lf + 1;
  }
}

std::string CallerPosition(const std::source_location& loc) {
  std::string_view file = loc.file_name() ? loc.file_name() : "";
  if (file.empty() || loc.line() == 0) return "???:0";
  const size_t slash = file.find_last_of("/\\");
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return fmt::format("{}:{}", file, loc.line());
}

std::string TimeStamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Truncates to whole milliseconds, then splits the time into the UTC day and the time since
  // midnight. At 21:04:09.042 past midnight, hours 21, minutes 4, seconds 9 and subseconds 42
  // print as 21:04:09.042.
  const auto now = floor<milliseconds>(t);
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> tod{now - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                     tod.subseconds().count());
}

std::string formatLog(std::string_view level, const std::source_location& loc,
                      std::string_view message) {
  return fmt::format("[{}] [{}] [{}] {}\n", TimeStamp(std::chrono::system_clock::now()), level,
                     CallerPosition(loc), message);
}

void QuillLogger::Write(std::string_view level, const std::source_location& loc,
                        std::string_view message) {
  const std::string line = formatLog(level, loc, message);
  writer_.Write(line);
}

void QuillLogger::Fatal(const std::source_location& loc, std::string_view message) {
  Write("FATAL", loc, message);
  ExitFatal();
}

QuillLogger& Logger() {
  // These are function-local statics, made thread-safely on the first call. The writer is made
  // first, so it is destroyed after the logger that refers to it.
  static ConsoleWriter writer(1);
  static QuillLogger logger(writer);
  return logger;
}

void WriteLine(std::string_view level, std::string_view message, const std::source_location& loc) {
  Logger().Write(level, loc, message);
}

namespace {
// Made during static initialisation, before main runs.
[[maybe_unused]] const QuillLogger& kInitLogger = Logger();
}  // namespace

}  // namespace veyra::log
