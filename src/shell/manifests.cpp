/*
 * Builds the shell's built-in permission manifests as plain data. For each command named
 * "<service>|<cmd>", the helper service makes one allow permission and one deny permission.
 * builtin_manifests puts the core services first, then a "core" manifest whose default set names
 * each of their defaults, then the dialog and opener services.
 */
#include "shell/manifests.hpp"

#include <string>
#include <string_view>

#include "shell/command_names.hpp"

namespace shell {

namespace {

// "allow-<cmd>" and "deny-<cmd>" for each command "<service>|<cmd>".
Manifest service(std::string name, std::vector<std::string_view> commands,
                 std::vector<std::string> default_set = {}) {
  Manifest m;
  m.name = std::move(name);
  for (std::string_view full : commands) {
    // A name without '|' makes find return npos, and npos+1 wraps to 0, so the whole name is used;
    // "dialog|message" gives "message".
    const std::string cmd(full.substr(full.find('|') + 1));
    m.permissions.push_back({"allow-" + cmd, "Allows the " + cmd + " command", {std::string(full)}, {}});
    m.permissions.push_back({"deny-" + cmd, "Denies the " + cmd + " command", {}, {std::string(full)}});
  }
  m.default_set = std::move(default_set);
  return m;
}

}  // namespace

std::vector<Manifest> builtin_manifests() {
  std::vector<Manifest> out;
  // Services of the shell that offer the page no command at all.
  for (const char* name : {"core:app", "core:image", "core:menu", "core:path", "core:resources",
                           "core:tray", "core:webview", "core:window"}) {
    // These manifests have no permissions and an empty default set.
    out.push_back(service(name, {}));
  }
  out.push_back(service("core:event", {kEventListen, kEventUnlisten, kEventEmit},
                        {"allow-listen", "allow-unlisten"}));
  Manifest core;
  core.name = "core";
  // Only manifests pushed so far are gathered (the eight empty ones and core:event), so dialog and
  // opener are left out of core's defaults.
  for (const Manifest& m : out) core.default_set.push_back(m.name + ":default");
  out.push_back(std::move(core));
  out.push_back(service("dialog", {kDialogMessage, kDialogSave}));
  out.push_back(service("opener", {kOpenerOpen}));
  return out;
}

}  // namespace shell
