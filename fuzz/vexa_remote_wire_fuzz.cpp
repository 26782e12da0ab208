// Feeds arbitrary bytes to every phone-protocol decoder and to the frame reader.
//
// Checks, besides the sanitizers' own: whatever decodes re-encodes to bytes that decode again to
// the same bytes (compared as bytes, since floats may be NaN); the frame reader returns only whole
// bodies no longer than the cap, and always comes to an end.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "memory_stream.h"
#include "vexa_remote/wire.h"
#include "vexa_remote_net/framed.h"

namespace {

namespace wire = vexa_remote::wire;
namespace framed = vexa_remote_net::framed;
using Bytes = std::vector<std::uint8_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class Decode, class Encode>
void round_trip(std::span<const std::uint8_t> input, Decode decode, Encode encode) {
  auto decoded = decode(input);
  if (!decoded) return;
  const Bytes once = encode(*decoded);
  auto again = decode(once);
  check(again.has_value());
  check(encode(*again) == once);
}

void read_frames(std::span<const std::uint8_t> input) {
  if (input.empty()) return;
  // The first byte picks how the stream cuts its bytes into pieces.
  const std::size_t piece = 1 + input[0] % 16;
  vexa_remote_net::testing::MemoryRecvStream stream(Bytes(input.begin() + 1, input.end()), piece);
  std::size_t total = 0;
  for (;;) {
    framed::FrameResult frame = vexa_remote_net::testing::run(framed::read_frame(stream));
    if (!frame || !*frame) break;
    check((*frame)->size() <= framed::kMaxFrameLength);
    total += 4 + (*frame)->size();
    check(total == stream.consumed());
    (void)wire::decode_phone_message(**frame);
  }
  vexa_remote_net::testing::MemoryRecvStream again(Bytes(input.begin() + 1, input.end()), piece);
  for (int guard = 0;; ++guard) {
    check(guard <= static_cast<int>(input.size()));
    if (!vexa_remote_net::testing::run(framed::next_phone_message(again))) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  round_trip(
      input, [](std::span<const std::uint8_t> b) { return wire::decode_phone_message(b); },
      [](const wire::PhoneMessage& m) { return wire::encode_phone_message(m); });
  round_trip(
      input, [](std::span<const std::uint8_t> b) { return wire::decode_host_message(b); },
      [](const wire::HostMessage& m) { return wire::encode_host_message(m); });
  round_trip(
      input, [](std::span<const std::uint8_t> b) { return wire::decode_input_event(b); },
      [](const wire::InputEvent& e) { return wire::encode_input_event(e); });
  round_trip(
      input, [](std::span<const std::uint8_t> b) { return wire::decode_pointer_datagram(b); },
      [](const wire::PointerDatagram& d) { return wire::encode_pointer_datagram(d); });
  round_trip(
      input, [](std::span<const std::uint8_t> b) { return wire::decode_host_datagram(b); },
      [](const wire::HostDatagram& d) { return wire::encode_datagram(d); });
  round_trip(
      input, [](std::span<const std::uint8_t> b) { return wire::decode_media_chunk(b); },
      [](const wire::MediaChunk& c) {
        const Bytes chunk = wire::encode_media_chunk(c.header, c.payload);
        return Bytes(chunk.begin() + 4, chunk.end());
      });
  read_frames(input);
  return 0;
}
