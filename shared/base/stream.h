// A byte stream: what the frame codec reads from and writes to. The KCP session
// implements it; tests fake it.
//
// Read fills up to buf.size() bytes and returns how many (at least 1), or an error;
// a clean end of stream is ErrEOF(). Write hands the whole buffer over in one call and
// returns its size, or an error.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "shared/base/error.h"

namespace veyra {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual Result<size_t> Write(std::span<const uint8_t> buf) = 0;
};

// Bytes already in memory (one whole frame, say) read as a stream; writes are refused.
class SpanReader final : public ByteStream {
 public:
  explicit SpanReader(std::span<const uint8_t> b) : b_(b) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (b_.empty()) return Fail(ErrEOF());
    const size_t n = std::min(buf.size(), b_.size());
    std::memcpy(buf.data(), b_.data(), n);
    b_ = b_.subspan(n);
    return n;
  }
  Result<size_t> Write(std::span<const uint8_t>) override { return Fail(ErrEOF()); }

 private:
  std::span<const uint8_t> b_;
};

}  // namespace veyra
