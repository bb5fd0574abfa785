"""The share server started and stopped from the window as a user would: the mouse on the server
button, the password typed into its dialog; the server's replies are read from outside."""

import sys

from desktop import Desktop, port_open, screenshot, share_request, wait_until

tidelock, outdir = sys.argv[1:3]
password = "tide-window-4Hs"

with Desktop(tidelock, outdir) as desktop:
    program = desktop.start("sharing")
    assert not port_open(), "port 12345 is open before the server was started"

    program.click_button("Start Server")
    dialog = program.wait_for_box("Set Password")
    assert dialog.texts == ["Password:"], dialog
    dialog.type_text(password)
    dialog.key("Return")

    wait_until(port_open, "the share server to listen")
    assert share_request("LIST|ROOT") == b'{\n    "root": "/"\n}\n'
    assert share_request(f"LIST|{password}|/").startswith(b"[\n"), "the typed password is not the share password"
    assert program.wait_for_log("Server started.") == ["Server started."]
    wait_until(lambda: program.button_text("Stop Server"), "the button to read Stop Server")
    screenshot(f"{outdir}/started.png")

    program.click_button("Stop Server")
    wait_until(lambda: not port_open(), "the share server to stop")
    assert program.wait_for_log("Server closed.") == ["Server started.", "Server closed."]
    assert password not in program.debug_output()

    assert program.close() == 0, "the program did not exit cleanly"
print("PASS: started from the window, answered with the typed password, stopped")
