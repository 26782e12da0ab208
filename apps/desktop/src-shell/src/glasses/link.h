#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <stop_token>
#include <string_view>

#include "tarnu/bias.h"
#include "tarnu/wire.h"
#include "vexa/base/clock.h"
#include "vexa/base/json.h"
#include "vexa/base/result.h"

// The glasses link: everything the program knows about the glasses and how to reach them.
namespace vexaro::link {

struct GlassesInfo {
  std::string model;
  std::uint32_t seq = 1;  // next request number; never 0
  bool connected = false;
};

using tarnu::wire::ControlDescriptor;
using tarnu::wire::ControlKind;
using tarnu::wire::ControlValue;
using tarnu::wire::control_kind_name;

// How to reach the glasses' control service and what it offers.
struct LinkConfig {
  std::string host;  // the glasses' address on their link-local network
  std::uint16_t command_port = 0;
  std::vector<ControlDescriptor> descriptors;
  float fov_degrees = 0;
  std::vector<std::array<std::uint8_t, 4>> screen_table;
  std::uint16_t screen_id = 0;
  bool screen_disabled = false;

  // Kept with the profile although nothing here reads them.
  std::vector<std::string> calibration_key_path;
  std::string device_label;
  std::string camera_name;
  std::array<std::uint16_t, 4> ports_and_width{};
  std::array<float, 5> tuning{};
  std::vector<std::uint16_t> message_ids;
  std::array<std::uint64_t, 10> sizes{};
  std::array<std::uint32_t, 3> counts{};
  std::array<std::uint8_t, 2> codes{};
  std::array<bool, 3> flags{};
  std::array<std::uint8_t, 8> mask{};
  std::vector<std::uint8_t> tail;
};

[[nodiscard]] LinkConfig default_link_config();
// A screen is reported only for connected glasses whose profile enables one.
[[nodiscard]] bool profile_has_screen(const LinkConfig& config);

// An attached glasses device. Nothing attaches one on this platform; the commands still read it.
// Thread: any. The tracker and the id each have their own lock; no operation holds both.
struct GlassesDevice {
  std::optional<std::filesystem::path> folder;  // the device's own data folder
  vexa::Instant started;
  // Time of the last pose in nanoseconds since `started`; 0 while no pose arrived.
  std::atomic<std::uint64_t> last_pose_ns{0};
  std::mutex tracker_mutex;
  tarnu::bias::TrackerState tracker;
  std::mutex id_mutex;
  std::optional<std::string> id;
};

// A pose younger than this means the glasses track.
inline constexpr std::chrono::nanoseconds kTrackingMaxAge = std::chrono::milliseconds(500);

// Whether `device` tracks at `now`: it has a pose, and that pose is younger than kTrackingMaxAge.
// A pose stamped after `now` counts as brand new.
[[nodiscard]] bool tracking_live(const GlassesDevice* device, vexa::Instant now);

// The sending end of a channel of command frames, one frame each.
// Thread: any.
class FrameSender {
 public:
  virtual ~FrameSender() = default;
  // Hands `frame` to the receiving end; once that end is gone the frame is dropped.
  virtual void send(tarnu::wire::CommandFrame frame) = 0;
};

// Thread: any. Each part has its own lock, held only while the part is read, copied or changed.
class GlassesLink {
 public:
  GlassesLink();

  // Shared so that a refresh thread keeps them after the command that started it replied.
  struct Info {
    std::mutex mutex;
    GlassesInfo value;
  };
  struct Controls {
    std::mutex mutex;
    std::vector<ControlValue> values;
  };

  std::shared_ptr<Info> info;
  std::shared_ptr<Controls> controls;
  std::shared_ptr<std::atomic<bool>> refreshing;

  [[nodiscard]] std::shared_ptr<GlassesDevice> current_device() const;
  void set_device(std::shared_ptr<GlassesDevice> device);
  // Waits until a device is attached; false when `stop` came first.
  [[nodiscard]] bool wait_for_device(std::stop_token stop) const;
  [[nodiscard]] LinkConfig config_snapshot() const;
  void set_config(LinkConfig config);
  [[nodiscard]] std::optional<std::filesystem::path> folder() const;
  void set_folder(std::filesystem::path folder);

  // Test hook (nothing attaches a sender on this platform): where set frames go from now on.
  void attach_sender(std::shared_ptr<FrameSender> sender);
  // Hands `frame` to the attached sender; without one the frame is dropped.
  void send_glasses_frame(tarnu::wire::CommandFrame frame);

  // Takes the current request number and advances it; after 4294967295 comes 1.
  std::uint32_t take_seq() { return take_seq(*info); }
  static std::uint32_t take_seq(Info& info);
  // True for the one caller that may run a refresh; it calls end_refresh() when done.
  [[nodiscard]] bool claim_refresh();
  void end_refresh();

 private:
  mutable std::mutex device_mutex_;
  mutable std::condition_variable_any device_attached_;
  std::shared_ptr<GlassesDevice> device_;
  mutable std::mutex config_mutex_;
  LinkConfig config_;
  mutable std::mutex folder_mutex_;
  std::optional<std::filesystem::path> folder_;
  // The channel of glasses command frames stays unattached on this platform.
  mutable std::mutex sender_mutex_;
  std::shared_ptr<FrameSender> sender_;
};

// The display controls read from the glasses' control service.

struct RefreshTiming {
  // The whole of one query: connect, send and reply.
  std::chrono::nanoseconds exchange_timeout = std::chrono::seconds(3);
  // After every query, answered or not, so that the glasses see at most about eight a second.
  std::chrono::nanoseconds pause = std::chrono::milliseconds(120);
};

// Queries every control of `config` on the control service at its host and command port and
// gives one row per descriptor, in descriptor order. Takes one request number per descriptor from
// `info`. None when `stop` was requested before the last query; a stop also ends the query under
// way at once.
[[nodiscard]] std::optional<std::vector<ControlValue>> read_display_controls(
    GlassesLink::Info& info, const LinkConfig& config, vexa::Clock& clock,
    const RefreshTiming& timing, std::stop_token stop);

// The controls whose value and limits are known, as the page lists them.
[[nodiscard]] vexa::json::Json list_display_controls(GlassesLink& link);
// Clamps `value` to the control's limits, hands the set frame to the link's sender and stores the
// clamped value. The error is the page's text.
[[nodiscard]] vexa::Result<vexa::json::Json> set_display_control(GlassesLink& link,
                                                                 std::string_view id, float value);

}  // namespace vexaro::link
