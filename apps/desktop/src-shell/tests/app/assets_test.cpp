/*
 * Tests the embedded page assets and the generated application context against the built page
 * directory. The served bytes, the table's paths and the script hash are compared with the files
 * on disk, and the hash is recomputed with GnuTLS. Lookups, the icon's layout, the security policy
 * and the per-window permissions are also checked.
 */
#include "app/assets.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include "app/lib.h"
#include "core/context.h"

namespace vexaro::assets {
namespace {

namespace fs = std::filesystem;

// Reads in binary so bytes compare exactly; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Builds the form a Content-Security-Policy source uses: the base64 of the 32-byte digest, quoted
// after a sha256- prefix. Base64 of 32 bytes is 44 characters, so with "'sha256-" (8) and the
// closing quote (1) the whole is 53, as the next test expects.
std::string sha256_policy_hash(const std::string& bytes) {
  unsigned char digest[32];
  EXPECT_EQ(gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest), 0);
  const gnutls_datum_t data{digest, sizeof digest};
  gnutls_datum_t text{};
  EXPECT_EQ(gnutls_base64_encode2(&data, &text), 0);
  std::string out = "'sha256-" + std::string(reinterpret_cast<const char*>(text.data), text.size) + "'";
  gnutls_free(text.data);
  return out;
}

TEST(Assets, EveryBuiltFileIsInTheTableAndDecompressesToItself) {
  const fs::path root = VEXARO_PAGE_DIR;
  std::set<std::string> built;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    // Table keys start with "/" and use forward slashes on every platform; for example, a built
    // file at assets/app.js is looked up as "/assets/app.js".
    const auto path = "/" + fs::relative(entry.path(), root).generic_string();
    built.insert(path);
    const auto served = lookup(path);
    ASSERT_TRUE(served.has_value()) << path;
    EXPECT_TRUE(*served == read_file(entry.path())) << path;
  }
  std::set<std::string> table;
  for (const auto& file : files()) table.emplace(file.path);
  // Comparing the sets checks the other direction too: a table entry with no built file fails
  // here.
  EXPECT_EQ(table, built);
  EXPECT_TRUE(lookup("/index.html").value_or("").starts_with("<!DOCTYPE html>"));
}

TEST(Assets, PolicyHashIsTheBundlesSha256) {
  // substr(1) drops the leading "/" so the path joins under the page directory; an absolute path
  // would replace it.
  const auto bundle = read_file(fs::path(VEXARO_PAGE_DIR) / script_bundle_path().substr(1));
  ASSERT_FALSE(bundle.empty());
  EXPECT_EQ(script_hash(), sha256_policy_hash(bundle));
  EXPECT_EQ(script_hash().size(), 53u);
  EXPECT_EQ(generate_context().script_hash, script_hash());
  // The entry document loads the bundle that the hash names.
  EXPECT_NE(lookup("/index.html").value_or("").find(std::string(script_bundle_path())),
            std::string::npos);
}

TEST(Assets, PathsOutsideTheTableGiveNothing) {
  // Lookups are exact: the root does not fall back to index.html, queries are not stripped and
  // paths are not normalised.
  for (const char* path : {"/", "", "index.html", "/index.html?view=popover", "/../index.html",
                           "/assets/missing.js"})
    EXPECT_FALSE(lookup(path).has_value()) << path;
}

TEST(Assets, DefaultWindowIconIsA32PixelSquareWithAnOpaqueCentre) {
  const auto icon = default_window_icon();
  ASSERT_EQ(icon.size(), 32u * 32u * 4u);
  // Pixels are RGBA, row by row, so the alpha of (x, y) is byte (y*32+x)*4+3; for the centre (16,
  // 16) that is (528)*4+3 = 2115.
  const auto alpha = [&](int x, int y) { return icon[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(16, 16), 255);
  EXPECT_EQ(alpha(0, 0), 0);  // the rounded corner
  EXPECT_EQ(generate_context().default_window_icon, icon);
}

TEST(Context, PolicyAndGrants) {
  const auto context = generate_context();
  EXPECT_EQ(context.content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "font-src 'self' data:; script-src 'self'");
  EXPECT_EQ(context.identifier.size(), 18u);
  namespace op = webshell::op;
  struct Case {
    const char* label;
    std::string_view operation;
    bool allowed;
  };
  for (const auto& [label, operation, allowed] : {
           Case{"main", op::kSetSize, false},
           Case{"popover", op::kSetSize, false},
           Case{"main", op::kShow, true},
           Case{"popover", op::kShow, true},
           Case{"popover", op::kStartDragging, true},
           Case{"other", op::kShow, false},
           Case{"other", op::kListen, false},
       })
    EXPECT_EQ(webshell::allows(context.capability, label, operation), allowed)
        << label << " " << operation;
}

}  // namespace
}  // namespace vexaro::assets
