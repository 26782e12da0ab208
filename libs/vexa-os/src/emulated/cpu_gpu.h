#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "emulated/handles.h"
#include "vexa_os/emulated/call_log.h"
#include "vexa_os/facade/d3d11.h"

// The emulated GPU: textures in memory, video processors through libswscale and the pointer
// overlay drawn on the CPU.
namespace vexa_os::emulated {

// The calling thread's CPU time.
[[nodiscard]] std::chrono::nanoseconds thread_cpu();

// CPU time the emulated GPU has spent on what a real GPU does for the capture (copies, blits,
// colour conversions, the pointer's draws), on whichever thread asked: set aside by benchmarks,
// as the desktop's drawing is. Thread: any.
class GpuWork {
 public:
  // Adds the CPU time of its own lifetime on the calling thread.
  class Timed {
   public:
    explicit Timed(GpuWork& work) : work_(work), start_(thread_cpu()) {}
    ~Timed() { work_.ns_.fetch_add((thread_cpu() - start_).count(), std::memory_order_relaxed); }
    Timed(const Timed&) = delete;
    Timed& operator=(const Timed&) = delete;

   private:
    GpuWork& work_;
    std::chrono::nanoseconds start_;
  };
  [[nodiscard]] std::chrono::nanoseconds total() const {
    return std::chrono::nanoseconds(ns_.load(std::memory_order_relaxed));
  }

 private:
  std::atomic<std::int64_t> ns_{0};
};

// The pixels of `boxes`, each in one box only: bands between the boxes' top and bottom edges, the
// spans of a band merged, and a box grown down while the next band has the same span. Changes of
// several frames overlap (a window moving across them), and redoing each would redo what they
// share.
[[nodiscard]] std::vector<facade::Box> disjoint_boxes(const std::vector<facade::Box>& boxes);

// Thread: guarded by its device's multithread lock, like a D3D11 texture.
// BGRA rows at `pitch`, or an NV12 luma plane of `pitch` × height followed by the interleaved
// chroma plane at the same pitch. Pitches are padded past the row, as GPUs do.
// Whoever writes pixels says which with changed(), so that copy_from() and convert_from() can
// redo only what differs, where a GPU's copy or conversion would cost the CPU nothing.
class CpuTexture final : public facade::Texture, public std::enable_shared_from_this<CpuTexture> {
 public:
  explicit CpuTexture(const facade::TextureDesc& desc);

  // Pixels inside `box` were written.
  void changed(facade::Box box);
  void changed_all() { changed({0, 0, desc_.width, desc_.height}); }
  // Makes this texture equal to `source` (same size and format): whole the first time, and after
  // that only what either of them changed since this texture's last copy of it.
  void copy_from(const CpuTexture& source);
  // Makes this NV12 texture the studio-range conversion of the BGRA `source` of the same size,
  // in the same way: whole the first time, then the 2 × 2 blocks that either of them changed.
  void convert_from(const CpuTexture& source, bool bt709);
  [[nodiscard]] facade::TextureDesc desc() const override { return desc_; }
  [[nodiscard]] std::uint32_t pitch() const { return pitch_; }
  [[nodiscard]] std::uint8_t* data() { return data_.data(); }
  [[nodiscard]] const std::uint8_t* data() const { return data_.data(); }
  [[nodiscard]] std::size_t size() const { return data_.size(); }
  [[nodiscard]] std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) {
    return data_.data() + std::size_t{y} * pitch_ + std::size_t{x} * 4;
  }
  [[nodiscard]] const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
    return data_.data() + std::size_t{y} * pitch_ + std::size_t{x} * 4;
  }
  [[nodiscard]] std::uint8_t* chroma() { return data_.data() + std::size_t{pitch_} * desc_.height; }
  [[nodiscard]] const std::uint8_t* chroma() const {
    return data_.data() + std::size_t{pitch_} * desc_.height;
  }

 private:
  struct Change {
    std::uint64_t version;
    facade::Box box;
  };
  // The changes after `version`, or none when some of them are no longer kept.
  [[nodiscard]] std::optional<std::vector<facade::Box>> changes_since(std::uint64_t version) const;
  void copy_box(const CpuTexture& source, facade::Box box);
  void convert_box(const CpuTexture& source, facade::Box box, bool bt709);
  // Redoes `box` for each box of `source` or of this texture changed since this texture last
  // followed `source`, or the whole texture when they are not all known.
  template <typename Redo>
  void follow(const CpuTexture& source, Redo redo);

  facade::TextureDesc desc_;
  std::uint32_t pitch_;
  std::vector<std::uint8_t> data_;
  std::uint64_t version_ = 0;      // counts changes
  std::uint64_t forgotten_ = 0;    // changes up to this version are no longer kept
  std::deque<Change> changes_;     // the latest ones, oldest first
  // This texture's last copy or conversion of another: the source, its version then, and ours
  // right after.
  std::weak_ptr<const CpuTexture> copied_from_;
  std::uint64_t source_version_ = 0;
  std::uint64_t own_version_ = 0;
  bool converted_bt709_ = false;
};

// Switches of the emulated graphics card that tests turn.
struct GpuQuirks {
  bool video_encoder_bind = true;  // NV12 textures may carry D3D11_BIND_VIDEO_ENCODER
  bool video_context1 = true;      // the video context offers ID3D11VideoContext1
};

// Thread: any.
class CpuDevice final : public facade::D3dDevice, public std::enable_shared_from_this<CpuDevice> {
 public:
  // `calls` and `work` are borrowed and must outlive the device.
  CpuDevice(CallLog& calls, GpuWork& work, facade::Luid luid, GpuQuirks quirks);

  [[nodiscard]] facade::Luid luid() const { return luid_; }

  facade::HrResult<std::shared_ptr<facade::Texture>> create_texture_2d(
      const facade::TextureDesc& desc, std::span<const std::uint8_t> initial,
      std::uint32_t pitch) override;
  facade::HrResult<std::shared_ptr<facade::RenderTargetView>> create_render_target_view(
      facade::Texture& texture) override;
  facade::HrResult<std::shared_ptr<facade::ShaderResourceView>> create_shader_resource_view(
      facade::Texture& texture) override;
  facade::HrResult<std::shared_ptr<facade::PipelineObject>> create_vertex_shader(
      std::span<const std::uint8_t> bytecode) override;
  facade::HrResult<std::shared_ptr<facade::PipelineObject>> create_pixel_shader(
      std::span<const std::uint8_t> bytecode) override;
  facade::HrResult<std::shared_ptr<facade::PipelineObject>> create_blend_state(
      const facade::BlendDesc& desc) override;
  facade::HrResult<std::shared_ptr<facade::PipelineObject>> create_sampler_state(
      const facade::SamplerDesc& desc) override;
  facade::HrResult<std::shared_ptr<facade::PipelineObject>> create_constant_buffer(
      std::uint32_t bytes) override;
  facade::HResult query_multithread() override;
  void set_multithread_protected(bool on) override { (void)on; }
  void enter() override { lock_.lock(); }
  void leave() override { lock_.unlock(); }
  facade::HrResult<std::shared_ptr<facade::VideoDevice>> query_video() override;
  void copy_resource(facade::Texture& destination, facade::Texture& source) override;
  void copy_subresource_region(facade::Texture& destination, std::uint32_t x, std::uint32_t y,
                               facade::Texture& source, facade::Box box) override;
  void update_constant_buffer(facade::PipelineObject& buffer, std::array<float, 4> value) override;
  void draw_quad(const facade::QuadDraw& draw) override;
  void flush() override {}
  facade::HrResult<facade::MappedTexture> map_read(facade::Texture& texture) override;
  void unmap(facade::Texture& texture) override { (void)texture; }

 private:
  CallLog& calls_;
  GpuWork& work_;
  facade::Luid luid_;
  GpuQuirks quirks_;
  std::recursive_mutex lock_;
};

}  // namespace vexa_os::emulated
