#include <gtest/gtest.h>

#include <string>

#include "client/box/box.h"
#include "client/box/box_windows.h"
#include "tests/unit/box/box_fixture.h"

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

TEST(BoxWindows, CallStackFramesAreModuleRelative) {
  const std::string stack = StackProbeForBoxTest();
  const std::string first = stack.substr(0, stack.find('\n'));
  EXPECT_NE(first.find(".exe+0x"), std::string::npos) << stack;
}

}  // namespace
}  // namespace veyra::box
