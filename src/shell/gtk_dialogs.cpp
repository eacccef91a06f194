#include "shell/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "shell/fatal.hpp"

namespace shell {
namespace {

std::atomic<bool> loop_ended{false};

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GSourceUnref {
  void operator()(GSource* source) const { g_source_unref(source); }
};
using GSourcePtr = std::unique_ptr<GSource, GSourceUnref>;

using SaveDone = std::function<void(std::optional<ChosenLocation>)>;
using BoxDone = std::function<void(bool)>;
using UiTask = std::function<void()>;

// Answers go to a thread of their own: the save flow copies files there, and
// the UI thread must never wait for that. Without a thread the answer cannot
// be delivered at all, which no caller can recover from.
template <class Work>
void run_detached(Work&& work) {
  try {
    std::thread(std::forward<Work>(work)).detach();
  } catch (const std::system_error& error) {
    fatal("대화 상자의 응답 스레드를 만들 수 없습니다: ", error.what());
  }
}

// Always through an idle source, even when called on the UI thread: a
// download hook must return before its dialog appears.
bool queue_on_ui(UiTask work) {
  if (loop_ended.load(std::memory_order_acquire)) return false;
  GSourcePtr source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source.get(),
      [](gpointer data) -> gboolean {
        (*static_cast<UiTask*>(data))();
        return G_SOURCE_REMOVE;
      },
      new UiTask(std::move(work)), [](gpointer data) { delete static_cast<UiTask*>(data); });
  g_source_attach(source.get(), nullptr);
  return true;
}

void delete_save_done(gpointer data, GClosure*) { delete static_cast<SaveDone*>(data); }
void delete_box_done(gpointer data, GClosure*) { delete static_cast<BoxDone*>(data); }

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto& done = *static_cast<SaveDone*>(data);
  if (!done) return;  // answered already
  std::optional<ChosenLocation> answer;
  // Escape and closing the window give other codes than CANCEL; only ACCEPT
  // is a choice.
  if (response == GTK_RESPONSE_ACCEPT) {
    ChosenLocation location;
    GObjectPtr<GFile> file(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
    if (file) {
      GCharPtr path(g_file_get_path(file.get()));
      if (path) location.path = std::string(path.get());
    }
    answer = std::move(location);
  }
  run_detached([done = std::exchange(done, nullptr), answer = std::move(answer)]() mutable {
    done(std::move(answer));
  });
  // The reference taken when the dialog was made ends with its one answer;
  // this also frees `done`'s holder, so nothing here touches it afterwards.
  g_object_unref(dialog);
}

void show_save_dialog(const SaveDialogRequest& request, SaveDone done) {
  const std::string title(kSaveDialogTitle);
  GObjectPtr<GtkFileChooserNative> native(gtk_file_chooser_native_new(
      title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native.get());
  // No owner and not modal: the main window stays usable, and several
  // downloads may each have a dialog open.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native.get()), FALSE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_name(chooser, request.preset_name.c_str());
  for (const auto& filter : request.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();  // floating: the chooser sinks it
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& pattern : filter.patterns) {
      gtk_file_filter_add_pattern(gtk_filter, ("*." + pattern).c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
  g_signal_connect_data(native.get(), "response", G_CALLBACK(on_save_response),
                        new SaveDone(std::move(done)), delete_save_done, GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native.get()));
  static_cast<void>(native.release());  // now owned by on_save_response
}

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
      return GTK_MESSAGE_ERROR;
    case MessageKind::Info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

void on_box_response(GtkDialog* box, gint response, gpointer data) {
  auto& done = *static_cast<BoxDone*>(data);
  if (done) {
    run_detached([done = std::exchange(done, nullptr), ok = response == GTK_RESPONSE_OK] { done(ok); });
  }
  gtk_widget_destroy(GTK_WIDGET(box));
}

void show_message_box(const MessageBoxRequest& request, BoxDone done) {
  // The toolkit keeps every toplevel window alive until it is destroyed, which
  // the response handler does.
  GtkWidget* box = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, message_type(request.kind),
                                          GTK_BUTTONS_OK, "%s", request.text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), request.title.c_str());
  g_signal_connect_data(box, "response", G_CALLBACK(on_box_response), new BoxDone(std::move(done)),
                        delete_box_done, GConnectFlags{});
  gtk_widget_show(box);
}

class GtkDialogService final : public DialogService {
 public:
  bool save_file(SaveDialogRequest request, SaveDone done) override {
    return queue_on_ui([request = std::move(request), done = std::move(done)]() mutable {
      show_save_dialog(request, std::move(done));
    });
  }

  bool message_box(MessageBoxRequest request, BoxDone done) override {
    return queue_on_ui([request = std::move(request), done = std::move(done)]() mutable {
      show_message_box(request, std::move(done));
    });
  }
};

}  // namespace

std::shared_ptr<DialogService> make_gtk_dialog_service() {
  return std::make_shared<GtkDialogService>();
}

void gtk_dialogs_loop_ended() { loop_ended.store(true, std::memory_order_release); }

}  // namespace shell
