#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa_remote::wire {

// Why bytes do not decode.
enum class DecodeFault {
  UnexpectedEnd,
  BadInteger,
  BadBool,
  InvalidUtf8,
  OutOfRange,  // an unknown variant index or enumerated value
};

// A short English phrase for the fault; it goes into "mensaje ilegible: {}".
[[nodiscard]] std::string_view describe(DecodeFault fault);

// Thread: thread-compatible.
// Reads values in the compact encoding that `Writer` writes.
//
// The first failure sticks: from then on every read returns a zero value without consuming
// anything, and `fault()` tells why. A decoder reads all its fields and checks `ok()` once at the
// end, and must drop what it read when it is false, so a caller never sees a partial message.
// The reader borrows the bytes; texts and byte lists are copied out.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint8_t u8();
  bool boolean();
  std::uint16_t u16() { return static_cast<std::uint16_t>(varint(3, 0x03)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(varint(5, 0x0F)); }
  std::uint64_t u64() { return varint(10, 0x01); }
  std::int32_t i32();
  float f32();
  // The length of a text, byte list or list.
  std::size_t length();
  // An enumeration's variant index; OutOfRange unless it is below `count`.
  std::uint32_t variant(std::uint32_t count);
  // Valid UTF-8 or InvalidUtf8.
  std::string text();
  std::vector<std::uint8_t> byte_list();
  template <std::size_t N>
  std::array<std::uint8_t, N> fixed() {
    std::array<std::uint8_t, N> out{};
    if (const auto bytes = take(N)) std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
  }
  // A length, then that many elements, each read by `read_one(reader, element&)`. Every element
  // takes at least one byte, so a count beyond the remaining bytes fails at once and no more room
  // than the remaining bytes is ever reserved.
  template <class T, class ReadOne>
  std::vector<T> list(ReadOne&& read_one) {
    std::vector<T> out;
    const std::size_t count = length();
    if (!ok()) return out;
    if (count > remaining()) {
      fail(DecodeFault::UnexpectedEnd);
      return out;
    }
    out.reserve(count);
    for (std::size_t i = 0; i < count && ok(); ++i) read_one(*this, out.emplace_back());
    if (!ok()) out.clear();
    return out;
  }

  // Records the first fault; later ones are ignored.
  void fail(DecodeFault fault) {
    if (!fault_) fault_ = fault;
  }
  [[nodiscard]] bool ok() const { return !fault_.has_value(); }
  [[nodiscard]] std::optional<DecodeFault> fault() const { return fault_; }
  [[nodiscard]] std::size_t remaining() const { return bytes_.size() - pos_; }
  // The bytes not read yet (the payload of a media chunk after its header).
  [[nodiscard]] std::span<const std::uint8_t> rest() const { return bytes_.subspan(pos_); }

 private:
  // At most `max_bytes` bytes; the byte in the last allowed position must be <= `last_max`.
  std::uint64_t varint(int max_bytes, std::uint8_t last_max);
  // The next `n` bytes, or none (and UnexpectedEnd) when fewer remain or a fault is set.
  std::optional<std::span<const std::uint8_t>> take(std::size_t n);

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::optional<DecodeFault> fault_;
};

// True when `bytes` are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
[[nodiscard]] bool is_utf8(std::span<const std::uint8_t> bytes);

}  // namespace vexa_remote::wire
