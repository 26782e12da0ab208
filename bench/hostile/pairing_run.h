#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "attack.h"

// One pairing attack against a host of its own in page mode: the paired phone's sessions and new
// phones' pairing during the attack, how long after it a new phone pairs, the host's CPU and memory.
namespace hostile {

struct PairingOutcome {
  std::string name;
  bool ran = false;         // false: skipped or cut short (see `note`)
  std::string note;
  std::size_t tries = 0;    // of the paired phone, and of new phones, during the attack
  std::size_t sessions = 0;
  std::optional<double> session_median_ms, session_worst_ms;
  std::size_t new_paired = 0;
  std::optional<double> after_s;  // a new phone paired this long after the attack stopped
  double cpu_percent = 0;
  double rss_loaded = 0, rss_peak = 0, rss_idle = 0;
};

// Runs `entry` with this program (`self`) as the host's process, its data under `folder`. Stops
// the attack early when the host passes `ceiling_mb`.
[[nodiscard]] PairingOutcome run_pairing_attack(const PairingAttackEntry& entry, const std::filesystem::path& self,
                                                const std::filesystem::path& folder, double ceiling_mb);

// The table of every outcome.
void print_pairing_table(const std::vector<PairingOutcome>& outcomes);

}  // namespace hostile
