"""Downloads of the page become native save dialogs: the file lands where
the user typed with the exact bytes the page made, a cancelled dialog saves
nothing, an unwritable place brings the error box, and in every case the
temporary download root is left without a file."""

import os

import harness
from harness import check, check_equal, test

# The reply the page's save button writes, computed the same way the page
# does: the sample input of the page's own module (the module map gives back
# the already-loaded module, nothing mounts twice), filled, serialised.
EXPECTED_REPLY = """
const done = arguments[arguments.length - 1];
import('/studio/pcb/main.js')
  .then(m => window.__shell.invoke('pour_fill', {req: {op: 'fill', input: m.sampleInput()}}))
  .then(reply => done(JSON.stringify(reply)), error => done({error: String(error)}));
"""

# A download made by the page itself, for names the start page does not use.
BLOB_DOWNLOAD = """
const a = document.createElement('a');
a.href = URL.createObjectURL(new Blob([arguments[1]], {type: 'application/octet-stream'}));
a.download = arguments[0];
document.body.appendChild(a);
a.click();
a.remove();
"""


def _fill_on_the_page(world):
    browser = world.browser
    browser.find_element("id", "pcb-fill").click()
    harness.wait_until(
        lambda: browser.execute_script(
            "const b = document.getElementById('pcb-save'); return b && !b.disabled"),
        30, "the fill to finish and the save button to come on")
    expected = browser.execute_async_script(EXPECTED_REPLY)
    check(isinstance(expected, str), f"the reference fill: {expected!r}")
    return expected.encode("utf-8")


def _open_save_dialog(world, start):
    """Runs `start` (which makes the page download) and returns the save
    dialog's window."""
    before = world.all_visible_windows()
    start()
    dialog = world.wait_new_window(before)
    world.focus(dialog)
    return dialog


def _answer_with_path(world, path, replacing=False):
    before = world.all_visible_windows()
    world.key("ctrl+a")
    world.type_text(path)
    world.key("Return")
    if replacing:
        # The dialog asks before it replaces a file; its default answer is yes.
        question = world.wait_new_window(before, timeout=5)
        world.focus(question)
        world.key("Return")


def _temp_root_has_no_file(world):
    harness.wait_until(lambda: not os.path.isdir(world.download_root)
                       or not harness.files_under(world.download_root), 10,
                       f"an empty temporary download root, holding {harness.files_under(world.download_root)!r}")


def _wait_file(path, size):
    harness.wait_until(lambda: os.path.isfile(path) and os.path.getsize(path) >= size, 10,
                       f"{path} with {size} bytes")


def _save_button(world):
    return lambda: world.browser.find_element("id", "pcb-save").click()


@test(timeout=90)
def save_button_writes_the_reply_where_typed(world):
    world.start_x()
    world.start_browser()
    expected = _fill_on_the_page(world)
    # xdotool drops characters outside the keyboard map now and then, so the
    # typed path is ASCII; names in Hangul are covered by the preset names.
    target = os.path.join(world.root, "chosen folder", "result file.json")
    os.makedirs(os.path.dirname(target))
    _open_save_dialog(world, _save_button(world))
    _answer_with_path(world, target)
    _wait_file(target, len(expected))
    with open(target, "rb") as f:
        check_equal(f.read(), expected, "saved bytes")
    _temp_root_has_no_file(world)

    # Saving again onto the same path replaces the file.
    with open(target, "wb") as f:
        f.write(b"older and longer content " * 1000)
    _open_save_dialog(world, _save_button(world))
    _answer_with_path(world, target, replacing=True)
    harness.wait_until(lambda: os.path.getsize(target) == len(expected), 10, "the file to be replaced")
    with open(target, "rb") as f:
        check_equal(f.read(), expected, "bytes after replacing")
    _temp_root_has_no_file(world)


@test(timeout=90)
def dialog_is_preset_to_the_download_name(world):
    """Confirming the dialog untouched saves under its preset name in the
    folder it opens in (the program's working folder)."""
    world.start_x()
    world.start_browser()
    cases = harness.Cases()

    def preset(suggested, saved_as):
        content = f"content of {suggested!r}".encode()
        _open_save_dialog(world, lambda: world.browser.execute_script(
            BLOB_DOWNLOAD, suggested, content.decode()))
        world.key("Return")
        path = os.path.join(world.workdir, saved_as)
        _wait_file(path, len(content))
        with open(path, "rb") as f:
            check_equal(f.read(), content, f"bytes of {saved_as}")
        _temp_root_has_no_file(world)

    cases.run("board.zip", preset, "board.zip", "board.zip")
    cases.run("board.tar.gz", preset, "board.tar.gz", "board.tar.gz")
    cases.run("Hangul name", preset, "보드 결과.json", "보드 결과.json")
    cases.run("no name gives 'download'", preset, "", "download")
    cases.finish()


@test(timeout=60)
def escape_saves_nothing(world):
    world.start_x()
    world.start_browser()
    _fill_on_the_page(world)
    before = world.all_visible_windows()
    dialog = _open_save_dialog(world, _save_button(world))
    world.key("Escape")
    harness.wait_until(lambda: dialog not in world.all_visible_windows(), 10, "the dialog to close")
    _temp_root_has_no_file(world)
    check_equal(harness.files_under(world.workdir), [], "files in the dialog's folder")
    check_equal(world.all_visible_windows() - before, set(), "windows left after cancelling")


@test(timeout=90)
def two_saves_at_once_keep_apart(world):
    """Save dialogs do not block: two saves of the same name are open at the
    same time, each with its own temporary file, and each answer settles its
    own."""
    world.start_x()
    world.start_browser()
    expected = _fill_on_the_page(world)
    first = _open_save_dialog(world, _save_button(world))
    # The dialog has no owner, so the page still takes the second click.
    before = world.all_visible_windows()
    world.browser.execute_script("document.getElementById('pcb-save').click()")
    second = world.wait_new_window(before)
    temporary = harness.wait_until(
        lambda: (lambda found: found if len(found) == 2 else None)(harness.files_under(world.download_root)),
        10, "two temporary files")
    check_equal(len({os.path.dirname(f) for f in temporary}), 2, f"download folders of {temporary!r}")
    check_equal({os.path.basename(f) for f in temporary}, {"pour-reply.json"}, "temporary file names")

    target = os.path.join(world.root, "first.json")
    world.focus(first)
    _answer_with_path(world, target)
    _wait_file(target, len(expected))
    harness.wait_until(lambda: len(harness.files_under(world.download_root)) == 1, 10,
                       "the first temporary file to go")
    world.focus(second)
    world.key("Escape")
    _temp_root_has_no_file(world)
    with open(target, "rb") as f:
        check_equal(f.read(), expected, "bytes saved by the first dialog")
    check_equal(harness.files_under(world.workdir), [], "files the cancelled dialog left")


# The dialog's name field, read back through the clipboard: copied there and
# pasted into a text field of the page (dialog and page share one process).
PASTE_TARGET = """
const t = document.createElement('textarea');
t.id = 'tw-paste';
document.body.appendChild(t);
t.focus();
"""
PASTED = """
const t = document.getElementById('tw-paste');
const value = t.value;
t.remove();
return value;
"""


def _pasted_into_page(world):
    world.browser.execute_script(PASTE_TARGET)
    world.focus(world.wait_window(f"^{harness.WINDOW_TITLE}$"))
    world.key("ctrl+v")
    harness.wait_until(lambda: world.browser.execute_script(
        "return document.getElementById('tw-paste').value"), 5, "the pasted name")
    return world.browser.execute_script(PASTED)


@test(timeout=90)
def long_names_are_offered_whole(world):
    """A name longer than a file name may be: the temporary file gets one
    that fits (extension kept), the dialog offers the whole name, and the
    file is saved where the user says. The root is private to the user."""
    world.start_x()
    world.start_browser()
    cases = harness.Cases()

    def long_name(name, extension):
        content = f"content of a name of {len(name.encode())} bytes".encode()
        dialog = _open_save_dialog(world, lambda: world.browser.execute_script(
            BLOB_DOWNLOAD, name, content.decode()))
        check_equal(os.stat(world.download_root).st_mode & 0o7777, 0o700, "mode of the download root")
        temporary = harness.files_under(world.download_root)
        check_equal(len(temporary), 1, f"temporary files {temporary!r}")
        short = os.path.basename(temporary[0])
        stem = short[: len(short) - len(extension)]
        check(len(short.encode()) <= 255 and short.endswith(extension) and name.startswith(stem),
              f"the temporary name {short!r}")
        world.key("ctrl+a")
        world.key("ctrl+c")
        target = os.path.join(world.root, f"saved-{len(name)}.bin")
        _answer_with_path(world, target)
        _wait_file(target, len(content))
        with open(target, "rb") as f:
            check_equal(f.read(), content, "saved bytes")
        harness.wait_until(lambda: dialog not in world.all_visible_windows(), 10, "the dialog to close")
        _temp_root_has_no_file(world)
        check_equal(_pasted_into_page(world), name, "the name the dialog offered")

    cases.run("300 ASCII characters", long_name, "a" * 296 + ".zip", ".zip")
    cases.run("100 Hangul characters", long_name, "보" * 100, "")
    cases.finish()


# Places the dialog accepts but the copy cannot write to, even as root:
# pseudo file systems refuse new files. (A folder standing at the chosen path,
# or a missing parent folder, never gets past the dialog itself: it opens the
# folder or reports the missing one.)
UNWRITABLE = ["/proc/tessel-works-test.json", "/sys/tessel-works-test.json"]


@test(timeout=90)
def unwritable_place_shows_the_error_box(world):
    world.start_x()
    world.start_browser()
    _fill_on_the_page(world)
    cases = harness.Cases()

    def unwritable(path):
        before = world.all_visible_windows()
        _open_save_dialog(world, _save_button(world))
        _answer_with_path(world, path)
        box = world.wait_window(f"^{harness.PRODUCT_NAME}$", timeout=10)
        # The temporary file is gone before the box shows.
        check(not os.path.isdir(world.download_root) or not harness.files_under(world.download_root),
              f"temporary files while the box shows: {harness.files_under(world.download_root)!r}")
        check(not os.path.exists(path), f"{path} exists")
        world.focus(box)
        world.key("Return")
        harness.wait_until(lambda: box not in world.all_visible_windows(), 10, "the box to close")
        check_equal(world.all_visible_windows() - before, set(), "windows left")

    for path in UNWRITABLE:
        cases.run(path, unwritable, path)
    cases.finish()


# Names earlier versions gave the root in the shared temporary folder.
def _earlier_root_names():
    return [f"{harness.DOWNLOAD_ROOT_NAME}-{os.geteuid()}", harness.DOWNLOAD_ROOT_NAME]


def _tree(folder):
    """Every entry below `folder` with its owner and mode."""
    found = []
    for base, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(base, name)
            st = os.lstat(path)
            found.append((os.path.relpath(path, folder), st.st_uid, st.st_mode))
    return sorted(found)


@test(timeout=90)
def foreign_folders_in_the_temporary_folder_change_nothing(world):
    """No runtime folder, and another user has made folders, open to all, at
    every name the program ever used in the shared temporary folder: the
    start leaves them as they are, and downloads still work, through a root
    of the user's own in the cache folder."""
    if os.geteuid() != 0:
        harness.skip("needs the super-user to give folders to another user")
    stranger = 54321
    os.chmod(world.tmpdir, 0o1777)
    for name in _earlier_root_names():
        root = os.path.join(world.tmpdir, name)
        os.makedirs(os.path.join(root, "theirs"))
        for path in (os.path.join(root, "board.zip"), os.path.join(root, "theirs", "notes.txt")):
            with open(path, "wb") as f:
                f.write(b"keep")
        for path in (root, os.path.join(root, "theirs"), os.path.join(root, "board.zip"),
                     os.path.join(root, "theirs", "notes.txt")):
            os.lchown(path, stranger, -1)
        os.chmod(root, 0o777)
    planted = _tree(world.tmpdir)

    world.runtime_folder = False
    world.start_x()
    world.start_browser()
    check_equal(_tree(world.tmpdir), planted, "the other user's folders after the start")

    content = b"saved through the cache folder"
    _open_save_dialog(world, lambda: world.browser.execute_script(
        BLOB_DOWNLOAD, "board.zip", content.decode()))
    check_equal(os.stat(world.download_root).st_mode & 0o7777, 0o700, "mode of the download root")
    check_equal(os.stat(world.download_root).st_uid, os.geteuid(), "owner of the download root")
    check_equal([os.path.basename(f) for f in harness.files_under(world.download_root)], ["board.zip"],
                "the temporary file in the cache folder's root")
    world.key("Return")
    path = os.path.join(world.workdir, "board.zip")
    _wait_file(path, len(content))
    with open(path, "rb") as f:
        check_equal(f.read(), content, "saved bytes")
    _temp_root_has_no_file(world)
    check_equal(_tree(world.tmpdir), planted, "the other user's folders after a download")


if __name__ == "__main__":
    raise SystemExit(harness.main())
