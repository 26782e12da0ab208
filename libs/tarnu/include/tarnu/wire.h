#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// Display controls of the glasses: the page's control keys, the request frames of the glasses'
// control service and the decoding of its replies. The socket exchange, the sequence counter and
// the control tables belong to the glasses workspace.
//
// Request frame, integers big-endian: message id u16, length u32 (4 + payload length), request
// word u32 (sequence number with bit 31 set), payload. Payloads use the Protocol Buffers wire
// encoding.
namespace tarnu::wire {

// Index of a display-control key; anything else, in any other letter case too, is kUnknownControl.
inline constexpr std::uint8_t kBrightness = 0;
inline constexpr std::uint8_t kDimmer = 1;
inline constexpr std::uint8_t kColorTemperature = 2;
inline constexpr std::uint8_t kScreenDistance = 3;
inline constexpr std::uint8_t kScreenSize = 4;
inline constexpr std::uint8_t kFrameRateBoost = 5;
inline constexpr std::uint8_t kUnknownControl = 6;

// The keys in index order.
inline constexpr std::string_view kControlKeys[] = {
    "brightness", "dimmer", "colorTemperature", "screenDistance", "screenSize", "frameRateBoost"};

// How a control's value travels. Meters and Factor as 32-bit floats; Level, Toggle and any other
// value as a whole number. Values outside the four names may come from a profile.
enum class ControlKind : std::uint8_t { Level = 0, Meters = 1, Factor = 2, Toggle = 3 };

// The page's name of a kind: "level", "meters", "factor", "toggle"; empty for any other value.
[[nodiscard]] std::string_view control_kind_name(ControlKind kind);

// One row of the link profile's control table.
struct ControlDescriptor {
  std::optional<std::uint16_t> range_id;   // query whose reply carries min and max
  std::optional<std::uint16_t> levels_id;  // query whose reply carries a level count N (0..N-1)
  std::uint16_t get_id = 0;                // current-value query
  std::uint16_t set_id = 0;                // set request
  ControlKind kind = ControlKind::Level;
  std::uint8_t control = 0;                // display-control index
  friend bool operator==(const ControlDescriptor&, const ControlDescriptor&) = default;
};

// What is known of one control; each number stays absent until a reply fills it.
struct ControlValue {
  std::uint8_t control = 0;
  std::optional<float> value;
  std::optional<float> min;
  std::optional<float> max;
  friend bool operator==(const ControlValue&, const ControlValue&) = default;
};

// Which reply a query asks for. A decoder reads any value other than Get and Range as Levels.
enum class QueryKind : std::uint8_t { Get = 0, Range = 1, Levels = 2 };

// A request frame as it goes on the wire.
using CommandFrame = std::vector<std::uint8_t>;

struct ControlQuery {
  QueryKind kind = QueryKind::Get;
  CommandFrame frame;
  friend bool operator==(const ControlQuery&, const ControlQuery&) = default;
};

[[nodiscard]] std::uint8_t control_index(std::string_view key);

// Frames `payload` for `message_id`; the request word is `sequence` with bit 31 set.
[[nodiscard]] CommandFrame encode_command_frame(std::uint16_t message_id, std::uint32_t sequence,
                                                std::span<const std::uint8_t> payload);

// Range query (when the descriptor has a range id), levels query (when it has a levels id), then
// the get query, numbered from `first_sequence` up (wrapping at 2^32).
[[nodiscard]] std::vector<ControlQuery> build_control_queries(const ControlDescriptor& descriptor,
                                                              std::uint32_t first_sequence);

// The set frame for `wanted` clamped to the control's limits; none while a limit is unknown, and
// none when the limits cannot be clamped to (a NaN limit, or min above max).
[[nodiscard]] std::optional<CommandFrame> build_control_set(const ControlDescriptor& descriptor,
                                                            const ControlValue& control,
                                                            float wanted, std::uint32_t sequence);

// Stores what a reply payload says into `control`; fields the reply does not name keep their
// contents. Returns whether anything was stored. Never fails.
bool decode_control_reply(const ControlDescriptor& descriptor, ControlValue& control,
                          QueryKind query, std::span<const std::uint8_t> payload);

// Payloads.
[[nodiscard]] std::vector<std::uint8_t> encode_query(std::uint64_t value);
[[nodiscard]] std::vector<std::uint8_t> encode_level_set(std::uint64_t value);
[[nodiscard]] std::vector<std::uint8_t> encode_float_set(float value);
// Field 2 of field 4; none when the payload does not have that shape.
[[nodiscard]] std::optional<std::uint64_t> decode_level_reply(std::span<const std::uint8_t> payload);
// The 32-bit floats of field 4, in order; empty when the payload does not have that shape.
[[nodiscard]] std::vector<float> decode_float_list(std::span<const std::uint8_t> payload);

}  // namespace tarnu::wire
