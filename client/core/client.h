// VeyraClient: the tunnel session as the rest of the client sees it. Connect makes up to
// three attempts to open a KCP session to the tunnel server, each with a handshake that the
// server must answer with an Accept within five seconds; on Accept it brings up the virtual
// adapter with the assigned address and starts the outgoing packet pump (tun-pump, one per
// adapter) and the liveness monitor (monitor, one per connection), which pings every five
// seconds and gives the session up after more than twenty seconds without a Pong, measured
// on the steady clock. Every received message is dispatched on the connection's read loop
// (conn-read). Close tears the connection and the adapter down and ends a Connect or a
// reconnection under way.
//
// A session that is lost once up (liveness, the server's Disconnect, a read error, an
// unanswered probe after a network change or a resume from sleep) is re-dialled by its
// monitor with a backoff of 1, 2, 4 ... 30 s until it is back or the user closes it; the
// adapter and its routes stay meanwhile (a new adapter only when the server assigns
// another address), and the server route follows the default gateway. An adapter whose
// reads keep failing ends the session for good (LastFailure, the failure callback).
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
#include <chrono>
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
#include "client/core/link_quality.h"
#include "client/core/network_watch.h"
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

// How the session tells time. Liveness, probes and backoff are measured on the steady
// clock, so a step of the wall clock neither ends a healthy session nor hides a dead one;
// the Ping's time stamps stay wall-clock, as the server echoes them. The boot-time clock
// also runs while the machine sleeps: a jump against the steady clock means it resumed.
// All three give nanoseconds; tests pass fakes.
struct SessionClock {
  std::function<int64_t()> steadyNanos;
  std::function<int64_t()> wallNanos;
  std::function<int64_t()> bootNanos;
};
SessionClock SystemSessionClock();

// Automatic reconnection: the wait before re-dial number `attempt` (1, 2, ...): base,
// 2*base, 4*base ... capped at cap.
std::chrono::milliseconds ReconnectDelay(int attempt, std::chrono::milliseconds base,
                                         std::chrono::milliseconds cap);

// Where the session stands, for the window, the tray and headless mode.
enum class SessionState {
  kIdle,          // never connected, disconnected by the user, or ended for good
  kConnecting,    // Connect is under way
  kConnected,     // tunnel and routes up, packets flow
  kReconnecting,  // the session was lost; adapter and routes stay while it re-dials
};

// The session's settings beyond the fixed values; the defaults are the product's.
struct ClientOptions {
  SessionClock clock = SystemSessionClock();
  std::chrono::milliseconds pingInterval = kPingInterval;
  std::chrono::milliseconds livenessLimit = kLivenessLimit;
  // After a network change or a resume, a Ping must be answered within this time.
  std::chrono::milliseconds probeTimeout{3000};
  // A resume is a boot-time jump against the steady clock of more than this.
  std::chrono::milliseconds resumeJump{3000};
  bool reconnect = true;
  std::chrono::milliseconds backoffBase{1000};
  std::chrono::milliseconds backoffCap{30000};
  // How often the monitor takes a reading of the link for the link-quality model.
  std::chrono::milliseconds sampleInterval{1000};
  // Adapter reads failing this many times in a row end the session.
  int adapterFailureLimit = 8;
  // Repeated errors of one kind are logged first, then as a count at most this often.
  std::chrono::milliseconds logRepeatInterval{5000};
  // Starts the watch for network changes (WatchNetwork in the program); none in tests
  // unless they bring their own.
  std::function<Result<std::unique_ptr<NetworkWatch>>(std::function<void()>)> watchNetwork;
  // Starts the watch for the machine's resume from sleep (WatchResume in the program: the
  // system's power notice on Windows); none in tests unless they bring their own.
  std::function<Result<std::unique_ptr<NetworkWatch>>(std::function<void()>)> watchResume;
};

// Logs the first of a run of like errors and then at most one line per interval with how
// many more there were, so a peer sending bad data cannot flood the log.
// Thread safety: one thread at a time (the read loop).
class RepeatedErrorLog {
 public:
  RepeatedErrorLog(std::string what, std::chrono::milliseconds interval)
      : what_(std::move(what)), interval_(interval) {}
  // now: steady nanoseconds. Returns whether a line was written.
  bool Report(int64_t now, const Error& err);
  uint64_t Total() const { return total_; }

 private:
  std::string what_;
  std::chrono::milliseconds interval_;
  uint64_t total_ = 0;
  uint64_t unreported_ = 0;
  int64_t lastLine_ = 0;
};

// The subnet of an assigned address and mask as the session stores it: the network
// address (address AND mask when both have the same length; a 4-byte address with a
// 16-byte mask whose first 12 bytes are 0xFF uses the mask's last 4 bytes, as address and as
// the stored mask; an IPv4-mapped
// 16-byte address with a 4-byte mask uses its last 4 bytes; otherwise empty) and the mask.
IPNet assignedSubnet(std::span<const uint8_t> address, std::span<const uint8_t> mask);

class VeyraClient {
 public:
  // ctx: the root context, parent of every wait of the session. newTunnel: brings up the
  // adapter after an Accept.
  VeyraClient(ContextPtr ctx, TunnelFactory newTunnel, ClientOptions options = {});
  ~VeyraClient();
  VeyraClient(const VeyraClient&) = delete;
  VeyraClient& operator=(const VeyraClient&) = delete;

  // Up to three attempts; none on success. Errors: "context canceled" when the root
  // context ends or Close is called while it runs (no later attempt starts then),
  // constant::ErrSessionRetriesExhausted() when all attempts failed (their causes are in
  // the WARN lines). Once connected, a lost session is re-dialled by itself (when
  // options.reconnect) until Close.
  Status Connect(const UDPAddr& server);
  // Ends the session for good: cancels a Connect or a reconnection under way, closes the
  // connection (kept for its address and counters) and the tunnel, if any. Always none.
  Status Close();
  bool IsConnected() const;
  // The current connection's assigned address, or "N/A".
  std::string GetIP() const;
  // Given to the Stats of every connection made afterwards: called once a connection is
  // up (with its address), on every ping and Pong, on every reading of the link (once a
  // second while connected), when a connected session ends, and when the state moves to
  // reconnecting, to another re-dial or back to idle.
  void SetUpdateCallback(std::function<void()> callback);

  // The latest connection (open or closed), or null before the first attempt.
  std::shared_ptr<VeyraConnection> CurrentConnection() const;
  // The current tunnel, or null.
  std::shared_ptr<tun::VeyraTunnel> CurrentTunnel() const;
  // Nanoseconds since the epoch of the last Pong (or of the completed handshake).
  int64_t LastPongReceived() const { return lastPongReceived_.load(); }

  SessionState State() const { return state_.load(); }
  // The link's last 120 seconds: latency, loss, repair. Kept across re-dials and after the
  // session ends; a new Connect starts it afresh.
  const LinkQuality& Link() const { return link_; }
  // The re-dial under way (1, 2, ...) while reconnecting; 0 otherwise.
  int ReconnectAttempt() const { return reconnectAttempt_.load(); }
  // Adapter reads that failed and were skipped (one packet each).
  uint64_t AdapterReadErrors() const { return adapterReadErrors_.load(); }
  // Why the last session ended for good on its own (the adapter failed), if it did.
  std::optional<Error> LastFailure() const;
  // Called (on a session thread) when the session ends for good without Close: the
  // adapter failed. The window shows a box from it.
  void SetFailureCallback(std::function<void(const Error&)> callback);
  // The machine's networks changed (default route, interfaces) or it resumed: re-point
  // the server route if the gateway moved and probe the session at once; while
  // reconnecting, re-dial at once instead of waiting out the backoff. Any thread.
  void NotifyNetworkChange();
  // The system said the machine resumed from sleep: logs it and does the same as
  // NotifyNetworkChange. Any thread.
  void NotifyResume();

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

  VeyraClient(std::pair<ContextPtr, CancelFunc> ctx, TunnelFactory newTunnel,
              ClientOptions options);

  // keepTunnel: a re-dial, which keeps the adapter and its routes.
  Status internalConnect(const ContextPtr& run, bool keepTunnel);
  Status doHandshake(const ContextPtr& ctx, const std::shared_ptr<VeyraConnection>& conn);
  // After the Accept: keeps the current tunnel when it carries the assigned address and
  // subnet (re-pointing the server route if the gateway moved), else brings up a new one.
  // Whether a new tunnel was made (it then needs a pump).
  Result<bool> attachTunnel(const UDPAddr& server, VeyraConnection& conn);
  // The monitor's end of a session it owned: re-dial or close for good.
  void sessionLost(const std::shared_ptr<VeyraConnection>& mine, std::string_view why);
  void reconnectLoop(const ContextPtr& run);
  // The pump's end of a session whose adapter keeps failing.
  void adapterFailed(const std::shared_ptr<tun::VeyraTunnel>& mine, const Error& err);
  ContextPtr runContext() const;
  Status sendHandshake(VeyraConnection& conn);
  Status sendPing(VeyraConnection& conn);
  void monitorConnection(const std::shared_ptr<VeyraConnection>& mine);
  void sampleLink(VeyraConnection& conn);
  // Calls the update callback, if any (a change of state the window and tray show).
  void notifyUpdate();
  Status setupTunnel(const UDPAddr& server, VeyraConnection& conn);
  void handleServicePacket(VeyraConnection& from, TunCache& cache, protocol::Packet&& packet);
  void handleAcceptPacket(VeyraConnection& from, const protocol::Packet& packet);
  void handlePongPacket(VeyraConnection& from, const protocol::Packet& packet);
  // The pump (pump.cpp).
  // Runs for one tunnel, across the connections that use it.
  void handleTunnelOutgoingPackets(const std::shared_ptr<tun::VeyraTunnel>& mine);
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
  const ClientOptions opts_;

  mutable std::mutex mu_;  // guards the fields below, never held across I/O
  std::shared_ptr<tun::VeyraTunnel> tun_;
  std::shared_ptr<VeyraConnection> conn_;
  std::function<void()> updateCallBack_;
  std::string serverAddr_;
  std::atomic<uint64_t> version_{0};  // bumped (under mu_) whenever conn_ or tun_ changes
  // The context of the current Connect and of the reconnections after it; Close cancels it.
  ContextPtr run_;
  CancelFunc runCancel_;
  std::function<void(const Error&)> failureCallback_;
  std::optional<Error> lastFailure_;

  std::atomic<int64_t> lastPongReceived_{0};  // wall clock, as the description of Pong
  std::atomic<int64_t> lastPongSteady_{0};    // steady clock, for liveness
  std::atomic<uint64_t> pongs_{0};            // Pongs received, so a probe sees its answer
  std::atomic<SessionState> state_{SessionState::kIdle};
  std::atomic<int> reconnectAttempt_{0};
  std::atomic<uint64_t> adapterReadErrors_{0};
  std::atomic<bool> probeRequested_{false};
  Signal probe_;                               // offered to the monitor when a probe is requested
  RepeatedErrorLog tunnelWriteLog_;            // the read loop's adapter writes
  LinkQuality link_;                           // sampled by the monitor, read by anyone
  std::unique_ptr<NetworkWatch> watch_;        // made in the constructor, gone first at the end
  std::unique_ptr<NetworkWatch> resumeWatch_;  // the same

  Workers workers_;
};

}  // namespace veyra::core
