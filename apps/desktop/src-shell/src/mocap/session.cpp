/*
 * Holds one phone's session state and the code that drives it from the phone's side. A session is
 * made current in `State` by open_session. Its receiving task decodes each phone message into
 * field updates, clock answers or calibration results. It ends the session once the link is dead
 * and drained. The page hears about a session only through emit_if_current and end_mocap_session,
 * and both check currency under the state lock, so a replaced session cannot overwrite its
 * successor's status. Calibration results are stored in the file outside the session lock.
 */
#include "mocap/session.h"

#include <chrono>
#include <variant>

#include "vexa/base/log.h"

namespace vexaro::mocap {
namespace {

namespace msg = tarnu::mocap;

constexpr std::string_view kTarget = "vexa_app_lib::mocap";
// How long the receiving task waits on the link before it looks at its stop request.
constexpr std::chrono::milliseconds kReceiveWait{200};

// A calibration result to store, under the session's camera name.
struct Calibration {
  std::optional<std::string> camera_name;
  SavedCamera camera;
};

SavedCamera saved_camera(const quorl::station::Station& station) {
  SavedCamera camera;
  if (const auto& colours = station.learned_colours) {
    camera.colors.emplace(colours->begin(), colours->end());
  }
  camera.exposure = station.exposure;
  camera.gain = station.gain;
  if (const auto& lens = station.phone_lens) {
    camera.focal = SavedFocal{lens->focal, lens->width, lens->height};
  }
  camera.tilt = station.tilt;
  return camera;
}

void take_calibration(MocapContext& context, MocapSession& session,
                      const msg::CameraReport& report) {
  Calibration result;
  // The result is copied out under the lock, and the file is written only after the lock is
  // released.
  const bool calibrated = session.with_fields([&](SessionFields& fields) {
    fields.views = report.views;
    // A report without a focal updates only the view count, and nothing is stored.
    if (!report.focal) return false;
    auto& station = fields.station;
    // A saved lens is kept; the phone's lens is recorded only when none is saved.
    if (!station.saved_lens) {
      station.phone_lens = quorl::station::PhoneLens{*report.focal, report.width, report.height};
    }
    station.tilt = report.tilt;
    // A new result clears `moved` and the view count, so choose_step can again offer Learn.
    fields.moved = false;
    fields.views = 0;
    result = Calibration{fields.camera_name, saved_camera(station)};
    return true;
  });
  if (calibrated) save_camera_calibration(context, result.camera_name, result.camera);
}

}  // namespace

std::uint64_t MocapContext::micros() const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(clock.now() - origin);
  // A clock reading before `origin` is clamped to 0 rather than wrapping around as an unsigned
  // value.
  return elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
}

MocapSession::MocapSession(std::string phone, std::shared_ptr<MocapLink> link,
                           vexa::Instant guide_start)
    : phone_(std::move(phone)), link_(std::move(link)), guide_start_(guide_start) {}

void send_to_phone(MocapSession& session, const msg::MocapMessage& message) {
  (void)session.link().send(MocapLink::Item{0, msg::encode_mocap_message(message)});
}

void open_session(MocapContext& context, const std::shared_ptr<MocapSession>& session) {
  std::shared_ptr<MocapSession> previous;
  {
    std::lock_guard lock(context.state.mutex);
    // The swap and the emptying of the old session's slot happen under one state lock, so no
    // reader sees two live sessions.
    previous = std::exchange(context.state.session, session);
    if (previous) mark_session_closed(*previous);
  }
  // The greeting is sent outside the state lock.
  send_to_phone(*session, msg::Hello{1, "es", "PC"});
  send_to_phone(*session, msg::SessionMode{1});
}

void mark_session_closed(MocapSession& session) {
  session.with_camera([](std::shared_ptr<CameraSource>& camera) { camera.reset(); });
}

void reset_session(MocapContext& context, MocapSession& session) {
  mark_session_closed(session);
  // A camera source would take its chosen camera and settings from here; none exists.
  (void)context.file.load();
}

void save_camera_calibration(MocapContext& context, const std::optional<std::string>& camera_name,
                             const SavedCamera& calibration) {
  // Without a camera name, nothing is written.
  if (!camera_name) return;
  (void)context.file.update(
      [&](Saved& saved) { saved.cameras.insert_or_assign(*camera_name, calibration); });
}

MocapStatus mocap_snapshot(MocapSession& session) {
  return session.with_fields([&](const SessionFields& fields) {
    MocapStatus status;
    status.phone = session.phone();
    status.permission = "granted";
    status.camera = fields.camera_name;
    status.fixed_exposure = fields.fixed_exposure;
    status.step = fields.step;
    status.views = fields.views;
    status.fps = fields.fps;
    status.seeing = fields.seeing;
    return status;
  });
}

bool emit_if_current(MocapContext& context, const MocapSession& session,
                     const MocapStatus& status) {
  // The status is serialized before the lock is taken, so the lock covers only the check and the
  // queueing.
  auto payload = serialize_mocap_status(status);
  // The send only queues the event for the page, so it may run under the state lock.
  std::lock_guard lock(context.state.mutex);
  // The check compares identity, not contents.
  if (context.state.session.get() != &session) return false;
  context.emit(std::move(payload));
  return true;
}

void handle_phone_message(MocapContext& context, MocapSession& session,
                          std::span<const std::uint8_t> bytes, std::uint64_t received_us) {
  const auto decoded = msg::decode_mocap_message(bytes);
  const auto* message = std::get_if<msg::MocapMessage>(&decoded);
  if (message == nullptr) return;
  if (const auto* probe = std::get_if<msg::ClockProbe>(message)) {
    // The answer carries the arrival time it was given and a send time taken just before it goes
    // out, so the phone receives both ends of the computer's delay.
    msg::ClockAnswer answer{probe->probe, received_us, 0};
    answer.sent_us = context.micros();
    send_to_phone(session, answer);
  } else if (std::holds_alternative<msg::ControllerOffer>(*message)) {
    session.with_fields([](SessionFields& fields) { fields.controller_link_offered = true; });
  } else if (const auto* controller = std::get_if<msg::ControllerState>(message)) {
    // Reports for any device other than 1 are ignored.
    if (controller->device != 1) return;
    session.with_fields(
        [&](SessionFields& fields) { fields.controller_state = controller->state; });
  } else if (const auto* report = std::get_if<msg::CameraReport>(message)) {
    take_calibration(context, session, *report);
  }
}

void run_mocap_session(MocapContext& context, const std::shared_ptr<MocapSession>& session,
                       std::stop_token stop) {
  auto& link = session->link();
  while (!stop.stop_requested()) {
    // A receive waits at most kReceiveWait, so a stop request is noticed within about 200 ms.
    if (auto bytes = link.receive(kReceiveWait)) {
      handle_phone_message(context, *session, *bytes, context.micros());
      continue;
    }
    // An empty wait on a live link just loops.
    if (link.alive()) continue;
    // Messages that came in just before the end are still the phone's.
    while (auto bytes = link.receive(std::chrono::milliseconds(0))) {
      handle_phone_message(context, *session, *bytes, context.micros());
    }
    end_mocap_session(context, session);
    return;
  }
}

void end_mocap_session(MocapContext& context, const std::shared_ptr<MocapSession>& session) {
  vexa::log::info(kTarget, "mocap: {} cerró Mocap", session->phone());
  {
    std::lock_guard lock(context.state.mutex);
    // Compared by pointer, so an older session ending after it was replaced neither clears the
    // current session nor sends an empty status.
    if (context.state.session == session) {
      context.state.session.reset();
      context.emit(serialize_mocap_status(empty_mocap_status()));
    }
  }
  // The slot is emptied outside the state lock, whether or not the session was still current.
  mark_session_closed(*session);
}

}  // namespace vexaro::mocap
