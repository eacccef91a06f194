#pragma once
// Every file the page saves arrives as a download. The web view writes it into
// a fresh folder under the temporary download root; when it is complete the
// user picks a place in the native save dialog, the file is copied there, and
// the temporary copy and its folder are deleted whatever the user answered.
#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/dialogs.hpp"
#include "shell/downloads.hpp"

namespace host {

// The one message of the host's own: the chosen place could not be written.
inline constexpr std::string_view kSaveFailedText =
    "파일을 저장하지 못했습니다. 다른 위치를 골라 다시 시도하세요.";

// The name given when a suggested destination has no file name.
inline constexpr std::string_view kFallbackDownloadName = "download";

// The web view's download hook for the main window. `root` is the temporary
// download root (made absolute here: the web view refuses relative
// destinations); it is only used while it is a private folder of this user in
// an unshared folder (see open_download_root), and downloads are refused while
// it is not, and always without a root. `product_name` titles the error box.
shell::DownloadHook make_download_hook(std::shared_ptr<shell::DialogService> dialogs,
                                       std::string product_name,
                                       std::optional<std::filesystem::path> root);

// The file name of a suggested destination as UTF-8, every ill-formed sequence
// replaced by U+FFFD; kFallbackDownloadName when the destination has no file
// name (empty, a root, ".", ending in ".."). Never contains "/" and is never
// "." or "..", so it cannot lead out of the folder it is joined to.
std::string download_name(std::string_view suggested);

// The text after the last "." of a file name; none without a ".", when the only
// "." is the first character, and for "..". "name." has the empty extension.
std::optional<std::string> file_extension(std::string_view name);

// The longest file name the file system takes, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// The temporary file's name for a download named `name` (a download_name):
// `name` itself when it fits in kMaxFileNameBytes, else shortened on a UTF-8
// character boundary, keeping its extension as long as the extension and at
// least one character before it fit. The save dialog still offers `name`.
std::string temporary_file_name(std::string_view name);

// The save dialog's filters for a finished download at `path`: one filter for
// its file name's extension when that is valid UTF-8 (named by the extension
// in upper case, full Unicode mapping, independent of the locale; the pattern
// is the bare extension), none otherwise.
std::vector<shell::FileFilter> save_filters(std::string_view path);

// Nanoseconds since 1970-01-01 UTC in 100 ns steps, as decimal text without
// sign or leading zeros; "0" for a time before 1970.
std::string download_stamp(const std::timespec& time);

// Opens the root (creating it and its missing parents, see
// open_download_root) and creates, exclusively and relative to the root's
// handle, root/<stamp of now>. A stamp folder that already exists belongs to
// another download (two in one 100 ns step), so the next 100 ns stamp is
// tried instead. None on failure, also when the root is not private.
std::optional<std::filesystem::path> create_download_folder(const std::filesystem::path& root,
                                                            std::timespec now);

// Where a temporary file sits: root/<stamp>/<name>, each a single plain name.
struct TempDownloadParts {
  std::string stamp;
  std::string name;
};

// The parts of `path` below `root`; none for a path anywhere else, so that
// nothing outside one download folder is ever touched in its name.
std::optional<TempDownloadParts> temp_download_parts(const std::filesystem::path& root,
                                                     const std::filesystem::path& path);

// How the copy gives the target its mode; fchmod, or a stand-in in tests.
using SetModeFn = int (*)(int fd, mode_t mode);

// Copies the temporary file root/<stamp>/<name> at `path` (read through the
// root's handle, never through a link) to `target`: replaces a regular file
// standing there (never the temporary file itself) and refuses anything that
// is not a regular file on either side. The target then takes the temporary
// file's permissions where its file system keeps them: a mode refused with
// EPERM, ENOTSUP or EOPNOTSUPP (vfat, exfat, SMB) still counts as a copy.
bool copy_temp_download(const std::filesystem::path& root, const std::filesystem::path& path,
                        const std::filesystem::path& target, SetModeFn set_mode = ::fchmod);

// What a pending save dialog holds until it answers.
struct SaveState {
  std::shared_ptr<shell::DialogService> dialogs;
  std::string product_name;
  std::filesystem::path root;  // the temporary download root
  std::string path;            // the temporary file as the finished event reported it
};

// The save dialog's answer, on the dialog's waiting thread: copy the temporary
// file (read through the root's handle, never through a link) to the chosen
// path (none or a location without a path: cancelled), then delete it. A
// failed copy deletes it first and then queues the error box.
void save_dialog_done(const SaveState& state, std::optional<shell::ChosenLocation> chosen);

// Deletes one temporary file root/<stamp>/<name> (also a read-only one; a
// directory there is left alone) and then its folder when empty, relative to
// the root's handle and without following a link. A path anywhere else, or a
// root that is not private, is left alone. Every error is ignored.
void remove_temp_download(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace host
