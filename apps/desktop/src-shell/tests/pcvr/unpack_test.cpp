#include "pcvr/unpack.h"

#include <fcntl.h>
#include <unistd.h>

#include "pcvr/install.h"
#include "support/pcvr_fixture.h"

namespace vexaro::pcvr::testing {
namespace {

// The iPhone streamer unpacked from an archive already downloaded and verified, with real bsdtar.
class UnpackTest : public PcvrFixture {
 protected:
  UnpackTest() { clock_ = &vexa::SystemClock::get(); }
  std::optional<FailReason> install(const std::vector<ArchiveEntry>& entries) {
    place_verified_archive(make_zip(entries));
    return install_streamer(pcvr(), PhoneOs::Ios, ios_dir());
  }
  // Whatever failed, only the verified archive stays beside the streamer folders.
  void expect_only_the_archive_left() {
    EXPECT_EQ(listing(alvr()), (std::vector<std::string>{"20.14.1.zip"}));
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(ios_dir(), ec))) << "the streamer folder was made";
  }
};

constexpr const char* kRoot = "alvr_streamer_windows/";

struct LinkCase {
  const char* name;
  std::vector<ArchiveEntry> entries;
};

class UnpackLinkTest : public UnpackTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(UnpackLinkTest, IsRefusedAsExtract) {
  // A folder outside the archive that a link could put in the streamer's place.
  write(root_ / "outside" / "ALVR Dashboard.exe", "not the streamer");
  EXPECT_EQ(install(GetParam().entries), FailReason::Extract);
  expect_only_the_archive_left();
  EXPECT_EQ(listing(root_ / "outside"), (std::vector<std::string>{"ALVR Dashboard.exe"}));
}

// Relative paths from the unpacked folder "<local>/app.vexaro.desktop/ALVR/20.14.1.tmp".
INSTANTIATE_TEST_SUITE_P(
    Archives, UnpackLinkTest,
    ::testing::Values(
        LinkCase{"RootIsALinkOut", {{"alvr_streamer_windows", "", "../../../../outside"}}},
        LinkCase{"RootIsALinkInside",
                 {{"inner/real/ALVR Dashboard.exe", "dashboard"},
                  {"alvr_streamer_windows", "", "inner/real"}}},
        LinkCase{"DashboardIsALink",
                 {{std::string(kRoot) + "bin/real.exe", "dashboard"},
                  {std::string(kRoot) + "ALVR Dashboard.exe", "", "bin/real.exe"}}},
        LinkCase{"DashboardAtTheTopIsALink",
                 {{"real.exe", "dashboard"}, {"ALVR Dashboard.exe", "", "real.exe"}}},
        LinkCase{"LinkOutOfTheTree",
                 {{std::string(kRoot) + "ALVR Dashboard.exe", "dashboard"},
                  {std::string(kRoot) + "bin/win64/out", "", "../../../../../../../outside"}}},
        LinkCase{"AbsoluteLink",
                 {{std::string(kRoot) + "ALVR Dashboard.exe", "dashboard"},
                  {std::string(kRoot) + "passwd", "", "/etc/passwd"}}},
        // Each link alone stays inside, but ".." after the first leads two folders up.
        LinkCase{"DotDotAfterALink",
                 {{std::string(kRoot) + "ALVR Dashboard.exe", "dashboard"},
                  {std::string(kRoot) + "d/up", "", ".."},
                  {std::string(kRoot) + "a", "", "d/up/../.."}}},
        // Inside the unpacked folder, but outside the streamer folder it would be moved with.
        LinkCase{"LinkFromTheRootToItsSibling",
                 {{std::string(kRoot) + "ALVR Dashboard.exe", "dashboard"},
                  {"docs/readme.txt", "read me"},
                  {std::string(kRoot) + "docs", "", "../docs"}}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(UnpackTest, LinksThatStayInsideTheirTreeAreKept) {
  ASSERT_EQ(install({{std::string(kRoot) + "ALVR Dashboard.exe", "dashboard"},
                     {std::string(kRoot) + "lib/v1/driver.dll", "driver"},
                     {std::string(kRoot) + "lib/current", "", "v1"},
                     {std::string(kRoot) + "bin/dashboard", "", "../ALVR Dashboard.exe"},
                     // Beside the root: deleted with the unpacked folder.
                     {"notes", "", "alvr_streamer_windows/lib"}}),
                std::nullopt);
  EXPECT_TRUE(fs::is_symlink(ios_dir() / "lib" / "current"));
  EXPECT_EQ(vexa::read_file(ios_dir() / "lib" / "current" / "driver.dll").value(), "driver");
  EXPECT_EQ(vexa::read_file(ios_dir() / "bin" / "dashboard").value(), "dashboard");
  EXPECT_EQ(listing(alvr()), (std::vector<std::string>{"20.14.1"}));
}

// A zip of one file of zeros, made from a sparse file so the test writes next to nothing.
std::string zeros_archive(PcvrFixture& fx, std::uint64_t size) {
  const fs::path tree = fx.root_ / "zeros";
  fs::create_directories(tree / "alvr_streamer_windows");
  write(tree / "alvr_streamer_windows" / "ALVR Dashboard.exe", "dashboard");
  const fs::path big = tree / "alvr_streamer_windows" / "zeros.bin";
  const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  const fs::path zip = fx.root_ / "zeros.zip";
  auto made = fx.real_.run("bsdtar",
                           Args{"--format", "zip", "-cf", zip.string(), "-C", tree.string(),
                                "alvr_streamer_windows"},
                           {});
  EXPECT_TRUE(made && made->exit_code == 0);
  return vexa::read_file(zip).value();
}

TEST_F(UnpackTest, AnArchiveThatUnpacksBeyondTheBytesBoundIsRefused) {
  unpack_.bytes = 1 << 20;
  const std::string archive = zeros_archive(*this, std::uint64_t{64} << 20);
  ASSERT_LT(archive.size(), std::size_t{1} << 20);  // small as it comes, large as it unpacks
  place_verified_archive(archive);
  EXPECT_EQ(install_streamer(pcvr(), PhoneOs::Ios, ios_dir()), FailReason::Extract);
  expect_only_the_archive_left();
}

TEST_F(UnpackTest, AnArchiveOfTooManyEntriesIsRefused) {
  unpack_.entries = 100;
  std::vector<ArchiveEntry> entries{{std::string(kRoot) + "ALVR Dashboard.exe", "dashboard"}};
  for (int i = 0; i < 1000; ++i)
    entries.push_back({fmt::format("{}many/{:04}", kRoot, i), ""});
  EXPECT_EQ(install(entries), FailReason::Extract);
  expect_only_the_archive_left();
}

TEST_F(UnpackTest, AStreamerOfManyFilesFitsTheProductBounds) {
  std::vector<ArchiveEntry> entries{{std::string(kRoot) + "ALVR Dashboard.exe", "dashboard"}};
  for (int i = 0; i < 500; ++i)
    entries.push_back({fmt::format("{}res/{:02}/{:03}.json", kRoot, i % 20, i), "{}"});
  ASSERT_EQ(install(entries), std::nullopt);
  EXPECT_TRUE(has_dashboard(ios_dir()));
  EXPECT_EQ(listing(alvr()), (std::vector<std::string>{"20.14.1"}));
}

// What the test's tar.exe went through; it outlives the program object.
struct TarRecord {
  int looks = 0;
  bool killed = false;
};

// A tar.exe that writes one more 1 KiB file into the unpacked folder at each look, up to 100
// (an archive that goes on well past the tests' bound), and then ends well; it can stop PC VR at
// a given look, as a quit would.
class EndlessTar final : public vexa::process::Child {
 public:
  EndlessTar(TarRecord& record, fs::path folder, Pcvr* stopping, int stop_look)
      : record_(record), folder_(std::move(folder)), stopping_(stopping), stop_look_(stop_look) {}
  vexa::Result<std::optional<int>> try_wait() override {
    ++record_.looks;
    if (stopping_ && record_.looks == stop_look_) stopping_->stop();
    if (record_.killed) return std::optional<int>(137);
    if (record_.looks > 100) return std::optional<int>(0);
    write(folder_ / fmt::format("f{}", record_.looks), std::string(1024, 'x'));
    return std::optional<int>();
  }
  vexa::Result<int> wait() override { return record_.killed ? 137 : 0; }
  void kill() override { record_.killed = true; }

 private:
  TarRecord& record_;
  fs::path folder_;
  Pcvr* stopping_;
  int stop_look_;
};

// Only tar.exe runs here: the archive is already verified.
class EndlessTarRunner final : public vexa::process::Runner {
 public:
  EndlessTarRunner(Pcvr** stopping, int stop_look) : stopping_(stopping), stop_look_(stop_look) {}
  vexa::Result<std::unique_ptr<vexa::process::Child>> spawn(
      std::string_view program, std::span<const std::string> args,
      const vexa::process::Options&) override {
    if (program != "tar.exe" || args.size() != 4) return vexa::fail("{} no se espera", program);
    ++started;
    return std::unique_ptr<vexa::process::Child>(std::make_unique<EndlessTar>(
        record, fs::path(args[3]), stopping_ ? *stopping_ : nullptr, stop_look_));
  }
  vexa::Result<vexa::process::Output> run(std::string_view program, std::span<const std::string>,
                                          const vexa::process::Options&) override {
    return vexa::fail("{} no se espera", program);
  }
  TarRecord record;
  int started = 0;

 private:
  Pcvr** stopping_;
  int stop_look_;
};

TEST_F(PcvrFixture, AnUnpackThatGoesOnPastTheBoundIsKilledThere) {
  place_verified_archive("any bytes");
  unpack_.bytes = 10 * 1024;
  EndlessTarRunner runner(nullptr, 0);
  Machine m = machine();
  m.programs = &runner;
  Pcvr module(app_, std::move(m));
  EXPECT_EQ(install_streamer(module, PhoneOs::Ios, ios_dir()), FailReason::Extract);
  EXPECT_EQ(runner.started, 1);
  EXPECT_TRUE(runner.record.killed);
  EXPECT_EQ(runner.record.looks, 11) << "killed at the first look past 10 KiB";
  EXPECT_EQ(listing(alvr()), (std::vector<std::string>{"20.14.1.zip"}));
}

TEST_F(PcvrFixture, QuittingDuringAnUnpackKillsTarAndLeavesNoScratchFolder) {
  place_verified_archive("any bytes");
  Pcvr* stopping = nullptr;
  EndlessTarRunner runner(&stopping, 3);
  Machine m = machine();
  m.programs = &runner;
  Pcvr module(app_, std::move(m));
  stopping = &module;
  EXPECT_EQ(install_streamer(module, PhoneOs::Ios, ios_dir()), FailReason::Extract);
  EXPECT_TRUE(runner.record.killed);
  EXPECT_EQ(runner.record.looks, 3);
  EXPECT_EQ(listing(alvr()), (std::vector<std::string>{"20.14.1.zip"}));
}

}  // namespace
}  // namespace vexaro::pcvr::testing
