#pragma once

#include <memory>

#include "mocap_bridge.h"
#include "services.h"
#include "webshell/app.h"

// The companion features as the program has them: each method goes to its feature's module.
namespace vexaro {

// Thread: any. Motion capture is the bridge's; every other feature is `others`'.
class ProductCompanion final : public Companion {
 public:
  ProductCompanion(std::shared_ptr<Companion> others, std::unique_ptr<mocap::MocapBridge> mocap);

  void run_update_checker(webshell::App& app, std::stop_token stop) override;
  void watch_pcvr(webshell::App& app, std::stop_token stop) override;
  void start_setup(webshell::App& app, pcvr::PhoneOs phone) override;
  vexa::Result<Json> pcvr_status() override;
  vexa::Result<Json> pcvr_open_steamvr() override;
  vexa::Result<Json> pcvr_open_dashboard() override;
  vexa::Result<Json> pcvr_get_steamvr() override;
  void start_mocap_session(std::string phone_name,
                           std::shared_ptr<vexa_remote_net::host::MocapLink> link) override;
  vexa::Result<Json> mocap_status() override;
  vexa::Result<Json> mocap_camera(std::string_view name) override;
  vexa::Result<Json> mocap_calibrate() override;
  vexa::Result<Json> mocap_moved() override;
  vexa::Result<Json> update_ready() override;
  void install_update(webshell::App& app, webshell::ReplyHandle reply) override;

  [[nodiscard]] mocap::MocapBridge& mocap() { return *mocap_; }

 private:
  std::shared_ptr<Companion> others_;
  std::unique_ptr<mocap::MocapBridge> mocap_;
};

// The product's companion: the bridge works on `app`'s `mocap::State`, "mocap.json" in the
// roaming folder and "vexa://mocap"; `app` outlives it.
[[nodiscard]] std::shared_ptr<Companion> product_companion(webshell::App& app,
                                                           std::shared_ptr<Companion> others);

}  // namespace vexaro
