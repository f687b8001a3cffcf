// Command line of the reference tunnel server.
//
//   --listen HOST:PORT      UDP address of the tunnel service      (0.0.0.0:7000)
//   --subnet A.B.C.D/P      client subnet; the server holds .1      (10.8.0.0/24)
//   --tun NAME              the server's TUN device                 (veyra0)
//   --no-tun                no TUN device: packets for an address that no session holds
//                           go back to their sender (tests without privileges)
//   --version-port N        TCP port of the version service, on the listen host; 0 lets
//                           the system choose                      (7001)
//   --latest-version TEXT   what GET /version answers               (this build's version)
//   --idle-timeout SECONDS  a session silent this long is closed    (30)
//   --max-sessions N        sessions at once, in total              (2048)
//   --max-sessions-per-address N
//                           sessions at once from one IP address     (8)
//   --workers N             session worker threads; 0: one per core (0)
//   --help
//
// Options take their value as "--name value" or "--name=value".
//
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "shared/base/error.h"
#include "shared/base/ip.h"

namespace veyra::server {

struct ServerOptions {
  std::string listen = "0.0.0.0:7000";
  IPNet subnet;  // 10.8.0.0/24 unless given
  std::string tunName = "veyra0";
  bool noTun = false;
  uint16_t versionPort = 7001;
  std::string latestVersion;
  std::chrono::seconds idleTimeout{30};
  // Sessions under game traffic hold about 200 KiB each (KCP state, FEC decoder and
  // encoder, send buffers): 2048 of them stay within about 512 MiB. Peers that lag
  // cost more, up to about 500 KiB each (the send backlog and receive window of
  // Conn::Settings).
  uint32_t maxSessions = 2048;
  uint32_t maxSessionsPerAddress = 8;
  uint32_t workers = 0;
  bool help = false;
};

ServerOptions DefaultOptions();
// args: without the program name.
Result<ServerOptions> ParseOptions(std::span<const std::string> args);
std::string Usage();

}  // namespace veyra::server
