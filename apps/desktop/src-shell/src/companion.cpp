#include "companion.h"

#include "events.h"
#include "settings.h"

namespace vexaro {

ProductCompanion::ProductCompanion(std::shared_ptr<Companion> others,
                                   std::unique_ptr<mocap::MocapBridge> mocap)
    : others_(std::move(others)), mocap_(std::move(mocap)) {}

void ProductCompanion::run_update_checker(webshell::App& app, std::stop_token stop) {
  others_->run_update_checker(app, stop);
}
void ProductCompanion::watch_pcvr(webshell::App& app, std::stop_token stop) {
  others_->watch_pcvr(app, stop);
}
void ProductCompanion::start_setup(webshell::App& app, pcvr::PhoneOs phone) {
  others_->start_setup(app, phone);
}
vexa::Result<Json> ProductCompanion::pcvr_status() { return others_->pcvr_status(); }
vexa::Result<Json> ProductCompanion::pcvr_open_steamvr() { return others_->pcvr_open_steamvr(); }
vexa::Result<Json> ProductCompanion::pcvr_open_dashboard() {
  return others_->pcvr_open_dashboard();
}
vexa::Result<Json> ProductCompanion::pcvr_get_steamvr() { return others_->pcvr_get_steamvr(); }

void ProductCompanion::start_mocap_session(std::string phone_name,
                                           std::shared_ptr<vexa_remote_net::host::MocapLink> link) {
  mocap_->start_session(std::move(phone_name), std::move(link));
}
vexa::Result<Json> ProductCompanion::mocap_status() { return mocap_->status(); }
vexa::Result<Json> ProductCompanion::mocap_camera(std::string_view name) {
  mocap_->choose_camera(name);
  return nullptr;
}
vexa::Result<Json> ProductCompanion::mocap_calibrate() {
  mocap_->calibrate();
  return nullptr;
}
vexa::Result<Json> ProductCompanion::mocap_moved() {
  mocap_->camera_moved();
  return nullptr;
}

vexa::Result<Json> ProductCompanion::update_ready() { return others_->update_ready(); }
void ProductCompanion::install_update(webshell::App& app, webshell::ReplyHandle reply) {
  others_->install_update(app, std::move(reply));
}

std::shared_ptr<Companion> product_companion(webshell::App& app,
                                             std::shared_ptr<Companion> others) {
  mocap::BridgeSetup setup;
  setup.file = settings::config_file_path(mocap::kMocapFileName);
  setup.emit = [&app](std::string payload) {
    (void)app.emit_all(events::kMocap, std::move(payload));
  };
  auto bridge = std::make_unique<mocap::MocapBridge>(app.state<mocap::State>(),
                                                     vexa::SystemClock::get(), std::move(setup));
  return std::make_shared<ProductCompanion>(std::move(others), std::move(bridge));
}

}  // namespace vexaro
