"""The start page as served from the program's own origin under its
content-security policy: no string becomes code, while the page's module
scripts, dynamic imports and module workers still load."""

import harness
from harness import check, check_equal, test

# Adds an inline script with the DOM and waits for the policy's verdict: the
# violation event comes when the script is refused, and a script that runs
# sets its global synchronously on insertion, so either way the answer is
# known without guessing a delay.
INLINE_SCRIPT = """
const done = arguments[arguments.length - 1];
const seen = [];
document.addEventListener('securitypolicyviolation', e => seen.push(e.effectiveDirective));
const s = document.createElement('script');
s.textContent = 'window.__twInlineRan = true';
document.head.appendChild(s);
setTimeout(() => done({ran: window.__twInlineRan === true, violations: seen}), 200);
"""

CODE_FROM_STRING = """
const outcome = {};
for (const [name, make] of [['eval', () => eval('1 + 1')],
                            ['Function', () => new Function('return 1')()],
                            ['setTimeout string', () => setTimeout('window.__twTimer = 1', 0)]]) {
  try { make(); outcome[name] = 'ran'; } catch (e) { outcome[name] = e.name; }
}
return outcome;
"""

INLINE_HANDLER = """
const done = arguments[arguments.length - 1];
const b = document.createElement('button');
b.setAttribute('onclick', 'window.__twHandlerRan = true');
document.body.appendChild(b);
b.click();
b.remove();
setTimeout(() => done(window.__twHandlerRan === true), 100);
"""

DYNAMIC_IMPORT = """
const done = arguments[arguments.length - 1];
import('/desktop/native-pour.js').then(m => done(typeof m.createPourBridge),
                                       e => done('failed: ' + e));
"""

# A module worker whose code imports one of the page's modules and reports
# back; the worker comes from a blob of this origin, which the policy allows.
MODULE_WORKER = """
const done = arguments[arguments.length - 1];
const source = "import { createPourBridge } from '" + location.origin + "/desktop/native-pour.js';" +
               "postMessage('worker up: ' + typeof createPourBridge);";
const url = URL.createObjectURL(new Blob([source], {type: 'text/javascript'}));
const worker = new Worker(url, {type: 'module'});
worker.onmessage = e => { worker.terminate(); done(e.data); };
worker.onerror = e => done('worker failed: ' + (e.message || 'error event'));
setTimeout(() => done('no message from the worker'), 5000);
"""

# The policy travels as a response header of the pages only.
POLICY_HEADERS = """
const done = arguments[arguments.length - 1];
Promise.all(['/index.html', '/studio/pcb/main.js'].map(
    path => fetch(path).then(r => [path, r.headers.get('Content-Security-Policy')])))
  .then(pairs => done(Object.fromEntries(pairs)), e => done({error: String(e)}));
"""

OUTSIDE_FETCH = """
const done = arguments[arguments.length - 1];
const seen = [];
document.addEventListener('securitypolicyviolation', e => seen.push(e.effectiveDirective));
fetch('https://example.com/').then(() => done({fetched: true, violations: seen}),
                                   () => setTimeout(() => done({fetched: false, violations: seen}), 50));
"""


@test(timeout=60)
def policy_blocks_strings_as_code_and_allows_modules(world):
    world.start_x()
    browser = world.start_browser()
    cases = harness.Cases()

    def origin():
        check_equal(browser.execute_script("return location.href"), harness.START_PAGE, "start page")
        check_equal(browser.execute_script("return location.origin"), harness.APP_ORIGIN, "origin")
        check_equal(browser.execute_script("return isSecureContext"), True, "secure context")

    def page_modules_ran():
        # The entry module builds the page's controls: they exist only if it ran.
        check_equal(browser.execute_script("return !!document.getElementById('pcb-fill')"), True,
                    "the fill button the entry module adds")

    def inline_script():
        outcome = browser.execute_async_script(INLINE_SCRIPT)
        check_equal(outcome["ran"], False, "inline script ran")
        check("script-src-elem" in outcome["violations"] or "script-src" in outcome["violations"],
              f"a script-src violation was reported: {outcome['violations']!r}")

    def strings_as_code():
        check_equal(browser.execute_script(CODE_FROM_STRING),
                    {"eval": "EvalError", "Function": "EvalError", "setTimeout string": "ran"},
                    "code from strings")
        # setTimeout with a string returns normally but must never run.
        check_equal(browser.execute_async_script(
            "const d = arguments[0]; setTimeout(() => d(window.__twTimer === undefined), 100)"),
            True, "string timer stayed unrun")

    cases.run("served from our origin", origin)
    cases.run("page modules ran", page_modules_ran)
    cases.run("inline script blocked", inline_script)
    cases.run("eval and Function blocked", strings_as_code)
    cases.run("inline handler blocked", lambda: check_equal(
        browser.execute_async_script(INLINE_HANDLER), False, "inline handler ran"))
    cases.run("dynamic import", lambda: check_equal(
        browser.execute_async_script(DYNAMIC_IMPORT), "function", "imported module"))
    cases.run("module worker", lambda: check_equal(
        browser.execute_async_script(MODULE_WORKER), "worker up: function", "worker message"))

    def outside_fetch():
        outcome = browser.execute_async_script(OUTSIDE_FETCH)
        check_equal(outcome["fetched"], False, "fetch to another origin")
        check("connect-src" in outcome["violations"], f"connect-src violation: {outcome['violations']!r}")

    cases.run("fetch to another origin blocked", outside_fetch)

    def policy_header():
        headers = browser.execute_async_script(POLICY_HEADERS)
        page = headers.get("/index.html") or ""
        directives = {d.split()[0]: d.split()[1:] for d in page.split(";") if d.strip()}
        check_equal(directives.get("default-src"), ["'none'"], f"default-src of {page!r}")
        script_src = directives.get("script-src", [])
        check("'self'" in script_src and "'wasm-unsafe-eval'" in script_src
              and "'unsafe-eval'" not in script_src and "'unsafe-inline'" not in script_src,
              f"script-src {script_src!r}")
        check_equal(headers.get("/studio/pcb/main.js"), None, "policy header on a script")

    cases.run("policy header on pages only", policy_header)
    cases.finish()


if __name__ == "__main__":
    raise SystemExit(harness.main())
