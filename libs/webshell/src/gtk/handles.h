#pragma once

#include <memory>

#include <glib-object.h>
#include <glib.h>
#include <libsoup/soup.h>

// Owned GLib references. GObject-derived types share one deleter; plain GLib values have theirs.
namespace webshell::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes a new reference to `object`, which the caller keeps.
template <class T>
GObjectPtr<T> take_ref(T* object) {
  return GObjectPtr<T>(static_cast<T*>(g_object_ref(object)));
}

struct GFree {
  void operator()(gpointer data) const { g_free(data); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GBytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GStrvFree {
  void operator()(gchar** strings) const { g_strfreev(strings); }
};
using GStrvPtr = std::unique_ptr<gchar*, GStrvFree>;

struct SoupHeadersUnref {
  void operator()(SoupMessageHeaders* headers) const { soup_message_headers_unref(headers); }
};
using SoupHeadersPtr = std::unique_ptr<SoupMessageHeaders, SoupHeadersUnref>;

}  // namespace webshell::gtk
