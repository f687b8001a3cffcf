// Sessions and the listener over real loopback sockets.
#include "shared/kcp/session.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <thread>

#include "shared/kcp/listener.h"
#include "shared/kcp/profile.h"
#include "shared/kcp/timer.h"

namespace veyra::kcp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

void ApplyClientSettings(UDPSession& s) {
  ApplyTunnelProfile(s);
  (void)s.SetReadBuffer(4194304);
  (void)s.SetWriteBuffer(4194304);
}

// Reads exactly n bytes (the session is a byte stream of messages).
Bytes ReadN(UDPSession& s, size_t n) {
  Bytes out(n);
  size_t got = 0;
  while (got < n) {
    auto r = s.Read(std::span(out.data() + got, n - got));
    if (!r) {
      ADD_FAILURE() << "read: " << r.error().Text();
      out.resize(got);
      return out;
    }
    got += *r;
  }
  return out;
}

// The error of `blocking` (a call that waits) when `close` comes while it waits; nullopt
// when it succeeded. It is given 50 ms to start waiting; a close that comes before it
// waits must fail it the same way.
template <typename Blocking, typename Close>
std::optional<Error> ErrorWhenClosedUnder(Blocking blocking, Close close) {
  std::optional<Error> err;
  std::thread t([&] {
    auto r = blocking();
    if (!r) err = r.error();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(close());
  t.join();
  return err;
}

struct Pair {
  std::unique_ptr<Listener> listener;
  std::shared_ptr<UDPSession> client, server;
};

Pair Connect(const char* listen_addr = "127.0.0.1:0") {
  Pair p;
  auto l = Listener::ListenWithOptions(listen_addr, 10, 3);
  EXPECT_TRUE(l) << l.error().Text();
  p.listener = std::move(*l);
  const UDPAddr la = p.listener->LocalAddr();
  auto c = DialWithOptions(la.String(), 10, 3);
  EXPECT_TRUE(c) << c.error().Text();
  p.client = *c;
  ApplyClientSettings(*p.client);
  // The server learns of the client from its first datagram.
  const uint8_t hello[] = {'h', 'i'};
  EXPECT_TRUE(p.client->Write(hello));
  auto s = p.listener->Accept();
  EXPECT_TRUE(s) << s.error().Text();
  p.server = *s;
  ApplyClientSettings(*p.server);
  EXPECT_EQ(ReadN(*p.server, 2), Bytes(hello, hello + 2));
  EXPECT_EQ(p.server->GetConv(), p.client->GetConv());
  return p;
}

// Echoes what the server side of the pair reads until a read or a write fails.
std::thread EchoServer(Pair& p) {
  return std::thread([&p] {
    Bytes buf(4096);
    for (;;) {
      auto r = p.server->Read(buf);
      if (!r || !p.server->Write(std::span(buf.data(), *r))) return;
    }
  });
}

TEST(Session, EchoOverLoopback) {
  for (const char* addr : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(addr);
    Pair p = Connect(addr);
    std::thread echo = EchoServer(p);
    std::mt19937_64 rng(42);
    size_t total = 0;
    for (int i = 0; i < 300; ++i) {
      Bytes m(1 + rng() % 3216);
      for (auto& b : m) b = uint8_t(rng());
      ASSERT_TRUE(p.client->Write(m));
      ASSERT_EQ(ReadN(*p.client, m.size()), m) << "message " << i;
      total += m.size();
    }
    const SessionStats cs = p.client->Stats();
    EXPECT_GT(cs.datagrams_out, 300u);
    EXPECT_GT(cs.parity_out, 0u);
    EXPECT_GT(cs.bytes_in, total);
    EXPECT_EQ(cs.drop_foreign_addr + cs.drop_foreign_conv + cs.drop_malformed, 0u);
    // The client goes first: an ACK of its still on the wire when the server's session
    // is gone would open a fresh session on the listener, as any first datagram does.
    ASSERT_TRUE(p.client->Close());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(p.server->Close());
    echo.join();
    EXPECT_EQ(p.listener->SessionCount(), 0u) << "a closed session leaves its listener";
  }
}

TEST(Session, AOneAtATimeFlowReusesAFewSendBuffers) {
  Pair p = Connect();
  std::thread echo = EchoServer(p);
  // Well over a lap of the send queue's ring, one message in flight at a time.
  const Bytes m(64, 0x5A);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(p.client->Write(m));
    ASSERT_EQ(ReadN(*p.client, m.size()), m) << "message " << i;
  }
  EXPECT_GT(p.client->Stats().datagrams_out, 3000u);
  EXPECT_LE(p.client->SendBuffers(), 32u);
  EXPECT_LE(p.server->SendBuffers(), 32u);
  ASSERT_TRUE(p.client->Close());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(p.server->Close());
  echo.join();
}

TEST(Session, HeldWritesWaitForFlushThenLeaveTogether) {
  Pair p = Connect();
  // Whatever the hello left to do (its ACK, a deadline that falls due) is done by now.
  std::this_thread::sleep_for(150ms);
  const uint64_t before = p.client->Stats().datagrams_out;
  const Bytes a(100, 0xA1), b(200, 0xB2);
  ASSERT_TRUE(p.client->WriteHeld(a));
  ASSERT_TRUE(p.client->WriteHeld(b));
  EXPECT_EQ(p.client->Stats().datagrams_out, before) << "a held write left before Flush";
  p.client->Flush();
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(ReadN(*p.server, both.size()), both);
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (p.client->Stats().datagrams_out == before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  // Both messages in one datagram, as one flush packs them.
  EXPECT_EQ(p.client->Stats().datagrams_out, before + 1);
  ASSERT_TRUE(p.client->Close());
  ASSERT_TRUE(p.server->Close());
}

TEST(Session, CloseWakesReadersThenReadsDrainAndEverythingFails) {
  Pair p = Connect();
  const std::optional<Error> blocked_err = ErrorWhenClosedUnder(
      [&] {
        Bytes buf(10);
        return p.client->Read(buf);
      },
      [&] { return p.client->Close(); });
  ASSERT_TRUE(blocked_err);
  EXPECT_TRUE(Is(*blocked_err, ErrClosedSession()));
  EXPECT_FALSE(Is(*blocked_err, ErrEOF()));
  auto second = p.client->Close();
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrClosedSession()));
  auto w = p.client->Write(Bytes(5, 1));
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrClosedSession()));

  // The server's data that arrived before its close stays readable after it.
  const Bytes msg(700, 3);
  ASSERT_TRUE(p.listener->SessionCount() == 1);
  auto c2 = DialWithOptions(p.listener->LocalAddr().String(), 10, 3);
  ASSERT_TRUE(c2);
  ApplyClientSettings(**c2);
  ASSERT_TRUE((*c2)->Write(msg));
  auto s2 = p.listener->Accept();
  ASSERT_TRUE(s2);
  for (int i = 0; i < 500 && (*s2)->Stats().segments_in == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE((*s2)->Close());
  EXPECT_EQ(ReadN(**s2, msg.size()), msg);
  Bytes buf(10);
  auto r = (*s2)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosedSession()));
}

TEST(Session, WriteFailsWithTimeoutWhenTheWindowStaysFull) {
  // A peer that never answers: a bound socket nobody reads.
  auto sink = net::UdpSocket::Open(net::UdpSocket::Family::kV4, UDPAddr{IP::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(sink);
  auto c = DialWithOptions((*sink)->LocalAddr()->String(), 10, 3);
  ASSERT_TRUE(c);
  UDPSession& s = **c;
  ApplyClientSettings(s);
  s.SetWindowSize(64, 4096);  // a small window fills fast; the rule is the same
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(s.Write(Bytes(10, 1))) << i;
  const auto start = Clock::now();
  s.SetWriteDeadline(start + 50ms);
  auto r = s.Write(Bytes(10, 2));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout()));
  EXPECT_EQ(r.error().Text(), "timeout");
  EXPECT_GE(took, 50ms);
  // A deadline in the past fails at once, and a later one too: nothing was queued.
  s.SetWriteDeadline(Clock::now() - 1ms);
  EXPECT_TRUE(Is(s.Write(Bytes(1, 1)).error(), ErrTimeout()));
  ASSERT_TRUE(s.Close());
}

TEST(Session, CloseWakesABlockedWriter) {
  auto sink = net::UdpSocket::Open(net::UdpSocket::Family::kV4, UDPAddr{IP::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(sink);
  auto c = DialWithOptions((*sink)->LocalAddr()->String(), 10, 3);
  ASSERT_TRUE(c);
  UDPSession& s = **c;
  s.SetWindowSize(8, 4096);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(s.Write(Bytes(10, 1)));
  const std::optional<Error> err =
      ErrorWhenClosedUnder([&] { return s.Write(Bytes(10, 2)); },  // no deadline: waits for room
                           [&] { return s.Close(); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, ErrClosedSession()));
}

TEST(Session, SendFailureIsStoredAndReturnedByLaterWrites) {
  // Port 0 is no destination: the system refuses the send.
  auto c = DialWithOptions("127.0.0.1:0", 10, 3);
  ASSERT_TRUE(c);
  UDPSession& s = **c;
  ApplyClientSettings(s);
  ASSERT_TRUE(s.Write(Bytes(10, 1)));  // queued; the send fails afterwards
  std::optional<Error> err;
  for (int i = 0; i < 500 && !err; ++i) {
    auto r = s.Write(Bytes(10, 1));
    if (!r) err = r.error();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(err);
  EXPECT_FALSE(Is(*err, ErrTimeout()));
  EXPECT_FALSE(Is(*err, ErrClosedSession()));
  EXPECT_GE(s.Stats().send_errors, 1u);
  // The same error every time.
  auto again = s.Write(Bytes(1, 1));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), err->Text());
  ASSERT_TRUE(s.Close());
}

// A send the system refuses for the moment (no buffer space, no route while the network
// changes, a firewall) loses that datagram only: KCP resends it and the session goes on.
// A failure that cannot heal still ends the session's writes.
TEST(Session, TransientSendFailuresLoseOnlyTheirDatagram) {
  // The system's own error codes: errno values on Linux, Winsock codes on Windows.
  const struct {
    int code;
    bool transient;
  } cases[] = {
#ifdef _WIN32
      {WSAENOBUFS, true}, {WSAENETUNREACH, true}, {WSAEHOSTUNREACH, true},
      {WSAEACCES, true},  {WSAEBADF, false},      {WSAENOTSOCK, false}};
#else
      {ENOBUFS, true}, {ENETUNREACH, true}, {EHOSTUNREACH, true},
      {EPERM, true},   {EBADF, false},      {ENOTSOCK, false}};
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(net::IsTransientSendError(c.code), c.transient);
    Pair p = Connect();
    std::thread echo = EchoServer(p);
    p.client->SocketForTest().FailSendsForTest(c.code, 3);
    std::optional<Error> failed;
    for (int i = 0; i < 20 && !failed; ++i) {
      const Bytes m(100, uint8_t(i));
      p.client->SetWriteDeadline(Clock::now() + 2s);
      if (auto w = p.client->Write(m); !w) {
        failed = w.error();
        break;
      }
      if (!c.transient) {
        // The refused send has ended the session's writes by now or at the next one.
        std::this_thread::sleep_for(20ms);
        continue;
      }
      ASSERT_EQ(ReadN(*p.client, m.size()), m) << "message " << i;
    }
    EXPECT_GE(p.client->Stats().send_errors, 1u);
    if (c.transient) {
      EXPECT_FALSE(failed) << failed->Text();
    } else {
      ASSERT_TRUE(failed);
      EXPECT_FALSE(Is(*failed, net::ErrTransientSend()));
    }
    ASSERT_TRUE(p.client->Close());
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(p.server->Close());
    echo.join();
  }
}

TEST(Session, AnAnsweredWriteLeavesNoTimerDeadlineAndALaterLossIsStillResent) {
  Pair p = Connect();
  std::thread echo = EchoServer(p);
  auto waitFor = [](auto done) {
    const auto until = Clock::now() + 5s;
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(1ms);
    return done();
  };
  for (int i = 0; i < 3; ++i) {
    const Bytes m(200, uint8_t(i));
    ASSERT_TRUE(p.client->Write(m));
    ASSERT_EQ(ReadN(*p.client, m.size()), m);
    if (UpdateTimer::kCheapRearm) {
      // The echo acknowledged everything in flight, and the client's ACK of the echo
      // reached the server: neither side's timer has anything to wake for.
      EXPECT_TRUE(waitFor([&] {
        return p.client->TimerDeadline() == UpdateTimer::kNever &&
               p.server->TimerDeadline() == UpdateTimer::kNever;
      })) << "message "
          << i;
    } else {
      std::this_thread::sleep_for(100ms);  // the client's ACK of the echo has left
    }
    // The next write's only datagram is lost on the way out: only the timer's resend
    // brings the message over, so its deadline must have been set again.
#ifdef _WIN32
    p.client->SocketForTest().FailSendsForTest(WSAENOBUFS, 1);
#else
    p.client->SocketForTest().FailSendsForTest(ENOBUFS, 1);
#endif
    const uint64_t resent = p.client->Stats().retrans_timeout;
    const Bytes lost(300, uint8_t(100 + i));
    p.client->SetWriteDeadline(Clock::now() + 2s);
    ASSERT_TRUE(p.client->Write(lost));
    ASSERT_EQ(ReadN(*p.client, lost.size()), lost) << "message " << i;
    EXPECT_GT(p.client->Stats().retrans_timeout, resent);
  }
  ASSERT_TRUE(p.client->Close());
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(p.server->Close());
  echo.join();
}

TEST(Session, DatagramsFromAnotherAddressAreCountedAndIgnored) {
  Pair p = Connect();
  auto stranger =
      net::UdpSocket::Open(net::UdpSocket::Family::kV4, UDPAddr{IP::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(stranger);
  auto to = (*stranger)->MakeSockAddr(*p.client->LocalAddr());
  ASSERT_TRUE(to);
  // A well-formed bare push of the right conv, from the wrong sender.
  Bytes d(24 + 3, 0);
  const uint32_t conv = p.client->GetConv();
  for (int i = 0; i < 4; ++i) d[i] = uint8_t(conv >> (8 * i));
  d[4] = kCmdPush;
  d[20] = 3;
  net::SendSlot slot{d.data(), uint32_t(d.size()), &*to};
  ASSERT_EQ((*stranger)->SendBatch(std::span(&slot, 1)).sent, 1u);
  for (int i = 0; i < 500 && p.client->Stats().drop_foreign_addr == 0; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(p.client->Stats().drop_foreign_addr, 1u);
  // The session goes on.
  ASSERT_TRUE(p.server->Write(Bytes{7}));
  EXPECT_EQ(ReadN(*p.client, 1), Bytes{7});
  ASSERT_TRUE(p.client->Close());
}

TEST(Listener, CloseCancelsAcceptAndClosesItsSessions) {
  Pair p = Connect();
  const std::optional<Error> err = ErrorWhenClosedUnder([&] { return p.listener->Accept(); },
                                                        [&] { return p.listener->Close(); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, ErrClosedSession()));
  EXPECT_TRUE(Is(p.server->Write(Bytes{1}).error(), ErrClosedSession()));
  EXPECT_TRUE(Is(p.listener->Close().error(), ErrClosedSession()));
  EXPECT_TRUE(p.client->Close());
}

TEST(Listener, SessionsAreKeptApartByAddressAndConv) {
  auto l = Listener::ListenWithOptions("127.0.0.1:0", 10, 3);
  ASSERT_TRUE(l);
  const std::string addr = (*l)->LocalAddr().String();
  std::vector<std::shared_ptr<UDPSession>> clients, servers;
  for (int i = 0; i < 4; ++i) {
    auto c = DialWithOptions(addr, 10, 3);
    ASSERT_TRUE(c);
    ApplyClientSettings(**c);
    ASSERT_TRUE((*c)->Write(Bytes{uint8_t(i)}));
    clients.push_back(*c);
    auto s = (*l)->Accept();
    ASSERT_TRUE(s);
    servers.push_back(*s);
  }
  EXPECT_EQ((*l)->SessionCount(), 4u);
  for (int i = 0; i < 4; ++i) {
    Bytes b = ReadN(*servers[i], 1);
    ASSERT_EQ(b.size(), 1u);
    // Each server session answers its own client.
    ASSERT_TRUE(servers[i]->Write(Bytes{uint8_t(100 + b[0])}));
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ReadN(*clients[i], 1), Bytes{uint8_t(100 + i)});
  ASSERT_TRUE(servers[1]->Close());
  EXPECT_EQ((*l)->SessionCount(), 3u);
  for (auto& c : clients) ASSERT_TRUE(c->Close());
  ASSERT_TRUE((*l)->Close());
}

TEST(Dial, ResolutionErrorsReachTheCaller) {
  auto c = DialWithOptions("no-such-host.invalid:7000", 10, 3);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "lookup no-such-host.invalid: no such host");
  auto l = Listener::ListenWithOptions("127.0.0.1", 10, 3);
  ASSERT_FALSE(l);
}

TEST(Dial, ConversationIdsDiffer) {
  auto a = DialWithOptions("127.0.0.1:9", 10, 3);
  auto b = DialWithOptions("127.0.0.1:9", 10, 3);
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->GetConv(), (*b)->GetConv());
  EXPECT_EQ((*a)->RemoteAddr().String(), "127.0.0.1:9");
  EXPECT_FALSE((*a)->SetMtu(1501));
  EXPECT_TRUE((*a)->SetMtu(1390));
}

}  // namespace
}  // namespace veyra::kcp
