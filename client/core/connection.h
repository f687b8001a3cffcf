// VeyraConnection: one KCP session between dialling and closing. It reads frames from the
// session and hands each message to a callback: TunnelData straight on the transport's
// receive thread when nothing is waiting before it, everything else (and data queued
// behind it) on a thread of its own (conn-read). It writes
// messages with a short deadline, counts payload bytes both ways and closes exactly once.
//
// Ownership: made by VeyraConnection::New (always a shared_ptr). The connection owns its
// session and closes it. While the read loop runs it holds a reference to its connection,
// so the object lives at least until its session is closed and the loop has ended; the
// client keeps the latest connection after it closed, for its address and counters.
//
// Thread safety: every member may be called from any thread. WritePacket may run on
// several threads at once (the session keeps every write whole). Close may be called from
// any thread, also from the read loop itself through the callback; it does its work once.
// The assigned address and subnet are guarded by a lock of their own. The callback runs
// one message at a time, in stream order, under the connection's reader lock: TunnelData
// may run on the session's receive thread (it must not block there nor close anything),
// every other type runs on the read-loop thread. It must not wait for the read loop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "client/core/stats.h"
#include "shared/base/error.h"
#include "shared/base/ip.h"
#include "shared/base/sync.h"
#include "shared/kcp/session.h"
#include "shared/protocol/codec.h"

namespace veyra::core {

// Every writer gives its write this long to find room in the send window.
inline constexpr std::chrono::milliseconds kWriteDeadline{50};

class VeyraConnection final : public Stats, public std::enable_shared_from_this<VeyraConnection> {
 public:
  // Receives every message read (which it then owns) and the connection it came from.
  using TrafficCallback = std::function<void(VeyraConnection& from, protocol::Packet&& packet)>;

  // A connection over session, open (connected) from the start. updateCallBack goes to
  // its Stats; callback may be empty (messages are then dropped).
  static std::shared_ptr<VeyraConnection> New(std::shared_ptr<kcp::UDPSession> session,
                                              std::function<void()> updateCallBack,
                                              TrafficCallback callback);
  // Closes the connection and waits for its read loop (unless called on that loop).
  ~VeyraConnection();
  VeyraConnection(const VeyraConnection&) = delete;
  VeyraConnection& operator=(const VeyraConnection&) = delete;

  // Starts the read loop on a new thread; once per connection (later calls do nothing).
  void StartReadLoop();
  // Waits until the read loop has ended (close the connection first). Does nothing when
  // it never started or when called on the read loop itself.
  void JoinReadLoop();
  // One frame, one session write, with a 50 ms deadline. On a closed connection
  // ErrClosedConn() ("use of closed network connection") and nothing is written. A full
  // send window past the deadline gives the session's "timeout". On success the payload
  // length (before compression) is added to the sent counter.
  Status WritePacket(const protocol::Packet& packet);
  // Several frames, written one by one like WritePacket but sent together after the
  // last (one send for the burst). Stops at the first that fails and returns its error;
  // the ones before it are written and counted.
  Status WritePackets(std::span<const protocol::Packet> packets);
  // Marks the connection closed, logs "[CONN] Closing connection.", wakes everything
  // waiting on CloseChan() and closes the session. Only the first call does anything;
  // every call returns none.
  Status Close();
  bool Connected() const { return connected_.load(std::memory_order_acquire); }

  // Closed by Close(); nothing is ever offered on it.
  Signal& CloseChan() { return closeChan_; }
  // Closed when the server's first Accept has been handled. It latches, so a handshake
  // that starts waiting a moment after the Accept arrived still sees it.
  Signal& HandshakeChan() { return handshakeChan_; }

  // The address and subnet the server assigned (the Accept handler sets them).
  void SetAssigned(const IP& address, const std::optional<IPNet>& cidr);
  // Empty until an Accept was handled.
  IP IPAddress() const;
  std::optional<IPNet> CIDR() const;
  // Both at once, from the same Accept (a later Accept may land between two reads).
  struct Assignment {
    IP address;
    std::optional<IPNet> cidr;
  };
  Assignment Assigned() const;

  // The transport's counters (retransmissions, FEC rebuilds ...).
  kcp::SessionStats TransportStats() const { return session_->Stats(); }

  VeyraConnection(std::shared_ptr<kcp::UDPSession> session, std::function<void()> updateCallBack,
                  TrafficCallback callback);  // use New

 private:
  void readLoop();
  // The session's receive thread after it made data readable.
  void onReadable();
  enum class Pump { kDrained, kHandOver, kEnd };
  // Reads what the session has and handles every whole frame; rxMu_ held. dataOnly
  // (the receive thread) stops at the first frame that is not well-formed TunnelData
  // and leaves it, and what follows, to the read loop (kHandOver). kEnd: the stream
  // ended or broke; rxError_ says why.
  Pump pumpFrames(bool dataOnly);

  const std::shared_ptr<kcp::UDPSession> session_;
  std::atomic<bool> connected_{true};
  mutable std::mutex addrMu_;
  std::optional<IPNet> cidr_;
  IP ipAddress_;
  Signal closeChan_;
  Signal handshakeChan_;
  const TrafficCallback TrafficCallback_;
  // The reader lock: whoever holds it reads the session and runs the callback.
  std::mutex rxMu_;
  std::vector<uint8_t> rx_;  // storage; bytes [rxOff_, rxLen_) are read and not yet handled
  size_t rxLen_ = 0;
  size_t rxOff_ = 0;
  Error rxError_ = ErrEOF();
  std::atomic<bool> started_{false};
  std::mutex threadMu_;  // guards readThread_
  std::thread readThread_;
};

}  // namespace veyra::core
