/*
 * Two wrappers pass each call on to an inner object, so a test platform can override one virtual
 * method and call the base version to keep the wrapped behaviour. ForwardingDisplays owns its
 * inner displays alone, while ForwardingPlatform shares its inner platform, so the caller can keep
 * its own reference to the platform it wraps. Neither wrapper checks its inner pointer. Neither
 * adds state of its own.
 */
#pragma once

// A HostPlatform (and virtual displays) that hand every operation to what they wrap, so that a
// test platform overrides only the operations it changes.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "vexa_os/host_platform.h"

namespace vexa_remote_net::testing {

// Virtual displays that hand every operation to the ones they wrap. Thread: as the wrapped ones.
class ForwardingDisplays : public vexa_os::VirtualDisplays {
 public:
  // `inner` must not be null: every method dereferences it without a check.
  explicit ForwardingDisplays(std::unique_ptr<vexa_os::VirtualDisplays> inner) : inner_(std::move(inner)) {}

  bool room_for(std::uint64_t limit) override { return inner_->room_for(limit); }
  vexa::Result<vexa_os::AddedMonitor> add_virtual_monitor(std::uint16_t width, std::uint16_t height,
                                                          std::uint8_t refresh, std::string_view name) override {
    return inner_->add_virtual_monitor(width, height, refresh, name);
  }
  void remove_virtual_monitor(std::uint32_t id) override { inner_->remove_virtual_monitor(id); }
  bool set_virtual_mode(std::uint32_t id, std::uint32_t width, std::uint32_t height) override {
    return inner_->set_virtual_mode(id, width, height);
  }
  bool arrange_displays(std::span<const vexa_os::DisplayPlacement> placements) override {
    return inner_->arrange_displays(placements);
  }

 private:
  std::unique_ptr<vexa_os::VirtualDisplays> inner_;
};

// Thread: any, as the wrapped platform.
class ForwardingPlatform : public vexa_os::HostPlatform {
 public:
  // Shared ownership lets the same inner platform stay held by the caller, for example a fixture's
  // prepared platform, while this wrapper hands it to the host.
  explicit ForwardingPlatform(std::shared_ptr<vexa_os::HostPlatform> inner) : inner_(std::move(inner)) {}

  vexa_os::Os os() override { return inner_->os(); }
  std::string host_name() override { return inner_->host_name(); }
  std::vector<vexa_os::DisplayInfo> displays() override { return inner_->displays(); }
  std::vector<vexa_os::Codec> hardware_codecs() override { return inner_->hardware_codecs(); }
  vexa::Result<vexa::WorkerHandle> start_capture(std::uint32_t display, vexa_os::CaptureOptions options,
                                                 vexa_os::FrameSink sink) override {
    // The sink is moved into the inner call, so this wrapper keeps no copy of it.
    return inner_->start_capture(display, options, std::move(sink));
  }
  vexa::Result<std::unique_ptr<vexa_os::VideoEncoder>> open_encoder(vexa_os::Codec codec, std::uint16_t width,
                                                                   std::uint16_t height, std::uint8_t fps,
                                                                   std::uint32_t bitrate) override {
    return inner_->open_encoder(codec, width, height, fps, bitrate);
  }
  std::unique_ptr<vexa_os::InputInjector> input() override { return inner_->input(); }
  std::unique_ptr<vexa_os::ClipboardAccess> clipboard() override { return inner_->clipboard(); }
  std::unique_ptr<vexa_os::PointerSource> pointer_source() override { return inner_->pointer_source(); }
  // The inner platform's displays come back unwrapped, so a subclass that changes display
  // operations must also override this method to wrap them.
  std::unique_ptr<vexa_os::VirtualDisplays> virtual_displays() override { return inner_->virtual_displays(); }
  bool set_physical_mode(std::uint32_t display, std::uint32_t width, std::uint32_t height) override {
    return inner_->set_physical_mode(display, width, height);
  }
  std::vector<vexa_os::DisplayMode> display_modes(std::uint32_t display) override {
    return inner_->display_modes(display);
  }
  // Forwarded with no state of its own, so what is restored is whatever the inner platform
  // recorded.
  void restore_physical_modes() override { inner_->restore_physical_modes(); }
  // As with capture, the audio sink is moved on and the inner platform's worker handle is returned
  // unchanged.
  vexa::Result<vexa::WorkerHandle> start_audio(vexa_os::AudioSink sink) override {
    return inner_->start_audio(std::move(sink));
  }

 private:
  std::shared_ptr<vexa_os::HostPlatform> inner_;
};

}  // namespace vexa_remote_net::testing
