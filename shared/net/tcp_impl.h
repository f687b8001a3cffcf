// What the connections and listeners of both systems share: the addresses of their ends
// and the texts of their errors. Each system's file adds the socket calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "shared/net/net.h"
#include "shared/net/tcp.h"

namespace veyra::net::tcp::detail {

class ConnBase : public Conn {
 public:
  // Reads both ends' addresses from the connected socket.
  explicit ConnBase(uintptr_t handle);

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  IP RemoteIP() const override { return remoteIP_; }

 protected:
  // "read tcp 127.0.0.1:45921->127.0.0.1:50312: i/o timeout"
  Error opError(std::string_view op, std::string_view why) const;

 private:
  const std::string local_;
  const std::string remote_;
  const IP remoteIP_;
};

class ListenerBase : public Listener {
 public:
  // Reads the bound address from the listening socket.
  explicit ListenerBase(uintptr_t handle);

  uint16_t Port() const override { return port_; }

 protected:
  // "accept tcp 127.0.0.1:45921: <why>"
  Error acceptError(std::string_view why) const;
  // True once Shutdown has begun; markShut returns whether it had already.
  bool shut() const { return shut_.load(); }
  bool markShut() { return shut_.exchange(true); }

 private:
  uint16_t port_ = 0;
  std::string addr_;
  std::atomic<bool> shut_{false};
};

// Each system's file: a listening socket bound to sa, and a connection to sa. Errors
// name the step that failed ("bind: <reason>", "i/o timeout"); the callers add the
// address.
Result<std::unique_ptr<Listener>> ListenOn(const SockAddr& sa, int backlog);
Result<std::unique_ptr<Conn>> DialTo(const SockAddr& sa, std::chrono::milliseconds timeout);

}  // namespace veyra::net::tcp::detail
