/*
 * Adapts the updater, PC VR and motion-capture modules to the service interfaces the shell calls,
 * each adapter holding its module and forwarding to it. Calls that act rather than report return a
 * null Json once the module call returns. product_mocap and product_pcvr_machine assemble what the
 * product's modules need. The mocap bridge gets the app's mocap state, a config file path and an
 * emitter that broadcasts payloads. The PC VR machine gets the platform's programs, the system
 * clock, the folder lookups and a way to run a file elevated.
 */
#include "app/feature_services.h"

#include <utility>

#include "core/events.h"
#include "pcvr/setup.h"
#include "pcvr/watch.h"
#include "settings/settings.h"
#include "vexa/base/env.h"
#include "vexa_os/windows/elevation.h"

namespace vexaro {

AppUpdater::AppUpdater(std::shared_ptr<updater::Updater> updater)
    : updater_(std::move(updater)) {}

void AppUpdater::run_update_checker(webshell::App& app, std::stop_token stop) {
  updater_->run_update_checker(app, stop);
}

vexa::Result<Json> AppUpdater::update_ready() {
  // The page sees the ready version as a string, or JSON null when no update is ready.
  if (auto version = updater_->ready_update_version()) return Json(std::move(*version));
  return Json(nullptr);
}

void AppUpdater::install_update(webshell::App& app, webshell::ReplyHandle reply) {
  updater_->install_update(app, std::move(reply));
}

AppPcvr::AppPcvr(std::unique_ptr<pcvr::Pcvr> pcvr) : pcvr_(std::move(pcvr)) {}

void AppPcvr::watch_pcvr(webshell::App&, std::stop_token stop) { pcvr::watch_pcvr(*pcvr_, stop); }

void AppPcvr::start_setup(webshell::App&, pcvr::PhoneOs phone) { pcvr::start_setup(*pcvr_, phone); }

void AppPcvr::pcvr_requested(webshell::App&, std::string client, pcvr::PhoneOs phone) {
  // The app argument is unused. The request goes to the module with two brace-initialised
  // arguments ahead of client and phone.
  pcvr::pcvr_request(*pcvr_, {}, {}, client, phone);
}

vexa::Result<Json> AppPcvr::pcvr_status() { return pcvr::pcvr_status(*pcvr_); }
vexa::Result<Json> AppPcvr::pcvr_open_steamvr() {
  pcvr::open_steamvr(*pcvr_);
  return nullptr;
}
vexa::Result<Json> AppPcvr::pcvr_open_dashboard() {
  pcvr::pcvr_open_dashboard(*pcvr_);
  return nullptr;
}
vexa::Result<Json> AppPcvr::pcvr_get_steamvr() {
  pcvr::pcvr_get_steamvr(*pcvr_);
  return nullptr;
}

void AppPcvr::stop() { pcvr_->stop(); }

AppMocap::AppMocap(std::unique_ptr<mocap::MocapBridge> bridge) : bridge_(std::move(bridge)) {}

void AppMocap::start_mocap_session(webshell::App&, std::string name,
                                   std::shared_ptr<vexa_remote_net::host::MocapLink> link) {
  bridge_->start_session(std::move(name), std::move(link));
}

vexa::Result<Json> AppMocap::mocap_status() { return bridge_->status(); }
vexa::Result<Json> AppMocap::mocap_camera(std::string_view name) {
  bridge_->choose_camera(name);
  return nullptr;
}
vexa::Result<Json> AppMocap::mocap_calibrate() {
  bridge_->calibrate();
  return nullptr;
}
vexa::Result<Json> AppMocap::mocap_moved() {
  bridge_->camera_moved();
  return nullptr;
}

void AppMocap::stop() { bridge_->stop(); }

std::unique_ptr<mocap::MocapBridge> product_mocap(webshell::App& app) {
  mocap::BridgeSetup setup;
  setup.file = settings::config_file_path(mocap::kMocapFileName);
  // The emitter holds app by reference, so app must outlive the bridge. The emit result is
  // discarded, so a failed broadcast goes unreported.
  setup.emit = [&app](std::string payload) {
    (void)app.emit_all(events::kMocap, std::move(payload));
  };
  return std::make_unique<mocap::MocapBridge>(app.state<mocap::State>(), vexa::SystemClock::get(),
                                              std::move(setup));
}

pcvr::Machine product_pcvr_machine(std::shared_ptr<platform::Platform> platform) {
  pcvr::Machine machine;
  machine.programs = &platform->programs();
  machine.clock = &vexa::SystemClock::get();
  // The folder lookups are stored as functions rather than called, so the folders are resolved
  // each time PC VR asks.
  machine.local_app_data = vexa::env::local_app_data;
  machine.temp_dir = vexa::env::temp_dir;
  // The callback captures the shared platform by value. This keeps it, and the programs pointer
  // taken from it above, alive as long as the machine's callback exists.
  machine.run_elevated = [platform](const std::filesystem::path& file,
                                    std::string_view parameters) {
    return vexa_os::windows::elevation::run_elevated(platform->elevation(), file, parameters);
  };
  return machine;
}

}  // namespace vexaro
