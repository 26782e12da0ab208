// Desktop capture, BGRA to NV12 conversion and H.264/HEVC encoding of 1920x1080 frames on the
// emulated machine, each stage on its own, and the encoder against the reference: libx264 through
// libavcodec in this process with the same settings on the same NV12 frames, timed per frame
// (bench/x264_reference.h), the two alternating. The capture's figures leave out what the emulated
// desktop spends drawing itself (a compositor's work on a real PC), which they print beside.
// BM_Capture runs the capture back to back on a virtual clock and understates the live path,
// which BM_CaptureLive measures on the real clock at 60 Hz.
// Run on two pinned cores: taskset -c 6,7 build/bench/capture_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "emulated/cpu_gpu.h"
#include "vexa/base/clock.h"
#include "vexa/base/temp_dir.h"
#include "vexa_os/emulated/machine.h"
#include "windows/capture_loop.h"
#include "windows/encode/hardware_encoder.h"
#include "windows/gpu/textures.h"
#include "windows/gpu_frame.h"
#include "x264_reference.h"

namespace {

using namespace vexa_os;

constexpr std::uint16_t kWidth = 1920;
constexpr std::uint16_t kHeight = 1080;
constexpr std::uint8_t kFps = 60;
constexpr std::uint32_t kBitrate = 8'000'000;
constexpr std::size_t kFrames = 60;

// The emulated PC on virtual time, so the capture's pacing costs no real time.
struct Pc {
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
  vexa::testing::TempDir dir{"vexa-capture-bench"};
  emulated::Machine machine{dir.path() / "state", clock};
};

void report(benchmark::State& state, std::size_t frames) {
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["ms_per_frame"] = benchmark::Counter(
      static_cast<double>(frames) / 1000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Runs the capture of display 1 at 1920x1080 with the pointer drawn until it has delivered
// kFrames frames, each dropped in the sink as a host that has encoded it does, so that frame sets
// are reused; answers how many it delivered.
std::size_t capture_frames(const windows::CaptureApi& api) {
  std::size_t delivered = 0;
  std::stop_source stop;
  auto sink = std::make_shared<std::function<void(CapturedFrame)>>([&](CapturedFrame f) {
    benchmark::DoNotOptimize(f.frame.get());
    if (++delivered == kFrames) stop.request_stop();
  });
  windows::capture_loop(api, 1, {.width = kWidth, .height = kHeight, .fps = kFps, .draw_pointer = true}, sink,
                        stop.get_token());
  return delivered;
}

// Duplication, scaling, pointer drawing and NV12 conversion of a desktop that changes every
// refresh; 60 delivered frames per iteration (the set-up is included once per iteration).
// `ms_per_frame` leaves out the desktop's own drawing, given as `drawing_ms_per_frame`.
// What it leaves out: it runs back to back on a virtual clock, so it never waits for the desktop's
// next change, never sleeps or wakes, and finds the frame sets and the desktop still in the cache;
// the live path pays all that and costs 4–7 times as much per frame (BM_CaptureLive below).
void BM_Capture(benchmark::State& state) {
  Pc pc;
  std::size_t total = 0;
  double seconds = 0;
  const auto drawn_before = pc.machine.graphics().drawing_time();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    total += capture_frames(pc.capture_api());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double drawing =
      std::chrono::duration<double>(pc.machine.graphics().drawing_time() - drawn_before).count();
  const auto n = static_cast<double>(total);
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  state.counters["ms_per_frame"] = (seconds - drawing) * 1000 / n;
  state.counters["drawing_ms_per_frame"] = drawing * 1000 / n;
}
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond)->UseRealTime();

// The live path: the same capture on the real clock at 60 Hz, as the host runs it, for 60
// delivered frames per iteration (a second), of the scene given (0 the standard desktop, 1 full
// motion, 2 scrolling text). `cpu_ms_per_frame` is the capture thread's CPU time per frame without
// the desktop's own drawing (`drawing_ms_per_frame`): waits, wake-ups and cold caches included.
void BM_CaptureLive(benchmark::State& state) {
  const auto kind = static_cast<emulated::SceneKind>(state.range(0));
  vexa::SystemClock& clock = vexa::SystemClock::get();
  vexa::testing::TempDir dir{"vexa-capture-bench"};
  emulated::Machine machine{dir.path() / "state", clock};
  machine.graphics().set_scene(uR"(\\.\DISPLAY1)", kind);
  double cpu = 0;
  std::size_t total = 0;
  const auto drawn_before = machine.graphics().drawing_time();
  for (auto _ : state) {
    const double c0 = bench::thread_cpu_seconds();
    total += capture_frames({machine.displays(), machine.graphics(), clock});
    cpu += bench::thread_cpu_seconds() - c0;
  }
  const double drawing =
      std::chrono::duration<double>(machine.graphics().drawing_time() - drawn_before).count();
  const auto n = static_cast<double>(total);
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  state.counters["cpu_ms_per_frame"] = (cpu - drawing) * 1000 / n;
  state.counters["drawing_ms_per_frame"] = drawing * 1000 / n;
}
BENCHMARK(BM_CaptureLive)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The converter's BGRA to NV12 (BT.709 studio range) blit alone, of the whole frame each time, as
// if every pixel had changed (a capture converts only the blocks that changed).
void BM_ConvertNv12(benchmark::State& state) {
  Pc pc;
  const auto frames = pc.capture(1);
  const auto& frame = dynamic_cast<const windows::GpuFrame&>(*frames[0]);
  auto& gfx = pc.machine.graphics();
  auto converter = windows::gpu::create_video_processor(
      gfx, *frame.device().video, kWidth, kHeight, kWidth, kHeight,
      facade::kColorSpaceYcbcrStudioG22LeftP709);
  std::size_t total = 0;
  auto& source = dynamic_cast<emulated::CpuTexture&>(frame.bgra());
  for (auto _ : state) {
    source.changed_all();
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

// Our H.264 encoder and the reference on the same 60 captured NV12 frames, a fresh encoder of
// each per iteration, alternating; both leave out the first (key) frame. `ratio` is the
// reference's time per frame over ours.
void BM_EncodeVsLibx264(benchmark::State& state) {
  Pc pc;
  const auto frames = pc.capture(kFrames);
  std::vector<bench::Nv12> packed;
  for (const auto& f : frames) {
    const auto& nv12 = dynamic_cast<emulated::CpuTexture&>(dynamic_cast<const windows::GpuFrame&>(*f).nv12());
    bench::Nv12 copy(std::size_t{kWidth} * kHeight * 3 / 2);
    for (std::size_t y = 0; y < kHeight; ++y) std::memcpy(&copy[y * kWidth], nv12.data() + y * nv12.pitch(), kWidth);
    for (std::size_t y = 0; y < kHeight / 2; ++y) {
      std::memcpy(&copy[std::size_t{kWidth} * kHeight + y * kWidth], nv12.chroma() + y * nv12.pitch(), kWidth);
    }
    packed.push_back(std::move(copy));
  }
  double ours_cpu = 0, ours_wall = 0, ref_cpu = 0, ref_wall = 0;
  std::size_t iterations = 0;
  for (auto _ : state) {
    windows::encode::HardwareEncoder encoder(
        {pc.machine.media(), pc.machine.graphics(), pc.clock}, Codec::H264, kWidth, kHeight, kFps,
        kBitrate);
    benchmark::DoNotOptimize(encoder.encode_frame(*frames[0], false));
    const double c0 = bench::thread_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 1; i < frames.size(); ++i) benchmark::DoNotOptimize(encoder.encode_frame(*frames[i], false));
    ours_cpu += (bench::thread_cpu_seconds() - c0) * 1000;
    ours_wall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const auto ref = bench::reference_per_frame(packed, kWidth, kHeight, kFps, kBitrate);
    if (!ref) {
      state.SkipWithError("libavcodec has no libx264");
      return;
    }
    ref_cpu += ref->cpu_ms * static_cast<double>(frames.size() - 1);
    ref_wall += ref->wall_ms * static_cast<double>(frames.size() - 1);
    ++iterations;
  }
  const double n = static_cast<double>(iterations * (frames.size() - 1));
  state.counters["ours_cpu_ms_per_frame"] = ours_cpu / n;
  state.counters["ours_wall_ms_per_frame"] = ours_wall / n;
  state.counters["ref_cpu_ms_per_frame"] = ref_cpu / n;
  state.counters["ref_wall_ms_per_frame"] = ref_wall / n;
  state.counters["ratio"] = ref_cpu / ours_cpu;
  state.SetLabel(bench::reference_settings(kBitrate, kFps));
}
BENCHMARK(BM_EncodeVsLibx264)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
