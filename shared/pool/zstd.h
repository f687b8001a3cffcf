// Zstandard compression for frame payloads: one complete frame per payload, level 1,
// content size and content checksum in the frame header/trailer, no dictionary, no
// worker threads.
//
// Compressor and decompressor instances are pooled: each thread keeps one of each for
// its next call, and a small shared list holds those of threads that have ended. Every
// function here may be called from any thread at the same time.
//
// Decoding is bounded: a payload never decodes to more than kMaxDecodedSize bytes (a
// tunnelled IP packet is at most 64 KiB), so a small frame from the network cannot make
// the process allocate more than that. Larger output is refused with an error that
// wraps ErrDecodedTooLarge().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "shared/base/error.h"
#include "shared/pool/pool.h"

namespace veyra::pool {

// Most bytes DecodeZSTD produces for one payload.
inline constexpr size_t kMaxDecodedSize = 64 * 1024;

// Compresses src into one Zstandard frame appended after dst's current length. When
// dst's spare capacity can hold any frame src may need, the result is dst itself,
// lengthened; otherwise it is a new pooled buffer holding a copy of dst's bytes followed
// by the frame, and dst goes back to the pool. Never fails.
Bytes EncodeZSTD(std::span<const uint8_t> src, Bytes dst) noexcept;

// Compresses src into one Zstandard frame written at the start of out. Returns the
// frame's size, or nullopt when the frame does not fit in out (then out's contents are
// unspecified). Lets a caller that only wants the compressed form when it is smaller
// give the compressor exactly that much room.
std::optional<size_t> CompressInto(std::span<const uint8_t> src, std::span<uint8_t> out) noexcept;

// Decodes the Zstandard data in src (one or more frames, as libzstd's decoder accepts)
// into a new pooled buffer of exactly the decoded length. Errors: the decoder's own
// ("zstd: <reason>", e.g. corrupt data or a checksum mismatch), or an error wrapping
// ErrDecodedTooLarge() when the output would exceed max_size bytes.
Result<Bytes> DecodeZSTD(std::span<const uint8_t> src, size_t max_size = kMaxDecodedSize) noexcept;

// Identity of "decoded data exceeds the size limit" errors.
const Error& ErrDecodedTooLarge();

}  // namespace veyra::pool
