/*
 * Tests HardwareEncoder on the emulated PC. Frames come from the real capture loop over emulated
 * displays, go through encode_frame, and are checked by decoding with libavcodec, scanning NAL
 * units and comparing PSNR with the NV12 source. The fixture shares one ScriptClock between the
 * machine, the capture and the encoder, so timeouts can be measured on it. Fault settings on the
 * emulated media API drive the error paths: output limits, late output, no codec interface,
 * missing encoders and failing steps. ProbeTest covers probe_hardware_codecs across adapters.
 */
#include "windows/encode/hardware_encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "emulated/cpu_gpu.h"
#include "emulated/handles.h"
#include "emulated_pc.h"
#include "vexa/base/log.h"
#include "vexa/base/temp_dir.h"
#include "vexa_os/emulated/machine.h"
#include "windows/capture_loop.h"
#include "windows/encode/nal_scan.h"
#include "windows/encode/probe.h"
#include "windows/gpu_frame.h"
#include "windows/script_clock.h"
#include "vexa_os/windows/windows_layer.h"

namespace vexa_os::windows::encode {
namespace {

using namespace std::chrono_literals;
using emulated::Call;

constexpr std::uint16_t kWidth = 320;
constexpr std::uint16_t kHeight = 180;
constexpr std::string_view kH264Name = "Codificador H264 emulado (libx264)";

class EncoderTest : public ::testing::Test {
 protected:
  EncoderTest() : clock_(600s) {}

  // `n` frames of the moving scene of display `id`, captured at 30 frames a second.
  std::vector<std::shared_ptr<const vexa_os::GpuFrame>> capture(std::size_t n,
                                                                std::uint32_t id = 1) {
    // The sink requests a stop after n frames, which ends capture_loop with exactly n frames
    // collected.
    std::vector<std::shared_ptr<const vexa_os::GpuFrame>> frames;
    std::stop_source stop;
    auto sink = std::make_shared<std::function<void(CapturedFrame)>>([&](CapturedFrame f) {
      frames.push_back(std::move(f.frame));
      if (frames.size() == n) stop.request_stop();
    });
    capture_loop(CaptureApi{machine_.displays(), machine_.graphics(), clock_}, id,
                 {.width = kWidth, .height = kHeight, .fps = 30}, sink, stop.get_token());
    return frames;
  }

  // Each call makes a new encoder on the same machine and clock, by default at 30 fps and 2
  // Mbit/s.
  std::unique_ptr<HardwareEncoder> open(Codec codec, std::uint8_t fps = 30,
                                        std::uint32_t bitrate = 2'000'000) {
    return std::make_unique<HardwareEncoder>(
        EncodeApi{machine_.media(), machine_.graphics(), clock_}, codec, kWidth, kHeight, fps,
        bitrate);
  }

  testing::ScriptClock clock_;
  vexa::testing::TempDir dir_{"vexa-os"};
  emulated::Machine machine_{dir_.path() / "state", clock_};
};

// Decodes an Annex B stream access unit by access unit.
class Decoder {
 public:
  explicit Decoder(Codec codec)
      : ctx_(avcodec_alloc_context3(
            avcodec_find_decoder(codec == Codec::Hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264))),
        packet_(av_packet_alloc()),
        frame_(av_frame_alloc()) {
    // A single thread lets a picture come out for the same packet it was sent with, because frame
    // threading holds pictures back.
    ctx_->thread_count = 1;
    EXPECT_EQ(avcodec_open2(ctx_.get(), ctx_->codec, nullptr), 0);
  }
  // The picture of this access unit, or null.
  AVFrame* decode(std::vector<std::uint8_t> data) {
    // The packet is reused: its old data is released and the new bytes are copied into a fresh
    // buffer. A failed send or receive returns null. The returned frame belongs to the decoder and
    // is overwritten by the next call.
    av_packet_unref(packet_.get());
    EXPECT_EQ(av_new_packet(packet_.get(), static_cast<int>(data.size())), 0);
    std::copy(data.begin(), data.end(), packet_->data);
    if (avcodec_send_packet(ctx_.get(), packet_.get()) < 0) return nullptr;
    if (avcodec_receive_frame(ctx_.get(), frame_.get()) < 0) return nullptr;
    return frame_.get();
  }

 private:
  emulated::AvCodecContextPtr ctx_;
  emulated::AvPacketPtr packet_;
  emulated::AvFramePtr frame_;
};

// PSNR of a decoded 4:2:0 picture against the NV12 texture it was encoded from.
double psnr(const AVFrame& decoded, const vexa_os::GpuFrame& source) {
  // The source must be this layer's GpuFrame backed by the emulated CpuTexture; otherwise the
  // reference dynamic_cast throws.
  const auto& nv12 = dynamic_cast<emulated::CpuTexture&>(dynamic_cast<const GpuFrame&>(source).nv12());
  double sum = 0;
  std::size_t count = 0;
  // Luma compares every one of the kWidth × kHeight samples, each side indexed with its own row
  // pitch.
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const double d = decoded.data[0][y * decoded.linesize[0] + x] - nv12.data()[y * nv12.pitch() + x];
      sum += d * d;
      ++count;
    }
  }
  for (int y = 0; y < kHeight / 2; ++y) {
    for (int x = 0; x < kWidth / 2; ++x) {
      // NV12 interleaves Cb and Cr, so sample x of plane 1 sits at byte 2x and of plane 2 at byte
      // 2x+1, while the decoder keeps separate planes. The totals are 320·180 + 2·160·90 = 86400
      // samples.
      for (int plane = 1; plane <= 2; ++plane) {
        const double d = decoded.data[plane][y * decoded.linesize[plane] + x] -
                         nv12.chroma()[y * nv12.pitch() + 2 * x + plane - 1];
        sum += d * d;
        ++count;
      }
    }
  }
  const double mse = sum / static_cast<double>(count);
  // Identical pictures would divide by zero, so they get a fixed 99. For example, an MSE of 20.7
  // gives 10·log10(65025/20.7) ≈ 35 dB, the bar used below.
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The H.264 non-IDR slices of an output; the emulated encoder makes one per picture.
std::size_t slices(const std::vector<std::uint8_t>& data) {
  std::size_t n = 0;
  // A three-byte start code followed by NAL type 1 in the low five bits. Four-byte start codes
  // match too, because their last three bytes are the same. The bound keeps the header byte in
  // range.
  for (std::size_t p = 0; p + 3 < data.size(); ++p) {
    if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1 && (data[p + 3] & 0x1F) == 1) ++n;
  }
  return n;
}

class RoundTrip : public EncoderTest, public ::testing::WithParamInterface<Codec> {};

// For each codec, eight frames are encoded with a key forced at index 5. Each output's key flag
// must agree with the scan, key outputs must carry parameter sets, and each output must decode on
// its own to a picture of at least 35 dB.
TEST_P(RoundTrip, DecodesToTheCapturedPicturesWithParameterSetsOnEveryKeyFrame) {
  const Codec codec = GetParam();
  const bool hevc = codec == Codec::Hevc;
  const auto frames = capture(8);
  ASSERT_EQ(frames.size(), 8u);
  auto encoder = open(codec);
  Decoder decoder(codec);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const bool force = i == 5;
    auto out = encoder->encode_frame(*frames[i], force);
    ASSERT_TRUE(out.has_value()) << out.error();
    const NalScan scan = scan_nal_units(out->data, hevc);
    EXPECT_EQ(out->key, scan.key);
    // The first frame and the forced one are key frames, and only they.
    EXPECT_EQ(out->key, i == 0 || i == 5) << i;
    if (out->key) {
      EXPECT_TRUE(scan.parameter_sets) << i;
    }
    AVFrame* picture = decoder.decode(out->data);
    ASSERT_NE(picture, nullptr) << i;
    EXPECT_GE(psnr(*picture, *frames[i]), 35.0) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, RoundTrip, ::testing::Values(Codec::H264, Codec::Hevc),
                         [](const auto& param) { return std::string(to_text(param.param)); });

TEST_F(EncoderTest, FirstFrameWaitsUpToASecondWhenTheTransformIsStuck) {
  const auto frames = capture(3);
  machine_.media().set_output_limit(1);  // after the first frame the transform falls silent
  auto encoder = open(Codec::H264);
  ASSERT_TRUE(encoder->encode_frame(*frames[0], false).has_value());
  // The wait must last at least 100 ms on the script clock and stay under 102 ms.
  const auto before = clock_.elapsed();
  auto late = encoder->encode_frame(*frames[1], false);
  EXPECT_EQ(late.error(), fmt::format("{}: el cuadro no salió a tiempo", kH264Name));
  // No key pending any more: 100 ms for the output.
  EXPECT_GE(clock_.elapsed() - before, 100ms);
  EXPECT_LT(clock_.elapsed() - before, 102ms);
  // The stuck transform never asks for the next frame either.
  EXPECT_EQ(encoder->encode_frame(*frames[2], false).error(),
            fmt::format("{}: no pidió el cuadro", kH264Name));
}

TEST_F(EncoderTest, ALateOutputGoesOutWithTheNextFrameSoTheStreamCatchesUp) {
  vexa::log::CaptureSink log;
  const auto frames = capture(4);
  machine_.media().set_late_output(1);  // frame 1's output shows only when frame 2 goes in
  auto encoder = open(Codec::H264);
  ASSERT_TRUE(encoder->encode_frame(*frames[0], false).has_value());
  EXPECT_EQ(encoder->encode_frame(*frames[1], false).error(),
            fmt::format("{}: el cuadro no salió a tiempo", kH264Name));
  // This output also carries frame 1's late picture, hence two non-IDR slices and a warning about
  // one late frame. The next call is back to one slice, and all four frames count as handed in.
  auto both = encoder->encode_frame(*frames[2], false);
  ASSERT_TRUE(both.has_value());
  EXPECT_TRUE(log.contains("vexa_os::windows::encode",
                           fmt::format("{}: 1 cuadros atrasados", kH264Name)));
  EXPECT_EQ(slices(both->data), 2u);  // frames 1 and 2
  auto next = encoder->encode_frame(*frames[3], false);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(slices(next->data), 1u);  // frame 3 alone: nothing is left behind
  EXPECT_EQ(encoder->frames_handed_in(), 4u);
}

TEST_F(EncoderTest, RefusesFramesOfAnotherOrigin) {
  // The foreign frame offers only its size and read_rgb; the encoder needs a frame of this layer's
  // own type, with its GPU textures.
  struct Foreign final : vexa_os::GpuFrame {
    std::uint16_t frame_width() const override { return kWidth; }
    std::uint16_t frame_height() const override { return kHeight; }
    std::vector<std::uint8_t> read_rgb(Rect) const override { return {}; }
  } foreign;
  EXPECT_EQ(open(Codec::H264)->encode_frame(foreign, false).error(),
            "el cuadro no está en la tarjeta");
}

TEST_F(EncoderTest, AdapterWithoutTheCodecHasNoCompressor) {
  const auto frames = capture(1);
  // Only H.264 is registered on the emulated GPU. Opening for HEVC still succeeds, and the missing
  // compressor shows up at the first frame.
  machine_.media().set_encoders(emulated::Machine::kGpuLuid, {facade::VideoSubtype::H264});
  EXPECT_EQ(open(Codec::Hevc)->encode_frame(*frames[0], false).error(),
            "sin compresor por hardware en esta tarjeta");
}

TEST_F(EncoderTest, StartStepFailureNamesTheTransformAndTheStep) {
  const auto frames = capture(1);
  machine_.calls().fail(Call::MftStep, 1, 1);  // SET_D3D_MANAGER passes, SetOutputType fails
  auto encoder = open(Codec::H264);
  EXPECT_EQ(encoder->encode_frame(*frames[0], false).error(),
            fmt::format("{}: SetOutputType: Error no especificado (0x80004005)", kH264Name));
  // The next call tries again and succeeds.
  EXPECT_TRUE(encoder->encode_frame(*frames[0], false).has_value());
}

TEST_F(EncoderTest, WithoutCodecInterfaceForcedKeysAreIgnoredAndFramesStillCome) {
  const auto frames = capture(3);
  // Without the codec interface a forced key has no effect, but the encoder's own first output is
  // still a key frame.
  machine_.media().set_codec_api(false);
  auto encoder = open(Codec::H264);
  ASSERT_TRUE(encoder->encode_frame(*frames[0], false)->key);  // the encoder's own first IDR
  auto forced = encoder->encode_frame(*frames[1], true);
  ASSERT_TRUE(forced.has_value());
  EXPECT_FALSE(forced->key);
}

TEST_F(EncoderTest, BitrateSetBeforeTheFirstFrameConfiguresTheTransform) {
  // Over 12 frames, the encoder set to 5 Mbit/s before its first frame must produce more than
  // twice the bytes of the one set to 50 kbit/s.
  const auto frames = capture(12);
  auto low = open(Codec::H264, 30, 100'000);
  low->set_bitrate(50'000);
  auto high = open(Codec::H264, 30, 100'000);
  high->set_bitrate(5'000'000);
  std::size_t low_bytes = 0;
  std::size_t high_bytes = 0;
  for (const auto& f : frames) {
    low_bytes += low->encode_frame(*f, false)->data.size();
    high_bytes += high->encode_frame(*f, false)->data.size();
  }
  EXPECT_GT(high_bytes, low_bytes * 2);
}

TEST_F(EncoderTest, BitrateChangeAfterTheFirstFrameTakesEffectAtOnce) {
  const auto frames = capture(24);
  auto encoder = open(Codec::H264, 30, 60'000);  // far below what the scene needs
  std::size_t before = 0;
  std::size_t after = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i == 12) encoder->set_bitrate(5'000'000);
    const std::size_t size = encoder->encode_frame(*frames[i], false)->data.size();
    // Frame 0 is left out because it is a larger key frame, so frames 1 to 11 are compared with
    // frames 12 to 23.
    if (i >= 1 && i < 12) before += size;  // the key frame left out
    if (i >= 12) after += size;
  }
  EXPECT_GT(after, before * 2);
}

TEST_F(EncoderTest, AFrameFromAnotherAdapterMakesANewTransformThatStartsWithAKeyFrame) {
  auto& displays = machine_.displays();
  // A second adapter whose display sits right of the first at x 1920.
  const std::size_t gpu = displays.add_adapter({0x0000BEEF, 0}, 4);
  displays.add_monitor(gpu, 9000, emulated::Machine::standard_monitor());
  displays.activate(gpu, 9000, 0, {1920, 0});
  const auto first = capture(3, 1);
  const auto second = capture(2, 5);  // the second card's first source is "\\.\DISPLAY5"
  ASSERT_EQ(second.size(), 2u);
  auto encoder = open(Codec::H264);
  for (const auto& f : first) ASSERT_TRUE(encoder->encode_frame(*f, false).has_value());
  // A frame from the other adapter makes the encoder activate a second transform, which begins
  // with a key frame; frames_handed_in keeps counting across both transforms.
  auto moved = encoder->encode_frame(*second[0], false);
  ASSERT_TRUE(moved.has_value());
  EXPECT_TRUE(moved->key);
  EXPECT_FALSE(encoder->encode_frame(*second[1], false)->key);
  EXPECT_EQ(encoder->frames_handed_in(), 5u);
  EXPECT_EQ(machine_.calls().count(Call::MftActivate), 2u);
}

TEST_F(EncoderTest, FpsZeroCountsAsOne) {
  // A frame rate of 0 is clamped to 1.
  EXPECT_EQ(open(Codec::H264, 0)->fps(), 1);
}

TEST(OpenEncoder, RefusesCodecsWithoutHardwareEncoding) {
  testing::EmulatedPc pc;
  // Av1 and Tiles are refused by name, without touching the hardware; H.264 opens and reports its
  // codec.
  windows::WindowsLayer layer(pc.machine.api(), {.vda_keep_alive = false});
  auto platform = layer.prepare_host_process();
  EXPECT_EQ(platform->open_encoder(Codec::Av1, 320, 180, 30, 1'000'000).error(),
            "Av1 no se comprime por hardware");
  EXPECT_EQ(platform->open_encoder(Codec::Tiles, 320, 180, 30, 1'000'000).error(),
            "Tiles no se comprime por hardware");
  auto h264 = platform->open_encoder(Codec::H264, 320, 180, 30, 1'000'000);
  ASSERT_TRUE(h264.has_value());
  EXPECT_EQ((*h264)->codec(), Codec::H264);
}

class ProbeTest : public ::testing::Test {
 protected:
  // A second graphics card with a display at the right of the first.
  void add_second_adapter() {
    auto& displays = pc_.machine.displays();
    const std::size_t gpu = displays.add_adapter(kSecond, 4);
    displays.add_monitor(gpu, 9000, emulated::Machine::standard_monitor());
    displays.activate(gpu, 9000, 0, {1920, 0});
  }
  std::vector<Codec> probe() {
    return probe_hardware_codecs(pc_.machine.displays(), pc_.machine.media());
  }
  static constexpr facade::Luid kSecond{0x0000BEEF, 0};
  testing::EmulatedPc pc_;
};

TEST_F(ProbeTest, ACodecCountsOnlyWhenEveryAdapterHasIt) {
  // The default emulated PC offers HEVC and H.264 in that order. Once a second adapter has only
  // H.264, only H.264 remains, because the result is the intersection over adapters.
  EXPECT_EQ(probe(), (std::vector<Codec>{Codec::Hevc, Codec::H264}));
  add_second_adapter();
  pc_.machine.media().set_encoders(kSecond, {facade::VideoSubtype::H264});
  EXPECT_EQ(probe(), (std::vector<Codec>{Codec::H264}));
}

TEST_F(ProbeTest, TwoOutputsOfOneAdapterAreAskedOnce) {
  auto& displays = pc_.machine.displays();
  displays.add_monitor(0, 4353, emulated::Machine::standard_monitor());
  displays.activate(0, 4353, 1, {1920, 0});
  // Clearing the recorder makes the count cover the probe alone: one MftEnum per codec for the
  // single adapter behind both outputs.
  pc_.machine.calls().clear();
  (void)probe();
  EXPECT_EQ(pc_.machine.calls().count(Call::MftEnum), 2u);  // HEVC and H.264, one adapter
}

TEST_F(ProbeTest, NoOutputsOrNoFactoryGiveNothing) {
  // Without a factory no adapter can be listed, so the probe gives an empty list.
  pc_.machine.calls().fail(Call::CreateDxgiFactory1);
  EXPECT_TRUE(probe().empty());
}

}  // namespace
}  // namespace vexa_os::windows::encode
