// A growable ring buffer (double-ended queue of trivially copyable values) that keeps its
// storage: once it has grown to the largest size it needs, pushing allocates nothing.
//
// Thread safety: none.
#pragma once

#include <cstddef>
#include <vector>

namespace veyra::kcp {

template <typename T>
class Ring {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return buf_[(head_ + i) & (buf_.size() - 1)]; }
  const T& operator[](size_t i) const { return buf_[(head_ + i) & (buf_.size() - 1)]; }
  T& front() { return buf_[head_]; }
  const T& front() const { return buf_[head_]; }
  T& back() { return (*this)[size_ - 1]; }

  void push_back(const T& v) {
    if (size_ == buf_.size()) Grow(size_ + 1);
    buf_[(head_ + size_) & (buf_.size() - 1)] = v;
    ++size_;
  }
  void pop_front() {
    head_ = (head_ + 1) & (buf_.size() - 1);
    --size_;
  }
  void clear() {
    head_ = 0;
    size_ = 0;
  }
  void reserve(size_t n) {
    if (n > buf_.size()) Grow(n);
  }

 private:
  void Grow(size_t need) {
    size_t cap = buf_.empty() ? 16 : buf_.size();
    while (cap < need) cap *= 2;
    std::vector<T> next(cap);
    for (size_t i = 0; i < size_; ++i) next[i] = (*this)[i];
    buf_.swap(next);
    head_ = 0;
  }

  std::vector<T> buf_;  // capacity is a power of two
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace veyra::kcp
