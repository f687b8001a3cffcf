// A presenter that records every box instead of showing it, and can hold a box "open"
// until the test releases it.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/box/box.h"

namespace veyra::box::testing {

struct ShownBox {
  std::string text;
  std::string title;
  uint32_t flags = 0;
  std::thread::id thread;
};

class RecordingPresenter {
 public:
  explicit RecordingPresenter(bool hold = false) : hold_(hold) {
    SetPresenter([this](const std::string& text, const std::string& title, uint32_t flags) {
      {
        std::lock_guard lock(mu_);
        shown_.push_back({text, title, flags, std::this_thread::get_id()});
      }
      entered_.Close();
      if (hold_) release_.Wait();
      std::lock_guard lock(mu_);
      return result_;
    });
  }
  ~RecordingPresenter() {
    release_.Close();
    SetPresenter(nullptr);
  }

  // Waits until a box is on "screen".
  void WaitShown() { entered_.Wait(); }
  // Lets held boxes close.
  void Release() { release_.Close(); }
  void FailWith(Error e) {
    std::lock_guard lock(mu_);
    result_ = Fail(std::move(e));
  }
  std::vector<ShownBox> Shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  const bool hold_;
  std::mutex mu_;
  std::vector<ShownBox> shown_;
  Status result_ = Ok();
  Signal entered_;
  Signal release_;
};

}  // namespace veyra::box::testing
