/*
 * Serializes the control messages between phone and host. PhoneMessage and HostMessage are
 * variants, and each alternative has a put/get pair that writes or reads its fields in wire order.
 * write sends a message through write_variant, which puts the alternative index first. encode_*
 * returns that body alone, frame_* puts a 4-byte little-endian length in front of it, and decode_*
 * reads one body back into a variant or a WireError. Enumerations sent as variant indices are
 * checked against their count constants on read, and lists carry their length before their items.
 * peer_platform reads the system part of a phone's platform string.
 */
#include "vexa_remote/wire_control.h"

#include "wire_variant.h"

namespace vexa_remote::wire {
namespace {

namespace pm = phone_message;
namespace hm = host_message;

// Field order below is the wire order; each pair of functions must mirror each other.

void put(Writer& w, const DisplayPlacement& p) {
  w.u32(p.display);
  w.f32(p.x);
  w.f32(p.y);
  w.f32(p.width);
  w.f32(p.height);
}
void get(Reader& r, DisplayPlacement& p) {
  p.display = r.u32();
  p.x = r.f32();
  p.y = r.f32();
  p.width = r.f32();
  p.height = r.f32();
}

void put(Writer& w, const DisplayRecord& d) {
  // kind goes out as a single byte. x and y are the signed fields, read back through i32, which
  // zigzag-decodes them.
  w.u32(d.id);
  w.text(d.name);
  w.u32(d.width);
  w.u32(d.height);
  w.u16(d.refresh_hz);
  w.u8(static_cast<std::uint8_t>(d.kind));
  w.boolean(d.primary);
  w.i32(d.x);
  w.i32(d.y);
  w.u32(d.logical_width);
  w.u32(d.logical_height);
}
void get(Reader& r, DisplayRecord& d) {
  d.id = r.u32();
  d.name = r.text();
  d.width = r.u32();
  d.height = r.u32();
  d.refresh_hz = r.u16();
  d.kind = static_cast<DisplayKind>(r.u8());
  d.primary = r.boolean();
  d.x = r.i32();
  d.y = r.i32();
  d.logical_width = r.u32();
  d.logical_height = r.u32();
}

void put(Writer& w, const Resolution& m) {
  w.u32(m.width);
  w.u32(m.height);
}
void get(Reader& r, Resolution& m) {
  m.width = r.u32();
  m.height = r.u32();
}

// Writes the element count, then each element through the put overload for T; get_list mirrors
// this through Reader::list.
template <class T>
void put_list(Writer& w, const std::vector<T>& items) {
  w.length(items.size());
  for (const T& item : items) put(w, item);
}
template <class T>
std::vector<T> get_list(Reader& r) {
  return r.list<T>([](Reader& reader, T& item) { get(reader, item); });
}

// ---- PhoneMessage ----

void put(Writer& w, const pm::Hello& m) {
  w.u16(m.version);
  w.text(m.platform);
  w.text(m.name);
  w.length(m.codecs.size());
  // Each codec is written as a variant index, and get rejects any index not below kCodecCount as
  // OutOfRange.
  for (Codec codec : m.codecs) w.variant(static_cast<std::uint32_t>(codec));
  w.u16(m.hello_a);
  w.u16(m.hello_b);
  w.u8(m.hello_c);
  w.boolean(m.local_pointer);
}
void get(Reader& r, pm::Hello& m) {
  m.version = r.u16();
  m.platform = r.text();
  m.name = r.text();
  m.codecs = r.list<Codec>([](Reader& reader, Codec& codec) { codec = static_cast<Codec>(reader.variant(kCodecCount)); });
  m.hello_a = r.u16();
  m.hello_b = r.u16();
  m.hello_c = r.u8();
  m.local_pointer = r.boolean();
}
// Alternatives with no fields still need an empty pair, because kPut and kGet call put/get for
// every alternative. For these, only the variant index reaches the wire.
void put(Writer& /*w*/, const pm::PairRequest& /*m*/) {}
void get(Reader& /*r*/, pm::PairRequest& /*m*/) {}
// The SPAKE2 message is a length-prefixed byte list, while the confirmation MAC is written as
// exactly 32 bytes with no length.
void put(Writer& w, const pm::PairSpake& m) { w.byte_list(m.message); }
void get(Reader& r, pm::PairSpake& m) { m.message = r.byte_list(); }
void put(Writer& w, const pm::PairConfirm& m) { w.fixed(m.mac); }
void get(Reader& r, pm::PairConfirm& m) { m.mac = r.fixed<32>(); }
void put(Writer& w, const pm::OpenStream& m) {
  w.u32(m.display);
  w.u16(m.width);
  w.u16(m.height);
  w.u8(m.fps);
}
void get(Reader& r, pm::OpenStream& m) {
  m.display = r.u32();
  m.width = r.u16();
  m.height = r.u16();
  m.fps = r.u8();
}
void put(Writer& w, const pm::CloseStream& m) { w.u32(m.display); }
void get(Reader& r, pm::CloseStream& m) { m.display = r.u32(); }
void put(Writer& w, const pm::StreamMode& m) {
  w.u32(m.display);
  // The view mode is a variant index, checked against kViewModeCount on read.
  w.variant(static_cast<std::uint32_t>(m.mode));
}
void get(Reader& r, pm::StreamMode& m) {
  m.display = r.u32();
  m.mode = static_cast<ViewMode>(r.variant(kViewModeCount));
}
void put(Writer& w, const pm::FrameAck& m) {
  w.u32(m.display);
  w.u32(m.frame);
}
void get(Reader& r, pm::FrameAck& m) {
  m.display = r.u32();
  m.frame = r.u32();
}
void put(Writer& w, const pm::StreamRequest& m) { w.u32(m.display); }
void get(Reader& r, pm::StreamRequest& m) { m.display = r.u32(); }
void put(Writer& w, const pm::Clipboard& m) { w.text(m.text); }
void get(Reader& r, pm::Clipboard& m) { m.text = r.text(); }
void put(Writer& w, const pm::AddMonitor& m) {
  w.u16(m.width);
  w.u16(m.height);
  w.u8(m.refresh);
}
void get(Reader& r, pm::AddMonitor& m) {
  m.width = r.u16();
  m.height = r.u16();
  m.refresh = r.u8();
}
void put(Writer& w, const pm::RemoveMonitor& m) { w.u32(m.display); }
void get(Reader& r, pm::RemoveMonitor& m) { m.display = r.u32(); }
void put(Writer& w, const pm::Ping& m) { w.u64(m.value); }
void get(Reader& r, pm::Ping& m) { m.value = r.u64(); }
void put(Writer& /*w*/, const pm::End& /*m*/) {}
void get(Reader& /*r*/, pm::End& /*m*/) {}
void put(Writer& w, const pm::AudioRequest& m) {
  w.length(m.codecs.size());
  // Same layout as Hello's codec list: the count, then one variant index per audio codec, each
  // checked against kAudioCodecCount.
  for (AudioCodec codec : m.codecs) w.variant(static_cast<std::uint32_t>(codec));
}
void get(Reader& r, pm::AudioRequest& m) {
  m.codecs = r.list<AudioCodec>(
      [](Reader& reader, AudioCodec& codec) { codec = static_cast<AudioCodec>(reader.variant(kAudioCodecCount)); });
}
void put(Writer& w, const pm::SetResolution& m) {
  w.u32(m.display);
  w.u32(m.width);
  w.u32(m.height);
}
void get(Reader& r, pm::SetResolution& m) {
  m.display = r.u32();
  m.width = r.u32();
  m.height = r.u32();
}
// Placements form a counted list, and each entry is a display id plus four floats.
void put(Writer& w, const pm::Arrange& m) { put_list(w, m.placements); }
void get(Reader& r, pm::Arrange& m) { m.placements = get_list<DisplayPlacement>(r); }
void put(Writer& w, const pm::Start& m) { w.u8(m.monitor_limit); }
void get(Reader& r, pm::Start& m) { m.monitor_limit = r.u8(); }
void put(Writer& w, const pm::PcvrStart& m) { w.text(m.client_name); }
void get(Reader& r, pm::PcvrStart& m) { m.client_name = r.text(); }
void put(Writer& /*w*/, const pm::MocapStart& /*m*/) {}
void get(Reader& /*r*/, pm::MocapStart& /*m*/) {}
void put(Writer& w, const pm::MocapData& m) { w.byte_list(m.data); }
void get(Reader& r, pm::MocapData& m) { m.data = r.byte_list(); }

// ---- HostMessage ----

void put(Writer& w, const hm::Hello& m) {
  w.u16(m.version);
  w.text(m.name);
  w.u8(static_cast<std::uint8_t>(m.os));
  w.boolean(m.paired);
  w.length(m.addrs.size());
  // Each address is its own length-prefixed text, after the address count.
  for (const std::string& addr : m.addrs) w.text(addr);
  w.boolean(m.virtual_displays);
}
void get(Reader& r, hm::Hello& m) {
  m.version = r.u16();
  m.name = r.text();
  // The OS byte is range-checked before the cast. After a fault, the remaining reads return zeros
  // and decode_host_message reports the error.
  const std::uint8_t os = r.u8();
  if (os >= kOsCount) r.fail(DecodeFault::OutOfRange);
  m.os = static_cast<Os>(os);
  m.paired = r.boolean();
  m.addrs = r.list<std::string>([](Reader& reader, std::string& addr) { addr = reader.text(); });
  m.virtual_displays = r.boolean();
}
void put(Writer& /*w*/, const hm::PairPrompt& /*m*/) {}
void get(Reader& /*r*/, hm::PairPrompt& /*m*/) {}
void put(Writer& w, const hm::PairSpake& m) { w.byte_list(m.message); }
void get(Reader& r, hm::PairSpake& m) { m.message = r.byte_list(); }
void put(Writer& w, const hm::PairConfirm& m) { w.fixed(m.mac); }
void get(Reader& r, hm::PairConfirm& m) { m.mac = r.fixed<32>(); }
void put(Writer& w, const hm::PairFailed& m) { w.u8(static_cast<std::uint8_t>(m.reason)); }
void get(Reader& r, hm::PairFailed& m) { m.reason = static_cast<PairFailReason>(r.u8()); }
void put(Writer& w, const hm::Displays& m) {
  put_list(w, m.displays);
  // room comes after the whole display list, so it is read only once every record has been read.
  w.boolean(m.room);
}
void get(Reader& r, hm::Displays& m) {
  m.displays = get_list<DisplayRecord>(r);
  m.room = r.boolean();
}
void put(Writer& w, const hm::PointerShape& m) {
  w.u32(m.id);
  // before_pixels and after_pixels have no count on the wire. Each side walks the member's
  // existing elements, so both sides must agree on its size. pixels, between them, is
  // length-prefixed.
  for (std::uint16_t value : m.before_pixels) w.u16(value);
  w.byte_list(m.pixels);
  for (std::uint16_t value : m.after_pixels) w.u16(value);
}
void get(Reader& r, hm::PointerShape& m) {
  m.id = r.u32();
  for (std::uint16_t& value : m.before_pixels) value = r.u16();
  m.pixels = r.byte_list();
  for (std::uint16_t& value : m.after_pixels) value = r.u16();
}
void put(Writer& w, const hm::PointerShapeId& m) { w.u32(m.id); }
void get(Reader& r, hm::PointerShapeId& m) { m.id = r.u32(); }
void put(Writer& w, const hm::Clipboard& m) { w.text(m.text); }
void get(Reader& r, hm::Clipboard& m) { m.text = r.text(); }
void put(Writer& w, const hm::Pong& m) { w.u64(m.value); }
void get(Reader& r, hm::Pong& m) { m.value = r.u64(); }
void put(Writer& w, const hm::Refuse& m) { w.u8(static_cast<std::uint8_t>(m.reason)); }
void get(Reader& r, hm::Refuse& m) { m.reason = static_cast<EndReason>(r.u8()); }
void put(Writer& w, const hm::AudioFormat& m) {
  w.variant(static_cast<std::uint32_t>(m.codec));
  w.u32(m.rate);
  w.u8(m.channels);
  w.u16(m.frame_samples);
}
void get(Reader& r, hm::AudioFormat& m) {
  m.codec = static_cast<AudioCodec>(r.variant(kAudioCodecCount));
  m.rate = r.u32();
  m.channels = r.u8();
  m.frame_samples = r.u16();
}
void put(Writer& /*w*/, const hm::AudioStopped& /*m*/) {}
void get(Reader& /*r*/, hm::AudioStopped& /*m*/) {}
void put(Writer& w, const hm::StreamFailed& m) { w.u32(m.display); }
void get(Reader& r, hm::StreamFailed& m) { m.display = r.u32(); }
void put(Writer& w, const hm::Resolutions& m) {
  w.u32(m.display);
  put_list(w, m.modes);
}
void get(Reader& r, hm::Resolutions& m) {
  m.display = r.u32();
  m.modes = get_list<Resolution>(r);
}
void put(Writer& w, const hm::MocapData& m) { w.byte_list(m.data); }
void get(Reader& r, hm::MocapData& m) { m.data = r.byte_list(); }

// Generic lambdas that pick the put or get overload by the alternative's type. A variant
// alternative with no overload here fails to compile.
constexpr auto kPut = [](Writer& w, const auto& alternative) { put(w, alternative); };
constexpr auto kGet = [](Reader& r, auto& alternative) { get(r, alternative); };

}  // namespace

void write(Writer& writer, const PhoneMessage& message) { detail::write_variant(writer, message, kPut); }
void write(Writer& writer, const HostMessage& message) { detail::write_variant(writer, message, kPut); }

std::vector<std::uint8_t> encode_phone_message(const PhoneMessage& message) {
  // The writer reserves kSmallMessage bytes up front; a larger message still grows the buffer.
  Writer writer = detail::small_writer();
  write(writer, message);
  return std::move(writer).take();
}

std::vector<std::uint8_t> encode_host_message(const HostMessage& message) {
  Writer writer = detail::small_writer();
  write(writer, message);
  return std::move(writer).take();
}

std::vector<std::uint8_t> frame_phone_message(const PhoneMessage& message) {
  // Same body as encode_phone_message, behind the 4-byte length that build_frame writes over its
  // reserved prefix. For a PairRequest the body is only the variant index, so the length counts
  // just those bytes.
  return detail::build_frame(detail::kSmallMessage, [&](Writer& writer) { write(writer, message); });
}

std::vector<std::uint8_t> frame_host_message(const HostMessage& message) {
  return detail::build_frame(detail::kSmallMessage, [&](Writer& writer) { write(writer, message); });
}

std::expected<PhoneMessage, WireError> decode_phone_message(std::span<const std::uint8_t> bytes) {
  // Returns WireError::unreadable when the index is unknown, a field runs past the end, or a text
  // is not valid UTF-8.
  return detail::decode_with<PhoneMessage>(bytes, [](Reader& r) { return detail::read_variant<PhoneMessage>(r, kGet); });
}

std::expected<HostMessage, WireError> decode_host_message(std::span<const std::uint8_t> bytes) {
  return detail::decode_with<HostMessage>(bytes, [](Reader& r) { return detail::read_variant<HostMessage>(r, kGet); });
}

PhoneOs peer_platform(std::string_view platform) {
  // Only the part before the first slash is compared. "android/x" gives Android, while "android"
  // alone or an unknown system gives None.
  const std::size_t slash = platform.find('/');
  if (slash == std::string_view::npos) return PhoneOs::None;
  const std::string_view system = platform.substr(0, slash);
  if (system == "android") return PhoneOs::Android;
  if (system == "ios") return PhoneOs::Ios;
  return PhoneOs::None;
}

}  // namespace vexa_remote::wire
