// GCC 12 wrongly reports asio's coroutine frame allocation as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "events.h"
#include "monitors_fixture.h"
#include "platform.h"
#include "remote.h"
#include "vexa/base/atomic_file.h"
#include "vexa_os/emulated/machine.h"
#include "vexa_phone/phone_identity.h"
#include "vexa_phone/session_client.h"
#include "vexa_remote_net/host.h"

// The remote host as the program runs it, over loopback: a test phone pairs with the code the
// page is shown, and its session brings the saved monitors to life on the emulated PC.
namespace vexaro::remote {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace wire = vexa_remote::wire;
namespace pm = wire::phone_message;
namespace hm = wire::host_message;
namespace model = vexa_render::monitors;

// Only guards a hang.
constexpr std::chrono::milliseconds kPatience{20000};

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
    workspace_ = std::make_shared<monitors::WindowsWorkspace>(app_, glasses_,
                                                              platform_.layer(), clock_, workspace);
  }

  // The app's states outlive the fake app's own parts, and a job still running would send through
  // them: the host stops first, then every job it posted has run.
  ~RemoteSession() override {
    if (remote_) remote_->stop_remote_host(app_);
    (void)workspace_->jobs().submit_resize({}, 1, 1).get();
  }

  // The remote host on a free loopback port, not advertised, with its data in a fresh folder.
  RemoteHost& remote(std::uint16_t port = 0) {
    RemoteSetup setup;
    setup.config = shell_host_config(dir_.path() / "remote");
    setup.config.port = port;
    setup.config.advertise = false;
    setup.timings.display_check = 100ms;
    setup.prepare_host_process = [this] { return platform_.prepare_host_process(); };
    setup.count_physical_displays = [this] { return platform_.count_physical_displays(); };
    setup.monitors = workspace_;
    setup.set_execution_state = [this](std::uint32_t flags) { awake_.push_back(flags); };
    setup.clock = &clock_;
    remote_ = std::make_shared<RemoteHost>(std::move(setup));
    app_.manage(std::make_shared<Services>(Services{workspace_, remote_, fakes_.companion}));
    return *remote_;
  }

  [[nodiscard]] std::filesystem::path layout_file() const {
    return dir_.path() / "roaming" / "espacio.json";
  }
  [[nodiscard]] PairingState pairing() { return app_.state<Remote>().pairing_snapshot(); }
  [[nodiscard]] std::vector<std::string> remote_events() const {
    std::vector<std::string> out;
    for (const auto& event : app_.events_named("vexa://remote")) out.push_back(event.payload);
    return out;
  }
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

  vexa::ManualClock clock_;
  monitors::testing::TempDir dir_;
  platform::Platform platform_{dir_.path() / "local" / "Vexaro" / "emulated-windows", clock_,
                               {.vda_keep_alive = false}};
  webshell::FakeApp app_;
  fakes::FakeServices fakes_;
  std::shared_ptr<watch::Glasses> glasses_;
  std::shared_ptr<monitors::WindowsWorkspace> workspace_;
  std::shared_ptr<RemoteHost> remote_;
  std::vector<std::uint32_t> awake_;  // on the test's thread, which plays the event loop
  asio::io_context io_;
};

TEST_F(RemoteSession, ThePhonePairsWithTheShownCodeAndItsSessionBringsTheSavedMonitors) {
  model::SavedSpace space;
  space.monitors = {model::SavedMonitor{.width = 1280, .height = 720, .key = 1},
                    model::SavedMonitor{.width = 1024, .height = 768, .key = 2}};
  monitors::save_space(layout_file(), space);
  const auto saved_text = vexa::read_file(layout_file());
  ASSERT_TRUE(saved_text);

  remote().start_remote_host(app_);
  EXPECT_EQ(remote_events().back(),
            R"({"on":true,"asking":null,"code":null,"connected":[],"error":null})");
  const std::uint16_t port = app_.state<Remote>().host->port();

  Phone phone = connect(port);
  ASSERT_TRUE(phone.control);
  EXPECT_FALSE(phone.control->host_hello().paired);
  // The code comes from what the page is shown.
  std::vector<std::string> shown;
  const vexa_phone::CodeSource codes = [&]() -> std::optional<std::string> {
    auto code = pairing().code;
    if (!code) return std::nullopt;
    shown.push_back(*code);
    std::erase(*code, ' ');
    return code;
  };
  auto paired = await(phone.control->pair_if_needed(phone.identity, codes,
                                                    vexa_remote::SystemRandom::get()));
  ASSERT_TRUE(paired) << paired.error();
  ASSERT_EQ(shown.size(), 1U);
  EXPECT_THAT(shown[0], ::testing::MatchesRegex("[0-9]{3} [0-9]{3}"));
  EXPECT_TRUE(run_until([&] { return !pairing().code; }));

  ASSERT_TRUE(await(phone.control->send(pm::Start{3})));
  // The saved monitors come to life and reach the phone's list.
  std::optional<hm::Displays> list;
  std::vector<std::string> seen;
  for (int lists = 0; lists < 50; ++lists) {
    list = await(phone.control->next_of<hm::Displays>());
    ASSERT_TRUE(list);
    seen.clear();
    for (const auto& d : list->displays)
      seen.push_back(fmt::format("{} {} {}x{}", static_cast<int>(d.kind), d.name, d.width,
                                 d.height));
    if (seen.size() == 3) break;
  }
  EXPECT_THAT(seen, ElementsAre("0 Display 1 1920x1080", "1 Vexaro 1 1280x720",
                                "1 Vexaro 2 1024x768"));
  EXPECT_THAT(pairing().connected, ElementsAre("Pixel 8"));
  EXPECT_THAT(virtual_displays(), ElementsAre("Vexaro 1 1280x720", "Vexaro 2 1024x768"));
  // The host's thread asks for keep-awake right after it posted the monitors' job.
  EXPECT_TRUE(run_until([&] { return app_.run_posted(), !awake_.empty(); }));
  EXPECT_THAT(awake_, ElementsAre(0x80000003U));

  const auto reason = await(phone.control->end_session());
  ASSERT_TRUE(reason) << reason.error();
  EXPECT_EQ(*reason, wire::EndReason{0});
  // The session's end takes the monitors away and leaves the saved set as it was.
  EXPECT_TRUE(run_until([&] { return virtual_displays().empty(); }));
  EXPECT_TRUE(pairing().connected.empty());
  EXPECT_TRUE(run_until([&] { return app_.run_posted(), awake_.size() >= 2; }));
  EXPECT_THAT(awake_, ElementsAre(0x80000003U, 0x80000000U));
  EXPECT_EQ(vexa::read_file(layout_file()), saved_text);

  // The page's list holds the phone; forgotten, it is a stranger on its next connection.
  const auto phones = remote_->list_paired_phones();
  ASSERT_EQ(phones.size(), 1U);
  EXPECT_EQ(phones[0].name, "Pixel 8");
  remote_->forget_phone(phones[0].fp);
  EXPECT_THAT(remote_->list_paired_phones(), IsEmpty());
  Phone again = connect(port);
  ASSERT_TRUE(again.control);
  EXPECT_FALSE(again.control->host_hello().paired);
}

TEST_F(RemoteSession, AnotherDeviceAskingUnderTheSameNameNeitherReplacesNorClearsTheCodeOnShow) {
  remote().start_remote_host(app_);
  const std::uint16_t port = app_.state<Remote>().host->port();
  Phone victim = connect(port, "victima");
  ASSERT_TRUE(victim.control);
  ASSERT_TRUE(await(victim.control->send(pm::PairRequest{})));
  ASSERT_TRUE(std::holds_alternative<hm::PairPrompt>(await(victim.control->next()).value()));
  const PairingState asked = pairing();
  ASSERT_TRUE(asked.code);
  EXPECT_EQ(asked.asking, "Pixel 8");

  // Another device, also "Pixel 8", gets its own prompt; the page keeps the first phone's code.
  Phone intruder = connect(port, "intruso", "::1");
  ASSERT_TRUE(intruder.control);
  ASSERT_TRUE(await(intruder.control->send(pm::PairRequest{})));
  ASSERT_TRUE(std::holds_alternative<hm::PairPrompt>(await(intruder.control->next()).value()));
  EXPECT_EQ(pairing(), asked);
  // Its pairing ends; that takes nothing from the page either.
  const std::size_t sent = remote_events().size();
  ASSERT_TRUE(await(intruder.control->send(pm::End{})));
  ASSERT_TRUE(run_until([&] { return remote_events().size() > sent; }));
  EXPECT_EQ(pairing(), asked);

  // The first phone pairs with the code on show, at its first try.
  const vexa_phone::CodeSource codes = [&]() -> std::optional<std::string> {
    auto code = pairing().code;
    if (code) std::erase(*code, ' ');
    return code;
  };
  auto paired = await(victim.control->pair_if_needed(victim.identity, codes, vexa_remote::SystemRandom::get()));
  ASSERT_TRUE(paired) << paired.error();
  EXPECT_EQ(paired->wrong_codes, 0);
  EXPECT_TRUE(run_until([&] { return !pairing().code && !pairing().asking; }));
}

TEST_F(RemoteSession, StartingTwiceMakesOneHostAndAStopResetsThePage) {
  RemoteHost& host = remote();
  host.start_remote_host(app_);
  const HostHandle* first = app_.state<Remote>().host.get();
  ASSERT_NE(first, nullptr);
  const auto sent = remote_events().size();
  host.start_remote_host(app_);
  EXPECT_EQ(app_.state<Remote>().host.get(), first);
  EXPECT_EQ(remote_events().size(), sent);

  // Two phones still listed at the stop: one end of the phones' monitors, one release.
  {
    auto& remote_state = app_.state<Remote>();
    std::lock_guard lock(remote_state.pairing_mutex);
    remote_state.pairing.connected = {"A", "B"};
  }
  host.stop_remote_host(app_);
  app_.run_posted();
  EXPECT_EQ(app_.state<Remote>().host, nullptr);
  EXPECT_EQ(remote_events().back(),
            R"({"on":false,"asking":null,"code":null,"connected":[],"error":null})");
  EXPECT_THAT(awake_, ElementsAre(0x80000000U));

  // A stop with no host and no phone still tells the page, and nothing else.
  host.stop_remote_host(app_);
  app_.run_posted();
  EXPECT_EQ(remote_events().size(), sent + 2);
  EXPECT_THAT(awake_, ElementsAre(0x80000000U));
}

TEST_F(RemoteSession, AFailedStartShowsItsTextAndALaterStartClearsIt) {
  // Another host holds the port.
  auto blocker = vexa_remote_net::host::start_host(
      [&] {
        auto config = shell_host_config(dir_.path() / "other");
        config.port = 0;
        config.advertise = false;
        return config;
      }(),
      platform_.prepare_host_process(), [](vexa_remote_net::host::HostEvent) {}, clock_);
  ASSERT_TRUE(blocker) << blocker.error();
  RemoteHost& host = remote(blocker->port());

  host.start_remote_host(app_);
  const PairingState failed = pairing();
  EXPECT_FALSE(failed.on);
  ASSERT_TRUE(failed.error);
  EXPECT_FALSE(failed.error->empty());
  EXPECT_EQ(app_.state<Remote>().host, nullptr);
  EXPECT_EQ(remote_events().back(), events::serialize_pairing_state(failed));

  blocker->stop();
  host.start_remote_host(app_);
  EXPECT_TRUE(pairing().on);
  EXPECT_FALSE(pairing().error);
}

TEST_F(RemoteSession, TheRoomQueryNeverWaitsForAMonitorBeingMade) {
  model::SavedSpace space;
  for (std::uint32_t key = 1; key <= 5; ++key)
    space.monitors.push_back(model::SavedMonitor{.width = 1280, .height = 720, .key = key});
  monitors::save_space(layout_file(), space);
  // A job that holds the store: its save waits until the test lets it go.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  monitors::WorkspaceSetup setup;
  setup.app_data_dir = dir_.path() / "roaming";
  setup.native_machine = [] { return vexa::env::Machine::X64; };
  setup.write_layout = [&, once = std::make_shared<std::once_flag>()](const model::SavedSpace&) {
    std::call_once(*once, [&] { holding.set_value(); });
    released.wait();
  };
  auto workspace = std::make_shared<monitors::WindowsWorkspace>(app_, glasses_,
                                                                platform_.layer(), clock_, setup);
  AppVirtualDisplays displays(app_, workspace, 30s);
  EXPECT_TRUE(displays.room_for(3));

  // The sixth monitor: the job holds the store while it saves.
  workspace->submit_add_monitor();
  holding.get_future().wait();
  // Answers at once, with its last answer, while the job holds the store.
  EXPECT_TRUE(displays.room_for(3));
  release.set_value();
  (void)workspace->jobs().submit_resize({}, 1, 1).get();
  EXPECT_FALSE(displays.room_for(3));
}

TEST_F(RemoteSession, TheRoomQueryCountsTheActiveListAgainstTheCapOfTheModel) {
  struct Case {
    const char* what;
    std::uint32_t saved;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> session;  // base, limit
    std::uint64_t asked;                                             // the phone's limit
    vexa::env::Machine machine;
    bool room;
  };
  const Case cases[] = {
      {"no session, five monitors", 5, std::nullopt, 3, vexa::env::Machine::X64, true},
      {"no session, six monitors", 6, std::nullopt, 3, vexa::env::Machine::X64, false},
      {"base 2, limit 3, none saved", 0, std::pair{2, 3}, 3, vexa::env::Machine::X64, true},
      {"base 2, limit 3, one saved", 1, std::pair{2, 3}, 3, vexa::env::Machine::X64, false},
      {"limit below the base", 0, std::pair{2, 3}, 1, vexa::env::Machine::X64, false},
      {"a larger limit from the phone", 1, std::pair{2, 3}, 4, vexa::env::Machine::X64, true},
      {"ARM64", 0, std::nullopt, 3, vexa::env::Machine::Arm64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model::SavedSpace space;
    for (std::uint32_t key = 1; key <= c.saved; ++key)
      space.monitors.push_back(model::SavedMonitor{.width = 1280, .height = 720, .key = key});
    monitors::save_space(layout_file(), space);
    monitors::WorkspaceSetup setup;
    setup.app_data_dir = dir_.path() / "roaming";
    setup.native_machine = [machine = c.machine] { return machine; };
    auto workspace = std::make_shared<monitors::WindowsWorkspace>(
        app_, glasses_, platform_.layer(), clock_, setup);
    if (c.session) workspace->session_started(c.session->first, c.session->second);
    (void)workspace->jobs().submit_resize({}, 1, 1).get();
    EXPECT_EQ(AppVirtualDisplays(app_, workspace, 30s).room_for(c.asked), c.room);
    workspace->session_ended();
    (void)workspace->jobs().submit_resize({}, 1, 1).get();
  }
}

TEST_F(RemoteSession, TheHostAlwaysGetsTheShellsVirtualMonitorsEvenWithoutTheDriver) {
  platform_.machine_for_tests().sudovda().uninstall();
  auto windows = platform_.prepare_host_process();
  EXPECT_EQ(windows->virtual_displays(), nullptr);
  AppPlatform shell(app_, windows, workspace_, 30s);
  auto displays = shell.virtual_displays();
  ASSERT_NE(displays, nullptr);
  EXPECT_NE(dynamic_cast<AppVirtualDisplays*>(displays.get()), nullptr);
  EXPECT_EQ(shell.displays(), windows->displays());
  EXPECT_EQ(shell.os(), vexa_os::Os::Windows);
  EXPECT_EQ(shell.host_name(), "ESCRITORIO-7");
}

}  // namespace
}  // namespace vexaro::remote
