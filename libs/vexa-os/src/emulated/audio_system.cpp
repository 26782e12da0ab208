/*
 * Emulates an audio device stack on a vexa::Clock: a device enumerator, endpoints, audio clients,
 * capture and render clients, events, thread characteristics and the performance counter. Most
 * facade calls first pass through failure(), which logs them in the CallLog and may return a
 * scripted error in place of running. The client, its capture client and any event bound to it
 * share one Stream holding the start time and the count of released frames. Packet readiness,
 * waits and QPC positions are all derived from started_at plus delivered frames at the format's
 * sample rate. mutex_ guards the endpoint table and switches, and changed_ wakes the wait_*
 * helpers.
 */
#include "vexa_os/emulated/audio_system.h"

#include <bit>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

namespace vexa_os::emulated {

using facade::AudioError;
using facade::AudioResult;

namespace {

// Code that failure() returns when the CallLog triggers a failure but has no scripted code queued
// for that call.
constexpr AudioError kEFail = static_cast<AudioError>(0x80004005);

// Splits frames into whole seconds and a remainder, so the multiplication by 10^9 stays small for
// long streams. The remainder is rounded up, so a due time is never earlier than the exact one.
// Example: 481 frames at 48000 Hz gives 0 s plus ceil(481e9 / 48000) = 10020834 ns.
std::chrono::nanoseconds frames_to_ns(std::uint64_t frames, std::uint32_t rate) {
  const auto whole = static_cast<std::int64_t>(frames / rate);
  const auto rest = static_cast<std::int64_t>(frames % rate);
  return std::chrono::seconds(whole) + std::chrono::nanoseconds((rest * 1'000'000'000 + rate - 1) / rate);
}

// Writes one sample v (meant to lie in [-1, 1]) little-endian in the endpoint's format. The result
// is 32-bit float when the tag or the extensible sub-format says IEEE float, and otherwise signed
// PCM scaled to the width's maximum. Unsigned 8-bit is offset by 128, so 0.25 becomes 32 + 128 =
// 160. Widths other than 8, 16, 24 or 32 write nothing and leave the zeroed bytes.
void put_sample(std::uint8_t* out, const facade::MixFormat& f, double v) {
  const bool is_float = f.tag == facade::kWaveFormatIeeeFloat ||
                        (f.tag == facade::kWaveFormatExtensible &&
                         f.sub_format == facade::SubFormat::IeeeFloat);
  // Stores the low `bytes` bytes of bits, least significant first; negative PCM values arrive in
  // two's complement after the cast, so 16-bit -0.5 rounds to -16384 and is written as 0x00 0xC0.
  auto put = [&](std::uint32_t bits, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  };
  if (is_float && f.bits_per_sample == 32) {
    put(std::bit_cast<std::uint32_t>(static_cast<float>(v)), 4);
    return;
  }
  switch (f.bits_per_sample) {
    case 8: out[0] = static_cast<std::uint8_t>(std::lround(v * 127.0) + 128); break;
    case 16: put(static_cast<std::uint32_t>(std::lround(v * 32767.0)), 2); break;
    case 24: put(static_cast<std::uint32_t>(std::lround(v * 8388607.0)), 3); break;
    case 32: put(static_cast<std::uint32_t>(std::llround(v * 2147483647.0)), 4); break;
    default: break;
  }
}

}  // namespace

// State of one activated client, shared through shared_ptr so that the client, its capture client
// and a bound event all see the same start time and position. Its fields are read and written
// outside the system mutex.
struct AudioSystem::Stream {
  AudioEndpointSpec spec;
  bool initialized = false;
  bool loopback = false;
  bool started = false;
  vexa::Instant started_at;
  std::uint64_t delivered = 0;  // frames released so far
  // Frames per device period, set by a loopback start; zero means no loopback start has happened,
  // which makes packet_size report nothing and waits just sleep.
  std::uint32_t period_frames = 0;
  // Refilled by every next_packet call to frames × block_align bytes.
  std::vector<std::uint8_t> packet;
  std::uint32_t packet_frames = 0;

  // Instant at which the given cumulative frame count has been produced, counted from the start;
  // the next packet is ready at due(delivered + period_frames).
  [[nodiscard]] vexa::Instant due(std::uint64_t frames) const {
    return started_at + frames_to_ns(frames, spec.format.samples_per_sec);
  }
};

namespace {

// Carries only the stream bound by set_event_handle, which wait_for_single_object reads to decide
// when the event would be signalled; an unbound event has a null stream and its waits time out.
class EmulatedEvent final : public facade::AudioEvent {
 public:
  std::shared_ptr<AudioSystem::Stream> stream;
};

// Forwards every call to AudioSystem with its shared stream, so packet timing lives in one place.
class EmulatedCaptureClient final : public facade::AudioCaptureClient {
 public:
  EmulatedCaptureClient(AudioSystem& system, std::shared_ptr<AudioSystem::Stream> stream)
      : system_(system), stream_(std::move(stream)) {}
  AudioResult<std::uint32_t> get_next_packet_size() override {
    return system_.packet_size(*stream_);
  }
  AudioResult<facade::CapturePacket> get_buffer() override { return system_.next_packet(*stream_); }
  AudioError release_buffer(std::uint32_t frames) override {
    return system_.release_packet(*stream_, frames);
  }

 private:
  AudioSystem& system_;
  std::shared_ptr<AudioSystem::Stream> stream_;
};

// Produces no buffer of its own: both calls only log through failure() and return its result,
// success unless a failure is scripted. The "render" detail tells these entries apart from capture
// calls logged under the same Call values.
class EmulatedRenderClient final : public facade::AudioRenderClient {
 public:
  explicit EmulatedRenderClient(AudioSystem& system) : system_(system) {}
  AudioError get_buffer(std::uint32_t frames) override {
    return system_.failure(Call::GetBuffer, fmt::format("render {}", frames));
  }
  AudioError release_buffer(std::uint32_t frames, std::uint32_t flags) override {
    return system_.failure(Call::ReleaseBuffer, fmt::format("render {} {:#x}", frames, flags));
  }

 private:
  AudioSystem& system_;
};

// Holds a copy of the endpoint spec taken at activation, so later edits to that endpoint do not
// reach it; removal does reach it, through the id checks in packet_size and next_packet.
class EmulatedClient final : public facade::AudioClient {
 public:
  EmulatedClient(AudioSystem& system, AudioEndpointSpec spec)
      : system_(system), stream_(std::make_shared<AudioSystem::Stream>()) {
    stream_->spec = std::move(spec);
  }
  AudioResult<facade::MixFormat> get_mix_format() override {
    if (const AudioError e = system_.failure(Call::GetMixFormat)) return std::unexpected(e);
    return stream_->spec.format;
  }
  // Only flags are used: the loopback bit decides whether start() sets up period timing. The
  // requested format and the other arguments are ignored, so the stream keeps the endpoint's mix
  // format.
  AudioError initialize(std::uint32_t, std::uint32_t flags, std::int64_t, std::int64_t,
                        const facade::MixFormat&) override {
    if (const AudioError e = system_.failure(Call::InitializeAudioClient,
                                             fmt::format("{:#x}", flags))) {
      return e;
    }
    stream_->initialized = true;
    stream_->loopback = (flags & facade::kAudclntStreamFlagsLoopback) != 0;
    return facade::kAudioOk;
  }
  AudioError set_event_handle(facade::AudioEvent& event) override {
    if (const AudioError e = system_.failure(Call::SetEventHandle)) return e;
    // The event must be one made by create_event; binding shares stream_, so later waits follow
    // this stream's timing.
    static_cast<EmulatedEvent&>(event).stream = stream_;
    return facade::kAudioOk;
  }
  AudioResult<std::unique_ptr<facade::AudioCaptureClient>> get_capture_service() override {
    if (const AudioError e = system_.failure(Call::GetService, "capture")) {
      return std::unexpected(e);
    }
    return std::make_unique<EmulatedCaptureClient>(system_, stream_);
  }
  AudioResult<std::unique_ptr<facade::AudioRenderClient>> get_render_service() override {
    if (const AudioError e = system_.failure(Call::GetService, "render")) {
      return std::unexpected(e);
    }
    return std::make_unique<EmulatedRenderClient>(system_);
  }
  AudioResult<std::int64_t> get_device_period() override {
    if (const AudioError e = system_.failure(Call::GetDevicePeriod)) return std::unexpected(e);
    return stream_->spec.device_period;
  }
  AudioResult<std::uint32_t> get_buffer_size() override {
    if (const AudioError e = system_.failure(Call::GetBufferSize)) return std::unexpected(e);
    return stream_->spec.format.samples_per_sec;  // one second
  }
  AudioResult<std::uint32_t> get_current_padding() override {
    if (const AudioError e = system_.failure(Call::GetCurrentPadding)) return std::unexpected(e);
    return 0u;  // the renderer's silence is always played at once
  }
  AudioError start() override {
    if (const AudioError e = system_.failure(Call::StartAudioClient,
                                             stream_->loopback ? "loopback" : "render")) {
      return e;
    }
    // The scripted-failure check runs before this one, so a scripted Start failure is reported
    // even on an uninitialized client.
    if (!stream_->initialized) return static_cast<AudioError>(0x88890001);  // not initialized
    system_.stream_started(*stream_);
    return facade::kAudioOk;
  }
  // Not logged and never fails. Clearing started makes waits sleep and packet_size return 0;
  // started_at and delivered stay until the next loopback start resets them.
  AudioError stop() override {
    stream_->started = false;
    return facade::kAudioOk;
  }

 private:
  AudioSystem& system_;
  std::shared_ptr<AudioSystem::Stream> stream_;
};

class EmulatedEndpoint final : public facade::AudioEndpoint {
 public:
  EmulatedEndpoint(AudioSystem& system, AudioEndpointSpec spec)
      : system_(system), spec_(std::move(spec)) {}
  AudioResult<std::u16string> get_id() override {
    if (const AudioError e = system_.failure(Call::GetEndpointId)) return std::unexpected(e);
    return spec_.id;
  }
  AudioResult<std::unique_ptr<facade::AudioClient>> activate_audio_client() override {
    if (const AudioError e = system_.failure(Call::ActivateAudioClient)) {
      return std::unexpected(e);
    }
    // Re-reads the endpoint by id: one removed since enumeration yields invalidated, and one
    // replaced under the same id yields the new spec.
    auto current = system_.endpoint(spec_.id);
    if (!current) return std::unexpected(facade::kAudclntEDeviceInvalidated);
    return std::make_unique<EmulatedClient>(system_, *current);
  }

 private:
  AudioSystem& system_;
  AudioEndpointSpec spec_;
};

class EmulatedEnumerator final : public facade::AudioDeviceEnumerator {
 public:
  explicit EmulatedEnumerator(AudioSystem& system) : system_(system) {}
  AudioResult<std::unique_ptr<facade::AudioEndpoint>> get_default_render_endpoint() override {
    return system_.default_endpoint();
  }

 private:
  AudioSystem& system_;
};

}  // namespace

// epoch_ is the clock reading that maps to qpc_base_ ticks. The standard speakers are registered
// and made default, so a fresh system has one usable endpoint.
AudioSystem::AudioSystem(vexa::Clock& clock, CallLog& calls)
    : clock_(clock), calls_(calls), epoch_(clock.now()) {
  add_endpoint(standard_speakers());
  default_ = standard_speakers().id;
}

AudioSystem::~AudioSystem() = default;

// device_period is in 100 ns units, as the division by 10'000'000 in stream_started shows: 100000
// is 10 ms, or 480 frames at a 48000 Hz rate.
AudioEndpointSpec AudioSystem::standard_speakers() {
  return AudioEndpointSpec{.id = u"{0.0.0.00000000}.{6c1f3a2e-8d4b-4f0a-9e57-2b8c1d0e4f31}",
                           .format = facade::MixFormat{},
                           .device_period = 100000,
                           .tone_hz = 1000.0,
                           .amplitude = 0.25};
}

void AudioSystem::add_endpoint(AudioEndpointSpec spec) {
  std::lock_guard lock(mutex_);
  // Replaces any endpoint with the same id; clients already activated keep their old copy.
  endpoints_[spec.id] = std::move(spec);
}

void AudioSystem::remove_endpoint(std::u16string_view id) {
  std::lock_guard lock(mutex_);
  if (const auto it = endpoints_.find(id); it != endpoints_.end()) endpoints_.erase(it);
  // Once cleared, re-adding the same id does not make it default again; that needs
  // set_default_endpoint.
  if (default_ == id) default_.reset();
}

void AudioSystem::set_default_endpoint(std::optional<std::u16string> id) {
  std::lock_guard lock(mutex_);
  default_ = std::move(id);
}

void AudioSystem::set_silent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

void AudioSystem::set_qpc_positions(bool given) {
  std::lock_guard lock(mutex_);
  qpc_positions_ = given;
}

void AudioSystem::set_qpc_base(std::uint64_t ticks) {
  std::lock_guard lock(mutex_);
  qpc_base_ = ticks;
}

void AudioSystem::set_frequency_readable(bool readable) {
  std::lock_guard lock(mutex_);
  frequency_readable_ = readable;
}

// While held, create_device_enumerator parks its callers; notifying on release lets them go on.
void AudioSystem::hold_enumerator(bool held) {
  std::lock_guard lock(mutex_);
  enumerator_held_ = held;
  changed_.notify_all();
}

// Blocks until at least count loopback starts have been counted since construction, then returns
// the start times still kept, at most kKeptTimes of the newest.
std::vector<vexa::Instant> AudioSystem::wait_streams_started(std::size_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stream_starts_.total >= count; });
  return {stream_starts_.newest.begin(), stream_starts_.newest.end()};
}

void AudioSystem::wait_held_callers(std::size_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return held_callers_ >= count; });
}

// Returns once every co_initialize_multithreaded has been matched by a co_uninitialize.
void AudioSystem::wait_until_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return com_users_ == 0; });
}

std::vector<vexa::Instant> AudioSystem::wait_default_queries(std::size_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return default_queries_.total >= count; });
  return {default_queries_.newest.begin(), default_queries_.newest.end()};
}

std::size_t AudioSystem::streams_started() const {
  std::lock_guard lock(mutex_);
  return stream_starts_.total;
}

std::size_t AudioSystem::default_queries() const {
  std::lock_guard lock(mutex_);
  return default_queries_.total;
}

// Keeps a bounded window of the newest instants while total counts all of them, so waits by count
// work past the window.
void AudioSystem::Times::add(vexa::Instant time) {
  if (newest.size() == kKeptTimes) newest.pop_front();
  newest.push_back(time);
  ++total;
}

std::size_t AudioSystem::pro_audio_threads() const {
  std::lock_guard lock(mutex_);
  return pro_audio_;
}

void AudioSystem::co_initialize_multithreaded() {
  std::lock_guard lock(mutex_);
  ++com_users_;
}

void AudioSystem::co_uninitialize() {
  std::lock_guard lock(mutex_);
  // Surplus uninitialize calls are ignored, so the count never wraps below zero.
  if (com_users_ > 0) --com_users_;
  changed_.notify_all();
}

// A logged failure returns no handle before the task name is even checked. The name is narrowed
// unit by unit for the log. Only "Pro Audio" succeeds: it adds one to the pro-audio count and
// returns handle 1, while any other name returns no handle and is not counted.
std::optional<std::uint64_t> AudioSystem::av_set_mm_thread_characteristics(
    std::u16string_view task) {
  if (calls_.enter(Call::AvSetMmThreadCharacteristics,
                   std::string(task.begin(), task.end()))) {
    return std::nullopt;
  }
  if (task != u"Pro Audio") return std::nullopt;
  std::lock_guard lock(mutex_);
  ++pro_audio_;
  return 1;
}

// The handle is ignored; each revert takes one from the count, never below zero.
void AudioSystem::av_revert_mm_thread_characteristics(std::uint64_t) {
  std::lock_guard lock(mutex_);
  if (pro_audio_ > 0) --pro_audio_;
}

AudioResult<std::unique_ptr<facade::AudioDeviceEnumerator>>
AudioSystem::create_device_enumerator() {
  {
    // The hold is checked before failure(), so a held caller is logged only after release.
    // held_callers_ is what lets wait_held_callers see that a caller has parked.
    std::unique_lock lock(mutex_);
    if (enumerator_held_) {
      ++held_callers_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !enumerator_held_; });
      --held_callers_;
    }
  }
  if (const AudioError e = failure(Call::CreateDeviceEnumerator)) return std::unexpected(e);
  return std::make_unique<EmulatedEnumerator>(*this);
}

AudioResult<std::unique_ptr<facade::AudioEvent>> AudioSystem::create_event() {
  if (const AudioError e = failure(Call::CreateEvent)) return std::unexpected(e);
  return std::make_unique<EmulatedEvent>();
}

// Acts as an event signalled once the next period's frames are due. Without a started loopback
// stream that has a period, it sleeps the whole limit and reports a timeout. Otherwise it returns
// at once if already due, sleeps to the due time if that falls within the limit, or sleeps the
// limit and reports a timeout. Example: period 480 at 48000 Hz, delivered 0, 4 ms after start,
// limit 100: due is 10 ms, so it sleeps 6 ms and returns true.
bool AudioSystem::wait_for_single_object(facade::AudioEvent& event, std::uint32_t milliseconds) {
  const auto limit = std::chrono::milliseconds(milliseconds);
  const auto& stream = static_cast<EmulatedEvent&>(event).stream;
  if (!stream || !stream->started || !stream->loopback || stream->period_frames == 0) {
    clock_.sleep_for(limit);
    return false;
  }
  const vexa::Instant due = stream->due(stream->delivered + stream->period_frames);
  const vexa::Instant now = clock_.now();
  if (due <= now) return true;
  if (due - now <= limit) {
    clock_.sleep_for(due - now);
    return true;
  }
  clock_.sleep_for(limit);
  return false;
}

// Counts 100 ns ticks since epoch_ and adds qpc_base_; instants before epoch_ map to qpc_base_
// itself. It reads qpc_base_, so callers hold mutex_. Example: 1.5 ms after epoch_ with base 1000
// gives 1000 + 15000 = 16000.
std::uint64_t AudioSystem::ticks_at(vexa::Instant instant) const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(instant - epoch_).count();
  return qpc_base_ + static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 0) / 100);
}

std::uint64_t AudioSystem::query_performance_counter() {
  // Neither logged nor able to fail.
  const vexa::Instant now = clock_.now();
  std::lock_guard lock(mutex_);
  return ticks_at(now);
}

std::optional<std::uint64_t> AudioSystem::query_performance_frequency() {
  // Either a logged failure or set_frequency_readable(false) makes the frequency unavailable.
  if (calls_.enter(Call::QueryPerformanceFrequency)) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (!frequency_readable_) return std::nullopt;
  return kQpcFrequency;
}

// Fixed message texts for three generic codes; nothing else is looked up.
std::optional<std::string> AudioSystem::system_message(AudioError code) {
  switch (static_cast<std::uint32_t>(code)) {
    case 0x80004005: return "Error no especificado";
    case 0x80070490: return "Elemento no encontrado.";
    case 0x8007000E: return "Memoria insuficiente para completar esta operación.";
    default: return std::nullopt;  // the audio engine's own codes have no system text
  }
}

// Logs the call with its detail. When the CallLog says this call should fail, it returns the next
// scripted code, or kEFail if none is queued; otherwise it returns kAudioOk. Callers test the
// result in an `if`, so success must be the zero value.
AudioError AudioSystem::failure(Call call, std::string detail) {
  if (!calls_.enter(call, std::move(detail))) return facade::kAudioOk;
  return calls_.scripted_code(call).value_or(kEFail);
}

std::optional<AudioEndpointSpec> AudioSystem::endpoint(std::u16string_view id) const {
  std::lock_guard lock(mutex_);
  const auto it = endpoints_.find(id);
  if (it == endpoints_.end()) return std::nullopt;
  return it->second;
}

// The query is counted and timed before failure() runs, so wait_default_queries sees failed
// queries too. Not found is returned when no default is set or the default id has no entry. The
// endpoint gets a copy of the spec as it is now.
AudioResult<std::unique_ptr<facade::AudioEndpoint>> AudioSystem::default_endpoint() {
  const vexa::Instant now = clock_.now();
  {
    std::lock_guard lock(mutex_);
    default_queries_.add(now);
    changed_.notify_all();
  }
  if (const AudioError e = failure(Call::GetDefaultAudioEndpoint)) return std::unexpected(e);
  std::lock_guard lock(mutex_);
  if (!default_) return std::unexpected(facade::kENotFound);
  const auto it = endpoints_.find(*default_);
  if (it == endpoints_.end()) return std::unexpected(facade::kENotFound);
  return std::make_unique<EmulatedEndpoint>(*this, it->second);
}

// Every start sets started, but only loopback streams get timing. started_at becomes now,
// delivered restarts at 0, and period_frames is device_period × rate / 10^7, at least 1; for
// example 100000 × 48000 / 10^7 = 480. Only loopback starts are counted for wait_streams_started.
void AudioSystem::stream_started(Stream& stream) {
  stream.started = true;
  if (!stream.loopback) return;
  stream.started_at = clock_.now();
  stream.delivered = 0;
  const auto& f = stream.spec.format;
  stream.period_frames = static_cast<std::uint32_t>(
      std::max<std::int64_t>(1, stream.spec.device_period * f.samples_per_sec / 10'000'000));
  std::lock_guard lock(mutex_);
  stream_starts_.add(stream.started_at);
  changed_.notify_all();
}

// The call is logged and may fail first; after that, a removed endpoint reports invalidated even
// on a stopped stream. A period is reported only once its last frame is due, and never more than
// one at a time, however many are overdue.
AudioResult<std::uint32_t> AudioSystem::packet_size(Stream& stream) {
  if (const AudioError e = failure(Call::GetNextPacketSize)) return std::unexpected(e);
  if (!endpoint(stream.spec.id)) return std::unexpected(facade::kAudclntEDeviceInvalidated);
  if (!stream.started || stream.period_frames == 0) return 0u;
  return clock_.now() >= stream.due(stream.delivered + stream.period_frames) ? stream.period_frames
                                                                             : 0u;
}

// Always hands out the one period starting at delivered, whether or not it is due, and leaves
// delivered for release_packet to advance. Samples follow a sine at tone_hz and amplitude whose
// phase comes from the absolute frame index, so consecutive packets join. Every channel gets the
// same value.
AudioResult<facade::CapturePacket> AudioSystem::next_packet(Stream& stream) {
  if (const AudioError e = failure(Call::GetBuffer)) return std::unexpected(e);
  if (!endpoint(stream.spec.id)) return std::unexpected(facade::kAudclntEDeviceInvalidated);
  const auto& f = stream.spec.format;
  const std::uint32_t frames = stream.period_frames;
  bool silent = false;
  bool positions = true;
  std::uint64_t position = 0;
  {
    std::lock_guard lock(mutex_);
    silent = silent_;
    positions = qpc_positions_;
    // The position is the tick count of the instant this packet's first frame fell due; ticks_at
    // reads qpc_base_, so it runs under the same lock as the switches.
    position = ticks_at(stream.due(stream.delivered));
  }
  // Zero-filled first, so silent mode, unsupported widths and bytes past the channels all stay
  // zero.
  stream.packet.assign(std::size_t{frames} * f.block_align, 0);
  const std::size_t width = f.bits_per_sample / 8;
  for (std::uint32_t i = 0; i < frames && !silent; ++i) {
    const double t = static_cast<double>(stream.delivered + i) / f.samples_per_sec;
    const double v = stream.spec.amplitude * std::sin(2 * std::numbers::pi * stream.spec.tone_hz * t);
    // A channel whose bytes would run past block_align is skipped, so writes stay inside the frame
    // even when block_align is less than channels × width.
    for (std::size_t c = 0; c < f.channels && (c + 1) * width <= f.block_align; ++c) {
      put_sample(stream.packet.data() + std::size_t{i} * f.block_align + c * width, f, v);
    }
  }
  stream.packet_frames = frames;
  facade::CapturePacket packet;
  packet.frames = frames;
  // A silent packet carries the flag and no data.
  if (silent) {
    packet.flags = facade::kAudclntBufferFlagsSilent;
  } else {
    packet.data = stream.packet;
  }
  if (positions) packet.qpc_position = position;
  return packet;
}

// Advances delivered by exactly the count given; releasing 0 leaves the same period due, and it is
// handed out again.
AudioError AudioSystem::release_packet(Stream& stream, std::uint32_t frames) {
  if (const AudioError e = failure(Call::ReleaseBuffer, fmt::format("{}", frames))) return e;
  stream.delivered += frames;
  stream.packet_frames = 0;
  return facade::kAudioOk;
}

}  // namespace vexa_os::emulated
