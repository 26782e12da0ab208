/*
 * Checks the pure helpers behind the embedded page and its capabilities. It covers how a page path
 * becomes an address in the app's scheme and which addresses count as the app's. It also covers
 * which content type a file gets, how a script hash joins a content security policy, how a style
 * nonce fills its placeholders, and how a capability's opener scope and grants decide what is
 * allowed.
 */
#include <gtest/gtest.h>

#include "page_origin.h"
#include "webshell/capability.h"

namespace webshell {
namespace {

// A leading slash is dropped, so both paths give one address. The host must be exactly "app": a
// longer host such as "application" or "app.evil", another scheme, or about:blank is not the app.
TEST(PageOrigin, AddressesOfTheEmbeddedPage) {
  EXPECT_EQ(page_address("index.html?view=popover"), "vexaro://app/index.html?view=popover");
  EXPECT_EQ(page_address("/index.html"), "vexaro://app/index.html");
  struct Case {
    const char* uri;
    bool app;
  };
  for (const auto& [uri, app] : {Case{"vexaro://app/index.html", true}, Case{"vexaro://app", true},
                                 Case{"vexaro://application/x", false},
                                 Case{"vexaro://app.evil/x", false},
                                 Case{"https://app/index.html", false}, Case{"about:blank", false}})
    EXPECT_EQ(is_app_address(uri), app) << uri;
}

// Long hashed file names do not matter in these cases; an extension with no known type falls back
// to application/octet-stream.
TEST(PageOrigin, ContentTypesByKind) {
  EXPECT_EQ(content_type("/index.html"), "text/html");
  EXPECT_EQ(content_type("/assets/index-x.js"), "text/javascript");
  EXPECT_EQ(content_type("/assets/index-x.css"), "text/css");
  EXPECT_EQ(content_type("/assets/inter-latin-wght-normal-x.woff2"), "font/woff2");
  EXPECT_EQ(content_type("/assets/x.bin"), "application/octet-stream");
}

// The hash is appended to the end of the script-src directive wherever that directive sits, and
// the directives after it come through unchanged.
TEST(PageOrigin, ScriptHashJoinsScriptSrc) {
  const std::string hash = "'sha256-abc='";
  EXPECT_EQ(policy_with_script_hash("default-src 'self'; script-src 'self'", hash),
            "default-src 'self'; script-src 'self' 'sha256-abc='");
  EXPECT_EQ(policy_with_script_hash("script-src 'self'; font-src 'self' data:", hash),
            "script-src 'self' 'sha256-abc='; font-src 'self' data:");
  // Without a script-src the hash still limits scripts to the page's own.
  EXPECT_EQ(policy_with_script_hash("default-src 'self'", hash),
            "default-src 'self'; script-src 'self' 'sha256-abc='");
  // A directive that only begins like script-src is another directive.
  EXPECT_EQ(policy_with_script_hash("script-src-elem 'none'; script-src 'self'", hash),
            "script-src-elem 'none'; script-src 'self' 'sha256-abc='");
}

// Every placeholder is replaced, not only the first, and text without one is returned as it was.
TEST(PageOrigin, StyleNonceFillsEveryPlaceholder) {
  EXPECT_EQ(fill_style_nonce(R"(<style nonce="__VEXA_STYLE_NONCE__"></style><style nonce="__VEXA_STYLE_NONCE__">)",
                             "n0nce"),
            R"(<style nonce="n0nce"></style><style nonce="n0nce">)");
  EXPECT_EQ(fill_style_nonce("<p>none</p>", "x"), "<p>none</p>");
}

TEST(Capability, OpenerScope) {
  Capability capability;
  capability.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const auto& [url, allowed] : {
           Case{"https://any.host/x", true},
           Case{"http://example.com", true},
           Case{"HTTP://example.com", true},
           Case{"mailto:a@b.c", true},
           Case{"tel:+34600000000", true},
           Case{"file:///etc/passwd", false},
           Case{"javascript:alert(1)", false},
           Case{"vexaro://app/index.html", false},
           Case{"https:", false},
           Case{"", false},
       })
    EXPECT_EQ(in_opener_scope(capability, url), allowed) << url;
}

// Both the window and the operation must be granted. Window names match whole, so "mai" is not
// taken as a prefix of "main".
TEST(Capability, GrantsNeedBothTheWindowAndTheOperation) {
  Capability capability;
  capability.windows = {"main", "popover"};
  capability.operations = {std::string(op::kShow)};
  EXPECT_TRUE(allows(capability, "main", op::kShow));
  EXPECT_TRUE(allows(capability, "popover", op::kShow));
  EXPECT_FALSE(allows(capability, "main", op::kSetSize));
  EXPECT_FALSE(allows(capability, "other", op::kShow));
  EXPECT_FALSE(allows(capability, "mai", op::kShow));
}

}  // namespace
}  // namespace webshell
