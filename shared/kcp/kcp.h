// The KCP segment layer: reliable, ordered delivery of messages over a lossy datagram
// path, with selective ACKs, retransmission on timeout and fast resend.
//
// Pure: no I/O and no clock of its own. Every call that needs the time takes `now`, in
// milliseconds on the session's ts clock (see clock.h), and every byte that goes to the
// network leaves through the output callback, one datagram's KCP bytes per call.
//
// Segment header, 24 bytes, little-endian, followed by `len` data bytes:
//   [0,4) conv  [4] cmd  [5] frg  [6,8) wnd  [8,12) ts  [12,16) sn  [16,20) una  [20,24) len
//
// Behaviour as the product configures it (SetNoDelay(1, 10, 2, 1), windows 4096):
// minimum RTO 30 ms and a segment's timeout growing by half the RTO per timeout; fast
// resend once two later segments were ACKed; no congestion window (the send window is
// min(send window, peer's window)); window probes after 500 ms, each wait 1.5 times the
// previous up to 120 s. Messages are single segments (frg 0) on the send side; on the
// receive side a message is the run of segments whose frg counts down to 0.
//
// Congestion control (nc = 0) is not implemented: the session never enables it.
//
// Ownership: the Kcp owns its segments (pooled, reused). Thread safety: none; the
// session serialises every call under its lock. The counters may be read from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "shared/kcp/ring.h"

namespace veyra::kcp {

inline constexpr size_t kSegmentHeader = 24;
inline constexpr uint8_t kCmdPush = 81;          // data
inline constexpr uint8_t kCmdAck = 82;           // acknowledges one push (sn, echoed ts)
inline constexpr uint8_t kCmdWindowProbe = 83;   // asks the peer for its window
inline constexpr uint8_t kCmdWindowAnswer = 84;  // tells the peer our window
// Largest data a received segment can carry: a 1500-byte datagram minus one header.
inline constexpr size_t kMaxSegmentData = 1500 - kSegmentHeader;

inline constexpr uint32_t kRtoNoDelayMin = 30;
inline constexpr uint32_t kRtoNormalMin = 100;
inline constexpr uint32_t kRtoDefault = 200;
inline constexpr uint32_t kRtoMax = 60000;
inline constexpr uint32_t kProbeInit = 500;
inline constexpr uint32_t kProbeLimit = 120000;
inline constexpr uint32_t kDefaultWindow = 32;
inline constexpr uint32_t kDefaultMtu = 1400;
inline constexpr uint32_t kDefaultInterval = 100;

// Signed distance a - b on the 32-bit wrapping sequence / time axis.
inline int32_t Diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// Counters kept by the segment layer; written under the session lock, readable anywhere.
struct KcpCounters {
  std::atomic<uint64_t> segments_out{0};     // every segment written (incl. ACKs)
  std::atomic<uint64_t> segments_in{0};      // every well-formed segment read
  std::atomic<uint64_t> retrans_timeout{0};  // pushes sent again after their timeout
  std::atomic<uint64_t> retrans_fast{0};     // pushes sent again by fast resend
  std::atomic<uint64_t> repeat_segments{0};  // pushes received that were already held
  std::atomic<uint64_t> window_probes_out{0};
  // The smoothed round trip and its mean deviation (ms) as of the latest ACK: copies of
  // the estimator's state for readers outside the session lock; -1 before the first (a
  // round trip under a millisecond reads 0).
  std::atomic<int32_t> srtt_ms{-1};
  std::atomic<int32_t> rttvar_ms{0};

  static void Add(std::atomic<uint64_t>& c, uint64_t n) {
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
};

class Kcp {
 public:
  // Receives one datagram's KCP bytes (whole segments, at most Mtu() bytes).
  using OutputFn = void (*)(void* ctx, std::span<const uint8_t> bytes);

  Kcp(uint32_t conv, OutputFn output, void* ctx);
  ~Kcp();
  Kcp(const Kcp&) = delete;
  Kcp& operator=(const Kcp&) = delete;

  // ---- settings (negative / zero values leave a setting unchanged, as in KCP) ----
  // nodelay: minimum RTO 30 ms and half-RTO timeout growth when non-zero;
  // interval: update interval, clamped to 10..5000 ms; resend: fast-resend threshold
  // (0 = off); nc is accepted for the familiar signature and ignored.
  void NoDelay(int nodelay, int interval, int resend, int nc);
  void WndSize(int snd, int rcv);
  // KCP bytes per datagram (the datagram MTU minus what the framing needs in front).
  bool SetMtu(int mtu);

  uint32_t Conv() const { return conv_; }
  uint32_t Mtu() const { return mtu_; }
  uint32_t Mss() const { return mtu_ - static_cast<uint32_t>(kSegmentHeader); }
  uint32_t Interval() const { return interval_; }
  uint32_t SendWindow() const { return snd_wnd_; }
  uint32_t ReceiveWindow() const { return rcv_wnd_; }

  // ---- send side ----
  // Queues one message of 1..Mss() bytes as a single push segment with frg 0.
  bool Send(std::span<const uint8_t> piece);
  // Segments queued or in flight (not yet released by the peer's una).
  size_t WaitSnd() const { return snd_queue_.size() + snd_buf_.size(); }

  // ---- receive side ----
  enum class InputStatus { kOk, kShort, kForeignConv, kMalformed };
  struct InputResult {
    InputStatus status = InputStatus::kOk;
    int segments = 0;  // segments processed before any stop
  };
  // Reads one datagram's KCP bytes. `regular` is false for data rebuilt by the FEC
  // decoder: those leave the peer's window and the RTT estimate alone. Processing
  // stops at a foreign conv, a length beyond the bytes left or an unknown cmd; the
  // segments before it stay processed. Nothing is flushed here: see FlushAfterInput.
  InputResult Input(std::span<const uint8_t> data, bool regular, uint32_t now);
  // What input since the last flush asks for: a full flush when segments were released
  // from flight or became due for fast resend, else (ack_nodelay) an ACK-only flush.
  void FlushAfterInput(uint32_t now, bool ack_nodelay);

  // True when Recv would return data (a message is complete or partly read).
  bool Readable() const;
  // Copies bytes of at most one message into buf: the rest of a message that does not
  // fit comes with the following calls, before any later message. Returns 0 when
  // nothing is readable.
  size_t Recv(std::span<uint8_t> buf);

  // ---- flushing ----
  // Full flush: pending ACKs, window probe / answer, new pushes within the window, and
  // pushes due for resend.
  void Flush(uint32_t now);
  // Only the pending ACKs.
  void FlushAcks(uint32_t now);
  // Milliseconds until the next update is needed (1..interval).
  uint32_t NextUpdateIn(uint32_t now) const;
  // When KCP next needs a full Flush, on the ts clock: the earliest of the next resend
  // of a segment in flight, the next window probe, and the interval flush that carries
  // queued messages and delayed ACKs (interval after the last flush). `now` itself when
  // something is due already (a resend or fast resend, a window answer to tell, room
  // released by input). nullopt ("never") when nothing is queued, in flight, to
  // acknowledge or to tell: only new input or a Send can create work again.
  // Times compare with Diff (the axis wraps).
  std::optional<uint32_t> NextUpdateTime(uint32_t now) const;

  // ---- introspection ----
  const KcpCounters& Counters() const { return counters_; }
  uint32_t SndUna() const { return snd_una_; }
  uint32_t SndNxt() const { return snd_nxt_; }
  uint32_t RcvNxt() const { return rcv_nxt_; }
  uint32_t RemoteWindow() const { return rmt_wnd_; }
  uint32_t Rto() const { return rx_rto_; }
  int32_t Srtt() const { return rx_srtt_; }
  size_t PendingAcks() const { return acklist_.size(); }
  size_t ReceiveQueued() const { return rcv_queue_.size(); }
  // Freed segments kept for reuse.
  size_t PooledSegments() const { return pool_.size(); }

 private:
  struct Segment {
    uint32_t sn = 0;
    uint32_t ts = 0;
    uint32_t rto = 0;
    uint32_t resendts = 0;
    uint32_t fastack = 0;
    uint32_t xmit = 0;
    uint16_t len = 0;
    uint8_t frg = 0;
    bool acked = false;
    uint8_t data[kMaxSegmentData];
  };
  struct Ack {
    uint32_t sn;
    uint32_t ts;
  };
  struct Header {
    uint8_t cmd;
    uint8_t frg;
    uint16_t wnd;
    uint32_t ts;
    uint32_t sn;
    uint32_t una;
    uint32_t len;
  };

  Segment* NewSegment();
  void FreeSegment(Segment* s);

  uint16_t WndUnused() const;
  void ParseUna(uint32_t una);
  void PopAckedFront();
  void ParseAck(uint32_t sn);
  void ParseFastAck(uint32_t sn, uint32_t ts);
  void ParseData(const Header& h, const uint8_t* data);
  void MoveReceived();
  void UpdateRtt(int32_t rtt);
  // Number of segments and bytes of the complete message at the head of the receive
  // queue; false when none is complete.
  bool HeadMessage(size_t* segs, size_t* bytes) const;
  void GrowReceiveSlots();

  void WriteHeader(const Header& h);
  void MakeSpace(size_t need);
  void FlushBuffer();

  const uint32_t conv_;
  const OutputFn output_;
  void* const ctx_;

  uint32_t mtu_ = kDefaultMtu;
  uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  int32_t rx_srtt_ = 0, rx_rttvar_ = 0;
  uint32_t rx_rto_ = kRtoDefault, rx_minrto_ = kRtoNormalMin;
  uint32_t snd_wnd_ = kDefaultWindow, rcv_wnd_ = kDefaultWindow, rmt_wnd_ = kDefaultWindow;
  uint32_t interval_ = kDefaultInterval;
  uint32_t nodelay_ = 0;
  uint32_t fastresend_ = 0;
  uint32_t ts_probe_ = 0, probe_wait_ = 0;
  uint32_t ts_flush_ = 0;  // time of the last full flush (valid once flushed_)
  bool flushed_ = false;
  uint32_t probe_ = 0;  // kAskSend | kAskTell

  // Send side: queued messages, then segments in flight with snd_buf_[i].sn ==
  // snd_una_ + i (ACKed ones stay, marked, until una passes them).
  Ring<Segment*> snd_queue_;
  Ring<Segment*> snd_buf_;
  // Earliest resend time of any segment in flight (a lower bound between scans), and
  // whether a segment reached the fast-resend threshold: a flush scans the whole
  // flight only when one of them asks for it.
  uint32_t next_resend_ = 0;
  bool fast_due_ = false;

  // Receive side: out-of-order segments by sn (slot sn & mask, for sn within the
  // window), then in-order segments ready for reading.
  std::vector<Segment*> rcv_slots_;
  size_t rcv_slots_used_ = 0;
  Ring<Segment*> rcv_queue_;
  // A message partly read: segments of it left at the queue's head and the read
  // offset into the first.
  size_t partial_segs_ = 0;
  size_t partial_off_ = 0;

  std::vector<Ack> acklist_;
  // Set by input since the last flush.
  bool released_ = false;

  // Freed segments kept for reuse, at most kSegmentPoolCap (about 96 KiB).
  static constexpr size_t kSegmentPoolCap = 64;
  std::vector<Segment*> pool_;
  std::vector<uint8_t> buffer_;  // one datagram's KCP bytes being assembled
  size_t buffer_len_ = 0;

  KcpCounters counters_;
};

}  // namespace veyra::kcp
