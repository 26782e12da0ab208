// The phone host against hostile peers on its network. The host runs alone in a child process over
// an emulated PC; a test phone pairs with it once; then each attack (attack.h, one file each) runs
// in turn while that phone connects and starts a desktop session again and again. Per attack it
// prints the paired phone's handshake time and session start time (median and worst, and the tries
// that failed), whether a new phone pairs (with the fixed code) and how long it takes, the host's
// CPU time over the tries, and the host's memory (RSS and PSS, at the attack's full weight and its
// peak) beside the idle figures.
//
// The attacks on pairing (ask-200, wait-40, prefix-churn, prefix-oneshot, prefix-oneshot-shown)
// each get a host of their own that shows one code at a time, as the app's page does; the paired
// phone pairs and connects from its address before the attack. At the attack's full weight it
// prints the paired phone's 3 tries and 3 new phones' (each a fresh identity from an address of its
// own that asks to pair, waits up to 130 s for its code to go on show, then gives the code); then
// it stops the attack (the attackers go without a word) and a new phone asks again every 5 s until
// it pairs, for at most 400 s; and the host's CPU (over at least 10 s of the attack) and memory.
// On the /64 the new phones are on the attacked /64 too. A table of them all ends the run.
//
// Run it alone on the benchmark cores, inside a network namespace with only loopback in which any
// address of fd00:1::/64 can be taken (stall-64 and the prefix-* attacks need them):
//   unshare --net sh -c 'ip link set lo up && ip -6 route add local fd00:1::/64 dev lo &&
//     sysctl -qw net.ipv6.ip_nonlocal_bind=1 && taskset -c 6,7 build/bench/hostile_bench'
// The attacks on pairing alone take some 5 minutes (up to 7 more for each attack after which a new
// phone is kept out, the bench waiting at most 400 s for it):
//   ... taskset -c 6,7 build/bench/hostile_bench
//         --attacks ask-200,wait-40,prefix-churn,prefix-oneshot,prefix-oneshot-shown
// Ctrl-C (or SIGTERM) stops the attack, the phones and the host at once.
// Options: --attacks NAME,... (default: all) --tries N (10; the attacks on pairing make 3) --rate R
//          (150 Initials/s) --connections N (500) --ceiling-mb M (2048: an attack that takes the host
//          past it adds nothing more, so that an unmended host cannot take the machine down)
// GCC 12 wrongly reports asio's coroutine frame allocation as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "attack.h"
#include "host_process.h"
#include "interrupt.h"
#include "pairing_run.h"
#include "phones.h"
#include "vexa/base/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vexa::testing::TempDir;

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(item);
  return out;
}

// The attacks of attacks(), on one host (the paired phone pairs once); 0, or the exit status.
int run_attacks(const std::vector<const hostile::AttackEntry*>& chosen, const hostile::Options& options,
                std::size_t tries, double ceiling_mb, const std::filesystem::path& self,
                const std::filesystem::path& folder) {
  auto host = hostile::HostProcess::start(self, folder / "host");
  if (!host) {
    std::fprintf(stderr, "the host did not start\n");
    return 1;
  }
  const auto address = *vexa_remote_net::SocketAddress::parse("127.0.0.1", host->port());
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  std::printf("hostile_bench: host pid %d on UDP %u; %zu tries per attack; %d cores\n", host->pid(),
              static_cast<unsigned>(host->port()), tries, CPU_COUNT(&cpus));

  hostile::PairedPhone phone(folder / "phone", address);
  if (const auto first = phone.attempt(); !first.session_ms) {
    std::fprintf(stderr, "the phone could not pair: %s\n", first.failure.c_str());
    return 1;
  }
  hostile::pause_for(1s);
  hostile::MemoryPeak watch(host->pid());
  const auto idle = watch.sample();
  std::printf("idle: host RSS %.1f MiB, PSS %.1f MiB\n", idle.rss, idle.pss);
  {
    hostile::Series baseline;
    for (std::size_t i = 0; i < tries && !hostile::interrupted(); ++i) baseline.add(phone.attempt());
    std::printf("no attack:\n");
    baseline.print(tries);
  }

  for (const auto* entry : chosen) {
    if (hostile::interrupted()) break;
    std::unique_ptr<hostile::Attack> attack;
    try {
      attack = entry->make(options);
      std::printf("%s: %s\n", std::string(entry->name).c_str(), attack->describe().c_str());
      std::fflush(stdout);
      watch.reset();
      const auto before = watch.sample();
      attack->start(address);
      bool ceiling_hit = false;
      const auto give_up = Clock::now() + 120s;
      while (!attack->ready() && Clock::now() < give_up && !hostile::interrupted()) {
        if (watch.sample().rss > ceiling_mb) {
          ceiling_hit = true;
          break;
        }
        hostile::pause_for(100ms);
      }
      if (ceiling_hit) attack->hold_back();
      const auto loaded = watch.sample();
      const double cpu_before = hostile::cpu_seconds_of(host->pid());
      const auto cpu_start = Clock::now();
      hostile::Series series;
      for (std::size_t i = 0; i < tries && !hostile::interrupted(); ++i) {
        series.add(phone.attempt());
        if (!ceiling_hit && watch.sample().rss > ceiling_mb) {
          ceiling_hit = true;
          attack->hold_back();
        }
      }
      // A phone the host has never seen, from an address of its own, pairs under the attack.
      hostile::PairedPhone newcomer(folder / ("new-" + std::string(entry->name)), address);
      const auto fresh = newcomer.attempt();
      const double cpu_used = hostile::cpu_seconds_of(host->pid()) - cpu_before;
      const double cpu_wall = std::chrono::duration<double>(Clock::now() - cpu_start).count();
      const std::string figures = attack->figures();
      attack->stop();
      const auto peak = watch.peak();
      if (ceiling_hit) std::printf("  held back: the host passed the %.0f MiB ceiling\n", ceiling_mb);
      series.print(tries);
      if (fresh.session_ms) {
        std::printf("  new phone: paired and started a session in %.1f ms\n", *fresh.session_ms);
      } else {
        std::printf("  new phone: did not pair (%s)\n", fresh.failure.c_str());
      }
      std::printf("  host CPU %.2f s over %.1f s of tries (%.0f %% of one core)\n", cpu_used, cpu_wall,
                  100 * cpu_used / cpu_wall);
      std::printf(
          "  host RSS %.1f MiB (%+.1f over idle), peak %.1f; PSS %.1f MiB (%+.1f), peak %.1f [before: RSS %.1f]\n",
          loaded.rss, loaded.rss - idle.rss, peak.rss, loaded.pss, loaded.pss - idle.pss, peak.pss, before.rss);
      std::printf("  attack: %s\n", figures.c_str());
      std::fflush(stdout);
    } catch (const std::exception& e) {
      std::printf("  %s: %s\n", std::string(entry->name).c_str(), e.what());
      if (attack) attack->stop();
    }
    // What the attack left behind ends within the host's idle timeout.
    hostile::pause_for(13s);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--host") {
    return hostile::run_host(argv[2], argc == 4 && std::string(argv[3]) == "--page");
  }
  hostile::catch_interrupts();
  hostile::Options options;
  std::size_t tries = 10;
  double ceiling_mb = 2048;
  std::vector<std::string> names;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--attacks") names = split(value);
    else if (flag == "--tries") tries = std::stoul(value);
    else if (flag == "--rate") options.initials_per_second = std::stod(value);
    else if (flag == "--connections") options.hold_connections = std::stoul(value);
    else if (flag == "--ceiling-mb") ceiling_mb = std::stod(value);
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  std::vector<const hostile::AttackEntry*> chosen;
  std::vector<const hostile::PairingAttackEntry*> pairing;
  if (names.empty()) {
    for (const auto& entry : hostile::attacks()) chosen.push_back(&entry);
    for (const auto& entry : hostile::pairing_attacks()) pairing.push_back(&entry);
  }
  for (const auto& name : names) {
    const auto found = std::find_if(hostile::attacks().begin(), hostile::attacks().end(),
                                    [&](const auto& entry) { return entry.name == name; });
    const auto found_pairing = std::find_if(hostile::pairing_attacks().begin(), hostile::pairing_attacks().end(),
                                            [&](const auto& entry) { return entry.name == name; });
    if (found != hostile::attacks().end()) {
      chosen.push_back(&*found);
    } else if (found_pairing != hostile::pairing_attacks().end()) {
      pairing.push_back(&*found_pairing);
    } else {
      std::fprintf(stderr, "no attack named %s\n", name.c_str());
      return 2;
    }
  }

  TempDir dir{"vexa-hostile-bench"};
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  if (!chosen.empty()) {
    if (const int status = run_attacks(chosen, options, tries, ceiling_mb, self, dir.path() / "shared"); status != 0) {
      return status;
    }
  }
  std::vector<hostile::PairingOutcome> outcomes;
  for (const auto* entry : pairing) {
    if (hostile::interrupted()) break;
    try {
      outcomes.push_back(hostile::run_pairing_attack(*entry, self, dir.path() / std::string(entry->name), ceiling_mb));
    } catch (const std::exception& e) {
      std::printf("%s: %s\n", std::string(entry->name).c_str(), e.what());
    }
  }
  hostile::print_pairing_table(outcomes);
  if (hostile::interrupted()) std::printf("interrupted\n");
  return hostile::interrupted() ? 130 : 0;
}
