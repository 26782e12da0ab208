#pragma once

#include <optional>
#include <variant>

#include <asio/awaitable.hpp>

#include "tarnu/mocap.h"
#include "vexa/base/result.h"
#include "vexa_phone/session_client.h"
#include "vexa_remote/wire_control.h"

// The phone's side of motion capture: a known phone's MocapStart, then motion-capture messages
// both ways in MocapData until one side ends. Thread: the runtime that owns the connection.
namespace vexa_phone {

// The link is over: the host's Refuse reason, or none when the stream ended without one.
struct MocapEnded {
  std::optional<vexa_remote::wire::EndReason> refusal;
};
using MocapIncoming = std::variant<tarnu::mocap::MocapMessage, MocapEnded>;

asio::awaitable<vexa::Status> start_mocap(PhoneControl& control);
asio::awaitable<vexa::Status> send_mocap(PhoneControl& control, const tarnu::mocap::MocapMessage& message);
// The PC's next motion-capture message; data that does not decode and other messages are skipped.
asio::awaitable<MocapIncoming> next_mocap(PhoneControl& control);
// Says End; the host then lets the link go and closes the connection.
asio::awaitable<vexa::Status> end_mocap(PhoneControl& control);

}  // namespace vexa_phone
