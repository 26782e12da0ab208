#include "vexa_phone/input_client.h"

// GCC 12 wrongly reports asio's coroutine frame allocation as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vexa_remote_net/framed.h"

namespace vexa_phone {

namespace wire = vexa_remote::wire;

PhoneInput::PhoneInput(PhoneTransport& phone, std::int64_t stream)
    : phone_(phone), out_(phone.shared_connection(), stream) {}

vexa::Result<std::unique_ptr<PhoneInput>> PhoneInput::open(PhoneTransport& phone) {
  const auto stream = phone.connection().open_uni_stream();
  if (!stream) return std::unexpected(stream.error());
  return std::unique_ptr<PhoneInput>(new PhoneInput(phone, *stream));
}

asio::awaitable<vexa::Status> PhoneInput::send(const wire::InputEvent& event) {
  const auto frame = wire::frame_input_event(event);
  co_return co_await vexa_remote_net::framed::write_frame(out_, frame);
}

asio::awaitable<vexa::Status> PhoneInput::send_raw(std::span<const std::uint8_t> bytes) {
  co_return co_await out_.write_all(bytes);
}

vexa::Status PhoneInput::finish() { return out_.finish(); }

asio::awaitable<bool> PhoneInput::acknowledged() { co_return co_await out_.acknowledged(); }

vexa::Status PhoneInput::move(std::uint32_t display, float x, float y) { return move_with(++seq_, display, x, y); }

vexa::Status PhoneInput::move_with(std::uint32_t seq, std::uint32_t display, float x, float y) {
  seq_ = seq;
  const auto sent = phone_.connection().send_datagram(wire::encode_pointer_datagram({seq, display, x, y}));
  if (!sent) return vexa::fail("datagram not sent ({})", static_cast<int>(sent.error()));
  return {};
}

}  // namespace vexa_phone
