#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>

#include "mocap/session.h"
#include "mocap/status.h"
#include "quorl/station.h"
#include "tarnu/mocap.h"
#include "vexa/base/clock.h"

// The calibration guide: one per session on the thread "mocap", a pass every 500 ms.
namespace vexaro::mocap {

inline constexpr std::chrono::milliseconds kGuidePeriod{500};
// How long the guide waits for the phone's first controller report before it says "no-phone".
inline constexpr std::chrono::milliseconds kControllerWait{2500};

// The station's progress, 0 to 4: 0 no lens known, 1 lens known, 2 learning its light, 3 place
// the phone, 4 light learned.
[[nodiscard]] std::uint8_t station_progress(const quorl::station::Station& station);

struct StepInputs {
  bool camera = false;                // the camera slot holds a source
  std::uint8_t progress = 0;          // station_progress
  std::uint8_t controller_state = 4;  // 4: no report
  bool controller_link_offered = false;
  bool waited = false;  // more than kControllerWait since the guide started
  bool moved = false;
  bool tilt = false;  // the station has a tilt
};
[[nodiscard]] MocapStep choose_step(const StepInputs& in);

// A station command as the phone takes it (type 10); none for an exposure command, which goes to
// the computer's camera.
[[nodiscard]] std::optional<tarnu::mocap::CameraCommand> phone_camera_command(
    const quorl::station::StationCommand& command);
void send_station_commands(MocapSession& session,
                           std::span<const quorl::station::StationCommand> commands);

// What the guide keeps between passes.
struct GuideMemory {
  std::optional<MocapStatus> last_emitted;
};

// One pass at `now`: works out the step, tells the phone the ladder and the step, forwards the
// station's commands and sends the page the status when it changed. Only the current session
// speaks to the page, so a replaced one cannot overwrite the newer one's status.
void guide_pass(MocapContext& context, MocapSession& session, GuideMemory& memory,
                vexa::Instant now);

// The thread body: passes until the link is no longer alive or `stop` is requested.
void run_mocap_worker(MocapContext& context, const std::shared_ptr<MocapSession>& session,
                      std::stop_token stop);

}  // namespace vexaro::mocap
