#include <array>

#include <fmt/format.h>

#include "attack.h"
#include "vexa_phone/initial_flood.h"

namespace hostile {
namespace {

std::vector<vexa_remote_net::SocketAddress> prefix_addresses(unsigned group, unsigned count) {
  std::vector<vexa_remote_net::SocketAddress> out;
  for (unsigned n = 1; n <= count; ++n) out.push_back(prefix_address(group, n));
  return out;
}

}  // namespace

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

std::span<const PairingAttackEntry> pairing_attacks() {
  // The attackers are group 1 of the /64 (prefix_address), or IPv4 addresses from 127.2.0.1.
  static const std::array<PairingAttackEntry, 5> all{{
      // More addresses than the unpaired connections the host keeps.
      {"ask-200", false,
       [] { return make_pairing_asks(vexa_phone::loopback_sources(200), Asking::Again, "addresses of their own"); }},
      // More waiting requests than the page keeps.
      {"wait-40", false,
       [] { return make_pairing_asks(vexa_phone::loopback_sources(40), Asking::Again, "addresses of their own"); }},
      {"prefix-churn", true, [] { return make_prefix_churn(prefix_addresses(1, 5), 40); }},
      {"prefix-oneshot", true,
       [] { return make_pairing_asks(prefix_addresses(1, 80), Asking::OnceClose, "addresses of one /64"); }},
      // The same, but each stays for its answer, so that its code goes on show before it leaves.
      {"prefix-oneshot-shown", true,
       [] { return make_pairing_asks(prefix_addresses(1, 80), Asking::OnceAnswer, "addresses of one /64"); }},
  }};
  return all;
}

vexa_remote_net::SocketAddress prefix_address(unsigned group, unsigned n) {
  return *vexa_remote_net::SocketAddress::parse(fmt::format("fd00:1::{:x}:0:{:x}", group, n), 0);
}

}  // namespace hostile
