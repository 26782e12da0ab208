#pragma once

#include <memory>

#include "services.h"
#include "updater.h"

namespace vexaro {

// The companion features as the shell reaches them: each method goes to the module that does it;
// those of modules not yet in the program keep the answers of `unported`.
// Thread: any, as the modules allow.
class AppCompanion final : public Companion {
 public:
  AppCompanion(std::shared_ptr<updater::Updater> updater, std::shared_ptr<Companion> unported);

  void run_update_checker(webshell::App& app, std::stop_token stop) override;
  void watch_pcvr(webshell::App& app, std::stop_token stop) override;

  void start_setup(webshell::App& app, pcvr::PhoneOs phone) override;
  void pcvr_requested(webshell::App& app, std::string client, pcvr::PhoneOs phone) override;
  void start_mocap_session(webshell::App& app, std::string name,
                           std::shared_ptr<vexa_remote_net::host::MocapLink> link) override;
  vexa::Result<Json> pcvr_status() override;
  vexa::Result<Json> pcvr_open_steamvr() override;
  vexa::Result<Json> pcvr_open_dashboard() override;
  vexa::Result<Json> pcvr_get_steamvr() override;
  vexa::Result<Json> mocap_status() override;
  vexa::Result<Json> mocap_camera(std::string_view name) override;
  vexa::Result<Json> mocap_calibrate() override;
  vexa::Result<Json> mocap_moved() override;
  vexa::Result<Json> update_ready() override;
  void install_update(webshell::App& app, webshell::ReplyHandle reply) override;

 private:
  std::shared_ptr<updater::Updater> updater_;
  std::shared_ptr<Companion> unported_;
};

}  // namespace vexaro
