#pragma once

#include <cstdint>
#include <memory>

#include "vexa/base/result.h"
#include "vexa_os/facade/d3d11.h"

namespace vexa_os::windows::gpu {

// A DEFAULT-usage texture with 1 mip level and no CPU access.
[[nodiscard]] vexa::Result<std::shared_ptr<facade::Texture>> create_texture(
    facade::GraphicsApi& api, facade::D3dDevice& device, std::uint32_t width,
    std::uint32_t height, std::uint32_t format, std::uint32_t bind_flags);

// A processor that maps its whole input onto its whole output, with automatic processing off;
// the colour spaces are set only where the context offers ID3D11VideoContext1.
[[nodiscard]] vexa::Result<std::shared_ptr<facade::VideoProcessor>> create_video_processor(
    facade::GraphicsApi& api, facade::VideoDevice& video, std::uint32_t input_width,
    std::uint32_t input_height, std::uint32_t output_width, std::uint32_t output_height,
    std::uint32_t output_color_space);

// One blit of `input` onto `output`. The caller holds the device's multithread lock.
[[nodiscard]] vexa::Status video_processor_blt(facade::GraphicsApi& api,
                                               facade::VideoProcessor& processor,
                                               facade::VideoDevice& video, facade::Texture& input,
                                               facade::Texture& output);

}  // namespace vexa_os::windows::gpu
