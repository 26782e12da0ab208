/*
 * Builds the five-byte camera commands and keeps in a Station what was last sent, so each
 * operation returns a command only for a setting that changes. set_exposure_ladder builds the
 * exposure list of a fixed-exposure camera and returns its first step. reset_station drops the
 * calibration and, with a known lens, moves the camera to calibrating settings.
 */
#include "quorl/station.h"

#include <algorithm>

namespace quorl::station {
namespace {

constexpr std::uint8_t kDefaultExposure = 120;
constexpr std::uint8_t kDefaultGain = 20;
constexpr std::uint16_t kConfigValue = 255;
constexpr std::uint8_t kCalibrationExposure = 8;
constexpr std::uint8_t kCalibrationGain = 32;

std::uint8_t mode_byte(bool fixed_exposure) { return fixed_exposure ? 0xFF : 0x00; }

}  // namespace

// 255 goes out little-endian as 0xFF, 0x00, then the mode byte; the last byte is always 1.
StationCommand StationCommand::configure(std::uint16_t value, std::uint8_t mode) {
  return {{kConfigure, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), mode, 1}};
}

StationCommand StationCommand::exposure(std::uint8_t exposure, std::uint8_t gain) {
  return {{kExposure, exposure, gain, 0, 0}};
}

// Needs a saved lens, or both a phone lens and a camera image width.
bool Station::lens_known() const { return saved_lens || (phone_lens && camera_image_width); }

std::vector<StationCommand> set_exposure_ladder(Station& station, bool on) {
  // Nothing happens without fixed exposure, or when the ladder is already in the requested state.
  if (!station.fixed_exposure || on == station.ladder.has_value()) return {};
  if (!on) {
    station.ladder.reset();
    return {StationCommand::exposure(station.exposure, station.gain)};
  }
  const std::uint8_t start = station.calibrated ? station.calibrated_exposure : kDefaultExposure;
  const std::uint8_t candidates[] = {start,
                                     static_cast<std::uint8_t>(start >> 1),
                                     static_cast<std::uint8_t>(start >> 2),
                                     static_cast<std::uint8_t>(start >> 3),
                                     120, 60, 30, 15, 8};
  std::vector<std::uint8_t> ladder;
  for (std::uint8_t e : candidates) {
    // Drops values of 3 or less and repeats. 120 always stays, so front() has an element. A start
    // of 6 gives 6, 120, 60, 30, 15, 8.
    if (e > 3 && std::find(ladder.begin(), ladder.end(), e) == ladder.end()) ladder.push_back(e);
  }
  station.ladder = ladder;
  station.ladder_index = 0;
  station.ladder_hold = 2;
  const std::uint8_t gain = station.calibrated ? station.gain : kDefaultGain;
  return {StationCommand::exposure(ladder.front(), gain)};
}

std::vector<StationCommand> reset_station(Station& station) {
  station.calibrated = false;
  station.place = false;
  // Without a known lens, the learned colours and the learning record stay as they were.
  if (!station.lens_known()) return {};

  std::vector<StationCommand> commands;
  const std::uint8_t mode = mode_byte(station.fixed_exposure);
  if (station.config_value != kConfigValue || station.config_mode != mode) {
    station.config_value = kConfigValue;
    station.config_mode = mode;
    commands.push_back(StationCommand::configure(kConfigValue, mode));
  }
  // Without fixed exposure the stored values are kept, so the exposure test below fails and no
  // exposure command is sent.
  const std::uint8_t exposure = station.fixed_exposure ? kCalibrationExposure : station.exposure;
  const std::uint8_t gain = station.fixed_exposure ? kCalibrationGain : station.gain;
  if (exposure != station.exposure || gain != station.gain) {
    station.exposure = exposure;
    station.gain = gain;
    commands.push_back(StationCommand::exposure(exposure, gain));
  }

  station.learned_colours.reset();
  station.learning = true;
  station.work = LearningWork{.auto_exposure = !station.fixed_exposure};
  station.thresholds = kInitialThresholds;
  // Byte 1 survives the reset; every other settings byte is rewritten.
  const std::uint8_t kept = station.settings[1];
  station.settings = {2, kept, 0, static_cast<std::uint8_t>(station.fixed_exposure ? 1 : 0),
                      0x01, 0x00, 0xFF, 0x00, 0xFF, 0x08};
  return commands;
}

}  // namespace quorl::station
