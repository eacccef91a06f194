#pragma once
// Download events as the web view raises them, on the UI thread.
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace shell {

struct DownloadRequested {
  std::string url;             // not used by the program
  std::string destination;     // the suggested path; the hook may replace it (absolute)
  std::string display_name{};  // set by the hook: what the download is called to the user
};

struct DownloadFinished {
  std::string url;
  // Where the view wrote the download (the destination of the requested
  // event), for a completed or failed one alike, so the hook can clean up.
  std::optional<std::string> path;
  bool success = false;
  std::string display_name{};  // as the hook set it in the requested event
};

using DownloadEvent = std::variant<DownloadRequested, DownloadFinished>;

// Requested: true lets the view write to event.destination, false cancels.
// Finished: the answer is not used.
using DownloadHook = std::function<bool(DownloadEvent& event)>;

}  // namespace shell
