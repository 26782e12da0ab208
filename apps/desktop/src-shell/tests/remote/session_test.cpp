#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quic/remote_session_fixture.h"
#include "vexa/base/atomic_file.h"

// The remote host as the program runs it, over loopback: pairing, the session's monitors, the
// host's start and stop, and the phone's room.
namespace vexaro::remote {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

model::SavedMonitor saved(std::uint32_t key) {
  return model::SavedMonitor{.width = 1280, .height = 720, .key = key};
}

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
  const vexa_phone::CodeSource codes = [&]() -> asio::awaitable<std::optional<std::string>> {
    auto code = pairing().code;
    if (!code) co_return std::nullopt;
    shown.push_back(*code);
    std::erase(*code, ' ');
    co_return code;
  };
  auto paired = await(phone.control->pair_if_needed(phone.identity, codes,
                                                    vexa_remote::SystemRandom::get()));
  ASSERT_TRUE(paired) << paired.error();
  ASSERT_EQ(shown.size(), 1U);
  EXPECT_THAT(shown[0], ::testing::MatchesRegex("[0-9]{3} [0-9]{3}"));
  EXPECT_TRUE(run_until([&] { return !pairing().code; }));

  ASSERT_TRUE(await(phone.control->send(pm::Start{3})));
  // The saved monitors come to life and reach the phone's list. A list sent while the second is
  // still appearing may show it before it is known as ours; a later list names it.
  const std::vector<std::string> expected{"0 Display 1 1920x1080", "1 Vexaro 1 1280x720",
                                          "1 Vexaro 2 1024x768"};
  std::optional<hm::Displays> list;
  std::vector<std::string> seen;
  for (int lists = 0; lists < 50 && seen != expected; ++lists) {
    list = await(phone.control->next_of<hm::Displays>());
    ASSERT_TRUE(list);
    seen.clear();
    for (const auto& d : list->displays)
      seen.push_back(fmt::format("{} {} {}x{}", static_cast<int>(d.kind), d.name, d.width,
                                 d.height));
  }
  EXPECT_EQ(seen, expected);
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

TEST_F(RemoteSession, AnotherDeviceAskingUnderTheSameNameWaitsItsTurnWithoutAPromptOrACheck) {
  remote().start_remote_host(app_);
  const std::uint16_t port = app_.state<Remote>().host->port();
  Phone victim = connect(port, "victima");
  ASSERT_TRUE(victim.control);
  ASSERT_TRUE(await(victim.control->send(pm::PairRequest{})));
  ASSERT_TRUE(std::holds_alternative<hm::PairPrompt>(await(victim.control->next()).value()));
  const PairingState asked = pairing();
  ASSERT_TRUE(asked.code);
  EXPECT_EQ(asked.asking, "Pixel 8");

  // Another device, also "Pixel 8", gets no prompt while the first phone's code is on show, and
  // its proof finds nothing to be checked against; the page keeps the first phone's code.
  Phone intruder = connect(port, "intruso", "::1");
  ASSERT_TRUE(intruder.control);
  ASSERT_TRUE(await(intruder.control->send(pm::PairRequest{})));
  ASSERT_TRUE(await(intruder.control->send(pm::PairSpake{std::vector<std::uint8_t>(33, 0x41)})));
  const auto early = await(intruder.control->next());
  ASSERT_TRUE(early);
  ASSERT_TRUE(std::holds_alternative<hm::PairFailed>(*early)) << early->index();
  EXPECT_EQ(std::get<hm::PairFailed>(*early).reason, wire::PairFailReason::OutOfOrder);
  EXPECT_EQ(pairing(), asked);

  // The first phone pairs with the code on show, at its first try.
  const vexa_phone::CodeSource codes = [&]() -> asio::awaitable<std::optional<std::string>> {
    auto code = pairing().code;
    if (code) std::erase(*code, ' ');
    co_return code;
  };
  auto paired = await(victim.control->pair_if_needed(victim.identity, codes, vexa_remote::SystemRandom::get()));
  ASSERT_TRUE(paired) << paired.error();
  EXPECT_EQ(paired->wrong_codes, 0);

  // Then the other device's turn comes: its own code on the page, and its prompt.
  ASSERT_TRUE(std::holds_alternative<hm::PairPrompt>(await(intruder.control->next()).value()));
  const PairingState next = pairing();
  ASSERT_TRUE(next.code);
  EXPECT_EQ(next.asking, "Pixel 8");
  ASSERT_TRUE(await(intruder.control->send(pm::End{})));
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
  save_layout({saved(1), saved(2), saved(3), saved(4), saved(5)});
  AppVirtualDisplays displays(app_, workspace_, 30s);
  EXPECT_TRUE(displays.room_for(3));

  // The sixth monitor: the job holds the store while it saves.
  saves_.hold();
  workspace_->submit_add_monitor();
  saves_.wait_for_a_job();
  // Answers at once while the job holds the store, and counts the sixth the job has listed.
  EXPECT_FALSE(displays.room_for(3));
  saves_.release();
  drain_jobs();
  EXPECT_FALSE(displays.room_for(3));
}

TEST_F(RemoteSession, WhileAJobHoldsTheStoreEachLimitGetsItsOwnAnswer) {
  save_layout({saved(1)});
  AppVirtualDisplays displays(app_, workspace_, 30s);
  // One display of the PC and the saved monitor live: a phone taking 3 has room for one more.
  workspace_->session_started(1, 3);
  drain_jobs();
  saves_.hold();
  workspace_->submit_resize_monitor(1920, 1080, 1);
  saves_.wait_for_a_job();
  for (const auto& [limit, room] : {std::pair{3U, true}, std::pair{2U, false}, std::pair{4U, true},
                                    std::pair{1U, false}}) {
    EXPECT_EQ(displays.room_for(limit), room) << limit;
  }
  saves_.release();
  workspace_->session_ended();
  drain_jobs();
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
