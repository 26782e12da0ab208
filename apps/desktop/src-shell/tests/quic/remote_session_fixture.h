#pragma once

// GCC 12 wrongly reports asio's coroutine frame allocation as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The remote host as the program runs it, over loopback: test phones pair with the code the page
// is shown, and their sessions bring the saved monitors to life on the emulated PC through the
// shell's monitor executor.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "app/crash_reporter.h"
#include "core/events.h"
#include "core/platform.h"
#include "remote/remote.h"
#include "support/monitors_fixture.h"
#include "vexa/base/atomic_file.h"
#include "vexa/base/log.h"
#include "vexa/base/temp_dir.h"
#include "vexa_os/emulated/machine.h"
#include "vexa_phone/phone_identity.h"
#include "vexa_phone/session_client.h"
#include "vexa_remote_net/host.h"

namespace vexaro::remote::testing {

using namespace std::chrono_literals;
namespace wire = vexa_remote::wire;
namespace pm = wire::phone_message;
namespace hm = wire::host_message;
namespace model = vexa_render::monitors;

// Only guards a hang.
inline constexpr std::chrono::milliseconds kPatience{20000};

// The crash reporter's messages as they arrive. Thread: any (internally locked).
class RecordingReports final : public crash::ErrorReports {
 public:
  void error_message(std::string_view text) override {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(text);
  }
  [[nodiscard]] std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

// Holds the monitor jobs' writes of "espacio.json", and with them the job that writes, until
// released. Thread: any (internally locked).
class SaveGate {
 public:
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holding_; });
    --waiting_;
  }
  // Waits until a job waits at the gate.
  void wait_for_a_job() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  int waiting_ = 0;
};

class RemoteSession : public ::testing::Test {
 protected:
  RemoteSession() {
    auto& machine = platform_.machine_for_tests();
    machine.process().set_environment("LOCALAPPDATA", (dir_.path() / "local").string());
    machine.process().set_environment("COMPUTERNAME", "ESCRITORIO-7");
    machine.sudovda().install();
    machine.sudovda().set_appear_delay(0ms);

    app_.manage(std::make_shared<Remote>());
    app_.manage(std::make_shared<pcvr::State>());
    app_.manage(std::make_shared<link::GlassesLink>());
    glasses_ = std::make_shared<watch::Glasses>(app_.state<link::GlassesLink>(), clock_);
    monitors::WorkspaceSetup workspace;
    workspace.app_data_dir = dir_.path() / "roaming";
    workspace.native_machine = [] { return vexa::env::Machine::X64; };
    workspace.write_layout = [this](const model::SavedSpace& space) {
      saves_.pass();
      monitors::save_space(layout_file(), space);
    };
    workspace_ = std::make_shared<monitors::WindowsWorkspace>(app_, glasses_,
                                                              platform_.layer(), clock_, workspace);
  }

  // The app's states outlive the fake app's own parts, and a job still running would send through
  // them: the host stops first, then every job it posted has run.
  ~RemoteSession() override {
    saves_.release();
    if (remote_) remote_->stop_remote_host(app_);
    drain_jobs();
  }

  // The product's remote host on a free loopback port, not advertised, with its data in a fresh
  // folder and its errors going to `reports_`.
  // `monitors` stands between the host and the workspace when given.
  RemoteHost& remote(std::uint16_t port = 0, std::shared_ptr<vexaro::PhoneMonitors> monitors = nullptr) {
    // The platform is the fixture's; the host only borrows it.
    const std::shared_ptr<platform::Platform> platform(std::shared_ptr<void>(), &platform_);
    RemoteSetup setup = app_remote_setup(platform, monitors ? monitors : workspace_, reports_);
    setup.config = shell_host_config(dir_.path() / "remote");
    setup.config.port = port;
    setup.config.advertise = false;
    setup.timings.display_check = 100ms;
    setup.set_execution_state = [this](std::uint32_t flags) { awake_.push_back(flags); };
    setup.clock = &clock_;
    remote_ = std::make_shared<RemoteHost>(std::move(setup));
    app_.manage(std::make_shared<Services>(fakes_.services(workspace_, remote_)));
    return *remote_;
  }

  // Keeps the log's records at `level` and above from here to the end of the test; once a test.
  // The capture goes after the host and the jobs, whose threads write in it until they end.
  vexa::log::CaptureSink& capture_log(vexa::log::Level level) { return log_.emplace(level); }

  // Waits until every monitor job posted so far has run.
  void drain_jobs() { (void)workspace_->jobs().submit_resize({}, 1, 1).get(); }

  [[nodiscard]] std::filesystem::path layout_file() const {
    return dir_.path() / "roaming" / "espacio.json";
  }
  // The text of "espacio.json"; empty when it cannot be read.
  [[nodiscard]] std::string layout_text() const {
    return vexa::read_file(layout_file()).value_or(std::string());
  }
  void save_layout(std::vector<model::SavedMonitor> monitors) {
    model::SavedSpace space;
    space.monitors = std::move(monitors);
    monitors::save_space(layout_file(), space);
  }
  [[nodiscard]] PairingState pairing() { return app_.state<Remote>().pairing_snapshot(); }
  [[nodiscard]] std::vector<std::string> remote_events() const {
    std::vector<std::string> out;
    for (const auto& event : app_.events_named("vexa://remote")) out.push_back(event.payload);
    return out;
  }
  // "name WxH" of each virtual display of the emulated PC.
  std::vector<std::string> virtual_displays() {
    std::vector<std::string> out;
    for (const auto& d : platform_.layer().displays())
      if (d.kind == 1) out.push_back(fmt::format("{} {}x{}", d.name, d.width, d.height));
    return out;
  }

  bool run_until(const std::function<bool()>& done) {
    return vexa_phone::run_until(io_, done, kPatience);
  }
  template <class T>
  T await(asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); },
        asio::detached);
    EXPECT_TRUE(run_until([&] { return result.has_value(); }));
    if (!result) throw std::runtime_error("the phone's task did not end");
    return std::move(*result);
  }

  // A test phone with its own lasting certificate (kept under `identity`), connected from loopback
  // address `ip` to the host on `port`, that said Hello.
  struct Phone {
    std::unique_ptr<vexa_phone::PhoneTransport> transport;
    std::unique_ptr<vexa_phone::PhoneControl> control;
    vexa_remote_net::HostIdentity identity;
  };
  Phone connect(std::uint16_t port, const std::string& identity_name = "phone",
                const std::string& ip = "127.0.0.1") {
    Phone phone;
    auto identity = vexa_phone::load_or_create_phone_identity(dir_.path() / identity_name);
    EXPECT_TRUE(identity);
    phone.identity = *identity;
    vexa_phone::ClientOptions options;
    options.certificate = phone.identity;
    auto address = vexa_remote_net::SocketAddress::parse(ip, port);
    auto transport = vexa_phone::PhoneTransport::connect(io_, *address, options);
    EXPECT_TRUE(transport);
    phone.transport = std::move(*transport);
    auto& connection = phone.transport->connection();
    EXPECT_TRUE(run_until(
        [&] { return connection.state() != vexa_remote_net::ConnectionState::Handshaking; }));
    auto control = await(vexa_phone::PhoneControl::open(*phone.transport,
                                                        vexa_phone::test_phone_hello("Pixel 8")));
    EXPECT_TRUE(control) << (control ? "" : control.error());
    if (control) phone.control = std::move(*control);
    return phone;
  }

  // A phone of the host on `port`, paired with the code the page shows, that has said Start.
  Phone start_session(std::uint16_t port, std::uint8_t limit) {
    Phone phone = connect(port);
    if (!phone.control) return phone;
    const vexa_phone::CodeSource codes = [&]() -> asio::awaitable<std::optional<std::string>> {
      auto code = pairing().code;
      if (code) std::erase(*code, ' ');
      co_return code;
    };
    auto paired = await(phone.control->pair_if_needed(phone.identity, codes,
                                                      vexa_remote::SystemRandom::get()));
    EXPECT_TRUE(paired) << (paired ? "" : paired.error());
    EXPECT_TRUE(await(phone.control->send(pm::Start{limit})));
    return phone;
  }

  // The phone's display lists until one satisfies `wanted`; none when the session ends first or
  // `lists` lists went by.
  std::optional<hm::Displays> displays_until(Phone& phone,
                                             const std::function<bool(const hm::Displays&)>& wanted,
                                             int lists = 100) {
    for (int i = 0; i < lists; ++i) {
      auto list = await(phone.control->next_of<hm::Displays>());
      if (!list) return std::nullopt;
      if (wanted(*list)) return list;
    }
    return std::nullopt;
  }

  // First, so that it goes last, after every thread that writes in it.
  std::optional<vexa::log::CaptureSink> log_;
  vexa::ManualClock clock_;
  vexa::testing::TempDir dir_{"vexaro-remote"};
  platform::Platform platform_{dir_.path() / "local" / "Vexaro" / "emulated-windows", clock_,
                               {.vda_keep_alive = false}};
  webshell::FakeApp app_;
  fakes::FakeServices fakes_;
  SaveGate saves_;  // before the workspace, whose jobs pass it
  std::shared_ptr<watch::Glasses> glasses_;
  std::shared_ptr<monitors::WindowsWorkspace> workspace_;
  std::shared_ptr<RecordingReports> reports_ = std::make_shared<RecordingReports>();
  std::shared_ptr<RemoteHost> remote_;
  std::vector<std::uint32_t> awake_;  // on the test's thread, which plays the event loop
  asio::io_context io_;
};

}  // namespace vexaro::remote::testing
