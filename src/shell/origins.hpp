#pragma once
// The names under which our shell serves the application and its channel to
// the host. They are the shell's own; the product's policy and permissions
// refer to them by these constants only.
#include <string_view>

namespace shell {

// The embedded files are served under a custom scheme: WebKitGTK gives such a
// scheme a real origin (module scripts, workers, fetch all work) without
// registering it "local", which would break them.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";
// The one host name an http/https address may carry and still count as ours.
// ".localhost" never resolves off this machine. We serve nothing over http
// ourselves: should a local resolver map it to loopback, a page found there
// gets no __shell, and its calls are refused for their origin.
inline constexpr std::string_view kAppHttpHost = "app.localhost";
// Page-to-host calls are POSTs to this scheme: each request tells us, from
// the web view itself, which view sent it and from which origin, which the
// page cannot forge; "connect-src ... ipc:" in the policy already names it.
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";

}  // namespace shell
