#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "vexa/base/result.h"
#include "vexa_phone/phone_transport.h"
#include "vexa_remote/wire_media.h"
#include "vexa_remote_net/quic_stream.h"

// The phone's input side in a desktop session: its input stream of pointer, wheel, key and text
// events, and pointer moves as datagrams.
namespace vexa_phone {

// Thread: the runtime that owns the connection.
class PhoneInput {
 public:
  // Opens the phone's input stream (its first unidirectional stream).
  [[nodiscard]] static vexa::Result<std::unique_ptr<PhoneInput>> open(PhoneTransport& phone);

  // One event as one frame on the input stream.
  asio::awaitable<vexa::Status> send(const vexa_remote::wire::InputEvent& event);
  // Raw bytes on the input stream (tests: frames the host must skip).
  asio::awaitable<vexa::Status> send_raw(std::span<const std::uint8_t> bytes);
  // Ends the input stream: the host then lets go of every held key and button.
  [[nodiscard]] vexa::Status finish();
  // Completes once the PC has acknowledged every byte of the stream; true when it did.
  asio::awaitable<bool> acknowledged();

  // A pointer move as a datagram with the next sequence number (or `seq` when given).
  vexa::Status move(std::uint32_t display, float x, float y);
  vexa::Status move_with(std::uint32_t seq, std::uint32_t display, float x, float y);

 private:
  PhoneInput(PhoneTransport& phone, std::int64_t stream);

  PhoneTransport& phone_;
  vexa_remote_net::QuicSendStream out_;
  std::uint32_t seq_ = 0;
};

}  // namespace vexa_phone
