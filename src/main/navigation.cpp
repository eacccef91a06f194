#include "main/navigation.hpp"

#include "shell/origins.hpp"

namespace host {
namespace {

// The host of a hierarchical address ("scheme://[userinfo@]host[:port]/..."),
// or an empty view when the address has no authority.
std::string_view authority_host(std::string_view rest) {
  if (rest.substr(0, 2) != "//") return {};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  // Userinfo ends at the last '@': "http://app.localhost@evil.com/" is evil.com.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

bool on_navigation(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 1);
  if (scheme == shell::kAppScheme) return true;
  if (scheme == "about" || scheme == "blob" || scheme == "data") return true;
  if (scheme == "http" || scheme == "https") {
    std::string_view host = authority_host(rest);
    return !host.empty() && host == shell::kAppHttpHost;
  }
  return false;
}

bool on_new_window(std::string_view /*url*/) { return false; }

}  // namespace host
