#pragma once
// Where the temporary download root lives and how it is reached. Only this
// user may enter the root: another local user who could would read a download
// while its save dialog is open, or swap a folder for a link so that our
// clean-up deletes elsewhere. Every folder on the way to it is checked too,
// because the web view is handed a path, not a handle. And no other user may
// make the root first: a predictable name in a folder that others can write
// (the shared temporary folder) lets any of them plant a folder there and so
// refuse our downloads for good, so the root's own folder is never one that
// others can write.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/product.hpp"
#include "main/unique_fd.hpp"

namespace host {

// One name inside a folder: not empty, not "." or "..", without a "/".
bool is_plain_name(std::string_view name);

// `root` made absolute (left as it is when the current folder cannot be
// read), without "." or ".." parts or a trailing "/", so that paths built on
// it and paths reported back compare as text and its last part is its name.
std::filesystem::path clean_root(const std::filesystem::path& root);

// What decides whether a folder can be trusted, as lstat/fstat report it.
struct FolderFacts {
  bool directory = false;  // a real directory; a link to one is not
  uid_t owner = 0;
  mode_t mode = 0;  // permission bits, sticky bit included

  static FolderFacts of(const struct stat& st);
};

// Nobody but `user` can enter, list or change it: a real directory of
// `user` with mode 0700.
bool is_private_folder(const FolderFacts& folder, uid_t user);

// A folder on the way to the root in which nobody but `user` and the
// super-user can rename or replace entries: owned by one of the two, and
// writable by group or others only when sticky (as /tmp is: there only an
// entry's owner may rename or remove it).
bool is_safe_ancestor(const FolderFacts& folder, uid_t user);

// The folder the root is made in: one of `user` that nobody else can write,
// sticky or not, so that no other user can make or replace the root there.
bool is_unshared_folder(const FolderFacts& folder, uid_t user);

// The name earlier versions gave the root in the shared temporary folder,
// "tessel-works-dl-<uid>".
std::string shared_root_name(uid_t user);

// <runtime folder>/tessel-works-dl when the user has a private runtime
// folder, else <cache folder>/tessel-works-dl; none without either.
std::optional<std::filesystem::path> download_root_in(
    const std::optional<std::filesystem::path>& private_runtime,
    const std::optional<std::filesystem::path>& cache);

// The roots earlier versions used in the shared temporary folder:
// <temporary folder>/tessel-works-dl-<uid>, then <temporary folder>/tessel-works-dl.
std::vector<std::filesystem::path> earlier_roots_in(const std::filesystem::path& temp_folder,
                                                    uid_t user);

// The user's cache folder as GLib names it: $XDG_CACHE_HOME when absolute,
// else <home>/.cache, home being $HOME when absolute, else the home of the
// user's passwd entry. A value that is not absolute counts as unset; none
// when no home is left.
std::optional<std::filesystem::path> cache_folder_in(std::optional<std::string_view> xdg_cache_home,
                                                     std::optional<std::string_view> home,
                                                     std::optional<std::string_view> passwd_home);

// The system's temporary folder as GLib reports it: $TMPDIR when set and not
// empty, else /tmp, without a trailing slash.
std::filesystem::path system_temp_folder();

// $XDG_RUNTIME_DIR, links resolved, when it is absolute, private to this user
// and reached through safe folders only; none otherwise.
std::optional<std::filesystem::path> private_runtime_folder();

// The cache folder of cache_folder_in (from the environment and the passwd
// entry), links resolved, created (mode 0700) with its missing parents as
// GLib does when it stands in for the runtime folder, reached through safe
// folders only and unshared (see is_unshared_folder); none otherwise.
std::optional<std::filesystem::path> private_cache_folder();

// download_root_in(private_runtime_folder(), private_cache_folder()): one
// subfolder per download, disposable whenever no download of this process is
// in progress. None when neither folder can be used: downloads are refused.
std::optional<std::filesystem::path> temp_download_root();

// earlier_roots_in(the system temporary folder with its links resolved, this
// user): cleared at start when they are this user's own, never used.
std::vector<std::filesystem::path> earlier_download_roots();

// Opens the folder at the absolute `path` by walking from "/" one name at a
// time without following links; every folder on the way, `path` included,
// must be a safe ancestor. With `create`, missing folders are made (mode
// 0700). An empty handle on any failure. The handle is for *at calls only.
UniqueFd open_safe_folder(const std::filesystem::path& path, bool create);

// Opens the download root for reading and *at calls: its parent through
// open_safe_folder and unshared (see is_unshared_folder), the root itself a
// private folder of this user, created (mode 0700) when missing and `create`.
// Anything else standing there (a link, a file, a folder of another owner or
// mode) gives an empty handle and is neither followed nor changed.
UniqueFd open_download_root(const std::filesystem::path& root, bool create);

}  // namespace host
