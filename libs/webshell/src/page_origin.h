#pragma once

#include <string>
#include <string_view>

// Where the embedded page lives and how its files are served: pure rules, no webview.
namespace webshell {

// The custom scheme and origin of the embedded page.
inline constexpr std::string_view kScheme = "vexaro";
inline constexpr std::string_view kOrigin = "vexaro://app";
// What the entry document's style block carries in its nonce attribute.
inline constexpr std::string_view kStyleNoncePlaceholder = "__VEXA_STYLE_NONCE__";
// The page counts as running on Windows when its user agent says so.
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/18.0 Safari/605.1.15";

// The address of a page path of the context ("index.html?view=popover").
[[nodiscard]] std::string page_address(std::string_view page);
// Whether `uri` belongs to the embedded page's origin.
[[nodiscard]] bool is_app_address(std::string_view uri);
// The content type of a served file, by its extension.
[[nodiscard]] std::string_view content_type(std::string_view path);
// `policy` with `script_hash` added to its script-src directive (which is created when absent).
[[nodiscard]] std::string policy_with_script_hash(std::string_view policy,
                                                  std::string_view script_hash);
// `document` with every nonce placeholder replaced by `nonce`.
[[nodiscard]] std::string fill_style_nonce(std::string document, std::string_view nonce);

}  // namespace webshell
