/*
 * Emulates a D3D11 device and video processor on the CPU. Textures are byte arrays in BGRA or NV12
 * with a padded pitch, and copies, quad draws and video blits work on those bytes. Creation calls
 * are logged through the CallLog and may be made to fail. Each texture write gets a version and a
 * box, so copying or converting again from the same source redoes only boxes changed on either
 * side since then, or the whole texture when history was trimmed. Work standing for GPU work runs
 * inside GpuWork::Timed, and GpuQuirks switches device behaviours.
 */
#include "emulated/cpu_gpu.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "emulated/nv12.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace vexa_os::emulated {

// CPU time the calling thread has used so far, from the POSIX per-thread CPU clock.
std::chrono::nanoseconds thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

namespace {

// Writes a texture remembers, for copies that move only what changed. A desktop frame makes a
// handful; more than this since a copy means the next copy is whole.
constexpr std::size_t kKeptChanges = 64;

// An NV12 row holds one luma byte per pixel and a BGRA row four. Adding 64 before rounding up
// leaves 64 to 127 spare bytes. Example: BGRA width 100 gives row 400 and (400 + 127) / 64 × 64 =
// 512.
std::uint32_t padded_pitch(const facade::TextureDesc& desc) {
  const std::uint32_t row = desc.format == facade::kFormatNv12 ? desc.width : desc.width * 4;
  return (row + 64 + 63) / 64 * 64;  // a little past the row, 64-byte aligned
}

// Every texture given to this device must be a CpuTexture; dynamic_cast on a reference throws
// std::bad_cast otherwise.
CpuTexture& cpu(facade::Texture& texture) { return dynamic_cast<CpuTexture&>(texture); }

// A view holds its texture, as in D3D11.
struct CpuView final : facade::RenderTargetView, facade::ShaderResourceView, facade::VideoView {
  // shared_from_this needs the texture to be owned by a shared_ptr, as create_texture_2d makes it.
  explicit CpuView(CpuTexture& t) : keep(t.shared_from_this()), texture(t) {}
  std::shared_ptr<CpuTexture> keep;
  CpuTexture& texture;
};

enum class ObjectKind { VertexShader, PixelShader, Blend, Sampler, Buffer };

// Stands for any pipeline object. Only blend (blend states) and value (constant buffers) hold
// data, which draw_quad reads back.
struct CpuObject final : facade::PipelineObject {
  explicit CpuObject(ObjectKind k) : kind(k) {}
  ObjectKind kind;
  facade::BlendDesc blend;
  std::array<float, 4> value{};
};

// One processor: the scale or colour conversion of a whole texture onto another.
struct CpuProcessor final : facade::VideoProcessor {
  facade::VideoContentDesc desc;
  std::uint32_t output_color_space = 0;
  // output_color_space counts only once set_color_spaces has succeeded; until then conversions use
  // BT.601.
  bool color_space_set = false;
  SwsContextPtr sws;
  // Input width, height, output width, height and NV12 flag the cached scaler was built for; -1
  // matches no real size, so the first blit builds one.
  int sws_key[5] = {-1, -1, -1, -1, -1};
};

// Takes the cheapest path. Same-size BGRA to BGRA is a tracked copy, and same-size BGRA to NV12 a
// tracked conversion. Any resize goes through libswscale over the whole texture, with the scaler
// kept in the processor.
void convert(CpuProcessor& p, CpuTexture& in, CpuTexture& out) {
  const auto id = in.desc();
  const auto od = out.desc();
  const bool to_nv12 = od.format == facade::kFormatNv12;
  if (!to_nv12 && id.width == od.width && id.height == od.height) {
    out.copy_from(in);
    return;
  }
  // Studio-range BT.709 where the output colour space says so; the driver's default (BT.601)
  // otherwise.
  const bool bt709 =
      p.color_space_set && p.output_color_space == facade::kColorSpaceYcbcrStudioG22LeftP709;
  if (to_nv12 && id.width == od.width && id.height == od.height) {
    out.convert_from(in, bt709);
    return;
  }
  // The scaler does not tell which pixels it touched, so the whole output is recorded as changed.
  out.changed_all();
  const int key[5] = {static_cast<int>(id.width), static_cast<int>(id.height),
                      static_cast<int>(od.width), static_cast<int>(od.height), to_nv12 ? 1 : 0};
  // The scaler is rebuilt only when a size or the output format differs from the key.
  if (!p.sws || !std::equal(std::begin(key), std::end(key), std::begin(p.sws_key))) {
    const int flags = SWS_BILINEAR | SWS_ACCURATE_RND;
    p.sws.reset(sws_getContext(key[0], key[1], AV_PIX_FMT_BGRA, key[2], key[3],
                               to_nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_BGRA, flags, nullptr,
                               nullptr, nullptr));
    std::copy(std::begin(key), std::end(key), std::begin(p.sws_key));
    if (to_nv12) {
      const int* table = sws_getCoefficients(bt709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
      // Full-range input to studio-range output with neutral brightness, contrast and saturation;
      // 1 << 16 is 1.0 in libswscale's 16.16 fixed point.
      sws_setColorspaceDetails(p.sws.get(), table, 1, table, 0, 0, 1 << 16, 1 << 16);
    }
  }
  const std::uint8_t* src[4] = {in.data(), nullptr, nullptr, nullptr};
  const int src_stride[4] = {static_cast<int>(in.pitch()), 0, 0, 0};
  // NV12's chroma plane uses the same pitch as luma.
  std::uint8_t* dst[4] = {out.data(), to_nv12 ? out.chroma() : nullptr, nullptr, nullptr};
  const int dst_stride[4] = {static_cast<int>(out.pitch()), to_nv12 ? static_cast<int>(out.pitch()) : 0,
                             0, 0};
  sws_scale(p.sws.get(), src, src_stride, 0, key[1], dst, dst_stride);
}

class CpuVideoDevice final : public facade::VideoDevice {
 public:
  CpuVideoDevice(CallLog& calls, GpuWork& work, GpuQuirks quirks)
      : calls_(calls), work_(work), quirks_(quirks) {}

  facade::HrResult<std::shared_ptr<facade::VideoProcessor>> create_video_processor(
      const facade::VideoContentDesc& desc) override {
    if (calls_.enter(Call::CreateVideoProcessor,
                     fmt::format("{}x{} -> {}x{}", desc.input_width, desc.input_height,
                                 desc.output_width, desc.output_height))) {
      return std::unexpected(facade::kEFail);
    }
    // Checked after logging, so a zero size still appears in the log.
    if (desc.input_width == 0 || desc.input_height == 0 || desc.output_width == 0 ||
        desc.output_height == 0) {
      return std::unexpected(facade::kEInvalidArg);
    }
    auto p = std::make_shared<CpuProcessor>();
    p->desc = desc;
    return p;
  }
  void set_stream_defaults(facade::VideoProcessor&) override {}
  // Without the video_context1 quirk the call reports failure and the processor stays on BT.601.
  bool set_color_spaces(facade::VideoProcessor& processor, std::uint32_t,
                        std::uint32_t output) override {
    if (!quirks_.video_context1) return false;
    auto& p = dynamic_cast<CpuProcessor&>(processor);
    p.output_color_space = output;
    p.color_space_set = true;
    return true;
  }
  facade::HrResult<std::unique_ptr<facade::VideoView>> create_input_view(
      facade::VideoProcessor&, facade::Texture& texture) override {
    if (calls_.enter(Call::CreateView, "video input")) return std::unexpected(facade::kEFail);
    return std::make_unique<CpuView>(cpu(texture));
  }
  facade::HrResult<std::unique_ptr<facade::VideoView>> create_output_view(
      facade::VideoProcessor&, facade::Texture& texture) override {
    if (calls_.enter(Call::CreateView, "video output")) return std::unexpected(facade::kEFail);
    if (!(texture.desc().bind_flags & facade::kBindRenderTarget)) {
      return std::unexpected(facade::kEInvalidArg);
    }
    return std::make_unique<CpuView>(cpu(texture));
  }
  // Logs the sizes, accepts only BGRA input, and times the conversion as GPU work; 0 is success.
  facade::HResult blt(facade::VideoProcessor& processor, facade::VideoView& output,
                      facade::VideoView& input) override {
    auto& p = dynamic_cast<CpuProcessor&>(processor);
    auto& in = dynamic_cast<CpuView&>(input).texture;
    auto& out = dynamic_cast<CpuView&>(output).texture;
    if (calls_.enter(Call::VideoProcessorBlt,
                     fmt::format("{}x{} -> {}x{}", in.desc().width, in.desc().height,
                                 out.desc().width, out.desc().height))) {
      return facade::kEFail;
    }
    if (in.desc().format != facade::kFormatB8G8R8A8Unorm) return facade::kEInvalidArg;
    const GpuWork::Timed timed(work_);
    convert(p, in, out);
    return 0;
  }

 private:
  CallLog& calls_;
  GpuWork& work_;
  GpuQuirks quirks_;
};

// Bilinear sample with clamped addressing, texel centres at half coordinates.
std::array<float, 4> sample(CpuTexture& t, float u, float v) {
  const auto d = t.desc();
  const float fx = std::clamp(u * static_cast<float>(d.width) - 0.5f, 0.0f,
                              static_cast<float>(d.width - 1));
  const float fy = std::clamp(v * static_cast<float>(d.height) - 0.5f, 0.0f,
                              static_cast<float>(d.height - 1));
  // fx and fy are non-negative after the clamp, so truncation is floor; x1 and y1 stop at the last
  // texel, so edges repeat. Example: u = 0.5 on width 4 gives fx 1.5, an even mix of texels 1 and
  // 2.
  const auto x0 = static_cast<std::uint32_t>(fx);
  const auto y0 = static_cast<std::uint32_t>(fy);
  const std::uint32_t x1 = std::min(x0 + 1, d.width - 1);
  const std::uint32_t y1 = std::min(y0 + 1, d.height - 1);
  const float ax = fx - static_cast<float>(x0);
  const float ay = fy - static_cast<float>(y0);
  std::array<float, 4> out{};
  for (int c = 0; c < 4; ++c) {
    const float top = t.pixel(x0, y0)[c] * (1 - ax) + t.pixel(x1, y0)[c] * ax;
    const float bottom = t.pixel(x0, y1)[c] * (1 - ax) + t.pixel(x1, y1)[c] * ax;
    out[c] = top * (1 - ay) + bottom * ay;
  }
  return out;
}

}  // namespace

// NV12 storage adds half as many rows again for chroma. Example: 64 × 32 NV12 has pitch 128 and
// 128 × 32 × 3 / 2 = 6144 bytes; BGRA is pitch × height.
CpuTexture::CpuTexture(const facade::TextureDesc& desc)
    : desc_(desc),
      pitch_(padded_pitch(desc)),
      data_(std::size_t{pitch_} * desc.height * (desc.format == facade::kFormatNv12 ? 3 : 2) /
            2) {}

// Turns possibly overlapping boxes into disjoint ones covering the same area, so each pixel is
// redone once. The plane is cut into bands at every box top and bottom, and overlapping or
// touching spans are merged within each band. A merged span extends the box above when its left
// and right match exactly, and otherwise starts a new box; empty boxes are ignored. Example:
// {0,0,10,10} and {5,5,15,15} give {0,0,10,5}, {0,5,15,10} and {5,10,15,15}.
std::vector<facade::Box> disjoint_boxes(const std::vector<facade::Box>& boxes) {
  std::vector<std::uint32_t> edges;
  for (const auto& b : boxes) {
    if (b.left >= b.right || b.top >= b.bottom) continue;
    edges.push_back(b.top);
    edges.push_back(b.bottom);
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::vector<facade::Box> out;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
  // The boxes of `out` that end where the band starts, from left to right, and the next band's.
  std::vector<std::size_t> open, next;
  for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
    const std::uint32_t top = edges[i];
    const std::uint32_t bottom = edges[i + 1];
    spans.clear();
    for (const auto& b : boxes) {
      if (b.left < b.right && b.top <= top && b.bottom >= bottom) spans.emplace_back(b.left, b.right);
    }
    std::sort(spans.begin(), spans.end());
    next.clear();
    std::size_t above = 0;
    for (std::size_t k = 0; k < spans.size();) {
      auto [left, right] = spans[k];
      // Spans that only touch (next left equal to right) merge as well as overlapping ones.
      for (++k; k < spans.size() && spans[k].first <= right; ++k) right = std::max(right, spans[k].second);
      while (above < open.size() && out[open[above]].left < left) ++above;
      if (above < open.size() && out[open[above]].left == left && out[open[above]].right == right) {
        out[open[above]].bottom = bottom;
        next.push_back(open[above]);
      } else {
        out.push_back({left, top, right, bottom});
        next.push_back(out.size() - 1);
      }
    }
    std::swap(open, next);
  }
  return out;
}

// Each write gets the next version. Once more than kKeptChanges are kept, the oldest is dropped
// and forgotten_ takes its version, so later questions reaching back past it get no answer.
void CpuTexture::changed(facade::Box box) {
  changes_.push_back({++version_, box});
  if (changes_.size() > kKeptChanges) {
    forgotten_ = changes_.front().version;
    changes_.pop_front();
  }
}

// Returns the boxes written after version, or nothing when some may have been dropped. Example:
// with forgotten_ 10, asking since 10 works because versions from 11 are kept, but asking since 9
// does not.
std::optional<std::vector<facade::Box>> CpuTexture::changes_since(std::uint64_t version) const {
  if (version < forgotten_) return std::nullopt;
  std::vector<facade::Box> boxes;
  for (const auto& c : changes_) {
    if (c.version > version) boxes.push_back(c.box);
  }
  return boxes;
}

// Clamps only to this texture's size, so the source must be at least as large; copies 4 bytes per
// pixel, BGRA only.
void CpuTexture::copy_box(const CpuTexture& source, facade::Box box) {
  box.right = std::min(box.right, desc_.width);
  box.bottom = std::min(box.bottom, desc_.height);
  if (box.left >= box.right || box.top >= box.bottom) return;
  const std::size_t bytes = std::size_t{box.right - box.left} * 4;
  for (std::uint32_t y = box.top; y < box.bottom; ++y) {
    std::memcpy(pixel(box.left, y), source.pixel(box.left, y), bytes);
  }
  changed(box);
}

// Redoes the source's writes since the last follow of that same source, plus this texture's own
// writes since then, which overwrote copied pixels. A different or expired source, or a trimmed
// history on either side, redoes the whole texture. Afterwards it keeps the source weakly along
// with both current versions.
template <typename Redo>
void CpuTexture::follow(const CpuTexture& source, Redo redo) {
  std::optional<std::vector<facade::Box>> boxes;
  // An expired source locks to null and so never matches.
  if (copied_from_.lock().get() == &source) {
    boxes = source.changes_since(source_version_);
    auto own = changes_since(own_version_);
    if (boxes && own) {
      boxes->insert(boxes->end(), own->begin(), own->end());
    } else {
      boxes.reset();
    }
  }
  if (!boxes) boxes.emplace(1, facade::Box{0, 0, desc_.width, desc_.height});
  for (const auto& box : disjoint_boxes(*boxes)) redo(box);
  copied_from_ = source.weak_from_this();
  source_version_ = source.version_;
  own_version_ = version_;
}

void CpuTexture::copy_from(const CpuTexture& source) {
  if (&source == this) return;
  // Incremental copying is used only for BGRA, whose copy_box moves 4 bytes per pixel; other
  // formats copy all bytes up to the smaller buffer, record a whole change and forget the source.
  if (desc_.format != facade::kFormatB8G8R8A8Unorm) {
    std::memcpy(data_.data(), source.data_.data(), std::min(data_.size(), source.data_.size()));
    changed_all();
    copied_from_.reset();
    return;
  }
  follow(source, [&](facade::Box box) { copy_box(source, box); });
}

void CpuTexture::convert_box(const CpuTexture& source, facade::Box box, bool bt709) {
  // Whole 2 × 2 blocks, since a chroma sample covers four pixels.
  box.left &= ~1u;
  box.top &= ~1u;
  box.right = std::min(box.right + (box.right & 1), desc_.width);
  box.bottom = std::min(box.bottom + (box.bottom & 1), desc_.height);
  if (box.left >= box.right || box.top >= box.bottom) return;
  // The chroma plane has half as many rows, so it starts at row top / 2. The byte offset box.left
  // is the same as for luma, because each interleaved chroma pair covers two pixels.
  bgra_to_nv12(source.pixel(box.left, box.top), source.pitch(), box.right - box.left,
               box.bottom - box.top, bt709 ? YuvMatrix::Bt709 : YuvMatrix::Bt601,
               data() + std::size_t{box.top} * pitch_ + box.left,
               chroma() + std::size_t{box.top / 2} * pitch_ + box.left, pitch_);
  changed(box);
}

void CpuTexture::convert_from(const CpuTexture& source, bool bt709) {
  // A conversion by the other matrix is a different picture.
  if (bt709 != converted_bt709_) copied_from_.reset();
  converted_bt709_ = bt709;
  follow(source, [&](facade::Box box) { convert_box(source, box, bt709); });
}

CpuDevice::CpuDevice(CallLog& calls, GpuWork& work, facade::Luid luid, GpuQuirks quirks)
    : calls_(calls), work_(work), luid_(luid), quirks_(quirks) {}

// Checks run in order: logged failure, size 1 to 16384, BGRA or NV12 format, even NV12 sizes and
// the encoder-binding quirk, then initial data for immutable textures. A new texture records one
// whole-texture change. Initial data is copied only for BGRA, row by row at the caller's pitch.
facade::HrResult<std::shared_ptr<facade::Texture>> CpuDevice::create_texture_2d(
    const facade::TextureDesc& desc, std::span<const std::uint8_t> initial, std::uint32_t pitch) {
  if (calls_.enter(Call::CreateTexture2D, fmt::format("{}x{} {} 0x{:X}", desc.width, desc.height,
                                                      desc.format, desc.bind_flags))) {
    return std::unexpected(facade::kEFail);
  }
  if (desc.width == 0 || desc.height == 0 || desc.width > 16384 || desc.height > 16384) {
    return std::unexpected(facade::kEInvalidArg);
  }
  if (desc.format != facade::kFormatB8G8R8A8Unorm && desc.format != facade::kFormatNv12) {
    return std::unexpected(facade::kEInvalidArg);
  }
  if (desc.format == facade::kFormatNv12) {
    if (desc.width % 2 != 0 || desc.height % 2 != 0) return std::unexpected(facade::kEInvalidArg);
    if ((desc.bind_flags & facade::kBindVideoEncoder) && !quirks_.video_encoder_bind) {
      return std::unexpected(facade::kEInvalidArg);
    }
  }
  if (desc.usage == facade::Usage::Immutable && initial.empty()) {
    return std::unexpected(facade::kEInvalidArg);
  }
  auto texture = std::make_shared<CpuTexture>(desc);
  texture->changed_all();
  if (!initial.empty() && desc.format == facade::kFormatB8G8R8A8Unorm) {
    for (std::uint32_t y = 0; y < desc.height; ++y) {
      const std::size_t from = std::size_t{y} * pitch;
      // Each row is checked against the buffer, and a short buffer fails the call. Example: width
      // 2, pitch 8, height 2 needs 8 + 8 = 16 bytes.
      if (from + std::size_t{desc.width} * 4 > initial.size()) return std::unexpected(facade::kEInvalidArg);
      std::memcpy(texture->pixel(0, y), initial.data() + from, std::size_t{desc.width} * 4);
    }
  }
  return texture;
}

facade::HrResult<std::shared_ptr<facade::RenderTargetView>> CpuDevice::create_render_target_view(
    facade::Texture& texture) {
  if (calls_.enter(Call::CreateView, "render target")) return std::unexpected(facade::kEFail);
  if (!(texture.desc().bind_flags & facade::kBindRenderTarget)) {
    return std::unexpected(facade::kEInvalidArg);
  }
  return std::make_shared<CpuView>(cpu(texture));
}

facade::HrResult<std::shared_ptr<facade::ShaderResourceView>>
CpuDevice::create_shader_resource_view(facade::Texture& texture) {
  if (calls_.enter(Call::CreateView, "shader resource")) return std::unexpected(facade::kEFail);
  if (!(texture.desc().bind_flags & facade::kBindShaderResource)) {
    return std::unexpected(facade::kEInvalidArg);
  }
  return std::make_shared<CpuView>(cpu(texture));
}

facade::HrResult<std::shared_ptr<facade::PipelineObject>> CpuDevice::create_vertex_shader(
    std::span<const std::uint8_t> bytecode) {
  // A logged failure and empty bytecode both yield kEInvalidArg, where the other creators return
  // kEFail when made to fail.
  if (calls_.enter(Call::CreatePipelineObject, "vertex shader") || bytecode.empty()) {
    return std::unexpected(facade::kEInvalidArg);
  }
  return std::make_shared<CpuObject>(ObjectKind::VertexShader);
}

facade::HrResult<std::shared_ptr<facade::PipelineObject>> CpuDevice::create_pixel_shader(
    std::span<const std::uint8_t> bytecode) {
  if (calls_.enter(Call::CreatePipelineObject, "pixel shader") || bytecode.empty()) {
    return std::unexpected(facade::kEInvalidArg);
  }
  return std::make_shared<CpuObject>(ObjectKind::PixelShader);
}

facade::HrResult<std::shared_ptr<facade::PipelineObject>> CpuDevice::create_blend_state(
    const facade::BlendDesc& desc) {
  if (calls_.enter(Call::CreatePipelineObject, "blend state")) return std::unexpected(facade::kEFail);
  auto object = std::make_shared<CpuObject>(ObjectKind::Blend);
  object->blend = desc;
  return object;
}

facade::HrResult<std::shared_ptr<facade::PipelineObject>> CpuDevice::create_sampler_state(
    const facade::SamplerDesc&) {
  if (calls_.enter(Call::CreatePipelineObject, "sampler")) return std::unexpected(facade::kEFail);
  return std::make_shared<CpuObject>(ObjectKind::Sampler);
}

facade::HrResult<std::shared_ptr<facade::PipelineObject>> CpuDevice::create_constant_buffer(
    std::uint32_t bytes) {
  if (calls_.enter(Call::CreatePipelineObject, "buffer")) return std::unexpected(facade::kEFail);
  // Size must be a non-zero multiple of 16 bytes.
  if (bytes % 16 != 0 || bytes == 0) return std::unexpected(facade::kEInvalidArg);
  return std::make_shared<CpuObject>(ObjectKind::Buffer);
}

facade::HResult CpuDevice::query_multithread() {
  // 0 is success; kENoInterface when made to fail.
  return calls_.enter(Call::QueryMultithread) ? facade::kENoInterface : 0;
}

facade::HrResult<std::shared_ptr<facade::VideoDevice>> CpuDevice::query_video() {
  if (calls_.enter(Call::QueryVideo)) return std::unexpected(facade::kENoInterface);
  return std::make_shared<CpuVideoDevice>(calls_, work_, quirks_);
}

// Copies only between distinct textures of equal size and format; the call is not logged, and the
// time counts as GPU work even when the copy is dropped.
void CpuDevice::copy_resource(facade::Texture& destination, facade::Texture& source) {
  const GpuWork::Timed timed(work_);
  auto& d = cpu(destination);
  auto& s = cpu(source);
  if (&d == &s || d.desc().width != s.desc().width || d.desc().height != s.desc().height ||
      d.desc().format != s.desc().format) {
    return;  // D3D11 drops an invalid copy
  }
  d.copy_from(s);
}

void CpuDevice::copy_subresource_region(facade::Texture& destination, std::uint32_t x,
                                        std::uint32_t y, facade::Texture& source,
                                        facade::Box box) {
  const GpuWork::Timed timed(work_);
  auto& d = cpu(destination);
  auto& s = cpu(source);
  // D3D11 leaves a copy out of bounds undefined; dropping it, rather than clamping, keeps
  // callers from coming to rely on one.
  if (&d == &s || d.desc().format != s.desc().format || box.left >= box.right ||
      box.top >= box.bottom || box.right > s.desc().width || box.bottom > s.desc().height ||
      x + (box.right - box.left) > d.desc().width || y + (box.bottom - box.top) > d.desc().height) {
    return;
  }
  const std::size_t row = std::size_t{box.right - box.left} * 4;
  for (std::uint32_t j = 0; j < box.bottom - box.top; ++j) {
    std::memcpy(d.pixel(x, y + j), s.pixel(box.left, box.top + j), row);
  }
  // Records the destination rectangle as changed, so later incremental copies from this texture
  // pick it up.
  d.changed({x, y, x + (box.right - box.left), y + (box.bottom - box.top)});
}

void CpuDevice::update_constant_buffer(facade::PipelineObject& buffer,
                                       std::array<float, 4> value) {
  dynamic_cast<CpuObject&>(buffer).value = value;
}

// Stretches the shape texture over a rectangle given by the constant buffer as normalized device
// coordinates (left, top, right, bottom), with +y up. Pixels whose centres fall inside are filled
// by bilinear sampling. Missing inputs or an empty or inverted rectangle draw nothing. Example:
// (-1, 1, 0, 0) on a 100 × 100 viewport covers pixels 0..50 on both axes.
void CpuDevice::draw_quad(const facade::QuadDraw& draw) {
  const GpuWork::Timed timed(work_);
  if (!draw.target || !draw.shape || !draw.constant_buffer || !draw.blend_state) return;
  auto& target = dynamic_cast<CpuView&>(*draw.target).texture;
  auto& shape = dynamic_cast<CpuView&>(*draw.shape).texture;
  const auto& r = dynamic_cast<CpuObject&>(*draw.constant_buffer).value;
  const auto& blend = dynamic_cast<CpuObject&>(*draw.blend_state).blend;
  const float w = draw.viewport_width;
  const float h = draw.viewport_height;
  // Back from normalized device coordinates to pixels.
  const float x0 = (r[0] + 1) / 2 * w;
  const float x1 = (r[2] + 1) / 2 * w;
  const float y0 = (1 - r[1]) / 2 * h;
  const float y1 = (1 - r[3]) / 2 * h;
  if (!(x1 > x0) || !(y1 > y0)) return;
  const auto tw = static_cast<float>(target.desc().width);
  const auto th = static_cast<float>(target.desc().height);
  // ceil(x0 − 0.5) is the first pixel whose centre lies at or past x0, and the end is exclusive
  // likewise, clipped to both viewport and target. Example: x0 = 10.2 gives pixel 10, centre 10.5.
  const int px0 = static_cast<int>(std::max(0.0f, std::ceil(x0 - 0.5f)));
  const int py0 = static_cast<int>(std::max(0.0f, std::ceil(y0 - 0.5f)));
  const int px1 = static_cast<int>(std::min({w, tw, std::ceil(x1 - 0.5f)}));
  const int py1 = static_cast<int>(std::min({h, th, std::ceil(y1 - 0.5f)}));
  if (px0 < px1 && py0 < py1) {
    target.changed({static_cast<std::uint32_t>(px0), static_cast<std::uint32_t>(py0),
                    static_cast<std::uint32_t>(px1), static_cast<std::uint32_t>(py1)});
  }
  for (int y = py0; y < py1; ++y) {
    const float v = (static_cast<float>(y) + 0.5f - y0) / (y1 - y0);
    for (int x = px0; x < px1; ++x) {
      const float u = (static_cast<float>(x) + 0.5f - x0) / (x1 - x0);
      const auto src = sample(shape, u, v);
      std::uint8_t* dst = target.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
      // The source is added unscaled and the destination is scaled by 1 − alpha / 255, a
      // premultiplied-alpha over; only blend_enable is read from the blend description.
      const float keep = blend.blend_enable ? 1.0f - src[3] / 255.0f : 0.0f;
      for (int c = 0; c < 4; ++c) {
        const float value = src[c] + dst[c] * keep;
        dst[c] = static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
      }
    }
  }
}

// Only staging textures with CPU read access can be mapped; the pointer and pitch are the
// texture's own storage, with no copy, no logging and no timing.
facade::HrResult<facade::MappedTexture> CpuDevice::map_read(facade::Texture& texture) {
  auto& t = cpu(texture);
  if (t.desc().usage != facade::Usage::Staging || !t.desc().cpu_read) {
    return std::unexpected(facade::kEInvalidArg);
  }
  return facade::MappedTexture{t.data(), t.pitch()};
}

}  // namespace vexa_os::emulated
