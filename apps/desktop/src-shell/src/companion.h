#pragma once

#include <memory>

#include "pcvr.h"
#include "services.h"

namespace vexaro {

// The companion features of the program: PC VR here; what is not built yet goes to `others`.
// Thread: any.
class AppCompanion final : public Companion {
 public:
  AppCompanion(std::shared_ptr<Companion> others, std::unique_ptr<pcvr::Pcvr> pcvr);

  // For the host's events (phone connected, last phone left, PC VR request).
  [[nodiscard]] pcvr::Pcvr& pcvr() { return *pcvr_; }

  void run_update_checker(webshell::App& app, std::stop_token stop) override;
  void watch_pcvr(webshell::App& app, std::stop_token stop) override;
  void start_setup(webshell::App& app, pcvr::PhoneOs phone) override;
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
  std::shared_ptr<Companion> others_;
  std::unique_ptr<pcvr::Pcvr> pcvr_;
};

// The product's companion on this PC.
[[nodiscard]] std::shared_ptr<AppCompanion> app_companion(webshell::App& app,
                                                          std::shared_ptr<Companion> others);

}  // namespace vexaro
