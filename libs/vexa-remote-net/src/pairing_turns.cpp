#include "vexa_remote_net/pairing_turns.h"

#include <algorithm>

namespace vexa_remote_net {

PairingTurns::Place PairingTurns::ask(std::uint64_t pairing, std::function<void()> on_turn) {
  if (!on_show_ || *on_show_ == pairing) {
    on_show_ = pairing;
    return Place::Shown;
  }
  const auto found = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.first == pairing; });
  if (found != waiting_.end()) return Place::Waiting;
  if (waiting_.size() >= kMaxWaiting) return Place::Full;
  waiting_.emplace_back(pairing, std::move(on_turn));
  return Place::Waiting;
}

void PairingTurns::leave(std::uint64_t pairing) {
  if (on_show_ != pairing) {
    std::erase_if(waiting_, [&](const auto& w) { return w.first == pairing; });
    return;
  }
  on_show_.reset();
  if (waiting_.empty()) return;
  auto [next, on_turn] = std::move(waiting_.front());
  waiting_.pop_front();
  on_show_ = next;
  if (on_turn) on_turn();
}

}  // namespace vexa_remote_net
