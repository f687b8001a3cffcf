// The version service: HTTP GET /version answering {"version": "<latest>"}, which the
// client's update check asks at start-up. One accepting thread (srv-version) and one short
// thread per connection (srv-http, at most kMaxConnections at a time); every connection
// is answered and closed (HTTP/1.1 with "Connection: close").
//
// Idle or slow clients cannot starve the others: the request head must arrive within
// kHeadDeadline (in all, however it trickles in), one source address holds at most
// kMaxPerAddress connections (more are closed at once), and while every slot is taken
// new connections wait in the listen queue rather than being refused.
//
// Thread safety: Stop and LocalAddr may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "shared/base/error.h"
#include "shared/base/ip.h"
#include "shared/net/tcp.h"

namespace veyra::server {

// What the service answers for one request head (the bytes up to the blank line): the
// whole HTTP response. GET /version (a query is ignored) gives 200 with the JSON body;
// another path 404; another method 405; a malformed head 400.
std::string VersionResponse(std::string_view requestHead, std::string_view version);

class VersionService {
 public:
  static constexpr int kMaxConnections = 32;
  static constexpr size_t kMaxRequestHead = 8192;
  static constexpr int kMaxPerAddress = 4;
  static constexpr std::chrono::milliseconds kHeadDeadline{2000};

  // Listens on host:port over TCP (port 0: the system chooses).
  static Result<std::unique_ptr<VersionService>> Start(const IP& host, uint16_t port,
                                                       std::string version);
  ~VersionService();
  // Stops accepting, ends the connections in progress and waits for every thread.
  void Stop();
  UDPAddr LocalAddr() const { return local_; }

 private:
  VersionService(std::unique_ptr<net::tcp::Listener> listener, UDPAddr local, std::string version);
  void acceptLoop();
  void serve(net::tcp::Conn& conn);
  // Waits until a slot is free (true) or the service stops (false).
  bool waitForSlot();
  // Takes a connection into a slot, or false when its address already holds all of its.
  bool admit(net::tcp::Conn* conn, const std::string& key);
  // Closes a served connection and frees its slot.
  void release(std::unique_ptr<net::tcp::Conn> conn, const std::string& key);

  const std::unique_ptr<net::tcp::Listener> listener_;
  const UDPAddr local_;
  const std::string version_;
  std::atomic<bool> stopped_{false};
  std::thread acceptThread_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::set<net::tcp::Conn*> active_;       // connections being served
  std::map<std::string, int> perAddress_;  // connections being served, by peer address
};

}  // namespace veyra::server
