#pragma once

#include <webkit2/webkit2.h>

#include "webshell/application.h"

namespace webshell::gtk {

// Serves the embedded page on its custom scheme: every file from the context's asset table,
// the entry document with the content-security policy as a response header.
// Thread: main.
class AssetScheme {
 public:
  // `context` outlives this object, which outlives `web_context`'s use of it.
  explicit AssetScheme(const Context& context) : context_(context) {}
  AssetScheme(const AssetScheme&) = delete;
  AssetScheme& operator=(const AssetScheme&) = delete;

  // Registers the scheme (secure, CORS-enabled) on `web_context`.
  void install(WebKitWebContext* web_context);

 private:
  static void on_request(WebKitURISchemeRequest* request, gpointer self);
  void serve(WebKitURISchemeRequest* request) const;

  const Context& context_;
};

}  // namespace webshell::gtk
