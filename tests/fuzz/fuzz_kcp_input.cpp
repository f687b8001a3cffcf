// Fuzzes the receive path of a KCP session: the input is a series of datagrams, each
// a 2-byte little-endian length and that many bytes (a short last record is taken as
// it is). Every datagram goes through the session core's filters, the FEC decoder and
// KCP input, as from the session's peer; between datagrams the clock moves, ACKs are
// flushed, the timer runs and the reader drains what was assembled.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "shared/kcp/session_core.h"

namespace {

using namespace veyra;

class DiscardQueue final : public kcp::DatagramQueue {
 public:
  uint8_t* Acquire() override { return buf_; }
  void Commit(size_t len) override {
    if (len > kcp::kMaxDatagram) __builtin_trap();
    ++committed;
  }
  size_t committed = 0;

 private:
  uint8_t buf_[kcp::kMaxDatagram];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const net::SockAddr peer =
      *net::ToSockAddr(UDPAddr{IP::V4(127, 0, 0, 1), 7000}, net::UdpSocket::Family::kV4);
  DiscardQueue out;
  kcp::SessionCounters counters;
  kcp::SessionCore core(0x01020304, 10, 3, peer, &out, &counters);
  core.SetNoDelay(1, 10, 2, 1);
  // The tunnel's settings, but for a receive window of 256 segments instead of 4096: a
  // session's receive slots (one per window segment) are made and freed with each input,
  // and at 4096 those two loops were two thirds of an execution. The receive path places
  // segments in the slots the same way for any power-of-two window, and a small one puts
  // its edge within reach of the sequence numbers the fuzzer tries.
  core.SetWindowSize(4096, 256);
  core.SetMtu(1390);
  core.SetACKNoDelay(true);
  std::vector<uint8_t> dgram;
  std::vector<uint8_t> read_buf(4096);
  uint32_t now = 1000;
  size_t off = 0;
  while (off < size) {
    size_t len = size - off;
    if (len >= 2) {
      len = static_cast<size_t>(data[off] | data[off + 1] << 8);
      off += 2;
      len = std::min(len, size - off);
    }
    // Copied into a buffer of exactly its length, so that an over-read shows.
    dgram.assign(data + off, data + off + len);
    off += len;
    net::RecvSlot slot;
    slot.buf = dgram.data();
    slot.cap = static_cast<uint32_t>(dgram.size());
    slot.len = static_cast<uint32_t>(dgram.size());
    slot.truncated = dgram.size() > kcp::kMaxDatagram;
    slot.from = peer;
    core.Input(slot, now);
    core.FinishInput(now);
    now += 7;
    (void)core.Update(now);
    for (;;) {
      auto r = core.TryRead(std::span(read_buf.data(), 1 + (now % read_buf.size())));
      if (!r || *r == 0) break;
    }
  }
  (void)core.Close(now);
  return 0;
}
