// The server's KCP sessions on a fixed set of worker threads (srv-worker), instead of
// threads per session.
//
// Each worker has its own UDP socket on the listen address (SO_REUSEPORT: the system
// hands every peer's datagrams to one of the sockets, always the same one), reads it
// with recvmmsg, routes datagrams by (peer address, conv) to its sessions, runs their
// KCP input and hands the stream bytes that became readable to the session's handler
// on the same thread, with no further hand-off; the ACKs of that input leave after the
// handler ran, so a reply the handler wrote to the same session carries them. A timer
// wheel per worker runs each session's KCP update at the time KCP asks for (the next
// resend, probe or interval flush), and not at all while nothing is in flight: a worker
// whose sessions are idle sleeps until a datagram comes or a writer on another thread
// gives one of its sessions something to send. What a session sends leaves through
// sendmmsg on the thread that produced it (the worker, or whoever wrote to the session).
//
// A datagram of an unknown (address, conv) costs nothing until the admit callback has
// accepted it: only then does a session get its KCP state, and its FEC encoder is made
// when it first sends. The datagrams a session produces are staged in a buffer of the
// producing thread, not of the session.
//
// Thread safety: Conn::Write and Conn::Close may be called from any thread; a
// session's handler runs on its worker only, one call at a time. Lock order: a
// worker's table lock, then a session's lock; nobody holds a session lock while
// calling a handler.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/ip.h"
#include "shared/base/sync.h"
#include "shared/kcp/profile.h"
#include "shared/kcp/session_core.h"
#include "shared/kcp/stats.h"
#include "shared/net/net.h"

namespace veyra::server {

class Worker;
struct Backlog;
struct Outbox;

// Receives one session's events, on the session's worker.
class ConnHandler {
 public:
  virtual ~ConnHandler() = default;
  // Stream bytes that became readable, in order.
  virtual void OnData(std::span<const uint8_t> bytes) = 0;
};

// One server-side KCP session.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // The tunnel's KCP profile unless changed (tests shrink the window).
  struct Settings {
    int data_shards = kcp::kTunnelProfile.dataShards;
    int parity_shards = kcp::kTunnelProfile.parityShards;
    int snd_wnd = kcp::kTunnelProfile.windowSegments;
    // What a peer may have in flight to the server: the segments held for reassembly
    // behind a lost one (each about 1.5 KiB) stay within it, whatever the peer sends.
    // Game traffic needs a fraction of it.
    int rcv_wnd = 128;
    int mtu = kcp::kTunnelProfile.mtu;
    // Data writes (Traffic::kData) are refused while a session holds this many segments
    // (queued or not yet acknowledged): a peer that stops reading costs the server at
    // most this much, and a game packet older than that is of no use anyway. Control
    // messages may use the whole send window.
    int data_backlog = 128;
    // The same for all sessions of the set together (each segment takes about 1.5 KiB).
    int64_t total_backlog = 65536;
  };
  // What a write carries: data is dropped when the backlog is full, control is not.
  enum class Traffic { kControl, kData };
  Conn(Worker* worker, uint32_t conv, const net::SockAddr& remote, const Settings& settings);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Queues the bytes as one write and flushes them. While the send window is full it
  // waits until `deadline` (its own: concurrent writers never share one), then fails
  // with kcp::ErrTimeout(); a deadline already past never waits. Fails at once once
  // closed or after a send failure, and for data while the session's backlog or the
  // set's is full (ErrBacklogFull(), counted; nothing queued). Workers pass a past
  // deadline: they never wait.
  Status Write(std::span<const uint8_t> bytes, Clock::time_point deadline,
               Traffic traffic = Traffic::kControl);
  // Makes the last flush and leaves the worker: later datagrams of the same address
  // and conv count as a new session. Nothing tells the peer. Repeating it does nothing.
  void Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  uint32_t Conv() const { return conv_; }
  const UDPAddr& Remote() const { return remote_; }
  const net::SockAddr& RemoteSockAddr() const { return remote_sa_; }
  kcp::SessionStats Stats() const;

 private:
  friend class Worker;
  friend class SessionWorkers;

  // Where the KCP layer puts the datagrams it produces: a staging buffer of the calling
  // thread, claimed by this session for one locked section (which always drains it).
  class OutQueue final : public kcp::DatagramQueue {
   public:
    explicit OutQueue(const Conn* owner) : owner_(owner) {}
    uint8_t* Acquire() override;
    void Commit(size_t len) override;

   private:
    const Conn* const owner_;
  };

  // Worker side: one batch of datagrams; appends the bytes that became readable to rx.
  // The flush the input asks for (its ACKs) waits for Settle.
  void Input(std::span<const net::RecvSlot> slots, std::vector<uint8_t>* rx);
  // Worker side, after the handler saw what Input read: the flush of that input (unless
  // a reply already carried it). Returns the time of an update to schedule, if any.
  std::optional<uint32_t> Settle();
  // Worker side: the KCP update of the wheel entry for `at`; nothing when the entry was
  // superseded. Returns the time of the next update to schedule, if any.
  std::optional<uint32_t> Update(uint32_t now_ms, uint32_t at);
  // Whether KCP needs an update earlier than the one scheduled (or any, when none is);
  // records it as scheduled. Under mu_.
  std::optional<uint32_t> WantUpdateLocked(uint32_t now_ms);
  // Frames and sends what the KCP layer queued. Under mu_.
  void DrainLocked();
  // Brings the set's backlog count up to date with this session's. Under mu_.
  void AccountLocked();
  // Worker side: sends what the thread's outbox holds, for whichever sessions.
  static void SendOutbox();

  Worker* const worker_;
  const uint32_t conv_;
  const net::SockAddr remote_sa_;
  const UDPAddr remote_;
  const int data_shards_, parity_shards_;
  kcp::SessionCounters counters_;

  mutable std::mutex mu_;
  OutQueue out_{this};
  kcp::SessionCore core_;
  std::optional<kcp::TxFramer> framer_;  // made at the first send
  std::optional<Error> send_error_;
  // The update the worker's wheel holds for this session (a later entry is stale).
  bool has_due_ = false;
  uint32_t due_ = 0;
  int64_t accounted_ = 0;  // this session's share of the set's backlog count
  int write_waiters_ = 0;
  std::condition_variable write_cv_;
  std::atomic<bool> closed_{false};

  // Set on the worker before the first datagram is delivered; held weakly (the handler
  // usually owns the session).
  std::weak_ptr<ConnHandler> handler_;
};

// A data write refused because the backlog is full.
const Error& ErrBacklogFull();

struct WorkerStats {
  uint64_t datagrams_in = 0;
  uint64_t sessions_created = 0;
  uint64_t drop_short = 0;       // too short or truncated
  uint64_t drop_unroutable = 0;  // parity or malformed data of no known session, OOB
  uint64_t drop_refused = 0;     // the admit callback said no
  uint64_t updates = 0;          // KCP updates run by the timer wheels
  uint64_t wakeups = 0;          // times a worker woke from waiting
  uint64_t drop_backlog = 0;     // data writes refused for a full backlog
  int64_t backlog = 0;           // segments queued or unacknowledged, all sessions
  int64_t backlog_peak = 0;      // the most there ever were
};

class SessionWorkers {
 public:
  struct Callbacks {
    // A well-formed datagram from an unknown (address, conv): whether to make a session
    // for it. Runs on a worker for every such datagram: keep it cheap.
    std::function<bool(const UDPAddr& from, uint32_t conv, std::span<const uint8_t> datagram)>
        admit;
    // The new session's handler (before its first datagram is delivered). nullptr
    // closes the session at once.
    std::function<std::shared_ptr<ConnHandler>(const std::shared_ptr<Conn>&)> attach;
  };

  // Opens `workers` sockets on addr ("host:port", ":0": one port chosen for all) and
  // starts a thread for each. workers <= 0: one per core, at least 2.
  static Result<std::unique_ptr<SessionWorkers>> Start(std::string_view addr, int workers,
                                                       Conn::Settings settings,
                                                       Callbacks callbacks);
  // Stops (see Stop).
  ~SessionWorkers();
  SessionWorkers(const SessionWorkers&) = delete;
  SessionWorkers& operator=(const SessionWorkers&) = delete;

  // Closes every session still open, stops the workers and waits for them. Repeating
  // it does nothing.
  void Stop();

  // On a worker thread: sends now the datagrams its turn has produced so far (an answer
  // that should not wait for the rest of the turn). Elsewhere nothing: other threads'
  // datagrams leave at once anyway.
  static void SendNow();

  UDPAddr LocalAddr() const { return local_; }
  size_t WorkerCount() const { return workers_.size(); }
  // Sessions currently routed to.
  size_t SessionCount() const;
  WorkerStats Stats() const;

 private:
  SessionWorkers() = default;
  UDPAddr local_;
  std::unique_ptr<Callbacks> callbacks_;
  std::unique_ptr<Backlog> backlog_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<bool> stopped_{false};
};

}  // namespace veyra::server
