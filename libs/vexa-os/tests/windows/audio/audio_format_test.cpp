/*
 * Tests the pure helpers behind capture: format_from_mix's mapping of device mix formats to Format
 * and its refusal texts, wait_time_ms's clamping, qpc_to_us's conversion of counter ticks and
 * endpoint_id_text's UTF-16 handling. Each test is table-driven with exact expected values.
 */
#include "windows/audio/audio_format.h"

#include <gtest/gtest.h>

namespace vexa_os::windows::audio {
namespace {

using facade::MixFormat;
using facade::SubFormat;

// Defaults to 44.1 kHz stereo with mask 0x3F and cb_size 22; block_align is channels × bits / 8.
MixFormat mix(std::uint16_t tag, std::uint16_t bits, SubFormat sub = SubFormat::Other,
              std::uint16_t cb_size = 22, std::uint16_t channels = 2) {
  return MixFormat{.tag = tag,
                   .channels = channels,
                   .samples_per_sec = 44100,
                   .block_align = static_cast<std::uint16_t>(channels * bits / 8),
                   .bits_per_sample = bits,
                   .cb_size = cb_size,
                   .channel_mask = 0x3F,
                   .sub_format = sub};
}

TEST(FormatFromMix, ReadsTheKinds) {
  struct Case {
    MixFormat mix;
    SampleKind kind;
    std::uint32_t mask;
  };
  const Case cases[] = {
      {mix(0xFFFE, 32, SubFormat::IeeeFloat), SampleKind::F32, 0x3F},
      {mix(0xFFFE, 32, SubFormat::Pcm), SampleKind::I32, 0x3F},
      {mix(0xFFFE, 24, SubFormat::Pcm), SampleKind::I24, 0x3F},
      {mix(0xFFFE, 16, SubFormat::Pcm), SampleKind::I16, 0x3F},
      {mix(0xFFFE, 8, SubFormat::Pcm), SampleKind::U8, 0x3F},
      {mix(3, 32), SampleKind::F32, 0},
      {mix(1, 16), SampleKind::I16, 0},
  };
  for (const auto& c : cases) {
    const auto format = format_from_mix(c.mix);
    ASSERT_TRUE(format) << format.error();
    // block is copied from block_align, e.g. 24-bit stereo gives 6.
    EXPECT_EQ(*format, (Format{.rate = 44100,
                               .channels = 2,
                               .sample = c.kind,
                               .block = c.mix.block_align,
                               .mask = c.mask}));
  }
}

TEST(FormatFromMix, RefusesWhatItCannotRead) {
  struct Case {
    MixFormat mix;
    std::string text;
  };
  const Case cases[] = {
      {mix(0xFFFE, 20, SubFormat::Pcm), "formato de sonido que no se lee (etiqueta 0xfffe, 20 bits)"},
      {mix(0xFFFE, 64, SubFormat::IeeeFloat),
       "formato de sonido que no se lee (etiqueta 0xfffe, 64 bits)"},
      {mix(3, 64), "formato de sonido que no se lee (etiqueta 0x3, 64 bits)"},
      {mix(0xFFFE, 32, SubFormat::Other), "formato de sonido que no se lee (etiqueta 0xfffe, 32 bits)"},
      // Too short for the extensible fields: read as a plain format, whose tag is unknown.
      {mix(0xFFFE, 32, SubFormat::IeeeFloat, 0),
       "formato de sonido que no se lee (etiqueta 0xfffe, 32 bits)"},
      {mix(2, 16), "formato de sonido que no se lee (etiqueta 0x2, 16 bits)"},
  };
  for (const auto& c : cases) {
    const auto format = format_from_mix(c.mix);
    ASSERT_FALSE(format) << c.text;
    EXPECT_EQ(format.error(), c.text);
  }
}

TEST(WaitTime, IsTwoPeriodsWithinBounds) {
  // Each pair is a period and the wait in ms: two periods rounded down and clamped to 2..100, e.g.
  // 15,000 gives 3, 14,999 gives 2, and 499,999 gives 99.
  const std::pair<std::int64_t, std::uint32_t> cases[] = {
      {0, 2}, {5'000, 2}, {14'999, 2}, {15'000, 3}, {30'000, 6},
      {100'000, 20}, {499'999, 99}, {500'000, 100}, {1'000'000, 100},
  };
  for (const auto& [period, ms] : cases) EXPECT_EQ(wait_time_ms(period), ms) << period;
}

TEST(QpcToUs, DoesNotOverflowAfterLongUptimes) {
  struct Case {
    std::uint64_t counter, frequency, us;
  };
  const Case cases[] = {
      {0, 10'000'000, 0},
      {25'000'001, 10'000'000, 2'500'000},
      {(1ull << 63) - 1, 10'000'000, 922337203685477580ull},
      {(1ull << 63) - 1, 3'579'545, 2576688388288113658ull},
      {~0ull, 24'000'000, 768614336404564650ull},
      {12345, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(qpc_to_us(c.counter, c.frequency), c.us) << c.counter;
}

TEST(EndpointIdText, InvalidUtf16GivesEmpty) {
  EXPECT_EQ(endpoint_id_text(u"{0.0.0.00000000}.{abc}"), "{0.0.0.00000000}.{abc}");
  // A valid surrogate pair becomes one 4-byte UTF-8 sequence.
  EXPECT_EQ(endpoint_id_text(u"a\U0001F600"), "a\xF0\x9F\x98\x80");
  // A lone high or low surrogate makes the whole id empty.
  EXPECT_EQ(endpoint_id_text(std::u16string(u"a") + char16_t{0xD800}), "");
  EXPECT_EQ(endpoint_id_text(std::u16string(1, char16_t{0xDC00}) + u"b"), "");
}

}  // namespace
}  // namespace vexa_os::windows::audio
