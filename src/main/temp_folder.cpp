/*
 * Finds the per-user folder for temporary downloads and opens folders so that no other user can
 * redirect the walk to them. temp_download_root prefers a runtime folder that is ours with mode
 * 0700, and otherwise a cache folder named by XDG_CACHE_HOME, HOME or the passwd entry that no one
 * else may write; earlier_download_roots names the older places in the system temporary folder.
 * open_safe_folder walks an absolute path from "/" one name at a time, checking each folder before
 * it enters the next, and open_download_root builds on it to open or create the root itself. The
 * FolderFacts tests and the *_in helpers take everything they judge as arguments.
 */
#include "main/temp_folder.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace host {
namespace fs = std::filesystem;
namespace {

constexpr mode_t kPrivateMode = 0700;
constexpr mode_t kPermissionBits = 0777;

// The facts come from a handle already open, not from a path, so what is judged is exactly what
// was opened.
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
    // EEXIST means another process made the name after the first open failed; the second open then
    // takes whatever is there, and the caller's checks judge it.
    if (::mkdirat(folder, name.c_str(), kPrivateMode) != 0 && errno != EEXIST) return {};
    fd.reset(::openat(folder, name.c_str(), kFlags));
  }
  return fd;
}

std::optional<std::string_view> optional_view(const char* text) {
  return text != nullptr ? std::optional<std::string_view>(text) : std::nullopt;
}

// The home folder of the user's passwd entry; none without an entry.
std::optional<std::string> passwd_home_of(uid_t user) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may give -1 or 0 for "no limit"; 16384 bytes is then the starting size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found);
    // ERANGE doubles the buffer, 16384 to 32768 and so on, up to 1 MiB; an ERANGE at that size
    // falls through and returns none.
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || entry.pw_dir == nullptr) return std::nullopt;
    return std::string(entry.pw_dir);
  }
}

}  // namespace

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

fs::path clean_root(const fs::path& root) {
  std::error_code ec;
  fs::path clean = fs::absolute(root, ec);
  if (ec) clean = root;
  // Normalising "/a/b/" gives "/a/b/" with an empty filename; the parent_path step turns it into
  // "/a/b", while "/" has no relative path and stays "/".
  clean = clean.lexically_normal();
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
  return clean;
}

FolderFacts FolderFacts::of(const struct stat& st) {
  // The mode keeps the set-id and sticky bits (07777), which is_safe_ancestor needs to see
  // S_ISVTX.
  return FolderFacts{S_ISDIR(st.st_mode), st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
}

bool is_private_folder(const FolderFacts& folder, uid_t user) {
  // Only the 0777 bits are compared, so 0700 passes with or without a sticky bit, while 0750 or
  // 0600 fails.
  return folder.directory && folder.owner == user && (folder.mode & kPermissionBits) == kPrivateMode;
}

bool is_safe_ancestor(const FolderFacts& folder, uid_t user) {
  if (!folder.directory) return false;
  // The owner must be the super-user (uid 0) or the user; a folder of any other user is refused.
  if (folder.owner != 0 && folder.owner != user) return false;
  const bool others_may_write = (folder.mode & (S_IWGRP | S_IWOTH)) != 0;
  // A folder others may write passes only with the sticky bit, so a root-owned 1777 folder passes
  // and a 0777 one does not.
  return !others_may_write || (folder.mode & S_ISVTX) != 0;
}

bool is_unshared_folder(const FolderFacts& folder, uid_t user) {
  // Group and others may read but not write: 0755 of ours passes, 0775 fails.
  return folder.directory && folder.owner == user && (folder.mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string shared_root_name(uid_t user) {
  // For uid 1000 this gives "tessel-works-dl-1000".
  return std::string(kTempDownloadFolderName) + "-" + std::to_string(user);
}

std::optional<fs::path> download_root_in(const std::optional<fs::path>& private_runtime,
                                         const std::optional<fs::path>& cache) {
  const std::string name(kTempDownloadFolderName);
  if (private_runtime) return *private_runtime / name;
  if (cache) return *cache / name;
  return std::nullopt;
}

std::vector<fs::path> earlier_roots_in(const fs::path& temp_folder, uid_t user) {
  // The per-uid name comes first, then the bare name.
  return {temp_folder / shared_root_name(user), temp_folder / std::string(kTempDownloadFolderName)};
}

std::optional<fs::path> cache_folder_in(std::optional<std::string_view> xdg_cache_home,
                                        std::optional<std::string_view> home,
                                        std::optional<std::string_view> passwd_home) {
  const auto absolute = [](const std::optional<std::string_view>& v) {
    return v && !v->empty() && v->front() == '/';
  };
  // A value counts only when it starts with '/'; an empty or relative one falls through to the
  // next source.
  if (absolute(xdg_cache_home)) return fs::path(*xdg_cache_home);
  if (absolute(home)) return fs::path(*home) / ".cache";
  if (absolute(passwd_home)) return fs::path(*passwd_home) / ".cache";
  return std::nullopt;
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
  // realpath resolves any links once, so the walk below can refuse every link and still reach the
  // folder.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(env, nullptr), &std::free);
  if (!real) return std::nullopt;
  const UniqueFd fd = open_safe_folder(real.get(), false);
  if (!fd) return std::nullopt;
  const auto facts = facts_of(fd.get());
  if (!facts || !is_private_folder(*facts, ::geteuid())) return std::nullopt;
  return fs::path(real.get());
}

std::optional<fs::path> private_cache_folder() {
  std::optional<std::string> passwd_home;
  const char* home = std::getenv("HOME");
  // The passwd entry is looked up only when HOME cannot be used.
  if (home == nullptr || home[0] != '/') passwd_home = passwd_home_of(::geteuid());
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const auto named = cache_folder_in(optional_view(xdg), optional_view(home),
                                     passwd_home ? std::optional<std::string_view>(*passwd_home)
                                                 : std::nullopt);
  if (!named) return std::nullopt;
  std::error_code ec;
  // Links are resolved once, here: the walk to the root never follows one.
  // What is still missing is made below, so it is ours.
  fs::path folder = fs::weakly_canonical(*named, ec);
  if (ec) return std::nullopt;
  const UniqueFd fd = open_safe_folder(folder, true);
  if (!fd) return std::nullopt;
  const auto facts = facts_of(fd.get());
  // Beyond the walk's checks, the cache folder itself must be ours and unwritable by group and
  // others.
  if (!facts || !is_unshared_folder(*facts, ::geteuid())) return std::nullopt;
  return folder;
}

std::optional<fs::path> temp_download_root() {
  if (auto runtime = private_runtime_folder()) return download_root_in(runtime, std::nullopt);
  return download_root_in(std::nullopt, private_cache_folder());
}

std::vector<fs::path> earlier_download_roots() {
  fs::path temp = system_temp_folder();
  std::error_code ec;
  // When either call fails, the path from system_temp_folder is used as it stands.
  if (fs::path real = fs::weakly_canonical(fs::absolute(temp, ec), ec); !ec) temp = std::move(real);
  return earlier_roots_in(temp, ::geteuid());
}

UniqueFd open_safe_folder(const fs::path& path, bool create) {
  const fs::path normal = path.lexically_normal();
  if (!normal.is_absolute()) return {};
  const uid_t user = ::geteuid();
  UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return {};
  // Every folder, the last one included, is checked before the loop ends; a failed open leaves the
  // handle empty, which stops the loop and is returned as failure.
  for (auto it = std::next(normal.begin()); folder; ++it) {
    const auto facts = facts_of(folder.get());
    if (!facts || !is_safe_ancestor(*facts, user)) return {};
    if (it == normal.end()) break;
    const std::string name = it->string();
    if (name.empty()) continue;  // the trailing "/" of "a/b/"
    // "." and ".." are never walked, so the checked chain is the real chain of parents.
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
  const auto parent_facts = facts_of(parent.get());
  // The root's parent must be ours and closed to writes by others, so no one else can swap the
  // root's name.
  if (!parent_facts || !is_unshared_folder(*parent_facts, ::geteuid())) return {};
  // Unlike the O_PATH handles of the walk, this one is opened for reading.
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(parent.get(), name.c_str(), kFlags));
  bool created = false;
  if (!fd && errno == ENOENT && create) {
    created = ::mkdirat(parent.get(), name.c_str(), kPrivateMode) == 0;
    // EEXIST means the name appeared after our open; the reopen and the private check below judge
    // whatever it is.
    if (!created && errno != EEXIST) return {};
    fd.reset(::openat(parent.get(), name.c_str(), kFlags));
  }
  if (!fd) return {};
  // Our own new folder: a umask must not take a bit of 0700 away from it.
  if (created) static_cast<void>(::fchmod(fd.get(), kPrivateMode));
  const auto facts = facts_of(fd.get());
  // A root that already existed must be ours with mode 0700; a 0750 one is refused, not changed.
  if (!facts || !is_private_folder(*facts, ::geteuid())) return {};
  return fd;
}

}  // namespace host
