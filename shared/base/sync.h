// Waiting primitives shared by the whole code base:
//   Signal  - a one-shot signal queue without buffer: Close() wakes every waiter for good;
//             Offer() reaches only a task that waits at that moment.
//   Context - cancellation with an optional deadline; children end with their parent.
//   Ticker  - periodic ticks; a tick that came due while the owner was busy is taken at
//             once, missed ticks are not made up.
//   Select  - waits for the first of several of the above to fire.
//
// Thread safety: Signal and Context may be used from any thread. A Ticker belongs to one
// waiting thread (Stop may come from any thread).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "shared/base/error.h"

namespace veyra {

using Clock = std::chrono::steady_clock;

namespace detail {
// One waiting Select call. Sources fire it with their case index; the first fire wins.
struct Waker {
  std::mutex mu;
  std::condition_variable cv;
  int fired = -1;
  bool Fire(int idx);
};
}  // namespace detail

// Something Select can wait for.
class Selectable {
 public:
  virtual ~Selectable() = default;
  // Registers the waker for case idx. Returns true (and registers nothing) when the case
  // is ready now; a ready edge (a due tick) is consumed by that answer.
  virtual bool Arm(detail::Waker* w, int idx) = 0;
  virtual void Disarm(detail::Waker* w) = 0;
  // When this case becomes ready by the clock (deadline, tick); max() when never.
  virtual Clock::time_point ReadyAt() const { return Clock::time_point::max(); }
  // Called with the waker's lock held once ReadyAt() has passed. Must not take a lock
  // that is held while firing wakers. Returns true when ready (consuming a tick).
  virtual bool PollTime(Clock::time_point /*now*/) { return false; }
};

// Waits until one case is ready and returns its index. Cases are checked in the order
// given, so an earlier case wins when several are ready at the start.
int Select(std::initializer_list<Selectable*> cases);
// As above, but gives up at `until` and returns -1.
int SelectUntil(std::initializer_list<Selectable*> cases, Clock::time_point until);

class Signal final : public Selectable {
 public:
  // Closes the signal: every current and future waiter wakes. Idempotent.
  void Close();
  bool IsClosed() const;
  // Delivers one signal to a task that waits right now; returns false (and drops the
  // signal) when nobody waits.
  bool Offer();
  // Waits until closed or offered to; returns true when closed.
  bool Wait();

  bool Arm(detail::Waker* w, int idx) override;
  void Disarm(detail::Waker* w) override;

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<std::pair<detail::Waker*, int>> waiters_;
};

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context final : public Selectable, public std::enable_shared_from_this<Context> {
 public:
  // The root of every context tree: never done.
  static ContextPtr Background();
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  static std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                                        Clock::time_point deadline);
  static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent,
                                                       Clock::duration timeout);

  // Why the context ended: ErrCanceled() or ErrDeadlineExceeded(); none while live.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  Clock::time_point Deadline() const { return deadline_; }
  // Blocks until the context is done.
  void Wait();
  // Sleeps for d unless the context ends first; returns false when it ended.
  bool SleepFor(Clock::duration d);

  bool Arm(detail::Waker* w, int idx) override;
  void Disarm(detail::Waker* w) override;
  Clock::time_point ReadyAt() const override { return deadline_; }
  bool PollTime(Clock::time_point now) override { return now >= deadline_; }

  Context(Clock::time_point deadline, bool cancelable);  // use the factories

 private:
  void Cancel(const Error& why);

  const Clock::time_point deadline_;
  const bool cancelable_;
  mutable std::mutex mu_;
  std::optional<Error> err_;
  std::vector<std::pair<detail::Waker*, int>> waiters_;
  std::vector<std::weak_ptr<Context>> children_;
};

class Ticker final : public Selectable {
 public:
  explicit Ticker(Clock::duration interval);
  // After Stop the ticker never ticks again.
  void Stop() { stopped_.store(true); }
  // Waits for the next tick; returns false if ctx ended first (ctx may be null).
  bool WaitTick(Context* ctx);

  bool Arm(detail::Waker* w, int idx) override;
  void Disarm(detail::Waker*) override {}
  Clock::time_point ReadyAt() const override;
  bool PollTime(Clock::time_point now) override;

 private:
  bool TakeIfDue(Clock::time_point now);

  const Clock::time_point start_;
  const Clock::duration interval_;
  Clock::time_point next_;
  std::atomic<bool> stopped_{false};
};

}  // namespace veyra
