// The whole display stream on one machine: the host on the emulated PC and the test phone on
// loopback QUIC, in one process. Per resolution and round it prints the frames per second the
// phone decoded, the age of a frame from the moment its desktop frame was due (the scene's
// frame-number barcode, same steady clock) to decoded, broken down by stage (captured, taken,
// encoded, queued, written, received, decoded; p50 and p99 each), the floor beside it (capture +
// encode + decode of one frame, no waiting), the CPU per delivered frame of the host's threads,
// what the emulated desktop's own drawing costs (a compositor's work on a real PC), and the
// reference: libx264 through libavcodec in this process with the emulated encoder's settings,
// encoding the very frames the capture gave the host (recorded during the warm-up), timed per
// frame on its own thread without any process start-up. Ours and the reference alternate, round
// after round. Then the sharp-tile batch of 24 text tiles of 256 x 64, alone and on the pool.
//
// One command, on two pinned cores, inside a network namespace with only loopback:
//   unshare --net sh -c 'ip link set lo up && taskset -c 6,7 build/bench/stream_bench [SECONDS] [ROUNDS] [WxH]'
// `stream_bench nitido` times the sharp-tile batch alone.
// GCC 12 wrongly reports asio's coroutine frame allocation as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <dirent.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "bench_host.h"
#include "emulated/cpu_gpu.h"
#include "quic/forwarding_platform.h"
#include "vexa/base/clock.h"
#include "vexa/base/log.h"
#include "vexa/base/task_pool.h"
#include "vexa_os/emulated/machine.h"
#include "vexa_os/windows/windows_layer.h"
#include "vexa_phone/media_client.h"
#include "vexa_phone/phone_identity.h"
#include "vexa_phone/session_client.h"
#include "vexa_remote/refine.h"
#include "vexa_remote_net/host.h"
#include "windows/gpu_frame.h"
#include "x264_reference.h"

namespace {

namespace wire = vexa_remote::wire;
namespace pm = wire::phone_message;
namespace hm = wire::host_message;
using namespace std::chrono_literals;

constexpr std::uint8_t kFps = 60;
constexpr auto kWarmUp = 2s;
constexpr std::size_t kRecorded = 100;  // frames recorded in the warm-up for the reference

std::uint64_t steady_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

using bench::TempDir;

// CPU seconds of each thread of this process, by name (threads of one name added up).
std::map<std::string, double> thread_cpu() {
  std::map<std::string, double> out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(fmt::format("/proc/self/task/{}/stat", entry->d_name));
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() < 13) continue;
    // Fields 14 and 15 of stat (utime, stime) are the 12th and 13th after the name.
    out[name] += (std::stod(fields[11]) + std::stod(fields[12])) / tick;
  }
  closedir(dir);
  return out;
}

// When a video frame passed each of the host's stages (steady clock, µs).
struct HostStamps {
  std::uint64_t captured = 0, taken = 0, encoded = 0, queued = 0, written = 0;
  double bitrate = 0;  // the encoder's, for this frame
};

// The host's trace lines with each frame's stamps and the encoder's bitrate for it.
class HostLog final : public vexa::log::Sink {
 public:
  void write(vexa::log::Record record) override {
    static const std::regex stages(
        R"(^cuadro (\d+) del monitor \d+: captado (\d+) tomado (\d+) comprimido (\d+) en cola (\d+) a (\d+) b/s)");
    static const std::regex written(R"(^cuadro (\d+) del monitor \d+: escrito (\d+))");
    std::smatch m;
    std::lock_guard lock(mutex_);
    if (std::regex_search(record.message, m, stages)) {
      auto& s = stamps_[std::stoul(m[1])];
      s.captured = std::stoull(m[2]);
      s.taken = std::stoull(m[3]);
      s.encoded = std::stoull(m[4]);
      s.queued = std::stoull(m[5]);
      s.bitrate = std::stod(m[6]);
    } else if (std::regex_search(record.message, m, written)) {
      stamps_[std::stoul(m[1])].written = std::stoull(m[2]);
    }
  }
  std::map<std::uint32_t, HostStamps> take_stamps() {
    std::lock_guard lock(mutex_);
    return std::exchange(stamps_, {});
  }

 private:
  std::mutex mutex_;
  std::map<std::uint32_t, HostStamps> stamps_;
};

using bench::Nv12;

// The platform with a capture whose sink also keeps a copy of the first frames while recording.
class RecordingPlatform final : public vexa_remote_net::testing::ForwardingPlatform {
 public:
  using ForwardingPlatform::ForwardingPlatform;
  vexa::Result<vexa::WorkerHandle> start_capture(std::uint32_t display, vexa_os::CaptureOptions options,
                                                 vexa_os::FrameSink sink) override {
    auto recording = std::make_shared<std::function<void(vexa_os::CapturedFrame)>>(
        [this, sink = std::move(sink)](vexa_os::CapturedFrame frame) {
          if (recording_.load()) keep(*frame.frame);
          (*sink)(std::move(frame));
        });
    return ForwardingPlatform::start_capture(display, options, std::move(recording));
  }
  void stop_recording() { recording_ = false; }
  std::vector<Nv12> take_frames() {
    std::lock_guard lock(mutex_);
    return std::exchange(frames_, {});
  }

 private:
  void keep(const vexa_os::GpuFrame& frame) {
    std::lock_guard lock(mutex_);
    if (frames_.size() >= kRecorded) return;
    const auto& texture = dynamic_cast<const vexa_os::emulated::CpuTexture&>(
        dynamic_cast<const vexa_os::windows::GpuFrame&>(frame).nv12());
    const std::size_t w = frame.frame_width();
    const std::size_t h = frame.frame_height();
    Nv12 copy(w * h * 3 / 2);
    for (std::size_t y = 0; y < h; ++y) std::memcpy(&copy[y * w], texture.data() + y * texture.pitch(), w);
    for (std::size_t y = 0; y < h / 2; ++y) {
      std::memcpy(&copy[w * h + y * w], texture.chroma() + y * texture.pitch(), w);
    }
    frames_.push_back(std::move(copy));
  }

  std::atomic<bool> recording_{true};
  std::mutex mutex_;
  std::vector<Nv12> frames_;
};

struct Step {
  const char* name;
  std::vector<std::uint64_t> us;
};

struct Figures {
  double seconds = 0;
  std::size_t video = 0, tiles = 0, keys = 0;
  std::uint64_t video_bytes = 0, key_bytes = 0;
  std::vector<std::uint64_t> age;  // due → decoded, µs
  std::vector<Step> steps;
  std::size_t unread = 0;
  std::size_t stamped = 0;  // frames of the window with the host's stamps
  std::map<std::string, double> cpu;  // seconds per thread name over the window
  double drawing = 0;                 // seconds the emulated desktop spent drawing itself
  double bitrate = 0;  // the encoder's, the mean over the window's frames
  double bitrate_min = 0, bitrate_max = 0;
  std::vector<Nv12> frames;  // recorded in the warm-up
};

double percentile(std::vector<std::uint64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))]) / 1000.0;
}

std::uint64_t since(std::uint64_t later, std::uint64_t earlier) { return later > earlier ? later - earlier : 0; }

// One streamed display of w x h for `seconds` after a warm-up.
Figures stream(std::uint16_t w, std::uint16_t h, std::chrono::seconds seconds, HostLog& log) {
  TempDir dir;
  vexa::SystemClock& clock = vexa::SystemClock::get();
  // The scenes count frames from the machine's creation: frame n is due at epoch + n / 60 s.
  const std::uint64_t before = steady_us();
  vexa_os::emulated::Machine machine(dir.path / "machine", clock);
  const std::uint64_t epoch = (before + steady_us()) / 2;
  machine.process().set_environment("LOCALAPPDATA", (dir.path / "local").string());
  machine.process().set_environment("COMPUTERNAME", "BANCO");
  machine.sudovda().install();
  machine.sudovda().set_appear_delay(0ms);
  std::shared_ptr<RecordingPlatform> platform;
  bench::BenchHost bench_host(machine, dir.path / "host", [&](std::shared_ptr<vexa_os::HostPlatform> inner) {
    platform = std::make_shared<RecordingPlatform>(std::move(inner));
    return platform;
  });
  auto& host = bench_host.host;

  asio::io_context io;
  auto identity = vexa_phone::load_or_create_phone_identity(dir.path / "phone");
  vexa_phone::ClientOptions options;
  options.certificate = *identity;
  auto phone = vexa_phone::PhoneTransport::connect(io, *vexa_remote_net::SocketAddress::parse("127.0.0.1", host->port()), options);
  if (!phone) throw std::runtime_error(phone.error());
  const auto run = [&](auto task) {
    using T = typename decltype(task)::value_type;
    std::optional<T> result;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); }, asio::detached);
    vexa_phone::run_until(io, [&] { return result.has_value(); }, 20s);
    if (!result) throw std::runtime_error("the phone did not finish a step");
    return std::move(*result);
  };
  vexa_phone::run_until(io, [&] { return (*phone)->connection().state() != vexa_remote_net::ConnectionState::Handshaking; }, 10s);
  auto control = run(vexa_phone::PhoneControl::open(**phone, vexa_phone::test_phone_hello("banco")));
  if (!control) throw std::runtime_error(control.error());
  const vexa_phone::CodeSource code = [] { return std::optional<std::string>("123456"); };
  if (auto paired = run((*control)->pair_if_needed(*identity, code, vexa_remote::SystemRandom::get())); !paired) {
    throw std::runtime_error(paired.error());
  }
  const wire::PhoneMessage start = pm::Start{3};
  (void)run((*control)->send(start));
  (void)run((*control)->next_of<hm::Displays>());
  const wire::PhoneMessage add = pm::AddMonitor{w, h, kFps};
  (void)run((*control)->send(add));
  const auto list = run((*control)->next_of<hm::Displays>());
  if (!list || list->displays.size() < 2) throw std::runtime_error("no monitor was added");
  const std::uint32_t id = list->displays.back().id;

  vexa_phone::MediaReceiver media(**phone, **control, {.ack = true, .decode = true, .keep_chunks = true});
  asio::co_spawn(io, media.run(), asio::detached);
  const wire::PhoneMessage open = pm::OpenStream{id, w, h, kFps};
  (void)run((*control)->send(open));

  const auto wait = [&](std::chrono::steady_clock::duration d) {
    const auto until = std::chrono::steady_clock::now() + d;
    vexa_phone::run_until(io, [&] { return std::chrono::steady_clock::now() >= until; }, std::chrono::duration_cast<std::chrono::milliseconds>(d) + 1s);
  };
  wait(kWarmUp);
  platform->stop_recording();
  const auto* report = media.latest(id);
  if (report == nullptr) throw std::runtime_error("no stream");
  const std::size_t first = report->chunks.size();
  (void)log.take_stamps();
  const auto cpu_before = thread_cpu();
  const auto drawing_before = machine.graphics().drawing_time();
  const std::uint64_t t0 = steady_us();
  wait(seconds);
  const auto cpu_after = thread_cpu();
  Figures f;
  f.seconds = static_cast<double>(steady_us() - t0) / 1e6;
  f.drawing = std::chrono::duration<double>(machine.graphics().drawing_time() - drawing_before).count();
  const std::size_t last = report->chunks.size();
  for (const auto& [name, s] : cpu_after) {
    auto found = cpu_before.find(name);
    f.cpu[name] = s - (found == cpu_before.end() ? 0 : found->second);
  }
  const auto stamps = log.take_stamps();
  f.steps = {{"due→captured", {}}, {"captured→taken", {}}, {"taken→encoded", {}}, {"encoded→queued", {}},
             {"queued→written", {}}, {"written→received", {}}, {"received→decoded", {}}};
  for (std::size_t i = first; i < last; ++i) {
    const auto& c = report->chunks[i];
    if (c.kind == vexa_phone::ChunkRecord::Kind::Tiles) {
      ++f.tiles;
      continue;
    }
    ++f.video;
    (c.key ? f.key_bytes : f.video_bytes) += c.bytes;
    f.keys += c.key ? 1 : 0;
    const std::uint64_t due = c.barcode ? epoch + std::uint64_t{*c.barcode} * 1000000 / kFps : 0;
    if (!c.barcode || c.decoded_us == 0 || c.decoded_us < due) {
      ++f.unread;
      continue;
    }
    f.age.push_back(c.decoded_us - due);
    const auto s = stamps.find(c.frame);
    if (s == stamps.end() || s->second.written == 0) continue;
    const HostStamps& hs = s->second;
    const std::uint64_t points[] = {due, hs.captured, hs.taken, hs.encoded, hs.queued, hs.written, c.received_us, c.decoded_us};
    for (std::size_t k = 0; k < f.steps.size(); ++k) f.steps[k].us.push_back(since(points[k + 1], points[k]));
  }
  f.stamped = stamps.size();
  // The reference encodes at the mean of the bitrates our encoder had over the window, frame by frame.
  double sum = 0;
  std::size_t n = 0;
  for (const auto& [frame, hs] : stamps) {
    if (hs.bitrate <= 0) continue;
    sum += hs.bitrate;
    f.bitrate_min = n == 0 ? hs.bitrate : std::min(f.bitrate_min, hs.bitrate);
    f.bitrate_max = std::max(f.bitrate_max, hs.bitrate);
    ++n;
  }
  f.bitrate = n > 0 ? sum / static_cast<double>(n) : static_cast<double>(f.video_bytes + f.key_bytes) * 8 / f.seconds;
  f.frames = platform->take_frames();
  media.stop();
  (void)run((*control)->end_session());
  host->stop();
  return f;
}

// A frame of 6 x 4 cells of text-like strokes on white.
constexpr std::uint16_t kSharpW = 256 * 6, kSharpH = 64 * 4;
std::vector<std::uint8_t> text_frame() {
  std::vector<std::uint8_t> frame(std::size_t{kSharpW} * kSharpH * 3, 0xF0);
  std::uint32_t seed = 7;
  for (std::uint32_t y = 4; y < kSharpH; y += 16) {
    for (std::uint32_t x = 2; x + 8 < kSharpW; x += 9) {
      seed = seed * 1103515245 + 12345;
      for (std::uint32_t dy = 0; dy < 10; ++dy) {
        for (std::uint32_t dx = 0; dx < 7; ++dx) {
          if (((seed >> (dx + dy)) & 3) == 0) std::fill_n(&frame[((y + dy) * kSharpW + x + dx) * 3], 3, 0x20);
        }
      }
    }
  }
  return frame;
}

// One sharp-tile batch of 24 text-like cells of 256 x 64 (read, colour test, PNG, choice), median
// of 50, with `pool` or on this thread alone.
double sharp_batch_ms(vexa::TaskPool* pool, std::size_t& bytes) {
  const auto frame = text_frame();
  const vexa_remote::refine::PixelReader read = [&](vexa_remote::region::Rect r) {
    std::vector<std::uint8_t> out;
    out.reserve(r.area() * 3);
    for (std::uint32_t y = r.y; y < r.bottom(); ++y) {
      out.insert(out.end(), &frame[(y * kSharpW + r.x) * 3], &frame[(y * kSharpW + r.right()) * 3]);
    }
    return out;
  };
  std::vector<vexa_remote::region::Rect> due;
  for (std::uint16_t y = 0; y < kSharpH; y += 64) {
    for (std::uint16_t x = 0; x < kSharpW; x += 256) due.push_back({x, y, 256, 64});
  }
  std::vector<double> times;
  for (int i = 0; i < 50; ++i) {
    std::vector<vexa_remote::refine::SharpTile> kept;
    const auto t0 = std::chrono::steady_clock::now();
    auto tiles = vexa_remote::refine::build_sharp_tiles(due, kept, kSharpW, kSharpH, read, pool);
    std::vector<std::pair<vexa_remote::region::Rect, std::uint64_t>> costs;
    for (const auto& t : tiles) costs.emplace_back(t.rect, t.png.size());
    auto chosen = vexa_remote::refine::refine_tiles(costs, 1u << 20);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    bytes = 0;
    for (auto c : chosen) bytes += tiles[c].png.size();
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void sharp_batches() {
  std::size_t bytes = 0;
  const double alone = sharp_batch_ms(nullptr, bytes);
  // As the refine worker makes its pool: up to four threads, itself included.
  vexa::TaskPool pool("vexa-nitido-0", std::min<std::size_t>(vexa::usable_cores(), 4) - 1);
  const double pooled = sharp_batch_ms(&pool, bytes);
  std::printf("sharp batch, 24 text tiles 256x64 (%zu B of PNG): %.2f ms on one thread · %.2f ms on %zu threads "
              "(median of 50)\n", bytes, alone, pooled, pool.helpers() + 1);
}

int allowed_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  return CPU_COUNT(&set);
}

struct Row {
  double fps = 0, p50 = 0, p99 = 0, floor = 0, host = 0, reference = 0, drawing = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "nitido") {
    sharp_batches();
    return 0;
  }
  const auto seconds = std::chrono::seconds(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::printf("cores allowed: %d · %lld s measured per run after %lld s of warm-up · %d rounds, ours and the "
              "reference alternating\n", allowed_cores(), static_cast<long long>(seconds.count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kWarmUp).count()), rounds);
  HostLog log;
  vexa::log::install(&log, vexa::log::Level::Trace);
  std::vector<std::pair<std::uint16_t, std::uint16_t>> sizes{{1280, 720}, {1920, 1080}, {2560, 1440}};
  if (argc > 3) {  // one size alone, WxH
    unsigned w = 0, h = 0;
    if (std::sscanf(argv[3], "%ux%u", &w, &h) != 2 || w == 0 || h == 0 || w > 8192 || h > 8192) {
      std::fprintf(stderr, "size: WxH\n");
      return 2;
    }
    sizes = {{static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)}};
  }
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::vector<Row>> rows;
  std::string settings;
  for (int round = 1; round <= rounds; ++round) {
    for (const auto& [w, h] : sizes) {
      const Figures f = stream(w, h, seconds, log);
      Row row;
      const double frames = std::max(static_cast<double>(f.video), 1.0);
      row.fps = static_cast<double>(f.video) / f.seconds;
      row.p50 = percentile(f.age, 0.5);
      row.p99 = percentile(f.age, 0.99);
      std::printf("\nround %d · %ux%u@%u H.264: %.1f frames/s decoded (%zu video, %zu key, %zu sharp batches), "
                  "encoder at %.2f Mb/s (%.2f–%.2f), %.0f B per P-frame\n", round, w, h, kFps, row.fps, f.video, f.keys,
                  f.tiles, f.bitrate / 1e6, f.bitrate_min / 1e6, f.bitrate_max / 1e6, f.video > f.keys ? static_cast<double>(f.video_bytes) / static_cast<double>(f.video - f.keys) : 0.0);
      std::printf("  due→decoded: p50 %.1f ms · p95 %.1f ms · p99 %.1f ms (%zu frames, %zu unread)\n", row.p50,
                  percentile(f.age, 0.95), row.p99, f.age.size(), f.unread);
      std::printf("  stages (p50 / p99 ms, %zu frames with the host's stamps):", f.stamped);
      for (const auto& s : f.steps) std::printf(" %s %.2f / %.2f ·", s.name, percentile(s.us, 0.5), percentile(s.us, 0.99));
      double host = 0, capture = 0;
      std::printf("\n  CPU per delivered frame:");
      for (const auto& [name, s] : f.cpu) {
        if (s <= 0) continue;
        std::printf(" %s %.2f ms ·", name.c_str(), s * 1000 / frames);
        if (name.rfind("vexa-", 0) == 0) host += s;
        if (name.rfind("vexa-captura", 0) == 0) capture += s;
      }
      row.host = host * 1000 / frames;
      row.drawing = f.drawing * 1000 / frames;
      const double encode = f.steps[2].us.empty() ? 0 : percentile(f.steps[2].us, 0.5);
      const double decode = f.steps[6].us.empty() ? 0 : percentile(f.steps[6].us, 0.5);
      row.floor = capture * 1000 / frames + encode + decode;
      std::printf("\n  host (vexa-* threads) %.2f ms per frame, of which the emulated desktop drawing itself %.2f ms\n",
                  row.host, row.drawing);
      std::printf("  floor %.1f ms = capture %.2f (CPU of vexa-captura per frame, drawing included) + encode %.2f + "
                  "decode %.2f (p50s)\n", row.floor, capture * 1000 / frames, encode, decode);
      settings = bench::reference_settings(f.bitrate, kFps);
      if (const auto ref = bench::reference_per_frame(f.frames, w, h, kFps, f.bitrate)) {
        row.reference = ref->cpu_ms;
        std::printf("  reference on the same %zu frames: %.2f ms CPU per frame (%.2f ms wall) · host minus reference "
                    "%.2f ms\n", f.frames.size(), ref->cpu_ms, ref->wall_ms, row.host - ref->cpu_ms);
      } else {
        std::printf("  reference did not run (libavcodec without libx264?)\n");
      }
      rows[{w, h}].push_back(row);
    }
  }
  vexa::log::install(nullptr, vexa::log::Level::Off);
  std::printf("\nreference: %s\n", settings.c_str());
  std::printf("\n| 60 fps asked | fps delivered | due→decoded p50 / p99 | floor | host CPU per frame | of it desktop "
              "drawing | reference CPU per frame |\n|---|---|---|---|---|---|---|\n");
  const auto range = [](const std::vector<Row>& v, double Row::*field, const char* format) {
    double lo = 1e300, hi = -1e300;
    for (const auto& r : v) {
      lo = std::min(lo, r.*field);
      hi = std::max(hi, r.*field);
    }
    return fmt::format(fmt::runtime(format), lo, hi);
  };
  for (const auto& [size, v] : rows) {
    std::printf("| %ux%u | %s | %s / %s ms | %s ms | %s ms | %s ms | %s ms |\n", size.first, size.second,
                range(v, &Row::fps, "{:.1f}–{:.1f}").c_str(), range(v, &Row::p50, "{:.1f}–{:.1f}").c_str(),
                range(v, &Row::p99, "{:.1f}–{:.1f}").c_str(), range(v, &Row::floor, "{:.1f}–{:.1f}").c_str(),
                range(v, &Row::host, "{:.2f}–{:.2f}").c_str(), range(v, &Row::drawing, "{:.2f}–{:.2f}").c_str(),
                range(v, &Row::reference, "{:.2f}–{:.2f}").c_str());
  }
  std::printf("\n");
  sharp_batches();
  return 0;
}
