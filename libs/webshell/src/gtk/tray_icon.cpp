#include "gtk/tray_icon.h"

// GtkStatusIcon is deprecated in GTK 3 but is the XEmbed tray icon that reports plain button
// presses and releases, which the left-click toggle needs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace webshell::gtk {
namespace {

MouseButton button_of(guint button) {
  switch (button) {
    case GDK_BUTTON_PRIMARY: return MouseButton::Left;
    case GDK_BUTTON_MIDDLE: return MouseButton::Middle;
    default: return MouseButton::Right;
  }
}

struct ItemData {
  TrayIcon::MenuCallback* callback;
  const std::string* id;
};

}  // namespace

TrayIcon::TrayIcon(const TrayConfig& config, GdkPixbuf* image, MenuCallback on_menu,
                   ClickCallback on_click)
    : id_(config.id),
      tooltip_(config.tooltip),
      image_(image != nullptr ? take_ref(image) : nullptr),
      menu_on_left_click_(config.menu_on_left_click),
      on_menu_(std::move(on_menu)),
      on_click_(std::move(on_click)) {
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  for (const auto& item : config.menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    item_ids_.push_back(std::make_unique<std::string>(item.id));
    auto* data = new ItemData{&on_menu_, item_ids_.back().get()};
    g_signal_connect_data(
        entry, "activate",
        G_CALLBACK(+[](GtkMenuItem*, gpointer raw) {
          const auto* item_data = static_cast<const ItemData*>(raw);
          (*item_data->callback)(*item_data->id);
        }),
        data, [](gpointer raw, GClosure*) { delete static_cast<ItemData*>(raw); },
        GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry);
    items_.push_back(entry);
    gtk_widget_show(entry);
  }
  set_visible(true);
}

TrayIcon::~TrayIcon() {
  set_visible(false);
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

// A status icon's tray window exists from the icon's creation, with a resize of its own still to
// come. GTK 3 forgets that resize when the window is taken down (by hiding the icon, or naming
// it), and counts it against the next window, so that when a notification area docks that one GDK
// reports a critical error. So the icon is never hidden nor named: it is made when it is to show,
// and dropped when it is not.
void TrayIcon::set_visible(bool visible) {
  if (!visible) {
    if (icon_) g_signal_handlers_disconnect_by_data(icon_.get(), this);
    icon_.reset();
    return;
  }
  if (icon_) return;
  GtkStatusIcon* icon =
      image_ ? gtk_status_icon_new_from_pixbuf(image_.get()) : gtk_status_icon_new();
  icon_.reset(G_OBJECT(icon));
  gtk_status_icon_set_tooltip_text(icon, tooltip_.c_str());
  gtk_status_icon_set_title(icon, tooltip_.c_str());
  g_signal_connect(icon, "button-press-event", G_CALLBACK(&TrayIcon::on_button), this);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(&TrayIcon::on_button), this);
}

bool TrayIcon::visible() const { return icon_ != nullptr; }

void TrayIcon::button_for_tests(guint button, bool pressed) {
  GdkEventButton event{};
  event.type = pressed ? GDK_BUTTON_PRESS : GDK_BUTTON_RELEASE;
  event.button = button;
  on_button_event(event);
}

bool TrayIcon::choose_for_tests(std::string_view id) {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (*item_ids_[i] != id) continue;
    gtk_menu_item_activate(GTK_MENU_ITEM(items_[i]));
    return true;
  }
  return false;
}

gboolean TrayIcon::on_button(GtkWidget* /*widget*/, GdkEventButton* event, gpointer self) {
  static_cast<TrayIcon*>(self)->on_button_event(*event);
  return TRUE;
}

void TrayIcon::on_button_event(const GdkEventButton& event) {
  TrayIconEvent out;
  out.button = button_of(event.button);
  switch (event.type) {
    case GDK_BUTTON_PRESS: out.state = ButtonState::Down; break;
    case GDK_BUTTON_RELEASE: out.state = ButtonState::Up; break;
    case GDK_2BUTTON_PRESS: out.kind = TrayIconEvent::Kind::DoubleClick; break;
    default: return;
  }
  const bool menu_button = out.button == MouseButton::Right ||
                           (menu_on_left_click_ && out.button == MouseButton::Left);
  if (menu_button && out.kind == TrayIconEvent::Kind::Click && out.state == ButtonState::Up)
    gtk_menu_popup_at_pointer(GTK_MENU(menu_), nullptr);
  on_click_(out);
}

}  // namespace webshell::gtk

#pragma GCC diagnostic pop
