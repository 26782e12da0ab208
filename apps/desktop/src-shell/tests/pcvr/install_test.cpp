/*
 * Tests the streamer install path from end to end. A paced loopback release server feeds an
 * archive to a real curl download. The tests check the status payloads sent while it runs, the
 * curl arguments, the digest and size refusals, the unpacked folder layout, and what is left
 * behind after each failure. A table-driven suite maps each server mode or archive defect to its
 * FailReason. Smaller tests cover folder naming, a directory listing that fails part way (forced
 * through a readdir override), exact digest comparison, and a stuck child process that is ended
 * through fake runners on the fixture's manual clock.
 */
#include "pcvr/install.h"

#include <dirent.h>
#include <dlfcn.h>

#include <cerrno>

#include "support/pcvr_fixture.h"

namespace {
// Listings on this thread that still succeed before readdir fails as a failing disk makes it;
// negative: never.
thread_local int readdir_successes_left = -1;
}  // namespace

// Takes the place of the C library's readdir for this test program, to fail one on request.
extern "C" struct dirent* readdir(DIR* dir) {
  using Readdir = struct dirent* (*)(DIR*);
  // Resolved once, on the first call, as the next readdir in symbol order, so every call that is
  // not made to fail goes on to the C library's own.
  static const auto next = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
  // At zero this single call fails with EIO and the counter goes back to -1, so each request fails
  // one read only. For example, 3 lets three reads through and fails the fourth.
  if (readdir_successes_left == 0) {
    readdir_successes_left = -1;
    errno = EIO;
    return nullptr;
  }
  // A negative count is never decremented, so the override stays inert until a test arms it.
  if (readdir_successes_left > 0) --readdir_successes_left;
  return next(dir);
}

namespace vexaro::pcvr::testing {
namespace {

class StreamerInstallTest : public PcvrFixture {
 protected:
  StreamerInstallTest() {
    // Real curl against a paced loopback server runs in real time.
    clock_ = &vexa::SystemClock::get();
    // Bounds for connecting, for the whole transfer, for a stall without progress and for the
    // overall give-up; the stalled-server case lowers whole and stall to one second.
    limits_.connect = std::chrono::seconds(5);
    limits_.whole = std::chrono::seconds(20);
    limits_.stall = std::chrono::seconds(5);
    limits_.give_up = std::chrono::seconds(30);
  }

  // Builds a zip in memory from (path, content) pairs and returns its bytes.
  std::string make_archive(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<ArchiveEntry> entries;
    for (const auto& [name, content] : files) entries.push_back({name, content});
    return make_zip(entries);
  }
  void serve(const std::string& archive, ReleaseServer::Mode mode,
             std::optional<std::string> digest = {}, std::function<bool()> finish_when = {}) {
    // Replaces any earlier server and points the iOS release at the new one, with the archive's
    // exact size as the published size.
    server_ = std::make_unique<ReleaseServer>(archive, mode, 4, std::chrono::milliseconds(150),
                                              std::move(finish_when));
    releases_.ios.url = server_->url();
    // A given digest wins over the archive's real one, even an empty one, so wrong and missing
    // digests can both be tested.
    releases_.ios.sha256 = digest.value_or(digest_of(archive));
    releases_.ios.size = archive.size();
  }
  // Installs the iOS streamer into the fixture's iOS folder; nullopt means success.
  std::optional<FailReason> install() { return install_streamer(pcvr(), PhoneOs::Ios, ios_dir()); }
  // Returns only the kind of each status payload sent so far, in order.
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& p : pcvr_payloads())
      out.push_back(vexa::json::parse_strict(p).value()["kind"].get<std::string>());
    return out;
  }

  std::unique_ptr<ReleaseServer> server_;
};

// The streamer sits under one top folder here, and the install must lift that folder's contents
// into the streamer directory.
const std::vector<std::pair<std::string, std::string>> kStreamerInFolder{
    {"alvr_streamer_windows/ALVR Dashboard.exe", "dashboard"},
    {"alvr_streamer_windows/bin/win64/driver.dll", "driver"}};

TEST_F(StreamerInstallTest, DownloadsChecksUnpacksAndCleansUp) {
  // The archive ends once the download has been reported under way.
  serve(make_archive(kStreamerInFolder), ReleaseServer::Mode::Serve, std::nullopt,
        [this] { return !pcvr_payloads().empty(); });
  ASSERT_EQ(install(), std::nullopt);

  const auto payloads = pcvr_payloads();
  ASSERT_GE(payloads.size(), 2u);
  // Every payload except the last is a progress report, and its done count never passes the total.
  for (std::size_t i = 0; i + 1 < payloads.size(); ++i) {
    const auto status = vexa::json::parse_strict(payloads[i]).value();
    ASSERT_EQ(status["kind"], "downloading") << payloads[i];
    EXPECT_EQ(status["phone"], "ios");
    EXPECT_EQ(status["total"], releases_.ios.size);
    EXPECT_LE(status["done"].get<std::uint64_t>(), releases_.ios.size);
  }
  EXPECT_EQ(payloads.back(), R"({"kind":"starting","phone":"ios"})");

  EXPECT_EQ(vexa::read_file(ios_dir() / "ALVR Dashboard.exe").value(), "dashboard");
  EXPECT_EQ(vexa::read_file(ios_dir() / "bin" / "win64" / "driver.dll").value(), "driver");
  // Only the version folder remains; neither the zip nor the .part file stays beside it after a
  // successful unpack.
  EXPECT_EQ(listing(alvr()), (std::vector<std::string>{"20.14.1"}));

  // Only the first process start is checked: the curl download into a .part file in the streamer
  // parent folder.
  const auto curl = recording_.starts().front();
  EXPECT_EQ(curl.program, "curl.exe");
  EXPECT_EQ(Args(curl.args.begin(), curl.args.begin() + 5),
            (Args{"-L", "--fail", "--silent", "--retry", "3"}));
  EXPECT_EQ(Args(curl.args.end() - 3, curl.args.end()),
            (Args{"-o", (alvr() / "20.14.1.zip.part").string(), server_->url()}));
  EXPECT_TRUE(curl.options.no_window);
  // No more than the release's size, and never over anything but HTTPS, redirects included.
  const auto value_of = [&](std::string_view option) -> std::optional<std::string> {
    // The search stops before the last argument, so any match has a value after it; nullopt means
    // the option is absent.
    const auto at = std::find(curl.args.begin(), curl.args.end() - 1, option);
    if (at == curl.args.end() - 1) return std::nullopt;
    return *(at + 1);
  };
  EXPECT_EQ(value_of("--max-filesize"), std::to_string(releases_.ios.size));
  EXPECT_EQ(value_of("--proto"), "=https");
  EXPECT_EQ(value_of("--proto-redir"), "=https");
}

// A build made with the default settings installs the iPhone release, whose digest is published;
// the Android nightly's is not, so that platform stays refused.
TEST(StreamerReleases, TheDefaultBuildCarriesTheIphoneReleasesDigest) {
  const Releases releases = product_releases();
  EXPECT_EQ(releases.ios.sha256, "6fbb85432822e9e3162d29b2919cd843bd9805262aef0c4797ffec7c57654a83");
  EXPECT_EQ(releases.ios.size, 82981131u);
  EXPECT_TRUE(releases.ios.url.starts_with("https://"));
  EXPECT_TRUE(releases.ios.url.ends_with("/v20.14.1/alvr_streamer_windows.zip"));
  EXPECT_EQ(releases.android.sha256, "");
}

TEST_F(StreamerInstallTest, AnArchiveWithTheStreamerAtItsTopIsMovedWhole) {
  serve(make_archive({{"ALVR Dashboard.exe", "top"}, {"session.json", "{}"}}),
        ReleaseServer::Mode::Serve);
  // A damaged earlier install is replaced as a whole.
  write(ios_dir() / "stale.txt", "old");
  ASSERT_EQ(install(), std::nullopt);
  // Only the archive's two files remain, because the stale file went with the replaced folder.
  EXPECT_EQ(listing(ios_dir()), (std::vector<std::string>{"ALVR Dashboard.exe", "session.json"}));
  EXPECT_EQ(listing(alvr()), (std::vector<std::string>{"20.14.1"}));
}

TEST_F(StreamerInstallTest, AVerifiedArchiveIsReusedWithoutADownload) {
  const std::string archive = make_archive(kStreamerInFolder);
  // NotFound makes any download fail, so a success here proves the cached archive was used.
  serve(archive, ReleaseServer::Mode::NotFound);
  // The name is the version with ".zip" appended, never an extension replaced.
  write(alvr() / "20.14.1.zip", archive);
  ASSERT_EQ(install(), std::nullopt);
  EXPECT_EQ(recording_.count("curl.exe"), 0u);
  // No downloading payloads are sent at all, only starting.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"starting"}));
  EXPECT_TRUE(has_dashboard(ios_dir()));
  EXPECT_EQ(listing(alvr()), (std::vector<std::string>{"20.14.1"}));
}

TEST_F(StreamerInstallTest, ABuildWithoutTheReleaseDigestRefusesBeforeDownloading) {
  // An empty digest string is refused before any process, payload or folder is created.
  serve(make_archive(kStreamerInFolder), ReleaseServer::Mode::Serve, std::string());
  EXPECT_EQ(install(), FailReason::Checksum);
  EXPECT_EQ(recording_.count("curl.exe"), 0u);
  EXPECT_TRUE(pcvr_payloads().empty());
  // Not even the streamer parent folder is created.
  EXPECT_FALSE(fs::exists(alvr()));
  EXPECT_TRUE(logs_.contains(kLog, "pc vr: esta compilación no trae el SHA-256 de ALVR 20.14.1 "
                                   "(VEXARO_PCVR_SHA256_IOS): no se descarga"));
}

// One row of the failure table: the server behaviour, the archive defects, the expected reason and
// the expected listing of the streamer parent folder.
struct FailureCase {
  // Also used as the generated test name suffix.
  const char* name;
  ReleaseServer::Mode mode;
  // Publishes 64 'a' characters instead of the archive's real digest.
  bool wrong_digest;
  // Puts the dashboard two folders deep instead of one; the install ends with Extract for this
  // layout.
  bool no_dashboard;
  FailReason reason;
  std::vector<std::string> left;  // what stays beside the streamer folders
  bool past_size = false;  // the archive is one byte longer than its release's size
};

class StreamerInstallFailureTest : public StreamerInstallTest,
                           public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StreamerInstallFailureTest, EndsWithItsReason) {
  const FailureCase& c = GetParam();
  // Without this a stalling server would hold the test for the 20 s whole-transfer bound; one
  // second each makes it fail fast.
  if (c.mode == ReleaseServer::Mode::Stall) {
    limits_.whole = std::chrono::seconds(1);
    limits_.stall = std::chrono::seconds(1);
  }
  const std::string archive = make_archive(
      c.no_dashboard ? std::vector<std::pair<std::string, std::string>>{{"a/b/ALVR Dashboard.exe",
                                                                         "deep"}}
                     : kStreamerInFolder);
  serve(archive, c.mode, c.wrong_digest ? std::optional(std::string(64, 'a')) : std::nullopt);
  // The digest is the archive's own: only the size can refuse it.
  if (c.past_size) releases_.ios.size = archive.size() - 1;
  // With past_size, a 1000-byte archive would be published as 999 bytes while its digest still
  // matches.
  EXPECT_EQ(install(), c.reason);
  // Only a verified archive may stay; partial downloads and unpacked files are removed.
  EXPECT_EQ(listing(alvr()), c.left);
  // No failure may leave a streamer folder behind.
  EXPECT_FALSE(fs::exists(ios_dir()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, StreamerInstallFailureTest,
    ::testing::Values(
        FailureCase{"NotFound", ReleaseServer::Mode::NotFound, false, false, FailReason::Download,
                    {}},
        FailureCase{"WrongDigest", ReleaseServer::Mode::Serve, true, false, FailReason::Checksum,
                    {}},
        // The verified archive stays for the next install; what the unpack wrote goes.
        FailureCase{"NoDashboard", ReleaseServer::Mode::Serve, false, true, FailReason::Extract,
                    {"20.14.1.zip"}},
        FailureCase{"StalledServer", ReleaseServer::Mode::Stall, false, false,
                    FailReason::Download, {}},
        FailureCase{"PastTheSize", ReleaseServer::Mode::Serve, false, false,
                    FailReason::Download, {}, true},
        // No length announced: curl cannot refuse it up front.
        FailureCase{"PastTheSizeWithoutALength", ReleaseServer::Mode::NoLength, false, false,
                    FailReason::Download, {}, true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(StreamerFolders, VersionsBecomeFolderNames) {
  // '+' becomes '-' so that build metadata can name a folder; a plain version passes unchanged.
  EXPECT_EQ(folder_version("21.0.0-dev14+nightly.2026.10.17"), "21.0.0-dev14-nightly.2026.10.17");
  EXPECT_EQ(folder_version("20.14.1"), "20.14.1");
}

TEST_F(PcvrFixture, StreamerFolderNeedsLocalAppData) {
  EXPECT_EQ(streamer_dir(pcvr(), PhoneOs::Android), android_dir());
  EXPECT_EQ(streamer_dir(pcvr(), PhoneOs::Ios), ios_dir());
  // Without the local app data location there is no streamer folder for any platform.
  local_set_ = false;
  EXPECT_EQ(streamer_dir(pcvr(), PhoneOs::Ios), std::nullopt);
}

TEST_F(PcvrFixture, AListingThatFailsPartWayFindsNoRoot) {
  const fs::path unpacked = root_ / "unpacked";
  for (const char* name : {"a", "b", "c", "d", "e"}) write(unpacked / name / "readme.txt", "");
  // Opening the listing reads at most ".", ".." and a first folder; a later read fails.
  readdir_successes_left = 3;
  // The failed read must make the search give up rather than treat the short listing as complete.
  EXPECT_EQ(find_streamer_root(unpacked), std::nullopt);
  // A value of -1 shows the override fired; the reset keeps later tests on this thread reading
  // normally.
  EXPECT_EQ(readdir_successes_left, -1) << "the failing read never came";
  readdir_successes_left = -1;
}

TEST_F(PcvrFixture, VerifyComparesTheWholeDigestText) {
  write(root_ / "a.zip", "abc");
  StreamerRelease release;
  release.sha256 = digest_of("abc");
  EXPECT_TRUE(verify_streamer_archive(release, root_ / "a.zip"));
  release.sha256 += "0";
  EXPECT_FALSE(verify_streamer_archive(release, root_ / "a.zip"));
  release.sha256 = digest_of("abc");
  // Upper-case hex of the same digest is refused, so the comparison is exact text and not
  // case-insensitive.
  for (char& c : release.sha256) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(verify_streamer_archive(release, root_ / "a.zip"));
  // A missing file verifies as false rather than failing some other way.
  EXPECT_FALSE(verify_streamer_archive(release, root_ / "missing.zip"));
  // More than one chunk.
  const std::string big(3 * 1048576 + 7, 'x');
  write(root_ / "big.zip", big);
  release.sha256 = digest_of(big);
  EXPECT_TRUE(verify_streamer_archive(release, root_ / "big.zip"));
}

// A curl.exe that never ends, or whose state cannot be read.
class StuckChild final : public vexa::process::Child {
 public:
  explicit StuckChild(bool look_fails, bool* killed) : look_fails_(look_fails), killed_(killed) {}
  // Either reports the child as still running (no exit code) on every look, or fails every look.
  vexa::Result<std::optional<int>> try_wait() override {
    if (look_fails_) return vexa::fail("sin acceso");
    return std::optional<int>();
  }
  vexa::Result<int> wait() override { return 137; }
  // Records the kill through the caller's flag, which must outlive the child.
  void kill() override { *killed_ = true; }

 private:
  bool look_fails_;
  bool* killed_;
};

// Every spawn yields a StuckChild sharing this runner's settings; run always fails.
class StuckRunner final : public vexa::process::Runner {
 public:
  StuckRunner(bool look_fails, bool* killed) : look_fails_(look_fails), killed_(killed) {}
  vexa::Result<std::unique_ptr<vexa::process::Child>> spawn(
      std::string_view, std::span<const std::string>, const vexa::process::Options&) override {
    return std::unique_ptr<vexa::process::Child>(std::make_unique<StuckChild>(look_fails_, killed_));
  }
  vexa::Result<vexa::process::Output> run(std::string_view, std::span<const std::string>,
                                          const vexa::process::Options&) override {
    return vexa::fail("no");
  }

 private:
  bool look_fails_;
  bool* killed_;
};

TEST_F(PcvrFixture, ADownloadThatNeverEndsIsEndedAsDownload) {
  // Covers a child that runs on forever and one whose state cannot be read.
  for (const bool look_fails : {false, true}) {
    bool killed = false;
    StuckRunner stuck(look_fails, &killed);
    Machine m = machine();
    m.programs = &stuck;
    // A module of its own whose process runner is the stuck one, so no real curl starts.
    Pcvr module(app_, std::move(m));
    const auto before = manual_clock_.now();
    EXPECT_EQ(install_streamer(module, PhoneOs::Ios, ios_dir()), FailReason::Download);
    EXPECT_TRUE(killed);
    EXPECT_FALSE(fs::exists(alvr() / "20.14.1.zip.part"));
    // Failed looks end it at once; a process that runs on ends at the poll loop's own bound.
    EXPECT_EQ(manual_clock_.now() - before >= limits_.give_up, !look_fails);
  }
}

}  // namespace
}  // namespace vexaro::pcvr::testing
