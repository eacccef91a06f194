#include "main/setup.hpp"

#include <string>

#include "main/downloads.hpp"
#include "main/navigation.hpp"
#include "main/temp_folder.hpp"
#include "shell/origins.hpp"

namespace host {

shell::WindowOptions main_window_options() {
  shell::WindowOptions o;
  o.label = std::string(kMainWindowLabel);
  o.url = std::string(shell::kAppOrigin) + std::string(kStartPage);
  o.title = std::string(kMainWindowTitle);
  o.width = 1440;
  o.height = 900;
  o.min_width = 1024;
  o.min_height = 700;
  // Files dragged onto the window reach the page's own drop zones.
  o.shell_drop_handling = false;
  // The web view's browser switches of the Windows build (msWebOOUI,
  // msPdfOOUI, msSmartScreenProtection) have no WebKit counterpart: nothing
  // is passed in their place.
  o.on_navigation = on_navigation;
  o.on_new_window = on_new_window;
  return o;
}

shell::Status setup(shell::App& app) {
  shell::WindowOptions options = main_window_options();
  options.on_download =
      make_download_hook(app.dialogs(), app.config().package.name, temp_download_root());
  // The shell owns the window from here; it stays reachable by its label.
  return app.create_window(std::move(options));
}

}  // namespace host
