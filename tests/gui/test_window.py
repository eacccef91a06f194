"""The main window: its title, its first inner size and the minimum size it
keeps when something asks it to shrink, with and without a window manager."""

import harness
from harness import check, check_equal, test

INNER_SIZE = (1440, 900)
MINIMUM_SIZE = (1024, 700)


def _scaled(size, scale):
    return tuple(scale * v for v in size)


def _check_window(world, scale=1):
    world.start_program(extra_env={"GDK_SCALE": str(scale)})
    window = world.wait_window(f"^{harness.WINDOW_TITLE}$")
    check_equal(world.window_name(window), harness.WINDOW_TITLE, "window title")
    # The first size is settled once the window is mapped; give a window
    # manager a moment to finish placing it.
    inner, minimum = _scaled(INNER_SIZE, scale), _scaled(MINIMUM_SIZE, scale)
    harness.wait_until(lambda: world.window_size(window) == inner, 5,
                       f"the inner size {inner}, last {world.window_size(window)}")

    world.run(["xdotool", "windowsize", str(window), "800", "600"])
    # Asking for less than the minimum must end at the minimum exactly: the
    # request is honoured as far as it may go, not ignored.
    harness.wait_until(lambda: world.window_size(window) == minimum, 5,
                       f"the minimum size {minimum}, last {world.window_size(window)}")

    larger = _scaled((1600, 1000), scale)
    world.run(["xdotool", "windowsize", str(window), *map(str, larger)])
    harness.wait_until(lambda: world.window_size(window) == larger, 5,
                       f"growing to {larger}, last {world.window_size(window)}")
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


@test(timeout=60)
def sizes_are_logical_pixels_at_scale_2(world):
    """Sizes are logical pixels: on a display scaled to 200 % the window is
    2880 x 1800 device pixels and keeps at least 2048 x 1400."""
    world.start_x(screen="3600x2400x24")
    _check_window(world, scale=2)


if __name__ == "__main__":
    raise SystemExit(harness.main())
