// Desktop capture, BGRA to NV12 conversion and H.264/HEVC encoding of 1920x1080 frames on the
// emulated machine, each stage on its own, and the encoder against Debian's ffmpeg command encoding
// the same raw frames with libx264 at the same preset, tuning and bitrate.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "emulated/cpu_gpu.h"
#include "vexa/base/clock.h"
#include "vexa_os/emulated/machine.h"
#include "windows/capture_loop.h"
#include "windows/encode/hardware_encoder.h"
#include "windows/gpu/textures.h"
#include "windows/gpu_frame.h"

namespace {

using namespace vexa_os;

constexpr std::uint16_t kWidth = 1920;
constexpr std::uint16_t kHeight = 1080;
constexpr std::uint8_t kFps = 60;
constexpr std::uint32_t kBitrate = 8'000'000;
constexpr std::size_t kFrames = 60;
// The emulated encoder transform's libx264 settings, given to ffmpeg as well.
constexpr const char* kPreset = "ultrafast";
constexpr const char* kTune = "zerolatency";

// The emulated PC on virtual time, so the capture's pacing costs no real time.
struct Pc {
  Pc() : dir(std::filesystem::temp_directory_path() / fmt::format("capture-bench-{}", ::getpid())),
         machine(dir / "state", clock) {}
  ~Pc() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  windows::CaptureApi capture_api() {
    return {machine.displays(), machine.graphics(), clock};
  }
  // `n` captured frames of the moving scene with the pointer drawn.
  std::vector<std::shared_ptr<const vexa_os::GpuFrame>> capture(std::size_t n) {
    std::vector<std::shared_ptr<const vexa_os::GpuFrame>> frames;
    std::stop_source stop;
    auto sink = std::make_shared<std::function<void(CapturedFrame)>>([&](CapturedFrame f) {
      frames.push_back(std::move(f.frame));
      if (frames.size() == n) stop.request_stop();
    });
    windows::capture_loop(capture_api(), 1,
                          {.width = kWidth, .height = kHeight, .fps = kFps, .draw_pointer = true},
                          sink, stop.get_token());
    return frames;
  }

  vexa::ManualClock clock;
  std::filesystem::path dir;
  emulated::Machine machine;
};

void report(benchmark::State& state, std::size_t frames) {
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["ms_per_frame"] = benchmark::Counter(
      static_cast<double>(frames) / 1000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Duplication, scaling, pointer drawing and NV12 conversion of a desktop that changes every
// refresh; 60 delivered frames per iteration (the set-up is included once per iteration). Each
// frame is dropped in the sink, as a host that has encoded it does, so frame sets are reused.
void BM_Capture(benchmark::State& state) {
  Pc pc;
  std::size_t total = 0;
  for (auto _ : state) {
    std::size_t delivered = 0;
    std::stop_source stop;
    auto sink = std::make_shared<std::function<void(CapturedFrame)>>([&](CapturedFrame f) {
      benchmark::DoNotOptimize(f.frame.get());
      if (++delivered == kFrames) stop.request_stop();
    });
    windows::capture_loop(pc.capture_api(), 1,
                          {.width = kWidth, .height = kHeight, .fps = kFps, .draw_pointer = true},
                          sink, stop.get_token());
    total += delivered;
  }
  report(state, total);
}
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond)->UseRealTime();

// The converter's BGRA to NV12 (BT.709 studio range) blit alone.
void BM_ConvertNv12(benchmark::State& state) {
  Pc pc;
  const auto frames = pc.capture(1);
  const auto& frame = dynamic_cast<const windows::GpuFrame&>(*frames[0]);
  auto& gfx = pc.machine.graphics();
  auto converter = windows::gpu::create_video_processor(
      gfx, *frame.device().video, kWidth, kHeight, kWidth, kHeight,
      facade::kColorSpaceYcbcrStudioG22LeftP709);
  std::size_t total = 0;
  for (auto _ : state) {
    auto done = windows::gpu::video_processor_blt(gfx, **converter, *frame.device().video,
                                                  frame.bgra(), frame.nv12());
    benchmark::DoNotOptimize(done);
    ++total;
  }
  report(state, total);
}
BENCHMARK(BM_ConvertNv12)->Unit(benchmark::kMillisecond)->UseRealTime();

// The encoder on captured frames: one encode_frame per frame, 60 per iteration.
void BM_Encode(benchmark::State& state) {
  const auto codec = static_cast<Codec>(state.range(0));
  Pc pc;
  const auto frames = pc.capture(kFrames);
  windows::encode::HardwareEncoder encoder(
      {pc.machine.media(), pc.machine.graphics(), pc.clock}, codec, kWidth, kHeight, kFps,
      kBitrate);
  std::size_t total = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& f : frames) {
      auto out = encoder.encode_frame(*f, false);
      if (!out) {
        state.SkipWithError(out.error().c_str());
        return;
      }
      bytes += out->data.size();
    }
    total += frames.size();
  }
  report(state, total);
  state.counters["kbit_per_frame"] = static_cast<double>(bytes) * 8 / 1000 / static_cast<double>(total);
  state.SetLabel(std::string(to_text(codec)));
}
BENCHMARK(BM_Encode)->Arg(static_cast<int>(Codec::H264))->Arg(static_cast<int>(Codec::Hevc))
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// Our H.264 encoder and `ffmpeg -c:v libx264` on the same 60 raw NV12 frames, same preset, tuning,
// bitrate, GOP, no B-frames and one thread; `ratio` is our frames per second over ffmpeg's.
void BM_EncodeVsFfmpeg(benchmark::State& state) {
  Pc pc;
  const auto frames = pc.capture(kFrames);
  const auto raw = pc.dir / "frames.nv12";
  std::filesystem::create_directories(pc.dir);
  {
    std::ofstream out(raw, std::ios::binary);
    for (const auto& f : frames) {
      const auto& nv12 = dynamic_cast<emulated::CpuTexture&>(
          dynamic_cast<const windows::GpuFrame&>(*f).nv12());
      for (std::uint32_t y = 0; y < kHeight; ++y) {
        out.write(reinterpret_cast<const char*>(nv12.data() + std::size_t{y} * nv12.pitch()), kWidth);
      }
      for (std::uint32_t y = 0; y < kHeight / 2; ++y) {
        out.write(reinterpret_cast<const char*>(nv12.chroma() + std::size_t{y} * nv12.pitch()), kWidth);
      }
    }
  }
  const std::string command = fmt::format(
      "ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt nv12 -s {}x{} -r {} -i '{}' "
      "-c:v libx264 -preset {} -tune {} -profile:v main -b:v {} -maxrate {} -bufsize {} -bf 0 "
      "-g {} -threads 1 -f h264 '{}'",
      kWidth, kHeight, kFps, raw.string(), kPreset, kTune, kBitrate, kBitrate, kBitrate,
      kFps * 60, (pc.dir / "ffmpeg.h264").string());
  double ours = 0;
  double theirs = 0;
  std::size_t total = 0;
  for (auto _ : state) {
    windows::encode::HardwareEncoder encoder(
        {pc.machine.media(), pc.machine.graphics(), pc.clock}, Codec::H264, kWidth, kHeight, kFps,
        kBitrate);
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& f : frames) benchmark::DoNotOptimize(encoder.encode_frame(*f, false));
    const auto t1 = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("ffmpeg failed (apt-get install ffmpeg)");
      return;
    }
    const auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
    total += frames.size();
  }
  const double n = static_cast<double>(total);
  state.counters["ours_fps"] = n / ours;
  state.counters["ffmpeg_fps"] = n / theirs;
  state.counters["ours_ms_per_frame"] = ours * 1000 / n;
  state.counters["ffmpeg_ms_per_frame"] = theirs * 1000 / n;
  state.counters["ratio"] = theirs / ours;
}
BENCHMARK(BM_EncodeVsFfmpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
