/*
 * Implements the impairing UDP relay. A background thread polls the listen socket, one upstream
 * socket per client and an eventfd. Each datagram it receives passes through that direction's
 * Shaper, and is then sent at once or kept in a time-ordered queue until it is due. Start resolves
 * the addresses, binds the sockets, reads back the bound address and only then starts the thread;
 * Stop wakes the thread through the eventfd and joins it. Schedule and the stats readers share
 * stats_mu, while SetSilent only flips an atomic that the thread reads.
 */
#include "tests/tools/lossy_relay/lossy_relay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "shared/base/thread.h"
#include "shared/net/net.h"

namespace veyra::testing {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Returns a UDP socket bound to local, or -1 when socket or bind fails. IPv6 sockets also accept
// IPv4-mapped peers, and both socket buffers are asked for 4 MiB (4 << 20 bytes).
int OpenBound(int family, const net::SockAddr& local) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (family == AF_INET6) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(local.raw), local.len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One direction's impairments.
struct Shaper {
  Shaper(const RelayConfig& c, uint64_t seed) : cfg(c), rng(seed) {}
  // With p at zero nothing is drawn from rng, so a disabled impairment leaves the random sequence
  // for the other decisions unchanged.
  bool Chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < p; }
  RelayConfig cfg;
  std::mt19937_64 rng;
  RelayDirectionStats stats;
};

struct Pending {
  int fd;
  net::SockAddr to;
  std::vector<uint8_t> data;
};

}  // namespace

struct LossyRelay::Impl {
  int family = AF_INET;
  int listen_fd = -1;
  int wake_fd = -1;
  net::SockAddr upstream;
  Shaper up, down;
  // One upstream socket per client, so that answers find their way back.
  struct Client {
    net::SockAddr addr;
    int fd;
  };
  std::vector<Client> clients;
  // Keyed by due time and then by arrival number, so datagrams due at the same instant leave in
  // the order they were scheduled.
  std::multimap<std::pair<SteadyClock::time_point, uint64_t>, Pending> queue;
  uint64_t order = 0;
  // Written by SetSilent from any thread and read by the relay thread in Schedule.
  std::atomic<bool> silent{false};
  // Guards the Shaper stats. Schedule holds it for the whole decision, and Up and Down hold it
  // while they copy.
  mutable std::mutex stats_mu;
  std::thread thread;

  // Each direction gets its own seed: seed 1 gives 3 upstream and 4 downstream, so the two
  // directions draw from separately seeded generators.
  Impl(const RelayConfig& c) : up(c, c.seed * 2 + 1), down(c, c.seed * 2 + 2) {}

  ~Impl() {
    for (auto& c : clients) ::close(c.fd);
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Counts the datagram in, then decides drop, delay, reorder and duplication in this fixed order
  // of draws. That order keeps a run repeatable for a given seed and arrival order.
  void Schedule(Shaper& sh, int fd, const net::SockAddr& to, const uint8_t* d, size_t n) {
    std::lock_guard lock(stats_mu);
    ++sh.stats.in;
    // Bytes 4 and 5 are checked against the data-shard type that follows the 4-byte sequence.
    // Anything shorter than 6 bytes is not a data shard.
    const bool data_shard = n >= 6 && d[4] == 0xf1 && d[5] == 0x00;
    // With lose_data_only set, a datagram that is not a data shard skips the loss draw by
    // short-circuit. It is then only dropped while silent, and it consumes no random number.
    if (silent.load() || ((!sh.cfg.lose_data_only || data_shard) && sh.Chance(sh.cfg.loss))) {
      ++sh.stats.dropped;
      return;
    }
    auto at = SteadyClock::now() + std::chrono::milliseconds(sh.cfg.delay_ms);
    if (sh.Chance(sh.cfg.reorder)) {
      ++sh.stats.reordered;
      // Extra hold of 1..reorder_ms ms: reorder_ms 5 gives rng()%5 + 1, that is 1 to 5. A
      // reorder_ms below 1 is treated as 1, which gives exactly 1 ms.
      at += std::chrono::milliseconds(1 + sh.rng() % std::max(1, sh.cfg.reorder_ms));
    }
    int copies = 1;
    if (sh.Chance(sh.cfg.dup)) {
      ++sh.stats.duplicated;
      copies = 2;
    }
    for (int i = 0; i < copies; ++i) {
      // A datagram is sent directly only when nothing is queued, so a due datagram never overtakes
      // earlier ones still waiting.
      if (at <= SteadyClock::now() && queue.empty()) {
        Send(fd, to, d, n);
      } else {
        queue.emplace(std::make_pair(at, order++), Pending{fd, to, std::vector<uint8_t>(d, d + n)});
      }
      // out is counted when a copy is scheduled, not when it is sent, and a duplicate counts
      // twice.
      sh.stats.out += 1;
    }
  }

  static void Send(int fd, const net::SockAddr& to, const uint8_t* d, size_t n) {
    ::sendto(fd, d, n, 0, reinterpret_cast<const sockaddr*>(to.raw), to.len);
  }

  // Finds the upstream socket for a client address. On first sight it opens a new one bound to the
  // wildcard address with port 0, so each client reaches upstream from its own port and answers on
  // that socket map back to it. Returns -1 when the socket cannot be made; the datagram is then
  // dropped without being counted.
  int ClientFd(const net::SockAddr& from) {
    for (auto& c : clients) {
      if (net::SameEndpoint(c.addr, from)) return c.fd;
    }
    auto any = net::ToSockAddr(
        UDPAddr{}, family == AF_INET ? net::UdpSocket::Family::kV4 : net::UdpSocket::Family::kDual);
    const int fd = OpenBound(family, *any);
    if (fd < 0) return -1;
    clients.push_back(Client{from, fd});
    return fd;
  }

  // Each round rebuilds the poll set, since clients may have been added, and sleeps until the
  // earliest queued datagram is due or input arrives. It then relays everything that can be read
  // without blocking and sends every queue entry that is due.
  void Run() {
    SetThreadName("lossy-relay");
    std::vector<uint8_t> buf(65536);
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back(pollfd{wake_fd, POLLIN, 0});
      fds.push_back(pollfd{listen_fd, POLLIN, 0});
      for (auto& c : clients) fds.push_back(pollfd{c.fd, POLLIN, 0});
      // A timeout of -1 blocks until input arrives when nothing is queued, and a due time already
      // past gives 0. If the head is due in 12.7 ms, the timeout truncates to 12, and the head is
      // sent on a later round.
      int timeout = -1;
      if (!queue.empty()) {
        const auto wait = queue.begin()->first.first - SteadyClock::now();
        timeout = static_cast<int>(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
      }
      const int rc = ::poll(fds.data(), fds.size(), timeout);
      if (rc < 0 && errno != EINTR) return;
      // Any event on the eventfd, which only Stop writes, ends the thread.
      if (fds[0].revents != 0) return;
      if (fds[1].revents & POLLIN) {
        // Drains the socket with MSG_DONTWAIT until recvfrom fails because no datagram is left.
        for (;;) {
          net::SockAddr from;
          socklen_t len = sizeof(from.raw);
          const ssize_t n = ::recvfrom(listen_fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(from.raw), &len);
          if (n < 0) break;
          from.len = len;
          const int fd = ClientFd(from);
          if (fd >= 0) Schedule(up, fd, upstream, buf.data(), static_cast<size_t>(n));
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        // fds[i] was built from clients[i-2] before the listen socket was read. New clients are
        // only appended, so the index still matches.
        const Client c = clients[i - 2];
        for (;;) {
          const ssize_t n = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
          if (n < 0) break;
          // Answers leave through the listen socket, so the client sees them come from the address
          // it sent to.
          Schedule(down, listen_fd, c.addr, buf.data(), static_cast<size_t>(n));
        }
      }
      const auto now = SteadyClock::now();
      // The queue is ordered by due time, so the loop stops at the first entry not yet due.
      while (!queue.empty() && queue.begin()->first.first <= now) {
        const Pending& p = queue.begin()->second;
        Send(p.fd, p.to, p.data.data(), p.data.size());
        queue.erase(queue.begin());
      }
    }
  }
};

LossyRelay::LossyRelay(std::unique_ptr<Impl> impl, UDPAddr listen)
    : impl_(std::move(impl)), listen_(listen) {}

Result<std::unique_ptr<LossyRelay>> LossyRelay::Start(const UDPAddr& listen,
                                                      const UDPAddr& upstream,
                                                      const RelayConfig& config) {
  auto impl = std::make_unique<Impl>(config);
  // An empty listen IP takes its family from the upstream address. When the chosen address is not
  // IPv4, the relay uses dual-stack AF_INET6 sockets.
  const bool v4 = listen.ip.Empty() ? upstream.ip.IsV4() : listen.ip.IsV4();
  const auto fam = v4 ? net::UdpSocket::Family::kV4 : net::UdpSocket::Family::kDual;
  impl->family = v4 ? AF_INET : AF_INET6;
  auto la = net::ToSockAddr(listen, fam);
  auto ua = net::ToSockAddr(upstream, fam);
  if (!la) return Fail(la.error());
  if (!ua) return Fail(ua.error());
  impl->upstream = *ua;
  impl->listen_fd = OpenBound(impl->family, *la);
  if (impl->listen_fd < 0) {
    return Fail(NewError("relay: listen {}: {}", listen, std::strerror(errno)));
  }
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->wake_fd < 0) return Fail(NewError("relay: eventfd: {}", std::strerror(errno)));
  // Reads back the bound address, so a listen port of 0 is reported as the port the kernel chose.
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  ::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&ss), &len);
  net::SockAddr bound;
  std::memcpy(bound.raw, &ss, std::min<size_t>(len, sizeof(bound.raw)));
  bound.len = len;
  UDPAddr actual = net::ToUDPAddr(bound);
  // The thread gets the raw Impl pointer while the unique_ptr moves into the LossyRelay. Its
  // destructor calls Stop, which joins the thread before Impl is destroyed.
  Impl* raw = impl.get();
  raw->thread = std::thread([raw] { raw->Run(); });
  return std::unique_ptr<LossyRelay>(new LossyRelay(std::move(impl), actual));
}

LossyRelay::~LossyRelay() { Stop(); }

void LossyRelay::Stop() {
  // After a join the thread is no longer joinable, so a second Stop, such as the destructor's,
  // returns here.
  if (!impl_ || !impl_->thread.joinable()) return;
  const uint64_t one = 1;
  (void)!::write(impl_->wake_fd, &one, sizeof(one));
  impl_->thread.join();
}

void LossyRelay::SetSilent(bool silent) { impl_->silent.store(silent); }

// Returns a copy taken under stats_mu, so the counters agree with each other while the thread
// runs.
RelayDirectionStats LossyRelay::Up() const {
  std::lock_guard lock(impl_->stats_mu);
  return impl_->up.stats;
}

RelayDirectionStats LossyRelay::Down() const {
  std::lock_guard lock(impl_->stats_mu);
  return impl_->down.stats;
}

}  // namespace veyra::testing
