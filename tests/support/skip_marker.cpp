// Linked into every GoogleTest binary: when no test ran to the end and none failed (every
// test skipped, e.g. a bed that cannot make network namespaces here), the binary says so
// in a line ctest takes as its skip marker, so the run shows Skipped instead of Passed.
// A binary where some tests passed and others skipped still passes.
#include <gtest/gtest.h>

#include <cstdio>

namespace {

class SkipMarker : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    if (unit.Passed() && unit.skipped_test_count() > 0 && unit.successful_test_count() == 0) {
      std::printf("%s\n", VEYRA_ALL_SKIPPED_MARKER);
      std::fflush(stdout);
    }
  }
};

// Before main: GoogleTest's listener list exists from the first use of its singleton.
[[maybe_unused]] const bool kInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SkipMarker);
  return true;
}();

}  // namespace
