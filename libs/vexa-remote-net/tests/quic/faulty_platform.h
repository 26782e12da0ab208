#pragma once

// A HostPlatform over another one that can hold and refuse captures, hold their stops, hold the
// reading of frame pixels, fail encodes, offer other hardware codecs, and records every bitrate the
// host gives its encoders and the priority of the threads that read pixels and encode.

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "forwarding_platform.h"
#include "vexa/base/thread.h"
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
  // While held, a capture's stop waits (its thread has ended) before the capture ends.
  void hold_capture_stops(bool held) {
    with([&] { stops_held_ = held; });
    released_.notify_all();
  }
  void capture_stopping() {
    std::unique_lock lock(mutex_);
    ++stops_waiting_;
    released_.wait(lock, [&] { return !stops_held_; });
    --stops_waiting_;
  }
  bool capture_stop_waits() { return with([&] { return stops_waiting_ > 0; }); }
  // A capture runs from its start until its stop has returned; a start while another capture of
  // the same display runs is counted.
  void capture_started(std::uint32_t display) {
    with([&] {
      if (std::count(live_captures_.begin(), live_captures_.end(), display) > 0) ++overlapping_starts_;
      live_captures_.push_back(display);
    });
  }
  void capture_ended(std::uint32_t display) {
    with([&] { live_captures_.erase(std::find(live_captures_.begin(), live_captures_.end(), display)); });
  }
  int overlapping_starts() { return with([&] { return overlapping_starts_; }); }
  // While held, reading a frame's pixels waits (in video mode only the sharp-tile worker reads).
  void hold_pixel_reads(bool held) {
    with([&] { reads_held_ = held; });
    released_.notify_all();
  }
  void pixel_read() {
    const int nice = vexa::current_thread_nice();
    std::unique_lock lock(mutex_);
    reader_nices_.push_back(nice);
    ++reads_waiting_;
    released_.wait(lock, [&] { return !reads_held_; });
    --reads_waiting_;
  }
  bool pixel_read_waits() { return with([&] { return reads_waiting_ > 0; }); }
  void fail_encodes(int count) { with([&] { encode_failures_ = count; }); }
  void offer_codecs(std::vector<vexa_os::Codec> codecs) { with([&] { codecs_ = std::move(codecs); }); }

  std::optional<std::string> capture_failure() { return with([&] { return capture_failure_; }); }
  bool take_encode_failure() {
    return with([&] { return encode_failures_ > 0 ? (--encode_failures_, true) : false; });
  }
  std::optional<std::vector<vexa_os::Codec>> codecs() { return with([&] { return codecs_; }); }
  void opened() { with([&] { ++encoders_opened_; }); }
  int encoders_opened() { return with([&] { return encoders_opened_; }); }
  // Frames the captures have handed to the stream (counted once the stream has taken each).
  void delivered() { with([&] { ++frames_delivered_; }); }
  int frames_delivered() { return with([&] { return frames_delivered_; }); }
  void bitrate(std::uint32_t value) { with([&] { bitrates_.push_back(value); }); }
  std::vector<std::uint32_t> bitrates() { return with([&] { return bitrates_; }); }
  void encoding() {
    const int nice = vexa::current_thread_nice();
    with([&] { encoder_nices_.push_back(nice); });
  }
  // The nice values of the threads at each pixel read and each encode.
  std::vector<int> reader_nices() { return with([&] { return reader_nices_; }); }
  std::vector<int> encoder_nices() { return with([&] { return encoder_nices_; }); }

 private:
  template <class F>
  auto with(F&& f) -> decltype(f()) {
    std::lock_guard lock(mutex_);
    return f();
  }
  std::mutex mutex_;
  std::condition_variable released_;
  bool captures_held_ = false;
  bool reads_held_ = false;
  int reads_waiting_ = 0;
  bool stops_held_ = false;
  int stops_waiting_ = 0;
  std::vector<std::uint32_t> live_captures_;
  int overlapping_starts_ = 0;
  std::optional<std::string> capture_failure_;
  int encode_failures_ = 0;
  std::optional<std::vector<vexa_os::Codec>> codecs_;
  int encoders_opened_ = 0;
  int frames_delivered_ = 0;
  std::vector<std::uint32_t> bitrates_;
  std::vector<int> reader_nices_;
  std::vector<int> encoder_nices_;
};

// A captured frame whose pixel reads go through the faults' hold. `faults` outlives the frame.
class HeldFrame final : public vexa_os::GpuFrame {
 public:
  HeldFrame(std::shared_ptr<const vexa_os::GpuFrame> inner, StreamFaults& faults)
      : inner_(std::move(inner)), faults_(faults) {}
  std::uint16_t frame_width() const override { return inner_->frame_width(); }
  std::uint16_t frame_height() const override { return inner_->frame_height(); }
  std::vector<std::uint8_t> read_rgb(vexa_os::Rect rect) const override {
    faults_.pixel_read();
    return inner_->read_rgb(rect);
  }
  // What the platform's encoder takes.
  const vexa_os::GpuFrame& inner() const { return *inner_; }

 private:
  std::shared_ptr<const vexa_os::GpuFrame> inner_;
  StreamFaults& faults_;
};

class FaultyEncoder final : public vexa_os::VideoEncoder {
 public:
  FaultyEncoder(std::unique_ptr<vexa_os::VideoEncoder> inner, StreamFaults& faults)
      : inner_(std::move(inner)), faults_(faults) {}
  vexa_os::Codec codec() const override { return inner_->codec(); }
  vexa::Result<vexa_os::EncodedFrame> encode_frame(const vexa_os::GpuFrame& frame, bool force_key) override {
    faults_.encoding();
    if (faults_.take_encode_failure()) return vexa::fail("no salió ningún cuadro a tiempo");
    const auto* held = dynamic_cast<const HeldFrame*>(&frame);
    return inner_->encode_frame(held != nullptr ? held->inner() : frame, force_key);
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
    auto held = std::make_shared<std::function<void(vexa_os::CapturedFrame)>>(
        [sink = std::move(sink), &faults = faults_](vexa_os::CapturedFrame captured) {
          captured.frame = std::make_shared<HeldFrame>(std::move(captured.frame), faults);
          (*sink)(std::move(captured));
          faults.delivered();
        });
    auto inner = ForwardingPlatform::start_capture(display, options, std::move(held));
    if (!inner) return inner;
    faults_.capture_started(display);
    // The stop ends the inner capture only once the faults let it.
    return vexa::WorkerHandle::spawn(
        "prueba-parada", [inner = std::make_shared<vexa::WorkerHandle>(std::move(*inner)), &faults = faults_,
                          display](std::stop_token stop) {
          std::mutex mutex;
          std::condition_variable_any stopped;
          std::unique_lock lock(mutex);
          stopped.wait(lock, stop, [] { return false; });
          lock.unlock();
          faults.capture_stopping();
          inner->stop();
          faults.capture_ended(display);
        });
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
