"""Transfers as a user makes them, with two copies of the program in one X server: the first
shares a folder behind a password; the second connects, goes down to it, downloads and uploads
by double-click and by dragging between its panes, has a remote folder packed with
"Compress & Download" from the context menu, and answers the file-conflict box from the
keyboard. The files on disk are compared with their originals; the boxes are read through the
accessibility bus and shown on screenshots."""

import os
import subprocess
import sys

from desktop import Desktop, screenshot, wait_until

tidelock, outdir = sys.argv[1:3]
password = "tide-transfer-3Kp"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


share = os.path.join(outdir, "share")
home = os.path.join(outdir, "browsing", "home")
write(f"{share}/notes.txt", b"remote notes\n")
write(f"{share}/drag-down.bin", os.urandom(3 * 1024 * 1024))
write(f"{share}/Photos/beach.jpg", os.urandom(40000))
write(f"{share}/Photos/Alps.jpg", os.urandom(30000))
write(f"{home}/todo.txt", b"local todo\n")
write(f"{home}/drag-up.txt", os.urandom(200000))
parts = [part for part in share.split("/") if part]
assert not any(part.startswith(".") for part in parts), f"{share} lies below a hidden folder"


def confirm(program, title, text, shot=None):
    """Waits for the box, checks its text and confirms it from the keyboard."""
    box = program.wait_for_box(title, timeout=30)
    assert text in box.texts, box
    assert box.buttons == ["OK"], box
    if shot:
        screenshot(f"{outdir}/{shot}")
    box.key("Return")
    wait_until(lambda: not any(b.title == title for b in program.boxes()), f"{title} to close")
    return box


with Desktop(tidelock, outdir) as desktop:
    sharing = desktop.start("sharing", cwd=share)
    sharing.start_server(password)

    browsing = desktop.start("browsing", x=650)
    browsing.type_into("password", password)
    browsing.click_button("Connect")
    browsing.wait_for_log("Remote file list loaded.")
    for depth, part in enumerate(parts):
        browsing.double_click_item("remote", part)
        following = parts[depth + 1] if depth + 1 < len(parts) else "notes.txt"
        browsing.wait_for_items("remote", lambda items, name=following: name in items,
                                f"the listing of {part}")
    browsing.wait_for_items("remote", lambda items: items == ["..", "drag-down.bin", "notes.txt",
                                                              "Photos"], "the shared folder")

    # Download and upload by double-click.
    browsing.double_click_item("remote", "notes.txt")
    confirm(browsing, "Download Complete", "notes.txt saved successfully (0.00 MB)")
    assert read(f"{home}/notes.txt") == read(f"{share}/notes.txt")
    browsing.double_click_item("local", "todo.txt")
    confirm(browsing, "Success", "File uploaded: todo.txt")
    assert read(f"{share}/todo.txt") == read(f"{home}/todo.txt")

    # Real drags: a remote file onto the local pane, a local file onto the remote pane.
    browsing.drag_item("remote", "drag-down.bin", browsing, "local")
    confirm(browsing, "Download Complete", "drag-down.bin saved successfully (3.00 MB)",
            "download-complete.png")
    assert read(f"{home}/drag-down.bin") == read(f"{share}/drag-down.bin")
    browsing.wait_for_items("local", lambda items: "drag-up.txt" in items, "drag-up.txt")
    browsing.drag_item("local", "drag-up.txt", browsing, "remote")
    confirm(browsing, "Success", "File uploaded: drag-up.txt")
    assert read(f"{share}/drag-up.txt") == read(f"{home}/drag-up.txt")

    # The context menu packs the folder on the server and downloads the archive.
    browsing.right_click_item("remote", "Photos")
    screenshot(f"{outdir}/context-menu.png")
    browsing.key("Down", "Return")
    confirm(browsing, "Download Complete", "Photos_compressed.zip saved successfully (0.07 MB)")
    entries = subprocess.run(["unzip", "-Z1", f"{home}/Photos_compressed.zip"], check=True,
                             capture_output=True, text=True).stdout.split()
    assert sorted(entries) == ["Photos/", "Photos/Alps.jpg", "Photos/beach.jpg"], entries

    # The conflict box from the keyboard: Enter overwrites, Escape cancels.
    write(f"{home}/notes.txt", b"changed locally\n")
    browsing.double_click_item("remote", "notes.txt")
    box = browsing.wait_for_box("File Conflict")
    assert box.texts[:2] == ["A file already exists:\n" + f"{home}/notes.txt",
                             "What would you like to do?"], box
    assert sorted(box.buttons) == ["Cancel", "Overwrite", "Rename"], box
    screenshot(f"{outdir}/file-conflict.png")
    box.key("Return")
    confirm(browsing, "Download Complete", "notes.txt saved successfully (0.00 MB)")
    assert read(f"{home}/notes.txt") == read(f"{share}/notes.txt")

    browsing.double_click_item("local", "todo.txt")
    box = browsing.wait_for_box("File Conflict")
    assert box.texts[0] == "A file already exists:\n" + f"{share}/todo.txt", box
    box.key("Escape")
    browsing.wait_for_log("[UPLOAD] Cancelled by user")
    assert browsing.boxes() == [], browsing.boxes()

    expected = ["notes.txt saved successfully (0.00 MB)", "[INFO] File uploaded: todo.txt",
                "drag-down.bin saved successfully (3.00 MB)", "[INFO] File uploaded: drag-up.txt",
                "Photos_compressed.zip saved successfully (0.07 MB)",
                "notes.txt saved successfully (0.00 MB)", "[UPLOAD] Cancelled by user"]
    transfers = [line for line in browsing.log_lines() if not line.startswith("Connect")
                 and line != "Remote file list loaded."]
    assert transfers == expected, transfers
    assert browsing.progress() == (0, 0), browsing.progress()
    for program in (sharing, browsing):
        assert password not in program.debug_output(), f"{program.name} logged the password"
    screenshot(f"{outdir}/transfers.png")

    assert browsing.close() == 0, "the browsing copy did not exit cleanly"
    assert sharing.close() == 0, "the sharing copy did not exit cleanly"
print("PASS: downloads, uploads, drags, the archive and the conflict box, checked on disk")
