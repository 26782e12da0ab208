/*
 * Stands in for the App shell in unit tests. FakeApp answers the App calls from its own maps of
 * windows and trays, keyed by label or id, and keeps the emitted events, the exit code and a queue
 * of posted tasks, all under one mutex. Posted tasks run only when the test drains them with
 * run_posted(). Test controls change the answers, such as failing window creation or marking a
 * window minimized, and the accessors hand back copies for checking. RecordingReply keeps what a
 * Reply delivered and counts the deliveries.
 */
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "webshell/app.h"

namespace webshell {

// Recording fake of the shell for unit tests. Posted tasks wait until the test runs them with
// run_posted(), on the test's thread, which plays the event loop.
// Thread: any (internally locked).
class FakeApp final : public App {
 public:
  // One window's config, kept with the visibility, focus, minimized and size values that the App
  // window calls query or set.
  struct Window {
    WindowConfig config;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    double min_width = 0, min_height = 0;
    double width = 0, height = 0;
    int centred = 0;
  };
  // One emitted event as the test reads it back; `sender` is a thread id, so a test can check
  // which thread emitted.
  struct Event {
    std::optional<std::string> target;  // none: all windows
    std::string name;
    std::string payload;
    std::thread::id sender;
  };
  // `visible` defaults to true, so a tray counts as shown unless something sets it false.
  struct Tray {
    TrayConfig config;
    bool visible = true;
  };

  FakeApp();

  void post(std::function<void()> task) override;
  vexa::Status emit_all(std::string_view event, std::string payload_json) override;
  vexa::Status emit_to(std::string_view label, std::string_view event,
                       std::string payload_json) override;
  void request_exit(int code) override;

  vexa::Status create_window(const WindowConfig& config) override;
  bool has_window(std::string_view label) const override;
  vexa::Status show_window(std::string_view label) override;
  vexa::Status hide_window(std::string_view label) override;
  vexa::Status focus_window(std::string_view label) override;
  vexa::Result<bool> is_window_visible(std::string_view label) const override;
  vexa::Result<bool> is_window_minimized(std::string_view label) const override;
  vexa::Status set_window_min_size(std::string_view label, double width, double height) override;
  vexa::Status set_window_size(std::string_view label, double width, double height) override;
  vexa::Status center_window(std::string_view label) override;

  // Stays true until a test calls set_default_window_icon(false).
  bool has_default_window_icon() const override { return default_icon_; }
  vexa::Status create_tray(const TrayConfig& config) override;
  vexa::Status set_tray_visible(std::string_view id, bool visible) override;

  // Test controls.
  void set_default_window_icon(bool present) { default_icon_ = present; }
  void fail_window_creation(bool fail) { fail_window_creation_ = fail; }
  void destroy_window(std::string_view label);
  void set_window_minimized(std::string_view label, bool minimized);
  // Runs every task posted so far (and those they post) on the calling thread.
  size_t run_posted();

  // These accessors return by value, so the test holds a copy that later calls cannot change.
  [[nodiscard]] std::vector<Event> events() const;
  [[nodiscard]] std::vector<Event> events_named(std::string_view name) const;
  [[nodiscard]] std::optional<Window> window(std::string_view label) const;
  [[nodiscard]] std::optional<Tray> tray(std::string_view id) const;
  [[nodiscard]] std::optional<int> exit_code() const;

 private:
  vexa::Status with_window(std::string_view label, const std::function<void(Window&)>& change);

  // Mutable so that the const accessors can lock it too.
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
  std::vector<Event> events_;
  // std::less<> allows lookups by std::string_view without building a std::string, which suits the
  // string_view parameters.
  std::map<std::string, Window, std::less<>> windows_;
  std::map<std::string, Tray, std::less<>> trays_;
  std::optional<int> exit_code_;
  bool default_icon_ = true;
  // Off by default, so create_window is not made to fail unless a test asks.
  bool fail_window_creation_ = false;
};

// A reply that keeps what it was given.
class RecordingReply final : public Reply {
 public:
  struct Outcome {
    bool ok;
    std::string json;
  };
  [[nodiscard]] std::optional<Outcome> outcome() const;
  // The reply test expects 1 here after eight threads race to settle the same reply.
  [[nodiscard]] int deliveries() const;

 protected:
  // Protected, so tests never call it directly; it is reached through the Reply base when a reply
  // is settled.
  void deliver(bool ok, std::string json_text) override;

 private:
  mutable std::mutex mutex_;
  std::optional<Outcome> outcome_;
  int deliveries_ = 0;
};

}  // namespace webshell
