"""The view stays on the program's own pages and never opens a second
window: outside links, new-window requests and the page's alert and confirm
all end without a navigation and without a new window."""

import time

import harness
from harness import check_equal, test

# Set on the window before each action: still there afterwards means the
# document was neither replaced nor reloaded.
MARK = "window.__twMark = 'still here'"
SETTLE = 0.4  # long enough for a window to map or a navigation to commit


def _stays(world, action, *args):
    """Runs `action` in the page and checks that nothing opened and the page
    did not move."""
    browser = world.browser
    if browser.execute_script("return location.href") != harness.START_PAGE:
        browser.get(harness.START_PAGE)  # an earlier row went astray; keep rows independent
        world.wait_page_ready()
    before = world.all_visible_windows()
    browser.execute_script(MARK)
    try:
        browser.execute_script(action, *args)
    except Exception as error:  # noqa: BLE001 - a refused navigation may end the call oddly
        print(f"    (the action raised {type(error).__name__}; checking its effect)")
    time.sleep(SETTLE)
    check_equal(browser.execute_script("return location.href"), harness.START_PAGE, "page address")
    check_equal(browser.execute_script("return window.__twMark"), "still here",
                "the document after the action")
    check_equal(len(browser.window_handles), 1, "browsing contexts")
    check_equal(world.all_visible_windows() - before, set(), "windows that appeared")


# A link is added with the DOM (the policy forbids inline script, not this),
# then clicked like a user would: a real click event.
CLICK_LINK = """
const a = document.createElement('a');
a.href = arguments[0];
if (arguments[1]) a.target = arguments[1];
a.textContent = 'outside';
document.body.appendChild(a);
const ctrlKey = !!arguments[2];
// Clicked after this script has returned: a navigation that does start must
// not cut off the driver's answer.
setTimeout(() => {
  a.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, view: window,
                                            button: 0, ctrlKey}));
  a.remove();
}, 0);
"""

OUTSIDE = [
    "http://example.com/",
    "https://example.com/path?q=1",
    "HTTP://EXAMPLE.COM/Upper",
    "http://app.localhost.example.com/",  # begins with our host name
    "http://127.0.0.1/",
    "file:///etc/hostname",
    "ftp://example.com/",
    "mailto:someone@example.com",
]


@test(timeout=120)
def outside_links_and_new_windows_do_nothing(world):
    world.start_x()
    world.start_browser()
    cases = harness.Cases()

    # Positive control: a link to our own origin does navigate, so the
    # refusals below are not just clicks that never happened.
    def own_link_navigates():
        world.browser.execute_script(MARK)
        world.browser.execute_script(CLICK_LINK, harness.START_PAGE + "?again=1", "", False)
        harness.wait_until(lambda: world.browser.execute_script("return location.search") == "?again=1",
                           5, "the navigation to our own page")
        world.wait_page_ready()
        check_equal(world.browser.execute_script("return window.__twMark === undefined"), True,
                    "a fresh document after the navigation")
        world.browser.get(harness.START_PAGE)
        world.wait_page_ready()

    cases.run("own link navigates", own_link_navigates)
    for url in OUTSIDE:
        cases.run(f"link {url}", _stays, world, CLICK_LINK, url, "", False)
    cases.run("link target=_blank (outside)", _stays, world, CLICK_LINK, "https://example.com/", "_blank", False)
    cases.run("link target=_blank (own page)", _stays, world, CLICK_LINK, harness.START_PAGE, "_blank", False)
    cases.run("ctrl+click on an outside link", _stays, world, CLICK_LINK, "https://example.com/", "", True)
    cases.run("location to another host", _stays, world, "location.href = 'https://example.com/'")
    cases.run("window.open outside", _stays, world,
              "if (window.open('https://example.com') !== null) throw new Error('window.open gave a window')")
    cases.run("window.open without address", _stays, world,
              "if (window.open() !== null) throw new Error('window.open gave a window')")
    cases.finish()


@test(timeout=60)
def alert_and_confirm_open_no_window(world):
    world.start_x()
    world.start_browser()
    main = world.visible_windows(f"^{harness.WINDOW_TITLE}$")
    cases = harness.Cases()
    for script in ["window.alert('x')", "window.confirm('x')"]:
        cases.run(script, _stays, world, script)
    cases.run("only the main window", lambda: check_equal(
        world.visible_windows(f"^{harness.WINDOW_TITLE}$"), main, "main window"))
    # A page script blocked on a dialog would not answer this.
    cases.run("page still answers", lambda: check_equal(
        world.browser.execute_script("return 1 + 1"), 2, "page answer"))
    cases.finish()


if __name__ == "__main__":
    raise SystemExit(harness.main())
