// Byte streams for tests: a scripted reader that serves a byte string in chosen chunk
// sizes and can fail or end at a chosen offset, and that records every Write call.
// Header-only so that fuzz targets can use it without the test-support library.
//
// Not thread-safe: one test thread uses a stream at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/stream.h"

namespace veyra::testing {

class ScriptedStream : public ByteStream {
 public:
  ScriptedStream() = default;
  // Serves data; each read delivers at most the next entry of chunks (cycling; an entry
  // of 0 counts as 1). Without chunks, a read delivers as much as asked.
  explicit ScriptedStream(std::vector<uint8_t> data, std::vector<size_t> chunks = {})
      : data_(std::move(data)), chunks_(std::move(chunks)) {}

  // Reads that reach offset return err instead of bytes (bytes before offset are still
  // delivered). Without this, the end of the data is ErrEOF().
  void FailAt(size_t offset, Error err) {
    fail_at_ = offset;
    fail_err_ = std::move(err);
  }
  // Every later Write returns err (and records nothing).
  void FailWrites(Error err) {
    write_err_ = std::move(err);
    writes_fail_ = true;
  }
  // Reads return 0 bytes without an error once this many bytes were delivered.
  void StallAt(size_t offset) { stall_at_ = offset; }

  void Append(std::span<const uint8_t> more) {
    data_.insert(data_.end(), more.begin(), more.end());
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    ++reads_;
    const size_t limit = std::min(data_.size(), fail_at_.value_or(data_.size()));
    if (stall_at_ && pos_ >= *stall_at_) return 0;
    if (pos_ >= limit) {
      if (fail_at_ && pos_ >= *fail_at_) return Fail(fail_err_);
      return Fail(ErrEOF());
    }
    size_t n = std::min(buf.size(), limit - pos_);
    if (!chunks_.empty()) {
      n = std::min(n, std::max<size_t>(1, chunks_[next_chunk_++ % chunks_.size()]));
    }
    if (stall_at_) n = std::min(n, *stall_at_ - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (writes_fail_) return Fail(write_err_);
    writes_.emplace_back(buf.begin(), buf.end());
    return buf.size();
  }

  // Bytes delivered so far, read calls made, and the buffers of each Write call.
  size_t Position() const { return pos_; }
  size_t Reads() const { return reads_; }
  const std::vector<std::vector<uint8_t>>& Writes() const { return writes_; }
  // All written bytes, concatenated.
  std::vector<uint8_t> Written() const {
    std::vector<uint8_t> all;
    for (const auto& w : writes_) all.insert(all.end(), w.begin(), w.end());
    return all;
  }

 private:
  std::vector<uint8_t> data_;
  std::vector<size_t> chunks_;
  size_t next_chunk_ = 0;
  size_t pos_ = 0;
  size_t reads_ = 0;
  std::optional<size_t> fail_at_;
  Error fail_err_ = ErrEOF();
  Error write_err_ = ErrEOF();
  bool writes_fail_ = false;
  std::optional<size_t> stall_at_;
  std::vector<std::vector<uint8_t>> writes_;
};

}  // namespace veyra::testing
