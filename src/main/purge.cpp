#include "main/purge.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "main/temp_folder.hpp"
#include "main/unique_fd.hpp"

namespace host {
namespace fs = std::filesystem;
namespace {

// O_NOFOLLOW: a link is never entered. O_NONBLOCK: a FIFO swapped in for a
// folder cannot make the open wait.
constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

struct DirClose {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// The names in a folder held open, without "." and "..", in byte order; none
// when it cannot be read.
std::optional<std::vector<std::string>> list_names(int folder) {
  UniqueFd copy(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::nullopt;
  std::unique_ptr<DIR, DirClose> dir(::fdopendir(copy.get()));
  if (!dir) return std::nullopt;
  static_cast<void>(copy.release());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::nullopt;
      break;
    }
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A folder being emptied: held open, with what it held when it was listed.
struct OpenFolder {
  UniqueFd fd;
  std::string name;  // in the folder above
  fs::path path;
  std::vector<std::string> entries;
  std::size_t next = 0;
};

// A folder of ours that others could write is closed before it is listed:
// else another user could slip in an entry, or rename one of theirs over one
// of ours between our look at it and its removal.
bool close_to_others(int fd, const struct stat& st) {
  constexpr mode_t kPrivateMode = 0700;
  if ((st.st_mode & 077) == 0) return true;
  return ::fchmod(fd, kPrivateMode) == 0;
}

std::optional<OpenFolder> enter(UniqueFd fd, std::string name, fs::path path, dev_t device, uid_t user) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_dev != device || st.st_uid != user) return std::nullopt;
  if (!close_to_others(fd.get(), st)) return std::nullopt;
  auto entries = list_names(fd.get());
  if (!entries) return std::nullopt;
  return OpenFolder{std::move(fd), std::move(name), std::move(path), std::move(*entries), 0};
}

// Empties and removes the real folder `root` (open as `root_fd`) inside
// `parent`. Iterative, so the depth of a planted tree is bounded by the open
// handles it needs, not by the stack.
bool remove_folder(int parent, UniqueFd root_fd, const std::string& root_name, const fs::path& root,
                   const EntryRemover& remove) {
  struct stat st {};
  if (::fstat(root_fd.get(), &st) != 0) return false;
  const dev_t device = st.st_dev;
  const uid_t user = ::geteuid();
  std::vector<OpenFolder> stack;
  auto first = enter(std::move(root_fd), root_name, root, device, user);
  if (!first) return false;
  stack.push_back(std::move(*first));
  while (!stack.empty()) {
    OpenFolder& top = stack.back();
    if (top.next == top.entries.size()) {
      const int above = stack.size() >= 2 ? stack[stack.size() - 2].fd.get() : parent;
      const bool removed = remove(PurgeEntry{above, top.name, true, top.path});
      stack.pop_back();
      if (!removed) return false;
      continue;
    }
    const std::string name = top.entries[top.next++];
    fs::path path = top.path / name;
    UniqueFd child(::openat(top.fd.get(), name.c_str(), kOpenFolder));
    if (!child) {
      if (errno == ENOENT) continue;  // gone already
      // Not a real folder: a file, a link or anything else goes as itself,
      // if it is ours. The folder is ours and closed, so what was looked at
      // is what is removed.
      if (errno != ENOTDIR && errno != ELOOP) return false;
      struct stat entry {};
      if (::fstatat(top.fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return false;
      }
      if (entry.st_uid != user) return false;
      if (!remove(PurgeEntry{top.fd.get(), name, false, path})) return false;
      continue;
    }
    // Another user's folder, or one on another file system (a mount), is not
    // ours to empty.
    auto folder = enter(std::move(child), name, std::move(path), device, user);
    if (!folder) return false;
    stack.push_back(std::move(*folder));
  }
  return true;
}

}  // namespace

bool remove_entry(const PurgeEntry& entry) {
  const int flags = entry.is_folder ? AT_REMOVEDIR : 0;
  return ::unlinkat(entry.folder_fd, entry.name.c_str(), flags) == 0 || errno == ENOENT;
}

bool purge_tree(const fs::path& root, const EntryRemover& remove) {
  const fs::path normal = clean_root(root);
  const std::string name = normal.filename().string();
  if (!normal.is_absolute() || !is_plain_name(name)) return false;
  const UniqueFd parent = open_safe_folder(normal.parent_path(), false);
  if (!parent) {
    // Nothing was touched; report whether there is anything at all.
    std::error_code ec;
    return fs::symlink_status(normal, ec).type() == fs::file_type::not_found;
  }
  struct stat st {};
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  // A link or folder of another user where the root belongs stays as it is.
  if (st.st_uid != ::geteuid()) return false;
  if (S_ISLNK(st.st_mode)) return remove(PurgeEntry{parent.get(), name, false, normal});
  if (!S_ISDIR(st.st_mode)) return false;
  UniqueFd fd(::openat(parent.get(), name.c_str(), kOpenFolder));
  if (!fd) return false;
  return remove_folder(parent.get(), std::move(fd), name, normal, remove);
}

void purge_temp_downloads() {
  if (const auto root = temp_download_root()) static_cast<void>(purge_tree(*root));
  for (const fs::path& earlier : earlier_download_roots()) static_cast<void>(purge_tree(earlier));
}

}  // namespace host
