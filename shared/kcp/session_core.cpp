/*
 * Runs a KCP session's protocol logic without sockets or threads. Each received datagram is
 * filtered by size and sender, then routed by its kind: data datagrams feed the sequence-gap
 * counter, KCP and the FEC decoder; parity goes only to the decoder; bare segments go straight to
 * KCP. Shards rebuilt by the decoder reach KCP marked as irregular input. Outgoing KCP bytes are
 * written into queue buffers after a reserved header gap. TxFramer later fills in that header or
 * strips it, and TxBatch gathers data and parity datagrams for one send.
 */
#include "shared/kcp/session_core.h"
#include "shared/base/endian.h"

#include <algorithm>
#include <cstring>

namespace veyra::kcp {

const Error& ErrClosedSession() { return Sentinel<"io: read/write on closed pipe">(); }
const Error& ErrTimeout() { return Sentinel<"timeout">(); }
const Error& ErrWouldBlock() { return Sentinel<"operation would block">(); }

// Keeps newest_ as the highest sequence seen and, in seen_, which of the kWindow sequences up to
// it have arrived. The sequence space wraps at a modulus derived from the group size, so "ahead"
// and "behind" are distances taken modulo it.
void SequenceGaps::Arrive(uint32_t seq, int data_shards, int parity_shards) {
  if (!fec::ValidShape(data_shards, parity_shards)) return;
  const int group = data_shards + parity_shards;
  const uint64_t modulus = fec::SequenceModulus(group);
  if (seq >= modulus) return;
  auto restart = [&] {
    have_ = true;
    newest_ = seq;
    seen_.set();  // nothing before this one is counted, so none of it can come back
  };
  if (!have_) {
    restart();
    return;
  }
  // Wraparound example: with newest_ = modulus - 1 and seq = 1, ahead = (1 + modulus - (modulus -
  // 1)) % modulus = 2, so one skipped position (0) is examined.
  const uint64_t ahead = (uint64_t{seq} + modulus - newest_) % modulus;
  if (ahead == 0) return;  // a duplicate of the newest
  if (ahead < modulus / 2) {
    if (ahead > kMaxJump) {
      restart();
      return;
    }
    for (uint64_t k = 1; k < ahead; ++k) {
      const uint64_t pos = (uint64_t{newest_} + k) % modulus;
      // Only data positions within a group count as lost. With 10 data and 3 parity shards the
      // group is 13, and position 25 has offset 25 % 13 = 12, which is at least 10, so it is
      // parity and skipped.
      if (static_cast<int>(pos % static_cast<uint64_t>(group)) < data_shards) ++lost_;
    }
    if (ahead >= kWindow) {
      seen_.reset();
    } else {
      // Shifting keeps bit i meaning newest_ - i. Bits for the skipped sequences enter as zero, so
      // a late arrival can still clear them.
      seen_ <<= static_cast<size_t>(ahead);
    }
    seen_.set(0);
    newest_ = seq;
    return;
  }
  const uint64_t behind = modulus - ahead;
  // A sequence older than the window, or one already marked, is ignored, so duplicates never
  // undercount loss.
  if (behind >= kWindow || seen_.test(static_cast<size_t>(behind))) return;
  seen_.set(static_cast<size_t>(behind));
  // It was counted as lost when the sequence moved past it (data positions only, and the
  // arrivals here are data datagrams), unless the shape changed meanwhile.
  if (lost_ > 0) --lost_;
}

SessionCore::SessionCore(uint32_t conv, int data_shards, int parity_shards,
                         const net::SockAddr& remote, DatagramQueue* out, SessionCounters* counters)
    : fec_(data_shards > 0 && parity_shards > 0),
      remote_(remote),
      out_(out),
      counters_(counters),
      kcp_(conv, &SessionCore::OnOutput, this),
      // Without FEC of our own we still read a peer's FEC datagrams; the decoder learns
      // its group shape from them.
      decoder_(fec_ ? data_shards : 1, fec_ ? parity_shards : 1) {
  // The MTU given to KCP excludes the FEC header, so a committed datagram (header plus segments)
  // stays within kDefaultMtu.
  kcp_.SetMtu(static_cast<int>(kDefaultMtu) - static_cast<int>(fec_ ? kFecHeader : 0));
}

void SessionCore::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  kcp_.NoDelay(nodelay, interval, resend, nc);
}

void SessionCore::SetWindowSize(int snd, int rcv) { kcp_.WndSize(snd, rcv); }

bool SessionCore::SetMtu(int mtu) {
  // The range check applies to the whole UDP payload, before the header is subtracted.
  if (mtu < 50 || mtu > static_cast<int>(kMaxDatagram)) return false;
  return kcp_.SetMtu(mtu - static_cast<int>(fec_ ? kFecHeader : 0));
}

void SessionCore::OnOutput(void* ctx, std::span<const uint8_t> bytes) {
  auto* self = static_cast<SessionCore*>(ctx);
  if (bytes.size() < kSegmentHeader) return;
  uint8_t* buf = self->out_->Acquire();
  // The first kFecHeader bytes are left for TxFramer, even with FEC off. In that case Frame strips
  // them again.
  std::memcpy(buf + kFecHeader, bytes.data(), bytes.size());
  self->out_->Commit(kFecHeader + bytes.size());
}

void SessionCore::KcpInput(std::span<const uint8_t> bytes, bool regular, uint32_t now) {
  const Kcp::InputResult r = kcp_.Input(bytes, regular, now);
  switch (r.status) {
    case Kcp::InputStatus::kOk:
      break;
    case Kcp::InputStatus::kShort:
      SessionCounters::Add(counters_->drop_short);
      break;
    case Kcp::InputStatus::kForeignConv:
      SessionCounters::Add(counters_->drop_foreign_conv);
      break;
    case Kcp::InputStatus::kMalformed:
      SessionCounters::Add(counters_->drop_malformed);
      break;
  }
}

void SessionCore::SyncDecoderStats() {
  const fec::DecoderStats& s = decoder_.Stats();
  counters_->fec_rebuild_failed.store(s.rebuild_failed, std::memory_order_relaxed);
  counters_->fec_adaptations.store(s.adaptations, std::memory_order_relaxed);
}

void SessionCore::Input(const net::RecvSlot& slot, uint32_t now) {
  SessionCounters::Add(counters_->datagrams_in);
  SessionCounters::Add(counters_->bytes_in, slot.len);
  if (closed_) return;
  if (slot.truncated || slot.len > kMaxDatagram) {
    SessionCounters::Add(counters_->drop_oversize);
    return;
  }
  if (!net::SameEndpoint(slot.from, remote_)) {
    SessionCounters::Add(counters_->drop_foreign_addr);
    return;
  }
  if (slot.len < kMinDatagram) {
    SessionCounters::Add(counters_->drop_short);
    return;
  }
  const std::span<const uint8_t> d(slot.buf, slot.len);
  // Reading offset 4 needs no further check, because every datagram shorter than kMinDatagram was
  // dropped above.
  const uint16_t kind = LoadLE16(d.data() + 4);
  if (kind == fec::kTypeData || kind == fec::kTypeParity) {
    if (kind == fec::kTypeData) {
      SessionCounters::Add(counters_->data_in);
      gaps_.Arrive(LoadLE32(d.data()), decoder_.DataShards(), decoder_.ParityShards());
      counters_->data_lost_in.store(gaps_.Lost(), std::memory_order_relaxed);
      // The data datagram reaches KCP at once as regular input, without waiting for its group.
      // Only shards the decoder rebuilds take the irregular path below.
      KcpInput(d.subspan(kFecHeader), true, now);
    } else {
      SessionCounters::Add(counters_->parity_in);
    }
    for (std::span<const uint8_t> r : decoder_.Decode(d)) {
      // A rebuilt shard starts with its size field: 2 + the KCP bytes.
      const size_t size = r.size() >= 2 ? LoadLE16(r.data()) : 0;
      // A size of 0 or 1 cannot cover its own field, and one past the shard's end would read
      // beyond it. Either one drops only this shard.
      if (size < 2 || size > r.size()) {
        SessionCounters::Add(counters_->drop_malformed);
        continue;
      }
      SessionCounters::Add(counters_->fec_rebuilt);
      KcpInput(r.subspan(2, size - 2), false, now);
    }
    SyncDecoderStats();
  } else if (kind == fec::kTypeOOB) {
    SessionCounters::Add(counters_->drop_oob);
  } else {
    // A sender without FEC: bare segments from the first byte.
    KcpInput(d, true, now);
  }
}

void SessionCore::FinishInput(uint32_t now) {
  if (closed_) return;
  kcp_.FlushAfterInput(now, ack_nodelay_);
}

Result<size_t> SessionCore::TryRead(std::span<uint8_t> buf) {
  // An empty buffer returns 0 without touching the receive queue.
  if (buf.empty()) return size_t{0};
  const size_t n = kcp_.Recv(buf);
  // Queued messages are delivered before the closed state or a stored error is reported, so data
  // that arrived before a failure is not lost.
  if (n > 0) return n;
  if (closed_) return Fail(ErrClosedSession());
  if (read_error_) return Fail(*read_error_);
  return Fail(ErrWouldBlock());
}

Result<size_t> SessionCore::TryWrite(std::span<const uint8_t> buf, uint32_t now_ms,
                                     Clock::time_point now, Clock::time_point deadline,
                                     bool flush) {
  if (closed_) return Fail(ErrClosedSession());
  if (write_error_) return Fail(*write_error_);
  if (!Writable()) {
    if (deadline != Clock::time_point{} && now >= deadline) return Fail(ErrTimeout());
    return Fail(ErrWouldBlock());
  }
  const size_t mss = kcp_.Mss();
  // An empty buffer queues nothing and returns 0. A 3000-byte buffer with an mss of 1376 is sent
  // as 1376, 1376 and 248.
  for (size_t off = 0; off < buf.size(); off += mss) {
    kcp_.Send(buf.subspan(off, std::min(mss, buf.size() - off)));
  }
  // Filling the window forces a flush even with write delay on or flush false.
  if ((flush && !write_delay_) || !Writable()) kcp_.Flush(now_ms);
  return buf.size();
}

uint32_t SessionCore::Update(uint32_t now) {
  if (closed_) return kcp_.Interval();
  kcp_.Flush(now);
  return kcp_.NextUpdateIn(now);
}

Status SessionCore::Close(uint32_t now) {
  if (closed_) return Fail(ErrClosedSession());
  // The final flush runs before closed_ is set, because Flush and Update do nothing once closed.
  kcp_.Flush(now);
  closed_ = true;
  return Ok();
}

void SessionCore::SetReadError(const Error& e) {
  // Only the first error of each direction is kept; later ones are ignored.
  if (!read_error_) read_error_ = e;
}

void SessionCore::SetWriteError(const Error& e) {
  if (!write_error_) write_error_ = e;
}

TxBatch::TxBatch() : parity_(kCapacity * kMaxDatagram) {}

void TxBatch::AddParity(std::span<const uint8_t> dgram) {
  // Each parity copy gets its own fixed kMaxDatagram slot, so an oversized parity datagram is cut
  // to that length.
  uint8_t* dst = parity_.data() + parity_used_ * kMaxDatagram;
  const size_t n = std::min(dgram.size(), kMaxDatagram);
  std::memcpy(dst, dgram.data(), n);
  ++parity_used_;
  parity_flag_[n_] = true;
  items_[n_++] = std::span<const uint8_t>(dst, n);
}

TxFramer::TxFramer(int data_shards, int parity_shards) {
  if (data_shards > 0 && parity_shards > 0) {
    encoder_ = std::make_unique<fec::Encoder>(data_shards, parity_shards);
  }
}

void TxFramer::Frame(std::span<uint8_t> dgram, int64_t now_ms, TxBatch* batch) {
  if (!encoder_) {
    batch->Add(dgram.subspan(kFecHeader));
    return;
  }
  // Encode writes the FEC header into dgram, so the data datagram is added after that call and
  // before its parity.
  auto parity = encoder_->Encode(dgram, now_ms);
  batch->Add(dgram);
  for (std::span<const uint8_t> p : parity) batch->AddParity(p);
}

}  // namespace veyra::kcp
