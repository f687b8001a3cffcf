#include "shared/kcp/kcp.h"
#include "shared/base/endian.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace veyra::kcp {

namespace {

constexpr uint32_t kAskSend = 1;  // send a window probe
constexpr uint32_t kAskTell = 2;  // send a window answer

size_t PowerOfTwoAtLeast(size_t n) {
  size_t c = 16;
  while (c < n) c *= 2;
  return c;
}

}  // namespace

Kcp::Kcp(uint32_t conv, OutputFn output, void* ctx)
    : conv_(conv), output_(output), ctx_(ctx), buffer_(1500) {
  rcv_slots_.assign(PowerOfTwoAtLeast(rcv_wnd_), nullptr);
  acklist_.reserve(64);
}

Kcp::~Kcp() {
  for (size_t i = 0; i < snd_queue_.size(); ++i) delete snd_queue_[i];
  for (size_t i = 0; i < snd_buf_.size(); ++i) delete snd_buf_[i];
  for (size_t i = 0; i < rcv_queue_.size(); ++i) delete rcv_queue_[i];
  for (Segment* s : rcv_slots_) delete s;
  for (Segment* s : pool_) delete s;
}

Kcp::Segment* Kcp::NewSegment() {
  Segment* s;
  if (pool_.empty()) {
    s = new Segment;
  } else {
    s = pool_.back();
    pool_.pop_back();
  }
  s->sn = s->ts = s->rto = s->resendts = s->fastack = s->xmit = 0;
  s->len = 0;
  s->frg = 0;
  s->acked = false;
  return s;
}

void Kcp::FreeSegment(Segment* s) {
  // A burst (a full send window, a long reordering) would otherwise leave its peak of
  // segments parked in this session until it ends; past the cap they go back to the heap.
  if (pool_.size() < kSegmentPoolCap) {
    pool_.push_back(s);
  } else {
    delete s;
  }
}

void Kcp::NoDelay(int nodelay, int interval, int resend, int /*nc*/) {
  if (nodelay >= 0) {
    nodelay_ = static_cast<uint32_t>(nodelay);
    rx_minrto_ = nodelay != 0 ? kRtoNoDelayMin : kRtoNormalMin;
  }
  if (interval >= 0) interval_ = static_cast<uint32_t>(std::clamp(interval, 10, 5000));
  if (resend >= 0) fastresend_ = static_cast<uint32_t>(resend);
}

void Kcp::WndSize(int snd, int rcv) {
  if (snd > 0) snd_wnd_ = static_cast<uint32_t>(std::min(snd, 65535));
  if (rcv > 0) {
    // The window travels in a 16-bit field.
    rcv_wnd_ = static_cast<uint32_t>(std::min(rcv, 65535));
    GrowReceiveSlots();
  }
}

void Kcp::GrowReceiveSlots() {
  const size_t cap = PowerOfTwoAtLeast(rcv_wnd_);
  if (cap <= rcv_slots_.size()) return;
  // Held segments lie within the old window, shorter than the old slot count, so they
  // land in distinct new slots.
  std::vector<Segment*> next(cap, nullptr);
  for (Segment* s : rcv_slots_) {
    if (s != nullptr) next[s->sn & (cap - 1)] = s;
  }
  rcv_slots_.swap(next);
}

bool Kcp::SetMtu(int mtu) {
  if (mtu < 50 || static_cast<size_t>(mtu) - kSegmentHeader > kMaxSegmentData) return false;
  mtu_ = static_cast<uint32_t>(mtu);
  return true;
}

bool Kcp::Send(std::span<const uint8_t> piece) {
  if (piece.empty() || piece.size() > Mss()) return false;
  Segment* s = NewSegment();
  std::memcpy(s->data, piece.data(), piece.size());
  s->len = static_cast<uint16_t>(piece.size());
  s->frg = 0;
  snd_queue_.push_back(s);
  return true;
}

uint16_t Kcp::WndUnused() const {
  if (rcv_queue_.size() < rcv_wnd_) return static_cast<uint16_t>(rcv_wnd_ - rcv_queue_.size());
  return 0;
}

void Kcp::PopAckedFront() {
  while (!snd_buf_.empty() && snd_buf_.front()->acked) {
    FreeSegment(snd_buf_.front());
    snd_buf_.pop_front();
    released_ = true;
  }
  snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front()->sn;
}

void Kcp::ParseUna(uint32_t una) {
  while (!snd_buf_.empty() && Diff(una, snd_buf_.front()->sn) > 0) {
    FreeSegment(snd_buf_.front());
    snd_buf_.pop_front();
    released_ = true;
  }
  PopAckedFront();
}

void Kcp::ParseAck(uint32_t sn) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  Segment* s = snd_buf_[sn - snd_una_];
  if (!s->acked) {
    s->acked = true;
    released_ = true;
  }
  PopAckedFront();
}

void Kcp::ParseFastAck(uint32_t sn, uint32_t ts) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  // Every unACKed segment before sn that was sent no later than the ACKed one counts
  // one more later ACK.
  const size_t end = sn - snd_una_;
  for (size_t i = 0; i < end; ++i) {
    Segment* s = snd_buf_[i];
    if (s->acked || Diff(s->ts, ts) > 0) continue;
    ++s->fastack;
    if (fastresend_ > 0 && s->fastack >= fastresend_) fast_due_ = true;
  }
}

void Kcp::ParseData(const Header& h, const uint8_t* data) {
  const size_t slot = h.sn & (rcv_slots_.size() - 1);
  if (rcv_slots_[slot] != nullptr) {
    KcpCounters::Add(counters_.repeat_segments, 1);
  } else {
    Segment* s = NewSegment();
    s->sn = h.sn;
    s->frg = h.frg;
    s->len = static_cast<uint16_t>(h.len);
    std::memcpy(s->data, data, h.len);
    rcv_slots_[slot] = s;
    ++rcv_slots_used_;
  }
  MoveReceived();
}

void Kcp::MoveReceived() {
  const size_t mask = rcv_slots_.size() - 1;
  while (rcv_slots_used_ > 0 && rcv_queue_.size() < rcv_wnd_) {
    Segment*& slot = rcv_slots_[rcv_nxt_ & mask];
    if (slot == nullptr) break;
    rcv_queue_.push_back(slot);
    slot = nullptr;
    --rcv_slots_used_;
    ++rcv_nxt_;
  }
}

void Kcp::UpdateRtt(int32_t rtt) {
  // RFC 6298, with a smaller weight for samples below the expected range.
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttvar_ = rtt >> 1;
  } else {
    int32_t delta = rtt - rx_srtt_;
    rx_srtt_ += delta >> 3;
    if (delta < 0) delta = -delta;
    if (rtt < rx_srtt_ - rx_rttvar_) {
      rx_rttvar_ += (delta - rx_rttvar_) >> 5;
    } else {
      rx_rttvar_ += (delta - rx_rttvar_) >> 2;
    }
  }
  const uint32_t rto =
      static_cast<uint32_t>(rx_srtt_) + std::max(interval_, static_cast<uint32_t>(rx_rttvar_) << 2);
  rx_rto_ = std::clamp(rto, rx_minrto_, kRtoMax);
  counters_.srtt_ms.store(rx_srtt_, std::memory_order_relaxed);
  counters_.rttvar_ms.store(rx_rttvar_, std::memory_order_relaxed);
}

Kcp::InputResult Kcp::Input(std::span<const uint8_t> data, bool regular, uint32_t now) {
  InputResult res;
  if (data.size() < kSegmentHeader) {
    res.status = InputStatus::kShort;
    return res;
  }
  const uint8_t* p = data.data();
  size_t left = data.size();
  bool has_ack = false;
  uint32_t latest_ts = 0;
  while (left >= kSegmentHeader) {
    if (LoadLE32(p) != conv_) {
      res.status = InputStatus::kForeignConv;
      break;
    }
    Header h;
    h.cmd = p[4];
    h.frg = p[5];
    h.wnd = LoadLE16(p + 6);
    h.ts = LoadLE32(p + 8);
    h.sn = LoadLE32(p + 12);
    h.una = LoadLE32(p + 16);
    h.len = LoadLE32(p + 20);
    if (h.len > left - kSegmentHeader || h.len > kMaxSegmentData || h.cmd < kCmdPush ||
        h.cmd > kCmdWindowAnswer) {
      res.status = InputStatus::kMalformed;
      break;
    }
    // Only what the peer sent itself tells its current window.
    if (regular) rmt_wnd_ = h.wnd;
    ParseUna(h.una);
    switch (h.cmd) {
      case kCmdAck:
        ParseFastAck(h.sn, h.ts);
        ParseAck(h.sn);
        has_ack = true;
        latest_ts = h.ts;
        break;
      case kCmdPush:
        if (Diff(h.sn, rcv_nxt_ + rcv_wnd_) < 0) {
          acklist_.push_back(Ack{h.sn, h.ts});
          if (Diff(h.sn, rcv_nxt_) >= 0) {
            ParseData(h, p + kSegmentHeader);
          } else {
            KcpCounters::Add(counters_.repeat_segments, 1);
          }
        }
        break;
      case kCmdWindowProbe:
        probe_ |= kAskTell;
        break;
      default:  // window answer: its wnd was taken above
        break;
    }
    ++res.segments;
    p += kSegmentHeader + h.len;
    left -= kSegmentHeader + h.len;
  }
  KcpCounters::Add(counters_.segments_in, static_cast<uint64_t>(res.segments));
  // Rebuilt datagrams may be old: their echoed ts would distort the estimate.
  if (has_ack && regular) {
    const int32_t rtt = Diff(now, latest_ts);
    if (rtt >= 0) UpdateRtt(rtt);
  }
  return res;
}

void Kcp::FlushAfterInput(uint32_t now, bool ack_nodelay) {
  if (released_ || fast_due_) {
    Flush(now);
  } else if (ack_nodelay && !acklist_.empty()) {
    FlushAcks(now);
  }
}

bool Kcp::HeadMessage(size_t* segs, size_t* bytes) const {
  if (rcv_queue_.empty()) return false;
  // A message ends at frg 0; a peer that never counts down to 0 is cut after the
  // number of segments its first frg announced.
  const size_t limit = static_cast<size_t>(rcv_queue_.front()->frg) + 1;
  size_t total = 0;
  for (size_t i = 0; i < rcv_queue_.size(); ++i) {
    const Segment* s = rcv_queue_[i];
    total += s->len;
    if (s->frg == 0 || i + 1 == limit) {
      *segs = i + 1;
      *bytes = total;
      return true;
    }
  }
  return false;
}

bool Kcp::Readable() const {
  if (partial_segs_ > 0) return true;
  size_t segs, bytes;
  return HeadMessage(&segs, &bytes);
}

size_t Kcp::Recv(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  const bool was_full = rcv_queue_.size() >= rcv_wnd_;
  while (partial_segs_ == 0) {
    size_t segs, bytes;
    if (!HeadMessage(&segs, &bytes)) break;
    if (bytes == 0) {
      // An empty message has nothing to read.
      for (size_t i = 0; i < segs; ++i) {
        FreeSegment(rcv_queue_.front());
        rcv_queue_.pop_front();
      }
      continue;
    }
    partial_segs_ = segs;
    partial_off_ = 0;
  }
  size_t copied = 0;
  while (partial_segs_ > 0) {
    Segment* s = rcv_queue_.front();
    const size_t n = std::min<size_t>(s->len - partial_off_, buf.size() - copied);
    std::memcpy(buf.data() + copied, s->data + partial_off_, n);
    copied += n;
    partial_off_ += n;
    if (partial_off_ < s->len) break;  // the caller's buffer is full
    FreeSegment(s);
    rcv_queue_.pop_front();
    partial_off_ = 0;
    --partial_segs_;
  }
  MoveReceived();
  // The peer saw a zero window: tell it at once that there is room again.
  if (was_full && rcv_queue_.size() < rcv_wnd_) probe_ |= kAskTell;
  return copied;
}

void Kcp::WriteHeader(const Header& h) {
  uint8_t* p = buffer_.data() + buffer_len_;
  StoreLE32(p, conv_);
  p[4] = h.cmd;
  p[5] = h.frg;
  StoreLE16(p + 6, h.wnd);
  StoreLE32(p + 8, h.ts);
  StoreLE32(p + 12, h.sn);
  StoreLE32(p + 16, h.una);
  StoreLE32(p + 20, h.len);
  buffer_len_ += kSegmentHeader;
  KcpCounters::Add(counters_.segments_out, 1);
}

void Kcp::MakeSpace(size_t need) {
  if (buffer_len_ > 0 && buffer_len_ + need > mtu_) FlushBuffer();
}

void Kcp::FlushBuffer() {
  if (buffer_len_ == 0) return;
  const size_t n = buffer_len_;
  buffer_len_ = 0;
  output_(ctx_, std::span<const uint8_t>(buffer_.data(), n));
}

void Kcp::FlushAcks(uint32_t /*now*/) {
  Header h{kCmdAck, 0, WndUnused(), 0, 0, rcv_nxt_, 0};
  const size_t n = acklist_.size();
  for (size_t i = 0; i < n; ++i) {
    const Ack& a = acklist_[i];
    // ACKs below una are covered by the una every segment carries; the last one is
    // still sent so that the peer hears from us.
    if (Diff(a.sn, rcv_nxt_) >= 0 || i + 1 == n) {
      h.sn = a.sn;
      h.ts = a.ts;
      MakeSpace(kSegmentHeader);
      WriteHeader(h);
    }
  }
  acklist_.clear();
  FlushBuffer();
}

void Kcp::Flush(uint32_t now) {
  released_ = false;
  ts_flush_ = now;
  flushed_ = true;
  const uint16_t wnd = WndUnused();
  Header h{kCmdAck, 0, wnd, 0, 0, rcv_nxt_, 0};
  const size_t nacks = acklist_.size();
  for (size_t i = 0; i < nacks; ++i) {
    const Ack& a = acklist_[i];
    if (Diff(a.sn, rcv_nxt_) >= 0 || i + 1 == nacks) {
      h.sn = a.sn;
      h.ts = a.ts;
      MakeSpace(kSegmentHeader);
      WriteHeader(h);
    }
  }
  acklist_.clear();

  // Window probing while the peer advertises no room.
  if (rmt_wnd_ == 0) {
    if (probe_wait_ == 0) {
      probe_wait_ = kProbeInit;
      ts_probe_ = now + probe_wait_;
    } else if (Diff(now, ts_probe_) >= 0) {
      probe_ |= kAskSend;
      probe_wait_ = std::min(probe_wait_ + probe_wait_ / 2, kProbeLimit);
      ts_probe_ = now + probe_wait_;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  h.sn = 0;
  h.ts = 0;
  if (probe_ & kAskSend) {
    h.cmd = kCmdWindowProbe;
    MakeSpace(kSegmentHeader);
    WriteHeader(h);
    KcpCounters::Add(counters_.window_probes_out, 1);
  }
  if (probe_ & kAskTell) {
    h.cmd = kCmdWindowAnswer;
    MakeSpace(kSegmentHeader);
    WriteHeader(h);
  }
  probe_ = 0;

  // New segments enter flight while the window allows.
  const uint32_t cwnd = std::min(snd_wnd_, rmt_wnd_);
  const size_t first_new = snd_buf_.size();
  while (!snd_queue_.empty() && Diff(snd_nxt_, snd_una_ + cwnd) < 0) {
    Segment* s = snd_queue_.front();
    snd_queue_.pop_front();
    s->sn = snd_nxt_++;
    snd_buf_.push_back(s);
  }

  const uint32_t resent = fastresend_ > 0 ? fastresend_ : std::numeric_limits<uint32_t>::max();
  // Segments already in flight need a look only when one is due (by time or by fast
  // resend); otherwise only the new ones are written.
  const bool scan = fast_due_ || (first_new > 0 && Diff(now, next_resend_) >= 0);
  size_t start = first_new;
  if (scan) {
    start = 0;
    fast_due_ = false;
  }
  if (scan || first_new == 0) next_resend_ = now + kRtoMax;

  h.cmd = kCmdPush;
  uint64_t fast = 0, lost = 0;
  for (size_t i = start; i < snd_buf_.size(); ++i) {
    Segment* s = snd_buf_[i];
    if (s->acked) continue;
    bool send = false;
    if (s->xmit == 0) {
      send = true;
      s->rto = rx_rto_;
      s->resendts = now + s->rto;
    } else if (s->fastack >= resent) {
      send = true;
      s->fastack = 0;
      s->rto = rx_rto_;
      s->resendts = now + s->rto;
      ++fast;
    } else if (Diff(now, s->resendts) >= 0) {
      send = true;
      s->rto = std::min(s->rto + (nodelay_ != 0 ? rx_rto_ / 2 : rx_rto_), kRtoMax);
      s->fastack = 0;
      s->resendts = now + s->rto;
      ++lost;
    }
    if (send) {
      ++s->xmit;
      s->ts = now;
      h.frg = s->frg;
      h.ts = now;
      h.sn = s->sn;
      h.len = s->len;
      MakeSpace(kSegmentHeader + s->len);
      WriteHeader(h);
      std::memcpy(buffer_.data() + buffer_len_, s->data, s->len);
      buffer_len_ += s->len;
    }
    if (Diff(s->resendts, next_resend_) < 0) next_resend_ = s->resendts;
  }
  FlushBuffer();
  if (fast > 0) KcpCounters::Add(counters_.retrans_fast, fast);
  if (lost > 0) KcpCounters::Add(counters_.retrans_timeout, lost);
}

uint32_t Kcp::NextUpdateIn(uint32_t now) const {
  uint32_t d = interval_;
  if (!snd_buf_.empty()) {
    const int32_t r = Diff(next_resend_, now);
    if (r < static_cast<int32_t>(d)) d = static_cast<uint32_t>(std::max(r, 1));
  }
  return d;
}

std::optional<uint32_t> Kcp::NextUpdateTime(uint32_t now) const {
  if (released_ || fast_due_ || probe_ != 0) return now;
  const bool queued = !snd_queue_.empty();
  const bool in_flight = !snd_buf_.empty();
  std::optional<uint32_t> at;
  auto take = [&](uint32_t t) {
    if (!at || Diff(t, *at) < 0) at = t;
  };
  const uint32_t interval_flush = flushed_ ? ts_flush_ + interval_ : now;
  if (!acklist_.empty()) take(interval_flush);
  if (queued && rmt_wnd_ > 0 && Diff(snd_nxt_, snd_una_ + std::min(snd_wnd_, rmt_wnd_)) < 0) {
    take(interval_flush);  // the window admits more: the next flush sends it
  }
  // A closed remote window is probed while we have something to send; the first
  // flush that sees it starts the probe clock.
  if ((queued || in_flight) && rmt_wnd_ == 0) take(probe_wait_ == 0 ? interval_flush : ts_probe_);
  if (in_flight) take(next_resend_);
  if (at && Diff(*at, now) < 0) at = now;
  return at;
}

}  // namespace veyra::kcp
