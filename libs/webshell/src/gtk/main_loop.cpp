/*
 * Moves the task to the heap and schedules it as a one-shot idle source at default priority; the
 * destroy notify deletes it after its single run.
 */
#include "gtk/main_loop.h"

#include <memory>

#include <glib.h>

namespace webshell::gtk {

void post_to_main(std::function<void()> task) {
  auto* owned = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace webshell::gtk
