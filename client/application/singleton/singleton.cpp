#include "client/application/singleton/singleton.h"

#include <cstring>

#include "client/box/box.h"
#include "shared/base/thread.h"
#include "shared/log/log.h"
#include "shared/pool/pool.h"

namespace veyra::app {
namespace {

constexpr uint8_t kShow[4] = {'S', 'H', 'O', 'W'};

// The address is taken but the signal did not get through: this process ends without a
// window, so the user is told why (waiting form: the box would vanish with the process).
void unanswered(const std::string& address, const Error& err) {
  box::WarnfWait(
      "Another instance of VeyraConnect seems to be running ({} is in use), but it did not "
      "take the request to show its window: {}\n\nEnd that instance, or wait a moment, and "
      "start VeyraConnect again.",
      address, err);
}

}  // namespace

void handleSingletonConn(net::tcp::Conn& conn, const std::function<void()>& show,
                         std::chrono::milliseconds readDeadline) {
  log::Debugf("[SINGLETON] Received connection from another instance.");
  // Returned to the pool on every way out.
  pool::Bytes buf = pool::GetBytes(sizeof(kShow));
  const auto deadline = net::tcp::Clock::now() + readDeadline;
  Result<size_t> n = conn.Read(buf.Span(), deadline);
  if (!n) {
    log::Warnf("[SINGLETON] Error reading signal: {}", n.error());
    return;
  }
  // One read only: "SHOW" split over several packets is not a signal.
  if (*n == sizeof(kShow) && std::memcmp(buf.data(), kShow, sizeof(kShow)) == 0) {
    log::Infof("[SINGLETON] Received 'SHOW' signal. Opening window.");
    if (show) show();
  }
}

SingletonListener::SingletonListener(std::unique_ptr<net::tcp::Listener> listener,
                                     std::function<void()> show,
                                     std::chrono::milliseconds readDeadline)
    : listener_(std::move(listener)),
      show_(std::move(show)),
      readDeadline_(readDeadline),
      port_(listener_->Port()) {
  thread_ = std::thread([this] { acceptLoop(); });
}

SingletonListener::~SingletonListener() {
  stopping_.store(true);
  listener_->Shutdown();
  if (thread_.joinable()) thread_.join();
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return active_ == 0; });
}

void SingletonListener::acceptLoop() {
  SetThreadName("singleton");
  for (;;) {
    Result<std::unique_ptr<net::tcp::Conn>> conn = listener_->Accept();
    if (!conn) {
      if (!stopping_.load()) log::Errorf("[SINGLETON] Listener accept error: {}", conn.error());
      break;
    }
    {
      std::lock_guard lock(mu_);
      ++active_;
    }
    std::thread([this, c = std::shared_ptr<net::tcp::Conn>(std::move(*conn))]() mutable {
      SetThreadName("singleton-conn");
      handleSingletonConn(*c, show_, readDeadline_);
      c.reset();  // closed before the listener may go away
      std::lock_guard lock(mu_);
      if (--active_ == 0) idle_.notify_all();
    }).detach();
  }
  // The guard is gone for the rest of the process: later instances cannot signal.
  listener_->Shutdown();
  ended_.store(true);
}

SingletonCheck CheckSingleton(std::function<void()> show, const SingletonOptions& options) {
  const std::string address = fmt::format("{}:{}", options.host, options.port);
  log::Debugf("[SINGLETON] Checking for existing instance on {}", address);
  Result<std::unique_ptr<net::tcp::Listener>> listener =
      net::tcp::Listen(options.host, options.port);
  if (!listener) {
    log::Infof("[SINGLETON] Port is already in use. Another instance is likely running.");
    Result<std::unique_ptr<net::tcp::Conn>> conn =
        net::tcp::Dial(options.host, options.port, options.connectTimeout);
    if (!conn) {
      log::Warnf("[SINGLETON] Failed to send 'SHOW' signal: {}", conn.error());
      unanswered(address, conn.error());
    } else {
      log::Debugf("[SINGLETON] Sending 'SHOW' signal to existing instance.");
      if (Status wrote = (*conn)->Write(kShow); !wrote) unanswered(address, wrote.error());
    }
    return {};
  }
  log::Infof("[SINGLETON] This is the first instance. Listening for signals.");
  SingletonCheck r;
  r.first = true;
  r.listener = std::make_unique<SingletonListener>(std::move(*listener), std::move(show),
                                                   options.readDeadline);
  return r;
}

bool IsSingleton(std::function<void()> show, const SingletonOptions& options) {
  SingletonCheck r = CheckSingleton(std::move(show), options);
  // Serves until the process ends; never destroyed, so exit does not wait for it.
  if (r.listener) (void)r.listener.release();
  return r.first;
}

}  // namespace veyra::app
