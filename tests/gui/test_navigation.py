"""The view stays on the program's own pages and never opens a second
window: outside links, new-window requests and the page's alert and confirm
all end without a navigation and without a new window.

Every action is started by a real click through the driver (a trusted user
gesture), so that WebKit's own pop-up blocking, which only stops scripts
acting without one, cannot make a case pass on its own."""

import time

import harness
from harness import check_equal, test
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

# Set on the window before each action: still there afterwards means the
# document was neither replaced nor reloaded.
MARK = "window.__twMark = 'still here'"
SETTLE = 0.4  # long enough for a window to map or a navigation to commit

# The element under test is added with the DOM (the policy forbids inline
# script, not this) at the top of the page, where it can be clicked.
ADD_LINK = """
const a = document.createElement('a');
a.id = 'tw-target';
a.href = arguments[0];
if (arguments[1]) a.target = arguments[1];
a.textContent = 'link under test';
document.body.prepend(a);
"""

ADD_BUTTON = """
const action = arguments[0];
const actions = {
  'window.open outside': () => window.open('https://example.com'),
  'window.open without address': () => window.open(),
  'location to another host': () => { location.href = 'https://example.com/'; },
  'alert': () => window.alert('x'),
  'confirm': () => window.confirm('x'),
};
const b = document.createElement('button');
b.id = 'tw-target';
b.textContent = 'action under test';
b.addEventListener('click', () => {
  const result = actions[action]();
  window.__twResult = result === null ? 'null' : typeof result;
});
document.body.prepend(b);
"""


def _reset(world):
    browser = world.browser
    if browser.execute_script("return location.href") != harness.START_PAGE:
        browser.get(harness.START_PAGE)  # an earlier row went astray; keep rows independent
        world.wait_page_ready()
    browser.execute_script("const t = document.getElementById('tw-target'); if (t) t.remove();"
                           "delete window.__twResult;" + MARK)


def _click(world, ctrl=False):
    target = world.browser.find_element("id", "tw-target")
    if ctrl:
        ActionChains(world.browser).key_down(Keys.CONTROL).click(target).key_up(Keys.CONTROL).perform()
    else:
        target.click()


def _stays(world, add_script, args, ctrl=False):
    """Clicks the element that `add_script` adds and checks that nothing
    opened and the page did not move. Returns what a button's action gave."""
    browser = world.browser
    _reset(world)
    browser.execute_script(add_script, *args)
    before = world.all_visible_windows()
    _click(world, ctrl)
    time.sleep(SETTLE)
    check_equal(browser.execute_script("return location.href"), harness.START_PAGE, "page address")
    check_equal(browser.execute_script("return window.__twMark"), "still here",
                "the document after the action")
    check_equal(len(browser.window_handles), 1, "browsing contexts")
    check_equal(world.all_visible_windows() - before, set(), "windows that appeared")
    return browser.execute_script("return window.__twResult")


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
    browser = world.browser
    cases = harness.Cases()

    # Positive control: a link to our own origin does navigate, so the
    # refusals below are not just clicks that never happened.
    def own_link_navigates():
        _reset(world)
        browser.execute_script(ADD_LINK, harness.START_PAGE + "?again=1", "")
        _click(world)
        def arrived():
            try:
                return browser.execute_script("return location.search") == "?again=1"
            except Exception:  # noqa: BLE001 - a script caught by the unload fails
                return False

        harness.wait_until(arrived, 5, "the navigation to our own page")
        world.wait_page_ready()
        check_equal(browser.execute_script("return window.__twMark === undefined"), True,
                    "a fresh document after the navigation")

    def opens_nothing(action):
        check_equal(_stays(world, ADD_BUTTON, [action]), "null", f"what {action} returned")

    cases.run("own link navigates", own_link_navigates)
    for url in OUTSIDE:
        cases.run(f"link {url}", _stays, world, ADD_LINK, [url, ""])
    cases.run("link target=_blank (outside)", _stays, world, ADD_LINK, ["https://example.com/", "_blank"])
    cases.run("link target=_blank (own page)", _stays, world, ADD_LINK, [harness.START_PAGE, "_blank"])
    cases.run("ctrl+click on an outside link", _stays, world, ADD_LINK, ["https://example.com/", ""], True)
    cases.run("location to another host", _stays, world, ADD_BUTTON, ["location to another host"])
    cases.run("window.open outside", opens_nothing, "window.open outside")
    cases.run("window.open without address", opens_nothing, "window.open without address")
    cases.finish()


@test(timeout=60)
def alert_and_confirm_open_no_window(world):
    """Under the driver a native script dialog would also show up as an
    open user prompt on the next command, so both ways of failing are seen."""
    world.start_x()
    world.start_browser()
    main = world.visible_windows(f"^{harness.WINDOW_TITLE}$")
    cases = harness.Cases()
    cases.run("alert", _stays, world, ADD_BUTTON, ["alert"])
    # confirm comes back at once (as a promise) instead of blocking the page.
    cases.run("confirm", lambda: check_equal(_stays(world, ADD_BUTTON, ["confirm"]), "object",
                                             "what confirm returned"))
    cases.run("only the main window", lambda: check_equal(
        world.visible_windows(f"^{harness.WINDOW_TITLE}$"), main, "main window"))
    cases.finish()


if __name__ == "__main__":
    raise SystemExit(harness.main())
