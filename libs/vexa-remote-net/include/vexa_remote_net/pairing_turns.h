#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

// Whose pairing code is on the page. The page shows one code at a time, so only the phone whose
// code it is may be asked to type it: a code shown for one phone and typed on another would spend
// the typist's guess, and a proof against a code nobody can see is only a guess. Another phone's
// request waits its turn; when the page can keep no more, the request is refused at once.
// Thread: the host's runtime thread.
namespace vexa_remote_net {

class PairingTurns {
 public:
  static constexpr std::size_t kMaxWaiting = 32;

  enum class Place {
    Shown,    // its code is the one on show
    Waiting,  // `on_turn` runs when its code goes on show
    Full,     // nobody more can wait: refused
  };

  // A pairing's request; a repeated one keeps its place.
  Place ask(std::uint64_t pairing, std::function<void()> on_turn);
  // The pairing ended: its place is freed, and when its code was on show the next waiting one's
  // goes on show (its `on_turn` runs before this returns).
  void leave(std::uint64_t pairing);

  [[nodiscard]] std::optional<std::uint64_t> on_show() const { return on_show_; }
  [[nodiscard]] std::size_t waiting() const { return waiting_.size(); }

 private:
  std::optional<std::uint64_t> on_show_;
  std::deque<std::pair<std::uint64_t, std::function<void()>>> waiting_;  // oldest first
};

}  // namespace vexa_remote_net
