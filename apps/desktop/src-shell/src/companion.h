#pragma once

#include <memory>

#include "mocap_bridge.h"
#include "pcvr.h"
#include "platform.h"
#include "services.h"
#include "updater.h"
#include "webshell/app.h"

// The companion features as the program has them: each method goes to its feature's module.
namespace vexaro {

// The feature modules; one left empty keeps the answers of the companion it stands in for.
struct CompanionParts {
  std::shared_ptr<updater::Updater> updater;
  std::unique_ptr<mocap::MocapBridge> mocap;
  std::unique_ptr<pcvr::Pcvr> pcvr;
};

// Thread: any, as the modules allow.
class AppCompanion final : public Companion {
 public:
  AppCompanion(CompanionParts parts, std::shared_ptr<Companion> unported);

  void run_update_checker(webshell::App& app, std::stop_token stop) override;
  void watch_pcvr(webshell::App& app, std::stop_token stop) override;
  void stop_threads() override;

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
  void stop() override;

  [[nodiscard]] mocap::MocapBridge* mocap() { return parts_.mocap.get(); }
  [[nodiscard]] pcvr::Pcvr* pcvr() { return parts_.pcvr.get(); }

 private:
  CompanionParts parts_;
  std::shared_ptr<Companion> unported_;
};

// The product's motion capture: the bridge works on `app`'s `mocap::State`, "mocap.json" in the
// roaming folder and "vexa://mocap"; `app` outlives it.
[[nodiscard]] std::unique_ptr<mocap::MocapBridge> product_mocap(webshell::App& app);

// What the product's PC VR uses of `platform`; the machine keeps the platform alive.
[[nodiscard]] pcvr::Machine product_pcvr_machine(std::shared_ptr<platform::Platform> platform);

}  // namespace vexaro
