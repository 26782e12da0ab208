/*
 * Stands in for the application in tests. Windows, tray icons, emitted events, posted tasks and an
 * exit code are kept in memory under one mutex, so calls from any thread are recorded and can be
 * read back through accessors that return copies. Posted tasks run only when a test calls
 * run_posted. Window operations fail with a status for an unknown label. RecordingReply counts the
 * replies handed to it and keeps the last one.
 */
#include "webshell/fake_app.h"

namespace webshell {

FakeApp::FakeApp() = default;

// Tasks are only queued here, and nothing runs them until run_posted, which lets a test choose
// when posted work happens.
void FakeApp::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(task));
}

vexa::Status FakeApp::emit_all(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  // A nullopt label marks an event meant for every window. The calling thread's id is kept so a
  // test can check which thread emitted it.
  events_.push_back({std::nullopt, std::string(event), std::move(payload_json),
                     std::this_thread::get_id()});
  return {};
}

vexa::Status FakeApp::emit_to(std::string_view label, std::string_view event,
                              std::string payload_json) {
  std::lock_guard lock(mutex_);
  // Unlike emit_all, a targeted event needs an existing window, and nothing is recorded when the
  // label is unknown.
  if (!windows_.contains(label)) return vexa::fail("ventana {} no encontrada", label);
  events_.push_back({std::string(label), std::string(event), std::move(payload_json),
                     std::this_thread::get_id()});
  return {};
}

void FakeApp::request_exit(int code) {
  std::lock_guard lock(mutex_);
  exit_code_ = code;
}

vexa::Status FakeApp::create_window(const WindowConfig& config) {
  std::lock_guard lock(mutex_);
  // A test sets this flag to force the failure path. It is checked before the duplicate test, so
  // it wins even for a label already in use.
  if (fail_window_creation_) return vexa::fail("no se pudo crear la ventana {}", config.label);
  if (windows_.contains(config.label)) return vexa::fail("la ventana {} ya existe", config.label);
  Window window;
  window.config = config;
  window.visible = config.visible;
  window.width = config.width;
  window.height = config.height;
  // Absent minimum sizes are stored as 0.
  window.min_width = config.min_width.value_or(0);
  window.min_height = config.min_height.value_or(0);
  windows_.emplace(config.label, window);
  return {};
}

bool FakeApp::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

vexa::Status FakeApp::with_window(std::string_view label,
                                  const std::function<void(Window&)>& change) {
  std::lock_guard lock(mutex_);
  const auto found = windows_.find(label);
  if (found == windows_.end()) return vexa::fail("ventana {} no encontrada", label);
  // `change` runs with mutex_ held, so the lookup and the edit happen as one step.
  change(found->second);
  return {};
}

vexa::Status FakeApp::show_window(std::string_view label) {
  return with_window(label, [](Window& w) { w.visible = true; });
}

vexa::Status FakeApp::hide_window(std::string_view label) {
  return with_window(label, [](Window& w) {
    // Hiding also drops focus, and showing does not give it back.
    w.visible = false;
    w.focused = false;
  });
}

vexa::Status FakeApp::focus_window(std::string_view label) {
  return with_window(label, [](Window& w) { w.focused = true; });
}

vexa::Result<bool> FakeApp::is_window_visible(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto found = windows_.find(label);
  if (found == windows_.end()) return vexa::fail("ventana {} no encontrada", label);
  return found->second.visible;
}

vexa::Result<bool> FakeApp::is_window_minimized(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto found = windows_.find(label);
  if (found == windows_.end()) return vexa::fail("ventana {} no encontrada", label);
  return found->second.minimized;
}

vexa::Status FakeApp::set_window_min_size(std::string_view label, double width, double height) {
  return with_window(label, [&](Window& w) {
    w.min_width = width;
    w.min_height = height;
  });
}

vexa::Status FakeApp::set_window_size(std::string_view label, double width, double height) {
  return with_window(label, [&](Window& w) {
    w.width = width;
    w.height = height;
  });
}

vexa::Status FakeApp::center_window(std::string_view label) {
  // `centred` counts calls rather than holding a position, so a test can check how often centring
  // was asked for.
  return with_window(label, [](Window& w) { ++w.centred; });
}

vexa::Status FakeApp::create_tray(const TrayConfig& config) {
  std::lock_guard lock(mutex_);
  // Unlike create_window, a repeated id overwrites the earlier record instead of failing.
  trays_[config.id] = Tray{config, true};
  return {};
}

vexa::Status FakeApp::set_tray_visible(std::string_view id, bool visible) {
  std::lock_guard lock(mutex_);
  const auto found = trays_.find(id);
  if (found == trays_.end()) return vexa::fail("icono {} no encontrado", id);
  found->second.visible = visible;
  return {};
}

// An unknown label is ignored, so destroying a window twice has no further effect.
void FakeApp::destroy_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (const auto found = windows_.find(label); found != windows_.end()) windows_.erase(found);
}

void FakeApp::set_window_minimized(std::string_view label, bool minimized) {
  std::lock_guard lock(mutex_);
  if (const auto found = windows_.find(label); found != windows_.end())
    found->second.minimized = minimized;
}

// Each task is taken out under the lock but run after the lock is released, so a task may post
// more work or call other FakeApp methods. Tasks posted while draining also run, and the returned
// count includes them.
size_t FakeApp::run_posted() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return ran;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task();
    ++ran;
  }
}

std::vector<FakeApp::Event> FakeApp::events() const {
  std::lock_guard lock(mutex_);
  // A copy is returned so the caller can read it while other threads keep emitting.
  return events_;
}

std::vector<FakeApp::Event> FakeApp::events_named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

std::optional<FakeApp::Window> FakeApp::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto found = windows_.find(label);
  if (found == windows_.end()) return std::nullopt;
  return found->second;
}

std::optional<FakeApp::Tray> FakeApp::tray(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto found = trays_.find(id);
  if (found == trays_.end()) return std::nullopt;
  return found->second;
}

std::optional<int> FakeApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

std::optional<RecordingReply::Outcome> RecordingReply::outcome() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

int RecordingReply::deliveries() const {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

void RecordingReply::deliver(bool ok, std::string json_text) {
  std::lock_guard lock(mutex_);
  // The delivery count grows on every call while outcome_ keeps only the last, so a test can tell
  // that a reply was answered more than once.
  ++deliveries_;
  outcome_ = Outcome{ok, std::move(json_text)};
}

}  // namespace webshell
