// Feeds arbitrary bytes to the motion-capture decoder.
//
// Checks, besides the sanitizers' own: what decodes re-encodes to the canonical bytes of its type
// (the encoder's size, flags as 0 or 1, absent fields zero), which decode again and re-encode to
// the very same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "tarnu/mocap.h"

namespace {

namespace mocap = tarnu::mocap;

void check(bool ok) {
  if (!ok) std::abort();
}

// The size the encoder must write for a message decoded from `input_size` bytes.
std::size_t canonical_size(const mocap::MocapMessage& message, std::size_t input_size) {
  static constexpr std::size_t kFixed[21] = {0, 443, 0, 2, 9, 25, 17, 0, 2, 0, 6, 7, 10, 3, 7, 52, 2, 2, 2, 3, 1};
  if (const auto* hello = std::get_if<mocap::Hello>(&message)) return 4 + hello->language.size() + hello->name.size();
  if (const auto* markers = std::get_if<mocap::Markers>(&message)) return 18 + 34 * markers->entries.size();
  if (std::holds_alternative<mocap::Blob>(message)) return input_size;
  return kFixed[mocap::message_type(message)];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto first = mocap::decode_mocap_message(input);
  const auto* message = std::get_if<mocap::MocapMessage>(&first);
  if (message == nullptr) {
    const auto& error = std::get<mocap::MocapDecodeError>(first);
    check(error.kind != mocap::MocapDecodeErrorKind::Empty || size == 0);
    return 0;
  }
  const std::vector<std::uint8_t> canonical = mocap::encode_mocap_message(*message);
  check(!canonical.empty() && canonical[0] == input[0]);
  const auto second = mocap::decode_mocap_message(canonical);
  const auto* again = std::get_if<mocap::MocapMessage>(&second);
  check(again != nullptr);
  check(mocap::encode_mocap_message(*again) == canonical);
  check(canonical.size() == canonical_size(*message, size));
  return 0;
}
