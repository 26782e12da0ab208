#include "attack.h"

#include <array>

namespace hostile {

std::span<const AttackEntry> attacks() {
  static const std::array<AttackEntry, 5> all{{
      {"flood", [](const Options& o) { return make_initial_flood(o, false); }},
      {"flood-many", [](const Options& o) { return make_initial_flood(o, true); }},
      {"hold-hello", [](const Options& o) { return make_unpaired_hold(o, false); }},
      {"hold-fill", [](const Options& o) { return make_unpaired_hold(o, true); }},
      {"guesses", [](const Options& o) { return make_guesses(o); }},
  }};
  return all;
}

}  // namespace hostile
