/*
 * Runs commands and long-lived programs inside Linux network namespaces through the ip tool,
 * builds and tears down the lab's namespaces and veth pairs, supervises a test body in a child
 * process, and parses ping output. Every process starts through spawn, which forks with its output
 * on a pipe or a log file. RunIn collects a command's output until end of file or the deadline,
 * and the setup, listing and deletion helpers all use it. Lab teardown and Supervise both end by
 * deleting namespaces, each first killing the processes inside.
 */
#include "tests/tools/netns_lab/netns_lab.h"
#include "tests/support/files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace veyra::testing {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Maps a waitpid status to an exit code: the exit status, 128 plus the signal number (SIGTERM
// gives 143), or -1 otherwise.
int statusCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// An empty ns runs argv as it is. Otherwise argv is prefixed with ip netns exec, so {"ping", "x"}
// in ns "lab" becomes ip netns exec lab ping x.
std::vector<std::string> inNamespace(const std::string& ns, const std::vector<std::string>& argv) {
  if (ns.empty()) return argv;
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// Forks and execs argv with standard output and error on out_fd (closed in the parent by
// the caller) and standard input on /dev/null. Everything the child needs is prepared
// before the fork: the caller may have threads.
Result<pid_t> spawn(const std::vector<std::string>& argv, int out_fd) {
  if (argv.empty()) return Fail("nothing to run");
  // argv is copied because execvp takes non-const char pointers, which a const argv cannot give.
  std::vector<std::string> copy = argv;
  std::vector<char*> cargs;
  for (auto& a : copy) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return Fail(NewError("open /dev/null: {}", std::strerror(errno)));
  // Recorded before the fork, so the child can tell whether its parent died before the death
  // signal was armed.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(null_fd);
    return Fail(NewError("fork: {}", std::strerror(e)));
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // PR_SET_PDEATHSIG only acts on deaths after the call. If the parent already exited, the child
    // has been reparented, getppid differs, and the child quits at once.
    if (::getppid() != parent) ::_exit(127);
    // The caller may block signals, as Supervise does, and the mask survives exec, so it is
    // cleared for the new program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
    ::execvp(cargs[0], cargs.data());
    ::_exit(127);
  }
  ::close(null_fd);
  return pid;
}

std::string withoutDashes(std::string s) {
  // "e2e-123" becomes "e2e123", for use in device names.
  std::erase(s, '-');
  return s;
}

// Runs argv in this namespace with a 30 s limit. A non-zero exit becomes an error holding the
// command line, its status and its output.
Status run(const std::vector<std::string>& argv) {
  auto out = RunIn("", argv, std::chrono::seconds(30));
  if (!out) return Fail(out.error());
  if (out->code != 0) {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    return Fail(NewError("{}: exit status {}: {}", line, out->code, out->text));
  }
  return Ok();
}

// ip netns list may append an id after the name, so each line is cut at the first space. rfind at
// position 0 is a starts-with test. A failing listing yields an empty list.
std::vector<std::string> namespacesStartingWith(const std::string& prefix) {
  std::vector<std::string> found;
  auto out = RunIn("", {"ip", "netns", "list"}, std::chrono::seconds(30));
  if (!out) return found;
  std::istringstream lines(out->text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string name = line.substr(0, line.find(' '));
    if (!name.empty() && name.rfind(prefix, 0) == 0) found.push_back(name);
  }
  return found;
}

// Errors from either ip command are ignored.
void deleteNamespace(const std::string& ns) {
  // Processes keep a namespace alive after its name is gone: end them first.
  if (auto pids = RunIn("", {"ip", "netns", "pids", ns}, std::chrono::seconds(30))) {
    std::istringstream in(pids->text);
    long pid = 0;
    while (in >> pid) {
      // pid 1 and this process are skipped, so the cleanup never kills init or itself.
      if (pid > 1 && pid != ::getpid()) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  (void)RunIn("", {"ip", "netns", "del", ns}, std::chrono::seconds(30));
}

}  // namespace

// ---- commands ----

Result<CommandOutput> RunIn(const std::string& ns, const std::vector<std::string>& argv,
                            std::chrono::milliseconds timeout) {
  // Both pipe ends are close-on-exec. spawn's dup2 calls give the child its own copies on fds 1
  // and 2.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(NewError("pipe: {}", std::strerror(errno)));
  auto pid = spawn(inNamespace(ns, argv), fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return Fail(pid.error());
  }
  CommandOutput out;
  const auto deadline = SteadyClock::now() + timeout;
  bool timedOut = false;
  char buf[4096];
  // Reads until end of file or the deadline. End of file comes only after every process holding
  // the write end, the command and anything it started, has closed it.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Each poll waits at most one second, so the deadline is checked again at least that often.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (r < 0 && errno == EINTR) continue;
    // A poll timeout or another poll error loops back to the deadline check.
    if (r <= 0) continue;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // A command past its deadline is killed first, so the waitpid below does not wait for it to
  // finish on its own.
  if (timedOut) ::kill(*pid, SIGKILL);
  int status = 0;
  // Retries on EINTR. The child is always reaped, so no zombie is left, even after a timeout.
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    return Fail(
        NewError("{} still running after {} ms", argv.empty() ? "" : argv[0], timeout.count()));
  }
  out.code = statusCode(status);
  return out;
}

// ---- the lab ----

Lab::Lab(std::string prefix, int clients) : prefix_(std::move(prefix)), server_(prefix_ + "-srv") {
  // Client namespaces are named prefix-c0, prefix-c1 and so on, in index order.
  for (int i = 0; i < clients; ++i) clients_.push_back(prefix_ + "-c" + std::to_string(i));
}

std::string Lab::ClientDevice(int i) const {
  return withoutDashes(prefix_) + "c" + std::to_string(i);
}

std::string Lab::ServerDevice(int i) const {
  return withoutDashes(prefix_) + "s" + std::to_string(i);
}

std::string Lab::Gateway(int i) { return "192.0.2." + std::to_string(64 * i + 1); }

std::string Lab::ClientAddress(int i) { return "192.0.2." + std::to_string(64 * i + 2); }

Result<std::unique_ptr<Lab>> Lab::Create(const std::string& prefix, int clients) {
  // Device names are the dashless prefix plus one letter and one digit (at most three clients),
  // hence the added 2; 15 bytes is the kernel's limit. "e2e-4242" gives 7 + 2 = 9.
  if (clients < 1 || clients > 3) return Fail("a lab has one to three clients");
  if (withoutDashes(prefix).size() + 2 > 15) {
    return Fail(NewError("lab prefix {} is too long for device names", prefix));
  }
  std::unique_ptr<Lab> lab(new Lab(prefix, clients));
  const std::string& srv = lab->server_;
  // Runs each ip command in turn and stops at the first failure. The server namespace, with the
  // public address on lo, comes first because every veth pair puts one end in it.
  auto steps = [&]() -> Status {
    if (auto st = run({"ip", "netns", "add", srv}); !st) return st;
    if (auto st = run({"ip", "-n", srv, "link", "set", "lo", "up"}); !st) return st;
    if (auto st =
            run({"ip", "-n", srv, "addr", "add", std::string(kLabServerIP) + "/32", "dev", "lo"});
        !st) {
      return st;
    }
    for (int i = 0; i < clients; ++i) {
      const std::string& ns = lab->clients_[static_cast<size_t>(i)];
      const std::string cdev = lab->ClientDevice(i);
      // The same name as ServerDevice(i).
      const std::string sdev = withoutDashes(prefix) + "s" + std::to_string(i);
      // Each veth is created with its ends already in their namespaces. Addresses are added before
      // the links come up, and the default route comes last, once the device is up with an address
      // on the gateway's subnet.
      const std::vector<std::vector<std::string>> cmds = {
          {"ip", "netns", "add", ns},
          {"ip", "-n", ns, "link", "set", "lo", "up"},
          {"ip", "link", "add", cdev, "netns", ns, "type", "veth", "peer", "name", sdev, "netns",
           srv},
          {"ip", "-n", ns, "addr", "add", ClientAddress(i) + "/26", "dev", cdev},
          {"ip", "-n", srv, "addr", "add", Gateway(i) + "/26", "dev", sdev},
          {"ip", "-n", ns, "link", "set", cdev, "up"},
          {"ip", "-n", srv, "link", "set", sdev, "up"},
          {"ip", "-n", ns, "route", "add", "default", "via", Gateway(i), "dev", cdev},
      };
      for (const auto& c : cmds) {
        if (auto st = run(c); !st) return st;
      }
    }
    return Ok();
  };
  // On a failed step, Destroy deletes every namespace the lab names. For a namespace that was
  // never made, the ip commands inside deleteNamespace fail and are ignored.
  if (auto st = steps(); !st) {
    lab->Destroy();
    return Fail(Error::Wrap(st.error(), "lab set-up failed"));
  }
  return lab;
}

Lab::~Lab() { Destroy(); }

void Lab::Destroy() {
  // A second call returns here, so an explicit Destroy followed by the destructor cleans up once.
  if (destroyed_) return;
  destroyed_ = true;
  // Client namespaces are deleted before the server namespace.
  for (const auto& ns : clients_) deleteNamespace(ns);
  deleteNamespace(server_);
}

void RemoveStaleLabs(const std::string& base) {
  for (const auto& ns : namespacesStartingWith(base)) {
    // The text after base is read as the owner's pid: base "e2e-" with namespace "e2e-4242-srv"
    // gives 4242. Only ESRCH (no such process) marks a lab stale, so a pid owned by another user
    // (EPERM) keeps its namespaces.
    const long pid = std::strtol(ns.c_str() + base.size(), nullptr, 10);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      deleteNamespace(ns);
    }
  }
}

// ---- processes ----

Result<std::unique_ptr<LabProcess>> LabProcess::Start(const std::string& ns,
                                                      const std::vector<std::string>& argv,
                                                      const std::string& logPath) {
  // O_TRUNC clears an earlier log. O_APPEND makes the child's standard output and error, both on
  // this descriptor, add at the end of the file.
  const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(NewError("open {}: {}", logPath, std::strerror(errno)));
  auto pid = spawn(inNamespace(ns, argv), fd);
  ::close(fd);
  // The child holds its own copies of the log descriptor, so the parent's copy is closed whether
  // or not spawn succeeded.
  if (!pid) return Fail(pid.error());
  return std::unique_ptr<LabProcess>(new LabProcess(*pid, logPath));
}

LabProcess::~LabProcess() {
  // With no status recorded, the program may still run, so it is killed and reaped, with a wait of
  // up to 30 s.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    (void)Wait(std::chrono::seconds(30));
  }
}

void LabProcess::Signal(int sig) {
  // Once the status is known, the pid has been reaped, so no signal is sent.
  if (!status_) ::kill(pid_, sig);
}

// Wait(0) does a single non-blocking waitpid, and a known status means the program is not running.
bool LabProcess::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

std::optional<int> LabProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  // status_ caches the result, so later calls return it without calling waitpid again.
  while (!status_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = statusCode(status);
      break;
    }
    // Any waitpid error other than EINTR is recorded as status -1, which Running then reports as
    // ended.
    if (r < 0 && errno != EINTR) {
      status_ = -1;
      break;
    }
    if (SteadyClock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

bool LabProcess::WaitForText(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    if (Log().find(text) != std::string::npos) return true;
    // The log is read again after the program has ended, since text written just before the exit
    // may have arrived after the first read.
    if (!Running()) return Log().find(text) != std::string::npos;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Reads the whole log file on every call.
std::string LabProcess::Log() const { return ReadWholeFile(logPath_); }

// ---- supervision ----

int Supervise(const std::string& cleanupPrefix, const std::function<int()>& body) {
  // The four signals are blocked before the fork, so none that arrives between the fork and
  // sigwait is lost; the parent collects them with sigwait.
  sigset_t set, old;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&set, s);
  ::sigprocmask(SIG_BLOCK, &set, &old);
  // Flushes stdio, so buffered output is not written twice, once by each process.
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  // When no child can be made, the body runs here without supervision, with the old mask restored.
  if (child < 0) {
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    return body();
  }
  // The child runs the body, flushes stdio and leaves through _exit, so the parent's exit handlers
  // and static destructors do not run in it.
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    const int code = body();
    std::fflush(nullptr);
    ::_exit(code);
  }
  int code = 1;
  for (;;) {
    int sig = 0;
    ::sigwait(&set, &sig);
    int status = 0;
    // A SIGCHLD that does not come from this child's exit leaves the loop waiting.
    if (sig == SIGCHLD) {
      if (::waitpid(child, &status, WNOHANG) == child) {
        code = statusCode(status);
        break;
      }
      continue;
    }
    // Interrupted: the body ends now; its namespaces are deleted below.
    ::kill(child, SIGKILL);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Reports the signal the way a shell does: SIGINT (2) gives 130.
    code = 128 + sig;
    break;
  }
  // Runs on every path out of the loop, after the child has been reaped.
  for (const auto& ns : namespacesStartingWith(cleanupPrefix)) deleteNamespace(ns);
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  return code;
}

// ---- ping output ----

PingSummary ParsePing(const std::string& out) {
  PingSummary s;
  // Built once, on the first call. A reply line with "icmp_seq=1 ttl=64 time=0.045 ms" adds 0.045
  // to rtt_ms.
  static const std::regex reply(R"(icmp_seq=\d+ ttl=\d+ time=([0-9.]+) ms)");
  static const std::regex summary(R"((\d+) packets transmitted, (\d+) received)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), reply); it != std::sregex_iterator();
       ++it) {
    s.rtt_ms.push_back(std::strtod((*it)[1].str().c_str(), nullptr));
  }
  std::smatch m;
  // A missing summary leaves sent and received at 0, while "3 packets transmitted, 2 received"
  // gives 3 and 2.
  if (std::regex_search(out, m, summary)) {
    s.sent = std::atoi(m[1].str().c_str());
    s.received = std::atoi(m[2].str().c_str());
  }
  return s;
}

}  // namespace veyra::testing
