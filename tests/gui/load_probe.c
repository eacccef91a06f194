/* Preloaded into a program by the start-up benchmark: wraps the web view's
 * load calls, and when the first page load finishes, prints the monotonic
 * clock and ends the process. Measuring the program and the bare baseline
 * with the same probe keeps the comparison fair, and the program itself needs
 * no hook of its own.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer user_data) {
  (void)view;
  (void)user_data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  fprintf(stderr, "\nLOAD_FINISHED_NS %lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  fflush(stderr);
  _exit(0);
}

static void watch(WebKitWebView *view) {
  static int watching;
  if (watching) return;
  watching = 1;
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
}

void webkit_web_view_load_uri(WebKitWebView *view, const gchar *uri) {
  static void (*real)(WebKitWebView *, const gchar *);
  if (!real) *(void **)(&real) = dlsym(RTLD_NEXT, "webkit_web_view_load_uri");
  watch(view);
  real(view, uri);
}

void webkit_web_view_load_request(WebKitWebView *view, WebKitURIRequest *request) {
  static void (*real)(WebKitWebView *, WebKitURIRequest *);
  if (!real) *(void **)(&real) = dlsym(RTLD_NEXT, "webkit_web_view_load_request");
  watch(view);
  real(view, request);
}
