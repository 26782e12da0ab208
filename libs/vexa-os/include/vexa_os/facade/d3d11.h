#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexa_os/facade/dxgi.h"
#include "vexa_os/facade/types.h"

// Direct3D 11, its video processors and Desktop Duplication, as the capture uses them. Calls that
// only set pipeline state and report nothing are gathered into one method where the capture always
// makes them together.
namespace vexa_os::facade {

using HResult = std::int32_t;
// A call's object, or its failing HRESULT. A null object means the call succeeded without one.
template <class T>
using HrResult = std::expected<T, HResult>;

inline constexpr HResult kEFail = static_cast<HResult>(0x80004005);
inline constexpr HResult kEInvalidArg = static_cast<HResult>(0x80070057);
inline constexpr HResult kENoInterface = static_cast<HResult>(0x80004002);
inline constexpr HResult kEOutOfMemory = static_cast<HResult>(0x8007000E);
inline constexpr HResult kDxgiErrorWaitTimeout = static_cast<HResult>(0x887A0027);
inline constexpr HResult kDxgiErrorAccessLost = static_cast<HResult>(0x887A0026);
inline constexpr HResult kDxgiErrorDeviceRemoved = static_cast<HResult>(0x887A0005);

inline constexpr std::uint32_t kFormatB8G8R8A8Unorm = 87;
inline constexpr std::uint32_t kFormatNv12 = 103;
inline constexpr std::uint32_t kBindShaderResource = 0x8;
inline constexpr std::uint32_t kBindRenderTarget = 0x20;
inline constexpr std::uint32_t kBindConstantBuffer = 0x4;
inline constexpr std::uint32_t kBindVideoEncoder = 0x400;
inline constexpr std::uint32_t kCreateDeviceBgraSupport = 0x20;
inline constexpr std::uint32_t kCreateDeviceVideoSupport = 0x800;
inline constexpr std::uint32_t kFeatureLevel11_0 = 0xB000;
inline constexpr std::uint32_t kFeatureLevel11_1 = 0xB100;

enum class Usage : std::uint8_t { Default, Immutable, Staging };

// D3D11_TEXTURE2D_DESC with 1 mip level, array size 1, sample count 1 and no misc flags.
struct TextureDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t format = kFormatB8G8R8A8Unorm;
  Usage usage = Usage::Default;
  std::uint32_t bind_flags = 0;
  bool cpu_read = false;  // D3D11_CPU_ACCESS_READ
  friend bool operator==(const TextureDesc&, const TextureDesc&) = default;
};

// ID3D11Texture2D.
class Texture {
 public:
  virtual ~Texture() = default;
  [[nodiscard]] virtual TextureDesc desc() const = 0;
};

// ID3D11RenderTargetView, ID3D11ShaderResourceView and the pipeline objects of the pointer
// overlay: opaque to the logic.
class RenderTargetView {
 public:
  virtual ~RenderTargetView() = default;
};
class ShaderResourceView {
 public:
  virtual ~ShaderResourceView() = default;
};
class PipelineObject {
 public:
  virtual ~PipelineObject() = default;
};

// D3D11_BLEND_DESC for render target 0 (alpha-to-coverage and independent blend off).
struct BlendDesc {
  bool blend_enable = false;
  std::uint32_t src_blend = 0;   // D3D11_BLEND
  std::uint32_t dest_blend = 0;
  std::uint32_t blend_op = 0;    // D3D11_BLEND_OP
  std::uint32_t src_blend_alpha = 0;
  std::uint32_t dest_blend_alpha = 0;
  std::uint32_t blend_op_alpha = 0;
  std::uint8_t write_mask = 0;
  friend bool operator==(const BlendDesc&, const BlendDesc&) = default;
};
inline constexpr std::uint32_t kBlendOne = 2;
inline constexpr std::uint32_t kBlendInvSrcAlpha = 6;
inline constexpr std::uint32_t kBlendOpAdd = 1;

// D3D11_SAMPLER_DESC (border colour 0, comparison 0, anisotropy 0, LOD bias 0, min LOD 0).
struct SamplerDesc {
  std::uint32_t filter = 0;
  std::uint32_t address_u = 0;
  std::uint32_t address_v = 0;
  std::uint32_t address_w = 0;
  float max_lod = 0;
  friend bool operator==(const SamplerDesc&, const SamplerDesc&) = default;
};
inline constexpr std::uint32_t kFilterMinMagMipLinear = 0x15;
inline constexpr std::uint32_t kAddressClamp = 3;

// What D3DCompile gives: its result, the bytecode and the compiler's messages.
struct CompileOutput {
  HResult hr = 0;
  std::optional<std::vector<std::uint8_t>> bytecode;
  std::optional<std::vector<std::uint8_t>> errors;
};

// The pipeline of one pointer draw, set on the immediate context in the order of the fields and
// followed by Draw(4, 0) and the unbinding of the target and of resource slot 0.
struct QuadDraw {
  RenderTargetView* target = nullptr;
  PipelineObject* blend_state = nullptr;
  float viewport_width = 0;
  float viewport_height = 0;
  PipelineObject* vertex_shader = nullptr;
  PipelineObject* constant_buffer = nullptr;  // slot 0 of the vertex stage
  PipelineObject* pixel_shader = nullptr;
  ShaderResourceView* shape = nullptr;        // slot 0 of the pixel stage
  PipelineObject* sampler = nullptr;
};

// D3D11_VIDEO_PROCESSOR_CONTENT_DESC, progressive, 60/1 in and out.
struct VideoContentDesc {
  std::uint32_t input_width = 0;
  std::uint32_t input_height = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  bool optimal_speed = true;
};
inline constexpr std::uint32_t kColorSpaceRgbFullG22P709 = 0;
inline constexpr std::uint32_t kColorSpaceYcbcrStudioG22LeftP709 = 8;

// The enumerator and processor that CreateVideoProcessorEnumerator and CreateVideoProcessor give.
class VideoProcessor {
 public:
  virtual ~VideoProcessor() = default;
};
// ID3D11VideoProcessorInputView and ID3D11VideoProcessorOutputView.
class VideoView {
 public:
  virtual ~VideoView() = default;
};

// ID3D11VideoDevice with ID3D11VideoContext.
class VideoDevice {
 public:
  virtual ~VideoDevice() = default;
  // CreateVideoProcessorEnumerator then CreateVideoProcessor (rate index 0).
  [[nodiscard]] virtual HrResult<std::shared_ptr<VideoProcessor>> create_video_processor(
      const VideoContentDesc& desc) = 0;
  // Stream 0: VideoProcessorSetStreamAutoProcessingMode false, frame format progressive.
  virtual void set_stream_defaults(VideoProcessor& processor) = 0;
  // Through ID3D11VideoContext1: stream 0's and the output's colour spaces. False when the context
  // offers no ID3D11VideoContext1, and nothing was set.
  virtual bool set_color_spaces(VideoProcessor& processor, std::uint32_t stream,
                                std::uint32_t output) = 0;
  // CreateVideoProcessorInputView (FourCC 0, TEXTURE2D, mip 0, slice 0).
  [[nodiscard]] virtual HrResult<std::unique_ptr<VideoView>> create_input_view(
      VideoProcessor& processor, Texture& texture) = 0;
  // CreateVideoProcessorOutputView (TEXTURE2D, mip 0).
  [[nodiscard]] virtual HrResult<std::unique_ptr<VideoView>> create_output_view(
      VideoProcessor& processor, Texture& texture) = 0;
  // VideoProcessorBlt, output frame 0, one enabled stream with input frame 0.
  virtual HResult blt(VideoProcessor& processor, VideoView& output, VideoView& input) = 0;
};

struct MappedTexture {
  const std::uint8_t* data = nullptr;
  std::uint32_t row_pitch = 0;
};

// A box of a texture: left, top, right, bottom (front 0, back 1).
struct Box {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;
};

// Thread: any, under its multithread lock once protection is on.
// ID3D11Device with its immediate context, as D3D11CreateDevice gives them.
class D3dDevice {
 public:
  virtual ~D3dDevice() = default;
  // CreateTexture2D; `initial` holds the first subresource's rows at `pitch` bytes.
  [[nodiscard]] virtual HrResult<std::shared_ptr<Texture>> create_texture_2d(
      const TextureDesc& desc, std::span<const std::uint8_t> initial = {},
      std::uint32_t pitch = 0) = 0;
  [[nodiscard]] virtual HrResult<std::shared_ptr<RenderTargetView>> create_render_target_view(
      Texture& texture) = 0;
  [[nodiscard]] virtual HrResult<std::shared_ptr<ShaderResourceView>>
  create_shader_resource_view(Texture& texture) = 0;
  [[nodiscard]] virtual HrResult<std::shared_ptr<PipelineObject>> create_vertex_shader(
      std::span<const std::uint8_t> bytecode) = 0;
  [[nodiscard]] virtual HrResult<std::shared_ptr<PipelineObject>> create_pixel_shader(
      std::span<const std::uint8_t> bytecode) = 0;
  [[nodiscard]] virtual HrResult<std::shared_ptr<PipelineObject>> create_blend_state(
      const BlendDesc& desc) = 0;
  [[nodiscard]] virtual HrResult<std::shared_ptr<PipelineObject>> create_sampler_state(
      const SamplerDesc& desc) = 0;
  // CreateBuffer: usage DEFAULT, bind CONSTANT_BUFFER, no CPU access, no initial data.
  [[nodiscard]] virtual HrResult<std::shared_ptr<PipelineObject>> create_constant_buffer(
      std::uint32_t bytes) = 0;

  // QueryInterface on the immediate context for ID3D11Multithread.
  [[nodiscard]] virtual HResult query_multithread() = 0;
  virtual void set_multithread_protected(bool on) = 0;
  // ID3D11Multithread Enter and Leave.
  virtual void enter() = 0;
  virtual void leave() = 0;
  // QueryInterface for ID3D11VideoDevice (device) and ID3D11VideoContext (context).
  [[nodiscard]] virtual HrResult<std::shared_ptr<VideoDevice>> query_video() = 0;

  // CopyResource: whole resources of one size and format, never a resource onto itself.
  virtual void copy_resource(Texture& destination, Texture& source) = 0;
  // CopySubresourceRegion of subresource 0: `box` of the source to x, y of the destination; the
  // box must lie inside the source and fit the destination there.
  virtual void copy_subresource_region(Texture& destination, std::uint32_t x, std::uint32_t y,
                                       Texture& source, Box box) = 0;
  // UpdateSubresource of a constant buffer with one float4.
  virtual void update_constant_buffer(PipelineObject& buffer, std::array<float, 4> value) = 0;
  virtual void draw_quad(const QuadDraw& draw) = 0;
  virtual void flush() = 0;
  // Map(READ) of subresource 0 of a staging texture, and Unmap.
  [[nodiscard]] virtual HrResult<MappedTexture> map_read(Texture& texture) = 0;
  virtual void unmap(Texture& texture) = 0;
};

// DXGI_OUTDUPL_FRAME_INFO, the fields the capture reads.
struct FrameInfo {
  std::int64_t last_present_time = 0;
  std::int64_t last_mouse_update_time = 0;
  bool pointer_visible = false;
  PointL pointer_position;
  std::uint32_t total_metadata_buffer_size = 0;
  std::uint32_t pointer_shape_buffer_size = 0;
};

// IDXGIResource of an acquired frame.
class DxgiResource {
 public:
  virtual ~DxgiResource() = default;
  // QueryInterface for ID3D11Texture2D.
  [[nodiscard]] virtual HrResult<std::shared_ptr<Texture>> query_texture() = 0;
};

struct AcquiredFrame {
  FrameInfo info;
  std::shared_ptr<DxgiResource> resource;  // may be null
};

// DXGI_OUTDUPL_POINTER_SHAPE_INFO.
inline constexpr std::uint32_t kPointerShapeMonochrome = 1;
inline constexpr std::uint32_t kPointerShapeColor = 2;
inline constexpr std::uint32_t kPointerShapeMaskedColor = 4;
struct PointerShapeInfo {
  std::uint32_t type = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pitch = 0;
  PointL hot_spot;
};

// DXGI_OUTDUPL_MOVE_RECT (24 bytes).
struct MoveRect {
  PointL source;
  RectL destination;
};

// Thread: the capture thread.
// IDXGIOutputDuplication.
class OutputDuplication {
 public:
  virtual ~OutputDuplication() = default;
  // GetDesc: the mode size of the duplicated desktop.
  [[nodiscard]] virtual std::pair<std::uint32_t, std::uint32_t> mode_size() = 0;
  [[nodiscard]] virtual HrResult<AcquiredFrame> acquire_next_frame(std::uint32_t timeout_ms) = 0;
  // GetFramePointerShape into `buffer`.
  [[nodiscard]] virtual HrResult<PointerShapeInfo> get_frame_pointer_shape(
      std::span<std::uint8_t> buffer) = 0;
  // GetFrameMoveRects and GetFrameDirtyRects into a buffer of `buffer_size` bytes.
  [[nodiscard]] virtual HrResult<std::vector<MoveRect>> get_frame_move_rects(
      std::uint32_t buffer_size) = 0;
  [[nodiscard]] virtual HrResult<std::vector<RectL>> get_frame_dirty_rects(
      std::uint32_t buffer_size) = 0;
  virtual HResult release_frame() = 0;
};

// Thread: any.
// The free functions of Direct3D and the duplication entry points of the outputs.
class GraphicsApi {
 public:
  virtual ~GraphicsApi() = default;
  // D3D11CreateDevice on `adapter` (driver type unknown, SDK 7).
  [[nodiscard]] virtual HrResult<std::shared_ptr<D3dDevice>> d3d11_create_device(
      DxgiAdapter& adapter, std::uint32_t flags, std::span<const std::uint32_t> feature_levels) = 0;
  // QueryInterface IDXGIOutput5 and DuplicateOutput1 (flags 0) with these formats.
  [[nodiscard]] virtual HrResult<std::unique_ptr<OutputDuplication>> duplicate_output1(
      DxgiOutputPort& output, D3dDevice& device, std::span<const std::uint32_t> formats) = 0;
  // QueryInterface IDXGIOutput1 and DuplicateOutput.
  [[nodiscard]] virtual HrResult<std::unique_ptr<OutputDuplication>> duplicate_output(
      DxgiOutputPort& output, D3dDevice& device) = 0;
  // D3DCompile of `source` with no name, defines or include handler, flags 0 and 0.
  [[nodiscard]] virtual CompileOutput d3d_compile(std::string_view source, std::string_view entry,
                                                  std::string_view profile) = 0;
  // FormatMessageW for the code: the system's message, trimmed; none when it has none.
  [[nodiscard]] virtual std::optional<std::string> system_message(HResult code) = 0;
};

}  // namespace vexa_os::facade
