#pragma once
// The set-up hook: creates the program's one window, "main", with its web
// view and hooks. The shell calls it once when its event loop has started.
#include <string_view>

#include "main/product.hpp"
#include "shell/app.hpp"

namespace host {

inline constexpr std::string_view kMainWindowTitle = "테셀";
inline constexpr std::string_view kStartPage = "/index.html";  // on the application's origin

// Everything of window "main" but the download hook, which needs the running
// application.
shell::WindowOptions main_window_options();

// nullopt on success, else the shell's error unchanged.
shell::Status setup(shell::App& app);

}  // namespace host
