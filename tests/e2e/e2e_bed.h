// The end-to-end test bed: namespaces from the lab (tests/tools/netns_lab), the reference
// server with a real TUN device in the server namespace, lossy relays in front of it and
// the real client (`veyra-connect --headless`) in the client namespaces.
//
//   client i  --veth-->  relay 198.51.100.10:<port>  -->  veyra-server 127.0.0.1:7000
//
// The client finds only `ip` on its PATH, so that no resolvectl reaches this machine's
// systemd-resolved from inside a namespace.
//
// Every run names its namespaces "e2e-<pid>-..." and deletes them at the end, also when a
// test crashes or the run is interrupted (RunSupervised); a run finds and deletes what a
// killed earlier run left behind.
//
// Thread safety: one Bed per test binary, used from the test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/error.h"
#include "tests/support/bed_skip.h"
#include "tests/tools/netns_lab/netns_lab.h"

namespace veyra::e2e {

using namespace std::chrono_literals;
using testing::LabProcess;

// Relay ports on the server's public address.
inline constexpr int kCleanPort = 7000;  // no impairment
inline constexpr int kLossyPort = 7005;  // 5% loss each way
inline constexpr double kLossEachWay = 0.05;

// Generous limits for a loaded two-core machine; passing runs take a fraction of them.
inline constexpr auto kConnectTimeout = 30s;
inline constexpr auto kExitTimeout = 30s;

class Bed {
 public:
  // A lab with `clients` client namespaces and the server running. Call it only when
  // SkipReason() is empty.
  static Result<std::unique_ptr<Bed>> Create(int clients);
  ~Bed();

  testing::Lab& Lab() { return *lab_; }
  const std::string& ClientNs(int i) const { return lab_->ClientNs(i); }

  // (Re)starts the reference server (TUN veyra0, 10.8.0.0/24) on 127.0.0.1:7000.
  Status StartServer();
  LabProcess* Server() { return server_.get(); }
  // Starts a relay from 198.51.100.10:<port> to the server with the given loss each way.
  Result<LabProcess*> StartRelay(int port, double loss, uint64_t seed);

  // Starts `veyra-connect --headless --server 198.51.100.10:<port> <extra...>` in client
  // i's namespace. `tag` names its log file.
  Result<std::unique_ptr<LabProcess>> StartClient(int i, int port, const std::string& tag,
                                                  const std::vector<std::string>& extra = {});

  // Output of a command in a namespace (standard output and error); exit status in *code.
  std::string Run(const std::string& ns, const std::vector<std::string>& argv, int* code = nullptr);

 private:
  Bed() = default;
  std::unique_ptr<testing::Lab> lab_;
  std::string logDir_;
  std::unique_ptr<LabProcess> server_;
  std::vector<std::unique_ptr<LabProcess>> relays_;
  int serverStarts_ = 0;
};

// What `ip` shows in a client namespace.
struct NetState {
  std::string routes;        // ip -4 route show
  std::string defaultRoute;  // ip -4 route show default
  bool device = false;       // the VeyraConnect device exists
};
NetState ReadNetState(Bed& bed, int client);
// Lines of routes that match the regular expression.
std::vector<std::string> RouteLines(const std::string& routes, const std::string& regex);
// After a client has ended: neither its device nor a route to the tunnel subnet nor the
// bypass route to the server is left, and the default route is as before.
void expectCleanedUp(Bed& bed, int client, const NetState& before);
// The client's address on its VeyraConnect device ("" when none).
std::string TunnelAddress(Bed& bed, int client);

// Runs RUN_ALL_TESTS in a supervised child process when the machine can run the bed
// (root, /dev/net/tun, ip, ping, the right to make namespaces); otherwise runs it here and
// the tests skip with the reason SkipReason() gives.
int RunSupervised(int argc, char** argv);
const std::string& SkipReason();

// Last `lines` lines of a log, for failure messages.
std::string Tail(const std::string& text, size_t lines = 40);

}  // namespace veyra::e2e
