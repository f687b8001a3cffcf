// Gateway discovery on Windows: the adapter list walk and the buffer retry against a fake
// GetAdaptersAddresses that lays out its list as the system does, then Wine's own answer
// compared with the host's routing table.
#include "adapter/gateway/gateway_windows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "adapter/gateway/gateway.h"
#include "shared/base/win32.h"

namespace veyra::adapter {
namespace {

struct FakeAdapter {
  std::optional<std::vector<uint8_t>> gateway;  // 4 or 16 bytes
  int sockaddr_length = 0;                      // 0: the family's full length
  IF_OPER_STATUS oper = IfOperStatusUp;
};

// What the fake list holds and how the fake answers.
struct Scenario {
  std::vector<FakeAdapter> adapters;
  ULONG asked_size = 0;          // size named with ERROR_BUFFER_OVERFLOW (0: what it needs)
  int overflows = 0;             // calls answered with ERROR_BUFFER_OVERFLOW before the list
  ULONG status = ERROR_SUCCESS;  // any other answer
  std::vector<ULONG> sizes_seen;
  ULONG family_seen = 0;
  ULONG flags_seen = 0;
};
Scenario* scenario = nullptr;

constexpr size_t kSlot =
    sizeof(IP_ADAPTER_ADDRESSES) + sizeof(IP_ADAPTER_GATEWAY_ADDRESS_LH) + sizeof(SOCKADDR_STORAGE);

ULONG WINAPI fakeGetAdaptersAddresses(ULONG family, ULONG flags, PVOID, PIP_ADAPTER_ADDRESSES buf,
                                      PULONG size) {
  Scenario& s = *scenario;
  s.sizes_seen.push_back(*size);
  s.family_seen = family;
  s.flags_seen = flags;
  if (s.status != ERROR_SUCCESS) return s.status;
  const ULONG need = static_cast<ULONG>(kSlot * s.adapters.size() + 8);
  if (s.overflows > 0 || *size < need) {
    if (s.overflows > 0) --s.overflows;
    *size = s.asked_size != 0 ? s.asked_size : need;
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memset(buf, 0, *size);
  auto* base = reinterpret_cast<uint8_t*>(buf);
  IP_ADAPTER_ADDRESSES* prev = nullptr;
  for (size_t i = 0; i < s.adapters.size(); ++i) {
    const FakeAdapter& f = s.adapters[i];
    auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(base + i * kSlot);
    a->Length = sizeof(*a);
    a->IfIndex = static_cast<DWORD>(i + 1);
    a->OperStatus = f.oper;
    if (f.gateway) {
      auto* gw = reinterpret_cast<IP_ADAPTER_GATEWAY_ADDRESS_LH*>(base + i * kSlot + sizeof(*a));
      auto* sa = reinterpret_cast<SOCKADDR_STORAGE*>(base + i * kSlot + sizeof(*a) + sizeof(*gw));
      if (f.gateway->size() == 4) {
        auto* in = reinterpret_cast<sockaddr_in*>(sa);
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_addr, f.gateway->data(), 4);
        gw->Address.iSockaddrLength = f.sockaddr_length ? f.sockaddr_length : sizeof(sockaddr_in);
      } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(sa);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_addr, f.gateway->data(), 16);
        gw->Address.iSockaddrLength = f.sockaddr_length ? f.sockaddr_length : sizeof(sockaddr_in6);
      }
      gw->Address.lpSockaddr = reinterpret_cast<sockaddr*>(sa);
      a->FirstGatewayAddress = gw;
    }
    if (prev != nullptr) prev->Next = a;
    prev = a;
  }
  return ERROR_SUCCESS;
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scenario = &s_;
    ip_.GetAdaptersAddresses = fakeGetAdaptersAddresses;
  }
  void TearDown() override { scenario = nullptr; }
  Result<IP> discover() { return discoverGatewayWith(ip_, AF_INET); }

  Scenario s_;
  winapi::IpHelperFunctions ip_;
};

std::vector<uint8_t> v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

TEST_F(GatewayTest, TheFirstAdapterWithAGatewayDecidesWhateverItsState) {
  s_.adapters = {{std::nullopt}, {v4(192, 0, 2, 1), 0, IfOperStatusDown}, {v4(198, 51, 100, 1)}};
  auto gw = discover();
  ASSERT_TRUE(gw) << gw.error().Text();
  EXPECT_EQ(*gw, IP::V4(192, 0, 2, 1));
  EXPECT_EQ(gw->Size(), 4u);
  EXPECT_EQ(s_.family_seen, static_cast<ULONG>(AF_INET));
  EXPECT_EQ(s_.flags_seen, 0x80u);
  EXPECT_EQ(s_.sizes_seen, std::vector<ULONG>{15000}) << "one call when the list fits";
}

TEST_F(GatewayTest, AnIPv6GatewayIsSixteenBytesAndAnIncompleteOneIsPassedOver) {
  const auto six = IP::Parse("fe80::1")->Bytes();
  s_.adapters = {{std::vector<uint8_t>(six.begin(), six.end())}};
  auto gw = discover();
  ASSERT_TRUE(gw) << gw.error().Text();
  EXPECT_EQ(gw->Size(), 16u);
  EXPECT_EQ(*gw, *IP::Parse("fe80::1"));

  s_.adapters = {{v4(192, 0, 2, 1), 8}, {v4(198, 51, 100, 1)}};
  EXPECT_EQ(*discover(), IP::V4(198, 51, 100, 1));
}

TEST_F(GatewayTest, NoGatewayAnywhere) {
  s_.adapters = {{std::nullopt}, {std::nullopt}};
  auto gw = discover();
  ASSERT_FALSE(gw);
  EXPECT_TRUE(gw.error().SameAs(ErrNoGateway()));
  s_.adapters.clear();
  EXPECT_TRUE(discover().error().SameAs(ErrNoGateway()));
}

TEST_F(GatewayTest, ALongListIsFetchedAgainOnceWithTheSizeAskedFor) {
  s_.adapters.assign(200, FakeAdapter{});
  s_.adapters.push_back({v4(192, 0, 2, 1)});
  auto gw = discover();
  ASSERT_TRUE(gw) << gw.error().Text();
  EXPECT_EQ(*gw, IP::V4(192, 0, 2, 1));
  ASSERT_EQ(s_.sizes_seen.size(), 2u);
  EXPECT_EQ(s_.sizes_seen[0], 15000u);
  EXPECT_EQ(s_.sizes_seen[1], static_cast<ULONG>(kSlot * 201 + 8));
}

TEST_F(GatewayTest, SystemErrorsComeBackUnchanged) {
  const std::string overflow = win32::SystemErrorText(ERROR_BUFFER_OVERFLOW);
  // An overflow that does not ask for more: no second call.
  s_.overflows = 1;
  s_.asked_size = 15000;
  EXPECT_EQ(discover().error().Text(), overflow);
  EXPECT_EQ(s_.sizes_seen.size(), 1u);
  // Still too small the second time: no third call.
  s_.sizes_seen.clear();
  s_.overflows = 2;
  s_.asked_size = 20000;
  EXPECT_EQ(discover().error().Text(), overflow);
  EXPECT_EQ(s_.sizes_seen.size(), 2u);

  s_.overflows = 0;
  s_.status = ERROR_NO_DATA;
  EXPECT_EQ(discover().error().Text(), win32::SystemErrorText(ERROR_NO_DATA));

  winapi::IpHelperFunctions none;
  EXPECT_EQ(discoverGatewayWith(none, AF_INET).error().Text(),
            "failed to find procedure GetAdaptersAddresses in iphlpapi.dll");
}

// Wine builds its adapter list from the host's interfaces and routes, so its answer is the
// gateway of the host's default route.
TEST(WineGateway, IsTheHostsDefaultGateway) {
  std::ifstream in("Z:\\proc\\net\\route");
  std::stringstream table;
  table << in.rdbuf();
  if (table.str().empty()) GTEST_SKIP() << "the host's routing table cannot be read here";
  auto want = GatewayFromProcNetRoute(table.str());
  auto got = DiscoverGatewayIPv4();
  if (!want) {
    ASSERT_FALSE(got) << got->String();
    EXPECT_TRUE(got.error().SameAs(ErrNoGateway())) << got.error().Text();
    return;
  }
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, *want);
}

}  // namespace
}  // namespace veyra::adapter
