/*
 * Serializes streaming traffic: input events, pointer datagrams, host datagrams and media headers.
 * The variants go through write_variant/read_variant with the local put/get pairs, while
 * PointerDatagram is a plain struct written with no index. encode_* returns a bare body, and
 * frame_input_event and encode_media_chunk add the 4-byte length prefix from build_frame. A media
 * chunk is a header followed by raw payload bytes that carry no length of their own, so decoding
 * takes everything after the header as payload.
 */
#include "vexa_remote/wire_media.h"

#include "wire_variant.h"

namespace vexa_remote::wire {
namespace {

namespace ie = input_event;
namespace hd = host_datagram;
namespace mh = media_header;

// Field order below is the wire order; each pair of functions must mirror each other.

void put(Writer& w, const Rect& rect) {
  w.u16(rect.x);
  w.u16(rect.y);
  w.u16(rect.w);
  w.u16(rect.h);
}
void get(Reader& r, Rect& rect) {
  rect.x = r.u16();
  rect.y = r.u16();
  rect.w = r.u16();
  rect.h = r.u16();
}

void put(Writer& w, const TileEntry& tile) {
  // A tile entry is its rectangle's four u16 fields followed by the tile's byte length.
  put(w, tile.rect);
  w.u32(tile.length);
}
void get(Reader& r, TileEntry& tile) {
  get(r, tile.rect);
  tile.length = r.u32();
}

template <class T>
void put_list(Writer& w, const std::vector<T>& items) {
  w.length(items.size());
  for (const T& item : items) put(w, item);
}
template <class T>
std::vector<T> get_list(Reader& r) {
  return r.list<T>([](Reader& reader, T& item) { get(reader, item); });
}

// ---- InputEvent ----

void put(Writer& w, const ie::Move& e) {
  w.u32(e.display);
  w.f32(e.x);
  w.f32(e.y);
}
void get(Reader& r, ie::Move& e) {
  e.display = r.u32();
  e.x = r.f32();
  e.y = r.f32();
}
void put(Writer& w, const ie::Button& e) {
  w.u32(e.display);
  w.f32(e.x);
  w.f32(e.y);
  // The button is a variant index, checked against kMouseButtonCount when read.
  w.variant(static_cast<std::uint32_t>(e.button));
  w.boolean(e.down);
}
void get(Reader& r, ie::Button& e) {
  e.display = r.u32();
  e.x = r.f32();
  e.y = r.f32();
  e.button = static_cast<MouseButton>(r.variant(kMouseButtonCount));
  e.down = r.boolean();
}
void put(Writer& w, const ie::Wheel& e) {
  w.u32(e.display);
  w.f32(e.x);
  w.f32(e.y);
  w.f32(e.dx);
  w.f32(e.dy);
  w.boolean(e.fine);
}
void get(Reader& r, ie::Wheel& e) {
  e.display = r.u32();
  e.x = r.f32();
  e.y = r.f32();
  e.dx = r.f32();
  e.dy = r.f32();
  e.fine = r.boolean();
}
void put(Writer& w, const ie::Key& e) {
  w.u16(e.usage);
  w.boolean(e.down);
}
void get(Reader& r, ie::Key& e) {
  e.usage = r.u16();
  e.down = r.boolean();
}
void put(Writer& w, const ie::Text& e) { w.text(e.text); }
void get(Reader& r, ie::Text& e) { e.text = r.text(); }
// ReleaseAll has no fields, so only its variant index is sent.
void put(Writer& /*w*/, const ie::ReleaseAll& /*e*/) {}
void get(Reader& /*r*/, ie::ReleaseAll& /*e*/) {}

// ---- PointerDatagram ----

void put(Writer& w, const PointerDatagram& d) {
  // No variant index comes before these fields, because write and decode_pointer_datagram call put
  // and get directly.
  w.u32(d.seq);
  w.u32(d.display);
  w.f32(d.x);
  w.f32(d.y);
}
void get(Reader& r, PointerDatagram& d) {
  d.seq = r.u32();
  d.display = r.u32();
  d.x = r.f32();
  d.y = r.f32();
}

// ---- HostDatagram ----

void put(Writer& w, const hd::Audio& d) {
  // A sequence number and a 64-bit time come before the length-prefixed audio data.
  w.u32(d.seq);
  w.u64(d.time);
  w.byte_list(d.data);
}
void get(Reader& r, hd::Audio& d) {
  d.seq = r.u32();
  d.time = r.u64();
  d.data = r.byte_list();
}
void put(Writer& w, const hd::Pointer& d) {
  w.u32(d.seq);
  w.u32(d.display);
  w.f32(d.x);
  w.f32(d.y);
  w.u32(d.ack);
}
void get(Reader& r, hd::Pointer& d) {
  d.seq = r.u32();
  d.display = r.u32();
  d.x = r.f32();
  d.y = r.f32();
  d.ack = r.u32();
}

// ---- MediaHeader ----

void put(Writer& w, const mh::StreamStart& h) {
  w.u32(h.display);
  // The codec goes out as one byte, not a variant index, so get checks it against kCodecCount
  // itself.
  w.u8(static_cast<std::uint8_t>(h.codec));
  w.u16(h.width);
  w.u16(h.height);
}
void get(Reader& r, mh::StreamStart& h) {
  h.display = r.u32();
  const std::uint8_t codec = r.u8();
  if (codec >= kCodecCount) r.fail(DecodeFault::OutOfRange);
  h.codec = static_cast<Codec>(codec);
  h.width = r.u16();
  h.height = r.u16();
}
void put(Writer& w, const mh::VideoFrame& h) {
  w.u32(h.frame);
  w.boolean(h.key);
  w.u32(h.age_us);
  put_list(w, h.dirty);
}
void get(Reader& r, mh::VideoFrame& h) {
  h.frame = r.u32();
  h.key = r.boolean();
  h.age_us = r.u32();
  // dirty is a counted list of Rect, each made of four u16 values.
  h.dirty = get_list<Rect>(r);
}
void put(Writer& w, const mh::TileBatch& h) {
  w.u32(h.frame);
  put_list(w, h.tiles);
}
void get(Reader& r, mh::TileBatch& h) {
  h.frame = r.u32();
  h.tiles = get_list<TileEntry>(r);
}

constexpr auto kPut = [](Writer& w, const auto& alternative) { put(w, alternative); };
constexpr auto kGet = [](Reader& r, auto& alternative) { get(r, alternative); };

// Shared by the three encode_* functions; overload resolution on T picks the public write.
template <class T>
std::vector<std::uint8_t> encode(const T& value) {
  Writer writer = detail::small_writer();
  write(writer, value);
  return std::move(writer).take();
}

}  // namespace

void write(Writer& writer, const InputEvent& event) { detail::write_variant(writer, event, kPut); }
void write(Writer& writer, const PointerDatagram& datagram) { put(writer, datagram); }
void write(Writer& writer, const HostDatagram& datagram) { detail::write_variant(writer, datagram, kPut); }
void write(Writer& writer, const MediaHeader& header) { detail::write_variant(writer, header, kPut); }

std::vector<std::uint8_t> encode_input_event(const InputEvent& event) { return encode(event); }
std::vector<std::uint8_t> encode_pointer_datagram(const PointerDatagram& datagram) { return encode(datagram); }
std::vector<std::uint8_t> encode_datagram(const HostDatagram& datagram) { return encode(datagram); }

std::vector<std::uint8_t> encode_media_chunk(const MediaHeader& header, std::span<const std::uint8_t> payload) {
  // Reserving kSmallMessage plus the payload size keeps typical chunks to one allocation; a
  // 1000-byte payload reserves 4 + 64 + 1000 bytes.
  return detail::build_frame(detail::kSmallMessage + payload.size(), [&](Writer& writer) {
    write(writer, header);
    // The payload is copied with no length prefix, so the frame's length field is the only bound
    // on it.
    writer.fixed(payload);
  });
}

std::vector<std::uint8_t> frame_input_event(const InputEvent& event) {
  return detail::build_frame(detail::kSmallMessage, [&](Writer& writer) { write(writer, event); });
}

std::expected<InputEvent, WireError> decode_input_event(std::span<const std::uint8_t> bytes) {
  return detail::decode_with<InputEvent>(bytes, [](Reader& r) { return detail::read_variant<InputEvent>(r, kGet); });
}

std::expected<PointerDatagram, WireError> decode_pointer_datagram(std::span<const std::uint8_t> bytes) {
  return detail::decode_with<PointerDatagram>(bytes, [](Reader& r) {
    // The lambda always returns a value; decode_with turns a reader fault into the error instead.
    PointerDatagram datagram;
    get(r, datagram);
    return std::optional<PointerDatagram>(datagram);
  });
}

std::expected<HostDatagram, WireError> decode_host_datagram(std::span<const std::uint8_t> bytes) {
  return detail::decode_with<HostDatagram>(bytes, [](Reader& r) { return detail::read_variant<HostDatagram>(r, kGet); });
}

std::expected<MediaChunk, WireError> decode_media_chunk(std::span<const std::uint8_t> body) {
  return detail::decode_with<MediaChunk>(body, [](Reader& r) -> std::optional<MediaChunk> {
    std::optional<MediaHeader> header = detail::read_variant<MediaHeader>(r, kGet);
    if (!header) return std::nullopt;
    // Every byte left after the header becomes the payload, including the case of zero bytes.
    const auto payload = r.rest();
    return MediaChunk{std::move(*header), std::vector<std::uint8_t>(payload.begin(), payload.end())};
  });
}

}  // namespace vexa_remote::wire
