#pragma once
// The native file-dialog service on GTK 3. Both calls may come from any
// thread: the dialog itself is always started on the UI thread (the default
// main context), never inside the caller's own stack, and its answer is handed
// to a detached thread of its own, so `done` may take its time.
#include <memory>
#include <string_view>

#include "shell/dialogs.hpp"

namespace shell {

// The save dialog's window title; the request carries none of its own.
inline constexpr std::string_view kSaveDialogTitle = "다른 이름으로 저장";

std::shared_ptr<DialogService> make_gtk_dialog_service();

// The shell calls this once its event loop has returned. From then on both
// calls answer false and queue nothing: no loop would ever run the work. The
// flag is process-wide because there is one default main context.
void gtk_dialogs_loop_ended();

}  // namespace shell
