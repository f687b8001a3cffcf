// Dota2Stats: the model of live match statistics that the window's page holds. No message
// of the protocol carries match data yet, so nothing fills it beyond its initial state; it
// is kept so that the page and a later data source agree on one shape.
//
// Thread safety: every member may be called from any thread; readers take the lock
// shared, writers exclusive. The update callback runs on the writer's thread after the
// lock is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "shared/protocol/inform.h"

namespace veyra::core {

// One player's figures in a match: the record the shared protocol carries.
using PlayerMatchStats = protocol::PlayerStats;

class Dota2Stats {
 public:
  // A model that follows no match: not active, match 0, no players, no warnings.
  explicit Dota2Stats(std::function<void()> updateCallback = {});

  uint32_t GetGameTime() const;
  uint64_t GetMatchID() const;
  bool IsActive() const;
  bool IsCheatDetected() const;
  bool IsWin() const;
  size_t TeamSize() const;
  size_t EnemySize() const;
  std::vector<std::string> Warnings() const;

  // Starts following a match that began at `start` (system clock).
  void StartMatch(uint64_t matchID, std::chrono::system_clock::time_point start);
  // Brings the game time up to date: whole seconds since the match started while a match
  // is followed; unchanged otherwise. Calls the update callback when it changed.
  void UpdateGameTime(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

 private:
  // A copy of a member (or of what f makes of it), taken under the shared lock.
  template <typename T, typename F = std::identity>
  auto read(const T& member, F f = {}) const {
    std::shared_lock lock(mu_);
    return f(member);
  }
  void notify() const;

  mutable std::shared_mutex mu_;
  uint64_t matchID_ = 0;
  bool active_ = false;
  bool cheatDetected_ = false;
  std::map<std::string, std::shared_ptr<PlayerMatchStats>> teamStats_;
  std::map<std::string, std::shared_ptr<PlayerMatchStats>> enemyStats_;
  std::chrono::system_clock::time_point matchStartTime_{};
  uint32_t gameTime_ = 0;
  bool isWin_ = false;
  std::vector<std::string> warnings_;
  const std::function<void()> updateCallback_;
};

}  // namespace veyra::core
