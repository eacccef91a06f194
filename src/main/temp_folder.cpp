#include "main/temp_folder.hpp"

#include <cstdlib>
#include <string>

namespace host {

std::filesystem::path system_temp_folder() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = (env != nullptr && *env != '\0') ? env : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::filesystem::path temp_download_root() {
  return system_temp_folder() / std::string(kTempDownloadFolderName);
}

}  // namespace host
