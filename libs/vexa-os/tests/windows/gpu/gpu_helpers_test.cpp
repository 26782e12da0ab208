/*
 * Tests the GPU helpers on the emulated graphics card: BGRA to NV12 conversion through the video
 * processor, texture creation errors, pointer placement and premultiplied blending,
 * GpuFrame::read_rgb with clipping, and FramePool recycling. The fixture makes a D3D11 device and
 * its video interface on the first adapter and wraps them in a shared CaptureDevice, which frames
 * keep alive on their own. texture_with uploads pixels into an immutable texture and copies them
 * into a texture made by create_texture, so tests can render to it and read it back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "emulated/cpu_gpu.h"
#include "emulated_pc.h"
#include "windows/gpu/frame_pool.h"
#include "windows/gpu/pointer_overlay.h"
#include "windows/gpu/textures.h"
#include "windows/gpu_frame.h"

namespace vexa_os::windows::gpu {
namespace {

using ::testing::ElementsAre;

// A device of the emulated PC's graphics card.
class GpuTest : public ::testing::Test {
 protected:
  GpuTest() {
    auto factory = pc_.machine.displays().create_dxgi_factory1();
    auto adapter = factory->enum_adapters1(0);
    auto d3d = graphics().d3d11_create_device(*adapter, 0x820, kLevels);
    auto video = (*d3d)->query_video();
    device_ = std::make_shared<CaptureDevice>(CaptureDevice{*d3d, *video, {}});
  }

  facade::GraphicsApi& graphics() { return pc_.machine.graphics(); }
  facade::D3dDevice& d3d() { return *device_->device; }

  // A texture holding `pixels` (BGRA rows without padding).
  std::shared_ptr<facade::Texture> texture_with(std::uint32_t w, std::uint32_t h,
                                                const std::vector<std::uint8_t>& pixels) {
    // Rows are w·4 bytes with no padding, so pixels must hold exactly w × h × 4 bytes.
    auto t = d3d().create_texture_2d({.width = w, .height = h, .usage = facade::Usage::Immutable,
                                      .bind_flags = facade::kBindShaderResource},
                                     pixels, w * 4);
    auto target = create_texture(graphics(), d3d(), w, h, facade::kFormatB8G8R8A8Unorm, 0x28);
    d3d().copy_resource(**target, **t);
    return *target;
  }

  static constexpr std::array<std::uint32_t, 1> kLevels{facade::kFeatureLevel11_0};
  testing::EmulatedPc pc_;
  std::shared_ptr<CaptureDevice> device_;
};

struct Nv12Case {
  std::array<std::uint8_t, 3> rgb;
  std::array<int, 3> ycbcr;
};

TEST_F(GpuTest, FlatColoursConvertToStudioRangeBt709) {
  // Studio-range BT.709 values: white gives 235 and black 16, grays keep chroma at 128, and red
  // gives Y = 16 + 219·0.2126 ≈ 63.
  const std::array cases{
      Nv12Case{{255, 255, 255}, {235, 128, 128}}, Nv12Case{{0, 0, 0}, {16, 128, 128}},
      Nv12Case{{255, 0, 0}, {63, 102, 240}},      Nv12Case{{0, 255, 0}, {173, 42, 26}},
      Nv12Case{{0, 0, 255}, {32, 240, 118}},      Nv12Case{{128, 128, 128}, {126, 128, 128}},
  };
  // Wide enough for the converter's vector code paths.
  constexpr std::uint32_t kW = 128;
  // Eight rows give four chroma rows.
  constexpr std::uint32_t kH = 8;
  auto converter = create_video_processor(graphics(), *device_->video, kW, kH, kW, kH,
                                          facade::kColorSpaceYcbcrStudioG22LeftP709);
  ASSERT_TRUE(converter.has_value());
  for (const auto& c : cases) {
    std::vector<std::uint8_t> pixels;
    for (std::uint32_t i = 0; i < kW * kH; ++i) {
      // Bytes go in B, G, R, A order.
      pixels.insert(pixels.end(), {c.rgb[2], c.rgb[1], c.rgb[0], 255});
    }
    auto bgra = texture_with(kW, kH, pixels);
    auto nv12 = create_texture(graphics(), d3d(), kW, kH, facade::kFormatNv12, 0x420);
    ASSERT_TRUE(video_processor_blt(graphics(), **converter, *device_->video, *bgra, **nv12));
    auto& out = dynamic_cast<emulated::CpuTexture&>(**nv12);
    for (std::uint32_t y = 0; y < kH; ++y) {
      for (std::uint32_t x = 0; x < kW; ++x) {
        // Every luma byte must match exactly, with no tolerance.
        ASSERT_EQ(out.data()[y * out.pitch() + x], c.ycbcr[0]) << int(c.rgb[0]) << " " << x;
      }
    }
    for (std::uint32_t y = 0; y < kH / 2; ++y) {
      for (std::uint32_t x = 0; x < kW / 2; ++x) {
        // Each chroma row interleaves Cb at even bytes and Cr at odd bytes and shares the luma
        // pitch.
        ASSERT_EQ(out.chroma()[y * out.pitch() + 2 * x], c.ycbcr[1]) << int(c.rgb[0]);
        ASSERT_EQ(out.chroma()[y * out.pitch() + 2 * x + 1], c.ycbcr[2]) << int(c.rgb[0]);
      }
    }
  }
}

TEST_F(GpuTest, TextureFailuresNameSizeAndFormat) {
  // The error text names width × height and the format number with the system message, both for
  // the zero width and for the 15×8 request.
  EXPECT_EQ(create_texture(graphics(), d3d(), 0, 1080, 87, 0x28).error(),
            "textura 0x1080 DXGI_FORMAT(87): El parámetro no es correcto. (0x80070057)");
  EXPECT_EQ(create_texture(graphics(), d3d(), 15, 8, 103, 0x20).error(),
            "textura 15x8 DXGI_FORMAT(103): El parámetro no es correcto. (0x80070057)");
}

TEST(PointerNdcRect, MapsFramePixelsToDeviceCoordinates) {
  // The rectangle is left, top, right, bottom, and y is flipped. For example, x 100 of 1280 maps
  // to 100/640 − 1 = −0.84375, and y 50 of 720 maps to 1 − 50/360 ≈ 0.861111.
  const auto r = pointer_ndc_rect({100, 50, 132, 82}, 1280, 720);
  EXPECT_FLOAT_EQ(r[0], -0.84375f);
  EXPECT_NEAR(r[1], 0.861111f, 1e-6);
  EXPECT_FLOAT_EQ(r[2], -0.79375f);
  EXPECT_NEAR(r[3], 0.772222f, 1e-6);
}

TEST_F(GpuTest, PointerIsBlendedPremultipliedAtItsRectangle) {
  auto resources = compile_pointer_shaders(graphics(), d3d());
  ASSERT_TRUE(resources.has_value());
  std::vector<std::uint8_t> gray;
  for (int i = 0; i < 8 * 4; ++i) gray.insert(gray.end(), {100, 100, 100, 255});
  auto target = texture_with(8, 4, gray);
  auto view = d3d().create_render_target_view(*target);
  // 2×1: opaque red, then half-transparent white (premultiplied 128).
  const PointerShape shape{{0, 0, 255, 255, 128, 128, 128, 128}, 2, 1, 0, 0};
  {
    GpuLock lock(d3d());
    // The rectangle covers pixels 3 and 4 of row 1. Pixel 4 blends premultiplied white 128 over
    // gray: 128 + 100·(1 − 128/255) ≈ 178.
    draw_pointer(*device_, *resources, **view, 8, 4, {3, 1, 5, 2}, shape, 1);
  }
  GpuFrame frame(device_, std::make_shared<FramePool>(), FrameSet{target, nullptr, *view}, 8, 4);
  // read_rgb takes x, y, width, height and returns RGB, so the BGRA red of the shape reads as 255,
  // 0, 0; row 0 stays gray.
  EXPECT_THAT(frame.read_rgb({2, 1, 4, 1}),
              ElementsAre(100, 100, 100, 255, 0, 0, 178, 178, 178, 100, 100, 100));
  EXPECT_THAT(frame.read_rgb({3, 0, 1, 1}), ElementsAre(100, 100, 100));
}

TEST_F(GpuTest, ReadRgbSwapsChannelsAndClipsToTheFrame) {
  std::vector<std::uint8_t> pixels(4 * 2 * 4, 0);
  const std::array<std::uint8_t, 8> first{1, 2, 3, 255, 4, 5, 6, 255};
  std::copy(first.begin(), first.end(), pixels.begin());
  pixels[4 * 4 + 0] = 9;  // row 1, pixel 0: B 9
  auto texture = texture_with(4, 2, pixels);
  GpuFrame frame(device_, std::make_shared<FramePool>(), FrameSet{texture, nullptr, nullptr}, 4,
                 2);
  // BGRA bytes 1, 2, 3 come back as 3, 2, 1, and a rectangle of zero width gives nothing.
  EXPECT_THAT(frame.read_rgb({0, 0, 2, 1}), ElementsAre(3, 2, 1, 6, 5, 4));
  EXPECT_THAT(frame.read_rgb({0, 1, 1, 1}), ElementsAre(0, 0, 9));
  EXPECT_TRUE(frame.read_rgb({0, 0, 0, 5}).empty());
  // Past the frame: still w × h × 3 bytes, the part inside where it lies and black around it.
  pixels[(4 + 3) * 4 + 0] = 7;  // row 1, pixel 3: B 7
  texture = texture_with(4, 2, pixels);
  GpuFrame edge(device_, std::make_shared<FramePool>(), FrameSet{texture, nullptr, nullptr}, 4, 2);
  // Only pixel (3,1) of this 2×2 rectangle lies inside the frame, so it comes first and the rest
  // is black. A rectangle lying entirely outside gives 100·1·3 = 300 zero bytes.
  EXPECT_THAT(edge.read_rgb({3, 1, 2, 2}), ElementsAre(0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_THAT(edge.read_rgb({1, 0, 4, 1}), ElementsAre(6, 5, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  const auto outside = edge.read_rgb({60000, 0, 100, 1});
  EXPECT_EQ(outside, std::vector<std::uint8_t>(300, 0));
}

TEST(FramePool, KeepsFourSpareSetsAndReleasesTheFifth) {
  FramePool pool;
  auto marker = std::make_shared<int>(0);
  std::vector<FrameSet> sets;
  for (int i = 0; i < 5; ++i) {
    // The render-target slot carries the marker so that a kept set shows in its use count.
    sets.push_back(FrameSet{nullptr, nullptr,
                            std::shared_ptr<facade::RenderTargetView>(marker, nullptr)});
  }
  // The pool keeps four sets and releases the fifth, leaving the test's reference plus four.
  for (auto& s : sets) pool.give_back(std::move(s));
  EXPECT_EQ(pool.spare(), 4u);
  EXPECT_EQ(marker.use_count(), 5);  // the test's own and four kept
  EXPECT_TRUE(pool.take().has_value());
  EXPECT_EQ(pool.spare(), 3u);
}

TEST_F(GpuTest, DroppedFrameReturnsItsSetToItsOwnPool) {
  auto pool = std::make_shared<FramePool>();
  auto texture = texture_with(2, 2, std::vector<std::uint8_t>(16, 0));
  auto frame = std::make_shared<GpuFrame>(device_, pool, FrameSet{texture, nullptr, nullptr}, 2, 2);
  // The frame holds its own reference to the device, so it can still be read; once the frame is
  // destroyed, its set goes back to the pool it was made with.
  device_.reset();  // the set-up is gone; the frame keeps the device
  EXPECT_EQ(frame->read_rgb({0, 0, 1, 1}).size(), 3u);
  frame.reset();
  ASSERT_EQ(pool->spare(), 1u);
  EXPECT_EQ(pool->take()->bgra, texture);
}

}  // namespace
}  // namespace vexa_os::windows::gpu
