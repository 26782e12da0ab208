/*
 * Tests parse_manifest, which reads a release JSON document and returns the windows-x86_64 entry.
 * That entry holds the version, optional notes, date, installer URL and the signature text decoded
 * from base64. A good document, omitted notes and each refusal text are checked.
 */
#include "updater/manifest.h"

#include <string>

#include <gtest/gtest.h>

#include "support/updater_fixture.h"

namespace vexaro::updater {
namespace {

// Four lines shaped like a ".minisig" file; the fixture's manifest carries them in base64.
constexpr std::string_view kSignatureFile =
    "untrusted comment: signature from minisign secret key\nRUQ=\ntrusted comment: t\nAA==\n";

TEST(UpdaterManifest, ReadsTheReleaseForThisPlatform) {
  const auto release =
      parse_manifest(testing::manifest("0.2.0", "https://updates.vexaro.invalid/v.exe", kSignatureFile));
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version, "0.2.0");
  EXPECT_EQ(release->notes, "Mejoras");
  EXPECT_EQ(release->pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(release->url, "https://updates.vexaro.invalid/v.exe");
  // The signature arrives as the base64 of the whole ".minisig" text.
  EXPECT_EQ(release->signature, kSignatureFile);
}

TEST(UpdaterManifest, NotesMayBeLeftOut) {
  // Only the windows-x86_64 entry is given, which is all the parser needs.
  const auto release = parse_manifest(
      R"({"version":"0.2.0","pub_date":"2026-12-01T10:00:00Z","platforms":{"windows-x86_64":{"url":"https://h/x","signature":"AA=="}}})");
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->notes, std::nullopt);
}

TEST(UpdaterManifest, RefusesDocumentsItCannotUse) {
  struct Row {
    std::string_view document;
    std::string_view error;
  };
  // Each row carries one flaw and expects the text of the first check it fails. A bare "2" is no
  // valid version, and a platforms object holding only another platform still counts as having no
  // installer.
  constexpr Row kRows[] = {
      {"[]", "the release document is not a JSON object"},
      {R"({"pub_date":"d","platforms":{}})", "the release document has no text \"version\""},
      {R"({"version":"2","pub_date":"d","platforms":{}})", "invalid version \"2\""},
      {R"({"version":"0.2.0","platforms":{}})", "the release document has no text \"pub_date\""},
      {R"({"version":"0.2.0","notes":3,"pub_date":"d","platforms":{}})",
       "the release document's \"notes\" is not text"},
      {R"({"version":"0.2.0","pub_date":"d","platforms":{"linux-x86_64":{"url":"u","signature":"AA=="}}})",
       "the release has no installer for windows-x86_64"},
      {R"({"version":"0.2.0","pub_date":"d","platforms":{"windows-x86_64":{"signature":"AA=="}}})",
       "the release document has no text \"url\""},
      {R"({"version":"0.2.0","pub_date":"d","platforms":{"windows-x86_64":{"url":"u","signature":"*"}}})",
       "the release's \"signature\" is not base64"},
  };
  for (const Row& row : kRows) {
    const auto release = parse_manifest(row.document);
    ASSERT_FALSE(release) << row.document;
    EXPECT_EQ(release.error(), row.error) << row.document;
  }
  // A repeated key fails the JSON reading itself, before the missing pub_date or platforms is ever
  // checked.
  const auto repeated = parse_manifest(R"({"version":"0.2.0","version":"9.0.0"})");
  ASSERT_FALSE(repeated);
  EXPECT_TRUE(repeated.error().starts_with("the release document is not JSON: ")) << repeated.error();
}

}  // namespace
}  // namespace vexaro::updater
