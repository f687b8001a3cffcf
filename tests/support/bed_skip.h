// Skipping a test whose bed cannot be built here (no root, no /dev/net/tun, no `ip`): with
// VEYRA_REQUIRE_PRIVILEGES=1 in the environment (as CI runs, as root) the same reason fails
// the test instead, so a run meant to exercise the bed cannot pass without it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace veyra::testing {

inline bool PrivilegesRequired() {
  const char* v = std::getenv("VEYRA_REQUIRE_PRIVILEGES");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

}  // namespace veyra::testing

// In a test body or SetUp: skips (or fails, see above) with the given reason.
#define VEYRA_BED_SKIP(reason)                                                                 \
  do {                                                                                         \
    if (::veyra::testing::PrivilegesRequired()) {                                              \
      GTEST_FAIL() << "VEYRA_REQUIRE_PRIVILEGES is set, but the bed cannot run: " << (reason); \
    }                                                                                          \
    GTEST_SKIP() << (reason);                                                                  \
  } while (0)
