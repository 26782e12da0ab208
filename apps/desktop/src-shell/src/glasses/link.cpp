/*
 * Holds the state that the glasses commands and their threads share, and reads and writes the
 * glasses' display controls. GlassesLink keeps each piece behind its own mutex. Info, Controls and
 * the refresh flag sit in shared_ptrs so that a refresh thread can hold them.
 * read_display_controls queries the control service one descriptor at a time, taking request
 * numbers from Info, and its caller stores the returned rows in Controls. list_display_controls
 * and set_display_control work on copies of those rows and on a config snapshot, and take the
 * Controls lock only to copy rows in or write a value back.
 */
#include "glasses/link.h"

#include <algorithm>
#include <cmath>

#include "vexa/io/glasses_command.h"

namespace vexaro::link {
namespace {

namespace wire = tarnu::wire;

// Returns the first descriptor for `control`, or null. The pointer points into `config`, so it is
// good only while that config lives unchanged; that is why callers pass a local snapshot.
const wire::ControlDescriptor* descriptor_for(const LinkConfig& config, std::uint8_t control) {
  const auto found = std::find_if(config.descriptors.begin(), config.descriptors.end(),
                                  [control](const auto& d) { return d.control == control; });
  return found == config.descriptors.end() ? nullptr : &*found;
}

// The same lookup over rows. The pointer is good only while `rows` is unchanged, so callers read
// through it under the Controls lock or on a private copy.
const wire::ControlValue* row_for(const std::vector<wire::ControlValue>& rows,
                                  std::uint8_t control) {
  const auto found = std::find_if(rows.begin(), rows.end(),
                                  [control](const auto& row) { return row.control == control; });
  return found == rows.end() ? nullptr : &*found;
}

// The virtual screen's size in inches at that distance (meters) and scale.
float screen_inches(float fov_degrees, float distance, float size) {
  // The tangent of half the field of view, converted from degrees to radians, times twice the
  // distance gives the span covered at that distance. This is scaled by `size` and turned from
  // meters into inches. With 57 degrees, 1 m and size 1: tan(28.5°) ≈ 0.543, times 2 is 1.086 m,
  // and divided by 0.0254 that is about 42.8.
  return std::tan(fov_degrees * 0.5f * 0.017453292f) * (distance * 2.0f) * size / 0.0254f;
}

vexa::json::Json f32_or_null(std::optional<float> value) {
  // An absent value becomes JSON null rather than being left out, so every listed item carries the
  // "inches" key.
  return value ? vexa::json::from_f32(*value) : vexa::json::Json(nullptr);
}

}  // namespace

// Builds the one built-in profile. GlassesLink starts from it, and set_config can replace it
// later.
LinkConfig default_link_config() {
  LinkConfig config;
  config.host = "169.254.2.1";
  config.command_port = 52999;
  config.descriptors = {
      {std::nullopt, 10010, 10011, 10012, ControlKind::Level, 0},
      {std::nullopt, 10270, 10271, 10272, ControlKind::Level, 2},
      {10399, std::nullopt, 10400, 10401, ControlKind::Meters, 3},
      {10396, std::nullopt, 10397, 10398, ControlKind::Factor, 4},
      {std::nullopt, std::nullopt, 10352, 10353, ControlKind::Toggle, 5},
  };
  config.fov_degrees = 57.0f;
  config.screen_table = {{0, 0, 9, 0}, {0, 1, 5, 0}, {0, 2, 41, 0}, {0, 3, 80, 0}, {1, 4, 5, 1}};
  config.message_ids = {10012, 10011, 10015, 10078, 10013, 10029, 10025, 10023, 10274, 10079,
                        10281, 10284, 10279, 10320, 10030, 10086, 10348, 10349, 10397, 10398,
                        10400, 10393, 10391, 10392, 10053, 10410, 10054, 10034, 10404, 10405};
  // Index 11 of message_ids, so screen_id is 10284 here. That is not 0, which lets
  // profile_has_screen answer true.
  config.screen_id = config.message_ids[11];
  config.screen_disabled = false;
  config.calibration_key_path = {"display", "k_left_display", "target_q_left_display", "IMU",
                                 "device_1", "gyro_bias", "gyro_bias_temp_data"};
  config.device_label = "XREAL (X1)";
  config.camera_name = "RGB_camera";
  config.ports_and_width = {52998, 52997, 52995, 1920};
  config.tuning = {1000.0f, 0.018f, 0.04054054f, 1.0f, 1.0f};
  config.sizes = {4, 8, 1, 1, 128, 8, 24, 28, 40, 64};
  config.counts = {9, 11, 54};
  config.codes = {6, 3};
  config.flags = {true, true, true};
  config.mask = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  config.tail = {0x28, 0x27};
  return config;
}

bool profile_has_screen(const LinkConfig& config) {
  // Needs a table entry whose second byte is 1. In the default table that is {0, 1, 5, 0}, so with
  // screen_id 10284 and screen_disabled false the default profile answers true.
  return !config.screen_disabled && config.screen_id != 0 &&
         std::any_of(config.screen_table.begin(), config.screen_table.end(),
                     [](const auto& entry) { return entry[1] == 1; });
}

GlassesLink::GlassesLink()
    : info(std::make_shared<Info>()),
      controls(std::make_shared<Controls>()),
      refreshing(std::make_shared<std::atomic<bool>>(false)),
      config_(default_link_config()) {
  // Starts at request number 1, so the first take_seq returns 1, and starts as not connected.
  info->value = GlassesInfo{"One Pro", 1, false};
}

std::shared_ptr<GlassesDevice> GlassesLink::current_device() const {
  std::lock_guard lock(device_mutex_);
  return device_;
}

void GlassesLink::set_device(std::shared_ptr<GlassesDevice> device) {
  {
    std::lock_guard lock(device_mutex_);
    device_ = std::move(device);
  }
  // Notified after the lock is released, so a woken wait_for_device can take the mutex at once;
  // the waiter rechecks device_ itself.
  device_attached_.notify_all();
}

bool GlassesLink::wait_for_device(std::stop_token stop) const {
  std::unique_lock lock(device_mutex_);
  // The stop_token overload also wakes on a stop request and returns the predicate's value, so the
  // result is false only when stopped with no device attached.
  return device_attached_.wait(lock, stop, [this] { return device_ != nullptr; });
}

LinkConfig GlassesLink::config_snapshot() const {
  std::lock_guard lock(config_mutex_);
  // Returns a copy, so callers keep one consistent config without holding the lock while they work
  // on it.
  return config_;
}

void GlassesLink::set_config(LinkConfig config) {
  std::lock_guard lock(config_mutex_);
  config_ = std::move(config);
}

std::optional<std::filesystem::path> GlassesLink::folder() const {
  std::lock_guard lock(folder_mutex_);
  return folder_;
}

void GlassesLink::set_folder(std::filesystem::path folder) {
  std::lock_guard lock(folder_mutex_);
  folder_ = std::move(folder);
}

void GlassesLink::attach_sender(std::shared_ptr<FrameSender> sender) {
  std::lock_guard lock(sender_mutex_);
  sender_ = std::move(sender);
}

void GlassesLink::send_glasses_frame(tarnu::wire::CommandFrame frame) {
  std::lock_guard lock(sender_mutex_);
  // The lock is held across send, so attach_sender cannot swap the sender out during a send.
  if (sender_) sender_->send(std::move(frame));
}

bool tracking_live(const GlassesDevice* device, vexa::Instant now) {
  if (device == nullptr) return false;
  const std::uint64_t last_pose_ns = device->last_pose_ns.load();
  if (last_pose_ns == 0) return false;
  // A `now` before `started` counts as 0 since start. Example: 1.2 s since start and a last pose
  // at 0.9 s give an age of 0.3 s, below 0.5 s, so true. At 1.5 s since start the age is 0.6 s, so
  // false.
  const auto since_start =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - device->started).count();
  const std::uint64_t since_start_ns = since_start > 0 ? static_cast<std::uint64_t>(since_start) : 0;
  const std::uint64_t age_ns = since_start_ns > last_pose_ns ? since_start_ns - last_pose_ns : 0;
  return age_ns < static_cast<std::uint64_t>(kTrackingMaxAge.count());
}

std::uint32_t GlassesLink::take_seq(Info& info) {
  // Under the Info lock, so a refresh thread and set_display_control never take the same number.
  std::lock_guard lock(info.mutex);
  const std::uint32_t seq = info.value.seq;
  info.value.seq = seq == UINT32_MAX ? 1 : seq + 1;
  return seq;
}

// exchange returns the previous value, so only the caller that flips the flag from false to true
// gets true. Later callers get false until the flag is cleared.
bool GlassesLink::claim_refresh() { return !refreshing->exchange(true); }

void GlassesLink::end_refresh() { refreshing->store(false); }

std::optional<std::vector<ControlValue>> read_display_controls(
    GlassesLink::Info& info, const LinkConfig& config, vexa::Clock& clock,
    const RefreshTiming& timing, std::stop_token stop) {
  std::vector<ControlValue> rows;
  rows.reserve(config.descriptors.size());
  for (const wire::ControlDescriptor& descriptor : config.descriptors) {
    // One number per descriptor, shared by all of that descriptor's queries.
    const std::uint32_t sequence = GlassesLink::take_seq(info);
    wire::ControlValue row{descriptor.control, std::nullopt, std::nullopt, std::nullopt};
    for (const wire::ControlQuery& query : wire::build_control_queries(descriptor, sequence)) {
      // Checked before each query, so a stop between queries returns at once and drops the rows
      // read so far.
      if (stop.stop_requested()) return std::nullopt;
      // An exchange that fails or times out skips the decode, so that control keeps its value, min
      // or max empty.
      if (const auto payload =
              vexa::io::exchange_glasses_command(config.host, config.command_port, query.frame,
                                                 timing.exchange_timeout, stop, clock))
        wire::decode_control_reply(descriptor, row, query.kind, *payload);
      // A stop during the pause also ends the read with none.
      if (!clock.sleep_for(timing.pause, stop)) return std::nullopt;
    }
    // A control that reports no maximum goes at least up to its present value.
    if (!row.max && row.min && row.value) row.max = std::fmax(*row.value, *row.min);
    // Example: min 0, value 3 and no max give max 3. When one side is NaN, fmax takes the other.
    rows.push_back(row);
  }
  return rows;
}

vexa::json::Json list_display_controls(GlassesLink& link) {
  std::vector<wire::ControlValue> rows;
  {
    // Copies the table under the lock and builds the JSON outside it, so a refresh or a set is not
    // held up.
    std::lock_guard lock(link.controls->mutex);
    rows = link.controls->values;
  }
  const LinkConfig config = link.config_snapshot();
  std::optional<float> distance;
  std::optional<float> size;
  // Distance and size are looked up first, because the inches of either screen row need both.
  if (const auto* row = row_for(rows, wire::kScreenDistance)) distance = row->value;
  if (const auto* row = row_for(rows, wire::kScreenSize)) size = row->value;

  vexa::json::Json list = vexa::json::Json::array();
  for (const wire::ControlValue& row : rows) {
    // Rows missing a value, min or max are left out. So are controls with no descriptor in the
    // current config and indexes past kControlKeys.
    if (!row.value || !row.min || !row.max) continue;
    const wire::ControlDescriptor* descriptor = descriptor_for(config, row.control);
    if (descriptor == nullptr || row.control >= std::size(wire::kControlKeys)) continue;
    std::optional<float> inches;
    // Both screen rows carry the same inches figure. It stays null unless both values are known.
    if ((row.control == wire::kScreenDistance || row.control == wire::kScreenSize) && distance &&
        size)
      inches = screen_inches(config.fov_degrees, *distance, *size);
    vexa::json::Json item = vexa::json::Json::object();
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

vexa::Result<vexa::json::Json> set_display_control(GlassesLink& link, std::string_view id, float value) {
  // Unknown ids are rejected before any lock is taken.
  const std::uint8_t control = wire::control_index(id);
  if (control == wire::kUnknownControl) return vexa::fail("control desconocido: {}", id);
  const auto limits_unknown = [id] { return vexa::fail("{}: topes aún no leídos de las gafas", id); };

  std::optional<wire::ControlValue> copied;
  {
    std::lock_guard lock(link.controls->mutex);
    // Copied, because the pointer is good only while the lock is held and a refresh may replace
    // the table afterwards.
    if (const auto* row = row_for(link.controls->values, control)) copied = *row;
  }
  // A control not yet read, or dropped from the config, is answered with the limits-not-read
  // error.
  if (!copied) return limits_unknown();
  const LinkConfig config = link.config_snapshot();
  const wire::ControlDescriptor* descriptor = descriptor_for(config, control);
  if (descriptor == nullptr) return limits_unknown();
  const std::uint32_t sequence = link.take_seq();
  // None also for limits that cannot be clamped to (NaN, or min above max): nothing is stored.
  auto frame = wire::build_control_set(*descriptor, *copied, value, sequence);
  if (!frame) return limits_unknown();
  // Sent before the table is updated. With no sender attached the frame is dropped, but the value
  // is still stored.
  link.send_glasses_frame(std::move(*frame));

  // A refresh may have replaced the table meanwhile; the value goes into its row, within the
  // limits read before.
  const float stored = std::min(std::max(*copied->min, value), *copied->max);
  {
    // Clamped with the copied limits: with min 0.5 and max 2, a value of 3 stores 2 and a value of
    // -1 stores 0.5.
    std::lock_guard lock(link.controls->mutex);
    const auto& rows = link.controls->values;
    const auto found = std::find_if(rows.begin(), rows.end(),
                                    [control](const auto& row) { return row.control == control; });
    // The row is found again under this lock. If the current table has no such row, the value is
    // not stored.
    if (found != rows.end()) link.controls->values[found - rows.begin()].value = stored;
  }
  // Success replies with JSON null.
  return vexa::json::Json(nullptr);
}

}  // namespace vexaro::link
