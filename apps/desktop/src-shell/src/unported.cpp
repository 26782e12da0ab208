/*
 * Supplies a companion whose thread bodies wait for their stop and whose setup, request and stop
 * hooks do nothing. Most of its commands answer an error that names the command, the update
 * commands answer as if no update were ever kept, and a motion-capture link handed to it is
 * closed. unported_services puts this companion into the shell's services.
 */
#include "unported.h"

#include <fmt/format.h>

#include "vexa_remote_net/host.h"
#include "vexa/base/clock.h"

namespace vexaro {
namespace {

// The command's name leads the error text, so the caller can tell which command is unavailable.
vexa::Result<Json> not_available(std::string_view command) {
  return vexa::fail("{}: aún no disponible en esta compilación", command);
}

void wait_for_stop(std::stop_token stop) {
  // sleep_for gives false once `stop` is requested, so the loop ends then; until that, it only
  // sleeps a second at a time.
  while (vexa::SystemClock::get().sleep_for(std::chrono::seconds(1), stop)) {
  }
}

class UnportedCompanion final : public Companion {
 public:
  void run_update_checker(webshell::App&, std::stop_token stop) override { wait_for_stop(stop); }
  void watch_pcvr(webshell::App&, std::stop_token stop) override { wait_for_stop(stop); }
  void stop_threads() override {}
  void start_setup(webshell::App&, pcvr::PhoneOs) override {}
  void pcvr_requested(webshell::App&, std::string, pcvr::PhoneOs) override {}
  // No session takes the link: let go of it, so the phone hears that motion capture ended.
  void start_mocap_session(webshell::App&, std::string,
                           std::shared_ptr<vexa_remote_net::host::MocapLink> link) override {
    if (link) link->close_sending();
  }
  vexa::Result<Json> pcvr_status() override { return not_available("pcvr_status"); }
  vexa::Result<Json> pcvr_open_steamvr() override { return not_available("pcvr_open_steamvr"); }
  vexa::Result<Json> pcvr_open_dashboard() override {
    return not_available("pcvr_open_dashboard");
  }
  vexa::Result<Json> pcvr_get_steamvr() override { return not_available("pcvr_get_steamvr"); }
  vexa::Result<Json> mocap_status() override { return not_available("mocap_status"); }
  vexa::Result<Json> mocap_camera(std::string_view) override {
    return not_available("mocap_camera");
  }
  vexa::Result<Json> mocap_calibrate() override { return not_available("mocap_calibrate"); }
  vexa::Result<Json> mocap_moved() override { return not_available("mocap_moved"); }
  // A null answer, not an error: no update is ever kept here.
  vexa::Result<Json> update_ready() override { return nullptr; }
  void install_update(webshell::App&, webshell::ReplyHandle reply) override {
    // Answers the same error text that the updater gives when nothing has been downloaded.
    reply->error(vexa::json::compact(Json("no hay una actualización lista")));
  }
  void stop() override {}
};

}  // namespace

Services unported_services() {
  // A new companion is made on each call.
  return Services{nullptr, nullptr,
                  std::make_shared<UnportedCompanion>()};
}

}  // namespace vexaro
