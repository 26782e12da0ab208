#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

// The camera station: the PC's control of the phone camera during motion capture. The
// motion-capture bridge keeps one `Station` per session and forwards the commands these operations
// return (a configure command as motion-capture message type 10; an exposure command is not
// forwarded). Thread-compatible: the bridge calls under its session lock.
namespace quorl::station {

// Five bytes: a tag and four payload bytes.
struct StationCommand {
  static constexpr std::uint8_t kConfigure = 1;  // u16 LE 255, mode byte (0xFF fixed, 0x00 not), 1
  static constexpr std::uint8_t kExposure = 2;   // exposure, gain, 0, 0

  std::array<std::uint8_t, 5> bytes{};

  [[nodiscard]] std::uint8_t tag() const { return bytes[0]; }
  [[nodiscard]] static StationCommand configure(std::uint16_t value, std::uint8_t mode);
  [[nodiscard]] static StationCommand exposure(std::uint8_t exposure, std::uint8_t gain);
  friend bool operator==(const StationCommand&, const StationCommand&) = default;
};

// Hue, then the five colour limits of one marker.
using ColourTable = std::array<std::array<float, 6>, 6>;

// The lens the phone measured: focal length and the size of its calibration image, pixels.
struct PhoneLens {
  float focal = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhoneLens&, const PhoneLens&) = default;
};

// The bridge's per-calibration working state; its meaning is the bridge's.
struct LearningWork {
  std::array<std::vector<float>, 3> lists;
  std::array<std::uint64_t, 2> counters{};
  bool auto_exposure = false;  // the opposite of the station's fixed exposure at the last reset
  friend bool operator==(const LearningWork&, const LearningWork&) = default;
};

struct Station {
  // Camera mode and what was last sent.
  bool fixed_exposure = false;  // the PC sets a fixed exposure
  std::uint8_t exposure = 0;
  std::uint8_t gain = 0;
  std::uint16_t config_value = 0;
  std::uint8_t config_mode = 0;

  // Exposure ladder: the exposures to try, in order; absent while the ladder is off.
  std::optional<std::vector<std::uint8_t>> ladder;
  std::uint64_t ladder_index = 0;
  std::uint16_t ladder_hold = 0;

  // Calibration result.
  bool calibrated = false;
  std::uint8_t calibrated_exposure = 0;
  std::optional<ColourTable> learned_colours;

  // Lens estimate: known with a saved lens, or with a phone lens and the camera image width.
  std::optional<float> saved_lens;                // focal, reported directly
  std::optional<PhoneLens> phone_lens;            // measured pair
  std::optional<std::uint32_t> camera_image_width;  // base, pixels
  std::optional<std::array<float, 2>> tilt;

  // Learning record of the current calibration.
  bool learning = false;
  bool place = false;
  ColourTable thresholds{};
  LearningWork work;
  std::array<std::uint8_t, 10> settings{};  // read by the bridge

  [[nodiscard]] bool lens_known() const;
};

// The first thresholds of a calibration, one row per marker.
inline constexpr ColourTable kInitialThresholds = {{
    {150, 10, 255, 32, 255, 32},
    {90, 10, 255, 32, 255, 32},
    {30, 10, 255, 32, 255, 32},
    {0, 10, 255, 32, 255, 32},
    {60, 10, 255, 32, 255, 32},
    {120, 10, 255, 32, 255, 32},
}};

// Switches the exposure ladder of a fixed-exposure camera on or off; returns the exposure command
// that results, or nothing when nothing changes.
[[nodiscard]] std::vector<StationCommand> set_exposure_ladder(Station& station, bool on);

// Starts a new calibration. Always forgets the stored calibration; with a known lens also sets the
// camera mode and exposure for calibrating and returns a command for each that changed.
[[nodiscard]] std::vector<StationCommand> reset_station(Station& station);

}  // namespace quorl::station
