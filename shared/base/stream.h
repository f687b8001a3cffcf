// A byte stream: what the frame codec reads from and writes to. The KCP session
// implements it; tests fake it.
//
// Read fills up to buf.size() bytes and returns how many (at least 1), or an error;
// a clean end of stream is ErrEOF(). Write hands the whole buffer over in one call and
// returns its size, or an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "shared/base/error.h"

namespace veyra {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual Result<size_t> Write(std::span<const uint8_t> buf) = 0;
};

}  // namespace veyra
