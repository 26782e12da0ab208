/*
 * Turns a tracker's state into a text bias line and into yaw, pitch and roll, and recentres or
 * resets that state. The bias line reduces a fixed bias or a temperature table to one triple at
 * the reference temperature. It joins that triple with the bias state and the upper triangle of
 * the 6×6 bias matrix, and plain_number writes every number. pose_angles measures the orientation
 * against the reference through the mount. recenter_orientation sets that reference, and
 * reset_tracker recentres from the current orientation before it clears the filter and counter
 * state.
 */
#include "tarnu/bias.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "vexa/base/decimal.h"

namespace tarnu::bias {
namespace {

constexpr float kDegreesPerRadian = 57.29578f;
constexpr double kReferenceTemperature = 35.0;
constexpr float kMaxLevelTilt = 45.0f;

// A fixed bias is returned as it is. A table is interpolated linearly at the reference temperature
// and held at its end rows outside their range. An empty table, or any other alternative, gives a
// default FixedBias. The search starts at the second row because the first row has already failed
// the test.
FixedBias bias_at_reference(const BiasModel& model) {
  if (const auto* fixed = std::get_if<FixedBias>(&model)) return *fixed;
  const auto* table = std::get_if<std::vector<BiasRow>>(&model);
  if (table == nullptr || table->empty()) return {};
  const auto triple = [](const BiasRow& row) { return FixedBias{row.x, row.y, row.z}; };
  const BiasRow& first = table->front();
  const BiasRow& last = table->back();
  if (first.temperature >= kReferenceTemperature) return triple(first);
  if (last.temperature <= kReferenceTemperature) return triple(last);
  const auto k = std::find_if(table->begin() + 1, table->end(), [](const BiasRow& row) {
    return row.temperature >= kReferenceTemperature;
  });
  // Only NaN temperatures leave no row at or above the reference.
  if (k == table->end()) return triple(last);
  const BiasRow& hi = *k;
  const BiasRow& lo = *(k - 1);
  // t lies between 0 and 1. For example, rows at 30 and 40 degrees give t = (35 - 30) / 10 = 0.5,
  // the midpoint of their triples.
  const double t = (kReferenceTemperature - lo.temperature) / (hi.temperature - lo.temperature);
  return {lo.x + t * (hi.x - lo.x), lo.y + t * (hi.y - lo.y), lo.z + t * (hi.z - lo.z)};
}

// The pitch of `orientation` against `reference` through `mount`, and the other two angles.
PoseAngles angles(const Quaternion& orientation, const Quaternion& reference,
                  const Quaternion& mount, float pitch_offset) {
  // p = mount⁻¹ · (reference⁻¹ · orientation) · mount, so the relative rotation is expressed in
  // the mount's frame before the angles are read.
  const Quaternion r = conj(reference) * orientation;
  const Quaternion s = conj(mount) * r;
  const Quaternion p = s * mount;
  const float yaw = std::atan2(2.0f * (p.x * p.z + p.w * p.y), 1.0f - 2.0f * (p.x * p.x + p.y * p.y));
  // The asin argument is clamped because rounding can push it just past ±1, and asin would then
  // return NaN.
  const float pitch = std::asin(std::clamp(-2.0f * (p.y * p.z - p.w * p.x), -1.0f, 1.0f));
  const float roll = std::atan2(2.0f * (p.w * p.z + p.x * p.y), 1.0f - 2.0f * (p.x * p.x + p.z * p.z));
  return {yaw * kDegreesPerRadian, pitch * kDegreesPerRadian, roll * kDegreesPerRadian, pitch_offset};
}

// Values are separated by commas, with no trailing comma; a count of 0 appends nothing.
void append_joined(std::string& out, const double* values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back(',');
    out.append(plain_number(values[i]));
  }
}

}  // namespace

// This is the Hamilton product. It is not commutative, so the operand order at each call site
// matters.
Quaternion operator*(const Quaternion& a, const Quaternion& b) {
  return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
          a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
          a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
          a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

// The conjugate is the inverse only for unit quaternions.
Quaternion conj(const Quaternion& q) { return {q.w, -q.x, -q.y, -q.z}; }

// Writes the value in positional decimal with no exponent, using the shortest round-trip digits,
// where the value is d.ddd × 10^exponent. For digits "125": exponent -3 gives point -2 and
// "0.00125"; exponent 0 gives "1.25"; exponent 4 gives point 5 and "12500". Negative zero keeps
// its sign and becomes "-0".
std::string plain_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) return out + "0";
  const auto [digits, exponent] = vexa::shortest_digits(value);
  const int point = exponent + 1;  // digits before the decimal point
  const int length = static_cast<int>(digits.size());
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= length) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - length), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

// There is no line without a calibration id. Fields are separated by ';' and numbers within a
// field by ','. The matrix is read as row-major 6×6 and contributes only its entries on and above
// the diagonal, row by row: 6+5+4+3+2+1 = 21.
std::optional<std::string> format_bias_line(const TrackerState& state) {
  if (!state.calibration_id) return std::nullopt;
  const FixedBias bias = bias_at_reference(state.bias_model);
  std::string line = "vexaro-bias/1;";
  line.append(*state.calibration_id);
  line.push_back(';');
  const double triple[] = {bias.x, bias.y, bias.z};
  append_joined(line, triple, 3);
  line.push_back(';');
  append_joined(line, state.bias_state.data(), state.bias_state.size());
  line.push_back(';');
  std::array<double, 21> upper{};
  std::size_t n = 0;
  for (std::size_t row = 0; row < 6; ++row) {
    for (std::size_t col = row; col < 6; ++col) upper[n++] = state.bias_matrix[row * 6 + col];
  }
  append_joined(line, upper.data(), upper.size());
  return line;
}

PoseAngles pose_angles(const TrackerState& state) {
  return angles(state.orientation, state.reference, state.mount, state.pitch_offset);
}

// Without level recentring, or when the source is tilted more than 45 degrees through the mount,
// the source becomes the reference and the pitch offset is cleared. Otherwise the reference keeps
// only the source's heading about the vertical y axis. The pitch that remains against that level
// reference is stored as pitch_offset.
void recenter_orientation(TrackerState& state) {
  const auto take_source = [&] {
    state.reference = state.recentre_source;
    state.pitch_offset = 0;
  };
  if (!state.level_recentre) {
    take_source();
    return;
  }
  const Quaternion m = state.recentre_source * state.mount;
  // 1 - 2(x² + z²) is the y component of the rotated up axis, so acos gives the tilt away from
  // vertical. The clamp keeps acos from returning NaN.
  const float tilt =
      std::acos(std::clamp(1.0f - 2.0f * (m.x * m.x + m.z * m.z), -1.0f, 1.0f)) * kDegreesPerRadian;
  if (tilt > kMaxLevelTilt) {
    take_source();
    return;
  }
  const float heading = std::atan2(2.0f * (m.x * m.z + m.w * m.y), 1.0f - 2.0f * (m.x * m.x + m.y * m.y));
  const Quaternion level{std::cos(heading / 2.0f), 0.0f, std::sin(heading / 2.0f), 0.0f};
  // With this reference, the mount terms in angles() cancel to conj(level) · source · mount, which
  // removes only the heading.
  state.reference = level * conj(state.mount);
  state.pitch_offset = angles(state.recentre_source, state.reference, state.mount, 0.0f).pitch;
}

// Recentres on the current orientation with levelling forced on, then clears the filter and
// counter state and sets mode 2. The stored pose takes the new angles only when its valid field is
// 1.
void reset_tracker(TrackerState& state) {
  state.recentre_source = state.orientation;
  state.level_recentre = true;
  recenter_orientation(state);
  state.filter_flags = {};
  state.filter_blocks = {};
  state.counter_flags = {};
  state.counter = 0;
  state.mode = 2;
  const PoseAngles now = pose_angles(state);
  if (state.pose.valid == 1) {
    state.pose.yaw = now.yaw;
    state.pose.pitch = now.pitch;
    state.pose.roll = now.roll;
    state.pose.pitch_offset = now.pitch_offset;
  }
}

}  // namespace tarnu::bias
