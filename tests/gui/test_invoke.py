"""The page's command channel, end to end: __shell.invoke("pour_fill", ...)
in the real page reaches the command handler and comes back as a parsed
record or as a plain-string rejection with the exact text."""

import json
import os

import harness
from harness import check, check_equal, test

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLE_FILL = os.path.join(SOURCE_DIR, "tools", "example-fill.json")

WRAP = "invalid args `req` for command `pour_fill`: "
# A valid fill input written as script source, so that rows can break it in
# ways JSON text cannot (NaN, which the page's serializer turns into null).
ZONE = "{pts:[[1e6,1e6],[9e6,1e6],[9e6,7e6],[1e6,7e6]],minWidth:2e5,thermal:false,spokes:0,spokeW:0}"
BOARD = "{w:1e7,h:8e6,r:5e5}"


def _input(zone=ZONE, board=BOARD):
    return (f"{{zone:{zone},board:{board},clearance:2e5,edge:3e5,step:5e4,"
            "others:[],relief:[],same:[],spokePads:[]}")


# (case, argument as script source, expected rejection text)
REJECTIONS = [
    ("wrong-case variant", '{req:{op:"Fill"}}',
     WRAP + "unknown variant `Fill`, expected `limits` or `fill`"),
    ("no req key", "{}", "command pour_fill missing required key req"),
    ("req under another key", '{request:{op:"limits"}}', "command pour_fill missing required key req"),
    ("no argument at all", "undefined", "command pour_fill missing required key req"),
    ("ArrayBuffer", "new ArrayBuffer(8)",
     "command pour_fill expected a value for key req but the IPC call used a bytes payload"),
    ("typed array", "new Uint8Array([123, 125])",
     "command pour_fill expected a value for key req but the IPC call used a bytes payload"),
    ("fill without input", '{req:{op:"fill"}}', WRAP + "missing field `input`"),
    ("req not a record", "{req:42}",
     WRAP + "invalid type: integer `42`, expected internally tagged enum PourReq"),
    ("NaN reaches the host as null", '{req:{op:"fill",input:' + _input(board="{w:NaN,h:8e6,r:5e5}") + "}}",
     WRAP + "invalid type: null, expected f64"),
    # A refused value comes back as the bare text, without the decoding prefix.
    ("two zone points", '{req:{op:"fill",input:' + _input(zone="{pts:[[0,0],[1e6,0]],minWidth:2e5,"
                                                           "thermal:false,spokes:0,spokeW:0}") + "}}",
     "영역 꼭짓점 수"),
]

# Commands outside the page's permissions, including near-misses of the one
# command it has.
REFUSED_COMMANDS = ["dialog|message", "dialog|save", "opener|open", "window|close", "event|emit",
                    "Pour_fill", "pour_fill ", "app|version"]


def _expect_rejection(world, args_js, expected):
    reply = world.invoke("pour_fill", args_js)
    check(not reply["ok"], f"expected a rejection, got {reply!r}")
    check_equal(reply["type"], "string", "typeof the rejection")
    check_equal(reply["error"], expected, "rejection text")


def _expect_refused(world, command):
    reply = world.invoke(command, "{}")
    check(not reply["ok"], f"expected a rejection, got {reply!r}")
    check_equal(reply["type"], "string", "typeof the rejection")
    check_equal(reply["error"], f"Command {command} not allowed by ACL", "rejection text")


@test(timeout=90)
def replies_and_rejections(world):
    world.start_x()
    world.start_browser()
    cases = harness.Cases()

    def limits():
        reply = world.invoke("pour_fill", '{req:{op:"limits"}, ignored: [1, 2]}')
        check(reply["ok"], f"limits rejected: {reply!r}")
        expected = {"cellBudget": 40000000, "maxCells": 150000000,
                    "threads": max(1, (os.cpu_count() or 1) - 1)}
        check_equal(reply["value"], expected, "Limits record")

    def small_fill():
        with open(EXAMPLE_FILL, encoding="utf-8") as f:
            request = f.read()
        reply = world.invoke("pour_fill", request)
        check(reply["ok"], f"fill rejected: {reply!r}")
        output = reply["value"]
        check_equal(sorted(output), sorted(["polys", "islands", "step", "cells", "area", "spokes"]),
                    "FillOutput keys")
        check_equal(output["step"], json.loads(request)["req"]["input"]["step"], "step of a fill within budget")
        check(output["cells"] > 0, f"cells of a fill on the board: {output['cells']!r}")
        for poly in output["polys"]:
            check_equal(sorted(poly), sorted(["outer", "holes", "area", "touches", "box"]), "FillPoly keys")
            check(len(poly["outer"]) >= 3 and len(poly["box"]) == 4, f"a polygon's ring and box: {poly!r}")

    cases.run("limits", limits)
    cases.run("small fill", small_fill)
    for name, args_js, expected in REJECTIONS:
        cases.run(name, _expect_rejection, world, args_js, expected)
    for command in REFUSED_COMMANDS:
        cases.run(f"refused {command!r}", _expect_refused, world, command)
    # After every refusal the channel still answers.
    cases.run("limits again", limits)
    cases.finish()


if __name__ == "__main__":
    raise SystemExit(harness.main())
