// Our sessions against kcp-go, both ways, through a lossy relay: several MB of random
// messages of 1 to 3216 bytes echoed and compared byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "shared/kcp/listener.h"
#include "shared/kcp/profile.h"
#include "shared/kcp/session.h"
#include "tests/tools/child/child.h"
#include "tests/tools/lossy_relay/lossy_relay.h"

namespace veyra::kcp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// 3 << 20 is 3,145,728 bytes; the last message may carry the stream a little past it.
constexpr size_t kStreamBytes = 3 << 20;

// Used both for our dialing session and for the session our listener accepts, so both ends of our
// side run the same tunnel profile with 4,194,304-byte buffers; failures to set the buffers are
// ignored.
void ApplyClientSettings(UDPSession& s) {
  ApplyTunnelProfile(s);
  (void)s.SetReadBuffer(4194304);
  (void)s.SetWriteBuffer(4194304);
}

struct LossCase {
  const char* name;
  testing::RelayConfig relay;
};

// Cases with loss must also show parity rebuilds and relay drops below; the no-loss case checks
// the echo and, against kcp-go's client, that nothing was recovered.
const LossCase kCases[] = {
    {"no loss", {0, 0, 0, 0, 5, 1}},
    {"5% loss with reordering", {0.05, 0.05, 0.01, 0, 5, 2}},
    {"20% loss with reordering", {0.20, 0.10, 0.01, 0, 5, 3}},
    // Every parity shard arrives: what the receiver lacks it must rebuild from them.
    {"10% of data shards lost, parity intact", {0.10, 0, 0, 0, 5, 4, true}},
};

// kcp-go's counters from its "OK name=value ..." line.
std::map<std::string, uint64_t> PeerCounters(const std::string& line) {
  std::map<std::string, uint64_t> m;
  // The first word ("OK") is skipped: for "OK recovered=3 parity=10" the stream holds "recovered=3
  // parity=10". Words without '=' are ignored; a later duplicate name overwrites the earlier
  // value.
  std::istringstream in(line.substr(line.find(' ') + 1));
  std::string field;
  while (in >> field) {
    const size_t eq = field.find('=');
    if (eq == std::string::npos) continue;
    m[field.substr(0, eq)] = std::stoull(field.substr(eq + 1));
  }
  return m;
}

// A bad address fails the test but yields a default address, so the caller goes on.
UDPAddr Parse(const std::string& s) {
  auto a = net::ResolveUDPAddr(s);
  EXPECT_TRUE(a) << s;
  return a ? *a : UDPAddr{};
}

TEST(Interop, OurSessionAgainstKcpGoListener) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto peer = testing::Child::Spawn({VEYRA_KCPPEER, "serve", "-listen", "127.0.0.1:0"});
    ASSERT_TRUE(peer) << peer.error().Text();
    auto line = (*peer)->ReadLine(60s);
    ASSERT_TRUE(line) << line.error().Text();
    // substr(7) drops the seven characters of "LISTEN ", leaving the address kcp-go listens on.
    ASSERT_EQ(line->rfind("LISTEN ", 0), 0u) << *line;
    auto relay = testing::LossyRelay::Start(UDPAddr{IP::V4(127, 0, 0, 1), 0},
                                            Parse(line->substr(7)), c.relay);
    ASSERT_TRUE(relay) << relay.error().Text();

    // Dialing the relay rather than kcp-go makes every datagram in both directions pass the
    // relay's losses.
    auto dial = DialWithOptions((*relay)->ListenAddr().String(), 10, 3);
    ASSERT_TRUE(dial) << dial.error().Text();
    UDPSession& s = **dial;
    ApplyClientSettings(s);

    // Seeding from the case makes the sizes and bytes the same on every run of that case.
    std::mt19937_64 rng(c.relay.seed);
    Bytes stream;
    std::vector<size_t> sizes;
    while (stream.size() < kStreamBytes) {
      // rng() % 3216 is 0 to 3215, so messages run from 1 to 3216 bytes.
      const size_t n = 1 + rng() % 3216;
      sizes.push_back(n);
      for (size_t i = 0; i < n; ++i) stream.push_back(uint8_t(rng()));
    }
    // Writing on its own thread lets this thread drain the echo while writes are still going.
    std::thread writer([&] {
      size_t off = 0;
      for (size_t n : sizes) {
        auto r = s.Write(std::span(stream.data() + off, n));
        if (!r) {
          ADD_FAILURE() << "write: " << r.error().Text();
          return;
        }
        off += n;
      }
    });
    Bytes got(stream.size());
    size_t have = 0;
    // A read may return less than asked, so reads go on until the whole stream has come back,
    // whatever the message boundaries.
    while (have < got.size()) {
      auto r = s.Read(std::span(got.data() + have, got.size() - have));
      if (!r) {
        ADD_FAILURE() << "read: " << r.error().Text();
        break;
      }
      have += *r;
    }
    writer.join();
    EXPECT_TRUE(got == stream) << "the echo differs";
    const SessionStats st = s.Stats();
    if (c.relay.loss > 0) {
      EXPECT_GT(st.fec_rebuilt, 0u);
      EXPECT_GT((*relay)->Down().dropped, 0u);
    }
    // Any datagram our session refused as foreign, malformed or short counts against the peer.
    EXPECT_EQ(st.drop_foreign_conv + st.drop_malformed + st.drop_short, 0u);
    ASSERT_TRUE(s.Close());
  }
}

TEST(Interop, KcpGoClientAgainstOurListener) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto l = Listener::ListenWithOptions("127.0.0.1:0", 10, 3);
    ASSERT_TRUE(l) << l.error().Text();
    auto relay =
        testing::LossyRelay::Start(UDPAddr{IP::V4(127, 0, 0, 1), 0}, (*l)->LocalAddr(), c.relay);
    ASSERT_TRUE(relay) << relay.error().Text();
    std::shared_ptr<UDPSession> server;
    // The accepted session is kept in server so its counters can be read after the echo ends; the
    // loop stops at the first failed read or write.
    std::thread echo([&] {
      auto s = (*l)->Accept();
      if (!s) return;
      server = *s;
      ApplyClientSettings(*server);
      Bytes buf(65536);
      for (;;) {
        auto r = server->Read(buf);
        if (!r) return;
        if (!server->Write(std::span(buf.data(), *r))) return;
      }
    });
    auto peer = testing::Child::Spawn(
        {VEYRA_KCPPEER, "stream", "-connect", (*relay)->ListenAddr().String(), "-bytes",
         std::to_string(kStreamBytes), "-seed", std::to_string(c.relay.seed)});
    ASSERT_TRUE(peer) << peer.error().Text();
    // The line is read before waiting for exit; 300 s allows for the whole stream under the
    // heaviest loss case.
    auto line = (*peer)->ReadLine(300s);
    auto rc = (*peer)->Wait(30s);
    ASSERT_TRUE(line) << line.error().Text();
    ASSERT_EQ(line->rfind("OK ", 0), 0u) << *line;
    ASSERT_TRUE(rc);
    EXPECT_EQ(*rc, 0);
    auto peer_counters = PeerCounters(*line);
    // operator[] below would read a missing counter as 0 and pass the zero checks silently, so
    // each name must be present first.
    for (const char* name :
         {"recovered", "parity", "fec_errs", "short", "in_errs", "kcp_in_errs"}) {
      EXPECT_EQ(peer_counters.count(name), 1u) << name << " missing: " << *line;
    }
    ASSERT_TRUE((*l)->Close());  // also closes the server session, ending the echo
    echo.join();
    // server stays null if Accept failed.
    ASSERT_TRUE(server);
    const SessionStats st = server->Stats();
    // kcp-go took every parity shard we sent as such, rebuilt nothing wrong and refused
    // nothing of ours.
    EXPECT_GT(peer_counters["parity"], 0u) << *line;
    EXPECT_EQ(peer_counters["fec_errs"], 0u) << *line;
    EXPECT_EQ(peer_counters["in_errs"], 0u) << *line;
    EXPECT_EQ(peer_counters["kcp_in_errs"], 0u) << *line;
    if (c.relay.loss > 0) {
      EXPECT_GT(st.fec_rebuilt, 0u);
      EXPECT_GT((*relay)->Up().dropped, 0u);
      // What the relay took from kcp-go's side, kcp-go rebuilt from our parity.
      EXPECT_GT((*relay)->Down().dropped, 0u);
      EXPECT_GT(peer_counters["recovered"], 0u) << *line;
    } else {
      EXPECT_EQ(peer_counters["recovered"], 0u) << *line;
    }
    // The server received at least the whole stream kcp-go sent.
    EXPECT_GE(st.bytes_in, kStreamBytes);
  }
}

}  // namespace
}  // namespace veyra::kcp
