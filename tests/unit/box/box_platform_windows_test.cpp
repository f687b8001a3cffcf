/*
 * Checks the Windows helpers: bindUser32 looks up user32.dll exports by name and turns a missing
 * one into an error naming the procedure, and systemErrorText returns message text without a
 * trailing line break.
 */
#include <gtest/gtest.h>

#include <string>

#include "client/box/box.h"
#include "client/box/box_windows.h"

namespace veyra::box {
namespace {

TEST(BoxWindows, User32ExportsAreBoundByNameAndAMissingOneIsAnError) {
  EXPECT_TRUE(platform::bindUser32("MessageBoxW").has_value());
  const Result<void*> missing = platform::bindUser32("NoSuchExportOfVeyra");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text().rfind(
                "failed to find NoSuchExportOfVeyra procedure in user32.dll: ", 0),
            0u)
      << missing.error().Text();
}

TEST(BoxWindows, SystemErrorTextsHaveNoTrailingLineBreak) {
  const std::string ok = platform::systemErrorText(0);
  EXPECT_FALSE(ok.empty());
  EXPECT_NE(ok.back(), '\n');
  EXPECT_NE(ok.back(), '\r');
}

}  // namespace
}  // namespace veyra::box
