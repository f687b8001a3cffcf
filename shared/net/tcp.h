// TCP listeners and connections for the small services around the tunnel: the
// single-instance guard (loopback, "SHOW") and the server's version service (HTTP). A
// listener waits for connections on one thread and can be woken from any other; a
// connection reads with a deadline. Error texts follow the usual "op tcp local->remote:
// reason" form, so a log line says which end failed and why ("read tcp
// 127.0.0.1:45921->127.0.0.1:50312: i/o timeout"); a clean end of stream before any byte
// is ErrEOF().
//
// Binding: a second Listen on an address that a listening socket holds fails. Windows
// needs SO_EXCLUSIVEADDRUSE for that (otherwise another program could bind the same
// address with SO_REUSEADDR); Linux never shares a listening address, and SO_REUSEADDR is
// set there so that connections left in TIME_WAIT by a process that has ended do not
// refuse the next one.
//
// Ownership: each object owns its socket and closes it when destroyed.
// Thread safety: Listener::Accept runs on one thread while Shutdown may come from any
// other. A Conn is read and written by one thread at a time; its Shutdown may come from
// any other thread while the Conn lives.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "shared/base/error.h"
#include "shared/base/ip.h"

namespace veyra::net::tcp {

using Clock = std::chrono::steady_clock;

class Conn {
 public:
  virtual ~Conn() = default;
  // One read of at most buf.size() bytes, waiting until deadline at the latest.
  // Errors: ErrEOF() (peer closed or Shutdown, nothing read), "read tcp ...: i/o timeout",
  // others.
  virtual Result<size_t> Read(std::span<uint8_t> buf, Clock::time_point deadline) = 0;
  // Writes all of data; blocks at most the write time-out (none by default) on each
  // send ("write tcp ...: i/o timeout").
  virtual Status Write(std::span<const uint8_t> data) = 0;
  virtual void SetWriteTimeout(std::chrono::milliseconds timeout) = 0;
  // Ends the sending direction: the peer reads end of stream, this end can still read.
  virtual void CloseWrite() = 0;
  // Ends both directions: a Read or Write in progress on another thread returns.
  virtual void Shutdown() = 0;
  // "127.0.0.1:45921" of this end and of the peer.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // The peer's address (an IPv4-mapped one in its 4-byte form).
  virtual IP RemoteIP() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection. After Shutdown: ErrClosedConn().
  virtual Result<std::unique_ptr<Conn>> Accept() = 0;
  // Wakes a waiting Accept and makes every later one fail. Any thread; idempotent.
  virtual void Shutdown() = 0;
  // The bound port (the chosen one when 0 was asked for).
  virtual uint16_t Port() const = 0;
};

// Listens on local (an empty IP: every IPv4 address; port 0: the system chooses).
// backlog: queue length handed to the system (tests use a tiny one to make a holder that
// does not take connections up). Error: "listen tcp 127.0.0.1:45921: bind: <reason>".
Result<std::unique_ptr<Listener>> Listen(const UDPAddr& local, int backlog = 128);
// As above for an address literal ("127.0.0.1", "::1"; "" for every IPv4 address).
Result<std::unique_ptr<Listener>> Listen(const std::string& host, uint16_t port, int backlog = 128);

// Connects to host:port (an address literal), giving up after timeout
// ("dial tcp 127.0.0.1:45921: i/o timeout").
Result<std::unique_ptr<Conn>> Dial(const std::string& host, uint16_t port,
                                   std::chrono::milliseconds timeout);
Result<std::unique_ptr<Conn>> Dial(const UDPAddr& to, std::chrono::milliseconds timeout);

}  // namespace veyra::net::tcp
