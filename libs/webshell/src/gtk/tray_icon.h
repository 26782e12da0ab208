#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "gtk/handles.h"
#include "webshell/app.h"

namespace webshell::gtk {

// The notification-area icon: an image in the system tray (XEmbed), its tooltip, and a menu
// that opens on the right button. Clicks and menu choices go to the two callbacks.
// Thread: main.
class TrayIcon {
 public:
  using MenuCallback = std::function<void(const std::string& id)>;
  using ClickCallback = std::function<void(const TrayIconEvent&)>;

  TrayIcon(const TrayConfig& config, GdkPixbuf* image, MenuCallback on_menu,
           ClickCallback on_click);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  [[nodiscard]] const std::string& id() const { return id_; }
  void set_visible(bool visible);
  [[nodiscard]] bool visible() const;

  // What a press or release of `button` on the icon does.
  void button_for_tests(guint button, bool pressed);
  // Chooses the menu item `id`; false when there is none.
  bool choose_for_tests(std::string_view id);

 private:
  static gboolean on_button(GtkWidget* widget, GdkEventButton* event, gpointer self);
  void on_button_event(const GdkEventButton& event);

  std::string id_;  // the program's name for the icon
  std::string tooltip_;
  GObjectPtr<GdkPixbuf> image_;  // none: GTK's default image
  bool menu_on_left_click_ = false;
  MenuCallback on_menu_;
  ClickCallback on_click_;
  GObjectPtr<GObject> icon_;  // the GtkStatusIcon while the icon shows, else none
  GtkWidget* menu_ = nullptr;  // sunk reference, owned
  std::vector<std::unique_ptr<std::string>> item_ids_;  // stable storage for the item signals
  std::vector<GtkWidget*> items_;                         // owned by menu_, in item_ids_ order
};

}  // namespace webshell::gtk
