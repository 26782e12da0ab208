#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "vexa/base/result.h"
#include "vexa_os/facade/d3d11.h"
#include "windows/gpu/capture_device.h"
#include "windows/gpu/pointer_shape.h"

namespace vexa_os::windows::gpu {

// The overlay's HLSL: a quad over the float4 `r` (left, top, right, bottom in normalized device
// coordinates) in b0, sampling t0 with s0.
extern const std::string_view kPointerShaderSource;

// Thread: the capture thread.
// The pipeline objects of the pointer overlay, made once per capture set-up.
struct PointerResources {
  std::shared_ptr<facade::PipelineObject> vertex_shader;
  std::shared_ptr<facade::PipelineObject> pixel_shader;
  std::shared_ptr<facade::PipelineObject> blend_state;
  std::shared_ptr<facade::PipelineObject> sampler;
  std::shared_ptr<facade::PipelineObject> rect_buffer;  // one float4
  std::shared_ptr<facade::ShaderResourceView> shape_view;  // the last uploaded shape
  std::uint64_t shape_view_version = 0;  // the capture's shape version at that upload
};

[[nodiscard]] vexa::Result<std::vector<std::uint8_t>> compile_shader(facade::GraphicsApi& api,
                                                                     std::string_view entry,
                                                                     std::string_view profile);
[[nodiscard]] vexa::Result<PointerResources> compile_pointer_shaders(facade::GraphicsApi& api,
                                                                     facade::D3dDevice& device);

// The pointer's rectangle x0, y0, x1, y1 (frame pixels) in normalized device coordinates.
[[nodiscard]] std::array<float, 4> pointer_ndc_rect(std::array<float, 4> rect, float width,
                                                    float height);

// Draws the shape into `target` over `rect` (frame pixels, unclamped). Renews the GPU copy of the
// shape when `shape_version` changed; when that fails the frame stays without the pointer. The
// caller holds the device's multithread lock.
void draw_pointer(const CaptureDevice& device, PointerResources& resources,
                  facade::RenderTargetView& target, std::uint16_t width, std::uint16_t height,
                  std::array<float, 4> rect, const PointerShape& shape,
                  std::uint64_t shape_version);

}  // namespace vexa_os::windows::gpu
