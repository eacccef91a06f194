/* The smallest GTK window with a WebKit view that shows the front-end from
 * the same "app" scheme, reading the files from a folder instead of an
 * embedded table. It exists only as the baseline of the start-up benchmark:
 * everything the real program does on top of this is what the benchmark
 * measures.
 *
 *   bare_webview <front-end folder>
 */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char *site_root;

static const char *content_type_for(const char *path) {
  const char *dot = strrchr(path, '.');
  if (!dot) return "text/html";
  if (strcmp(dot, ".js") == 0 || strcmp(dot, ".mjs") == 0) return "text/javascript";
  if (strcmp(dot, ".css") == 0) return "text/css";
  if (strcmp(dot, ".svg") == 0) return "image/svg+xml";
  if (strcmp(dot, ".json") == 0) return "application/json";
  if (strcmp(dot, ".txt") == 0) return "text/plain";
  return "text/html";
}

static void serve(WebKitURISchemeRequest *request, gpointer user_data) {
  (void)user_data;
  const char *path = webkit_uri_scheme_request_get_path(request);
  if (!path || !*path || strcmp(path, "/") == 0) path = "/index.html";
  gchar *contents = NULL;
  gsize length = 0;
  gchar *file = g_build_filename(site_root, path, NULL);
  gboolean ok = strstr(path, "..") == NULL && g_file_get_contents(file, &contents, &length, NULL);
  g_free(file);
  if (!ok) {
    GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream *stream = g_memory_input_stream_new_from_data(contents, (gssize)length, g_free);
  WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, (gint64)length);
  webkit_uri_scheme_response_set_content_type(response, content_type_for(path));
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    g_printerr("usage: %s <front-end folder>\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    g_printerr("no display\n");
    return 1;
  }
  site_root = argv[1];
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "app", serve, NULL,
                                         NULL);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
  gtk_main();
  return 0;
}
