#include "remote/remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/lib.h"
#include "core/events.h"
#include "core/states.h"
#include "core/windows.h"
#include "support/fake_services.h"
#include "vexa/base/atomic_file.h"
#include "vexa/base/line_sink.h"
#include "vexa/base/log.h"
#include "vexa/base/temp_dir.h"
#include "vexa/base/thread.h"
#include "webshell/fake_app.h"

namespace vexaro::remote {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace ev = vexa_remote_net::host::host_event;
using vexa_remote::wire::PhoneOs;

// The monitor workspace as the remote glue sees it: every job recorded, in order.
class RecordingMonitors final : public PhoneMonitors {
 public:
  bool room_for(std::uint64_t limit) override {
    record(fmt::format("room_for({})", limit));
    return true;
  }
  bool driver_present() override { return driver_; }
  void start_driver_install(webshell::App&) override { record("start_driver_install"); }
  std::future<monitors::AddOutcome> add_monitor() override {
    record("add_monitor");
    std::lock_guard lock(mutex_);
    add_reply_ = std::promise<monitors::AddOutcome>();
    add_pending_ = true;
    add_posted_.notify_all();
    return add_reply_.get_future();
  }
  std::future<bool> resize_display(std::uint32_t display, std::uint32_t width,
                                   std::uint32_t height) override {
    record(fmt::format("resize_display({}, {}, {})", display, width, height));
    std::promise<bool> reply;
    reply.set_value(display == 7);
    return reply.get_future();
  }
  void remove_display(std::uint32_t display) override {
    record(fmt::format("remove_display({})", display));
  }
  void arrange_displays(std::vector<vexa_os::DisplayPlacement> placements) override {
    record(fmt::format("arrange_displays({})", placements.size()));
  }
  void session_started(std::uint64_t base, std::uint64_t limit) override {
    record(fmt::format("session_started({}, {})", base, limit));
  }
  void session_ended() override { record("session_ended"); }

  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  void set_driver(bool present) { driver_ = present; }
  // Answers the pending add, as the executor would after the job ran.
  void answer_add(monitors::AddOutcome outcome) {
    std::lock_guard lock(mutex_);
    add_reply_.set_value(outcome);
    add_pending_ = false;
  }
  // Waits until an add was posted, then answers it (the executor's part), or with none drops it
  // unanswered (the executor went). The bound only keeps a broken test from hanging.
  void answer_add_when_posted(std::optional<monitors::AddOutcome> outcome) {
    std::unique_lock lock(mutex_);
    if (!add_posted_.wait_for(lock, std::chrono::seconds(30), [this] { return add_pending_; }))
      return;
    if (outcome) {
      add_reply_.set_value(*outcome);
    } else {
      add_reply_ = std::promise<monitors::AddOutcome>();
    }
    add_pending_ = false;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::condition_variable add_posted_;
  std::promise<monitors::AddOutcome> add_reply_;
  bool add_pending_ = false;
  std::atomic<bool> driver_{true};
};

class RemoteEvents : public ::testing::Test {
 protected:
  RemoteEvents() {
    app_.manage(std::make_shared<Remote>());
    app_.manage(std::make_shared<pcvr::State>());
    RemoteSetup setup;
    setup.count_physical_displays = [] { return std::uint64_t{1}; };
    setup.monitors = monitors_;
    setup.set_execution_state = [this](std::uint32_t flags) {
      std::lock_guard lock(mutex_);
      awake_.push_back(flags);
      awake_threads_.push_back(std::this_thread::get_id());
    };
    setup.report_error = [this](std::string_view text) {
      std::lock_guard lock(mutex_);
      reported_.emplace_back(text);
    };
    setup.clock = &clock_;
    host_ = std::make_shared<RemoteHost>(std::move(setup));
    app_.manage(std::make_shared<Services>(fakes_.services(fakes_.workspace, host_)));
    (void)app_.create_window(main_window_config());
    (void)app_.hide_window(windows::kMain);
  }

  // Raises `event` on a thread of its own, as the host does, then lets the event loop run.
  void raise(vexa_remote_net::host::HostEvent event) {
    auto thread = vexa::spawn_named("vexa-host", [&] { host_->handle_host_event(app_, event); });
    ASSERT_TRUE(thread);
    thread->join();
    app_.run_posted();
  }

  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& event : app_.events_named(name)) out.push_back(event.payload);
    return out;
  }
  std::vector<std::uint32_t> take_awake() {
    std::lock_guard lock(mutex_);
    return std::exchange(awake_, {});
  }

  vexa::ManualClock clock_;
  webshell::FakeApp app_;
  fakes::FakeServices fakes_;
  std::shared_ptr<RecordingMonitors> monitors_ = std::make_shared<RecordingMonitors>();
  std::shared_ptr<RemoteHost> host_;
  std::mutex mutex_;
  std::vector<std::uint32_t> awake_;
  std::vector<std::thread::id> awake_threads_;
  std::vector<std::string> reported_;
};

TEST_F(RemoteEvents, ConnectionsKeepThePairingStateTheMonitorsAndKeepAwake) {
  struct Step {
    const char* what;
    vexa_remote_net::host::HostEvent event;
    const char* remote;  // the "vexa://remote" text it sends
    std::vector<std::string> jobs;
    std::vector<std::uint32_t> awake;
    pcvr::PhoneOs connected_phone;
  };
  const Step steps[] = {
      {"connect A", ev::PhoneConnected{"A", 3, "127.0.0.1", PhoneOs::Android},
       R"({"on":true,"asking":null,"code":null,"connected":["A"],"error":null})",
       {"session_started(1, 3)"}, {0x80000003}, pcvr::PhoneOs::Android},
      {"connect A again", ev::PhoneConnected{"A", 4, "127.0.0.1", PhoneOs::Ios},
       R"({"on":true,"asking":null,"code":null,"connected":["A","A"],"error":null})", {}, {},
       pcvr::PhoneOs::Ios},
      {"disconnect A", ev::PhoneDisconnected{"A"},
       R"({"on":true,"asking":null,"code":null,"connected":["A"],"error":null})", {}, {},
       pcvr::PhoneOs::Ios},
      {"disconnect A", ev::PhoneDisconnected{"A"},
       R"({"on":true,"asking":null,"code":null,"connected":[],"error":null})", {"session_ended"},
       {0x80000000}, pcvr::PhoneOs::None},
      {"disconnect X on an empty list: nothing changed, nothing sent", ev::PhoneDisconnected{"X"},
       R"({"on":true,"asking":null,"code":null,"connected":[],"error":null})", {"session_ended"},
       {0x80000000}, pcvr::PhoneOs::None},
  };
  {
    auto& remote = app_.state<Remote>();
    std::lock_guard lock(remote.pairing_mutex);
    remote.pairing.on = true;
    remote.pairing.error = "la primera vez falló";  // a connection clears it
  }
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    raise(step.event);
    const auto sent = payloads("vexa://remote");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), step.remote);
    EXPECT_EQ(monitors_->take(), step.jobs);
    EXPECT_EQ(take_awake(), step.awake);
    auto& pcvr = app_.state<pcvr::State>();
    std::lock_guard lock(pcvr.mutex);
    EXPECT_EQ(pcvr.inner.connected_phone, step.connected_phone);
  }
  EXPECT_EQ(payloads("vexa://remote").size(), 4U);
  // Each connection told the page its PC VR status.
  EXPECT_EQ(fakes_.log->count("pcvr_status"), 2U);
  EXPECT_THAT(payloads("vexa://pcvr"), ElementsAre("null", "null"));
  // Keep-awake is set and released on the one event-loop thread, whichever thread raised it.
  std::lock_guard lock(mutex_);
  for (const auto thread : awake_threads_) EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST_F(RemoteEvents, APairingCodeShowsTheWindowAndTheEndOfPairingClearsIt) {
  raise(ev::PairingCode{"Pixel 8", "123 456"});
  EXPECT_EQ(payloads("vexa://remote").back(),
            R"({"on":false,"asking":"Pixel 8","code":"123 456","connected":[],"error":null})");
  const auto main = app_.window(windows::kMain);
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);

  raise(ev::PairingFailed{});
  EXPECT_EQ(payloads("vexa://remote").back(),
            R"({"on":false,"asking":null,"code":null,"connected":[],"error":null})");
  raise(ev::PairingCode{"iPhone", "000 001"});
  raise(ev::Paired{"iPhone"});
  EXPECT_EQ(payloads("vexa://remote").back(),
            R"({"on":false,"asking":null,"code":null,"connected":[],"error":null})");

  {
    auto& remote = app_.state<Remote>();
    std::lock_guard lock(remote.pairing_mutex);
    remote.pairing.error = "puerto ocupado";
  }
  raise(ev::PairingIdle{"ab:cd", 47820});
  EXPECT_EQ(payloads("vexa://remote").back(),
            R"({"on":false,"asking":null,"code":null,"connected":[],"error":null})");
  EXPECT_THAT(monitors_->take(), IsEmpty());
  EXPECT_THAT(take_awake(), IsEmpty());
}

TEST_F(RemoteEvents, APromptBelongsToItsConnectionUntilThatConnectionsPairingEnds) {
  struct Step {
    const char* what;
    vexa_remote_net::host::HostEvent event;
    std::optional<std::string> asking;
    std::optional<std::string> code;
    bool brought_up;  // the main window came up for it
  };
  // Seconds apart, so that the window may come up for each new code.
  const Step steps[] = {
      {"1 asks", ev::PairingCode{"Pixel 8", "111 111", 1}, "Pixel 8", "111 111", true},
      {"2 asks under 1's name", ev::PairingCode{"Pixel 8", "222 222", 2}, "Pixel 8", "111 111", false},
      {"2's pairing ends", ev::PairingFailed{2}, "Pixel 8", "111 111", false},
      {"3 asks", ev::PairingCode{"iPhone", "333 333", 3}, "Pixel 8", "111 111", false},
      {"1 asks again with its code", ev::PairingCode{"Pixel 8", "111 111", 1}, "Pixel 8", "111 111", false},
      {"1 asks again with a new code", ev::PairingCode{"Pixel 8", "444 444", 1}, "Pixel 8", "444 444", true},
      {"3 asks again while waiting", ev::PairingCode{"iPhone", "555 555", 3}, "Pixel 8", "444 444", false},
      {"1 paired: 3 comes forward", ev::Paired{"Pixel 8", 1}, "iPhone", "555 555", true},
      {"1's pairing ends", ev::PairingFailed{1}, "iPhone", "555 555", false},
      {"3's pairing ends", ev::PairingFailed{3}, std::nullopt, std::nullopt, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    clock_.advance(kRaiseSpacing);
    (void)app_.hide_window(windows::kMain);
    raise(step.event);
    const PairingState state = app_.state<Remote>().pairing_snapshot();
    EXPECT_EQ(state.asking, step.asking);
    EXPECT_EQ(state.code, step.code);
    EXPECT_EQ(payloads("vexa://remote").back(), events::serialize_pairing_state(state));
    EXPECT_EQ(app_.window(windows::kMain)->visible, step.brought_up);
  }
}

TEST_F(RemoteEvents, TheWindowComesUpForNewCodesAtMostOnceEveryFiveSeconds) {
  const auto brought_up = [&](vexa_remote_net::host::HostEvent event) {
    (void)app_.hide_window(windows::kMain);
    raise(std::move(event));
    return app_.window(windows::kMain)->visible;
  };
  EXPECT_TRUE(brought_up(ev::PairingCode{"A", "000 001", 1}));
  // Codes shown in a row, each a new one: the page shows them, the window stays where it is.
  EXPECT_FALSE(brought_up(ev::PairingFailed{1}));
  EXPECT_FALSE(brought_up(ev::PairingCode{"B", "000 002", 2}));
  clock_.advance(kRaiseSpacing - std::chrono::milliseconds(1));
  EXPECT_FALSE(brought_up(ev::PairingCode{"B", "000 003", 2}));
  EXPECT_EQ(app_.state<Remote>().pairing_snapshot().code, "000 003");
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(brought_up(ev::PairingCode{"B", "000 003", 2})) << "the same code again";
  EXPECT_TRUE(brought_up(ev::PairingCode{"B", "000 004", 2}));
}

TEST_F(RemoteEvents, APausedPairingIsAnErrorUntilTheNextHostAndAConnectionKeepsIt) {
  raise(ev::PairingPaused{});
  PairingState paused;
  paused.error = std::string(kPairingPaused);
  EXPECT_EQ(app_.state<Remote>().pairing_snapshot(), paused);
  EXPECT_EQ(payloads("vexa://remote").back(), events::serialize_pairing_state(paused));
  raise(ev::PhoneConnected{"A", 3, "127.0.0.1", PhoneOs::Android});
  EXPECT_EQ(app_.state<Remote>().pairing_snapshot().error, std::string(kPairingPaused));
  raise(ev::PhoneDisconnected{"A"});
  EXPECT_EQ(app_.state<Remote>().pairing_snapshot(), paused);
  // The link turned off and on: a new host, every count afresh.
  raise(ev::PairingIdle{"ab:cd", 47820});
  EXPECT_EQ(app_.state<Remote>().pairing_snapshot().error, std::nullopt);
}

// The pause ended in the running host: the page is told that pairing is open, and the phone in
// its session stays listed. A network's refusal is no pause, and stays until its own time.
TEST_F(RemoteEvents, TheEndOfThePauseClearsItAndKeepsTheConnectedPhone) {
  raise(ev::PhoneConnected{"A", 3, "127.0.0.1", PhoneOs::Android});
  raise(ev::PairingPaused{});
  raise(ev::PairingResumed{});
  PairingState open;
  open.connected = {"A"};
  EXPECT_EQ(app_.state<Remote>().pairing_snapshot(), open);
  EXPECT_EQ(payloads("vexa://remote").back(), events::serialize_pairing_state(open));

  const vexa::WallTime until = vexa::WallTime{} + std::chrono::seconds(1700000100);
  raise(ev::PairingHeld{until});
  raise(ev::PairingResumed{});
  EXPECT_EQ(app_.state<Remote>().pairing_snapshot().error, pairing_held_text(until));
}

TEST_F(RemoteEvents, ANetworksRefusalIsAnErrorThatNamesItsRefillTimeAndThePauseOutranksIt) {
  using namespace std::chrono_literals;
  // 2023-11-14T22:15:00.3Z: the page is given the second after, by which it has refilled.
  const vexa::WallTime until = vexa::WallTime{} + 1700000100s + 300ms;
  EXPECT_EQ(pairing_held_text(until), "teléfonos nuevos de una red rechazados hasta 2023-11-14T22:15:01Z");
  EXPECT_EQ(pairing_held_text(vexa::WallTime{} + 1700000100s),
            "teléfonos nuevos de una red rechazados hasta 2023-11-14T22:15:00Z");

  raise(ev::PairingHeld{until});
  PairingState held;
  held.error = pairing_held_text(until);
  EXPECT_EQ(app_.state<Remote>().pairing_snapshot(), held);
  EXPECT_THAT(payloads("vexa://remote"), ElementsAre(events::serialize_pairing_state(held)));
  // Phones coming and going leave it, and a later refill replaces it.
  raise(ev::PhoneConnected{"A", 3, "127.0.0.1", PhoneOs::Android});
  raise(ev::PhoneDisconnected{"A"});
  EXPECT_EQ(app_.state<Remote>().pairing_snapshot(), held);
  raise(ev::PairingHeld{until + 30s});
  EXPECT_EQ(app_.state<Remote>().pairing_snapshot().error, pairing_held_text(until + 30s));
  // The pause shuts out every network: it takes the place of the refusal and stays.
  raise(ev::PairingPaused{});
  raise(ev::PairingHeld{until + 60s});
  EXPECT_EQ(app_.state<Remote>().pairing_snapshot().error, std::string(kPairingPaused));
  // A new host starts every count afresh.
  raise(ev::PairingHeld{until});
  raise(ev::PairingIdle{"ab:cd", 47820});
  EXPECT_EQ(app_.state<Remote>().pairing_snapshot().error, std::nullopt);
}

// Connections that come and go without a code on show (most of a flood of them) change nothing the
// page shows, so it is told nothing; the end of the one whose code is on show is told.
TEST_F(RemoteEvents, ThePageIsToldOfThePairingStateOnlyWhenItChanged) {
  raise(ev::PairingCode{"Pixel 8", "123 456", 1});
  ASSERT_EQ(payloads("vexa://remote").size(), 1U);
  // Four host threads at once, each ending 500 pairings that never showed a code.
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 4; ++t) {
    auto thread = vexa::spawn_named("vexa-host", [this, t] {
      for (std::uint64_t n = 0; n < 500; ++n) host_->handle_host_event(app_, ev::PairingFailed{2 + t * 500 + n});
    });
    ASSERT_TRUE(thread);
    threads.push_back(std::move(*thread));
  }
  for (auto& thread : threads) thread.join();
  app_.run_posted();
  // Repeats of what already holds change nothing either.
  raise(ev::PairingCode{"Pixel 8", "123 456", 1});
  raise(ev::PairingPaused{});
  raise(ev::PairingPaused{});
  EXPECT_EQ(payloads("vexa://remote").size(), 2U);

  raise(ev::PairingFailed{1});
  EXPECT_EQ(payloads("vexa://remote").size(), 3U);
  EXPECT_EQ(app_.state<Remote>().pairing_snapshot().code, std::nullopt);
}

// Two host threads change the pairing state at once, one the code on show and one the pause: the
// page hears every change in the order it was made, so each state it gets is one step from the
// last, and the last is the state that holds.
TEST_F(RemoteEvents, ThePageGetsThePairingStatesInTheOrderTheyWereMade) {
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (const bool codes : {true, false}) {
    auto thread = vexa::spawn_named("vexa-host", [this, codes] {
      for (int n = 0; n < kRounds; ++n) {
        if (codes) {
          host_->handle_host_event(app_, ev::PairingCode{"Pixel 8", "123 456", 1});
          host_->handle_host_event(app_, ev::PairingFailed{1});
        } else {
          host_->handle_host_event(app_, ev::PairingPaused{});
          host_->handle_host_event(app_, ev::PairingIdle{"ab:cd", 47820});
        }
      }
    });
    ASSERT_TRUE(thread);
    threads.push_back(std::move(*thread));
  }
  for (auto& thread : threads) thread.join();
  app_.run_posted();

  const auto sent = payloads("vexa://remote");
  ASSERT_EQ(sent.size(), 4U * kRounds);
  auto last = vexa::json::Json::parse(events::serialize_pairing_state(PairingState{}));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto state = vexa::json::Json::parse(sent[i]);
    const bool code_changed = state["code"] != last["code"] || state["asking"] != last["asking"];
    const bool pause_changed = state["error"] != last["error"];
    ASSERT_TRUE(code_changed != pause_changed) << "state " << i << ": " << sent[i] << " after "
                                               << last.dump();
    last = state;
  }
  EXPECT_EQ(sent.back(), events::serialize_pairing_state(app_.state<Remote>().pairing_snapshot()));
}

// The log people read (the program's sink, which escapes every message) holds one line for each.
TEST_F(RemoteEvents, PhoneTextsAreLoggedWithTheirControlCharactersEscaped) {
  vexa::testing::TempDir dir{"vexaro-remote-log"};
  const auto file = dir.path() / "vexaro.log";
  {
    const vexa::log::LineSink log({.file = file, .stream_fd = -1}, vexa::log::Level::Info);
    raise(ev::PcvrRequest{"Pixel\n[vexa] falso", "cliente\x1b[2J", "10.0.0.7", PhoneOs::None});
    raise(ev::MocapStarted{"Tel\r\xc2\x85" "fono", nullptr, PhoneOs::Android});
    raise(ev::Error{"monitor: falló\nde nuevo"});
    raise(ev::StreamStarted{3, 1280, 720, vexa_remote::wire::Codec::H264});
  }
  std::vector<std::string> lines;
  std::istringstream text(vexa::read_file(file).value_or(""));
  for (std::string line; std::getline(text, line);)
    lines.push_back(line.substr(line.find(' ') + 1));  // without the time
  EXPECT_THAT(lines,
              ElementsAre("INFO vexa_app_lib::remote: pc vr: Pixel\\n[vexa] falso (10.0.0.7) va a "
                          "jugar con ALVR cliente\\u{1b}[2J",
                          "INFO vexa_app_lib::mocap: mocap: Tel\\r\\u{85}fono prendió Mocap con "
                          "este computador",
                          "WARN vexa_app_lib::remote: escritorio remoto: monitor: falló\\nde "
                          "nuevo"));
  // The PC VR and motion-capture features get the texts as they came.
  EXPECT_EQ(fakes_.log->count("pcvr_requested"), 1U);
  EXPECT_EQ(fakes_.log->count("start_mocap_session"), 1U);
  const auto calls = fakes_.log->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "pcvr_requested(cliente\x1b[2J, none)"),
            calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "start_mocap_session(Tel\r\xc2\x85" "fono, none)"),
            calls.end());
  std::lock_guard lock(mutex_);
  EXPECT_THAT(reported_, ElementsAre("monitor: falló\nde nuevo"));
  // None of them is a pairing or connection change.
  EXPECT_THAT(payloads("vexa://remote"), IsEmpty());
}

// The product's host settings hand a host error to the crash reporter's client as it came.
TEST_F(RemoteEvents, TheProductsHostErrorsReachTheCrashReporter) {
  class Recording final : public crash::ErrorReports {
   public:
    void error_message(std::string_view text) override { messages.emplace_back(text); }
    std::vector<std::string> messages;
  };
  const auto reports = std::make_shared<Recording>();
  RemoteHost product(app_remote_setup(nullptr, monitors_, reports));
  product.handle_host_event(app_, ev::Error{"no se pudo crear el monitor: no cabe otro monitor"});
  EXPECT_THAT(reports->messages, ElementsAre("no se pudo crear el monitor: no cabe otro monitor"));
}

TEST(EscapeControls, WritesEveryControlCharacterAsAnEscape) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"Pixel 8", "Pixel 8"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string_view("\0\x01\x1f\x7f", 4), "\\u{0}\\u{1}\\u{1f}\\u{7f}"},
      {"\xc2\x80 \xc2\x9f \xc2\xa0 \xc3\xb1", "\\u{80} \\u{9f} \xc2\xa0 \xc3\xb1"},
      {"ruta\\n", "ruta\\\\n"},
      {"\xc2", "\\xc2"},
      {"\xe2\x80\xae" "abc \xe2\x80\xa8", "\\u{202e}abc \\u{2028}"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

// The phone's monitor requests over the recording workspace.
class PhoneRequests : public RemoteEvents {
 protected:
  AppVirtualDisplays displays(std::chrono::milliseconds wait) {
    return AppVirtualDisplays(app_, monitors_, wait);
  }
};

TEST_F(PhoneRequests, AddingWithoutTheDriverInstallsItShowsTheWindowAndPostsNoJob) {
  monitors_->set_driver(false);
  auto added = displays(std::chrono::seconds(30)).add_virtual_monitor(1920, 1080, 60, "Vexaro 1");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "el driver de monitores virtuales no está instalado");
  EXPECT_THAT(monitors_->take(), ElementsAre("start_driver_install"));
  EXPECT_TRUE(app_.window(windows::kMain)->visible);
}

TEST_F(PhoneRequests, AnAddAnswersTheMadeDisplayOwnedByTheLayout) {
  auto virtual_displays = displays(std::chrono::seconds(30));
  std::thread executor([&] { monitors_->answer_add_when_posted(monitors::AddOutcome{true, 9, {}}); });
  const auto added = virtual_displays.add_virtual_monitor(800, 600, 30, "x");
  executor.join();
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, (vexa_os::AddedMonitor{9, true}));
}

// A refused add says why no monitor was made: what the job answered, or that no answer came.
TEST_F(PhoneRequests, ARefusedAddSaysWhyNoMonitorWasMade) {
  // A wait of nothing: the job has not run yet.
  auto added = displays(std::chrono::milliseconds(0)).add_virtual_monitor(800, 600, 30, "x");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "el monitor no estuvo listo en 0 ms");
  monitors_->answer_add(monitors::AddOutcome{true, 4, {}});  // after the wait gave up

  struct Case {
    std::optional<monitors::AddOutcome> answer;  // none: the executor went without answering
    std::string error;
  };
  const Case cases[] = {
      {monitors::AddOutcome{false, 0, "no cabe otro monitor"}, "no cabe otro monitor"},
      {monitors::AddOutcome{false, 0, "Windows no puso el monitor nuevo en el escritorio"},
       "Windows no puso el monitor nuevo en el escritorio"},
      {std::nullopt, "los monitores ya no atienden pedidos"},
  };
  for (const Case& c : cases) {
    std::thread executor([&] { monitors_->answer_add_when_posted(c.answer); });
    added = displays(std::chrono::seconds(30)).add_virtual_monitor(800, 600, 30, "x");
    executor.join();
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), c.error);
  }
}

TEST_F(PhoneRequests, ModeRemoveAndArrangeBecomeJobs) {
  auto virtual_displays = displays(std::chrono::seconds(30));
  EXPECT_TRUE(virtual_displays.set_virtual_mode(7, 1280, 720));
  EXPECT_FALSE(virtual_displays.set_virtual_mode(8, 1280, 720));
  virtual_displays.remove_virtual_monitor(7);
  EXPECT_TRUE(virtual_displays.arrange_displays({}));
  const vexa_os::DisplayPlacement placements[] = {{7, 0, 0, 1, 1}, {8, 1, 0, 1, 1}};
  EXPECT_TRUE(virtual_displays.arrange_displays(placements));
  EXPECT_TRUE(virtual_displays.room_for(3));
  EXPECT_THAT(monitors_->take(),
              ElementsAre("resize_display(7, 1280, 720)", "resize_display(8, 1280, 720)",
                          "remove_display(7)", "arrange_displays(0)", "arrange_displays(2)",
                          "room_for(3)"));
}

}  // namespace
}  // namespace vexaro::remote
