// Error values. A failure is an Error carried in a Result<T> (std::expected); nothing
// is thrown across module boundaries.
//
// An Error has a text, an optional cause and an identity. Copies share the identity, so
// a sentinel made once (a function-local static) compares equal to every copy of
// itself: Is(err, ErrEOF()) walks err's cause chain looking for that identity. Wrapping
// puts a layer's words in front of the cause's text and keeps the cause reachable.
//
// Thread safety: an Error is immutable after construction; copies may be used from any
// thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace veyra {

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string text);

  const std::string& Text() const { return rep_->text; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return rep_->cause ? &*rep_->cause : nullptr; }
  // True when both are the same error value (or copies of it).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

  // "<words>: <cause text>", keeping cause reachable.
  static Error Wrap(const Error& cause, std::string_view words);
  // An arbitrary text that keeps cause reachable (for texts where the cause does not
  // stand at the end, e.g. "failed ...: <cause> (error code: <number>)").
  static Error WrapText(const Error& cause, std::string text);

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// True when err, or any error in its cause chain, is target.
bool Is(const Error& err, const Error& target);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

// A new error whose text is formatted with fmt.
template <typename... Args>
Error NewError(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// The text of a sentinel, as a template argument.
template <size_t N>
struct SentinelText {
  // Implicit: Sentinel<"text"> passes a string literal.
  constexpr SentinelText(const char (&s)[N]) { std::copy_n(s, N, text); }
  char text[N];
};

// The sentinel with this text: made on first use, the same value on every call after, so
// Is() finds it by identity. A sentinel is its text: two functions that name the same
// text hand out the same error. Every module defines its sentinels this way:
//   const Error& ErrTimeout() { return Sentinel<"timeout">(); }
template <SentinelText Text>
const Error& Sentinel() {
  static const Error e(Text.text);
  return e;
}

// Shared sentinels of the platform layer, compared by identity.
const Error& ErrEOF();               // "EOF": a clean end of stream
const Error& ErrClosedConn();        // "use of closed network connection"
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

}  // namespace veyra

template <>
struct fmt::formatter<veyra::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const veyra::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
