/*
 * Builds and checks addresses under the embedded page's origin, picks a served file's content type
 * by its extension, and rewrites a content security policy and an entry document for a script hash
 * and a style nonce. Each function stands alone and touches no shared state.
 */
#include "page_origin.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace webshell {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

// Leading slashes are dropped, so "/index.html" and "index.html" both give the origin plus
// "/index.html", never a doubled slash.
std::string page_address(std::string_view page) {
  while (page.starts_with('/')) page.remove_prefix(1);
  return fmt::format("{}/{}", kOrigin, page);
}

bool is_app_address(std::string_view uri) {
  return uri.starts_with(kOrigin) &&
         (uri.size() == kOrigin.size() || uri[kOrigin.size()] == '/');
}

std::string_view content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".woff2", "font/woff2"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain"},
  }};
  // The first matching suffix wins, and a path ending in none of them falls back to a generic
  // binary type.
  for (const auto& [extension, type] : kTypes)
    if (path.ends_with(extension)) return type;
  return "application/octet-stream";
}

std::string policy_with_script_hash(std::string_view policy, std::string_view script_hash) {
  std::string out;
  bool added = false;
  size_t start = 0;
  // The loop runs while start <= size so that a last directive with no ';' is still read. Each
  // piece is trimmed, and empty pieces from ";;" or a trailing ';' are dropped.
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    const auto directive = trim(policy.substr(start, end - start));
    if (!directive.empty()) {
      if (!out.empty()) out += "; ";
      out += directive;
      // Only a directive named exactly script-src takes the hash, so "script-src-elem" does not
      // match. For example, "default-src 'self'; script-src 'self'" with hash H gives "default-src
      // 'self'; script-src 'self' H".
      if (directive == "script-src" || directive.starts_with("script-src ")) {
        if (!script_hash.empty()) fmt::format_to(std::back_inserter(out), " {}", script_hash);
        added = true;
      }
    }
    start = end + 1;
  }
  // With no script-src directive present, one allowing 'self' and the hash is appended. An empty
  // hash leaves the policy as the normalised join.
  if (!added && !script_hash.empty()) {
    if (!out.empty()) out += "; ";
    fmt::format_to(std::back_inserter(out), "script-src 'self' {}", script_hash);
  }
  return out;
}

std::string fill_style_nonce(std::string document, std::string_view nonce) {
  // The search resumes after the inserted nonce, so a nonce that itself contains the placeholder
  // is not replaced again.
  for (auto at = document.find(kStyleNoncePlaceholder); at != std::string::npos;
       at = document.find(kStyleNoncePlaceholder, at + nonce.size()))
    document.replace(at, kStyleNoncePlaceholder.size(), nonce);
  return document;
}

}  // namespace webshell
