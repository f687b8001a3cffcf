// A small TCP layer for the single-instance guard: one listening socket on a loopback
// address, a dial with a connect time-out, and connections read with a deadline. Error
// texts follow the usual "op tcp local->remote: reason" form, so a log line says which
// end failed and why ("read tcp 127.0.0.1:45921->127.0.0.1:50312: i/o timeout"); a clean
// end of stream before any byte is ErrEOF().
//
// Exclusive binding: a second Listen on an address that a listening socket holds fails
// (SO_EXCLUSIVEADDRUSE on Windows; on Linux a listening socket is never shared, even with
// SO_REUSEADDR, which is set so that connections left in TIME_WAIT by an instance that
// has ended do not refuse the next one).
//
// Ownership: each object owns its socket and closes it when destroyed.
// Thread safety: Listener::Accept runs on one thread while Shutdown may come from any
// other; a Conn is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "shared/base/error.h"

namespace veyra::app::tcp {

using Clock = std::chrono::steady_clock;

class Conn {
 public:
  virtual ~Conn() = default;
  // One read of at most buf.size() bytes, waiting until deadline at the latest.
  // Errors: ErrEOF() (peer closed, nothing read), "read tcp ...: i/o timeout", others.
  virtual Result<size_t> Read(std::span<uint8_t> buf, Clock::time_point deadline) = 0;
  // Writes all of data (blocking).
  virtual Status Write(std::span<const uint8_t> data) = 0;
  // Ends the sending direction: the peer reads end of stream, this end can still read.
  virtual void CloseWrite() = 0;
  // "127.0.0.1:45921" of this end and of the peer.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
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

// Listens on an IPv4 address ("127.0.0.1") and port (0: the system chooses). backlog:
// queue length handed to the system (tests use a tiny one to make a holder that does not
// take connections up). Error: "listen tcp 127.0.0.1:45921: bind: <reason>".
Result<std::unique_ptr<Listener>> Listen(const std::string& host, uint16_t port, int backlog = 128);

// Connects to host:port, giving up after timeout ("dial tcp 127.0.0.1:45921: i/o timeout").
Result<std::unique_ptr<Conn>> Dial(const std::string& host, uint16_t port,
                                   std::chrono::milliseconds timeout);

}  // namespace veyra::app::tcp
