"""Shared machinery of the GUI tests.

Every test runs in a process of its own and gets a world of its own: an X
server on a free display, optionally a window manager, a WebDriver on a free
port, a fresh TMPDIR and fresh XDG folders, the private runtime folder among
them (which holds the temporary download root, so it is the test's alone).
Everything started here runs in its own process group and is killed when the
test ends, whatever way it ends, so tests can run in parallel and leave
nothing behind.

A test file defines functions decorated with @test and ends with
`harness.main()`; the command line is

    python3 <file> --program <tessel-works> --automation <tessel-works-automation> <test>

(`--list` prints the test names; without a test name every test of the file
runs, one world after the other). With TW_GUI_KEEP=1 in the environment a
test keeps its folder (logs, and a screenshot of a failure) instead of
deleting it.
"""

import argparse
import ctypes
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.request

APP_ORIGIN = "app://localhost"
START_PAGE = APP_ORIGIN + "/index.html"
WINDOW_TITLE = "테셀"
PRODUCT_NAME = "Quorvel PCB"
DOWNLOAD_ROOT_NAME = "tessel-works-dl"
SAVE_ERROR_TEXT = "파일을 저장하지 못했습니다. 다른 위치를 골라 다시 시도하세요."

_TESTS = {}


class TestFailure(AssertionError):
    pass


class Skipped(Exception):
    pass


def skip(reason):
    """Ends the test without a verdict (CTest reports it skipped)."""
    raise Skipped(reason)


def test(timeout=60):
    """Registers a test function `fn(world)`; `timeout` (seconds) bounds it
    from the inside, below the CTest TIMEOUT, so a hang still reports where it
    hung and still cleans up."""

    def register(fn):
        _TESTS[fn.__name__] = (fn, timeout)
        return fn

    return register


# ----------------------------------------------------------------- checks


def check(condition, message):
    if not condition:
        raise TestFailure(message)


def check_equal(actual, expected, what):
    if actual != expected:
        raise TestFailure(f"{what}: expected {expected!r}, got {actual!r}")


class Cases:
    """Runs the rows of a table of cases and reports every failing row, not
    just the first, before failing the test."""

    def __init__(self):
        self.failures = []

    def run(self, name, fn, *args):
        try:
            fn(*args)
            print(f"  ok   {name}")
        except Exception as error:  # noqa: BLE001 - every row is reported
            print(f"  FAIL {name}: {error}")
            self.failures.append(f"{name}: {error}")

    def finish(self):
        if self.failures:
            raise TestFailure(f"{len(self.failures)} case(s) failed:\n  " + "\n  ".join(self.failures))


def wait_until(predicate, timeout, what, interval=0.05):
    """Polls `predicate` until it returns something true and returns that."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TestFailure(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def files_under(folder):
    """Every file (not folder) below `folder`, as paths relative to it."""
    found = []
    for base, _dirs, files in os.walk(folder):
        for name in files:
            found.append(os.path.relpath(os.path.join(base, name), folder))
    return sorted(found)


# ------------------------------------------------------------------ world


class World:
    """One test's private X server, folders and processes."""

    def __init__(self, options):
        self.options = options
        self.root = tempfile.mkdtemp(prefix="tw-gui-")
        self.tmpdir = self._folder("tmp")
        self.home = self._folder("home")
        self.logs = self._folder("logs")
        # The working folder of the program: a save dialog opens there.
        self.workdir = self._folder("work")
        self._processes = []  # (name, Popen)
        self.display = None
        self.browser = None
        # Off: the programs start without XDG_RUNTIME_DIR, as on a system
        # that gives the user no runtime folder.
        self.runtime_folder = True

    def _folder(self, name):
        path = os.path.join(self.root, name)
        os.makedirs(path, mode=0o700)
        return path

    @property
    def download_root(self):
        # The runtime folder is private (mode 0700), so the root goes there
        # under its plain name; without one, to the cache folder.
        if not self.runtime_folder:
            return os.path.join(self.home, "cache", DOWNLOAD_ROOT_NAME)
        return os.path.join(self._runtime_dir(), DOWNLOAD_ROOT_NAME)

    @property
    def program(self):
        return self.options.program

    @property
    def automation(self):
        return self.options.automation

    def env(self, display=True):
        env = {
            k: v
            for k, v in os.environ.items()
            if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "WEBKIT_INSPECTOR_SERVER")
        }
        env.update(
            TMPDIR=self.tmpdir,
            HOME=self.home,
            XDG_CONFIG_HOME=os.path.join(self.home, "config"),
            XDG_DATA_HOME=os.path.join(self.home, "data"),
            XDG_CACHE_HOME=os.path.join(self.home, "cache"),
            XDG_RUNTIME_DIR=self._runtime_dir(),
            GSETTINGS_BACKEND="memory",
            NO_AT_BRIDGE="1",
            LC_ALL="C.UTF-8",
        )
        if not self.runtime_folder:
            del env["XDG_RUNTIME_DIR"]
        if display:
            check(self.display is not None, "no X server started")
            env["DISPLAY"] = self.display
        return env

    def _runtime_dir(self):
        path = os.path.join(self.root, "run")
        if not os.path.isdir(path):
            os.makedirs(path, mode=0o700)
        return path

    # -- processes

    def spawn(self, name, argv, display=True, env=None, **kwargs):
        """Starts a process in a process group of its own, logging to
        logs/<name>.out and .err unless told otherwise."""
        if "stdout" not in kwargs:
            kwargs["stdout"] = open(os.path.join(self.logs, name + ".out"), "wb")
        if "stderr" not in kwargs:
            kwargs["stderr"] = open(os.path.join(self.logs, name + ".err"), "wb")
        kwargs.setdefault("cwd", self.workdir)
        process = subprocess.Popen(
            argv,
            env=env if env is not None else self.env(display),
            stdin=subprocess.DEVNULL,
            start_new_session=True,
            preexec_fn=_die_with_parent,
            **kwargs,
        )
        self._processes.append((name, process))
        return process

    def log(self, name, stream="err"):
        try:
            with open(os.path.join(self.logs, f"{name}.{stream}"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def start_x(self, screen="1920x1200x24"):
        read_end, write_end = os.pipe()
        self.spawn(
            "xvfb",
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen,
             "-nolisten", "tcp", "-noreset"],
            display=False,
            pass_fds=(write_end,),
        )
        os.close(write_end)
        text = b""
        deadline = time.monotonic() + 15
        while not text.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            check(remaining > 0, "Xvfb did not report its display: " + self.log("xvfb"))
            ready, _, _ = select.select([read_end], [], [], remaining)
            if ready:
                chunk = os.read(read_end, 64)
                check(chunk, "Xvfb ended before reporting its display: " + self.log("xvfb"))
                text += chunk
        os.close(read_end)
        self.display = ":" + text.decode().strip()
        return self.display

    def start_window_manager(self):
        self.spawn("openbox", ["openbox", "--sm-disable"])
        wait_until(
            lambda: self.run(["wmctrl", "-m"], check_status=False).returncode == 0,
            15, "the window manager")

    def run(self, argv, check_status=True, timeout=20):
        """Runs a helper tool (xdotool, xwininfo, wmctrl) against our display."""
        result = subprocess.run(argv, env=self.env(), stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=timeout)
        if check_status and result.returncode != 0:
            raise TestFailure(f"{argv} failed ({result.returncode}): "
                              + result.stderr.decode("utf-8", "replace"))
        return result

    def close(self):
        if self.browser is not None:
            try:
                self.browser.quit()
            except Exception:  # noqa: BLE001 - the session may be gone with the program
                pass
            self.browser = None
        # Reverse order: the program before its X server.
        for _name, process in reversed(self._processes):
            _kill_group(process, signal.SIGTERM)
        deadline = time.monotonic() + 3
        for _name, process in reversed(self._processes):
            try:
                process.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
            _kill_group(process, signal.SIGKILL)
            try:
                process.wait(2)
            except subprocess.TimeoutExpired:
                pass
        self._processes.clear()
        if os.environ.get("TW_GUI_KEEP"):
            print(f"kept {self.root}")
        else:
            shutil.rmtree(self.root, ignore_errors=True)

    # -- X windows

    def visible_windows(self, name_pattern="."):
        """Ids of the viewable windows whose name matches the pattern."""
        result = self.run(["xdotool", "search", "--onlyvisible", "--name", name_pattern],
                          check_status=False)
        return [int(w) for w in result.stdout.split()]

    def all_visible_windows(self):
        """Every viewable X window, named or not. A window that goes away
        during the search makes xdotool stop with an error and a partial
        list, so the search is repeated until it completes."""
        for _attempt in range(20):
            result = self.run(["xdotool", "search", "--onlyvisible", "--name", "--class", "--classname", ""],
                              check_status=False)
            if result.returncode == 0 and not result.stderr.strip():
                break
            time.sleep(0.05)
        else:
            raise TestFailure("xdotool search kept failing: " + result.stderr.decode("utf-8", "replace"))
        return {int(w) for w in result.stdout.split()}

    def wait_new_window(self, before, timeout=15):
        """Waits for one new viewable window (a dialog) that is not in
        `before` and returns it. GTK maps a 1 x 1 helper window beside its
        dialogs; that one does not count."""

        def new_windows():
            found = []
            for window in self.all_visible_windows() - before:
                try:
                    if self.window_size(window) != (1, 1):
                        found.append(window)
                except TestFailure:
                    pass  # gone between the search and the look
            return found

        new = wait_until(new_windows, timeout, "a new window")
        check(len(new) == 1, "one new window, got: " + ", ".join(repr(self.window_name(w)) for w in new))
        return new[0]

    def wait_window(self, name_pattern, timeout=15):
        windows = wait_until(lambda: self.visible_windows(name_pattern), timeout,
                             f"a visible window named {name_pattern!r}")
        return windows[0]

    def window_name(self, window):
        return self.run(["xdotool", "getwindowname", str(window)]).stdout.decode().rstrip("\n")

    def window_size(self, window):
        """Width and height of the window's own X window: the client area
        (a window manager's frame is a separate parent window)."""
        text = self.run(["xwininfo", "-id", str(window)]).stdout.decode()
        width = int(re.search(r"Width: (\d+)", text).group(1))
        height = int(re.search(r"Height: (\d+)", text).group(1))
        return width, height

    def focus(self, window):
        """Gives `window` the keyboard focus and lets it settle: keys sent to
        a dialog that has just mapped can otherwise still reach the window
        that had the focus before."""
        if any(name == "openbox" for name, _ in self._processes):
            self.run(["xdotool", "windowactivate", "--sync", str(window)])
        else:
            self.run(["xdotool", "windowfocus", "--sync", str(window)])
        wait_until(lambda: self.run(["xdotool", "getwindowfocus"]).stdout.strip() == str(window).encode(),
                   5, f"the focus on window {window}")
        time.sleep(0.3)

    def key(self, *keys):
        self.run(["xdotool", "key", "--clearmodifiers", *keys])

    def type_text(self, text):
        self.run(["xdotool", "type", "--delay", "20", text])

    # -- the program

    def start_program(self, args=(), extra_env=None):
        """Runs the shipped program directly, without a driver."""
        env = self.env()
        env.update(extra_env or {})
        return self.spawn("program", [self.program, *args], env=env)

    def start_browser(self):
        """Starts WebKitWebDriver and a session on the automation build; waits
        until the start page has loaded."""
        from selenium import webdriver
        from selenium.webdriver.remote.remote_connection import RemoteConnection
        from selenium.webdriver.webkitgtk.options import Options

        last_error = None
        for _attempt in range(3):  # a free port may be taken before the driver binds it
            port = free_port()
            driver = self.spawn(f"webdriver-{port}", ["WebKitWebDriver", f"--port={port}"])
            url = f"http://127.0.0.1:{port}"
            try:
                wait_until(lambda: driver.poll() is not None or status_ready(url), 10,
                           "WebKitWebDriver")
            except TestFailure as error:
                last_error = error
                continue
            if driver.poll() is None:
                break
            last_error = TestFailure("WebKitWebDriver ended: " + self.log(f"webdriver-{port}"))
        else:
            raise last_error
        class AnyBrowser(Options):
            # The stock capabilities name a browser ("MiniBrowser") that the
            # driver would match against the program's own name.
            @property
            def default_capabilities(self):
                return {}

        options = AnyBrowser()
        options.binary_location = self.automation
        options.timeouts = {"pageLoad": 3000, "script": 25000, "implicit": 0}
        # Every driver command gets an answer or an error in bounded time, so
        # a stuck program fails the test with the command that stuck.
        RemoteConnection.set_timeout(40)
        self.browser = webdriver.Remote(command_executor=url, options=options)
        self.wait_page_ready()
        return self.browser

    def wait_page_ready(self, timeout=15):
        def ready():
            try:
                return self.browser.execute_script(
                    "return document.readyState === 'complete' && location.origin === arguments[0]"
                    " && typeof window.__shell === 'object'", APP_ORIGIN)
            except Exception:  # noqa: BLE001 - the page may still be loading
                return False

        wait_until(ready, timeout, "the start page")

    def invoke(self, command, args_js="undefined"):
        """Calls __shell.invoke(command, <args_js>) in the page (`args_js` is
        script source, so it can build what JSON cannot, an ArrayBuffer) and returns
        {"ok": True, "value": ...} or {"ok": False, "type": typeof error,
        "error": the error (its message when it is an Error)}."""
        return self.browser.execute_async_script(
            """
            const done = arguments[arguments.length - 1];
            window.__shell.invoke(arguments[0], """ + args_js + """).then(
              value => done({ok: true, value}),
              error => done({ok: false, type: typeof error,
                             error: error instanceof Error ? 'Error: ' + error.message : error}));
            """,
            command)


_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # If this test process is killed outright (no clean-up runs), its X
    # server and driver go with it; the program then loses its display and
    # ends too.
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def status_ready(url):
    try:
        with urllib.request.urlopen(url + "/status", timeout=1) as response:
            return json.load(response).get("value", {}).get("ready", False)
    except Exception:  # noqa: BLE001 - not listening yet
        return False


def _kill_group(process, sig):
    try:
        os.killpg(process.pid, sig)
    except (ProcessLookupError, PermissionError):
        pass


# ------------------------------------------------------------------ runner


class _Timeout(BaseException):
    pass


def _on_alarm(_signum, _frame):
    raise _Timeout()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", help="the shipped tessel-works")
    parser.add_argument("--automation", help="the test-only automation build")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("test", nargs="?")
    options = parser.parse_args()
    if options.list:
        print("\n".join(_TESTS))
        return 0
    names = [options.test] if options.test else list(_TESTS)
    status = 0
    for name in names:
        if name not in _TESTS:
            print(f"no test named {name!r}; tests: {', '.join(_TESTS)}")
            return 2
        status |= _run_one(name, options)
    return status


def _run_one(name, options):
    fn, timeout = _TESTS[name]
    print(f"== {name}")
    sys.stdout.flush()
    world = World(options)
    signal.signal(signal.SIGALRM, _on_alarm)
    signal.signal(signal.SIGTERM, _on_alarm)
    signal.alarm(timeout)
    started = time.monotonic()
    try:
        fn(world)
        print(f"PASS {name} ({time.monotonic() - started:.1f} s)")
    except Skipped as reason:
        signal.alarm(0)
        print(f"SKIP {name}: {reason}")
        world.close()
        return 0
    except _Timeout:
        traceback.print_exc(file=sys.stdout)  # where it hung
        print(f"FAIL {name}: timed out after {timeout} s")
    except TestFailure as error:
        print(f"FAIL {name}: {error}")
    except Exception:  # noqa: BLE001 - report anything else with its trace
        traceback.print_exc(file=sys.stdout)
        print(f"FAIL {name}")
    else:
        signal.alarm(0)
        world.close()
        return 0
    finally:
        signal.alarm(0)
    _screenshot(world)
    _print_logs(world)
    world.close()
    return 1


def _screenshot(world):
    """The screen as the failure left it, kept with TW_GUI_KEEP set."""
    if world.display is None or not os.environ.get("TW_GUI_KEEP"):
        return
    path = os.path.join(world.logs, "failure.png")
    try:
        world.run(["import", "-window", "root", path], check_status=False, timeout=10)
        print(f"screenshot: {path}")
    except Exception:  # noqa: BLE001 - the X server may be gone
        pass


def _print_logs(world):
    for name in sorted(os.listdir(world.logs)):
        text = world.log(*name.rsplit(".", 1)).strip()
        if text and name.endswith(".err") and not name.startswith("xvfb"):
            print(f"--- {name} (last lines)")
            print("\n".join(text.splitlines()[-15:]))
