#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include "core/events.h"
#include "core/states.h"
#include "pcvr/pcvr.h"
#include "settings/settings.h"
#include "support/pcvr_servers.h"
#include "vexa/base/atomic_file.h"
#include "vexa/base/clock.h"
#include "vexa/base/json.h"
#include "vexa/base/log.h"
#include "vexa/base/process.h"
#include "vexa/base/temp_dir.h"
#include "vexa/base/thread.h"
#include "vexa_os/emulated/call_log.h"
#include "vexa_os/emulated/elevation.h"
#include "vexa_os/emulated/process_table.h"
#include "webshell/fake_app.h"

// PC VR on a temporary PC: LOCALAPPDATA, the temporary and roaming folders in a test folder, the
// emulated machine's process table with the real curl and bsdtar, the emulated elevation, and
// loopback servers that play the release host and the streamer's web server.
namespace vexaro::pcvr::testing {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Records every program start and passes it on.
class RecordingRunner final : public vexa::process::Runner {
 public:
  struct Start {
    std::string program;
    Args args;
    vexa::process::Options options;
    std::string thread;  // the caller's thread name
  };
  explicit RecordingRunner(vexa::process::Runner& inner) : inner_(inner) {}
  vexa::Result<std::unique_ptr<vexa::process::Child>> spawn(
      std::string_view program, std::span<const std::string> args,
      const vexa::process::Options& options) override {
    record(program, args, options);
    return inner_.spawn(program, args, options);
  }
  vexa::Result<vexa::process::Output> run(std::string_view program,
                                          std::span<const std::string> args,
                                          const vexa::process::Options& options) override {
    record(program, args, options);
    return inner_.run(program, args, options);
  }
  [[nodiscard]] std::vector<Start> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  [[nodiscard]] std::size_t count(std::string_view program) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        starts_.begin(), starts_.end(), [&](const Start& s) { return s.program == program; }));
  }

 private:
  void record(std::string_view program, std::span<const std::string> args,
              const vexa::process::Options& options) {
    std::lock_guard lock(mutex_);
    starts_.push_back(Start{std::string(program), Args(args.begin(), args.end()), options,
                            vexa::current_thread_name()});
  }
  vexa::process::Runner& inner_;
  mutable std::mutex mutex_;
  std::vector<Start> starts_;
};

// Names the test, so that a folder left behind says whose it was.
inline std::string scratch_prefix() {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '.');
  return fmt::format("vexaro-pcvr-{}", name);
}

inline void write(const fs::path& file, std::string_view text) {
  ASSERT_TRUE(vexa::write_file_atomic(file, text).has_value()) << file;
}

inline std::string digest_of(std::string_view bytes) {
  unsigned char digest[32];
  EXPECT_EQ(gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest), 0);
  std::string hex;
  for (const unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

// One entry of an archive made in a test: a file, or a link to `link`.
struct ArchiveEntry {
  std::string name;
  std::string content;
  std::optional<std::string> link;
};

// The names in a folder, sorted.
inline std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Waits for a condition that other threads or processes bring about; false when it still does
// not hold after `limit`, a bound far above the time it needs.
template <class Condition>
bool eventually(Condition holds, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The names of this test program's child processes, ended but unreaped ones included.
inline std::vector<std::string> child_processes() {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const auto stat = vexa::read_file(it->path() / "stat");
    if (!stat) continue;
    // "pid (name) state ppid ...": the name may hold blanks and brackets.
    const auto open = stat->find('(');
    const auto close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 1));
    std::string state;
    long parent = 0;
    if (rest >> state >> parent && parent == ::getpid())
      names.push_back(stat->substr(open + 1, close - open - 1));
  }
  return names;
}


class PcvrFixture : public ::testing::Test {
 public:
  PcvrFixture()
      : root_(scratch_.path()),
        table_(root_ / "machine"),
        programs_(table_, real_),
        recording_(programs_),
        elevation_(calls_, table_) {
    // curl must reach the loopback servers directly, never through a proxy of the environment.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                             "all_proxy", "ALL_PROXY"})
      ::unsetenv(name);
    fs::create_directories(root_ / "local");
    fs::create_directories(root_ / "temp");
    // As a release build has them, with a digest no test archive matches, and addresses on
    // loopback where nothing listens, so that no test reaches out of this machine.
    for (StreamerRelease* release : {&releases_.android, &releases_.ios}) {
      release->sha256 = std::string(64, 'f');
      release->url = fmt::format("http://127.0.0.1:{}/x.zip", dead_port());
    }
    app_.manage(std::make_shared<State>());
    app_.manage(std::make_shared<settings::Store>(settings::Settings{},
                                                  root_ / "roaming" / "workspace.json"));
  }

  Machine machine() {
    Machine m;
    m.programs = &recording_;
    m.clock = clock_;
    m.local_app_data = [this]() -> std::optional<fs::path> {
      if (!local_set_) return std::nullopt;
      return root_ / "local";
    };
    m.temp_dir = [this] { return root_ / "temp"; };
    m.run_elevated = [this](const fs::path& file, std::string_view parameters) {
      elevated_texts_.push_back(vexa::read_file(file).value_or("<unreadable>"));
      if (elevate_outcome_) return *elevate_outcome_;
      return vexa_os::windows::elevation::run_elevated(elevation_, file, parameters);
    };
    m.releases = releases_;
    m.limits = limits_;
    m.unpack = unpack_;
    return m;
  }
  Pcvr& pcvr() {
    if (!pcvr_) pcvr_ = std::make_unique<Pcvr>(app_, machine());
    return *pcvr_;
  }

  fs::path local() const { return root_ / "local"; }
  fs::path alvr() const { return root_ / "local" / "app.vexaro.desktop" / "ALVR"; }
  fs::path ios_dir() const { return alvr() / "20.14.1"; }
  fs::path android_dir() const { return alvr() / "21.0.0-dev14-nightly.2026.10.17"; }

  // A streamer already in place for a platform, with its settings file.
  void install_streamer_files(const fs::path& dir, std::string_view session) {
    write(dir / "ALVR Dashboard.exe", "");
    write(dir / "session.json", session);
  }
  void set_phone_setting(std::optional<std::string> phone) {
    (void)app_.state<settings::Store>().change(
        [&](settings::Settings& s) { s.pcvr_phone = std::move(phone); });
  }
  std::vector<std::string> granted() {
    return app_.state<settings::Store>().snapshot().pcvr_granted;
  }
  // The "vexa://pcvr" and "vexa://settings" events in order, as "pcvr <json>" / "settings".
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : app_.events()) {
      if (e.name == events::kPcvr) out.push_back("pcvr " + e.payload);
      if (e.name == events::kSettings) out.push_back("settings");
    }
    return out;
  }
  std::vector<std::string> pcvr_payloads() const {
    std::vector<std::string> out;
    for (const auto& e : app_.events_named(events::kPcvr)) out.push_back(e.payload);
    return out;
  }
  std::optional<PcvrStatus> stored_status() {
    std::lock_guard lock(app_.state<State>().mutex);
    return app_.state<State>().inner.status;
  }

  // A SteamVR folder with its server, named in the OpenVR paths file.
  fs::path install_steamvr(std::string folder = "SteamVR") {
    const fs::path steamvr = root_ / "steam" / folder;
    write(steamvr / "bin" / "win64" / "vrserver.exe", "");
    vexa::json::Json paths{{"config", {"C:\\steam\\config"}},
                           {"external_drivers", nullptr},
                           {"runtime", {steamvr.string()}},
                           {"version", 1}};
    write(paths_file(), vexa::json::pretty(paths));
    return steamvr;
  }
  fs::path paths_file() const { return local() / "openvr" / "openvrpaths.vrpath"; }

  // A zip that bsdtar makes of the entries, laid out in a fresh folder; links stay links.
  std::string make_zip(const std::vector<ArchiveEntry>& entries) {
    const fs::path tree = root_ / "tree";
    fs::remove_all(tree);
    fs::create_directories(tree);
    const fs::path zip = root_ / "made.zip";
    fs::remove(zip);
    Args args{"--format", "zip", "-cf", zip.string(), "-C", tree.string()};
    for (const ArchiveEntry& entry : entries) {
      fs::create_directories((tree / entry.name).parent_path());
      if (entry.link) {
        fs::create_symlink(*entry.link, tree / entry.name);
      } else {
        // A plain write: the archive's input needs no flush to disk.
        std::ofstream(tree / entry.name, std::ios::binary) << entry.content;
      }
      args.push_back(entry.name);
    }
    auto made = real_.run("bsdtar", args, {});
    EXPECT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error());
    return vexa::read_file(zip).value();
  }
  // The iPhone release's archive where an earlier download left it, verified.
  void place_verified_archive(const std::string& archive) {
    write(alvr() / "20.14.1.zip", archive);
    releases_.ios.sha256 = digest_of(archive);
  }

  // First, so that it goes last, after every thread that writes in it.
  vexa::testing::TempDir scratch_{scratch_prefix()};
  fs::path root_;
  webshell::FakeApp app_;
  vexa::log::CaptureSink logs_;
  vexa::ManualClock manual_clock_;
  vexa::Clock* clock_ = &manual_clock_;
  vexa_os::emulated::ProcessTable table_;
  vexa::process::PosixRunner real_;
  vexa_os::emulated::WindowsPrograms programs_;
  RecordingRunner recording_;
  vexa_os::emulated::CallLog calls_;
  vexa_os::emulated::Elevation elevation_;
  std::vector<std::string> elevated_texts_;
  std::optional<vexa_os::windows::elevation::ElevationOutcome> elevate_outcome_;
  bool local_set_ = true;
  Releases releases_ = product_releases();
  DownloadLimits limits_;
  UnpackLimits unpack_;
  std::unique_ptr<Pcvr> pcvr_;
};

}  // namespace vexaro::pcvr::testing
