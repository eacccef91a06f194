// The configuration the program is built with: identity, package record,
// policy text, page permissions and manifests, files, scripts and icon.
#include "main/app_context.hpp"

#include <gtest/gtest.h>

#include <set>

#include "main/product.hpp"
#include "shell/acl.hpp"
#include "shell/command_names.hpp"
#include "shell/origins.hpp"
#include "shell/page_scripts.hpp"

namespace {

// Built once, from the embedded site files, on first use and then shared by every test; the tests
// only read it.
const shell::Config& config() {
  static const shell::Config c = host::app_context(host::FrontEndFiles::site());
  return c;
}

// Both the standalone policy function and the copy kept in the configuration are compared with the
// same literal, so any change to either one fails here, including a change in spacing or in
// directive order.
TEST(AppContext, PolicyTextByteForByte) {
  const std::string expected =
      "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; "
      "img-src 'self' data: blob:; font-src 'self'; connect-src 'self' ipc: ipc://localhost; "
      "worker-src 'self' blob:; manifest-src 'self'; object-src 'none'; base-uri 'none'; "
      "form-action 'none'; frame-src 'none'";
  EXPECT_EQ(host::content_security_policy(), expected);
  EXPECT_EQ(config().security.csp, expected);
}

TEST(AppContext, SecuritySwitches) {
  const shell::SecuritySettings& s = config().security;
  EXPECT_FALSE(s.dev_csp.has_value());
  EXPECT_FALSE(s.freeze_prototype);
  EXPECT_TRUE(s.csp_modification_allowed);
  EXPECT_FALSE(s.asset_protocol);
  EXPECT_TRUE(s.asset_scope.empty());
  EXPECT_FALSE(s.isolation);
  EXPECT_TRUE(s.inline_capabilities.empty());
  EXPECT_TRUE(s.extra_headers.empty());
  EXPECT_TRUE(s.global_shell_object);
}

TEST(AppContext, IdentityAndPackage) {
  const shell::Config& c = config();
  EXPECT_EQ(c.identity.product_name, "Quorvel PCB");
  EXPECT_EQ(c.identity.version, "0.1.1");
  EXPECT_EQ(c.identity.identifier, "com.quorvel.tesselworks");
  EXPECT_EQ(c.identity.frontend_dist, "./site");
  EXPECT_FALSE(c.identity.dev_url.has_value());
  EXPECT_TRUE(c.identity.windows.empty());
  EXPECT_TRUE(c.identity.service_settings.empty());

  EXPECT_EQ(c.package.name, "Quorvel PCB");
  EXPECT_EQ(c.package.version, (shell::SemVer{0, 1, 1, "", ""}));
  EXPECT_EQ(c.package.authors, "Quorvel");
  EXPECT_EQ(c.package.description, "테셀 (설치판) — Quorvel");
  EXPECT_EQ(c.package.program_name, "tessel-works");
  EXPECT_EQ(host::kProductName, c.identity.product_name);
}

// Each case gives the text and its five expected fields: major, minor and patch, then the
// pre-release part after "-" and the build metadata after "+", each empty when absent.
TEST(ParseSemver, AcceptsStrictVersions) {
  struct Case {
    const char* text;
    shell::SemVer want;
  };
  // The last case is the largest value a 64-bit unsigned field can hold. The next test refuses the
  // same number plus one, so the parser has to refuse an overflow rather than wrap it.
  for (const Case& c : std::vector<Case>{
           {"0.1.1", {0, 1, 1, "", ""}},
           {"10.20.30", {10, 20, 30, "", ""}},
           {"1.0.0-alpha", {1, 0, 0, "alpha", ""}},
           {"1.0.0-alpha.1", {1, 0, 0, "alpha.1", ""}},
           {"1.0.0-0.3.7", {1, 0, 0, "0.3.7", ""}},
           {"1.0.0-x-y.--", {1, 0, 0, "x-y.--", ""}},
           {"1.0.0+20130313144700", {1, 0, 0, "", "20130313144700"}},
           {"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, "beta", "exp.sha.5114f85"}},
           {"1.0.0+001", {1, 0, 0, "", "001"}},  // leading zeros are fine in build metadata
           {"1.0.0-rc-1+b-2", {1, 0, 0, "rc-1", "b-2"}},
           {"18446744073709551615.0.0", {18446744073709551615ULL, 0, 0, "", ""}},
       }) {
    const auto got = host::parse_semver(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Leading zeros are refused in numeric parts and in a numeric pre-release identifier ("1.2.3-01"),
// although "+001" is accepted above. Also refused are spaces, a "v" prefix, empty identifiers, an
// empty "-" or "+" part, an underscore, a second "+", a non-ASCII letter and 2^64.
TEST(ParseSemver, RefusesEverythingElse) {
  for (const char* text :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", " 1.2.3", "1.2.3 ", "1..3",
        "1.2.", ".1.2", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3+a..b", "1.2.3-a_b",
        "1.2.3+a+b", "1.2.-3", "-1.2.3", "1.2.3-é", "18446744073709551616.0.0", "1.2.x"}) {
    EXPECT_FALSE(host::parse_semver(text).has_value()) << text;
  }
}

// Grants are compared by index, so their order is fixed too. Each grant must be tied to the "main"
// window and limited to the app origin.
TEST(AppContext, PagePermissionsAreExactlyTheThreeCommands) {
  const auto& grants = config().page_permissions;
  ASSERT_EQ(grants.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"pour_fill", "allow-pour-fill"},
      {"event|listen", "core:event:allow-listen"},
      {"event|unlisten", "core:event:allow-unlisten"},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(grants[i].command, want[i].first);
    EXPECT_EQ(grants[i].granted_by, want[i].second);
    EXPECT_EQ(grants[i].window_pattern, "main");
    EXPECT_TRUE(grants[i].app_origin_only);
  }
}

// check_permission returns a refusal when the call is refused, and nothing when the call is
// allowed. The right command sent from another window or from a foreign origin is refused. So are
// the dialog and opener commands, even though the page scripts call them.
TEST(AppContext, ThePageMayCallNothingElse) {
  const std::string app(shell::kAppOrigin);
  struct Case {
    std::string command, window, origin;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {"pour_fill", "main", app, true},
           {"event|listen", "main", app, true},
           {"event|unlisten", "main", app, true},
           {"pour_fill", "other", app, false},
           {"pour_fill", "main", "https://example.com", false},
           {"event|emit", "main", app, false},
           {"dialog|message", "main", app, false},
           {"dialog|save", "main", app, false},
           {"opener|open", "main", app, false},
           {"window|close", "main", app, false},
           {"app|version", "main", app, false},
       }) {
    const auto refusal = shell::check_permission(config(), c.command, c.window, c.origin);
    EXPECT_EQ(!refusal.has_value(), c.allowed) << c.command << " " << c.window << " " << c.origin;
  }
}

// The manifest declares two permissions for the one command, one that allows it and one that
// denies it, and it has an empty default set.
TEST(AppContext, OwnManifestHasTheOnePairAndNoDefaultSet) {
  const shell::Manifest& m = config().own_manifest;
  ASSERT_EQ(m.permissions.size(), 2u);
  EXPECT_EQ(m.permissions[0].id, "allow-pour-fill");
  EXPECT_EQ(m.permissions[0].allow, std::vector<std::string>{"pour_fill"});
  EXPECT_TRUE(m.permissions[0].deny.empty());
  EXPECT_EQ(m.permissions[1].id, "deny-pour-fill");
  EXPECT_TRUE(m.permissions[1].allow.empty());
  EXPECT_EQ(m.permissions[1].deny, std::vector<std::string>{"pour_fill"});
  EXPECT_TRUE(m.default_set.empty());
}

// Every grant names a permission that exists and allows that very command.
TEST(AppContext, GrantsComeFromDeclaredPermissions) {
  // A grant from the program's own manifest names the bare permission id. A grant from a shell
  // manifest uses the manifest name, a colon and the id, so "core:event" and "allow-listen" give
  // "core:event:allow-listen". In both cases the allow list must be exactly the granted command.
  const shell::Config& c = config();
  for (const auto& g : c.page_permissions) {
    bool found = false;
    for (const auto& p : c.own_manifest.permissions) {
      found = found || (p.id == g.granted_by && p.allow == std::vector<std::string>{g.command});
    }
    for (const auto& m : c.shell_manifests) {
      for (const auto& p : m.permissions) {
        found = found || (m.name + ":" + p.id == g.granted_by && p.allow == std::vector<std::string>{g.command});
      }
    }
    EXPECT_TRUE(found) << g.command << " by " << g.granted_by;
  }
}

// The shell's default sets, followed through "core", allow nothing beyond
// the three granted commands.
TEST(AppContext, ShellDefaultSetsGrantNothingBeyondTheTable) {
  const auto& manifests = config().shell_manifests;
  std::set<std::string> names;
  for (const auto& m : manifests) names.insert(m.name);
  for (const char* want : {"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                           "core:resources", "core:tray", "core:webview", "core:window", "dialog",
                           "opener"}) {
    EXPECT_TRUE(names.count(want)) << want;
  }
  std::set<std::string> allowed;
  for (const auto& m : manifests) {
    for (const auto& entry : m.default_set) {
      // An entry ending in ":default" points at another manifest's default set. Here it is only
      // checked to name a known manifest, because that manifest's own entries are counted when the
      // outer loop reaches it.
      if (entry.ends_with(":default")) {
        // 8 is the length of ":default", so "core:event:default" is checked for the name
        // "core:event".
        EXPECT_TRUE(names.count(entry.substr(0, entry.size() - 8))) << entry;
        continue;  // gathered: that manifest's own set is counted below
      }
      // Any other entry must be a permission id of the same manifest, and the commands it allows
      // are added to the pool.
      bool known = false;
      for (const auto& p : m.permissions) {
        if (p.id != entry) continue;
        known = true;
        allowed.insert(p.allow.begin(), p.allow.end());
      }
      EXPECT_TRUE(known) << m.name << ": " << entry;
    }
  }
  // The pooled commands must be exactly the two event commands. pour_fill is not among them, so it
  // reaches the page only through the grant table.
  EXPECT_EQ(allowed, (std::set<std::string>{"event|listen", "event|unlisten"}));
}

TEST(AppContext, KeepsTheFilesScriptsAndPackaging) {
  const shell::Config& c = config();
  ASSERT_TRUE(c.files);
  // The file served through the configuration must match, byte for byte, the same file from a
  // fresh site() call.
  EXPECT_EQ(c.files->file_bytes("/index.html"), host::FrontEndFiles::site().file_bytes("/index.html"));
  // The scripts must equal page_scripts() both in content and in order.
  EXPECT_EQ(c.init_scripts, shell::page_scripts());
  EXPECT_EQ(c.packaging.icons, (std::vector<std::string>{"icons/icon.ico", "icons/icon.png"}));
  EXPECT_EQ(c.packaging.licence_file, "../LICENSE-ko.txt");
  EXPECT_FALSE(c.packaging.webview_install_mode.empty());
}

// Reads four bytes starting at `at` as a big-endian unsigned number, which is the byte order PNG
// uses; 00 00 01 00 gives 256.
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

TEST(AppContext, DefaultIconIsA256PixelRgbaPng) {
  const auto& png = config().default_icon_png;
  // 33 bytes is the 8-byte signature plus the first chunk's length (4), type (4), the 13 IHDR data
  // bytes and the CRC (4).
  ASSERT_GT(png.size(), 33u);
  const std::vector<std::uint8_t> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), png.begin()));
  // Bytes 8 to 11 hold the chunk length, so the chunk type sits at 12 to 15, the width at 16 and
  // the height at 20.
  EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  EXPECT_EQ(be32(png, 16), 256u);  // width
  EXPECT_EQ(be32(png, 20), 256u);  // height
  EXPECT_EQ(png[24], 8);           // bits per channel
  EXPECT_EQ(png[25], 6);           // RGBA
}

}  // namespace
