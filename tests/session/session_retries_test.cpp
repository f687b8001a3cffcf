// A server that never answers: three attempts, each waiting out the handshake time-out.
// Slow by nature (about 15.8 s).
#include <gtest/gtest.h>

#include "client/core/client.h"
#include "shared/constant/constant.h"
#include "shared/net/net.h"
#include "tests/session/session_fixture.h"
#include "tests/support/capture.h"

namespace veyra::sessiontest {
namespace {

TEST(SessionRetries, SilentPortExhaustsThreeAttempts) {
  // A bound socket that nobody reads: datagrams vanish, nothing comes back.
  auto sink = net::UdpSocket::Open(net::UdpSocket::Family::kV4, UDPAddr{IP::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(sink);
  auto addr = (*sink)->LocalAddr();
  ASSERT_TRUE(addr);

  FakeTunnels tunnels;
  core::VeyraClient client(Context::Background(), tunnels.Factory());
  testing::StdoutCapture cap;
  const auto start = std::chrono::steady_clock::now();
  auto r = client.Connect(*addr);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string out = cap.Take();

  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(constant::ErrSessionRetriesExhausted()));
  EXPECT_EQ(r.error().Text(), "failed to establish session, after 3 retries");
  // 0.5 s to the first tick, then three times 0.1 s pause and 5 s wait: 15.8 s.
  EXPECT_GT(took, 15.3);
  EXPECT_LT(took, 25.0);
  std::vector<std::string> attempts;
  for (const auto& m : LogMessages(out)) {
    if (m.find("[CLIENT] Connection attempt") != std::string::npos) attempts.push_back(m);
  }
  EXPECT_EQ(attempts, (std::vector<std::string>{
                          "DEBUG [CLIENT] Connection attempt 1/3...",
                          "WARN [CLIENT] Connection attempt 1 failed: context deadline exceeded",
                          "DEBUG [CLIENT] Connection attempt 2/3...",
                          "WARN [CLIENT] Connection attempt 2 failed: context deadline exceeded",
                          "DEBUG [CLIENT] Connection attempt 3/3...",
                          "WARN [CLIENT] Connection attempt 3 failed: context deadline exceeded",
                      }));
  EXPECT_EQ(Count(out, "[CONN] Closing connection."), 3u);
  EXPECT_EQ(tunnels.Count(), 0u);
  EXPECT_FALSE(client.IsConnected());
}

}  // namespace
}  // namespace veyra::sessiontest
