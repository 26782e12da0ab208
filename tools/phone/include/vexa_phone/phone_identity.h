#pragma once

#include <filesystem>

#include "vexa/base/result.h"
#include "vexa_remote_net/identity.h"

// The test phone's client certificate, kept in a folder so a later run reconnects as the same
// (known) phone. Thread-compatible.
namespace vexa_phone {

using vexa_remote_net::HostIdentity;

// Reads "phone.der" and "phone.key" from `folder`, or makes a new self-signed ECDSA P-256 pair and
// writes it there (the key owner-only).
[[nodiscard]] vexa::Result<HostIdentity> load_or_create_phone_identity(
    const std::filesystem::path& folder);

}  // namespace vexa_phone
