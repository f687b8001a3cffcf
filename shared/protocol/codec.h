// Messages and frames. A Packet is one message: a type code and a payload. On the byte
// stream each travels as one frame:
//
//   offset 0  2 bytes  length, little-endian: 2 + size of the payload as sent
//          2  1 byte   type
//          3  1 byte   flags: bit 0 = the payload as sent is one Zstandard frame
//          4  ...      payload as sent (length - 2 bytes)
//
// Payloads of kCompressionThreshold bytes or more are compressed when that makes them
// smaller. A reader refuses length fields below 2 and payloads as sent above
// kMaxWirePayload; a writer refuses to produce such frames.
//
// Ownership: a Packet owns its payload (a pooled buffer); Release() or the destructor
// gives it back. Packets are move-only values; one thread uses a Packet at a time.
// WriteTo and ReadFrom do no locking of their own: the stream is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "shared/base/error.h"
#include "shared/base/stream.h"
#include "shared/pool/pool.h"

namespace veyra::protocol {

// Message type codes. Any other value may arrive and is carried as is.
enum class PacketType : uint8_t {
  Handshake = 1,   // client -> server, empty
  Accept = 2,      // server -> client, address block (addr.h)
  TunnelData = 3,  // both ways, one whole IP packet
  Ping = 4,        // client -> server, 8-byte time stamp (timestamp.h)
  Pong = 5,        // server -> client, the Ping's time stamp in its first 8 bytes
  Disconnect = 6,  // server -> client, payload ignored
};

// Frame header: length (2, LE) + type (1) + flags (1).
inline constexpr size_t kFrameHeaderSize = 4;
// Flags bit 0: the payload as sent is Zstandard-compressed.
inline constexpr uint8_t kFlagCompressed = 0x01;
// Payloads of at least this size are offered to the compressor.
inline constexpr size_t kCompressionThreshold = 512;
// Largest payload as sent that a reader accepts (length field 3214).
inline constexpr size_t kMaxWirePayload = 3212;

// "invalid packet length": a length field of 0 or 1.
const Error& ErrInvalidPacketLength();
// "packet too large": a length field above 3214. Also the cause of WriteTo's refusals.
const Error& ErrPacketTooLarge();

class Packet {
 public:
  PacketType Type{};

  Packet() = default;
  Packet(PacketType type, pool::Bytes payload) : Type(type), buff_(std::move(payload)) {}
  Packet(Packet&&) noexcept = default;
  Packet& operator=(Packet&&) noexcept = default;

  // The payload (empty when there is none).
  std::span<const uint8_t> Bytes() const { return buff_.Span(); }
  std::span<uint8_t> MutableBytes() { return buff_.Span(); }
  size_t Size() const { return buff_.size(); }

  // Replaces the payload; the previous one goes back to the pool.
  void SetPayload(pool::Bytes payload) { buff_ = std::move(payload); }
  // Moves the payload out (the packet is left without one).
  pool::Bytes TakePayload() { return std::move(buff_); }

  // Type becomes 0 and the payload goes back to the pool. Repeating it does nothing.
  void Release() {
    Type = PacketType{0};
    buff_.Release();
  }

  // Writes the packet as one frame in exactly one Write call; the packet is unchanged.
  // Returns the stream's error, or an error wrapping ErrPacketTooLarge() (nothing is
  // written) when the payload as sent would exceed kMaxWirePayload or the payload is
  // larger than any reader decodes (pool::kMaxDecodedSize).
  Status WriteTo(ByteStream& w) const;

  // Reads one frame, replacing type and payload (the old payload goes back to the pool
  // first). Reads exact counts however the stream groups its bytes. Errors: the
  // stream's own, unchanged (ErrEOF() for a clean end, also in the middle of a frame);
  // ErrInvalidPacketLength(); ErrPacketTooLarge(); the decompressor's error. After an
  // error the stream's position is undefined and the packet holds no payload.
  Status ReadFrom(ByteStream& r);

 private:
  pool::Bytes buff_;
};

}  // namespace veyra::protocol
