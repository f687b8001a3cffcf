#include "shared/base/error.h"

namespace veyra {

Error::Error(std::string text) : rep_(std::make_shared<Rep>(Rep{std::move(text), nullptr})) {}

Error Error::Wrap(const Error& cause, std::string_view words) {
  std::string text;
  text.reserve(words.size() + 2 + cause.Text().size());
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

const Error& ErrEOF() {
  static const Error e("EOF");
  return e;
}
const Error& ErrClosedConn() {
  static const Error e("use of closed network connection");
  return e;
}
const Error& ErrCanceled() {
  static const Error e("context canceled");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

}  // namespace veyra
