#include "host/audio_stream.h"

#include <cmath>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <opus/opus.h>

namespace vexa_remote_net::host {
namespace {

struct Packet {
  std::uint32_t seq;
  std::uint64_t time;
  bool operator==(const Packet&) const = default;
};

class AudioFramerTest : public ::testing::Test {
 protected:
  AudioFramerTest() {
    auto encoder = new_audio_encoder();
    EXPECT_TRUE(encoder) << encoder.error();
    framer_.emplace(std::move(*encoder), [this](std::uint32_t seq, std::uint64_t time, std::span<const std::uint8_t> packet) {
      packets_.push_back({seq, time});
      bytes_.emplace_back(packet.begin(), packet.end());
    });
  }

  // `count` interleaved floats of a quiet 440 Hz tone.
  static std::vector<float> samples(std::size_t count) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = 0.1F * std::sin(static_cast<float>(i / 2) * 0.0576F);
    return out;
  }

  std::optional<AudioFramer> framer_;
  std::vector<Packet> packets_;
  std::vector<std::vector<std::uint8_t>> bytes_;
};

TEST_F(AudioFramerTest, BlocksAreCutIntoFramesWithTheTimeOfTheirFirstSample) {
  // 1000 floats at t: frames at t and t + 5000 µs, 40 floats left for a frame that starts at t + 10000.
  framer_->push(samples(1000), 1'000'000);
  EXPECT_EQ(packets_, (std::vector<Packet>{{1, 1'000'000}, {2, 1'005'000}}));
  EXPECT_EQ(framer_->pending(), 40U);
  EXPECT_EQ(framer_->pending_time(), 1'010'000U);
  // A frame spanning two blocks keeps the time of the block it started in.
  framer_->push(samples(440), 2'000'000);
  EXPECT_EQ(packets_.back(), (Packet{3, 1'010'000}));
  EXPECT_EQ(framer_->pending(), 0U);
  // Tiny blocks: the frame starts with the first of them.
  for (int i = 0; i < 80; ++i) framer_->push(samples(6), 3'000'000 + static_cast<std::uint64_t>(i) * 62);
  EXPECT_EQ(packets_.back(), (Packet{4, 3'000'000}));

  // Each packet decodes to 240 samples per channel and fits the Opus limit.
  int error = OPUS_OK;
  OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<float> pcm(5760 * 2);
  for (const auto& packet : bytes_) {
    EXPECT_LE(packet.size(), kMaxOpusPacket);
    EXPECT_EQ(opus_decode_float(decoder, packet.data(), static_cast<opus_int32>(packet.size()), pcm.data(), 5760, 0),
              240);
  }
  opus_decoder_destroy(decoder);
}

TEST(AudioSendStatsTest, OneLineAtTheFirstPacketFiveSecondsIntoTheWindow) {
  AudioSendStats stats;
  EXPECT_FALSE(stats.handed(10'000'000));  // opens the window
  for (std::uint64_t t = 10'005'000; t < 15'000'000; t += 5000) EXPECT_FALSE(stats.handed(t));
  // A pause in the sound shows as the largest gap of the next line.
  const auto line = stats.handed(15'800'000);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "sonido: 1001 paquetes mandados en 5 s · hueco máx entre envíos 805 ms");
  EXPECT_FALSE(stats.handed(15'805'000));
  for (std::uint64_t t = 15'810'000; t < 20'800'000; t += 5000) EXPECT_FALSE(stats.handed(t));
  EXPECT_EQ(stats.handed(20'800'000), "sonido: 1000 paquetes mandados en 5 s · hueco máx entre envíos 5 ms");
}

TEST(DatagramOutboxTest, FullOutboxDropsTheOldestAndAPushNeverWaitsForTheHost) {
  asio::io_context io;  // never run while the pushes happen: the host's thread is busy
  std::size_t handed = 0;
  auto outbox = std::make_shared<DatagramOutbox>(io.get_executor(), std::weak_ptr<Connection>{}, [&] { ++handed; });
  for (std::uint8_t i = 0; i < DatagramOutbox::kMaxQueued + 6; ++i) outbox->push(Bytes{i});
  EXPECT_EQ(outbox->dropped(), 6U);
  // Without a connection nothing is handed over (and nothing counted as sent).
  io.run();
  EXPECT_EQ(handed, 0U);
  EXPECT_EQ(outbox->drain(), 0U);
}

}  // namespace
}  // namespace vexa_remote_net::host
