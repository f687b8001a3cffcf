// The check every table of refused inputs makes: the call failed, with exactly this error.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

namespace veyra::testing {

// Passes when r (a Result or Status) holds an error whose text is exactly want:
//   for (const Case& c : cases) EXPECT_TRUE(FailsWith(Parse(c.in), c.error)) << c.in;
template <typename R>
::testing::AssertionResult FailsWith(const R& r, std::string_view want) {
  if (r.has_value()) {
    return ::testing::AssertionFailure() << "succeeded; the error \"" << want << "\" was due";
  }
  if (r.error().Text() != want) {
    return ::testing::AssertionFailure()
           << "failed with \"" << r.error().Text() << "\"; \"" << want << "\" was due";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace veyra::testing
