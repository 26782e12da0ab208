/*
 * Encodes each mocap message as its type byte followed by little-endian fields, in the layouts
 * mocap_decode reads. Each encode overload fills a Writer, and encode_mocap_message picks the
 * overload with std::visit over MocapMessage. Optional values are written as a flag plus a
 * zero-filled slot, so the length does not depend on presence. Strings are cut to at most 255
 * bytes at a UTF-8 boundary, and markers beyond kMaxMarkerEntries are dropped.
 */
#include <algorithm>
#include <bit>
#include <cmath>

#include "tarnu/mocap.h"
#include "tarnu/saturating_cast.h"

namespace tarnu::mocap {
namespace {

class Writer {
 public:
  // size only reserves capacity; the type byte always comes first.
  explicit Writer(std::uint8_t type, std::size_t size) {
    out_.reserve(size);
    out_.push_back(type);
  }

  void u8(std::uint8_t v) { out_.push_back(v); }
  void flag(bool v) { out_.push_back(v ? 1 : 0); }
  void u16(std::uint16_t v) { le(v, 2); }
  void u32(std::uint32_t v) { le(v, 4); }
  void i32(std::int32_t v) { le(static_cast<std::uint32_t>(v), 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void f32(float v) { le(std::bit_cast<std::uint32_t>(v), 4); }
  void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void text(std::string_view t) { write_short_string(out_, t); }

  // Moves the buffer out, so each Writer yields one message.
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  // Low byte first: 0x1234 is written as 34 12.
  void le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  std::vector<std::uint8_t> out_;
};

std::vector<std::uint8_t> encode(const PoseFrame& m) {
  Writer w(1, kPoseFrameSize);
  w.u8(m.kind);
  w.i32(m.index);
  w.bytes(m.stamp);
  for (const Landmark& l : m.landmarks) {
    w.f32(l.x);
    w.f32(l.y);
    w.f32(l.z);
    w.u8(visibility_byte(l.visibility));
  }
  return w.take();
}

std::vector<std::uint8_t> encode(const Hello& m) {
  // The reserve is the type, version and two length bytes (4), plus at most 255 bytes for each
  // string.
  Writer w(2, 4 + std::min<std::size_t>(m.language.size(), 255) + std::min<std::size_t>(m.name.size(), 255));
  w.u8(m.version);
  w.text(m.language);
  w.text(m.name);
  return w.take();
}

std::vector<std::uint8_t> encode(const SessionMode& m) {
  Writer w(3, 2);
  w.u8(m.value);
  return w.take();
}

std::vector<std::uint8_t> encode(const ClockProbe& m) {
  Writer w(4, 9);
  w.bytes(m.probe);
  return w.take();
}

std::vector<std::uint8_t> encode(const ClockAnswer& m) {
  Writer w(5, 25);
  w.bytes(m.probe);
  w.u64(m.received_us);
  w.u64(m.sent_us);
  return w.take();
}

std::vector<std::uint8_t> encode(const Counters& m) {
  Writer w(6, 17);
  for (std::uint32_t v : m.values) w.u32(v);
  return w.take();
}

std::vector<std::uint8_t> encode(const Markers& m) {
  // Entries beyond kMaxMarkerEntries are dropped, so the count fits its byte. The reserve assumes
  // an 18-byte header, including the type, and 34 bytes per entry.
  const std::size_t count = std::min(m.entries.size(), kMaxMarkerEntries);
  Writer w(7, 18 + 34 * count);
  w.f32(m.value);
  w.u64(m.time);
  w.u16(m.first);
  w.u16(m.second);
  w.u8(static_cast<std::uint8_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    w.u16(m.entries[i].id);
    for (float v : m.entries[i].values) w.f32(v);
  }
  return w.take();
}

std::vector<std::uint8_t> encode(const Phase& m) {
  Writer w(8, 2);
  w.u8(m.value);
  return w.take();
}

std::vector<std::uint8_t> encode(const Blob& m) {
  Writer w(9, 13 + m.data.size());
  w.f32(m.value);
  w.u64(m.time);
  w.bytes(m.data);
  return w.take();
}

std::vector<std::uint8_t> encode(const CameraCommand& m) {
  Writer w(10, 6);
  w.u8(m.number);
  w.flag(m.values.has_value());
  // When the values are absent, the flag is 0 and three zero bytes follow, so the message is
  // always 6 bytes, matching the decoder's fixed read.
  if (m.values) {
    w.bytes(*m.values);
  } else {
    w.zeros(3);
  }
  return w.take();
}

std::vector<std::uint8_t> encode(const ControllerOffer& m) {
  Writer w(11, 7);
  w.u32(m.first);
  w.u16(m.second);
  return w.take();
}

std::vector<std::uint8_t> encode(const Link& m) {
  Writer w(12, 10);
  w.u32(m.first);
  w.u16(m.second);
  w.u16(m.third);
  w.u8(m.last);
  return w.take();
}

std::vector<std::uint8_t> encode(const ControllerState& m) {
  Writer w(13, 3);
  w.u8(m.device);
  w.u8(m.state);
  return w.take();
}

// A flag, then the value or 0.0f; 5 bytes either way.
void optional_f32(Writer& w, const std::optional<float>& v) {
  w.flag(v.has_value());
  w.f32(v.value_or(0.0f));
}

void optional_pair(Writer& w, const std::optional<std::array<float, 2>>& v) {
  w.flag(v.has_value());
  const auto pair = v.value_or(std::array<float, 2>{});
  w.f32(pair[0]);
  w.f32(pair[1]);
}

std::vector<std::uint8_t> encode(const Lens& m) {
  Writer w(14, 7);
  w.flag(m.on);
  optional_f32(w, m.value);
  return w.take();
}

// The encoder always writes the long form. Without a block, zeros pad after the block flag: 27
// bytes precede them (type 1, 20 fixed, extra 5, block flag 1).
std::vector<std::uint8_t> encode(const CameraReport& m) {
  Writer w(15, kCameraReportSize);
  w.u8(m.views);
  w.flag(m.flag);
  optional_f32(w, m.focal);
  w.u16(m.width);
  w.u16(m.height);
  optional_pair(w, m.tilt);
  optional_f32(w, m.extra);
  w.flag(m.block.has_value());
  if (m.block) {
    optional_pair(w, m.block->pair);
    for (float v : m.block->values) w.f32(v);
  } else {
    w.zeros(kCameraReportSize - 27);
  }
  return w.take();
}

std::vector<std::uint8_t> encode(const Switch& m) {
  Writer w(16, 2);
  w.flag(m.on);
  return w.take();
}

std::vector<std::uint8_t> encode(const GuideStep& m) {
  Writer w(17, 2);
  w.u8(m.step);
  return w.take();
}

std::vector<std::uint8_t> encode(const Notice& m) {
  Writer w(18, 2);
  w.u8(m.value);
  return w.take();
}

std::vector<std::uint8_t> encode(const Choice& m) {
  Writer w(19, 3);
  w.u8(m.value);
  w.flag(m.flag);
  return w.take();
}

// A Bye is only its type byte.
std::vector<std::uint8_t> encode(const Bye&) { return Writer(20, 1).take(); }

}  // namespace

// NaN becomes 0, and other values are clamped to [0, 1] before scaling. std::round rounds halves
// away from zero, so 0.5 becomes 127.5, then 128. The saturating cast keeps the result within a
// byte.
std::uint8_t visibility_byte(float visibility) {
  const float clamped = std::isnan(visibility) ? 0.0f : std::clamp(visibility, 0.0f, 1.0f);
  return saturating_cast<std::uint8_t>(std::round(clamped * 255.0f));
}

// The length is capped at 255. If the cut lands on a continuation byte (10xxxxxx), n steps back
// until byte n starts a character, so the prefix stays valid UTF-8. The n < size test means a
// string that was not cut is never shortened.
void write_short_string(std::vector<std::uint8_t>& out, std::string_view text) {
  std::size_t n = std::min<std::size_t>(text.size(), 255);
  while (n > 0 && n < text.size() && (static_cast<std::uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

std::vector<std::uint8_t> encode_mocap_message(const MocapMessage& message) {
  return std::visit([](const auto& m) { return encode(m); }, message);
}

}  // namespace tarnu::mocap
