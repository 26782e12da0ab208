/*
 * Settles a page reply at most once under its lock, and words the error for an unknown command.
 */
#include "webshell/app.h"

#include <fmt/format.h>

namespace webshell {

bool Reply::settled() const {
  std::lock_guard lock(mutex_);
  return settled_;
}

void Reply::settle(bool ok, std::string json_text) {
  {
    std::lock_guard lock(mutex_);
    // Only the first ok or error call gets past here; deliver then runs outside the lock.
    if (settled_) return;
    settled_ = true;
  }
  deliver(ok, std::move(json_text));
}

std::string command_not_found(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

}  // namespace webshell
