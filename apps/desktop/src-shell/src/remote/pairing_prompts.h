#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

// The prompts the page shows, one per connection: the oldest that still waits. The host sends a
// phone's code only when it goes on the page, after the end of the pairing shown before, so this
// list holds the one on show; it still never lets a request replace the prompt shown, and only the
// end of that connection's own pairing takes it away, so a code on show always belongs to the
// phone it names. Thread-compatible.
namespace vexaro {

class PairingPrompts {
 public:
  // Beyond this many waiting connections a request is not kept; the phone may ask again.
  static constexpr std::size_t kMaxWaiting = 32;

  struct Prompt {
    std::uint64_t connection = 0;
    std::string phone_name;
    std::string code;
  };

  // A connection's request, new or repeated (a repeat may bring a new code). True when a code not
  // shown before goes on show: the prompt shown is new, or its connection brought a new code.
  bool ask(std::uint64_t connection, std::string phone_name, std::string code);
  // The end of a connection's pairing, whatever its outcome. True when another waiting prompt
  // takes the place of the one shown.
  bool end(std::uint64_t connection);
  void clear() { waiting_.clear(); }

  // The prompt on show; null when nobody waits.
  [[nodiscard]] const Prompt* shown() const { return waiting_.empty() ? nullptr : &waiting_.front(); }

 private:
  std::deque<Prompt> waiting_;  // oldest first
};

}  // namespace vexaro
