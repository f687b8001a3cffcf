#include "shared/protocol/codec.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "shared/pool/zstd.h"

namespace veyra::protocol {
namespace {

// A stream that keeps answering "0 bytes, no error" would otherwise spin for ever.
constexpr int kMaxEmptyReads = 100;

const Error& errNoProgress() { return Sentinel<"multiple Read calls return no data or error">(); }

// Fills buf completely, in as many reads as the stream needs.
Status readFull(ByteStream& r, std::span<uint8_t> buf) {
  size_t got = 0;
  int empty_reads = 0;
  while (got < buf.size()) {
    const Result<size_t> n = r.Read(buf.subspan(got));
    if (!n) return Fail(n.error());
    if (*n == 0) {
      if (++empty_reads >= kMaxEmptyReads) return Fail(errNoProgress());
      continue;
    }
    empty_reads = 0;
    got += std::min(*n, buf.size() - got);
  }
  return Ok();
}

Error tooLargeToSend(size_t size, size_t limit, const char* what) {
  return Error::WrapText(
      ErrPacketTooLarge(),
      fmt::format("packet too large to send: {} bytes {}, limit {}", size, what, limit));
}

}  // namespace

const Error& ErrInvalidPacketLength() { return Sentinel<"invalid packet length">(); }

const Error& ErrPacketTooLarge() { return Sentinel<"packet too large">(); }

Status Packet::WriteTo(ByteStream& w) const {
  const size_t n = buff_.size();
  // Refuse what no reader would take rather than send a frame the peer must reject.
  if (n > pool::kMaxDecodedSize)
    return Fail(tooLargeToSend(n, pool::kMaxDecodedSize, "of payload"));

  // One pooled buffer holds the whole frame. The compressor writes straight behind the
  // header and gets only the room in which its output would pay (smaller than the
  // payload and within the reader's limit); when it does not fit, the payload goes as is.
  pool::Bytes frame = pool::GetBytes(static_cast<int64_t>(kFrameHeaderSize + n));
  uint8_t* body = frame.data() + kFrameHeaderSize;
  uint8_t flags = 0;
  size_t sent = n;
  if (n >= kCompressionThreshold) {
    const size_t room = std::min(n - 1, kMaxWirePayload);
    const std::optional<size_t> packed = pool::CompressInto(buff_.Span(), {body, room});
    if (packed) {
      sent = *packed;
      flags = kFlagCompressed;
    }
  }
  if (flags == 0) {
    if (n > kMaxWirePayload) return Fail(tooLargeToSend(n, kMaxWirePayload, "as sent"));
    if (n > 0) std::memcpy(body, buff_.data(), n);
  }

  const size_t length = sent + 2;
  frame[0] = static_cast<uint8_t>(length & 0xFF);
  frame[1] = static_cast<uint8_t>(length >> 8);
  frame[2] = static_cast<uint8_t>(Type);
  frame[3] = flags;
  frame.Resize(kFrameHeaderSize + sent);

  const Result<size_t> written = w.Write(frame.Span());
  if (!written) return Fail(written.error());
  return Ok();
}

Status Packet::ReadFrom(ByteStream& r) {
  Release();

  // The header lives on the stack: it never outlives this call.
  uint8_t header[kFrameHeaderSize];
  if (Status s = readFull(r, header); !s) return s;
  const size_t length = static_cast<size_t>(header[0]) | static_cast<size_t>(header[1]) << 8;
  Type = PacketType{header[2]};
  const uint8_t flags = header[3];

  if (length < 2) return Fail(ErrInvalidPacketLength());
  const size_t size = length - 2;
  if (size > kMaxWirePayload) return Fail(ErrPacketTooLarge());
  if (size == 0) return Ok();

  pool::Bytes wire = pool::GetBytes(static_cast<int64_t>(size));
  if (Status s = readFull(r, wire.Span()); !s) return s;

  if ((flags & kFlagCompressed) == 0) {
    buff_ = std::move(wire);
    return Ok();
  }
  Result<pool::Bytes> plain = pool::DecodeZSTD(wire.Span());
  if (!plain) return Fail(std::move(plain.error()));
  buff_ = std::move(*plain);
  return Ok();
}

}  // namespace veyra::protocol
