#pragma once

#include <functional>

namespace webshell::gtk {

// Any thread: runs `task` on the GLib main loop of the main thread later, never at once and never
// waiting for it. Tasks run in the order they were posted.
void post_to_main(std::function<void()> task);

}  // namespace webshell::gtk
