#include "attack.h"

#include <array>

namespace hostile {

std::span<const AttackEntry> attacks() {
  static const std::array<AttackEntry, 8> all{{
      {"flood", [](const Options& o) { return make_initial_flood(o, false); }},
      {"flood-many", [](const Options& o) { return make_initial_flood(o, true); }},
      {"hold-hello", [](const Options& o) { return make_unpaired_hold(o, false); }},
      {"hold-fill", [](const Options& o) { return make_unpaired_hold(o, true); }},
      // 16 addresses hold every unpaired place (4 each) and take it again when closed.
      {"hold-16", [](Options o) {
         o.hold_connections = 64;
         o.hold_sources = 16;
         return make_unpaired_hold(o, false, true);
       }},
      {"stall-64", [](const Options& o) { return make_stalled_handshakes(o); }},
      {"churn", [](const Options& o) { return make_handshake_churn(o); }},
      {"guesses", [](const Options& o) { return make_guesses(o); }},
  }};
  return all;
}

}  // namespace hostile
