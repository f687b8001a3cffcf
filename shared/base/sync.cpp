/*
 * Implements the select loop and its three sources. Each Select call owns one Waker on its stack.
 * On Arm, a case either reports that it is ready now or records the waker with its case index; a
 * source later fires the waker while holding its own lock. The waiting thread sleeps on the
 * waker's condition variable until it is fired or the earliest ReadyAt passes, then polls the
 * clock-based cases itself. Every armed case is disarmed before Select returns, so no source keeps
 * a pointer to a Waker that is gone.
 */
#include "shared/base/sync.h"

#include <algorithm>
#include <vector>

namespace veyra {

bool detail::Waker::Fire(int idx) {
  std::lock_guard lock(mu);
  // Only the first fire counts. Later fires return false, so Offer can try the next waiter.
  if (fired >= 0) return false;
  fired = idx;
  cv.notify_all();
  return true;
}

namespace {

void RemoveWaiter(std::vector<std::pair<detail::Waker*, int>>& v, detail::Waker* w) {
  std::erase_if(v, [w](const auto& p) { return p.first == w; });
}

}  // namespace

int SelectUntil(std::initializer_list<Selectable*> cases, Clock::time_point until) {
  detail::Waker waker;
  std::vector<Selectable*> armed;
  armed.reserve(cases.size());
  int result = -1;
  int idx = 0;
  for (Selectable* c : cases) {
    // Arming stops at the first ready case. Cases after it are never registered; earlier ones are
    // disarmed at the end.
    if (c->Arm(&waker, idx)) {
      result = idx;
      break;
    }
    armed.push_back(c);
    ++idx;
  }
  if (result < 0) {
    std::unique_lock lock(waker.mu);
    while (waker.fired < 0) {
      Clock::time_point wake = until;
      // Recomputed on each pass, because Stop on a Ticker changes its ReadyAt.
      for (Selectable* c : armed) wake = std::min(wake, c->ReadyAt());
      if (wake == Clock::time_point::max()) {
        waker.cv.wait(lock);
      } else {
        waker.cv.wait_until(lock, wake);
      }
      if (waker.fired >= 0) break;
      const auto now = Clock::now();
      for (int i = 0; i < static_cast<int>(armed.size()); ++i) {
        // Here no case was ready when armed, so armed holds every case and i is its case index.
        if (armed[i]->ReadyAt() <= now && armed[i]->PollTime(now)) {
          // Set while waker.mu is held, so a concurrent Fire sees the fired value and returns
          // false.
          waker.fired = i;
          break;
        }
      }
      // On timeout, fired stays -1, and that is what Select returns.
      if (waker.fired < 0 && now >= until) break;
    }
    result = waker.fired;
  }
  // Runs after waker.mu is released. Disarm takes the source's lock, and a source holds that lock
  // while Fire takes waker.mu, so holding waker.mu here would take the two locks in the opposite
  // order.
  for (Selectable* c : armed) c->Disarm(&waker);
  return result;
}

int Select(std::initializer_list<Selectable*> cases) {
  return SelectUntil(cases, Clock::time_point::max());
}

// ---- Signal ----

void Signal::Close() {
  std::vector<std::pair<detail::Waker*, int>> waiters;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // The list is emptied, so a later Disarm finds nothing to remove.
    waiters.swap(waiters_);
    // Fire under our lock: a waiter disarms (taking mu_) before its Waker goes away.
    for (auto& [w, i] : waiters) w->Fire(i);
  }
}

bool Signal::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Signal::Offer() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // Tries waiters in the order they registered. A waiter whose Waker already fired for another
  // case is skipped and stays listed until its own Disarm.
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->first->Fire(it->second)) {
      waiters_.erase(it);
      return true;
    }
  }
  return false;
}

bool Signal::Wait() {
  // Select returns on close or on an offer, and IsClosed tells which one happened.
  Select({this});
  return IsClosed();
}

bool Signal::Arm(detail::Waker* w, int idx) {
  std::lock_guard lock(mu_);
  if (closed_) return true;
  waiters_.emplace_back(w, idx);
  return false;
}

void Signal::Disarm(detail::Waker* w) {
  std::lock_guard lock(mu_);
  RemoveWaiter(waiters_, w);
}

// ---- Context ----

Context::Context(Clock::time_point deadline, bool cancelable)
    : deadline_(deadline), cancelable_(cancelable) {}

ContextPtr Context::Background() {
  // Not cancelable and never past its deadline, so no child registers with it.
  static const ContextPtr bg = std::make_shared<Context>(Clock::time_point::max(), false);
  return bg;
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(const ContextPtr& parent,
                                                        Clock::time_point deadline) {
  // The child's deadline is the earlier of its own and its parent's.
  auto child = std::make_shared<Context>(std::min(deadline, parent->deadline_), true);
  if (parent->cancelable_) {
    std::optional<Error> parent_err;
    {
      std::lock_guard lock(parent->mu_);
      if (parent->err_) {
        parent_err = parent->err_;
      } else {
        // Drops children already destroyed, so the list does not grow with every short-lived
        // child.
        std::erase_if(parent->children_, [](const auto& c) { return c.expired(); });
        parent->children_.push_back(child);
      }
    }
    // Cancelled outside the parent's lock, with the parent's reason.
    if (parent_err) child->Cancel(*parent_err);
  }
  std::weak_ptr<Context> weak = child;
  // The cancel function holds only a weak pointer, so it keeps nothing alive. Calling it after the
  // child is gone does nothing.
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(ErrCanceled());
  };
  return {child, cancel};
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(const ContextPtr& parent,
                                                       Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::Cancel(const Error& why) {
  std::vector<std::shared_ptr<Context>> children;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    // A deadline that already passed is the reason, whoever cancels afterwards.
    err_ = Clock::now() >= deadline_ ? ErrDeadlineExceeded() : why;
    for (auto& [w, i] : waiters_) w->Fire(i);
    waiters_.clear();
    for (auto& weak : children_) {
      if (auto c = weak.lock()) children.push_back(std::move(c));
    }
    children_.clear();
  }
  // Children are cancelled after mu_ is released, with the original reason. A child whose own
  // deadline has passed records ErrDeadlineExceeded instead.
  for (auto& c : children) c->Cancel(why);
}

std::optional<Error> Context::Err() const {
  {
    std::lock_guard lock(mu_);
    if (err_) return err_;
  }
  // Reads no lock, since deadline_ is const. Once the deadline passes, the context reports
  // ErrDeadlineExceeded even though nothing has called Cancel.
  if (deadline_ != Clock::time_point::max() && Clock::now() >= deadline_) {
    return ErrDeadlineExceeded();
  }
  return std::nullopt;
}

void Context::Wait() { Select({this}); }

// SelectUntil returns 0 when the context ended and -1 when d elapsed.
bool Context::SleepFor(Clock::duration d) { return SelectUntil({this}, Clock::now() + d) != 0; }

bool Context::Arm(detail::Waker* w, int idx) {
  std::lock_guard lock(mu_);
  // A passed deadline counts as ready even while err_ is unset.
  if (err_ || Clock::now() >= deadline_) return true;
  waiters_.emplace_back(w, idx);
  return false;
}

void Context::Disarm(detail::Waker* w) {
  std::lock_guard lock(mu_);
  RemoveWaiter(waiters_, w);
}

// ---- Ticker ----

Ticker::Ticker(Clock::duration interval)
    : start_(Clock::now()), interval_(interval), next_(start_ + interval) {}

bool Ticker::TakeIfDue(Clock::time_point now) {
  if (stopped_.load() || now < next_) return false;
  // The due tick is taken; the next one is the first multiple of the interval after now.
  const auto periods = (now - start_) / interval_ + 1;
  next_ = start_ + periods * interval_;
  return true;
}

// A ticker never registers anything. The select loop reaches it through ReadyAt and PollTime.
bool Ticker::Arm(detail::Waker*, int) { return TakeIfDue(Clock::now()); }

Clock::time_point Ticker::ReadyAt() const {
  return stopped_.load() ? Clock::time_point::max() : next_;
}

bool Ticker::PollTime(Clock::time_point now) { return TakeIfDue(now); }

bool Ticker::WaitTick(Context* ctx) {
  if (ctx == nullptr) return Select({this}) == 0;
  // ctx is listed first, so it wins when both are ready.
  return Select({ctx, this}) == 1;
}

}  // namespace veyra
