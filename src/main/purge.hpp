#pragma once
// Start-up clean-up of the temporary download root: whatever an earlier run
// left there is disposable, since no download of this process exists yet.
#include <filesystem>
#include <functional>

namespace host {

// Removes one entry that is not a real folder (a file or a link, never
// followed) or a folder already emptied. false when it could not.
using EntryRemover = std::function<bool(const std::filesystem::path&)>;

bool remove_entry(const std::filesystem::path& entry);

// Removes `root` and everything below it, depth first and in name order,
// stopping at the first entry that cannot be removed; what was removed before
// stays removed. A link is removed itself. A root that is missing or names a
// file is left alone. Returns whether the whole tree is gone (start-up
// ignores it: every failure here is silent).
bool purge_tree(const std::filesystem::path& root, const EntryRemover& remove = remove_entry);

// purge_tree(temp_download_root()), outcome discarded.
void purge_temp_downloads();

}  // namespace host
