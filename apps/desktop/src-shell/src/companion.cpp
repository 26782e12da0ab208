#include "companion.h"

#include <utility>

#include "events.h"
#include "settings.h"

namespace vexaro {

AppCompanion::AppCompanion(CompanionParts parts, std::shared_ptr<Companion> unported)
    : parts_(std::move(parts)), unported_(std::move(unported)) {}

void AppCompanion::run_update_checker(webshell::App& app, std::stop_token stop) {
  if (!parts_.updater) return unported_->run_update_checker(app, stop);
  parts_.updater->run_update_checker(app, stop);
}

void AppCompanion::watch_pcvr(webshell::App& app, std::stop_token stop) {
  unported_->watch_pcvr(app, stop);
}

void AppCompanion::start_setup(webshell::App& app, pcvr::PhoneOs phone) {
  unported_->start_setup(app, phone);
}

void AppCompanion::pcvr_requested(webshell::App& app, std::string client, pcvr::PhoneOs phone) {
  unported_->pcvr_requested(app, std::move(client), phone);
}

void AppCompanion::start_mocap_session(webshell::App& app, std::string name,
                                       std::shared_ptr<vexa_remote_net::host::MocapLink> link) {
  if (!parts_.mocap) return unported_->start_mocap_session(app, std::move(name), std::move(link));
  parts_.mocap->start_session(std::move(name), std::move(link));
}

vexa::Result<Json> AppCompanion::pcvr_status() { return unported_->pcvr_status(); }
vexa::Result<Json> AppCompanion::pcvr_open_steamvr() { return unported_->pcvr_open_steamvr(); }
vexa::Result<Json> AppCompanion::pcvr_open_dashboard() { return unported_->pcvr_open_dashboard(); }
vexa::Result<Json> AppCompanion::pcvr_get_steamvr() { return unported_->pcvr_get_steamvr(); }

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
  if (auto version = parts_.updater->ready_update_version()) return Json(std::move(*version));
  return Json(nullptr);
}

void AppCompanion::install_update(webshell::App& app, webshell::ReplyHandle reply) {
  if (!parts_.updater) return unported_->install_update(app, std::move(reply));
  parts_.updater->install_update(app, std::move(reply));
}

std::unique_ptr<mocap::MocapBridge> product_mocap(webshell::App& app) {
  mocap::BridgeSetup setup;
  setup.file = settings::config_file_path(mocap::kMocapFileName);
  setup.emit = [&app](std::string payload) {
    (void)app.emit_all(events::kMocap, std::move(payload));
  };
  return std::make_unique<mocap::MocapBridge>(app.state<mocap::State>(), vexa::SystemClock::get(),
                                              std::move(setup));
}

}  // namespace vexaro
