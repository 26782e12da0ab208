#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_reports.h"
#include "core/platform.h"
#include "core/services.h"
#include "monitors/phone_monitors.h"
#include "remote/state.h"
#include "vexa/base/clock.h"
#include "vexa/base/log.h"
#include "vexa_os/host_platform.h"
#include "vexa_remote_net/host.h"
#include "webshell/app.h"

// The remote desktop host inside the program: its start and stop, the platform it gets (the
// Windows layer's, with the phone's monitors turned into monitor jobs), its events and the
// paired-phone list.
namespace vexaro::remote {

// SetThreadExecutionState: display and system kept on while phones are connected, then released.
inline constexpr std::uint32_t kKeepAwake = 0x80000003;
inline constexpr std::uint32_t kReleaseAwake = 0x80000000;
// The main window comes up for a new code at most this often, whatever phones ask.
inline constexpr std::chrono::seconds kRaiseSpacing{5};
// The pairing state's error while the host checks no more codes; the page shows its own words for
// it, with the way to open pairing again.
inline constexpr std::string_view kPairingPaused = "emparejamiento en pausa: demasiados códigos equivocados";
// The pairing state's error while one network's new phones get no code: this text, then the time
// its budgets refill, in UTC ("2024-06-10T12:05:00Z", rounded up to the second). The page shows
// its own words and the local clock time, and drops the line once that time has come.
inline constexpr std::string_view kPairingHeldPrefix =
    "teléfonos nuevos de una red rechazados hasta ";
[[nodiscard]] std::string pairing_held_text(vexa::WallTime until);

// For log lines that carry what a phone sent.
using vexa::log::escape_controls;

// The host settings the shell runs it with: data in `data_dir`, UDP port 47820, advertised.
[[nodiscard]] vexa_remote_net::host::HostConfig shell_host_config(std::filesystem::path data_dir);

// The phone's virtual-monitor requests as monitor jobs. The adding and mode requests wait for their
// job's answer up to `reply_wait`, on the host's platform worker; the room query answers at once, as
// the host's network thread asks it. Thread: any.
class AppVirtualDisplays final : public vexa_os::VirtualDisplays {
 public:
  // `app` is borrowed and must outlive this object.
  AppVirtualDisplays(webshell::App& app, std::shared_ptr<PhoneMonitors> monitors,
                     std::chrono::milliseconds reply_wait);

  bool room_for(std::uint64_t limit) override;
  // The phone's name and size are not used: the model gives the new monitor its own. A refusal
  // says why no monitor was made.
  vexa::Result<vexa_os::AddedMonitor> add_virtual_monitor(std::uint16_t width,
                                                          std::uint16_t height,
                                                          std::uint8_t refresh,
                                                          std::string_view name) override;
  void remove_virtual_monitor(std::uint32_t id) override;
  bool set_virtual_mode(std::uint32_t id, std::uint32_t width, std::uint32_t height) override;
  bool arrange_displays(std::span<const vexa_os::DisplayPlacement> placements) override;

 private:
  webshell::App& app_;
  std::shared_ptr<PhoneMonitors> monitors_;
  std::chrono::milliseconds reply_wait_;
};

// The host platform the shell gives the host: the Windows platform's, except that its virtual
// monitors are an AppVirtualDisplays (even while the driver is missing). Thread: any.
class AppPlatform final : public vexa_os::HostPlatform {
 public:
  // `app` is borrowed and must outlive this object.
  AppPlatform(webshell::App& app, std::shared_ptr<vexa_os::HostPlatform> windows,
              std::shared_ptr<PhoneMonitors> monitors, std::chrono::milliseconds reply_wait);

  vexa_os::Os os() override;
  std::string host_name() override;
  std::vector<vexa_os::DisplayInfo> displays() override;
  std::vector<vexa_os::Codec> hardware_codecs() override;
  vexa::Result<vexa::WorkerHandle> start_capture(std::uint32_t display,
                                                 vexa_os::CaptureOptions options,
                                                 vexa_os::FrameSink sink) override;
  vexa::Result<std::unique_ptr<vexa_os::VideoEncoder>> open_encoder(
      vexa_os::Codec codec, std::uint16_t width, std::uint16_t height, std::uint8_t fps,
      std::uint32_t bitrate) override;
  std::unique_ptr<vexa_os::InputInjector> input() override;
  std::unique_ptr<vexa_os::ClipboardAccess> clipboard() override;
  std::unique_ptr<vexa_os::PointerSource> pointer_source() override;
  std::unique_ptr<vexa_os::VirtualDisplays> virtual_displays() override;
  bool set_physical_mode(std::uint32_t display, std::uint32_t width,
                         std::uint32_t height) override;
  std::vector<vexa_os::DisplayMode> display_modes(std::uint32_t display) override;
  void restore_physical_modes() override;
  vexa::Result<vexa::WorkerHandle> start_audio(vexa_os::AudioSink sink) override;

 private:
  webshell::App& app_;
  std::shared_ptr<vexa_os::HostPlatform> windows_;
  std::shared_ptr<PhoneMonitors> monitors_;
  std::chrono::milliseconds reply_wait_;
};

struct RemoteSetup {
  vexa_remote_net::host::HostConfig config;
  vexa_remote_net::host::HostTimings timings;
  // Readies the process and gives a new Windows host platform; called at every start.
  std::function<std::shared_ptr<vexa_os::HostPlatform>()> prepare_host_process;
  // The displays that are not our virtual monitors, counted when the first phone comes.
  std::function<std::uint64_t()> count_physical_displays;
  std::shared_ptr<PhoneMonitors> monitors;
  // SetThreadExecutionState. Always called on the event loop's thread, so the thread that keeps
  // the PC awake is the one that lets it sleep again.
  std::function<void(std::uint32_t flags)> set_execution_state;
  // Sends a host error to the crash reporter; none: not reported.
  std::function<void(std::string_view text)> report_error;
  // How long a phone's add or mode request waits for its monitor job.
  std::chrono::milliseconds reply_wait{30000};
  // The clock of the host's pairing limits, its phone records and the window's coming up for a
  // code; must outlive every host.
  const vexa::Clock* clock = &vexa::SystemClock::get();
};

// Thread: any. Start and stop come from the event loop (commands, setup, exit); host events from
// the host's threads, several at once. Lock order: the host part of `Remote` before its pairing
// part (a start reports its first event while it holds the host part); the pairing lock is never
// held while an event is sent, a job posted or the PC VR lock taken.
// `Remote`, `pcvr::State` and `Services` must be registered in the app before the first start,
// and the host stopped before the app's states go (the exit clean-up does).
class RemoteHost final : public RemoteService, public std::enable_shared_from_this<RemoteHost> {
 public:
  explicit RemoteHost(RemoteSetup setup);

  void start_remote_host(webshell::App& app) override;
  void stop_remote_host(webshell::App& app) override;
  bool end_pairing_pause(webshell::App& app) override;
  // The paired phones of the data folder, most recently seen first.
  std::vector<PairedPhone> list_paired_phones() override;
  void forget_phone(std::string_view fingerprint) override;

  // One report of the host.
  void handle_host_event(webshell::App& app, vexa_remote_net::host::HostEvent event);
  // The first phone came (`first`) or the last one left: start or end the phones' monitors.
  void post_connection_job(bool first, std::uint64_t limit);

 private:
  void keep_awake(webshell::App& app, std::uint32_t flags);
  // Changes the pairing state; the page hears of it only when it changed.
  void update_pairing(webshell::App& app, const std::function<void(PairingState&)>& change);
  // Changes the waiting prompts and shows the first; `change` says whether a new code went on
  // show, for which the main window comes up (at most once every kRaiseSpacing).
  void update_prompts(webshell::App& app, const std::function<bool(PairingPrompts&)>& change);
  void phone_connected(webshell::App& app, const vexa_remote_net::host::host_event::PhoneConnected& e);
  void phone_disconnected(webshell::App& app, const std::string& name);

  RemoteSetup setup_;
};

// The product's remote host settings over the platform of this process and the monitor workspace;
// host errors go to `reports`.
[[nodiscard]] RemoteSetup app_remote_setup(std::shared_ptr<platform::Platform> platform,
                                           std::shared_ptr<PhoneMonitors> monitors,
                                           std::shared_ptr<crash::ErrorReports> reports);
[[nodiscard]] std::shared_ptr<RemoteHost> app_remote_host(
    std::shared_ptr<platform::Platform> platform, std::shared_ptr<PhoneMonitors> monitors,
    std::shared_ptr<crash::ErrorReports> reports);

}  // namespace vexaro::remote
