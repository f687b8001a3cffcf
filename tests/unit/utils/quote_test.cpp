#include "shared/utils/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace veyra::utils {
namespace {

// What CommandLineToArgvW and the C runtime read back as exactly the argument given; the
// narrow and the wide form follow the same rules.
TEST(QuoteWindowsArg, FollowsTheCommandLineRules) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"-NoProfile", "-NoProfile"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {"line\nbreak", "\"line\nbreak\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(back\slash)", R"(back\slash)"},                     // no quote follows: left alone
      {R"(C:\dir with space\)", R"("C:\dir with space\\")"},  // doubled before the closing quote
      {R"(a\"b)", R"("a\\\"b")"},                             // backslash, then quote
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(\\server\share)", R"(\\server\share)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteWindowsArg(std::string_view(c.arg)), c.quoted) << c.arg;
    const std::wstring wide(c.arg.begin(), c.arg.end());
    EXPECT_EQ(QuoteWindowsArg(std::wstring_view(wide)),
              std::wstring(c.quoted.begin(), c.quoted.end()))
        << c.arg;
  }
}

}  // namespace
}  // namespace veyra::utils
