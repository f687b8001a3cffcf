// A UDP relay that impairs the path on purpose: datagrams from clients to the listen
// address go to the upstream address (from one relay socket per client) and the
// answers come back, each direction with its own seeded loss, reordering, duplication
// and delay. Deterministic for a given seed and arrival order.
//
// Thread safety: the relay runs one thread of its own; its member functions may be
// called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "shared/base/error.h"
#include "shared/base/ip.h"

namespace veyra::testing {

struct RelayConfig {
  double loss = 0;     // probability that a datagram is dropped
  double reorder = 0;  // probability that a datagram is held back behind later ones
  double dup = 0;      // probability that a datagram is sent twice
  int delay_ms = 0;    // added to every datagram
  int reorder_ms = 5;  // a held-back datagram waits 1..reorder_ms extra milliseconds
  uint64_t seed = 1;
  // Loss only for FEC data shards (type 0xf1 after the 4-byte sequence): every parity
  // shard gets through, so the receiver must rebuild from the sender's parity.
  bool lose_data_only = false;
};

struct RelayDirectionStats {
  uint64_t in = 0, out = 0, dropped = 0, reordered = 0, duplicated = 0;
};

class LossyRelay {
 public:
  // Listens on `listen` (port 0: any) and relays to `upstream`.
  static Result<std::unique_ptr<LossyRelay>> Start(const UDPAddr& listen, const UDPAddr& upstream,
                                                   const RelayConfig& config);
  ~LossyRelay();
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  UDPAddr ListenAddr() const { return listen_; }
  // Client to upstream, and upstream to client.
  RelayDirectionStats Up() const;
  RelayDirectionStats Down() const;
  // While silent, every datagram either way is dropped (counted as dropped): the link is
  // down without either side's socket noticing.
  void SetSilent(bool silent);
  void Stop();

  struct Impl;

 private:
  explicit LossyRelay(std::unique_ptr<Impl> impl, UDPAddr listen);
  std::unique_ptr<Impl> impl_;
  UDPAddr listen_;
};

}  // namespace veyra::testing
