#pragma once
// The product's fixed names, written once. The configuration, the save dialog,
// its error box and the temporary download root all take them from here.
#include <string_view>

namespace host {

inline constexpr std::string_view kProductName = "Quorvel PCB";
inline constexpr std::string_view kVersion = "0.1.1";
inline constexpr std::string_view kIdentifier = "com.quorvel.tesselworks";
inline constexpr std::string_view kCompany = "Quorvel";
inline constexpr std::string_view kProgramName = "tessel-works";
inline constexpr std::string_view kDescription = "테셀 (설치판) — Quorvel";

// The temporary download root's name: in the runtime or cache folder as it
// is, in the shared temporary folder (where earlier versions kept it) also
// with "-<uid>" after it.
inline constexpr std::string_view kTempDownloadFolderName = "tessel-works-dl";

// The program's one command and its one window.
inline constexpr std::string_view kPourFillCommand = "pour_fill";
inline constexpr std::string_view kMainWindowLabel = "main";

}  // namespace host
