#include "main/navigation.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

struct NavCase {
  const char* url;
  bool allowed;
};

// Addresses as WebKit hands them to the policy: scheme and host lower-cased.
const NavCase kCases[] = {
    // Our own scheme, whatever follows.
    {"app://localhost/index.html", true},
    {"app://localhost/x", true},
    {"app://localhost/", true},
    {"app://other-host/anything?q=1#f", true},
    {"app:", true},
    // Page-made addresses.
    {"about:blank", true},
    {"about:srcdoc", true},
    {"blob:app://localhost/0b2d7e4c-5f7a-4f61-9d0e-2a5c1c1b9a11", true},
    {"data:text/html,<p>hi</p>", true},
    {"data:application/zip;base64,UEsDBA==", true},
    // Our http host, any port, path, query or fragment, either scheme.
    {"http://app.localhost/", true},
    {"https://app.localhost/", true},
    {"http://app.localhost", true},
    {"http://app.localhost:8080/a/b?c=d#e", true},
    {"https://app.localhost:1/", true},
    {"http://app.localhost?q", true},
    {"http://user:pw@app.localhost/", true},
    // Look-alike and other hosts.
    {"http://app.localhost.evil.com/", false},
    {"https://evilapp.localhost/", false},
    {"http://app.localhostx/", false},
    {"http://xapp.localhost/", false},
    {"http://localhost/", false},
    {"http://app.localhost./", false},
    {"http://example.com/", false},
    {"https://example.com/app.localhost", false},
    {"http://example.com/?host=app.localhost", false},
    // Userinfo is not the host.
    {"http://app.localhost@evil.com/", false},
    {"http://app.localhost:80@evil.com/", false},
    // Numeric hosts.
    {"http://127.0.0.1/", false},
    {"http://127.0.0.1:8080/", false},
    {"http://[::1]/", false},
    {"http://[::1]:8080/", false},
    // http without a host.
    {"http:", false},
    {"http:/app.localhost", false},
    {"http:app.localhost", false},
    {"http://", false},
    {"http:///path", false},
    {"https://:443/", false},
    // Capitals reach the hook lower-cased; anything else is compared as is.
    {"HTTP://app.localhost/", false},
    {"http://APP.LOCALHOST/", false},
    {"APP://localhost/", false},
    // Every other scheme.
    {"file:///etc/passwd", false},
    {"ftp://app.localhost/", false},
    {"mailto:someone@example.com", false},
    {"tel:+821012345678", false},
    {"javascript:alert(1)", false},
    {"ipc://localhost/pour_fill", false},
    {"ws://app.localhost/", false},
    {"apps://localhost/", false},
    {"ap://localhost/", false},
    {"", false},
    {"app.localhost", false},
    {"//app.localhost/", false},
};

TEST(Navigation, DecidesEveryAddressOfTheTable) {
  for (const NavCase& c : kCases) {
    EXPECT_EQ(host::on_navigation(c.url), c.allowed) << c.url;
  }
}

TEST(Navigation, NewWindowIsAlwaysRefused) {
  for (const NavCase& c : kCases) {
    EXPECT_FALSE(host::on_new_window(c.url)) << c.url;
  }
}

}  // namespace
