#include "main/purge.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "main/temp_folder.hpp"

namespace host {
namespace fs = std::filesystem;
namespace {

bool is_real_folder(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// Empties and removes a real folder; false at the first failure.
bool remove_folder(const fs::path& folder, const EntryRemover& remove) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return false;
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    bool ok = is_real_folder(entry) ? remove_folder(entry, remove) : remove(entry);
    if (!ok) return false;
  }
  return remove(folder);
}

}  // namespace

bool remove_entry(const fs::path& entry) {
  std::error_code ec;
  return fs::remove(entry, ec) && !ec;
}

bool purge_tree(const fs::path& root, const EntryRemover& remove) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(root, ec);
  if (status.type() == fs::file_type::not_found) return true;
  if (ec) return false;
  if (status.type() == fs::file_type::symlink) return remove(root);
  if (status.type() != fs::file_type::directory) return false;
  return remove_folder(root, remove);
}

void purge_temp_downloads() { static_cast<void>(purge_tree(temp_download_root())); }

}  // namespace host
