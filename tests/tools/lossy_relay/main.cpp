// usage: lossy_relay --listen HOST:PORT --upstream HOST:PORT [--loss P] [--reorder P]
//                    [--dup P] [--delay-ms N] [--reorder-ms N] [--seed N]
// Relays UDP between clients and an upstream server with seeded impairments. Prints
// "RELAY <listen address>" once ready and its counters when ended by SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shared/net/net.h"
#include "tests/tools/lossy_relay/lossy_relay.h"

namespace {

// Prints the usage line and returns 2, the exit status for bad arguments.
int Usage() {
  std::fprintf(stderr,
               "usage: lossy_relay --listen HOST:PORT --upstream HOST:PORT [--loss P] "
               "[--reorder P] [--dup P] [--delay-ms N] [--reorder-ms N] [--seed N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace veyra;
  std::string listen, upstream;
  testing::RelayConfig cfg;
  // Reads the options as flag-value pairs, and an unknown flag ends with the usage message. A
  // trailing flag without a value is not read here; the argc check below catches it.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--listen") {
      listen = v;
    } else if (k == "--upstream") {
      upstream = v;
    } else if (k == "--loss") {
      // atof, atoi and strtoull give 0 for text that is not a number.
      cfg.loss = std::atof(v);
    } else if (k == "--reorder") {
      cfg.reorder = std::atof(v);
    } else if (k == "--dup") {
      cfg.dup = std::atof(v);
    } else if (k == "--delay-ms") {
      cfg.delay_ms = std::atoi(v);
    } else if (k == "--reorder-ms") {
      cfg.reorder_ms = std::atoi(v);
    } else if (k == "--seed") {
      cfg.seed = std::strtoull(v, nullptr, 10);
    } else {
      return Usage();
    }
  }
  // argc is odd exactly when every flag has its value: "--listen A --upstream B" gives argc 5,
  // while "--listen A --upstream" gives 4.
  if (argc % 2 != 1 || listen.empty() || upstream.empty()) return Usage();
  auto la = net::ResolveUDPAddr(listen);
  auto ua = net::ResolveUDPAddr(upstream);
  if (!la || !ua) {
    // Reports whichever resolution failed, checking the listen address first.
    std::fprintf(stderr, "lossy_relay: %s\n", (!la ? la.error() : ua.error()).Text().c_str());
    return 1;
  }
  // SIGINT and SIGTERM are blocked before Start creates the relay thread. Neither is then
  // delivered to that thread, and sigwait below receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the relay thread inherits the mask
  auto relay = testing::LossyRelay::Start(*la, *ua, cfg);
  if (!relay) {
    std::fprintf(stderr, "lossy_relay: %s\n", relay.error().Text().c_str());
    return 1;
  }
  // Flushed at once because standard output on a pipe is fully buffered. A parent reading this
  // line, as Child::ReadLine does, would otherwise wait.
  std::printf("RELAY %s\n", (*relay)->ListenAddr().String().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*relay)->Stop();
  // The relay was stopped first, so these counters are final.
  const auto up = (*relay)->Up(), down = (*relay)->Down();
  std::printf("up in=%llu out=%llu dropped=%llu reordered=%llu duplicated=%llu\n",
              (unsigned long long)up.in, (unsigned long long)up.out, (unsigned long long)up.dropped,
              (unsigned long long)up.reordered, (unsigned long long)up.duplicated);
  std::printf("down in=%llu out=%llu dropped=%llu reordered=%llu duplicated=%llu\n",
              (unsigned long long)down.in, (unsigned long long)down.out,
              (unsigned long long)down.dropped, (unsigned long long)down.reordered,
              (unsigned long long)down.duplicated);
  return 0;
}
