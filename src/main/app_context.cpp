/*
 * Assembles the shell configuration from build-time constants in one pass: identity, package
 * record, security policy, page grants, manifests, front-end files, page scripts, packaging and
 * icon. parse_semver and content_security_policy feed it and are also exposed. Text that must
 * convert but does not ends the program through build_defect instead of returning an error, so
 * app_context has no failure path for its callers.
 */
#include "main/app_context.hpp"

#include <memory>

#include "main/product.hpp"
#include "shell/command_names.hpp"
#include "shell/fatal.hpp"
#include "shell/manifests.hpp"
#include "shell/origins.hpp"
#include "shell/page_scripts.hpp"

namespace host {

namespace {


// A constant that does not convert is a defect of the build.
[[noreturn]] void build_defect(std::string_view what) { shell::fatal(what); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII letters, digits and hyphen.
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Rejects empty text and leading zeros ("07"), but accepts "0". v > (UINT64_MAX − d) / 10 is true
// exactly when v·10 + d would exceed UINT64_MAX, so "18446744073709551616" is rejected rather than
// wrapping.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Dot-separated identifiers, none empty; pre-release numbers without
// leading zeros.
bool valid_identifiers(std::string_view s, bool pre_release) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    // When no dot remains, substr with npos takes the rest of the text.
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      if (!is_ident_char(c)) return false;
      numeric = numeric && is_digit(c);
    }
    // The leading-zero rule applies only to all-digit pre-release identifiers: "-alpha.01" is
    // rejected, while "+build.01" is accepted.
    if (pre_release && numeric && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// A window pattern names labels; ours has no wildcard, so the pattern must
// be a plain label.
std::string window_pattern(std::string_view label) {
  // Rejects empty labels and any glob character, so the pattern can match only the label itself.
  if (label.empty() || label.find_first_of("*?[]{}\\") != std::string_view::npos) {
    build_defect("window pattern is not a plain label");
  }
  return std::string(label);
}

shell::PermissionGrant grant(std::string_view command, std::string_view by) {
  return shell::PermissionGrant{std::string(command), window_pattern(kMainWindowLabel), true, std::string(by)};
}

}  // namespace

std::optional<shell::SemVer> parse_semver(std::string_view text) {
  shell::SemVer v;
  std::string_view core = text;
  // Build metadata is cut off at the first '+' before the pre-release is split, so a hyphen inside
  // it ("1.0.0+a-b") is not taken for a pre-release. The pre-release then begins at the first '-',
  // so "1.0.0-rc-1" gives "rc-1".
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    core = core.substr(0, plus);
  }
  if (const std::size_t minus = core.find('-'); minus != std::string_view::npos) {
    v.pre = std::string(core.substr(minus + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    core = core.substr(0, minus);
  }
  const std::size_t d1 = core.find('.');
  const std::size_t d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  const auto major = parse_number(core.substr(0, d1));
  const auto minor = parse_number(core.substr(d1 + 1, d2 - d1 - 1));
  const auto patch = parse_number(core.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string content_security_policy() {
  // The empty entry reserves connect-src's place in the order. The loop fills it in because part
  // of its text comes from shell::kIpcOrigin.
  const std::string_view directives[] = {
      "default-src 'none'",
      "script-src 'self' 'wasm-unsafe-eval'",
      "style-src 'self'",
      "img-src 'self' data: blob:",
      "font-src 'self'",
      "",  // connect-src, below
      "worker-src 'self' blob:",
      "manifest-src 'self'",
      "object-src 'none'",
      "base-uri 'none'",
      "form-action 'none'",
      "frame-src 'none'",
  };
  std::string out;
  for (std::string_view d : directives) {
    if (!out.empty()) out += "; ";
    if (d.empty()) {
      // The page reaches the host through our shell's channel and nowhere else.
      out += "connect-src 'self' ipc: ";
      out += shell::kIpcOrigin;
    } else {
      out += d;
    }
  }
  return out;
}

shell::Config app_context(FrontEndFiles files) {
  shell::Config c;

  c.identity.product_name = std::string(kProductName);
  c.identity.version = std::string(kVersion);
  c.identity.identifier = std::string(kIdentifier);
  c.identity.frontend_dist = std::string(files.source_folder());

  c.package.name = std::string(kProductName);
  const std::optional<shell::SemVer> version = parse_semver(kVersion);
  // build_defect does not return, so *version below is reached only with a value.
  if (!version) build_defect("product version is not a semantic version");
  c.package.version = *version;
  c.package.authors = std::string(kCompany);
  c.package.description = std::string(kDescription);
  c.package.program_name = std::string(kProgramName);

  c.security.csp = content_security_policy();

  // Grants the page three commands on the main window, each tied to the permission id given as its
  // second argument.
  c.page_permissions = {
      grant(kPourFillCommand, "allow-pour-fill"),
      grant(shell::kEventListen, "core:event:allow-listen"),
      grant(shell::kEventUnlisten, "core:event:allow-unlisten"),
  };
  c.own_manifest.name = std::string(kProgramName);
  // Allow and deny entries for the same pour_fill command.
  c.own_manifest.permissions = {
      {"allow-pour-fill", "Allows the pour_fill command", {std::string(kPourFillCommand)}, {}},
      {"deny-pour-fill", "Denies the pour_fill command", {}, {std::string(kPourFillCommand)}},
  };
  c.shell_manifests = shell::builtin_manifests();

  // The files handle is copied into shared ownership that the configuration keeps.
  c.files = std::make_shared<const FrontEndFiles>(files);
  c.init_scripts = shell::page_scripts();

  c.packaging.icons = {"icons/icon.ico", "icons/icon.png"};
  c.packaging.licence_file = "../LICENSE-ko.txt";
  c.packaging.webview_install_mode = "download-bootstrapper, silent";

  // The embedded icon bytes are copied into a vector owned by the configuration.
  const std::span<const std::uint8_t> icon = embedded::default_icon_png();
  c.default_icon_png.assign(icon.begin(), icon.end());
  return c;
}

}  // namespace host
