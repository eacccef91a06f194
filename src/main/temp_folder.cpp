#include "main/temp_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

namespace host {
namespace fs = std::filesystem;
namespace {

constexpr mode_t kPrivateMode = 0700;
constexpr mode_t kPermissionBits = 0777;

std::optional<FolderFacts> facts_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FolderFacts::of(st);
}

// The name inside its folder, or `create`d when missing. O_PATH needs no read
// permission on the folder, so a system folder of mode 0711 can be passed.
UniqueFd open_or_make(int folder, const std::string& name, bool create) {
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(folder, name.c_str(), kFlags));
  if (!fd && errno == ENOENT && create) {
    if (::mkdirat(folder, name.c_str(), kPrivateMode) != 0 && errno != EEXIST) return {};
    fd.reset(::openat(folder, name.c_str(), kFlags));
  }
  return fd;
}

}  // namespace

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

fs::path clean_root(const fs::path& root) {
  std::error_code ec;
  fs::path clean = fs::absolute(root, ec);
  if (ec) clean = root;
  clean = clean.lexically_normal();
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
  return clean;
}

FolderFacts FolderFacts::of(const struct stat& st) {
  return FolderFacts{S_ISDIR(st.st_mode), st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
}

bool is_private_folder(const FolderFacts& folder, uid_t user) {
  return folder.directory && folder.owner == user && (folder.mode & kPermissionBits) == kPrivateMode;
}

bool is_safe_ancestor(const FolderFacts& folder, uid_t user) {
  if (!folder.directory) return false;
  if (folder.owner != 0 && folder.owner != user) return false;
  const bool others_may_write = (folder.mode & (S_IWGRP | S_IWOTH)) != 0;
  return !others_may_write || (folder.mode & S_ISVTX) != 0;
}

std::string shared_root_name(uid_t user) {
  return std::string(kTempDownloadFolderName) + "-" + std::to_string(user);
}

fs::path download_root_in(const std::optional<fs::path>& private_runtime, const fs::path& temp_folder,
                          uid_t user) {
  if (private_runtime) return *private_runtime / std::string(kTempDownloadFolderName);
  return temp_folder / shared_root_name(user);
}

fs::path system_temp_folder() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = (env != nullptr && *env != '\0') ? env : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::optional<fs::path> private_runtime_folder() {
  const char* env = std::getenv("XDG_RUNTIME_DIR");
  if (env == nullptr || env[0] != '/') return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(env, nullptr), &std::free);
  if (!real) return std::nullopt;
  const UniqueFd fd = open_safe_folder(real.get(), false);
  if (!fd) return std::nullopt;
  const auto facts = facts_of(fd.get());
  if (!facts || !is_private_folder(*facts, ::geteuid())) return std::nullopt;
  return fs::path(real.get());
}

fs::path temp_download_root() {
  fs::path temp = system_temp_folder();
  std::error_code ec;
  // Links are resolved once, here: the walk to the root never follows one.
  if (fs::path real = fs::weakly_canonical(fs::absolute(temp, ec), ec); !ec) temp = std::move(real);
  return download_root_in(private_runtime_folder(), temp, ::geteuid());
}

UniqueFd open_safe_folder(const fs::path& path, bool create) {
  const fs::path normal = path.lexically_normal();
  if (!normal.is_absolute()) return {};
  const uid_t user = ::geteuid();
  UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return {};
  for (auto it = std::next(normal.begin()); folder; ++it) {
    const auto facts = facts_of(folder.get());
    if (!facts || !is_safe_ancestor(*facts, user)) return {};
    if (it == normal.end()) break;
    const std::string name = it->string();
    if (name.empty()) continue;  // the trailing "/" of "a/b/"
    if (!is_plain_name(name)) return {};
    folder = open_or_make(folder.get(), name, create);
  }
  return folder;
}

UniqueFd open_download_root(const fs::path& root, bool create) {
  const fs::path normal = root.lexically_normal();
  const std::string name = normal.filename().string();
  if (!is_plain_name(name)) return {};
  const UniqueFd parent = open_safe_folder(normal.parent_path(), create);
  if (!parent) return {};
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(parent.get(), name.c_str(), kFlags));
  bool created = false;
  if (!fd && errno == ENOENT && create) {
    created = ::mkdirat(parent.get(), name.c_str(), kPrivateMode) == 0;
    if (!created && errno != EEXIST) return {};
    fd.reset(::openat(parent.get(), name.c_str(), kFlags));
  }
  if (!fd) return {};
  // Our own new folder: a umask must not take a bit of 0700 away from it.
  if (created) static_cast<void>(::fchmod(fd.get(), kPrivateMode));
  const auto facts = facts_of(fd.get());
  if (!facts || !is_private_folder(*facts, ::geteuid())) return {};
  return fd;
}

}  // namespace host
