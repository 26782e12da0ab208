/*
 * Tests the JSON file form of a saved monitor space: exact written text, parsing back what was
 * written, defaults for keys left out, refusal of the whole input for any one bad value, and the
 * largest accepted numbers. golden_space builds the value whose written form must equal kGolden
 * character for character.
 */
#include "vexa_render/monitors/saved_space.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa_render::monitors {
namespace {

// The exact text saved_space_text must produce, with two-space indentation and keys in the order
// width, height, pos, size, key; a monitor without pos or size writes them as null.
constexpr std::string_view kGolden = R"({
  "monitors": [
    {
      "width": 1280,
      "height": 720,
      "pos": null,
      "size": null,
      "key": 1
    },
    {
      "width": 1920,
      "height": 1080,
      "pos": [
        0.1,
        -1.25
      ],
      "size": [
        2.0,
        1.125
      ],
      "key": 2
    }
  ],
  "screen": [],
  "guideDone": false
})";

// The first monitor leaves pos and size unset, which the text shows as null; screen and guide_done
// keep the struct's defaults, written as [] and false.
SavedSpace golden_space() {
  SavedSpace space;
  space.monitors.push_back(SavedMonitor{.width = 1280, .height = 720, .key = 1});
  space.monitors.push_back(SavedMonitor{.width = 1920,
                                        .height = 1080,
                                        .pos = FloatPair{0.1F, -1.25F},
                                        .size = FloatPair{2.0F, 1.125F},
                                        .key = 2});
  return space;
}

TEST(SavedSpace, WritesTheFileForm) {
  EXPECT_EQ(saved_space_text(golden_space()), kGolden);
}

// Round trips must give back equal values, both for the golden space and for default_space().
TEST(SavedSpace, ReadsBackWhatItWrote) {
  EXPECT_EQ(parse_saved_space(saved_space_text(golden_space())), golden_space());
  EXPECT_EQ(parse_saved_space(saved_space_text(default_space())), default_space());
}

// Surrounding whitespace is accepted and unknown keys ("extra", "x") are skipped. A monitor
// missing pos, size and key equals one built with only width and height, a missing screen becomes
// default_monitors(), and a missing guideDone becomes false.
TEST(SavedSpace, MissingOptionalKeysTakeTheirDefaults) {
  const auto space =
      parse_saved_space(R"(  {"monitors":[{"width":800,"height":600,"extra":[1]}],"x":1} )");
  ASSERT_TRUE(space);
  ASSERT_EQ(space->monitors.size(), 1U);
  EXPECT_EQ(space->monitors[0], (SavedMonitor{.width = 800, .height = 600}));
  EXPECT_EQ(space->screen, default_monitors());
  EXPECT_FALSE(space->guide_done);
  // Unknown keys are not written back.
  EXPECT_EQ(saved_space_text(*space).find("extra"), std::string::npos);
}

// Each entry must fail: a missing monitors array, a duplicate key at either level, a negative,
// fractional, exponent or 2^32 width, a string key, pairs of the wrong length or type, a missing
// height, a null screen, a numeric guideDone, a non-object monitor, trailing text, a non-object
// root, and empty input.
TEST(SavedSpace, RefusesTheWholeFileForOneBadValue) {
  const char* const bad[] = {
      R"({"screen":[],"guideDone":true})",
      R"({"monitors":[],"monitors":[]})",
      R"({"monitors":[{"width":1,"height":2,"key":1,"key":2}]})",
      R"({"monitors":[{"width":-1,"height":720}]})",
      R"({"monitors":[{"width":1280.0,"height":720}]})",
      R"({"monitors":[{"width":1e3,"height":720}]})",
      R"({"monitors":[{"width":4294967296,"height":720}]})",
      R"({"monitors":[{"width":1280,"height":720,"key":"1"}]})",
      R"({"monitors":[{"width":1280,"height":720,"pos":[1,2,3]}]})",
      R"({"monitors":[{"width":1280,"height":720,"size":[1]}]})",
      R"({"monitors":[{"width":1280,"height":720,"pos":["1",2]}]})",
      R"({"monitors":[{"width":1280}]})",
      R"({"monitors":[{"width":1280,"height":720}],"screen":null})",
      R"({"monitors":[{"width":1280,"height":720}],"guideDone":1})",
      R"({"monitors":[1]})",
      R"({"monitors":[]} x)",
      R"([])",
      "",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_saved_space(text)) << text;
}

// Width and key at 4294967295 (2^32 - 1) are accepted and height may be 0. Integer and exponent
// forms in a pair read as floats, so [-3,1e2] becomes {-3.0, 100.0}, unlike the 1e3 width refused
// above.
TEST(SavedSpace, AcceptsTheLargestValues) {
  const auto space = parse_saved_space(
      R"({"monitors":[{"width":4294967295,"height":0,"pos":null,"size":[-3,1e2],"key":4294967295}]})");
  ASSERT_TRUE(space);
  EXPECT_EQ(space->monitors[0].width, 4294967295U);
  EXPECT_EQ(space->monitors[0].size, (FloatPair{-3.0F, 100.0F}));
}

}  // namespace
}  // namespace vexa_render::monitors
