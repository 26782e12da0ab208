#pragma once

#include <optional>
#include <string>

#include "vexa_remote_net/identity.h"

namespace vexa_remote_net {

// Which file of a pair that was read does not load, and the TLS library's reason.
struct IdentityDamage {
  bool certificate = false;
  bool key = false;
  std::string why;
};

// None when the pair loads as a server identity.
[[nodiscard]] std::optional<IdentityDamage> damaged_identity_part(const HostIdentity& identity);

}  // namespace vexa_remote_net
