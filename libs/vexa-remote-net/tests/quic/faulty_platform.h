#pragma once

// A HostPlatform over another one that can hold and refuse captures, fail encodes, offer other hardware
// codecs, and records every bitrate the host gives its encoders.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "forwarding_platform.h"
#include "vexa_os/host_platform.h"

namespace vexa_remote_net::testing {

// Thread: any (internally locked).
class StreamFaults {
 public:
  // None lets captures work again.
  void fail_capture(std::optional<std::string> text) { with([&] { capture_failure_ = std::move(text); }); }
  // While held, a capture's start waits (before it fails or starts).
  void hold_captures(bool held) {
    with([&] { captures_held_ = held; });
    released_.notify_all();
  }
  void wait_while_held() {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return !captures_held_; });
  }
  void fail_encodes(int count) { with([&] { encode_failures_ = count; }); }
  void offer_codecs(std::vector<vexa_os::Codec> codecs) { with([&] { codecs_ = std::move(codecs); }); }

  std::optional<std::string> capture_failure() { return with([&] { return capture_failure_; }); }
  bool take_encode_failure() {
    return with([&] { return encode_failures_ > 0 ? (--encode_failures_, true) : false; });
  }
  std::optional<std::vector<vexa_os::Codec>> codecs() { return with([&] { return codecs_; }); }
  void opened() { with([&] { ++encoders_opened_; }); }
  int encoders_opened() { return with([&] { return encoders_opened_; }); }
  void bitrate(std::uint32_t value) { with([&] { bitrates_.push_back(value); }); }
  std::vector<std::uint32_t> bitrates() { return with([&] { return bitrates_; }); }

 private:
  template <class F>
  auto with(F&& f) -> decltype(f()) {
    std::lock_guard lock(mutex_);
    return f();
  }
  std::mutex mutex_;
  std::condition_variable released_;
  bool captures_held_ = false;
  std::optional<std::string> capture_failure_;
  int encode_failures_ = 0;
  std::optional<std::vector<vexa_os::Codec>> codecs_;
  int encoders_opened_ = 0;
  std::vector<std::uint32_t> bitrates_;
};

class FaultyEncoder final : public vexa_os::VideoEncoder {
 public:
  FaultyEncoder(std::unique_ptr<vexa_os::VideoEncoder> inner, StreamFaults& faults)
      : inner_(std::move(inner)), faults_(faults) {}
  vexa_os::Codec codec() const override { return inner_->codec(); }
  vexa::Result<vexa_os::EncodedFrame> encode_frame(const vexa_os::GpuFrame& frame, bool force_key) override {
    if (faults_.take_encode_failure()) return vexa::fail("no salió ningún cuadro a tiempo");
    return inner_->encode_frame(frame, force_key);
  }
  void set_bitrate(std::uint32_t bits_per_second) override {
    faults_.bitrate(bits_per_second);
    inner_->set_bitrate(bits_per_second);
  }

 private:
  std::unique_ptr<vexa_os::VideoEncoder> inner_;
  StreamFaults& faults_;
};

class FaultyPlatform final : public ForwardingPlatform {
 public:
  FaultyPlatform(std::shared_ptr<vexa_os::HostPlatform> inner, StreamFaults& faults)
      : ForwardingPlatform(std::move(inner)), faults_(faults) {}
  std::vector<vexa_os::Codec> hardware_codecs() override {
    return faults_.codecs().value_or(ForwardingPlatform::hardware_codecs());
  }
  vexa::Result<vexa::WorkerHandle> start_capture(std::uint32_t display, vexa_os::CaptureOptions options,
                                                 vexa_os::FrameSink sink) override {
    faults_.wait_while_held();
    if (auto failure = faults_.capture_failure()) return std::unexpected(*failure);
    return ForwardingPlatform::start_capture(display, options, std::move(sink));
  }
  vexa::Result<std::unique_ptr<vexa_os::VideoEncoder>> open_encoder(vexa_os::Codec codec, std::uint16_t width,
                                                                   std::uint16_t height, std::uint8_t fps,
                                                                   std::uint32_t bitrate) override {
    auto encoder = ForwardingPlatform::open_encoder(codec, width, height, fps, bitrate);
    if (!encoder) return std::unexpected(encoder.error());
    faults_.opened();
    return std::make_unique<FaultyEncoder>(std::move(*encoder), faults_);
  }

 private:
  StreamFaults& faults_;
};

}  // namespace vexa_remote_net::testing
