#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/states.h"
#include "vexa/base/clock.h"
#include "remote/pairing_prompts.h"

// The remote host's long-lived state.
namespace vexaro {

// The remote host while it runs; stopping it signals the host and waits for "vexa-host" to end.
class HostHandle {
 public:
  virtual ~HostHandle() = default;
  virtual void stop() = 0;
  // Ends the wrong-code pause in the running host, sessions kept; returns at once, and the pause's
  // end comes as a host event.
  virtual void end_pairing_pause() = 0;
  // The UDP port the host listens on.
  [[nodiscard]] virtual std::uint16_t port() const = 0;
};

// Thread: any. Two parts, each behind its own lock.
struct Remote {
  std::mutex host_mutex;
  std::unique_ptr<HostHandle> host;
  std::mutex pairing_mutex;
  PairingState pairing;
  PairingPrompts prompts;  // under pairing_mutex; `asking` and `code` show the first
  // Under pairing_mutex: when the main window last came up for a code.
  std::optional<vexa::Instant> raised_for_code;

  [[nodiscard]] PairingState pairing_snapshot() {
    std::lock_guard lock(pairing_mutex);
    return pairing;
  }
};

}  // namespace vexaro
