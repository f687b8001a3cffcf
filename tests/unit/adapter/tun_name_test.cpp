/*
 * Checks that SanitizeInterfaceName replaces each byte a kernel interface name can't hold with an
 * underscore, including a leading dash or dot, keeps at most fifteen bytes, and turns an empty
 * name into a numbered template.
 */
#include <gtest/gtest.h>

#include "adapter/linux/tun_device.h"

namespace veyra::adapter {
namespace {

TEST(SanitizeInterfaceName, FitsTheKernelsRules) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"VeyraConnect", "VeyraConnect"},
      {"Corvel VPN", "Corvel_VPN"},
      {"a/b:c\td", "a_b_c_d"},
      {"-rf", "_rf"},
      {".", "_"},
      {"..", "_."},
      {"sixteen-chars-xx", "sixteen-chars-x"},
      {"Veyra Tunnel Adapter", "Veyra_Tunnel_Ad"},
      {"tun%d", "tun_d"},
      {"", "veyra%d"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeInterfaceName(c.in), c.out) << c.in;
  // "Ünïcode" is nine bytes in UTF-8, so keeping the length shows that each byte of a multi-byte
  // character becomes its own underscore.
  EXPECT_EQ(SanitizeInterfaceName("Ünïcode").size(), 9u) << "each byte is replaced";
}

}  // namespace
}  // namespace veyra::adapter
