/*
 * Implements the match model. Getters copy a member under the shared lock through read. StartMatch
 * and UpdateGameTime write under the exclusive lock and call notify only after that scope ends, so
 * the callback never runs while the lock is held. StartMatch resets every per-match field;
 * UpdateGameTime derives the game time from the stored start.
 */
#include "client/core/match_stats.h"

#include <mutex>

namespace veyra::core {

// The callback may be empty, in which case notify does nothing.
Dota2Stats::Dota2Stats(std::function<void()> updateCallback)
    : updateCallback_(std::move(updateCallback)) {}

uint32_t Dota2Stats::GetGameTime() const { return read(gameTime_); }
uint64_t Dota2Stats::GetMatchID() const { return read(matchID_); }
bool Dota2Stats::IsActive() const { return read(active_); }
bool Dota2Stats::IsCheatDetected() const { return read(cheatDetected_); }
bool Dota2Stats::IsWin() const { return read(isWin_); }
size_t Dota2Stats::TeamSize() const {
  // The size is taken under the lock, so the map itself is not copied.
  return read(teamStats_, [](const auto& m) { return m.size(); });
}
size_t Dota2Stats::EnemySize() const {
  return read(enemyStats_, [](const auto& m) { return m.size(); });
}
std::vector<std::string> Dota2Stats::Warnings() const { return read(warnings_); }

void Dota2Stats::StartMatch(uint64_t matchID, std::chrono::system_clock::time_point start) {
  {
    // The inner scope frees the lock before notify; a callback that reads the model would
    // otherwise wait on the lock this thread holds.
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
  // Notifies on every call, even when the match ID is the same.
  notify();
}

void Dota2Stats::UpdateGameTime(std::chrono::system_clock::time_point now) {
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    // With no match followed, it returns without notifying.
    if (!active_) return;
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(now - matchStartTime_).count();
    // A start in the future gives 0. A start 90.7 s ago gives 90, since duration_cast truncates.
    // Values above UINT32_MAX are capped.
    const uint32_t t = secs <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(secs, UINT32_MAX));
    // Several calls within the same whole second notify only once.
    changed = t != gameTime_;
    gameTime_ = t;
  }
  if (changed) notify();
}

void Dota2Stats::notify() const {
  if (updateCallback_) updateCallback_();
}

}  // namespace veyra::core
