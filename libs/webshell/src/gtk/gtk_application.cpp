/*
 * Builds the desktop application around a GtkShell and gives tests a few direct hooks into it.
 * build_application checks the identifier against GLib's application-id rules before any GTK
 * object exists, then wraps the shell in ShellApplication, whose run records that the loop has
 * started. Each test helper casts an App down to GtkShell and fails when it is some other
 * implementation before forwarding to the shell's test methods. The screen helpers read the
 * default root window directly and need no shell.
 */
#include <gtk/gtk.h>

#include "gtk/gtk_shell.h"
#include "webshell/application.h"
#include "webshell/testing_probe.h"

namespace webshell {
namespace {

// Owns the shell until its loop has run. After that, worker threads that were started by the
// setup and are never joined may still hold the handle, so the shell stays for the rest of the
// process.
class ShellApplication final : public Application {
 public:
  explicit ShellApplication(std::unique_ptr<gtk::GtkShell> shell) : shell_(std::move(shell)) {}
  ~ShellApplication() override {
    // After run the pointer is let go without deleting the shell; before run, unique_ptr destroys
    // it as usual.
    if (ran_) (void)shell_.release();
  }
  ShellApplication(const ShellApplication&) = delete;
  ShellApplication& operator=(const ShellApplication&) = delete;

  App& app() override { return *shell_; }
  int run() override {
    // Set before the loop starts, because the setup that may start worker threads runs inside
    // shell_->run().
    ran_ = true;
    return shell_->run();
  }

 private:
  std::unique_ptr<gtk::GtkShell> shell_;
  bool ran_ = false;
};

}  // namespace

vexa::Result<std::unique_ptr<Application>> build_application(Context context, Handlers handlers) {
  // An invalid identifier fails here, before GtkShell's constructor hands it to
  // gtk_application_new.
  if (!g_application_id_is_valid(context.identifier.c_str()))
    return vexa::fail("identificador de aplicación no válido: {}", context.identifier);
  return std::make_unique<ShellApplication>(
      std::make_unique<gtk::GtkShell>(std::move(context), std::move(handlers)));
}

void evaluate_for_tests(App& app, std::string_view label, std::string body,
                        std::function<void(vexa::Result<std::string>)> done) {
  // dynamic_cast yields null for any App that is not the GTK shell, and each test helper turns
  // that into a failure instead of calling through.
  auto* shell = dynamic_cast<gtk::GtkShell*>(&app);
  if (shell == nullptr) {
    done(vexa::fail("no es el shell de escritorio"));
    return;
  }
  shell->evaluate_for_tests(label, std::move(body), std::move(done));
}

vexa::Status close_window_for_tests(App& app, std::string_view label) {
  auto* shell = dynamic_cast<gtk::GtkShell*>(&app);
  if (shell == nullptr) return vexa::fail("no es el shell de escritorio");
  return shell->close_window_for_tests(label);
}

vexa::Status tray_button_for_tests(App& app, unsigned button, bool pressed) {
  auto* shell = dynamic_cast<gtk::GtkShell*>(&app);
  // A missing shell and a shell without a tray icon report the same failure.
  if (shell == nullptr || shell->tray_for_tests() == nullptr) return vexa::fail("no hay icono");
  shell->tray_for_tests()->button_for_tests(button, pressed);
  return {};
}

vexa::Status tray_menu_for_tests(App& app, std::string_view id) {
  auto* shell = dynamic_cast<gtk::GtkShell*>(&app);
  if (shell == nullptr || shell->tray_for_tests() == nullptr) return vexa::fail("no hay icono");
  // choose_for_tests returns false when no menu item has that id.
  if (!shell->tray_for_tests()->choose_for_tests(id)) return vexa::fail("no hay elemento {}", id);
  return {};
}

vexa::Status save_screen_for_tests(const std::filesystem::path& file) {
  GdkWindow* root = gdk_get_default_root_window();
  if (root == nullptr) return vexa::fail("no hay pantalla");
  // Captures the whole root window, from (0, 0) to its full width and height.
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  if (shot == nullptr) return vexa::fail("no se pudo leer la pantalla");
  // Owns the new pixbuf, so every return path after this unrefs it.
  gtk::GObjectPtr<GdkPixbuf> owned(shot);
  GError* raw_error = nullptr;
  gdk_pixbuf_save(shot, file.c_str(), "png", &raw_error, nullptr);
  gtk::GErrorPtr error(raw_error);
  if (error) return vexa::fail("{}", error->message);
  return {};
}

}  // namespace webshell

namespace webshell {

vexa::Result<std::uint32_t> screen_pixel_for_tests(int x, int y) {
  GdkWindow* root = gdk_get_default_root_window();
  if (root == nullptr) return vexa::fail("no hay pantalla");
  // A 1×1 capture at (x, y); a point off the screen gives no pixbuf and fails.
  gtk::GObjectPtr<GdkPixbuf> shot(gdk_pixbuf_get_from_window(root, x, y, 1, 1));
  if (!shot) return vexa::fail("no se pudo leer la pantalla");
  const guchar* pixel = gdk_pixbuf_read_pixels(shot.get());
  // Packs the pixbuf's red, green and blue bytes as 0xRRGGBB: bytes 0x12, 0x34, 0x56 give
  // 0x123456. Any alpha byte is ignored.
  return (std::uint32_t{pixel[0]} << 16) | (std::uint32_t{pixel[1]} << 8) | pixel[2];
}

}  // namespace webshell
