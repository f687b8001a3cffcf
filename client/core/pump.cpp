// The packet pump between the adapter and the session: the outgoing direction on the pump
// thread (tun-pump), the incoming one on the connection's read loop. This is the data path
// of the accelerator: one adapter read, one pooled copy and one frame write per outgoing
// packet, one adapter write per incoming packet; no lock on the way in steady state.
#include <array>
#include <cstring>

#include "client/core/client.h"
#include "shared/log/log.h"
#include "shared/pool/pool.h"

namespace veyra::core {

using protocol::Packet;
using protocol::PacketType;

void VeyraClient::handleTunnelOutgoingPackets(const std::shared_ptr<VeyraConnection>& mine) {
  std::array<uint8_t, kPumpBufferSize> buf;
  RefCache cur;
  Error err = ErrEOF();
  for (;;) {
    refresh(cur);
    // Ends with its session; a newer session runs a pump of its own, and the adapter
    // allows one reader at a time.
    if (!cur.conn || !cur.conn->Connected() || cur.conn != mine) return;
    if (!cur.tun) return;  // the session is being closed
    auto n = cur.tun->Read(buf);
    if (!n) {
      err = n.error();
      break;
    }
    if (*n > 0) (void)handleTunnelPacket(*cur.conn, std::span<const uint8_t>(buf.data(), *n));
  }
  if (Is(err, ErrEOF()) || Is(err, ErrClosedConn())) return;
  log::Errorf("[TUNNEL] Read error: {}", err);
}

Status VeyraClient::handleTunnelPacket(VeyraConnection& conn, std::span<const uint8_t> packet) {
  if (packet.size() > kMaxTunnelPacket) return Ok();
  pool::Bytes payload = pool::GetBytes(static_cast<int64_t>(packet.size()));
  std::memcpy(payload.data(), packet.data(), packet.size());
  Packet p(PacketType::TunnelData, std::move(payload));
  auto r = conn.WritePacket(p);
  p.Release();
  return r;
}

void VeyraClient::handleTunnelDataTransfer(TunCache& cache, const Packet& packet) {
  refresh(cache);
  if (!cache.tun) return;
  if (auto r = cache.tun->Write(packet.Bytes()); !r) {
    log::Errorf("[TUNNEL] Write failed: {}", r.error());
  }
}

}  // namespace veyra::core
