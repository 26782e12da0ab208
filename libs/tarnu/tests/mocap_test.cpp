/*
 * Tests encode_mocap_message and decode_mocap_message for all 20 message types: sizes, exact byte
 * layouts and the rounding of landmark visibility to a byte. It also checks how short texts and
 * marker lists are cut and which error kind each malformed input yields, including which check
 * wins when several fail. The final tests cover the short or padded inputs still accepted and show
 * that re-encoding a decoded message settles on one canonical form. Helpers patch floats into
 * encoded bytes in place, so one field at a time can be corrupted.
 */
#include "tarnu/mocap.h"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace tarnu::mocap {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = MocapDecodeErrorKind;

constexpr float kInf = std::numeric_limits<float>::infinity();

// Writes little-endian over existing bytes; the vector must already hold at least offset + 4
// bytes.
void put_f32(Bytes& b, std::size_t offset, float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) b[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Returns nullopt when decoding succeeds, so a comparison with an expected error fails if a bad
// input wrongly decodes.
std::optional<MocapDecodeError> error_of(const Bytes& bytes) {
  const auto result = decode_mocap_message(bytes);
  if (const auto* error = std::get_if<MocapDecodeError>(&result)) return *error;
  return std::nullopt;
}

// Records a failure and returns Bye, so callers keep running and their comparisons fail instead of
// std::get throwing.
MocapMessage decoded(const Bytes& bytes) {
  auto result = decode_mocap_message(bytes);
  EXPECT_TRUE(std::holds_alternative<MocapMessage>(result)) << "did not decode";
  if (!std::holds_alternative<MocapMessage>(result)) return Bye{};
  return std::get<MocapMessage>(std::move(result));
}

PoseFrame sample_pose() {
  PoseFrame m;
  m.kind = 2;
  // A negative index checks that a signed field survives the round trip.
  m.index = -5;
  m.stamp = {1, 2, 3, 4, 5, 6, 7, 8};
  for (std::size_t i = 0; i < m.landmarks.size(); ++i) {
    const float f = static_cast<float>(i);
    // Visibility (i × 7 % 256) / 255 is an exact byte step, so it survives the byte encoding
    // unchanged.
    m.landmarks[i] = {f, -f, f / 4, static_cast<float>(i * 7 % 256) / 255.0f};
  }
  return m;
}

CameraReport sample_report() {
  return {3, true, 1.5f, 640, 480, std::array<float, 2>{0.25f, -0.5f}, 7.0f,
          ReportBlock{std::array<float, 2>{1, 2}, {3, 4, 5, 6}}};
}

// One message of every type, with the size the encoder writes.
std::vector<std::pair<MocapMessage, std::size_t>> every_type() {
  // Sizes trace the layouts. Pose is a 14-byte header plus 33 landmarks of three floats and a
  // visibility byte (14 + 33 × 13 = 443). Hello is type, version and two length-prefixed texts.
  // ClockAnswer is the type plus three 8-byte fields. Markers is an 18-byte header plus 34 bytes
  // per entry, a 2-byte id and eight floats.
  return {
      {sample_pose(), 443},
      {Hello{1, "es", "PC"}, 8},
      {SessionMode{1}, 2},
      {ClockProbe{{9, 8, 7, 6, 5, 4, 3, 2}}, 9},
      {ClockAnswer{{9, 8, 7, 6, 5, 4, 3, 2}, 1000, 0xFFFFFFFFFFFFFFFFull}, 25},
      {Counters{{1, 2, 0xFFFFFFFF, 4}}, 17},
      {Markers{0.5f, 77, 3, 4, {{1, {1, 2, 3, 4, 5, 6, 7, 8}}, {2, {0, 0, 0, 0, 0, 0, 0, -1}}}}, 18 + 2 * 34},
      {Phase{5}, 2},
      {Blob{1.0f, 12, {1, 2, 3}}, 16},
      {CameraCommand{1, std::array<std::uint8_t, 3>{255, 0, 255}}, 6},
      {ControllerOffer{0x01020304, 0x0506}, 7},
      {Link{1, 2, 3, 4}, 10},
      {ControllerState{1, 3}, 3},
      {Lens{true, 2.5f}, 7},
      {sample_report(), 52},
      {Switch{true}, 2},
      {GuideStep{9}, 2},
      {Notice{200}, 2},
      {Choice{4, true}, 3},
      {Bye{}, 1},
  };
}

TEST(MocapTest, EveryTypeRoundTripsAtItsSize) {
  const auto messages = every_type();
  // Twenty entries, one for each type code from 1 to 20.
  ASSERT_EQ(messages.size(), 20u);
  for (const auto& [message, size] : messages) {
    const Bytes bytes = encode_mocap_message(message);
    ASSERT_EQ(bytes.size(), size) << "type " << int(message_type(message));
    // The type byte is the variant index plus one, so codes run from 1 to 20 and 0 is never
    // written.
    EXPECT_EQ(bytes[0], message.index() + 1);
    EXPECT_EQ(decoded(bytes), message) << "type " << int(message_type(message));
    // Re-encoding the decoded message must give the same bytes, so decoding drops nothing the
    // encoder writes.
    EXPECT_EQ(encode_mocap_message(decoded(bytes)), bytes) << "type " << int(message_type(message));
  }
}

TEST(MocapTest, EncodedLayoutsMatchByteForByte) {
  struct Case {
    std::string name;
    MocapMessage message;
    Bytes bytes;
  };
  // Multi-byte integers are little-endian: 0x0102 in the clock answer's 8-byte field becomes 02 01
  // then six zeros. An absent optional is a 0 flag followed by zeros of the full width, so absent
  // and present forms have the same length.
  const Case cases[] = {
      {"opening message", Hello{1, "es", "PC"}, {2, 1, 2, 'e', 's', 2, 'P', 'C'}},
      {"second opening message", SessionMode{1}, {3, 1}},
      {"clock answer",
       ClockAnswer{{1, 2, 3, 4, 5, 6, 7, 8}, 0x0102, 0x0A0B0C0D0E0F1011ull},
       {5, 1, 2, 3, 4, 5, 6, 7, 8, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0x11, 0x10, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A}},
      {"camera command without bytes", CameraCommand{3, std::nullopt}, {10, 3, 0, 0, 0, 0}},
      {"camera command with bytes", CameraCommand{1, std::array<std::uint8_t, 3>{255, 0, 255}}, {10, 1, 1, 255, 0, 255}},
      {"lens on without a value", Lens{true, std::nullopt}, {14, 1, 0, 0, 0, 0, 0}},
      {"lens off with a value", Lens{false, 1.0f}, {14, 0, 1, 0, 0, 0x80, 0x3F}},
      {"calibration step", GuideStep{0}, {17, 0}},
      {"choice", Choice{7, false}, {19, 7, 0}},
      {"controller state", ControllerState{1, 2}, {13, 1, 2}},
      {"link", Link{0x01020304, 0x0506, 0x0708, 9}, {12, 4, 3, 2, 1, 6, 5, 8, 7, 9}},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_mocap_message(c.message), c.bytes) << c.name;
}

TEST(MocapTest, CameraReportLayout) {
  // Width and height sit at 8 and 10 as 16-bit little-endian. Each optional part has a flag byte
  // of 1 before it: the pair at 12, the extra at 21 and the block at 26, whose own pair flag is at
  // 27. The block's pair follows at 28 and its four floats at 36.
  Bytes expected(52, 0);
  expected[0] = 15;
  expected[1] = 3;
  expected[2] = 1;
  expected[3] = 1;
  put_f32(expected, 4, 1.5f);
  expected[8] = 0x80;
  expected[9] = 0x02;
  expected[10] = 0xE0;
  expected[11] = 0x01;
  expected[12] = 1;
  put_f32(expected, 13, 0.25f);
  put_f32(expected, 17, -0.5f);
  expected[21] = 1;
  put_f32(expected, 22, 7.0f);
  expected[26] = 1;
  expected[27] = 1;
  for (int i = 0; i < 6; ++i) put_f32(expected, 28 + 4 * static_cast<std::size_t>(i), static_cast<float>(i + 1));
  EXPECT_EQ(encode_mocap_message(sample_report()), expected);

  // Block present without its pair: bytes 28 to 35 are zero. No block: 27 to 51 are zero.
  CameraReport no_pair = sample_report();
  no_pair.block->pair.reset();
  const Bytes without_pair = encode_mocap_message(no_pair);
  EXPECT_EQ(without_pair[27], 0);
  EXPECT_EQ(Bytes(without_pair.begin() + 28, without_pair.begin() + 36), Bytes(8, 0));
  CameraReport no_block = sample_report();
  no_block.block.reset();
  const Bytes without_block = encode_mocap_message(no_block);
  EXPECT_EQ(without_block[26], 0);
  EXPECT_EQ(Bytes(without_block.begin() + 27, without_block.end()), Bytes(25, 0));
}

TEST(MocapTest, VisibilityTravelsAsARoundedByte) {
  // Visibility is v × 255 rounded and clamped to 0..255: 0.5 gives 127.5, which rounds to 128; 1.7
  // and infinity clamp to 255; negatives and NaN give 0.
  const std::pair<float, std::uint8_t> cases[] = {
      {0.5f, 128}, {1.7f, 255}, {-0.2f, 0}, {0.0f, 0}, {1.0f, 255},
      {std::numeric_limits<float>::quiet_NaN(), 0}, {kInf, 255}, {1.0f / 255, 1},
  };
  for (const auto& [v, b] : cases) EXPECT_EQ(visibility_byte(v), b) << v;
  Bytes frame = encode_mocap_message(sample_pose());
  frame[14 + 12] = 128;  // landmark 0's visibility byte
  // The decoder divides the byte by 255, so 128 comes back as 128/255 rather than 0.5.
  EXPECT_EQ(std::get<PoseFrame>(decoded(frame)).landmarks[0].visibility, 128.0f / 255.0f);
}

TEST(MocapTest, ShortTextsAreCutWithoutSplittingACharacter) {
  // Texts carry a one-byte length, so of 300 ASCII bytes only the first 255 are kept.
  const std::string ascii(300, 'a');
  const Bytes long_ascii = encode_mocap_message(Hello{0, ascii, ""});
  EXPECT_EQ(long_ascii[2], 255);
  EXPECT_EQ(std::get<Hello>(decoded(long_ascii)).language, std::string(255, 'a'));

  // Bytes 255 and 256 (1-based) hold one two-byte character.
  const std::string straddling = std::string(254, 'a') + "\xC3\xA9" + "b";
  // The cut backs off to 254 so the two-byte character is dropped whole, and the following text is
  // still found at the right offset.
  const Bytes cut = encode_mocap_message(Hello{0, straddling, "x"});
  EXPECT_EQ(cut[2], 254);
  EXPECT_EQ(std::get<Hello>(decoded(cut)).language, std::string(254, 'a'));
  EXPECT_EQ(std::get<Hello>(decoded(cut)).name, "x");

  Bytes out;
  // A text under the limit keeps its three-byte character intact behind the length byte.
  write_short_string(out, "\xE2\x82\xAC");
  EXPECT_EQ(out, (Bytes{3, 0xE2, 0x82, 0xAC}));
}

TEST(MocapTest, MarkersAreCutAt255Entries) {
  Markers m;
  m.entries.resize(300);
  for (std::size_t i = 0; i < m.entries.size(); ++i) m.entries[i].id = static_cast<std::uint16_t>(i);
  // The count byte at offset 17 caps the list, and entries past 255 are dropped from the end, so
  // the last kept id is 254.
  const Bytes bytes = encode_mocap_message(m);
  EXPECT_EQ(bytes.size(), 18u + 34u * 255u);
  EXPECT_EQ(bytes[17], 255);
  const auto back = std::get<Markers>(decoded(bytes));
  ASSERT_EQ(back.entries.size(), 255u);
  EXPECT_EQ(back.entries.back().id, 254);
}

TEST(MocapTest, DecodeFailuresInTheOrderTheyAreMet) {
  // Each corrupted copy breaks one field of a valid encoding. Offsets count 14 header bytes and 13
  // bytes per landmark, so 14 + 13 × 9 + 8 is the z of the tenth landmark.
  Bytes pose = encode_mocap_message(sample_pose());
  Bytes pose_kind3 = pose;
  pose_kind3[1] = 3;
  Bytes pose_inf_z = pose;
  put_f32(pose_inf_z, 14 + 13 * 9 + 8, kInf);  // landmark 10's z
  // 14 + 13 × 32 + 5 stops five bytes into the 33rd landmark.
  const Bytes pose_cut(pose.begin(), pose.begin() + 14 + 13 * 32 + 5);
  // The 26 bytes end just before landmark 0's visibility byte, and a NaN x is written first, so
  // both a bad float and a cut are present.
  Bytes pose_nan_then_cut(pose.begin(), pose.begin() + 14 + 12);  // landmark 0 without visibility
  put_f32(pose_nan_then_cut, 14, std::numeric_limits<float>::quiet_NaN());

  // Each marker entry is a 2-byte id then four float pairs; 18 + 34 + 2 + 8 is the second pair of
  // the second entry.
  Bytes markers = encode_mocap_message(Markers{0, 0, 0, 0, {{1, {}}, {2, {}}}});
  Bytes markers_bad_second_pair = markers;
  put_f32(markers_bad_second_pair, 18 + 34 + 2 + 8, kInf);  // entry 2, pair 2
  // A bad pair is reported even when the entry is cut after it.
  const Bytes markers_bad_then_cut(markers_bad_second_pair.begin(), markers_bad_second_pair.begin() + 18 + 34 + 2 + 16);

  Bytes report = encode_mocap_message(sample_report());
  // The focal value at offset 4 turns negative in a report only 30 bytes long, so both the value
  // and the length are wrong.
  Bytes report_bad_focal(report.begin(), report.begin() + 30);
  put_f32(report_bad_focal, 4, -1.0f);
  // Pair flag 0 with NaN bytes behind it: the decoder checks those bytes even though the pair is
  // absent.
  Bytes report_nan_pair_absent = report;
  report_nan_pair_absent[27] = 0;
  put_f32(report_nan_pair_absent, 28, std::numeric_limits<float>::quiet_NaN());
  Bytes report_bad_extra = report;
  put_f32(report_bad_extra, 22, kInf);

  // Cases built as a run of one repeated byte, such as 24 bytes of 5 where a clock answer needs
  // 25, fall one byte short of a fixed size and so test only the length check.
  struct Case {
    std::string name;
    Bytes bytes;
    MocapDecodeError expected;
  };
  // Where two faults exist, the expected kind shows which one is reported: a bad float before
  // missing bytes, and a bad pose kind as soon as it is read. Type bytes 0 and 21 or above are
  // unknown whatever follows. Texts must be valid UTF-8, so 0xFF, overlong forms and surrogates
  // are rejected. A lens value must be a positive finite float, and zero of either sign is
  // refused.
  const Case cases[] = {
      {"empty", {}, {Kind::Empty}},
      {"type 21", {21}, {Kind::UnknownType, 21}},
      {"type 0", {0}, {Kind::UnknownType, 0}},
      {"type 255", {255, 1, 2}, {Kind::UnknownType, 255}},
      {"pose without kind", {1}, {Kind::Truncated}},
      {"pose kind 3 before anything else", {1, 3}, {Kind::Invalid}},
      {"pose kind 3", pose_kind3, {Kind::Invalid}},
      {"pose header cut", {1, 0, 1, 2, 3}, {Kind::Truncated}},
      {"pose with an infinite z", pose_inf_z, {Kind::Invalid}},
      {"pose cut inside landmark 33", pose_cut, {Kind::Truncated}},
      {"floats checked before the visibility byte", pose_nan_then_cut, {Kind::Invalid}},
      {"hello without version", {2}, {Kind::Truncated}},
      {"second text claims 10 with 4 left", {2, 1, 0, 10, 'a', 'b', 'c', 'd'}, {Kind::Truncated}},
      {"first text holds 0xFF", {2, 1, 1, 0xFF, 0}, {Kind::Invalid}},
      {"missing second text", {2, 1, 0}, {Kind::Truncated}},
      {"overlong encoding", {2, 1, 2, 0xC0, 0x80, 0}, {Kind::Invalid}},
      {"surrogate", {2, 1, 3, 0xED, 0xA0, 0x80, 0}, {Kind::Invalid}},
      {"mode 3", {3, 3}, {Kind::Invalid}},
      {"probe cut", {4, 1, 2, 3, 4, 5, 6, 7}, {Kind::Truncated}},
      {"answer cut", Bytes(24, 5), {Kind::Truncated}},
      {"counters cut", Bytes(16, 6), {Kind::Truncated}},
      {"markers header cut", Bytes(17, 7), {Kind::Truncated}},
      {"markers entry cut", Bytes(markers.begin(), markers.end() - 1), {Kind::Truncated}},
      {"markers bad pair", markers_bad_second_pair, {Kind::Invalid}},
      {"markers bad pair then cut", markers_bad_then_cut, {Kind::Invalid}},
      {"phase 6", {8, 6}, {Kind::Invalid}},
      {"blob cut", Bytes(12, 9), {Kind::Truncated}},
      {"camera command flag 2", {10, 1, 2, 0, 0, 0}, {Kind::Invalid}},
      {"camera command cut", {10, 1, 2, 0, 0}, {Kind::Truncated}},
      {"offer cut", {11, 1, 2, 3, 4, 5}, {Kind::Truncated}},
      {"link of 8 bytes", {12, 1, 2, 3, 4, 5, 6, 7}, {Kind::Truncated}},
      {"controller state 4", {13, 7, 4}, {Kind::Invalid}},
      {"controller state cut", {13, 7}, {Kind::Truncated}},
      {"lens of one byte", {14}, {Kind::Truncated}},
      {"lens of 3 bytes", {14, 1, 1}, {Kind::Truncated}},
      {"lens of 6 bytes", {14, 1, 1, 0, 0, 0}, {Kind::Truncated}},
      {"lens value +0", {14, 1, 1, 0, 0, 0, 0}, {Kind::Invalid}},
      {"lens value -0", {14, 1, 1, 0, 0, 0, 0x80}, {Kind::Invalid}},
      {"lens value -1", {14, 1, 1, 0, 0, 0x80, 0xBF}, {Kind::Invalid}},
      {"lens value infinite", {14, 1, 1, 0, 0, 0x80, 0x7F}, {Kind::Invalid}},
      {"report of 20 bytes", Bytes(report.begin(), report.begin() + 20), {Kind::Truncated}},
      {"report of 30 bytes", Bytes(report.begin(), report.begin() + 30), {Kind::Truncated}},
      {"report of 51 bytes", Bytes(report.begin(), report.begin() + 51), {Kind::Truncated}},
      {"bad focal checked before the length", report_bad_focal, {Kind::Invalid}},
      {"block checks the absent pair's bytes", report_nan_pair_absent, {Kind::Invalid}},
      {"bad extra value", report_bad_extra, {Kind::Invalid}},
      {"switch 2", {16, 2}, {Kind::Invalid}},
      {"step 10", {17, 10}, {Kind::Invalid}},
      {"notice cut", {18}, {Kind::Truncated}},
      {"choice cut", {19, 1}, {Kind::Truncated}},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.bytes), c.expected) << c.name;
}

TEST(MocapTest, AcceptedShortAndLongForms) {
  struct Case {
    std::string name;
    Bytes bytes;
    MocapMessage expected;
  };
  // A report cut to 21 bytes, right after the pair, decodes with extra and block absent.
  Bytes report21 = encode_mocap_message(sample_report());
  report21.resize(21);
  CameraReport without_tail = sample_report();
  without_tail.extra.reset();
  without_tail.block.reset();
  // Extra flag 0 and block flag 2 both read as absent. With the block absent, the infinity at 28
  // goes unchecked, unlike the pair bytes inside a present block.
  Bytes report_flags_off = encode_mocap_message(sample_report());
  report_flags_off[21] = 0;
  report_flags_off[26] = 2;  // only exactly 1 means present
  put_f32(report_flags_off, 28, kInf);

  // Trailing bytes after a fixed layout are ignored, and a Link of 9 bytes takes 1 for its last
  // field. Lens and choice flags read any value but 1 as false or absent, while camera command
  // rejects flag 2. Blob data carries no length and runs to the end of the input.
  const Case cases[] = {
      {"bye", {20}, Bye{}},
      {"bye with more bytes", {20, 1, 2, 3}, Bye{}},
      {"link of 9 bytes ends in 1", {12, 1, 0, 0, 0, 2, 0, 3, 0}, Link{1, 2, 3, 1}},
      {"link with extra bytes", {12, 1, 0, 0, 0, 2, 0, 3, 0, 9, 9}, Link{1, 2, 3, 9}},
      {"lens of 2 bytes", {14, 1}, Lens{true, std::nullopt}},
      {"lens flag 0 ignores the value", {14, 1, 0, 0, 0, 0, 0}, Lens{true, std::nullopt}},
      {"lens flag 2 means no", {14, 2, 2, 0, 0, 0x80, 0xBF}, Lens{false, std::nullopt}},
      {"lens with a subnormal", {14, 1, 1, 1, 0, 0, 0}, Lens{true, std::bit_cast<float>(1u)}},
      {"controller state 3", {13, 7, 3}, ControllerState{7, 3}},
      {"step 9", {17, 9}, GuideStep{9}},
      {"report of 21 bytes", report21, without_tail},
      {"report flags other than 1", report_flags_off, without_tail},
      {"blob keeps every byte after its header", {9, 0, 0, 0x80, 0x3F, 1, 0, 0, 0, 0, 0, 0, 0, 7, 8, 9},
       Blob{1.0f, 1, {7, 8, 9}}},
      {"blob with no data", {9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Blob{}},
      {"markers with no entries", concat({Bytes{7}, Bytes(16, 0), Bytes{0}}), Markers{}},
      {"counters with a trailing byte", concat({Bytes{6}, Bytes(16, 1), Bytes{5}}),
       Counters{{0x01010101, 0x01010101, 0x01010101, 0x01010101}}},
      {"choice flag 3 means no", {19, 1, 3}, Choice{1, false}},
      {"camera command flag 0 ignores the bytes", {10, 4, 0, 9, 9, 9}, CameraCommand{4, std::nullopt}},
  };
  for (const Case& c : cases) {
    const auto result = decode_mocap_message(c.bytes);
    ASSERT_TRUE(std::holds_alternative<MocapMessage>(result)) << c.name;
    EXPECT_EQ(std::get<MocapMessage>(result), c.expected) << c.name;
  }
}

TEST(MocapTest, ReencodingADecodedMessageIsStable) {
  // Non-canonical inputs re-encode to their canonical form, which then re-encodes to itself.
  const Bytes inputs[] = {
      {14, 1},
      {12, 1, 0, 0, 0, 2, 0, 3, 0},
      {14, 7, 0, 1, 2, 3, 4},
      {19, 1, 3, 4, 5},
      {20, 1},
  };
  for (const Bytes& input : inputs) {
    // The first pass canonicalises, so {14, 1} becomes the seven-byte lens form {14, 1, 0, 0, 0,
    // 0, 0} and {20, 1} becomes {20}; the second pass must reproduce that exactly.
    const Bytes canonical = encode_mocap_message(decoded(input));
    EXPECT_EQ(encode_mocap_message(decoded(canonical)), canonical);
  }
}

}  // namespace
}  // namespace tarnu::mocap
