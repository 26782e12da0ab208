#include "unported.h"

#include <fmt/format.h>

#include "events.h"
#include "vexa/base/clock.h"

namespace vexaro {
namespace {

vexa::Result<Json> not_available(std::string_view command) {
  return vexa::fail("{}: aún no disponible en esta compilación", command);
}

void wait_for_stop(std::stop_token stop) {
  while (vexa::SystemClock::get().sleep_for(std::chrono::seconds(1), stop)) {
  }
}

class UnportedWorkspace final : public GlassesWorkspace {
 public:
  void poll_tracking(webshell::App&, std::stop_token stop) override { wait_for_stop(stop); }
  void watch_glasses(webshell::App&, std::stop_token stop) override { wait_for_stop(stop); }
  std::optional<Json> published_monitors_state() override { return std::nullopt; }
  // No layout and no driver yet: an empty set that cannot grow.
  Json load_monitors_state() override {
    return Json{{"monitors", Json::array()}, {"room", 0},           {"canAdd", false},
                {"canRemove", false},        {"anchor", "screen"},  {"resolutions", Json::array()},
                {"driver", "missing"}};
  }
  bool vda_device_present() override { return false; }
  void submit_add_monitor() override {}
  void submit_remove_monitor(std::uint32_t) override {}
  void submit_resize_monitor(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void submit_stop_session() override {}
  void start_driver_install(webshell::App&) override {}
  vexa::Result<Json> replay_guide() override { return nullptr; }
  vexa::Result<Json> list_display_controls() override {
    return not_available("list_display_controls");
  }
  vexa::Result<Json> set_display_control(std::string_view, float) override {
    return not_available("set_display_control");
  }
  vexa::Result<Json> refresh_display_controls() override {
    return not_available("refresh_display_controls");
  }
  void recenter_device(link::GlassesDevice&) override {}
  void set_follow(link::GlassesDevice&, bool) override {}
  void write_bias_file(link::GlassesDevice&) override {}
};

class UnportedRemote final : public RemoteService {
 public:
  void start_remote_host(webshell::App& app) override {
    auto& remote = app.state<Remote>();
    PairingState copy;
    {
      std::lock_guard lock(remote.pairing_mutex);
      remote.pairing.on = false;
      remote.pairing.error = "servidor remoto: aún no disponible en esta compilación";
      copy = remote.pairing;
    }
    (void)events::emit_remote(app, copy);
  }
  void stop_remote_host(webshell::App& app) override {
    auto& remote = app.state<Remote>();
    {
      std::lock_guard lock(remote.pairing_mutex);
      remote.pairing = PairingState{};
    }
    (void)events::emit_remote(app, PairingState{});
  }
  std::vector<PairedPhone> list_paired_phones() override { return {}; }
  void forget_phone(std::string_view) override {}
};

class UnportedCompanion final : public Companion {
 public:
  void run_update_checker(webshell::App&, std::stop_token stop) override { wait_for_stop(stop); }
  void watch_pcvr(webshell::App&, std::stop_token stop) override { wait_for_stop(stop); }
  void start_setup(webshell::App&, pcvr::PhoneOs) override {}
  vexa::Result<Json> pcvr_status() override { return not_available("pcvr_status"); }
  vexa::Result<Json> pcvr_open_steamvr() override { return not_available("pcvr_open_steamvr"); }
  vexa::Result<Json> pcvr_open_dashboard() override {
    return not_available("pcvr_open_dashboard");
  }
  vexa::Result<Json> pcvr_get_steamvr() override { return not_available("pcvr_get_steamvr"); }
  // Letting go of the link ends it: the host says goodbye to the phone.
  void start_mocap_session(std::string, std::shared_ptr<vexa_remote_net::host::MocapLink>) override {}
  vexa::Result<Json> mocap_status() override { return not_available("mocap_status"); }
  vexa::Result<Json> mocap_camera(std::string_view) override {
    return not_available("mocap_camera");
  }
  vexa::Result<Json> mocap_calibrate() override { return not_available("mocap_calibrate"); }
  vexa::Result<Json> mocap_moved() override { return not_available("mocap_moved"); }
  vexa::Result<Json> update_ready() override { return nullptr; }
  void install_update(webshell::App&, webshell::ReplyHandle reply) override {
    reply->error(vexa::json::compact(Json("no hay una actualización lista")));
  }
};

}  // namespace

Services unported_services() {
  return Services{std::make_shared<UnportedWorkspace>(), std::make_shared<UnportedRemote>(),
                  std::make_shared<UnportedCompanion>()};
}

}  // namespace vexaro
