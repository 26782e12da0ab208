/*
 * Keeps one pairing's code on show at a time. ask shows a caller at once if nothing is shown or it
 * is already shown; otherwise it queues the caller, and taking its place may evict another waiter,
 * whose on_evicted runs. leave drops a waiter, or for the shown one, offers the show to waiters in
 * order.
 */
#include "vexa_remote_net/pairing_turns.h"

#include <algorithm>
#include <utility>

namespace vexa_remote_net {

PairingTurns::Place PairingTurns::ask(std::uint64_t pairing, const SocketAddress& peer, Turn turn) {
  if (!on_show_ || *on_show_ == pairing) {
    on_show_ = pairing;
    return Place::Shown;
  }
  const auto same = [&](const Waiting& w) { return w.pairing == pairing; };
  // A repeated ask keeps its existing place.
  if (std::any_of(waiting_.begin(), waiting_.end(), same)) return Place::Waiting;
  // Waiting requests are never on show, so a place can always be made.
  auto taken = places_.take(peer, nullptr);
  if (taken.evicted != nullptr) {
    const auto gone = std::find_if(waiting_.begin(), waiting_.end(),
                                   [&](const Waiting& w) { return &w == taken.evicted; });
    Turn evicted = std::move(gone->turn);
    waiting_.erase(gone);
    if (evicted.on_evicted) evicted.on_evicted();
  }
  waiting_.push_back(Waiting{pairing, std::move(turn), std::move(*taken.ticket)});
  waiting_.back().place.set_holder(&waiting_.back());
  return Place::Waiting;
}

void PairingTurns::leave(std::uint64_t pairing) {
  if (on_show_ != pairing) {
    std::erase_if(waiting_, [&](const Waiting& w) { return w.pairing == pairing; });
    return;
  }
  on_show_.reset();
  while (!on_show_ && !waiting_.empty()) {
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    on_show_ = next.pairing;
    // If on_turn is missing or returns false, the next waiter is tried.
    if (!next.turn.on_turn || !next.turn.on_turn()) on_show_.reset();
  }
}

}  // namespace vexa_remote_net
