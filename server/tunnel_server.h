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
// Admission: a datagram of an unknown (address, conv) makes a session only when its
// first segment carries a Handshake frame and the caps allow it (--max-sessions in
// total, --max-sessions-per-address per IP address); anything else costs the server
// nothing and is counted. A session without a valid Handshake after 5 s is dropped
// without a Disconnect. The refusal counters are logged at most once a minute.
//
// Threads: the session workers (srv-worker, about one per core: receive, KCP updates,
// and the whole handling of a session's frames, relaying included), srv-tun (reads the
// TUN device), srv-reaper (idle and handshake time-outs, the refusal report), the
// version service's threads. Writes to a session come from any worker and srv-tun at
// once; each carries its own deadline, and workers never wait for room.
//
// Thread safety: Shutdown and the accessors may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "adapter/linux/tun_device.h"
#include "server/address_pool.h"
#include "server/options.h"
#include "server/session_workers.h"
#include "server/version_service.h"
#include "shared/base/error.h"
#include "shared/base/ip.h"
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
  // Refusals and time-outs of new sessions, by reason.
  uint64_t refusedNotHandshake = 0;  // the first datagram carries no Handshake
  uint64_t refusedPerAddress = 0;    // --max-sessions-per-address reached
  uint64_t refusedTotal = 0;         // --max-sessions reached
  uint64_t handshakeTimeouts = 0;    // no valid Handshake within 5 s
  uint64_t noAddress = 0;            // Handshake while the subnet was full
  // Tunnelled packets dropped because their session's (or the server's) send backlog
  // was full (also counted in dropped), and that backlog: segments queued or not yet
  // acknowledged, now and at most.
  uint64_t droppedBacklog = 0;
  int64_t backlog = 0;
  int64_t backlogPeak = 0;
};

// How long a new session may take to complete its Handshake.
inline constexpr std::chrono::seconds kHandshakeTimeout{5};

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

  UDPAddr ListenAddr() const { return workers_->LocalAddr(); }
  std::optional<UDPAddr> VersionAddr() const;
  size_t SessionCount() const;
  ServerStats Stats() const;

 private:
  struct Session;
  struct AddrKey {
    std::array<uint8_t, 16> ip{};
    friend bool operator==(const AddrKey&, const AddrKey&) = default;
  };
  struct AddrKeyHash {
    size_t operator()(const AddrKey& k) const;
  };
  TunnelServer(ServerOptions options, AddressPool pool);

  // Worker callbacks: admission (reserves the session's place) and the new session.
  bool admit(const UDPAddr& from, std::span<const uint8_t> segments);
  std::shared_ptr<ConnHandler> attach(const std::shared_ptr<Conn>& conn);
  // A session's stream bytes, on its worker: frames are cut out and handled.
  void onData(Session& s, std::span<const uint8_t> bytes);
  void handle(Session& s, protocol::Packet& p);
  void handleHandshake(Session& s);
  void handleTunnelData(Session& s, protocol::Packet& p);
  // Closes the session and gives back its address and its place; once per session.
  void endSession(Session& s);
  void tunLoop();
  // Packets one drain takes at most, so that a flood does not keep the lock (and a
  // worker) for long.
  static constexpr int kTunBurst = 64;
  // Takes what the TUN device holds now and hands each packet to its session, waiting
  // for room until `deadline` at most; under tunReadMu_ so packets leave in the order the
  // device gave them whichever thread reads. The read's error once the device failed or
  // closed (the caller reports it). At most `burst` packets; `taken` (when given) counts
  // those read.
  Status drainTun(Clock::time_point deadline, int burst = kTunBurst, int* taken = nullptr);
  // After a worker wrote to the TUN device: the kernel's answer to a packet for this
  // host (an echo reply, a TCP ACK) is queued by the time the write returns, so the
  // worker takes it right away (when srv-tun is not reading) and it leaves at once,
  // carrying the ACK of what provoked it, instead of waking srv-tun. The device is read
  // again for what else it holds after that answer left.
  void takeTunReplies();
  void reaperLoop();
  void reportRefusals(bool force);
  // Writes one message to a session, waiting for room until `deadline` at most (a past
  // one: not at all); false when it was not written.
  bool send(Session& s, const protocol::Packet& p, Clock::time_point deadline);
  std::shared_ptr<Session> byAddress(uint32_t addr) const;

  const ServerOptions options_;
  std::unique_ptr<SessionWorkers> workers_;
  AddressPool pool_;
  std::unique_ptr<adapter::TunDevice> tun_;
  std::mutex tunReadMu_;  // one reader of tun_ at a time (srv-tun or a worker)
  std::unique_ptr<VersionService> version_;

  mutable std::shared_mutex mu_;  // guards what follows, down to reserved_
  std::unordered_map<Session*, std::shared_ptr<Session>> sessions_;
  std::unordered_map<uint32_t, std::shared_ptr<Session>> byAddr_;
  std::unordered_map<AddrKey, uint32_t, AddrKeyHash> perAddress_;  // places held per IP
  size_t reserved_ = 0;  // places held in total (admitted, not yet ended)

  std::atomic<bool> shutdown_{false};
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;  // under stopMu_: wakes the reaper

  std::thread tunThread_, reaperThread_;

  std::atomic<uint64_t> nSessions_{0}, relayed_{0}, echoed_{0}, toTun_{0}, fromTun_{0}, dropped_{0};
  std::atomic<uint64_t> refusedNotHandshake_{0}, refusedPerAddress_{0}, refusedTotal_{0},
      handshakeTimeouts_{0}, noAddress_{0};
  // The refusal report (reaper only): counts at the last report, and when it was.
  std::array<uint64_t, 7> reported_{};
  std::chrono::steady_clock::time_point lastReport_{};
};

}  // namespace veyra::server
