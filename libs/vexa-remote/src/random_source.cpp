/*
 * Fills buffers with libsodium random bytes, initialising the library first on every call, through
 * one shared static instance.
 */
#include "vexa_remote/random_source.h"

#include <sodium.h>

#include "sodium_init.h"

namespace vexa_remote {

void SystemRandom::fill(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

SystemRandom& SystemRandom::get() {
  static SystemRandom random;
  return random;
}

}  // namespace vexa_remote
