/*
 * Keeps the PC VR state: the chosen phone platform, whether its streamer is installed, and the
 * status the page receives through the kPcvr event. A status is stored under the state mutex and
 * then emitted; current_status derives one from disk when none is stored. Setup runs go on a chain
 * of threads, each joining the one before it. Requests queue for a single worker that runs them in
 * order. stop() ends both, and the destructor calls it.
 */
#include "pcvr/pcvr.h"

#include <array>

#include "core/events.h"
#include "pcvr/install.h"
#include "pcvr/probe.h"
#include "pcvr/setup.h"
#include "settings/settings.h"
#include "vexa/base/log.h"

namespace vexaro::pcvr {
namespace {

using vexa::json::Json;

constexpr std::string_view kSteamVrGame = "steam://rungameid/250820";
constexpr std::string_view kSteamVrStorePage = "https://store.steampowered.com/app/250820/";

// Process starts of the commands fail silently: the page learns nothing of them.
void start_quietly(Pcvr& pcvr, std::string_view program, std::vector<std::string> args,
                   vexa::process::Options options) {
  (void)pcvr.machine().programs->spawn(program, args, options);
}

}  // namespace

Releases product_releases() {
  // The digests are build settings: the release build gives the ones published with each
  // archive. Without one, a platform's install is refused before anything is downloaded.
#ifdef VEXARO_PCVR_SHA256_ANDROID
  const std::string android_digest = VEXARO_PCVR_SHA256_ANDROID;
#else
  // An undefined setting leaves an empty string, which is_digest_text rejects in install_streamer.
  const std::string android_digest;
#endif
#ifdef VEXARO_PCVR_SHA256_IOS
  const std::string ios_digest = VEXARO_PCVR_SHA256_IOS;
#else
  const std::string ios_digest;
#endif
  return Releases{
      StreamerRelease{
          "21.0.0-dev14+nightly.2026.10.17",
          "https://github.com/alvr-org/ALVR-nightly/releases/download/"
          "v21.0.0-dev14+nightly.2026.10.17/alvr_streamer_windows.zip",
          android_digest,
          108326786},
      StreamerRelease{"20.14.1",
                      "https://github.com/alvr-org/ALVR/releases/download/v20.14.1/"
                      "alvr_streamer_windows.zip",
                      ios_digest,
                      82981131},
  };
}

Pcvr::Pcvr(webshell::App& app, Machine machine) : app_(app), machine_(std::move(machine)) {}

Pcvr::~Pcvr() { stop(); }

bool Pcvr::start_setup_thread(std::function<void()> body) {
  std::lock_guard lock(setup_mutex_);
  // Once stop() has begun, no new run starts; the check is made under setup_mutex_, the same lock
  // stop() takes to collect the thread.
  if (stop_.stop_requested()) return false;
  // The previous run has cleared `setup_running` but may still be sending its last status. The
  // new thread waits for it, so that the caller (the event loop or the host's thread) never
  // does, and the runs' statuses keep their order.
  auto previous = std::make_shared<std::thread>(std::move(setup_thread_));
  auto started = machine_.spawn_thread("vexa-pcvr", [previous, body = std::move(body)] {
    if (previous->joinable()) previous->join();
    body();
  });
  // On failure the previous thread goes back into setup_thread_, so stop() or join_for_tests can
  // still join it.
  if (!started) {
    setup_thread_ = std::move(*previous);
    vexa::log::warn(kLog, "pc vr: no se pudo iniciar la preparación: {}", started.error());
    return false;
  }
  setup_thread_ = std::move(*started);
  return true;
}

void Pcvr::post_request(std::function<void()> job) {
  std::lock_guard lock(requests_mutex_);
  if (stop_.stop_requested()) return;
  requests_.push_back(std::move(job));
  // A worker is spawned only when none is running.
  if (!request_worker_.running()) {
    auto worker = vexa::WorkerHandle::spawn("vexa-pcvr-pedir",
                                            [this](std::stop_token stop) { request_loop(stop); });
    if (!worker) {
      vexa::log::warn(kLog, "pc vr: no se pudo iniciar el hilo de pedidos: {}", worker.error());
      // If no worker can start, every queued job is dropped, including jobs queued earlier.
      requests_.clear();
      return;
    }
    request_worker_ = std::move(*worker);
  }
  requests_changed_.notify_all();
}

void Pcvr::stop() {
  // Requesting stop first makes start_setup_thread and post_request refuse new work while the
  // threads are collected.
  stop_.request_stop();
  vexa::WorkerHandle requests;
  {
    std::lock_guard lock(requests_mutex_);
    requests_.clear();
    requests = std::move(request_worker_);
  }
  // The worker is stopped only after the lock is released, because request_loop needs
  // requests_mutex_ to wake and return.
  requests.stop();
  std::thread setup;
  {
    std::lock_guard lock(setup_mutex_);
    setup = std::move(setup_thread_);
  }
  // Joining the newest setup thread also waits for every earlier one, since each thread joins its
  // predecessor first.
  if (setup.joinable()) setup.join();
}

void Pcvr::request_loop(std::stop_token stop) {
  std::unique_lock lock(requests_mutex_);
  while (true) {
    // Sleeps until a job arrives or stop is requested. stop() clears the queue first, so an empty
    // queue after waking means the loop is stopping.
    requests_changed_.wait(lock, stop, [&] { return !requests_.empty(); });
    if (requests_.empty()) return;  // stopped
    auto job = std::move(requests_.front());
    requests_.pop_front();
    request_busy_ = true;
    // The job runs unlocked so new jobs can be posted meanwhile; request_busy_ tells
    // join_for_tests that a job is still running although the queue is empty.
    lock.unlock();
    job();
    lock.lock();
    request_busy_ = false;
    requests_changed_.notify_all();
  }
}

void Pcvr::join_for_tests() {
  {
    std::unique_lock lock(requests_mutex_);
    // Waits until the queue is drained and the last job has returned, then joins the setup chain.
    requests_changed_.wait(lock, [&] { return requests_.empty() && !request_busy_; });
  }
  std::lock_guard lock(setup_mutex_);
  if (setup_thread_.joinable()) setup_thread_.join();
}

std::string_view phone_text(PhoneOs phone) {
  switch (phone) {
    case PhoneOs::Android: return "android";
    case PhoneOs::Ios: return "ios";
    case PhoneOs::None: break;
  }
  return "";
}

PhoneOs phone_from_setting(const std::optional<std::string>& text) {
  // An absent setting compares unequal to both texts, so it gives None, like any other value.
  if (text == "android") return PhoneOs::Android;
  if (text == "ios") return PhoneOs::Ios;
  return PhoneOs::None;
}

std::string_view steamvr_text(SteamVr state) {
  switch (state) {
    case SteamVr::Off: return "off";
    case SteamVr::Opening: return "opening";
    case SteamVr::On: return "on";
  }
  return "off";
}

std::string_view reason_text(FailReason reason) {
  static constexpr std::array<std::string_view, 6> kTexts{"download", "checksum", "extract",
                                                          "declined", "firewall", "steamvr"};
  // The text is looked up by the enum's numeric value, so the six texts must stay in the order of
  // FailReason's values.
  return kTexts[static_cast<std::size_t>(reason)];
}

Json status_json(const PcvrStatus& status) {
  const auto phone = [](PhoneOs p) {
    // A phone of None is sent as JSON null.
    return p == PhoneOs::None ? Json(nullptr) : Json(std::string(phone_text(p)));
  };
  return std::visit(
      [&](const auto& s) -> Json {
        using T = std::decay_t<decltype(s)>;
        Json out = Json::object();
        if constexpr (std::is_same_v<T, Unsupported>) {
          out["kind"] = "unsupported";
        } else if constexpr (std::is_same_v<T, Idle>) {
          out["kind"] = "idle";
          out["phone"] = phone(s.phone);
        } else if constexpr (std::is_same_v<T, NoSteamVr>) {
          out["kind"] = "noSteamVr";
        } else if constexpr (std::is_same_v<T, Downloading>) {
          out["kind"] = "downloading";
          out["phone"] = phone(s.phone);
          out["done"] = s.done;
          out["total"] = s.total;
        } else if constexpr (std::is_same_v<T, Starting>) {
          out["kind"] = "starting";
          out["phone"] = phone(s.phone);
        } else if constexpr (std::is_same_v<T, Ready>) {
          out["kind"] = "ready";
          out["phone"] = phone(s.phone);
          out["version"] = s.version;
          out["steamvr"] = std::string(steamvr_text(s.steamvr));
          out["playing"] = s.playing;
        } else {
          out["kind"] = "failed";
          out["phone"] = phone(s.phone);
          out["reason"] = std::string(reason_text(s.reason));
        }
        return out;
      },
      status);
}

void set_status(Pcvr& pcvr, const PcvrStatus& status) {
  {
    // The stored status and the change notice are set together under the mutex; the event is
    // emitted after the lock is released, and its result is ignored.
    std::lock_guard lock(pcvr.state().mutex);
    pcvr.state().inner.status = status;
    pcvr.state().changed();
  }
  (void)emit_pcvr(pcvr, status);
}

vexa::Status emit_pcvr(Pcvr& pcvr, const PcvrStatus& status) {
  return pcvr.app().emit_all(events::kPcvr, vexa::json::compact(status_json(status)));
}

PcvrStatus current_status(Pcvr& pcvr) {
  {
    std::lock_guard lock(pcvr.state().mutex);
    // A stored status always wins. Without one, the status is derived: an installed streamer gives
    // Ready with SteamVR off and not playing, otherwise Idle with the chosen phone.
    if (pcvr.state().inner.status) return *pcvr.state().inner.status;
  }
  if (const PhoneOs p = installed_phone(pcvr); p != PhoneOs::None)
    return Ready{p, pcvr.machine().releases.of(p).version, SteamVr::Off, false};
  return Idle{chosen_phone(pcvr)};
}

PhoneOs chosen_phone(Pcvr& pcvr) {
  {
    std::lock_guard lock(pcvr.state().mutex);
    // The connected phone takes precedence over the phone saved in the settings.
    if (pcvr.state().inner.connected_phone != PhoneOs::None)
      return pcvr.state().inner.connected_phone;
  }
  return phone_from_setting(settings::settings_snapshot(pcvr.app()).pcvr_phone);
}

PhoneOs installed_phone(Pcvr& pcvr) {
  // Only the phone chosen in the settings can count as installed, and only when its release folder
  // holds the dashboard executable.
  const PhoneOs p = phone_from_setting(settings::settings_snapshot(pcvr.app()).pcvr_phone);
  if (p == PhoneOs::None) return PhoneOs::None;
  const auto dir = streamer_dir(pcvr, p);
  if (!dir || !has_dashboard(*dir)) return PhoneOs::None;
  return p;
}

bool steamvr_launch_requested(Pcvr& pcvr) {
  std::lock_guard lock(pcvr.state().mutex);
  return pcvr.state().inner.steamvr_launch_requested;
}

void launch_steamvr(Pcvr& pcvr) {
  {
    std::lock_guard lock(pcvr.state().mutex);
    // The flag is set before the command starts, so a probe running meanwhile already sees the
    // launch as requested.
    pcvr.state().inner.steamvr_launch_requested = true;
  }
  start_quietly(pcvr, "cmd", {"/C", "start", std::string(kSteamVrGame)}, {});
}

void open_steamvr(Pcvr& pcvr) {
  launch_steamvr(pcvr);
  // Last writer wins against a setup's or the watcher's status, as everywhere.
  const PcvrStatus status = current_status(pcvr);
  // Only a Ready status moves to Opening; any other status stays as it is, even though the launch
  // was requested.
  if (const auto* ready = std::get_if<Ready>(&status)) {
    set_status(pcvr, Ready{ready->phone, pcvr.machine().releases.of(ready->phone).version,
                           SteamVr::Opening, false});
  }
}

Json pcvr_status(Pcvr& pcvr) { return status_json(current_status(pcvr)); }

void pcvr_open_dashboard(Pcvr& pcvr) {
  const PcvrStatus status = current_status(pcvr);
  const auto* ready = std::get_if<Ready>(&status);
  if (!ready) return;
  const auto dir = streamer_dir(pcvr, ready->phone);
  if (!dir) return;
  // The dashboard is the one program shown in a window of its own.
  start_quietly(pcvr, (*dir / kDashboardExe).string(), {}, vexa::process::Options{*dir, false});
}

void pcvr_get_steamvr(Pcvr& pcvr) {
  // The empty argument fills start's window-title slot, so the address is not taken as the title.
  start_quietly(pcvr, "cmd", {"/C", "start", "", std::string(kSteamVrStorePage)}, {});
}

void phone_connected(Pcvr& pcvr, PhoneOs phone) {
  {
    std::lock_guard lock(pcvr.state().mutex);
    pcvr.state().inner.connected_phone = phone;
  }
  (void)emit_pcvr(pcvr, current_status(pcvr));
}

void last_phone_left(Pcvr& pcvr) {
  std::lock_guard lock(pcvr.state().mutex);
  pcvr.state().inner.connected_phone = PhoneOs::None;
}

void pcvr_request(Pcvr& pcvr, std::string_view, std::string_view, std::string_view client,
                  PhoneOs phone) {
  if (phone == PhoneOs::None) phone = chosen_phone(pcvr);
  if (phone == PhoneOs::None) return;
  {
    std::lock_guard lock(pcvr.state().mutex);
    // The client is recorded as pending before either path, setup or probe, is taken.
    pcvr.state().inner.pending_trust = std::string(client);
  }
  // A phone whose streamer is not installed, or that is not the phone chosen in the settings, gets
  // a setup run instead of a probe.
  if (installed_phone(pcvr) != phone) {
    start_setup(pcvr, phone);
    return;
  }
  // The probe runs on the request worker, and open_steamvr is called only when the probe finds
  // SteamVR off.
  pcvr.post_request([&pcvr, phone] {
    const StreamerProbe probe = probe_streamer(pcvr, phone, steamvr_launch_requested(pcvr), {});
    if (probe.steamvr == SteamVr::Off) open_steamvr(pcvr);
  });
}

}  // namespace vexaro::pcvr
