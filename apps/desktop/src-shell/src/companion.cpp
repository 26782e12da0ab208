#include "companion.h"

#include "pcvr_setup.h"
#include "pcvr_watch.h"
#include "platform.h"
#include "vexa/base/env.h"

namespace vexaro {

AppCompanion::AppCompanion(std::shared_ptr<Companion> others, std::unique_ptr<pcvr::Pcvr> pcvr)
    : others_(std::move(others)), pcvr_(std::move(pcvr)) {}

void AppCompanion::run_update_checker(webshell::App& app, std::stop_token stop) {
  others_->run_update_checker(app, stop);
}
void AppCompanion::watch_pcvr(webshell::App&, std::stop_token stop) {
  pcvr::watch_pcvr(*pcvr_, stop);
}
void AppCompanion::start_setup(webshell::App&, pcvr::PhoneOs phone) {
  pcvr::start_setup(*pcvr_, phone);
}
vexa::Result<Json> AppCompanion::pcvr_status() { return pcvr::pcvr_status(*pcvr_); }
vexa::Result<Json> AppCompanion::pcvr_open_steamvr() {
  pcvr::open_steamvr(*pcvr_);
  return nullptr;
}
vexa::Result<Json> AppCompanion::pcvr_open_dashboard() {
  pcvr::pcvr_open_dashboard(*pcvr_);
  return nullptr;
}
vexa::Result<Json> AppCompanion::pcvr_get_steamvr() {
  pcvr::pcvr_get_steamvr(*pcvr_);
  return nullptr;
}
vexa::Result<Json> AppCompanion::mocap_status() { return others_->mocap_status(); }
vexa::Result<Json> AppCompanion::mocap_camera(std::string_view name) {
  return others_->mocap_camera(name);
}
vexa::Result<Json> AppCompanion::mocap_calibrate() { return others_->mocap_calibrate(); }
vexa::Result<Json> AppCompanion::mocap_moved() { return others_->mocap_moved(); }
vexa::Result<Json> AppCompanion::update_ready() { return others_->update_ready(); }
void AppCompanion::install_update(webshell::App& app, webshell::ReplyHandle reply) {
  others_->install_update(app, std::move(reply));
}

std::shared_ptr<AppCompanion> app_companion(webshell::App& app,
                                            std::shared_ptr<Companion> others) {
  platform::Platform& pc = platform::process_platform();
  pcvr::Machine machine;
  machine.programs = &pc.programs;
  machine.clock = &vexa::SystemClock::get();
  machine.local_app_data = vexa::env::local_app_data;
  machine.temp_dir = vexa::env::temp_dir;
  machine.run_elevated = [&pc](const std::filesystem::path& file, std::string_view parameters) {
    return vexa_os::windows::elevation::run_elevated(pc.elevation, file, parameters);
  };
  return std::make_shared<AppCompanion>(std::move(others),
                                        std::make_unique<pcvr::Pcvr>(app, std::move(machine)));
}

}  // namespace vexaro
