// A small network of namespaces on this machine for the end-to-end tests, the tunnel bench
// and anything else that runs the real client and server side by side (Linux, root):
//
//   <prefix>-c0  --veth-->  <prefix>-srv  <--veth--  <prefix>-c1 ...
//
// Client i has 192.0.2.(64i+2)/26 on its veth and a default route via the server side's
// 192.0.2.(64i+1), so that it finds a gateway as a real machine would. The server
// namespace also holds the public address 198.51.100.10 on its loopback device, which the
// clients reach through their default route. Nothing is forwarded between clients except
// through the tunnel server.
//
// Deleting the lab ends every process still running in its namespaces and deletes them,
// which also removes the veth pairs and every device made inside. RemoveStaleLabs clears
// what a killed earlier run left. Supervise runs a body in a child process and cleans up
// after it however it ends.
//
// Thread safety: a Lab and a LabProcess belong to one thread (processes are started from
// the thread that later ends them: the kernel ties a child's parent-death signal to it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/error.h"

namespace veyra::testing {

inline constexpr const char* kLabServerIP = "198.51.100.10";

// What a finished command wrote (standard output and standard error together).
struct CommandOutput {
  int code = -1;  // exit status; 128 + signal number when a signal ended it
  std::string text;
};

class Lab {
 public:
  // prefix: unique per run (for example "e2e-<pid>"); at most 8 characters after the
  // part that names the owner, because device names are limited to 15 bytes.
  static Result<std::unique_ptr<Lab>> Create(const std::string& prefix, int clients);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  const std::string& ServerNs() const { return server_; }
  const std::string& ClientNs(int i) const { return clients_.at(static_cast<size_t>(i)); }
  int Clients() const { return static_cast<int>(clients_.size()); }
  // Client i's veth device (in its namespace) and its gateway (the server side's address).
  std::string ClientDevice(int i) const;
  // The server side's end of client i's veth (in the server namespace).
  std::string ServerDevice(int i) const;
  static std::string Gateway(int i);
  static std::string ClientAddress(int i);

  // Ends every process in the namespaces and deletes them; the destructor does it too.
  void Destroy();

 private:
  Lab(std::string prefix, int clients);
  std::string prefix_;
  std::string server_;
  std::vector<std::string> clients_;
  bool destroyed_ = false;
};

// Runs argv (program looked up on PATH) inside namespace ns ("" for this one) and waits at
// most timeout for it; a command still running then is killed and reported as an error.
Result<CommandOutput> RunIn(const std::string& ns, const std::vector<std::string>& argv,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A long-running program inside a namespace with its output in a log file. The program
// dies with the thread that started it (parent-death signal) and with this object.
class LabProcess {
 public:
  static Result<std::unique_ptr<LabProcess>> Start(const std::string& ns,
                                                   const std::vector<std::string>& argv,
                                                   const std::string& logPath);
  // Kills the program if it still runs.
  ~LabProcess();
  LabProcess(const LabProcess&) = delete;
  LabProcess& operator=(const LabProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // Waits until the log holds text; false when the time runs out or the program ended
  // without writing it.
  bool WaitForText(const std::string& text, std::chrono::milliseconds timeout);
  // The exit status (128 + signal number after a signal) once the program has ended;
  // nullopt while it runs on past timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  std::string Log() const;
  const std::string& LogPath() const { return logPath_; }

 private:
  LabProcess(pid_t pid, std::string logPath) : pid_(pid), logPath_(std::move(logPath)) {}
  pid_t pid_;
  std::string logPath_;
  std::optional<int> status_;
};

// Deletes namespaces named "<base><pid>-..." whose owner process pid no longer runs.
void RemoveStaleLabs(const std::string& base);

// Runs body in a child process and returns its exit status. Whatever way the child ends
// (normally, by a crash, by a signal) and when this process gets SIGINT, SIGTERM or SIGHUP,
// every namespace whose name starts with cleanupPrefix is then deleted with the processes
// in it. Call it from main before any thread is started.
int Supervise(const std::string& cleanupPrefix, const std::function<int()>& body);

// Fields of `ip` output and ping summaries, for tests and benches.
struct PingSummary {
  int sent = 0, received = 0;
  std::vector<double> rtt_ms;  // one per reply line, in order
};
PingSummary ParsePing(const std::string& out);

}  // namespace veyra::testing
