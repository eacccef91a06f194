#pragma once
// The permission check made before every command the page invokes.
#include <optional>
#include <string>
#include <string_view>

#include "shell/config.hpp"

namespace shell {

// nullopt: allowed. Otherwise the rejection text
// "Command {name} not allowed by ACL". `page_origin` is the origin of the
// invoking document as the shell established it (e.g. "app://localhost").
std::optional<std::string> check_permission(const Config& config, std::string_view command,
                                            std::string_view window_label,
                                            std::string_view page_origin);

}  // namespace shell
