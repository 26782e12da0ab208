#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Head-tracker state of an attached glasses device: the bias line written to its "sesgo-{}.txt"
// file, the reset, the recentring and the reported pose angles. The glasses workspace owns the
// state and holds the tracker lock around every call.
namespace tarnu::bias {

// A rotation as w, x, y, z; products are Hamilton products.
struct Quaternion {
  float w = 1;
  float x = 0;
  float y = 0;
  float z = 0;
  friend bool operator==(const Quaternion&, const Quaternion&) = default;
};

[[nodiscard]] Quaternion operator*(const Quaternion& a, const Quaternion& b);
[[nodiscard]] Quaternion conj(const Quaternion& q);

// The last pose reported; `valid` is 1 when it holds angles.
struct PoseSnapshot {
  std::uint32_t valid = 0;
  float yaw = 0;
  float pitch = 0;
  float roll = 0;
  float pitch_offset = 0;
  friend bool operator==(const PoseSnapshot&, const PoseSnapshot&) = default;
};

struct FixedBias {
  double x = 0;
  double y = 0;
  double z = 0;
  friend bool operator==(const FixedBias&, const FixedBias&) = default;
};

// One row of a temperature table of biases.
struct BiasRow {
  double temperature = 0;
  double x = 0;
  double y = 0;
  double z = 0;
  friend bool operator==(const BiasRow&, const BiasRow&) = default;
};

// No model, a fixed bias, or a table in its stored order.
using BiasModel = std::variant<std::monostate, FixedBias, std::vector<BiasRow>>;

// The tracker fields these routines use; the workspace keeps the rest beside it.
struct TrackerState {
  Quaternion orientation;       // current orientation of the head tracker
  Quaternion reference;         // what counts as straight ahead
  Quaternion recentre_source;   // orientation captured at the last reset
  Quaternion mount;             // sensor to display frame
  bool level_recentre = false;  // recentring keeps only the heading of the source
  float pitch_offset = 0;       // degrees left after the last recentring
  std::uint8_t mode = 0;
  PoseSnapshot pose;
  std::optional<std::string> calibration_id;
  BiasModel bias_model;
  std::array<double, 6> bias_state{};
  std::array<double, 36> bias_matrix{};  // 6 x 6, row by row
  // Filters and counters that a reset clears. The last six (five flags and the counter) are the
  // ones the follow setting clears too.
  std::array<std::uint8_t, 3> filter_flags{};
  std::array<std::array<std::uint8_t, 16>, 3> filter_blocks{};
  std::array<std::uint8_t, 5> counter_flags{};
  std::uint32_t counter = 0;
};

// Degrees.
struct PoseAngles {
  float yaw = 0;
  float pitch = 0;
  float roll = 0;
  float pitch_offset = 0;
  friend bool operator==(const PoseAngles&, const PoseAngles&) = default;
};

// "vexaro-bias/1;{id};a,b,c;{six state values};{21 matrix values}" without a line end; none
// without a calibration id. An empty bias table counts as no model.
[[nodiscard]] std::optional<std::string> format_bias_line(const TrackerState& state);

// The shortest decimal text that reads back as the same value, never with an exponent:
// "35", "0.0000001", "-0", "NaN", "inf", "-inf".
[[nodiscard]] std::string plain_number(double value);

void reset_tracker(TrackerState& state);
void recenter_orientation(TrackerState& state);
[[nodiscard]] PoseAngles pose_angles(const TrackerState& state);

}  // namespace tarnu::bias
