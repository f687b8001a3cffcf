// The adapter's IP settings on Windows: the rows and records handed to IP Helper (through
// a fake table that records them), every error text, the functions Wine lacks, and the
// bring-up with the held stand-in library as far as Wine lets it go.
#include "adapter/platform_windows.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>

#include "adapter/interface.h"
#include "adapter/wintun/placement.h"
#include "adapter/wintun/standin/control.h"
#include "adapter/wintun/wintun.h"
#include "client/tun/tunnel.h"
#include "shared/base/win32.h"
#include "tests/support/capture.h"
#include "tests/unit/adapter/fake_adapter.h"

namespace veyra::adapter {
namespace {

using testing::EventLog;
using testing::FakeService;

// What the fake IP Helper functions saw and answer.
struct Recorder {
  // Unicast address
  int creates = 0;
  // A copy of the last row handed to the create function.
  MIB_UNICASTIPADDRESS_ROW created{};
  // What the create function returns; zero means success.
  DWORD create_status = 0;
  // Interface row
  MIB_IFROW read_row{};
  // When non-zero, GetIfEntry fails with it and leaves the caller's row untouched.
  DWORD get_if_status = 0;
  // Counts SetIfEntry calls, so tests can check that a failed read prevented the write.
  int if_sets = 0;
  MIB_IFROW set_row{};
  DWORD set_if_status = 0;
  // IPv4 interface row
  MIB_IPINTERFACE_ROW ip_read{};
  // When non-zero, GetIpInterfaceEntry fails with it after recording what was asked.
  DWORD get_ip_status = 0;
  int ip_gets = 0;
  // The row as the caller passed it in, checked for family and LUID.
  MIB_IPINTERFACE_ROW ip_asked{};
  int ip_sets = 0;
  MIB_IPINTERFACE_ROW ip_set{};
  DWORD set_ip_status = 0;
  // DNS settings as the system holds them
  std::wstring domain = L"old.example";
  std::wstring servers = L"9.9.9.9";
  std::wstring search = L"corp.example";
  // When non-zero, the DNS read fails with it and no settings are handed back to free.
  DWORD dns_get_status = 0;
  DWORD dns_set_status = 0;
  int dns_gets = 0;
  int dns_sets = 0;
  // Counts release calls; each successful read should be released exactly once.
  int frees = 0;
  ::GUID get_guid{};
  ::GUID set_guid{};
  // A shallow copy. Its pointers still point into the strings above, which the pointer comparisons
  // in the DNS test rely on.
  winapi::dnsInterfaceSettings submitted{};
  // Copied as text while the submitted pointers are still valid; a null pointer becomes empty.
  std::wstring submitted_domain;
  std::wstring submitted_servers;
};
// The fakes are plain WINAPI function pointers with no context, so they reach the current Recorder
// through this global. Each test sets it and clears it afterwards.
Recorder* rec = nullptr;

// Zeroes the row, then sets infinite lifetimes and a tentative DAD state for the platform to start
// from.
VOID WINAPI fakeInitialize(PMIB_UNICASTIPADDRESS_ROW row) {
  std::memset(row, 0, sizeof(*row));
  row->ValidLifetime = 0xffffffff;
  row->PreferredLifetime = 0xffffffff;
  row->DadState = IpDadStateTentative;
}
DWORD WINAPI fakeCreate(const MIB_UNICASTIPADDRESS_ROW* row) {
  ++rec->creates;
  rec->created = *row;
  return rec->create_status;
}
DWORD WINAPI fakeGetIf(PMIB_IFROW row) {
  if (rec->get_if_status != 0) return rec->get_if_status;
  // The caller's index survives; every other field comes from read_row.
  const DWORD index = row->dwIndex;
  *row = rec->read_row;
  row->dwIndex = index;
  return 0;
}
DWORD WINAPI fakeSetIf(PMIB_IFROW row) {
  ++rec->if_sets;
  rec->set_row = *row;
  return rec->set_if_status;
}
DWORD WINAPI fakeGetIpIf(PMIB_IPINTERFACE_ROW row) {
  ++rec->ip_gets;
  // Recorded before any failure, so the error cases can still check the family and LUID that were
  // asked for.
  rec->ip_asked = *row;
  if (rec->get_ip_status != 0) return rec->get_ip_status;
  const MIB_IPINTERFACE_ROW asked = *row;
  *row = rec->ip_read;
  // Family and LUID stay as asked; the rest comes from ip_read.
  row->Family = asked.Family;
  row->InterfaceLuid = asked.InterfaceLuid;
  return 0;
}
DWORD WINAPI fakeSetIpIf(PMIB_IPINTERFACE_ROW row) {
  ++rec->ip_sets;
  rec->ip_set = *row;
  return rec->set_ip_status;
}
DWORD WINAPI fakeGetDns(::GUID guid, winapi::dnsInterfaceSettings* s) {
  ++rec->dns_gets;
  rec->get_guid = guid;
  if (rec->dns_get_status != 0) return rec->dns_get_status;
  // Only version 1 of the settings structure is accepted.
  if (s->Version != 1) return ERROR_INVALID_PARAMETER;
  // The returned strings point into the Recorder, so they stay valid for the whole test.
  s->Flags = 0x100;  // a flag of the system's own, kept as it is
  s->Domain = rec->domain.data();
  s->NameServer = rec->servers.data();
  s->SearchList = rec->search.data();
  s->EnableLLMNR = 1;
  return 0;
}
DWORD WINAPI fakeSetDns(::GUID guid, const winapi::dnsInterfaceSettings* s) {
  ++rec->dns_sets;
  rec->set_guid = guid;
  rec->submitted = *s;
  rec->submitted_domain = s->Domain != nullptr ? s->Domain : L"";
  rec->submitted_servers = s->NameServer != nullptr ? s->NameServer : L"";
  return rec->dns_set_status;
}
// Only counts; the returned strings belong to the Recorder and are not freed.
VOID WINAPI fakeFreeDns(winapi::dnsInterfaceSettings*) { ++rec->frees; }

// Every entry points to a fake. Tests set single entries to null to stand for procedures the
// system lacks.
winapi::IpHelperFunctions fakeTable() {
  winapi::IpHelperFunctions t;
  t.InitializeUnicastIpAddressEntry = fakeInitialize;
  t.CreateUnicastIpAddressEntry = fakeCreate;
  t.GetIfEntry = fakeGetIf;
  t.SetIfEntry = fakeSetIf;
  t.GetIpInterfaceEntry = fakeGetIpIf;
  t.SetIpInterfaceEntry = fakeSetIpIf;
  t.GetInterfaceDnsSettings = fakeGetDns;
  t.SetInterfaceDnsSettings = fakeSetDns;
  t.FreeInterfaceDnsSettings = fakeFreeDns;
  return t;
}

// A service whose identifiers cannot be had.
class NoIds final : public corvelService {
 public:
  Status Close() override { return Ok(); }
  // Each identifier fails with its own text, so a test sees which identifier an operation asked
  // for: the address needs the LUID, the MTU the index, and DNS the GUID.
  Result<GUID> GetAdapterGUID() override { return Fail(Error("no guid")); }
  Result<int> GetAdapterIndex() override { return Fail(Error("no index")); }
  Result<LUID> GetAdapterLUID() override { return Fail(Error("no luid")); }
  Result<std::string> GetAdapterName() override { return std::string("x"); }
  std::optional<NativeHandle> GetFD() override { return std::nullopt; }
  Result<size_t> Read(std::span<uint8_t>) override { return size_t{0}; }
  Result<size_t> Write(std::span<const uint8_t>) override { return size_t{0}; }
};

IPNet net(std::string_view ip, std::initializer_list<uint8_t> mask) {
  IPNet n;
  n.ip = *IP::Parse(ip);
  const std::vector<uint8_t> m(mask);
  SetMask(n, m);
  return n;
}

// A DAD state of 0 is the default, which the platform turns into preferred.
UnicastConfig unicast(std::string_view ip, IPNet n, uint32_t dad = 0) {
  UnicastConfig u;
  u.IP = *IP::Parse(ip);
  u.IPNet = n;
  u.DadState = dad;
  return u;
}

class WindowsPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the fakes at this fixture's Recorder before any call is made.
    rec = &r_;
    r_.read_row.dwMtu = 1500;
    r_.read_row.dwAdminStatus = MIB_IF_ADMIN_STATUS_DOWN;
    r_.ip_read.NlMtu = 1500;
    r_.ip_read.Metric = 25;
    // A non-zero SitePrefixLength here lets the MTU test show it is cleared before the write.
    r_.ip_read.SitePrefixLength = 64;  // what Windows reads back and refuses for IPv4
  }
  void TearDown() override { rec = nullptr; }
  static std::string text(DWORD code) { return win32::SystemErrorText(code); }

  // Members are built in declaration order, so the Recorder and table_ exist before platform_ is
  // made from the table.
  Recorder r_;
  winapi::IpHelperFunctions table_ = fakeTable();
  std::unique_ptr<AdapterPlatform> platform_ = NewWindowsPlatform(table_);
  FakeService service_{std::make_shared<EventLog>()};
};

TEST_F(WindowsPlatformTest, TheUnicastRowCarriesAddressPrefixAndOrigins) {
  const IPNet v4 = net("10.8.0.0", {255, 255, 255, 0});
  ASSERT_TRUE(platform_->SetUnicastIpAddressEntry(service_, unicast("10.8.0.2", v4)));
  const MIB_UNICASTIPADDRESS_ROW& row = r_.created;
  EXPECT_EQ(row.Address.si_family, AF_INET);
  EXPECT_EQ(std::memcmp(&row.Address.Ipv4.sin_addr, "\x0a\x08\x00\x02", 4), 0);
  EXPECT_EQ(row.Address.Ipv4.sin_port, 0);
  EXPECT_EQ(row.InterfaceLuid.Value, service_.GetAdapterLUID()->ToUint64());
  EXPECT_EQ(row.OnLinkPrefixLength, 24);
  EXPECT_EQ(row.PrefixOrigin, IpPrefixOriginManual);
  EXPECT_EQ(row.SuffixOrigin, IpSuffixOriginManual);
  // The row started as tentative in fakeInitialize; a given state of 0 makes the platform write
  // preferred.
  EXPECT_EQ(row.DadState, IpDadStatePreferred) << "0 means preferred";
  EXPECT_EQ(row.ValidLifetime, 0xffffffffu) << "the platform's defaults stay";

  // A 16-byte IPv4-mapped address is IPv4; a given DAD state is used as it is.
  ASSERT_TRUE(platform_->SetUnicastIpAddressEntry(service_, unicast("::ffff:10.8.0.3", v4, 1)));
  EXPECT_EQ(r_.created.Address.si_family, AF_INET);
  EXPECT_EQ(std::memcmp(&r_.created.Address.Ipv4.sin_addr, "\x0a\x08\x00\x03", 4), 0);
  EXPECT_EQ(r_.created.DadState, 1);

  IPNet v6;
  v6.ip = *IP::Parse("fd00::");
  std::vector<uint8_t> mask(16, 0);
  // The first eight bytes set give 8 * 8 = 64 prefix bits.
  std::fill(mask.begin(), mask.begin() + 8, 0xff);
  SetMask(v6, mask);
  ASSERT_TRUE(platform_->SetUnicastIpAddressEntry(service_, unicast("fd00::2", v6)));
  // 23 is AF_INET6 on Windows.
  EXPECT_EQ(r_.created.Address.si_family, 23);
  EXPECT_EQ(
      std::memcmp(&r_.created.Address.Ipv6.sin6_addr, IP::Parse("fd00::2")->Bytes().data(), 16), 0);
  EXPECT_EQ(r_.created.OnLinkPrefixLength, 64);
}

TEST_F(WindowsPlatformTest, UnicastErrors) {
  const IPNet v4 = net("10.8.0.0", {255, 255, 255, 0});
  auto mask = platform_->SetUnicastIpAddressEntry(
      service_, unicast("10.8.0.2", net("10.8.0.0", {255, 255, 0, 255})));
  ASSERT_FALSE(mask);
  EXPECT_EQ(mask.error().Text(), "invalid subnet mask: ffff00ff");
  UnicastConfig noIp = unicast("10.8.0.2", v4);
  // A default IP prints as <nil>.
  noIp.IP = IP();
  EXPECT_EQ(platform_->SetUnicastIpAddressEntry(service_, noIp).error().Text(),
            "invalid IP address: <nil>");
  // Neither invalid input reached the create function.
  EXPECT_EQ(r_.creates, 0);

  // The address already on the adapter is success.
  r_.create_status = 5010;
  EXPECT_TRUE(platform_->SetUnicastIpAddressEntry(service_, unicast("10.8.0.2", v4)));
  r_.create_status = ERROR_ACCESS_DENIED;
  auto denied = platform_->SetUnicastIpAddressEntry(service_, unicast("10.8.0.2", v4));
  ASSERT_FALSE(denied);
  // A system error shows both its text and its numeric code, here 5.
  EXPECT_EQ(denied.error().Text(), "failed to create unicast IP address config: " +
                                       text(ERROR_ACCESS_DENIED) + " (error code: 5)");

  NoIds noIds;
  // Without a LUID the create is never attempted, and the identifier's own error is returned
  // unwrapped.
  EXPECT_EQ(platform_->SetUnicastIpAddressEntry(noIds, unicast("10.8.0.2", v4)).error().Text(),
            "no luid");
}

TEST_F(WindowsPlatformTest, MTUAndLinkStatusGoThroughTheInterfaceRow) {
  // Reads the interface row by index, changes the MTU and writes the row back.
  ASSERT_TRUE(platform_->SetMTU(service_, 1350));
  EXPECT_EQ(r_.set_row.dwIndex, 7u);
  EXPECT_EQ(r_.set_row.dwMtu, 1350u);
  // The admin status is written back as it was read.
  EXPECT_EQ(r_.set_row.dwAdminStatus, static_cast<DWORD>(MIB_IF_ADMIN_STATUS_DOWN)) << "as read";

  ASSERT_TRUE(platform_->SetStatus(service_, StatusUp));
  EXPECT_EQ(r_.set_row.dwAdminStatus, static_cast<DWORD>(MIB_IF_ADMIN_STATUS_UP));
  // Every write starts from a fresh read, so the MTU is the 1500 read again, not the 1350 set
  // earlier.
  EXPECT_EQ(r_.set_row.dwMtu, 1500u) << "the rest as read";
  r_.read_row.dwAdminStatus = MIB_IF_ADMIN_STATUS_UP;
  ASSERT_TRUE(platform_->SetStatus(service_, StatusDown));
  EXPECT_EQ(r_.set_row.dwAdminStatus, static_cast<DWORD>(MIB_IF_ADMIN_STATUS_DOWN));
  // An unknown status leaves the admin status as read, here up, and still writes the row.
  ASSERT_TRUE(platform_->SetStatus(service_, static_cast<InterfaceStatus>(7)));
  EXPECT_EQ(r_.set_row.dwAdminStatus, static_cast<DWORD>(MIB_IF_ADMIN_STATUS_UP)) << "unchanged";

  r_.set_if_status = ERROR_NOT_SUPPORTED;
  EXPECT_EQ(platform_->SetMTU(service_, 1350).error().Text(),
            "failed to set MTU: " + text(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(platform_->SetStatus(service_, StatusUp).error().Text(),
            "failed to set interface status: " + text(ERROR_NOT_SUPPORTED));
  // A failed read must stop both operations before any write.
  const int sets = r_.if_sets;
  r_.get_if_status = ERROR_FILE_NOT_FOUND;
  EXPECT_EQ(platform_->SetMTU(service_, 1350).error().Text(),
            "failed to retrieve interface entry: " + text(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(platform_->SetStatus(service_, StatusUp).error().Text(),
            "failed to retrieve interface entry: " + text(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(r_.if_sets, sets);
  NoIds noIds;
  EXPECT_EQ(platform_->SetMTU(noIds, 1350).error().Text(), "no index");
}

// The IPv4 stack sends by the IP interface's NlMtu: the link row alone would leave it at
// 1500, and the pump drops what the adapter cannot carry.
TEST_F(WindowsPlatformTest, MTUAlsoSetsTheIPv4InterfaceRow) {
  ASSERT_TRUE(platform_->SetMTU(service_, 1350));
  EXPECT_EQ(r_.if_sets, 1);
  ASSERT_EQ(r_.ip_gets, 1);
  EXPECT_EQ(r_.ip_asked.Family, AF_INET);
  // 53 << 48 | 7 << 24 is 0x0035000007000000.
  EXPECT_EQ(r_.ip_asked.InterfaceLuid.Value, uint64_t{53} << 48 | 7 << 24);
  ASSERT_EQ(r_.ip_sets, 1);
  EXPECT_EQ(r_.ip_set.Family, AF_INET);
  EXPECT_EQ(r_.ip_set.InterfaceLuid.Value, uint64_t{53} << 48 | 7 << 24);
  EXPECT_EQ(r_.ip_set.NlMtu, 1350u);
  // Cleared from the 64 that was read.
  EXPECT_EQ(r_.ip_set.SitePrefixLength, 0u);
  EXPECT_EQ(r_.ip_set.Metric, 25u) << "the rest as read";
  // Link status goes through the interface row only.
  ASSERT_TRUE(platform_->SetStatus(service_, StatusUp));
  // The IPv4 row is still written only once.
  EXPECT_EQ(r_.ip_sets, 1);
}

TEST_F(WindowsPlatformTest, IPv4MTUErrors) {
  struct Case {
    const char* name;
    DWORD get_status, set_status;
    bool drop_get, drop_set;
    std::string want;
    int sets;
  };
  // In each case the link row is written first, and then the IPv4 read, the IPv4 write or a
  // missing procedure stops the call.
  const Case cases[] = {
      {"read refused", ERROR_NOT_FOUND, 0, false, false,
       "failed to retrieve IPv4 interface entry: " + text(ERROR_NOT_FOUND), 0},
      {"write refused", 0, ERROR_INVALID_PARAMETER, false, false,
       "failed to set IPv4 MTU: " + text(ERROR_INVALID_PARAMETER), 1},
      {"no GetIpInterfaceEntry", 0, 0, true, false,
       "failed to find procedure GetIpInterfaceEntry in iphlpapi.dll", 0},
      {"no SetIpInterfaceEntry", 0, 0, false, true,
       "failed to find procedure SetIpInterfaceEntry in iphlpapi.dll", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own Recorder and table; rec goes back to the fixture's Recorder after the
    // loop.
    Recorder r;
    r.get_ip_status = c.get_status;
    r.set_ip_status = c.set_status;
    rec = &r;
    winapi::IpHelperFunctions t = fakeTable();
    // A null entry is reported as a missing procedure in iphlpapi.dll.
    if (c.drop_get) t.GetIpInterfaceEntry = nullptr;
    if (c.drop_set) t.SetIpInterfaceEntry = nullptr;
    auto p = NewWindowsPlatform(t);
    auto st = p->SetMTU(service_, 1350);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_EQ(r.ip_sets, c.sets);
    EXPECT_EQ(r.if_sets, 1) << "the link row was set first";
  }
  rec = &r_;
  NoIds noIds;
  EXPECT_EQ(platform_->SetMTU(noIds, 1350).error().Text(), "no index");
}

TEST_F(WindowsPlatformTest, ConfigurationErrorsCarryTheirWords) {
  auto config = New(
      {WithMTU(1350), WithUnicastConfig(unicast("10.8.0.2", net("10.8.0.0", {255, 255, 255, 0})))});
  ASSERT_TRUE(config);
  r_.set_if_status = ERROR_NOT_SUPPORTED;
  CorvelInterface iface(std::make_unique<FakeService>(std::make_shared<EventLog>()), *platform_);
  // Each wrapping layer adds its own words, so "failed to set MTU" appears twice.
  EXPECT_EQ(configureAdapter(iface, *config).error().Text(),
            "failed to set MTU: failed to set MTU: " + text(ERROR_NOT_SUPPORTED));
  // The MTU failure is still armed, yet the address error is the one reported, so the address is
  // set before the MTU.
  r_.create_status = ERROR_INVALID_PARAMETER;
  EXPECT_EQ(configureAdapter(iface, *config).error().Text(),
            "failed to set IP address: failed to create unicast IP address config: " +
                text(ERROR_INVALID_PARAMETER) + " (error code: 87)");
}

TEST_F(WindowsPlatformTest, DnsServersAreOneTextAndFlagsAreAdded) {
  DNSConfig two;
  // IPv4 servers in their 16-byte form are still written in dotted form.
  two.DnsServers = {IP::Parse("8.8.8.8")->To16(), IP::Parse("1.1.1.1")->To16()};
  ASSERT_TRUE(platform_->SetDNS(service_, two));
  EXPECT_EQ(r_.submitted_servers, L"8.8.8.8,1.1.1.1");
  // The system's own 0x100 is kept; giving name servers adds 0x2.
  EXPECT_EQ(r_.submitted.Flags, 0x100u | 0x2u);
  // A pointer comparison: the domain read from the system is passed through untouched.
  EXPECT_EQ(r_.submitted.Domain, r_.domain.data()) << "the domain as read";
  EXPECT_EQ(r_.submitted.SearchList, r_.search.data());
  EXPECT_EQ(r_.submitted.EnableLLMNR, 1u);
  EXPECT_EQ(r_.submitted.Version, 1u);
  // The same adapter GUID is used for both the read and the write.
  EXPECT_EQ(std::bit_cast<GUID>(r_.get_guid), *service_.GetAdapterGUID());
  EXPECT_EQ(std::bit_cast<GUID>(r_.set_guid), *service_.GetAdapterGUID());
  EXPECT_EQ(r_.frees, 1) << "what the system handed back is released";

  DNSConfig mixed;
  mixed.DnsServers = {*IP::Parse("8.8.8.8"), *IP::Parse("2001:4860:4860::8888")};
  ASSERT_TRUE(platform_->SetDNS(service_, mixed));
  EXPECT_EQ(r_.submitted_servers, L"8.8.8.8,2001:4860:4860::8888");
  // With an IPv6 server in the list, 0x1 is added as well.
  EXPECT_EQ(r_.submitted.Flags, 0x100u | 0x2u | 0x1u);

  DNSConfig domainOnly;
  domainOnly.Domain = "corp.local";
  ASSERT_TRUE(platform_->SetDNS(service_, domainOnly));
  EXPECT_EQ(r_.submitted_domain, L"corp.local");
  EXPECT_EQ(r_.submitted.NameServer, r_.servers.data()) << "the name servers as read";
  // A domain alone adds 0x20 and leaves the name servers as read.
  EXPECT_EQ(r_.submitted.Flags, 0x100u | 0x20u);

  ASSERT_TRUE(platform_->SetDNS(service_, DNSConfig{}));
  // An empty configuration adds no flag and writes back what was read.
  EXPECT_EQ(r_.submitted.Flags, 0x100u);
  EXPECT_EQ(r_.submitted.Domain, r_.domain.data());
  EXPECT_EQ(r_.submitted.NameServer, r_.servers.data());
  // One release for each of the four calls.
  EXPECT_EQ(r_.frees, 4);
}

TEST_F(WindowsPlatformTest, DnsErrors) {
  DNSConfig bad;
  // The embedded null byte makes the UTF-16 conversion fail.
  bad.Domain = std::string("corp\0local", 10);
  EXPECT_EQ(platform_->SetDNS(service_, bad).error().Text(),
            "failed to convert domain to UTF16: invalid argument");
  EXPECT_EQ(r_.dns_sets, 0);
  // The settings were already read and are released even though the conversion failed.
  EXPECT_EQ(r_.frees, 1);

  r_.dns_set_status = ERROR_INVALID_PARAMETER;
  EXPECT_EQ(platform_->SetDNS(service_, DNSConfig{}).error().Text(),
            "failed to set DNS settings: " + text(ERROR_INVALID_PARAMETER));
  // A failed write still releases what was read.
  EXPECT_EQ(r_.frees, 2);

  r_.dns_get_status = ERROR_NOT_FOUND;
  EXPECT_EQ(platform_->SetDNS(service_, DNSConfig{}).error().Text(),
            "failed to get DNS settings: " + text(ERROR_NOT_FOUND));
  EXPECT_EQ(r_.frees, 2) << "nothing was handed back";

  NoIds noIds;
  EXPECT_EQ(platform_->SetDNS(noIds, DNSConfig{}).error().Text(), "no guid");

  // Systems before Windows 10 2004 (and Wine) lack the two functions.
  winapi::IpHelperFunctions old = table_;
  // Nulling all three entries makes the very first step fail.
  old.GetInterfaceDnsSettings = nullptr;
  old.SetInterfaceDnsSettings = nullptr;
  old.FreeInterfaceDnsSettings = nullptr;
  auto oldPlatform = NewWindowsPlatform(old);
  EXPECT_EQ(oldPlatform->SetDNS(service_, DNSConfig{}).error().Text(),
            "failed to get DNS settings: failed to find procedure GetInterfaceDnsSettings in "
            "iphlpapi.dll");
  // With only the read available, the failure moves to the write.
  old.GetInterfaceDnsSettings = fakeGetDns;
  r_.dns_get_status = 0;
  auto halfPlatform = NewWindowsPlatform(old);
  EXPECT_EQ(halfPlatform->SetDNS(service_, DNSConfig{}).error().Text(),
            "failed to set DNS settings: failed to find procedure SetInterfaceDnsSettings in "
            "iphlpapi.dll");
}

// The real IP Helper of Wine: it has GetIfEntry and SetIfEntry (which refuses), but
// neither the unicast-address functions nor the DNS settings functions.
TEST_F(WindowsPlatformTest, WineAnswersWithErrorsNeverAnEnd) {
  // Wine's real table, whose missing entries are null.
  const winapi::IpHelperFunctions& ip = winapi::IpHelper();
  auto platform = NewWindowsPlatform(ip);
  // Uses interface index 1.
  FakeService loopback(std::make_shared<EventLog>(), "lo", 1);
  const IPNet v4 = net("10.8.0.0", {255, 255, 255, 0});
  EXPECT_EQ(ip.InitializeUnicastIpAddressEntry, nullptr);
  EXPECT_EQ(platform->SetUnicastIpAddressEntry(loopback, unicast("10.8.0.2", v4)).error().Text(),
            "failed to find procedure InitializeUnicastIpAddressEntry in iphlpapi.dll");
  EXPECT_EQ(ip.GetInterfaceDnsSettings, nullptr);
  DNSConfig d;
  d.DnsServers = {*IP::Parse("8.8.8.8")};
  EXPECT_EQ(platform->SetDNS(loopback, d).error().Text(),
            "failed to get DNS settings: failed to find procedure GetInterfaceDnsSettings in "
            "iphlpapi.dll");
  ASSERT_NE(ip.GetIfEntry, nullptr);
  ASSERT_NE(ip.SetIfEntry, nullptr);
  // Wine's SetIfEntry exists but answers ERROR_NOT_SUPPORTED.
  EXPECT_EQ(platform->SetStatus(loopback, StatusUp).error().Text(),
            "failed to set interface status: " + text(ERROR_NOT_SUPPORTED));
  // No interface has index 9999, so the read fails before any write.
  FakeService nowhere(std::make_shared<EventLog>(), "none", 9999);
  EXPECT_EQ(platform->SetMTU(nowhere, 1350).error().Text(),
            "failed to retrieve interface entry: " + text(ERROR_FILE_NOT_FOUND));
}

// The tunnel's bring-up on the real system with the library this build holds: with our
// stand-in the adapter and session come up, the address is where Wine stops, and what was
// made is removed again.
TEST(WindowsBringUp, GoesAsFarAsWineAllowsAndLeavesNoAdapter) {
  if (!wintun::HeldLibraryIsStandIn()) GTEST_SKIP() << "this build holds the official library";
  ASSERT_TRUE(wintun::ensureDLL());
  auto control = wintun::standin::BindControl(wintun::LoadedLibrary());
  ASSERT_TRUE(control);
  // The counts are taken first because the loaded library is shared by the whole process.
  const DWORD created = control->CallCount("WintunCreateAdapter");
  const DWORD ended = control->CallCount("WintunEndSession");

  IPNet subnet = net("10.8.0.0", {255, 255, 255, 0});
  // Keeps the tunnel's printed output out of the test log.
  veyra::testing::StdoutCapture cap;
  auto tunnel =
      tun::NewVeyraTunnel(*IP::Parse("10.8.0.2"), subnet, UDPAddr{*IP::Parse("127.0.0.1"), 7000});
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error().Text(),
            "interface create failed: failed to set IP address: failed to find procedure "
            "InitializeUnicastIpAddressEntry in iphlpapi.dll");
  EXPECT_EQ(control->CallCount("WintunCreateAdapter"), created + 1);
  // The session that was started is ended again after the failure.
  EXPECT_EQ(control->CallCount("WintunEndSession"), ended + 1);
  // No adapter stays behind once the bring-up has failed.
  EXPECT_EQ(control->AdapterCount(), 0u);
  EXPECT_EQ(control->MisuseCount(), 0u);

  // The same through the adapter front directly, and the TAP driver that is not there.
  auto config = New({WithUnicastConfig(unicast("10.8.0.2", subnet))});
  ASSERT_TRUE(config);
  // The default driver goes through the same library and stops at the same address step.
  auto iface = NewCorvelInterface(&*config);
  ASSERT_FALSE(iface);
  EXPECT_EQ(iface.error().Text(),
            "failed to set IP address: failed to find procedure InitializeUnicastIpAddressEntry "
            "in iphlpapi.dll");
  // The TAP path looks the name up in the registry, where no adapter of this name exists.
  config->DriverType = DriverTypeOpenVPN;
  config->AdapterName = "VeyraConnect";
  auto tap = NewCorvelInterface(&*config);
  ASSERT_FALSE(tap);
  EXPECT_EQ(tap.error().Text(),
            "failed to create openvpn adapter: TAP adapter not found (Name: VeyraConnect, GUID: "
            "00000000-0000-0000-0000-000000000000)");
  EXPECT_EQ(control->AdapterCount(), 0u);
}

// The program's bring-up with the held library: an adapter of our name that a crashed run
// left is removed before the new one is made (which the leftover's GUID would block), and
// says so in the log; without one, nothing but the new adapter is closed.
TEST(WindowsBringUp, ALeftoverAdapterOfACrashedRunIsRemovedFirst) {
  if (!wintun::HeldLibraryIsStandIn()) GTEST_SKIP() << "this build holds the official library";
  ASSERT_TRUE(wintun::ensureDLL());
  auto control = wintun::standin::BindControl(wintun::LoadedLibrary());
  ASSERT_TRUE(control);
  const IPNet subnet = net("10.8.0.0", {255, 255, 255, 0});
  const std::string kWineStop =
      "interface create failed: failed to set IP address: failed to find procedure "
      "InitializeUnicastIpAddressEntry in iphlpapi.dll";
  const std::string kLine =
      "[TUNNEL-WIN] Removed the adapter VeyraConnect left behind by an "
      "earlier run.";
  // The GUID the tunnel creates its adapter with, which the leftover is given so that it would
  // block a new create.
  const ::GUID ours = std::bit_cast<::GUID>(*ParseGUID(std::string(tun::kAdapterGUID)));

  // Both runs use the same process-wide library, so every count is taken again at the start of
  // each iteration.
  for (const bool leftover : {false, true}) {
    SCOPED_TRACE(leftover ? "a leftover" : "none");
    if (leftover) {
      // Leaves an adapter with our name and GUID behind, as a crashed run would.
      ASSERT_NE(control->LeaveAdapter(L"VeyraConnect", L"Veyra Tunnel", &ours), 0u);
      ASSERT_EQ(control->AdapterCount(), 1u);
    }
    const DWORD opens = control->CallCount("WintunOpenAdapter");
    const DWORD closes = control->CallCount("WintunCloseAdapter");
    const DWORD creates = control->CallCount("WintunCreateAdapter");
    veyra::testing::StdoutCapture cap;
    auto tunnel =
        tun::NewVeyraTunnel(*IP::Parse("10.8.0.2"), subnet, UDPAddr{*IP::Parse("127.0.0.1"), 7000});
    const std::string out = cap.Take();
    ASSERT_FALSE(tunnel);
    // Creation worked (Wine stops at the address), so the GUID was free again.
    EXPECT_EQ(tunnel.error().Text(), kWineStop);
    // Each bring-up first tries to open an adapter of our name, whether one is left or not.
    EXPECT_EQ(control->CallCount("WintunOpenAdapter"), opens + 1);
    EXPECT_EQ(control->CallCount("WintunCreateAdapter"), creates + 1);
    // The new adapter is closed again after the failure; the leftover before it was made.
    EXPECT_EQ(control->CallCount("WintunCloseAdapter"), closes + (leftover ? 2 : 1));
    // The log line is printed only when a leftover was removed.
    EXPECT_EQ(out.find(kLine) != std::string::npos, leftover) << out;
    EXPECT_EQ(control->AdapterCount(), 0u);
    EXPECT_EQ(control->MisuseCount(), 0u);
  }
}

}  // namespace
}  // namespace veyra::adapter
