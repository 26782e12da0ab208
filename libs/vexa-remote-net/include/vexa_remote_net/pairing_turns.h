#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>

#include "vexa_remote_net/address_quota.h"
#include "vexa_remote_net/socket_address.h"

// Whose pairing code is on the page. The page shows one code at a time, so only the phone whose
// code it is may be asked to type it: a code shown for one phone and typed on another would spend
// the typist's guess, and a proof against a code nobody can see is only a guess. Another phone's
// request waits its turn: at most one per address, kWaitingPerPrefix per IPv6 /64 and kMaxWaiting
// in all. A newcomer past those takes the place of the oldest waiting request of whoever holds the
// most (its own address's, when that is full), so that requests kept waiting shut nobody out; the
// request whose place is taken is told so.
// Thread: the host's runtime thread.
namespace vexa_remote_net {

class PairingTurns {
 public:
  static constexpr std::size_t kMaxWaiting = 32;
  static constexpr std::size_t kWaitingPerPrefix = 4;

  enum class Place {
    Shown,    // its code is the one on show
    Waiting,  // its turn comes later
  };

  struct Turn {
    // Its code may go on show now: true when it did. False passes the turn on (it may not show a
    // code any more), and the request is no longer waiting.
    std::function<bool()> on_turn;
    // A newcomer took its place: it no longer waits.
    std::function<void()> on_evicted;
  };

  // A pairing's request from `peer`; a repeated one keeps its place. Another request's `on_evicted`
  // may run before this returns.
  Place ask(std::uint64_t pairing, const SocketAddress& peer, Turn turn);
  // The pairing ended, or gave up its place: when its code was on show, the waiting ones are
  // offered the show in order (their `on_turn` runs before this returns) until one takes it.
  void leave(std::uint64_t pairing);

  [[nodiscard]] std::optional<std::uint64_t> on_show() const { return on_show_; }
  [[nodiscard]] std::size_t waiting() const { return waiting_.size(); }

 private:
  struct Waiting {
    std::uint64_t pairing;
    Turn turn;
    AddressQuota::Ticket place;
  };

  AddressQuota places_{{.per_address = 1, .per_prefix = kWaitingPerPrefix, .total = kMaxWaiting}};
  std::optional<std::uint64_t> on_show_;
  std::list<Waiting> waiting_;  // oldest first; declared after `places_`, whose tickets it holds
};

}  // namespace vexa_remote_net
