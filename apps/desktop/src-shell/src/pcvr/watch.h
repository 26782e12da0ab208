#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "pcvr/pcvr.h"
#include "pcvr/probe.h"

// The watcher "vexa-pcvr-mirar": keeps PC VR in step with the streamer and SteamVR.
namespace vexaro::pcvr {

struct RestartBaseline {
  std::string hash;
  std::uint32_t pid = 0;
  friend bool operator==(const RestartBaseline&, const RestartBaseline&) = default;
};

// What the watcher keeps between passes.
struct WatchMemory {
  std::optional<RestartBaseline> baseline;
  bool was_on = false;
};

struct RestartCheck {
  bool closing = false;  // SteamVR went off after being on
  bool restart = false;  // the streamer asked for a SteamVR restart
  friend bool operator==(const RestartCheck&, const RestartCheck&) = default;
};
// Updates the baseline from a probe.
[[nodiscard]] RestartCheck restart_check(WatchMemory& memory, const StreamerProbe& probe);

// One pass of the watcher, without its wait. Answers the revision of PC VR's state when the pass
// had nothing to do for a reason only a change of that state ends (a setup that runs or failed,
// no streamer chosen): every later pass would skip too until the revision moves.
std::optional<std::uint64_t> watch_pass(Pcvr& pcvr, WatchMemory& memory);
// A pass every 2 seconds, the first after 2 seconds, until `stop`. Passes that could only skip
// are slept through; the next one comes on their 2 s rhythm once PC VR's state has changed.
void watch_pcvr(Pcvr& pcvr, std::stop_token stop);

}  // namespace vexaro::pcvr
