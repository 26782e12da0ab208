/*
 * Runs the PC VR watcher: every 2 s watch_pass copies the shared state under its mutex, probes the
 * streamer and SteamVR for the installed phone platform, and brings the status, the granted
 * clients in settings and SteamVR itself in line with what it saw. restart_check keeps a baseline
 * in WatchMemory between passes to notice a restart request. When a pass can only skip, it returns
 * the state's revision and watch_pcvr sleeps on the state's condition variable until that revision
 * moves. Trusted clients are recorded in settings as they appear and revoked from both streamers'
 * session.json once SteamVR is off.
 */
#include "pcvr/watch.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pcvr/install.h"
#include "pcvr/setup.h"
#include "settings/settings.h"
#include "tarnu/streamer.h"
#include "vexa/base/atomic_file.h"
#include "vexa/base/log.h"

namespace vexaro::pcvr {
namespace {

namespace fs = std::filesystem;

constexpr auto kWatchPeriod = std::chrono::seconds(2);

// With no status yet, or Unsupported, Idle or Ready, the watcher may act; any other status leaves
// the state to whatever set it.
bool watcher_may_act(const std::optional<PcvrStatus>& status) {
  if (!status) return true;
  return std::holds_alternative<Unsupported>(*status) || std::holds_alternative<Idle>(*status) ||
         std::holds_alternative<Ready>(*status);
}

void record_trusted(Pcvr& pcvr, const std::string& name) {
  auto& store = pcvr.app().state<settings::Store>();
  // The name is added once, so a repeated trust leaves no duplicate; the copy returned is what the
  // page is sent.
  const settings::Settings copy = store.change([&](settings::Settings& s) {
    if (std::find(s.pcvr_granted.begin(), s.pcvr_granted.end(), name) == s.pcvr_granted.end())
      s.pcvr_granted.push_back(name);
  });
  (void)settings::emit_settings(pcvr.app(), copy);
}

// Removes the granted clients from both streamers; false when a write failed and the list must
// be kept. A platform whose file cannot be read never holds up the other one.
bool revoke_everywhere(Pcvr& pcvr, const std::vector<std::string>& granted) {
  for (const PhoneOs phone : {PhoneOs::Android, PhoneOs::Ios}) {
    const auto dir = streamer_dir(pcvr, phone);
    // A platform with no folder, unreadable file or nothing to revoke is skipped without failing
    // the whole call.
    if (!dir) continue;
    const fs::path file = *dir / "session.json";
    const auto text = vexa::read_file(file);
    if (!text) continue;
    const auto revoked = tarnu::streamer::revoke_clients(*text, granted);
    if (!revoked) continue;
    // A failed write returns at once, so the granted list is kept and a later pass tries again.
    if (!vexa::write_file_atomic(file, *revoked)) return false;
    vexa::log::info(kLogImp, "pc vr: ALVR {} ya no acepta {}",
                    pcvr.machine().releases.of(phone).version, granted);
  }
  return true;
}

}  // namespace

// Opening changes nothing. Off drops the baseline and reports closing only if the last pass saw
// SteamVR on. On with pid 40 and hash A sets the baseline; a later pid 40 with hash B asks a
// restart and clears it, while pid 41 with hash B only takes a new baseline.
RestartCheck restart_check(WatchMemory& memory, const StreamerProbe& probe) {
  switch (probe.steamvr) {
    case SteamVr::Opening: return {};
    case SteamVr::Off:
      memory.baseline.reset();
      return {memory.was_on, false};
    case SteamVr::On: break;
  }
  if (!probe.restart_hash || !probe.vrserver_found) return {};
  const RestartBaseline seen{*probe.restart_hash, probe.vrserver_pid};
  if (!memory.baseline || memory.baseline->pid != seen.pid) {
    memory.baseline = seen;
    return {};
  }
  if (memory.baseline->hash == seen.hash) return {};
  memory.baseline.reset();
  return {false, true};
}

std::optional<std::uint64_t> watch_pass(Pcvr& pcvr, WatchMemory& memory) {
  std::optional<PcvrStatus> status;
  bool setup_running = false;
  std::optional<std::string> pending;
  std::uint64_t revision = 0;
  {
    // Everything needed is copied under the lock so the probe and file work below run without it.
    std::lock_guard lock(pcvr.state().mutex);
    status = pcvr.state().inner.status;
    setup_running = pcvr.state().inner.setup_running;
    pending = pcvr.state().inner.pending_trust;
    revision = pcvr.state().inner.revision;
  }
  // Returning the revision lets watch_pcvr sleep until setup or status changes.
  if (setup_running || !watcher_may_act(status)) return revision;
  const PhoneOs phone = installed_phone(pcvr);
  if (phone == PhoneOs::None) {
    // Only a setup chooses the platform, and it sets the status once it has.
    if (phone_from_setting(settings::settings_snapshot(pcvr.app()).pcvr_phone) == PhoneOs::None)
      return revision;
    // A chosen platform not yet installed is looked at again next pass.
    return std::nullopt;
  }
  const StreamerProbe probe = probe_streamer(pcvr, phone, steamvr_launch_requested(pcvr), pending);

  const RestartCheck check = restart_check(memory, probe);
  if (check.restart) {
    // A name this very probe trusted is recorded first, or it could never be revoked.
    if (probe.trusted) record_trusted(pcvr, *probe.trusted);
    vexa::log::info(kLog, "pc vr: ALVR pidió reiniciar SteamVR");
    stop_steamvr(pcvr);
    launch_steamvr(pcvr);
    // Marking SteamVR on makes a later Off count as a closing.
    memory.was_on = true;
    return std::nullopt;
  }
  {
    std::lock_guard lock(pcvr.state().mutex);
    auto& inner = pcvr.state().inner;
    memory.was_on = probe.steamvr == SteamVr::On;
    if (probe.steamvr_seen) inner.steamvr_launch_requested = false;
    // The pending name is cleared only if no newer request replaced it during the probe.
    if ((check.closing || probe.already_trusted) && inner.pending_trust == pending)
      inner.pending_trust.reset();
  }
  if (probe.trusted) record_trusted(pcvr, *probe.trusted);

  const auto granted = pcvr.app().state<settings::Store>().snapshot().pcvr_granted;
  // Clients are revoked only with SteamVR off and its server gone, and the list is cleared only
  // after both streamers' files were written.
  if (probe.steamvr == SteamVr::Off && !granted.empty() && !steamvr_server_running(pcvr) &&
      revoke_everywhere(pcvr, granted)) {
    const settings::Settings copy = pcvr.app().state<settings::Store>().change(
        [](settings::Settings& s) { s.pcvr_granted.clear(); });
    (void)settings::emit_settings(pcvr.app(), copy);
  }

  const PcvrStatus ready = Ready{phone, pcvr.machine().releases.of(phone).version, probe.steamvr,
                                 probe.playing};
  // The status is set only when it differs, so steady passes send nothing.
  if (status != ready) set_status(pcvr, ready);
  return std::nullopt;
}

void watch_pcvr(Pcvr& pcvr, std::stop_token stop) {
  vexa::Clock& clock = *pcvr.machine().clock;
  WatchMemory memory;
  std::chrono::nanoseconds nap = kWatchPeriod;
  // The loop ends when the sleep is cut by `stop`.
  while (clock.sleep_for(nap, stop)) {
    nap = kWatchPeriod;
    const auto quiet = watch_pass(pcvr, memory);
    if (!quiet) continue;
    // Waking every 2 s only to skip is most of an idle program's work.
    const vexa::Instant from = clock.now();
    {
      std::unique_lock lock(pcvr.state().mutex);
      // The wait returns false when `stop` is requested before the revision moves, which ends the
      // watcher.
      if (!pcvr.state().watcher.wait(lock, stop,
                                     [&] { return pcvr.state().inner.revision != *quiet; }))
        return;
    }
    // Keeps the 2 s grid from the wait's start: after a 5.3 s wait, 5.3 % 2 = 1.3 and the next nap
    // is 0.7 s.
    nap = kWatchPeriod - (clock.now() - from) % kWatchPeriod;
  }
}

}  // namespace vexaro::pcvr
