#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "vexa_phone/phone_transport.h"
#include "vexa_phone/session_client.h"
#include "vexa_remote/wire_control.h"

// How the test phone says that the PC ended its session or motion capture, or that the session
// stopped under it.
namespace vexa_phone::cli {

// What the PC's Refuse says, and whether the PC ended the session in order (as the person's
// Stop sharing, a newer session or the PC quitting do) rather than for a fault.
struct Ending {
  std::string text;
  bool in_order = false;
};
[[nodiscard]] Ending ending(vexa_remote::wire::EndReason reason);

// Why a session stopped under the phone (a wait found the control stream ended, or a send
// failed), as one line on standard error after `what` (the step it cut short, or nothing): the
// PC's Refuse, read when it still waits on the control stream; else a lost connection; else
// `failure`. The exit status: kEndedByPc when the PC ended the session in order, else kFailed.
asio::awaitable<int> stopped(PhoneTransport& phone, PhoneControl& control, const std::string& what,
                             const std::string& failure = "");

}  // namespace vexa_phone::cli
