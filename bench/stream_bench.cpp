// The whole display stream on one machine: the host on the emulated PC and the test phone on
// loopback QUIC, in one process. For each scene of the emulated desktop (desktop: a bar, a clock
// and a barcode, ~3 % of the pixels a frame; motion: every pixel every frame, like a video;
// scroll: a whole screen of text moving up 4 rows a frame), each size (720p, 1080p, 1440p) and
// each budget (the host's own start at 1 Mb/s, rising at most 8 % a second; and 10M: fixed, the
// host's start, floor and ceiling all 10 Mb/s) it prints the frames per second the phone decoded,
// the age of a frame from the moment its desktop frame was due (the scene's frame-number barcode,
// same steady clock) to decoded, p50 over each half of the window too, broken down by stage
// (captured, taken, encoded, queued, written, received, decoded; p50 and p99 each) with the
// slowest frames' own stamps and the sharp batches the phone decoded meanwhile, the floor beside
// it (capture + encode + decode of one frame, no waiting), the CPU per delivered frame of the
// host's threads, what the emulated desktop's own drawing costs (a compositor's work on a real
// PC) and what the emulated GPU's copies, blits, colour conversions and pointer draws for the
// capture cost (a GPU's work on a real PC), and the reference: libx264 through libavcodec in this
// process with the emulated encoder's settings and bitrate, timed per frame on its own thread
// without any process start-up. Each case streams twice: ours alone, then ours with the reference
// encoding the very frames the capture gives the host as they come (copied out at once by a thread
// of its own, whose CPU counts for neither, so that the host's frames go back to its pool as they
// do alone), so that both pay for the same frames under the same conditions; "host minus
// reference" is also given without the emulated desktop's drawing, and without that and the
// emulated GPU's work (what is left is the host's own code); the first 100 of those frames are
// then encoded by the reference alone at the stream's pace and back to back (cheaper per frame
// than at the stream's pace).
// Then the tables of every case over the rounds (lo–hi), and the sharp-tile batch of 24 text
// tiles of 256 x 64, alone and on the pool.
//
// One command, on two pinned cores, inside a network namespace with only loopback (SECONDS 5 and
// ROUNDS 2 unless given; SCENE desktop, motion or scroll; BUDGET start or 10M):
//   unshare --net sh -c 'ip link set lo up && taskset -c 6,7 build/bench/stream_bench [SECONDS] [ROUNDS] [WxH|all] [SCENE|all] [BUDGET|all]'
// Two full runs (every scene, size and budget twice, 5 s each; about 12 minutes on a quiet machine):
//   unshare --net sh -c 'ip link set lo up && taskset -c 6,7 build/bench/stream_bench 5 2'
// The hard case alone: ... stream_bench 5 2 1920x1080 motion 10M
// PHONE_CPU=N before the command decodes the phone's video on core N, beside the two: a real phone
// is a device of its own, so the host's latency is then the host's alone.
// `stream_bench nitido` times the sharp-tile batch alone.
// GCC 12 wrongly reports asio's coroutine frame allocation as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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
#include "vexa/base/temp_dir.h"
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
constexpr std::size_t kRecorded = 100;  // frames the reference also encodes back to back

std::uint64_t steady_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

using vexa::testing::TempDir;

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
  // Runs on the host's threads, so it parses with sscanf, far cheaper than a regex.
  void write(vexa::log::Record record) override {
    const char* text = record.message.c_str();
    unsigned frame = 0;
    unsigned long long captured = 0, taken = 0, encoded = 0, queued = 0, written = 0;
    double bitrate = 0;
    std::lock_guard lock(mutex_);
    if (std::sscanf(text, "cuadro %u del monitor %*u: captado %llu tomado %llu comprimido %llu en cola %llu a %lf b/s",
                    &frame, &captured, &taken, &encoded, &queued, &bitrate) == 6) {
      auto& s = stamps_[frame];
      s.captured = captured;
      s.taken = taken;
      s.encoded = encoded;
      s.queued = queued;
      s.bitrate = bitrate;
      bitrate_ = bitrate;
    } else if (std::sscanf(text, "cuadro %u del monitor %*u: escrito %llu", &frame, &written) == 2) {
      stamps_[frame].written = written;
    }
  }
  // The encoder's bitrate for the latest frame, 0 before the first.
  double bitrate() const { return bitrate_.load(); }
  std::map<std::uint32_t, HostStamps> take_stamps() {
    std::lock_guard lock(mutex_);
    return std::exchange(stamps_, {});
  }

 private:
  std::mutex mutex_;
  std::map<std::uint32_t, HostStamps> stamps_;
  std::atomic<double> bitrate_{0};
};

using bench::Nv12;

// The reference encoding each frame the capture gives the host, as it comes, on its own thread,
// at the host encoder's latest bitrate. A copier thread first takes each frame's NV12 planes into
// the reference's own buffers and lets the frame go at once: a frame set the reference held while
// it fell behind could not go back to the capture's pool, and the capture would make new ones,
// paying for fresh memory the host alone never touches. Its own buffers are all made and written
// once up front, before the stream starts, for the same reason. Once measuring, it times each frame
// and keeps the first ones for the back-to-back run.
class LiveReference {
 public:
  LiveReference(std::uint16_t w, std::uint16_t h, const HostLog& log)
      : w_(w), h_(h), log_(log), free_(kBuffers + kRecorded, Nv12(std::size_t{w} * h * 3 / 2, 0)),
        copier_([this] { copy_loop(); }), encoder_([this] { encode_loop(); }) {}
  ~LiveReference() { finish(); }

  void push(std::shared_ptr<const vexa_os::GpuFrame> frame) {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
    wake_copier_.notify_one();
  }
  // Starts timing with the next frame, so that the key frame and the set-up are left out.
  void measure() { measuring_ = true; }
  void finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      wake_copier_.notify_one();
      wake_encoder_.notify_one();
    }
    if (copier_.joinable()) copier_.join();
    if (encoder_.joinable()) encoder_.join();
  }

  bench::PerFrame sum;        // over the frames timed
  std::size_t encoded = 0;    // frames in `sum`
  std::size_t most_waiting = 0;
  bool failed = false;
  std::vector<Nv12> copies;

 private:
  // Frames the reference may hold besides those it keeps: more than it falls behind.
  static constexpr std::size_t kBuffers = 32;

  void copy_loop() {
    pthread_setname_np(pthread_self(), "ref-copia");
    for (;;) {
      std::shared_ptr<const vexa_os::GpuFrame> frame;
      Nv12 buffer;
      {
        std::unique_lock lock(mutex_);
        wake_copier_.wait(lock, [&] { return done_ || (!frames_.empty() && !free_.empty()); });
        if (done_) return;
        frame = std::move(frames_.front());
        frames_.pop_front();
        buffer = std::move(free_.back());
        free_.pop_back();
      }
      const auto& texture = dynamic_cast<const vexa_os::emulated::CpuTexture&>(
          dynamic_cast<const vexa_os::windows::GpuFrame&>(*frame).nv12());
      pack(texture, buffer);
      frame.reset();
      std::lock_guard lock(mutex_);
      copied_.push_back(std::move(buffer));
      most_waiting = std::max(most_waiting, copied_.size());
      wake_encoder_.notify_one();
    }
  }

  void encode_loop() {
    pthread_setname_np(pthread_self(), "referencia");
    std::unique_ptr<bench::ReferenceEncoder> encoder;
    double bitrate = 0;
    for (;;) {
      Nv12 frame;
      {
        std::unique_lock lock(mutex_);
        wake_encoder_.wait(lock, [&] { return done_ || !copied_.empty(); });
        if (done_) return;
        frame = std::move(copied_.front());
        copied_.pop_front();
      }
      if (!failed && !encoder) encoder = bench::ReferenceEncoder::open(w_, h_, kFps, bitrate = log_.bitrate());
      if (const double now = log_.bitrate(); encoder && now > 0 && now != bitrate) encoder->set_bitrate(bitrate = now);
      const auto cost = !failed && encoder
                            ? encoder->encode(frame.data(), frame.data() + std::size_t{w_} * h_, w_)
                            : std::nullopt;
      if (!cost) failed = true;
      const bool keep = cost && measuring_.load() && copies.size() < kRecorded;
      if (cost && measuring_.load()) {
        sum.cpu_ms += cost->cpu_ms;
        sum.wall_ms += cost->wall_ms;
        ++encoded;
      }
      if (keep) {
        copies.push_back(std::move(frame));
        continue;
      }
      std::lock_guard lock(mutex_);
      free_.push_back(std::move(frame));
      wake_copier_.notify_one();
    }
  }

  void pack(const vexa_os::emulated::CpuTexture& texture, Nv12& out) const {
    out.resize(std::size_t{w_} * h_ * 3 / 2);
    for (std::size_t y = 0; y < h_; ++y) std::memcpy(&out[y * w_], texture.data() + y * texture.pitch(), w_);
    for (std::size_t y = 0; y < h_ / 2u; ++y) {
      std::memcpy(&out[std::size_t{w_} * h_ + y * w_], texture.chroma() + y * texture.pitch(), w_);
    }
  }

  std::uint16_t w_, h_;
  const HostLog& log_;
  std::mutex mutex_;
  std::condition_variable wake_copier_, wake_encoder_;
  std::deque<std::shared_ptr<const vexa_os::GpuFrame>> frames_;  // for the copier
  std::deque<Nv12> copied_;                                      // for the encoder
  std::vector<Nv12> free_;
  bool done_ = false;
  std::atomic<bool> measuring_{false};
  std::thread copier_, encoder_;
};

// The platform whose capture also hands each frame to the live reference while one is set.
class TappedPlatform final : public vexa_remote_net::testing::ForwardingPlatform {
 public:
  using ForwardingPlatform::ForwardingPlatform;
  vexa::Result<vexa::WorkerHandle> start_capture(std::uint32_t display, vexa_os::CaptureOptions options,
                                                 vexa_os::FrameSink sink) override {
    auto tapped = std::make_shared<std::function<void(vexa_os::CapturedFrame)>>(
        [this, sink = std::move(sink)](vexa_os::CapturedFrame frame) {
          {
            std::lock_guard lock(mutex_);
            if (reference_) reference_->push(frame.frame);
          }
          (*sink)(std::move(frame));
        });
    return ForwardingPlatform::start_capture(display, options, std::move(tapped));
  }
  // Once this returns, the capture no longer touches the reference it had.
  void tap(LiveReference* reference) {
    std::lock_guard lock(mutex_);
    reference_ = reference;
  }

 private:
  std::mutex mutex_;
  LiveReference* reference_ = nullptr;
};

// Takes the reference off the capture before it goes, on every way out of a run.
struct Untap {
  TappedPlatform& platform;
  ~Untap() { platform.tap(nullptr); }
};

struct Step {
  const char* name;
  std::vector<std::uint64_t> us;
};

// One of a run's slowest frames (the oldest when decoded), with each stamp the stage table only
// shows apart: the p99s of the stages need not come from the same frames, so they can add up to
// far less than the worst ages.
struct LateFrame {
  std::uint32_t barcode = 0;
  std::uint64_t age = 0;  // due → decoded, µs
  // µs after due: captured, taken, encoded, queued, written (none without the host's stamps),
  // received, decoded.
  std::array<std::optional<std::uint64_t>, 7> at;
  // Sharp-tile batches the phone read between this frame's due time and its decoding, and how
  // long it spent decoding them on the thread that decodes the video too.
  std::size_t batches = 0;
  std::uint64_t batch_decoding = 0;
};
constexpr std::size_t kLateShown = 3;

struct Figures {
  double seconds = 0;
  std::size_t video = 0, tiles = 0, keys = 0;
  std::uint64_t video_bytes = 0, key_bytes = 0;
  std::vector<std::uint64_t> age;  // due → decoded, µs
  std::vector<Step> steps;
  std::vector<LateFrame> late;  // the slowest frames, slowest first
  std::size_t unread = 0;
  std::size_t stamped = 0;  // frames of the window with the host's stamps
  std::map<std::string, double> cpu;  // seconds per thread name over the window
  double drawing = 0;                 // seconds the emulated desktop spent drawing itself
  double gpu = 0;                     // seconds of the emulated GPU's work for the capture
  double bitrate = 0;  // the encoder's, the mean over the window's frames
  double bitrate_min = 0, bitrate_max = 0;
  // With the reference alongside: its cost per frame over the window and how many frames it
  // encoded (the key frame left out), the most frames waiting for it, and the frames it copied.
  std::optional<bench::PerFrame> reference;
  std::size_t reference_frames = 0, reference_waiting = 0;
  std::vector<Nv12> frames;
};

double percentile(std::vector<std::uint64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))]) / 1000.0;
}

std::uint64_t since(std::uint64_t later, std::uint64_t earlier) { return later > earlier ? later - earlier : 0; }

// What the emulated desktop shows, and the name the bench gives it.
struct SceneChoice {
  vexa_os::emulated::SceneKind kind;
  const char* name;
};
constexpr std::array<SceneChoice, 3> kScenes{{
    {vexa_os::emulated::SceneKind::Standard, "desktop"},  // a bar, a clock and a barcode: ~3 % of the pixels
    {vexa_os::emulated::SceneKind::FullMotion, "motion"},  // every pixel, every frame
    {vexa_os::emulated::SceneKind::ScrollingText, "scroll"},  // a screen of text, 4 rows up a frame
}};

// The budget a run streams at: the host's own start (1 Mb/s, rising at most 8 % a second, so 5 s
// after a 2 s warm-up it is still 1–1.5 Mb/s), or fixed for the whole run by giving the host that
// budget as its start, its floor and its ceiling, so that the controller can never move it.
struct Budget {
  std::optional<std::uint32_t> fixed;  // bit/s
  const char* name;
};
constexpr std::array<Budget, 2> kBudgets{{{std::nullopt, "start"}, {10'000'000, "10M"}}};

// The emulated display's GDI name for a host display id (\\.\DISPLAYn).
std::u16string gdi_name(std::uint32_t id) {
  std::u16string name = u"\\\\.\\DISPLAY";
  for (const char c : std::to_string(id)) name.push_back(static_cast<char16_t>(c));
  return name;
}

// The core the test phone decodes on, from PHONE_CPU: a phone is a device of its own, whose
// decoding a PC's cores never carry. Unset, the phone shares the cores the bench was given.
std::optional<int> phone_cpu() {
  const char* text = std::getenv("PHONE_CPU");
  if (text == nullptr || *text == '\0') return std::nullopt;
  const int cpu = std::atoi(text);
  if (cpu < 0 || cpu >= CPU_SETSIZE) return std::nullopt;
  return cpu;
}

// Keeps the calling thread, the phone's, on phone_cpu() while it lives; threads it starts meanwhile
// would follow it, so the host and the reference start theirs before.
class OnPhoneCore {
 public:
  OnPhoneCore() {
    const auto cpu = phone_cpu();
    if (!cpu) return;
    pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(*cpu, &set);
    moved_ = pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
  }
  ~OnPhoneCore() {
    if (moved_) pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_);
  }
  OnPhoneCore(const OnPhoneCore&) = delete;
  OnPhoneCore& operator=(const OnPhoneCore&) = delete;

 private:
  cpu_set_t saved_{};
  bool moved_ = false;
};

// One streamed display of w x h showing `scene` at `budget` for `seconds` after a warm-up, with the
// reference encoding the window's frames alongside when `with_reference`.
Figures stream(std::uint16_t w, std::uint16_t h, SceneChoice scene, Budget budget, std::chrono::seconds seconds,
               HostLog& log, bool with_reference) {
  // Made before the stream starts, as its buffers are; it goes last, once the capture is gone.
  std::optional<LiveReference> reference;
  if (with_reference) reference.emplace(w, h, log);
  TempDir dir{"vexa-stream-bench"};
  vexa::SystemClock& clock = vexa::SystemClock::get();
  // The scenes count frames from the machine's creation: frame n is due at epoch + n / 60 s.
  const std::uint64_t before = steady_us();
  vexa_os::emulated::Machine machine(dir.path() / "machine", clock);
  const std::uint64_t epoch = (before + steady_us()) / 2;
  machine.process().set_environment("LOCALAPPDATA", (dir.path() / "local").string());
  machine.process().set_environment("COMPUTERNAME", "BANCO");
  machine.sudovda().install();
  machine.sudovda().set_appear_delay(0ms);
  std::shared_ptr<TappedPlatform> platform;
  bench::BenchHost bench_host(
      machine, dir.path() / "host",
      [&](std::shared_ptr<vexa_os::HostPlatform> inner) {
        platform = std::make_shared<TappedPlatform>(std::move(inner));
        return platform;
      },
      [&](vexa_remote_net::host::HostConfig& config) {
        if (!budget.fixed) return;
        config.initial_bitrate = config.floor_bitrate = config.max_bitrate = *budget.fixed;
      });
  auto& host = bench_host.host;

  asio::io_context io;
  auto identity = vexa_phone::load_or_create_phone_identity(dir.path() / "phone");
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
  const vexa_phone::CodeSource code = vexa_phone::given_code("123456");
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
  machine.graphics().set_scene(gdi_name(id), scene.kind);

  vexa_phone::MediaReceiver media(**phone, **control, {.ack = true, .decode = true, .keep_chunks = true});
  asio::co_spawn(io, media.run(), asio::detached);
  const wire::PhoneMessage open = pm::OpenStream{id, w, h, kFps};
  (void)run((*control)->send(open));

  const auto wait = [&](std::chrono::steady_clock::duration d) {
    const auto until = std::chrono::steady_clock::now() + d;
    vexa_phone::run_until(io, [&] { return std::chrono::steady_clock::now() >= until; }, std::chrono::duration_cast<std::chrono::milliseconds>(d) + 1s);
  };
  const OnPhoneCore phone_core;
  // The reference starts a second before the window so that its key frame is behind it.
  const Untap untap{*platform};
  wait(kWarmUp - 1s);
  if (reference) platform->tap(&*reference);
  wait(1s);
  const auto* report = media.latest(id);
  if (report == nullptr) throw std::runtime_error("no stream");
  const std::size_t first = report->chunks.size();
  (void)log.take_stamps();
  const auto cpu_before = thread_cpu();
  const auto drawing_before = machine.graphics().drawing_time();
  const auto gpu_before = machine.graphics().gpu_work_time();
  const std::uint64_t t0 = steady_us();
  if (reference) reference->measure();
  wait(seconds);
  const auto cpu_after = thread_cpu();
  Figures f;
  f.seconds = static_cast<double>(steady_us() - t0) / 1e6;
  f.drawing = std::chrono::duration<double>(machine.graphics().drawing_time() - drawing_before).count();
  f.gpu = std::chrono::duration<double>(machine.graphics().gpu_work_time() - gpu_before).count();
  const std::size_t last = report->chunks.size();
  platform->tap(nullptr);
  if (reference) {
    reference->finish();
    if (!reference->failed && reference->encoded > 0) {
      const auto n = static_cast<double>(reference->encoded);
      f.reference = bench::PerFrame{reference->sum.cpu_ms / n, reference->sum.wall_ms / n};
    }
    f.reference_frames = reference->encoded;
    f.reference_waiting = reference->most_waiting;
    f.frames = std::move(reference->copies);
  }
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
  for (std::size_t i = first; i < last; ++i) {
    const auto& c = report->chunks[i];
    if (c.kind != vexa_phone::ChunkRecord::Kind::Video || !c.barcode || c.decoded_us == 0) continue;
    const std::uint64_t due = epoch + std::uint64_t{*c.barcode} * 1000000 / kFps;
    if (c.decoded_us < due) continue;
    LateFrame late{*c.barcode, c.decoded_us - due, {}};
    if (f.late.size() == kLateShown && late.age <= f.late.back().age) continue;
    const auto after = [&](std::uint64_t t) { return t == 0 ? std::nullopt : std::optional(since(t, due)); };
    if (const auto s = stamps.find(c.frame); s != stamps.end()) {
      const HostStamps& hs = s->second;
      late.at = {after(hs.captured), after(hs.taken), after(hs.encoded), after(hs.queued), after(hs.written)};
    }
    late.at[5] = after(c.received_us);
    late.at[6] = after(c.decoded_us);
    for (std::size_t j = first; j < last; ++j) {
      const auto& t = report->chunks[j];
      if (t.kind != vexa_phone::ChunkRecord::Kind::Tiles || t.received_us < due || t.received_us > c.decoded_us) continue;
      ++late.batches;
      late.batch_decoding += since(t.decoded_us, t.received_us);
    }
    f.late.insert(std::upper_bound(f.late.begin(), f.late.end(), late,
                                   [](const LateFrame& a, const LateFrame& b) { return a.age > b.age; }),
                  late);
    if (f.late.size() > kLateShown) f.late.pop_back();
  }
  // The encoder's bitrate over the window, frame by frame; the back-to-back reference runs at its mean.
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
  double fps = 0, p50 = 0, p99 = 0, floor = 0, host = 0, drawing = 0;
  double gpu = 0;  // the emulated GPU's work for the capture, a GPU's on a real PC
  // due→decoded p50 over the first and the second half of the window's frames: a queue that
  // grows during the run shows as a later half slower than the first.
  double p50_first = 0, p50_second = 0;
  double bitrate = 0;  // the encoder's mean over the window, Mb/s
  std::array<double, 7> stage_p50{}, stage_p99{};
  // The run with the reference alongside: frames/s, the host's CPU per frame and the reference's,
  // and the reference's on the same frames back to back.
  double fps_beside = 0, host_beside = 0, reference = 0, beyond = 0, back_to_back = 0;
  double beyond_own = 0;  // host minus reference without the emulated desktop's drawing
  double beyond_host = 0;  // and without the emulated GPU's work: the host's own code alone
  // The reference alone on those frames at the stream's pace, and the host alone minus it, without
  // the emulated desktop's drawing: each pays only for itself.
  double paced = 0, alone_own = 0, alone_host = 0;
};

double per_frame_ms(double seconds, const Figures& f) { return seconds * 1000 / std::max(static_cast<double>(f.video), 1.0); }

// The host's CPU (its vexa-* threads) and its capture's, in ms per delivered frame.
std::pair<double, double> host_cpu(const Figures& f) {
  const double frames = std::max(static_cast<double>(f.video), 1.0);
  double host = 0, capture = 0;
  for (const auto& [name, s] : f.cpu) {
    if (name.rfind("vexa-", 0) == 0) host += s;
    if (name.rfind("vexa-captura", 0) == 0) capture += s;
  }
  return {host * 1000 / frames, capture * 1000 / frames};
}

void print_late(const Figures& f) {
  std::printf("  slowest frames (ms after due: captured / taken / encoded / queued / written / received / decoded):");
  for (const auto& l : f.late) {
    std::printf(" #%u", l.barcode);
    for (std::size_t k = 0; k < l.at.size(); ++k) {
      std::printf(k == 0 ? " " : " / ");
      if (l.at[k]) std::printf("%.1f", static_cast<double>(*l.at[k]) / 1000.0);
      else std::printf("-");
    }
    if (l.batches > 0) {
      std::printf(" (the phone read %zu sharp batch%s meanwhile, %.1f ms decoding)", l.batches, l.batches == 1 ? "" : "es",
                  static_cast<double>(l.batch_decoding) / 1000.0);
    }
    std::printf(" ·");
  }
  std::printf("\n");
}

void print_cpu(const Figures& f) {
  const double frames = std::max(static_cast<double>(f.video), 1.0);
  std::printf("  CPU per delivered frame:");
  for (const auto& [name, s] : f.cpu) {
    if (s > 0) std::printf(" %s %.2f ms ·", name.c_str(), s * 1000 / frames);
  }
  std::printf("\n");
}

// What a row of the tables is: the scene, the size and the budget.
struct Key {
  std::size_t scene, budget;
  std::uint16_t w, h;
  auto operator<=>(const Key&) const = default;
};

// `name` or "all": the indices of the choices it names, none when it names none.
template <class Choices>
std::vector<std::size_t> pick(const Choices& choices, const char* name) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (std::string_view(name) == "all" || std::string_view(name) == choices[i].name) out.push_back(i);
  }
  return out;
}

Row measure(const Key& key, std::chrono::seconds seconds, HostLog& log, std::string& settings) {
  const auto [w, h] = std::pair{key.w, key.h};
  const SceneChoice scene = kScenes[key.scene];
  const Budget budget = kBudgets[key.budget];
  const Figures f = stream(w, h, scene, budget, seconds, log, false);
  Row row;
  row.fps = static_cast<double>(f.video) / f.seconds;
  row.p50 = percentile(f.age, 0.5);
  row.p99 = percentile(f.age, 0.99);
  const auto half = static_cast<std::ptrdiff_t>(f.age.size() / 2);
  row.p50_first = percentile({f.age.begin(), f.age.begin() + half}, 0.5);
  row.p50_second = percentile({f.age.begin() + half, f.age.end()}, 0.5);
  row.bitrate = f.bitrate / 1e6;
  std::printf("\n%s · %ux%u@%u H.264 · budget %s: %.1f frames/s decoded (%zu video, %zu key, %zu sharp batches), "
              "encoder at %.2f Mb/s (%.2f–%.2f), %.0f B per P-frame\n", scene.name, w, h, kFps, budget.name, row.fps,
              f.video, f.keys, f.tiles, f.bitrate / 1e6, f.bitrate_min / 1e6, f.bitrate_max / 1e6,
              f.video > f.keys ? static_cast<double>(f.video_bytes) / static_cast<double>(f.video - f.keys) : 0.0);
  std::printf("  due→decoded: p50 %.1f ms (first half %.1f, second half %.1f) · p95 %.1f ms · p99 %.1f ms "
              "(%zu frames, %zu unread)\n", row.p50, row.p50_first, row.p50_second, percentile(f.age, 0.95), row.p99,
              f.age.size(), f.unread);
  std::printf("  stages (p50 / p99 ms, %zu frames with the host's stamps):", f.stamped);
  for (std::size_t k = 0; k < f.steps.size(); ++k) {
    row.stage_p50[k] = percentile(f.steps[k].us, 0.5);
    row.stage_p99[k] = percentile(f.steps[k].us, 0.99);
    std::printf(" %s %.2f / %.2f ·", f.steps[k].name, row.stage_p50[k], row.stage_p99[k]);
  }
  std::printf("\n");
  print_late(f);
  print_cpu(f);
  double capture = 0;
  std::tie(row.host, capture) = host_cpu(f);
  row.drawing = per_frame_ms(f.drawing, f);
  row.gpu = per_frame_ms(f.gpu, f);
  row.floor = capture + row.stage_p50[2] + row.stage_p50[6];
  std::printf("  host (vexa-* threads) %.2f ms per frame, of which the emulated desktop drawing itself %.2f ms and the "
              "emulated GPU's copies, blits, conversions and pointer draws %.2f ms\n",
              row.host, row.drawing, row.gpu);
  std::printf("  floor %.1f ms = capture %.2f (CPU of vexa-captura per frame, drawing included) + encode %.2f + "
              "decode %.2f (p50s)\n", row.floor, capture, row.stage_p50[2], row.stage_p50[6]);

  const Figures b = stream(w, h, scene, budget, seconds, log, true);
  if (!b.reference) {
    std::printf("  reference did not run (libavcodec without libx264?)\n");
    return row;
  }
  row.fps_beside = static_cast<double>(b.video) / b.seconds;
  row.host_beside = host_cpu(b).first;
  row.reference = b.reference->cpu_ms;
  row.beyond = row.host_beside - row.reference;
  row.beyond_own = row.beyond - per_frame_ms(b.drawing, b);
  row.beyond_host = row.beyond_own - per_frame_ms(b.gpu, b);
  std::printf("  run with the reference alongside (%.1f frames/s decoded):\n", row.fps_beside);
  print_cpu(b);
  std::printf("  host %.2f ms per frame · reference %.2f ms CPU per frame (%.2f ms wall; %zu frames, at most %zu "
              "waiting) · host minus reference %.2f ms, %.2f ms without the emulated desktop's drawing, %.2f ms without "
              "it and the emulated GPU's work\n", row.host_beside, row.reference, b.reference->wall_ms, b.reference_frames,
              b.reference_waiting, row.beyond, row.beyond_own, row.beyond_host);
  settings = bench::reference_settings(b.bitrate, kFps);
  if (const auto ref = bench::reference_per_frame(b.frames, w, h, kFps, b.bitrate)) {
    row.back_to_back = ref->cpu_ms;
    std::printf("  the reference on %zu of those frames back to back, alone, at %.2f Mb/s: %.2f ms CPU per frame\n",
                b.frames.size(), b.bitrate / 1e6, ref->cpu_ms);
  }
  if (const auto ref = bench::reference_per_frame(b.frames, w, h, kFps, b.bitrate, true)) {
    row.paced = ref->cpu_ms;
    row.alone_own = row.host - row.drawing - row.paced;
    row.alone_host = row.alone_own - row.gpu;
    std::printf("  the reference on those frames alone at the stream's pace (%u a second, each copied in first, "
                "untimed; nothing else runs, where the host alone has the test phone's decoding beside it): "
                "%.2f ms CPU per frame · host alone minus it, without the emulated desktop's drawing: %.2f ms, "
                "without it and the emulated GPU's work: %.2f ms\n",
                kFps, ref->cpu_ms, row.alone_own, row.alone_host);
  }
  return row;
}

// "lo–hi" of `field` over the rounds.
std::string range(const std::vector<Row>& v, double Row::*field, int decimals) {
  double lo = 1e300, hi = -1e300;
  for (const auto& r : v) {
    lo = std::min(lo, r.*field);
    hi = std::max(hi, r.*field);
  }
  return fmt::format("{:.{}f}–{:.{}f}", lo, decimals, hi, decimals);
}
std::string range(const std::vector<Row>& v, std::array<double, 7> Row::*field, std::size_t k) {
  double lo = 1e300, hi = -1e300;
  for (const auto& r : v) {
    lo = std::min(lo, (r.*field)[k]);
    hi = std::max(hi, (r.*field)[k]);
  }
  return fmt::format("{:.2f}–{:.2f}", lo, hi);
}

void print_tables(const std::map<Key, std::vector<Row>>& rows) {
  std::printf("\n| scene | 60 fps asked | budget | encoder Mb/s | fps delivered | due→decoded p50 / p99 | floor | "
              "p50 first / second half | host CPU per frame | of it desktop drawing | of it emulated GPU work | reference "
              "alone at the stream's pace | host minus reference, each alone (the host beside the phone), without the "
              "drawing (and without the GPU work) | with the reference alongside: fps / host / reference | host minus "
              "reference alongside (without the drawing; without it and the GPU work) | reference back to back |\n"
              "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& [key, v] : rows) {
    std::printf("| %s | %ux%u | %s | %s | %s | %s / %s ms | %s ms | %s / %s ms | %s ms | %s ms | %s ms | %s ms | "
                "%s (%s) ms | %s / %s / %s ms | %s (%s; %s) ms | %s ms |\n",
                kScenes[key.scene].name, key.w, key.h, kBudgets[key.budget].name, range(v, &Row::bitrate, 2).c_str(),
                range(v, &Row::fps, 1).c_str(), range(v, &Row::p50, 1).c_str(), range(v, &Row::p99, 1).c_str(),
                range(v, &Row::floor, 1).c_str(), range(v, &Row::p50_first, 1).c_str(),
                range(v, &Row::p50_second, 1).c_str(), range(v, &Row::host, 2).c_str(),
                range(v, &Row::drawing, 2).c_str(), range(v, &Row::gpu, 2).c_str(), range(v, &Row::paced, 2).c_str(),
                range(v, &Row::alone_own, 2).c_str(), range(v, &Row::alone_host, 2).c_str(),
                range(v, &Row::fps_beside, 1).c_str(), range(v, &Row::host_beside, 2).c_str(),
                range(v, &Row::reference, 2).c_str(), range(v, &Row::beyond, 2).c_str(),
                range(v, &Row::beyond_own, 2).c_str(), range(v, &Row::beyond_host, 2).c_str(),
                range(v, &Row::back_to_back, 2).c_str());
  }
  std::printf("\nstages, p50 / p99 ms (due→captured · captured→taken · taken→encoded · encoded→queued · "
              "queued→written · written→received · received→decoded)\n\n| scene | size | budget | due→captured | "
              "captured→taken | taken→encoded | encoded→queued | queued→written | written→received | "
              "received→decoded |\n|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& [key, v] : rows) {
    std::printf("| %s | %ux%u | %s |", kScenes[key.scene].name, key.w, key.h, kBudgets[key.budget].name);
    for (std::size_t k = 0; k < 7; ++k) {
      std::printf(" %s / %s |", range(v, &Row::stage_p50, k).c_str(), range(v, &Row::stage_p99, k).c_str());
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "nitido") {
    sharp_batches();
    return 0;
  }
  const auto seconds = std::chrono::seconds(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> sizes{{1280, 720}, {1920, 1080}, {2560, 1440}};
  if (argc > 3 && std::string_view(argv[3]) != "all") {  // one size alone, WxH
    unsigned w = 0, h = 0;
    if (std::sscanf(argv[3], "%ux%u", &w, &h) != 2 || w == 0 || h == 0 || w > 8192 || h > 8192) {
      std::fprintf(stderr, "size: WxH or all\n");
      return 2;
    }
    sizes = {{static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)}};
  }
  const auto scenes = pick(kScenes, argc > 4 ? argv[4] : "all");
  const auto budgets = pick(kBudgets, argc > 5 ? argv[5] : "all");
  if (scenes.empty() || budgets.empty()) {
    std::fprintf(stderr, "scene: desktop, motion, scroll or all; budget: start, 10M or all\n");
    return 2;
  }
  std::printf("cores allowed: %d · %lld s measured per run after %lld s of warm-up · %d rounds · %zu scenes x %zu sizes x "
              "%zu budgets, ours alone, then ours with the reference alongside · budget 10M: the host's start, floor "
              "and ceiling are all 10 Mb/s, so it stays there\n", allowed_cores(), static_cast<long long>(seconds.count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kWarmUp).count()), rounds,
              scenes.size(), sizes.size(), budgets.size());
  if (const auto cpu = phone_cpu()) {
    std::printf("the test phone decodes on core %d (PHONE_CPU), beside the cores allowed\n", *cpu);
  } else {
    std::printf("the test phone decodes on the cores allowed (PHONE_CPU=N gives it a core of its own)\n");
  }
  HostLog log;
  vexa::log::install(&log, vexa::log::Level::Trace);
  std::map<Key, std::vector<Row>> rows;
  std::string settings;
  const auto started = std::chrono::steady_clock::now();
  for (int round = 1; round <= rounds; ++round) {
    std::printf("\n=== round %d ===\n", round);
    for (const std::size_t scene : scenes) {
      for (const auto& [w, h] : sizes) {
        for (const std::size_t budget : budgets) {
          const Key key{scene, budget, w, h};
          rows[key].push_back(measure(key, seconds, log, settings));
        }
      }
    }
  }
  vexa::log::install(nullptr, vexa::log::Level::Off);
  std::printf("\nreference: %s; alongside the stream it follows the host encoder's bitrate frame by frame\n",
              settings.c_str());
  print_tables(rows);
  std::printf("\n");
  sharp_batches();
  std::printf("\nwhole run: %.0f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return 0;
}
