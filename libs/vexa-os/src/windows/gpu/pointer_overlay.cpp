/*
 * Builds and runs the GPU pass that draws the pointer over a captured frame.
 * compile_pointer_shaders compiles both stages of one HLSL source and creates the blend, sampler
 * and constant-buffer objects once per set-up. For each frame, draw_pointer uploads the decoded
 * shape only when its version changes, writes the rectangle into the constant buffer in normalized
 * device coordinates, and draws a blended quad. The uploaded view and its version live in
 * PointerResources between frames.
 */
#include "windows/gpu/pointer_overlay.h"

#include <limits>
#include <string>

#include "windows/hresult_text.h"

namespace vexa_os::windows::gpu {

// The vertex shader takes no vertex buffer: vertex i gives corner q = (i & 1, i >> 1), which is
// mapped between r.xy and r.zw and also used as the texture coordinate.
const std::string_view kPointerShaderSource =
    "cbuffer c:register(b0){float4 r;};Texture2D t:register(t0);SamplerState s:register(s0);"
    "struct V{float4 p:SV_Position;float2 u:TEXCOORD0;};"
    "V vs(uint i:SV_VertexID){V o;float2 q=float2(i&1,i>>1);"
    "o.p=float4(lerp(r.x,r.z,q.x),lerp(r.y,r.w,q.y),0,1);o.u=q;return o;}"
    "float4 ps(V v):SV_Target{return t.Sample(s,v.u);}";

namespace {

// Turns compiler error bytes into printable text. Each valid 1- to 4-byte UTF-8 sequence is copied
// as is; a bad lead byte, a truncated sequence or a non-continuation byte yields U+FFFD and skips
// one byte.
std::string lossy_utf8(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    // The sequence length comes from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
    // 11110xxx is 4, and anything else is 0, which means invalid.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (bytes[i + k] & 0xC0) == 0x80;
    if (ok) {
      out.append(reinterpret_cast<const char*>(&bytes[i]), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Turns a failed HRESULT into an error that names the call; a success passes through with its
// pointer, which may be null.
template <class T>
vexa::Result<std::shared_ptr<T>> made(facade::GraphicsApi& api, std::string_view call,
                                      facade::HrResult<std::shared_ptr<T>> result) {
  if (!result) return vexa::fail("{}: {}", call, hresult_text(api, result.error()));
  return std::move(*result);
}

}  // namespace

vexa::Result<std::vector<std::uint8_t>> compile_shader(facade::GraphicsApi& api,
                                                       std::string_view entry,
                                                       std::string_view profile) {
  // Both stages compile from the same source and differ only in the entry point and profile.
  auto out = api.d3d_compile(kPointerShaderSource, entry, profile);
  // A negative HRESULT is a failure; the compiler's own messages, when there are any, are added
  // after the code.
  if (out.hr < 0) {
    return vexa::fail("sombreador {}: {} {}", entry, hresult_text(api, out.hr),
                      out.errors ? lossy_utf8(*out.errors) : std::string());
  }
  // A success with no bytecode is still treated as an error.
  if (!out.bytecode) return vexa::fail("sin sombreador");
  return std::move(*out.bytecode);
}

vexa::Result<PointerResources> compile_pointer_shaders(facade::GraphicsApi& api,
                                                       facade::D3dDevice& device) {
  auto vs_code = compile_shader(api, "vs", "vs_4_0");
  if (!vs_code) return std::unexpected(vs_code.error());
  auto ps_code = compile_shader(api, "ps", "ps_4_0");
  if (!ps_code) return std::unexpected(ps_code.error());

  // Each step returns its error as soon as it fails, so a partly filled `r` is never returned.
  PointerResources r;
  auto vs = made(api, "CreateVertexShader", device.create_vertex_shader(*vs_code));
  if (!vs) return std::unexpected(vs.error());
  r.vertex_shader = *vs;
  auto ps = made(api, "CreatePixelShader", device.create_pixel_shader(*ps_code));
  if (!ps) return std::unexpected(ps.error());
  r.pixel_shader = *ps;
  // Premultiplied alpha: the shape's colour is already scaled by its alpha.
  auto blend = made(api, "CreateBlendState",
                    device.create_blend_state(facade::BlendDesc{
                        .blend_enable = true,
                        .src_blend = facade::kBlendOne,
                        .dest_blend = facade::kBlendInvSrcAlpha,
                        .blend_op = facade::kBlendOpAdd,
                        .src_blend_alpha = facade::kBlendOne,
                        .dest_blend_alpha = facade::kBlendInvSrcAlpha,
                        .blend_op_alpha = facade::kBlendOpAdd,
                        .write_mask = 15,
                    }));
  if (!blend) return std::unexpected(blend.error());
  r.blend_state = *blend;
  // Linear filtering with clamping stops the edge texels from wrapping to the opposite side when
  // the shape is scaled.
  auto sampler = made(api, "CreateSamplerState",
                      device.create_sampler_state(facade::SamplerDesc{
                          .filter = facade::kFilterMinMagMipLinear,
                          .address_u = facade::kAddressClamp,
                          .address_v = facade::kAddressClamp,
                          .address_w = facade::kAddressClamp,
                          .max_lod = std::numeric_limits<float>::max(),
                      }));
  if (!sampler) return std::unexpected(sampler.error());
  r.sampler = *sampler;
  // 16 bytes holds exactly the one float4 rectangle the shader reads from b0.
  auto buffer = made(api, "CreateBuffer", device.create_constant_buffer(16));
  if (!buffer) return std::unexpected(buffer.error());
  r.rect_buffer = *buffer;

  // A creation call can succeed but still return null; these checks make sure every member is set
  // before it is used.
  if (!r.vertex_shader) return vexa::fail("sin vs");
  if (!r.pixel_shader) return vexa::fail("sin ps");
  if (!r.blend_state) return vexa::fail("sin blend");
  if (!r.sampler) return vexa::fail("sin sampler");
  if (!r.rect_buffer) return vexa::fail("sin cb");
  return r;
}

// Y is flipped because NDC y points up. For example, at 1920×1080, rect (960, 540, 992, 572) gives
// (0, 0, 0.0333, -0.0593).
std::array<float, 4> pointer_ndc_rect(std::array<float, 4> rect, float width, float height) {
  return {2.0f * rect[0] / width - 1.0f, 1.0f - 2.0f * rect[1] / height,
          2.0f * rect[2] / width - 1.0f, 1.0f - 2.0f * rect[3] / height};
}

namespace {

// Puts the shape on the GPU; the text of a failure is dropped by the caller.
vexa::Result<std::shared_ptr<facade::ShaderResourceView>> upload_shape(facade::D3dDevice& device,
                                                                      const PointerShape& shape) {
  // The texture is immutable, so its pixels must be supplied at creation; the row pitch of width ×
  // 4 matches PointerShape's unpadded rows.
  auto texture = device.create_texture_2d(
      facade::TextureDesc{.width = shape.width,
                          .height = shape.height,
                          .format = facade::kFormatB8G8R8A8Unorm,
                          .usage = facade::Usage::Immutable,
                          .bind_flags = facade::kBindShaderResource},
      shape.pixels, shape.width * 4);
  if (!texture) {
    return vexa::fail("textura del puntero: 0x{:08X}", static_cast<std::uint32_t>(texture.error()));
  }
  if (!*texture) return vexa::fail("sin textura");
  auto view = device.create_shader_resource_view(**texture);
  if (!view) return vexa::fail("vista del puntero: 0x{:08X}", static_cast<std::uint32_t>(view.error()));
  if (!*view) return vexa::fail("sin vista");
  return std::move(*view);
}

}  // namespace

void draw_pointer(const CaptureDevice& device, PointerResources& resources,
                  facade::RenderTargetView& target, std::uint16_t width, std::uint16_t height,
                  std::array<float, 4> rect, const PointerShape& shape,
                  std::uint64_t shape_version) {
  // The upload is skipped while the shape view exists and was made from the same version.
  const bool current = resources.shape_view && resources.shape_view_version == shape_version;
  if (!current && shape.width != 0 && shape.height != 0) {
    auto view = upload_shape(*device.device, shape);
    // The old view and version stay as they were, so the next frame still sees them as stale and
    // tries the upload again.
    if (!view) return;  // tried again on the next frame
    resources.shape_view = std::move(*view);
    resources.shape_view_version = shape_version;
  } else if (!current) {
    // A stale shape with zero area draws nothing this frame, but the old view is kept.
    return;  // a shape without area is never put on the GPU
  }
  if (!resources.shape_view) return;
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  // The rectangle must be written before the draw, because the vertex shader reads it from the
  // constant buffer.
  device.device->update_constant_buffer(*resources.rect_buffer, pointer_ndc_rect(rect, w, h));
  device.device->draw_quad(facade::QuadDraw{
      .target = &target,
      .blend_state = resources.blend_state.get(),
      .viewport_width = w,
      .viewport_height = h,
      .vertex_shader = resources.vertex_shader.get(),
      .constant_buffer = resources.rect_buffer.get(),
      .pixel_shader = resources.pixel_shader.get(),
      .shape = resources.shape_view.get(),
      .sampler = resources.sampler.get(),
  });
}

}  // namespace vexa_os::windows::gpu
