#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "vexa_remote/random_source.h"

namespace vexa_remote::testing {

// Hands out scripted bytes in order, then a counter pattern once the script is used up.
// Thread-compatible.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<std::uint8_t> script = {}) : script_(script.begin(), script.end()) {}

  void fill(std::span<std::uint8_t> out) override {
    for (auto& byte : out) {
      if (!script_.empty()) {
        byte = script_.front();
        script_.pop_front();
      } else {
        byte = next_++;
      }
    }
    drawn_ += out.size();
  }

  [[nodiscard]] std::size_t drawn() const { return drawn_; }

 private:
  std::deque<std::uint8_t> script_;
  std::uint8_t next_ = 1;
  std::size_t drawn_ = 0;
};

}  // namespace vexa_remote::testing
