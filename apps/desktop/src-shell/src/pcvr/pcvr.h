#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/states.h"
#include "vexa/base/clock.h"
#include "vexa/base/json.h"
#include "vexa/base/process.h"
#include "vexa/base/result.h"
#include "vexa/base/thread.h"
#include "vexa_os/windows/elevation.h"
#include "webshell/app.h"

// PC VR: the streamer for the phone's platform, SteamVR, and the status the page shows.
namespace vexaro::pcvr {

inline constexpr std::string_view kLog = "vexa_app_lib::pcvr";
inline constexpr std::string_view kLogImp = "vexa_app_lib::pcvr::imp";
inline constexpr std::string_view kDashboardExe = "ALVR Dashboard.exe";

// One streamer release, fixed in the program.
struct StreamerRelease {
  std::string version;
  std::string url;
  std::string sha256;  // 64 lower-case hexadecimal characters; empty when the build has none
  std::uint64_t size = 0;
};

struct Releases {
  StreamerRelease android;
  StreamerRelease ios;
  [[nodiscard]] const StreamerRelease& of(PhoneOs phone) const {
    return phone == PhoneOs::Android ? android : ios;
  }
};
// The releases the product installs.
[[nodiscard]] Releases product_releases();

// Bounds of the archive download, so that a stalled server can never hold the setup.
struct DownloadLimits {
  std::chrono::seconds connect{30};
  std::chrono::seconds whole{3600};  // one attempt and all retries together
  std::chrono::seconds stall{60};    // no byte for this long ends an attempt
  // The poll loop's own bound, for a curl.exe that never ends.
  std::chrono::seconds give_up{3900};
  int failed_looks = 5;  // consecutive failed looks at curl.exe that end the download
};

// Bounds of an unpack, far above the real releases (archives of 80 to 110 MB), so that an
// archive that never ends cannot fill the disk.
struct UnpackLimits {
  std::uint64_t bytes = std::uint64_t{1} << 30;  // sizes of all unpacked files together
  std::uint64_t entries = 10000;                 // files, folders and links
  std::chrono::milliseconds look{50};            // how often the unpacked folder is measured
  int failed_looks = 5;  // consecutive failed looks at tar.exe that end the unpack
};

using RunElevated = std::function<vexa_os::windows::elevation::ElevationOutcome(
    const std::filesystem::path& file, std::string_view parameters)>;
using SpawnThread =
    std::function<vexa::Result<std::thread>(std::string name, std::function<void()> body)>;

// What PC VR needs of the PC. The composition root gives the product's; tests give their own.
struct Machine {
  vexa::process::Runner* programs = nullptr;  // borrowed, outlives the module
  vexa::Clock* clock = nullptr;               // borrowed, outlives the module
  std::function<std::optional<std::filesystem::path>()> local_app_data;  // LOCALAPPDATA
  std::function<std::filesystem::path()> temp_dir;                       // GetTempPath
  RunElevated run_elevated;
  Releases releases = product_releases();
  DownloadLimits limits;
  UnpackLimits unpack;
  SpawnThread spawn_thread = vexa::spawn_named;
};

// The PC VR module: one per program, shared by the command thread, the setup thread
// "vexa-pcvr", the watcher "vexa-pcvr-mirar", the request worker and the host's callbacks.
// Thread: any (internally locked). The long-lived `pcvr::State` and the settings `Store` are
// reached through the application handle, which must outlive this object's threads: the program
// calls `stop` before the application's states go, and the destructor stops too.
class Pcvr {
 public:
  Pcvr(webshell::App& app, Machine machine);
  ~Pcvr();
  Pcvr(const Pcvr&) = delete;
  Pcvr& operator=(const Pcvr&) = delete;

  [[nodiscard]] webshell::App& app() const { return app_; }
  [[nodiscard]] const Machine& machine() const { return machine_; }
  [[nodiscard]] State& state() const { return app_.state<State>(); }

  // Starts `body` as the setup thread "vexa-pcvr"; false when it could not start or PC VR has
  // stopped. The new thread first waits for the previous run's, never the caller.
  bool start_setup_thread(std::function<void()> body);
  // Runs `job` on the request worker, off the caller's thread; dropped once PC VR has stopped.
  void post_request(std::function<void()> job);
  // Waits for the setup thread and the queued requests; for tests.
  void join_for_tests();

  // Ends every wait of PC VR at once (a download or unpack kills its program), drops the queued
  // requests and waits for the setup and request threads; nothing starts afterwards. At exit,
  // off the event loop; it must not be called from those threads.
  void stop();
  // Requested by `stop`; the setup's waits end when it is.
  [[nodiscard]] std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  void request_loop(std::stop_token stop);

  webshell::App& app_;
  Machine machine_;
  std::stop_source stop_;

  std::mutex setup_mutex_;
  std::thread setup_thread_;  // the last setup run's; each run joins the one before it

  std::mutex requests_mutex_;
  std::condition_variable_any requests_changed_;
  std::deque<std::function<void()>> requests_;
  bool request_busy_ = false;
  vexa::WorkerHandle request_worker_;
};

// Texts of the values.
[[nodiscard]] std::string_view phone_text(PhoneOs phone);  // "" for none
[[nodiscard]] PhoneOs phone_from_setting(const std::optional<std::string>& text);
[[nodiscard]] std::string_view steamvr_text(SteamVr state);
[[nodiscard]] std::string_view reason_text(FailReason reason);
// The status as the page gets it: "kind" first, then the fields in their fixed order.
[[nodiscard]] vexa::json::Json status_json(const PcvrStatus& status);

// The status and its derivations.
void set_status(Pcvr& pcvr, const PcvrStatus& status);
vexa::Status emit_pcvr(Pcvr& pcvr, const PcvrStatus& status);
[[nodiscard]] PcvrStatus current_status(Pcvr& pcvr);
[[nodiscard]] PhoneOs chosen_phone(Pcvr& pcvr);
[[nodiscard]] PhoneOs installed_phone(Pcvr& pcvr);
[[nodiscard]] bool steamvr_launch_requested(Pcvr& pcvr);
void launch_steamvr(Pcvr& pcvr);
void open_steamvr(Pcvr& pcvr);

// The page commands.
[[nodiscard]] vexa::json::Json pcvr_status(Pcvr& pcvr);
void pcvr_open_dashboard(Pcvr& pcvr);
void pcvr_get_steamvr(Pcvr& pcvr);

// The entry points of the host's events.
void phone_connected(Pcvr& pcvr, PhoneOs phone);
void last_phone_left(Pcvr& pcvr);
// The probe that a known platform needs runs on the request worker, never on the caller's
// thread (the host's single thread).
void pcvr_request(Pcvr& pcvr, std::string_view phone_name, std::string_view address,
                  std::string_view client, PhoneOs phone);

}  // namespace vexaro::pcvr
