#include "client/core/connection.h"

#include <algorithm>
#include <cstring>

#include "shared/base/thread.h"
#include "shared/log/log.h"

namespace veyra::core {

std::shared_ptr<VeyraConnection> VeyraConnection::New(std::shared_ptr<kcp::UDPSession> session,
                                                      std::function<void()> updateCallBack,
                                                      TrafficCallback callback) {
  return std::make_shared<VeyraConnection>(std::move(session), std::move(updateCallBack),
                                           std::move(callback));
}

VeyraConnection::VeyraConnection(std::shared_ptr<kcp::UDPSession> session,
                                 std::function<void()> updateCallBack, TrafficCallback callback)
    : Stats(std::move(updateCallBack)),
      session_(std::move(session)),
      TrafficCallback_(std::move(callback)) {}

VeyraConnection::~VeyraConnection() {
  session_->SetReadableHook({});
  // The read loop holds a reference while it runs, so reaching here means it has ended or
  // never started; the last reference may have gone on the loop's own thread.
  if (readThread_.joinable()) {
    if (readThread_.get_id() == std::this_thread::get_id()) {
      readThread_.detach();
    } else {
      readThread_.join();
    }
  }
  if (connected_.exchange(false)) (void)session_->Close();
}

void VeyraConnection::StartReadLoop() {
  if (started_.exchange(true)) return;
  // Unset by the destructor; the session's receive thread never outlives the session's
  // Close, which the destructor has made by the time this object is gone.
  session_->SetReadableHook([this] { onReadable(); });
  std::lock_guard lock(threadMu_);
  readThread_ = std::thread([self = shared_from_this()]() mutable {
    SetThreadName("conn-read");
    self->readLoop();
    // The last reference may be this one; the destructor then detaches this thread.
    self.reset();
  });
}

void VeyraConnection::JoinReadLoop() {
  std::lock_guard lock(threadMu_);
  if (readThread_.joinable() && readThread_.get_id() != std::this_thread::get_id()) {
    readThread_.join();
  }
}

namespace {

constexpr size_t kReadChunk = 4096;  // more than one KCP message

}  // namespace

VeyraConnection::Pump VeyraConnection::pumpFrames(bool dataOnly) {
  for (;;) {
    // Every whole frame already read, in order.
    for (;;) {
      const size_t have = rxLen_ - rxOff_;
      if (have < protocol::kFrameHeaderSize) break;
      const uint8_t* h = rx_.data() + rxOff_;
      const size_t length = static_cast<size_t>(h[0]) | static_cast<size_t>(h[1]) << 8;
      const auto type = protocol::PacketType{h[2]};
      if (dataOnly && type != protocol::PacketType::TunnelData) return Pump::kHandOver;
      // A bad length is the decoder's to report; it reads only the header then.
      const bool bad = length < 2 || length - 2 > protocol::kMaxWirePayload;
      const size_t frame =
          bad ? protocol::kFrameHeaderSize : protocol::kFrameHeaderSize + length - 2;
      if (!bad && have < frame) break;
      SpanReader bytes(std::span<const uint8_t>(h, frame));
      protocol::Packet packet;
      if (auto r = packet.ReadFrom(bytes); !r) {
        if (dataOnly) return Pump::kHandOver;
        rxError_ = r.error();
        return Pump::kEnd;
      }
      rxOff_ += frame;
      IncrementReceive(packet.Size());
      if (TrafficCallback_) {
        TrafficCallback_(*this, std::move(packet));
      } else {
        packet.Release();
      }
    }
    // Then more from the session, without waiting. The buffer keeps its size: only the
    // fill mark moves, so a read costs no clearing of the room behind it.
    if (rxOff_ > 0) {
      if (rxLen_ > rxOff_) std::memmove(rx_.data(), rx_.data() + rxOff_, rxLen_ - rxOff_);
      rxLen_ -= rxOff_;
      rxOff_ = 0;
    }
    if (rx_.size() - rxLen_ < kReadChunk) rx_.resize(rxLen_ + kReadChunk);
    auto n = session_->TryRead(std::span<uint8_t>(rx_.data() + rxLen_, kReadChunk));
    if (n) rxLen_ += *n;
    if (n) continue;
    if (Is(n.error(), kcp::ErrWouldBlock())) return Pump::kDrained;
    // Closed or failed (and nothing left): the read loop's to act on.
    if (dataOnly) return Pump::kDrained;
    rxError_ = n.error();
    return Pump::kEnd;
  }
}

void VeyraConnection::onReadable() {
  std::unique_lock lock(rxMu_, std::try_to_lock);
  // The read loop is at it: it reads the session once more before it waits.
  if (!lock.owns_lock()) return;
  if (pumpFrames(true) != Pump::kHandOver) return;
  lock.unlock();
  session_->WakeReader();
}

void VeyraConnection::readLoop() {
  Error err = ErrEOF();
  for (;;) {
    {
      std::lock_guard lock(rxMu_);
      if (pumpFrames(false) == Pump::kEnd) {
        err = rxError_;
        break;
      }
    }
    session_->WaitReadable();
  }
  // A local close is not a read error: the session's "closed" is expected then.
  if (!Is(err, ErrEOF()) && Connected()) log::Errorf("[KCP] Read error: {}", err);
  (void)Close();
}

Status VeyraConnection::WritePacket(const protocol::Packet& packet) {
  if (!Connected()) return Fail(ErrClosedConn());
  session_->SetWriteDeadline(Clock::now() + kWriteDeadline);
  auto r = packet.WriteTo(*session_);
  if (r) IncrementSend(packet.Size());
  return r;
}

namespace {

// The session as a stream whose writes wait for its Flush.
class HeldWrites final : public ByteStream {
 public:
  explicit HeldWrites(kcp::UDPSession& s) : s_(s) {}
  Result<size_t> Read(std::span<uint8_t>) override { return Fail(ErrEOF()); }
  Result<size_t> Write(std::span<const uint8_t> buf) override { return s_.WriteHeld(buf); }

 private:
  kcp::UDPSession& s_;
};

}  // namespace

Status VeyraConnection::WritePackets(std::span<const protocol::Packet> packets) {
  if (packets.size() == 1) return WritePacket(packets[0]);
  if (!Connected()) return Fail(ErrClosedConn());
  session_->SetWriteDeadline(Clock::now() + kWriteDeadline);
  HeldWrites held(*session_);
  Status r = Ok();
  for (const protocol::Packet& p : packets) {
    r = p.WriteTo(held);
    if (!r) break;
    IncrementSend(p.Size());
  }
  session_->Flush();
  return r;
}

Status VeyraConnection::Close() {
  bool expected = true;
  if (!connected_.compare_exchange_strong(expected, false, std::memory_order_acq_rel)) return Ok();
  log::Infof("[CONN] Closing connection.");
  closeChan_.Close();
  (void)session_->Close();
  return Ok();
}

void VeyraConnection::SetAssigned(const IP& address, const std::optional<IPNet>& cidr) {
  std::lock_guard lock(addrMu_);
  ipAddress_ = address;
  cidr_ = cidr;
}

IP VeyraConnection::IPAddress() const {
  std::lock_guard lock(addrMu_);
  return ipAddress_;
}

std::optional<IPNet> VeyraConnection::CIDR() const {
  std::lock_guard lock(addrMu_);
  return cidr_;
}

VeyraConnection::Assignment VeyraConnection::Assigned() const {
  std::lock_guard lock(addrMu_);
  return {ipAddress_, cidr_};
}

}  // namespace veyra::core
