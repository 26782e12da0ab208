#pragma once

#include <sodium.h>

#include "vexa/base/fatal.h"

namespace vexa_remote {

// libsodium must be started once before its first use; sodium_init is itself safe to repeat.
inline void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) vexa::fatal("libsodium no pudo iniciarse");
}

}  // namespace vexa_remote
