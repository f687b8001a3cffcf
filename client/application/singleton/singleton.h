// The single-instance guard. The first instance owns a TCP listening socket on
// 127.0.0.1:45921; a later one finds the address taken, sends the four bytes "SHOW" and
// ends. The first instance answers a signal by calling its show action (the
// application's OpenWindow), on the connection's own thread.
//
// The listener thread ("singleton") accepts for the life of the process and starts one
// short thread ("singleton-conn") per connection, so a silent peer never delays the next
// signal. Each connection reads once into a 4-byte pool buffer with a 2 s deadline.
//
// Ownership: IsSingleton keeps its listener until the process ends. CheckSingleton hands
// it to the caller (tests), whose destruction stops accepting and waits for the
// connection threads.
// Thread safety: IsSingleton / CheckSingleton run on the start-up thread; show is called
// on connection threads, possibly while the window has its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/settings.h"
#include "shared/net/tcp.h"

namespace veyra::app {

inline constexpr const char* kSingletonHost = "127.0.0.1";

struct SingletonOptions {
  std::string host = kSingletonHost;
  // 0: a port the system chooses (never finds another instance; tests).
  uint16_t port = settings::kSingletonPort;
  std::chrono::milliseconds connectTimeout{2000};
  std::chrono::milliseconds readDeadline{2000};
};

// The first instance's listener and its connection threads.
class SingletonListener {
 public:
  SingletonListener(std::unique_ptr<net::tcp::Listener> listener, std::function<void()> show,
                    std::chrono::milliseconds readDeadline);
  // Stops accepting and waits for the listener and every connection thread.
  ~SingletonListener();
  SingletonListener(const SingletonListener&) = delete;
  SingletonListener& operator=(const SingletonListener&) = delete;

  uint16_t Port() const { return port_; }
  // True once the listener thread has ended (accepting failed).
  bool Ended() const { return ended_.load(); }

 private:
  void acceptLoop();

  std::unique_ptr<net::tcp::Listener> listener_;
  const std::function<void()> show_;
  const std::chrono::milliseconds readDeadline_;
  const uint16_t port_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ended_{false};
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;  // connection threads still running
  std::thread thread_;
};

struct SingletonCheck {
  bool first = false;
  std::unique_ptr<SingletonListener> listener;  // set when first
};

// The guard: true (with the running listener) for the first instance; false after the
// signal was sent, or tried, to the holder of the address. When the holder cannot be
// reached (or the signal cannot be written), a warning box says so and this returns once
// the user has closed it.
SingletonCheck CheckSingleton(std::function<void()> show, const SingletonOptions& options = {});

// As CheckSingleton; the listener lives until the process ends.
bool IsSingleton(std::function<void()> show, const SingletonOptions& options = {});

// One accepted connection: reads the signal and calls show on "SHOW". Blocking.
void handleSingletonConn(net::tcp::Conn& conn, const std::function<void()>& show,
                         std::chrono::milliseconds readDeadline);

}  // namespace veyra::app
