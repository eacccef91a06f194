#pragma once
// The permission manifests of our shell's own services. They are data the
// configuration carries; what the page may call is the resolved grant list
// (Config::page_permissions), and nothing in these default sets widens it.
#include <vector>

#include "shell/config.hpp"

namespace shell {

// In a fixed order: the core services, "core" (which gathers their default
// sets), then the native-dialog and link-opening services.
std::vector<Manifest> builtin_manifests();

}  // namespace shell
