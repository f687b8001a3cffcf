// Owner of the precompiled GoogleTest and GoogleMock headers every test binary reuses
// (cmake/VeyraTest.cmake); built only as their dependency.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
