// Live-match records of the shared protocol. No message code carries them yet: they
// complete the vocabulary that client and server share, and the client's statistics
// model holds them. Plain values; thread safety as for any value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veyra::protocol {

struct PlayerStats {
  std::string PlayerName;
  std::string HeroName;
  uint32_t Kills = 0;
  uint32_t Deaths = 0;
  uint32_t Assists = 0;
  uint64_t NetWorth = 0;
  uint64_t HeroDamage = 0;
  uint64_t TowerDamage = 0;
  uint64_t Healing = 0;
};

struct NewMatchPacket {
  uint64_t MatchID = 0;
  std::string TeamName;
  std::string PlayerHero;
  int64_t MatchTime = 0;
};

struct UpdateStatsPacket {
  uint64_t MatchID = 0;
  std::vector<PlayerStats> Team;
  std::vector<PlayerStats> Enemies;
  uint32_t GameTime = 0;
};

struct FinishGamePacket {
  uint64_t MatchID = 0;
  bool IsWin = false;
  int64_t MatchTime = 0;
  uint32_t TotalKills = 0;
  uint32_t TotalDeaths = 0;
};

struct CancelGamePacket {
  uint64_t MatchID = 0;
  std::string Reason;
};

struct CheatDetectedPacket {
  uint64_t MatchID = 0;
  std::string CheatType;
  int64_t Timestamp = 0;
};

}  // namespace veyra::protocol
