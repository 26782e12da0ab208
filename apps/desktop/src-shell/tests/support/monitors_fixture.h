#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lib.h"
#include "commands/dispatcher.h"
#include "core/states.h"
#include "core/windows.h"
#include "glasses/link.h"
#include "monitors/saved_space_file.h"
#include "monitors/workspace.h"
#include "remote/state.h"
#include "settings/settings.h"
#include "support/fake_services.h"
#include "vexa/base/atomic_file.h"
#include "vexa/base/clock.h"
#include "vexa/base/json.h"
#include "vexa/base/log.h"
#include "vexa/base/temp_dir.h"
#include "vexa_os/emulated/machine.h"
#include "vexa_os/windows/windows_layer.h"
#include "webshell/fake_app.h"

namespace vexaro::monitors::testing {


// The shell as the GTK backend behaves: an event reaches the windows only when the event loop
// runs the delivery posted for it.
class PostingApp final : public webshell::App {
 public:
  explicit PostingApp(webshell::FakeApp& loop) : loop_(loop) {}
  void post(std::function<void()> task) override { loop_.post(std::move(task)); }
  vexa::Status emit_all(std::string_view event, std::string payload) override {
    loop_.post([this, name = std::string(event), payload = std::move(payload)]() mutable {
      (void)loop_.emit_all(name, std::move(payload));
    });
    return {};
  }
  vexa::Status emit_to(std::string_view label, std::string_view event,
                       std::string payload) override {
    return loop_.emit_to(label, event, std::move(payload));
  }
  void request_exit(int code) override { loop_.request_exit(code); }
  vexa::Status create_window(const webshell::WindowConfig& config) override {
    return loop_.create_window(config);
  }
  bool has_window(std::string_view label) const override { return loop_.has_window(label); }
  vexa::Status show_window(std::string_view label) override { return loop_.show_window(label); }
  vexa::Status hide_window(std::string_view label) override { return loop_.hide_window(label); }
  vexa::Status focus_window(std::string_view label) override { return loop_.focus_window(label); }
  vexa::Result<bool> is_window_visible(std::string_view label) const override {
    return loop_.is_window_visible(label);
  }
  vexa::Status set_window_min_size(std::string_view label, double w, double h) override {
    return loop_.set_window_min_size(label, w, h);
  }
  vexa::Status set_window_size(std::string_view label, double w, double h) override {
    return loop_.set_window_size(label, w, h);
  }
  vexa::Status center_window(std::string_view label) override {
    return loop_.center_window(label);
  }
  bool has_default_window_icon() const override { return loop_.has_default_window_icon(); }
  vexa::Status create_tray(const webshell::TrayConfig& config) override {
    return loop_.create_tray(config);
  }
  vexa::Status set_tray_visible(std::string_view id, bool visible) override {
    return loop_.set_tray_visible(id, visible);
  }

 private:
  webshell::FakeApp& loop_;
};

// The page's commands over the real workspace on an emulated PC (one 1920x1080 display, no driver
// unless a test installs it), with the roaming folder and the machine state in a fresh folder.
class MonitorsTest : public ::testing::Test {
 protected:
  MonitorsTest() {
    app_.manage(std::make_shared<link::GlassesLink>());
    app_.manage(std::make_shared<Remote>());
    app_.manage(std::make_shared<settings::Store>(settings::Settings{}, std::nullopt));
    (void)app_.create_window(main_window_config());
  }

  // Builds the workspace; tests change `setup_` first.
  WindowsWorkspace& workspace() {
    if (!workspace_) {
      setup_.app_data_dir = roaming();
      if (!setup_.native_machine) setup_.native_machine = [this] { return native_.load(); };
      setup_.write_layout = [this](const vexa_render::monitors::SavedSpace& space) {
        ++saves_;
        vexaro::monitors::save_space(layout_file(), space);
      };
      webshell::App& app = workspace_app_ != nullptr ? *workspace_app_ : app_;
      glasses_ = std::make_shared<watch::Glasses>(app_.state<link::GlassesLink>(), clock_,
                                                    glasses_timing_);
      workspace_ =
          std::make_shared<WindowsWorkspace>(app, glasses_, layer_, clock_, setup_);
      app_.manage(std::make_shared<Services>(fakes_.services(workspace_, fakes_.remote)));
    }
    return *workspace_;
  }

  // A page command through the dispatcher; returns the reply's JSON (an error's as a string).
  std::string call(std::string_view command, std::string_view args = "{}") {
    (void)workspace();
    auto reply = std::make_shared<webshell::RecordingReply>();
    const bool known = commands::dispatch(env_, app_, command, args, reply);
    EXPECT_TRUE(known) << command;
    const auto outcome = reply->outcome();
    if (!outcome) return "<no reply>";
    return outcome->json;
  }

  // Keeps the log's records from here to the end of the test; once a test. The capture goes after
  // the workspace, whose threads write in it until they end.
  vexa::log::CaptureSink& capture_log() { return log_.emplace(); }

  // Waits until every job posted so far has run: jobs run in order, and a resize of a key that
  // does not exist changes nothing.
  void settle() { (void)workspace().jobs().submit_resize({}, 1, 1).get(); }

  [[nodiscard]] std::filesystem::path roaming() const { return dir_.path() / "roaming"; }
  [[nodiscard]] std::filesystem::path layout_file() const { return roaming() / "espacio.json"; }
  [[nodiscard]] std::vector<std::string> monitor_events() const {
    std::vector<std::string> out;
    for (const auto& event : app_.events_named("vexa://monitors")) out.push_back(event.payload);
    return out;
  }
  [[nodiscard]] vexa::json::Json last_state() const {
    const auto events = monitor_events();
    if (events.empty()) return nullptr;
    return *vexa::json::parse_strict(events.back());
  }
  [[nodiscard]] std::vector<std::uint32_t> saved_keys() const {
    std::vector<std::uint32_t> keys;
    const auto text = vexa::read_file(layout_file());
    if (!text) return keys;
    const auto space = vexa_render::monitors::parse_saved_space(*text);
    if (!space) return keys;
    for (const auto& monitor : space->monitors) keys.push_back(monitor.key);
    return keys;
  }
  // The virtual displays of the emulated desktop, as "WxH".
  [[nodiscard]] std::vector<std::string> virtual_displays() {
    std::vector<std::string> out;
    for (const auto& display : layer_.displays())
      if (display.kind == 1) out.push_back(fmt::format("{}x{}", display.width, display.height));
    return out;
  }

  // First, so that it goes last, after every thread that writes in it.
  std::optional<vexa::log::CaptureSink> log_;
  vexa::ManualClock clock_;
  vexa::testing::TempDir dir_{"vexaro-monitors"};
  // Where the machine keeps what every process of it sees: LocalAppData\Vexaro\emulated-windows.
  vexa_os::emulated::Machine machine_{dir_.path() / "local" / "Vexaro" / "emulated-windows",
                                      clock_};
  vexa_os::windows::WindowsLayer layer_{machine_.api(), {.vda_keep_alive = false}};
  webshell::FakeApp app_;
  fakes::FakeServices fakes_;
  // Atomic: jobs read it on "vexa-monitores" while a test changes it.
  std::atomic<vexa::env::Machine> native_{vexa::env::Machine::X64};
  commands::CommandEnv env_{clock_, [this] { return native_.load(); }, main_window_config()};
  WorkspaceSetup setup_;
  webshell::App* workspace_app_ = nullptr;  // the app the workspace sends through; `app_` if none
  std::atomic<int> saves_{0};
  link::RefreshTiming glasses_timing_;
  std::shared_ptr<watch::Glasses> glasses_;
  std::shared_ptr<WindowsWorkspace> workspace_;
};

}  // namespace vexaro::monitors::testing
