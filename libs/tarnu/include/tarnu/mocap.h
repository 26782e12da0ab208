#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Motion-capture messages between the phone and the PC: one type byte (1 to 20) followed by that
// type's fields, packed, multi-byte numbers little-endian. A short text is a length byte and up to
// 255 bytes of UTF-8. An optional field is a flag byte and the field's bytes, zero when absent.
// Thread-compatible value types and pure functions.
namespace tarnu::mocap {

inline constexpr std::size_t kLandmarkCount = 33;
inline constexpr std::size_t kPoseFrameSize = 443;
inline constexpr std::size_t kCameraReportSize = 52;
inline constexpr std::size_t kMaxMarkerEntries = 255;

// A body landmark; the visibility (0 to 1) travels as one byte, v * 255 rounded.
struct Landmark {
  float x = 0;
  float y = 0;
  float z = 0;
  float visibility = 0;
  friend bool operator==(const Landmark&, const Landmark&) = default;
};

// Type 1 (443 bytes). `kind` is 0, 1 or 2.
struct PoseFrame {
  std::uint8_t kind = 0;
  std::int32_t index = 0;
  std::array<std::uint8_t, 8> stamp{};  // carried unchanged
  std::array<Landmark, kLandmarkCount> landmarks{};
  friend bool operator==(const PoseFrame&, const PoseFrame&) = default;
};

// Type 2: the PC's opening message (a version byte, a language and a name).
struct Hello {
  std::uint8_t version = 0;
  std::string language;
  std::string name;
  friend bool operator==(const Hello&, const Hello&) = default;
};

// Type 3: the PC's second opening message; the value is below 3.
struct SessionMode {
  std::uint8_t value = 0;
  friend bool operator==(const SessionMode&, const SessionMode&) = default;
};

// Type 4: the phone's clock probe, eight bytes the PC echoes.
struct ClockProbe {
  std::array<std::uint8_t, 8> probe{};
  friend bool operator==(const ClockProbe&, const ClockProbe&) = default;
};

// Type 5: the PC's clock answer; times in microseconds of the PC's monotonic clock.
struct ClockAnswer {
  std::array<std::uint8_t, 8> probe{};
  std::uint64_t received_us = 0;
  std::uint64_t sent_us = 0;
  friend bool operator==(const ClockAnswer&, const ClockAnswer&) = default;
};

// Type 6.
struct Counters {
  std::array<std::uint32_t, 4> values{};
  friend bool operator==(const Counters&, const Counters&) = default;
};

// One entry of type 7; every value finite.
struct MarkerEntry {
  std::uint16_t id = 0;
  std::array<float, 8> values{};
  friend bool operator==(const MarkerEntry&, const MarkerEntry&) = default;
};

// Type 7. The encoder writes at most 255 entries.
struct Markers {
  float value = 0;
  std::uint64_t time = 0;
  std::uint16_t first = 0;
  std::uint16_t second = 0;
  std::vector<MarkerEntry> entries;
  friend bool operator==(const Markers&, const Markers&) = default;
};

// Type 8; the value is below 6.
struct Phase {
  std::uint8_t value = 0;
  friend bool operator==(const Phase&, const Phase&) = default;
};

// Type 9: every byte after the header is `data`.
struct Blob {
  float value = 0;
  std::uint64_t time = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const Blob&, const Blob&) = default;
};

// Type 10: a camera-station command for the phone.
struct CameraCommand {
  std::uint8_t number = 0;
  std::optional<std::array<std::uint8_t, 3>> values;
  friend bool operator==(const CameraCommand&, const CameraCommand&) = default;
};

// Type 11: the phone can connect a controller.
struct ControllerOffer {
  std::uint32_t first = 0;
  std::uint16_t second = 0;
  friend bool operator==(const ControllerOffer&, const ControllerOffer&) = default;
};

// Type 12. A 9-byte message decodes with `last` 1.
struct Link {
  std::uint32_t first = 0;
  std::uint16_t second = 0;
  std::uint16_t third = 0;
  std::uint8_t last = 0;
  friend bool operator==(const Link&, const Link&) = default;
};

// Type 13; the state is below 4.
struct ControllerState {
  std::uint8_t device = 0;
  std::uint8_t state = 0;
  friend bool operator==(const ControllerState&, const ControllerState&) = default;
};

// Type 14: the lens message; a present value is positive.
struct Lens {
  bool on = false;
  std::optional<float> value;
  friend bool operator==(const Lens&, const Lens&) = default;
};

// Block D of the camera report: an optional pair and four values, all finite.
struct ReportBlock {
  std::optional<std::array<float, 2>> pair;
  std::array<float, 4> values{};
  friend bool operator==(const ReportBlock&, const ReportBlock&) = default;
};

// Type 15 (52 bytes; a 21-byte report has neither `extra` nor `block`).
struct CameraReport {
  std::uint8_t views = 0;
  bool flag = false;
  std::optional<float> focal;                // positive
  std::uint16_t width = 0;                   // calibration image, pixels
  std::uint16_t height = 0;
  std::optional<std::array<float, 2>> tilt;  // finite
  std::optional<float> extra;                // finite
  std::optional<ReportBlock> block;
  friend bool operator==(const CameraReport&, const CameraReport&) = default;
};

// Type 16.
struct Switch {
  bool on = false;
  friend bool operator==(const Switch&, const Switch&) = default;
};

// Type 17: the calibration step for the phone; below 10.
struct GuideStep {
  std::uint8_t step = 0;
  friend bool operator==(const GuideStep&, const GuideStep&) = default;
};

// Type 18.
struct Notice {
  std::uint8_t value = 0;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// Type 19.
struct Choice {
  std::uint8_t value = 0;
  bool flag = false;
  friend bool operator==(const Choice&, const Choice&) = default;
};

// Type 20: no fields.
struct Bye {
  friend bool operator==(const Bye&, const Bye&) = default;
};

// The variant index plus one is the type byte.
using MocapMessage =
    std::variant<PoseFrame, Hello, SessionMode, ClockProbe, ClockAnswer, Counters, Markers, Phase,
                 Blob, CameraCommand, ControllerOffer, Link, ControllerState, Lens, CameraReport,
                 Switch, GuideStep, Notice, Choice, Bye>;

[[nodiscard]] inline std::uint8_t message_type(const MocapMessage& message) {
  return static_cast<std::uint8_t>(message.index() + 1);
}

enum class MocapDecodeErrorKind : std::uint8_t {
  Empty,        // no bytes
  UnknownType,  // type byte 0 or above 20
  Truncated,    // a needed field or a text's bytes pass the end
  Invalid,      // a value check fails or a text is not UTF-8
};

struct MocapDecodeError {
  MocapDecodeErrorKind kind = MocapDecodeErrorKind::Empty;
  std::uint8_t type = 0;  // the type byte, for UnknownType
  friend bool operator==(const MocapDecodeError&, const MocapDecodeError&) = default;
};

// The message, or the first failure met. (Not std::expected: the fuzz build's clang lacks it.)
using MocapDecodeResult = std::variant<MocapMessage, MocapDecodeError>;

[[nodiscard]] std::vector<std::uint8_t> encode_mocap_message(const MocapMessage& message);
// `bytes` is one whole message; bytes past a type's fields are ignored (type 9 keeps them).
[[nodiscard]] MocapDecodeResult decode_mocap_message(std::span<const std::uint8_t> bytes);

// Appends the text as a short text, cut to at most 255 bytes without splitting a character.
void write_short_string(std::vector<std::uint8_t>& out, std::string_view text);

// Reads a short text from `bytes` at `pos` and moves `pos` past it.
[[nodiscard]] std::variant<std::string, MocapDecodeError> read_short_string(
    std::span<const std::uint8_t> bytes, std::size_t& pos);

// The visibility byte of a landmark: clamped to 0..1 (NaN as 0), times 255, halves away from 0.
[[nodiscard]] std::uint8_t visibility_byte(float visibility);

}  // namespace tarnu::mocap
