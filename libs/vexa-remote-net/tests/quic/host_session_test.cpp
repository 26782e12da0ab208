#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "forwarding_platform.h"
#include "gated_platform.h"
#include "host_fixture.h"

namespace vexa_remote_net::testing {
namespace {

constexpr std::size_t kPhoneConnected = 4, kPhoneDisconnected = 7, kError = 9;

class HostSessionTest : public HostFixture {
 protected:
  host::HostConfig config() const {
    auto config = HostFixture::config();
    config.pairing_code = "123456";
    return config;
  }

  // A phone in a session that has received its first display list.
  TestPhone& session(const std::string& name, std::uint8_t limit = 3) {
    auto& phone = connect(name);
    enter_session(phone, name, limit);
    first_list_ = next_displays(phone);
    EXPECT_TRUE(first_list_);
    return phone;
  }

  std::optional<hm::Displays> first_list_;
};

TEST_F(HostSessionTest, AddedMonitorIsListedAsThePhonesAndRemovedAgain) {
  start(config());
  auto& phone = session("pixel", 3);
  ASSERT_EQ(first_list_->displays.size(), 1U);
  EXPECT_TRUE(first_list_->room);

  ASSERT_TRUE(await(phone.control->send(pm::AddMonitor{2560, 1440, 60})));
  const auto added = next_displays(phone);
  ASSERT_TRUE(added);
  ASSERT_EQ(added->displays.size(), 2U);
  const auto monitor = added->displays[1];
  EXPECT_EQ(monitor.kind, wire::DisplayKind::PhoneMonitor);
  EXPECT_EQ(monitor.name, "Vexaro 1");
  EXPECT_EQ(monitor.width, 2560U);
  EXPECT_EQ(monitor.height, 1440U);
  EXPECT_TRUE(added->room);

  ASSERT_TRUE(await(phone.control->send(pm::RemoveMonitor{monitor.id})));
  const auto removed = next_displays(phone);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->displays, first_list_->displays);
  EXPECT_EQ(platform_->displays().size(), 1U);

  // The physical display is not the phone's to remove; nothing changes and nothing is sent.
  ASSERT_TRUE(await(phone.control->send(pm::RemoveMonitor{first_list_->displays[0].id})));
  ASSERT_TRUE(await(phone.control->send(pm::Ping{42})));
  const auto pong = await(phone.control->next());
  ASSERT_TRUE(pong);
  ASSERT_TRUE(std::holds_alternative<hm::Pong>(*pong));
  EXPECT_EQ(std::get<hm::Pong>(*pong).value, 42U);
  EXPECT_EQ(platform_->displays().size(), 1U);
}

TEST_F(HostSessionTest, MonitorThatDoesNotFitIsNotAddedAndTheListSaysSo) {
  start(config());
  auto& phone = session("pixel", 1);
  EXPECT_FALSE(first_list_->room);
  ASSERT_TRUE(await(phone.control->send(pm::AddMonitor{1920, 1080, 60})));
  const auto list = next_displays(phone);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->displays.size(), 1U);
  EXPECT_FALSE(list->room);
  EXPECT_EQ(platform_->displays().size(), 1U);

  // A new Start inside the session raises the limit; the quick refresh reports the room.
  ASSERT_TRUE(await(phone.control->send(pm::Start{3})));
  const auto refreshed = next_displays(phone);
  ASSERT_TRUE(refreshed);
  EXPECT_TRUE(refreshed->room);
}

TEST_F(HostSessionTest, ResolutionChangeIsReportedByTheQuickRefresh) {
  host::HostTimings timings;
  timings.fast_refresh = 5ms;
  timings.display_check = std::chrono::hours(1);  // only the quick refresh can report the change
  start(config(), timings);
  auto& phone = session("pixel");
  ASSERT_TRUE(await(phone.control->send(pm::AddMonitor{1280, 720, 60})));
  const auto added = next_displays(phone);
  ASSERT_TRUE(added);
  ASSERT_EQ(added->displays.size(), 2U);
  const std::uint32_t id = added->displays[1].id;

  // Refused requests change nothing: a zero size and an unknown display.
  for (const auto& refused : {pm::SetResolution{id, 0, 1080}, pm::SetResolution{id + 100, 1920, 1080}}) {
    ASSERT_TRUE(await(phone.control->send(refused)));
  }
  ASSERT_TRUE(await(phone.control->send(pm::SetResolution{id, 1920, 1080})));
  const auto changed = next_displays(phone);
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->displays.size(), 2U);
  EXPECT_EQ(changed->displays[1].id, id);
  EXPECT_EQ(changed->displays[1].width, 1920U);
  EXPECT_EQ(changed->displays[1].height, 1080U);
  EXPECT_EQ(changed->displays[1].kind, wire::DisplayKind::PhoneMonitor);
}

// A monitor's frames are captured and encoded whole: sizes and rates beyond what the driver is
// asked for never reach it, whichever request carries them.
TEST_F(HostSessionTest, MonitorsBeyondTheDriversLimitsAreNeitherAddedNorResized) {
  start(config());
  auto& phone = session("pixel");
  const auto only_the_pc = first_list_->displays;
  for (const auto& refused : {pm::AddMonitor{65535, 65535, 60}, pm::AddMonitor{7681, 1080, 60},
                              pm::AddMonitor{4321, 4321, 60}, pm::AddMonitor{1920, 1080, 241},
                              pm::AddMonitor{0, 1080, 60}}) {
    SCOPED_TRACE(fmt::format("{}x{}@{}", refused.width, refused.height, refused.refresh));
    ASSERT_TRUE(await(phone.control->send(refused)));
    const auto list = next_displays(phone);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->displays, only_the_pc);
    EXPECT_TRUE(list->room);
  }
  EXPECT_EQ(platform_->displays().size(), 1U);
  EXPECT_EQ(events_.count(kError), 0U);

  // The largest in either orientation is made.
  ASSERT_TRUE(await(phone.control->send(pm::AddMonitor{4320, 7680, 240})));
  const auto added = next_displays(phone);
  ASSERT_TRUE(added);
  ASSERT_EQ(added->displays.size(), 2U);
  const auto monitor = added->displays[1];
  EXPECT_EQ(monitor.width, 4320U);
  EXPECT_EQ(monitor.height, 7680U);

  for (const auto& refused : {pm::SetResolution{monitor.id, 65535, 65535}, pm::SetResolution{monitor.id, 7681, 4320},
                              pm::SetResolution{monitor.id, 4321, 4321}}) {
    SCOPED_TRACE(fmt::format("{}x{}", refused.width, refused.height));
    ASSERT_TRUE(await(phone.control->send(refused)));
    ASSERT_TRUE(await(phone.control->send(pm::Ping{7})));
    ASSERT_TRUE(await(phone.control->next_of<hm::Pong>()));
    const auto displays = platform_->displays();
    ASSERT_EQ(displays.size(), 2U);
    EXPECT_EQ(displays[1].width, 4320U);
    EXPECT_EQ(displays[1].height, 7680U);
  }
  ASSERT_TRUE(await(phone.control->send(pm::SetResolution{monitor.id, 7680, 4320})));
  ASSERT_TRUE(await(phone.control->send(pm::Ping{8})));
  ASSERT_TRUE(await(phone.control->next_of<hm::Pong>()));
  EXPECT_EQ(platform_->displays().at(1).width, 7680U);
}

// The limits the host asks the driver's room check for.
class LimitRecordingPlatform final : public ForwardingPlatform {
 public:
  using ForwardingPlatform::ForwardingPlatform;
  std::unique_ptr<vexa_os::VirtualDisplays> virtual_displays() override {
    class Recording final : public ForwardingDisplays {
     public:
      Recording(std::unique_ptr<vexa_os::VirtualDisplays> inner, LimitRecordingPlatform& owner)
          : ForwardingDisplays(std::move(inner)), owner_(owner) {}
      bool room_for(std::uint64_t limit) override {
        {
          std::lock_guard lock(owner_.mutex_);
          owner_.asked_.push_back(limit);
        }
        return ForwardingDisplays::room_for(limit);
      }

     private:
      LimitRecordingPlatform& owner_;
    };
    auto inner = ForwardingPlatform::virtual_displays();
    if (!inner) return nullptr;
    return std::make_unique<Recording>(std::move(inner), *this);
  }
  [[nodiscard]] std::set<std::uint64_t> asked() {
    std::lock_guard lock(mutex_);
    return {asked_.begin(), asked_.end()};
  }

 private:
  std::mutex mutex_;
  std::vector<std::uint64_t> asked_;
};

// The phone's limit counts the displays it takes in all: beside the PC's own display, no more
// monitors than the program ever makes, whatever number it sent.
TEST_F(HostSessionTest, APhonesMonitorLimitIsBoundedByThePcsDisplays) {
  auto recording = std::make_shared<LimitRecordingPlatform>(platform_);
  start(config(), {}, recording);
  auto& phone = session("pixel", 255);
  EXPECT_EQ(events_.last<he::PhoneConnected>()->monitor_limit, 7U);
  ASSERT_TRUE(await(phone.control->send(pm::Start{200})));
  ASSERT_TRUE(await(phone.control->send(pm::AddMonitor{640, 480, 60})));
  ASSERT_TRUE(next_displays(phone));
  EXPECT_EQ(recording->asked(), std::set<std::uint64_t>{7});
  EXPECT_EQ(platform_->displays().size(), 2U);
}

TEST_F(HostSessionTest, ClipboardTextFromThePhoneReachesThePc) {
  start(config());
  auto& phone = session("pixel");
  ASSERT_TRUE(await(phone.control->send(pm::Clipboard{"hola, PC"})));
  ASSERT_TRUE(await(phone.control->send(pm::Ping{1})));
  ASSERT_TRUE(await(phone.control->next_of<hm::Pong>()));
  EXPECT_EQ(machine_.clipboard().text(), u"hola, PC");
}

TEST_F(HostSessionTest, SessionEndsWithEachReasonAndLeavesNoMonitorBehind) {
  start(config());
  // End from the phone: reason 0 (checked with the pairing), here with a monitor left to clean up.
  auto& ending = session("a");
  ASSERT_TRUE(await(ending.control->send(pm::AddMonitor{1280, 720, 60})));
  ASSERT_TRUE(next_displays(ending));
  EXPECT_EQ(platform_->displays().size(), 2U);
  const auto ended = await(ending.control->end_session());
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(*ended, wire::EndReason::Ended);
  ASSERT_TRUE(run_until([&] { return events_.count(kPhoneDisconnected) == 1; }));
  EXPECT_EQ(platform_->displays().size(), 1U);

  // A newer session takes the place of the running one: reason 2 for the old one.
  auto& first = session("b");
  auto& second = session("c");
  const auto replaced = await(first.control->refusal());
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(*replaced, wire::EndReason::Replaced);
  EXPECT_EQ(closed_by_host(first).reason, "bye");
  ASSERT_TRUE(run_until([&] { return events_.count(kPhoneDisconnected) == 2; }));
  ASSERT_TRUE(await(second.control->send(pm::Ping{9})));
  ASSERT_TRUE(await(second.control->next_of<hm::Pong>()));

  // The phone goes away without a word: its monitor goes with it.
  ASSERT_TRUE(await(second.control->send(pm::AddMonitor{1280, 720, 60})));
  ASSERT_TRUE(next_displays(second));
  EXPECT_EQ(platform_->displays().size(), 2U);
  second.transport->connection().close(0, "adiós");
  ASSERT_TRUE(run_until([&] { return events_.count(kPhoneDisconnected) == 3; }));
  EXPECT_EQ(platform_->displays().size(), 1U);

  // The host stops: reason 4, then "bye"; stop returns once everything is closed.
  auto& last = session("d");
  std::optional<vexa::Result<wire::EndReason>> stopping;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> { stopping = co_await last.control->refusal(); }, asio::detached);
  std::atomic<bool> stopped = false;
  std::thread stopper([&] {
    host_->stop();
    stopped = true;
  });
  EXPECT_TRUE(run_until([&] { return stopped.load() && stopping.has_value(); }));
  stopper.join();
  ASSERT_TRUE(stopping && *stopping) << (stopping ? stopping->error() : "");
  EXPECT_EQ(**stopping, wire::EndReason::HostStopping);
  EXPECT_EQ(closed_by_host(last).reason, "bye");
  EXPECT_EQ(events_.count(kPhoneConnected), 4U);
  EXPECT_EQ(events_.count(kPhoneDisconnected), 4U);
  EXPECT_EQ(events_.count(kError), 0U);
}

// A phone that asks and asks but never reads: the answers wait for its window, then pile up to
// the queue's limit, and the host ends that session instead of growing without end.
TEST_F(HostSessionTest, APhoneThatNeverReadsIsCutOffAtTheQueuesLimit) {
  start(config());
  auto settings = vexa_phone::phone_transport_settings();
  settings.stream_window = 4096;
  auto& phone = connect("deaf", true, "127.0.0.1", settings);
  enter_session(phone, "deaf");
  auto& connection = phone.transport->connection();
  // Each answer is some ten bytes: enough of them fill the phone's window and the host's send
  // buffer (1 MiB), and a few hundred more reach the queue's limit.
  constexpr std::size_t kEnough = 120000;
  for (std::size_t sent = 0; sent < kEnough && connection.state() == ConnectionState::Established; ++sent) {
    if (!await(phone.control->send(pm::Ping{~std::uint64_t{0} - sent}))) break;
  }
  EXPECT_EQ(closed_by_host(phone).reason, "bye");
  ASSERT_TRUE(run_until([&] { return events_.count(kPhoneDisconnected) == 1; }));

  // Another phone is served as before.
  auto& other = session("other");
  ASSERT_TRUE(await(other.control->send(pm::Ping{1})));
  ASSERT_TRUE(await(other.control->next_of<hm::Pong>()));
}

// The host's monitor additions wait at a gate until the test opens it.
class GatedHostTest : public HostSessionTest {
 protected:
  ~GatedHostTest() override {
    gate.open();  // whatever the test got to, nothing waits at it any more
    stop_host();  // before the gate goes: the host's monitor jobs use it
  }
  Gate gate;
};

TEST_F(GatedHostTest, SlowMonitorAdditionDoesNotStallTheHost) {
  start(config(), {}, std::make_shared<GatedPlatform>(platform_, gate));
  auto& busy = session("busy");
  ASSERT_TRUE(await(busy.control->send(pm::AddMonitor{2560, 1440, 60})));
  ASSERT_TRUE(run_until([&] { return gate.someone_waits(); }));

  // While the platform call waits, another phone is answered and the busy one stays connected.
  auto& other = connect("other");
  auto control = await(vexa_phone::PhoneControl::open(*other.transport, vexa_phone::test_phone_hello("Otro")));
  ASSERT_TRUE(control) << control.error();
  EXPECT_FALSE((*control)->host_hello().paired);
  EXPECT_EQ(busy.transport->connection().state(), ConnectionState::Established);

  gate.open();
  const auto added = next_displays(busy);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->displays.size(), 2U);
}

}  // namespace
}  // namespace vexa_remote_net::testing
