#include "remote/remote.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/events.h"
#include "core/states.h"
#include "core/windows.h"
#include "vexa/base/env.h"
#include "vexa/base/json.h"
#include "vexa/base/log.h"
#include "vexa_remote_net/phones.h"

namespace vexaro::remote {
namespace {

namespace host = vexa_remote_net::host;
namespace ev = vexa_remote_net::host::host_event;

constexpr std::string_view kRemoteTarget = "vexa_app_lib::remote";
constexpr std::string_view kMocapTarget = "vexa_app_lib::mocap";

// The running host, as the shell's state keeps it.
class RunningHost final : public HostHandle {
 public:
  explicit RunningHost(host::HostHandle handle) : handle_(std::move(handle)) {}
  void stop() override { handle_.stop(); }
  void end_pairing_pause() override { handle_.end_pairing_pause(); }
  std::uint16_t port() const override { return handle_.port(); }

 private:
  host::HostHandle handle_;
};

pcvr::PhoneOs pcvr_phone(vexa_remote::wire::PhoneOs os) {
  switch (os) {
    case vexa_remote::wire::PhoneOs::Android: return pcvr::PhoneOs::Android;
    case vexa_remote::wire::PhoneOs::Ios: return pcvr::PhoneOs::Ios;
    case vexa_remote::wire::PhoneOs::None: break;
  }
  return pcvr::PhoneOs::None;
}

void set_connected_phone(webshell::App& app, pcvr::PhoneOs phone) {
  auto& state = app.state<pcvr::State>();
  std::lock_guard lock(state.mutex);
  state.inner.connected_phone = phone;
}

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// The errors that hold while the host runs: a past failed start is not one of them.
bool lasting_error(const std::optional<std::string>& error) {
  return error && (*error == kPairingPaused || error->starts_with(kPairingHeldPrefix));
}

}  // namespace

std::string pairing_held_text(vexa::WallTime until) {
  using namespace std::chrono;
  const auto second = ceil<seconds>(until);
  const auto day = floor<days>(second);
  const year_month_day date{day};
  const hh_mm_ss time{second - day};
  return fmt::format("{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", kPairingHeldPrefix,
                     static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
                     time.seconds().count());
}

host::HostConfig shell_host_config(std::filesystem::path data_dir) {
  host::HostConfig config;
  config.data_dir = std::move(data_dir);
  config.host_name = std::nullopt;
  config.pairing_code = std::nullopt;
  // The project's bitrates: start at 1 Mbit/s, never below 750 kbit/s.
  config.initial_bitrate = 1000000;
  config.floor_bitrate = 750000;
  config.max_bitrate = 40000000;
  config.max_fps = 60;
  config.port = 47820;
  config.advertise = true;
  // The page shows one code: the host sends each phone its prompt when that phone's code is on it.
  config.one_code_on_show = true;
  return config;
}

// --- AppVirtualDisplays ------------------------------------------------------------------------

AppVirtualDisplays::AppVirtualDisplays(webshell::App& app, std::shared_ptr<PhoneMonitors> monitors,
                                       std::chrono::milliseconds reply_wait)
    : app_(app), monitors_(std::move(monitors)), reply_wait_(reply_wait) {}

bool AppVirtualDisplays::room_for(std::uint64_t limit) {
  return monitors_->room_for(limit);
}

vexa::Result<vexa_os::AddedMonitor> AppVirtualDisplays::add_virtual_monitor(std::uint16_t,
                                                                            std::uint16_t,
                                                                            std::uint8_t,
                                                                            std::string_view) {
  if (!monitors_->driver_present()) {
    // The install adds a monitor of its own once the driver is there.
    monitors_->start_driver_install(app_);
    windows::show_main_window(app_);
    return vexa::fail_text(std::string(monitors::kDriverMissing));
  }
  auto reply = monitors_->add_monitor();
  // A reply that comes after the wait is dropped with the job's share of the channel.
  if (reply.wait_for(reply_wait_) != std::future_status::ready) {
    return vexa::fail("el monitor no estuvo listo en {} ms", reply_wait_.count());
  }
  try {
    monitors::AddOutcome outcome = reply.get();
    if (outcome.created) return vexa_os::AddedMonitor{outcome.display, true};
    return vexa::fail_text(std::move(outcome.failure));
  } catch (const std::future_error&) {
    // The executor is gone and the job with it.
    return vexa::fail_text("los monitores ya no atienden pedidos");
  }
}

void AppVirtualDisplays::remove_virtual_monitor(std::uint32_t id) {
  monitors_->remove_display(id);
}

bool AppVirtualDisplays::set_virtual_mode(std::uint32_t id, std::uint32_t width,
                                          std::uint32_t height) {
  auto reply = monitors_->resize_display(id, width, height);
  if (reply.wait_for(reply_wait_) != std::future_status::ready) return false;
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return false;
  }
}

bool AppVirtualDisplays::arrange_displays(std::span<const vexa_os::DisplayPlacement> placements) {
  monitors_->arrange_displays({placements.begin(), placements.end()});
  return true;
}

// --- AppPlatform -------------------------------------------------------------------------------

AppPlatform::AppPlatform(webshell::App& app, std::shared_ptr<vexa_os::HostPlatform> windows,
                         std::shared_ptr<PhoneMonitors> monitors,
                         std::chrono::milliseconds reply_wait)
    : app_(app),
      windows_(std::move(windows)),
      monitors_(std::move(monitors)),
      reply_wait_(reply_wait) {}

vexa_os::Os AppPlatform::os() { return windows_->os(); }
std::string AppPlatform::host_name() { return windows_->host_name(); }
std::vector<vexa_os::DisplayInfo> AppPlatform::displays() { return windows_->displays(); }
std::vector<vexa_os::Codec> AppPlatform::hardware_codecs() { return windows_->hardware_codecs(); }
vexa::Result<vexa::WorkerHandle> AppPlatform::start_capture(std::uint32_t display,
                                                            vexa_os::CaptureOptions options,
                                                            vexa_os::FrameSink sink) {
  return windows_->start_capture(display, options, std::move(sink));
}
vexa::Result<std::unique_ptr<vexa_os::VideoEncoder>> AppPlatform::open_encoder(
    vexa_os::Codec codec, std::uint16_t width, std::uint16_t height, std::uint8_t fps,
    std::uint32_t bitrate) {
  return windows_->open_encoder(codec, width, height, fps, bitrate);
}
std::unique_ptr<vexa_os::InputInjector> AppPlatform::input() { return windows_->input(); }
std::unique_ptr<vexa_os::ClipboardAccess> AppPlatform::clipboard() {
  return windows_->clipboard();
}
std::unique_ptr<vexa_os::PointerSource> AppPlatform::pointer_source() {
  return windows_->pointer_source();
}
std::unique_ptr<vexa_os::VirtualDisplays> AppPlatform::virtual_displays() {
  return std::make_unique<AppVirtualDisplays>(app_, monitors_, reply_wait_);
}
bool AppPlatform::set_physical_mode(std::uint32_t display, std::uint32_t width,
                                    std::uint32_t height) {
  return windows_->set_physical_mode(display, width, height);
}
std::vector<vexa_os::DisplayMode> AppPlatform::display_modes(std::uint32_t display) {
  return windows_->display_modes(display);
}
void AppPlatform::restore_physical_modes() { windows_->restore_physical_modes(); }
vexa::Result<vexa::WorkerHandle> AppPlatform::start_audio(vexa_os::AudioSink sink) {
  return windows_->start_audio(std::move(sink));
}

// --- RemoteHost --------------------------------------------------------------------------------

RemoteHost::RemoteHost(RemoteSetup setup) : setup_(std::move(setup)) {}

void RemoteHost::start_remote_host(webshell::App& app) {
  Remote& remote = app.state<Remote>();
  std::optional<std::string> failure;
  {
    std::lock_guard host_lock(remote.host_mutex);
    if (remote.host) return;
    auto platform = std::make_shared<AppPlatform>(app, setup_.prepare_host_process(),
                                                  setup_.monitors, setup_.reply_wait);
    // Events that come after this object went have no one to reach.
    auto events = [weak = weak_from_this(), &app](host::HostEvent event) {
      if (const auto self = weak.lock()) self->handle_host_event(app, std::move(event));
    };
    // Held across the start, so two starts never both make a host; the start's first event takes
    // the pairing lock inside it.
    auto started =
        host::start_host(setup_.config, std::move(platform), events, *setup_.clock, setup_.timings);
    if (started) {
      remote.host = std::make_unique<RunningHost>(std::move(*started));
    } else {
      failure = started.error();
    }
  }
  std::lock_guard lock(remote.pairing_mutex);
  remote.pairing.on = !failure;
  remote.pairing.error = failure;
  (void)events::emit_remote(app, remote.pairing);
}

void RemoteHost::stop_remote_host(webshell::App& app) {
  Remote& remote = app.state<Remote>();
  std::unique_ptr<HostHandle> running;
  {
    std::lock_guard lock(remote.host_mutex);
    running = std::move(remote.host);
  }
  // Waits for "vexa-host" with no lock held: its last events take the pairing lock.
  if (running) running->stop();
  if (!remote.pairing_snapshot().connected.empty()) {
    post_connection_job(false, 0);
    keep_awake(app, kReleaseAwake);
  }
  std::lock_guard lock(remote.pairing_mutex);
  remote.pairing = PairingState{};
  remote.prompts.clear();
  (void)events::emit_remote(app, remote.pairing);
}

bool RemoteHost::end_pairing_pause(webshell::App& app) {
  Remote& remote = app.state<Remote>();
  std::lock_guard lock(remote.host_mutex);
  if (!remote.host) return false;
  // The state changes when the host reports the pause's end: after its report of the pause.
  remote.host->end_pairing_pause();
  return true;
}

std::vector<PairedPhone> RemoteHost::list_paired_phones() {
  std::vector<PairedPhone> phones;
  for (const auto& peer : vexa_remote_net::phones::list_phones(setup_.config.data_dir))
    phones.push_back(PairedPhone{peer.fp, peer.name, peer.last_seen});
  // Newest first; equal times keep the file's order.
  std::stable_sort(phones.begin(), phones.end(), [](const PairedPhone& a, const PairedPhone& b) {
    return a.last_seen > b.last_seen;
  });
  return phones;
}

void RemoteHost::forget_phone(std::string_view fingerprint) {
  // A malformed or unknown id changes nothing, and the page learns it from the list it gets.
  (void)vexa_remote_net::phones::forget_phone(setup_.config.data_dir, fingerprint);
}

void RemoteHost::post_connection_job(bool first, std::uint64_t limit) {
  if (first) {
    setup_.monitors->session_started(setup_.count_physical_displays(), limit);
  } else {
    setup_.monitors->session_ended();
  }
}

void RemoteHost::keep_awake(webshell::App& app, std::uint32_t flags) {
  // The execution state belongs to the thread that sets it: every request and release runs on
  // the event loop's thread, in the order they were made.
  app.post([set = setup_.set_execution_state, flags] {
    if (set) set(flags);
  });
}

void RemoteHost::update_pairing(webshell::App& app,
                                const std::function<void(PairingState&)>& change) {
  Remote& remote = app.state<Remote>();
  std::lock_guard lock(remote.pairing_mutex);
  const PairingState before = remote.pairing;
  change(remote.pairing);
  // Told under the lock, so the page gets the states of several host threads in the order they
  // were made; the event is only posted to the loop.
  if (remote.pairing != before) (void)events::emit_remote(app, remote.pairing);
}

void RemoteHost::update_prompts(webshell::App& app, const std::function<bool(PairingPrompts&)>& change) {
  Remote& remote = app.state<Remote>();
  bool bring_up = false;
  {
    std::lock_guard lock(remote.pairing_mutex);
    bring_up = change(remote.prompts);
    if (bring_up) {
      const vexa::Instant now = setup_.clock->now();
      bring_up = !remote.raised_for_code || now - *remote.raised_for_code >= kRaiseSpacing;
      if (bring_up) remote.raised_for_code = now;
    }
    const PairingPrompts::Prompt* shown = remote.prompts.shown();
    std::optional<std::string> asking =
        shown != nullptr ? std::optional(shown->phone_name) : std::nullopt;
    std::optional<std::string> code =
        shown != nullptr ? std::optional(shown->code) : std::nullopt;
    // The end of a pairing that never showed a code (most connections that come and go) changes
    // nothing the page shows.
    const bool changed = asking != remote.pairing.asking || code != remote.pairing.code;
    remote.pairing.asking = std::move(asking);
    remote.pairing.code = std::move(code);
    if (changed) (void)events::emit_remote(app, remote.pairing);
  }
  if (bring_up) windows::show_main_window(app);
}

void RemoteHost::phone_connected(webshell::App& app, const ev::PhoneConnected& event) {
  // The PC VR lock is released before the pairing lock is taken.
  set_connected_phone(app, pcvr_phone(event.platform));
  if (auto status = app.state<Services>().pcvr->pcvr_status())
    (void)app.emit_all(events::kPcvr, vexa::json::compact(*status));
  bool first = false;
  update_pairing(app, [&](PairingState& state) {
    first = state.connected.empty();
    state.connected.push_back(event.phone_name);
    // A connection clears a past error, not the pause or a network's refusal, which still hold.
    if (!lasting_error(state.error)) state.error.reset();
  });
  if (!first) return;
  post_connection_job(true, event.monitor_limit);
  keep_awake(app, kKeepAwake);
}

void RemoteHost::phone_disconnected(webshell::App& app, const std::string& name) {
  bool empty = false;
  update_pairing(app, [&](PairingState& state) {
    const auto found = std::find(state.connected.begin(), state.connected.end(), name);
    if (found != state.connected.end()) state.connected.erase(found);
    empty = state.connected.empty();
  });
  // Also when the list was empty already: the phones' monitors end and keep-awake is released
  // once more, which changes nothing.
  if (!empty) return;
  set_connected_phone(app, pcvr::PhoneOs::None);
  post_connection_job(false, 0);
  keep_awake(app, kReleaseAwake);
}

void RemoteHost::handle_host_event(webshell::App& app, host::HostEvent event) {
  std::visit(
      Overloaded{
          [&](ev::PairingIdle&) {
            update_pairing(app, [](PairingState& state) { state.error.reset(); });
          },
          [&](ev::PairingCode& e) {
            update_prompts(app, [&](PairingPrompts& prompts) {
              return prompts.ask(e.connection, std::move(e.phone_name), std::move(e.code));
            });
          },
          [&](ev::PairingFailed& e) {
            update_prompts(app, [&](PairingPrompts& prompts) { return prompts.end(e.connection); });
          },
          [&](ev::Paired& e) {
            update_prompts(app, [&](PairingPrompts& prompts) { return prompts.end(e.connection); });
          },
          [&](ev::PhoneConnected& e) { phone_connected(app, e); },
          [&](ev::PcvrRequest& e) {
            vexa::log::info(kRemoteTarget, "pc vr: {} ({}) va a jugar con ALVR {}", e.phone_name,
                            e.ip, e.client_name);
            app.state<Services>().pcvr->pcvr_requested(app, std::move(e.client_name),
                                                       pcvr_phone(e.platform));
          },
          [&](ev::MocapStarted& e) {
            vexa::log::info(kMocapTarget, "mocap: {} prendió Mocap con este computador",
                            e.phone_name);
            app.state<Services>().mocap->start_mocap_session(app, std::move(e.phone_name),
                                                             std::move(e.link));
          },
          [&](ev::PhoneDisconnected& e) { phone_disconnected(app, e.phone_name); },
          [&](ev::StreamStarted&) {},
          [&](ev::Error& e) {
            vexa::log::warn(kRemoteTarget, "escritorio remoto: {}", e.text);
            if (setup_.report_error) setup_.report_error(e.text);
          },
          [&](ev::PairingPaused&) {
            update_pairing(app, [](PairingState& state) { state.error = std::string(kPairingPaused); });
          },
          [&](ev::PairingResumed&) {
            update_pairing(app, [](PairingState& state) {
              if (state.error == kPairingPaused) state.error.reset();
            });
          },
          [&](ev::PairingHeld& e) {
            // The host reports only later times; the pause, which shuts out every network, stays.
            update_pairing(app, [&](PairingState& state) {
              if (state.error != kPairingPaused) state.error = pairing_held_text(e.until);
            });
          },
      },
      event);
}

RemoteSetup app_remote_setup(std::shared_ptr<platform::Platform> platform,
                             std::shared_ptr<PhoneMonitors> monitors,
                             std::shared_ptr<crash::ErrorReports> reports) {
  RemoteSetup setup;
  setup.config = shell_host_config(vexa_os::host_data_dir());
  setup.prepare_host_process = [platform] { return platform->prepare_host_process(); };
  setup.count_physical_displays = [platform] { return platform->count_physical_displays(); };
  setup.monitors = std::move(monitors);
  setup.set_execution_state = vexa::env::set_thread_execution_state;
  setup.report_error = [reports = std::move(reports)](std::string_view text) {
    reports->error_message(text);
  };
  return setup;
}

std::shared_ptr<RemoteHost> app_remote_host(std::shared_ptr<platform::Platform> platform,
                                            std::shared_ptr<PhoneMonitors> monitors,
                                            std::shared_ptr<crash::ErrorReports> reports) {
  return std::make_shared<RemoteHost>(
      app_remote_setup(std::move(platform), std::move(monitors), std::move(reports)));
}

}  // namespace vexaro::remote
