// The heart of a KCP session without sockets or threads: the segment layer, the FEC
// decoder, the datagram framing of the receive path, message reads and writes, and
// the send stage that puts the FEC header on outgoing datagrams and adds parity.
//
// The real session (session.h) drives a SessionCore under its lock from its receive
// thread, its writers and the shared timer, and runs the TxFramer on its send path; the
// simulation (tests/sim) drives the same code with a fake clock over an in-memory link.
//
// Datagram layout (little-endian), every datagram this session sends with FEC on:
//   data:   [0,4) shard sequence  [4,6) kind 0x00F1  [6,8) size = len - 6
//           [8, len) KCP segments (at most mtu - 8 bytes)
//   parity: [0,4) shard sequence  [4,6) kind 0x00F2  [6, L) one Reed-Solomon row over
//           bytes 6.. of the group's ten data datagrams, zero-padded to the longest (L)
// With FEC off (no shards) a datagram is bare KCP segments.
//
// Thread safety: a SessionCore is not thread-safe (the session's lock guards it); the
// counters it updates are atomics. A TxFramer and TxBatch belong to one thread at a
// time (whoever drains the send queue).
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/sync.h"
#include "shared/kcp/fec/fec.h"
#include "shared/kcp/kcp.h"
#include "shared/kcp/stats.h"
#include "shared/net/net.h"

namespace veyra::kcp {

// "io: read/write on closed pipe": Read (once nothing is left), Write and a second
// Close on a closed session. Compared by identity.
const Error& ErrClosedSession();
// "timeout": a Write that found the send window full until its deadline.
const Error& ErrTimeout();
// "operation would block": a read or write without waiting found nothing to do.
const Error& ErrWouldBlock();

// UDP payload of the largest datagram (the receive buffer size).
inline constexpr size_t kMaxDatagram = 1500;
// FEC header in front of the KCP bytes of a data datagram.
inline constexpr size_t kFecHeader = fec::kDataHeaderSize;
// Datagrams shorter than this are dropped before their kind is read.
inline constexpr size_t kMinDatagram = 12;

// Where the core puts each outgoing data datagram: Acquire gives a kMaxDatagram-byte
// buffer, the core writes the KCP bytes from offset kFecHeader on and commits the
// datagram's length (kFecHeader + KCP bytes). The send stage fills in the header.
class DatagramQueue {
 public:
  virtual ~DatagramQueue() = default;
  virtual uint8_t* Acquire() = 0;
  virtual void Commit(size_t len) = 0;
};

// Counts the peer's data datagrams that never arrived, from the gaps in their shard
// sequence. A gap counts at once; a late datagram that fills it (within the last kWindow
// sequence numbers) takes it back, a duplicate changes nothing. Parity positions are not
// counted: a sender skips them after a pause. A jump of more than kMaxJump (a peer that
// started over) starts afresh without counting. Not thread-safe (the session lock).
class SequenceGaps {
 public:
  static constexpr uint32_t kWindow = 256;
  static constexpr uint32_t kMaxJump = 4096;
  // seq: a data datagram's shard sequence; data/parity: the peer's group shape.
  void Arrive(uint32_t seq, int data_shards, int parity_shards);
  uint64_t Lost() const { return lost_; }

 private:
  bool have_ = false;
  uint32_t newest_ = 0;
  std::bitset<kWindow> seen_;  // bit i: sequence newest_ - i arrived, or is not counted
  uint64_t lost_ = 0;
};

class SessionCore {
 public:
  // data_shards/parity_shards <= 0 turns FEC off: bare KCP datagrams are sent (FEC
  // datagrams from the peer are still understood). remote: the only address datagrams
  // are taken from. out and counters must outlive the core.
  SessionCore(uint32_t conv, int data_shards, int parity_shards, const net::SockAddr& remote,
              DatagramQueue* out, SessionCounters* counters);

  // ---- settings, as the session's setters ----
  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  void SetWindowSize(int snd, int rcv);
  // Largest UDP payload; false (unchanged) outside 50..1500.
  bool SetMtu(int mtu);
  void SetACKNoDelay(bool on) { ack_nodelay_ = on; }
  void SetWriteDelay(bool on) { write_delay_ = on; }

  // ---- receive path ----
  // One datagram from the socket (slot.len bytes of slot.buf, from slot.from).
  // Dropped and counted when truncated, from another address, too short, out-of-band
  // or malformed; otherwise it goes to KCP and the FEC decoder. Ignored once closed.
  void Input(const net::RecvSlot& slot, uint32_t now);
  // The flush the datagrams since the last call ask for (after each receive batch).
  void FinishInput(uint32_t now);

  // ---- user operations (never block) ----
  // Bytes of at most one message; ErrWouldBlock when none is there; once nothing is
  // left, the closed error or the stored receive error.
  Result<size_t> TryRead(std::span<uint8_t> buf);
  // Queues the whole buffer (cut into messages of at most one segment each) and, with
  // write delay off, flushes. When the send window is full: ErrTimeout if `now` is at
  // or past a set deadline (time_point{} = none), else ErrWouldBlock; nothing queued.
  // With `flush` false the buffer waits for the next flush unless it filled the window.
  Result<size_t> TryWrite(std::span<const uint8_t> buf, uint32_t now_ms, Clock::time_point now,
                          Clock::time_point deadline, bool flush = true);
  // Sends what is queued (and the ACKs due) now.
  void Flush(uint32_t now_ms) {
    if (!closed_) kcp_.Flush(now_ms);
  }
  bool Readable() const { return kcp_.Readable(); }
  bool Writable() const { return kcp_.WaitSnd() < kcp_.SendWindow(); }

  // ---- timer ----
  // A full flush; returns the milliseconds until the next update is needed.
  uint32_t Update(uint32_t now);
  // When the next update is needed (Kcp::NextUpdateTime); never once closed.
  std::optional<uint32_t> NextUpdateTime(uint32_t now) const {
    if (closed_) return std::nullopt;
    return kcp_.NextUpdateTime(now);
  }

  // ---- lifecycle ----
  // The first call marks the session closed and makes one last full flush; later
  // calls return ErrClosedSession().
  Status Close(uint32_t now);
  bool Closed() const { return closed_; }
  bool HasReadError() const { return read_error_.has_value(); }
  // The first socket failure of each direction, kept for Read / Write.
  void SetReadError(const Error& e);
  void SetWriteError(const Error& e);

  const Kcp& kcp() const { return kcp_; }
  uint32_t Conv() const { return kcp_.Conv(); }
  bool FecEnabled() const { return fec_; }
  const fec::Decoder& decoder() const { return decoder_; }

 private:
  static void OnOutput(void* ctx, std::span<const uint8_t> bytes);
  void KcpInput(std::span<const uint8_t> bytes, bool regular, uint32_t now);
  void SyncDecoderStats();

  const bool fec_;
  const net::SockAddr remote_;
  DatagramQueue* const out_;
  SessionCounters* const counters_;
  Kcp kcp_;
  fec::Decoder decoder_;
  SequenceGaps gaps_;
  bool ack_nodelay_ = false;
  bool write_delay_ = false;
  bool closed_ = false;
  std::optional<Error> read_error_;
  std::optional<Error> write_error_;
};

// Datagrams ready to go out, in order: at most net::kMaxBatch. Parity datagrams are
// copied into the batch's own storage, so a batch outlives the encoder's next call.
class TxBatch {
 public:
  static constexpr size_t kCapacity = net::kMaxBatch;
  TxBatch();
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  // Room for one more data datagram and the parity it may close a group with.
  bool HasRoom(int parity_shards) const {
    return n_ + 1 + static_cast<size_t>(parity_shards) <= kCapacity;
  }
  std::span<const uint8_t> operator[](size_t i) const { return items_[i]; }
  bool IsParity(size_t i) const { return parity_flag_[i]; }
  void clear() { n_ = parity_used_ = 0; }

  void Add(std::span<const uint8_t> dgram) {
    parity_flag_[n_] = false;
    items_[n_++] = dgram;
  }
  // Adds a copy of a parity datagram.
  void AddParity(std::span<const uint8_t> dgram);

 private:
  std::span<const uint8_t> items_[kCapacity];
  bool parity_flag_[kCapacity] = {};
  size_t n_ = 0;
  size_t parity_used_ = 0;
  std::vector<uint8_t> parity_;  // kCapacity x kMaxDatagram
};

// The send stage's FEC encoder. Sees every data datagram in flush order.
class TxFramer {
 public:
  TxFramer(int data_shards, int parity_shards);
  bool FecEnabled() const { return encoder_ != nullptr; }
  int ParityShards() const { return encoder_ ? encoder_->ParityShards() : 0; }
  // dgram: a committed queue buffer (kFecHeader + KCP bytes). Writes its FEC header
  // and appends it, then any parity it closed a group with, to batch. now_ms: a
  // monotonic clock in milliseconds (the 500 ms group-continuity rule).
  void Frame(std::span<uint8_t> dgram, int64_t now_ms, TxBatch* batch);
  fec::Encoder* encoder() { return encoder_.get(); }

 private:
  std::unique_ptr<fec::Encoder> encoder_;
};

}  // namespace veyra::kcp
