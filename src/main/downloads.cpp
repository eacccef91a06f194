#include "main/downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <limits>
#include <utility>
#include <variant>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "main/temp_folder.hpp"
#include "main/unique_fd.hpp"
#include "shell/text.hpp"

namespace host {
namespace {

constexpr long kNanosPerSecond = 1'000'000'000;
constexpr long kStampStep = 100;
// Each try is one failed mkdir; the bound only stops a loop over a root that
// something else keeps filling.
constexpr int kMaxStampTries = 10'000;

// The last component of a path the way a path library sees it: empty and "."
// components are skipped, so "a/b/" and "a/b/." both end in "b". None for
// "", "/", "." and a path ending in "..". System calls stop at a NUL byte, so
// the text after one never reaches them and is not looked at either.
std::optional<std::string_view> last_component(std::string_view path) {
  if (const auto nul = path.find('\0'); nul != std::string_view::npos) path = path.substr(0, nul);
  while (!path.empty()) {
    const auto slash = path.rfind('/');
    const std::string_view part =
        slash == std::string_view::npos ? path : path.substr(slash + 1);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    return part;
  }
  return std::nullopt;
}

bool fits_icu(std::string_view text) {
  return text.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
}

// The root locale's mapping is the full default one (ß → SS, ﬀ → FF) and does
// not turn "i" into "İ" when the user's locale happens to be Turkish.
std::string full_upper(std::string_view utf8) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::timespec normalized_stamp_time(std::timespec t) {
  if (t.tv_sec < 0) return std::timespec{0, 0};
  if (t.tv_nsec < 0 || t.tv_nsec >= kNanosPerSecond) t.tv_nsec = 0;
  t.tv_nsec -= t.tv_nsec % kStampStep;
  return t;
}

std::timespec next_stamp_time(std::timespec t) {
  t.tv_nsec += kStampStep;
  if (t.tv_nsec >= kNanosPerSecond) {
    t.tv_nsec -= kNanosPerSecond;
    ++t.tv_sec;
  }
  return t;
}

std::timespec now_precise() {
  std::timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return std::timespec{0, 0};
  return now;
}

// The longest prefix of `text` of at most `limit` bytes that ends on a
// character boundary (`text` is well-formed UTF-8).
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// A fresh stamp folder inside the root held open; its name, or none.
std::optional<std::string> make_stamp_folder(int root, std::timespec now) {
  std::timespec t = normalized_stamp_time(now);
  for (int tries = 0; tries < kMaxStampTries; ++tries, t = next_stamp_time(t)) {
    std::string stamp = download_stamp(t);
    // Exclusive: an existing folder is another download's, never shared.
    if (::mkdirat(root, stamp.c_str(), 0700) == 0) return stamp;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// The folder of one temporary file, reached through the root's handle: a
// link, or a folder swapped in on the way, is never followed.
struct TempDownloadFolder {
  UniqueFd root;
  UniqueFd stamp;
  TempDownloadParts parts;
};

std::optional<TempDownloadFolder> open_temp_download_folder(const std::filesystem::path& root,
                                                            const std::filesystem::path& path) {
  auto parts = temp_download_parts(root, path);
  if (!parts) return std::nullopt;
  UniqueFd root_fd = open_download_root(root, false);
  if (!root_fd) return std::nullopt;
  UniqueFd stamp(
      ::openat(root_fd.get(), parts->stamp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!stamp) return std::nullopt;
  return TempDownloadFolder{std::move(root_fd), std::move(stamp), std::move(*parts)};
}

// A temporary file opened for reading, never through a link.
UniqueFd open_temp_download(const std::filesystem::path& root, const std::filesystem::path& path) {
  const auto folder = open_temp_download_folder(root, path);
  if (!folder) return {};
  return UniqueFd(::openat(folder->stamp.get(), folder->parts.name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool is_unsupported_mode_error(int error) {
  return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP;
}

bool on_requested(const std::filesystem::path& root, shell::DownloadRequested& event) {
  std::string name = download_name(event.destination);
  const auto folder = create_download_folder(root, now_precise());
  if (!folder) return false;
  std::string destination = (*folder / temporary_file_name(name)).string();
  // A path the system cannot take would only fail in the web view later. Its
  // length is known once the stamp is; the empty folder goes again.
  if (destination.size() >= PATH_MAX) {
    remove_temp_download(root, destination);
    return false;
  }
  event.destination = std::move(destination);
  event.display_name = std::move(name);
  return true;
}

void on_finished(const std::shared_ptr<shell::DialogService>& dialogs, const std::string& product_name,
                 const std::filesystem::path& root, const shell::DownloadFinished& event) {
  if (!event.path) return;
  if (!event.success) {
    remove_temp_download(root, *event.path);
    return;
  }
  // The dialog offers the download's whole name, also when the temporary
  // file had to be given a shorter one.
  const std::string name =
      event.display_name.empty() ? download_name(*event.path) : event.display_name;
  shell::SaveDialogRequest request{name, save_filters(name)};
  SaveState state{dialogs, product_name, root, *event.path};
  // A dialog that cannot be queued (the loop has ended) leaves the file for the
  // next start-up purge.
  dialogs->save_file(std::move(request),
                     [state = std::move(state)](std::optional<shell::ChosenLocation> chosen) {
                       save_dialog_done(state, std::move(chosen));
                     });
}

}  // namespace

std::string download_name(std::string_view suggested) {
  const auto part = last_component(suggested);
  if (!part) return std::string(kFallbackDownloadName);
  return shell::utf8_lossy(*part);
}

std::optional<std::string> file_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

std::string temporary_file_name(std::string_view name) {
  if (name.size() <= kMaxFileNameBytes) return std::string(name);
  if (const auto extension = file_extension(name); extension && extension->size() < kMaxFileNameBytes) {
    const std::size_t budget = kMaxFileNameBytes - extension->size() - 1;
    const std::string_view stem = utf8_prefix(name.substr(0, name.size() - extension->size() - 1), budget);
    if (!stem.empty()) return std::string(stem) + "." + *extension;
  }
  return std::string(utf8_prefix(name, kMaxFileNameBytes));
}

std::vector<shell::FileFilter> save_filters(std::string_view path) {
  const auto part = last_component(path);
  if (!part) return {};
  const auto extension = file_extension(*part);
  if (!extension || !fits_icu(*extension) || !shell::is_utf8(*extension)) return {};
  return {shell::FileFilter{full_upper(*extension), {*extension}}};
}

std::string download_stamp(const std::timespec& time) {
  const std::timespec t = normalized_stamp_time(time);
  if (t.tv_sec == 0) return std::to_string(t.tv_nsec);
  // seconds followed by nine digits of nanoseconds: the exact decimal of
  // seconds·10⁹ + nanoseconds without needing 128-bit arithmetic.
  std::string nanos = std::to_string(t.tv_nsec);
  return std::to_string(t.tv_sec) + std::string(9 - nanos.size(), '0') + nanos;
}

std::optional<std::filesystem::path> create_download_folder(const std::filesystem::path& root,
                                                            std::timespec now) {
  const std::filesystem::path clean = clean_root(root);
  const UniqueFd root_fd = open_download_root(clean, true);
  if (!root_fd) return std::nullopt;
  const auto stamp = make_stamp_folder(root_fd.get(), now);
  if (!stamp) return std::nullopt;
  return clean / *stamp;
}

std::optional<TempDownloadParts> temp_download_parts(const std::filesystem::path& root,
                                                     const std::filesystem::path& path) {
  const std::filesystem::path file = path.lexically_normal();
  if (file != path || !file.has_filename()) return std::nullopt;
  const std::filesystem::path folder = file.parent_path();
  if (!folder.has_filename() || folder.parent_path() != clean_root(root)) return std::nullopt;
  TempDownloadParts parts{folder.filename().string(), file.filename().string()};
  if (!is_plain_name(parts.stamp) || !is_plain_name(parts.name)) return std::nullopt;
  return parts;
}

bool copy_temp_download(const std::filesystem::path& root, const std::filesystem::path& path,
                        const std::filesystem::path& target, SetModeFn set_mode) {
  const UniqueFd source = open_temp_download(root, path);
  struct stat from {};
  if (!source || ::fstat(source.get(), &from) != 0 || !S_ISREG(from.st_mode)) return false;
  // O_NONBLOCK: a FIFO at the chosen path fails instead of waiting for a reader.
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, S_IRUSR | S_IWUSR));
  struct stat to {};
  if (!out || ::fstat(out.get(), &to) != 0 || !S_ISREG(to.st_mode)) return false;
  if (to.st_dev == from.st_dev && to.st_ino == from.st_ino) return false;
  if (::ftruncate(out.get(), 0) != 0) return false;
  std::vector<char> buffer(std::size_t{1} << 16);
  for (;;) {
    const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (!write_all(out.get(), buffer.data(), static_cast<std::size_t>(n))) return false;
  }
  // File systems without Unix permissions (vfat, exfat, many SMB mounts)
  // refuse the mode; the bytes are what was asked for, so that is no failure.
  if (set_mode(out.get(), from.st_mode & 07777) != 0 && !is_unsupported_mode_error(errno)) return false;
  return out.close();
}

void save_dialog_done(const SaveState& state, std::optional<shell::ChosenLocation> chosen) {
  if (!chosen || !chosen->path) {
    remove_temp_download(state.root, state.path);
    return;
  }
  const bool copied = copy_temp_download(state.root, state.path, *chosen->path);
  remove_temp_download(state.root, state.path);
  if (copied) return;
  // The temporary file is gone before the box shows: trying again means
  // downloading again from the page.
  state.dialogs->message_box(
      shell::MessageBoxRequest{state.product_name, std::string(kSaveFailedText),
                               shell::MessageKind::Error},
      {});
}

void remove_temp_download(const std::filesystem::path& root, const std::filesystem::path& path) {
  const auto folder = open_temp_download_folder(root, path);
  // Nothing to remove: no folder, or a link or a file in its place.
  if (!folder) return;
  // unlinkat without AT_REMOVEDIR ignores the file's own mode bits, so a
  // read-only file goes too, and refuses a directory, which is what we want.
  ::unlinkat(folder->stamp.get(), folder->parts.name.c_str(), 0);
  // Only an empty folder goes; the root is never the parent of a download.
  ::unlinkat(folder->root.get(), folder->parts.stamp.c_str(), AT_REMOVEDIR);
}

shell::DownloadHook make_download_hook(std::shared_ptr<shell::DialogService> dialogs,
                                       std::string product_name,
                                       std::optional<std::filesystem::path> root) {
  if (root) root = clean_root(*root);
  return [dialogs = std::move(dialogs), product_name = std::move(product_name),
          root = std::move(root)](shell::DownloadEvent& event) -> bool {
    if (auto* requested = std::get_if<shell::DownloadRequested>(&event)) {
      return root && on_requested(*root, *requested);
    }
    // Without a root nothing was written, so nothing can have finished.
    if (root) on_finished(dialogs, product_name, *root, std::get<shell::DownloadFinished>(event));
    return true;
  };
}

}  // namespace host
