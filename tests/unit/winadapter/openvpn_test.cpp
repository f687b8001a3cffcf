// The TAP-Windows binding under Wine: the registry walk over keys made in the test prefix,
// the set-up sequence with a recording device, and reads, writes and close on a real
// overlapped handle (a named pipe standing in for the device).
#include "adapter/openvpn/openvpn.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>

#include "shared/base/win32.h"

namespace veyra::adapter::openvpn {
namespace {

// Dereferences the conversion result directly, so it is only used on the plain ASCII texts of
// these tests.
std::wstring wide(std::string_view s) { return *win32::ToUTF16(s); }

// Creates any missing levels of the key path and writes a REG_SZ value. The ASSERT_ macros only
// leave this helper on failure, so the calling test goes on and must catch the result some other
// way.
void setText(HKEY root, const std::string& path, const wchar_t* name, const std::wstring& value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, wide(path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS)
      << path;
  // The byte count includes the terminating null: a 9-character value takes (9 + 1) * 2 = 20
  // bytes.
  ASSERT_EQ(RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  // The key is closed only when both calls succeeded; a failed assertion returns before this line.
  RegCloseKey(k);
}

// `base\sub`, appended rather than `std::string(base) + ...`: GCC 12 at -O2 reports a false
// -Warray-bounds on that concatenation.
std::string subkey(std::string_view base, std::string_view sub) {
  std::string s;
  // One extra byte for the backslash: base "a" and sub "bc" reserve 1 + 1 + 2 = 4.
  s.reserve(base.size() + 1 + sub.size());
  s.append(base).append("\\").append(sub);
  return s;
}

// Digits only, so the GUID tests cannot tell case from anything else with this one.
constexpr const char* kTapId = "{11111111-2222-3333-4444-555555555555}";
// Lower-case letters; looking it up through an upper-case GUID shows that the GUID match ignores
// case.
constexpr const char* kLowerTapId = "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}";
// Belongs to the wintun entry, so it is present in the registry but must never be returned.
constexpr const char* kOtherId = "{99999999-2222-3333-4444-555555555555}";
// Not parseable as a GUID. The lookup by name still returns it, and the later parse is what fails.
constexpr const char* kBrokenId = "{not-a-guid}";

// Adapters in the network class key of the test prefix: two TAP adapters, one of another
// driver, one TAP entry without an instance identifier, one with a broken identifier.
class TapRegistryTest : public ::testing::Test {
 protected:
  // Runs once before the suite's tests, writing under HKEY_LOCAL_MACHINE of the test prefix. Each
  // entry gets a component id and, when it has an identifier, an instance id and a connection
  // name.
  static void SetUpTestSuite() {
    add("veyra-test-1", "tap0901", kTapId, "Veyra TAP");
    add("veyra-test-2", "wintun", kOtherId, "Veyra Other");
    // No identifier, so add() stops after the component id. The walk must step over an adapter key
    // with no NetCfgInstanceId.
    add("veyra-test-3", "tap0901", nullptr, nullptr);
    add("veyra-test-4", "tap0901", kLowerTapId, "Second TAP");
    add("veyra-test-5", "tap0901", kBrokenId, "Broken TAP");
  }
  // The results of RegDeleteTreeW are ignored, so keys that were never made or are already gone do
  // not fail the teardown.
  static void TearDownTestSuite() {
    for (const char* sub :
         {"veyra-test-1", "veyra-test-2", "veyra-test-3", "veyra-test-4", "veyra-test-5"}) {
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, wide(subkey(kAdapterClassKey, sub)).c_str());
    }
    // Removes the per-identifier keys under kNetworkKey, one for each identifier the set-up wrote.
    for (const char* id : {kTapId, kOtherId, kLowerTapId, kBrokenId}) {
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, wide(subkey(kNetworkKey, id)).c_str());
    }
  }
  static void add(const char* sub, const char* component, const char* id, const char* name) {
    const std::string key = subkey(kAdapterClassKey, sub);
    setText(HKEY_LOCAL_MACHINE, key, L"ComponentId", wide(component));
    // An entry without an identifier has neither an instance id value nor a connection key.
    if (id == nullptr) return;
    setText(HKEY_LOCAL_MACHINE, key, L"NetCfgInstanceId", wide(id));
    // The connection name is written under the key ConnectionKeyPath builds from the identifier.
    setText(HKEY_LOCAL_MACHINE, ConnectionKeyPath(id), L"Name", wide(name));
  }
  // The expected not-found text, with the GUID printed without braces.
  static std::string notFound(std::string_view name, std::string_view guid) {
    return fmt::format("TAP adapter not found (Name: {}, GUID: {})", name, guid);
  }
};

TEST_F(TapRegistryTest, FindsByExactConnectionName) {
  // A zero GUID makes the name the only criterion.
  auto id = findDeviceID("Veyra TAP", GUID{});
  ASSERT_TRUE(id) << id.error().Text();
  // The result keeps the braces, exactly as the registry value holds it.
  EXPECT_EQ(*id, kTapId) << "the identifier as the registry holds it";
  EXPECT_EQ(*findDeviceID("Second TAP", GUID{}), kLowerTapId);

  // What the all-zero GUID prints as in the error text.
  const char* zero = "00000000-0000-0000-0000-000000000000";
  // Another case is another name.
  EXPECT_EQ(findDeviceID("veyra tap", GUID{}).error().Text(), notFound("veyra tap", zero));
  // Another driver's adapter is skipped even when its name matches.
  EXPECT_EQ(findDeviceID("Veyra Other", GUID{}).error().Text(), notFound("Veyra Other", zero));
  // With neither name nor GUID nothing can match.
  EXPECT_EQ(findDeviceID("", GUID{}).error().Text(), notFound("", zero));
}

TEST_F(TapRegistryTest, FindsByGUIDWithOrWithoutBracesInEitherCase) {
  // The GUID is parsed without braces, while the registry value has them; the match still
  // succeeds.
  auto id = findDeviceID("", *ParseGUID("11111111-2222-3333-4444-555555555555"));
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, kTapId);
  // With a non-zero GUID the name plays no part, so this text matches nothing and is not checked.
  auto lower = findDeviceID("ignored when a GUID is asked for",
                            *ParseGUID("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"));
  ASSERT_TRUE(lower) << lower.error().Text();
  EXPECT_EQ(*lower, kLowerTapId);
  // This identifier exists in the registry but under the wintun component, so the lookup must
  // still fail.
  const GUID other = *ParseGUID("99999999-2222-3333-4444-555555555555");
  EXPECT_EQ(findDeviceID("Veyra TAP", other).error().Text(),
            notFound("Veyra TAP", "99999999-2222-3333-4444-555555555555"));
}

// A device that records the control requests and answers them as the driver would.
struct FakeDevice {
  // Each io_control call as its code paired with a copy of the input bytes, in call order.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> requests;
  // Every path passed to open_device.
  std::vector<std::string> opened;
  // Counts close_device calls, so tests can prove the handle is closed exactly once.
  int closes = 0;
  // When set, the request with this code is recorded and then answered with ERROR_GEN_FAILURE.
  std::optional<uint32_t> fail_code;
  // Copied into the output of a MAC request.
  std::array<uint8_t, 6> mac{0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
  // "Short" shares the MAC's first three bytes and "Ethernet 3" carries the MAC followed by two
  // extra bytes. The lookup must match the six bytes, not a shorter prefix and not the whole
  // stored length.
  std::vector<winapi::NetInterface> interfaces = {
      {"Loopback", 1, {}},
      {"Short", 5, {0x02, 0x00, 0x5e}},
      {"Ethernet 3", 12, {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01, 0x00, 0x00}},
  };
  // A fixed value handed out by open_device and compared in close_device.
  HANDLE handle = reinterpret_cast<HANDLE>(0x1234);

  // The lambdas capture this, so the FakeDevice must outlive the TapSystem and any adapter built
  // from it.
  TapSystem System() {
    TapSystem s;
    s.open_device = [this](const std::string& path) -> Result<HANDLE> {
      opened.push_back(path);
      return handle;
    };
    s.close_device = [this](HANDLE h) {
      EXPECT_EQ(h, handle);
      ++closes;
    };
    s.io_control = [this](HANDLE, uint32_t code, std::span<const uint8_t> in,
                          std::span<uint8_t> out) -> Status {
      requests.emplace_back(code, std::vector<uint8_t>(in.begin(), in.end()));
      // The request is recorded before the failure, so a failing request still shows up in
      // requests.
      if (fail_code == code) return Fail(win32::SystemError(ERROR_GEN_FAILURE));
      // Answers only a MAC request whose output buffer is exactly six bytes; any other output is
      // left untouched.
      if (code == kTapGetMac && out.size() == 6) std::copy(mac.begin(), mac.end(), out.begin());
      return Ok();
    };
    s.interfaces = [this]() -> Result<std::vector<winapi::NetInterface>> { return interfaces; };
    // Only the interface list is faked; the IP Helper calls go to the real table.
    s.ip = &winapi::IpHelper();
    return s;
  }
};

IPNet subnet24() { return *IPNet::Parse("10.8.0.0/24"); }

// The boolean true asks for TUN configuration, which adds the third request.
TEST_F(TapRegistryTest, SetUpSendsTheThreeRequestsInOrder) {
  FakeDevice dev;
  auto tap = NewOpenVPNAdapter("Veyra TAP", *IP::Parse("10.8.0.2"), subnet24(), true, GUID{},
                               dev.System());
  ASSERT_TRUE(tap) << tap.error().Text();
  // The device path built from the registry identifier: \\.\Global\{...}.tap.
  EXPECT_EQ(dev.opened, std::vector<std::string>{std::string("\\\\.\\Global\\") + kTapId + ".tap"});
  ASSERT_EQ(dev.requests.size(), 3u);
  // The MAC request is sent with six zero bytes of input.
  EXPECT_EQ(dev.requests[0], std::make_pair(kTapGetMac, std::vector<uint8_t>(6, 0)));
  // Media status 1 as a 32-bit little-endian value.
  EXPECT_EQ(dev.requests[1], std::make_pair(kTapSetMediaStatus, std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(dev.requests[2],
            std::make_pair(kTapConfigTun,
                           std::vector<uint8_t>{10, 8, 0, 2, 10, 8, 0, 0, 255, 255, 255, 0}));
  // The name comes from the interface whose address starts with the MAC, not from the configured
  // name.
  EXPECT_EQ(*(*tap)->GetAdapterName(), "Ethernet 3") << "the interface carrying the MAC";
  EXPECT_EQ(*(*tap)->GetAdapterIndex(), 12);
  EXPECT_EQ(*(*tap)->GetAdapterGUID(), *ParseGUID("11111111-2222-3333-4444-555555555555"));
  EXPECT_EQ(dev.closes, 0);
  // The second Close succeeds without calling close_device again, which the count of 1 shows.
  EXPECT_TRUE((*tap)->Close());
  EXPECT_TRUE((*tap)->Close());
  EXPECT_EQ(dev.closes, 1);
}

TEST_F(TapRegistryTest, ALayerTwoAdapterSkipsTheTunRequest) {
  FakeDevice dev;
  // Without "Ethernet 3" the MAC matches no interface, so no name or index can be found from it.
  dev.interfaces.pop_back();  // no interface carries the MAC
  auto tap = NewOpenVPNAdapter("Veyra TAP", *IP::Parse("10.8.0.2"), subnet24(), false, GUID{},
                               dev.System());
  ASSERT_TRUE(tap) << tap.error().Text();
  // The MAC and media-status requests only; layer two sends no TUN configuration.
  ASSERT_EQ(dev.requests.size(), 2u);
  EXPECT_EQ(*(*tap)->GetAdapterName(), "Veyra TAP") << "the configured name";
  // Without a matching interface the index is an error, while the name falls back to the
  // configured one.
  EXPECT_EQ((*tap)->GetAdapterIndex().error().Text(),
            "unable to retrieve adapter index: no such network interface");
}

TEST_F(TapRegistryTest, EveryFailureAfterOpeningClosesTheDevice) {
  struct Case {
    const char* name;
    std::optional<uint32_t> fail;
    IP address;
    std::string error;
  };
  const std::string gen = win32::SystemErrorText(ERROR_GEN_FAILURE);
  // The first three cases fail each request in turn. The IPv6 case fails before any TUN request is
  // sent, and the broken identifier fails when parsed after the device is already open; every case
  // must still close the device once.
  const std::vector<Case> cases = {
      {"Veyra TAP", kTapGetMac, *IP::Parse("10.8.0.2"),
       "failed to get MAC from TAP device: " + gen},
      {"Veyra TAP", kTapSetMediaStatus, *IP::Parse("10.8.0.2"),
       "failed to set TAP status to up: " + gen},
      {"Veyra TAP", kTapConfigTun, *IP::Parse("10.8.0.2"), "failed to configure TUN IP: " + gen},
      {"Veyra TAP", std::nullopt, *IP::Parse("fd00::2"),
       "failed to configure TUN IP: TAP driver currently only supports IPv4 for TUN config"},
      {"Broken TAP", std::nullopt, *IP::Parse("10.8.0.2"),
       "invalid GUID from registry: invalid GUID format"},
  };
  // A fresh FakeDevice per case, so the close count starts at zero each time.
  for (const Case& c : cases) {
    FakeDevice dev;
    dev.fail_code = c.fail;
    auto tap = NewOpenVPNAdapter(c.name, c.address, subnet24(), true, GUID{}, dev.System());
    ASSERT_FALSE(tap) << c.error;
    EXPECT_EQ(tap.error().Text(), c.error);
    EXPECT_EQ(dev.closes, 1) << c.error;
  }
}

TEST_F(TapRegistryTest, WineHasNoTapDevice) {
  // Without a TapSystem argument the native one is used, and the real device open fails.
  auto tap = NewOpenVPNAdapter("Veyra TAP", *IP::Parse("10.8.0.2"), subnet24(), true, GUID{});
  ASSERT_FALSE(tap);
  const std::string prefix =
      std::string("failed to open TAP device at \\\\.\\Global\\") + kTapId + ".tap: ";
  // rfind with position 0 is a starts-with test. The system error text after the prefix varies, so
  // only its presence is checked.
  EXPECT_EQ(tap.error().Text().rfind(prefix, 0), 0u) << tap.error().Text();
  EXPECT_GT(tap.error().Text().size(), prefix.size());
}

// A plain TEST, so none of the fixture's registry keys are involved here.
TEST(TapInterfaces, NameByMACAndTheSystemsList) {
  FakeDevice dev;
  const TapSystem sys = dev.System();
  EXPECT_EQ(*findInterfaceNameByMAC(sys, dev.mac), "Ethernet 3");
  const uint8_t unknown[] = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x09};
  EXPECT_EQ(findInterfaceNameByMAC(sys, unknown).error().Text(),
            "interface name not found for MAC");
  // The same first three bytes as the "Short" interface's address, which must not count as a
  // match.
  const uint8_t shortPrefix[] = {0x02, 0x00, 0x5e, 0, 0, 0};
  EXPECT_FALSE(findInterfaceNameByMAC(sys, shortPrefix)) << "a 3-byte address matches nothing";

  // The system's own interface list; the test only expects an entry at index 1 that has a name.
  auto list = winapi::ListInterfaces(winapi::IpHelper());
  ASSERT_TRUE(list) << list.error().Text();
  bool loopback = false;
  for (const auto& i : *list) loopback |= i.index == 1 && !i.name.empty();
  EXPECT_TRUE(loopback);
}

// A named pipe opened for overlapped operation stands in for the device handle.
class TapDeviceIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes from colliding on the pipe name.
    const std::wstring name =
        L"\\\\.\\pipe\\veyra-tap-test-" + std::to_wstring(GetCurrentProcessId());
    // A single-instance message pipe with 64 KiB buffers in each direction; the server side is
    // used synchronously.
    server_ = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                               PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 65536,
                               65536, 0, nullptr);
    ASSERT_NE(server_, INVALID_HANDLE_VALUE);
    // The client side is opened overlapped, the way the adapter's reads and writes expect a device
    // handle.
    HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    // Message read mode makes each read return one whole written frame, as a device returns one
    // packet.
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(client, &mode, nullptr, nullptr);
    // The client is already connected, so this call only confirms the connection; its result is
    // ignored.
    ConnectNamedPipe(server_, nullptr);
    TapSystem sys = NativeTapSystem();
    // Counts closes and really closes the handle, so Close is observable and the pipe end goes
    // away.
    sys.close_device = [this](HANDLE h) {
      ++closes_;
      CloseHandle(h);
    };
    // The adapter owns the client handle from here on and closes it through close_device.
    tap_ = std::make_unique<OpenVPNAdapter>(
        client, "Veyra TAP", *ParseGUID("11111111-2222-3333-4444-555555555555"), sys);
  }
  void TearDown() override {
    // Destroying the adapter closes the client end before the server end is closed.
    tap_.reset();
    CloseHandle(server_);
  }

  HANDLE server_ = INVALID_HANDLE_VALUE;
  int closes_ = 0;
  std::unique_ptr<OpenVPNAdapter> tap_;
};

TEST_F(TapDeviceIoTest, OneFrameEachWayAndCloseEndsAWaitingRead) {
  const std::vector<uint8_t> out = {0x45, 0, 0, 20, 1, 2, 3, 4};
  auto n = tap_->Write(out);
  ASSERT_TRUE(n) << n.error().Text();
  // The full eight-byte frame was accepted in one write.
  EXPECT_EQ(*n, out.size());
  std::vector<uint8_t> got(100);
  DWORD read = 0;
  // A synchronous read on the server side returns exactly the one message written.
  ASSERT_TRUE(ReadFile(server_, got.data(), 100, &read, nullptr));
  got.resize(read);
  EXPECT_EQ(got, out);

  const std::vector<uint8_t> in = {0x45, 9, 9, 9};
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(server_, in.data(), 4, &written, nullptr));
  std::vector<uint8_t> buf(1600);
  // The 1600-byte buffer is larger than the frame; Read reports the four bytes that arrived.
  auto r = tap_->Read(buf);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *r), in);

  // Initialised as a success, so the failure checked below can only come from the reader thread.
  Result<size_t> waiting = size_t{0};
  std::thread reader([&] { waiting = tap_->Read(buf); });
  // Whether the read has started or not, Close must make it return rather than block forever.
  Sleep(150);  // the reader is (most likely) waiting; either way Close must end it
  EXPECT_TRUE(tap_->Close());
  reader.join();
  ASSERT_FALSE(waiting);
  // A read ended by Close reports ErrFileClosed, not a system error.
  EXPECT_TRUE(waiting.error().SameAs(ErrFileClosed()));
  EXPECT_EQ(closes_, 1);
  // A repeated Close still succeeds but does not close the handle again.
  EXPECT_TRUE(tap_->Close());
  EXPECT_EQ(closes_, 1);
  EXPECT_TRUE(tap_->Write(out).error().SameAs(ErrFileClosed()));
  // After Close there is no handle left to offer.
  EXPECT_FALSE(tap_->GetFD());
}

TEST(TapAdapter, IdentifiersAndADeviceThatIsNotThere) {
  TapSystem sys = NativeTapSystem();
  // Only ConvertInterfaceGuidToLuid is set, answering ERROR_FILE_NOT_FOUND.
  winapi::IpHelperFunctions failing;
  failing.ConvertInterfaceGuidToLuid = [](const ::GUID*, PNET_LUID) -> DWORD {
    return ERROR_FILE_NOT_FOUND;
  };
  sys.ip = &failing;
  // A no-op, so the invalid handle is never handed to CloseHandle.
  sys.close_device = [](HANDLE) {};
  OpenVPNAdapter none(INVALID_HANDLE_VALUE, "x", GUID{}, sys);
  // The failing code 2 appears as a bare number, not as system text.
  EXPECT_EQ(none.GetAdapterLUID().error().Text(), "ConvertInterfaceGuidToLuid failed: 2");
  EXPECT_TRUE(none.GetAdapterGUID()->IsZero());
  // An adapter built on INVALID_HANDLE_VALUE reports "invalid argument" from Close.
  EXPECT_EQ(none.Close().error().Text(), "invalid argument");
}

}  // namespace
}  // namespace veyra::adapter::openvpn
