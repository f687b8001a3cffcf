// Name resolution and UDP sockets over loopback.
#include "shared/net/net.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/fails_with.h"

namespace veyra::net {
namespace {

// An address text and what resolving it gives: the address, or the error.
struct Case {
  // The address text handed to ResolveUDPAddr.
  const char* in;
  // The expected address printed as text, or the full text of the expected error.
  const char* want;
};

TEST(ResolveUDPAddr, LiteralsAndNames) {
  // An IPv4-mapped IPv6 literal comes back printed in IPv4 form, and "localhost" resolves to the
  // IPv4 loopback address.
  const Case cases[] = {
      {"127.0.0.1:7000", "127.0.0.1:7000"},
      {"[::1]:7000", "[::1]:7000"},
      {"[::ffff:10.1.2.3]:1", "10.1.2.3:1"},
      {"localhost:65535", "127.0.0.1:65535"},
      {":0", ":0"},
  };
  for (const auto& c : cases) {
    auto a = ResolveUDPAddr(c.in);
    ASSERT_TRUE(a) << c.in << ": " << a.error().Text();
    // ":0" has no host, so the result has an empty IP and port 0. These fields are checked
    // directly instead of comparing String().
    if (std::string_view(c.want) == ":0") {
      EXPECT_TRUE(a->ip.Empty());
      EXPECT_EQ(a->port, 0);
    } else {
      EXPECT_EQ(a->String(), c.want) << c.in;
    }
  }
}

TEST(ResolveUDPAddr, Errors) {
  // Each parse error names the input text, then the reason. A failed name lookup names only the
  // host.
  const Case cases[] = {
      {"no-such-host.invalid:7000", "lookup no-such-host.invalid: no such host"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:", "address 127.0.0.1:: missing port in address"},
      {"127.0.0.1:65536", "address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:http", "address 127.0.0.1:http: invalid port"},
      {"::1:7000", "address ::1:7000: too many colons in address"},
      {"[::1:7000", "address [::1:7000: missing ']' in address"},
  };
  for (const auto& c : cases) EXPECT_TRUE(testing::FailsWith(ResolveUDPAddr(c.in), c.want)) << c.in;
}

std::unique_ptr<UdpSocket> Bound(UdpSocket::Family f, const char* ip) {
  // Port 0 lets the system pick a free port, which LocalAddr later reports.
  auto s = UdpSocket::Open(f, UDPAddr{*IP::Parse(ip), 0});
  EXPECT_TRUE(s) << s.error().Text();
  return std::move(*s);
}

TEST(UdpSocket, BatchesTravelInOrderWithSenderAddresses) {
  // The dual-family socket is exercised over the IPv6 loopback address.
  for (auto fam : {UdpSocket::Family::kV4, UdpSocket::Family::kDual}) {
    const char* ip = fam == UdpSocket::Family::kV4 ? "127.0.0.1" : "::1";
    auto rx = Bound(fam, ip);
    auto tx = Bound(fam, ip);
    auto rx_addr = rx->LocalAddr();
    ASSERT_TRUE(rx_addr);
    // The destination is converted once into the sending socket's own address form and reused for
    // every slot.
    auto to = tx->MakeSockAddr(*rx_addr);
    ASSERT_TRUE(to);
    std::vector<std::vector<uint8_t>> msgs;
    std::vector<SendSlot> slots;
    // Message i is 100 + i bytes, each holding the value i, so the length and first byte identify
    // both the message and its position.
    for (int i = 0; i < 10; ++i) msgs.push_back(std::vector<uint8_t>(100 + i, uint8_t(i)));
    // Slots only borrow pointers into msgs and to, so both must stay alive until SendBatch
    // returns.
    for (auto& m : msgs) slots.push_back(SendSlot{m.data(), uint32_t(m.size()), &*to});
    SendResult sr = tx->SendBatch(slots);
    ASSERT_FALSE(sr.error) << sr.error->Text();
    EXPECT_EQ(sr.sent, 10u);

    // Each of the 10 receive slots gets its own 1500-byte window of storage.
    std::vector<uint8_t> storage(10 * 1500);
    RecvSlot rs[10];
    for (int i = 0; i < 10; ++i) {
      rs[i].buf = storage.data() + i * 1500;
      rs[i].cap = 1500;
    }
    size_t got = 0;
    const UDPAddr tx_addr = *tx->LocalAddr();
    while (got < 10) {
      // A batch receive may return fewer datagrams than slots, so each call is given only the
      // slots still empty, starting at rs + got.
      auto n = rx->RecvBatch(std::span(rs + got, 10 - got));
      ASSERT_TRUE(n) << n.error().Text();
      got += *n;
    }
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(rs[i].len, 100u + i);
      EXPECT_FALSE(rs[i].truncated);
      EXPECT_EQ(rs[i].buf[0], i);
      // The sender's port must match tx's bound port, and every datagram must share the first
      // one's source endpoint.
      EXPECT_EQ(ToUDPAddr(rs[i].from).port, tx_addr.port);
      EXPECT_TRUE(SameEndpoint(rs[i].from, rs[0].from));
    }
  }
}

TEST(UdpSocket, OversizedDatagramIsMarkedTruncated) {
  auto rx = Bound(UdpSocket::Family::kV4, "127.0.0.1");
  auto tx = Bound(UdpSocket::Family::kV4, "127.0.0.1");
  auto to = tx->MakeSockAddr(*rx->LocalAddr());
  std::vector<uint8_t> big(2000, 1);
  SendSlot s{big.data(), uint32_t(big.size()), &*to};
  // 2000 bytes are sent into a 1500-byte slot.
  ASSERT_EQ(tx->SendBatch(std::span(&s, 1)).sent, 1u);
  std::vector<uint8_t> buf(1500);
  // Fields in order: buffer, capacity, length, truncated flag, sender.
  RecvSlot r{buf.data(), 1500, 0, false, {}};
  auto n = rx->RecvBatch(std::span(&r, 1));
  ASSERT_TRUE(n);
  EXPECT_TRUE(r.truncated);
}

TEST(UdpSocket, ReceiveWithoutWaitingReturnsNothingAtOnce) {
  auto rx = Bound(UdpSocket::Family::kV4, "127.0.0.1");
  std::vector<uint8_t> buf(1500);
  RecvSlot r{buf.data(), 1500, 0, false, {}};
  // false asks for no waiting: with nothing queued the call returns 0 at once instead of blocking.
  auto n = rx->RecvBatch(std::span(&r, 1), false);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 0u);
  auto tx = Bound(UdpSocket::Family::kV4, "127.0.0.1");
  auto to = tx->MakeSockAddr(*rx->LocalAddr());
  uint8_t one = 1;
  SendSlot s{&one, 1, &*to};
  ASSERT_EQ(tx->SendBatch(std::span(&s, 1)).sent, 1u);
  // true waits, which is safe here because one datagram has already been sent.
  n = rx->RecvBatch(std::span(&r, 1), true);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(r.len, 1u);
}

TEST(UdpSocket, ShutdownReadWakesABlockedReceive) {
  auto rx = Bound(UdpSocket::Family::kV4, "127.0.0.1");
  std::optional<Error> err;
  std::thread t([&] {
    std::vector<uint8_t> buf(1500);
    RecvSlot r{buf.data(), 1500, 0, false, {}};
    auto n = rx->RecvBatch(std::span(&r, 1));
    if (!n) err = n.error();
  });
  // The 50 ms pause lets the receiving thread reach its blocking call before the shutdown.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  rx->ShutdownRead();
  t.join();
  ASSERT_TRUE(err.has_value());
  // The woken receive fails with ErrClosedConn instead of returning data.
  EXPECT_TRUE(Is(*err, ErrClosedConn()));
}

TEST(UdpSocket, IPv6DestinationOnAnIPv4SocketIsAnError) {
  auto s = Bound(UdpSocket::Family::kV4, "127.0.0.1");
  // A plain IPv6 destination cannot be expressed on an IPv4 socket, but an IPv4-mapped one can.
  EXPECT_FALSE(s->MakeSockAddr(UDPAddr{*IP::Parse("::1"), 7000}));
  EXPECT_TRUE(s->MakeSockAddr(UDPAddr{*IP::Parse("::ffff:127.0.0.1"), 7000}));
}

}  // namespace
}  // namespace veyra::net
