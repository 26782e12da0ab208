/*
 * Tests start_audio, which captures the default sound output of an emulated PC and hands each
 * block of float samples and its microsecond time to a sink callback. Received gathers every sink
 * call under one mutex so the test thread can block until enough blocks have arrived. GatedClock
 * wraps the manual clock so that each sleep waits for a grant, which lets a test count and release
 * the capture thread's sleeps. The fixture builds the PC, starts capture on its clock and, on
 * teardown, waits until the audio system is idle. Tests stop capture by replacing the handle with
 * a default one and then inspect the blocks, times and log lines.
 */
#include "windows/audio/audio_capture.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numbers>

#include <gtest/gtest.h>

#include "emulated_pc.h"
#include "vexa/base/log.h"
#include "vexa_os/windows/windows_layer.h"

namespace vexa_os::windows::audio {
namespace {

using emulated::AudioEndpointSpec;
using emulated::Call;
using facade::MixFormat;
using facade::SubFormat;
using namespace std::chrono_literals;

// Log target that every logs.contains check matches against.
constexpr std::string_view kTarget = "vexa_os::windows::audio";

// What the sink received, for a test thread to wait on.
class Received {
 public:
  // Runs on the capture thread: the samples are copied so they outlive the call, and the block,
  // time and thread name share one index so the three vectors stay aligned.
  void add(std::span<const float> samples, std::uint64_t time_us) {
    std::lock_guard lock(mutex_);
    blocks_.emplace_back(samples.begin(), samples.end());
    times_.push_back(time_us);
    threads_.push_back(vexa::current_thread_name());
    changed_.notify_all();
  }
  // Waits with no timeout, so a capture that never delivers `count` blocks hangs the test instead
  // of failing it.
  void wait_blocks(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return blocks_.size() >= count; });
  }
  // Returns a copy, so a test can read it while the capture thread keeps adding.
  std::vector<std::vector<float>> blocks() const {
    std::lock_guard lock(mutex_);
    return blocks_;
  }
  std::vector<std::uint64_t> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }
  std::vector<std::string> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  // Mutable so the const getters can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<float>> blocks_;
  std::vector<std::uint64_t> times_;
  std::vector<std::string> threads_;
};

// Virtual time whose sleeps wait until the test lets them go; everything else is the base clock.
class GatedClock final : public vexa::Clock {
 public:
  explicit GatedClock(vexa::ManualClock& base) : base_(base) {}
  vexa::Instant now() const override { return base_.now(); }
  vexa::WallTime wall_now() const override { return base_.wall_now(); }
  // Counts the start and wakes wait_for_sleep, then blocks until a grant is free; virtual time
  // moves only after the grant is used, and outside the lock. For example, grant(1) after the
  // first sleep has begun lets exactly that sleep finish, and slept() goes from 0 to 1.
  void sleep_for(std::chrono::nanoseconds duration) override {
    {
      std::unique_lock lock(mutex_);
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return grants_ > 0; });
      --grants_;
      ++slept_;
    }
    base_.advance(duration);
  }
  // The stop token is ignored and true is always returned, so a stop can take effect only after
  // the current sleep has been granted and has run.
  bool sleep_for(std::chrono::nanoseconds duration, std::stop_token) override {
    sleep_for(duration);
    return true;
  }
  // Blocks until the `count`-th sleep has begun.
  void wait_for_sleep(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_ >= count; });
  }
  // Grants add up, so granting more than needed lets later sleeps pass without waiting.
  void grant(int steps) {
    std::lock_guard lock(mutex_);
    grants_ += steps;
    changed_.notify_all();
  }
  int slept() const {
    std::lock_guard lock(mutex_);
    return slept_;
  }

 private:
  vexa::ManualClock& base_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Sleeps begun; grants_ holds unused permits and slept_ counts the sleeps that finished.
  int started_ = 0;
  int grants_ = 0;
  int slept_ = 0;
};

// Every endpoint made here plays a 1 kHz tone at amplitude 0.25, which the sample checks below
// rebuild.
AudioEndpointSpec endpoint(std::u16string id, MixFormat format) {
  return AudioEndpointSpec{.id = std::move(id), .format = format, .device_period = 100000,
                           .tone_hz = 1000.0, .amplitude = 0.25};
}

// Builds a tag 0xFFFE format with cb_size 22; block_align is channels × bits / 8, so 6 channels at
// 24 bits give 18 bytes.
MixFormat mix(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits, SubFormat sub,
              std::uint32_t mask) {
  return MixFormat{.tag = 0xFFFE,
                   .channels = channels,
                   .samples_per_sec = rate,
                   .block_align = static_cast<std::uint16_t>(channels * bits / 8),
                   .bits_per_sample = bits,
                   .cb_size = 22,
                   .channel_mask = mask,
                   .sub_format = sub};
}

class AudioCaptureTest : public ::testing::Test {
 protected:
  // Waiting here keeps audio-system threads from running while the members they use are destroyed.
  ~AudioCaptureTest() override { audio.wait_until_idle(); }

  vexa::Result<vexa::WorkerHandle> start() {
    // The lambda holds its own reference to Received, so the sink's target stays alive as long as
    // the sink does.
    return start_audio(api.audio, pc.clock, [received = received](std::span<const float> s,
                                                                  std::uint64_t t) {
      received->add(s, t);
    });
  }
  // Times given to the sink count microseconds from the audio system's epoch, so expected times
  // are converted the same way.
  std::uint64_t us_since_epoch(vexa::Instant t) const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(t - audio.epoch()).count());
  }

  // Collects log records at Info so that tests can look for exact lines.
  vexa::log::CaptureSink logs{vexa::log::Level::Info};
  testing::EmulatedPc pc;
  facade::WindowsApi api = pc.machine.api();
  emulated::AudioSystem& audio = pc.machine.audio();
  std::shared_ptr<Received> received = std::make_shared<Received>();
};

// The default output is 48 kHz stereo float, so each 10 ms packet arrives as one call of 480
// frames × 2 = 960 samples, exactly equal to the tone, with times 10,000 µs apart from the stream
// start.
TEST_F(AudioCaptureTest, StereoFloatAt48kPassesThroughOneCallPerPacket) {
  auto worker = start();
  ASSERT_TRUE(worker) << worker.error();
  // One "Pro Audio" registration while capture runs, none once the handle is dropped.
  EXPECT_EQ(audio.pro_audio_threads(), 1u);
  received->wait_blocks(6);
  const auto started = audio.wait_streams_started(1);
  *worker = vexa::WorkerHandle();
  EXPECT_EQ(audio.pro_audio_threads(), 0u);

  EXPECT_TRUE(logs.contains(kTarget,
                            "sonido: capturando Format { rate: 48000, channels: 2, sample: F32, "
                            "block: 8, mask: 3 } (abrió en 0 ms)"));
  const auto blocks = received->blocks();
  const auto times = received->times();
  for (std::size_t b = 0; b < 6; ++b) {
    ASSERT_EQ(blocks[b].size(), 960u);  // one 10 ms packet
    EXPECT_EQ(times[b], us_since_epoch(started[0]) + b * 10'000) << b;
    // Checks every 37th frame; both channels must hold the same value.
    for (std::size_t i = 0; i < 480; i += 37) {
      // Frame index over the whole stream, e.g. block 1, frame 37 gives 517 / 48000 s.
      const double t = static_cast<double>(b * 480 + i) / 48000;
      const auto v = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 1000 * t));
      EXPECT_EQ(blocks[b][2 * i], v);
      EXPECT_EQ(blocks[b][2 * i + 1], v);
    }
  }
  EXPECT_EQ(received->threads()[0], "vexa-sonido");
}

// Whatever the device format, the sink must get 48 kHz stereo: equal channels, each block starting
// where the last ended, and a 1 kHz tone on the left channel.
TEST_F(AudioCaptureTest, EveryMixFormatComesOutAsA1kHzStereoStreamAt48k) {
  struct Case {
    const char* name;
    MixFormat format;
  };
  const Case cases[] = {
      {"44.1 kHz mono i16", mix(44100, 1, 16, SubFormat::Pcm, 0x4)},
      {"96 kHz 5.1 i24", mix(96000, 6, 24, SubFormat::Pcm, 0x3F)},
      {"48 kHz stereo i32", mix(48000, 2, 32, SubFormat::Pcm, 0x3)},
      {"32 kHz quad u8", mix(32000, 4, 8, SubFormat::Pcm, 0x33)},
      {"44.1 kHz plain float", MixFormat{.tag = 3, .channels = 2, .samples_per_sec = 44100,
                                         .block_align = 8, .bits_per_sample = 32, .cb_size = 0,
                                         .channel_mask = 0, .sub_format = SubFormat::Other}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh PC per case keeps each format's endpoint, clock and threads apart.
    testing::EmulatedPc other;
    auto other_api = other.machine.api();
    other.machine.audio().add_endpoint(endpoint(u"{x}", c.format));
    other.machine.audio().set_default_endpoint(u"{x}");
    auto got = std::make_shared<Received>();
    auto worker = start_audio(other_api.audio, other.clock,
                              [got](std::span<const float> s, std::uint64_t t) { got->add(s, t); });
    ASSERT_TRUE(worker) << worker.error();
    got->wait_blocks(60);
    *worker = vexa::WorkerHandle();
    other.machine.audio().wait_until_idle();

    std::vector<float> left;
    const auto blocks = got->blocks();
    const auto times = got->times();
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      ASSERT_EQ(blocks[b].size() % 2, 0u);
      if (b > 0) {
        // Each block starts where the previous one ended, on the 48 kHz timeline.
        const double expected = static_cast<double>(times[b - 1]) +
                                static_cast<double>(blocks[b - 1].size() / 2) * 1e6 / 48000;
        EXPECT_NEAR(static_cast<double>(times[b]), expected, 1.5) << b;
      }
      for (std::size_t i = 0; i < blocks[b].size(); i += 2) {
        EXPECT_EQ(blocks[b][i], blocks[b][i + 1]);
        left.push_back(blocks[b][i]);
      }
    }
    // 20,000 samples are about 0.42 s of sound, some 833 zero crossings for a 1 kHz tone.
    ASSERT_GT(left.size(), 20000u);
    int crossings = 0;
    // The first 200 samples are left out of the count.
    for (std::size_t i = 201; i < left.size(); ++i) {
      if ((left[i - 1] < 0) != (left[i] < 0)) ++crossings;
    }
    const double seconds = static_cast<double>(left.size() - 201) / 48000;
    // A sine crosses zero twice per cycle, so crossings per second divided by two gives its
    // frequency in Hz.
    EXPECT_NEAR(crossings / seconds / 2, 1000.0, 4.0);
  }
}

// Each case breaks one step of opening; start_audio must return that step's text as its error
// instead of a handle, and the capture thread must already have ended.
TEST(AudioCaptureStart, FirstOpenFailureIsTheAnswerAndEndsTheThread) {
  struct Case {
    const char* name;
    std::function<void(testing::EmulatedPc&)> arrange;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no output", [](auto& pc) { pc.machine.audio().set_default_endpoint(std::nullopt); },
       "no hay salida de sonido (Elemento no encontrado. (0x80070490))"},
      {"enumerator", [](auto& pc) { pc.machine.calls().fail(Call::CreateDeviceEnumerator); },
       "MMDeviceEnumerator: Error no especificado (0x80004005)"},
      {"endpoint id", [](auto& pc) { pc.machine.calls().fail(Call::GetEndpointId); },
       "Error no especificado (0x80004005)"},
      {"client", [](auto& pc) { pc.machine.calls().fail(Call::ActivateAudioClient); },
       "IAudioClient: Error no especificado (0x80004005)"},
      {"mix format", [](auto& pc) { pc.machine.calls().fail(Call::GetMixFormat); },
       "GetMixFormat: Error no especificado (0x80004005)"},
      {"unreadable",
       [](auto& pc) {
         pc.machine.audio().add_endpoint(endpoint(u"{u}", mix(48000, 2, 20, SubFormat::Pcm, 3)));
         pc.machine.audio().set_default_endpoint(u"{u}");
       },
       "formato de sonido que no se lee (etiqueta 0xfffe, 20 bits)"},
      {"rate",
       [](auto& pc) {
         pc.machine.audio().add_endpoint(endpoint(u"{r}", mix(96001, 2, 32, SubFormat::IeeeFloat, 3)));
         pc.machine.audio().set_default_endpoint(u"{r}");
       },
       "no se puede pasar el sonido de 96001 Hz a 48000"},
      {"event", [](auto& pc) { pc.machine.calls().fail(Call::CreateEvent); },
       "Error no especificado (0x80004005)"},
      {"initialize",
       [](auto& pc) {
         pc.machine.calls().fail(Call::InitializeAudioClient);
         // Sets the code the failed initialize returns, which the error text must carry.
         pc.machine.calls().script_codes(Call::InitializeAudioClient, {static_cast<std::int32_t>(0x88890008)});
       },
       "loopback: 0x88890008"},
      {"start",
       [](auto& pc) { pc.machine.calls().fail(Call::StartAudioClient, 1, 1); },  // the renderer starts
       "Error no especificado (0x80004005)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EmulatedPc other;
    c.arrange(other);
    auto other_api = other.machine.api();
    auto worker = start_audio(other_api.audio, other.clock, [](std::span<const float>, std::uint64_t) {});
    ASSERT_FALSE(worker);
    EXPECT_EQ(worker.error(), c.text);
    // The thread has ended: it left COM and its "Pro Audio" registration.
    EXPECT_EQ(other.machine.audio().pro_audio_threads(), 0u);
    other.machine.audio().wait_until_idle();
  }
}

// The failed GetService costs only the background silence: capture still delivers blocks, and the
// failure shows up as a log line.
TEST_F(AudioCaptureTest, MissingSilenceRendererOnlyLogs) {
  pc.machine.calls().fail(Call::GetService, 1, 1);  // the capture service works, the render one not
  auto worker = start();
  ASSERT_TRUE(worker) << worker.error();
  received->wait_blocks(1);
  *worker = vexa::WorkerHandle();
  EXPECT_TRUE(logs.contains(kTarget, "sonido: sin silencio de fondo (Error no especificado (0x80004005))"));
}

// Holding the enumerator keeps the open from answering, so after 5 s of virtual time start_audio
// gives up.
TEST_F(AudioCaptureTest, NoAnswerWithinFiveSeconds) {
  audio.hold_enumerator(true);
  auto result = std::async(std::launch::async, [&] { return start(); });
  // Advancing only once the capture thread is blocked makes the 5 s count from a started open.
  audio.wait_held_callers(1);
  pc.clock.advance(5s);
  const auto worker = result.get();
  ASSERT_FALSE(worker);
  EXPECT_EQ(worker.error(), "WASAPI no contestó");
  // The abandoned thread ends by itself once the audio system lets it go.
  audio.hold_enumerator(false);
  audio.wait_until_idle();
  EXPECT_TRUE(received->blocks().empty());
}

// Switching to a 44.1 kHz 16-bit device must start a second stream within 1 s of the change,
// measured on the virtual clock.
TEST_F(AudioCaptureTest, DefaultOutputChangeReopensWithinASecond) {
  auto worker = start();
  ASSERT_TRUE(worker) << worker.error();
  received->wait_blocks(3);
  audio.add_endpoint(endpoint(u"{headphones}", mix(44100, 2, 16, SubFormat::Pcm, 3)));
  const vexa::Instant changed = pc.clock.now();
  audio.set_default_endpoint(u"{headphones}");
  const auto starts = audio.wait_streams_started(2);
  *worker = vexa::WorkerHandle();
  EXPECT_LE(starts[1] - changed, 1s);
  EXPECT_TRUE(logs.contains(kTarget, "sonido: cambió la salida de sonido: se abre de nuevo"));
  EXPECT_TRUE(logs.contains(kTarget,
                            "sonido: capturando Format { rate: 44100, channels: 2, sample: I16, "
                            "block: 4, mask: 3 } (abrió en 0 ms)"));
}

// Removing the speakers fails the running stream; the reopen attempts show up as default-endpoint
// queries, whose timestamps are compared below.
TEST_F(AudioCaptureTest, FailedReopensRetryEveryHalfSecondAndLogOnce) {
  auto worker = start();
  ASSERT_TRUE(worker) << worker.error();
  received->wait_blocks(1);
  const std::size_t before = audio.wait_default_queries(1).size();
  audio.remove_endpoint(emulated::AudioSystem::standard_speakers().id);
  const auto queries = audio.wait_default_queries(before + 6);
  audio.add_endpoint(emulated::AudioSystem::standard_speakers());
  audio.set_default_endpoint(emulated::AudioSystem::standard_speakers().id);
  audio.wait_streams_started(2);
  received->wait_blocks(received->blocks().size() + 1);
  *worker = vexa::WorkerHandle();

  // The running stream failed with the engine's code, then every open failed until the
  // speakers came back; the open attempts are half a second apart.
  EXPECT_TRUE(logs.contains(kTarget, "sonido: 0x88890004: se abre de nuevo"));
  // Checks the gaps between queries before+1 to before+5; the gap up to the first query after the
  // failure is not checked.
  for (std::size_t i = before + 2; i < before + 6; ++i) {
    EXPECT_EQ(queries[i] - queries[i - 1], 500ms) << i;
  }
  int retry_lines = 0;
  for (const auto& r : logs.records()) {
    if (r.message.find("se reintenta") != std::string::npos) {
      ++retry_lines;
      EXPECT_EQ(r.message,
                "sonido: no hay salida de sonido (Elemento no encontrado. (0x80070490)): se "
                "reintenta");
    }
  }
  // One retry line for all the failed opens, not one per attempt.
  EXPECT_EQ(retry_lines, 1);
}

// The retry wait is made of several sleeps; GatedClock lets the test stop capture in the middle of
// it.
TEST_F(AudioCaptureTest, DroppingTheHandleInARetrySleepEndsAfterThatSleep) {
  GatedClock gated(pc.clock);
  auto worker = start_audio(api.audio, gated, [received = received](std::span<const float> s,
                                                                    std::uint64_t t) {
    received->add(s, t);
  });
  ASSERT_TRUE(worker) << worker.error();
  received->wait_blocks(1);
  audio.remove_endpoint(emulated::AudioSystem::standard_speakers().id);
  gated.wait_for_sleep(1);  // the first 50 ms step of the retry
  gated.grant(1);
  gated.wait_for_sleep(2);  // the second
  // The stop comes while the second sleep is waiting for its grant.
  worker->request_stop();
  // The extra grants mean any further sleep would not block, so slept() shows how many the thread
  // really took.
  gated.grant(10);  // more than the thread may take
  *worker = vexa::WorkerHandle();
  // The sleep under way when the stop came was the last one.
  EXPECT_EQ(gated.slept(), 2);
}

TEST_F(AudioCaptureTest, StopEndsACaptureThatFallsBehindTheSound) {
  // Each 10 ms packet takes the sink 20 ms, so more sound is always due when it returns.
  std::atomic<bool> behind{true};
  // Advancing the clock by 20 ms on each 10 ms packet keeps the capture always behind.
  auto worker = start_audio(api.audio, pc.clock, [&, received = received](std::span<const float> s,
                                                                          std::uint64_t t) {
    received->add(s, t);
    if (behind.load()) pc.clock.advance(20ms);
  });
  ASSERT_TRUE(worker) << worker.error();
  received->wait_blocks(3);
  auto stopped = std::async(std::launch::async, [&] { *worker = vexa::WorkerHandle(); });
  // The stop must finish within 20 s of real time even though sound keeps coming due.
  const bool ended = stopped.wait_for(20s) == std::future_status::ready;
  // Stopping the advance lets a capture that ignored the stop finish, so get() cannot hang.
  behind = false;  // a capture that missed the stop catches up and ends
  stopped.get();
  EXPECT_TRUE(ended) << "the stop waited for the capture to catch up with the sound";
}

// With the device silent, each packet is 960 zeros, still timed from its own position, 10,000 µs
// apart.
TEST_F(AudioCaptureTest, SilentPacketsAreZerosWithTheirOwnTime) {
  audio.set_silent(true);
  auto worker = start();
  ASSERT_TRUE(worker) << worker.error();
  received->wait_blocks(3);
  const auto started = audio.wait_streams_started(1);
  *worker = vexa::WorkerHandle();
  const auto blocks = received->blocks();
  const auto times = received->times();
  for (std::size_t b = 0; b < 3; ++b) {
    EXPECT_EQ(blocks[b], std::vector<float>(960, 0.0f));
    EXPECT_EQ(times[b], us_since_epoch(started[0]) + b * 10'000);
  }
}

TEST_F(AudioCaptureTest, PacketsWithoutPositionAreDatedFromTheCounterAfterLongUptimes) {
  // About 29,000 years of uptime at 10 MHz: a plain 64-bit counter × 1,000,000 would overflow.
  const std::uint64_t base = (1ull << 63) - 10'000'000'000ull;
  audio.set_qpc_base(base);
  audio.set_qpc_positions(false);
  auto worker = start();
  ASSERT_TRUE(worker) << worker.error();
  received->wait_blocks(4);
  const auto started = audio.wait_streams_started(1);
  *worker = vexa::WorkerHandle();
  const auto times = received->times();
  for (std::size_t b = 0; b < 4; ++b) {
    // Read when the packet's last frame was due: the counter then, minus the packet's 10 ms.
    EXPECT_EQ(times[b], base / 10 + us_since_epoch(started[0]) + (b + 1) * 10'000 - 10'000) << b;
  }
}

// 510 packets of 10 ms are 5.1 s of sound, past the 5 s statistics point; each packet is read
// exactly 10 ms after its time, so the mean, minimum and maximum all show +10.0.
TEST_F(AudioCaptureTest, StatisticsEveryFiveSeconds) {
  auto worker = start();
  ASSERT_TRUE(worker) << worker.error();
  received->wait_blocks(5 * 100 + 10);
  *worker = vexa::WorkerHandle();
  EXPECT_TRUE(logs.contains(kTarget,
                            "sonido: se lee +10.0 ms desde su hora (entre +10.0 y +10.0; negativo "
                            "= antes de sonar en el PC), en tandas de 10.0 ms"));
}

TEST_F(AudioCaptureTest, HostPlatformStartsTheSameCapture) {
  // Goes through the host platform of WindowsLayer, with vda_keep_alive turned off.
  WindowsLayer layer(api, WindowsLayer::Options{.vda_keep_alive = false});
  auto platform = layer.prepare_host_process();
  auto worker = platform->start_audio(
      [received = received](std::span<const float> s, std::uint64_t t) { received->add(s, t); });
  ASSERT_TRUE(worker) << worker.error();
  received->wait_blocks(1);
  *worker = vexa::WorkerHandle();
  // The platform path gives the same 960-sample blocks as start_audio.
  EXPECT_EQ(received->blocks()[0].size(), 960u);
}

}  // namespace
}  // namespace vexa_os::windows::audio
