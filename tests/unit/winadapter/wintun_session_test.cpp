// Wintun adapters and sessions on our stand-in library: creation defaults, packets both
// ways, every error text, closing (once, and while other threads are inside), identifiers.
#include "adapter/wintun/wintun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "adapter/wintun/standin/control.h"
#include "shared/base/win32.h"
#include "tests/unit/winadapter/standin_fixture.h"

namespace veyra::adapter::wintun {
namespace {

using adapter::testing::Packet;
using adapter::testing::StandIn;

// The default ring capacity handed to StartSession. The tests below show that 1000 is refused and
// that 0x20000 is accepted.
constexpr uint32_t kRing = 0x800000;

class WintunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    misuse_ = s_.control.MisuseCount();
    adapters_ = s_.control.AdapterCount();
  }
  void TearDown() override {
    EXPECT_EQ(s_.control.MisuseCount(), misuse_ + expected_misuse_)
        << "a call reached the library with a stale handle or during a session end";
    EXPECT_EQ(s_.control.AdapterCount(), adapters_ + expected_left_) << "adapters left behind";
  }

  // An all-zero GUID asks for no particular GUID, so the driver chooses one.
  Result<std::shared_ptr<WintunAdapter>> create(std::string_view name = "VeyraConnect",
                                                std::string_view type = "Veyra Tunnel",
                                                GUID guid = {}) {
    return NewWintunAdapterWithGUID(s_.fns, ip_, name, type, guid);
  }
  // The local adapter result goes out of scope here; the session alone is returned, and closing it
  // also closes its adapter. Any failure is recorded and nullptr is returned, so callers only need
  // ASSERT_TRUE.
  std::unique_ptr<WintunSession> open(uint32_t ring = kRing) {
    auto a = create();
    EXPECT_TRUE(a) << a.error().Text();
    if (!a) return nullptr;
    auto session = (*a)->StartSession(ring);
    EXPECT_TRUE(session) << session.error().Text();
    return session ? std::move(*session) : nullptr;
  }
  // Dereferences the LUID result without a check, so it must only be used on an open session.
  uint64_t luidOf(WintunSession& s) { return s.GetAdapterLUID()->ToUint64(); }
  // What the library holds of an adapter: what it was created with.
  struct Described {
    DWORD status = ERROR_INVALID_PARAMETER;
    std::wstring name, type;
    ::GUID guid{};
    BOOL requested = -1;  // neither answer, until the library writes one
  };
  // Both name buffers hold 64 WCHARs and start zeroed. If the library writes nothing, the strings
  // stay empty and status shows the failure.
  Described describe(WintunAdapter& a) {
    WCHAR name[64] = {}, type[64] = {};
    Described d;
    d.status = s_.control.DescribeAdapter(a.GetAdapterLUID()->ToUint64(), name, 64, type, 64,
                                          &d.guid, &d.requested);
    d.name = name;
    d.type = type;
    return d;
  }
  DWORD calls(const char* fn) { return s_.control.CallCount(fn); }
  // Puts a packet on the adapter's receive side, as if the system had sent it, so the session's
  // Read and ReadNow see it.
  DWORD inject(WintunSession& s, const std::vector<uint8_t>& p) {
    return s_.control.InjectPacket(luidOf(s), p.data(), static_cast<DWORD>(p.size()));
  }
  // Takes the next packet the driver received through Write. The buffer fits the largest test
  // packet, 0xFFFF bytes. nullopt means nothing is left.
  std::optional<std::vector<uint8_t>> take(WintunSession& s) {
    std::vector<uint8_t> buf(0x10000);
    DWORD size = 0;
    if (s_.control.TakeSentPacket(luidOf(s), buf.data(), static_cast<DWORD>(buf.size()), &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    buf.resize(size);
    return buf;
  }
  // Waits until some thread has called fn more often than `before` (a reader that has
  // looked at the ring once and now sleeps on the event).
  void waitForCalls(const char* fn, DWORD before) {
    // Polls for at most 2000 × 5 ms, about ten seconds, before the assertion reports a reader that
    // never started.
    for (int i = 0; i < 2000 && calls(fn) <= before; ++i) Sleep(5);
    ASSERT_GT(calls(fn), before);
  }
  static std::string text(DWORD code) { return win32::SystemErrorText(code); }

  StandIn& s_ = StandIn::Get();
  winapi::IpHelperFunctions ip_ = adapter::testing::StandInIpHelper();
  DWORD misuse_ = 0;
  DWORD adapters_ = 0;
  DWORD expected_misuse_ = 0;
  DWORD expected_left_ = 0;
};

// Empty strings are replaced by the defaults before they reach the library, as the described name
// and type show.
TEST_F(WintunTest, EmptyNameAndTypeGiveWintunAndVPNAndTheDriverChoosesTheGUID) {
  auto a = create("", "", GUID{});
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ((*a)->Name(), "Wintun");
  EXPECT_EQ((*a)->TunnelType(), "VPN");
  const Described d = describe(**a);
  ASSERT_EQ(d.status, ERROR_SUCCESS);
  EXPECT_EQ(d.name, L"Wintun");
  EXPECT_EQ(d.type, L"VPN");
  EXPECT_EQ(d.requested, FALSE) << "an all-zero GUID asks for none";
  auto g = (*a)->GetAdapterGUID();
  ASSERT_TRUE(g) << g.error().Text();
  // The driver-chosen GUID is never zero, so IsZero separates "chosen" from "unset".
  EXPECT_FALSE(g->IsZero());
  EXPECT_TRUE((*a)->Close());
}

TEST_F(WintunTest, ARequestedGUIDIsPassedUnchangedAndCannotBeTakenTwice) {
  const GUID want = *ParseGUID("8fc6674b-4060-4f19-9169-1b20f740dc2d");
  auto a = create("VeyraConnect", "Veyra Tunnel", want);
  ASSERT_TRUE(a) << a.error().Text();
  const Described d = describe(**a);
  ASSERT_EQ(d.status, ERROR_SUCCESS);
  EXPECT_EQ(d.name, L"VeyraConnect");
  EXPECT_EQ(d.type, L"Veyra Tunnel");
  EXPECT_EQ(d.requested, TRUE);
  // bit_cast turns the system GUID into the project's GUID type so the two can be compared byte
  // for byte.
  EXPECT_EQ(std::bit_cast<GUID>(d.guid), want);
  EXPECT_EQ(*(*a)->GetAdapterGUID(), want);

  auto twice = create("VeyraConnect", "Veyra Tunnel", want);
  ASSERT_FALSE(twice);
  // The same GUID while the first adapter lives is refused with the driver's ERROR_ALREADY_EXISTS
  // text.
  EXPECT_EQ(twice.error().Text(), "failed to create adapter: " + text(ERROR_ALREADY_EXISTS));

  // Closing removes it, so the next connection can have the same GUID again.
  EXPECT_TRUE((*a)->Close());
  auto again = create("VeyraConnect", "Veyra Tunnel", want);
  ASSERT_TRUE(again) << again.error().Text();
}

// A crashed run's adapter keeps our name and GUID, so the new one cannot be made until it
// is opened by name and closed; with none there, nothing is closed.
TEST_F(WintunTest, ALeftoverAdapterIsOpenedByNameAndClosedWhichRemovesIt) {
  const GUID ours = *ParseGUID("8fc6674b-4060-4f19-9169-1b20f740dc2d");
  const ::GUID sys = std::bit_cast<::GUID>(ours);
  const DWORD opens = calls("WintunOpenAdapter");
  const DWORD closes = calls("WintunCloseAdapter");
  // With no adapter of that name, the removal tries one open, closes nothing and reports false.
  auto none = RemoveLeftoverAdapter(s_.fns, "VeyraConnect");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);
  EXPECT_EQ(calls("WintunOpenAdapter"), opens + 1);
  EXPECT_EQ(calls("WintunCloseAdapter"), closes) << "nothing to close";

  // Creates an adapter outside any WintunAdapter object, like one left by a process that ended.
  // The adapter count rises by one.
  ASSERT_NE(s_.control.LeaveAdapter(L"VeyraConnect", L"Veyra Tunnel", &sys), 0u);
  ASSERT_EQ(s_.control.AdapterCount(), adapters_ + 1);
  auto blocked = create("VeyraConnect", "Veyra Tunnel", ours);
  ASSERT_FALSE(blocked) << "the leftover must stand in the way";
  EXPECT_EQ(blocked.error().Text(), "failed to create adapter: " + text(ERROR_ALREADY_EXISTS));

  // Another name is not ours: it stays.
  auto other = RemoveLeftoverAdapter(s_.fns, "OtherTunnel");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  // The matching name is opened and closed, which removes it. The close count and the adapter
  // count return to where they started.
  auto removed = RemoveLeftoverAdapter(s_.fns, "VeyraConnect");
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(calls("WintunCloseAdapter"), closes + 1);
  EXPECT_EQ(s_.control.AdapterCount(), adapters_);
  auto made = create("VeyraConnect", "Veyra Tunnel", ours);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE((*made)->Close());
}

TEST_F(WintunTest, LeftoverRemovalErrors) {
  // FailNextCall makes only the next call to that function fail; the calls after it run normally.
  s_.control.FailNextCall("WintunOpenAdapter", ERROR_ACCESS_DENIED);
  auto denied = RemoveLeftoverAdapter(s_.fns, "VeyraConnect");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Text(), "failed to open adapter: " + text(ERROR_ACCESS_DENIED));
  // The explicit length keeps the embedded NUL, and the name is rejected before the library is
  // asked.
  auto bad = RemoveLeftoverAdapter(s_.fns, std::string_view("Veyra\0X", 7));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("invalid adapter name: ", 0), 0u) << bad.error().Text();
}

TEST_F(WintunTest, CreationErrors) {
  const DWORD before = calls("WintunCreateAdapter");
  auto badName = create(std::string_view("Veyra\0X", 7), "VPN");
  ASSERT_FALSE(badName);
  EXPECT_EQ(badName.error().Text(), "invalid adapter name: invalid argument");
  auto badType = create("Veyra", std::string_view("V\0", 2));
  ASSERT_FALSE(badType);
  EXPECT_EQ(badType.error().Text(), "invalid tunnel type: invalid argument");
  // Both invalid strings are caught before any driver call, so the creation count does not move.
  EXPECT_EQ(calls("WintunCreateAdapter"), before);

  // Without administrator rights the driver refuses the creation.
  s_.control.FailNextCall("WintunCreateAdapter", ERROR_ACCESS_DENIED);
  auto denied = create();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Text(), "failed to create adapter: " + text(ERROR_ACCESS_DENIED));
}

TEST_F(WintunTest, StartSessionErrors) {
  auto a = create();
  ASSERT_TRUE(a);
  // The library refuses a ring of 1000 with ERROR_INVALID_PARAMETER, and the error prefixes its
  // text.
  auto bad = (*a)->StartSession(1000);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "failed to start session: " + text(ERROR_INVALID_PARAMETER));

  const DWORD ends = calls("WintunEndSession");
  // The session starts, but getting its read event fails. The session must be ended again so that
  // no half-open session is left on the adapter.
  s_.control.FailNextCall("WintunGetReadWaitEvent", ERROR_INVALID_HANDLE);
  auto noEvent = (*a)->StartSession(kRing);
  ASSERT_FALSE(noEvent);
  EXPECT_EQ(noEvent.error().Text(), "failed to get wait event: " + text(ERROR_INVALID_HANDLE));
  EXPECT_EQ(calls("WintunEndSession"), ends + 1) << "the half-opened session is ended";

  auto session = (*a)->StartSession(kRing);
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_TRUE((*session)->Close());

  auto b = create();
  ASSERT_TRUE(b);
  ASSERT_TRUE((*b)->Close());
  const DWORD starts = calls("WintunStartSession");
  auto closed = (*b)->StartSession(kRing);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().SameAs(ErrAdapterClosed()));
  // A closed adapter answers ErrAdapterClosed without calling the library at all.
  EXPECT_EQ(calls("WintunStartSession"), starts);
}

TEST_F(WintunTest, WritesReachTheDriverOnePacketEach) {
  auto s = open();
  ASSERT_TRUE(s);
  // One byte, a typical size and 0xFFFF bytes cover the smallest, a common and the largest packet
  // the tests use.
  const std::vector<std::vector<uint8_t>> packets = {Packet(1, 1), Packet(1350, 2),
                                                     Packet(0xFFFF, 3)};
  for (const auto& p : packets) {
    auto n = s->Write(p);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, p.size());
  }
  // Packets come out in the order they were written, one per Write, and then the queue is empty.
  for (const auto& p : packets) EXPECT_EQ(take(*s), p);
  EXPECT_FALSE(take(*s));
}

TEST_F(WintunTest, WriteErrors) {
  auto s = open();
  ASSERT_TRUE(s);
  const DWORD allocs = calls("WintunAllocateSendPacket");
  auto empty = s->Write({});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().SameAs(ErrEmptyPacket()));
  EXPECT_EQ(calls("WintunAllocateSendPacket"), allocs) << "no driver call for an empty packet";

  s_.control.FailNextCall("WintunAllocateSendPacket", ERROR_BUFFER_OVERFLOW);
  // An allocation failure is reported as a full ring together with the system text.
  auto full = s->Write(Packet(100, 1));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "ring buffer full or error: " + text(ERROR_BUFFER_OVERFLOW));

  s_.control.FailNextCall("WintunSendPacket", ERROR_GEN_FAILURE);
  auto unsent = s->Write(Packet(100, 2));
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().Text(), "failed to send packet: " + text(ERROR_GEN_FAILURE));
  // A failed send leaves nothing behind for the driver.
  EXPECT_FALSE(take(*s));
}

TEST_F(WintunTest, AFullRingRefusesAtOnceAndTakesAgainWhenDrained) {
  auto s = open(0x20000);  // the smallest ring the driver accepts
  ASSERT_TRUE(s);
  const auto p = Packet(1500, 9);
  int written = 0;
  Result<size_t> r = size_t{0};
  while ((r = s->Write(p)) && written < 1000) ++written;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ring buffer full or error: " + text(ERROR_BUFFER_OVERFLOW));
  EXPECT_GT(written, 50);
  // 0x20000 / 1500 is 87, so at most 87 packets fit. More than 50 must fit, leaving room for the
  // ring's per-packet overhead.
  EXPECT_LT(written, 0x20000 / 1500 + 1);
  // Draining one packet frees room, and the next Write succeeds at once.
  ASSERT_TRUE(take(*s));
  EXPECT_TRUE(s->Write(p));
}

TEST_F(WintunTest, ReadNowTakesWhatWaitsAndNeverBlocks) {
  auto s = open();
  ASSERT_TRUE(s);
  std::vector<uint8_t> buf(1600);
  // With nothing waiting, ReadNow returns ErrNoMoreData at once instead of waiting.
  auto none = s->ReadNow(buf);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameAs(ErrNoMoreData()));

  // The buffer holds 1600 bytes: big is one byte too long, and c fits exactly.
  const auto a = Packet(60, 1), big = Packet(1601, 2), c = Packet(1600, 3);
  ASSERT_EQ(inject(*s, a), ERROR_SUCCESS);
  ASSERT_EQ(inject(*s, big), ERROR_SUCCESS);
  ASSERT_EQ(inject(*s, c), ERROR_SUCCESS);
  auto n = s->ReadNow(buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *n), a);
  auto tooBig = s->ReadNow(buf);
  ASSERT_FALSE(tooBig);
  // The oversized packet is consumed by this failed call, not left at the front of the queue.
  EXPECT_TRUE(tooBig.error().SameAs(ErrBufferTooSmall()));
  n = s->ReadNow(buf);  // the oversized packet is gone; the next one follows
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *n), c);

  s_.control.FailNextCall("WintunReceivePacket", ERROR_ACCESS_DENIED);
  auto failed = s->ReadNow(buf);
  ASSERT_FALSE(failed);
  // A receive failure carries only the system text, with no prefix.
  EXPECT_EQ(failed.error().Text(), text(ERROR_ACCESS_DENIED));
}

TEST_F(WintunTest, ReadWaitsForTheFirstPacket) {
  auto s = open();
  ASSERT_TRUE(s);
  const auto p = Packet(1350, 4);
  const DWORD looks = calls("WintunReceivePacket");
  Result<size_t> got = Fail("not yet");
  std::vector<uint8_t> buf(1600);
  // The reader writes got on its own thread; the join below orders that write before the main
  // thread reads it.
  std::thread reader([&] { got = s->Read(buf); });
  // Injecting only after the reader has looked once means the packet arrives while Read is waiting
  // on the event, not before.
  waitForCalls("WintunReceivePacket", looks);
  ASSERT_EQ(inject(*s, p), ERROR_SUCCESS);
  reader.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *got), p);
}

TEST_F(WintunTest, CloseEndsAWaitingReadAndEverythingAfter) {
  auto s = open();
  ASSERT_TRUE(s);
  const DWORD looks = calls("WintunReceivePacket");
  Result<size_t> got = size_t{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf(1600);
    got = s->Read(buf);
  });
  waitForCalls("WintunReceivePacket", looks);
  // Counts taken after the reader is waiting, so the checks below see only what Close did.
  const DWORD ends = calls("WintunEndSession"), closes = calls("WintunCloseAdapter");
  EXPECT_TRUE(s->Close());
  reader.join();
  ASSERT_FALSE(got);
  // Close wakes the blocked Read, which returns ErrSessionClosed instead of a packet.
  EXPECT_TRUE(got.error().SameAs(ErrSessionClosed()));
  EXPECT_EQ(calls("WintunEndSession"), ends + 1);
  EXPECT_EQ(calls("WintunCloseAdapter"), closes + 1) << "the session's adapter goes with it";

  // Once only.
  EXPECT_TRUE(s->Close());
  EXPECT_EQ(calls("WintunEndSession"), ends + 1);
  EXPECT_EQ(calls("WintunCloseAdapter"), closes + 1);
  std::vector<uint8_t> buf(100);
  EXPECT_TRUE(s->Read(buf).error().SameAs(ErrSessionClosed()));
  EXPECT_TRUE(s->ReadNow(buf).error().SameAs(ErrSessionClosed()));
  EXPECT_TRUE(s->Write(Packet(10, 1)).error().SameAs(ErrSessionClosed()));
  // Identifiers after Close report the adapter as closed, because it went with the session.
  EXPECT_TRUE(s->GetAdapterLUID().error().SameAs(ErrAdapterClosed()));
}

// Close from a third thread while a reader and a writer are busy: each call ends with a
// packet or the closed error, and no call reaches the driver on an ended session (the
// stand-in counts any that does).
TEST_F(WintunTest, CloseWhileReadAndWriteRunNeverPullsTheSessionAway) {
  // Each round injects round × 3 packets, from 0 up to 72, so Close lands at different points in
  // the reader's work.
  for (int round = 0; round < 25; ++round) {
    auto s = open();
    ASSERT_TRUE(s);
    std::atomic<bool> stop{false};
    std::atomic<int> odd{0};
    std::thread reader([&] {
      std::vector<uint8_t> buf(1600);
      for (;;) {
        auto r = s->Read(buf);
        if (!r) {
          // Any error other than the closed one counts as odd and ends the reader.
          if (!r.error().SameAs(ErrSessionClosed())) ++odd;
          return;
        }
      }
    });
    std::thread writer([&] {
      const auto p = Packet(200, 5);
      while (!stop) {
        auto r = s->Write(p);
        if (!r && r.error().SameAs(ErrSessionClosed())) return;
        // A full ring is expected while nobody drains it. Any other failure counts as odd.
        if (!r && r.error().Text().rfind("ring buffer full", 0) != 0) ++odd;
      }
    });
    // Taken before Close, because luidOf fails once the session is closed.
    const uint64_t luid = luidOf(*s);
    const auto p = Packet(100, 6);
    for (int i = 0; i < round * 3; ++i) {
      s_.control.InjectPacket(luid, p.data(), static_cast<DWORD>(p.size()));
    }
    EXPECT_TRUE(s->Close());
    // stop is set only after Close, so the writer also meets the closed error rather than stopping
    // early.
    stop = true;
    reader.join();
    writer.join();
    EXPECT_EQ(odd.load(), 0) << "round " << round;
  }
}

TEST_F(WintunTest, AFailedSessionEndKeepsTheAdapter) {
  auto s = open();
  ASSERT_TRUE(s);
  const DWORD closes = calls("WintunCloseAdapter");
  s_.control.FailNextCall("WintunEndSession", ERROR_GEN_FAILURE);
  auto st = s->Close();
  // The end failure is reported, and the adapter stays open because ending came first and failed.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to end session: " + text(ERROR_GEN_FAILURE));
  EXPECT_EQ(calls("WintunCloseAdapter"), closes);
  EXPECT_EQ(s_.control.AdapterCount(), adapters_ + 1);
  EXPECT_TRUE(s->Close()) << "the second Close does nothing";
  EXPECT_TRUE(s->GetAdapterLUID()) << "the adapter is still open";
  // Dropping the session closes its adapter, which the driver then ends the session for
  // (the stand-in counts that as one misuse: the session was never ended).
  s.reset();
  // Tells TearDown to expect the one misuse that the reset causes.
  expected_misuse_ = 1;
}

TEST_F(WintunTest, AFailedAdapterCloseKeepsTheHandle) {
  auto a = create();
  ASSERT_TRUE(a);
  s_.control.FailNextCall("WintunCloseAdapter", ERROR_GEN_FAILURE);
  // The driver reports the close as failed, so the handle is kept.
  auto st = (*a)->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to close Wintun adapter: " + text(ERROR_GEN_FAILURE));
  EXPECT_TRUE((*a)->GetAdapterLUID()) << "the handle stays set";
  const DWORD closes = calls("WintunCloseAdapter");
  EXPECT_TRUE((*a)->Close());
  // The second Close returns success without calling the driver again, so the adapter is left
  // open.
  EXPECT_EQ(calls("WintunCloseAdapter"), closes);
  // TearDown must then see one adapter left over.
  expected_left_ = 1;  // as the driver reported: not closed
}

TEST_F(WintunTest, IdentifiersAndTheirErrors) {
  auto a = create();
  ASSERT_TRUE(a);
  auto luid = (*a)->GetAdapterLUID();
  ASSERT_TRUE(luid) << luid.error().Text();
  EXPECT_EQ(static_cast<uint32_t>(luid->HighPart) >> 16, 53u) << "a virtual interface's LUID";
  auto index = (*a)->GetAdapterIndex();
  ASSERT_TRUE(index) << index.error().Text();
  EXPECT_EQ(static_cast<uint64_t>(*index), (luid->ToUint64() >> 24) & 0xffffff);

  s_.control.FailNextCall("WintunGetAdapterLUID", ERROR_NOT_FOUND);
  auto noLuid = (*a)->GetAdapterLUID();
  ASSERT_FALSE(noLuid);
  EXPECT_EQ(noLuid.error().Text(), "failed to get LUID: " + text(ERROR_NOT_FOUND));
  s_.control.FailNextCall("WintunGetAdapterLUID", ERROR_NOT_FOUND);
  // The GUID is derived from the LUID, so a failed LUID lookup fails GetAdapterGUID with the same
  // text.
  EXPECT_EQ((*a)->GetAdapterGUID().error().Text(), "failed to get LUID: " + text(ERROR_NOT_FOUND));

  // The system's conversions failing.
  winapi::IpHelperFunctions failing;
  // Captureless lambdas convert to the plain function pointers that IpHelperFunctions holds.
  failing.ConvertInterfaceLuidToGuid = [](const NET_LUID*, ::GUID*) -> DWORD {
    return ERROR_FILE_NOT_FOUND;
  };
  failing.ConvertInterfaceLuidToIndex = [](const NET_LUID*, PNET_IFINDEX) -> DWORD {
    return ERROR_FILE_NOT_FOUND;
  };
  auto b = NewWintunAdapterWithGUID(s_.fns, failing, "x", "y", GUID{});
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->GetAdapterGUID().error().Text(),
            "ConvertInterfaceLuidToGuid failed: " + text(ERROR_FILE_NOT_FOUND));
  // The index error shows the bare code 2, ERROR_FILE_NOT_FOUND, where the GUID error shows the
  // system text.
  EXPECT_EQ((*b)->GetAdapterIndex().error().Text(), "ConvertInterfaceLuidToIndex failed: 2");

  // Wine's own conversions do not know an adapter without a driver.
  auto c = NewWintunAdapterWithGUID(s_.fns, winapi::IpHelper(), "x", "y", GUID{});
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->GetAdapterIndex().error().Text(), "ConvertInterfaceLuidToIndex failed: 2");

  // A closed adapter has no identifiers.
  ASSERT_TRUE((*a)->Close());
  EXPECT_TRUE((*a)->GetAdapterLUID().error().SameAs(ErrAdapterClosed()));
  EXPECT_TRUE((*a)->GetAdapterGUID().error().SameAs(ErrAdapterClosed()));
  EXPECT_TRUE((*a)->GetAdapterIndex().error().SameAs(ErrAdapterClosed()));
}

// Both objects are destroyed at the end of the block. The session end is counted here, and
// TearDown's adapter count shows that both adapters were closed.
TEST_F(WintunTest, ObjectsDroppedWithoutCloseAreClosed) {
  const DWORD ends = calls("WintunEndSession");
  {
    auto s = open();
    ASSERT_TRUE(s);
    auto a = create();
    ASSERT_TRUE(a);
    EXPECT_EQ(s_.control.AdapterCount(), adapters_ + 2);
  }
  EXPECT_EQ(calls("WintunEndSession"), ends + 1);
}

// A program run end to end is another process: the stand-in writes what it holds to the
// file VEYRA_WINTUN_STANDIN_REPORT names whenever an adapter comes or goes.
TEST_F(WintunTest, TheStandInReportsItsAdaptersToAFile) {
  const std::filesystem::path report =
      std::filesystem::temp_directory_path() / "veyra-standin-report.txt";
  std::filesystem::remove(report);
  SetEnvironmentVariableW(L"VEYRA_WINTUN_STANDIN_REPORT", report.wstring().c_str());
  auto read = [&] {
    std::ifstream in(report);
    std::string line;
    std::getline(in, line);
    return line;
  };
  auto s = open();
  ASSERT_TRUE(s);
  // Checks the count after creation, then again after Close, and checks that the misuse count is
  // unchanged.
  EXPECT_EQ(read().rfind("adapters=" + std::to_string(adapters_ + 1) + " ", 0), 0u) << read();
  EXPECT_TRUE(s->Close());
  EXPECT_EQ(read().rfind("adapters=" + std::to_string(adapters_) + " ", 0), 0u) << read();
  EXPECT_NE(read().find(" misuse=" + std::to_string(misuse_)), std::string::npos) << read();
  // Clearing the variable keeps later tests from writing the report.
  SetEnvironmentVariableW(L"VEYRA_WINTUN_STANDIN_REPORT", nullptr);
  std::filesystem::remove(report);
}

}  // namespace
}  // namespace veyra::adapter::wintun
