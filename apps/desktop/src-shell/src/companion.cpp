#include "companion.h"

#include <utility>

namespace vexaro {

AppCompanion::AppCompanion(std::shared_ptr<updater::Updater> updater,
                           std::shared_ptr<Companion> unported)
    : updater_(std::move(updater)), unported_(std::move(unported)) {}

void AppCompanion::run_update_checker(webshell::App& app, std::stop_token stop) {
  updater_->run_update_checker(app, stop);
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
  unported_->start_mocap_session(app, std::move(name), std::move(link));
}

vexa::Result<Json> AppCompanion::pcvr_status() { return unported_->pcvr_status(); }
vexa::Result<Json> AppCompanion::pcvr_open_steamvr() { return unported_->pcvr_open_steamvr(); }
vexa::Result<Json> AppCompanion::pcvr_open_dashboard() { return unported_->pcvr_open_dashboard(); }
vexa::Result<Json> AppCompanion::pcvr_get_steamvr() { return unported_->pcvr_get_steamvr(); }
vexa::Result<Json> AppCompanion::mocap_status() { return unported_->mocap_status(); }
vexa::Result<Json> AppCompanion::mocap_camera(std::string_view name) {
  return unported_->mocap_camera(name);
}
vexa::Result<Json> AppCompanion::mocap_calibrate() { return unported_->mocap_calibrate(); }
vexa::Result<Json> AppCompanion::mocap_moved() { return unported_->mocap_moved(); }

vexa::Result<Json> AppCompanion::update_ready() {
  if (auto version = updater_->ready_update_version()) return Json(std::move(*version));
  return Json(nullptr);
}

void AppCompanion::install_update(webshell::App& app, webshell::ReplyHandle reply) {
  updater_->install_update(app, std::move(reply));
}

}  // namespace vexaro
