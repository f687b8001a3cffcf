// An owned kernel object handle (file, event, process, pipe end), closed on every way
// out. Windows builds only; included only by *_windows.cpp files.
//
// The system's calls report failure with either a null handle or INVALID_HANDLE_VALUE
// (CreateFileW), so both count as "no handle".
//
// Thread safety: none; one owner.
#pragma once

#include <windows.h>

namespace veyra::win32 {

class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  ~OwnedHandle() { Reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  HANDLE Get() const { return h_; }
  // Where a call that hands out a handle stores it (CreatePipe); closes the one held first.
  HANDLE* Out() {
    Reset();
    return &h_;
  }
  bool Valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  // Closes the handle now.
  void Reset() {
    if (Valid()) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace veyra::win32
