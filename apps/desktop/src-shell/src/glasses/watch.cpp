/*
 * Runs the operations and threads that depend on an attached glasses device. Device operations
 * take the tracker lock or the id lock, one at a time. TrackingPoller looks at the link's current
 * device about every 33 ms. It emits tracking changes to every window and poses to the main
 * window, and asks the event loop whether that window is shown. Glasses owns the refresh thread:
 * it claims the link's refresh flag, starts a jthread that reads and stores the controls, and that
 * thread clears the flag.
 */
#include "glasses/watch.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <system_error>

#include "core/windows.h"
#include "vexa/base/atomic_file.h"
#include "vexa/base/fatal.h"

namespace vexaro::watch {

void set_follow(link::GlassesDevice& device, bool follow) {
  std::lock_guard lock(device.tracker_mutex);
  // Also clears the counter state, so the new mode starts counting from zero.
  device.tracker.mode = follow ? 3 : 2;
  device.tracker.counter_flags = {};
  device.tracker.counter = 0;
}

void recenter_device(link::GlassesDevice& device) {
  std::lock_guard lock(device.tracker_mutex);
  tarnu::bias::reset_tracker(device.tracker);
}

tarnu::bias::PoseSnapshot pose_snapshot(link::GlassesDevice& device) {
  std::lock_guard lock(device.tracker_mutex);
  return device.tracker.pose;
}

std::string bias_file_name(std::string_view device_id) {
  std::string name = "sesgo-";
  for (const char c : device_id) {
    // Only ASCII letters and digits survive, so "AB-12:c" gives "sesgo-AB12c.txt".
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) name += c;
  }
  return name + ".txt";
}

void write_bias_file(link::GlassesDevice& device) {
  std::optional<std::string> id;
  {
    std::lock_guard lock(device.id_mutex);
    // The id is copied and its lock released before the tracker lock is taken.
    id = device.id;
  }
  // Nothing is written without an id, without a folder, or, below, without a bias line.
  if (!id || !device.folder) return;
  std::optional<std::string> line;
  {
    std::lock_guard lock(device.tracker_mutex);
    line = tarnu::bias::format_bias_line(device.tracker);
  }
  if (!line) return;
  // Best effort at exit: a failure leaves the older file as it was.
  (void)vexa::write_file_atomic(*device.folder / bias_file_name(*id), *line);
}

MainWindowShown ask_event_loop(webshell::App& app, std::chrono::milliseconds limit) {
  return [&app, limit]() -> std::optional<bool> {
    // The promise sits in a shared_ptr because the posted task can still run after this call has
    // stopped waiting.
    auto answer = std::make_shared<std::promise<bool>>();
    auto answered = answer->get_future();
    app.post([&app, answer] {
      // An unknown visibility counts as hidden and an unknown minimised state as minimised, so
      // only definite answers give true.
      answer->set_value(app.has_window(windows::kMain) &&
                        app.is_window_visible(windows::kMain).value_or(false) &&
                        !app.is_window_minimized(windows::kMain).value_or(true));
    });
    // A late answer is lost, and the caller gets none.
    if (answered.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return answered.get();
  };
}

// One second back is more than the 500 ms of kWindowCheckPeriod.
TrackingPoller::TrackingPoller(webshell::App& app, link::GlassesLink& link, vexa::Clock& clock,
                               MainWindowShown main_window_shown)
    : app_(app),
      link_(link),
      clock_(clock),
      main_window_shown_(std::move(main_window_shown)),
      // The first pass checks the window.
      last_window_check_(clock.now() - std::chrono::seconds(1)) {}

void TrackingPoller::pass() {
  const std::shared_ptr<link::GlassesDevice> device = link_.current_device();
  const bool tracking = link::tracking_live(device.get(), clock_.now());
  // Emitted only when the state changes, so a steady state sends nothing.
  if (tracking != tracking_) {
    (void)app_.emit_all("vexa://tracking", tracking ? "true" : "false");
    tracking_ = tracking;
  }
  // At most every 500 ms, so about one pass in fifteen asks the event loop. No answer counts as
  // hidden.
  if (const vexa::Instant now = clock_.now(); now - last_window_check_ >= kWindowCheckPeriod) {
    last_window_check_ = now;
    window_shown_ = main_window_shown_().value_or(false);
  }
  // A true tracking means tracking_live saw a non-null device, so the dereference below has one.
  if (!tracking || !window_shown_) return;
  const tarnu::bias::PoseSnapshot pose = pose_snapshot(*device);
  // Only a pose whose valid is 1 is sent.
  if (pose.valid != 1) return;
  const Json angles = Json::array({vexa::json::from_f32(pose.yaw), vexa::json::from_f32(pose.pitch),
                                   vexa::json::from_f32(pose.roll)});
  (void)app_.emit_to(windows::kMain, "vexa://pose", vexa::json::compact(angles));
}

void TrackingPoller::run(std::stop_token stop) {
  // Without glasses no answer can change, so the poller waits for some instead of waking the
  // machine 30 times a second for nothing; a detached device is still reported once.
  while (tracking_ || link_.wait_for_device(stop)) {
    // The loop continues while tracking_ is set even with no device, so the next pass emits false.
    // A stop ends either wait_for_device or this sleep.
    if (!clock_.sleep_for(kPeriod, stop)) return;
    pass();
  }
}

Glasses::Glasses(link::GlassesLink& link, vexa::Clock& clock, link::RefreshTiming timing)
    : link_(link), clock_(clock), timing_(timing) {}

Glasses::~Glasses() {
  // Taken so that the destructor cannot race a refresh being started.
  std::lock_guard lock(refresh_mutex_);
  refresh_ = {};  // requests the stop and waits
}

void Glasses::join_refresh_for_tests() {
  std::lock_guard lock(refresh_mutex_);
  if (refresh_.joinable()) refresh_.join();
}

Json Glasses::refresh_display_controls() {
  // The flag is claimed before the mutex is taken, so a call made while a refresh runs replies at
  // once without blocking.
  if (!link_.claim_refresh()) return nullptr;
  std::lock_guard lock(refresh_mutex_);
  // A refresh that cleared the flag has ended or is about to.
  if (refresh_.joinable()) refresh_.join();
  try {
    // The thread owns shared_ptrs to Info, Controls and the flag plus a config copy, so it keeps
    // them after this call returns. Only the clock is borrowed by reference.
    refresh_ = std::jthread([info = link_.info, controls = link_.controls,
                             refreshing = link_.refreshing, config = link_.config_snapshot(),
                             &clock = clock_, timing = timing_](std::stop_token stop) {
      auto rows = link::read_display_controls(*info, config, clock, timing, stop);
      // A stopped read stores nothing, so the old table stays.
      if (rows) {
        std::lock_guard table(controls->mutex);
        controls->values = std::move(*rows);
      }
      // Cleared in either case, which lets the next claim succeed.
      refreshing->store(false);
    });
  } catch (const std::system_error&) {
    vexa::fatal("no se pudo iniciar la lectura de los controles de las gafas");
  }
  return nullptr;
}

void Glasses::poll_tracking(webshell::App& app, std::stop_token stop) {
  // The event loop gets one second to answer each window check.
  TrackingPoller poller(app, link_, clock_, ask_event_loop(app, std::chrono::seconds(1)));
  poller.run(std::move(stop));
}

void Glasses::watch_glasses(std::stop_token stop) {
  // No glasses arrive on this platform, so there is nothing to look at before the exit.
  std::mutex mutex;
  std::condition_variable_any exit;
  // The predicate is always false, so only a stop request ends this wait.
  std::unique_lock lock(mutex);
  (void)exit.wait(lock, stop, [] { return false; });
}

}  // namespace vexaro::watch
