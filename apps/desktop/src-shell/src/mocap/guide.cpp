/*
 * Decides, every half second, which calibration step to show. It derives a progress level from the
 * station and feeds it, with the controller and camera facts, into choose_step. guide_pass reads
 * and updates the session fields under the session lock, collects the messages and station
 * commands, and sends them only after releasing it. It sends the page a status only when the
 * status differs from the last one emitted. run_mocap_worker repeats the pass until the link dies
 * or a stop is requested.
 */
#include "mocap/guide.h"

#include <cmath>
#include <vector>

namespace vexaro::mocap {
namespace {

namespace msg = tarnu::mocap;
using quorl::station::StationCommand;

// The ladder's value for the phone: the lens focal in camera pixels, when the step is ready and
// it is known. A zero calibration width from the phone gives no value rather than infinity.
std::optional<float> ladder_value(MocapStep step, const quorl::station::Station& station) {
  if (step != MocapStep::Ready) return std::nullopt;
  std::optional<float> value;
  if (station.saved_lens) {
    value = *station.saved_lens;
  } else if (station.phone_lens && station.camera_image_width && station.phone_lens->width != 0) {
    value = static_cast<float>(*station.camera_image_width) * station.phone_lens->focal /
            static_cast<float>(station.phone_lens->width);
  }
  // A zero, negative or non-finite result, including a non-finite saved lens, gives no value.
  if (value && !(std::isfinite(*value) && *value > 0)) return std::nullopt;
  return value;
}

}  // namespace

std::uint8_t station_progress(const quorl::station::Station& station) {
  // Learning is checked first, so it reports 2 even before a lens is known. A `place` wins over
  // learned colours.
  if (station.learning) return 2;
  if (!station.saved_lens && !station.phone_lens) return 0;
  if (station.place) return 3;
  if (station.learned_colours) return 4;
  return 1;
}

MocapStep choose_step(const StepInputs& in) {
  if (!in.camera) return MocapStep::Camera;
  if (in.progress == 0) return MocapStep::Lens;
  // With no controller report and no offer, the step is None until kControllerWait has passed, and
  // NoPhone afterwards.
  if (in.controller_state == 4 && !in.controller_link_offered) {
    return in.waited ? MocapStep::NoPhone : MocapStep::None;
  }
  if (in.controller_state == 4) return MocapStep::Pair;
  // Any reported state other than 2 asks for power. Only state 2 reaches the progress steps.
  if (in.controller_state != 2) return MocapStep::Power;
  switch (in.progress) {
    case 1:
      return MocapStep::Light;
    case 2:
      return MocapStep::LightFailed;
    case 3:
      return MocapStep::Place;
    default:
      // Progress 4 asks to learn only when a tilt is known and the camera has not moved since the
      // last result.
      return !in.moved && in.tilt ? MocapStep::Learn : MocapStep::Ready;
  }
}

std::optional<msg::CameraCommand> phone_camera_command(const StationCommand& command) {
  if (command.tag() == StationCommand::kExposure) return std::nullopt;
  const auto& b = command.bytes;
  msg::CameraCommand out;
  // The number is capped at 5; for example, b[4] = 7 is sent as 5.
  out.number = b[4] < 5 ? b[4] : 5;
  // Only commands with an odd tag carry the three value bytes.
  if (command.tag() & 1) out.values = std::array<std::uint8_t, 3>{b[1], b[2], b[3]};
  return out;
}

void send_station_commands(MocapSession& session, std::span<const StationCommand> commands) {
  for (const auto& command : commands) {
    if (auto to_phone = phone_camera_command(command)) {
      send_to_phone(session, *to_phone);
    } else {
      // Exposure and gain belong to the computer's camera; this platform has none to set.
      session.with_camera([](const std::shared_ptr<CameraSource>&) {});
    }
  }
}

void guide_pass(MocapContext& context, MocapSession& session, GuideMemory& memory,
                vexa::Instant now) {
  const auto has_camera = [&] {
    return session.with_camera(
        [](const std::shared_ptr<CameraSource>& camera) { return camera != nullptr; });
  };
  bool camera = has_camera();
  // An empty slot is emptied again and the file reread, and then the slot is checked once more.
  if (!camera) {
    reset_session(context, session);
    camera = has_camera();
  }

  std::vector<msg::MocapMessage> to_phone;
  std::vector<StationCommand> commands;
  // Messages and commands are only gathered here and sent after the lock is released, keeping the
  // session lock apart from the camera lock that sending may take.
  session.with_fields([&](SessionFields& fields) {
    auto& station = fields.station;
    const MocapStep step = choose_step({.camera = camera,
                                        .progress = station_progress(station),
                                        .controller_state = fields.controller_state,
                                        .controller_link_offered = fields.controller_link_offered,
                                        .waited = now - session.guide_start() > kControllerWait,
                                        .moved = fields.moved,
                                        .tilt = station.tilt.has_value()});
    fields.step = step;

    const bool ladder_on = step == MocapStep::Lens || step == MocapStep::Ready;
    // The ladder command and its Lens message go out only when the ladder turns on or off, not on
    // every pass.
    if (ladder_on != fields.ladder_flag) {
      fields.ladder_flag = ladder_on;
      commands = quorl::station::set_exposure_ladder(station, ladder_on);
      to_phone.emplace_back(msg::Lens{ladder_on, ladder_value(step, station)});
    }

    if (step != fields.step_sent) {
      fields.step_sent = step;
      // None is recorded as sent, but the phone is not told about it.
      if (step != MocapStep::None)
        to_phone.emplace_back(msg::GuideStep{static_cast<std::uint8_t>(step)});
    }
  });

  for (const auto& message : to_phone) send_to_phone(session, message);
  send_station_commands(session, commands);

  const MocapStatus status = mocap_snapshot(session);
  // When this session is no longer current, `last_emitted` is left unchanged, so the status is
  // tried again on the next pass.
  if (memory.last_emitted != status && emit_if_current(context, session, status))
    memory.last_emitted = status;
}

void run_mocap_worker(MocapContext& context, const std::shared_ptr<MocapSession>& session,
                      std::stop_token stop) {
  GuideMemory memory;
  while (session->link().alive()) {
    guide_pass(context, *session, memory, context.clock.now());
    // A false return from the sleep ends the task without a further pass.
    if (!context.clock.sleep_for(kGuidePeriod, stop)) return;
  }
}

}  // namespace vexaro::mocap
