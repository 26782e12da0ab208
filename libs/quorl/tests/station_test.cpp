/*
 * Tests for the camera station. They cover the command byte layouts and how the exposure ladder is
 * built from the calibration. They check that the ladder switches only on a real change and only
 * with fixed exposure, and what a reset does with and without a known lens.
 */
#include "quorl/station.h"

#include <string>

#include <gtest/gtest.h>

namespace quorl::station {
namespace {

using Bytes = std::array<std::uint8_t, 5>;

std::vector<Bytes> bytes_of(const std::vector<StationCommand>& commands) {
  std::vector<Bytes> out;
  for (const StationCommand& c : commands) out.push_back(c.bytes);
  return out;
}

Station fixed_station() {
  Station s;
  s.fixed_exposure = true;
  return s;
}

TEST(StationTest, CommandLayouts) {
  // Value 255 is sent low byte first, then the mode byte and 1.
  EXPECT_EQ(StationCommand::configure(255, 0xFF).bytes, (Bytes{1, 0xFF, 0x00, 0xFF, 0x01}));
  EXPECT_EQ(StationCommand::configure(255, 0x00).bytes, (Bytes{1, 0xFF, 0x00, 0x00, 0x01}));
  EXPECT_EQ(StationCommand::exposure(8, 32).bytes, (Bytes{2, 8, 32, 0, 0}));
  EXPECT_EQ(StationCommand::exposure(8, 32).tag(), StationCommand::kExposure);
}

TEST(StationTest, LadderStartsFromTheCalibratedExposure) {
  struct Case {
    std::string name;
    bool calibrated;
    std::uint8_t calibrated_exposure;
    std::vector<std::uint8_t> ladder;
    Bytes command;
  };
  // Uncalibrated, the ladder starts at 120 with the default gain 20. Calibrated, it starts at the
  // calibrated exposure with the stored gain 77. From 200 every shift survives; from 6 the shifts
  // 3, 1 and 0 drop; from 2 all drop, so 120 leads.
  const Case cases[] = {
      {"no calibration", false, 200, {120, 60, 30, 15, 8}, {2, 120, 20, 0, 0}},
      {"calibrated at 200", true, 200, {200, 100, 50, 25, 120, 60, 30, 15, 8}, {2, 200, 77, 0, 0}},
      {"calibrated at 40", true, 40, {40, 20, 10, 5, 120, 60, 30, 15, 8}, {2, 40, 77, 0, 0}},
      {"calibrated at 6", true, 6, {6, 120, 60, 30, 15, 8}, {2, 6, 77, 0, 0}},
      {"calibrated at 2, all its shifts too small", true, 2, {120, 60, 30, 15, 8}, {2, 120, 77, 0, 0}},
  };
  for (const Case& c : cases) {
    Station s = fixed_station();
    s.calibrated = c.calibrated;
    s.calibrated_exposure = c.calibrated_exposure;
    // A stored exposure and a nonzero index show that building the ladder leaves the exposure
    // alone and restarts the index.
    s.exposure = 90;
    s.gain = 77;
    s.ladder_index = 5;
    EXPECT_EQ(bytes_of(set_exposure_ladder(s, true)), (std::vector<Bytes>{c.command})) << c.name;
    EXPECT_EQ(s.ladder, c.ladder) << c.name;
    EXPECT_EQ(s.ladder_index, 0u);
    EXPECT_EQ(s.ladder_hold, 2);
    EXPECT_EQ(s.exposure, 90) << "the stored exposure does not change";
    EXPECT_EQ(s.gain, 77);
  }
}

TEST(StationTest, LadderSwitchesOnlyOnAChange) {
  Station s = fixed_station();
  s.exposure = 33;
  s.gain = 44;
  // The second switch on and the second switch off return nothing; switching off resends the
  // stored 33 and 44.
  EXPECT_EQ(set_exposure_ladder(s, true).size(), 1u);
  EXPECT_TRUE(set_exposure_ladder(s, true).empty());
  EXPECT_EQ(bytes_of(set_exposure_ladder(s, false)), (std::vector<Bytes>{{2, 33, 44, 0, 0}}));
  EXPECT_FALSE(s.ladder.has_value());
  EXPECT_TRUE(set_exposure_ladder(s, false).empty());
}

TEST(StationTest, LadderDoesNothingWithoutFixedExposure) {
  Station s;
  EXPECT_TRUE(set_exposure_ladder(s, true).empty());
  EXPECT_FALSE(s.ladder.has_value());
  // Without fixed exposure, even an existing ladder is left as it is when switched off.
  s.ladder = std::vector<std::uint8_t>{9, 10};
  EXPECT_TRUE(set_exposure_ladder(s, false).empty());
  EXPECT_EQ(s.ladder, (std::vector<std::uint8_t>{9, 10}));
}

TEST(StationTest, ResetOfAFixedStationWithAKnownLens) {
  Station s = fixed_station();
  s.saved_lens = 900.0f;
  s.exposure = 20;
  s.gain = 20;
  s.config_value = 255;
  s.config_mode = 0x00;
  s.calibrated = true;
  s.place = true;
  s.learned_colours = ColourTable{};
  s.settings[1] = 0x5A;
  s.work.lists[0] = {1, 2};
  s.work.counters = {3, 4};

  // Configure is sent because the stored mode 0x00 differs from the fixed mode 0xFF. Exposure is
  // sent because 20 and 20 differ from the calibrating 8 and 32.
  EXPECT_EQ(bytes_of(reset_station(s)), (std::vector<Bytes>{{1, 0xFF, 0x00, 0xFF, 0x01}, {2, 8, 32, 0, 0}}));
  EXPECT_EQ(s.config_value, 255);
  EXPECT_EQ(s.config_mode, 0xFF);
  EXPECT_EQ(s.exposure, 8);
  EXPECT_EQ(s.gain, 32);
  EXPECT_FALSE(s.calibrated);
  EXPECT_FALSE(s.place);
  EXPECT_FALSE(s.learned_colours.has_value());
  EXPECT_TRUE(s.learning);
  EXPECT_EQ(s.work, (LearningWork{.auto_exposure = false}));
  EXPECT_EQ(s.thresholds, kInitialThresholds);
  EXPECT_EQ(s.thresholds[0], (std::array<float, 6>{150, 10, 255, 32, 255, 32}));
  EXPECT_EQ(s.thresholds[5], (std::array<float, 6>{120, 10, 255, 32, 255, 32}));
  // Byte 1 keeps 0x5A from before; byte 3 is 1 because the exposure is fixed.
  EXPECT_EQ(s.settings, (std::array<std::uint8_t, 10>{2, 0x5A, 0, 1, 0x01, 0x00, 0xFF, 0x00, 0xFF, 0x08}));

  // The state now matches, so a second reset sends nothing.
  EXPECT_TRUE(reset_station(s).empty());
}

TEST(StationTest, ResetOfAStationWithoutFixedExposureKeepsItsExposure) {
  Station s;
  s.phone_lens = PhoneLens{800.0f, 1280, 720};
  s.camera_image_width = 1920;
  s.exposure = 50;
  s.gain = 60;
  // Only configure goes out, because config value 0 differs from 255; exposure 50 and gain 60 are
  // kept.
  EXPECT_EQ(bytes_of(reset_station(s)), (std::vector<Bytes>{{1, 0xFF, 0x00, 0x00, 0x01}}));
  EXPECT_EQ(s.exposure, 50);
  EXPECT_EQ(s.gain, 60);
  EXPECT_TRUE(s.work.auto_exposure);
  EXPECT_EQ(s.settings[3], 0);
}

TEST(StationTest, ResetWithoutAKnownLensOnlyForgetsTheCalibration) {
  const auto unknown = [] {
    Station s = fixed_station();
    s.calibrated = true;
    s.place = true;
    s.exposure = 20;
    s.learned_colours = ColourTable{};
    return s;
  };
  Station only_pair = unknown();
  only_pair.phone_lens = PhoneLens{800.0f, 1280, 720};
  Station only_base = unknown();
  only_base.camera_image_width = 1920;
  // A phone lens without an image width, or a width without a phone lens, counts as unknown. Only
  // calibrated and place clear, and no command is sent.
  for (Station s : {unknown(), only_pair, only_base}) {
    EXPECT_TRUE(reset_station(s).empty());
    EXPECT_FALSE(s.calibrated);
    EXPECT_FALSE(s.place);
    EXPECT_EQ(s.exposure, 20);
    EXPECT_TRUE(s.learned_colours.has_value());
    EXPECT_FALSE(s.learning);
    EXPECT_EQ(s.config_value, 0);
    EXPECT_EQ(s.thresholds, ColourTable{});
  }
}

}  // namespace
}  // namespace quorl::station
