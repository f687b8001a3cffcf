// VeyraClient: the tunnel session as the rest of the client sees it. Connect makes up to
// three attempts to open a KCP session to the tunnel server, each with a handshake that the
// server must answer with an Accept within five seconds; on Accept it brings up the virtual
// adapter with the assigned address and starts the outgoing packet pump (tun-pump) and the
// liveness monitor (monitor), which pings every five seconds and closes the client after
// more than twenty seconds without a Pong. Every received message is dispatched on the
// connection's read loop (conn-read). Close tears the connection and the adapter down.
//
// Ownership: one client per process, made at start-up with the root context and a tunnel
// factory. The client owns its latest connection (kept after it closes, for its address and
// counters), its tunnel and the pump and monitor threads. It must be destroyed on a thread
// of its own caller (never on a thread it started) and only after Connect has returned;
// destruction ends the session and waits for the client's threads.
//
// Thread safety: Connect runs on the connection controller's thread, one call at a time.
// Close, IsConnected, GetIP, CurrentConnection and SetUpdateCallback may be called from
// any thread at any time, also while Connect runs. The current connection and tunnel are
// published under one lock with a version counter, so a reader never sees a half-made
// object, and whoever takes the tunnel out of the client closes it, so it is closed at most
// once however many threads close the client. The pump holds its own reference to the
// tunnel while it reads from it, so it never reads from a released tunnel.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client/core/connection.h"
#include "client/core/tunnel_factory.h"
#include "shared/base/error.h"
#include "shared/base/ip.h"
#include "shared/base/sync.h"
#include "shared/base/thread.h"
#include "shared/protocol/codec.h"

namespace veyra::core {

// Fixed values of the session.
inline constexpr int kConnectAttempts = 3;
inline constexpr std::chrono::milliseconds kAttemptInterval{500};
inline constexpr std::chrono::milliseconds kDialPause{100};
inline constexpr std::chrono::seconds kHandshakeTimeout{5};
inline constexpr std::chrono::seconds kPingInterval{5};
inline constexpr std::chrono::seconds kLivenessLimit{20};
inline constexpr int64_t kPingFloorNanos = 1000;
// Largest IP packet the pump sends, and its read buffer.
inline constexpr size_t kMaxTunnelPacket = 1350;
inline constexpr size_t kPumpBufferSize = 1606;
// Socket buffers of the session (the KCP settings: shared/kcp/profile.h).
inline constexpr int kSocketBuffer = 4'194'304;

// "connection closed during handshake".
const Error& ErrClosedDuringHandshake();

// The subnet of an assigned address and mask as the session stores it: the network
// address (address AND mask when both have the same length; a 4-byte address with a
// 16-byte mask whose first 12 bytes are 0xFF uses the mask's last 4 bytes; an IPv4-mapped
// 16-byte address with a 4-byte mask uses its last 4 bytes; otherwise empty) and the mask.
IPNet assignedSubnet(std::span<const uint8_t> address, std::span<const uint8_t> mask);

class VeyraClient {
 public:
  // ctx: the root context, parent of every wait of the session. newTunnel: brings up the
  // adapter after an Accept.
  VeyraClient(ContextPtr ctx, TunnelFactory newTunnel);
  ~VeyraClient();
  VeyraClient(const VeyraClient&) = delete;
  VeyraClient& operator=(const VeyraClient&) = delete;

  // Up to three attempts; none on success. Errors: the root context's ("context
  // canceled") when it ends while waiting for an attempt, constant::
  // ErrSessionRetriesExhausted() when all attempts failed (their causes are in the WARN
  // lines).
  Status Connect(const UDPAddr& server);
  // Closes the connection (kept for its address and counters) and the tunnel, if any.
  // Always none.
  Status Close();
  bool IsConnected() const;
  // The current connection's assigned address, or "N/A".
  std::string GetIP() const;
  // Given to the Stats of every connection made afterwards: called once a connection is
  // up (with its address), on every ping and Pong, and when a connected session ends.
  void SetUpdateCallback(std::function<void()> callback);

  // The latest connection (open or closed), or null before the first attempt.
  std::shared_ptr<VeyraConnection> CurrentConnection() const;
  // The current tunnel, or null.
  std::shared_ptr<tun::VeyraTunnel> CurrentTunnel() const;
  // Nanoseconds since the epoch of the last Pong (or of the completed handshake).
  int64_t LastPongReceived() const { return lastPongReceived_.load(); }

  // Hands one message to the dispatch as the read loop of `from` would: the way in for
  // the dispatch's fuzz target. The session itself never calls it.
  void DispatchForTest(VeyraConnection& from, protocol::Packet&& packet);

 private:
  // What a reader thread last saw of the current connection and tunnel.
  struct RefCache {
    uint64_t version = UINT64_MAX;
    std::shared_ptr<VeyraConnection> conn;
    std::shared_ptr<tun::VeyraTunnel> tun;
  };
  struct TunCache {
    uint64_t version = UINT64_MAX;
    std::shared_ptr<tun::VeyraTunnel> tun;
  };

  VeyraClient(std::pair<ContextPtr, CancelFunc> ctx, TunnelFactory newTunnel);

  Status internalConnect();
  Status doHandshake(const ContextPtr& ctx, const std::shared_ptr<VeyraConnection>& conn);
  Status sendHandshake(VeyraConnection& conn);
  Status sendPing(VeyraConnection& conn);
  void monitorConnection(const std::shared_ptr<VeyraConnection>& mine);
  Status setupTunnel(const UDPAddr& server, VeyraConnection& conn);
  void handleServicePacket(VeyraConnection& from, TunCache& cache, protocol::Packet&& packet);
  void handleAcceptPacket(VeyraConnection& from, const protocol::Packet& packet);
  void handlePongPacket(VeyraConnection& from, const protocol::Packet& packet);
  // The pump (pump.cpp).
  void handleTunnelOutgoingPackets(const std::shared_ptr<VeyraConnection>& mine);
  Status handleTunnelPacket(VeyraConnection& conn, std::span<const uint8_t> packet);
  void handleTunnelDataTransfer(TunCache& cache, const protocol::Packet& packet);

  // Ends the session that `owner` belongs to: when owner is null or still the current
  // connection, the whole client (connection, then tunnel); otherwise only owner, since a
  // newer session owns the client by then.
  void closeSession(VeyraConnection* owner);
  std::string serverAddr() const;
  void refresh(RefCache& c) const;
  void refresh(TunCache& c) const;

  const ContextPtr ctx_;  // a child of the root context, ended by the destructor
  const CancelFunc cancel_;
  const TunnelFactory newTunnel_;

  mutable std::mutex mu_;  // guards the fields below, never held across I/O
  std::shared_ptr<tun::VeyraTunnel> tun_;
  std::shared_ptr<VeyraConnection> conn_;
  std::function<void()> updateCallBack_;
  std::string serverAddr_;
  std::atomic<uint64_t> version_{0};  // bumped (under mu_) whenever conn_ or tun_ changes

  std::atomic<int64_t> lastPongReceived_{0};

  Workers workers_;
};

}  // namespace veyra::core
