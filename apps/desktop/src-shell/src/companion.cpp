/*
 * Routes each companion call to a ported part when one is present and otherwise passes it,
 * arguments unchanged, to the unported companion. The updater, PC VR and motion-capture parts are
 * each optional on their own, so any mix can be ported. Calls that only act answer JSON null on
 * success. The file also builds the product mocap bridge and the PC VR machine description from
 * real system services.
 */
#include "companion.h"

#include <utility>

#include "events.h"
#include "pcvr_setup.h"
#include "pcvr_watch.h"
#include "settings.h"
#include "vexa/base/env.h"
#include "vexa_os/windows/elevation.h"

namespace vexaro {

AppCompanion::AppCompanion(CompanionParts parts, std::shared_ptr<Companion> unported)
    : parts_(std::move(parts)), unported_(std::move(unported)) {}

void AppCompanion::run_update_checker(webshell::App& app, std::stop_token stop) {
  if (!parts_.updater) return unported_->run_update_checker(app, stop);
  parts_.updater->run_update_checker(app, stop);
}

void AppCompanion::watch_pcvr(webshell::App& app, std::stop_token stop) {
  if (!parts_.pcvr) return unported_->watch_pcvr(app, stop);
  // The stop token is passed on, and stop_threads also stops the PC VR part directly.
  pcvr::watch_pcvr(*parts_.pcvr, stop);
}

void AppCompanion::stop_threads() {
  // Only the PC VR part is stopped here. Motion capture is stopped in stop, and nothing is
  // forwarded to the unported companion.
  if (parts_.pcvr) parts_.pcvr->stop();
}

void AppCompanion::start_setup(webshell::App& app, pcvr::PhoneOs phone) {
  if (!parts_.pcvr) return unported_->start_setup(app, phone);
  pcvr::start_setup(*parts_.pcvr, phone);
}

void AppCompanion::pcvr_requested(webshell::App& app, std::string client, pcvr::PhoneOs phone) {
  if (!parts_.pcvr) return unported_->pcvr_requested(app, std::move(client), phone);
  // The app is not passed on, and the two leading arguments are left empty.
  pcvr::pcvr_request(*parts_.pcvr, {}, {}, client, phone);
}

void AppCompanion::start_mocap_session(webshell::App& app, std::string name,
                                       std::shared_ptr<vexa_remote_net::host::MocapLink> link) {
  if (!parts_.mocap) return unported_->start_mocap_session(app, std::move(name), std::move(link));
  parts_.mocap->start_session(std::move(name), std::move(link));
}

vexa::Result<Json> AppCompanion::pcvr_status() {
  if (!parts_.pcvr) return unported_->pcvr_status();
  return pcvr::pcvr_status(*parts_.pcvr);
}
vexa::Result<Json> AppCompanion::pcvr_open_steamvr() {
  if (!parts_.pcvr) return unported_->pcvr_open_steamvr();
  pcvr::open_steamvr(*parts_.pcvr);
  // nullptr converts to a JSON null, which is the page's answer for commands that only act.
  return nullptr;
}
vexa::Result<Json> AppCompanion::pcvr_open_dashboard() {
  if (!parts_.pcvr) return unported_->pcvr_open_dashboard();
  pcvr::pcvr_open_dashboard(*parts_.pcvr);
  return nullptr;
}
vexa::Result<Json> AppCompanion::pcvr_get_steamvr() {
  if (!parts_.pcvr) return unported_->pcvr_get_steamvr();
  pcvr::pcvr_get_steamvr(*parts_.pcvr);
  return nullptr;
}

vexa::Result<Json> AppCompanion::mocap_status() {
  if (!parts_.mocap) return unported_->mocap_status();
  return parts_.mocap->status();
}
vexa::Result<Json> AppCompanion::mocap_camera(std::string_view name) {
  if (!parts_.mocap) return unported_->mocap_camera(name);
  parts_.mocap->choose_camera(name);
  return nullptr;
}
vexa::Result<Json> AppCompanion::mocap_calibrate() {
  if (!parts_.mocap) return unported_->mocap_calibrate();
  parts_.mocap->calibrate();
  return nullptr;
}
vexa::Result<Json> AppCompanion::mocap_moved() {
  if (!parts_.mocap) return unported_->mocap_moved();
  parts_.mocap->camera_moved();
  return nullptr;
}

vexa::Result<Json> AppCompanion::update_ready() {
  if (!parts_.updater) return unported_->update_ready();
  // Answers the ready version as a JSON string, or JSON null when no update is ready.
  if (auto version = parts_.updater->ready_update_version()) return Json(std::move(*version));
  return Json(nullptr);
}

void AppCompanion::install_update(webshell::App& app, webshell::ReplyHandle reply) {
  if (!parts_.updater) return unported_->install_update(app, std::move(reply));
  parts_.updater->install_update(app, std::move(reply));
}

void AppCompanion::stop() {
  if (parts_.mocap) parts_.mocap->stop();
  // The unported companion is stopped in every case, even when motion capture is ported.
  unported_->stop();
}

std::unique_ptr<mocap::MocapBridge> product_mocap(webshell::App& app) {
  mocap::BridgeSetup setup;
  setup.file = settings::config_file_path(mocap::kMocapFileName);
  // The lambda captures app by reference, so the bridge must not emit after app is gone.
  setup.emit = [&app](std::string payload) {
    (void)app.emit_all(events::kMocap, std::move(payload));
  };
  return std::make_unique<mocap::MocapBridge>(app.state<mocap::State>(), vexa::SystemClock::get(),
                                              std::move(setup));
}

pcvr::Machine product_pcvr_machine(std::shared_ptr<platform::Platform> platform) {
  pcvr::Machine machine;
  // Keeps a raw pointer into the platform's programs, while the elevation lambda keeps the
  // platform alive by holding a copy of the shared pointer.
  machine.programs = &platform->programs();
  machine.clock = &vexa::SystemClock::get();
  machine.local_app_data = vexa::env::local_app_data;
  machine.temp_dir = vexa::env::temp_dir;
  machine.run_elevated = [platform](const std::filesystem::path& file,
                                    std::string_view parameters) {
    return vexa_os::windows::elevation::run_elevated(platform->elevation(), file, parameters);
  };
  return machine;
}

}  // namespace vexaro
