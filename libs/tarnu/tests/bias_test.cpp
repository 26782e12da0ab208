/*
 * Tests the bias and pose helpers: plain_number's exponent-free text and the line format_bias_line
 * builds from a TrackerState. It also covers how a temperature table reduces to one bias triple
 * and the angles pose_angles derives from orientation, reference and mount. The last tests show
 * how recenter_orientation and reset_tracker rewrite the state. about_x and about_y build rotation
 * quaternions, so the expected angles read straight from each test.
 */
#include "tarnu/bias.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include <gtest/gtest.h>

namespace tarnu::bias {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// zeros(3) gives "0,0,0"; the tests use it for the six state values and 21 matrix values of an
// unset state.
std::string zeros(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += i == 0 ? "0" : ",0";
  return out;
}

Quaternion about_x(float degrees) {
  // Half the angle in radians, since a unit quaternion for a rotation by θ holds cos(θ/2) and
  // sin(θ/2), in w, x, y, z order.
  const float half = degrees * std::numbers::pi_v<float> / 360.0f;
  return {std::cos(half), std::sin(half), 0, 0};
}

Quaternion about_y(float degrees) {
  const float half = degrees * std::numbers::pi_v<float> / 360.0f;
  return {std::cos(half), 0, std::sin(half), 0};
}

TEST(BiasTest, PlainNumbersNeverUseAnExponent) {
  // The extremes pin full expansion: the largest double prints as 17 significant digits plus 292
  // zeros, the smallest subnormal as 323 zeros after the point before its 5. Negative zero keeps
  // its sign.
  const std::pair<double, std::string> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {35.0, "35"},
      {2.0, "2"},
      {0.1, "0.1"},
      {-0.25, "-0.25"},
      {1.5e-9, "0.0000000015"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {1e23, "100000000000000000000000"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
      {std::numeric_limits<double>::denorm_min(), "0." + std::string(323, '0') + "5"},
      {kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(plain_number(value), text) << text;
}

TEST(BiasTest, NoCalibrationIdMeansNoLine) {
  TrackerState state;
  // A model alone is not enough; without calibration_id no line is produced.
  state.bias_model = FixedBias{1, 2, 3};
  EXPECT_EQ(format_bias_line(state), std::nullopt);
}

TEST(BiasTest, AllZeroLine) {
  TrackerState state;
  state.calibration_id = "abc";
  // Semicolons separate the format tag, the calibration id, the three bias values, the six state
  // values and the 21 matrix values.
  EXPECT_EQ(format_bias_line(state), "vexaro-bias/1;abc;0,0,0;" + zeros(6) + ";" + zeros(21));
}

TEST(BiasTest, TheLineCarriesStateAndTheUpperTriangle) {
  TrackerState state;
  state.calibration_id = "X1";
  state.bias_model = FixedBias{0.1, -0.0, 1.5e-9};
  state.bias_state = {1, 2, 3, 4, 5, 6.5};
  // Cell i of the 6 by 6 row-major matrix holds 10 × row + column, so the expected text shows
  // which cells are kept: row by row, diagonal included, 6+5+4+3+2+1 = 21 values.
  for (std::size_t i = 0; i < 36; ++i) state.bias_matrix[i] = static_cast<double>(10 * (i / 6) + i % 6);
  EXPECT_EQ(format_bias_line(state),
            "vexaro-bias/1;X1;0.1,-0,0.0000000015;1,2,3,4,5,6.5;"
            "0,1,2,3,4,5,11,12,13,14,15,22,23,24,25,33,34,35,44,45,55");
}

TEST(BiasTest, TableBiasIsTakenAt35Degrees) {
  struct Case {
    std::string name;
    std::vector<BiasRow> rows;
    std::string triple;
  };
  // Each row is a temperature then three bias values. Between bracketing rows 35 degrees
  // interpolates linearly: 30 and 40 mix half and half, so the seventh case gives (1+2)/2, (1+4)/2
  // and (1-1)/2. A first row at or above 35 is used as is, and a table with no row at or above 35
  // falls back to its last row.
  const Case cases[] = {
      {"halfway", {{30, 1, 2, 3}, {40, 3, 4, 5}}, "2,3,4"},
      {"first row at 35", {{35, 1, 2, 3}, {40, 3, 4, 5}}, "1,2,3"},
      {"first row above", {{50, 1, 2, 3}, {20, 3, 4, 5}}, "1,2,3"},
      {"last row at 35", {{10, 1, 2, 3}, {35, 3, 4, 5}}, "3,4,5"},
      {"last row below", {{10, 1, 2, 3}, {20, 3, 4, 5}}, "3,4,5"},
      {"single row", {{0, 7, 8, 9}}, "7,8,9"},
      {"between the second and third row", {{10, 0, 0, 0}, {30, 1, 1, 1}, {40, 2, 4, -1}, {50, 9, 9, 9}},
       "1.5,2.5,0"},
      {"an empty table counts as no model", {}, "0,0,0"},
      {"NaN temperatures take the last row", {{kNaN, 1, 1, 1}, {kNaN, 2, 2, 2}}, "2,2,2"},
  };
  for (const Case& c : cases) {
    TrackerState state;
    state.calibration_id = "t";
    state.bias_model = c.rows;
    EXPECT_EQ(format_bias_line(state), "vexaro-bias/1;t;" + c.triple + ";" + zeros(6) + ";" + zeros(21)) << c.name;
  }
}

TEST(BiasTest, IdentityPoseGivesZeroAnglesAndTheStoredOffset) {
  TrackerState state;
  state.orientation = about_y(20);
  state.reference = about_y(20);
  state.pitch_offset = 4.5f;
  // With orientation equal to the reference all three angles are zero, and the fourth field passes
  // pitch_offset through.
  EXPECT_EQ(pose_angles(state), (PoseAngles{0, 0, 0, 4.5f}));
}

TEST(BiasTest, PoseAnglesFollowTheAxes) {
  TrackerState state;
  // A rotation about y reads as yaw and one about x as pitch, signs kept.
  state.orientation = about_y(30);
  const PoseAngles yaw = pose_angles(state);
  EXPECT_NEAR(yaw.yaw, 30, 1e-4);
  EXPECT_NEAR(yaw.pitch, 0, 1e-4);
  state.orientation = about_x(-20);
  const PoseAngles pitch = pose_angles(state);
  EXPECT_NEAR(pitch.pitch, -20, 1e-4);
  EXPECT_NEAR(pitch.yaw, 0, 1e-4);
  // A mount of 90 degrees about y turns a rotation about x into one about z in the display frame.
  state.mount = about_y(90);
  state.orientation = about_x(25);
  EXPECT_NEAR(pose_angles(state).roll, 25, 1e-3);
  // Out-of-range asin arguments are clamped rather than giving NaN.
  state.mount = {};
  state.orientation = {1.0f, 1.0f, 0, 0};
  // {1,1,0,0} is not a unit quaternion, so the asin argument exceeds 1. The expected pitch is
  // asin(1) times degrees per radian and is compared exactly, so the same float factor must be
  // used.
  EXPECT_EQ(pose_angles(state).pitch, std::asin(1.0f) * 57.29578f);
}

TEST(BiasTest, LevelRecentreKeepsOnlyTheHeading) {
  TrackerState state;
  // With level_recentre on, a 30 degree tilt is split off: the reference becomes identity and the
  // tilt moves into pitch_offset.
  state.level_recentre = true;
  state.recentre_source = about_x(30);
  recenter_orientation(state);
  EXPECT_NEAR(state.reference.w, 1, 1e-6);
  EXPECT_NEAR(state.reference.x, 0, 1e-6);
  EXPECT_NEAR(state.reference.y, 0, 1e-6);
  EXPECT_NEAR(state.reference.z, 0, 1e-6);
  EXPECT_NEAR(state.pitch_offset, 30, 1e-4);

  // At 60 degrees the tilt is not split off: the whole source becomes the reference and the offset
  // returns to 0.
  state.recentre_source = about_x(60);
  recenter_orientation(state);
  EXPECT_EQ(state.reference, about_x(60));
  EXPECT_EQ(state.pitch_offset, 0);

  // Heading and tilt together: the reference keeps the 40 degree heading only.
  state.recentre_source = about_y(40) * about_x(10);
  recenter_orientation(state);
  EXPECT_NEAR(state.reference.w, about_y(40).w, 1e-5);
  EXPECT_NEAR(state.reference.y, about_y(40).y, 1e-5);
  EXPECT_NEAR(state.reference.x, 0, 1e-6);
  EXPECT_NEAR(state.pitch_offset, 10, 1e-3);
}

TEST(BiasTest, PlainRecentreTakesTheSource) {
  TrackerState state;
  state.level_recentre = false;
  // The earlier offset of 12 is cleared when level_recentre is off.
  state.pitch_offset = 12;
  state.recentre_source = about_x(20);
  recenter_orientation(state);
  EXPECT_EQ(state.reference, about_x(20));
  EXPECT_EQ(state.pitch_offset, 0);
}

TEST(BiasTest, ResetClearsTheWorkingFieldsAndRewritesAValidPose) {
  TrackerState state;
  state.orientation = about_x(30);
  state.mode = 3;
  state.filter_flags = {1, 1, 1};
  state.filter_blocks[1][7] = 9;
  state.counter_flags = {1, 0, 1, 0, 1};
  state.counter = 77;
  state.pose = {1, 11, 22, 33, 44};
  // reset_tracker copies the orientation into recentre_source, turns level_recentre on, sets mode
  // 2 and zeroes the filter and counter fields. A valid pose is then rewritten as if
  // level-recentred on that orientation.
  reset_tracker(state);
  EXPECT_EQ(state.recentre_source, about_x(30));
  EXPECT_TRUE(state.level_recentre);
  EXPECT_EQ(state.mode, 2);
  EXPECT_EQ(state.filter_flags, (std::array<std::uint8_t, 3>{}));
  EXPECT_EQ(state.filter_blocks, (std::array<std::array<std::uint8_t, 16>, 3>{}));
  EXPECT_EQ(state.counter_flags, (std::array<std::uint8_t, 5>{}));
  EXPECT_EQ(state.counter, 0u);
  EXPECT_EQ(state.pose.valid, 1u);
  EXPECT_NEAR(state.pose.yaw, 0, 1e-4);
  EXPECT_NEAR(state.pose.pitch, 30, 1e-4);  // the tilt stays in the pose...
  EXPECT_NEAR(state.pose.pitch_offset, 30, 1e-4);  // ...and is reported as the offset

  TrackerState invalid;
  invalid.orientation = about_x(30);
  invalid.pose = {0, 11, 22, 33, 44};
  // A pose whose first field is 0 is left as it was, but the mode is still reset.
  reset_tracker(invalid);
  EXPECT_EQ(invalid.pose, (PoseSnapshot{0, 11, 22, 33, 44}));
  EXPECT_EQ(invalid.mode, 2);
}

}  // namespace
}  // namespace tarnu::bias
