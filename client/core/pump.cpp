// The packet pump between the adapter and the session: the outgoing direction on the pump
// thread (tun-pump), the incoming one on the connection's read loop. This is the data path
// of the accelerator: one adapter read, one pooled copy and one frame write per outgoing
// packet, one adapter write per incoming packet; no lock on the way in steady state. What
// the adapter holds when the pump wakes leaves together, one send for the burst; while
// packets come one at a time, each leaves before the adapter is asked for the next.
#include <array>
#include <cstring>
#include <thread>

#include "client/core/client.h"
#include "shared/log/log.h"
#include "shared/pool/pool.h"

namespace veyra::core {

using protocol::Packet;
using protocol::PacketType;

namespace {

// Packets the pump takes from the adapter per wake-up at most.
constexpr size_t kPumpBurst = 16;

}  // namespace

void VeyraClient::handleTunnelOutgoingPackets(const std::shared_ptr<tun::VeyraTunnel>& mine) {
  std::array<uint8_t, kPumpBufferSize> buf;
  std::array<Packet, kPumpBurst> burst;
  RefCache cur;
  Error err = ErrEOF();
  int failures = 0;  // adapter reads failed in a row
  // Packets the last wake-up found. After a lone one (interactive traffic: a game, a
  // ping) the first packet leaves before the adapter is asked for more, so the read that
  // finds nothing is off its path; after a burst, the burst is sent together.
  size_t lastCount = 1;
  const auto send = [&](size_t from, size_t to) {
    refresh(cur);
    if (cur.conn && cur.conn->Connected()) {
      (void)cur.conn->WritePackets(std::span<const Packet>(burst.data() + from, to - from));
    }
  };
  for (;;) {
    refresh(cur);
    // Ends with its adapter: a new adapter runs a pump of its own, and the adapter allows
    // one reader at a time. While the session re-dials, packets find no open connection
    // and are dropped, as on a congested link.
    if (cur.tun != mine) return;
    auto n = mine->Read(buf);
    // This packet and whatever else the adapter holds by now, up to a burst; a failed
    // read ends the burst and is handled below once the packets before it left.
    size_t count = 0, sent = 0;
    while (n && *n > 0) {
      failures = 0;
      if (*n <= kMaxTunnelPacket) {
        pool::Bytes payload = pool::GetBytes(static_cast<int64_t>(*n));
        std::memcpy(payload.data(), buf.data(), *n);
        burst[count++] = Packet(PacketType::TunnelData, std::move(payload));
        if (count == 1 && lastCount == 1) {
          send(0, 1);
          sent = 1;
        }
      }
      if (count == burst.size()) break;
      n = mine->TryRead(buf);
    }
    if (count > sent) send(sent, count);
    for (size_t i = 0; i < count; ++i) burst[i].Release();
    if (count > 0) lastCount = count;
    if (n) continue;
    err = n.error();
    if (Is(err, ErrEOF()) || Is(err, ErrClosedConn())) return;
    // A failure while the session closes is the closed adapter's; otherwise it is one bad
    // packet (too large for the buffer, a ring wait that failed) until it keeps coming.
    refresh(cur);
    if (cur.tun != mine) break;
    adapterReadErrors_.fetch_add(1, std::memory_order_relaxed);
    if (++failures >= opts_.adapterFailureLimit) {
      adapterFailed(mine, Error::Wrap(err, "adapter read failed"));
      return;
    }
    if (failures == 1) log::Warnf("[TUNNEL] Read error, packet dropped: {}", err);
    // Gives a failure that persists (the adapter removed from outside) a moment to show
    // itself without spinning, and a passing one time to pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(10) * failures);
  }
  log::Errorf("[TUNNEL] Read error: {}", err);
}

void VeyraClient::handleTunnelDataTransfer(TunCache& cache, const Packet& packet) {
  refresh(cache);
  if (!cache.tun) return;
  if (auto r = cache.tun->Write(packet.Bytes()); !r) {
    // A server sending packets the adapter refuses would otherwise flood the log.
    (void)tunnelWriteLog_.Report(opts_.clock.steadyNanos(), r.error());
  }
}

}  // namespace veyra::core
