#pragma once

#include <cstdint>
#include <span>

namespace vexa_remote {

// Where secrets and pairing codes draw their randomness; tests script it.
// Thread: the implementation says; `SystemRandom` is any.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's cryptographic source (libsodium's randombytes).
class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override;
  static SystemRandom& get();
};

}  // namespace vexa_remote
