// The values the client leaves to its operator, in one place: compile-time defaults
// (CMake cache variables VEYRA_DEFAULT_*), overridden by environment variables, which are
// in turn overridden by command-line options.
//
//   field          option            environment            default
//   server         --server          VEYRA_SERVER           <host>:7000
//   version URL    --version-url     VEYRA_VERSION_URL      http://<server host>:7001/version
//   download site  --download-site   VEYRA_DOWNLOAD_SITE    build default
//   voice server   --voice-server    VEYRA_VOICE_SERVER     build default (IPv4 address)
//   host credit    --host-credit     VEYRA_HOST_CREDIT      build default
//   guard port     --singleton-port  VEYRA_SINGLETON_PORT   45921 (0: any free port)
//   install mode   --install         -                      off
//   headless mode  --headless        -                      off
//   no reconnect   --no-reconnect    -                      off (a lost session is re-dialled)
//
// Options take their value as "--name value" or "--name=value". An empty environment
// variable counts as unset. Unless it is set itself, the version URL follows the server's
// host. Bad values are errors with a text that names the option or variable.
//
// Thread safety: Parse is pure. Current() may be read from any thread once SetCurrent has
// run; SetCurrent is called once, by main, before any other thread starts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.h"

namespace veyra::settings {

inline constexpr uint16_t kTunnelPort = 7000;
inline constexpr uint16_t kVersionPort = 7001;
inline constexpr uint16_t kVoicePort = 9988;
inline constexpr uint16_t kSingletonPort = 45921;

struct Settings {
  std::string server_host;  // tunnel server: host name or address (IPv6 without brackets)
  uint16_t server_port = kTunnelPort;
  std::string version_url;    // version service, "http://host:7001/version"
  std::string download_site;  // where the update notice sends the user
  std::string voice_server;   // voice server's IPv4 address, dotted
  std::string host_credit;    // hosting partner's web address, shown and copied unchanged
  // Loopback TCP port of the single-instance guard; 0 lets the system choose (a run that
  // must not meet another instance, such as a test).
  uint16_t singleton_port = kSingletonPort;
  bool install = false;      // install mode instead of the client
  bool headless = false;     // no window, tray or boxes
  bool noReconnect = false;  // a lost session ends the run instead of being re-dialled
  bool help = false;         // --help: print Usage() and end

  // "host:port" as the connection controller resolves it ("[v6]:port" for IPv6).
  std::string ServerEndpoint() const;
  // "<ip>:9988", the voice server as shown and copied.
  std::string VoiceServerAddress() const;
};

// The compile-time defaults.
Settings Defaults();

// Reads an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// args: the command-line arguments without the program name.
Result<Settings> Parse(std::span<const std::string> args, const EnvLookup& env);

// The process's own arguments (UTF-8, also on Windows) and environment.
std::vector<std::string> ProcessArgs(int argc, char** argv);
std::optional<std::string> ProcessEnv(std::string_view name);

// The option summary printed by --help and after a command-line error.
std::string Usage();

// The settings in force; the defaults until SetCurrent runs.
const Settings& Current();
void SetCurrent(Settings s);

}  // namespace veyra::settings
