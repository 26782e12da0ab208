/*
 * Turns the feed's release document into a Release. The text is parsed strictly as JSON, each
 * required text member is read through text_member, which fails naming the missing member, and
 * only the entry under kPlatform is looked at. The version must parse as a semantic version but is
 * kept as the feed wrote it. The signature's base64 is decoded, so release.signature holds the
 * ".minisig" file text itself.
 */
#include "updater/manifest.h"

#include "updater/minisign.h"
#include "updater/version.h"
#include "vexa/base/json.h"

namespace vexaro::updater {
namespace {

using vexa::json::Json;

// The member `name` of an object, or none.
const Json* member(const Json& object, std::string_view name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

vexa::Result<std::string> text_member(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  if (value == nullptr || !value->is_string())
    return vexa::fail("the release document has no text \"{}\"", name);
  return value->get<std::string>();
}

}  // namespace

vexa::Result<Release> parse_manifest(std::string_view text) {
  const auto document = vexa::json::parse_strict(text);
  if (!document) return vexa::fail("the release document is not JSON: {}", document.error());
  if (!document->is_object()) return vexa::fail("the release document is not a JSON object");

  Release release;
  auto version = text_member(*document, "version");
  if (!version) return std::unexpected(version.error());
  // The parsed Version is thrown away and only its success matters, which lets check parse
  // release->version again without a failure case.
  if (auto parsed = Version::parse(*version); !parsed) return std::unexpected(parsed.error());
  release.version = std::move(*version);

  // A missing or null "notes" leaves release.notes empty; any other value that is not text fails
  // the whole document.
  if (const Json* notes = member(*document, "notes"); notes != nullptr && !notes->is_null()) {
    if (!notes->is_string()) return vexa::fail("the release document's \"notes\" is not text");
    release.notes = notes->get<std::string>();
  }
  auto pub_date = text_member(*document, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  release.pub_date = std::move(*pub_date);

  const Json* platforms = member(*document, "platforms");
  // A "platforms" member that is absent or is not an object is treated the same as one with no
  // entry for this platform.
  const Json* platform =
      platforms != nullptr && platforms->is_object() ? member(*platforms, kPlatform) : nullptr;
  if (platform == nullptr || !platform->is_object())
    return vexa::fail("the release has no installer for {}", kPlatform);
  auto url = text_member(*platform, "url");
  if (!url) return std::unexpected(url.error());
  release.url = std::move(*url);
  const auto signature = text_member(*platform, "signature");
  if (!signature) return std::unexpected(signature.error());
  const auto decoded = minisign::decode_base64(*signature);
  if (!decoded) return vexa::fail("the release's \"signature\" is not base64");
  release.signature.assign(decoded->begin(), decoded->end());
  return release;
}

}  // namespace vexaro::updater
