#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/unit/embed/embed_test_embedded.h"

namespace veyra::embedtest {
namespace {

std::vector<uint8_t> readFile(const std::string& name) {
  // A path, not string concatenation: GCC 12 at -O2 warns (-Warray-bounds) on
  // literal + string for some literal lengths, and the data folder's path is the clone's.
  std::ifstream in(std::filesystem::path(VEYRA_EMBED_TEST_DATA) / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Embed, BytesMatchTheFilesOnDisk) {
  for (const char* name : {"hello.txt", "bytes.bin", "empty.bin"}) {
    const auto bytes = Find(std::string("test/") + name);
    ASSERT_TRUE(bytes.has_value()) << name;
    const std::vector<uint8_t> want = readFile(name);
    EXPECT_EQ(std::vector<uint8_t>(bytes->begin(), bytes->end()), want) << name;
  }
}

TEST(Embed, ListsFilesInOrderUnderThePrefix) {
  const auto files = Files();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].path, "test/hello.txt");
  EXPECT_EQ(files[1].path, "test/bytes.bin");
  EXPECT_EQ(files[2].path, "test/empty.bin");
  EXPECT_EQ(files[1].bytes.size(), 769u);
  EXPECT_EQ(files[2].bytes.size(), 0u);
}

TEST(Embed, UnknownPathsAreNotFound) {
  EXPECT_FALSE(Find("hello.txt").has_value());  // the prefix is part of the path
  EXPECT_FALSE(Find("test/").has_value());
  EXPECT_FALSE(Find("test/missing.png").has_value());
  EXPECT_FALSE(Find("").has_value());
}

}  // namespace
}  // namespace veyra::embedtest
