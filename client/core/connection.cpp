#include "client/core/connection.h"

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

void VeyraConnection::readLoop() {
  Error err = ErrEOF();
  for (;;) {
    protocol::Packet packet;
    auto r = packet.ReadFrom(*session_);
    if (!r) {
      err = r.error();
      break;
    }
    IncrementReceive(packet.Size());
    if (TrafficCallback_) {
      TrafficCallback_(*this, std::move(packet));
    } else {
      packet.Release();
    }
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
