#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/platform.h"
#include "core/services.h"
#include "glasses/watch.h"
#include "monitors/driver_install.h"
#include "monitors/jobs.h"
#include "monitors/phone_monitors.h"
#include "vexa/base/clock.h"
#include "vexa/base/env.h"
#include "vexa_os/windows/windows_layer.h"
#include "webshell/app.h"

// The monitor part of the glasses workspace on Windows: the page's monitor commands over the
// serial job executor, and the driver install on "vexa-driver".
namespace vexaro::monitors {

struct WorkspaceSetup {
  // The application's roaming folder ("espacio.json", "display-driver.log"); none when unknown.
  std::optional<std::filesystem::path> app_data_dir;
  std::function<vexa::env::Machine()> native_machine;
  std::function<std::optional<std::filesystem::path>()> executable;
  std::function<std::optional<std::filesystem::path>()> resource_folder;
  RunElevated run_elevated;
  SpawnThread spawn;
  std::function<void(const vexa_render::monitors::SavedSpace&)> write_layout;
};

// Thread: any (internally locked). Forwards the glasses' display controls, tracking and device
// hooks to `glasses`, and keeps the monitor operations itself, the page's and the phone's.
class WindowsWorkspace final : public GlassesWorkspace, public PhoneMonitors {
 public:
  // `app`, `layer` and `clock` are borrowed and must outlive the workspace.
  WindowsWorkspace(webshell::App& app, std::shared_ptr<watch::Glasses> glasses,
                   vexa_os::windows::WindowsLayer& layer, vexa::Clock& clock, WorkspaceSetup setup);
  // Waits for a running install thread, then stops the executor.
  ~WindowsWorkspace() override;

  void poll_tracking(webshell::App& app, std::stop_token stop) override;
  void watch_glasses(webshell::App& app, std::stop_token stop) override;

  std::optional<Json> published_monitors_state() override;
  Json load_monitors_state() override;
  bool vda_device_present() override;
  void submit_add_monitor() override;
  void submit_remove_monitor(std::uint32_t key) override;
  void submit_resize_monitor(std::uint32_t width, std::uint32_t height, std::uint32_t key) override;
  void submit_stop_session() override;
  void start_driver_install(webshell::App& app) override;

  bool room_for(std::uint64_t limit) override;
  bool driver_present() override;
  std::future<AddOutcome> add_monitor() override;
  std::future<bool> resize_display(std::uint32_t display, std::uint32_t width,
                                   std::uint32_t height) override;
  void remove_display(std::uint32_t display) override;
  void arrange_displays(std::vector<vexa_os::DisplayPlacement> placements) override;
  void session_started(std::uint64_t base, std::uint64_t limit) override;
  void session_ended() override;

  vexa::Result<Json> replay_guide() override;
  vexa::Result<Json> list_display_controls() override;
  vexa::Result<Json> set_display_control(std::string_view id, float value) override;
  vexa::Result<Json> refresh_display_controls() override;
  void recenter_device(link::GlassesDevice& device) override;
  void set_follow(link::GlassesDevice& device, bool follow) override;
  void write_bias_file(link::GlassesDevice& device) override;

  [[nodiscard]] MonitorJobs& jobs() { return jobs_; }
  // Waits until a started install thread has ended.
  void join_install_for_tests();

 private:
  std::shared_ptr<watch::Glasses> glasses_;
  vexa_os::windows::WindowsLayer& layer_;
  vexa::Clock& clock_;
  WorkspaceSetup setup_;
  MonitorJobs jobs_;
  std::mutex install_mutex_;
  std::stop_source install_stop_;  // quitting ends the install's wait for the driver
  std::thread install_thread_;
};

// The product's workspace over the platform of this process and the app's glasses link.
[[nodiscard]] std::shared_ptr<WindowsWorkspace> windows_workspace(
    webshell::App& app, std::shared_ptr<platform::Platform> platform);

}  // namespace vexaro::monitors
