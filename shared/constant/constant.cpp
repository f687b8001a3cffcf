#include "shared/constant/constant.h"

namespace veyra::constant {

const Error& ErrSessionRetriesExhausted() {
  static const Error e =
      NewError("failed to establish session, after {} retries", kConnectAttempts);
  return e;
}

namespace {
// Made once at process start.
[[maybe_unused]] const Error& kInit = ErrSessionRetriesExhausted();
}  // namespace

}  // namespace veyra::constant
