/*
 * Runs the server side of KCP over one UDP socket. ListenWithOptions opens the socket and starts
 * ListenLoop on its own thread, which receives batches, routes each datagram through the shared
 * RouteTable and hands runs to sessions. New peers get sessions from MakeSession, queued in the
 * backlog that Accept drains under the state's mutex and condition variable. Close marks the state
 * closed, wakes Accept, ends the receive thread and closes every held session before the socket.
 */
#include "shared/kcp/listener.h"

#include <vector>

#include "shared/base/endian.h"
#include "shared/base/thread.h"
#include "shared/kcp/listener_state.h"
#include "shared/kcp/recv_pacer.h"

namespace veyra::kcp {

namespace {

constexpr size_t kAcceptBacklog = 128;

}  // namespace

// An IPv4 address is widened by To16 so both families share one key layout; an address that gives
// no 16 bytes leaves ip at its default.
PeerKey MakePeerKey(const net::SockAddr& from, uint32_t conv) {
  PeerKey k;
  const UDPAddr a = net::ToUDPAddr(from);
  const IP ip16 = a.ip.To16();
  if (ip16.Size() == 16) std::copy(ip16.Bytes().begin(), ip16.Bytes().end(), k.ip.begin());
  k.port = a.port;
  k.conv = conv;
  return k;
}

// Leaves the route tables first, then takes mu, matching the lock order routes-then-mu; a session
// still waiting in the backlog is removed too, so Accept never hands it out.
void ListenerState::Forget(const net::SockAddr& from, uint32_t conv, const UDPSession* s) {
  routes.Forget(from, conv, s);
  std::lock_guard lock(mu);
  std::erase_if(backlog, [s](const std::shared_ptr<UDPSession>& p) { return p.get() == s; });
}

namespace {

// A new session for an unknown (address, conv), waiting for Accept; nullptr once closed
// or while the backlog is full.
std::shared_ptr<UDPSession> MakeSession(const std::shared_ptr<ListenerState>& st,
                                        const net::SockAddr& from, uint32_t conv) {
  std::lock_guard lock(st->mu);
  if (st->closed) return nullptr;
  // Returning nullptr makes Route drop the datagram without recording the peer, so a later
  // datagram from it tries again.
  if (st->backlog.size() >= kAcceptBacklog) {
    st->drop_backlog_full.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  UDPSession::Setup setup;
  setup.conv = conv;
  setup.data_shards = st->data_shards;
  setup.parity_shards = st->parity_shards;
  setup.socket = st->socket;
  setup.own_socket = false;
  setup.remote = net::ToUDPAddr(from);
  setup.remote_sa = from;
  setup.listener = st;
  auto s = std::make_shared<UDPSession>(UDPSession::Key{}, std::move(setup));
  // notify_one is enough: each queued session is taken by a single Accept.
  st->backlog.push_back(s);
  st->accept_cv.notify_one();
  return s;
}

void ListenLoop(std::shared_ptr<ListenerState> st) {
  SetThreadName("kcp-listen");
  // One contiguous buffer split into kMaxBatch slots of kMaxDatagram bytes each.
  std::vector<uint8_t> storage(net::kMaxBatch * kMaxDatagram);
  net::RecvSlot slots[net::kMaxBatch];
  for (size_t i = 0; i < net::kMaxBatch; ++i) {
    slots[i].buf = storage.data() + i * kMaxDatagram;
    slots[i].cap = kMaxDatagram;
  }
  // DeliverRuns resets these after each batch, so the loop holds no session between batches.
  std::shared_ptr<UDPSession> target[net::kMaxBatch];
  auto make = [&st](const net::SockAddr& from, uint32_t conv, std::span<const uint8_t>) {
    return MakeSession(st, from, conv);
  };
  RecvPacer pacer;
  for (;;) {
    auto got = pacer.Receive(*st->socket, slots);
    if (!got) {
      {
        std::lock_guard lock(st->mu);
        // After Close, ShutdownRead makes the receive fail; that is a normal exit, not an error to
        // report.
        if (st->closed) return;
        st->read_error = got.error();
      }
      // Taken after releasing mu: calling into routes while holding mu would invert the lock
      // order.
      const std::vector<std::shared_ptr<UDPSession>> all = st->routes.Snapshot();
      st->accept_cv.notify_all();
      for (auto& s : all) s->NotifyReadError(got.error());
      return;
    }
    const size_t n = *got;
    for (size_t i = 0; i < n; ++i) target[i] = st->routes.Route(slots[i], make);
    // Consecutive datagrams of one session go to it as one batch.
    DeliverRuns(std::span<const net::RecvSlot>(slots, n),
                std::span<std::shared_ptr<UDPSession>>(target, n),
                [](const std::shared_ptr<UDPSession>& s, std::span<const net::RecvSlot> run) {
                  s->Deliver(run);
                });
    // The next gap is measured from here, so handling time does not count as idle time.
    pacer.Handled();
  }
}

}  // namespace

Listener::Listener(std::shared_ptr<ListenerState> st) : st_(std::move(st)) {}

Listener::~Listener() {
  (void)Close();
  // Close returns an error on a second call; the join still runs so the thread is never left
  // joinable.
  if (st_->recv_thread.joinable()) st_->recv_thread.join();
}

Result<std::unique_ptr<Listener>> Listener::ListenWithOptions(std::string_view addr,
                                                              int data_shards, int parity_shards) {
  auto a = net::ResolveUDPAddr(addr);
  if (!a) return Fail(a.error());
  auto sock = net::UdpSocket::Listen(*a);
  if (!sock) return Fail(sock.error());
  // Best effort: an unprivileged process gets what the system allows.
  (void)(*sock)->SetReadBuffer(4 << 20);
  (void)(*sock)->SetWriteBuffer(4 << 20);
  auto st = std::make_shared<ListenerState>();
  st->data_shards = data_shards;
  st->parity_shards = parity_shards;
  st->socket = std::shared_ptr<net::UdpSocket>(std::move(*sock));
  // The thread holds its own reference to the state, so the state outlives the Listener if needed.
  st->recv_thread = std::thread(ListenLoop, st);
  return std::unique_ptr<Listener>(new Listener(std::move(st)));
}

Result<std::shared_ptr<UDPSession>> Listener::Accept() {
  std::unique_lock lock(st_->mu);
  st_->accept_cv.wait(lock,
                      [&] { return st_->closed || st_->read_error || !st_->backlog.empty(); });
  if (st_->closed) return Fail(ErrClosedSession());
  // Sessions queued before a socket failure are still handed out before the error is.
  if (!st_->backlog.empty()) {
    auto s = std::move(st_->backlog.front());
    st_->backlog.pop_front();
    return s;
  }
  return Fail(*st_->read_error);
}

Status Listener::Close() {
  std::vector<std::shared_ptr<UDPSession>> all;
  {
    std::lock_guard lock(st_->mu);
    if (st_->closed) return Fail(ErrClosedSession());
    st_->closed = true;
    // The backlog is taken under mu, but routes.Close runs after mu is released to keep the lock
    // order.
    all.assign(st_->backlog.begin(), st_->backlog.end());
    st_->backlog.clear();
  }
  // A session may be in both: closing it twice does no harm.
  for (auto& s : st_->routes.Close()) all.push_back(std::move(s));
  st_->accept_cv.notify_all();
  // Wakes the receive thread; joining it before closing sessions means nothing is delivered to
  // them afterwards.
  st_->socket->ShutdownRead();
  if (st_->recv_thread.joinable()) st_->recv_thread.join();
  for (auto& s : all) (void)s->Close();
  all.clear();
  // The socket is shared by the sessions, so it is closed only after all of them.
  st_->socket->Close();
  return Ok();
}

UDPAddr Listener::LocalAddr() const {
  auto a = st_->socket->LocalAddr();
  return a ? *a : UDPAddr{};
}

Status Listener::SetReadBuffer(int bytes) { return st_->socket->SetReadBuffer(bytes); }
Status Listener::SetWriteBuffer(int bytes) { return st_->socket->SetWriteBuffer(bytes); }

size_t Listener::SessionCount() const { return st_->routes.Size(); }

// Each counter is loaded separately with relaxed order, so the values need not form one consistent
// snapshot.
ListenerStats Listener::Stats() const {
  auto ld = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  const RouteCounters& c = st_->routes.counters;
  ListenerStats s;
  s.datagrams_in = ld(c.datagrams_in);
  s.sessions_created = ld(c.sessions_created);
  s.drop_short = ld(c.drop_short);
  s.drop_oversize = ld(c.drop_oversize);
  s.drop_unroutable = ld(c.drop_unroutable);
  s.drop_backlog_full = ld(st_->drop_backlog_full);
  s.drop_oob = ld(c.drop_oob);
  return s;
}

}  // namespace veyra::kcp
