// Frame reader fuzz target. Input layout: byte 0 (low 3 bits) = number c of chunk sizes,
// then c bytes of chunk sizes (how many bytes each stream read may deliver, cycling),
// then the stream's bytes. Frames are read until the first error. Every frame read must
// write back and read again as the same packet (or be refused as too large to send).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "shared/protocol/codec.h"
#include "tests/support/fake_stream.h"

using veyra::Is;
using veyra::Status;
using veyra::protocol::ErrPacketTooLarge;
using veyra::protocol::Packet;
using veyra::testing::ScriptedStream;

namespace {

void checkRoundTrip(const Packet& p) {
  ScriptedStream out;
  const Status w = p.WriteTo(out);
  if (!w) {
    if (!Is(w.error(), ErrPacketTooLarge()) || !out.Writes().empty()) std::abort();
    return;
  }
  if (out.Writes().size() != 1) std::abort();
  ScriptedStream in(out.Written());
  Packet q;
  if (!q.ReadFrom(in) || q.Type != p.Type || q.Size() != p.Size()) std::abort();
  for (size_t i = 0; i < p.Size(); ++i) {
    if (q.Bytes()[i] != p.Bytes()[i]) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t c = data[0] & 7;
  if (size < 1 + c) return 0;
  std::vector<size_t> chunks(data + 1, data + 1 + c);
  ScriptedStream stream(std::vector<uint8_t>(data + 1 + c, data + size), std::move(chunks));
  Packet p;
  while (p.ReadFrom(stream)) checkRoundTrip(p);
  if (p.Size() != 0) std::abort();  // a failed read leaves no payload behind
  return 0;
}
