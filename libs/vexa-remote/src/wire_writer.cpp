/*
 * Builds wire messages by appending to a growing byte buffer. Unsigned integers go out as 7-bit
 * varints, signed 32-bit integers are zig-zagged first, floats become four little-endian bytes,
 * and text and byte lists follow a length() prefix.
 */
#include "vexa_remote/wire_writer.h"

#include <bit>

namespace vexa_remote::wire {

void Writer::varint(std::uint64_t value) {
  // Each byte carries the low seven bits with bit 7 set as a continuation flag. For example, 300
  // becomes 0xAC then 0x02.
  while (value >= 0x80) {
    bytes_.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  bytes_.push_back(static_cast<std::uint8_t>(value));
}

void Writer::i32(std::int32_t value) {
  // Zig-zag keeps small negative numbers short: 0, -1, 1, -2 become 0, 1, 2, 3.
  const auto bits = static_cast<std::uint32_t>(value);
  // The arithmetic shift gives all ones for a negative value. So -1 becomes 0xFFFFFFFE ^
  // 0xFFFFFFFF = 1.
  const auto sign = static_cast<std::uint32_t>(value >> 31);
  varint((bits << 1) ^ sign);
}

void Writer::f32(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  // The least significant byte goes first, whatever the host byte order.
  for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<std::uint8_t>(bits >> shift));
}

void Writer::text(std::string_view value) {
  length(value.size());
  bytes_.insert(bytes_.end(), value.begin(), value.end());
}

void Writer::byte_list(std::span<const std::uint8_t> value) {
  length(value.size());
  fixed(value);
}

void Writer::fixed(std::span<const std::uint8_t> value) {
  bytes_.insert(bytes_.end(), value.begin(), value.end());
}

}  // namespace vexa_remote::wire
