#pragma once
#include <filesystem>
#include <string_view>

namespace host {

inline constexpr std::string_view kTempDownloadFolderName = "tessel-works-dl";

// The system's temporary folder as GLib reports it: $TMPDIR when set and not
// empty, else /tmp, without a trailing slash.
std::filesystem::path system_temp_folder();

// <system temporary folder>/tessel-works-dl: one subfolder per download,
// disposable whenever no download of this process is in progress.
std::filesystem::path temp_download_root();

}  // namespace host
