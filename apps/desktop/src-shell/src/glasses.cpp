/*
 * Reads and sets the glasses' display controls and follows the head tracker for the shell.
 * Controls are read one query at a time into a shared table guarded by its mutex.
 * list_display_controls copies that table to build the page's list, set_display_control sends a
 * set frame and writes the clamped value back, and refresh_display_controls rereads the table on
 * one background thread at a time. TrackingPoller emits tracking changes to all windows, and emits
 * the pose to the main window while that window is shown. Tracker changes and the bias file work
 * on the device under its tracker mutex.
 */
#include "glasses.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>

#include "vexa/base/atomic_file.h"
#include "vexa/base/fatal.h"
#include "vexa/io/glasses_command.h"
#include "windows.h"

namespace vexaro::glasses {
namespace {

namespace wire = tarnu::wire;

// Linear search over the config; null when no descriptor names the control, and the first match
// when several do.
const wire::ControlDescriptor* descriptor_for(const link::LinkConfig& config,
                                              std::uint8_t control) {
  const auto found = std::find_if(config.descriptors.begin(), config.descriptors.end(),
                                  [control](const auto& d) { return d.control == control; });
  return found == config.descriptors.end() ? nullptr : &*found;
}

const wire::ControlValue* row_for(const std::vector<wire::ControlValue>& rows,
                                  std::uint8_t control) {
  const auto found = std::find_if(rows.begin(), rows.end(),
                                  [control](const auto& row) { return row.control == control; });
  return found == rows.end() ? nullptr : &*found;
}

// The displayed diagonal of the virtual screen, in inches, at that distance (meters) and scale.
float screen_inches(float fov_degrees, float distance, float size) {
  // Half the field of view, in radians, goes through tan and twice the distance to give the span
  // at that distance, which is scaled by size and converted from meters to inches. For 45 degrees,
  // 2 m and size 1: 0.4142 times 4 is 1.657 m, about 65.2 inches.
  return std::tan(fov_degrees * 0.5f * 0.017453292f) * (distance * 2.0f) * size / 0.0254f;
}

Json f32_or_null(std::optional<float> value) {
  return value ? vexa::json::from_f32(*value) : Json(nullptr);
}

}  // namespace

// Builds one row per descriptor, in descriptor order, each with its own sequence number. A reply
// is decoded into the row, and a query with no reply leaves its field empty. A stop request, or a
// pause cut short, abandons the whole read and returns none, so a partial table is never returned.
std::optional<std::vector<link::ControlValue>> read_display_controls(
    link::GlassesLink::Info& info, const link::LinkConfig& config, vexa::Clock& clock,
    const Timing& timing, std::stop_token stop) {
  std::vector<link::ControlValue> rows;
  rows.reserve(config.descriptors.size());
  for (const wire::ControlDescriptor& descriptor : config.descriptors) {
    const std::uint32_t sequence = link::GlassesLink::take_seq(info);
    wire::ControlValue row{descriptor.control, std::nullopt, std::nullopt, std::nullopt};
    for (const wire::ControlQuery& query : wire::build_control_queries(descriptor, sequence)) {
      if (stop.stop_requested()) return std::nullopt;
      if (const auto payload = vexa::io::exchange_glasses_command(
              config.host, config.command_port, query.frame, timing.exchange_timeout))
        wire::decode_control_reply(descriptor, row, query.kind, *payload);
      if (!clock.sleep_for(timing.pause, stop)) return std::nullopt;
    }
    // A control that reports no maximum goes at least up to its present value.
    if (!row.max && row.min && row.value) row.max = std::fmax(*row.value, *row.min);
    rows.push_back(row);
  }
  return rows;
}

// Locks only to copy the table. Rows lacking value, min or max, rows with no descriptor, and rows
// whose control index has no key are left out.
Json list_display_controls(link::GlassesLink& link) {
  std::vector<wire::ControlValue> rows;
  {
    std::lock_guard lock(link.controls->mutex);
    rows = link.controls->values;
  }
  const link::LinkConfig config = link.config_snapshot();
  std::optional<float> distance;
  std::optional<float> size;
  if (const auto* row = row_for(rows, wire::kScreenDistance)) distance = row->value;
  if (const auto* row = row_for(rows, wire::kScreenSize)) size = row->value;

  Json list = Json::array();
  for (const wire::ControlValue& row : rows) {
    if (!row.value || !row.min || !row.max) continue;
    const wire::ControlDescriptor* descriptor = descriptor_for(config, row.control);
    if (descriptor == nullptr || row.control >= std::size(wire::kControlKeys)) continue;
    std::optional<float> inches;
    // Only the distance and size rows get an inches figure, and only when both of those rows carry
    // a value; every other row gets null.
    if ((row.control == wire::kScreenDistance || row.control == wire::kScreenSize) && distance &&
        size)
      inches = screen_inches(config.fov_degrees, *distance, *size);
    Json item = Json::object();
    item["id"] = std::string(wire::kControlKeys[row.control]);
    item["kind"] = std::string(wire::control_kind_name(descriptor->kind));
    item["value"] = vexa::json::from_f32(*row.value);
    item["min"] = vexa::json::from_f32(*row.min);
    item["max"] = vexa::json::from_f32(*row.max);
    item["inches"] = f32_or_null(inches);
    list.push_back(std::move(item));
  }
  return list;
}

// An unknown id fails at once. A known control with no row, no descriptor, or limits that give no
// frame gets the same limits-not-read error.
vexa::Result<Json> set_display_control(link::GlassesLink& link, std::string_view id, float value) {
  const std::uint8_t control = wire::control_index(id);
  if (control == wire::kUnknownControl) return vexa::fail("control desconocido: {}", id);
  const auto limits_unknown = [id] { return vexa::fail("{}: topes aún no leídos de las gafas", id); };

  std::optional<wire::ControlValue> copied;
  {
    std::lock_guard lock(link.controls->mutex);
    if (const auto* row = row_for(link.controls->values, control)) copied = *row;
  }
  if (!copied) return limits_unknown();
  const link::LinkConfig config = link.config_snapshot();
  const wire::ControlDescriptor* descriptor = descriptor_for(config, control);
  if (descriptor == nullptr) return limits_unknown();
  const std::uint32_t sequence = link.take_seq();
  // None also for limits that cannot be clamped to (NaN, or min above max): nothing is stored.
  auto frame = wire::build_control_set(*descriptor, *copied, value, sequence);
  if (!frame) return limits_unknown();
  link.send_glasses_frame(std::move(*frame));

  // A refresh may have replaced the table meanwhile; the value goes into its row, within the
  // limits read before.
  const float stored = std::min(std::max(*copied->min, value), *copied->max);
  {
    std::lock_guard lock(link.controls->mutex);
    const auto& rows = link.controls->values;
    // The row is looked up again by control, because a refresh may have replaced the table; if the
    // row is gone, nothing is stored. With limits 0 to 10, a value of 12 stores 10.
    const auto found = std::find_if(rows.begin(), rows.end(),
                                    [control](const auto& row) { return row.control == control; });
    if (found != rows.end()) link.controls->values[found - rows.begin()].value = stored;
  }
  return Json(nullptr);
}

// follow selects mode 3, otherwise mode 2; the counter and its flags restart from zero under the
// same lock.
void set_follow(link::GlassesDevice& device, bool follow) {
  std::lock_guard lock(device.tracker_mutex);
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

// Keeps only the ASCII letters and digits of the id, so no separator reaches the path; "AB-12/x"
// gives "sesgo-AB12x.txt".
std::string bias_file_name(std::string_view device_id) {
  std::string name = "sesgo-";
  for (const char c : device_id) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) name += c;
  }
  return name + ".txt";
}

// Nothing is written without both an id and a folder, or when the tracker gives no line. The id is
// copied out first, so the two locks are never held together.
void write_bias_file(link::GlassesDevice& device) {
  std::optional<std::string> id;
  {
    std::lock_guard lock(device.id_mutex);
    id = device.id;
  }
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

// Posts the check to the event loop and waits up to limit for it. On timeout it answers none, and
// the shared promise lets a late check still set its value. A missing window counts as not shown,
// and unknown states count as hidden or minimized.
MainWindowShown ask_event_loop(webshell::App& app, std::chrono::milliseconds limit) {
  return [&app, limit]() -> std::optional<bool> {
    auto answer = std::make_shared<std::promise<bool>>();
    auto answered = answer->get_future();
    app.post([&app, answer] {
      answer->set_value(app.has_window(windows::kMain) &&
                        app.is_window_visible(windows::kMain).value_or(false) &&
                        !app.is_window_minimized(windows::kMain).value_or(true));
    });
    if (answered.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return answered.get();
  };
}

TrackingPoller::TrackingPoller(webshell::App& app, link::GlassesLink& link, vexa::Clock& clock,
                               MainWindowShown main_window_shown)
    : app_(app),
      link_(link),
      clock_(clock),
      main_window_shown_(std::move(main_window_shown)),
      // The first pass checks the window.
      last_window_check_(clock.now() - std::chrono::seconds(1)) {}

// Emits tracking only when it changes and refreshes the cached window state at most once per
// kWindowCheckPeriod, treating no answer as hidden. A valid pose goes to the main window as a yaw,
// pitch, roll array.
void TrackingPoller::pass() {
  const std::shared_ptr<link::GlassesDevice> device = link_.current_device();
  const bool tracking = link::tracking_live(device.get(), clock_.now());
  if (tracking != tracking_) {
    (void)app_.emit_all("vexa://tracking", tracking ? "true" : "false");
    tracking_ = tracking;
  }
  if (const vexa::Instant now = clock_.now(); now - last_window_check_ >= kWindowCheckPeriod) {
    last_window_check_ = now;
    window_shown_ = main_window_shown_().value_or(false);
  }
  if (!tracking || !window_shown_) return;
  const tarnu::bias::PoseSnapshot pose = pose_snapshot(*device);
  if (pose.valid != 1) return;
  const Json angles = Json::array({vexa::json::from_f32(pose.yaw), vexa::json::from_f32(pose.pitch),
                                   vexa::json::from_f32(pose.roll)});
  (void)app_.emit_to(windows::kMain, "vexa://pose", vexa::json::compact(angles));
}

// A pass follows each full period; a sleep cut short by stop ends the loop with no final pass.
void TrackingPoller::run(std::stop_token stop) {
  while (clock_.sleep_for(kPeriod, stop)) pass();
}

Glasses::Glasses(link::GlassesLink& link, vexa::Clock& clock, Timing timing)
    : link_(link), clock_(clock), timing_(timing) {}

// Holding the lock keeps a new refresh from starting during the join.
Glasses::~Glasses() {
  std::lock_guard lock(refresh_mutex_);
  refresh_ = {};  // requests the stop and waits
}

void Glasses::join_refresh_for_tests() {
  std::lock_guard lock(refresh_mutex_);
  if (refresh_.joinable()) refresh_.join();
}

// claim_refresh lets one caller through while a read runs, and the others return at once. The
// answer is null either way, and the table changes only when the thread ends. The thread holds
// shared pointers and a config copy, not the link, and clears the flag even after a stopped read.
Json Glasses::refresh_display_controls() {
  if (!link_.claim_refresh()) return nullptr;
  std::lock_guard lock(refresh_mutex_);
  // A refresh that cleared the flag has ended or is about to.
  if (refresh_.joinable()) refresh_.join();
  try {
    refresh_ = std::jthread([info = link_.info, controls = link_.controls,
                             refreshing = link_.refreshing, config = link_.config_snapshot(),
                             &clock = clock_, timing = timing_](std::stop_token stop) {
      auto rows = read_display_controls(*info, config, clock, timing, stop);
      if (rows) {
        std::lock_guard table(controls->mutex);
        controls->values = std::move(*rows);
      }
      refreshing->store(false);
    });
  } catch (const std::system_error&) {
    vexa::fatal("no se pudo iniciar la lectura de los controles de las gafas");
  }
  return nullptr;
}

void Glasses::poll_tracking(webshell::App& app, std::stop_token stop) {
  TrackingPoller poller(app, link_, clock_, ask_event_loop(app, std::chrono::seconds(1)));
  poller.run(std::move(stop));
}

// Only waits in one-second steps until stop is requested.
void Glasses::watch_glasses(std::stop_token stop) {
  while (clock_.sleep_for(std::chrono::seconds(1), stop)) {
  }
}

}  // namespace vexaro::glasses
