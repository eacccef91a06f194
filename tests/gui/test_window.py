"""The main window: its title, its first inner size and the minimum size it
keeps when something asks it to shrink, with and without a window manager."""

import harness
from harness import check, check_equal, test

INNER_SIZE = (1440, 900)
MINIMUM_SIZE = (1024, 700)


def _check_window(world):
    world.start_program()
    window = world.wait_window(f"^{harness.WINDOW_TITLE}$")
    check_equal(world.window_name(window), harness.WINDOW_TITLE, "window title")
    # The first size is settled once the window is mapped; give a window
    # manager a moment to finish placing it.
    harness.wait_until(lambda: world.window_size(window) == INNER_SIZE, 5,
                       f"the inner size {INNER_SIZE}, last {world.window_size(window)}")

    world.run(["xdotool", "windowsize", str(window), "800", "600"])
    # Asking for less than the minimum must end at the minimum exactly: the
    # request is honoured as far as it may go, not ignored.
    harness.wait_until(lambda: world.window_size(window) == MINIMUM_SIZE, 5,
                       f"the minimum size {MINIMUM_SIZE}, last {world.window_size(window)}")

    world.run(["xdotool", "windowsize", str(window), "1600", "1000"])
    harness.wait_until(lambda: world.window_size(window) == (1600, 1000), 5,
                       f"growing to 1600 x 1000, last {world.window_size(window)}")
    check(world.visible_windows(f"^{harness.WINDOW_TITLE}$") == [window],
          "exactly one main window")


@test(timeout=60)
def title_and_sizes_bare_x(world):
    world.start_x()
    _check_window(world)


@test(timeout=60)
def title_and_sizes_with_window_manager(world):
    world.start_x()
    world.start_window_manager()
    _check_window(world)


if __name__ == "__main__":
    raise SystemExit(harness.main())
