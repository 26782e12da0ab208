/*
 * Makes the PC ready to stream for one phone platform on the setup thread. start_setup sets
 * setup_running under the state's lock and starts the thread. run_setup runs the steps, clears the
 * flag, then turns the outcome into a status. The steps locate SteamVR through openvrpaths.vrpath,
 * install the streamer if its dashboard is missing, and seed session.json. They then add the
 * firewall rules in one elevated batch, register the streamer as an external driver (stopping
 * SteamVR first and keeping a backup), and start SteamVR. The stop token is checked between the
 * long steps.
 */
#include "pcvr/setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "pcvr/install.h"
#include "pcvr/probe.h"
#include "settings/settings.h"
#include "tarnu/streamer.h"
#include "vexa/base/atomic_file.h"
#include "vexa/base/log.h"

namespace vexaro::pcvr {
namespace {

namespace fs = std::filesystem;
namespace elevation = vexa_os::windows::elevation;

// How a run ends: ready, no SteamVR (no reason), failed with a reason, or cut short because the
// program quits.
struct Done {};
struct NoSteamVrFound {};
struct Stopped {};
using Outcome = std::variant<Done, NoSteamVrFound, FailReason, Stopped>;

std::string ascii_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return text;
}

// Writes a new file that nobody else has opened; false when it exists or cannot be written.
bool write_new_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL fails when the file exists and O_NOFOLLOW refuses a link as the last component. Mode
  // 0600 leaves the file to its owner alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // EINTR is retried. Any other failure, or a zero-byte write, ends the loop with done short of
    // the size, so the function returns false.
    if (n <= 0 && errno != EINTR) break;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  // close is checked too, since a write error can first show up there.
  return ::close(fd) == 0 && done == bytes.size();
}

// Adds the two firewall rules with one elevated run, unless they exist.
std::optional<FailReason> allow_through_firewall(Pcvr& pcvr, std::string_view steamvr) {
  // "show rule" exiting with 0 means a rule of that name exists, and then no elevation is asked
  // for at all.
  const std::vector<std::string> show{"advfirewall", "firewall", "show", "rule",
                                      fmt::format("name={}", kRuleName)};
  if (auto shown = pcvr.machine().programs->run("netsh", show, {}); shown && shown->exit_code == 0)
    return std::nullopt;
  // The folder comes from a file any program of the user can write, and the batch runs with
  // administrator rights: a folder the batch language would expand never reaches it.
  if (!safe_in_batch(steamvr)) {
    vexa::log::warn(kLogImp, "pc vr: firewall: carpeta de SteamVR no admitida: {}", steamvr);
    // The folder is rejected before any file is written or any prompt shown.
    return FailReason::Firewall;
  }
  // A fresh folder of this user alone, so the batch cannot be swapped before the elevated run.
  auto folder = vexa::create_private_dir(pcvr.machine().temp_dir(), "vexaro-");
  if (!folder) return FailReason::Firewall;
  const fs::path batch = *folder / kBatchName;
  std::error_code ec;
  if (!write_new_file(batch, firewall_batch(steamvr))) {
    fs::remove_all(*folder, ec);
    return FailReason::Firewall;
  }
  const elevation::ElevationOutcome outcome = pcvr.machine().run_elevated(batch, "");
  // The private folder is removed whatever the elevated run's outcome.
  fs::remove_all(*folder, ec);
  // Only an exit code of 0 counts as success. A declined prompt has its own reason, and every
  // other outcome is logged and reported as Firewall.
  if (const auto* exited = std::get_if<elevation::Exited>(&outcome); exited && exited->code == 0)
    return std::nullopt;
  if (std::holds_alternative<elevation::Declined>(outcome)) return FailReason::Declined;
  vexa::log::warn(kLogImp, "pc vr: firewall {}", elevation::debug_text(outcome));
  return FailReason::Firewall;
}

Outcome setup_steps(Pcvr& pcvr, PhoneOs phone) {
  // Each missing piece (LOCALAPPDATA, the vrpath file, its runtime path, vrserver.exe) means no
  // SteamVR, which is not treated as a failure.
  const auto local = pcvr.machine().local_app_data();
  if (!local) return NoSteamVrFound{};
  const fs::path paths_file = *local / "openvr" / "openvrpaths.vrpath";
  const auto paths_text = vexa::read_file(paths_file);
  if (!paths_text) return NoSteamVrFound{};
  const auto steamvr = tarnu::streamer::read_runtime_path(*paths_text);
  std::error_code ec;
  if (!steamvr || !fs::exists(fs::path(*steamvr) / "bin" / "win64" / "vrserver.exe", ec))
    return NoSteamVrFound{};

  const auto target = streamer_dir(pcvr, phone);
  if (!target) return FailReason::Extract;
  const std::stop_token stop = pcvr.stop_token();
  // The stop token is checked before the install's result, so a download cut short by quitting
  // ends as Stopped rather than as a failure.
  if (!has_dashboard(*target)) {
    const auto failed = install_streamer(pcvr, phone, *target);
    if (stop.stop_requested()) return Stopped{};
    if (failed) return *failed;
  }
  // session.json is seeded only when absent; a failed write is ignored.
  if (!fs::exists(*target / "session.json", ec))
    (void)vexa::write_file_atomic(*target / "session.json", kFirstSession);
  set_status(pcvr, Starting{phone});

  // No administrator prompt and no SteamVR restart once the program quits.
  if (stop.stop_requested()) return Stopped{};
  if (const auto failed = allow_through_firewall(pcvr, *steamvr)) return *failed;
  if (stop.stop_requested()) return Stopped{};

  // Read again: SteamVR may have changed the file while the streamer downloaded.
  const std::string current = vexa::read_file(paths_file).value_or(*paths_text);
  // A file is written only when registration yields new text. vrserver is stopped first, and the
  // previous file is copied to a backup that replaces any older one; a failed copy is ignored.
  if (const auto registered = tarnu::streamer::register_external_driver(current, target->string())) {
    if (steamvr_server_running(pcvr)) stop_steamvr(pcvr);
    fs::path backup = paths_file;
    backup += kPathsBackupExtension;
    fs::copy_file(paths_file, backup, fs::copy_options::overwrite_existing, ec);
    if (!vexa::write_file_atomic(paths_file, *registered)) return FailReason::SteamVr;
  }
  // Covers both a SteamVR stopped above for the registration and one that never ran.
  if (!steamvr_server_running(pcvr)) launch_steamvr(pcvr);
  vexa::log::info(kLogImp, "pc vr: ALVR {} listo en {}", pcvr.machine().releases.of(phone).version,
                  target->string());
  return Done{};
}

}  // namespace

std::string firewall_rule_command(std::string_view steamvr, std::string_view arch) {
  // The separator avoids doubling: "C:\SteamVR" gives "C:\SteamVR\bin\win64\vrserver.exe", and
  // "C:\SteamVR\" gives the same path.
  const std::string_view separator =
      steamvr.ends_with('\\') || steamvr.ends_with('/') ? "" : "\\";
  return fmt::format(
      "netsh advfirewall firewall add rule name=\"{}\" dir=in program=\"{}{}bin\\{}\\vrserver.exe\" "
      "action=allow",
      kRuleName, steamvr, separator, arch);
}

std::string firewall_batch(std::string_view steamvr) {
  // One rule for each of win64 and win32, with CRLF line ends for the batch.
  return fmt::format("@echo off\r\n{}\r\n{}\r\n", firewall_rule_command(steamvr, "win64"),
                     firewall_rule_command(steamvr, "win32"));
}

bool safe_in_batch(std::string_view steamvr) {
  // Rejects an empty folder, control bytes, DEL and the batch metacharacters; bytes of 0x80 and
  // above pass.
  return !steamvr.empty() && std::none_of(steamvr.begin(), steamvr.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F ||
           std::string_view("%\"^!&<>|").find(c) != std::string_view::npos;
  });
}

void start_setup(Pcvr& pcvr, PhoneOs phone) {
  // None falls back to the chosen phone; when that is None too, nothing starts.
  if (phone == PhoneOs::None) phone = chosen_phone(pcvr);
  if (phone == PhoneOs::None) return;
  {
    std::lock_guard lock(pcvr.state().mutex);
    // The check and the set share one lock, so two requests cannot start two runs.
    if (pcvr.state().inner.setup_running) return;
    pcvr.state().inner.setup_running = true;
    pcvr.state().changed();
  }
  // The body holds pcvr by reference, which relies on stop joining the setup thread before Pcvr
  // goes.
  if (!pcvr.start_setup_thread([&pcvr, phone] { run_setup(pcvr, phone); })) {
    // Never started: a later request must be able to try again.
    std::lock_guard lock(pcvr.state().mutex);
    pcvr.state().inner.setup_running = false;
    pcvr.state().changed();
  }
}

void run_setup(Pcvr& pcvr, PhoneOs phone) {
  const Outcome outcome = setup_steps(pcvr, phone);
  {
    std::lock_guard lock(pcvr.state().mutex);
    // The flag is cleared before the status is set, so a request that reacts to Failed or
    // NoSteamVr can start a new run.
    pcvr.state().inner.setup_running = false;
    pcvr.state().changed();
  }
  if (const auto* reason = std::get_if<FailReason>(&outcome)) {
    vexa::log::warn(kLog, "pc vr: {}", reason_text(*reason));
    set_status(pcvr, Failed{phone, *reason});
    return;
  }
  if (std::holds_alternative<NoSteamVrFound>(outcome)) {
    set_status(pcvr, NoSteamVr{});
    return;
  }
  // A stopped run changes neither the status nor the settings.
  if (std::holds_alternative<Stopped>(outcome)) return;
  auto& store = pcvr.app().state<settings::Store>();
  // The platform is saved to the settings only after a run that succeeded.
  const settings::Settings copy = store.change(
      [&](settings::Settings& s) { s.pcvr_phone = std::string(phone_text(phone)); });
  (void)settings::emit_settings(pcvr.app(), copy);
  const StreamerProbe probe =
      probe_streamer(pcvr, phone, steamvr_launch_requested(pcvr), std::nullopt);
  set_status(pcvr,
             Ready{phone, pcvr.machine().releases.of(phone).version, probe.steamvr, false});
}

void stop_steamvr(Pcvr& pcvr) {
  // vrmonitor.exe is ended before vrserver.exe, both forced. Results are ignored, so an image that
  // is not running does no harm.
  for (const char* image : {"vrmonitor.exe", "vrserver.exe"}) {
    const std::vector<std::string> args{"/F", "/IM", image};
    (void)pcvr.machine().programs->run("taskkill.exe", args, {});
  }
}

bool steamvr_server_running(Pcvr& pcvr) {
  const std::vector<std::string> args{"/FI", "IMAGENAME eq vrserver.exe", "/NH"};
  const auto listed = pcvr.machine().programs->run("tasklist", args, {});
  // The filter keeps only vrserver.exe rows, so the name anywhere in the lower-cased output means
  // it runs. A failed run counts as not running.
  return listed && ascii_lower(listed->out).find("vrserver.exe") != std::string::npos;
}

}  // namespace vexaro::pcvr
