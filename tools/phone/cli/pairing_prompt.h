#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "vexa_phone/session_client.h"
#include "vexa_remote_net/identity.h"

namespace vexa_phone::cli {

// Pairs when the PC does not know this phone, with `code` (the digits given with --code), else
// with codes typed on standard input; false, said on standard error, when it did not. A person
// typing codes hears what the PC made of each wrong one.
asio::awaitable<bool> pair(PhoneControl& control, const std::optional<std::string>& code,
                           const vexa_remote_net::HostIdentity& identity);

}  // namespace vexa_phone::cli
