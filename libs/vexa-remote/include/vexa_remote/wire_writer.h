#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa_remote::wire {

// Thread: thread-compatible.
// Appends values in the phone protocol's compact encoding: no tags, no padding; integers wider
// than 8 bits as variable-length integers (7 bits a byte, lowest first, shortest form), signed
// 32-bit values zig-zag first, floats as 4 little-endian bytes, texts and lists behind their length.
// Writing cannot fail.
class Writer {
 public:
  Writer() = default;
  // Continues after the bytes already in `buffer` (a frame starts with room for its length).
  explicit Writer(std::vector<std::uint8_t> buffer) : bytes_(std::move(buffer)) {}

  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void boolean(bool value) { bytes_.push_back(value ? 1 : 0); }
  void u16(std::uint16_t value) { varint(value); }
  void u32(std::uint32_t value) { varint(value); }
  void u64(std::uint64_t value) { varint(value); }
  void i32(std::int32_t value);
  void f32(float value);
  // The length of a text, byte list or list.
  void length(std::size_t value) { varint(value); }
  // The index of an enumeration's variant.
  void variant(std::uint32_t index) { varint(index); }
  // `value` must be UTF-8: the peer refuses the whole message otherwise.
  void text(std::string_view value);
  void byte_list(std::span<const std::uint8_t> value);
  // A fixed-size array: the bytes alone, no length.
  void fixed(std::span<const std::uint8_t> value);

  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  [[nodiscard]] std::vector<std::uint8_t> take() && { return std::move(bytes_); }

 private:
  void varint(std::uint64_t value);

  std::vector<std::uint8_t> bytes_;
};

}  // namespace vexa_remote::wire
