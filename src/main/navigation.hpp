#pragma once
// The web view's navigation and new-window policy for window "main". Pure
// functions: the shell calls them on its UI thread with the address as the
// web view's URL parser delivers it (scheme and host already lower case).
#include <string_view>

namespace host {

// true = allow. Our own scheme whatever follows; about:, blob:, data:; http
// and https only on our own host name (port, path and query not examined);
// every other address is refused.
bool on_navigation(std::string_view url);

// Every request for a new window is refused: there is only ever one window.
bool on_new_window(std::string_view url);

}  // namespace host
