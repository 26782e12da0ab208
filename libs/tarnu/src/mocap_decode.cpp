/*
 * Decodes one mocap message from bytes. The first byte selects a type from 1 to 20, and a Reader
 * walks the little-endian fields that follow it. Each decoder checks that the bytes it needs are
 * there before reading them. It returns Truncated when bytes run out, and Invalid for an
 * out-of-range enum byte, a non-finite or non-positive float where one is forbidden, or bad UTF-8.
 * Types with optional or variable parts have their own function, and the rest go through `fixed`.
 * Bytes after what a type reads are ignored, except for Blob.
 */
#include <bit>
#include <cmath>

#include "tarnu/mocap.h"

namespace tarnu::mocap {
namespace {

constexpr MocapDecodeError kTruncated{MocapDecodeErrorKind::Truncated};
constexpr MocapDecodeError kInvalid{MocapDecodeErrorKind::Invalid};

// Finite, greater than zero (subnormals too) and with the sign bit clear.
bool positive(float v) { return std::isfinite(v) && v > 0.0f; }

// An empty list counts as finite.
bool finite(std::initializer_list<float> values) {
  for (float v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::span<const std::uint8_t> s) {
  // lo and hi narrow the second byte's range for the lead bytes E0, ED, F0 and F4. That narrowing
  // is what rules out overlong forms, surrogates and code points above U+10FFFF. Lead bytes C0, C1
  // and F5..FF, and stray continuation bytes, are refused. For example, ED A0 80 fails because A0
  // is above 9F.
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    std::size_t extra = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // This is written as a subtraction so it cannot overflow. i < size, so it cannot underflow
    // either.
    if (s.size() - i - 1 < extra) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= extra; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += extra + 1;
  }
  return true;
}

// Little-endian reads after the type byte; the caller checks `has` first.
class Reader {
 public:
  // pos_ starts at 1 to skip the type byte. The read methods do no bounds checks of their own, so
  // every read must follow a has() that covers it. peek takes an absolute offset, not one relative
  // to pos_.
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] bool has(std::size_t n) const { return bytes_.size() - pos_ >= n; }
  [[nodiscard]] std::uint8_t peek(std::size_t offset) const { return bytes_[offset]; }

  std::uint8_t u8() { return bytes_[pos_++]; }
  bool flag() { return u8() == 1; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(le(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(le(4)); }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::uint64_t u64() { return le(8); }
  float f32() { return std::bit_cast<float>(u32()); }
  template <std::size_t N>
  std::array<std::uint8_t, N> array() {
    std::array<std::uint8_t, N> out{};
    for (auto& b : out) b = u8();
    return out;
  }
  std::vector<std::uint8_t> rest() {
    std::vector<std::uint8_t> out(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), bytes_.end());
    pos_ = bytes_.size();
    return out;
  }
  // Advances pos_ only when the string decodes.
  std::variant<std::string, MocapDecodeError> text() { return read_short_string(bytes_, pos_); }

 private:
  // Bytes are assembled least significant first: 34 12 reads as 0x1234.
  std::uint64_t le(int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(bytes_[pos_++]) << (8 * i);
    return v;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 1;
};

// kind must be 0, 1 or 2. Each landmark takes 13 bytes: three floats, then a visibility byte
// scaled to 0..1, so 255 becomes 1.0 and 128 becomes about 0.502. Length is checked per landmark,
// so a NaN in an early landmark reports Invalid even if the frame is also short.
MocapDecodeResult pose_frame(Reader& r) {
  if (!r.has(1)) return kTruncated;
  PoseFrame m;
  m.kind = r.u8();
  if (m.kind >= 3) return kInvalid;
  if (!r.has(12)) return kTruncated;
  m.index = r.i32();
  m.stamp = r.array<8>();
  for (Landmark& l : m.landmarks) {
    if (!r.has(12)) return kTruncated;
    l.x = r.f32();
    l.y = r.f32();
    l.z = r.f32();
    if (!finite({l.x, l.y, l.z})) return kInvalid;
    if (!r.has(1)) return kTruncated;
    l.visibility = static_cast<float>(r.u8()) / 255.0f;
  }
  return m;
}

// A version byte, then two short strings: the language first, then the name. The first error is
// returned.
MocapDecodeResult hello(Reader& r) {
  if (!r.has(1)) return kTruncated;
  Hello m;
  m.version = r.u8();
  for (std::string* field : {&m.language, &m.name}) {
    auto text = r.text();
    if (auto* error = std::get_if<MocapDecodeError>(&text)) return *error;
    *field = std::move(std::get<std::string>(text));
  }
  return m;
}

// The 17-byte header is an f32 (4), a u64 (8), two u16s (4) and a count byte (1). entries is sized
// from the count before any entry is read. Each entry is an id followed by its floats in pairs,
// and each pair must be finite.
MocapDecodeResult markers(Reader& r) {
  if (!r.has(17)) return kTruncated;
  Markers m;
  m.value = r.f32();
  m.time = r.u64();
  m.first = r.u16();
  m.second = r.u16();
  const std::uint8_t count = r.u8();
  m.entries.resize(count);
  for (MarkerEntry& e : m.entries) {
    if (!r.has(2)) return kTruncated;
    e.id = r.u16();
    for (std::size_t i = 0; i < e.values.size(); i += 2) {
      if (!r.has(8)) return kTruncated;
      e.values[i] = r.f32();
      e.values[i + 1] = r.f32();
      if (!finite({e.values[i], e.values[i + 1]})) return kInvalid;
    }
  }
  return m;
}

// A message of exactly 2 bytes (the type plus the on flag) is the short form with no value.
// Otherwise 6 bytes follow: on, a presence flag, and an f32. The value is checked and kept only
// when present, and it must be positive.
MocapDecodeResult lens(Reader& r) {
  Lens m;
  if (r.size() == 2) {
    m.on = r.flag();
    return m;
  }
  if (!r.has(6)) return kTruncated;
  m.on = r.flag();
  const bool present = r.flag();
  const float value = r.f32();
  if (present) {
    if (!positive(value)) return kInvalid;
    m.value = value;
  }
  return m;
}

std::optional<std::array<float, 2>> pair_if(bool present, float a, float b) {
  if (!present) return std::nullopt;
  return std::array<float, 2>{a, b};
}

// The first 20 bytes are: views 1, flag 1, focal flag and f32 5, width 2, height 2, tilt flag and
// two f32s 9. A 21-byte message, the type plus these, ends there. Any longer message must hold all
// of kCameraReportSize. The tail is an extra flag and f32, a block flag, a pair flag and six
// floats: block[0..1] is the pair and block[2..5] the values.
MocapDecodeResult camera_report(Reader& r) {
  if (!r.has(20)) return kTruncated;
  CameraReport m;
  m.views = r.u8();
  m.flag = r.flag();
  const bool has_focal = r.flag();
  const float focal = r.f32();
  m.width = r.u16();
  m.height = r.u16();
  const bool has_tilt = r.flag();
  const float tilt0 = r.f32();
  const float tilt1 = r.f32();
  if (has_focal) {
    if (!positive(focal)) return kInvalid;
    m.focal = focal;
  }
  // The tilt bytes are checked only when the tilt is present.
  if (has_tilt && !finite({tilt0, tilt1})) return kInvalid;
  m.tilt = pair_if(has_tilt, tilt0, tilt1);
  if (r.size() == 21) return m;
  if (!r.has(kCameraReportSize - 21)) return kTruncated;
  const bool has_extra = r.flag();
  const float extra = r.f32();
  const bool has_block = r.flag();
  const bool has_pair = r.flag();
  std::array<float, 6> block{};
  for (float& v : block) v = r.f32();
  if (has_extra) {
    if (!std::isfinite(extra)) return kInvalid;
    m.extra = extra;
  }
  if (has_block) {
    // The pair's bytes are checked even when the pair is absent.
    for (float v : block) {
      if (!std::isfinite(v)) return kInvalid;
    }
    m.block = ReportBlock{pair_if(has_pair, block[0], block[1]), {block[2], block[3], block[4], block[5]}};
  }
  return m;
}

// The types that need all their bytes before any check.
MocapDecodeResult fixed(std::uint8_t type, Reader& r) {
  // Only type 20 reaches the default case: types 1, 2, 7, 14 and 15 are dispatched earlier and
  // every other type from 1 to 19 has its own case.
  switch (type) {
    case 3: {
      if (!r.has(1)) return kTruncated;
      const SessionMode m{r.u8()};
      if (m.value >= 3) return kInvalid;
      return m;
    }
    case 4:
      if (!r.has(8)) return kTruncated;
      return ClockProbe{r.array<8>()};
    case 5: {
      if (!r.has(24)) return kTruncated;
      ClockAnswer m;
      m.probe = r.array<8>();
      m.received_us = r.u64();
      m.sent_us = r.u64();
      return m;
    }
    case 6: {
      if (!r.has(16)) return kTruncated;
      Counters m;
      for (auto& v : m.values) v = r.u32();
      return m;
    }
    case 8: {
      if (!r.has(1)) return kTruncated;
      const Phase m{r.u8()};
      if (m.value >= 6) return kInvalid;
      return m;
    }
    case 9: {
      if (!r.has(12)) return kTruncated;
      Blob m;
      m.value = r.f32();
      m.time = r.u64();
      // Everything after the 12 fixed bytes is kept raw, possibly empty.
      m.data = r.rest();
      return m;
    }
    case 10: {
      if (!r.has(5)) return kTruncated;
      CameraCommand m;
      m.number = r.u8();
      const std::uint8_t present = r.u8();
      // The three bytes are read before the flag is checked, so they must be present even when
      // unused.
      const auto values = r.array<3>();
      if (present > 1) return kInvalid;
      if (present == 1) m.values = values;
      return m;
    }
    case 11: {
      if (!r.has(6)) return kTruncated;
      ControllerOffer m;
      m.first = r.u32();
      m.second = r.u16();
      return m;
    }
    case 12: {
      if (!r.has(8)) return kTruncated;
      Link m;
      m.first = r.u32();
      m.second = r.u16();
      m.third = r.u16();
      // The ninth byte is optional; without it last is 1.
      m.last = r.has(1) ? r.u8() : 1;
      return m;
    }
    case 13: {
      if (!r.has(2)) return kTruncated;
      ControllerState m;
      m.device = r.u8();
      m.state = r.u8();
      if (m.state >= 4) return kInvalid;
      return m;
    }
    case 16: {
      if (!r.has(1)) return kTruncated;
      const std::uint8_t value = r.u8();
      if (value > 1) return kInvalid;
      return Switch{value == 1};
    }
    case 17: {
      if (!r.has(1)) return kTruncated;
      const GuideStep m{r.u8()};
      if (m.step >= 10) return kInvalid;
      return m;
    }
    case 18:
      if (!r.has(1)) return kTruncated;
      // Any byte is accepted.
      return Notice{r.u8()};
    case 19: {
      if (!r.has(2)) return kTruncated;
      Choice m;
      m.value = r.u8();
      m.flag = r.flag();
      return m;
    }
    default:
      return Bye{};
  }
}

}  // namespace

// Reads one length byte, then that many bytes, which must be strict UTF-8. A length of 0 gives an
// empty string. pos moves past both only on success, so on an error it is unchanged. The pos <
// size test comes first so the subtraction that follows cannot underflow.
std::variant<std::string, MocapDecodeError> read_short_string(std::span<const std::uint8_t> bytes,
                                                              std::size_t& pos) {
  if (pos >= bytes.size()) return kTruncated;
  const std::size_t length = bytes[pos];
  if (bytes.size() - pos - 1 < length) return kTruncated;
  const auto text = bytes.subspan(pos + 1, length);
  if (!valid_utf8(text)) return kInvalid;
  pos += 1 + length;
  return std::string(text.begin(), text.end());
}

MocapDecodeResult decode_mocap_message(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return MocapDecodeError{MocapDecodeErrorKind::Empty};
  const std::uint8_t type = bytes[0];
  // The error carries the offending type byte.
  if (type == 0 || type > 20) return MocapDecodeError{MocapDecodeErrorKind::UnknownType, type};
  Reader r(bytes);
  switch (type) {
    case 1: return pose_frame(r);
    case 2: return hello(r);
    case 7: return markers(r);
    case 14: return lens(r);
    case 15: return camera_report(r);
    default: return fixed(type, r);
  }
}

}  // namespace tarnu::mocap
