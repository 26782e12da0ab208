/*
 * Keeps the glasses link's shared state: the current device, the config, the folder and the frame
 * sender, each behind its own mutex. Info, Controls and the refresh flag are shared_ptrs so that
 * other threads can keep them. take_seq hands out request numbers under the Info lock, and
 * claim_refresh and end_refresh let one refresh run at a time. tracking_live judges a device by
 * the age of its last pose.
 */
#include "link.h"

#include <algorithm>

namespace vexaro::link {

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
  // Index 11 of message_ids, so screen_id is 10284, which is not 0.
  config.screen_id = config.message_ids[11];
  config.screen_disabled = false;
  config.calibration_key_path = {"display", "k_left_display", "target_q_left_display", "IMU",
                                 "device_1", "gyro_bias", "gyro_bias_temp_data"};
  config.device_label = "XREAL (X1)";
  config.camera_name = "RGB_camera";
  config.ports_and_width = {52998, 52997, 52995, 1920};
  config.tuning = {1000.0f, 0.018f, 0.04054054f, 1.0f};
  return config;
}

bool profile_has_screen(const LinkConfig& config) {
  // In the default table the entry {0, 1, 5, 0} has 1 as its second byte, so the default profile
  // answers true.
  return !config.screen_disabled && config.screen_id != 0 &&
         std::any_of(config.screen_table.begin(), config.screen_table.end(),
                     [](const auto& entry) { return entry[1] == 1; });
}

GlassesLink::GlassesLink()
    : info(std::make_shared<Info>()),
      controls(std::make_shared<Controls>()),
      refreshing(std::make_shared<std::atomic<bool>>(false)),
      config_(default_link_config()) {
  info->value = GlassesInfo{"One Pro", 1, false};
}

std::shared_ptr<GlassesDevice> GlassesLink::current_device() const {
  std::lock_guard lock(device_mutex_);
  return device_;
}

void GlassesLink::set_device(std::shared_ptr<GlassesDevice> device) {
  std::lock_guard lock(device_mutex_);
  // Only replaces the pointer; no waiter is notified.
  device_ = std::move(device);
}

LinkConfig GlassesLink::config_snapshot() const {
  std::lock_guard lock(config_mutex_);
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
  if (sender_) sender_->send(std::move(frame));
}

bool tracking_live(const GlassesDevice* device, vexa::Instant now) {
  if (device == nullptr) return false;
  const std::uint64_t last_pose_ns = device->last_pose_ns.load();
  if (last_pose_ns == 0) return false;
  const auto since_start =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - device->started).count();
  // A `now` before `started` counts as 0. Example: 1.2 s since start and a pose at 0.9 s give an
  // age of 0.3 s, under 0.5 s, so true.
  const std::uint64_t since_start_ns = since_start > 0 ? static_cast<std::uint64_t>(since_start) : 0;
  const std::uint64_t age_ns = since_start_ns > last_pose_ns ? since_start_ns - last_pose_ns : 0;
  return age_ns < static_cast<std::uint64_t>(kTrackingMaxAge.count());
}

std::uint32_t GlassesLink::take_seq(Info& info) {
  std::lock_guard lock(info.mutex);
  const std::uint32_t seq = info.value.seq;
  // Under the Info lock, so two callers never get the same number.
  info.value.seq = seq == UINT32_MAX ? 1 : seq + 1;
  return seq;
}

// exchange returns the previous value, so only the caller that flips it from false gets true until
// end_refresh clears it.
bool GlassesLink::claim_refresh() { return !refreshing->exchange(true); }

void GlassesLink::end_refresh() { refreshing->store(false); }

}  // namespace vexaro::link
