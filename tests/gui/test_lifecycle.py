"""Start and end of the shipped program, run directly (no driver): closing
the window ends it with status 0, no display ends it by abort with its
message, and a start clears what earlier runs left in the temporary
download root."""

import os
import signal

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


if __name__ == "__main__":
    raise SystemExit(harness.main())
