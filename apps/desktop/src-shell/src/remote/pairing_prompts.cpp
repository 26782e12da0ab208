/*
 * Keeps waiting pairing prompts oldest first, one per connection; the front one is on show. ask
 * and end answer true when a code not shown before reaches the front, so the caller knows to raise
 * the page.
 */
#include "remote/pairing_prompts.h"

#include <algorithm>
#include <utility>

namespace vexaro {

bool PairingPrompts::ask(std::uint64_t connection, std::string phone_name, std::string code) {
  const auto found = std::find_if(waiting_.begin(), waiting_.end(),
                                  [&](const Prompt& prompt) { return prompt.connection == connection; });
  if (found != waiting_.end()) {
    const bool new_code = found->code != code;
    found->phone_name = std::move(phone_name);
    found->code = std::move(code);
    // A repeat reports only when it is the prompt on show and its code changed.
    return found == waiting_.begin() && new_code;
  }
  // At 32 waiting, a new connection is dropped.
  if (waiting_.size() >= kMaxWaiting) return false;
  waiting_.push_back(Prompt{connection, std::move(phone_name), std::move(code)});
  // A new prompt is on show only if nobody else waited.
  return waiting_.size() == 1;
}

bool PairingPrompts::end(std::uint64_t connection) {
  const auto found = std::find_if(waiting_.begin(), waiting_.end(),
                                  [&](const Prompt& prompt) { return prompt.connection == connection; });
  if (found == waiting_.end()) return false;
  const bool was_shown = found == waiting_.begin();
  waiting_.erase(found);
  // Ending the shown prompt puts the next one on show, if any.
  return was_shown && !waiting_.empty();
}

}  // namespace vexaro
