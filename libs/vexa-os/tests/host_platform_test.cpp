/*
 * Tests host platform helpers: packing capture options into one word, the debug text of an audio
 * format, enumerator names, and the host data folder chosen from the environment.
 */
#include "vexa_os/host_platform.h"

#include <map>

#include <gtest/gtest.h>

namespace vexa_os {
namespace {

TEST(CaptureOptions, PacksIntoOneWord) {
  const CaptureOptions options{.width = 1920, .height = 1080, .fps = 60, .draw_pointer = true};
  // The word holds 0x780 (1920) in the low 16 bits, 0x438 (1080) above them, 0x3C (60) above that
  // and bit 40 for the pointer; clearing bit 40 unpacks with draw_pointer false.
  EXPECT_EQ(options.packed(), 0x13C04380780u);
  EXPECT_EQ(CaptureOptions::unpack(0x13C04380780u), options);
  EXPECT_EQ(CaptureOptions::unpack(options.packed() & ~(1ull << 40)).draw_pointer, false);
}

TEST(Format, DebugTextNamesEveryField) {
  const Format format{.rate = 48000, .channels = 2, .sample = SampleKind::F32, .block = 8, .mask = 3};
  EXPECT_EQ(format.debug_text(), "Format { rate: 48000, channels: 2, sample: F32, block: 8, mask: 3 }");
}

TEST(Texts, EnumeratorsPrintTheirNames) {
  EXPECT_EQ(to_text(Os::Windows), "Windows");
  EXPECT_EQ(to_text(Codec::Hevc), "Hevc");
  EXPECT_EQ(to_text(Codec::Tiles), "Tiles");
  EXPECT_EQ(to_text(SampleKind::I24), "I24");
  EXPECT_EQ(to_text(PointerButton::X2), "X2");
}

TEST(HostDataDir, FollowsTheEnvironment) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::filesystem::path expected;
  };
  // VEXA_HOST_DIR wins over APPDATA; APPDATA alone gives its Vexaro/remote folder; with neither
  // set the result is ./remote.
  const Case cases[] = {
      {{{"VEXA_HOST_DIR", "/srv/host"}, {"APPDATA", "/home/a/.config"}}, "/srv/host"},
      {{{"APPDATA", "/home/a/.config"}}, "/home/a/.config/Vexaro/remote"},
      {{}, "./remote"},
  };
  for (const auto& c : cases) {
    // The lookup is passed in, so the cases need no real environment.
    const auto dir = host_data_dir([&](std::string_view name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(dir, c.expected);
  }
}

}  // namespace
}  // namespace vexa_os
