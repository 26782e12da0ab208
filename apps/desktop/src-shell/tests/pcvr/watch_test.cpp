/*
 * Tests the PC VR watcher at three levels. `restart_check` is driven row by row over a
 * `WatchMemory` and hand-built probes. Single `watch_pass` calls run against streamer folders
 * holding a written session.json, whose port leads to a `StreamerServer` or to a dead port. The
 * `watch_pcvr` loop runs on its own thread over the manual clock. Pass tests seed pending names,
 * granted names in the settings store and processes in the emulated table, then check server
 * requests, granted names, emitted events, log lines and started programs. Pending names and setup
 * flags are written under the `State` mutex.
 */
#include "pcvr/watch.h"

#include "support/pcvr_fixture.h"
#include "tarnu/streamer.h"

namespace vexaro::pcvr::testing {
namespace {

// Builds a probe from the four fields the restart rows vary; `found` and `pid` say whether the
// server process was seen and its process id.
StreamerProbe probe_of(SteamVr steamvr, std::optional<std::string> hash, bool found,
                       std::uint32_t pid) {
  StreamerProbe p;
  p.steamvr = steamvr;
  p.restart_hash = std::move(hash);
  p.vrserver_found = found;
  p.vrserver_pid = pid;
  return p;
}

// Each row gives the baseline and was_on before, a probe, and the expected baseline and
// `RestartCheck` after. An Off probe clears the baseline, and its check's first field is true only
// when was_on was. Otherwise only an On probe with both a hash and a found server touches the
// baseline. A new pid replaces the pair, while the same pid with another hash clears it and asks
// for a restart, {false, true}.
TEST(RestartCheck, BaselineByStateProcessAndHash) {
  const RestartBaseline base{"h1", 10};
  struct Case {
    const char* name;
    std::optional<RestartBaseline> before;
    bool was_on;
    StreamerProbe probe;
    std::optional<RestartBaseline> after;
    RestartCheck check;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"opening keeps", base, true, probe_of(SteamVr::Opening, "h2", true, 11), base, {}},
           {"off forgets, closing after on", base, true, probe_of(SteamVr::Off, {}, false, 0),
            std::nullopt, {true, false}},
           {"off while off", std::nullopt, false, probe_of(SteamVr::Off, {}, false, 0),
            std::nullopt, {false, false}},
           {"on without hash keeps", base, true, probe_of(SteamVr::On, {}, true, 10), base, {}},
           {"on without pid keeps", base, true, probe_of(SteamVr::On, "h2", false, 0), base, {}},
           {"on sets the first", std::nullopt, false, probe_of(SteamVr::On, "h1", true, 10), base,
            {}},
           {"new process, new pair", base, true, probe_of(SteamVr::On, "h9", true, 12),
            RestartBaseline{"h9", 12}, {}},
           {"same pair keeps", base, true, probe_of(SteamVr::On, "h1", true, 10), base, {}},
           {"same process, new hash restarts", base, true, probe_of(SteamVr::On, "h2", true, 10),
            std::nullopt, {false, true}},
       }) {
    // `restart_check` updates this memory in place, so the row checks both its result and what it
    // left behind.
    WatchMemory memory{c.before, c.was_on};
    EXPECT_EQ(restart_check(memory, c.probe), c.check) << c.name;
    EXPECT_EQ(memory.baseline, c.after) << c.name;
  }
}

// The phone setting is preset to "ios", so passes treat the iPhone streamer as the chosen one.
class PcvrWatchTest : public PcvrFixture {
 public:
  PcvrWatchTest() { set_phone_setting("ios"); }

  // The iPhone streamer with its web server at `port` and the given clients.
  void session(const fs::path& dir, std::uint16_t port, std::string_view clients,
               std::string_view hash = "\"h1\"") {
    // Builds session.json with `port` as web_server_port, `hash` pasted as raw JSON (hence the
    // quotes in the default) and `clients` pasted as the client_connections object.
    install_streamer_files(
        dir, fmt::format(R"({{"session_settings":{{"connection":{{"web_server_port":{}}}}},)"
                         R"("restart_settings_hash":{},"client_connections":{}}})",
                         port, hash, clients));
  }
  // Writes the pending trust name under the `State` mutex; nullopt clears it.
  void set_pending(std::optional<std::string> name) {
    std::lock_guard lock(app_.state<State>().mutex);
    app_.state<State>().inner.pending_trust = std::move(name);
  }
  std::optional<std::string> pending() {
    std::lock_guard lock(app_.state<State>().mutex);
    return app_.state<State>().inner.pending_trust;
  }
  void pass() { watch_pass(pcvr(), memory_); }
  std::size_t settings_events() { return app_.events_named(events::kSettings).size(); }
  // Keeps Info messages except those containing "aceptar"; revocation lines, which read "ya no
  // acepta", pass this filter.
  std::vector<std::string> infos() {
    std::vector<std::string> out;
    for (const auto& r : logs_.records())
      if (r.level == vexa::log::Level::Info && r.message.find("aceptar") == std::string::npos)
        out.push_back(r.message);
    return out;
  }

  // Kept across `pass()` calls so each pass sees the baseline and was_on the previous one left.
  WatchMemory memory_;
};

// The first pass sends one request for the pending name, records it as granted and emits one
// settings event, yet leaves it pending. The second pass finds it trusted in the session, sends
// nothing and clears it. A third pass with nothing changed emits no event.
TEST_F(PcvrWatchTest, TrustsAPendingNameOnceAndClearsIt) {
  StreamerServer server;
  session(ios_dir(), server.port(), "{}");
  set_pending("phone-1");
  pass();
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(granted(), (std::vector<std::string>{"phone-1"}));
  EXPECT_EQ(settings_events(), 1u);
  EXPECT_EQ(pending(), "phone-1");  // cleared once the streamer lists it as trusted
  EXPECT_EQ(pcvr_payloads(), (std::vector<std::string>{
                                 R"({"kind":"ready","phone":"ios","version":"20.14.1",)"
                                 R"("steamvr":"on","playing":false})"}));

  // The streamer now lists the client as trusted: no second request, no duplicate.
  session(ios_dir(), server.port(), R"({"phone-1":{"trusted":true,"connection_state":"Streaming"}})");
  pass();
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(pending(), std::nullopt);
  EXPECT_EQ(granted(), (std::vector<std::string>{"phone-1"}));
  EXPECT_EQ(pcvr_payloads().back(), R"({"kind":"ready","phone":"ios","version":"20.14.1",)"
                                    R"("steamvr":"on","playing":true})");
  // Nothing changed: no event.
  const auto before = app_.events().size();
  pass();
  EXPECT_EQ(app_.events().size(), before);
}

// Tasklist runs during the pass's probe, so setting "new" there stands for a request arriving
// mid-pass. The pass clears only the name it read, "old", which the session already lists as
// trusted.
TEST_F(PcvrWatchTest, AnotherNameSetDuringThePassIsKept) {
  StreamerServer server;
  session(ios_dir(), server.port(), R"({"old":{"trusted":true}})");
  set_pending("old");
  // The request for "new" arrives while the pass probes: the pass saw "old" only.
  class ReplacingRunner final : public vexa::process::Runner {
   public:
    ReplacingRunner(vexa::process::Runner& inner, PcvrWatchTest& test)
        : inner_(inner), test_(test) {}
    vexa::Result<std::unique_ptr<vexa::process::Child>> spawn(
        std::string_view p, std::span<const std::string> a,
        const vexa::process::Options& o) override {
      return inner_.spawn(p, a, o);
    }
    vexa::Result<vexa::process::Output> run(std::string_view p, std::span<const std::string> a,
                                            const vexa::process::Options& o) override {
      if (p == "tasklist") test_.set_pending("new");
      return inner_.run(p, a, o);
    }
    vexa::process::Runner& inner_;
    PcvrWatchTest& test_;
  } replacing(recording_, *this);
  Machine m = machine();
  m.programs = &replacing;
  Pcvr module(app_, std::move(m));
  watch_pass(module, memory_);
  EXPECT_EQ(pending(), "new");
}

// No server process is in the table and the streamers' port is dead, so revocation rewrites each
// session.json. Granted a and b go, the ungranted "keep" stays, one Info line is logged per
// streamer (the other streamer's first), and the granted list empties with a single settings
// event.
TEST_F(PcvrWatchTest, ClosingSteamVrRevokesEveryGrantedClientInBothStreamers) {
  const auto port = dead_port();
  const std::string clients =
      R"({"a":{"trusted":true},"b":{"trusted":true},"keep":{"trusted":true}})";
  session(ios_dir(), port, clients);
  session(android_dir(), port, clients);
  (void)app_.state<settings::Store>().change(
      [](settings::Settings& s) { s.pcvr_granted = {"a", "b"}; });
  pass();
  for (const fs::path& dir : {ios_dir(), android_dir()}) {
    const auto names = tarnu::streamer::read_client_connections(
        vexa::read_file(dir / "session.json").value());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].name, "keep");
  }
  EXPECT_EQ(infos(), (std::vector<std::string>{
                         R"(pc vr: ALVR 21.0.0-dev14+nightly.2026.10.17 ya no acepta ["a", "b"])",
                         R"(pc vr: ALVR 20.14.1 ya no acepta ["a", "b"])"}));
  EXPECT_TRUE(granted().empty());
  EXPECT_EQ(settings_events(), 1u);
}

TEST_F(PcvrWatchTest, ARunningServerKeepsTheList) {
  session(ios_dir(), dead_port(), R"({"a":{"trusted":true}})");
  (void)app_.state<settings::Store>().change([](settings::Settings& s) { s.pcvr_granted = {"a"}; });
  // Revocation waits until vrserver.exe is gone.
  table_.start("vrserver.exe");
  pass();
  EXPECT_EQ(granted(), (std::vector<std::string>{"a"}));
}

TEST_F(PcvrWatchTest, AnUnreadableFileSkipsItsPlatformAndAFailedWriteKeepsTheList) {
  session(ios_dir(), dead_port(), R"({"a":{"trusted":true},"keep":{"trusted":true}})");
  (void)app_.state<settings::Store>().change([](settings::Settings& s) { s.pcvr_granted = {"a"}; });
  // The other streamer's file is there but cannot be read: that platform is passed over, the
  // iPhone streamer still loses the client and the list is emptied.
  fs::create_directories(android_dir() / "session.json");
  write(android_dir() / "ALVR Dashboard.exe", "");
  pass();
  const auto left = tarnu::streamer::read_client_connections(
      vexa::read_file(ios_dir() / "session.json").value());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "keep");
  EXPECT_EQ(infos(), (std::vector<std::string>{R"(pc vr: ALVR 20.14.1 ya no acepta ["a"])"}));
  EXPECT_TRUE(granted().empty());
  EXPECT_EQ(settings_events(), 1u);

  // A file that cannot be replaced keeps the list, so the next pass tries again.
  session(ios_dir(), dead_port(), R"({"b":{"trusted":true}})");
  (void)app_.state<settings::Store>().change([](settings::Settings& s) { s.pcvr_granted = {"b"}; });
  // A directory where session.tmp goes makes the rewrite fail; once it is removed, the next pass
  // succeeds and empties the list.
  fs::create_directories(ios_dir() / "session.tmp");
  pass();
  EXPECT_EQ(granted(), (std::vector<std::string>{"b"}));
  fs::remove_all(ios_dir() / "session.tmp");
  pass();
  EXPECT_TRUE(granted().empty());
}

// The first pass only stores the baseline: hash h1 with the running server's pid. The second sees
// the same process with h2, so it kills vrmonitor.exe then vrserver.exe through taskkill.exe and
// opens the launch URL. It also grants the pending phone-2, leaving the baseline cleared and
// was_on still set.
TEST_F(PcvrWatchTest, ARestartRequestStopsAndLaunchesSteamVrAndKeepsTheTrustedName) {
  StreamerServer server;
  table_.start("vrserver.exe");
  session(ios_dir(), server.port(), "{}", "\"h1\"");
  pass();  // the baseline
  EXPECT_TRUE(table_.opened().empty());

  session(ios_dir(), server.port(), "{}", "\"h2\"");
  set_pending("phone-2");
  pass();
  EXPECT_TRUE(logs_.contains(kLog, "pc vr: ALVR pidió reiniciar SteamVR"));
  EXPECT_EQ(table_.opened(), (std::vector<std::string>{"steam://rungameid/250820"}));
  std::vector<std::string> kills;
  for (const auto& s : recording_.starts())
    if (s.program == "taskkill.exe") kills.push_back(s.args.back());
  EXPECT_EQ(kills, (std::vector<std::string>{"vrmonitor.exe", "vrserver.exe"}));
  // The name trusted by the restart pass is recorded, so it can be revoked later.
  EXPECT_EQ(granted(), (std::vector<std::string>{"phone-2"}));
  EXPECT_EQ(memory_.baseline, std::nullopt);
  EXPECT_TRUE(memory_.was_on);
}

// Neither a running setup nor a Failed status lets a pass act, even with a pending name: no
// events, no request to the server, no program started.
TEST_F(PcvrWatchTest, NothingHappensWhileASetupRunsOrAfterAFailure) {
  StreamerServer server;
  session(ios_dir(), server.port(), "{}");
  set_pending("phone");
  {
    std::lock_guard lock(app_.state<State>().mutex);
    app_.state<State>().inner.setup_running = true;
  }
  pass();
  {
    std::lock_guard lock(app_.state<State>().mutex);
    app_.state<State>().inner.setup_running = false;
    app_.state<State>().inner.status = Failed{PhoneOs::Android, FailReason::Declined};
  }
  pass();
  EXPECT_TRUE(app_.events().empty());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(recording_.starts().size(), 0u);
}

// The first payload comes from `set_status` itself. With a launch requested and the server process
// present, one pass emits "opening" with playing true from the Connected client. The second pass
// emits nothing more.
TEST_F(PcvrWatchTest, AnOpeningSteamVrIsShownOnce) {
  session(ios_dir(), dead_port(), R"({"p":{"trusted":true,"connection_state":"Connected"}})");
  set_status(pcvr(), Ready{PhoneOs::Ios, "20.14.1", SteamVr::Off, false});
  {
    std::lock_guard lock(app_.state<State>().mutex);
    app_.state<State>().inner.steamvr_launch_requested = true;
  }
  table_.start("vrserver.exe");
  pass();
  pass();
  EXPECT_EQ(pcvr_payloads(), (std::vector<std::string>{
                                 R"({"kind":"ready","phone":"ios","version":"20.14.1",)"
                                 R"("steamvr":"off","playing":false})",
                                 R"({"kind":"ready","phone":"ios","version":"20.14.1",)"
                                 R"("steamvr":"opening","playing":true})"}));
  EXPECT_FALSE(steamvr_launch_requested(pcvr()));  // vrserver.exe was seen
}

// The watcher's own loop on the manual clock, where a sleep returns at once: a loop that polls
// spins through passes, one that sleeps through passes that can only skip stands still.
class PcvrWatcherLoopTest : public PcvrWatchTest {
 public:
  // The jthread's destructor requests stop through this token and joins, which ends the loop when
  // the fixture goes.
  void start() {
    Pcvr& module = pcvr();
    loop_ = std::jthread([&module](std::stop_token stop) { watch_pcvr(module, stop); });
  }
  std::chrono::nanoseconds slept() const { return manual_clock_.slept(); }
  // The loop has slept `total` in all and stays asleep.
  void expect_asleep_after(std::chrono::seconds total) {
    ASSERT_TRUE(eventually([&] { return slept() >= total; }));
    // Ample for a polling loop to spin on; a sleeping one cannot move.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(slept(), total);
  }
  // Calls `changed()` while still holding the mutex, so a loop waiting on the state sees the new
  // flag.
  void set_setup_running(bool running) {
    std::lock_guard lock(app_.state<State>().mutex);
    app_.state<State>().inner.setup_running = running;
    app_.state<State>().changed();
  }

  std::jthread loop_;  // declared last, so it ends before anything it uses
};

// With Failed stored, the loop sleeps one 2 s period and then stands still. Storing NoSteamVr
// costs one more 2 s period. Only Ready lets a pass grant phone-1, after which the loop sleeps
// past 4 s.
TEST_F(PcvrWatcherLoopTest, PassesAfterAFailedSetupAreSleptThroughUntilTheStatusChanges) {
  using std::chrono::seconds;
  StreamerServer server;
  session(ios_dir(), server.port(), "{}");
  set_pending("phone-1");
  set_status(pcvr(), Failed{PhoneOs::Ios, FailReason::Download});
  start();
  expect_asleep_after(seconds(2));
  // Another status the watcher leaves alone: one pass on the 2 s rhythm, then asleep again.
  set_status(pcvr(), NoSteamVr{});
  expect_asleep_after(seconds(4));
  EXPECT_TRUE(server.requests().empty());

  set_status(pcvr(), Ready{PhoneOs::Ios, "20.14.1", SteamVr::Off, false});
  EXPECT_TRUE(eventually([&] { return granted() == std::vector<std::string>{"phone-1"}; }));
  EXPECT_GT(slept(), seconds(4));
}

// With no phone setting, the loop sleeps 2 s and then waits. A running setup wakes it for one more
// 2 s. Only the chosen platform plus a Ready status let a pass grant the pending name.
TEST_F(PcvrWatcherLoopTest, WithoutAChosenPlatformTheWatcherWaitsForASetupToChooseOne) {
  using std::chrono::seconds;
  StreamerServer server;
  session(ios_dir(), server.port(), "{}");
  set_pending("phone-1");
  set_phone_setting(std::nullopt);
  start();
  expect_asleep_after(seconds(2));
  set_setup_running(true);
  expect_asleep_after(seconds(4));
  // The setup's end, in its order: not running, the platform chosen, then the status.
  set_setup_running(false);
  set_phone_setting("ios");
  set_status(pcvr(), Ready{PhoneOs::Ios, "20.14.1", SteamVr::Off, false});
  EXPECT_TRUE(eventually([&] { return granted() == std::vector<std::string>{"phone-1"}; }));
}

TEST_F(PcvrWatcherLoopTest, AStreamerMissingFromItsFolderIsLookedForEveryPass) {
  // The folder can change behind the program's back, so these passes are not slept through.
  start();
  // With nothing installed, 20 s of manual sleep can only pile up if the loop keeps passing.
  EXPECT_TRUE(eventually([&] { return slept() >= std::chrono::seconds(20); }));
}

}  // namespace
}  // namespace vexaro::pcvr::testing
