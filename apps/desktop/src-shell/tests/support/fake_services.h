#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/services.h"
#include "glasses/link.h"
#include "vexa/base/json.h"
#include "vexa/base/thread.h"

// Recording fakes of the shell's services. Every call is written to one shared CallLog as
// "name(arg, arg)", so a test sees the order across the services. Query methods answer what the
// test scripted; unscripted command bodies answer null. Thread bodies record their call and
// return at once unless a test holds them until they are stopped.
namespace vexaro::fakes {

// Thread: any (internally locked).
class CallLog {
 public:
  struct Entry {
    std::string call;    // "submit_resize_monitor(1280, 720, 3)"
    std::string thread;  // vexa::current_thread_name() of the caller
  };

  void record(std::string call) {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back({std::move(call), vexa::current_thread_name()});
    }
    changed_.notify_all();
  }

  [[nodiscard]] std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Entry& entry : entries_) out.push_back(entry.call);
    return out;
  }
  [[nodiscard]] std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Calls of the method `name`, whatever their arguments.
  [[nodiscard]] size_t count(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return std::string_view(e.call).substr(0, e.call.find('(')) == name;
    }));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }
  // For calls made on another thread: waits until `name` was called `times` times. The bound only
  // keeps a broken test from hanging; no test relies on it passing.
  bool wait_for(std::string_view name, size_t times = 1) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
               return std::string_view(e.call).substr(0, e.call.find('(')) == name;
             }) >= static_cast<std::ptrdiff_t>(times);
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Entry> entries_;
};

// Thread: any (internally locked).
// Scripted answers of command bodies, by method name.
class Script {
 public:
  void set(std::string_view method, vexa::Result<Json> answer) {
    std::lock_guard lock(mutex_);
    answers_.insert_or_assign(std::string(method), std::move(answer));
  }
  [[nodiscard]] vexa::Result<Json> answer(std::string_view method) const {
    std::lock_guard lock(mutex_);
    const auto found = answers_.find(method);
    if (found == answers_.end()) return Json(nullptr);
    return found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, vexa::Result<Json>, std::less<>> answers_;
};

// What each scripted fake keeps: the shared call log and its scripted answers.
class ScriptedFake {
 public:
  explicit ScriptedFake(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  CallLog& log() { return *log_; }
  Script& script() { return script_; }

 protected:
  // Logs the call and answers what the script holds for it.
  vexa::Result<Json> recorded(std::string_view method) {
    log_->record(std::string(method));
    return script_.answer(method);
  }

  std::shared_ptr<CallLog> log_;
  Script script_;
};

inline std::string phone_os_name(pcvr::PhoneOs os) {
  switch (os) {
    case pcvr::PhoneOs::Android: return "android";
    case pcvr::PhoneOs::Ios: return "ios";
    case pcvr::PhoneOs::None: return "none";
  }
  return "?";
}

// Thread: any (internally locked).
class FakeGlassesWorkspace final : public GlassesWorkspace, public ScriptedFake {
 public:
  explicit FakeGlassesWorkspace(std::shared_ptr<CallLog> log = std::make_shared<CallLog>())
      : ScriptedFake(std::move(log)) {}

  void set_published_monitors_state(std::optional<Json> state) {
    std::lock_guard lock(mutex_);
    published_ = std::move(state);
  }
  void set_loaded_monitors_state(Json state) {
    std::lock_guard lock(mutex_);
    loaded_ = std::move(state);
  }
  void set_vda_present(bool present) {
    std::lock_guard lock(mutex_);
    vda_present_ = present;
  }

  void poll_tracking(webshell::App&, std::stop_token) override { log_->record("poll_tracking"); }
  void watch_glasses(webshell::App&, std::stop_token) override { log_->record("watch_glasses"); }
  std::optional<Json> published_monitors_state() override {
    log_->record("published_monitors_state");
    std::lock_guard lock(mutex_);
    return published_;
  }
  Json load_monitors_state() override {
    log_->record("load_monitors_state");
    std::lock_guard lock(mutex_);
    return loaded_;
  }
  bool vda_device_present() override {
    log_->record("vda_device_present");
    std::lock_guard lock(mutex_);
    return vda_present_;
  }
  void submit_add_monitor() override { log_->record("submit_add_monitor"); }
  void submit_remove_monitor(std::uint32_t key) override {
    log_->record(fmt::format("submit_remove_monitor({})", key));
  }
  void submit_resize_monitor(std::uint32_t width, std::uint32_t height,
                             std::uint32_t key) override {
    log_->record(fmt::format("submit_resize_monitor({}, {}, {})", width, height, key));
  }
  void submit_stop_session() override { log_->record("submit_stop_session"); }
  void start_driver_install(webshell::App&) override { log_->record("start_driver_install"); }
  vexa::Result<Json> replay_guide() override { return recorded("replay_guide"); }
  vexa::Result<Json> list_display_controls() override {
    return recorded("list_display_controls");
  }
  vexa::Result<Json> set_display_control(std::string_view id, float value) override {
    log_->record(fmt::format("set_display_control({}, {})", id, vexa::json::f32_text(value)));
    return script_.answer("set_display_control");
  }
  vexa::Result<Json> refresh_display_controls() override {
    return recorded("refresh_display_controls");
  }
  void recenter_device(link::GlassesDevice& device) override {
    log_->record(fmt::format("recenter_device({})", device.id.value_or("")));
  }
  void set_follow(link::GlassesDevice& device, bool follow) override {
    log_->record(fmt::format("set_follow({}, {})", device.id.value_or(""), follow));
  }
  void write_bias_file(link::GlassesDevice& device) override {
    log_->record(fmt::format("write_bias_file({})", device.id.value_or("")));
  }

 private:
  std::mutex mutex_;
  std::optional<Json> published_;
  Json loaded_ = nullptr;
  bool vda_present_ = true;
};

// Thread: any (internally locked).
class FakeRemoteService final : public RemoteService {
 public:
  explicit FakeRemoteService(std::shared_ptr<CallLog> log = std::make_shared<CallLog>())
      : log_(std::move(log)) {}

  CallLog& log() { return *log_; }
  // What the host does besides being recorded, e.g. changing the pairing state and sending it.
  void on_start(std::function<void(webshell::App&)> effect) {
    std::lock_guard lock(mutex_);
    on_start_ = std::move(effect);
  }
  void on_stop(std::function<void(webshell::App&)> effect) {
    std::lock_guard lock(mutex_);
    on_stop_ = std::move(effect);
  }
  void set_paired_phones(std::vector<PairedPhone> phones) {
    std::lock_guard lock(mutex_);
    phones_ = std::move(phones);
  }

  void start_remote_host(webshell::App& app) override {
    log_->record("start_remote_host");
    run(app, on_start_);
  }
  void stop_remote_host(webshell::App& app) override {
    log_->record("stop_remote_host");
    run(app, on_stop_);
  }
  // Whether end_pairing_pause finds a host running (it does unless told otherwise).
  void set_host_running(bool running) {
    std::lock_guard lock(mutex_);
    host_running_ = running;
  }
  bool end_pairing_pause(webshell::App&) override {
    log_->record("end_pairing_pause");
    std::lock_guard lock(mutex_);
    return host_running_;
  }
  std::vector<PairedPhone> list_paired_phones() override {
    log_->record("list_paired_phones");
    std::lock_guard lock(mutex_);
    return phones_;
  }
  // Like the host's list: an unknown fingerprint changes nothing and is not reported.
  void forget_phone(std::string_view fingerprint) override {
    log_->record(fmt::format("forget_phone({})", fingerprint));
    std::lock_guard lock(mutex_);
    std::erase_if(phones_, [&](const PairedPhone& phone) { return phone.fp == fingerprint; });
  }

 private:
  void run(webshell::App& app, const std::function<void(webshell::App&)>& effect_slot) {
    std::function<void(webshell::App&)> effect;
    {
      std::lock_guard lock(mutex_);
      effect = effect_slot;
    }
    if (effect) effect(app);
  }

  std::shared_ptr<CallLog> log_;
  std::mutex mutex_;
  std::function<void(webshell::App&)> on_start_;
  std::function<void(webshell::App&)> on_stop_;
  std::vector<PairedPhone> phones_;
  bool host_running_ = true;
};

// A thread body that, like the product's, returns only when `stop` is requested.
inline void wait_for_stop(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait(lock, stop, [] { return false; });
}

// Thread: any (internally locked).
class FakeUpdaterService final : public UpdaterService, public ScriptedFake {
 public:
  explicit FakeUpdaterService(std::shared_ptr<CallLog> log = std::make_shared<CallLog>())
      : ScriptedFake(std::move(log)) {}

  // The checker then runs until it is stopped instead of returning at once.
  void hold_thread_until_stopped() { hold_ = true; }
  // The reply handles that install_update was given, oldest first; the test answers them.
  std::vector<webshell::ReplyHandle> take_install_replies() {
    std::lock_guard lock(mutex_);
    return std::exchange(install_replies_, {});
  }

  void run_update_checker(webshell::App&, std::stop_token stop) override {
    log_->record("run_update_checker");
    if (hold_) wait_for_stop(stop);
  }
  vexa::Result<Json> update_ready() override { return recorded("update_ready"); }
  void install_update(webshell::App&, webshell::ReplyHandle reply) override {
    log_->record("install_update");
    std::lock_guard lock(mutex_);
    install_replies_.push_back(std::move(reply));
  }

 private:
  std::atomic<bool> hold_ = false;
  std::mutex mutex_;
  std::vector<webshell::ReplyHandle> install_replies_;
};

// Thread: any (internally locked).
class FakePcvrService final : public PcvrService, public ScriptedFake {
 public:
  explicit FakePcvrService(std::shared_ptr<CallLog> log = std::make_shared<CallLog>())
      : ScriptedFake(std::move(log)) {}

  // The watcher then runs until it is stopped instead of returning at once.
  void hold_thread_until_stopped() { hold_ = true; }

  void watch_pcvr(webshell::App&, std::stop_token stop) override {
    log_->record("watch_pcvr");
    if (hold_) wait_for_stop(stop);
  }
  void start_setup(webshell::App&, pcvr::PhoneOs phone) override {
    log_->record(fmt::format("start_setup({})", phone_os_name(phone)));
  }
  void pcvr_requested(webshell::App&, std::string client_name, pcvr::PhoneOs phone) override {
    log_->record(fmt::format("pcvr_requested({}, {})", client_name, phone_os_name(phone)));
  }
  vexa::Result<Json> pcvr_status() override { return recorded("pcvr_status"); }
  vexa::Result<Json> pcvr_open_steamvr() override { return recorded("pcvr_open_steamvr"); }
  vexa::Result<Json> pcvr_open_dashboard() override { return recorded("pcvr_open_dashboard"); }
  vexa::Result<Json> pcvr_get_steamvr() override { return recorded("pcvr_get_steamvr"); }
  void stop() override { log_->record("pcvr.stop"); }

 private:
  std::atomic<bool> hold_ = false;
};

// Thread: any (internally locked).
class FakeMocapService final : public MocapService, public ScriptedFake {
 public:
  explicit FakeMocapService(std::shared_ptr<CallLog> log = std::make_shared<CallLog>())
      : ScriptedFake(std::move(log)) {}

  void start_mocap_session(webshell::App&, std::string phone_name,
                           std::shared_ptr<vexa_remote_net::host::MocapLink> link) override {
    log_->record(fmt::format("start_mocap_session({}, {})", phone_name, link ? "link" : "none"));
  }
  vexa::Result<Json> mocap_status() override { return recorded("mocap_status"); }
  vexa::Result<Json> mocap_camera(std::string_view name) override {
    log_->record(fmt::format("mocap_camera({})", name));
    return script_.answer("mocap_camera");
  }
  vexa::Result<Json> mocap_calibrate() override { return recorded("mocap_calibrate"); }
  vexa::Result<Json> mocap_moved() override { return recorded("mocap_moved"); }
  void stop() override { log_->record("mocap.stop"); }
};

// The fakes writing to one log, and the Services state that hands them out.
struct FakeServices {
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<FakeGlassesWorkspace> workspace = std::make_shared<FakeGlassesWorkspace>(log);
  std::shared_ptr<FakeRemoteService> remote = std::make_shared<FakeRemoteService>(log);
  std::shared_ptr<FakeUpdaterService> updater = std::make_shared<FakeUpdaterService>(log);
  std::shared_ptr<FakePcvrService> pcvr = std::make_shared<FakePcvrService>(log);
  std::shared_ptr<FakeMocapService> mocap = std::make_shared<FakeMocapService>(log);

  [[nodiscard]] Services services() const { return services(workspace, remote); }
  // The same with a real workspace or remote host in the fake's place.
  [[nodiscard]] Services services(std::shared_ptr<GlassesWorkspace> used_workspace,
                                  std::shared_ptr<RemoteService> used_remote) const {
    return Services{std::move(used_workspace), std::move(used_remote), updater, pcvr, mocap};
  }
};

}  // namespace vexaro::fakes
