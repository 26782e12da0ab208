#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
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

model::SavedMonitor saved(std::uint32_t key) {
  return model::SavedMonitor{.width = 1280, .height = 720, .key = key};
}

// "kind name WxH" of each display of a list.
std::vector<std::string> shown(const hm::Displays& list) {
  std::vector<std::string> out;
  for (const auto& d : list.displays)
    out.push_back(fmt::format("{} {} {}x{}", static_cast<int>(d.kind), d.name, d.width, d.height));
  return out;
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

class PhoneMonitorRequests : public RemoteSession {};

// While the session's monitors are still being made, the phone hears that there is room and its
// add waits its turn behind them instead of being refused.
TEST_F(PhoneMonitorRequests, TheSessionStartWindowHasRoomAndTakesAnAdd) {
  save_layout({saved(1)});
  const auto counting = std::make_shared<CountingMonitors>(workspace_);
  remote(0, counting).start_remote_host(app_);
  auto& calls = platform_.machine_for_tests().calls();
  // A page edit holds the store while the phone comes; then the session's first monitor is held
  // in the making.
  saves_.hold();
  calls.hold(Call::IoctlAddMonitor);
  workspace_->submit_resize_monitor(1600, 900, 1);
  saves_.wait_for_a_job();
  vexa::log::CaptureSink log(vexa::log::Level::Info);

  Phone phone = start_session(app_.state<Remote>().host->port(), 3);
  ASSERT_TRUE(phone.control);
  const auto first = await(phone.control->next_of<hm::Displays>());
  ASSERT_TRUE(first);
  EXPECT_THAT(shown(*first), ElementsAre("0 Display 1 1920x1080"));
  EXPECT_TRUE(first->room);

  saves_.release();
  ASSERT_TRUE(run_until([&] { return calls.held(Call::IoctlAddMonitor) == 1; }));
  ASSERT_TRUE(await(phone.control->send(pm::AddMonitor{1280, 720, 60})));
  // The add is asked for while the first monitor is still in the making.
  ASSERT_TRUE(run_until([&] { return counting->adds == 1; }));
  EXPECT_EQ(calls.held(Call::IoctlAddMonitor), 1U);
  calls.release(Call::IoctlAddMonitor);
  const auto both = displays_until(
      phone, [](const hm::Displays& list) { return list.displays.size() == 3; });
  ASSERT_TRUE(both);
  EXPECT_THAT(shown(*both), ElementsAre("0 Display 1 1920x1080", "1 Vexaro 1 1600x900",
                                        "1 Vexaro 2 1280x720"));
  EXPECT_FALSE(log.contains("vexa_remote_net::host",
                            "no se agrega otro monitor: no cabe en el teléfono"));
  EXPECT_THAT(reports_->messages(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace vexaro::remote
