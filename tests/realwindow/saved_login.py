"""A login saved in one run connects in the next: the password saved from the window goes to the
desktop's keyring, the program is quit and started again, and picking the host from the host
box's list fills the password in and connects to a share server run by another copy."""

import os
import subprocess
import sys

from desktop import Desktop, screenshot

tidelock, outdir = sys.argv[1:3]
share_password = "tide-saved-6Fw"
host = "127.0.0.2"


def files_holding(needle, root):
    holding = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as data:
                if needle in data.read():
                    holding.append(path)
    return holding


with Desktop(tidelock, outdir) as desktop:
    sharing = desktop.start("sharing")
    sharing.start_server(share_password)

    browsing = desktop.start("browsing", x=650)
    browsing.type_into("host", host)
    browsing.type_into("password", share_password)
    browsing.click_button("Save")
    assert browsing.wait_for_log(f"Saved login for: {host}") == [f"Saved login for: {host}"]
    assert browsing.close() == 0, "the first run did not exit cleanly"
    stored = subprocess.run(["secret-tool", "lookup", "server", "Tidelock", "user", host],
                            capture_output=True, text=True).stdout
    assert stored == share_password, "the keyring does not hold the saved password"
    assert files_holding(share_password.encode(), browsing.home) == [], \
        "the password is in a plain file"

    # The next run lists the host, shows the default host and connects nowhere by itself.
    browsing = desktop.start("browsing", x=650)
    assert browsing.host_list() == [host]
    assert browsing.field("host") == "127.0.0.1"
    assert browsing.field("password") == ""
    assert browsing.log_lines() == []

    browsing.choose_host(host)
    browsing.wait_for_log("Remote file list loaded.")
    assert browsing.field("host") == host
    assert "Connected to server" in browsing.log_lines()
    # Only the share password opens the server's root.
    browsing.wait_for_items("remote", lambda names: "usr" in names, "the server's root")
    assert 'Received request: "LIST|/"' in sharing.debug_output()
    screenshot(f"{outdir}/connected.png")

    assert share_password not in browsing.debug_output()
    assert browsing.close() == 0, "the second run did not exit cleanly"
    assert files_holding(share_password.encode(), browsing.home) == [], \
        "the password is in a plain file"
    assert sharing.close() == 0
print("PASS: saved in one run, picked from the host box in the next, connected with the keyring's password")
