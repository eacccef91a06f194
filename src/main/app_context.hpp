#pragma once
// The program's configuration, fixed when the program is built: identity,
// package record, security policy, page permissions, manifests, the embedded
// files, the page scripts and the default window icon.
#include <optional>
#include <string>
#include <string_view>

#include "main/frontend_files.hpp"
#include "shell/config.hpp"

namespace host {

// Makes the configuration around `files` (a handle on constant data, kept by
// the returned value). Cannot fail: a constant that does not convert is a
// defect of the build and aborts with its message on stderr.
shell::Config app_context(FrontEndFiles files);

// The content-security policy sent with every page (twelve directives).
std::string content_security_policy();

// Strict semantic version "MAJOR.MINOR.PATCH[-PRE][+BUILD]": no leading
// zeros in numbers, no empty identifiers, numbers that fit 64 bits.
std::optional<shell::SemVer> parse_semver(std::string_view text);

}  // namespace host
