// A per-thread pointer with a clean-up that runs when the thread ends, for the pools'
// per-thread caches. C++ thread_local destructors are not dependable for this on every
// platform (with mingw-w64 the storage of other thread-locals may already be gone when
// they run), so each platform implements it with what it guarantees: thread_local
// destructors on Linux, fiber-local storage callbacks on Windows.
//
// A ThreadSlot is made once and lives for the rest of the process (never destroyed).
// Get and Set act on the calling thread's value only and need no lock.
#pragma once

namespace veyra::pool {

class ThreadSlot {
 public:
  using ExitFn = void (*)(void* value);
  // on_exit(value) runs on a thread that ends with a non-null value stored.
  explicit ThreadSlot(ExitFn on_exit);
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  // The calling thread's value (nullptr until Set).
  void* Get() const;
  // Stores value for the calling thread. False, and nothing stored, when the thread is
  // already ending (its clean-up has run): the caller then keeps nothing per thread.
  bool Set(void* value);

 private:
  ExitFn on_exit_;
  unsigned long index_;
};

}  // namespace veyra::pool
