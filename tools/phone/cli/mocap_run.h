#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "vexa_phone/phone_transport.h"
#include "vexa_remote_net/identity.h"

namespace vexa_phone::cli {

// What --mocap was asked: the phone's name, the pairing code (none: typed) and the clock pings.
struct MocapAsked {
  std::string name;
  std::optional<std::string> code;
  int pings = 0;
};

// Hello, pairing when needed, MocapStart, the PC's first three messages, the pings, End; each
// printed. The exit status.
asio::awaitable<int> run_mocap(PhoneTransport& phone, const MocapAsked& asked,
                               const vexa_remote_net::HostIdentity& identity);

}  // namespace vexa_phone::cli
