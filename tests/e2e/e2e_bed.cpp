/*
 * Sets up the end-to-end test bed. RunSupervised checks that this machine can create network
 * namespaces, keeps the reason when it cannot, and otherwise runs the tests under a supervisor
 * tied to a per-process prefix. Bed::Create builds a lab of namespaces under that prefix and a
 * temporary folder for logs and a bin folder holding only ip, then starts the server. Relays and
 * clients start later inside that lab and log into the folder. The free functions read routes, the
 * tunnel device and its address from a client's namespace for assertions.
 */
#include "tests/e2e/e2e_bed.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "shared/utils/exec.h"

namespace veyra::e2e {

namespace {

// Both are set once in RunSupervised before any test runs; every lab and temporary folder name
// begins with g_prefix.
std::string g_prefix;       // "e2e-<pid of the supervising process>"
std::string g_skip_reason;  // empty when the bed can run

// Returns the first prerequisite that is missing, or empty when all are met; the namespace probe
// comes last because it is the only check that changes the system.
std::string missingPrerequisite() {
  if (::geteuid() != 0) return "needs root";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  for (const char* tool : {"ip", "ping"}) {
    if (!utils::LookPath(tool)) return std::string("no ") + tool + " tool";
  }
  // A container without the rights for namespaces: nothing here can run.
  const std::string probe = "e2e-" + std::to_string(::getpid()) + "-probe";
  // A throwaway namespace is added and deleted to prove this process may create namespaces; the
  // delete's result is ignored.
  auto made = testing::RunIn("", {"ip", "netns", "add", probe}, 30s);
  if (!made || made->code != 0) {
    return "cannot create a network namespace: " + (made ? made->text : made.error().Text());
  }
  (void)testing::RunIn("", {"ip", "netns", "del", probe}, 30s);
  return "";
}

}  // namespace

const std::string& SkipReason() { return g_skip_reason; }

int RunSupervised(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  g_skip_reason = missingPrerequisite();
  // With a reason set the tests run unsupervised and no lab is touched; SkipReason() gives them
  // the text.
  if (!g_skip_reason.empty()) return RUN_ALL_TESTS();
  // Stale labs under the e2e- prefix are removed before this process's own prefix is chosen.
  testing::RemoveStaleLabs("e2e-");
  g_prefix = "e2e-" + std::to_string(::getpid());
  return testing::Supervise(g_prefix + "-", [] { return RUN_ALL_TESTS(); });
}

Result<std::unique_ptr<Bed>> Bed::Create(int clients) {
  std::unique_ptr<Bed> bed(new Bed());
  auto lab = testing::Lab::Create(g_prefix, clients);
  if (!lab) return Fail(lab.error());
  bed->lab_ = std::move(*lab);
  // mkdtemp replaces the six X characters in place, which is why dir is a writable string.
  std::string dir = (std::filesystem::temp_directory_path() / (g_prefix + "-XXXXXX")).string();
  if (::mkdtemp(dir.data()) == nullptr) return Fail("mkdtemp failed");
  bed->logDir_ = dir;
  // The client finds only `ip` on its PATH. A resolvectl found there would hand the
  // namespace's interface index to this machine's systemd-resolved, which would set the
  // tunnel's DNS servers on whatever interface of the machine has that index.
  std::error_code ec;
  std::filesystem::create_directory(bed->logDir_ + "/bin", ec);
  // LookPath finds ip here, since missingPrerequisite already required it.
  std::filesystem::create_symlink(*utils::LookPath("ip"), bed->logDir_ + "/bin/ip", ec);
  if (ec) return Fail(NewError("client PATH: {}", ec.message()));
  if (auto st = bed->StartServer(); !st) return Fail(st.error());
  return bed;
}

Bed::~Bed() {
  // Clients first (tests hold their own), then relays and server, then the namespaces.
  relays_.clear();
  server_.reset();
  if (lab_) lab_->Destroy();
  if (!logDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(logDir_, ec);
  }
}

Status Bed::StartServer() {
  server_.reset();
  const std::string log = logDir_ + "/server-" + std::to_string(++serverStarts_) + ".log";
  auto p = LabProcess::Start(lab_->ServerNs(),
                             {VEYRA_SERVER_BIN, "--listen", "127.0.0.1:7000", "--subnet",
                              "10.8.0.0/24", "--tun", "veyra0", "--version-port", "0"},
                             log);
  if (!p) return Fail(p.error());
  server_ = std::move(*p);
  if (!server_->WaitForText("[SERVER] Listening on", kConnectTimeout)) {
    return Fail(NewError("the server did not start:\n{}", Tail(server_->Log())));
  }
  return Ok();
}

Result<LabProcess*> Bed::StartRelay(int port, double loss, uint64_t seed) {
  // A relay listens on the lab's server address at port and forwards to the server on loopback in
  // the same namespace, dropping with the given loss rate and seed.
  const std::string listen = std::string(testing::kLabServerIP) + ":" + std::to_string(port);
  const std::string log = logDir_ + "/relay-" + std::to_string(port) + ".log";
  auto p = LabProcess::Start(lab_->ServerNs(),
                             {VEYRA_RELAY_BIN, "--listen", listen, "--upstream", "127.0.0.1:7000",
                              "--loss", std::to_string(loss), "--seed", std::to_string(seed)},
                             log);
  if (!p) return Fail(p.error());
  if (!(*p)->WaitForText("RELAY ", kConnectTimeout)) {
    return Fail(NewError("the relay did not start:\n{}", Tail((*p)->Log())));
  }
  relays_.push_back(std::move(*p));
  return relays_.back().get();
}

Result<std::unique_ptr<LabProcess>> Bed::StartClient(int i, int port, const std::string& tag,
                                                     const std::vector<std::string>& extra) {
  const std::string server = std::string(testing::kLabServerIP) + ":" + std::to_string(port);
  // env gives the client a PATH of only the bin folder made in Create.
  std::vector<std::string> argv = {
      "env", "PATH=" + logDir_ + "/bin", VEYRA_CONNECT_BIN, "--headless", "--server", server};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return LabProcess::Start(lab_->ClientNs(i), argv, logDir_ + "/client-" + tag + ".log");
}

// code, when given, receives the exit code, or -1 when the command could not be run; the error
// text is then returned in place of the output.
std::string Bed::Run(const std::string& ns, const std::vector<std::string>& argv, int* code) {
  auto out = testing::RunIn(ns, argv, 120s);
  if (!out) {
    if (code) *code = -1;
    return out.error().Text();
  }
  if (code) *code = out->code;
  return out->text;
}

NetState ReadNetState(Bed& bed, int client) {
  NetState s;
  const std::string& ns = bed.ClientNs(client);
  s.routes = bed.Run(ns, {"ip", "-4", "route", "show"});
  s.defaultRoute = bed.Run(ns, {"ip", "-4", "route", "show", "default"});
  int code = -1;
  (void)bed.Run(ns, {"ip", "link", "show", "dev", "VeyraConnect"}, &code);
  // The device exists exactly when ip link show exits with 0.
  s.device = code == 0;
  return s;
}

// Collects each line of routes that regex matches anywhere; callers anchor with ^ to match the
// destination column.
std::vector<std::string> RouteLines(const std::string& routes, const std::string& regex) {
  std::vector<std::string> found;
  const std::regex re(regex);
  std::istringstream in(routes);
  std::string line;
  while (std::getline(in, line)) {
    if (std::regex_search(line, re)) found.push_back(line);
  }
  return found;
}

void expectCleanedUp(Bed& bed, int client, const NetState& before) {
  const NetState now = ReadNetState(bed, client);
  EXPECT_FALSE(now.device) << "VeyraConnect still exists";
  EXPECT_TRUE(RouteLines(now.routes, R"(^10\.8\.0\.0/24 )").empty()) << now.routes;
  EXPECT_TRUE(RouteLines(now.routes, R"(^198\.51\.100\.10 )").empty()) << now.routes;
  EXPECT_EQ(now.defaultRoute, before.defaultRoute);
}

std::string TunnelAddress(Bed& bed, int client) {
  const std::string out =
      bed.Run(bed.ClientNs(client), {"ip", "-4", "-o", "addr", "show", "dev", "VeyraConnect"});
  std::smatch m;
  static const std::regex inet(R"(inet (\d+\.\d+\.\d+\.\d+)/)");
  // The first IPv4 address on the device without its prefix length; empty when none is shown.
  return std::regex_search(out, m, inet) ? m[1].str() : "";
}

std::string Tail(const std::string& text, size_t lines) {
  size_t pos = text.size();
  for (size_t n = 0; n <= lines && pos > 0; ++n) {
    const size_t nl = text.rfind('\n', pos - 1);
    if (nl == std::string::npos) return text;
    pos = nl;
  }
  return text.substr(pos);
}

}  // namespace veyra::e2e
