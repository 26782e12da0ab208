/*
 * Serves the embedded page to WebKit on a custom scheme. install registers the scheme as secure
 * and CORS-enabled, with this object as the user data. Each request passes through the static
 * on_request to serve, which looks up the path in the context's asset table only for app addresses
 * and answers 404 otherwise. HTML responses carry the content-security policy with the script hash
 * added and get a fresh style nonce filled into the body. Every response is sent with
 * Cache-Control set to no-store.
 */
#include "gtk/asset_scheme.h"

#include <array>
#include <string>

#include <gio/gio.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "gtk/handles.h"
#include "page_origin.h"

namespace webshell::gtk {
namespace {

// 18 bytes base64-encode to exactly 24 characters with no padding.
constexpr size_t kNonceBytes = 18;

// A fresh nonce for the style block. The policy does not name it: a nonce in style-src would
// switch off 'unsafe-inline', which the page's run-time style block and style attributes need.
std::string style_nonce() {
  std::array<unsigned char, kNonceBytes> bytes{};
  if (gnutls_rnd(GNUTLS_RND_NONCE, bytes.data(), bytes.size()) != 0) return "vexa";
  GCharPtr text(g_base64_encode(bytes.data(), bytes.size()));
  return text.get();
}

void respond(WebKitURISchemeRequest* request, std::string body, std::string_view type,
             unsigned status, const std::string* policy) {
  const auto length = static_cast<gint64>(body.size());
  // The body is copied and the copy is handed to GBytes, so the stream does not depend on `body`,
  // which ends when respond returns.
  GBytesPtr bytes(g_bytes_new_take(g_memdup2(body.data(), body.size()), body.size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  const std::string content_type(type);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupHeadersPtr headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  soup_message_headers_append(headers.get(), "Cache-Control", "no-store");
  if (policy != nullptr)
    soup_message_headers_append(headers.get(), "Content-Security-Policy", policy->c_str());
  // The response takes ownership of the headers, so the smart pointer lets go instead of freeing
  // them.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void AssetScheme::install(WebKitWebContext* web_context) {
  const std::string scheme(kScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // `this` is passed with no destroy callback, so this object must stay alive for as long as the
  // context can call on_request.
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &AssetScheme::on_request,
                                         this, nullptr);
}

void AssetScheme::on_request(WebKitURISchemeRequest* request, gpointer self) {
  // Turns the user data back into the AssetScheme that install registered.
  static_cast<const AssetScheme*>(self)->serve(request);
}

void AssetScheme::serve(WebKitURISchemeRequest* request) const {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // A null or empty path is served as "/".
  const std::string path = raw_path != nullptr && *raw_path != '\0' ? raw_path : "/";
  std::optional<std::string> file;
  // The table is consulted only for an app address and when an asset function is set; anything
  // else falls through to the same 404 as a missing file.
  if (uri != nullptr && is_app_address(uri) && context_.asset) file = context_.asset(path);
  if (!file) {
    respond(request, "no encontrado", "text/plain", 404, nullptr);
    return;
  }
  const auto type = content_type(path);
  // Only HTML gets the policy header and the nonce; every other type is sent as stored.
  if (type == "text/html") {
    const auto policy =
        policy_with_script_hash(context_.content_security_policy, context_.script_hash);
    // Each HTML response gets its own nonce.
    respond(request, fill_style_nonce(std::move(*file), style_nonce()), type, 200, &policy);
    return;
  }
  respond(request, std::move(*file), type, 200, nullptr);
}

}  // namespace webshell::gtk
