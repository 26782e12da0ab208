#include "pairing_run.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>

#include <fmt/format.h>

#include "host_process.h"
#include "interrupt.h"
#include "phones.h"

namespace hostile {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vexa_remote_net::SocketAddress;

constexpr std::size_t kTries = 3;
// A new phone waits for its turn on the page as long as the host's pairing deadline, and a little
// more.
constexpr auto kTurnPatience = 130s;
// After the attack, a new phone asks again until it pairs, this long at most, pausing between
// tries as a person tapping "retry" does.
constexpr auto kAfterCap = 400s;
constexpr auto kRetryPause = 5s;
constexpr auto kReadyCap = 120s;
// The host's CPU is measured over the attack at its full weight, this long at least.
constexpr auto kMeasured = 10s;

struct Layout {
  SocketAddress host;  // without its port
  SocketAddress paired_phone;
  std::function<SocketAddress(unsigned)> new_phone;  // the n-th, from 1
  std::string where;
};

Layout layout_of(const PairingAttackEntry& entry) {
  if (entry.on_prefix) {
    return {prefix_address(0, 1), prefix_address(0, 2), [](unsigned n) { return prefix_address(2, n); },
            "the phones on the attacked /64 (the paired one at fd00:1::2, which it connected from before the "
            "attack; new ones at fd00:1::2:0:N)"};
  }
  return {*SocketAddress::parse("127.0.0.1", 0), *SocketAddress::parse("127.0.0.1", 0),
          [](unsigned n) { return *SocketAddress::parse(fmt::format("127.1.0.{}", n), 0); },
          "the phones on IPv4 addresses of their own (the paired one at 127.0.0.1, new ones at 127.1.0.N)"};
}

// Whether a socket may take an address of the bench's /64 that no interface has (see
// hostile_bench.cpp's header).
bool prefix_usable() {
  const SocketAddress address = prefix_address(2, 0xffff);
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool bound = ::bind(fd, address.get(), address.length()) == 0;
  ::close(fd);
  return bound;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string new_phone_line(const NewPhoneTry& t) {
  const double took = seconds_between(t.began, t.ended);
  if (t.paired) {
    return fmt::format("paired in {:.2f} s (its code on show after {:.2f} s)", t.paired_s.value_or(took),
                       t.prompt_s.value_or(0));
  }
  std::string line = fmt::format("{} ({:.2f} s", t.failure, took);
  if (t.prompt_s) line += fmt::format("; its code went on show after {:.1f} s", *t.prompt_s);
  return line + ")";
}

// Waits for the attack's full weight; false when the host passed the ceiling or the bench was
// interrupted first.
bool wait_ready(const Attack& attack, MemoryPeak& memory, double ceiling_mb, PairingOutcome& out) {
  const auto give_up = Clock::now() + kReadyCap;
  while (!attack.ready() && Clock::now() < give_up) {
    if (memory.sample().rss > ceiling_mb) {
      out.note = fmt::format("stopped early: the host passed {:.0f} MiB", ceiling_mb);
      return false;
    }
    if (!pause_for(100ms)) return false;
  }
  return !interrupted();
}

}  // namespace

PairingOutcome run_pairing_attack(const PairingAttackEntry& entry, const std::filesystem::path& self,
                                  const std::filesystem::path& folder, double ceiling_mb) {
  PairingOutcome out;
  out.name = std::string(entry.name);
  out.tries = kTries;
  const Layout layout = layout_of(entry);
  if (entry.on_prefix && !prefix_usable()) {
    out.note = "skipped: no address of fd00:1::/64 can be taken here (see the header for the namespace's setup)";
    std::printf("%s: %s\n", out.name.c_str(), out.note.c_str());
    return out;
  }
  auto host = HostProcess::start(self, folder / "host", /*page=*/true);
  if (!host) {
    out.note = "the host did not start";
    std::printf("%s: %s\n", out.name.c_str(), out.note.c_str());
    return out;
  }
  const SocketAddress address = *SocketAddress::parse(layout.host.ip_text(), host->port());

  // Paired, and connected from its address, before the attack.
  PairedPhone phone(folder / "phone", address, layout.paired_phone);
  if (const auto first = phone.attempt(); !first.session_ms) {
    out.note = "the phone could not pair: " + first.failure;
    std::printf("%s: %s\n", out.name.c_str(), out.note.c_str());
    return out;
  }
  Series baseline;
  for (std::size_t i = 0; i < kTries && !interrupted(); ++i) baseline.add(phone.attempt());
  MemoryPeak memory(host->pid());
  const Memory idle = memory.sample();
  out.rss_idle = idle.rss;

  std::unique_ptr<Attack> attack = entry.make();
  std::printf("%s: %s; host pid %d in page mode; %s\n", out.name.c_str(), attack->describe().c_str(), host->pid(),
              layout.where.c_str());
  std::printf("  no attack:\n");
  baseline.print(kTries);
  std::fflush(stdout);
  try {
    attack->start(address);
  } catch (const std::exception& e) {
    out.note = std::string("the attack did not start: ") + e.what();
    std::printf("  %s\n", out.note.c_str());
    return out;
  }
  memory.reset();
  const bool full = wait_ready(*attack, memory, ceiling_mb, out);
  const Memory loaded = memory.sample();
  const double cpu_before = cpu_seconds_of(host->pid());
  const auto cpu_start = Clock::now();
  Series series;
  std::vector<NewPhoneTry> newcomers;
  if (full) {
    for (std::size_t i = 0; i < kTries && !interrupted(); ++i) series.add(phone.attempt());
    // Each from an address of its own, so that none pays for another's tries.
    for (unsigned n = 1; n <= kTries && !interrupted(); ++n) {
      newcomers.push_back(try_new_phone(address, layout.new_phone(n), kTurnPatience));
      if (memory.peak().rss > ceiling_mb) break;
    }
    while (Clock::now() < cpu_start + kMeasured && memory.sample().rss <= ceiling_mb && pause_for(100ms)) {
    }
  }
  const double cpu_used = cpu_seconds_of(host->pid()) - cpu_before;
  const double cpu_wall = seconds_between(cpu_start, Clock::now());
  const std::string figures = attack->figures();
  attack->stop();
  const auto stopped = attack->finished().value_or(Clock::now());
  const Memory peak = memory.peak();

  // A new phone after the attack, from one address, again and again as a person would.
  std::vector<NewPhoneTry> after;
  if (full) {
    while (!interrupted()) {
      const auto left = stopped + kAfterCap - Clock::now();
      if (left <= 0s) break;
      after.push_back(try_new_phone(address, layout.new_phone(kTries + 1),
                                    std::min<std::chrono::milliseconds>(
                                        kTurnPatience, std::chrono::duration_cast<std::chrono::milliseconds>(left))));
      if (after.back().paired) {
        out.after_s = seconds_between(stopped, after.back().began) + after.back().paired_s.value_or(0);
        break;
      }
      if (!pause_for(std::min<std::chrono::milliseconds>(
              kRetryPause, std::chrono::duration_cast<std::chrono::milliseconds>(stopped + kAfterCap - Clock::now()))))
        break;
    }
  }

  out.ran = full && !interrupted();
  if (interrupted()) out.note = "interrupted";
  out.sessions = series.session.size();
  if (!series.session.empty()) {
    auto sorted = series.session;
    std::sort(sorted.begin(), sorted.end());
    out.session_median_ms = sorted[sorted.size() / 2];
    out.session_worst_ms = sorted.back();
  }
  for (const auto& t : newcomers) out.new_paired += t.paired ? 1 : 0;
  out.cpu_percent = cpu_wall > 0 ? 100 * cpu_used / cpu_wall : 0;
  out.rss_loaded = loaded.rss;
  out.rss_peak = peak.rss;

  if (!out.note.empty()) std::printf("  %s\n", out.note.c_str());
  series.print(kTries);
  const bool burst = attack->finished().has_value();
  std::printf("  new phone %s: paired %zu of %zu\n", burst ? "right after the burst" : "during the attack",
              out.new_paired, newcomers.size());
  for (std::size_t i = 0; i < newcomers.size(); ++i) {
    std::printf("    try %zu: %s\n", i + 1, new_phone_line(newcomers[i]).c_str());
  }
  if (out.after_s) {
    std::printf("  after the attack stopped: a new phone paired %.1f s later (try %zu)\n", *out.after_s, after.size());
  } else if (interrupted()) {
    std::printf("  after the attack stopped: interrupted after %zu tries\n", after.size());
  } else {
    std::printf("  after the attack stopped: a new phone did not pair within %.0f s (%zu tries)\n",
                std::chrono::duration<double>(kAfterCap).count(), after.size());
  }
  for (std::size_t i = 0; i < after.size(); ++i) {
    // The first tries, and the last: what kept it out and what let it in.
    if (i < 3 || i + 2 >= after.size()) {
      std::printf("    try %zu at %.1f s: %s\n", i + 1, seconds_between(stopped, after[i].began),
                  new_phone_line(after[i]).c_str());
    } else if (i == 3) {
      std::printf("    ...\n");
    }
  }
  std::printf("  host CPU %.2f s over %.1f s of the attack (%.0f %% of one core)\n", cpu_used, cpu_wall,
              out.cpu_percent);
  std::printf("  host RSS %.1f MiB (%+.1f over idle), peak %.1f; PSS %.1f MiB (%+.1f), peak %.1f\n", loaded.rss,
              loaded.rss - idle.rss, peak.rss, loaded.pss, loaded.pss - idle.pss, peak.pss);
  std::printf("  attack: %s\n", figures.c_str());
  std::fflush(stdout);
  return out;
}

void print_pairing_table(const std::vector<PairingOutcome>& outcomes) {
  if (outcomes.empty()) return;
  std::printf("\n%-21s %-10s %-13s %-24s %-21s %-9s %s\n", "attack", "new phone", "paired phone",
              "session start med/worst", "new phone after stop", "host CPU", "host RSS idle/loaded/peak");
  for (const auto& o : outcomes) {
    if (!o.ran) {
      std::printf("%-21s %s\n", o.name.c_str(), o.note.c_str());
      continue;
    }
    const std::string session = o.session_median_ms
                                    ? fmt::format("{:.0f} / {:.0f} ms", *o.session_median_ms, *o.session_worst_ms)
                                    : std::string("none");
    const std::string after = o.after_s ? fmt::format("{:.1f} s", *o.after_s)
                                        : fmt::format("not within {:.0f} s", std::chrono::duration<double>(kAfterCap).count());
    std::printf("%-21s %-10s %-13s %-24s %-21s %-9s %.1f / %.1f / %.1f MiB\n", o.name.c_str(),
                fmt::format("{} of {}", o.new_paired, o.tries).c_str(),
                fmt::format("{} of {}", o.sessions, o.tries).c_str(), session.c_str(), after.c_str(),
                fmt::format("{:.0f} %", o.cpu_percent).c_str(), o.rss_idle, o.rss_loaded, o.rss_peak);
  }
  std::fflush(stdout);
}

}  // namespace hostile
