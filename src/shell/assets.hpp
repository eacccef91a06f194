#pragma once
// Answering a request of the web view for an address of the application's
// own origin, from the embedded files. Pure: no toolkit, no disk.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/config.hpp"

namespace shell {

struct AssetResponse {
  int status = 200;
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
};

// `uri` is the full requested address (query and fragment included);
// `window_origin` the requesting window's origin, echoed in
// Access-Control-Allow-Origin.
AssetResponse answer_asset_request(const Config& config, std::string_view uri,
                                   std::string_view window_origin);

}  // namespace shell
