#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "core/states.h"
#include "mocap/file.h"
#include "mocap/status.h"
#include "quorl/station.h"
#include "tarnu/mocap.h"
#include "vexa/base/clock.h"
#include "vexa_remote_net/host.h"

// One phone's motion-capture session over the remote host's link: the shared record, the task
// that takes in the phone's messages, and the session's end.
namespace vexaro::mocap {

using vexa_remote_net::host::MocapLink;

// A computer camera that follows the controllers. This platform has none, so a session's camera
// slot stays empty; tests put a stand-in there to run the whole guide.
class CameraSource {
 public:
  virtual ~CameraSource() = default;
};

// What every session reaches of the program. Thread: any; borrowed by the sessions and their
// tasks, so it outlives them (MocapBridge sees to it).
struct MocapContext {
  State& state;  // the current session
  vexa::Clock& clock;
  vexa::Instant origin;                   // zero of the microsecond times the phone gets
  // Sends "vexa://mocap" with a status's JSON. Called under the state lock: it only queues.
  std::function<void(std::string)> emit;
  MocapFile& file;

  // Microseconds since `origin` on the monotonic clock.
  [[nodiscard]] std::uint64_t micros() const;
};

// Fields behind the session lock.
struct SessionFields {
  quorl::station::Station station;
  std::optional<std::string> camera_name;  // never set on this platform
  std::uint32_t fps = 0;
  bool fixed_exposure = false;
  bool seeing = false;
  bool controller_link_offered = false;  // the phone said it can connect a controller
  bool ladder_flag = false;              // the ladder state the guide last applied
  bool moved = false;                    // the person moved the camera since the last result
  std::uint8_t controller_state = 4;     // 0 to 3 as the phone reports; 4: no report yet
  MocapStep step = MocapStep::None;
  MocapStep step_sent = MocapStep::None;
  std::uint8_t views = 0;
};

// Shared by the receiving task, the guide, the commands and `State`. Thread: any (internally
// locked). The camera-slot lock and the session lock are never held together.
class MocapSession {
 public:
  MocapSession(std::string phone, std::shared_ptr<MocapLink> link, vexa::Instant guide_start);

  [[nodiscard]] const std::string& phone() const { return phone_; }
  [[nodiscard]] MocapLink& link() const { return *link_; }
  [[nodiscard]] vexa::Instant guide_start() const { return guide_start_; }

  template <class F>
  decltype(auto) with_fields(F&& f) {
    std::lock_guard lock(fields_mutex_);
    return f(fields_);
  }
  template <class F>
  decltype(auto) with_camera(F&& f) {
    std::lock_guard lock(camera_mutex_);
    return f(camera_);
  }

 private:
  const std::string phone_;
  const std::shared_ptr<MocapLink> link_;
  const vexa::Instant guide_start_;

  std::mutex camera_mutex_;
  std::shared_ptr<CameraSource> camera_;

  std::mutex fields_mutex_;
  SessionFields fields_;
};

// Encodes `message` and queues it for the phone on the control stream; a refused send is dropped.
void send_to_phone(MocapSession& session, const tarnu::mocap::MocapMessage& message);

// Puts `session` in `State` in place of the current one, whose camera slot is emptied, and sends
// the phone the two opening messages. The caller starts the session's tasks.
void open_session(MocapContext& context, const std::shared_ptr<MocapSession>& session);

void mark_session_closed(MocapSession& session);
// Empties the camera slot and reads "mocap.json" again.
void reset_session(MocapContext& context, MocapSession& session);
// Stores `calibration` under the camera's name in "mocap.json"; nothing without a name.
void save_camera_calibration(MocapContext& context, const std::optional<std::string>& camera_name,
                             const SavedCamera& calibration);

[[nodiscard]] MocapStatus mocap_snapshot(MocapSession& session);
// Sends the page `status` while `session` is the current one; false otherwise. The check and the
// send are one step, so a status never follows its session's end or a newer session's status.
bool emit_if_current(MocapContext& context, const MocapSession& session,
                     const MocapStatus& status);

// Takes in one message from the phone that arrived at `received_us`.
void handle_phone_message(MocapContext& context, MocapSession& session,
                          std::span<const std::uint8_t> bytes, std::uint64_t received_us);

// The receiving task: takes in the phone's messages until the link ends, then ends the session.
// Returns early, without ending the session, when `stop` is requested.
void run_mocap_session(MocapContext& context, const std::shared_ptr<MocapSession>& session,
                       std::stop_token stop);

// The end of a session whose link has ended. Only the current session's end clears the page's
// status: a replaced session leaves the newer one's status standing.
void end_mocap_session(MocapContext& context, const std::shared_ptr<MocapSession>& session);

}  // namespace vexaro::mocap
