"""Round trip of a ~40 MB pour_fill argument from the page to the command
handler and back, timed inside the page around the promise. Not a test: run
it by hand and read the figures.

    python3 tests/gui/bench_ipc.py --build build [--runs 5]

Two requests of 400,001 and 400,000 obstacles (about 37 MB of JSON each):
the first is refused by validation ("모양이 너무 많다"), the second passes it
and, its zone lying off the board, is answered with the empty fill; so the
figures are the transport, the parse, the decoding and the validation, not a
computation. The same argument sent to a command outside the page's
permissions shows the transport alone, and a trivial call the fixed cost.
The page's own JSON.stringify of the argument is timed apart.
"""

import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

ROUND_TRIP = """
const [count, offBoard, command] = [arguments[0], arguments[1], arguments[2]];
const done = arguments[arguments.length - 1];
const others = new Array(count);
for (let i = 0; i < count; i++) {
  others[i] = {sh: {t: 'cap', ax: 3000000 + i, ay: 4000000, bx: 7000000, by: 4000000, r: 150000}, c: 200000};
}
const zone = offBoard ? [[5e7, 5e7], [6e7, 5e7], [6e7, 6e7]] : [[1e6, 1e6], [9e6, 1e6], [9e6, 7e6]];
const args = {req: {op: 'fill', input: {
  zone: {pts: zone, minWidth: 2e5, thermal: false, spokes: 0, spokeW: 0},
  board: {w: 1e7, h: 8e6, r: 5e5}, clearance: 2e5, edge: 3e5, step: 5e4,
  others, relief: [], same: [], spokePads: []}}};
let t = performance.now();
const bytes = JSON.stringify(args).length;
const stringify = performance.now() - t;
t = performance.now();
window.__shell.invoke(command, args).then(
  reply => done({ms: performance.now() - t, stringify, bytes, outcome: 'reply ' + JSON.stringify(reply).slice(0, 80)}),
  error => done({ms: performance.now() - t, stringify, bytes, outcome: 'rejected ' + String(error)}));
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(SOURCE_DIR, "build"))
    parser.add_argument("--runs", type=int, default=5)
    options = parser.parse_args()
    bin_dir = os.path.join(os.path.abspath(options.build), "bin")
    world = harness.World(argparse.Namespace(program=os.path.join(bin_dir, "tessel-works"),
                                             automation=os.path.join(bin_dir, "tessel-works-automation")))
    try:
        world.start_x()
        browser = world.start_browser()
        browser.set_script_timeout(300)
        from selenium.webdriver.remote.remote_connection import RemoteConnection
        RemoteConnection.set_timeout(600)
        for label, count, off_board, command in [
                ("trivial argument", 0, True, "pour_fill"),
                ("refused by the permission check (no decoding)", 400_001, False, "dialog|message"),
                ("refused by validation", 400_001, False, "pour_fill"),
                ("accepted, zone off the board", 400_000, True, "pour_fill")]:
            results = [browser.execute_async_script(ROUND_TRIP, count, off_board, command)
                       for _ in range(options.runs + 1)][1:]  # the first run warms up
            ms = [r["ms"] for r in results]
            print(f"{label}: {results[0]['bytes'] / 1e6:.1f} MB argument, {results[0]['outcome']}")
            print(f"  invoke round trip median {statistics.median(ms):.1f} ms "
                  f"(min {min(ms):.0f}, max {max(ms):.0f}, n={len(ms)}); "
                  f"page JSON.stringify alone median {statistics.median(r['stringify'] for r in results):.0f} ms")
    finally:
        world.close()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
