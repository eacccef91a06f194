// The GTK 3 + WebKitGTK 4.1 backend of our shell: one web context serving the
// application's origin and the page-to-host channel, windows holding one web
// view each, and the UI thread's task queue. Only the UI thread (the one that
// built the application and runs its loop) touches GTK or WebKit objects.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/command_names.hpp"
#include "shell/events.hpp"
#include "shell/fatal.hpp"
#include "shell/gtk_handles.hpp"
#include "shell/ipc.hpp"
#include "shell/origins.hpp"

namespace shell {
namespace {

// The whole message fatal() prints when the set-up hook fails is this prefix followed by the
// hook's own text.
constexpr const char* kSetupFailurePrefix =
    "Failed to setup app: error encountered during setup hook: ";
// Key under which a download's DownloadState hangs on the WebKitDownload object; each download
// signal handler reads it back from there.
constexpr const char* kDownloadStateKey = "tw-download-state";
// Status of an answered call, sent with a JSON body.
constexpr int kStatusOk = 200;
// Status of a refused call; the body is then plain text, the reason.
constexpr int kStatusRefused = 400;
#ifdef TW_SHELL_AUTOMATION
// Handed to each web view as its "is-controlled-by-automation" property.
constexpr bool kAutomation = true;
#else
constexpr bool kAutomation = false;
#endif

// True when the calling thread holds the default main context, which the thread running gtk_main
// does; worker threads that finish calls see false.
bool on_ui_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

// Tasks for the UI thread. Every task is its own idle source on the default
// main context, so tasks run in the order they were queued and never inside
// post() itself.
class UiQueue {
 public:
  // Callable from any thread. Returns false, and drops the task unrun, once end() has been called;
  // otherwise the task runs later on the thread that runs the default context.
  bool post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the same lock that end() takes, so no task is attached after end() has
    // returned.
    if (ended_) return false;
    // G_PRIORITY_DEFAULT puts queued tasks on a par with other default-priority sources rather
    // than below them, as plain idle sources would be.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &UiQueue::run_task, new std::function<void()>(std::move(task)),
                          &UiQueue::drop_task);
    // A null context means the default one, the one gtk_main runs.
    g_source_attach(source, nullptr);
    // The context keeps its own reference to the attached source, so ours can go at once.
    g_source_unref(source);
    return true;
  }
  // Called when the loop stops or the last window is gone; it has no undo.
  void end() {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }

 private:
  // Each source runs its task exactly once and then removes itself.
  static gboolean run_task(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
  }
  // Destroy notify of the source: frees the heap copy of the task after it ran, or when the source
  // is destroyed without running.
  static void drop_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

  std::mutex mutex_;
  // Guarded by mutex_; goes from false to true once and stays there.
  bool ended_ = false;
};

// Reads a stream to its end. A null stream gives an empty string with ok left true, so a call
// without a body counts as an empty body.
std::string read_all(GInputStream* stream, bool& ok) {
  std::string out;
  ok = true;
  if (stream == nullptr) return out;
  // 64 KiB per read on the stack; a larger body just takes more rounds.
  char buffer[64 * 1024];
  for (;;) {
    GError* raw_error = nullptr;
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &raw_error);
    gtk::Error error(raw_error);
    // A read error sets ok to false and returns only what came before it; callers throw that
    // partial text away.
    if (n < 0) {
      ok = false;
      return out;
    }
    // A count of zero is the end of the stream.
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Answers one scheme request with a status, a body and a few headers.
void finish_request(WebKitURISchemeRequest* request, int status, std::string body,
                    std::string_view content_type,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
  // The size is taken before the body's bytes are copied, and is both the length of the stream and
  // the content length given to WebKit.
  const std::size_t size = body.size();
  // g_memdup2 copies the body into memory the GBytes owns, so the response never depends on
  // `body`, which dies with this call.
  gtk::Bytes bytes(g_bytes_new_take(g_memdup2(body.data(), size), size));
  auto stream = gtk::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response =
      gtk::adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  // Copied into a std::string so that WebKit gets a NUL-terminated type.
  const std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  // Built fresh for every response, with only the headers the caller passed.
  gtk::Headers soup_headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(soup_headers.get(), name.c_str(), value.c_str());
  }
  // release() gives the header set to the response, which takes it over.
  webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers.release());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// One call of the page waiting for its answer. The request is released on
// the UI thread only; a call still unanswered when the loop has ended is left
// to the process's exit.
struct PendingCall {
  // Reset by finish(), so an empty request means the call has been answered.
  gtk::Ref<WebKitURISchemeRequest> request;
  // Sent back as Access-Control-Allow-Origin; the origin handle_ipc worked out for the caller.
  std::string allow_origin;
  ~PendingCall() {
    // Off the UI thread the reference is let go without being dropped, so the last holder dying on
    // a worker thread never calls into WebKit.
    if (request && !on_ui_thread()) static_cast<void>(request.release());
  }
  // Answers at most once; a later call finds the request reset and does nothing. Must run on the
  // UI thread, which the reply channel in handle_ipc sees to.
  void finish(bool ok, std::string text) {
    if (!request) return;
    std::vector<std::pair<std::string, std::string>> headers{{"Cache-Control", "no-store"}};
    // With no caller origin worked out, no CORS header is sent.
    if (!allow_origin.empty()) headers.emplace_back("Access-Control-Allow-Origin", allow_origin);
    finish_request(request.get(), ok ? kStatusOk : kStatusRefused, std::move(text),
                   ok ? "application/json" : "text/plain", headers);
    request.reset();
  }
};

// Gives the call's arguments only when they are parsed JSON holding an object; raw bytes, a
// missing document, an array or a scalar give null. The pointer lives as long as `command`.
const rapidjson::Value* json_object(Command& command) {
  auto* args = std::get_if<JsonArgs>(&command.args);
  if (args == nullptr || !*args || !(*args)->IsObject()) return nullptr;
  return args->get();
}

// Per-download record, kept as object data on the WebKitDownload and freed with it. `accepted` is
// set only when the hook chose an absolute destination; `failed` by the "failed" signal that comes
// before "finished".
struct DownloadState {
  DownloadHook hook;
  std::string url;
  std::string destination;
  std::string display_name;
  bool accepted = false;
  bool failed = false;
};

class GtkApp final : public App {
 public:
  // The first service that brings a dialog service provides dialogs(); any later one is ignored,
  // and with none dialogs() returns null.
  GtkApp(Config config, std::vector<Service> services, CommandHandler handler, SetupHook setup)
      : config_(std::move(config)),
        services_(std::move(services)),
        handler_(std::move(handler)),
        setup_(std::move(setup)),
        queue_(std::make_shared<UiQueue>()) {
    for (const Service& s : services_) {
      if (s.dialogs) {
        dialogs_ = s.dialogs;
        break;
      }
    }
  }

  Status prepare();

  const Config& config() const override { return config_; }
  std::shared_ptr<DialogService> dialogs() const override { return dialogs_; }
  Status create_window(WindowOptions options) override;
  // Callable from any thread; false once the loop has ended.
  bool post(std::function<void()> task) override { return queue_->post(std::move(task)); }
  bool emit(std::string event, std::string payload_json) override;
  int run() override;

 private:
  // Owned by windows_. Its address is the user data of every signal of its widget and view, so it
  // must outlive them; window_destroyed removes it only on the widget's "destroy".
  struct Window {
    // Lets the static signal callbacks reach the application.
    GtkApp* app = nullptr;
    WindowOptions options;
    gtk::Ref<GtkWidget> window;
    gtk::Ref<WebKitWebView> view;
  };
  // One "event|listen" of one page: `id` is ours and unique, `handler` is the page's own number
  // given back with each event, `view` is the view the page lives in (not owned).
  struct Subscription {
    std::uint64_t id = 0;
    std::string event;
    std::uint64_t handler = 0;
    WebKitWebView* view = nullptr;
  };

  // Linear search over the windows; null for a view that is not in any of ours.
  Window* window_of(WebKitWebView* view) {
    for (auto& w : windows_) {
      if (w->view.get() == view) return w.get();
    }
    return nullptr;
  }

  void run_setup();
  void window_destroyed(Window* window);
  void handle_asset(WebKitURISchemeRequest* request);
  void handle_ipc(WebKitURISchemeRequest* request);
  bool dispatch(Command& command, WebKitWebView* view);
  void listen(Command& command, WebKitWebView* view);
  void unlisten(Command& command, WebKitWebView* view);
  void deliver(const std::string& event, const std::string& payload);
  void download_started(WebKitDownload* download);

  static void on_app_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkApp*>(self)->handle_asset(request);
  }
  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkApp*>(self)->handle_ipc(request);
  }
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    static_cast<GtkApp*>(self)->download_started(download);
  }
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer window);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer window);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer window);
  static void on_destroy(GtkWidget*, gpointer window) {
    auto* w = static_cast<Window*>(window);
    w->app->window_destroyed(w);
  }
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer);
  static void on_download_failed(WebKitDownload* download, GError*, gpointer);
  static void on_download_finished(WebKitDownload* download, gpointer);
#ifdef TW_SHELL_AUTOMATION
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer window) {
    gtk_widget_destroy(static_cast<Window*>(window)->window.get());
  }
#endif

  Config config_;
  std::vector<Service> services_;
  CommandHandler handler_;
  SetupHook setup_;
  std::shared_ptr<UiQueue> queue_;
  std::shared_ptr<DialogService> dialogs_;
  gtk::Ref<WebKitWebContext> context_;
  gtk::Ref<WebKitUserContentManager> content_;
  std::vector<std::unique_ptr<Window>> windows_;
  std::vector<Subscription> subscriptions_;
  // Starts at 1 and only grows, so an id is never handed out twice.
  std::uint64_t next_subscription_ = 1;
};

// An empty picture leaves the default icon as it was.
void set_default_icon(const std::vector<std::uint8_t>& png) {
  if (png.empty()) return;
  auto loader = gtk::adopt(gdk_pixbuf_loader_new());
  GError* raw_error = nullptr;
  // Writing and closing both run, even if the write failed, so the loader is always closed.
  bool ok = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &raw_error) != FALSE;
  gtk::Error write_error(raw_error);
  raw_error = nullptr;
  // Either failure makes `ok` false; both errors are taken so neither is left behind.
  ok = (gdk_pixbuf_loader_close(loader.get(), &raw_error) != FALSE) && ok;
  gtk::Error close_error(raw_error);
  // A picture that does not load leaves the windows without a default icon.
  if (!ok) return;
  // A loader that succeeded may still give no picture; then no icon is set.
  if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get())) {
    gtk_window_set_default_icon(pixbuf);
  }
}

// Must run once, on the UI thread, before any window: create_window needs context_ and content_,
// and the handlers registered here receive `this`.
Status GtkApp::prepare() {
  // All windows share this one context, so the app and ipc schemes serve every view.
  context_ = gtk::adopt(webkit_web_context_new());
  if (!context_) return "the web context could not be created";
  // Kept in strings so the registration calls get NUL-terminated names.
  const std::string app_scheme(kAppScheme);
  const std::string ipc_scheme(kIpcScheme);
  // Neither scheme is registered "local" or otherwise special: WebKit gives a
  // plain custom scheme a real origin, and "local" would break fetch.
  webkit_web_context_register_uri_scheme(context_.get(), app_scheme.c_str(), &on_app_request,
                                         this, nullptr);
  webkit_web_context_register_uri_scheme(context_.get(), ipc_scheme.c_str(), &on_ipc_request,
                                         this, nullptr);
  // Every download of every view in this context comes through download_started.
  g_signal_connect(context_.get(), "download-started", G_CALLBACK(&on_download_started), this);
#ifdef TW_SHELL_AUTOMATION
  // Only the test build lets a WebDriver take the view over.
  webkit_web_context_set_automation_allowed(context_.get(), TRUE);
  g_signal_connect(context_.get(), "automation-started", G_CALLBACK(&on_automation_started),
                   this);
#endif

  // One content manager for all views, so every window gets the same init scripts.
  content_ = gtk::adopt(webkit_user_content_manager_new());
  // The page scripts go into the top frame of our own pages only: a frame or
  // a page of another origin never gets the script interface.
  const std::string allow = std::string(kAppOrigin) + "/*";
  // NULL-terminated, as WebKit reads the allow list.
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  // Added in config order and injected at document start, before the page's own scripts.
  for (const std::string& source : config_.init_scripts) {
    gtk::UserScript script(webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr));
    webkit_user_content_manager_add_script(content_.get(), script.get());
  }

  set_default_icon(config_.default_icon_png);
  // The file source's own set-up runs after the web side is ready.
  if (config_.files) config_.files->setup();
  return std::nullopt;
}

// Each check comes before any widget is made, so a refused request creates nothing.
Status GtkApp::create_window(WindowOptions options) {
  if (options.label.empty()) return "a window needs a label";
  // Labels are unique among open windows; a destroyed window's label can be used again.
  for (const auto& w : windows_) {
    if (w->options.label == options.label) {
      return "a window labelled \"" + options.label + "\" exists already";
    }
  }
  if (options.shell_drop_handling) return "this shell has no drop handling of its own";

  auto window = std::make_unique<Window>();
  window->app = this;
  // Every view gets the shared context and content manager; with automation on it also reports
  // itself as driven by automation.
  window->view = gtk::sink(WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,
                                                        "web-context", context_.get(),
                                                        "user-content-manager", content_.get(),
                                                        "is-controlled-by-automation",
                                                        kAutomation ? TRUE : FALSE, nullptr)));
  if (!window->view) return "the web view could not be created";
  // GTK keeps its toplevels alive itself; our own reference lasts until the
  // window is destroyed.
  window->window = gtk::retain(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // A failure here leaves the view behind for its reference holder to drop; nothing has been added
  // to windows_.
  if (!window->window) return "the window could not be created";
  window->options = std::move(options);

  GtkWindow* gw = GTK_WINDOW(window->window.get());
  gtk_window_set_title(gw, window->options.title.c_str());
  gtk_window_set_default_size(gw, window->options.width, window->options.height);
  // Minimum size hints are set only when at least one minimum is positive; a zero in the other
  // stays zero.
  if (window->options.min_width > 0 || window->options.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = window->options.min_width;
    geometry.min_height = window->options.min_height;
    gtk_window_set_geometry_hints(gw, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }

  WebKitWebView* view = window->view.get();
  Window* raw = window.get();
  // `raw` stays valid as user data because the Window stays in windows_ until the widget's
  // "destroy".
  g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), raw);
  g_signal_connect(view, "create", G_CALLBACK(&on_create), raw);
  g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), raw);
#ifdef TW_SHELL_AUTOMATION
  g_signal_connect(view, "close", G_CALLBACK(&on_view_close), raw);
#endif
  // The window's destruction is what removes the Window and may end the loop.
  g_signal_connect(gw, "destroy", G_CALLBACK(&on_destroy), raw);

  gtk_container_add(GTK_CONTAINER(gw), GTK_WIDGET(view));
  // Added before the page loads, so that its first calls already find their window through
  // window_of.
  windows_.push_back(std::move(window));
  gtk_widget_show_all(GTK_WIDGET(gw));
  // Loading comes last, once every handler is connected.
  webkit_web_view_load_uri(view, raw->options.url.c_str());
  return std::nullopt;
}

// Runs from the widget's "destroy". The subscriptions go first because they refer to the view by
// address; after the erase `window` no longer exists.
void GtkApp::window_destroyed(Window* window) {
  WebKitWebView* view = window->view.get();
  std::erase_if(subscriptions_, [view](const Subscription& s) { return s.view == view; });
  std::erase_if(windows_, [window](const std::unique_ptr<Window>& w) { return w.get() == window; });
  // The last window closing ends the queue before the loop, so no task is accepted that could no
  // longer run.
  if (windows_.empty()) {
    queue_->end();
    gtk_main_quit();
  }
}

gboolean GtkApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) {
  auto* window = static_cast<Window*>(data);
  // Only navigations and new-window requests are decided here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the view's own handling
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* raw_uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view uri = raw_uri != nullptr ? raw_uri : "";
  const WindowOptions& o = window->options;
  // With no navigation hook every navigation goes; e.g. a link to another site is followed unless
  // the hook says no.
  bool allow = !o.on_navigation || o.on_navigation(uri);
  // A new window needs the navigation to be allowed and an on_new_window hook that returns true;
  // with no such hook it is always refused.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    allow = allow && o.on_new_window && o.on_new_window(uri);
  }
  if (allow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  // TRUE: the decision was made here, so WebKit's default handling is skipped.
  return TRUE;
}

GtkWidget* GtkApp::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  // window.open() comes here without a NEW_WINDOW_ACTION decision first. The
  // hook hears of it, but a page never gets a window of ours.
  auto* window = static_cast<Window*>(data);
  const gchar* raw_uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (window->options.on_new_window) {
    static_cast<void>(window->options.on_new_window(raw_uri != nullptr ? raw_uri : ""));
  }
  // No view is returned, so WebKit opens nothing; the hook's answer is ignored.
  return nullptr;
}

void GtkApp::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // A new document in the view: the old one's subscriptions end with it.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // Subscriptions are looked up by view, since the same view keeps its Window across loads.
  auto* app = static_cast<Window*>(data)->app;
  std::erase_if(app->subscriptions_, [view](const Subscription& s) { return s.view == view; });
}

// Serves the application's origin. Without a file source every asset answers 404 with an empty
// body.
void GtkApp::handle_asset(WebKitURISchemeRequest* request) {
  if (!config_.files) {
    finish_request(request, 404, {}, "text/plain", {});
    return;
  }
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  AssetResponse answer = answer_asset_request(config_, uri != nullptr ? uri : "", kAppOrigin);
  finish_request(request, answer.status, std::move(answer.body), answer.content_type,
                 answer.headers);
}

// Runs on the UI thread for each request of the ipc scheme; the answer may come later, from
// another thread, through the reply channel.
void GtkApp::handle_ipc(WebKitURISchemeRequest* request) {
  const gchar* method = webkit_uri_scheme_request_get_http_method(request);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  // A request without headers or without Origin gives caller_origin an empty optional.
  const char* origin_header =
      headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const std::string origin =
      caller_origin(origin_header != nullptr ? std::optional<std::string_view>(origin_header)
                                             : std::nullopt);

  // Every caller may read our answer to its own call (for a caller refused,
  // that is just the refusal); only our own origin's calls ever run.
  auto pending = std::make_shared<PendingCall>();
  // The request is retained so that it can be finished after this function returns.
  pending->request = gtk::retain(request);
  pending->allow_origin = origin;

  // A request that is not a command call is refused at once, before any origin check.
  auto call = classify_ipc_request(method != nullptr ? method : "", uri != nullptr ? uri : "");
  if (!call) {
    pending->finish(false, "not a command call");
    return;
  }

  // The channel holds the pending call and the queue by shared pointer, so it keeps working after
  // this function returns, from whichever thread answers.
  ReplyChannel reply([pending, queue = queue_](bool ok, std::string text) {
    // On the UI thread the answer goes out now; from any other thread it is queued to the UI
    // thread.
    if (on_ui_thread()) {
      pending->finish(ok, std::move(text));
      return;
    }
    // Also when the page has navigated away meanwhile: the request is still
    // ours to finish, on the UI thread.
    queue->post([pending, ok, text = std::move(text)]() mutable {
      pending->finish(ok, std::move(text));
    });
  });

  // The view may be null or not ours; then the label is empty and check_call decides on that.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  Window* window = view != nullptr ? window_of(view) : nullptr;
  const std::string label = window != nullptr ? window->options.label : std::string();
  // Permission comes before the body is read, so a refused call's body is never read.
  if (auto refusal = check_call(config_, call->command, label, origin)) {
    reply.reject(std::move(*refusal));
    return;
  }

  // The body is read whole here, on the UI thread, before the command is built.
  bool read_ok = true;
  auto body_stream = gtk::adopt(webkit_uri_scheme_request_get_http_body(request));
  std::string body = read_all(body_stream.get(), read_ok);
  if (!read_ok) {
    reply.reject("Command " + call->command + ": the arguments could not be read");
    return;
  }
  // A parse failure carries its own refusal text.
  ParsedArgs parsed = parse_ipc_body(call->command, call->bytes, body);
  if (!parsed.args) {
    reply.reject(std::move(parsed.error));
    return;
  }

  // The command owns the reply from here on; whoever handles it must resolve or reject it.
  Command command{call->command, std::move(*parsed.args), std::move(reply)};
  // A command that no one takes is refused with the not-found text.
  if (!dispatch(command, view)) command.reply.reject(not_found_text(command.name));
}

// Returns false only when no one takes the command; a taken command answers through its reply.
bool GtkApp::dispatch(Command& command, WebKitWebView* view) {
  // The event commands are handled by the shell itself and never reach a service or the handler.
  if (command.name == kEventListen) {
    listen(command, view);
    return true;
  }
  if (command.name == kEventUnlisten) {
    unlisten(command, view);
    return true;
  }
  // "<service>|<command>" belongs to a service of the shell, never to the
  // program's handler.
  const auto bar = command.name.find('|');
  // E.g. "dialog|save" goes to the first service named "dialog" that has a handler; a name of that
  // form that no service takes is not found.
  if (bar != std::string::npos) {
    const std::string_view service = std::string_view(command.name).substr(0, bar);
    for (Service& s : services_) {
      if (s.name == service && s.handle) return s.handle(*this, command);
    }
    return false;
  }
  // A name without '|' goes to the program's handler, if there is one.
  return handler_ && handler_(command);
}

// The subscription is bound to the calling view, so events for it go only to that page.
void GtkApp::listen(Command& command, WebKitWebView* view) {
  const rapidjson::Value* args = json_object(command);
  // Both members are required: "event" a string, "handler" an unsigned 64-bit number.
  if (args == nullptr || !args->HasMember("event") || !(*args)["event"].IsString() ||
      !args->HasMember("handler") || !(*args)["handler"].IsUint64()) {
    command.reply.reject("event|listen: expected {\"event\": name, \"handler\": number}");
    return;
  }
  const rapidjson::Value& event = (*args)["event"];
  // Built from pointer and length, so a NUL inside the string is kept and then fails the name
  // check.
  std::string name(event.GetString(), event.GetStringLength());
  if (!valid_event_name(name)) {
    command.reply.reject(
        "event|listen: an event name is made of letters, digits, '-', '/', ':' and '_'");
    return;
  }
  // Advanced only for an accepted subscription; the same page may listen to one event more than
  // once and gets a new id each time.
  const std::uint64_t id = next_subscription_++;
  subscriptions_.push_back({id, std::move(name), (*args)["handler"].GetUint64(), view});
  // The id goes back as JSON number text, e.g. "3".
  command.reply.resolve(std::to_string(id));
}

// Removes a subscription only when both id and view match, so one page cannot end another's.
void GtkApp::unlisten(Command& command, WebKitWebView* view) {
  const rapidjson::Value* args = json_object(command);
  if (args == nullptr || !args->HasMember("id") || !(*args)["id"].IsUint64()) {
    command.reply.reject("event|unlisten: expected {\"id\": number}");
    return;
  }
  const std::uint64_t id = (*args)["id"].GetUint64();
  // An unknown or already removed id removes nothing and is still answered with success.
  std::erase_if(subscriptions_,
                [id, view](const Subscription& s) { return s.id == id && s.view == view; });
  // The answer is the JSON text null.
  command.reply.resolve("null");
}

// Callable from any thread. False for a payload that is not one JSON text, or once the loop has
// ended.
bool GtkApp::emit(std::string event, std::string payload_json) {
  // What reaches the page's script is always one well-formed JSON value, and
  // it goes as it came: nothing here walks it, so no depth can crash us.
  if (!valid_event_payload(payload_json)) return false;
  // Delivery happens on the UI thread, against the subscriptions as they stand when the task runs.
  return queue_->post([this, event = std::move(event), text = std::move(payload_json)] {
    deliver(event, text);
  });
}

// Runs on the UI thread. Each matching subscription gets its own script; e.g. two subscriptions to
// "progress" in one view run two scripts there.
void GtkApp::deliver(const std::string& event, const std::string& payload) {
  for (const Subscription& s : subscriptions_) {
    if (s.event != event) continue;
    const std::string script = dispatch_script(s.handler, event, s.id, payload);
    // No callback: the script's result and any error are not looked at.
    webkit_web_view_evaluate_javascript(s.view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

// A download from a view we do not know, or from a window without a download hook, is cancelled at
// once.
void GtkApp::download_started(WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  Window* window = view != nullptr ? window_of(view) : nullptr;
  if (window == nullptr || !window->options.on_download) {
    webkit_download_cancel(download);
    return;
  }
  // Owned by the download from the next call on: the destroy notify deletes it when the download
  // goes.
  auto* state = new DownloadState;
  state->hook = window->options.on_download;
  if (WebKitURIRequest* request = webkit_download_get_request(download)) {
    const gchar* uri = webkit_uri_request_get_uri(request);
    state->url = uri != nullptr ? uri : "";
  }
  g_object_set_data_full(G_OBJECT(download), kDownloadStateKey, state,
                         [](gpointer p) { delete static_cast<DownloadState*>(p); });
  // None of the download handlers gets user data; each finds its state through kDownloadStateKey.
  g_signal_connect(download, "decide-destination", G_CALLBACK(&on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(&on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(&on_download_finished), nullptr);
}

gboolean GtkApp::on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  auto* state =
      static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), kDownloadStateKey));
  // Without state the signal is left to WebKit's own handling.
  if (state == nullptr) return FALSE;
  // The hook gets the URL and WebKit's suggested name, and may fill in a destination and display
  // name that are read back below.
  DownloadEvent event = DownloadRequested{state->url, suggested != nullptr ? suggested : ""};
  // The hook runs synchronously here, on the UI thread.
  const bool allow = state->hook(event);
  const auto& requested = std::get<DownloadRequested>(event);
  const std::string& destination = requested.destination;
  // A relative destination would make the download hang for ever.
  if (allow && g_path_is_absolute(destination.c_str())) {
    state->accepted = true;
    state->destination = destination;
    state->display_name = requested.display_name;
    webkit_download_set_destination(download, destination.c_str());
  } else {
    webkit_download_cancel(download);
  }
  // TRUE in both branches: the destination was decided here, by setting it or by cancelling.
  return TRUE;
}

void GtkApp::on_download_failed(WebKitDownload* download, GError*, gpointer) {
  auto* state =
      static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), kDownloadStateKey));
  if (state != nullptr) state->failed = true;
}

void GtkApp::on_download_finished(WebKitDownload* download, gpointer) {
  // WebKit reports a failure or a cancel as "failed" and then "finished":
  // the hook hears once, and only of downloads it accepted. The path goes
  // with a failure too, so that the hook can remove what is left there and
  // the folder it made for the download.
  auto* state =
      static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), kDownloadStateKey));
  // Only accepted downloads are reported; a download cancelled here never reaches the hook a
  // second time.
  if (state == nullptr || !state->accepted) return;
  DownloadFinished finished;
  finished.url = state->url;
  finished.success = !state->failed;
  finished.path = state->destination;
  finished.display_name = state->display_name;
  DownloadEvent event = std::move(finished);
  static_cast<void>(state->hook(event));
  // Cleared so that a further "finished" for the same download reports nothing.
  state->accepted = false;
}

#ifdef TW_SHELL_AUTOMATION
// Tells the WebDriver session the program's name and version from the package config.
void GtkApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                   gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  // The session is given the info; our holder goes at the end of this function.
  gtk::ApplicationInfo info(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), app->config_.package.program_name.c_str());
  const SemVer& v = app->config_.package.version;
  webkit_application_info_set_version(info.get(), v.major, v.minor, v.patch);
  webkit_automation_session_set_application_info(session, info.get());
  // The session's request for a view is answered by on_automation_view.
  g_signal_connect(session, "create-web-view", G_CALLBACK(&on_automation_view), self);
}

// Null when no window exists yet.
WebKitWebView* GtkApp::on_automation_view(WebKitAutomationSession*, gpointer self) {
  // The session drives the window that already exists (the first one made).
  auto* app = static_cast<GtkApp*>(self);
  return app->windows_.empty() ? nullptr : app->windows_.front()->view.get();
}
#endif

// A failing hook ends the process at once, its text after the fixed prefix.
void GtkApp::run_setup() {
  // No set-up hook counts as success.
  Status failure = setup_ ? setup_(*this) : std::nullopt;
  if (failure) {
    fatal(kSetupFailurePrefix, *failure);
  }
}

// Blocks until gtk_main_quit, which window_destroyed calls when the last window closes; returns 0
// either way.
int GtkApp::run() {
  // The set-up hook runs first thing once the loop runs, before any window.
  queue_->post([this] { run_setup(); });
  // The set-up task queued above is the first to run here.
  gtk_main();
  // Also ends the queue when the loop stopped some other way, so later posts are refused.
  queue_->end();
  return 0;
}

}  // namespace

// Consumes the builder. On failure the app pointer is null and the text says why; no half-built
// app is returned.
AppBuilder::Built AppBuilder::build(Config config) && {
  // The program's name keys its window class and the web view's data folders.
  if (!config.package.program_name.empty()) g_set_prgname(config.package.program_name.c_str());
  // GTK must be up before any GTK or WebKit object is made, including the web context in
  // prepare().
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    return {nullptr, "the window system could not be opened (is a display available?)"};
  }
  // The thread calling build becomes the UI thread: the one that must later call run().
  auto app = std::make_unique<GtkApp>(std::move(config), std::move(services_),
                                      std::move(handler_), std::move(setup_));
  // A failed prepare destroys the app with the returned error text.
  if (Status failure = app->prepare()) return {nullptr, std::move(*failure)};
  return {std::move(app), {}};
}

}  // namespace shell
