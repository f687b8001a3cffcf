// Gateway discovery on Windows: the default route Windows itself would use, picked from a
// fake routing table and a fake adapter list laid out as the system lays them out; then
// Wine's own answer compared with the host's routing table.
#include "adapter/gateway/gateway_windows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "adapter/gateway/gateway.h"
#include "shared/base/win32.h"

namespace veyra::adapter {
namespace {

// One adapter as the fake GetAdaptersAddresses reports it: LUID, operational state and IPv4
// interface metric.
struct FakeAdapter {
  uint64_t luid = 0;
  IF_OPER_STATUS oper = IfOperStatusUp;
  ULONG metric = 0;  // the interface's IPv4 metric
};

// One row of the fake routing table. setAddress picks the family from the byte count, and any
// other length leaves the address zero with no family.
struct FakeRoute {
  uint64_t luid = 0;
  std::vector<uint8_t> prefix;  // 4 or 16 bytes
  UINT8 prefix_length = 0;
  std::vector<uint8_t> next_hop;  // 4 or 16 bytes; all zero: on-link
  ULONG metric = 0;
};

// What the fake lists hold and how the fakes answer.
struct Scenario {
  std::vector<FakeAdapter> adapters;
  std::vector<FakeRoute> routes;
  ULONG asked_size = 0;          // size named with ERROR_BUFFER_OVERFLOW (0: what it needs)
  int overflows = 0;             // calls answered with ERROR_BUFFER_OVERFLOW before the list
  ULONG status = ERROR_SUCCESS;  // any other answer of GetAdaptersAddresses
  DWORD route_status = ERROR_SUCCESS;
  // Every size argument passed to GetAdaptersAddresses, in call order, so tests can count retries
  // and check each size offered.
  std::vector<ULONG> sizes_seen;
  // Records the family argument last passed, and every case checks that it was AF_INET.
  ULONG family_seen = 0;
  ADDRESS_FAMILY route_family_seen = 0;
  // Counts routing tables handed out. TearDown requires it to equal frees.
  int tables = 0;
  int frees = 0;
};
// The fakes are plain function pointers with no context argument, so they reach the current test's
// data through this pointer. SetUp sets it and TearDown clears it.
Scenario* scenario = nullptr;

// Each fake adapter takes one slot of this many bytes in the caller's buffer.
constexpr size_t kSlot = sizeof(IP_ADAPTER_ADDRESSES);

ULONG WINAPI fakeGetAdaptersAddresses(ULONG family, ULONG, PVOID, PIP_ADAPTER_ADDRESSES buf,
                                      PULONG size) {
  Scenario& s = *scenario;
  s.sizes_seen.push_back(*size);
  s.family_seen = family;
  if (s.status != ERROR_SUCCESS) return s.status;
  // The fake needs one slot per adapter plus 8 bytes. For 201 adapters that is kSlot * 201 + 8,
  // the second size the long-list test expects.
  const ULONG need = static_cast<ULONG>(kSlot * s.adapters.size() + 8);
  // Forced overflows are answered even when the buffer is large enough, and each one uses up one
  // count. The size reported is asked_size when it is set, otherwise the true need.
  if (s.overflows > 0 || *size < need) {
    if (s.overflows > 0) --s.overflows;
    *size = s.asked_size != 0 ? s.asked_size : need;
    return ERROR_BUFFER_OVERFLOW;
  }
  // The whole buffer offered is zeroed, so fields not set below read as zero. This includes Next
  // of the last entry, which ends the list.
  std::memset(buf, 0, *size);
  auto* base = reinterpret_cast<uint8_t*>(buf);
  IP_ADAPTER_ADDRESSES* prev = nullptr;
  for (size_t i = 0; i < s.adapters.size(); ++i) {
    auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(base + i * kSlot);
    a->Length = sizeof(*a);
    // IfIndex counts from 1 in list order. Routes match adapters by Luid, not by this index.
    a->IfIndex = static_cast<DWORD>(i + 1);
    a->Luid.Value = s.adapters[i].luid;
    a->OperStatus = s.adapters[i].oper;
    a->Ipv4Metric = s.adapters[i].metric;
    // Links each entry to the one after it, giving the singly linked list that the caller walks.
    if (prev != nullptr) prev->Next = a;
    prev = a;
  }
  return ERROR_SUCCESS;
}

void setAddress(SOCKADDR_INET& sa, const std::vector<uint8_t>& bytes) {
  std::memset(&sa, 0, sizeof(sa));
  if (bytes.size() == 4) {
    sa.si_family = AF_INET;
    std::memcpy(&sa.Ipv4.sin_addr, bytes.data(), 4);
  } else if (bytes.size() == 16) {
    sa.si_family = AF_INET6;
    std::memcpy(&sa.Ipv6.sin6_addr, bytes.data(), 16);
  }
}

// Allocates with operator new so that fakeFreeMibTable can release the table with operator delete.
// The size is the table header plus one row per fake route.
DWORD WINAPI fakeGetIpForwardTable2(ADDRESS_FAMILY family, PMIB_IPFORWARD_TABLE2* out) {
  Scenario& s = *scenario;
  s.route_family_seen = family;
  if (s.route_status != ERROR_SUCCESS) return s.route_status;
  const size_t bytes = sizeof(MIB_IPFORWARD_TABLE2) + s.routes.size() * sizeof(MIB_IPFORWARD_ROW2);
  auto* t = static_cast<MIB_IPFORWARD_TABLE2*>(::operator new(bytes));
  std::memset(t, 0, bytes);
  t->NumEntries = static_cast<ULONG>(s.routes.size());
  for (size_t i = 0; i < s.routes.size(); ++i) {
    const FakeRoute& f = s.routes[i];
    MIB_IPFORWARD_ROW2& r = t->Table[i];
    r.InterfaceLuid.Value = f.luid;
    setAddress(r.DestinationPrefix.Prefix, f.prefix);
    r.DestinationPrefix.PrefixLength = f.prefix_length;
    setAddress(r.NextHop, f.next_hop);
    r.Metric = f.metric;
  }
  // Tables are counted only when one is handed out, so an error return needs no FreeMibTable and
  // the counts in TearDown still balance.
  ++s.tables;
  *out = t;
  return ERROR_SUCCESS;
}

VOID WINAPI fakeFreeMibTable(PVOID p) {
  ++scenario->frees;
  ::operator delete(p);
}

class GatewayTest : public ::testing::Test {
 protected:
  // Points the global at this test's Scenario and fills the function table with the fakes, so
  // discover never reaches the system.
  void SetUp() override {
    scenario = &s_;
    ip_.GetAdaptersAddresses = fakeGetAdaptersAddresses;
    ip_.GetIpForwardTable2 = fakeGetIpForwardTable2;
    ip_.FreeMibTable = fakeFreeMibTable;
  }
  void TearDown() override {
    EXPECT_EQ(s_.frees, s_.tables) << "every routing table handed out is released";
    scenario = nullptr;
  }
  // Asks for an IPv4 gateway only. Each case checks that both fakes were given AF_INET.
  Result<IP> discover() { return discoverGatewayWith(ip_, AF_INET); }

  Scenario s_;
  winapi::IpHelperFunctions ip_;
};

std::vector<uint8_t> v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }
// Four zero bytes. As a prefix of length 0 this makes a default route, and as a next hop it means
// on-link.
const std::vector<uint8_t> kAny = v4(0, 0, 0, 0);
FakeRoute defaultVia(uint64_t luid, std::vector<uint8_t> gw, ULONG metric) {
  return {luid, kAny, 0, std::move(gw), metric};
}

TEST_F(GatewayTest, TheDefaultRouteWindowsWouldUse) {
  struct Case {
    const char* name;
    std::vector<FakeAdapter> adapters;
    std::vector<FakeRoute> routes;
    std::optional<IP> want;  // nullopt: "no gateway found"
  };
  const Case cases[] = {
      {"an unplugged adapter listed first",
       {{1, IfOperStatusDown, 5}, {2, IfOperStatusUp, 25}},
       {defaultVia(1, v4(192, 0, 2, 1), 0), defaultVia(2, v4(198, 51, 100, 1), 0)},
       IP::V4(198, 51, 100, 1)},
      {"two defaults, the lower route metric wins",
       {{1, IfOperStatusUp, 25}, {2, IfOperStatusUp, 25}},
       {defaultVia(1, v4(192, 0, 2, 1), 50), defaultVia(2, v4(198, 51, 100, 1), 10)},
       IP::V4(198, 51, 100, 1)},
      {"the interface metric counts as Windows adds it",
       {{1, IfOperStatusUp, 5}, {2, IfOperStatusUp, 50}},
       {defaultVia(1, v4(192, 0, 2, 1), 20), defaultVia(2, v4(198, 51, 100, 1), 0)},
       IP::V4(192, 0, 2, 1)},
      {"on a tie the first listed",
       {{1, IfOperStatusUp, 10}, {2, IfOperStatusUp, 10}},
       {defaultVia(1, v4(192, 0, 2, 1), 0), defaultVia(2, v4(198, 51, 100, 1), 0)},
       IP::V4(192, 0, 2, 1)},
      {"a gateway on a network route is not a default",
       {{1, IfOperStatusUp, 0}, {2, IfOperStatusUp, 50}},
       {{1, v4(10, 0, 0, 0), 8, v4(192, 0, 2, 1), 0}, defaultVia(2, v4(198, 51, 100, 1), 0)},
       IP::V4(198, 51, 100, 1)},
      {"an on-link default names no gateway",
       {{1, IfOperStatusUp, 0}, {2, IfOperStatusUp, 50}},
       {defaultVia(1, kAny, 0), defaultVia(2, v4(198, 51, 100, 1), 0)},
       IP::V4(198, 51, 100, 1)},
      {"a route on an interface the list does not show",
       {{2, IfOperStatusUp, 50}},
       {defaultVia(9, v4(192, 0, 2, 1), 0), defaultVia(2, v4(198, 51, 100, 1), 0)},
       IP::V4(198, 51, 100, 1)},
      {"every adapter down",
       {{1, IfOperStatusDown, 0}, {2, IfOperStatusDormant, 0}},
       {defaultVia(1, v4(192, 0, 2, 1), 0), defaultVia(2, v4(198, 51, 100, 1), 0)},
       std::nullopt},
      {"no default route",
       {{1, IfOperStatusUp, 0}},
       {{1, v4(192, 0, 2, 0), 24, kAny, 0}},
       std::nullopt},
      {"no route at all", {{1, IfOperStatusUp, 0}}, {}, std::nullopt},
      {"no adapter at all", {}, {defaultVia(1, v4(192, 0, 2, 1), 0)}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the two lists change per case. The other Scenario fields keep their defaults, so every
    // fake call succeeds.
    s_.adapters = c.adapters;
    s_.routes = c.routes;
    auto gw = discover();
    if (c.want) {
      ASSERT_TRUE(gw) << gw.error().Text();
      EXPECT_EQ(*gw, *c.want);
      // A size of 4 shows the answer is an IPv4 address.
      EXPECT_EQ(gw->Size(), 4u);
    } else {
      // The message, which reads the value, is evaluated only if the assertion fails, that is,
      // only when gw holds an address.
      ASSERT_FALSE(gw) << gw->String();
      EXPECT_TRUE(gw.error().SameAs(ErrNoGateway())) << gw.error().Text();
    }
    EXPECT_EQ(s_.family_seen, static_cast<ULONG>(AF_INET));
    EXPECT_EQ(s_.route_family_seen, AF_INET);
  }
}

TEST_F(GatewayTest, RoutesOfTheOtherFamilyAreNotGateways) {
  // Adapter 1 has the lower interface metric but only an IPv6 default route via fe80::1. So the
  // IPv4 route on adapter 2 must still be the answer.
  const auto six = IP::Parse("fe80::1")->Bytes();
  s_.adapters = {{1, IfOperStatusUp, 0}, {2, IfOperStatusUp, 99}};
  s_.routes = {{1, std::vector<uint8_t>(16, 0), 0, std::vector<uint8_t>(six.begin(), six.end()), 0},
               defaultVia(2, v4(198, 51, 100, 1), 0)};
  EXPECT_EQ(*discover(), IP::V4(198, 51, 100, 1));
}

TEST_F(GatewayTest, ALongAdapterListIsFetchedAgainOnceWithTheSizeAskedFor) {
  // 200 down adapters before the single up one make the list outgrow the first buffer. One
  // overflow answer must then lead to exactly one more call with the size named.
  for (uint64_t i = 1; i <= 200; ++i) s_.adapters.push_back({i, IfOperStatusDown, 0});
  s_.adapters.push_back({500, IfOperStatusUp, 0});
  s_.routes = {defaultVia(500, v4(192, 0, 2, 1), 0)};
  auto gw = discover();
  ASSERT_TRUE(gw) << gw.error().Text();
  EXPECT_EQ(*gw, IP::V4(192, 0, 2, 1));
  ASSERT_EQ(s_.sizes_seen.size(), 2u);
  // The first call offers 15000 bytes, and the second offers exactly the need the fake reported
  // for 201 adapters.
  EXPECT_EQ(s_.sizes_seen[0], 15000u);
  EXPECT_EQ(s_.sizes_seen[1], static_cast<ULONG>(kSlot * 201 + 8));
}

TEST_F(GatewayTest, SystemErrorsComeBackUnchanged) {
  s_.adapters = {{1, IfOperStatusUp, 0}};
  const std::string overflow = win32::SystemErrorText(ERROR_BUFFER_OVERFLOW);
  // An overflow that does not ask for more: no second call.
  s_.overflows = 1;
  // The overflow names 15000, the same size the first call offered. So no retry is made, and the
  // system text for ERROR_BUFFER_OVERFLOW comes back.
  s_.asked_size = 15000;
  EXPECT_EQ(discover().error().Text(), overflow);
  EXPECT_EQ(s_.sizes_seen.size(), 1u);
  // Still too small the second time: no third call.
  s_.sizes_seen.clear();
  s_.overflows = 2;
  // Two forced overflows with a larger size: one retry at 20000 happens, then the second overflow
  // ends discovery.
  s_.asked_size = 20000;
  EXPECT_EQ(discover().error().Text(), overflow);
  EXPECT_EQ(s_.sizes_seen.size(), 2u);

  s_.overflows = 0;
  // Any other adapter-list status is passed on as its system message text.
  s_.status = ERROR_NO_DATA;
  EXPECT_EQ(discover().error().Text(), win32::SystemErrorText(ERROR_NO_DATA));
  s_.status = ERROR_SUCCESS;
  s_.route_status = ERROR_ACCESS_DENIED;
  EXPECT_EQ(discover().error().Text(), win32::SystemErrorText(ERROR_ACCESS_DENIED));
  s_.route_status = ERROR_NOT_FOUND;  // Windows' answer for an empty table
  // An empty-table answer from the route function maps to ErrNoGateway, not to a system error.
  EXPECT_TRUE(discover().error().SameAs(ErrNoGateway()));
}

// Each case clears one pointer, and the error must name that function and iphlpapi.dll.
TEST_F(GatewayTest, AMissingFunctionIsAnError) {
  struct Case {
    const char* function;
    void (*drop)(winapi::IpHelperFunctions&);
  };
  const Case cases[] = {
      {"GetIpForwardTable2", [](winapi::IpHelperFunctions& t) { t.GetIpForwardTable2 = nullptr; }},
      {"FreeMibTable", [](winapi::IpHelperFunctions& t) { t.FreeMibTable = nullptr; }},
      {"GetAdaptersAddresses",
       [](winapi::IpHelperFunctions& t) { t.GetAdaptersAddresses = nullptr; }},
  };
  s_.adapters = {{1, IfOperStatusUp, 0}};
  s_.routes = {defaultVia(1, v4(192, 0, 2, 1), 0)};
  for (const Case& c : cases) {
    // Works on a copy, so ip_ keeps all three functions for the cases that follow.
    winapi::IpHelperFunctions t = ip_;
    c.drop(t);
    EXPECT_EQ(discoverGatewayWith(t, AF_INET).error().Text(),
              std::string("failed to find procedure ") + c.function + " in iphlpapi.dll");
  }
}

// Wine builds its adapter list from the host's interfaces and routes, so its answer is the
// gateway of the host's default route.
TEST(WineGateway, IsTheHostsDefaultGateway) {
  // Reads the host's routing table through the Z: drive. When it cannot be read, the stream stays
  // empty and the test is skipped.
  std::ifstream in("Z:\\proc\\net\\route");
  std::stringstream table;
  table << in.rdbuf();
  if (table.str().empty()) GTEST_SKIP() << "the host's routing table cannot be read here";
  auto want = GatewayFromProcNetRoute(table.str());
  auto got = DiscoverGatewayIPv4();
  // With no default route on the host, discovery must fail with ErrNoGateway and not with another
  // error.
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
