/*
 * Tests the logging package in five areas: how the console writer turns line feeds into CRLF, the
 * shape of a formatted line, UTC timestamps cut to milliseconds, caller positions, and the level
 * functions. The level-function tests capture standard output with StdoutCapture and match the
 * text with std::regex. The fatal test runs in a death-test child, which must send standard output
 * to standard error because only that stream is checked.
 */
#include "shared/log/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "tests/support/capture.h"

namespace veyra::log {
namespace {

// Keeps each piece that Write hands to WriteRaw, so a test sees the text after translation rather
// than what reached the console.
class RecordingWriter : public ConsoleWriter {
 public:
  std::vector<std::string> pieces;

 protected:
  void WriteRaw(std::string_view piece) override { pieces.emplace_back(piece); }
};

TEST(ConsoleWriter, EveryLineFeedBecomesCrLf) {
  RecordingWriter w;
  w.Write("boom\nframe 1\nframe 2\n");
  std::string all;
  for (auto& p : w.pieces) all += p;
  EXPECT_EQ(all, "boom\r\nframe 1\r\nframe 2\r\n");
  // A doubled line feed would show up as an extra blank line, so none may appear.
  EXPECT_EQ(all.find("\n\n"), std::string::npos);
}

TEST(FormatLog, LineShape) {
  const auto line = formatLog("DEBUG", std::source_location::current(), "hello 42");
  // std::regex: GoogleTest's own regex on Windows is too simple for this.
  const std::regex shape(R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z\] )"
                         R"(\[DEBUG\] \[log_test\.cpp:[0-9]+\] hello 42\n)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(TimeStamp, UtcAndTruncatedMilliseconds) {
  using namespace std::chrono;
  // 2021-01-01 12:00:00.999 UTC (and a hair more) must not round up.
  const sys_time<nanoseconds> t = sys_days{year{2021} / 1 / 1} + 12h + 999ms + 999us;
  EXPECT_EQ(TimeStamp(time_point_cast<system_clock::duration>(t)), "2021-01-01T12:00:00.999Z");
  // This case checks zero padding: 42 ms prints as ".042" and 9 s prints as "09".
  const sys_time<milliseconds> t2 = sys_days{year{2025} / 3 / 7} + 21h + 4min + 9s + 42ms;
  EXPECT_EQ(TimeStamp(t2), "2025-03-07T21:04:09.042Z");
}

TEST(TimeStamp, IgnoresLocalTimeZone) {
  // The stamp is computed from the UTC clock alone; a TZ setting cannot shift it.
  using namespace std::chrono;
  // A local zone east of UTC would turn this last second of a leap day into March 1.
  const sys_time<milliseconds> t = sys_days{year{2024} / 2 / 29} + 23h + 59min + 59s + 1ms;
  EXPECT_EQ(TimeStamp(t), "2024-02-29T23:59:59.001Z");
}

TEST(CallerPosition, BaseNameAndUnknown) {
  EXPECT_EQ(CallerPosition(std::source_location()), "???:0");
  const auto here = std::source_location::current();
  EXPECT_EQ(CallerPosition(here), "log_test.cpp:" + std::to_string(here.line()));
}

TEST(PackageFunctions, NameTheCallingStatementAndWriteEveryLevel) {
  testing::StdoutCapture cap;
  // The line number is taken from the Debugf call below, and Infof sits at line + 1, so each
  // position names its own statement.
  const int line = __LINE__ + 1;
  Debugf("[CLIENT] Connection attempt {}/{}...", 1, 3);
  Infof("[CLIENT] IP Assigned: {}", "10.8.0.2");
  Warnf("w");
  Errorf("e {:.2f}", 1.005);
  const std::string out = cap.Take();
  const std::string pos = "[log_test.cpp:" + std::to_string(line) + "]";
  EXPECT_NE(out.find("[DEBUG] " + pos + " [CLIENT] Connection attempt 1/3...\r\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[INFO] [log_test.cpp:" + std::to_string(line + 1) +
                     "] [CLIENT] IP Assigned: 10.8.0.2\r\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("] [WARN] "), std::string::npos);
  EXPECT_NE(out.find("] [ERROR] "), std::string::npos);
}

TEST(PackageFunctions, ConcurrentLinesStayWhole) {
  testing::StdoutCapture cap;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t] {
      // Four threads times 200 gives the 800 lines expected below; the 100-character tail makes
      // any interleaving inside a line visible.
      for (int i = 0; i < 200; ++i) Infof("thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& t : ts) t.join();
  const std::string out = cap.Take();
  const std::regex line_re(
      R"(\[[^\]]+\] \[INFO\] \[log_test\.cpp:[0-9]+\] thread [0-3] line [0-9]+ x{100}\r)");
  size_t start = 0, lines = 0;
  while (start < out.size()) {
    const size_t lf = out.find('\n', start);
    // Output that ends without a line feed fails here, so every line must be complete.
    ASSERT_NE(lf, std::string::npos);
    EXPECT_TRUE(std::regex_match(out.substr(start, lf - start), line_re))
        << out.substr(start, lf - start);
    start = lf + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 800u);
}

TEST(FatalDeathTest, WritesLineThenExitsMinusTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test reads the child's standard error, the log writes to standard output.
  // A pattern both of GoogleTest's regex flavours read (POSIX here, its own on Windows).
  EXPECT_EXIT(
      {
        testing::RedirectStdoutToStderr();
        Fatalf("fatal {}", "now");
      },
      ::testing::ExitedWithCode(testing::FatalExitCode()),
      "Z\\] \\[FATAL\\] \\[log_test\\.cpp:.+\\] fatal now");
}

}  // namespace
}  // namespace veyra::log
