/*
 * Tests minisign verification against signatures made by the fixture's keys, in both the legacy
 * and the pre-hashed form. verify takes a public key, the ".minisig" text and the file bytes, and
 * returns the trusted comment on success. signed_file_name then takes the file field out of that
 * comment. Each kind of failure is checked for its own error text: changed bytes, forged comments,
 * other keys and malformed files.
 */
#include "updater/minisign.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/updater_fixture.h"
#include "updater/config.h"

namespace vexaro::updater::minisign {
namespace {

using testing::bytes_of;
using testing::MinisignKeys;

constexpr std::string_view kInstaller = "MZ\x90\x00 stand-in installer of Vexaro 0.2.0\n";
constexpr std::string_view kInstallerName = "Vexaro_0.2.0_x64-setup.exe";

// Replaces line `index` (from 0) of a ".minisig" text.
std::string with_line(std::string_view file, size_t index, std::string_view line) {
  // Splits on '\n' only, so text after the last newline is dropped, and an index past the last
  // line throws from at(). Every line is written back with a newline.
  std::vector<std::string> lines;
  std::string current;
  for (const char c : file) {
    if (c == '\n') {
      lines.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  lines.at(index) = std::string(line);
  std::string out;
  for (const std::string& each : lines) out += each + "\n";
  return out;
}

class Minisign : public ::testing::TestWithParam<bool> {
 protected:
  // One key pair is made once and shared by every test and both parameter values.
  static const MinisignKeys& keys() {
    static const MinisignKeys made;
    return made;
  }
  static PublicKey key() { return *PublicKey::from_base64_file(keys().public_key_setting()); }
  bool legacy() const { return GetParam(); }
};

TEST_P(Minisign, AcceptsTheToolsSignature) {
  const std::string signature = keys().sign(kInstaller, kInstallerName, legacy());
  // The tool made the form asked for: "Ed" (legacy) or "ED" (pre-hashed).
  const auto line = *decode_base64(signature.substr(signature.find('\n') + 1, 100));
  EXPECT_EQ(std::string(line.begin(), line.begin() + 2), legacy() ? "Ed" : "ED");
  const auto comment = verify(key(), signature, bytes_of(kInstaller));
  ASSERT_TRUE(comment) << comment.error();
  // The trusted comment as the tool wrote it on the third line, with the signed file's name.
  const size_t third = signature.find('\n', signature.find('\n') + 1) + 1;
  // verify returns the comment without the "trusted comment: " prefix.
  EXPECT_EQ("trusted comment: " + *comment, signature.substr(third, signature.find('\n', third) - third));
  EXPECT_EQ(signed_file_name(*comment), kInstallerName);
}

TEST_P(Minisign, RefusesAnyChangedByte) {
  const std::string signature = keys().sign(kInstaller, kInstallerName, legacy());
  // Flips the lowest bit of the first, middle and last byte in turn; each change alone must break
  // the match.
  for (size_t at : {size_t{0}, kInstaller.size() / 2, kInstaller.size() - 1}) {
    auto changed = bytes_of(kInstaller);
    changed[at] ^= 0x01;
    const auto checked = verify(key(), signature, changed);
    ASSERT_FALSE(checked) << "byte " << at;
    EXPECT_EQ(checked.error(), "the signature does not match the file");
  }
  auto longer = bytes_of(kInstaller);
  // One extra byte also fails, so the length is covered too.
  longer.push_back(0);
  EXPECT_FALSE(verify(key(), signature, longer));
}

TEST_P(Minisign, RefusesAChangedTrustedComment) {
  const std::string signature = keys().sign(kInstaller, kInstallerName, legacy());
  // Only the trusted comment line changes. The file's signature stays valid, but the signature
  // over the comment no longer matches.
  const std::string forged =
      with_line(signature, 2, "trusted comment: timestamp:1797245924\tfile:other.exe");
  const auto checked = verify(key(), forged, bytes_of(kInstaller));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "the trusted comment's signature does not match");
}

TEST_P(Minisign, RefusesAnotherKeysSignature) {
  const MinisignKeys other;
  const std::string signature = other.sign(kInstaller, kInstallerName, legacy());
  const auto checked = verify(key(), signature, bytes_of(kInstaller));
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().starts_with("the signature was made with key ")) << checked.error();
}

// Names the instances "Prehashed" for false and "Legacy" for true.
INSTANTIATE_TEST_SUITE_P(Forms, Minisign, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& row) { return row.param ? "Legacy" : "Prehashed"; });

TEST(MinisignFiles, RefusesMalformedSignatureFiles) {
  const MinisignKeys keys;
  const PublicKey key = *PublicKey::from_base64_file(keys.public_key_setting());
  const std::string good = keys.sign(kInstaller, kInstallerName);
  const std::string line2 = good.substr(good.find('\n') + 1, 100);
  // The same signature line with the algorithm "Ex" instead of "ED".
  auto raw = *decode_base64(line2);
  // Byte 1 is the algorithm's second letter. Re-encoding changes only that letter, so the file
  // still parses.
  raw[1] = 'x';
  const std::string unknown_algorithm =
      with_line(good, 1, testing::base64(std::string_view(reinterpret_cast<char*>(raw.data()), raw.size())));
  struct Row {
    std::string file;
    std::string_view error;
  };
  // The rows are: empty, the last line cut off, a wrong first-line prefix, a non-base64 second
  // line, a second line cut to 96 characters, a short global signature and an extra line. All
  // share one text; only an unknown algorithm gets its own.
  const Row rows[] = {
      {"", "the signature is not a minisign signature"},
      {good.substr(0, good.rfind('\n', good.size() - 2) + 1), "the signature is not a minisign signature"},
      {with_line(good, 0, "comment: x"), "the signature is not a minisign signature"},
      {with_line(good, 1, "RUR!"), "the signature is not a minisign signature"},
      {with_line(good, 1, line2.substr(0, 96)), "the signature is not a minisign signature"},
      {with_line(good, 3, "AAAA"), "the signature is not a minisign signature"},
      {good + "extra\n", "the signature is not a minisign signature"},
      {unknown_algorithm, "the signature uses an unknown algorithm"},
  };
  for (const Row& row : rows) {
    const auto checked = verify(key, row.file, bytes_of(kInstaller));
    ASSERT_FALSE(checked) << row.file;
    EXPECT_EQ(checked.error(), row.error) << row.file;
  }
}

TEST(MinisignFiles, TheSignedFileNameIsTheFileFieldOfTheTrustedComment) {
  struct Row {
    std::string_view comment;
    std::optional<std::string_view> file;
  };
  // The file field is a tab-separated field starting with "file:" and running to the next tab. A
  // space does not start a field, "filename:" does not count, and "file:" alone gives an empty
  // name.
  const Row rows[] = {
      {"timestamp:1797245924\tfile:Vexaro_0.2.0_x64-setup.exe\thashed", "Vexaro_0.2.0_x64-setup.exe"},
      {"timestamp:1797245924\tfile:Vexaro_0.2.0_x64-setup.exe", "Vexaro_0.2.0_x64-setup.exe"},
      {"file:a b.exe", "a b.exe"},
      {"file:", ""},
      {"timestamp:1797245924", std::nullopt},
      {"Vexaro 0.2.0 file:Vexaro_0.2.0_x64-setup.exe", std::nullopt},
      {"timestamp:1\tfilename:Vexaro_0.2.0_x64-setup.exe", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(signed_file_name(row.comment), row.file) << row.comment;
}

TEST(MinisignFiles, ReadsThePublicKeyFileAndItsSettingForm) {
  const MinisignKeys keys;
  const auto from_file = PublicKey::from_file_text(keys.public_key_file());
  const auto from_setting = PublicKey::from_base64_file(keys.public_key_setting());
  ASSERT_TRUE(from_file && from_setting);
  EXPECT_EQ(from_file->key, from_setting->key);
  EXPECT_EQ(from_file->key_id, from_setting->key_id);
  // The file's comment names the key id as minisign prints it: the stored bytes read as a
  // little-endian number, in hexadecimal without leading zeros.
  const std::string file = keys.public_key_file();
  const size_t start = file.find("key ") + 4;
  const std::string printed = file.substr(start, file.find('\n') - start);
  std::uint64_t id = 0;
  // Reading from the last byte back makes the first stored byte the lowest: bytes 01 02 give
  // 0x0201, printed "201".
  for (auto byte = from_file->key_id.rbegin(); byte != from_file->key_id.rend(); ++byte)
    id = id << 8 | *byte;
  EXPECT_EQ(fmt::format("{:X}", id), printed);

  EXPECT_FALSE(PublicKey::from_base64_file("not base64!"));
  // Without its comment line, the file text is refused.
  EXPECT_FALSE(PublicKey::from_file_text(file.substr(file.find('\n') + 1)));
}

TEST(MinisignFiles, TheProductKeyIsAMinisignPublicKey) {
  // The built-in key has the setting form's fixed length and parses as a public key.
  EXPECT_EQ(kDefaultPublicKey.size(), 152u);
  EXPECT_TRUE(PublicKey::from_base64_file(kDefaultPublicKey));
}

}  // namespace
}  // namespace vexaro::updater::minisign
