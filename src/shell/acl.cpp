/*
 * Decides whether a page may invoke a command: any grant whose command and window label match
 * exactly, and whose origin rule the page meets, allows it. With no such grant, the refusal text
 * is returned.
 */
#include "shell/acl.hpp"

#include "shell/origins.hpp"

namespace shell {

std::optional<std::string> check_permission(const Config& config, std::string_view command,
                                            std::string_view window_label,
                                            std::string_view page_origin) {
  for (const PermissionGrant& grant : config.page_permissions) {
    if (grant.command != command) continue;
    // Patterns carry no wildcards: the label must be the pattern itself.
    if (grant.window_pattern != window_label) continue;
    // A grant limited to the app's origin is only skipped here, so a later matching grant without
    // that limit can still allow a page of another origin.
    if (grant.app_origin_only && page_origin != kAppOrigin) continue;
    return std::nullopt;
  }
  std::string refusal = "Command ";
  refusal += command;
  refusal += " not allowed by ACL";
  return refusal;
}

}  // namespace shell
