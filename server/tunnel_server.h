// The reference tunnel server: speaks the client's protocol over the transport's listener,
// hands out addresses of one subnet, relays IP packets between its sessions and its TUN
// device, and closes sessions that fall silent.
//
// Per session: Handshake -> Accept with the session's address (the next free one of the
// subnet, kept for the session's life); Ping -> Pong echoing the first 8 bytes; TunnelData
// -> to the session that holds the destination address, else to the TUN device (with
// --no-tun: back to its sender). Packets read from the TUN device go to the session holding
// their destination. A session's TunnelData must carry its own address as the source; other
// packets are dropped, so that no client can speak with another client's address. A
// session that sends nothing for the idle time-out is sent a Disconnect and closed, and its
// address goes back to the pool. Malformed frames end only the session that sent them.
//
// Threads: kcp-listen (the listener), srv-accept (takes new sessions), one srv-session per
// session (reads and handles its frames, relays them), srv-tun (reads the TUN device),
// srv-reaper (idle sessions, finished threads), the version service's threads. Writes to a
// session come from its own thread, other sessions' threads and srv-tun at once; the
// transport keeps each write whole.
//
// Thread safety: Shutdown and the accessors may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "adapter/linux/tun_device.h"
#include "server/address_pool.h"
#include "server/options.h"
#include "server/version_service.h"
#include "shared/base/error.h"
#include "shared/base/ip.h"
#include "shared/base/thread.h"
#include "shared/kcp/listener.h"
#include "shared/protocol/codec.h"

namespace veyra::server {

// MTU of the server's TUN device: the clients' adapter MTU.
inline constexpr int kServerTunMTU = 1350;

// Counters for the operator and for tests.
struct ServerStats {
  uint64_t sessions = 0;  // sessions accepted since start
  uint64_t relayed = 0;   // TunnelData delivered to another session
  uint64_t echoed = 0;    // TunnelData sent back to its sender (--no-tun)
  uint64_t toTun = 0;     // TunnelData written to the TUN device
  uint64_t fromTun = 0;   // TUN packets delivered to a session
  uint64_t dropped = 0;   // not IPv4, spoofed source, no session for it, write failed
};

class TunnelServer {
 public:
  static Result<std::unique_ptr<TunnelServer>> Start(const ServerOptions& options);
  // Shuts down if that has not happened yet.
  ~TunnelServer();
  TunnelServer(const TunnelServer&) = delete;
  TunnelServer& operator=(const TunnelServer&) = delete;

  // Sends Disconnect to every session, closes them, the listener, the TUN device and the
  // version service, and waits for every thread. Only the first call does anything.
  void Shutdown();

  UDPAddr ListenAddr() const { return listener_->LocalAddr(); }
  std::optional<UDPAddr> VersionAddr() const;
  size_t SessionCount() const;
  ServerStats Stats() const;

 private:
  struct Session;
  TunnelServer(ServerOptions options, std::unique_ptr<kcp::Listener> listener, AddressPool pool);

  void acceptLoop();
  void sessionLoop(const std::shared_ptr<Session>& s);
  void handleHandshake(Session& s);
  void handleTunnelData(Session& s, protocol::Packet& p);
  void tunLoop();
  void reaperLoop();
  // Writes one message to a session; false when it could not be written in time.
  bool send(Session& s, const protocol::Packet& p, std::chrono::milliseconds deadline);
  std::shared_ptr<Session> byAddress(uint32_t addr) const;

  const ServerOptions options_;
  const std::unique_ptr<kcp::Listener> listener_;
  AddressPool pool_;
  std::unique_ptr<adapter::TunDevice> tun_;
  std::unique_ptr<VersionService> version_;

  mutable std::shared_mutex mu_;  // guards sessions_ and byAddr_
  std::unordered_map<Session*, std::shared_ptr<Session>> sessions_;
  std::unordered_map<uint32_t, std::shared_ptr<Session>> byAddr_;

  std::atomic<bool> shutdown_{false};
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;  // under stopMu_: wakes the reaper

  Workers workers_;
  std::thread acceptThread_, tunThread_, reaperThread_;

  std::atomic<uint64_t> nSessions_{0}, relayed_{0}, echoed_{0}, toTun_{0}, fromTun_{0}, dropped_{0};
};

}  // namespace veyra::server
