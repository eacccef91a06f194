#pragma once
// Download events as the web view raises them, on the UI thread.
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace shell {

struct DownloadRequested {
  std::string url;          // not used by the program
  std::string destination;  // the suggested path; the hook may replace it (absolute)
};

struct DownloadFinished {
  std::string url;
  std::optional<std::string> path;  // present only for a completed download
  bool success = false;
};

using DownloadEvent = std::variant<DownloadRequested, DownloadFinished>;

// Requested: true lets the view write to event.destination, false cancels.
// Finished: the answer is not used.
using DownloadHook = std::function<bool(DownloadEvent& event)>;

}  // namespace shell
