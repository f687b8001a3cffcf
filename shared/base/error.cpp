/*
 * Builds Error values: a fresh error gets its own shared representation, wrapping stores a copy of
 * the cause inside a new representation, and Is walks the cause chain comparing representation
 * pointers. Each platform sentinel comes from Sentinel, so every call returns the same value.
 */
#include "shared/base/error.h"

namespace veyra {

Error::Error(std::string text) : rep_(std::make_shared<Rep>(Rep{std::move(text), nullptr})) {}

Error Error::Wrap(const Error& cause, std::string_view words) {
  std::string text;
  text.reserve(words.size() + 2 + cause.Text().size());
  // Wrapping ErrEOF() with the words "read" gives the text "read: EOF".
  text.append(words).append(": ").append(cause.Text());
  return WrapText(cause, std::move(text));
}

Error Error::WrapText(const Error& cause, std::string text) {
  return Error(
      std::make_shared<const Rep>(Rep{std::move(text), std::make_shared<const Error>(cause)}));
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

const Error& ErrEOF() { return Sentinel<"EOF">(); }
const Error& ErrClosedConn() { return Sentinel<"use of closed network connection">(); }
const Error& ErrCanceled() { return Sentinel<"context canceled">(); }
const Error& ErrDeadlineExceeded() { return Sentinel<"context deadline exceeded">(); }

}  // namespace veyra
