/*
 * Drives the updater end to end against a real loopback feed server and real minisign signatures,
 * with fakes for the installer starter, the clock and process exit. UpdaterTest builds one updater
 * at construction and registers the app's states. Each test publishes a feed document and an
 * installer on the server, then runs a single check, the paced checker loop or the install
 * command. It then reads what happened from four places: the captured log lines, the broadcast
 * update events, the shared call log of the fakes, and the server's per-path counters. The tests
 * of the install command go through the command dispatcher and wait on a WaitingReply, because the
 * install answers from its own thread.
 */
#include "updater/checker.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/feature_services.h"
#include "app/window_events.h"
#include "commands/dispatcher.h"
#include "core/events.h"
#include "core/states.h"
#include "glasses/link.h"
#include "remote/state.h"
#include "settings/settings.h"
#include "support/fake_services.h"
#include "support/updater_fixture.h"
#include "vexa/base/atomic_file.h"
#include "vexa/base/line_sink.h"
#include "vexa/base/log.h"
#include "vexa/base/temp_dir.h"
#include "webshell/fake_app.h"

namespace vexaro::updater {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::bytes_of;
using vexa::json::Json;

// Path of the feed on the loopback server. env() turns it into the updater's only endpoint, and
// PacingClock counts requests to it.
constexpr std::string_view kFeedPath = "/desktop/latest.json";
constexpr std::string_view kInstallerPath = "/Vexaro_0.2.0_x64-setup.exe";
// The installer path without its leading "/": the file name that testing::installer_name("0.2.0")
// gives. Signatures made for this name match the version 0.2.0 published by publish_signed.
constexpr std::string_view kInstallerName = kInstallerPath.substr(1);

// Where the feed has a version's installer: the file name the release process gives it.
std::string installer_path(std::string_view version) { return "/" + testing::installer_name(version); }
// The installer bytes that are signed, served and then compared byte for byte with what the
// updater keeps.
constexpr std::string_view kInstaller = "MZ stand-in installer of Vexaro 0.2.0";
// Far over every limit of the tests.
constexpr std::uint64_t kHuge = std::uint64_t{64} << 20;

// A reply that a test can wait for, as the install answers from its own thread.
class WaitingReply final : public webshell::Reply {
 public:
  // What the dispatcher delivered: whether the command succeeded, and the JSON text of its value
  // or its error.
  struct Outcome {
    bool ok;
    std::string json;
  };
  // Bounded only so that a broken test fails instead of hanging.
  std::optional<Outcome> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return outcome_.has_value(); });
    return outcome_;
  }

 protected:
  // Called from whichever thread answers the command. The outcome is stored under the lock, and
  // the notify comes after the lock is released, so a waiter woken by it can take the lock at
  // once.
  void deliver(bool ok, std::string json_text) override {
    {
      std::lock_guard lock(mutex_);
      outcome_ = Outcome{ok, std::move(json_text)};
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Outcome> outcome_;
};

// Records the installer's sealing and start in the shared call log; the start answers what the
// test scripted. Counts the installer files and installers alive, to show what a check keeps.
class FakeStarter final : public InstallerStarter {
 public:
  // Every fake shares one call log. This lets tests check the order of "prepare_installer",
  // "start_installer(...)", the hook's calls and "exit(...)" in a single sequence.
  explicit FakeStarter(fakes::CallLog& log) : log_(log) {}
  // Makes every later start() return this failure. start_ stays failed, so retries fail too. The
  // mutex is needed because start() runs on the install thread.
  void fail_start(std::string text) {
    std::lock_guard lock(mutex_);
    start_ = vexa::fail_text(std::move(text));
  }
  // Each file raises open_files() until it is destroyed. A file still alive after a check means a
  // download was left half written.
  vexa::Result<std::unique_ptr<InstallerFile>> create(std::uint64_t capacity) override {
    return std::make_unique<File>(*this, capacity);
  }
  // Installer files being written, and sealed installers.
  [[nodiscard]] int open_files() const { return open_files_; }
  [[nodiscard]] int installers() const { return installers_; }

 private:
  // A sealed installer. It owns the bytes moved out of its File and counts itself in installers()
  // for as long as it lives.
  class Prepared final : public PreparedInstaller {
   public:
    Prepared(FakeStarter& owner, std::vector<std::uint8_t> bytes)
        : owner_(owner), bytes_(std::move(bytes)) {
      ++owner_.installers_;
    }
    ~Prepared() override { --owner_.installers_; }
    std::span<const std::uint8_t> bytes() const override { return bytes_; }
    // Logs the arguments joined by spaces before answering; for example, {"/passive"} is logged as
    // "start_installer(/passive)". The answer is whatever fail_start() last set, or the default
    // status.
    vexa::Status start(std::span<const std::string> args) override {
      owner_.log_.record(fmt::format("start_installer({})", fmt::join(args, " ")));
      std::lock_guard lock(owner_.mutex_);
      return owner_.start_;
    }

   private:
    FakeStarter& owner_;
    std::vector<std::uint8_t> bytes_;
  };

  // Collects appended bytes in memory and refuses any append that would go past the capacity given
  // to create().
  class File final : public InstallerFile {
   public:
    File(FakeStarter& owner, std::uint64_t capacity) : owner_(owner), capacity_(capacity) {
      ++owner_.open_files_;
    }
    ~File() override { --owner_.open_files_; }
    vexa::Status append(std::span<const std::uint8_t> bytes) override {
      // The check subtracts from the capacity instead of adding to the stored size, so a huge
      // chunk cannot overflow. It relies on the stored size never exceeding the capacity, which
      // this check itself keeps. Example: with capacity 10 and 8 bytes stored, a 3-byte append
      // fails and a 2-byte append succeeds.
      if (bytes.size() > capacity_ - bytes_.size()) return vexa::fail("over the capacity");
      bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
      return {};
    }
    // Logs "prepare_installer" and moves the bytes into the installer, leaving this file empty.
    // The file still counts as open until its owner drops it.
    vexa::Result<std::unique_ptr<PreparedInstaller>> seal() override {
      owner_.log_.record("prepare_installer");
      return std::make_unique<Prepared>(owner_, std::move(bytes_));
    }

   private:
    FakeStarter& owner_;
    std::uint64_t capacity_;
    std::vector<std::uint8_t> bytes_;
  };

  fakes::CallLog& log_;
  std::mutex mutex_;
  vexa::Status start_;
  // Atomic because files and installers are created and destroyed on the checker or install
  // threads while the test thread reads the counts.
  std::atomic<int> open_files_ = 0;
  std::atomic<int> installers_ = 0;
};

// Virtual time for the checker: each wait is recorded with the number of feed requests made
// before it, and the `stop_at`-th wait answers that the thread was stopped.
class PacingClock final : public vexa::Clock {
 public:
  // `stop_at` counts waits, not checks. With 2, the first wait continues and the second reports a
  // stop, so exactly one check runs between them.
  PacingClock(const testing::FeedServer& server, size_t stop_at) : server_(server), stop_at_(stop_at) {}
  struct Wait {
    std::chrono::nanoseconds duration;
    int feed_requests;
    bool operator==(const Wait&) const = default;
  };
  // Time never advances. Every wait returns at once, so the six-hour pacing costs nothing.
  vexa::Instant now() const override { return {}; }
  vexa::WallTime wall_now() const override { return {}; }
  void sleep_for(std::chrono::nanoseconds) override {}
  // Each wait records the number of feed requests made so far, then answers whether the loop may
  // go on. With stop_at 3, the third call returns false.
  bool sleep_for(std::chrono::nanoseconds duration, std::stop_token) override {
    waits_.push_back({duration, server_.hits(std::string(kFeedPath))});
    return waits_.size() < stop_at_;
  }
  const std::vector<Wait>& waits() const { return waits_; }

 private:
  const testing::FeedServer& server_;
  size_t stop_at_;
  std::vector<Wait> waits_;
};

// Members are initialized in declaration order. updater_ comes last because build() and env() read
// the server, keys, starter, fakes, updates, app and limits declared above it. Destruction runs in
// reverse, so the updater goes first.
class UpdaterTest : public ::testing::Test {
 public:
  // Runs after every member, updater_ included, has been initialized. That is why the Services
  // state can wrap updater_ in an AppUpdater here for the commands to reach.
  UpdaterTest() {
    app_.manage(std::make_shared<link::GlassesLink>());
    app_.manage(std::make_shared<Remote>());
    // The same Updates object that build() passes to the updater. Tests inspect it directly under
    // its mutex and see what the updater kept.
    app_.manage(updates_);
    app_.manage(std::make_shared<settings::Store>(settings::Settings{}, std::nullopt));
    Services services = fakes_.services();
    services.updater = std::make_shared<AppUpdater>(updater_);
    app_.manage(std::make_shared<Services>(std::move(services)));
  }

  // Makes a fresh environment on each call and copies limits_ at that moment, so a test must
  // change limits_ before calling env(). The install mode "passive" is what later shows up as the
  // installer argument "/passive".
  UpdaterEnv env(vexa::Clock& clock) {
    UpdaterEnv made;
    made.config = PluginConfig{{server_.url(kFeedPath)}, keys_.public_key_setting(), "passive"};
    made.current_version = "0.1.0";
    made.clock = &clock;
    made.starter = starter_;
    // Records the exit in the call log instead of ending the test process.
    made.exit_process = [this](int code) { fakes_.log->record(fmt::format("exit({})", code)); };
    made.limits = limits_;
    return made;
  }

  // Throws with the updater's own error text if the environment is refused, so a bad setup fails
  // loudly during fixture construction.
  std::shared_ptr<Updater> build(UpdaterEnv made) {
    made.before_exit = windows::on_app_exit;  // as the program gives it
    auto updater = Updater::create(app_, std::move(made), updates_);
    if (!updater) throw std::runtime_error(updater.error());
    return std::move(*updater);
  }

  // The feed offers `version`, whose installer the server answers with `installer_answer`.
  void publish(std::string_view version, std::string_view signature,
               testing::FeedServer::Answer installer_answer) {
    // The feed's document points at the installer's URL on this same server, together with the
    // base64 of the given signature file.
    server_.serve(std::string(kFeedPath),
                  {200, testing::manifest(version, server_.url(installer_path(version)), signature), ""});
    server_.serve(installer_path(version), std::move(installer_answer));
  }
  void publish_signed(std::string_view version, std::string_view installer) {
    // Signs the installer under the file name the release process would give this version, so the
    // signature's trusted comment agrees with the version.
    publish(version, keys_.sign(installer, testing::installer_name(version)), {200, std::string(installer), ""});
  }

  // Keeps only the updater's own records, by target, and drops those of other parts of the app.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    for (const auto& record : logs_.records())
      if (record.target == kLogTarget) lines.push_back(record.message);
    return lines;
  }
  // Fails the test if any update event was sent to one window rather than broadcast.
  std::vector<std::string> update_events() const {
    std::vector<std::string> payloads;
    for (const auto& event : app_.events_named(events::kUpdate)) {
      EXPECT_EQ(event.target, std::nullopt);  // to all windows
      payloads.push_back(event.payload);
    }
    return payloads;
  }
  // Dispatches with "{}" as the arguments and blocks until the reply arrives or 30 s pass. Both
  // the dispatch and the arrival of an answer are checked as expectations.
  WaitingReply::Outcome command(std::string_view name) {
    auto reply = std::make_shared<WaitingReply>();
    EXPECT_TRUE(commands::dispatch(command_env_, app_, name, "{}", reply));
    const auto outcome = reply->wait();
    EXPECT_TRUE(outcome) << name << " gave no answer";
    // A placeholder outcome keeps the test running after the failed expectation above, so the rest
    // of its checks can still report.
    return outcome.value_or(WaitingReply::Outcome{false, "no answer"});
  }
  void set_remote_setting(bool on) {
    app_.state<settings::Store>().change([on](settings::Settings& s) { s.remote = on; });
  }

  vexa::log::CaptureSink logs_{vexa::log::Level::Info};
  testing::MinisignKeys keys_;
  testing::FeedServer server_;
  fakes::FakeServices fakes_;
  // Shares the fakes' call log, so starter events interleave with the hook's calls in the order
  // they happened.
  std::shared_ptr<FakeStarter> starter_ = std::make_shared<FakeStarter>(*fakes_.log);
  std::shared_ptr<Updates> updates_ = std::make_shared<Updates>();
  // Goes before the starter, whose installers its `Updates` may still keep.
  webshell::FakeApp app_;
  // The main updater's clock, which tests never advance. Loop tests build their own updater around
  // a PacingClock instead.
  vexa::ManualClock clock_;
  // A small installer limit keeps the tests over it quick.
  TransferLimits limits_{.installer = {std::uint64_t{1} << 20, std::chrono::minutes(30)}};
  commands::CommandEnv command_env_{clock_, [] { return vexa::env::Machine::X64; }, std::nullopt};
  // Built from env(clock_) during member initialization; tests that need another clock or other
  // limits call build() again.
  std::shared_ptr<Updater> updater_ = build(env(clock_));
};

// What the feed offers is not newer than 0.1.0: nothing is downloaded, kept or announced.
class NothingNewer : public UpdaterTest, public ::testing::WithParamInterface<std::string_view> {};

// One direct check: the only line is the "latest" message for 0.1.0, nothing is broadcast, the
// installer is never requested, and update_ready answers null.
TEST_P(NothingNewer, LogsTheCurrentVersionAsTheLatest) {
  publish_signed(GetParam(), kInstaller);
  ASSERT_TRUE(updater_->check_for_update(app_));
  EXPECT_THAT(log_lines(), ElementsAre("actualización: 0.1.0 es la última"));
  EXPECT_THAT(update_events(), IsEmpty());
  EXPECT_EQ(server_.hits(std::string(kInstallerPath)), 0);
  EXPECT_EQ(command("update_ready").json, "null");
}

// The rows cover an equal version, one that differs only in build metadata, an older one, and a
// pre-release of the current version; none of them counts as newer.
INSTANTIATE_TEST_SUITE_P(Versions, NothingNewer,
                         ::testing::Values("0.1.0", "0.1.0+build.2", "0.0.9", "0.1.0-rc.1"),
                         [](const ::testing::TestParamInfo<std::string_view>& row) {
                           std::string name;
                           // Test names allow only letters, digits and underscores, so every other
                           // character becomes "_"; for example, "0.1.0+build.2" becomes
                           // "0_1_0_build_2".
                           for (const char c : row.param)
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// A second check of the same release must not download, log or announce anything again. That shows
// the kept version is compared before fetching the installer.
TEST_F(UpdaterTest, ANewerReleaseIsDownloadedOnceAndAnnouncedOnce) {
  publish_signed("0.2.0", kInstaller);
  ASSERT_TRUE(updater_->check_for_update(app_));
  EXPECT_THAT(log_lines(), ElementsAre("actualización: bajando 0.2.0 (esta es 0.1.0)",
                                       "actualización: 0.2.0 lista para instalar"));
  EXPECT_THAT(update_events(), ElementsAre("\"0.2.0\""));
  // The installer request asks for raw bytes, as recorded by the server from the Accept header.
  EXPECT_EQ(server_.accept(std::string(kInstallerPath)), "application/octet-stream");
  {
    std::lock_guard lock(updates_->mutex);
    ASSERT_TRUE(updates_->ready);
    EXPECT_EQ(updates_->ready->update.version, "0.2.0");
    EXPECT_EQ(bytes_of(updates_->ready->installer->bytes()), bytes_of(kInstaller));
  }
  // update_ready answers the kept version as a JSON string.
  EXPECT_EQ(command("update_ready").json, "\"0.2.0\"");

  // The same release again: no download, no line, no event.
  ASSERT_TRUE(updater_->check_for_update(app_));
  // Two feed requests and one installer request: the second check stopped after reading the feed.
  EXPECT_EQ(server_.hits(std::string(kFeedPath)), 2);
  EXPECT_EQ(server_.hits(std::string(kInstallerPath)), 1);
  EXPECT_EQ(log_lines().size(), 2u);
  EXPECT_EQ(update_events().size(), 1u);
}

// A release newer than the kept one is fetched and replaces the earlier one, and the new version
// is announced as well.
TEST_F(UpdaterTest, AStillNewerReleaseReplacesTheKeptOne) {
  publish_signed("0.2.0", kInstaller);
  ASSERT_TRUE(updater_->check_for_update(app_));
  publish_signed("0.3.0", "MZ 0.3.0");
  ASSERT_TRUE(updater_->check_for_update(app_));
  EXPECT_THAT(update_events(), ElementsAre("\"0.2.0\"", "\"0.3.0\""));
  std::lock_guard lock(updates_->mutex);
  EXPECT_EQ(updates_->ready->update.version, "0.3.0");
  EXPECT_EQ(bytes_of(updates_->ready->installer->bytes()), bytes_of("MZ 0.3.0"));
}

// Each failure ends only its check: the thread logs it as a warning, keeps the earlier update and
// tells the page nothing.
struct FailedCheck {
  // Names the row in test output; the suite name keeps only its letters and digits.
  std::string_view name;
  // Sets up the server, keys or limits for the failure. It runs before build(), so changes to
  // limits_ take effect.
  std::function<void(UpdaterTest&, testing::FeedServer&, const testing::MinisignKeys&)> arrange;
  // When true, the "downloading" line comes before the warning, so two log lines are expected
  // instead of one.
  bool downloads;  // the check got as far as the download
  // The warning, or its start where the rest varies; "{feed}" and "{installer}" stand for the
  // addresses of the feed and the installer.
  std::string_view warning;

  friend void PrintTo(const FailedCheck& row, std::ostream* out) { *out << row.name; }
};

class FailedChecks : public UpdaterTest, public ::testing::WithParamInterface<FailedCheck> {};

// Starts with 0.1.5 already kept, to show that a failed check leaves an earlier update untouched.
TEST_P(FailedChecks, AreLoggedAndKeepNothing) {
  {
    std::lock_guard lock(updates_->mutex);
    // starter_->prepare yields an installer that counts in installers(); it is the one installer
    // the row may leave alive.
    updates_->ready = DownloadedUpdate{Release{"0.1.5", {}, "d", "u", "s"},
                                       std::move(starter_->prepare(bytes_of("old")).value())};
  }
  GetParam().arrange(*this, server_, keys_);
  // stop_at 2: one check runs, then the loop ends, so the test needs no thread.
  PacingClock clock(server_, 2);
  const auto checker = build(env(clock));
  checker->run_update_checker(app_, {});

  const auto lines = log_lines();
  // Each failing check writes exactly one warning. Rows that reached the download also have the
  // "downloading" line before it.
  ASSERT_EQ(lines.size(), GetParam().downloads ? 2u : 1u);
  if (GetParam().downloads) {
    EXPECT_EQ(lines.front(), "actualización: bajando 0.2.0 (esta es 0.1.0)");
  }
  // fmt::runtime because the format string comes from a row at run time. Named arguments fill
  // "{feed}" and "{installer}" with this server's URLs.
  const std::string warning =
      fmt::format(fmt::runtime(GetParam().warning), fmt::arg("feed", server_.url(kFeedPath)),
                  fmt::arg("installer", server_.url(kInstallerPath)));
  EXPECT_THAT(lines.back(), ::testing::StartsWith("actualización: " + warning));
  EXPECT_EQ(logs_.records().back().level, vexa::log::Level::Warn);
  EXPECT_THAT(update_events(), IsEmpty());
  // The earlier update survives whatever failed.
  EXPECT_EQ(checker->ready_update_version(), "0.1.5");
  // Nothing of the failed download stays: no file being written, no installer but the old one.
  EXPECT_EQ(starter_->open_files(), 0);
  EXPECT_EQ(starter_->installers(), 1);
  // Neither the feed's nor the installer's answer was read past what the check needed.
  EXPECT_LT(server_.sent(std::string(kFeedPath)), kHuge / 2);
  EXPECT_LT(server_.sent(std::string(kInstallerPath)), kHuge / 2);
}

// Each row produces one failure, in the feed, in the signature or in the transfer.
const FailedCheck kFailedChecks[] = {
    {"download 404",
     [](UpdaterTest& t, testing::FeedServer&, const testing::MinisignKeys& keys) {
       t.publish("0.2.0", keys.sign(kInstaller, kInstallerName), {404, "", ""});
     },
     true, "Download request failed with status: 404"},
    {"changed byte",
     [](UpdaterTest& t, testing::FeedServer&, const testing::MinisignKeys& keys) {
       std::string changed(kInstaller);
       // Flips one bit of the fourth byte, so the served bytes differ from the signed ones by a
       // single bit.
       changed[3] ^= 0x20;
       t.publish("0.2.0", keys.sign(kInstaller, kInstallerName), {200, changed, ""});
     },
     true, "the signature does not match the file"},
    {"another key",
     [](UpdaterTest& t, testing::FeedServer&, const testing::MinisignKeys&) {
       // A second key pair, whose signatures have a valid form but come from a key the updater
       // does not hold.
       const testing::MinisignKeys other;
       t.publish("0.2.0", other.sign(kInstaller, kInstallerName), {200, std::string(kInstaller), ""});
     },
     true, "the signature was made with key "},
    {"installer signed for an older version",
     [](UpdaterTest& t, testing::FeedServer&, const testing::MinisignKeys& keys) {
       // The signature is valid, but its trusted comment names the file of version 0.0.9, which
       // does not match the offered 0.2.0.
       t.publish("0.2.0", keys.sign(kInstaller, testing::installer_name("0.0.9")),
                 {200, std::string(kInstaller), ""});
     },
     true, "the installer's signature is for Vexaro_0.0.9_x64-setup.exe, not for version 0.2.0"},
    {"installer signed without its name",
     [](UpdaterTest& t, testing::FeedServer&, const testing::MinisignKeys& keys) {
       // A custom trusted comment replaces the tool's "file:" field, so the signature names no
       // file at all.
       t.publish("0.2.0", keys.sign(kInstaller, kInstallerName, false, "Vexaro 0.2.0"),
                 {200, std::string(kInstaller), ""});
     },
     true, "the installer's signature names no file"},
    {"feed over its limit",
     [](UpdaterTest&, testing::FeedServer& server, const testing::MinisignKeys&) {
       // 64 MiB sent chunked with no length, so the limit can only be noticed while the body is
       // being read.
       server.serve(std::string(kFeedPath), {200, "", "", testing::FeedServer::Stream{kHuge, {}, false}});
     },
     false, "the answer from {feed} is over the limit of 1048576 bytes"},
    {"feed that trickles",
     [](UpdaterTest& t, testing::FeedServer& server, const testing::MinisignKeys&) {
       // 2000 bytes at one per 10 ms take 20 s, far beyond the 1 s allowed.
       t.limits_.manifest.max_time = std::chrono::seconds(1);
       server.serve(std::string(kFeedPath), {200, "", "", testing::FeedServer::Stream{2000, {}, true}});
     },
     false, "the request to {feed} failed: Operation timed out"},
    {"installer announced over its limit",
     [](UpdaterTest& t, testing::FeedServer&, const testing::MinisignKeys& keys) {
       // The announced Content-Length alone is over the 1 MiB limit, so the download can be
       // refused before the body is read.
       t.publish("0.2.0", keys.sign(kInstaller, kInstallerName), {200, "", "", testing::FeedServer::Stream{kHuge, kHuge, false}});
     },
     true, "the answer from {installer} is over the limit of 1048576 bytes"},
    {"installer over its limit without a length",
     [](UpdaterTest& t, testing::FeedServer&, const testing::MinisignKeys& keys) {
       t.publish("0.2.0", keys.sign(kInstaller, kInstallerName), {200, "", "", testing::FeedServer::Stream{kHuge, {}, false}});
     },
     true, "the answer from {installer} is over the limit of 1048576 bytes"},
    {"installer error status with a huge body",
     [](UpdaterTest& t, testing::FeedServer&, const testing::MinisignKeys& keys) {
       // An error status sent with a 64 MiB body: the check must report the status and not read
       // the whole body.
       t.publish("0.2.0", keys.sign(kInstaller, kInstallerName), {404, "", "", testing::FeedServer::Stream{kHuge, {}, false}});
     },
     true, "Download request failed with status: 404"},
    {"installer that trickles",
     [](UpdaterTest& t, testing::FeedServer&, const testing::MinisignKeys& keys) {
       t.limits_.installer.max_time = std::chrono::seconds(1);
       t.publish("0.2.0", keys.sign(kInstaller, kInstallerName), {200, "", "", testing::FeedServer::Stream{2000, {}, true}});
     },
     true, "the request to {installer} failed: Operation timed out"},
    {"feed 500",
     [](UpdaterTest&, testing::FeedServer& server, const testing::MinisignKeys&) {
       server.serve(std::string(kFeedPath), {500, "", ""});
     },
     false, "Release document request failed with status: 500"},
    {"feed not JSON",
     [](UpdaterTest&, testing::FeedServer& server, const testing::MinisignKeys&) {
       server.serve(std::string(kFeedPath), {200, "<html>", ""});
     },
     false, "the release document is not JSON: "},
    {"installer over plain HTTP to a name",
     [](UpdaterTest&, testing::FeedServer& server, const testing::MinisignKeys& keys) {
       // The feed itself is loopback, but the installer URL is plain HTTP to a host name. It is
       // refused before any download, so no "downloading" line is logged.
       server.serve(std::string(kFeedPath),
                    {200, testing::manifest("0.2.0", "http://updates.vexaro.invalid/v.exe", keys.sign(kInstaller, kInstallerName)), ""});
     },
     false, "the update address must use HTTPS: http://updates.vexaro.invalid/v.exe"},
};

// The name keeps only letters and digits; for example, "download 404" becomes "download404".
INSTANTIATE_TEST_SUITE_P(Cases, FailedChecks, ::testing::ValuesIn(kFailedChecks),
                         [](const ::testing::TestParamInfo<FailedCheck>& row) {
                           std::string name;
                           for (const char c : row.param.name)
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name;
                         });

// The program quits while an installer arrives: the check ends at once, quietly, with nothing kept.
TEST_F(UpdaterTest, QuittingDuringADownloadEndsTheCheckAndKeepsNothing) {
  // 20 s of installer, a byte at a time, unless the client leaves first.
  publish("0.2.0", keys_.sign(kInstaller, kInstallerName), {200, "", "", testing::FeedServer::Stream{2000, {}, true}});
  // One check, then the loop ends. The check is run on a thread so the test can stop it while the
  // body is still arriving.
  PacingClock clock(server_, 2);
  const auto checker = build(env(clock));
  std::stop_source quit;
  std::thread thread([&] { checker->run_update_checker(app_, quit.get_token()); });
  // Waits for the first trickled byte, so the stop arrives in the middle of the download rather
  // than before it.
  server_.wait_sent(std::string(kInstallerPath), 1);
  // The stop must end the transfer and discard the partial file without logging a warning.
  quit.request_stop();
  thread.join();

  EXPECT_THAT(log_lines(), ElementsAre("actualización: bajando 0.2.0 (esta es 0.1.0)"));
  EXPECT_THAT(update_events(), IsEmpty());
  EXPECT_EQ(checker->ready_update_version(), std::nullopt);
  EXPECT_EQ(starter_->open_files(), 0);
  EXPECT_EQ(starter_->installers(), 0);
  // Fewer than the 2000 bytes went out, so the client left the transfer instead of waiting for the
  // body to finish.
  EXPECT_LT(server_.sent(std::string(kInstallerPath)), 2000u);
}

// What the feed says reaches the log as it came but on one line: a line break in a version
// cannot add a record of its own to the log people read.
TEST_F(UpdaterTest, AFeedsVersionCannotForgeALogLine) {
  // A version string that contains a line break followed by text shaped like a separate log
  // record.
  constexpr std::string_view kForged =
      "0.2.0\n2026-12-15T20:00:00.000Z INFO vexa_app_lib::updater: actualización: 0.2.0 lista";
  publish(kForged, keys_.sign(kInstaller, kInstallerName), {200, std::string(kInstaller), ""});
  vexa::testing::TempDir dir{"vexaro-updater-log"};
  const auto file = dir.path() / "vexaro.log";
  {
    // Exists only for this block, so the file is complete when it is read after the block ends.
    const vexa::log::LineSink log({.file = file, .stream_fd = -1}, vexa::log::Level::Info);
    PacingClock clock(server_, 2);
    build(env(clock))->run_update_checker(app_, {});
  }
  const auto text = vexa::read_file(file);
  ASSERT_TRUE(text.has_value()) << text.error();
  // Exactly one line break: the whole check produced a single record, with the version's break
  // written inside it.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 1) << *text;
  EXPECT_NE(text->find(" WARN vexa_app_lib::updater: actualización: "), std::string::npos)
      << *text;
  // The break appears as the two characters backslash and "n", not as a real new line.
  EXPECT_NE(text->find("0.2.0\\n2026-12-15T20:00:00.000Z INFO"), std::string::npos) << *text;
}

// Pacing: a first wait of 8 s, then 21600 s (six hours) after each check. The feed request counts
// 0, 1 and 2 show that each wait follows one check.
TEST_F(UpdaterTest, TheCheckerWaitsEightSecondsThenSixHoursAfterEachCheck) {
  publish_signed("0.1.0", kInstaller);
  // stop_at 3: the third wait stops the loop, so two checks run.
  PacingClock clock(server_, 3);
  const auto checker = build(env(clock));
  checker->run_update_checker(app_, {});
  using std::chrono::seconds;
  EXPECT_THAT(clock.waits(), ElementsAre(PacingClock::Wait{seconds(8), 0},
                                         PacingClock::Wait{seconds(21600), 1},
                                         PacingClock::Wait{seconds(21600), 2}));
}

// The address is refused when the updater is created, so the feed is never requested.
TEST_F(UpdaterTest, AFeedOutsideHttpsOrLoopbackIsNeverAsked) {
  vexa::ManualClock clock;
  UpdaterEnv plain = env(clock);
  plain.config.endpoints = {"http://updates.vexaro.invalid/desktop/latest.json"};
  const auto refused = Updater::create(app_, std::move(plain), updates_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "the update address must use HTTPS: http://updates.vexaro.invalid/desktop/latest.json");
}

// The context's plug-in map is what the updater runs with: its feed is asked, its key checks the
// installer, and its install mode gives the installer's arguments.
TEST_F(UpdaterTest, TheContextsPlugInMapConfiguresTheUpdater) {
  publish_signed("0.2.0", kInstaller);
  Json settings = Json::object();
  settings["endpoints"] = Json::array({server_.url(kFeedPath)});
  settings["pubkey"] = keys_.public_key_setting();
  settings["windows"]["installMode"] = "passive";
  // The map gives only the feed, the key and the install mode. The clock, the starter and the exit
  // are set by hand before building.
  auto made = product_updater_env(webshell::PluginSettings{{"updater", settings}});
  ASSERT_TRUE(made) << made.error();
  made->clock = &clock_;
  made->starter = starter_;
  made->exit_process = [this](int code) { fakes_.log->record(fmt::format("exit({})", code)); };
  const auto updater = build(std::move(*made));

  ASSERT_TRUE(updater->check_for_update(app_));
  EXPECT_EQ(server_.hits(std::string(kFeedPath)), 1);
  EXPECT_EQ(updater->ready_update_version(), "0.2.0");
  // Clears the call log so that only the install's calls remain to be compared.
  fakes_.log->clear();
  EXPECT_TRUE(updater->install_ready_update(app_));
  EXPECT_THAT(fakes_.log->calls(),
              ElementsAre("stop_remote_host", "start_installer(/passive)", "exit(0)"));
}

// Without a kept update, install_update fails with the updater's message and never reaches the
// starter or the hook.
TEST_F(UpdaterTest, BeforeAnyDownloadThereIsNothingToInstall) {
  EXPECT_EQ(command("update_ready").json, "null");
  const auto installed = command("install_update");
  EXPECT_FALSE(installed.ok);
  EXPECT_EQ(installed.json, "\"no hay una actualización lista\"");
  EXPECT_EQ(fakes_.log->count("prepare_installer"), 0u);
  EXPECT_EQ(fakes_.log->count("stop_remote_host"), 0u);
}

// The order is: the hook stops the remote host, the installer starts with the mode's argument, and
// then the process exits with 0.
TEST_F(UpdaterTest, InstallRunsTheHookThenStartsTheInstallerThenExitsWithZero) {
  publish_signed("0.2.0", kInstaller);
  ASSERT_TRUE(updater_->check_for_update(app_));
  fakes_.log->clear();

  const auto installed = command("install_update");
  EXPECT_TRUE(installed.ok);
  EXPECT_EQ(installed.json, "null");
  EXPECT_THAT(fakes_.log->calls(),
              ElementsAre("stop_remote_host", "start_installer(/passive)", "exit(0)"));
  // Every recorded call ran on the install thread, whose name the call log records.
  for (const auto& entry : fakes_.log->entries()) EXPECT_EQ(entry.thread, "vexa-instalar");
  EXPECT_EQ(log_lines().back(), "actualización: instalando 0.2.0");
}

// The hook runs outside the Updates lock. If it held the lock, a hook that reached Updates would
// deadlock.
TEST_F(UpdaterTest, TheUpdatesLockIsFreeWhileTheHookRuns) {
  publish_signed("0.2.0", kInstaller);
  ASSERT_TRUE(updater_->check_for_update(app_));
  std::optional<bool> free_in_hook;
  fakes_.remote->on_stop([&](webshell::App&) {
    // Unlocks right away after a successful try, so the install code does not find the mutex left
    // locked.
    free_in_hook = updates_->mutex.try_lock();
    if (*free_in_hook) updates_->mutex.unlock();
  });
  EXPECT_TRUE(command("install_update").ok);
  EXPECT_EQ(free_in_hook, true);
}

// A failed start must not exit. The update stays ready, and the remote host comes back because the
// setting asks for it.
TEST_F(UpdaterTest, AFailedStartAnswersTheErrorAndTheProgramRunsOn) {
  set_remote_setting(true);
  publish_signed("0.2.0", kInstaller);
  ASSERT_TRUE(updater_->check_for_update(app_));
  starter_->fail_start("the installer could not be started: Exec format error");
  fakes_.log->clear();

  const auto installed = command("install_update");
  EXPECT_FALSE(installed.ok);
  EXPECT_EQ(installed.json, "\"the installer could not be started: Exec format error\"");
  EXPECT_EQ(log_lines().back(),
            "actualización: no se pudo instalar: the installer could not be started: Exec format error");
  EXPECT_EQ(logs_.records().back().level, vexa::log::Level::Warn);
  EXPECT_EQ(fakes_.log->count("exit"), 0u);
  EXPECT_EQ(command("update_ready").json, "\"0.2.0\"");

  // The hook stopped the remote host; the setting still asks for it, so it starts again.
  app_.run_posted();
  EXPECT_THAT(fakes_.log->calls(),
              ElementsAre("stop_remote_host", "start_installer(/passive)", "start_remote_host"));

  // The page may try again.
  EXPECT_FALSE(command("install_update").ok);
  EXPECT_EQ(fakes_.log->count("start_installer"), 2u);
}

// The installer is checked against its signature again right before installing. Changed bytes stop
// the install before the hook runs.
TEST_F(UpdaterTest, InstalledBytesThatNoLongerMatchTheSignatureStopBeforeTheHook) {
  publish_signed("0.2.0", kInstaller);
  ASSERT_TRUE(updater_->check_for_update(app_));
  {
    std::lock_guard lock(updates_->mutex);
    auto changed = bytes_of(kInstaller);
    changed.back() ^= 1;
    // Flips the lowest bit of the last byte, in the installer the updater already keeps.
    updates_->ready->installer = std::move(starter_->prepare(changed).value());
  }
  fakes_.log->clear();
  const auto installed = command("install_update");
  EXPECT_EQ(installed.json, "\"the signature does not match the file\"");
  // Nothing was recorded after the clear: no hook call, no start, no exit.
  EXPECT_THAT(fakes_.log->calls(), IsEmpty());
  app_.run_posted();
  // Since the hook never ran, nothing was stopped and nothing is restarted.
  EXPECT_EQ(fakes_.log->count("start_remote_host"), 0u);
}

}  // namespace
}  // namespace vexaro::updater
