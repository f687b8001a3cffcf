// veyra-server: the reference tunnel server (Linux). See options.h for the command line and
// tunnel_server.h for what it does. SIGTERM or SIGINT sends Disconnect to every session and
// ends the process with exit code 0.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server/options.h"
#include "server/tunnel_server.h"
#include "shared/log/log.h"

int main(int argc, char** argv) {
  using namespace veyra;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = server::ParseOptions(args);
  if (!opts) {
    std::fprintf(stderr, "veyra-server: %s\n%s", opts.error().Text().c_str(),
                 server::Usage().c_str());
    return 2;
  }
  if (opts->help) {
    std::fputs(server::Usage().c_str(), stdout);
    return 0;
  }
  // Every thread inherits the blocked signals; only sigwait below takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto srv = server::TunnelServer::Start(*opts);
  if (!srv) {
    log::Errorf("[SERVER] Start failed: {}", srv.error());
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  log::Infof("[SERVER] Received signal {}", sig);
  (*srv)->Shutdown();
  return 0;
}
