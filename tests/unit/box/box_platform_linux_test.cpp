#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "client/box/box.h"
#include "tests/support/capture.h"

namespace veyra::box {
namespace {

class ScopedUnsetEnv {
 public:
  explicit ScopedUnsetEnv(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
    unsetenv(name);
  }
  ~ScopedUnsetEnv() {
    if (saved_) setenv(name_, saved_->c_str(), 1);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(BoxLinux, WithoutADisplayOnlyTheLogLineIsWritten) {
  ScopedUnsetEnv display("DISPLAY");
  ScopedUnsetEnv wayland("WAYLAND_DISPLAY");
  SetPresenter(nullptr);  // the real dialog
  veyra::testing::StdoutCapture cap;
  ErrorfWait("Error: failed to resolve address: {}", "no such host");
  Done done = Warnf("second");
  EXPECT_TRUE(done->Wait());
  const std::string out = cap.Take();
  EXPECT_NE(out.find("[ERROR] [box.cpp:"), std::string::npos) << out;
  EXPECT_NE(out.find("] Error: failed to resolve address: no such host\r\n"), std::string::npos);
  EXPECT_NE(out.find("] second\r\n"), std::string::npos);
  EXPECT_EQ(out.find("MessageBoxW failed"), std::string::npos) << out;
}

}  // namespace
}  // namespace veyra::box
