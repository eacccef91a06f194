#pragma once
// Owning handles for the GLib, GObject and WebKit values the GTK backend
// keeps: each releases its value with the matching call, exactly once.
#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace shell::gtk {

struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
template <class T>
using Ref = std::unique_ptr<T, ObjectUnref>;

// Takes over a reference the caller already owns.
template <class T>
Ref<T> adopt(T* object) noexcept {
  return Ref<T>(object);
}
// Adds a reference of our own.
template <class T>
Ref<T> retain(T* object) noexcept {
  if (object != nullptr) g_object_ref(object);
  return Ref<T>(object);
}
// Owns a newly made widget, whose first reference is floating.
template <class T>
Ref<T> sink(T* object) noexcept {
  if (object != nullptr) g_object_ref_sink(object);
  return Ref<T>(object);
}

struct Free {
  void operator()(gpointer memory) const noexcept { g_free(memory); }
};
using CharString = std::unique_ptr<gchar, Free>;

struct ErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

struct BytesUnref {
  void operator()(GBytes* bytes) const noexcept { g_bytes_unref(bytes); }
};
using Bytes = std::unique_ptr<GBytes, BytesUnref>;

struct UserScriptUnref {
  void operator()(WebKitUserScript* script) const noexcept { webkit_user_script_unref(script); }
};
using UserScript = std::unique_ptr<WebKitUserScript, UserScriptUnref>;

struct HeadersUnref {
  void operator()(SoupMessageHeaders* headers) const noexcept { soup_message_headers_unref(headers); }
};
using Headers = std::unique_ptr<SoupMessageHeaders, HeadersUnref>;

struct ApplicationInfoUnref {
  void operator()(WebKitApplicationInfo* info) const noexcept { webkit_application_info_unref(info); }
};
using ApplicationInfo = std::unique_ptr<WebKitApplicationInfo, ApplicationInfoUnref>;

}  // namespace shell::gtk
