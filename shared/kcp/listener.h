// The server side of KCP sessions: one UDP socket and one receive thread (kcp-listen)
// for every peer. Datagrams are routed to sessions by the peer's address and the
// conversation id of their first segment; parity datagrams (which carry no conv) go to
// the session of their address that sent the latest data datagram. An unknown
// (address, conv) whose first segment is well formed makes a new session, which
// Accept hands out (at most 128 wait to be accepted; beyond that new peers are
// dropped until Accept catches up).
//
// Server-side sessions are UDPSession objects like the client's; they share the
// listener's socket and receive thread and have a send thread each. Closing one
// removes it from the listener; later datagrams of the same address and conv then make
// a new session, as they would for a peer that comes back.
//
// Thread safety: every member function may be called from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "shared/base/error.h"
#include "shared/base/ip.h"
#include "shared/kcp/session.h"

namespace veyra::kcp {

struct ListenerStats {
  uint64_t datagrams_in = 0;
  uint64_t sessions_created = 0;
  uint64_t drop_short = 0;         // too short to route
  uint64_t drop_oversize = 0;      // longer than the receive buffer
  uint64_t drop_unroutable = 0;    // parity or malformed data of no known session
  uint64_t drop_backlog_full = 0;  // new peers while 128 sessions wait for Accept
  uint64_t drop_oob = 0;
};

class Listener {
 public:
  // Listens on addr ("host:port", "[::]:7000", ":0") with FEC groups of
  // data_shards + parity_shards for the sessions it makes. The socket gets 4 MiB
  // buffers where the system allows.
  static Result<std::unique_ptr<Listener>> ListenWithOptions(std::string_view addr, int data_shards,
                                                             int parity_shards);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next new session; blocks until one comes. After Close (also one that happens
  // while waiting) ErrClosedSession(); after a socket failure, that error.
  Result<std::shared_ptr<UDPSession>> Accept();
  // Stops listening: wakes Accept, closes every session the listener still holds
  // (accepted or not) and releases the socket. A second call returns ErrClosedSession().
  Status Close();
  UDPAddr LocalAddr() const;
  Status SetReadBuffer(int bytes);
  Status SetWriteBuffer(int bytes);
  // Sessions currently routed to (accepted or waiting), and the listener's counters.
  size_t SessionCount() const;
  ListenerStats Stats() const;

 private:
  explicit Listener(std::shared_ptr<ListenerState> st);
  std::shared_ptr<ListenerState> st_;
};

}  // namespace veyra::kcp
