/*
 * Implements the Windows workspace. Monitor requests from the page and the phone become events or
 * jobs on the MonitorJobs executor, and glasses calls go straight to the shared Glasses object.
 * The display driver install runs on its own thread, guarded by install_mutex_. The constructor
 * derives the executor's options from the setup, and the destructor joins the install thread
 * before the members are destroyed. windows_workspace wires the process's platform into all of it.
 * Page calls name a monitor by key, phone calls by display id.
 */
#include "monitors/workspace.h"

#include "settings/settings.h"
#include "vexa/base/thread.h"
#include "vexa_os/windows/elevation.h"

namespace vexaro::monitors {
namespace {

namespace model = vexa_render::monitors;

// The layout path exists only when the data folder is known; otherwise the executor gets no file.
// is_arm64 answers false when no native_machine function was given.
MonitorJobsOptions jobs_options(const WorkspaceSetup& setup) {
  MonitorJobsOptions options;
  if (setup.app_data_dir) options.layout_file = *setup.app_data_dir / "espacio.json";
  options.is_arm64 = [machine = setup.native_machine] {
    return machine && machine() == vexa::env::Machine::Arm64;
  };
  options.spawn = setup.spawn;
  options.write_layout = setup.write_layout;
  return options;
}

}  // namespace

// Members are built in declaration order, so setup_ already holds the moved setup by the time
// jobs_options reads it for jobs_.
WindowsWorkspace::WindowsWorkspace(webshell::App& app, std::shared_ptr<watch::Glasses> glasses,
                                   vexa_os::windows::WindowsLayer& layer, vexa::Clock& clock,
                                   WorkspaceSetup setup)
    : glasses_(std::move(glasses)),
      layer_(layer),
      clock_(clock),
      setup_(std::move(setup)),
      jobs_(app, layer, clock, jobs_options(setup_)) {
  // The default starter is applied after jobs_ was built, so it serves only the install thread;
  // the executor keeps whatever spawn the setup carried.
  if (!setup_.spawn) setup_.spawn = vexa::spawn_named;
}

// Joining in the body ends the install thread before jobs_, clock_ and layer_ are destroyed, since
// the thread reaches all of them through this. The stop request lets it leave its wait for the
// driver instead of running on.
WindowsWorkspace::~WindowsWorkspace() {
  std::lock_guard lock(install_mutex_);
  install_stop_.request_stop();
  if (install_thread_.joinable()) install_thread_.join();
}

void WindowsWorkspace::join_install_for_tests() {
  std::lock_guard lock(install_mutex_);
  if (install_thread_.joinable()) install_thread_.join();
}

void WindowsWorkspace::poll_tracking(webshell::App& app, std::stop_token stop) {
  glasses_->poll_tracking(app, stop);
}
void WindowsWorkspace::watch_glasses(webshell::App& app, std::stop_token stop) {
  (void)app;
  glasses_->watch_glasses(stop);
}

std::optional<Json> WindowsWorkspace::published_monitors_state() {
  return jobs_.published_state();
}
Json WindowsWorkspace::load_monitors_state() {
  return jobs_.load_state();
}
// This is the same check as driver_present: true when the device opens right now.
bool WindowsWorkspace::vda_device_present() {
  return layer_.open_vda_device();
}

void WindowsWorkspace::submit_add_monitor() {
  jobs_.submit_event(model::AddRequested{});
}

void WindowsWorkspace::submit_remove_monitor(std::uint32_t key) {
  // The page names the monitor by key; remove_display, on the phone's path, names it by display
  // id.
  jobs_.submit_event(model::RemoveRequested{0, {model::MonitorRef::Kind::Key, key}});
}

void WindowsWorkspace::submit_resize_monitor(std::uint32_t width, std::uint32_t height,
                                             std::uint32_t key) {
  jobs_.submit_event(model::ResizeRequested{width, height, {model::MonitorRef::Kind::Key, key}});
}

void WindowsWorkspace::submit_stop_session() {
  jobs_.end_session();
}

void WindowsWorkspace::start_driver_install(webshell::App&) {
  // When begin_driver_install refuses, no thread starts and no status is set here.
  if (!jobs_.begin_driver_install()) return;
  std::lock_guard lock(install_mutex_);
  // At most one install runs; a finished one is collected before the next starts.
  if (install_thread_.joinable()) install_thread_.join();
  DriverInstallSetup install;
  install.app_data_dir = setup_.app_data_dir;
  install.executable = setup_.executable;
  install.resource_folder = setup_.resource_folder;
  install.run_elevated = setup_.run_elevated;
  // The install looks for the driver through the same device open that driver_present uses.
  install.driver_present = [this] { return layer_.open_vda_device(); };
  // The thread captures this, which the destructor's join keeps valid for as long as the thread
  // runs; the stop token lets quitting end it.
  auto thread = setup_.spawn("vexa-driver", [this, install = std::move(install), stop = install_stop_.get_token()] {
    install_display_driver(jobs_, clock_, install, stop);
  });
  if (thread) {
    install_thread_ = std::move(*thread);
    return;
  }
  // Without its thread the install never ends by itself: say so, so that adding again retries.
  std::optional<std::filesystem::path> log_file;
  // The log goes into the same data folder as espacio.json; with no data folder there is no log
  // file.
  if (setup_.app_data_dir) log_file = *setup_.app_data_dir / "display-driver.log";
  log_driver_step(log_file, "no se pudo iniciar la instalación: " + thread.error());
  jobs_.set_driver_status(DriverStatus::Failed);
}

bool WindowsWorkspace::room_for(std::uint64_t limit) {
  return jobs_.room_for(limit);
}

bool WindowsWorkspace::driver_present() {
  return layer_.open_vda_device();
}

std::future<AddOutcome> WindowsWorkspace::add_monitor() {
  return jobs_.submit_add();
}

std::future<bool> WindowsWorkspace::resize_display(std::uint32_t display, std::uint32_t width,
                                                   std::uint32_t height) {
  return jobs_.submit_resize({model::MonitorRef::Kind::Display, display}, width, height);
}

void WindowsWorkspace::remove_display(std::uint32_t display) {
  // Origin 2: the phone asked.
  jobs_.submit_event(model::RemoveRequested{2, {model::MonitorRef::Kind::Display, display}});
}

void WindowsWorkspace::arrange_displays(std::vector<vexa_os::DisplayPlacement> placements) {
  std::vector<model::DisplayPlacement> arrangement;
  arrangement.reserve(placements.size());
  // Copies each placement field by field into the model's own type, keeping their order.
  for (const auto& p : placements) arrangement.push_back({p.id, p.x, p.y, p.w, p.h});
  jobs_.submit_event(model::ArrangementChanged{std::move(arrangement)});
}

void WindowsWorkspace::session_started(std::uint64_t base, std::uint64_t limit) {
  jobs_.start_session(base, limit);
}

void WindowsWorkspace::session_ended() {
  jobs_.end_session();
}

vexa::Result<Json> WindowsWorkspace::replay_guide() {
  // No guide is offered here: the result is a JSON null, not an error.
  return Json(nullptr);
}
vexa::Result<Json> WindowsWorkspace::list_display_controls() {
  return glasses_->list_display_controls();
}
vexa::Result<Json> WindowsWorkspace::set_display_control(std::string_view id, float value) {
  return glasses_->set_display_control(id, value);
}
vexa::Result<Json> WindowsWorkspace::refresh_display_controls() {
  return glasses_->refresh_display_controls();
}
void WindowsWorkspace::recenter_device(link::GlassesDevice& device) {
  watch::recenter_device(device);
}
void WindowsWorkspace::set_follow(link::GlassesDevice& device, bool follow) {
  watch::set_follow(device, follow);
}
void WindowsWorkspace::write_bias_file(link::GlassesDevice& device) {
  watch::write_bias_file(device);
}

std::shared_ptr<WindowsWorkspace> windows_workspace(webshell::App& app,
                                                    std::shared_ptr<platform::Platform> platform) {
  WorkspaceSetup setup;
  setup.app_data_dir = settings::app_data_dir();
  setup.native_machine = vexa::env::native_machine;
  // Each lambda holds its own copy of the platform pointer, so the setup by itself keeps the
  // platform alive.
  setup.executable = [platform] {
    return vexa_os::windows::elevation::own_executable(platform->process());
  };
  // The resources sit beside the executable.
  setup.resource_folder = [executable =
                               setup.executable]() -> std::optional<std::filesystem::path> {
    const auto path = executable();
    // No executable path, or a path with no parent, gives no resource folder.
    if (!path || !path->has_parent_path()) return std::nullopt;
    return path->parent_path();
  };
  setup.run_elevated = [platform](const std::filesystem::path& file, std::string_view parameters) {
    return vexa_os::windows::elevation::run_elevated(platform->elevation(), file, parameters);
  };
  auto glasses = std::make_shared<watch::Glasses>(app.state<link::GlassesLink>(),
                                                    vexa::SystemClock::get());
  auto workspace = std::make_shared<WindowsWorkspace>(app, std::move(glasses), platform->layer(),
                                                      vexa::SystemClock::get(), std::move(setup));
  // The workspace borrows the platform; the aliasing pointer keeps both alive together.
  struct Both {
    std::shared_ptr<platform::Platform> platform;
    std::shared_ptr<WindowsWorkspace> workspace;
  };
  // Both's members are destroyed in reverse order, so the workspace goes first, joining its
  // install thread, and the platform it borrows goes after it.
  auto both = std::make_shared<Both>(Both{std::move(platform), workspace});
  return std::shared_ptr<WindowsWorkspace>(both, both->workspace.get());
}

}  // namespace vexaro::monitors
