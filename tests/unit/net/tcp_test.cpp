// TCP listener and connection over loopback: what both services rely on beyond the
// single-instance guard's own tests (the peer's address, a shutdown that ends a waiting
// read, deadlines, address errors).
#include "shared/net/tcp.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace veyra::net::tcp {
namespace {

using namespace std::chrono_literals;

struct Pair {
  // The listener has to stay alive as long as the accepted connection.
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Conn> dialed;
  std::unique_ptr<Conn> accepted;
};

// A listener on host and one connection to it, both ends.
Pair connect(const std::string& host) {
  Pair p;
  auto l = Listen(host, 0);
  if (!l) {
    ADD_FAILURE() << l.error().Text();
    return p;
  }
  p.listener = std::move(*l);
  // Accept runs on a second thread because it blocks until the Dial below connects.
  auto accepted = std::async(std::launch::async, [&] { return p.listener->Accept(); });
  auto d = Dial(host, p.listener->Port(), 10s);
  // Both halves are awaited before either result is checked.
  Result<std::unique_ptr<Conn>> a = accepted.get();
  if (!d || !a) {
    // The reported error is the dial's if the dial failed, otherwise the accept's.
    ADD_FAILURE() << (d ? a.error().Text() : d.error().Text());
    // A partly filled Pair goes back to the caller, whose assertions on its members stop the test.
    return p;
  }
  p.dialed = std::move(*d);
  p.accepted = std::move(*a);
  return p;
}

// Each end names the other, and bytes and the end of stream cross.
void expectBothEnds(const std::string& host) {
  Pair p = connect(host);
  ASSERT_TRUE(p.accepted && p.dialed) << host;
  // Addresses compare as text, and one end's remote address is the other end's local address.
  EXPECT_EQ(p.accepted->RemoteAddr(), p.dialed->LocalAddr()) << host;
  EXPECT_EQ(p.accepted->LocalAddr(), p.dialed->RemoteAddr()) << host;
  EXPECT_EQ(p.accepted->RemoteIP(), *IP::Parse(host)) << host;
  const std::string hello = "hello";
  ASSERT_TRUE(
      p.dialed->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())));
  // Half-closing the writing side lets the reader get the data, then end of stream as ErrEOF,
  // while the connection stays open.
  p.dialed->CloseWrite();
  uint8_t buf[16];
  // Deadlines are absolute points in time, not durations.
  Result<size_t> n = p.accepted->Read(buf, Clock::now() + 20s);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), hello);
  Result<size_t> end = p.accepted->Read(buf, Clock::now() + 20s);
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrEOF())) << end.error().Text();
}

TEST(Tcp, BothEndsNameEachOtherOverIPv4) { expectBothEnds("127.0.0.1"); }

TEST(Tcp, BothEndsNameEachOtherOverIPv6) {
  // The probe listener is dropped at once; a failure here means no IPv6 loopback, so the test is
  // skipped, not failed.
  if (!Listen("::1", 0)) GTEST_SKIP() << "no IPv6 loopback on this machine";
  expectBothEnds("::1");
}

TEST(Tcp, AReadEndsAtItsDeadlineWithTheEndsNamed) {
  Pair p = connect("127.0.0.1");
  ASSERT_TRUE(p.accepted);
  uint8_t buf[4];
  // Nothing is ever written, so the read ends at the 50 ms deadline.
  Result<size_t> n = p.accepted->Read(buf, Clock::now() + 50ms);
  ASSERT_FALSE(n);
  // The timeout text names the local end before the remote one.
  EXPECT_EQ(n.error().Text(), "read tcp " + p.accepted->LocalAddr() + "->" +
                                  p.accepted->RemoteAddr() + ": i/o timeout");
}

TEST(Tcp, ShutdownFromAnotherThreadEndsAWaitingRead) {
  Pair p = connect("127.0.0.1");
  ASSERT_TRUE(p.accepted);
  auto read = std::async(std::launch::async, [&] {
    uint8_t buf[4];
    // The one-hour deadline means only the Shutdown can end this read within the test.
    return p.accepted->Read(buf, Clock::now() + 1h);
  });
  // Whether the read waits already or starts after the shutdown, it ends.
  std::this_thread::sleep_for(20ms);
  p.accepted->Shutdown();
  // A bounded wait turns a read that never ends into a test failure instead of a hang.
  ASSERT_EQ(read.wait_for(60s), std::future_status::ready) << "the read still waits";
  Result<size_t> n = read.get();
  ASSERT_FALSE(n);
  // A shutdown ends the read as end of stream, not as a timeout or a closed-connection error.
  EXPECT_TRUE(Is(n.error(), ErrEOF())) << n.error().Text();
}

TEST(Tcp, ShutdownEndsAWaitingAccept) {
  auto l = Listen("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error().Text();
  // Shutdown may come before or during Accept; either way Accept must end with ErrClosedConn.
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  (*l)->Shutdown();
  ASSERT_EQ(accepted.wait_for(60s), std::future_status::ready) << "Accept still waits";
  Result<std::unique_ptr<Conn>> c = accepted.get();
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrClosedConn())) << c.error().Text();
}

TEST(Tcp, AddressesThatAreNotLiteralsAreErrors) {
  struct Case {
    const char* host;
    std::string listenError;
    std::string dialError;
  };
  // Listen and Dial accept only IP literals, with no name resolution. Both errors name the
  // operation and host:port, then the host again.
  const Case cases[] = {
      {"localhost", "listen tcp localhost:80: address localhost: not an IP address",
       "dial tcp localhost:80: address localhost: not an IP address"},
      {"1.2.3", "listen tcp 1.2.3:80: address 1.2.3: not an IP address",
       "dial tcp 1.2.3:80: address 1.2.3: not an IP address"},
  };
  for (const Case& c : cases) {
    auto l = Listen(c.host, 80);
    ASSERT_FALSE(l) << c.host;
    EXPECT_EQ(l.error().Text(), c.listenError);
    auto d = Dial(c.host, 80, 1s);
    ASSERT_FALSE(d) << c.host;
    EXPECT_EQ(d.error().Text(), c.dialError);
  }
}

TEST(Tcp, ADialToAClosedPortFailsWithTheAddress) {
  // A port just released by a listener of our own: nothing listens there.
  uint16_t port = 0;
  {
    // The listener is closed at the end of this block, so the port it held is free again.
    auto l = Listen("127.0.0.1", 0);
    ASSERT_TRUE(l) << l.error().Text();
    port = (*l)->Port();
  }
  auto d = Dial("127.0.0.1", port, 10s);
  ASSERT_FALSE(d);
  const std::string prefix = "dial tcp 127.0.0.1:" + std::to_string(port) + ": ";
  // Only the prefix with the operation and address is checked; the reason after it is not
  // compared.
  EXPECT_TRUE(d.error().Text().starts_with(prefix)) << d.error().Text();
}

}  // namespace
}  // namespace veyra::net::tcp
