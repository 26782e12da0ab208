#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quic/remote_session_fixture.h"
#include "vexa/base/atomic_file.h"
#include "vexa/base/log.h"

// A phone's monitor requests through the shell's monitor executor, over loopback with the
// emulated PC: what the phone sees, what the PC's desktop holds and what "espacio.json" keeps.
namespace vexaro::remote {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using vexa_os::emulated::Call;

model::SavedMonitor saved(std::uint32_t key, std::uint32_t width = 1280,
                          std::uint32_t height = 720) {
  return model::SavedMonitor{.width = width, .height = height, .key = key};
}

// "kind name WxH" of each display of a list.
std::vector<std::string> shown(const hm::Displays& list) {
  std::vector<std::string> out;
  for (const auto& d : list.displays)
    out.push_back(fmt::format("{} {} {}x{}", static_cast<int>(d.kind), d.name, d.width, d.height));
  return out;
}

const wire::DisplayRecord* named(const hm::Displays& list, std::string_view name) {
  const auto found = std::find_if(list.displays.begin(), list.displays.end(),
                                  [&](const wire::DisplayRecord& d) { return d.name == name; });
  return found == list.displays.end() ? nullptr : &*found;
}

// The PC's display and the layout's monitors, `displays` in all, each monitor listed as the
// layout's, which it is once the driver has named it.
bool settled(const hm::Displays& list, std::size_t displays) {
  const auto monitors = std::count_if(list.displays.begin(), list.displays.end(),
                                      [](const auto& d) { return d.kind == wire::DisplayKind{1}; });
  return list.displays.size() == displays && static_cast<std::size_t>(monitors) + 1 == displays;
}

// The workspace as the host reaches it, counting the adds that passed the room check.
class CountingMonitors final : public vexaro::PhoneMonitors {
 public:
  explicit CountingMonitors(std::shared_ptr<vexaro::PhoneMonitors> inner) : inner_(std::move(inner)) {}
  bool room_for(std::uint64_t limit) override { return inner_->room_for(limit); }
  bool driver_present() override { return inner_->driver_present(); }
  void start_driver_install(webshell::App& app) override { inner_->start_driver_install(app); }
  std::future<monitors::AddOutcome> add_monitor() override {
    ++adds;
    return inner_->add_monitor();
  }
  std::future<bool> resize_display(std::uint32_t display, std::uint32_t width,
                                   std::uint32_t height) override {
    return inner_->resize_display(display, width, height);
  }
  void remove_display(std::uint32_t display) override { inner_->remove_display(display); }
  void arrange_displays(std::vector<vexa_os::DisplayPlacement> placements) override {
    inner_->arrange_displays(std::move(placements));
  }
  void session_started(std::uint64_t base, std::uint64_t limit) override {
    inner_->session_started(base, limit);
  }
  void session_ended() override { inner_->session_ended(); }

  std::atomic<int> adds{0};

 private:
  std::shared_ptr<vexaro::PhoneMonitors> inner_;
};

// Whether any two displays of the list cover a common pixel of the desktop.
bool overlapping(const hm::Displays& list) {
  const auto& d = list.displays;
  for (std::size_t i = 0; i < d.size(); ++i) {
    for (std::size_t j = i + 1; j < d.size(); ++j) {
      const std::int64_t left = std::max(d[i].x, d[j].x);
      const std::int64_t top = std::max(d[i].y, d[j].y);
      const std::int64_t right = std::min(std::int64_t{d[i].x} + d[i].width, std::int64_t{d[j].x} + d[j].width);
      const std::int64_t bottom =
          std::min(std::int64_t{d[i].y} + d[i].height, std::int64_t{d[j].y} + d[j].height);
      if (left < right && top < bottom) return true;
    }
  }
  return false;
}

class PhoneMonitorRequests : public RemoteSession {
 protected:
  // The host running and a phone in a session whose list has reached `expected` displays.
  Phone session_with(std::vector<model::SavedMonitor> monitors, std::size_t expected,
                     std::uint8_t limit = 4) {
    save_layout(std::move(monitors));
    remote().start_remote_host(app_);
    Phone phone = start_session(app_.state<Remote>().host->port(), limit);
    EXPECT_TRUE(phone.control);
    if (phone.control) {
      list_ = displays_until(phone, [&](const hm::Displays& list) { return settled(list, expected); });
      EXPECT_TRUE(list_);
    }
    return phone;
  }

  std::optional<hm::Displays> list_;  // the session's list that reached the expected displays

  // Sends `message` and then a Ping: the host answers messages in order, so the last display list
  // before the Pong is the one it sent once the request was done. None when the session ends.
  std::optional<hm::Displays> list_after(Phone& phone, const wire::PhoneMessage& message,
                                         std::uint64_t ping) {
    if (!await(phone.control->send(message))) return std::nullopt;
    if (!await(phone.control->send(pm::Ping{ping}))) return std::nullopt;
    std::optional<hm::Displays> last;
    while (true) {
      auto next = await(phone.control->next());
      if (!next) return std::nullopt;
      if (const auto* list = std::get_if<hm::Displays>(&*next)) last = *list;
      const auto* pong = std::get_if<hm::Pong>(&*next);
      if (pong && pong->value == ping) return last;
    }
  }
};

// A phone with room for seven displays, the PC's own one counted, adds the workspace's six
// monitors, each on the desktop beside the others at its own size.
TEST_F(PhoneMonitorRequests, APhoneWithRoomForSevenAddsSixMonitorsAllOnTheDesktop) {
  Phone phone = session_with({}, 1, /*limit=*/7);
  ASSERT_TRUE(phone.control);
  std::vector<std::string> expected = {"0 Display 1 1920x1080"};
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    const auto list = list_after(phone, pm::AddMonitor{1280, 720, 60}, static_cast<std::uint64_t>(i));
    ASSERT_TRUE(list);
    expected.push_back(fmt::format("1 Vexaro {} 1280x720", i));
    EXPECT_THAT(shown(*list), ::testing::ElementsAreArray(expected));
    EXPECT_FALSE(overlapping(*list));
    EXPECT_EQ(list->room, i < 6);
  }
  EXPECT_THAT(virtual_displays(), ::testing::SizeIs(6));
  EXPECT_THAT(reports_->messages(), ::testing::IsEmpty());
}

// Windows shows a new monitor as a copy of the primary (across adapters, a source of its own at the
// primary's origin): the phone's add still gets a monitor of its own beside the PC's display, and
// only the PC's display is the primary.
TEST_F(PhoneMonitorRequests, AMonitorWindowsShowsAsACopyOfThePrimaryGetsItsOwnPlace) {
  Phone phone = session_with({}, 1);
  ASSERT_TRUE(phone.control);
  platform_.machine_for_tests().displays().set_new_monitor_placement(
      vexa_os::emulated::NewMonitorPlacement::ClonePrimary);
  const auto list = list_after(phone, pm::AddMonitor{1280, 720, 60}, 1);
  ASSERT_TRUE(list);
  EXPECT_THAT(shown(*list), ElementsAre("0 Display 1 1920x1080", "1 Vexaro 1 1280x720"));
  EXPECT_FALSE(overlapping(*list));
  const auto* monitor = named(*list, "Vexaro 1");
  ASSERT_NE(monitor, nullptr);
  EXPECT_FALSE(monitor->primary);
  EXPECT_EQ(monitor->x, 1920);
  EXPECT_TRUE(named(*list, "Display 1")->primary);
  EXPECT_THAT(reports_->messages(), ::testing::IsEmpty());
}

// While the session's monitors are still to be made, the phone hears that there is room and its
// add waits its turn behind them instead of being refused.
TEST_F(PhoneMonitorRequests, TheSessionStartWindowHasRoomAndTakesAnAdd) {
  save_layout({saved(1)});
  const auto counting = std::make_shared<CountingMonitors>(workspace_);
  remote(0, counting).start_remote_host(app_);
  // A page edit holds the store while the phone comes, so the session's monitors wait behind it.
  saves_.hold();
  workspace_->submit_resize_monitor(1600, 900, 1);
  saves_.wait_for_a_job();
  const auto& log = capture_log(vexa::log::Level::Info);

  Phone phone = start_session(app_.state<Remote>().host->port(), 3);
  ASSERT_TRUE(phone.control);
  const auto first = await(phone.control->next_of<hm::Displays>());
  ASSERT_TRUE(first);
  EXPECT_THAT(shown(*first), ElementsAre("0 Display 1 1920x1080"));
  EXPECT_TRUE(first->room);
  ASSERT_TRUE(await(phone.control->send(pm::AddMonitor{1280, 720, 60})));
  ASSERT_TRUE(run_until([&] { return counting->adds == 1; }));
  EXPECT_THAT(virtual_displays(), ::testing::IsEmpty());

  saves_.release();
  const auto both = displays_until(phone, [](const hm::Displays& list) { return settled(list, 3); });
  ASSERT_TRUE(both);
  EXPECT_THAT(shown(*both), ElementsAre("0 Display 1 1920x1080", "1 Vexaro 1 1600x900",
                                        "1 Vexaro 2 1280x720"));
  EXPECT_FALSE(log.contains("vexa_remote_net::host",
                            "no se agrega otro monitor: no cabe en el teléfono"));
  EXPECT_THAT(reports_->messages(), ::testing::IsEmpty());
}

// The phone's layout places the monitors around the PC's display.
TEST_F(PhoneMonitorRequests, ArrangePlacesTheMonitorsWhereThePhoneDrewThem) {
  Phone phone = session_with({saved(1), saved(2)}, 3);
  ASSERT_TRUE(phone.control);
  const auto& before = list_;
  ASSERT_TRUE(before);
  const auto* pc = named(*before, "Display 1");
  const auto* left = named(*before, "Vexaro 1");
  const auto* above = named(*before, "Vexaro 2");
  ASSERT_TRUE(pc && left && above);
  // Centres and sizes on the phone's plane, larger y higher.
  ASSERT_TRUE(await(phone.control->send(pm::Arrange{{{pc->id, 0, 0, 16, 9},
                                                     {left->id, -14.4F, 0, 12.8F, 7.2F},
                                                     {above->id, 0, 8.1F, 12.8F, 7.2F}}})));
  const auto placed = displays_until(phone, [&](const hm::Displays& list) {
    const auto* l = named(list, "Vexaro 1");
    const auto* a = named(list, "Vexaro 2");
    return l && a && l->x + static_cast<std::int32_t>(l->width) <= 0 &&
           a->y + static_cast<std::int32_t>(a->height) <= 0;
  });
  ASSERT_TRUE(placed);
  const auto* still = named(*placed, "Display 1");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->x, 0);
  EXPECT_EQ(still->y, 0);
  // A left neighbour sits on the same row; the one above spans the PC's display.
  EXPECT_EQ(named(*placed, "Vexaro 1")->x, -1280);
  EXPECT_LT(named(*placed, "Vexaro 2")->x, 1920);
  EXPECT_GT(named(*placed, "Vexaro 2")->x + 1280, 0);
}

// A monitor the driver could not make: the phone's list comes all the same, and the failure is
// logged and reaches the crash reporter.
TEST_F(PhoneMonitorRequests, AnAddThatMakesNoMonitorIsReportedAsAnError) {
  Phone phone = session_with({saved(1)}, 2);
  ASSERT_TRUE(phone.control);
  const std::string saved_text = layout_text();
  ASSERT_FALSE(saved_text.empty());
  const auto& log = capture_log(vexa::log::Level::Warn);
  platform_.machine_for_tests().calls().fail(Call::IoctlAddMonitor);
  ASSERT_TRUE(await(phone.control->send(pm::AddMonitor{1280, 720, 60})));
  const auto list = await(phone.control->next_of<hm::Displays>());
  ASSERT_TRUE(list);
  EXPECT_THAT(shown(*list), ElementsAre("0 Display 1 1920x1080", "1 Vexaro 1 1280x720"));
  EXPECT_TRUE(list->room);
  // The driver's refusal, not a lack of room, is what the report gives.
  EXPECT_THAT(reports_->messages(),
              ElementsAre("no se pudo crear el monitor: el driver no creó el monitor 1280x720"));
  EXPECT_TRUE(log.contains("vexa_app_lib::remote",
                           "escritorio remoto: no se pudo crear el monitor: el driver no creó el "
                           "monitor 1280x720"));
  drain_jobs();
  EXPECT_EQ(layout_text(), saved_text);
}

// The layout's monitors are kind 1 to the phone: removing one goes through the layout model,
// which forgets it, and the next refresh reports it gone.
TEST_F(PhoneMonitorRequests, RemovingALayoutMonitorTakesItOutOfTheLayout) {
  Phone phone = session_with({saved(1), saved(2)}, 3);
  ASSERT_TRUE(phone.control);
  const auto& list = list_;
  ASSERT_TRUE(list);
  const auto* second = named(*list, "Vexaro 2");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, wire::DisplayKind{1});
  const std::uint32_t id = second->id;
  // The PC's own display is not the phone's to remove.
  ASSERT_TRUE(await(phone.control->send(pm::RemoveMonitor{named(*list, "Display 1")->id})));
  ASSERT_TRUE(await(phone.control->send(pm::RemoveMonitor{id})));
  const auto after = displays_until(phone, [&](const hm::Displays& l) {
    return std::none_of(l.displays.begin(), l.displays.end(),
                        [&](const wire::DisplayRecord& d) { return d.id == id; });
  });
  ASSERT_TRUE(after);
  EXPECT_THAT(shown(*after), ElementsAre("0 Display 1 1920x1080", "1 Vexaro 1 1280x720"));
  EXPECT_THAT(virtual_displays(), ElementsAre("Vexaro 1 1280x720"));
  drain_jobs();
  const auto file = vexa::read_file(layout_file());
  ASSERT_TRUE(file);
  const auto space = model::parse_saved_space(*file);
  ASSERT_TRUE(space);
  EXPECT_EQ(space->monitors, (std::vector<model::SavedMonitor>{saved(1)}));
}

// The session's end signal loses its sender: the phone hears reason 0 and the session ends as
// any other, taking the layout's monitors away.
TEST_F(PhoneMonitorRequests, ASessionWhoseEndSignalGoesAwayEndsWithReasonZero) {
  save_layout({saved(1)});
  RemoteHost& shell = remote();
  auto config = shell_host_config(dir_.path() / "remote");
  config.port = 0;
  config.advertise = false;
  config.pairing_code = "123456";
  auto host = vexa_remote_net::host::start_host(
      config, std::make_shared<AppPlatform>(app_, platform_.prepare_host_process(), workspace_, 30s),
      [&](vexa_remote_net::host::HostEvent event) { shell.handle_host_event(app_, std::move(event)); },
      clock_, vexa_remote_net::host::HostTimings{.display_check = 100ms});
  ASSERT_TRUE(host) << host.error();
  Phone phone = connect(host->port());
  ASSERT_TRUE(phone.control);
  const vexa_phone::CodeSource code = vexa_phone::given_code("123456");
  ASSERT_TRUE(await(phone.control->pair_if_needed(phone.identity, code,
                                                  vexa_remote::SystemRandom::get())));
  ASSERT_TRUE(await(phone.control->send(pm::Start{3})));
  ASSERT_TRUE(displays_until(phone, [](const hm::Displays& l) { return settled(l, 2); }));
  EXPECT_THAT(pairing().connected, ElementsAre("Pixel 8"));

  host->drop_session_end_for_tests();
  const auto reason = await(phone.control->refusal());
  ASSERT_TRUE(reason) << reason.error();
  EXPECT_EQ(*reason, wire::EndReason{0});
  EXPECT_TRUE(run_until([&] { return pairing().connected.empty(); }));
  EXPECT_TRUE(run_until([&] { return virtual_displays().empty(); }));
  EXPECT_TRUE(run_until([&] { return app_.run_posted(), awake_.size() == 2; }));
  EXPECT_THAT(awake_, ElementsAre(0x80000003U, 0x80000000U));
  host->stop();
}

// Sizes beyond what the driver is asked for: refused from the phone and from the page, never
// saved, and a saved one is dropped when its session starts, without a driver call.
TEST_F(PhoneMonitorRequests, AResizeBeyondTheDriversLimitsIsRefusedAndNeverSaved) {
  Phone phone = session_with({saved(1)}, 2);
  ASSERT_TRUE(phone.control);
  const auto& list = list_;
  ASSERT_TRUE(list);
  const std::uint32_t id = named(*list, "Vexaro 1")->id;
  const std::string saved_text = layout_text();
  ASSERT_FALSE(saved_text.empty());
  for (const auto& [width, height] : {std::pair{65535U, 65535U}, std::pair{7681U, 4320U},
                                      std::pair{4321U, 4321U}}) {
    SCOPED_TRACE(fmt::format("{}x{}", width, height));
    ASSERT_TRUE(await(phone.control->send(pm::SetResolution{id, width, height})));
    workspace_->submit_resize_monitor(width, height, 1);
    ASSERT_TRUE(await(phone.control->send(pm::Ping{1})));
    ASSERT_TRUE(await(phone.control->next_of<hm::Pong>()));
    drain_jobs();
    EXPECT_THAT(virtual_displays(), ElementsAre("Vexaro 1 1280x720"));
    EXPECT_EQ(layout_text(), saved_text);
  }
  // The largest is taken.
  ASSERT_TRUE(await(phone.control->send(pm::SetResolution{id, 7680, 4320})));
  EXPECT_TRUE(displays_until(phone, [&](const hm::Displays& l) {
    const auto* monitor = named(l, "Vexaro 1");
    return monitor && monitor->width == 7680 && monitor->height == 4320;
  }));
}

TEST_F(PhoneMonitorRequests, ASavedMonitorBeyondTheDriversLimitsIsDroppedAtTheSessionStart) {
  auto& calls = platform_.machine_for_tests().calls();
  const auto& log = capture_log(vexa::log::Level::Trace);
  Phone phone = session_with({saved(1, 65536, 720), saved(2), saved(3, 65535, 65535),
                              saved(4, 7681, 1080)},
                             2, /*limit=*/8);
  ASSERT_TRUE(phone.control);
  drain_jobs();
  EXPECT_THAT(virtual_displays(), ElementsAre("Vexaro 2 1280x720"));
  EXPECT_THAT(calls.details(Call::IoctlAddMonitor), ElementsAre("1280x720@60"));
  for (const auto& record : log.records())
    EXPECT_NE(record.target, "vexa_app_lib::monitors_windows") << record.message;
  const auto file = vexa::read_file(layout_file());
  ASSERT_TRUE(file);
  const auto space = model::parse_saved_space(*file);
  ASSERT_TRUE(space);
  EXPECT_EQ(space->monitors, (std::vector<model::SavedMonitor>{saved(2)}));
}

}  // namespace
}  // namespace vexaro::remote
