/*
 * Tests the settings record's two text forms and its loading rules. settings_file_text gives an
 * indented file form and serialize_settings a compact form, both with keys in one fixed order.
 * parse_settings takes only a JSON object whose known keys have the right types: unknown keys are
 * skipped, while duplicate keys, wrong types, trailing text and non-objects reject the whole text.
 * load_settings falls back to defaults for a missing path or an unreadable file.
 * deserialize_setting decodes a one-key change, and Store applies a mutation, saves the whole file
 * and keeps the new value even when that save fails.
 */
#include "settings/settings.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "vexa/base/atomic_file.h"
#include "vexa/base/temp_dir.h"

namespace vexaro::settings {
namespace {

// Expected file text for a default Settings: each level indents two more spaces, and the key order
// matches the compact form below.
constexpr const char* kDefaultFile =
    "{\n"
    "  \"menuBar\": true,\n"
    "  \"autoOpen\": true,\n"
    "  \"follow\": false,\n"
    "  \"anchor\": null,\n"
    "  \"remote\": false,\n"
    "  \"pauseUniversalControl\": true,\n"
    "  \"restore\": {\n"
    "    \"universalControl\": false,\n"
    "    \"screenSize\": null\n"
    "  },\n"
    "  \"pcvrPhone\": null,\n"
    "  \"pcvrGranted\": []\n"
    "}";

TEST(SettingsText, DefaultsInFileAndCompactForm) {
  EXPECT_EQ(settings_file_text(Settings{}), kDefaultFile);
  EXPECT_EQ(serialize_settings(Settings{}),
            R"({"menuBar":true,"autoOpen":true,"follow":false,"anchor":null,"remote":false,)"
            R"("pauseUniversalControl":true,"restore":{"universalControl":false,"screenSize":null},)"
            R"("pcvrPhone":null,"pcvrGranted":[]})");
}

TEST(SettingsText, FilledRecord) {
  Settings s;
  s.anchor = Anchor::Space;
  // restore is filled by position, universalControl first and screenSize second, as the expected
  // text shows.
  s.restore = {true, 1.0f};
  s.pcvr_phone = "android";
  // A quote and a newline inside names check that the file writer escapes both inside JSON
  // strings.
  s.pcvr_granted = {"Quest \"3\"", "Pixel\n7"};
  EXPECT_EQ(settings_file_text(s),
            "{\n"
            "  \"menuBar\": true,\n"
            "  \"autoOpen\": true,\n"
            "  \"follow\": false,\n"
            "  \"anchor\": \"space\",\n"
            "  \"remote\": false,\n"
            "  \"pauseUniversalControl\": true,\n"
            "  \"restore\": {\n"
            "    \"universalControl\": true,\n"
            "    \"screenSize\": 1.0\n"
            "  },\n"
            "  \"pcvrPhone\": \"android\",\n"
            "  \"pcvrGranted\": [\n"
            "    \"Quest \\\"3\\\"\",\n"
            "    \"Pixel\\n7\"\n"
            "  ]\n"
            "}");
  // The compact form writes the same enum name as the file form; only the spacing differs.
  EXPECT_NE(serialize_settings(s).find(R"("anchor":"space")"), std::string::npos);
}

// 0.1f must come out as 0.1, not as the longer digits of its widened double value; a value JSON
// cannot hold, such as infinity, becomes null.
TEST(SettingsText, ScreenSizeShortestF32OrNull) {
  Settings s;
  s.restore.screen_size = 0.1f;
  EXPECT_NE(serialize_settings(s).find(R"("screenSize":0.1})"), std::string::npos);
  s.restore.screen_size = std::numeric_limits<float>::infinity();
  EXPECT_NE(serialize_settings(s).find(R"("screenSize":null})"), std::string::npos);
}

TEST(ParseSettings, LoadRules) {
  struct Case {
    const char* text;
    std::optional<Settings> expected;
  };
  Settings menu_off;
  menu_off.menu_bar = false;
  Settings follow_on;
  follow_on.follow = true;
  // In the matching row, screenSize is given as the integer 1 and must still parse to 1.0f, and
  // the unknown key inside restore is skipped just like one at the top level.
  Settings restored;
  restored.restore = {true, 1.0f};
  restored.pcvr_granted = {"a"};
  restored.anchor = Anchor::Screen;
  // Each row pairs a text with the record it must give, or with nullopt where the whole text is
  // refused; no partial record comes back.
  const Case cases[] = {
      {"{}", Settings{}},
      {R"({"menuBar": false})", menu_off},
      {" \n{\"follow\": true, \"extra\": [1, 2]}\t", follow_on},
      {R"({"restore": {"screenSize": 1, "universalControl": true, "x": 0}, "pcvrGranted": ["a"],
          "anchor": "screen"})",
       restored},
      {R"({"menuBar": false, "menuBar": false})", std::nullopt},
      {R"({"anchor": "left"})", std::nullopt},
      {R"({"remote": "yes"})", std::nullopt},
      {R"({"menuBar": false} x)", std::nullopt},
      {R"({"restore": {"screenSize": 1, "screenSize": 2}})", std::nullopt},
      {R"({"restore": {"screenSize": "big"}})", std::nullopt},
      {R"({"pcvrGranted": ["a", 1]})", std::nullopt},
      {R"({"pcvrPhone": 3})", std::nullopt},
      {R"([])", std::nullopt},
      {"", std::nullopt},
  };
  // The text is streamed on failure so that the failing row is named.
  for (const auto& c : cases) EXPECT_EQ(parse_settings(c.text), c.expected) << c.text;
}

TEST(LoadSettings, MissingOrNotUtf8GivesDefaults) {
  const vexa::testing::TempDir temp("vexaro-settings");
  const auto& dir = temp.path();
  // Neither a missing file nor an absent path counts as an error: both give the defaults.
  EXPECT_EQ(load_settings(dir / "absent.json"), Settings{});
  EXPECT_EQ(load_settings(std::nullopt), Settings{});
  // The byte 0xff is never valid in UTF-8, so this file is rejected as a whole and loading yields
  // defaults rather than failing.
  ASSERT_TRUE(vexa::write_file_atomic(dir / "bad.json", "{\"pcvrPhone\": \"\xff\"}").has_value());
  EXPECT_EQ(load_settings(dir / "bad.json"), Settings{});
}

TEST(DeserializeSetting, ExactlyOneKnownKeyWithItsType) {
  struct Case {
    const char* json;
    bool ok;
  };
  // Only a one-key object whose key names a settable field, with that field's type, decodes; a
  // null anchor, a nested restore and pcvrPhone are refused even though the file form holds them.
  const Case cases[] = {
      {R"({"menuBar": true})", true},
      {R"({"anchor": "space"})", true},
      {R"({"pauseUniversalControl": false})", true},
      {R"({"anchor": null})", false},
      {R"({"anchor": "left"})", false},
      {R"({"menuBar": 1})", false},
      {R"("menuBar")", false},
      {R"({"menuBar": true, "follow": true})", false},
      {R"({})", false},
      {R"({"restore": {}})", false},
      {R"({"pcvrPhone": "ios"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(deserialize_setting(c.json).has_value(), c.ok) << c.json;
  const auto anchor = deserialize_setting(R"({"anchor":"space"})");
  ASSERT_TRUE(anchor.has_value());
  // The decoded change is a variant; SetAnchor carries the parsed enum in value.
  EXPECT_EQ(std::get<SetAnchor>(*anchor).value, Anchor::Space);
}

class StoreTest : public ::testing::Test {
 protected:
  vexa::testing::TempDir dir_{"vexaro-settings"};
  // The fixture never creates the file's folder, so the first save has to create it.
  std::filesystem::path file_ = dir_.path() / "app.vexaro.desktop" / "workspace.json";
};

TEST_F(StoreTest, ChangeSavesThroughTmpSibling) {
  Store store(Settings{}, file_);
  EXPECT_FALSE(std::filesystem::exists(file_));  // loading never writes
  // change runs the mutation on the held record, saves it and returns a copy of the result.
  const Settings copy = store.change([](Settings& s) { s.anchor = Anchor::Space; });
  EXPECT_EQ(copy.anchor, Anchor::Space);
  EXPECT_EQ(vexa::read_file(file_).value(), settings_file_text(copy));
  // A successful save leaves no workspace.tmp beside the target.
  EXPECT_FALSE(std::filesystem::exists(file_.parent_path() / "workspace.tmp"));
}

TEST_F(StoreTest, FailedRenameKeepsPreviousFileAndTheNewValue) {
  Store good(Settings{}, file_);
  good.change([](Settings& s) { s.menu_bar = false; });
  const std::string before = vexa::read_file(file_).value();

  // This store saves through write_file_atomic with a rename step that always reports permission
  // denied, so the target is never replaced.
  Store failing(good.snapshot(), file_, [](const std::filesystem::path& path, std::string_view bytes) {
    return vexa::write_file_atomic(path, bytes, vexa::FileMode::Normal,
                                   [](const std::filesystem::path&, const std::filesystem::path&) {
                                     return std::make_error_code(std::errc::permission_denied);
                                   });
  });
  // The failed save neither rolls back the mutation nor stops change from returning the new
  // record.
  const Settings copy = failing.change([](Settings& s) { s.follow = true; });
  EXPECT_TRUE(copy.follow);
  EXPECT_TRUE(failing.snapshot().follow);
  // The disk still holds the earlier complete save, and that text still parses.
  EXPECT_EQ(vexa::read_file(file_).value(), before);
  EXPECT_TRUE(parse_settings(before).has_value());
}

}  // namespace
}  // namespace vexaro::settings
