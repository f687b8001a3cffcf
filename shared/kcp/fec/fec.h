// Forward error correction of the KCP session: every `data_shards` data datagrams are
// followed by `parity_shards` parity datagrams of a Reed-Solomon erasure code, so that a
// receiver rebuilds up to `parity_shards` lost data datagrams of a group without waiting
// for a retransmission. The datagram format is shared with the tunnel server and with
// kcp-go, so every byte here is wire format.
//
// Thread safety: an Encoder, a Decoder and a ReedSolomon each belong to one thread at a
// time (the session's send thread, its receive thread); none takes a lock. Nothing here
// allocates on the packet path once constructed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "shared/base/error.h"

namespace veyra::fec {

// Datagram layout (little-endian):
//   [0,4) shard sequence  [4,6) kind  [6,8) size = len-6 (data only)  [8,..) KCP bytes
inline constexpr size_t kHeaderSize = 6;      // sequence + kind
inline constexpr size_t kDataHeaderSize = 8;  // + size field of data datagrams
inline constexpr uint16_t kTypeData = 0x00F1, kTypeParity = 0x00F2, kTypeOOB = 0x00F3;
inline constexpr int kDataShards = 10, kParityShards = 3;
inline constexpr size_t kMaxDatagram = 1500;

// Data shards sent after the previous one by this much or more break the group's
// continuity: its parity would arrive too late to help, so none is sent.
inline constexpr int64_t kMaxGroupGapMs = 500;
// Shard headers the decoder remembers to learn a peer's group shape.
inline constexpr int kShapeHistory = 258;
// Groups the decoder keeps besides the newest one.
inline constexpr uint32_t kKeptOlderGroups = 3;

// True for a group shape both ends can code: at least one shard of each kind and fewer
// than 256 shards in all (GF(2^8) has 256 elements; one per shard row).
bool ValidShape(int data_shards, int parity_shards);

// The shard-sequence wrap modulus for a group of `group_size` shards: the largest
// multiple of the group size below 2^32, so that a wrap never splits a group
// (4294967287 for 13).
uint32_t SequenceModulus(int group_size);

// The Reed-Solomon code over GF(2^8) (polynomial 0x11D, generator 2) with the coding
// matrix E = V * T^-1: V is the (data+parity) x data Vandermonde matrix V[r][c] = r^c and
// T its top square, so E starts with the identity and its remaining rows make parity.
// Any `data_shards` of the shards determine the others.
//
// Thread safety: Encode may run concurrently on one object; ReconstructData uses scratch
// space inside the object, so it needs the object to itself.
class ReedSolomon {
 public:
  // An invalid shape (see ValidShape) is brought into range: data to [1,254], parity to
  // [1, 255-data].
  ReedSolomon(int data_shards, int parity_shards);

  int DataShards() const { return data_; }
  int ParityShards() const { return parity_; }
  // Row r (0 .. data+parity-1) of E: data_shards coefficients.
  std::span<const uint8_t> MatrixRow(int r) const;

  // data: data_shards pointers; parity: parity_shards pointers; all `len` bytes. The
  // parity buffers may not overlap the data.
  void Encode(const uint8_t* const* data, uint8_t* const* parity, size_t len) const;

  // shards: data+parity pointers, present[i] false for missing ones; rebuilds the
  // missing data shards in place (parity is not rebuilt). Error when fewer than
  // data_shards are present; the shards are then left untouched.
  Status ReconstructData(uint8_t* const* shards, const bool* present, size_t len) const;

 private:
  int data_, parity_;
  std::vector<uint8_t> matrix_;         // E, (data+parity) x data, row-major
  std::vector<uint8_t> parity_tables_;  // nibble tables of E's parity rows
  // Scratch of ReconstructData, sized once here.
  mutable std::vector<uint8_t> sub_, inverse_, decode_tables_;
  mutable std::vector<const uint8_t*> inputs_;
  mutable std::vector<uint8_t*> outputs_;
};

// Puts the error-correction header on outgoing data datagrams and makes the parity
// datagrams of each group. One per session, used by the session's send thread only.
class Encoder {
 public:
  // The shape is brought into range as for ReedSolomon.
  Encoder(int data_shards, int parity_shards);

  // dgram: a whole data datagram, KCP bytes from offset 8, bytes 0..7 written here
  // (sequence, kind 0xF1, size). now_ms: wall clock in ms (injected for tests).
  // Returns the parity datagrams to send right after it: empty, or parity_shards spans
  // over buffers the encoder owns, valid until the next Encode. A datagram shorter than
  // 8 or longer than kMaxDatagram bytes is not a data datagram: it is left untouched,
  // gets no sequence and empty is returned.
  std::span<const std::span<const uint8_t>> Encode(std::span<uint8_t> dgram, int64_t now_ms);

  uint32_t NextSequence() const { return next_; }
  // Sets the counter (taken modulo the wrap modulus) and starts a new group, e.g. to
  // test the wrap at M-1. Meant for a group boundary: a value that is not a multiple of
  // the group size misaligns the groups that follow, as it would on the peer.
  void SetNextSequenceForTest(uint32_t seq);

  int DataShards() const { return rs_.DataShards(); }
  int ParityShards() const { return rs_.ParityShards(); }

 private:
  uint8_t* Shard(int i) { return storage_.data() + static_cast<size_t>(i) * kMaxDatagram; }
  void Advance(uint32_t n);

  ReedSolomon rs_;
  uint32_t modulus_;
  uint32_t next_ = 0;
  int count_ = 0;                      // data shards kept for the current group
  size_t longest_ = 0;                 // longest data datagram of the current group
  std::array<size_t, 256> lengths_{};  // kept data datagram lengths
  bool have_last_ = false;
  int64_t last_ms_ = 0;           // time of the previous data datagram
  std::vector<uint8_t> storage_;  // (data+parity) x kMaxDatagram
  std::vector<std::span<const uint8_t>> out_;
  std::vector<const uint8_t*> data_ptrs_;
  std::vector<uint8_t*> parity_ptrs_;
};

struct DecoderStats {
  uint64_t shards_in = 0;       // datagrams given to Decode
  uint64_t rebuilt = 0;         // data shards rebuilt
  uint64_t rebuild_failed = 0;  // groups whose rebuild failed
  uint64_t duplicates = 0;      // shards already held for their group
  uint64_t stale_groups = 0;    // groups dropped for age before they could be rebuilt
  uint64_t out_of_range = 0;    // sequence at or above the wrap modulus
  uint64_t adaptations = 0;     // changes of the group shape learnt from the peer
  uint64_t late = 0;            // shards of groups already dropped for age
  uint64_t malformed = 0;       // shorter than a header, longer than kMaxDatagram, or
                                // of a kind other than data or parity
};

// Keeps the shards of the newest groups and rebuilds lost data datagrams. One per
// session, used by the session's receive thread only. Memory is fixed by the group
// shape: at most (kKeptOlderGroups+1) groups of (data+parity) x kMaxDatagram bytes,
// each made when first needed.
class Decoder {
 public:
  // The shape is brought into range as for ReedSolomon.
  Decoder(int data_shards, int parity_shards);

  // One received data or parity datagram (>= 6 bytes; the caller has filtered kinds).
  // Returns the data shards rebuilt thanks to this datagram, in position order; each
  // span starts at the shard's offset 6 (2-byte size field, then KCP bytes, zero padded
  // to the group's longest length); valid until the next Decode. No heap allocation
  // in steady state.
  std::span<const std::span<const uint8_t>> Decode(std::span<const uint8_t> dgram);

  const DecoderStats& Stats() const { return stats_; }
  int DataShards() const { return rs_.DataShards(); }  // after adaptation
  int ParityShards() const { return rs_.ParityShards(); }
  // True while the decoder is learning a new group shape and keeps nothing.
  bool Adapting() const { return adapting_; }

 private:
  static constexpr int kSlots = static_cast<int>(kKeptOlderGroups) + 1;
  enum class SlotState : uint8_t { kFree, kCollecting, kDone };
  struct Slot {
    SlotState state = SlotState::kFree;
    uint32_t group = 0;
    int held = 0;
    int data_held = 0;
    std::array<bool, 256> present{};
    std::array<uint16_t, 256> length{};
    uint8_t* buffer = nullptr;  // (data+parity) x kMaxDatagram: storage_, once used
  };
  struct Header {
    uint32_t seq = 0;
    bool parity = false;
    bool valid = false;
  };

  void SetShape(int data_shards, int parity_shards);
  // Signed distance from group a to group b (b - a) on the circle of group numbers.
  int64_t GroupDistance(uint32_t a, uint32_t b) const;
  void TryAdapt();
  std::span<const std::span<const uint8_t>> Attempt(Slot& slot);

  ReedSolomon rs_;
  int group_size_ = 0;
  uint32_t modulus_ = 0;
  uint32_t groups_ = 0;  // number of group numbers before the wrap: modulus / group size
  bool have_newest_ = false;
  uint32_t newest_ = 0;
  bool adapting_ = false;
  std::array<Slot, kSlots> slots_;
  // Each slot's (data+parity) x kMaxDatagram bytes, made when the slot first holds a
  // group: a session that has received little costs little.
  std::array<std::unique_ptr<uint8_t[]>, kSlots> storage_;
  std::vector<uint8_t*> shard_ptrs_;
  std::vector<std::span<const uint8_t>> out_;
  // Shard headers by sequence modulo kShapeHistory: in a stream of rising sequence
  // numbers these are the kShapeHistory newest, and an old or stray one is replaced
  // within kShapeHistory datagrams.
  std::array<Header, kShapeHistory> history_{};
  std::array<Header, kShapeHistory> sorted_{};
  DecoderStats stats_;
};

}  // namespace veyra::fec
