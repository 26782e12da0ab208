// Feeds arbitrary glasses replies to the display-control decoders, and arbitrary limits and
// wishes to the set-frame builder.
//
// Checks, besides the sanitizers' own: a reply that stores nothing leaves the control as it was;
// the float list never holds more floats than the block has room for; a set frame's length field
// matches its size.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "tarnu/wire.h"

namespace {

namespace wire = tarnu::wire;

void check(bool ok) {
  if (!ok) std::abort();
}

bool same_bits(const std::optional<float>& a, const std::optional<float>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::bit_cast<std::uint32_t>(*a) == std::bit_cast<std::uint32_t>(*b);
}

bool same(const wire::ControlValue& a, const wire::ControlValue& b) {
  return a.control == b.control && same_bits(a.value, b.value) && same_bits(a.min, b.min) &&
         same_bits(a.max, b.max);
}

float take_f32(std::span<const std::uint8_t>& bytes) {
  std::uint32_t bits = 0;
  for (int i = 0; i < 4 && !bytes.empty(); ++i) {
    bits |= static_cast<std::uint32_t>(bytes[0]) << (8 * i);
    bytes = bytes.subspan(1);
  }
  return std::bit_cast<float>(bits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  if (input.size() < 2) return 0;
  const auto kind = static_cast<wire::ControlKind>(input[0] % 5);
  const auto query = static_cast<wire::QueryKind>(input[1] % 4);
  input = input.subspan(2);

  // The rest is the reply payload.
  const wire::ControlDescriptor descriptor{std::nullopt, std::nullopt, 1, 2, kind, 0};
  wire::ControlValue control{0, 0.5f, std::nullopt, 3.0f};
  const wire::ControlValue before = control;
  if (!wire::decode_control_reply(descriptor, control, query, input)) check(same(control, before));
  check(wire::decode_float_list(input).size() <= input.size() / 5);
  (void)wire::decode_level_reply(input);

  // The same bytes read as limits and a wish.
  std::span<const std::uint8_t> numbers = input;
  const float min = take_f32(numbers);
  const float max = take_f32(numbers);
  const float wanted = take_f32(numbers);
  const auto frame = wire::build_control_set(descriptor, {0, std::nullopt, min, max}, wanted, 7);
  if (frame) {
    check(frame->size() >= 10);
    const std::uint32_t length = (std::uint32_t{(*frame)[2]} << 24) | (std::uint32_t{(*frame)[3]} << 16) |
                                 (std::uint32_t{(*frame)[4]} << 8) | (*frame)[5];
    check(length == frame->size() - 6);
  }
  return 0;
}
