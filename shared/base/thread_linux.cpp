/*
 * Reads CLOCK_BOOTTIME as nanoseconds and names threads, cutting names to the 15 characters Linux
 * keeps.
 */
#include <pthread.h>
#include <time.h>

#include <string>

#include "shared/base/thread.h"

namespace veyra {

int64_t BootTimeNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void SetThreadName(std::string_view name) {
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace veyra
