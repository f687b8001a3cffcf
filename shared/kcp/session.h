// A KCP session over UDP with Reed-Solomon FEC: the byte stream the tunnel protocol
// runs on. DialWithOptions makes a client session with a socket of its own; a Listener
// (listener.h) makes server-side sessions that share its socket.
//
// Threads: a client session has a receive thread (kcp-recv); every session has a send
// thread (kcp-send) fed by a 2048-datagram queue; one update timer thread (kcp-timer)
// serves all sessions of the process, each only when its KCP needs an update (nothing
// in flight: no update at all). Writers, and the receive thread for its ACKs, send
// their datagrams themselves when the send thread is idle, which saves a thread
// hand-off per message; ordering is kept because the queue is drained by one thread at
// a time, always from its head.
//
// Ownership: sessions are shared (std::shared_ptr); the object lives on after Close for
// its counters and addresses. Destroying a session that was not closed closes it.
//
// Thread safety: every member function may be called from any thread. Read, Write,
// Close, the setters, the timer and the receive path serialise on one lock per session;
// no lock is held across a socket call. Concurrent writers never interleave the bytes
// of one Write.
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
#include <thread>

#include "shared/base/error.h"
#include "shared/base/ip.h"
#include "shared/base/stream.h"
#include "shared/base/sync.h"
#include "shared/kcp/reply_watch.h"
#include "shared/kcp/session_core.h"
#include "shared/kcp/stats.h"
#include "shared/net/net.h"

namespace veyra::kcp {

struct ListenerState;
class TxQueue;

class UDPSession final : public ByteStream {
 public:
  ~UDPSession() override;
  UDPSession(const UDPSession&) = delete;
  UDPSession& operator=(const UDPSession&) = delete;

  // Bytes of at most one message. Blocks until data is there, the session is closed
  // (ErrClosedSession() once nothing is left) or the socket failed (its error).
  Result<size_t> Read(std::span<uint8_t> buf) override;
  // Read without waiting: ErrWouldBlock() when nothing is there (yet).
  Result<size_t> TryRead(std::span<uint8_t> buf);
  // Waits until a Read would not block (data, close, failure) or WakeReader was called.
  void WaitReadable();
  // Wakes one WaitReadable; kept for the next one when nobody waits.
  void WakeReader();
  // A receive thread that made data readable calls hook on its own thread (no session
  // lock held) before it sends that batch's ACKs, and wakes blocked readers only for
  // what is still readable afterwards: the hook may take the data itself (TryRead)
  // and save the reader's wake-up, and a reply it provokes leaves with the ACK. The
  // hook must not block for long nor close the session. Empty: none.
  void SetReadableHook(std::function<void()> hook);
  // Queues the whole buffer at once and flushes it (write delay off). Blocks only while
  // the send window is full, until the write deadline: then ErrTimeout() ("timeout")
  // and nothing was queued. Fails at once on a closed session or after a send failure.
  Result<size_t> Write(std::span<const uint8_t> buf) override;
  // Write without the flush: for a writer with several messages at hand, which calls
  // Flush after the last one so that they leave together (one send for the lot). Only
  // a full send window flushes on its own.
  Result<size_t> WriteHeld(std::span<const uint8_t> buf);
  // Sends what the writes held, now.
  void Flush();
  // Absolute deadline for Writes that wait; time_point{} for none.
  void SetWriteDeadline(Clock::time_point t);

  // Settings, applied by the client right after dialling in this order.
  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  void SetWindowSize(int snd, int rcv);
  // Largest UDP payload; false (and unchanged) outside 50..1500.
  bool SetMtu(int mtu);
  void SetACKNoDelay(bool on);
  void SetWriteDelay(bool on);
  // Socket buffer sizes (the listener's shared socket for server-side sessions).
  Status SetReadBuffer(int bytes);
  Status SetWriteBuffer(int bytes);

  // Marks the session closed (blocked Reads and Writes wake), sends one last flush and
  // releases the socket (a server-side session leaves its listener). Nothing goes on
  // the wire to tell the peer. A second call returns ErrClosedSession().
  Status Close();

  SessionStats Stats() const;
  // Datagram buffers the send queue holds, queued or spare.
  size_t SendBuffers() const;
  // The socket the session sends through (tests inject send failures into it).
  net::UdpSocket& SocketForTest() { return *socket_; }
  UDPAddr RemoteAddr() const { return remote_; }
  Result<UDPAddr> LocalAddr() const;
  uint32_t GetConv() const { return conv_; }

  // Internal: what the factories pass; use DialWithOptions or a Listener.
  struct Setup {
    uint32_t conv = 0;
    int data_shards = 0;
    int parity_shards = 0;
    std::shared_ptr<net::UdpSocket> socket;
    bool own_socket = false;  // client: the session reads it and closes it
    UDPAddr remote;
    net::SockAddr remote_sa;
    std::weak_ptr<ListenerState> listener;
  };
  struct Key {};  // restricts construction to this module
  UDPSession(Key, Setup setup);

  // Internal (listener and receive thread): one batch of received datagrams.
  void Deliver(std::span<const net::RecvSlot> slots);
  // Internal (listener): stores a receive failure of the shared socket.
  void NotifyReadError(const Error& e);
  // Internal (timer): one update; returns when the next one is due.
  Clock::time_point OnTimer(Clock::time_point now);
  // Internal (timer): the deadline the session last gave the timer (kNever: none).
  Clock::time_point TimerDeadline() const;

 private:
  friend Result<std::shared_ptr<UDPSession>> DialWithOptions(std::string_view, int, int);
  friend class TxQueue;

  void StartReceiver();
  void RecvLoop();
  void SendLoop();
  // After producing datagrams (outside the lock): send them now on this thread when
  // allowed and the send thread sleeps, else hand them to the send thread.
  void Kick(bool direct);
  Result<size_t> write(std::span<const uint8_t> buf, bool flush);
  void WakeSender();
  bool TryLockDrain();
  void UnlockDrain();
  // Sends up to max_batches batches from the queue's head; the drain lock is held.
  void DrainLocked(size_t max_batches);
  void NotifyAfterChange(bool readable, bool writable);
  // After a change under mu_: the time the next update is needed, when that is earlier
  // than the timer's deadline for this session (which it then becomes); else nullopt.
  // The caller passes it to the timer after letting go of mu_.
  std::optional<Clock::time_point> EarlierUpdateLocked(Clock::time_point now);
  // After input under mu_: true when KCP needs no update any more (everything it sent
  // was acknowledged) while the timer still holds a deadline, which is then dropped;
  // the caller tells the timer (Refresh) after letting go of mu_, so that it does not
  // wake for nothing. Only where moving the timer costs it no wake-up.
  bool DropIdleDeadlineLocked(Clock::time_point now);
  Clock::time_point NextUpdateLocked(Clock::time_point now) const;
  void Reschedule(std::optional<Clock::time_point> at);
  // How long a Read that found nothing may spin before it sleeps, from how long recent
  // Reads waited (0: do not spin). Under mu_.
  Clock::duration ReadSpinBudget() const;
  void RecordReadWait(Clock::duration waited);
  Status CloseInternal();

  const uint32_t conv_;
  const UDPAddr remote_;
  const net::SockAddr remote_sa_;
  const bool own_socket_;
  std::shared_ptr<net::UdpSocket> socket_;
  std::weak_ptr<ListenerState> listener_;
  SessionCounters counters_;

  // The session lock and what it guards.
  mutable std::mutex mu_;
  std::unique_ptr<TxQueue> txq_;  // producer side under mu_
  SessionCore core_;
  Clock::time_point write_deadline_{};
  int read_waiters_ = 0;
  // Moving average of how long Reads waited for data (ns); drives ReadSpinBudget.
  int64_t read_wait_avg_ns_ = INT64_MAX / 8;
  int write_waiters_ = 0;
  bool reader_poked_ = false;  // WakeReader with nobody waiting yet
  // The timer's deadline for this session, as far as the session knows (kNever: none).
  Clock::time_point timer_at_;
  std::shared_ptr<const std::function<void()>> readable_hook_;
  // The receive thread runs the readable hook (set and cleared under mu_; the hook's
  // reads then leave the timer to the receive path).
  bool in_hook_ = false;
  std::condition_variable read_cv_;
  std::condition_variable write_cv_;

  std::atomic<bool> close_called_{false};
  // Set (under mu_) when data became readable or the session ended; cleared by a Read
  // that finds nothing. A spinning reader watches it without the lock.
  std::atomic<bool> read_hint_{false};
  uint64_t timer_id_ = 0;

  // Send side: whoever holds the drain lock owns the framer, the batch and the queue's
  // consumer end.
  std::atomic<bool> drain_busy_{false};
  // The first send failure, stored by whoever drains (who must not wait for mu_: a
  // producer may hold it while it waits for room in the queue).
  std::atomic<bool> has_send_error_{false};
  std::mutex send_error_mu_;
  std::optional<Error> send_error_;
  std::atomic<bool> sender_sleeping_{false};
  TxFramer framer_;
  TxBatch batch_;
  std::mutex park_mu_;
  std::condition_variable park_cv_;
  bool park_signal_ = false;
  bool stop_sender_ = false;
  std::thread send_thread_;
  // Client sessions (own socket and receive thread): writers tell the receive thread
  // when an answer is due. Set before the receive thread starts.
  std::unique_ptr<ReplyWatch> reply_watch_;
  std::thread recv_thread_;
};

// Dials host:port (resolved as UDP): an IPv4 socket for an IPv4 (or IPv4-mapped)
// address, a dual-stack one otherwise; a random conversation id from the system's
// secure source; FEC with the given group shape (0 shards: bare KCP).
Result<std::shared_ptr<UDPSession>> DialWithOptions(std::string_view host_port, int data_shards,
                                                    int parity_shards);

}  // namespace veyra::kcp
