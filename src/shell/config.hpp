#pragma once
// The configuration a program hands our shell: identity, security policy,
// page permissions, the embedded files and the scripts put into every page.
// The shell reads it; the product fills it (app_context).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The embedded front-end as the shell's file provider.
class AssetProvider {
 public:
  struct Stored {
    std::string_view path;
    std::span<const std::uint8_t> compressed;
  };
  virtual ~AssetProvider() = default;
  virtual void setup() const {}
  // Exact lookup; nullopt when absent or when the block does not decompress.
  virtual std::optional<std::string> file_bytes(std::string_view path) const = 0;
  virtual std::vector<Stored> listing() const = 0;
  // Policy hash sources for an HTML page: the global list, then the page's own.
  virtual std::vector<std::string> script_hashes(std::string_view page_path) const = 0;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
  std::string build;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;              // build time only
  std::optional<std::string> dev_url;     // none
  std::vector<std::string> windows;       // none: the set-up hook makes them
  std::map<std::string, std::string> service_settings;  // none
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string program_name;
};

struct SecuritySettings {
  std::string csp;                         // the policy text, directives joined by "; "
  std::optional<std::string> dev_csp;      // none
  bool freeze_prototype = false;
  bool csp_modification_allowed = true;    // the shell adds script hashes to script-src
  bool asset_protocol = false;
  std::vector<std::string> asset_scope;    // empty
  bool isolation = false;                  // no sandboxed frame between page and host
  std::vector<std::string> inline_capabilities;  // none: resolved at build time
  std::vector<std::pair<std::string, std::string>> extra_headers;  // none
  bool global_shell_object = true;         // window.__shell
};

// One resolved grant: `command` may be invoked by a window whose label matches
// `window_pattern` (no wildcards: exact) from a page of the application's own
// origin only.
struct PermissionGrant {
  std::string command;      // "pour_fill", or "<service>|<command>" for the shell's
  std::string window_pattern;
  bool app_origin_only = true;
  std::string granted_by;   // the permission that grants it, e.g. "allow-pour-fill"
};

struct PermissionDef {
  std::string id;
  std::string description;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct Manifest {
  std::string name;
  std::vector<PermissionDef> permissions;
  std::vector<std::string> default_set;
};

struct PackagingSettings {
  std::vector<std::string> icons;
  std::string licence_file;
  std::string webview_install_mode;
};

struct Config {
  Identity identity;
  PackageInfo package;
  SecuritySettings security;
  std::vector<PermissionGrant> page_permissions;
  Manifest own_manifest;
  std::vector<Manifest> shell_manifests;
  std::shared_ptr<const AssetProvider> files;
  std::vector<std::string> init_scripts;  // put into every page before its own scripts
  PackagingSettings packaging;
  std::vector<std::uint8_t> default_icon_png;  // 256 x 256
};

}  // namespace shell
