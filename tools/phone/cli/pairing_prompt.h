#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "vexa_phone/session_client.h"
#include "vexa_remote_net/identity.h"

namespace vexa_phone::cli {

// Pairs when the PC does not know this phone, with `code` (the digits given with --code), else
// with codes typed on standard input; false, said on standard error, when it did not. Each wrong
// code is answered with the tries the code on show has left, a given code as a typed one.
asio::awaitable<bool> pair(PhoneControl& control, const std::optional<std::string>& code,
                           const vexa_remote_net::HostIdentity& identity);

}  // namespace vexa_phone::cli
