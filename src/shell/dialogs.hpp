#pragma once
// The native file-dialog service as the program sees it. Both calls return at
// once; the answer arrives later on a waiting thread of its own, never on the
// UI thread, so the answer may do slow work (a file copy).
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // bare extensions, no dot
};

struct SaveDialogRequest {
  std::string preset_name;
  std::vector<FileFilter> filters;
};

// What the user picked; `path` is absent when the location is not a path on
// the local file system.
struct ChosenLocation {
  std::optional<std::string> path;
};

enum class MessageKind { Info, Warning, Error };

struct MessageBoxRequest {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::Info;  // one OK button, no owner window
};

class DialogService {
 public:
  virtual ~DialogService() = default;
  // `done` gets the location, or nullopt when the user cancelled. Returns
  // false when the dialog could not be queued (the event loop has ended);
  // `done` is then never called.
  virtual bool save_file(SaveDialogRequest request,
                         std::function<void(std::optional<ChosenLocation>)> done) = 0;
  // `done` (may be empty) gets whether OK was chosen. Same return rule.
  virtual bool message_box(MessageBoxRequest request, std::function<void(bool ok)> done) = 0;
};

}  // namespace shell
