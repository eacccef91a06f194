"""Start and end of the shipped program, run directly (no driver): closing
the window ends it with status 0, no display ends it by abort with its
message, and a start clears what earlier runs left in the temporary
download root."""

import json
import os
import signal
import threading
import time
import urllib.request

import harness
from harness import check, check_equal, test


@test(timeout=60)
def close_by_window_manager_exits_zero(world):
    world.start_x()
    world.start_window_manager()
    program = world.start_program()
    world.wait_window(f"^{harness.WINDOW_TITLE}$")
    world.run(["wmctrl", "-c", harness.WINDOW_TITLE])
    try:
        status = program.wait(15)
    except Exception as error:  # noqa: BLE001
        raise harness.TestFailure("the program did not end after its window was closed") from error
    check_equal(status, 0, "exit status after closing the window")


@test(timeout=60)
def no_display_aborts_with_message(world):
    cases = harness.Cases()

    def run_without(display):
        env = world.env(display=False)
        if display is not None:
            env["DISPLAY"] = display
        program = world.spawn(f"program-{display}", [world.program], env=env)
        status = program.wait(30)
        check_equal(status, -signal.SIGABRT, "exit status")
        err = world.log(f"program-{display}")
        check("실행 오류" in err, f"the start-up failure message on standard error: {err!r}")

    cases.run("DISPLAY unset", run_without, None)
    cases.run("DISPLAY names no server", run_without, ":65000")
    cases.finish()


def _make_leftovers(world):
    """What an interrupted earlier run may leave: several download folders,
    nested files, and a link into a folder that is not ours."""
    root = world.download_root
    for folder, name in [("123", "x.zip"), ("1700000000000000000", "board.json"), ("9/deeper", "y.bin")]:
        os.makedirs(os.path.join(root, folder), exist_ok=True)
        with open(os.path.join(root, folder, name), "wb") as f:
            f.write(b"left over")
    outside = os.path.join(world.root, "not-ours")
    os.makedirs(outside)
    keep = os.path.join(outside, "keep.txt")
    with open(keep, "wb") as f:
        f.write(b"keep")
    os.symlink(outside, os.path.join(root, "123", "link-to-elsewhere"))
    return keep


@test(timeout=60)
def start_purges_earlier_downloads(world):
    keep = _make_leftovers(world)
    world.start_x()
    world.start_program()
    world.wait_window(f"^{harness.WINDOW_TITLE}$")
    root = world.download_root
    check(not os.path.lexists(root) or os.listdir(root) == [],
          f"the temporary download root after the start: {harness.files_under(root)!r}")
    # The purge removes a link, never what it points to.
    check(os.path.exists(keep), "a file reached through a link in the root was deleted")


@test(timeout=60)
def start_survives_a_file_named_like_the_root(world):
    with open(world.download_root, "wb") as f:
        f.write(b"not a folder")
    world.start_x()
    world.start_program()
    world.wait_window(f"^{harness.WINDOW_TITLE}$")
    with open(world.download_root, "rb") as f:
        check_equal(f.read(), b"not a folder", "the file named like the download root")


@test(timeout=60)
def shipped_program_refuses_automation(world):
    """Only the test build may be driven: a WebDriver session on the shipped
    program never comes up, although the program itself starts."""
    world.start_x()
    port = harness.free_port()
    world.spawn("webdriver", ["WebKitWebDriver", f"--port={port}"])
    url = f"http://127.0.0.1:{port}"
    harness.wait_until(lambda: harness.status_ready(url), 10, "WebKitWebDriver")
    outcome = {}

    def new_session():
        body = json.dumps({"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": world.program, "args": []}}}}).encode()
        request = urllib.request.Request(url + "/session", data=body,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=40) as response:
                outcome["reply"] = json.load(response)
        except Exception as error:  # noqa: BLE001 - any failure is a refusal
            outcome["error"] = repr(error)

    threading.Thread(target=new_session, daemon=True).start()
    world.wait_window(f"^{harness.WINDOW_TITLE}$")
    # The test build answers within a second of its window showing.
    time.sleep(3)
    session = (outcome.get("reply") or {}).get("value", {}).get("sessionId")
    check(session is None, f"a session came up on the shipped program: {outcome!r}")


if __name__ == "__main__":
    raise SystemExit(harness.main())
