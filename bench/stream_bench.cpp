// The whole display stream on one machine: the host on the emulated PC and the test phone on
// loopback QUIC, in one process. Per resolution it prints the frames per second the phone
// decoded, capture-to-decoded latency from the desktop's frame-number barcode (same steady
// clock), bytes per frame by kind, CPU per delivered frame of each named thread, and, in the same
// run, Debian's ffmpeg encoding the same scene's NV12 frames with libx264 (same preset, tuning,
// bitrate, one thread, output to /dev/null) as CPU per frame and ratio. Then the time to build one
// sharp-tile batch of 24 text tiles of 256 x 64.
//
// Run it alone on two pinned cores, inside a network namespace with only loopback:
//   unshare --net sh -c 'ip link set lo up && taskset -c 2,3 build/bench/stream_bench [SECONDS]'
// `stream_bench nitido` times the sharp-tile batch alone.
// GCC 12 wrongly reports asio's coroutine frame allocation as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

#include "emulated/cpu_gpu.h"
#include "vexa/base/clock.h"
#include "vexa/base/log.h"
#include "vexa_os/emulated/machine.h"
#include "vexa_os/windows/windows_layer.h"
#include "vexa_phone/media_client.h"
#include "vexa_phone/phone_identity.h"
#include "vexa_phone/session_client.h"
#include "vexa_remote/refine.h"
#include "vexa_remote_net/host.h"
#include "windows/capture_loop.h"
#include "windows/gpu_frame.h"

namespace {

namespace wire = vexa_remote::wire;
namespace pm = wire::phone_message;
namespace hm = wire::host_message;
using namespace std::chrono_literals;

constexpr std::uint8_t kFps = 60;
constexpr auto kWarmUp = 2s;

std::uint64_t steady_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

struct TempDir {
  TempDir() : path(std::filesystem::temp_directory_path() / fmt::format("stream-bench-{}-{}", ::getpid(), next++)) {
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  static inline int next = 0;
  std::filesystem::path path;
};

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

// The host's statistics lines, for the bitrate its encoder ran at.
class BitrateLog final : public vexa::log::Sink {
 public:
  void write(vexa::log::Record record) override {
    static const std::regex line(R"(^monitor \d+: ([0-9.]+) Mb/s)");
    std::smatch m;
    if (std::regex_search(record.message, m, line)) {
      std::lock_guard lock(mutex_);
      last_ = std::stod(m[1]) * 1e6;
    }
  }
  double last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  std::mutex mutex_;
  double last_ = 0;
};

struct Figures {
  double seconds = 0;
  std::size_t video = 0, tiles = 0, keys = 0;
  std::uint64_t video_bytes = 0, key_bytes = 0, tile_bytes = 0;
  std::vector<std::uint64_t> latency;  // µs
  std::size_t unread_barcodes = 0;
  std::map<std::string, double> cpu;   // seconds per thread name over the window
  double bitrate = 0;
};

double percentile(std::vector<std::uint64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))]) / 1000.0;
}

// One streamed display of w x h for `seconds` after a warm-up.
Figures stream(std::uint16_t w, std::uint16_t h, std::chrono::seconds seconds, BitrateLog& log) {
  TempDir dir;
  vexa::SystemClock& clock = vexa::SystemClock::get();
  // The scenes count frames from the machine's creation: frame n is shown from epoch + n / 60 s.
  const std::uint64_t before = steady_us();
  vexa_os::emulated::Machine machine(dir.path / "machine", clock);
  const std::uint64_t epoch = (before + steady_us()) / 2;
  machine.process().set_environment("LOCALAPPDATA", (dir.path / "local").string());
  machine.process().set_environment("COMPUTERNAME", "BANCO");
  machine.sudovda().install();
  machine.sudovda().set_appear_delay(0ms);
  vexa_os::facade::WindowsApi api = machine.api();
  vexa_os::windows::WindowsLayer layer(api, {.vda_keep_alive = false});
  auto platform = layer.prepare_host_process();

  vexa_remote_net::host::HostConfig config;
  config.data_dir = dir.path / "host";
  config.port = 0;
  config.advertise = false;
  config.pairing_code = "123456";
  auto host = vexa_remote_net::host::start_host(config, platform, [](vexa_remote_net::host::HostEvent) {});
  if (!host) throw std::runtime_error(host.error());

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
  const auto* report = media.latest(id);
  if (report == nullptr) throw std::runtime_error("no stream");
  const std::size_t first = report->chunks.size();
  const auto cpu_before = thread_cpu();
  const std::uint64_t t0 = steady_us();
  wait(seconds);
  const auto cpu_after = thread_cpu();
  Figures f;
  f.seconds = static_cast<double>(steady_us() - t0) / 1e6;
  const std::size_t last = report->chunks.size();
  for (const auto& [name, s] : cpu_after) {
    auto found = cpu_before.find(name);
    f.cpu[name] = s - (found == cpu_before.end() ? 0 : found->second);
  }
  for (std::size_t i = first; i < last; ++i) {
    const auto& c = report->chunks[i];
    if (c.kind == vexa_phone::ChunkRecord::Kind::Tiles) {
      ++f.tiles;
      f.tile_bytes += c.bytes;
      continue;
    }
    ++f.video;
    (c.key ? f.key_bytes : f.video_bytes) += c.bytes;
    f.keys += c.key ? 1 : 0;
    if (!c.barcode || c.decoded_us == 0) {
      ++f.unread_barcodes;
      continue;
    }
    const std::uint64_t shown = epoch + std::uint64_t{*c.barcode} * 1000000 / kFps;
    if (c.decoded_us >= shown) f.latency.push_back(c.decoded_us - shown);
    else ++f.unread_barcodes;
  }
  f.bitrate = log.last();
  media.stop();
  (void)run((*control)->end_session());
  host->stop();
  return f;
}

// ffmpeg's libx264 encoding the same scene's frames at w x h, NV12, with the emulated encoder's
// settings and one thread; CPU seconds per frame (its user and system time).
std::optional<double> ffmpeg_cpu_per_frame(std::uint16_t w, std::uint16_t h, double bitrate, std::size_t frames) {
  TempDir dir;
  vexa::ManualClock clock;
  vexa_os::emulated::Machine machine(dir.path / "machine", clock);
  const auto raw = std::filesystem::path("/dev/shm") / fmt::format("stream-bench-{}.nv12", ::getpid());
  {
    std::ofstream out(raw, std::ios::binary);
    std::size_t n = 0;
    std::stop_source stop;
    auto sink = std::make_shared<std::function<void(vexa_os::CapturedFrame)>>([&](vexa_os::CapturedFrame c) {
      const auto& nv12 = dynamic_cast<vexa_os::emulated::CpuTexture&>(
          dynamic_cast<const vexa_os::windows::GpuFrame&>(*c.frame).nv12());
      for (std::uint32_t y = 0; y < h; ++y) out.write(reinterpret_cast<const char*>(nv12.data() + std::size_t{y} * nv12.pitch()), w);
      for (std::uint32_t y = 0; y < h / 2u; ++y) out.write(reinterpret_cast<const char*>(nv12.chroma() + std::size_t{y} * nv12.pitch()), w);
      if (++n == frames) stop.request_stop();
    });
    vexa_os::windows::capture_loop({machine.displays(), machine.graphics(), clock}, 1,
                                   {.width = w, .height = h, .fps = kFps, .draw_pointer = true}, sink, stop.get_token());
  }
  const auto b = static_cast<std::uint64_t>(bitrate);
  const std::string command = fmt::format(
      "ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt nv12 -s {}x{} -r {} -i '{}' "
      "-c:v libx264 -preset ultrafast -tune zerolatency -profile:v main -b:v {} -maxrate {} -bufsize {} -bf 0 "
      "-g {} -threads 1 -f h264 /dev/null",
      w, h, kFps, raw.string(), b, b, b, kFps * 60);
  rusage before{}, after{};
  getrusage(RUSAGE_CHILDREN, &before);
  const int rc = std::system(command.c_str());
  getrusage(RUSAGE_CHILDREN, &after);
  std::filesystem::remove(raw);
  if (rc != 0) return std::nullopt;
  const auto seconds = [](const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  return (seconds(after) - seconds(before)) / static_cast<double>(frames);
}

// One sharp-tile batch of 24 text-like cells of 256 x 64: read, colour test, PNG, choice.
double sharp_batch_ms() {
  constexpr std::uint16_t kW = 256 * 6, kH = 64 * 4;
  std::vector<std::uint8_t> frame(std::size_t{kW} * kH * 3, 0xF0);
  std::uint32_t seed = 7;
  for (std::uint32_t y = 4; y < kH; y += 16) {  // rows of "glyphs": dark strokes on white
    for (std::uint32_t x = 2; x + 8 < kW; x += 9) {
      seed = seed * 1103515245 + 12345;
      for (std::uint32_t dy = 0; dy < 10; ++dy) {
        for (std::uint32_t dx = 0; dx < 7; ++dx) {
          if (((seed >> (dx + dy)) & 3) == 0) std::fill_n(&frame[((y + dy) * kW + x + dx) * 3], 3, 0x20);
        }
      }
    }
  }
  const vexa_remote::refine::PixelReader read = [&](vexa_remote::region::Rect r) {
    std::vector<std::uint8_t> out;
    out.reserve(r.area() * 3);
    for (std::uint32_t y = r.y; y < r.bottom(); ++y) {
      out.insert(out.end(), &frame[(y * kW + r.x) * 3], &frame[(y * kW + r.right()) * 3]);
    }
    return out;
  };
  std::vector<vexa_remote::region::Rect> due;
  for (std::uint16_t y = 0; y < kH; y += 64) {
    for (std::uint16_t x = 0; x < kW; x += 256) due.push_back({x, y, 256, 64});
  }
  std::vector<double> times;
  std::size_t bytes = 0;
  for (int i = 0; i < 50; ++i) {
    std::vector<vexa_remote::refine::SharpTile> kept;
    const auto t0 = std::chrono::steady_clock::now();
    auto tiles = vexa_remote::refine::build_sharp_tiles(due, kept, kW, kH, read);
    std::vector<std::pair<vexa_remote::region::Rect, std::uint64_t>> costs;
    for (const auto& t : tiles) costs.emplace_back(t.rect, t.png.size());
    auto chosen = vexa_remote::refine::refine_tiles(costs, 1u << 20);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    bytes = 0;
    for (auto c : chosen) bytes += tiles[c].png.size();
  }
  // Where the time goes: the colour test and the PNG compression of the same cells alone.
  double colours = 0, pngs = 0;
  for (const auto& r : due) {
    const auto pixels = read(r);
    const auto t0 = std::chrono::steady_clock::now();
    volatile bool many = vexa_remote::refine::has_many_colours(pixels);
    (void)many;
    const auto t1 = std::chrono::steady_clock::now();
    auto png = vexa_remote::refine::encode_png(pixels, r.w, r.h);
    const auto t2 = std::chrono::steady_clock::now();
    colours += std::chrono::duration<double, std::milli>(t1 - t0).count();
    pngs += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  std::printf("  de ello: prueba de colores %.2f ms · PNG (zlib 6, filtro por fila) %.2f ms\n", colours, pngs);
  std::sort(times.begin(), times.end());
  std::printf("tanda nítida de 24 mosaicos de texto 256x64: mediana %.2f ms, mínima %.2f ms (%zu B de PNG)\n",
              times[times.size() / 2], times.front(), bytes);
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "nitido") {
    sharp_batch_ms();
    return 0;
  }
  const auto seconds = std::chrono::seconds(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::printf("CPU permitidas: %d · %lld s medidos por resolución tras %lld s de calentamiento\n", CPU_COUNT(&set),
              static_cast<long long>(seconds.count()), static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kWarmUp).count()));
  BitrateLog log;
  vexa::log::install(&log, vexa::log::Level::Info);
  for (const auto& [w, h] : {std::pair<std::uint16_t, std::uint16_t>{1280, 720}, {1920, 1080}, {2560, 1440}}) {
    const Figures f = stream(w, h, seconds, log);
    const double frames = static_cast<double>(f.video + f.tiles);
    std::printf("\n%ux%u@%u H.264: %.1f cuadros/s entregados (%zu video, %zu clave, %zu tandas nítidas), %.2f Mb/s del codificador\n",
                w, h, kFps, static_cast<double>(f.video) / f.seconds, f.video, f.keys, f.tiles, f.bitrate / 1e6);
    std::printf("  captura→decodificado: p50 %.1f ms · p95 %.1f ms · p99 %.1f ms (%zu medidos, %zu sin código)\n",
                percentile(f.latency, 0.5), percentile(f.latency, 0.95), percentile(f.latency, 0.99), f.latency.size(),
                f.unread_barcodes);
    std::printf("  bytes por cuadro: video %.0f · clave %.0f · tanda nítida %.0f\n",
                f.video > f.keys ? static_cast<double>(f.video_bytes) / static_cast<double>(f.video - f.keys) : 0.0,
                f.keys ? static_cast<double>(f.key_bytes) / static_cast<double>(f.keys) : 0.0,
                f.tiles ? static_cast<double>(f.tile_bytes) / static_cast<double>(f.tiles) : 0.0);
    double host = 0;
    std::printf("  CPU por cuadro entregado:");
    for (const auto& [name, s] : f.cpu) {
      if (s <= 0) continue;
      std::printf(" %s %.2f ms ·", name.c_str(), s * 1000 / std::max(frames, 1.0));
      if (name.rfind("vexa-", 0) == 0) host += s;
    }
    const double host_ms = host * 1000 / std::max(static_cast<double>(f.video), 1.0);
    std::printf("\n  anfitrión (hilos vexa-*) %.2f ms por cuadro de video\n", host_ms);
    if (auto ffmpeg = ffmpeg_cpu_per_frame(w, h, f.bitrate > 0 ? f.bitrate : 1000000, 300)) {
      std::printf("  ffmpeg libx264 (ultrafast, zerolatency, 1 hilo, NV12, mismo bitrate) solo codificar: %.2f ms por cuadro · "
                  "anfitrión/ffmpeg = %.2f\n",
                  *ffmpeg * 1000, host_ms / (*ffmpeg * 1000));
    } else {
      std::printf("  ffmpeg no corrió (apt-get install ffmpeg)\n");
    }
  }
  std::printf("\n");
  sharp_batch_ms();
  vexa::log::install(nullptr, vexa::log::Level::Off);
  return 0;
}
