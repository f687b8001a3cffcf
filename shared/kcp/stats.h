// Counters of one KCP session, for the user and for tests.
//
// SessionCounters is written by the session's threads (relaxed atomics, no lock) and may
// be read at any time; SessionStats is a plain snapshot of it.
#pragma once

#include <atomic>
#include <cstdint>

namespace veyra::kcp {

struct SessionStats {
  // Datagrams the socket handed to this session (before any filter) and datagrams sent
  // (data, parity or bare), with their UDP payload bytes.
  uint64_t datagrams_in = 0, bytes_in = 0;
  uint64_t datagrams_out = 0, bytes_out = 0;
  uint64_t parity_in = 0, parity_out = 0;
  uint64_t segments_in = 0, segments_out = 0;
  // Push segments sent again: after their timeout, and by fast resend.
  uint64_t retrans_timeout = 0, retrans_fast = 0;
  // Data datagrams the FEC decoder rebuilt and KCP took in; groups whose rebuild failed;
  // changes of the peer's group shape.
  uint64_t fec_rebuilt = 0, fec_rebuild_failed = 0, fec_adaptations = 0;
  // The peer's data datagrams taken in, and those that never arrived: gaps in the peer's
  // shard sequence at data positions, less the late ones that filled a gap afterwards
  // (FEC datagrams only; loss on the way in before any repair).
  uint64_t data_in = 0, data_lost_in = 0;
  // The segment layer's smoothed round trip and its mean deviation (ms); srtt_ms is -1
  // before the first ACK.
  int32_t srtt_ms = -1, rttvar_ms = 0;
  // Dropped datagrams (or rebuilt shards) by reason.
  uint64_t drop_short = 0;         // too short for the FEC header or for one segment
  uint64_t drop_foreign_addr = 0;  // not from the session's peer
  uint64_t drop_foreign_conv = 0;  // a segment of another conversation
  uint64_t drop_malformed = 0;     // bad segment length or cmd; bad rebuilt size field
  uint64_t drop_oob = 0;           // out-of-band kind 0x00F3
  uint64_t drop_oversize = 0;      // longer than the 1500-byte receive buffer
  uint64_t send_errors = 0;        // failed socket sends
};

struct SessionCounters {
  std::atomic<uint64_t> datagrams_in{0}, bytes_in{0}, datagrams_out{0}, bytes_out{0};
  std::atomic<uint64_t> parity_in{0}, parity_out{0};
  std::atomic<uint64_t> fec_rebuilt{0}, fec_rebuild_failed{0}, fec_adaptations{0};
  std::atomic<uint64_t> data_in{0}, data_lost_in{0};
  std::atomic<uint64_t> drop_short{0}, drop_foreign_addr{0}, drop_foreign_conv{0};
  std::atomic<uint64_t> drop_malformed{0}, drop_oob{0}, drop_oversize{0}, send_errors{0};

  static void Add(std::atomic<uint64_t>& c, uint64_t n = 1) {
    c.fetch_add(n, std::memory_order_relaxed);
  }
};

}  // namespace veyra::kcp
