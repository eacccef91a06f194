#pragma once
// Start-up clean-up of the temporary download root: whatever an earlier run
// left there is disposable, since no download of this process exists yet.
//
// Everything below the root is reached through folders held open, one name at
// a time and never through a link, so nothing that is renamed or swapped for a
// link while the purge runs can lead it out of the tree it opened. Only what is
// this user's own is removed or entered: a root in the shared temporary folder
// may have been planted by another user, who must not get it emptied for them
// (or have their files deleted by a purge that runs as the super-user).
#include <filesystem>
#include <functional>
#include <string>

namespace host {

// One removal: `name` inside the folder held open as `folder_fd`, a folder
// itself (already emptied) when `is_folder`. `path` only names it for
// reading; nothing is done through it.
struct PurgeEntry {
  int folder_fd;
  const std::string& name;
  bool is_folder;
  const std::filesystem::path& path;
};

// Removes one entry; false when it could not. An entry already gone counts as
// removed.
using EntryRemover = std::function<bool(const PurgeEntry&)>;

bool remove_entry(const PurgeEntry& entry);

// Removes `root` and everything below it, depth first and in name order,
// stopping at the first entry that cannot be removed; what was removed before
// stays removed. Every entry must be this user's own (effective uid): an entry
// of another owner, `root` itself included, is neither entered nor removed and
// counts as one that cannot be removed. A folder of ours that others could write is
// closed (mode 0700) before it is listed, so that nobody can slip an entry in
// while it is emptied. A link is removed itself, never followed; a folder on
// another file system is not entered. A root that is missing or names a file
// is left alone, and so is one whose parent folders other users could change
// (see open_safe_folder). Returns whether the whole tree is gone (start-up
// ignores it: every failure here is silent).
bool purge_tree(const std::filesystem::path& root, const EntryRemover& remove = remove_entry);

// purge_tree of temp_download_root() when there is one, then of each of
// earlier_download_roots(); outcomes discarded.
void purge_temp_downloads();

}  // namespace host
