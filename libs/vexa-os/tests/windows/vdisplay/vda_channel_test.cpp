/*
 * Tests how VdaChannel finds and opens the virtual display driver on an emulated PC and publishes
 * one shared VdaDevice. It also covers naming this process's virtual monitors by GDI name and
 * keeping the driver alive with pings. Most tests turn the keep-alive thread off and call
 * ping_once directly. The last test drives the thread with SteppedClock so each of its passes can
 * be observed.
 */
#include "windows/vdisplay/vda_channel.h"

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "emulated_pc.h"
#include "vexa/base/log.h"

namespace vexa_os::windows::vdisplay {
namespace {

using emulated::Call;

constexpr std::string_view kLog = "vexa_os::windows::vdisplay";

class VdaChannelTest : public ::testing::Test {
 protected:
  testing::EmulatedPc pc;
  facade::WindowsApi api = pc.machine.api();
};

TEST_F(VdaChannelTest, AbsentDriverIsLookedForAgainUntilInstalled) {
  // Absence is not remembered: each open looks for the device interface again.
  VdaChannel vda(api, {.keep_alive = false});
  EXPECT_EQ(vda.open_vda_device(), nullptr);
  EXPECT_EQ(vda.open_vda_device(), nullptr);
  EXPECT_EQ(pc.machine.calls().count(Call::FindDeviceInterface), 2u);
  EXPECT_FALSE(vda.virtual_monitor_name(uR"(\\.\DISPLAY1)"));

  // Another process installs the driver into the machine's shared state.
  emulated::Machine installer(pc.dir.path() / "state", pc.clock);
  installer.sudovda().install();
  VdaDevice* device = vda.open_vda_device();
  ASSERT_NE(device, nullptr);
  // Once opened, the same device pointer comes back without opening again.
  EXPECT_EQ(vda.open_vda_device(), device);
  // A fresh device starts with counter 1 and the render adapter not yet pinned.
  EXPECT_EQ(device->counter, 1u);
  EXPECT_FALSE(device->render_pinned);
}

TEST_F(VdaChannelTest, RefusedOpenLeavesNothingBehind) {
  pc.machine.sudovda().install();
  pc.machine.calls().fail(Call::CreateFile);
  VdaChannel vda(api, {.keep_alive = false});
  // Only the first open hits the injected CreateFile failure. The refusal is not cached, so the
  // next call opens the device.
  EXPECT_EQ(vda.open_vda_device(), nullptr);
  EXPECT_NE(vda.open_vda_device(), nullptr);
}

TEST_F(VdaChannelTest, ConcurrentFirstOpensPublishOneDeviceAndLogTheVersionOnce) {
  pc.machine.sudovda().install();
  pc.machine.sudovda().set_version({1, 9, 2});
  vexa::log::CaptureSink log;
  VdaChannel vda(api, {.keep_alive = false});
  std::vector<VdaDevice*> seen(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      // The jthreads join when the vector leaves this scope, so every slot is written before the
      // checks.
      threads.emplace_back([&, i] { seen[i] = vda.open_vda_device(); });
    }
  }
  for (auto* device : seen) EXPECT_EQ(device, seen[0]);
  ASSERT_NE(seen[0], nullptr);
  // However many threads race the first open, the device is created once and the version is logged
  // once.
  EXPECT_EQ(pc.machine.calls().count(Call::CreateFile), 1u);
  EXPECT_EQ(log.records().size(), 1u);
  EXPECT_TRUE(log.contains(kLog, "monitores virtuales: SudoVDA 1.9.2"));
}

TEST_F(VdaChannelTest, FailedVersionRequestStillOpens) {
  pc.machine.sudovda().install();
  pc.machine.calls().fail(Call::IoctlVersion);
  vexa::log::CaptureSink log;
  VdaChannel vda(api, {.keep_alive = false});
  // A failed version request only skips the log line.
  EXPECT_NE(vda.open_vda_device(), nullptr);
  EXPECT_TRUE(log.records().empty());
}

TEST_F(VdaChannelTest, PingsOnlyWhileThisProcessHasMonitors) {
  pc.machine.sudovda().install();
  VdaChannel vda(api, {.keep_alive = false});
  VdaDevice* device = vda.open_vda_device();
  // With no monitors of this process no ping is sent; each later call with one monitor sends
  // exactly one.
  vda.ping_once();
  EXPECT_EQ(pc.machine.sudovda().pings(), 0u);
  device->monitors.push_back({"Vexaro 1", {}, {}});
  vda.ping_once();
  vda.ping_once();
  EXPECT_EQ(pc.machine.sudovda().pings(), 2u);
}

TEST_F(VdaChannelTest, VirtualMonitorNameMatchesExactly) {
  pc.machine.sudovda().install();
  VdaChannel vda(api, {.keep_alive = false});
  VdaDevice* device = vda.open_vda_device();
  device->monitors.push_back({"Vexaro 1", uR"(\\.\DISPLAY2)", {}});
  device->monitors.push_back({"Vexaro 2", u"", {}});
  EXPECT_EQ(vda.virtual_monitor_name(uR"(\\.\DISPLAY2)"), "Vexaro 1");
  // Trailing NULs from a fixed-size name buffer are ignored. The match is still case-sensitive and
  // needs the whole name, and an empty name matches the monitor that has none.
  EXPECT_EQ(vda.virtual_monitor_name(std::u16string(uR"(\\.\DISPLAY2)") + u'\0' + u'\0'), "Vexaro 1");
  EXPECT_FALSE(vda.virtual_monitor_name(uR"(\\.\display2)"));
  EXPECT_FALSE(vda.virtual_monitor_name(uR"(\\.\DISPLAY20)"));
  EXPECT_EQ(vda.virtual_monitor_name(u""), "Vexaro 2");
}

// Sleeps block until the test lets one second pass, so the keep-alive thread runs step by step.
class SteppedClock final : public vexa::Clock {
 public:
  vexa::Instant now() const override { return {}; }
  vexa::WallTime wall_now() const override { return {}; }
  void sleep_for(std::chrono::nanoseconds) override {}
  // Counts itself as a sleeper and waits for a step. A stop request ends the wait with false, so a
  // thread sleeping here can still be stopped. Each granted step lets exactly one sleep return
  // true.
  bool sleep_for(std::chrono::nanoseconds, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    ++sleepers_;
    changed_.notify_all();
    const bool woke = changed_.wait(lock, stop, [&] { return steps_ > 0; });
    --sleepers_;
    if (!woke) return false;
    --steps_;
    return true;
  }
  // Lets one sleep end and waits until the sleeper is back asleep.
  void step() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sleepers_ > 0; });
    ++steps_;
    changed_.notify_all();
    // Returns once the step has been used and a sleeper waits again, so the sleeper's whole pass
    // between two sleeps has finished.
    changed_.wait(lock, [&] { return steps_ == 0 && sleepers_ > 0; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  int sleepers_ = 0;
  int steps_ = 0;
};

TEST_F(VdaChannelTest, KeepAliveThreadPingsOnceASecond) {
  pc.machine.sudovda().install();
  SteppedClock clock;
  // Copies every facade of the emulated machine and swaps in the stepped clock.
  facade::WindowsApi with_clock{api.display,  api.display_config, api.device, api.windows,
                                api.registry, api.process,        api.input,
                                api.clipboard, api.audio,         api.graphics,
                                api.media,     api.elevation,    api.driver_setup,
                                clock};
  VdaChannel vda(with_clock, {.keep_alive = true});
  VdaDevice* device = vda.open_vda_device();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(vda.open_vda_device(), device);
  // First pass: there are no monitors yet, so no ping.
  clock.step();
  EXPECT_EQ(pc.machine.sudovda().pings(), 0u);
  {
    // Takes the device lock because the keep-alive thread reads the monitor list while this runs.
    std::lock_guard lock(device->lock);
    device->monitors.push_back({"Vexaro 1", {}, {}});
  }
  clock.step();
  clock.step();
  EXPECT_EQ(pc.machine.sudovda().pings(), 2u);
  EXPECT_EQ(pc.machine.calls().details(Call::IoctlPing),
            (std::vector<std::string>{"vexa-vda-ping", "vexa-vda-ping"}));
}

}  // namespace
}  // namespace vexa_os::windows::vdisplay
