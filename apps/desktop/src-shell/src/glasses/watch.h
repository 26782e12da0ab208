#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "glasses/link.h"
#include "vexa/base/clock.h"
#include "vexa/base/json.h"
#include "vexa/base/result.h"
#include "webshell/app.h"

// What depends on an attached glasses device: its operations and the tracking poller; and the
// glasses' threads.
namespace vexaro::watch {

using vexa::json::Json;

// Operations on an attached device; none reports a failure.
void set_follow(link::GlassesDevice& device, bool follow);
void recenter_device(link::GlassesDevice& device);
[[nodiscard]] tarnu::bias::PoseSnapshot pose_snapshot(link::GlassesDevice& device);
// "sesgo-{id}.txt" in the device folder, with the id cut to its ASCII letters and digits.
void write_bias_file(link::GlassesDevice& device);
[[nodiscard]] std::string bias_file_name(std::string_view device_id);

// Whether the window "main" is shown and not minimised; none when the event loop did not answer
// within its time. Thread: any but the event loop's.
using MainWindowShown = std::function<std::optional<bool>()>;
[[nodiscard]] MainWindowShown ask_event_loop(webshell::App& app, std::chrono::milliseconds limit);

// The body of "vexa-tracking": reports changes of the tracking state to every window and, while
// the glasses track and "main" is shown, their pose to "main".
// Thread: one at a time.
class TrackingPoller {
 public:
  static constexpr std::chrono::milliseconds kPeriod{33};
  static constexpr std::chrono::milliseconds kWindowCheckPeriod{500};

  TrackingPoller(webshell::App& app, link::GlassesLink& link, vexa::Clock& clock,
                 MainWindowShown main_window_shown);
  // One pass, without the sleep before it.
  void pass();
  // Sleeps and passes until `stop` is requested; while no glasses are attached and none were
  // tracking, it waits for them instead.
  void run(std::stop_token stop);

 private:
  webshell::App& app_;
  link::GlassesLink& link_;
  vexa::Clock& clock_;
  MainWindowShown main_window_shown_;
  vexa::Instant last_window_check_;
  bool tracking_ = false;
  bool window_shown_ = false;
};

// The glasses' commands and threads over one link. The refresh runs on a thread of its own, at
// most one at a time; the destructor stops it and waits for it.
// Thread: any.
class Glasses {
 public:
  // `link` and `clock` are borrowed and must outlive this object.
  Glasses(link::GlassesLink& link, vexa::Clock& clock, link::RefreshTiming timing = {});
  ~Glasses();
  Glasses(const Glasses&) = delete;
  Glasses& operator=(const Glasses&) = delete;

  // Starts a refresh unless one runs; replies null at once either way.
  Json refresh_display_controls();
  [[nodiscard]] Json list_display_controls() { return link::list_display_controls(link_); }
  [[nodiscard]] vexa::Result<Json> set_display_control(std::string_view id, float value) {
    return link::set_display_control(link_, id, value);
  }
  void poll_tracking(webshell::App& app, std::stop_token stop);
  // Returns when `stop` is requested.
  void watch_glasses(std::stop_token stop);
  // Waits until a started refresh has ended.
  void join_refresh_for_tests();

 private:
  link::GlassesLink& link_;
  vexa::Clock& clock_;
  link::RefreshTiming timing_;
  std::mutex refresh_mutex_;
  std::jthread refresh_;
};

}  // namespace vexaro::watch
