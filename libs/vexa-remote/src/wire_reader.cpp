/*
 * Decodes wire fields from a byte span. Every read goes through take, which advances pos_ and
 * yields nothing once the reader is not ok, so later reads return 0, false or empty and the caller
 * checks ok() once at the end. varint reads 7-bit groups, i32 undoes zigzag, floats are 4
 * little-endian bytes, and text is length-prefixed and checked by is_utf8.
 */
#include "vexa_remote/wire_reader.h"

#include <bit>

namespace vexa_remote::wire {

std::string_view describe(DecodeFault fault) {
  switch (fault) {
    case DecodeFault::UnexpectedEnd:
      return "unexpected end of input";
    case DecodeFault::BadInteger:
      return "bad variable-length integer";
    case DecodeFault::BadBool:
      return "bad bool";
    case DecodeFault::InvalidUtf8:
      return "invalid UTF-8";
    case DecodeFault::OutOfRange:
      return "value out of range";
  }
  return "value out of range";
}

std::optional<std::span<const std::uint8_t>> Reader::take(std::size_t n) {
  if (!ok()) return std::nullopt;
  // A length larger than what is left, such as a huge decoded count, fails here as UnexpectedEnd
  // before any copy is made.
  if (n > remaining()) {
    fail(DecodeFault::UnexpectedEnd);
    return std::nullopt;
  }
  const auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::uint8_t Reader::u8() {
  const auto bytes = take(1);
  return bytes ? (*bytes)[0] : 0;
}

bool Reader::boolean() {
  const auto bytes = take(1);
  if (!bytes) return false;
  const std::uint8_t value = (*bytes)[0];
  // Only 0 and 1 are accepted; 2 or more is BadBool.
  if (value > 1) {
    fail(DecodeFault::BadBool);
    return false;
  }
  return value == 1;
}

std::uint64_t Reader::varint(int max_bytes, std::uint8_t last_max) {
  std::uint64_t value = 0;
  for (int i = 0; i < max_bytes; ++i) {
    const auto bytes = take(1);
    if (!bytes) return 0;
    const std::uint8_t byte = (*bytes)[0];
    if (i == max_bytes - 1 && byte > last_max) {
      // Either a continuation past the width or bits that do not fit in it.
      fail(DecodeFault::BadInteger);
      return 0;
    }
    // The low 7 bits of byte i go to bit 7·i: the bytes 0x96 0x01 give 0x16 | 1<<7 = 150.
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return value;  // unreachable: the last allowed byte always ends the loop above
}

std::int32_t Reader::i32() {
  const std::uint32_t n = u32();
  // Zigzag decoding: n = 3 gives (3 >> 1) ^ 0xFFFFFFFF = -2, and n = 4 gives 2.
  return static_cast<std::int32_t>((n >> 1) ^ (0U - (n & 1U)));
}

float Reader::f32() {
  const auto bytes = take(4);
  if (!bytes) return 0.0F;
  std::uint32_t bits = 0;
  // Byte 0 is the least significant, so the float is read little-endian whatever the host's byte
  // order.
  for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>((*bytes)[i]) << (8 * i);
  return std::bit_cast<float>(bits);
}

std::size_t Reader::length() { return static_cast<std::size_t>(u64()); }

std::uint32_t Reader::variant(std::uint32_t count) {
  const std::uint32_t index = u32();
  // The range check runs only if u32 succeeded, so an earlier fault is not replaced by OutOfRange.
  if (ok() && index >= count) {
    fail(DecodeFault::OutOfRange);
    return 0;
  }
  return index;
}

std::string Reader::text() {
  const std::size_t n = length();
  const auto bytes = take(n);
  if (!bytes) return {};
  if (!is_utf8(*bytes)) {
    fail(DecodeFault::InvalidUtf8);
    return {};
  }
  return std::string(bytes->begin(), bytes->end());
}

std::vector<std::uint8_t> Reader::byte_list() {
  const std::size_t n = length();
  const auto bytes = take(n);
  if (!bytes) return {};
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

bool is_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    // The accepted range of the second byte excludes overlong forms, surrogates and values above
    // U+10FFFF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      // E0 80 80 is an overlong form and fails because E0 raises low to A0; ED A0 80 would be a
      // surrogate and is stopped by the high of 9F.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // i < size here, so the subtraction cannot wrap, and a lead byte whose continuation bytes are
    // cut off fails.
    if (bytes.size() - i - 1 < extra) return false;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (std::size_t k = 2; k <= extra; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace vexa_remote::wire
