#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/states.h"
#include "vexa/base/json.h"
#include "vexa/base/result.h"
#include "webshell/app.h"

namespace vexa_remote_net::host {
class MocapLink;
}

namespace vexaro::link {
struct GlassesDevice;
}

// What the shell relies on of the glasses workspace, the remote host and the other features.
// Command bodies answer the JSON value of their reply, or the error text the page gets.
namespace vexaro {

using vexa::json::Json;

// Thread: any, unless a method says otherwise.
class GlassesWorkspace {
 public:
  virtual ~GlassesWorkspace() = default;

  // Thread bodies; they return only when `stop` is requested.
  virtual void poll_tracking(webshell::App& app, std::stop_token stop) = 0;
  virtual void watch_glasses(webshell::App& app, std::stop_token stop) = 0;

  // The monitor state last sent on "vexa://monitors", when one was sent.
  virtual std::optional<Json> published_monitors_state() = 0;
  // Loads the layout model when needed and builds the current monitor state.
  virtual Json load_monitors_state() = 0;
  // Opens the virtual display driver device (kept once open); false while it is absent.
  virtual bool vda_device_present() = 0;
  // Monitor jobs for "vexa-monitores"; each returns at once.
  virtual void submit_add_monitor() = 0;
  virtual void submit_remove_monitor(std::uint32_t key) = 0;
  virtual void submit_resize_monitor(std::uint32_t width, std::uint32_t height,
                                     std::uint32_t key) = 0;
  // Removes the live virtual displays of an ended phone session.
  virtual void submit_stop_session() = 0;
  virtual void start_driver_install(webshell::App& app) = 0;

  virtual vexa::Result<Json> replay_guide() = 0;
  virtual vexa::Result<Json> list_display_controls() = 0;
  virtual vexa::Result<Json> set_display_control(std::string_view id, float value) = 0;
  virtual vexa::Result<Json> refresh_display_controls() = 0;

  virtual void recenter_device(link::GlassesDevice& device) = 0;
  virtual void set_follow(link::GlassesDevice& device, bool follow) = 0;
  virtual void write_bias_file(link::GlassesDevice& device) = 0;
};

// A paired phone as the page lists it.
struct PairedPhone {
  std::string fp;  // certificate fingerprint, 64 lowercase hexadecimal characters
  std::string name;
  std::uint64_t last_seen = 0;  // seconds since the UNIX epoch
};

class RemoteService {
 public:
  virtual ~RemoteService() = default;
  // Starts the host unless one runs; the outcome reaches the page through "vexa://remote".
  virtual void start_remote_host(webshell::App& app) = 0;
  // Stops the host and waits for its thread, then resets the pairing state.
  virtual void stop_remote_host(webshell::App& app) = 0;
  // The person ends the wrong-code pause: the running host checks codes again and keeps its
  // sessions; the page hears of it through "vexa://remote". False, doing nothing, when no host runs.
  // Never waits for the host.
  virtual bool end_pairing_pause(webshell::App& app) = 0;
  virtual std::vector<PairedPhone> list_paired_phones() = 0;
  // Removes a phone from the paired list; a refused or failed removal is not reported.
  virtual void forget_phone(std::string_view fingerprint) = 0;
};

// Thread: any.
class UpdaterService {
 public:
  virtual ~UpdaterService() = default;

  // Thread body; it returns only when `stop` is requested.
  virtual void run_update_checker(webshell::App& app, std::stop_token stop) = 0;
  virtual vexa::Result<Json> update_ready() = 0;
  // Installs the kept update on the shell's async runtime and answers `reply` when it ends.
  virtual void install_update(webshell::App& app, webshell::ReplyHandle reply) = 0;
};

// Thread: any.
class PcvrService {
 public:
  virtual ~PcvrService() = default;

  // Thread body; it returns only when `stop` is requested.
  virtual void watch_pcvr(webshell::App& app, std::stop_token stop) = 0;
  virtual void start_setup(webshell::App& app, pcvr::PhoneOs phone) = 0;
  // A host event, on the host's threads. A phone asked for PC VR with the streamer client
  // `client_name` (the shell has logged it): the steps from choosing the platform on.
  virtual void pcvr_requested(webshell::App& app, std::string client_name, pcvr::PhoneOs phone) = 0;
  virtual vexa::Result<Json> pcvr_status() = 0;
  virtual vexa::Result<Json> pcvr_open_steamvr() = 0;
  virtual vexa::Result<Json> pcvr_open_dashboard() = 0;
  virtual vexa::Result<Json> pcvr_get_steamvr() = 0;

  // At exit, after the event loop has ended and before the app's states go: ends PC VR's own
  // waits and child processes at once and waits for its threads. Later requests start none.
  virtual void stop() = 0;
};

// Thread: any.
class MocapService {
 public:
  virtual ~MocapService() = default;

  // A host event, on the host's threads: a phone opened motion capture over its connection and
  // the session takes the link.
  virtual void start_mocap_session(webshell::App& app, std::string phone_name,
                                   std::shared_ptr<vexa_remote_net::host::MocapLink> link) = 0;
  virtual vexa::Result<Json> mocap_status() = 0;
  virtual vexa::Result<Json> mocap_camera(std::string_view name) = 0;
  virtual vexa::Result<Json> mocap_calibrate() = 0;
  virtual vexa::Result<Json> mocap_moved() = 0;

  // After the event loop has ended: ends the sessions' threads and waits for them, so that none
  // of them touches the app or its states once they start to go. Later sessions start none.
  virtual void stop() = 0;
};

// The services, registered as one long-lived state.
struct Services {
  std::shared_ptr<GlassesWorkspace> workspace;
  std::shared_ptr<RemoteService> remote;
  std::shared_ptr<UpdaterService> updater;
  std::shared_ptr<PcvrService> pcvr;
  std::shared_ptr<MocapService> mocap;
};

}  // namespace vexaro
