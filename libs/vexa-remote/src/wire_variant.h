#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "vexa_remote/wire_error.h"
#include "vexa_remote/wire_reader.h"
#include "vexa_remote/wire_writer.h"

// Shared by the message codecs: an enumeration on the wire is a std::variant whose alternative
// index is the variant index.
namespace vexa_remote::wire::detail {

// The variant index, then the alternative's fields through `write_fields(writer, alternative)`.
template <class Variant, class WriteFields>
void write_variant(Writer& writer, const Variant& value, WriteFields&& write_fields) {
  writer.variant(static_cast<std::uint32_t>(value.index()));
  std::visit([&](const auto& alternative) { write_fields(writer, alternative); }, value);
}

template <class Variant, std::size_t... I>
Variant make_alternative(std::size_t index, std::index_sequence<I...> /*unused*/) {
  using Make = Variant (*)();
  static constexpr Make kMakers[] = {[] { return Variant(std::in_place_index<I>); }...};
  return kMakers[index]();
}

// The variant index (unknown ones are OutOfRange), then the fields through
// `read_fields(reader, alternative&)`. None once the reader has a fault.
template <class Variant, class ReadFields>
std::optional<Variant> read_variant(Reader& reader, ReadFields&& read_fields) {
  constexpr std::size_t kCount = std::variant_size_v<Variant>;
  const std::uint32_t index = reader.variant(static_cast<std::uint32_t>(kCount));
  if (!reader.ok()) return std::nullopt;
  Variant out = make_alternative<Variant>(index, std::make_index_sequence<kCount>{});
  std::visit([&](auto& alternative) { read_fields(reader, alternative); }, out);
  if (!reader.ok()) return std::nullopt;
  return out;
}

// Decodes a whole message from the start of `bytes` with `read(reader) -> optional<T>`.
template <class T, class Read>
std::expected<T, WireError> decode_with(std::span<const std::uint8_t> bytes, Read&& read) {
  Reader reader(bytes);
  std::optional<T> out = read(reader);
  if (!reader.ok() || !out) return std::unexpected(WireError::unreadable(reader.fault().value_or(DecodeFault::OutOfRange)));
  return std::move(*out);
}

// A frame built in one buffer: 4 bytes of room, the body from `write_body(writer)`, then the body
// length written over the 4 bytes as a 32-bit little-endian value. `size_hint` is the expected body
// size, so that the buffer is allocated once in the common case.
template <class WriteBody>
std::vector<std::uint8_t> build_frame(std::size_t size_hint, WriteBody&& write_body) {
  std::vector<std::uint8_t> buffer;
  buffer.reserve(4 + size_hint);
  buffer.resize(4, 0);
  Writer writer(std::move(buffer));
  write_body(writer);
  std::vector<std::uint8_t> bytes = std::move(writer).take();
  const auto length = static_cast<std::uint32_t>(bytes.size() - 4);
  for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(length >> (8 * i));
  return bytes;
}

// Room for a typical control message or media header.
inline constexpr std::size_t kSmallMessage = 64;

// A writer whose buffer is allocated once for a typical message.
inline Writer small_writer() {
  std::vector<std::uint8_t> buffer;
  buffer.reserve(kSmallMessage);
  return Writer(std::move(buffer));
}

}  // namespace vexa_remote::wire::detail
