#include "shared/kcp/listener.h"

#include <vector>

#include "shared/base/endian.h"
#include "shared/base/thread.h"
#include "shared/kcp/listener_state.h"
#include "shared/kcp/recv_pacer.h"

namespace veyra::kcp {

namespace {

constexpr size_t kAcceptBacklog = 128;

// A first segment that could start a session: a whole header, a known cmd, and a
// length within the datagram.
bool WellFormedSegment(const uint8_t* p, size_t avail) {
  if (avail < kSegmentHeader) return false;
  const uint8_t cmd = p[4];
  if (cmd < kCmdPush || cmd > kCmdWindowAnswer) return false;
  return LoadLE32(p + 20) <= avail - kSegmentHeader;
}

void Bump(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

PeerKey MakePeerKey(const net::SockAddr& from, uint32_t conv) {
  PeerKey k;
  const UDPAddr a = net::ToUDPAddr(from);
  const IP ip16 = a.ip.To16();
  if (ip16.Size() == 16) std::copy(ip16.Bytes().begin(), ip16.Bytes().end(), k.ip.begin());
  k.port = a.port;
  k.conv = conv;
  return k;
}

void ListenerState::Forget(const net::SockAddr& from, uint32_t conv, const UDPSession* s) {
  std::lock_guard lock(mu);
  auto it = sessions.find(MakePeerKey(from, conv));
  if (it != sessions.end() && it->second.get() == s) sessions.erase(it);
  auto at = by_addr.find(MakePeerKey(from, 0));
  if (at != by_addr.end() && at->second.get() == s) by_addr.erase(at);
  std::erase_if(backlog, [s](const std::shared_ptr<UDPSession>& p) { return p.get() == s; });
}

namespace {

// Finds (or makes) the session a datagram belongs to; nullptr when it is dropped.
std::shared_ptr<UDPSession> Route(const std::shared_ptr<ListenerState>& st,
                                  const net::RecvSlot& slot) {
  Bump(st->counters.datagrams_in);
  if (slot.truncated) {
    Bump(st->counters.drop_oversize);
    return nullptr;
  }
  if (slot.len < kMinDatagram) {
    Bump(st->counters.drop_short);
    return nullptr;
  }
  const uint8_t* d = slot.buf;
  const uint16_t kind = LoadLE16(d + 4);
  const uint8_t* first = nullptr;  // the first segment, when the datagram names a conv
  size_t avail = 0;
  if (kind == fec::kTypeData) {
    if (slot.len >= kFecHeader + kSegmentHeader) {
      first = d + kFecHeader;
      avail = slot.len - kFecHeader;
    }
  } else if (kind == fec::kTypeOOB) {
    Bump(st->counters.drop_oob);
    return nullptr;
  } else if (kind != fec::kTypeParity && slot.len >= kSegmentHeader) {
    first = d;  // bare KCP
    avail = slot.len;
  }

  std::lock_guard lock(st->mu);
  if (st->closed) return nullptr;
  const PeerKey addr_key = MakePeerKey(slot.from, 0);
  if (first == nullptr) {
    auto it = st->by_addr.find(addr_key);
    if (it == st->by_addr.end()) {
      Bump(st->counters.drop_unroutable);
      return nullptr;
    }
    return it->second;
  }
  const uint32_t conv = LoadLE32(first);
  const PeerKey key = MakePeerKey(slot.from, conv);
  if (auto it = st->sessions.find(key); it != st->sessions.end()) {
    st->by_addr[addr_key] = it->second;
    return it->second;
  }
  if (!WellFormedSegment(first, avail)) {
    Bump(st->counters.drop_unroutable);
    return nullptr;
  }
  if (st->backlog.size() >= kAcceptBacklog) {
    Bump(st->counters.drop_backlog_full);
    return nullptr;
  }
  UDPSession::Setup setup;
  setup.conv = conv;
  setup.data_shards = st->data_shards;
  setup.parity_shards = st->parity_shards;
  setup.socket = st->socket;
  setup.own_socket = false;
  setup.remote = net::ToUDPAddr(slot.from);
  setup.remote_sa = slot.from;
  setup.listener = st;
  auto s = std::make_shared<UDPSession>(UDPSession::Key{}, std::move(setup));
  st->sessions.emplace(key, s);
  st->by_addr[addr_key] = s;
  st->backlog.push_back(s);
  Bump(st->counters.sessions_created);
  st->accept_cv.notify_one();
  return s;
}

void ListenLoop(std::shared_ptr<ListenerState> st) {
  SetThreadName("kcp-listen");
  std::vector<uint8_t> storage(net::kMaxBatch * kMaxDatagram);
  net::RecvSlot slots[net::kMaxBatch];
  for (size_t i = 0; i < net::kMaxBatch; ++i) {
    slots[i].buf = storage.data() + i * kMaxDatagram;
    slots[i].cap = kMaxDatagram;
  }
  std::shared_ptr<UDPSession> target[net::kMaxBatch];
  net::RecvSlot run[net::kMaxBatch];
  RecvPacer pacer;
  for (;;) {
    auto got = pacer.Receive(*st->socket, slots);
    if (!got) {
      std::vector<std::shared_ptr<UDPSession>> all;
      {
        std::lock_guard lock(st->mu);
        if (st->closed) return;
        st->read_error = got.error();
        for (auto& [k, s] : st->sessions) all.push_back(s);
      }
      st->accept_cv.notify_all();
      for (auto& s : all) s->NotifyReadError(got.error());
      return;
    }
    const size_t n = *got;
    for (size_t i = 0; i < n; ++i) target[i] = Route(st, slots[i]);
    // Consecutive datagrams of one session go to it as one batch.
    for (size_t i = 0; i < n;) {
      if (!target[i]) {
        ++i;
        continue;
      }
      size_t k = 0, j = i;
      for (; j < n && (!target[j] || target[j] == target[i]); ++j) {
        if (target[j]) run[k++] = slots[j];
      }
      target[i]->Deliver(std::span<const net::RecvSlot>(run, k));
      i = j;
    }
    for (size_t i = 0; i < n; ++i) target[i].reset();
    pacer.Handled();
  }
}

}  // namespace

Listener::Listener(std::shared_ptr<ListenerState> st) : st_(std::move(st)) {}

Listener::~Listener() {
  (void)Close();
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
  st->recv_thread = std::thread(ListenLoop, st);
  return std::unique_ptr<Listener>(new Listener(std::move(st)));
}

Result<std::shared_ptr<UDPSession>> Listener::Accept() {
  std::unique_lock lock(st_->mu);
  st_->accept_cv.wait(lock,
                      [&] { return st_->closed || st_->read_error || !st_->backlog.empty(); });
  if (st_->closed) return Fail(ErrClosedSession());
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
    for (auto& [k, s] : st_->sessions) all.push_back(s);
    for (auto& s : st_->backlog) all.push_back(s);
    st_->sessions.clear();
    st_->by_addr.clear();
    st_->backlog.clear();
  }
  st_->accept_cv.notify_all();
  st_->socket->ShutdownRead();
  if (st_->recv_thread.joinable()) st_->recv_thread.join();
  for (auto& s : all) (void)s->Close();
  all.clear();
  st_->socket->Close();
  return Ok();
}

UDPAddr Listener::LocalAddr() const {
  auto a = st_->socket->LocalAddr();
  return a ? *a : UDPAddr{};
}

Status Listener::SetReadBuffer(int bytes) { return st_->socket->SetReadBuffer(bytes); }
Status Listener::SetWriteBuffer(int bytes) { return st_->socket->SetWriteBuffer(bytes); }

size_t Listener::SessionCount() const {
  std::lock_guard lock(st_->mu);
  return st_->sessions.size();
}

ListenerStats Listener::Stats() const {
  auto ld = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  const auto& c = st_->counters;
  ListenerStats s;
  s.datagrams_in = ld(c.datagrams_in);
  s.sessions_created = ld(c.sessions_created);
  s.drop_short = ld(c.drop_short);
  s.drop_oversize = ld(c.drop_oversize);
  s.drop_unroutable = ld(c.drop_unroutable);
  s.drop_backlog_full = ld(c.drop_backlog_full);
  s.drop_oob = ld(c.drop_oob);
  return s;
}

}  // namespace veyra::kcp
