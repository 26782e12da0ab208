/*
 * Builds and parses the command frames and Protocol Buffers style payloads used to query and set
 * controls. Callers build a Range, Levels and Get query sequence with build_control_queries. They
 * pass each reply payload, with its QueryKind, to decode_control_reply to fill a ControlValue.
 * build_control_set then clamps a wanted value into the learned min and max and encodes it as a
 * float or an integer set. Reply parsing goes through Cursor: its varint reads stop at the span's
 * end, while take and f32_le rely on the caller having checked remaining().
 */
#include "tarnu/wire.h"

#include <bit>
#include <cmath>

#include "tarnu/saturating_cast.h"

namespace tarnu::wire {
namespace {

// Each key follows the Protocol Buffers layout, field number shifted left three bits ORed with the
// wire type: 3 << 3 | 0 gives 0x18 and 4 << 3 | 2 gives 0x22.
constexpr std::uint8_t kQueryKey = 0x18;      // field 3, varint
constexpr std::uint8_t kSetKey = 0x1A;        // field 3, length-delimited
constexpr std::uint8_t kSetValueKey = 0x08;   // field 1, varint
constexpr std::uint8_t kSetFloatKey = 0x0D;   // field 1, 32-bit
constexpr std::uint64_t kReplyKey = 0x22;     // field 4, length-delimited
constexpr std::uint64_t kLevelKey = 0x10;     // field 2, varint
constexpr std::uint64_t kFixed32 = 5;         // wire type of a 32-bit field
constexpr std::size_t kMaxVarintBytes = 5;    // replies never carry more than 35 bits

// Writes seven bits per byte, lowest group first, with the high bit set on every byte but the
// last, so 300 becomes 0xAC 0x02.
void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// Counts the bytes append_varint would write for the same value, so a length prefix can be written
// before the value; 127 needs 1 and 128 needs 2.
std::size_t varint_size(std::uint64_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// The lowest byte goes first whatever the host byte order, since bit_cast only reinterprets the
// bits.
void append_f32_le(std::vector<std::uint8_t>& out, float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

// Reads the bytes of a reply; reads never pass `end`.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // pos_ stays within the span as long as take and f32_le are called only after a remaining()
  // check, so this subtraction does not wrap.
  [[nodiscard]] bool at_end() const { return pos_ >= bytes_.size(); }
  [[nodiscard]] std::size_t remaining() const { return bytes_.size() - pos_; }

  // At most five bytes; a varint cut short by the end gives the bits read so far, and a longer
  // one contributes its first five bytes only.
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < kMaxVarintBytes && !at_end(); ++i) {
      const std::uint8_t byte = bytes_[pos_++];
      // With five bytes the shift reaches at most 28, so the result never overflows the 64-bit
      // value.
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) break;
    }
    return value;
  }

  // The next `length` bytes; the caller checks `remaining()` first.
  std::span<const std::uint8_t> take(std::size_t length) {
    const auto block = bytes_.subspan(pos_, length);
    pos_ += length;
    return block;
  }

  // Reads four bytes little-endian with no bounds check; decode_float_list confirms remaining() >=
  // 4 before calling.
  float f32_le() {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(bytes_[pos_++]) << (8 * i);
    return std::bit_cast<float>(bits);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// The block of field 4; none when the key is not 0x22 or the block is cut short. A payload that
// ends after the key gives an empty block.
std::optional<std::span<const std::uint8_t>> reply_block(std::span<const std::uint8_t> payload) {
  Cursor cursor(payload);
  // The key is compared whole, so a field-4 key with any wire type other than length-delimited is
  // rejected too.
  if (cursor.varint() != kReplyKey) return std::nullopt;
  // A payload with no length after the key is read as length 0.
  const std::uint64_t length = cursor.at_end() ? 0 : cursor.varint();
  if (cursor.remaining() < length) return std::nullopt;
  return cursor.take(static_cast<std::size_t>(length));
}

}  // namespace

// Returns an empty view for a value outside the four enumerators.
std::string_view control_kind_name(ControlKind kind) {
  switch (kind) {
    case ControlKind::Level: return "level";
    case ControlKind::Meters: return "meters";
    case ControlKind::Factor: return "factor";
    case ControlKind::Toggle: return "toggle";
  }
  return {};
}

// Linear search; with duplicate keys the first position wins, and an unmatched key gives
// kUnknownControl.
std::uint8_t control_index(std::string_view key) {
  for (std::uint8_t i = 0; i < std::size(kControlKeys); ++i) {
    if (kControlKeys[i] == key) return i;
  }
  return kUnknownControl;
}

CommandFrame encode_command_frame(std::uint16_t message_id, std::uint32_t sequence,
                                  std::span<const std::uint8_t> payload) {
  // The length counts the four-byte sequence word plus the payload, but not the six bytes of id
  // and length.
  const auto length = static_cast<std::uint32_t>(4 + payload.size());
  // The top bit is always set in the word, so only the low 31 bits of sequence reach the frame.
  const std::uint32_t word = sequence | 0x80000000u;
  CommandFrame frame;
  frame.reserve(10 + payload.size());
  // The frame is big-endian throughout: id 0x0102, sequence 5 and a two-byte payload give 01 02,
  // 00 00 00 06, 80 00 00 05, then the payload.
  frame.push_back(static_cast<std::uint8_t>(message_id >> 8));
  frame.push_back(static_cast<std::uint8_t>(message_id));
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(length >> shift));
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(word >> shift));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

std::vector<ControlQuery> build_control_queries(const ControlDescriptor& descriptor,
                                                std::uint32_t first_sequence) {
  // Every query shares the payload 18 00.
  const auto query = encode_query(0);
  std::uint32_t sequence = first_sequence;
  std::vector<ControlQuery> queries;
  // Each optional query takes the next sequence number, and Get takes what is left without
  // incrementing: first_sequence 10 with both ids gives 10, 11, 12; with neither id, Get carries
  // 10.
  if (descriptor.range_id) {
    queries.push_back({QueryKind::Range, encode_command_frame(*descriptor.range_id, sequence++, query)});
  }
  if (descriptor.levels_id) {
    queries.push_back({QueryKind::Levels, encode_command_frame(*descriptor.levels_id, sequence++, query)});
  }
  queries.push_back({QueryKind::Get, encode_command_frame(descriptor.get_id, sequence, query)});
  return queries;
}

std::optional<CommandFrame> build_control_set(const ControlDescriptor& descriptor,
                                              const ControlValue& control, float wanted,
                                              std::uint32_t sequence) {
  // A control with no Range reply yet, or one that gave only a minimum, cannot be set.
  if (!control.min || !control.max) return std::nullopt;
  const float min = *control.min;
  const float max = *control.max;
  // The limits come from the glasses; a set they cannot bound is refused like unknown limits.
  if (std::isnan(min) || std::isnan(max) || min > max) return std::nullopt;
  // A NaN wish stays NaN, as the float encoding carries it.
  const float value = std::isnan(wanted) ? wanted : (wanted < min ? min : (wanted > max ? max : wanted));
  // Meters and Factor send the clamped float as is; other kinds round it to an integer level
  // first, so a Toggle wish of 0.6 sends level 1.
  std::vector<std::uint8_t> payload;
  if (descriptor.kind == ControlKind::Meters || descriptor.kind == ControlKind::Factor) {
    payload = encode_float_set(value);
  } else {
    payload = encode_level_set(saturating_cast<std::uint64_t>(std::round(value)));
  }
  return encode_command_frame(descriptor.set_id, sequence, payload);
}

// Returns false when the payload does not parse; fields not assigned on a path keep their earlier
// values.
bool decode_control_reply(const ControlDescriptor& descriptor, ControlValue& control,
                          QueryKind query, std::span<const std::uint8_t> payload) {
  // The first float becomes min and the second max, so a one-float reply updates min only.
  if (query == QueryKind::Range) {
    const auto floats = decode_float_list(payload);
    if (floats.empty()) return false;
    control.min = floats[0];
    if (floats.size() >= 2) control.max = floats[1];
    return true;
  }
  if (query == QueryKind::Get) {
    switch (descriptor.kind) {
      case ControlKind::Meters:
      case ControlKind::Factor: {
        const auto floats = decode_float_list(payload);
        if (floats.empty()) return false;
        control.value = floats[0];
        return true;
      }
      case ControlKind::Level: {
        const auto level = decode_level_reply(payload);
        if (!level) return false;
        control.value = static_cast<float>(*level);
        return true;
      }
      // Toggle maps any nonzero level to 1 and fixes the range to 0..1, which lets
      // build_control_set work without a Range reply.
      default: {
        const auto level = decode_level_reply(payload);
        if (!level) return false;
        control.value = *level != 0 ? 1.0f : 0.0f;
        control.min = 0.0f;
        control.max = 1.0f;
        return true;
      }
    }
  }
  // Any other query is a Levels reply: a count of N gives the range 0 to N-1, so 5 levels give max
  // 4; a count of 0 fits no range and is rejected.
  const auto count = decode_level_reply(payload);
  if (!count || *count == 0) return false;
  control.min = 0.0f;
  control.max = static_cast<float>(*count - 1);
  return true;
}

// encode_query(0) gives 18 00.
std::vector<std::uint8_t> encode_query(std::uint64_t value) {
  std::vector<std::uint8_t> out{kQueryKey};
  append_varint(out, value);
  return out;
}

std::vector<std::uint8_t> encode_level_set(std::uint64_t value) {
  std::vector<std::uint8_t> out{kSetKey};
  // The inner length covers the one-byte inner key plus the varint: value 300 gives 1A 03 08 AC
  // 02.
  append_varint(out, 1 + varint_size(value));
  out.push_back(kSetValueKey);
  append_varint(out, value);
  return out;
}

std::vector<std::uint8_t> encode_float_set(float value) {
  // 0x05 is the inner length, one key byte plus four float bytes.
  std::vector<std::uint8_t> out{kSetKey, 0x05, kSetFloatKey};
  append_f32_le(out, value);
  return out;
}

std::optional<std::uint64_t> decode_level_reply(std::span<const std::uint8_t> payload) {
  // An empty payload is rejected. A payload holding only the reply key, a block of length 0, or a
  // block ending after the level key all read as level 0.
  if (payload.empty()) return std::nullopt;
  Cursor cursor(payload);
  if (cursor.varint() != kReplyKey) return std::nullopt;
  if (cursor.at_end()) return 0;
  const std::uint64_t length = cursor.varint();
  if (length == 0) return 0;
  if (cursor.remaining() < length) return std::nullopt;
  Cursor block(cursor.take(static_cast<std::size_t>(length)));
  // 22 02 10 07 decodes to 7; any other inner key is rejected.
  if (block.varint() != kLevelKey) return std::nullopt;
  if (block.at_end()) return 0;
  return block.varint();
}

// Collects fixed32 values from the reply block until the first key of another wire type or a float
// cut short; the field number is not checked. A missing or short block yields an empty list, which
// callers treat as failure.
std::vector<float> decode_float_list(std::span<const std::uint8_t> payload) {
  std::vector<float> floats;
  const auto block = reply_block(payload);
  if (!block) return floats;
  Cursor cursor(*block);
  while (!cursor.at_end()) {
    const std::uint64_t key = cursor.varint();
    if ((key & 0x07) != kFixed32 || cursor.remaining() < 4) break;
    floats.push_back(cursor.f32_le());
  }
  return floats;
}

}  // namespace tarnu::wire
