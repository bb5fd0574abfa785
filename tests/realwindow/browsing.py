"""Connect and browse as a user would, with two copies of the program in one X server: the first
shares a folder behind a password; the second types host, port and password, presses Connect,
sees the remote root, double-clicks down to the shared folder, into a folder and back up with
"..", and does the same in its own local pane. What each copy shows is read through the
accessibility bus, the server's side from its debug output and from outside."""

import json
import os
import sys

from desktop import Desktop, screenshot, share_request

tidelock, outdir = sys.argv[1:3]
password = "tide-browse-6Wd"


def make_files(folder, files, folders=()):
    for name in folders:
        os.makedirs(os.path.join(folder, name), exist_ok=True)
    for name in files:
        with open(os.path.join(folder, name), "w") as f:
            f.write(name)


def remote_listing(directory):
    """The names that the share server lists for directory, asked from outside the program."""
    return [entry["name"] for entry in json.loads(share_request(f"LIST|{password}|{directory}"))]


share = os.path.join(outdir, "share")
make_files(share, ["notes.txt", "zeta.txt", ".hidden"], ["Photos", ".cache"])
make_files(os.path.join(share, "Photos"), ["beach.jpg", "Alps.jpg"])
browsing_home = os.path.join(outdir, "browsing", "home")
make_files(browsing_home, ["todo.txt", ".profile"], ["Documents"])
make_files(os.path.join(browsing_home, "Documents"), ["letter.txt"])
parts = [part for part in share.split("/") if part]
assert not any(part.startswith(".") for part in parts), f"{share} lies below a hidden folder"

with Desktop(tidelock, outdir) as desktop:
    sharing = desktop.start("sharing")
    sharing.start_server(password)
    sharing.wait_for_log("Server started.")

    browsing = desktop.start("browsing", x=650)
    assert browsing.items("local") == ["..", "Documents", "todo.txt"], browsing.items("local")
    assert browsing.items("remote") == []
    browsing.type_into("host", "127.0.0.1")
    browsing.type_into("port", "12345")
    browsing.type_into("password", password)
    browsing.click_button("Connect")

    log = browsing.wait_for_log("Remote file list loaded.")
    assert log == ["Connected to server",
                   "Connection error: The remote host closed the connection",
                   "Remote file list loaded."], log
    assert browsing.boxes() == [], browsing.boxes()
    root = remote_listing("/")
    assert browsing.items("remote") == root, (browsing.items("remote"), root)
    screenshot(f"{outdir}/connected.png")

    # Down to the shared folder, one folder item at a time from the remote root.
    for depth, part in enumerate(parts, 1):
        browsing.double_click_item("remote", part)
        here = "/" + "/".join(parts[:depth])
        if depth < len(parts):
            # The machine's folders above the share may change meanwhile (/tmp does).
            below = parts[depth]
            browsing.wait_for_items("remote", lambda items: items[:1] == [".."] and below in items,
                                    f"the listing of {here}")
            continue
        expected = [".."] + remote_listing(here)
        browsing.wait_for_items("remote", lambda items: items == expected, f"the listing of {here}")
    shared_items = ["..", "notes.txt", "Photos", "zeta.txt"]
    assert browsing.items("remote") == shared_items, browsing.items("remote")

    browsing.double_click_item("remote", "Photos")
    browsing.wait_for_items("remote", lambda items: items == ["..", "Alps.jpg", "beach.jpg"],
                            "the listing of Photos")
    screenshot(f"{outdir}/remote-photos.png")
    browsing.double_click_item("remote", "..")
    browsing.wait_for_items("remote", lambda items: items == shared_items,
                            "the shared folder again")

    browsing.double_click_item("local", "Documents")
    browsing.wait_for_items("local", lambda items: items == ["..", "letter.txt"],
                            "the listing of Documents")
    screenshot(f"{outdir}/local-documents.png")
    browsing.double_click_item("local", "..")
    browsing.wait_for_items("local", lambda items: items == ["..", "Documents", "todo.txt"],
                            "the home folder again")
    screenshot(f"{outdir}/browsed.png")

    # Listings write nothing to the log pane when they work.
    assert browsing.log_lines() == log, browsing.log_lines()
    requests = [line for line in browsing.debug_output().splitlines()
                if line.startswith("Sending LIST request:")]
    expected = [f'Sending LIST request: "LIST|/{"/".join(parts[:depth])}"'
                for depth in range(1, len(parts) + 1)]
    expected += [f'Sending LIST request: "LIST|{share}/Photos"',
                 f'Sending LIST request: "LIST|{share}"']
    assert requests == expected, requests
    # The server received each of them in that order, among the scenario's own requests.
    received = iter(line.replace("Received request:", "Sending LIST request:")
                    for line in sharing.debug_output().splitlines()
                    if line.startswith("Received request:"))
    assert all(request in received for request in requests), sharing.debug_output()
    for program in (sharing, browsing):
        assert password not in program.debug_output(), f"{program.name} logged the password"

    assert browsing.close() == 0, "the browsing copy did not exit cleanly"
    assert sharing.close() == 0, "the sharing copy did not exit cleanly"
print("PASS: connected with typed fields, browsed down and up in both panes")
