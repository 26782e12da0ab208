// Desktop sound to the phone.
//
// BM_SinkCpu: the capture thread's cost per second of audio: cutting 5 ms frames, Opus encoding,
// the datagram encoding and the hand-off to the host's thread (AudioFramer + DatagramOutbox),
// against BM_OpusAlone, the same frames given straight to opus_encode_float with the same
// settings: the reference, the least any sink must spend. Both run on the same thread, alternating
// per repetition, over the same 440 Hz tone in 10 ms blocks (the emulated speakers' period).
//
// BM_EndToEndLatency: a host over the emulated PC whose speakers play in real time, and the test
// phone on loopback: from the capture time of a packet's first sample to the phone having decoded
// it (median and 99th percentile over 1000 packets). The capture itself delivers 10 ms blocks, so
// up to a block of that is the capture's own buffering.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <opus/opus.h>

#include "host/audio_stream.h"
#include "vexa/base/temp_dir.h"
#include "vexa_os/emulated/machine.h"
#include "vexa_os/windows/windows_layer.h"
#include "vexa_phone/audio_client.h"
#include "vexa_phone/phone_identity.h"
#include "vexa_phone/session_client.h"
#include "vexa_remote/wire_media.h"
#include "vexa_remote_net/host.h"

namespace {

namespace host = vexa_remote_net::host;
namespace wire = vexa_remote::wire;

// One second of a quiet tone, interleaved stereo, in 10 ms blocks.
std::vector<std::vector<float>> one_second() {
  std::vector<std::vector<float>> blocks(100, std::vector<float>(960));
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    for (std::size_t i = 0; i < 480; ++i) {
      const float v = 0.25F * std::sin(2.0F * 3.14159265F * 440.0F * static_cast<float>(b * 480 + i) / 48000.0F);
      blocks[b][2 * i] = v;
      blocks[b][2 * i + 1] = v;
    }
  }
  return blocks;
}

void BM_SinkCpu(benchmark::State& state) {
  const auto blocks = one_second();
  asio::io_context io;  // the host's thread: its drains run between seconds
  auto outbox = std::make_shared<host::DatagramOutbox>(io.get_executor(), std::weak_ptr<vexa_remote_net::Connection>{},
                                                       host::DatagramOutbox::Handed{});
  auto encoder = host::new_audio_encoder();
  if (!encoder) {
    state.SkipWithError(encoder.error().c_str());
    return;
  }
  std::size_t bytes = 0;
  host::AudioFramer framer(std::move(*encoder), [&](std::uint32_t seq, std::uint64_t time, std::span<const std::uint8_t> packet) {
    bytes += packet.size();
    const wire::HostDatagram datagram = wire::host_datagram::Audio{seq, time, {packet.begin(), packet.end()}};
    outbox->push(wire::encode_datagram(datagram));
  });
  std::uint64_t time = 1;
  for (auto _ : state) {
    for (const auto& block : blocks) {
      framer.push(block, time);
      time += 10000;
    }
    state.PauseTiming();
    io.poll();
    io.restart();
    state.ResumeTiming();
  }
  state.counters["kbit_s"] = benchmark::Counter(static_cast<double>(bytes) * 8 / 1000 / static_cast<double>(state.iterations()));
  state.SetLabel("ours: per second of audio");
}

void BM_OpusAlone(benchmark::State& state) {
  const auto blocks = one_second();
  std::vector<float> all;
  for (const auto& block : blocks) all.insert(all.end(), block.begin(), block.end());
  int error = OPUS_OK;
  OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(128000));
  std::vector<unsigned char> packet(1275);
  for (auto _ : state) {
    for (std::size_t at = 0; at + 480 <= all.size(); at += 480) {
      benchmark::DoNotOptimize(opus_encode_float(encoder, all.data() + at, 240, packet.data(), 1275));
    }
  }
  opus_encoder_destroy(encoder);
  state.SetLabel("reference: opus_encode_float alone, per second of audio");
}

BENCHMARK(BM_SinkCpu)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_OpusAlone)->Unit(benchmark::kMillisecond)->Repetitions(3);

void BM_EndToEndLatency(benchmark::State& state) {
  const vexa::testing::TempDir temp("vexa-audio-bench");
  const std::filesystem::path& dir = temp.path();
  {
    vexa_os::emulated::Machine machine(dir / "state", vexa::SystemClock::get());
    machine.process().set_environment("LOCALAPPDATA", (dir / "local").string());
    const auto api = machine.api();
    vexa_os::windows::WindowsLayer layer(api, {.vda_keep_alive = false});
    host::HostConfig config;
    config.data_dir = dir / "host";
    config.port = 0;
    config.advertise = false;
    config.pairing_code = "123456";
    std::string shown;
    std::mutex mutex;
    auto started = host::start_host(config, layer.prepare_host_process(), [&](host::HostEvent event) {
      if (auto* code = std::get_if<host::host_event::PairingCode>(&event)) {
        std::lock_guard lock(mutex);
        shown = code->code;
      }
    });
    if (!started) {
      state.SkipWithError(started.error().c_str());
      return;
    }
    asio::io_context io;
    const auto identity = vexa_phone::load_or_create_phone_identity(dir / "phone");
    vexa_phone::ClientOptions options;
    options.certificate = *identity;
    auto phone = vexa_phone::PhoneTransport::connect(io, *vexa_remote_net::SocketAddress::parse("127.0.0.1", started->port()),
                                                     options);
    std::vector<double> latencies_ms;
    bool ready = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      while ((*phone)->connection().state() == vexa_remote_net::ConnectionState::Handshaking) {
        co_await (*phone)->connection().changed();
      }
      auto control = co_await vexa_phone::PhoneControl::open(**phone, vexa_phone::test_phone_hello("banco"));
      if (!control) co_return;
      const vexa_phone::CodeSource codes = vexa_phone::given_code("123456");
      if (!co_await (*control)->pair_if_needed(*identity, codes, vexa_remote::SystemRandom::get())) co_return;
      const wire::PhoneMessage start = wire::phone_message::Start{3};
      (void)co_await (*control)->send(start);
      wire::phone_message::AudioRequest request;
      request.codecs = {wire::AudioCodec::Opus};
      const wire::PhoneMessage ask = request;
      (void)co_await (*control)->send(ask);
      ready = (co_await (*control)->next_of<wire::host_message::AudioFormat>()).has_value();
    }, asio::detached);
    vexa_phone::run_until(io, [&] { return ready; }, std::chrono::seconds(20));
    auto listener = vexa_phone::AudioListener::create();
    const auto epoch = machine.audio().epoch();
    for (auto _ : state) {
      latencies_ms.clear();
      vexa_phone::run_until(io, [&] {
        while (auto datagram = (*phone)->connection().receive_datagram()) {
          const auto packet = (*listener)->take(*datagram);
          if (!packet) continue;
          const auto captured = epoch + std::chrono::microseconds(packet->time_us);
          latencies_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - captured).count());
        }
        return latencies_ms.size() >= 1000;
      }, std::chrono::seconds(30));
    }
    std::sort(latencies_ms.begin(), latencies_ms.end());
    if (!latencies_ms.empty()) {
      state.counters["median_ms"] = latencies_ms[latencies_ms.size() / 2];
      state.counters["p99_ms"] = latencies_ms[latencies_ms.size() * 99 / 100];
      state.counters["packets"] = static_cast<double>(latencies_ms.size());
      state.counters["gaps"] = static_cast<double>((*listener)->gaps());
    }
    phone->reset();
    started->stop();
  }
}

BENCHMARK(BM_EndToEndLatency)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
