// Scoped holds of a Windows slim reader/writer lock (Windows builds only): readers hold it
// shared, the one writer exclusive, each for the life of the object.
#pragma once

#include <windows.h>

namespace veyra::win32 {

template <bool kExclusive>
class SrwHold {
 public:
  explicit SrwHold(SRWLOCK* l) : l_(l) {
    if constexpr (kExclusive) {
      AcquireSRWLockExclusive(l_);
    } else {
      AcquireSRWLockShared(l_);
    }
  }
  ~SrwHold() {
    if constexpr (kExclusive) {
      ReleaseSRWLockExclusive(l_);
    } else {
      ReleaseSRWLockShared(l_);
    }
  }
  SrwHold(const SrwHold&) = delete;
  SrwHold& operator=(const SrwHold&) = delete;

 private:
  SRWLOCK* l_;
};

using SharedLock = SrwHold<false>;
using ExclusiveLock = SrwHold<true>;

}  // namespace veyra::win32
