"""Cold start to the start page's load-finished: the desktop program against
the bare GTK window with a WebKit view (bare_webview) showing the same page
from the same scheme. Not a test: run it by hand and read the figures.

    python3 tests/gui/bench_startup.py --build build [--runs 9]

Both programs get the same preloaded probe (tw_load_probe.so), which prints
the monotonic clock when the first page load finishes and ends the process;
the time counts from just before the process is started. Runs alternate
between the two programs under one Xvfb, after one unmeasured warm-up run of
each (so the file cache is warm, as it is for a user who starts the program
a second time).
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def one_start(world, argv, probe, name):
    env = world.env()
    env["LD_PRELOAD"] = probe
    started = time.monotonic_ns()
    process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, cwd=world.workdir, start_new_session=True)
    try:
        _, err = process.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, 9)
        raise harness.TestFailure(f"{name}: no load-finished within 30 s")
    found = re.search(rb"LOAD_FINISHED_NS (\d+)", err)
    if not found:
        raise harness.TestFailure(f"{name}: no load-finished reported: {err[-500:]!r}")
    return (int(found.group(1)) - started) / 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(SOURCE_DIR, "build"))
    parser.add_argument("--runs", type=int, default=9)
    options = parser.parse_args()
    bin_dir = os.path.join(os.path.abspath(options.build), "bin")
    program = os.path.join(bin_dir, "tessel-works")
    bare = [os.path.join(bin_dir, "bare_webview"), os.path.join(SOURCE_DIR, "site")]
    probe = os.path.join(bin_dir, "tw_load_probe.so")

    world = harness.World(argparse.Namespace(program=program, automation=None))
    try:
        world.start_x()
        subjects = {"tessel-works": [program], "bare_webview": bare}
        times = {name: [] for name in subjects}
        for name, argv in subjects.items():
            one_start(world, argv, probe, name)  # warm-up
        for _ in range(options.runs):
            for name, argv in subjects.items():
                times[name].append(one_start(world, argv, probe, name))
    finally:
        world.close()

    for name, values in times.items():
        print(f"{name:14s} median {statistics.median(values):7.1f} ms   "
              f"min {min(values):7.1f}   max {max(values):7.1f}   (n={len(values)})")
    ratio = statistics.median(times["tessel-works"]) / statistics.median(times["bare_webview"])
    print(f"ratio tessel-works / bare_webview (medians): {ratio:.2f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
