/*
 * Thin wrappers that create D3D11 textures and video processors and run one video-processor blit.
 * Each one turns a failed HRESULT, or a success that still returns null, into an error message, so
 * callers get either a usable object or text.
 */
#include "windows/gpu/textures.h"

#include "windows/hresult_text.h"

namespace vexa_os::windows::gpu {

vexa::Result<std::shared_ptr<facade::Texture>> create_texture(facade::GraphicsApi& api,
                                                              facade::D3dDevice& device,
                                                              std::uint32_t width,
                                                              std::uint32_t height,
                                                              std::uint32_t format,
                                                              std::uint32_t bind_flags) {
  // Usage Default with no CPU access flag gives a texture that only the GPU reads and writes.
  auto texture = device.create_texture_2d(facade::TextureDesc{.width = width,
                                                              .height = height,
                                                              .format = format,
                                                              .usage = facade::Usage::Default,
                                                              .bind_flags = bind_flags});
  // The message includes the size and DXGI format number, so a failure for a size the driver
  // rejects can be told apart from other failures.
  if (!texture) {
    return vexa::fail("textura {}x{} DXGI_FORMAT({}): {}", width, height, format,
                      hresult_text(api, texture.error()));
  }
  // A successful call that still yields a null pointer is reported as its own error.
  if (!*texture) return vexa::fail("sin textura");
  return std::move(*texture);
}

vexa::Result<std::shared_ptr<facade::VideoProcessor>> create_video_processor(
    facade::GraphicsApi& api, facade::VideoDevice& video, std::uint32_t input_width,
    std::uint32_t input_height, std::uint32_t output_width, std::uint32_t output_height,
    std::uint32_t output_color_space) {
  auto processor = video.create_video_processor(facade::VideoContentDesc{
      .input_width = input_width,
      .input_height = input_height,
      .output_width = output_width,
      .output_height = output_height,
      .optimal_speed = true,
  });
  if (!processor) return vexa::fail("procesador de video: {}", hresult_text(api, processor.error()));
  if (!*processor) return vexa::fail("sin procesador de video");
  // Stream defaults are applied before the colour spaces, which are set on the same processor.
  video.set_stream_defaults(**processor);
  // Without ID3D11VideoContext1 the driver's default colour spaces stay.
  (void)video.set_color_spaces(**processor, facade::kColorSpaceRgbFullG22P709, output_color_space);
  return std::move(*processor);
}

vexa::Status video_processor_blt(facade::GraphicsApi& api, facade::VideoProcessor& processor,
                                 facade::VideoDevice& video, facade::Texture& input,
                                 facade::Texture& output) {
  // Both views are made again for each blit and released when the call returns, so a processor can
  // be used with any pair of textures.
  auto input_view = video.create_input_view(processor, input);
  if (!input_view) return vexa::fail("vista de entrada: {}", hresult_text(api, input_view.error()));
  if (!*input_view) return vexa::fail("sin vista de entrada");
  auto output_view = video.create_output_view(processor, output);
  if (!output_view) {
    return vexa::fail("vista de salida: {}", hresult_text(api, output_view.error()));
  }
  if (!*output_view) return vexa::fail("sin vista de salida");
  // A negative HRESULT from the blit is a failure; any other value counts as success.
  if (const facade::HResult hr = video.blt(processor, **output_view, **input_view); hr < 0) {
    return vexa::fail("VideoProcessorBlt: {}", hresult_text(api, hr));
  }
  return {};
}

}  // namespace vexa_os::windows::gpu
