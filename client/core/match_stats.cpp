#include "client/core/match_stats.h"

#include <mutex>

namespace veyra::core {

Dota2Stats::Dota2Stats(std::function<void()> updateCallback)
    : updateCallback_(std::move(updateCallback)) {}

uint32_t Dota2Stats::GetGameTime() const {
  std::shared_lock lock(mu_);
  return gameTime_;
}
uint64_t Dota2Stats::GetMatchID() const {
  std::shared_lock lock(mu_);
  return matchID_;
}
bool Dota2Stats::IsActive() const {
  std::shared_lock lock(mu_);
  return active_;
}
bool Dota2Stats::IsCheatDetected() const {
  std::shared_lock lock(mu_);
  return cheatDetected_;
}
bool Dota2Stats::IsWin() const {
  std::shared_lock lock(mu_);
  return isWin_;
}
size_t Dota2Stats::TeamSize() const {
  std::shared_lock lock(mu_);
  return teamStats_.size();
}
size_t Dota2Stats::EnemySize() const {
  std::shared_lock lock(mu_);
  return enemyStats_.size();
}
std::vector<std::string> Dota2Stats::Warnings() const {
  std::shared_lock lock(mu_);
  return warnings_;
}

void Dota2Stats::StartMatch(uint64_t matchID, std::chrono::system_clock::time_point start) {
  {
    std::unique_lock lock(mu_);
    matchID_ = matchID;
    active_ = true;
    cheatDetected_ = false;
    isWin_ = false;
    teamStats_.clear();
    enemyStats_.clear();
    warnings_.clear();
    matchStartTime_ = start;
    gameTime_ = 0;
  }
  notify();
}

void Dota2Stats::UpdateGameTime(std::chrono::system_clock::time_point now) {
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    if (!active_) return;
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(now - matchStartTime_).count();
    const uint32_t t = secs <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(secs, UINT32_MAX));
    changed = t != gameTime_;
    gameTime_ = t;
  }
  if (changed) notify();
}

void Dota2Stats::notify() const {
  if (updateCallback_) updateCallback_();
}

}  // namespace veyra::core
