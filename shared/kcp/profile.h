// The settings of a tunnel session: the client and the server set their ends alike, so
// they live in one place. 10 data + 3 parity shards per FEC group, no-delay mode with a
// 10 ms update interval, fast resend after 2 skipped ACKs and no congestion window,
// 4096-segment windows, 1390-byte datagrams, ACKs sent at once, writes sent at once.
//
// Thread safety: ApplyTunnelProfile takes the session's own lock through its setters.
#pragma once

#include "shared/kcp/fec/fec.h"
#include "shared/kcp/session.h"

namespace veyra::kcp {

struct TunnelProfile {
  int dataShards = fec::kDataShards;
  int parityShards = fec::kParityShards;
  int noDelay = 1;
  int intervalMs = 10;
  int fastResend = 2;
  int noCongestion = 1;
  int windowSegments = 4096;
  int mtu = 1390;
};

inline constexpr TunnelProfile kTunnelProfile{};

// Sets session s to the tunnel profile (the shard counts are fixed when the session is
// made: DialWithOptions / ListenWithOptions take them from the same profile).
inline void ApplyTunnelProfile(UDPSession& s, const TunnelProfile& p = kTunnelProfile) {
  s.SetNoDelay(p.noDelay, p.intervalMs, p.fastResend, p.noCongestion);
  s.SetWindowSize(p.windowSegments, p.windowSegments);
  s.SetMtu(p.mtu);
  s.SetACKNoDelay(true);
  s.SetWriteDelay(false);
}

}  // namespace veyra::kcp
