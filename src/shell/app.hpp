#pragma once
// Our desktop application shell as a program sees it: describe the
// application (services, command handler, set-up hook), build it from its
// configuration, run its event loop. Portable: no toolkit type appears here;
// the GTK + WebKitGTK backend (gtk_*.cpp, lib shell_gtk) implements it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/command.hpp"
#include "shell/config.hpp"
#include "shell/dialogs.hpp"
#include "shell/downloads.hpp"

namespace shell {

// nullopt: success. Otherwise the failure's text.
using Status = std::optional<std::string>;

// One window with its web view. Sizes are logical pixels (the toolkit scales
// them by the monitor's factor).
struct WindowOptions {
  std::string label;
  std::string url;  // the start page
  std::string title;
  int width = 800;  // inner size (client area)
  int height = 600;
  int min_width = 0;  // 0 x 0: no minimum
  int min_height = 0;
  // Drop handling of the shell's own on top of the web view. Off: drops reach
  // the page as its own drag-and-drop events. The GTK backend has none, so
  // asking for it fails window creation.
  bool shell_drop_handling = false;
  // Asked before every navigation of the view (frames included) with the
  // address as the view's URL parser delivers it; true = allow. Empty: allow.
  std::function<bool(std::string_view url)> on_navigation;
  // Asked when the page wants a new window (after on_navigation); the shell
  // opens no window for a page whatever the answer. Empty: refuse.
  std::function<bool(std::string_view url)> on_new_window;
  // Downloads the view starts. Empty: every download is cancelled.
  DownloadHook on_download;
};

class App {
 public:
  virtual ~App() = default;

  virtual const Config& config() const = 0;

  // The native file-dialog service registered at build time, or nullptr.
  virtual std::shared_ptr<DialogService> dialogs() const = 0;

  // Creates a window and its web view, which starts loading options.url. UI
  // thread only. Fails when the label is taken or the view cannot be made.
  virtual Status create_window(WindowOptions options) = 0;

  // Queues `task` for the UI thread; callable from any thread, also from the
  // UI thread itself (the task then runs later, never inside this call).
  // false, and the task is dropped, once the event loop has ended.
  virtual bool post(std::function<void()> task) = 0;

  // Delivers `event` with `payload_json` (one JSON value) to every page
  // subscribed to it through "event|listen". Any thread; false when the
  // payload is not JSON or the loop has ended.
  virtual bool emit(std::string event, std::string payload_json) = 0;

  // Runs the event loop on the calling thread: first the set-up hook, then
  // every event until the last window has closed. Returns the exit status (0).
  // A failing set-up hook aborts the process with
  // "Failed to setup app: error encountered during setup hook: <text>".
  virtual int run() = 0;
};

// A platform service: the page scripts it needs come with the configuration
// (page_scripts()); here is what answers its commands "<name>|<command>".
// `handle` runs on the UI thread and returns whether it took the command.
struct Service {
  std::string name;
  std::function<bool(App& app, Command& command)> handle;
  std::shared_ptr<DialogService> dialogs;  // set for the native file-dialog service
};

// "dialog": answers "dialog|message" {"message", "title"?, "kind"?:
// "info"|"warning"|"error"} with whether OK was chosen, through `dialogs`.
Service dialog_service(std::shared_ptr<DialogService> dialogs);

// "opener": answers "opener|open" {"url"} by handing an http, https, mailto or
// tel address to the desktop's default handler; replies null.
Service opener_service();

// Called once when the event loop has started and no window exists yet.
using SetupHook = std::function<Status(App& app)>;

class AppBuilder {
 public:
  // Services are asked in the order they were registered.
  AppBuilder& service(Service service) {
    services_.push_back(std::move(service));
    return *this;
  }
  AppBuilder& command_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
  }
  AppBuilder& setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
  }

  struct Built {
    std::unique_ptr<App> app;  // null on failure
    std::string error;         // the description of what could not be built
  };
  // Opens the window system and prepares the web context (custom schemes,
  // page scripts, default icon). Call on the thread that will run the loop.
  Built build(Config config) &&;

 private:
  std::vector<Service> services_;
  CommandHandler handler_;
  SetupHook setup_;
};

}  // namespace shell
