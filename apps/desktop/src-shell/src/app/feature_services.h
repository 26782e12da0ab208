#pragma once

#include <memory>

#include "core/platform.h"
#include "core/services.h"
#include "mocap/bridge.h"
#include "pcvr/pcvr.h"
#include "updater/checker.h"
#include "webshell/app.h"

// The program's updater, PC VR and motion capture behind the services the shell calls.
namespace vexaro {

// Thread: any, as the updater allows.
class AppUpdater final : public UpdaterService {
 public:
  explicit AppUpdater(std::shared_ptr<updater::Updater> updater);

  void run_update_checker(webshell::App& app, std::stop_token stop) override;
  vexa::Result<Json> update_ready() override;
  void install_update(webshell::App& app, webshell::ReplyHandle reply) override;

 private:
  std::shared_ptr<updater::Updater> updater_;
};

// Thread: any, as the PC VR module allows.
class AppPcvr final : public PcvrService {
 public:
  explicit AppPcvr(std::unique_ptr<pcvr::Pcvr> pcvr);

  void watch_pcvr(webshell::App& app, std::stop_token stop) override;
  void start_setup(webshell::App& app, pcvr::PhoneOs phone) override;
  void pcvr_requested(webshell::App& app, std::string client, pcvr::PhoneOs phone) override;
  vexa::Result<Json> pcvr_status() override;
  vexa::Result<Json> pcvr_open_steamvr() override;
  vexa::Result<Json> pcvr_open_dashboard() override;
  vexa::Result<Json> pcvr_get_steamvr() override;
  void stop() override;

  [[nodiscard]] pcvr::Pcvr& pcvr() { return *pcvr_; }

 private:
  std::unique_ptr<pcvr::Pcvr> pcvr_;
};

// Thread: any, as the bridge allows.
class AppMocap final : public MocapService {
 public:
  explicit AppMocap(std::unique_ptr<mocap::MocapBridge> bridge);

  void start_mocap_session(webshell::App& app, std::string name,
                           std::shared_ptr<vexa_remote_net::host::MocapLink> link) override;
  vexa::Result<Json> mocap_status() override;
  vexa::Result<Json> mocap_camera(std::string_view name) override;
  vexa::Result<Json> mocap_calibrate() override;
  vexa::Result<Json> mocap_moved() override;
  void stop() override;

 private:
  std::unique_ptr<mocap::MocapBridge> bridge_;
};

// The product's motion capture: the bridge works on `app`'s `mocap::State`, "mocap.json" in the
// roaming folder and "vexa://mocap"; `app` outlives it.
[[nodiscard]] std::unique_ptr<mocap::MocapBridge> product_mocap(webshell::App& app);

// What the product's PC VR uses of `platform`; the machine keeps the platform alive.
[[nodiscard]] pcvr::Machine product_pcvr_machine(std::shared_ptr<platform::Platform> platform);

}  // namespace vexaro
