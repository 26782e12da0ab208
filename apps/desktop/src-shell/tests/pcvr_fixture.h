/*
 * Test support for PC VR. A fixture puts the program's local, temp and roaming folders under a
 * per-test temporary folder, builds a `Machine` from a recording runner, clock, elevation and
 * release data, and lazily makes one `Pcvr` over it. Loopback servers stand in for the release
 * download and the streamer's web server. Program starts go through `RecordingRunner` and then the
 * emulated Windows programs, which use the process table and a real POSIX runner. Each server
 * answers on its own thread, one connection at a time.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "events.h"
#include "pcvr.h"
#include "settings.h"
#include "states.h"
#include "vexa/base/atomic_file.h"
#include "vexa/base/clock.h"
#include "vexa/base/json.h"
#include "vexa/base/log.h"
#include "vexa/base/process.h"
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

// A TCP server on 127.0.0.1 at a port of the system's choosing. Each connection is handed to
// `serve` on the server's thread, one at a time.
class LoopbackServer {
 public:
  using Serve = std::function<void(int fd, const std::atomic<bool>& stopping)>;
  // Binding port 0 lets the system pick a free port, which getsockname then reads back. A failure
  // only records a test failure; construction goes on.
  explicit LoopbackServer(Serve serve) : serve_(std::move(serve)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "no loopback server";
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // The flag is set and the listener shut down before the join, so the loop leaves within one 50
  // ms poll. A `serve` still running must watch `stopping` itself.
  ~LoopbackServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  // A 50 ms poll instead of a blocking accept lets the stop flag be seen promptly. Each accepted
  // socket is closed once `serve` returns.
  void loop() {
    while (!stopping_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve_(fd, stopping_);
      ::close(fd);
    }
  }

  Serve serve_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

// Reads an HTTP request (headers and a Content-Length body); empty when the peer sent nothing.
inline std::string read_request(int fd) {
  std::string got;
  char buffer[4096];
  while (true) {
    pollfd waiting{fd, POLLIN, 0};
    // Gives up after 5 s of silence and returns what has arrived so far.
    if (::poll(&waiting, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
    const auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    std::size_t body = 0;
    // The body length comes from a "Content-Length: " header, whose 16 characters are skipped;
    // without one, the request ends at the headers. For example, headers ending at offset 100 with
    // Content-Length: 20 need 124 bytes.
    if (const auto at = got.find("Content-Length: "); at != std::string::npos)
      body = std::stoul(got.substr(at + 16));
    if (got.size() >= end + 4 + body) break;
  }
  return got;
}

// MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE; the result is ignored.
inline void send_text(int fd, std::string_view bytes) {
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// The host of the streamer releases: serves one archive at "/x.zip" in paced pieces.
class ReleaseServer {
 public:
  // Serve sends the whole archive, NotFound answers 404 with no body, and Stall sends half the
  // archive and then holds the connection.
  enum class Mode { Serve, NotFound, Stall };
  ReleaseServer(std::string archive, Mode mode)
      : archive_(std::move(archive)),
        mode_(mode),
        server_([this](int fd, const std::atomic<bool>& stopping) { serve(fd, stopping); }) {}
  [[nodiscard]] std::string url() const {
    return fmt::format("http://127.0.0.1:{}/x.zip", server_.port());
  }

 private:
  void serve(int fd, const std::atomic<bool>& stopping) {
    (void)read_request(fd);
    if (mode_ == Mode::NotFound) {
      send_text(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    send_text(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n"
                              "Content-Length: {}\r\nConnection: close\r\n\r\n",
                              archive_.size()));
    if (mode_ == Mode::Stall) {
      send_text(fd, std::string_view(archive_).substr(0, archive_.size() / 2));
      // Holds the connection, sending nothing more, until the client gives up.
      while (!stopping) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 50) > 0) {
          char byte;
          // A read of zero or less means the client closed, which ends the stall.
          if (::recv(fd, &byte, 1, 0) <= 0) return;
        }
      }
      return;
    }
    // Four pieces, 150 ms apart: the download outlives the first looks at curl.exe.
    const std::size_t piece = archive_.size() / 4 + 1;
    // A piece is size/4 + 1 bytes, so a 10-byte archive goes out as 3, 3, 3 and 1 bytes, with a
    // sleep after each piece, the last included.
    for (std::size_t at = 0; at < archive_.size(); at += piece) {
      send_text(fd, std::string_view(archive_).substr(at, piece));
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  }

  std::string archive_;
  Mode mode_;
  // Declared last, so it is destroyed first: its thread is joined before `archive_` and `mode_`,
  // which `serve` reads, go away.
  LoopbackServer server_;
};

// The streamer's web server: records each request and answers the scripted reply in pieces.
class StreamerServer {
 public:
  // The default reply is a bare 204. A nonzero `piece` sends the reply in chunks of that size, 5
  // ms apart; zero sends it whole.
  explicit StreamerServer(std::string reply = "HTTP/1.1 204 No Content\r\n\r\n",
                          std::size_t piece = 0)
      : reply_(std::move(reply)),
        piece_(piece),
        server_([this](int fd, const std::atomic<bool>&) { serve(fd); }) {}
  [[nodiscard]] std::uint16_t port() const { return server_.port(); }
  // Requests with bytes; the probe's bare connections are not requests.
  [[nodiscard]] std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(int fd) {
    std::string request = read_request(fd);
    // A connection that closes or times out with no bytes gets no reply and is not recorded.
    if (request.empty()) return;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    const std::size_t piece = piece_ ? piece_ : reply_.size();
    for (std::size_t at = 0; at < reply_.size(); at += piece) {
      send_text(fd, std::string_view(reply_).substr(at, piece));
      if (piece_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string reply_;
  std::size_t piece_;
  // Guards `requests_`, which the server thread appends to while the test reads it.
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  // Declared last, so its thread is joined before the reply and the request list that `serve`
  // touches are destroyed.
  LoopbackServer server_;
};

// A loopback port where nothing listens.
inline std::uint16_t dead_port() {
  std::uint16_t port = 0;
  {
    // The server is gone once this block ends, leaving a port the system handed out with nothing
    // listening.
    StreamerServer gone;
    port = gone.port();
  }
  return port;
}

// Records every program start and passes it on.
class RecordingRunner final : public vexa::process::Runner {
 public:
  struct Start {
    std::string program;
    Args args;
    vexa::process::Options options;
    std::string thread;  // the caller's thread name
  };
  // `inner` must outlive this runner; each start is recorded before being forwarded.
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
  // Appends under the mutex because starts may come from threads other than the test's, as the
  // recorded thread name shows.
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

inline std::string test_name() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// A failed ASSERT_TRUE here returns only from this helper; the calling test goes on.
inline void write(const fs::path& file, std::string_view text) {
  ASSERT_TRUE(vexa::write_file_atomic(file, text).has_value()) << file;
}


class PcvrFixture : public ::testing::Test {
 public:
  // `table_`'s initializer uses the comma operator to wipe the test's folder first. This works
  // because members are built in declaration order and `root_` comes before `table_`. Leftovers
  // from an earlier run of the same test are gone before the machine folder is made.
  PcvrFixture()
      : root_(fs::path(::testing::TempDir()) / "pcvr" / test_name()),
        table_((fs::remove_all(root_), root_ / "machine")),
        programs_(table_, real_),
        recording_(programs_),
        elevation_(calls_, table_) {
    fs::create_directories(root_ / "local");
    fs::create_directories(root_ / "temp");
    // Registers the shared `State` and a settings store saving to roaming/workspace.json; the
    // module and helpers reach both through `app_.state<>()`.
    app_.manage(std::make_shared<State>());
    app_.manage(std::make_shared<settings::Store>(settings::Settings{},
                                                  root_ / "roaming" / "workspace.json"));
  }

  // Each call builds a fresh `Machine`. The lambdas read `local_set_` and the elevation fields
  // when called, while the clock pointer, releases and limits are copied now.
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
      // Keeps the script text handed to elevation, then returns `elevate_outcome_` if a test set
      // one, otherwise runs the script on the emulated elevation.
      elevated_texts_.push_back(vexa::read_file(file).value_or("<unreadable>"));
      if (elevate_outcome_) return *elevate_outcome_;
      return vexa_os::windows::elevation::run_elevated(elevation_, file, parameters);
    };
    m.releases = releases_;
    m.limits = limits_;
    return m;
  }
  Pcvr& pcvr() {
    // Built once, with the machine as it is at the first call; changes to `clock_`, `releases_` or
    // `limits_` after that don't reach it.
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
    // Writes an empty vrserver.exe under root/steam/<folder>/bin/win64 and an openvrpaths.vrpath
    // under local/openvr whose runtime lists that folder.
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
  // Cleared, it makes `local_app_data` report no folder.
  bool local_set_ = true;
  Releases releases_ = product_releases();
  DownloadLimits limits_;
  std::unique_ptr<Pcvr> pcvr_;
};

}  // namespace vexaro::pcvr::testing
