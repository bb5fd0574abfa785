"""Drives copies of Tidelock in a real X server as a user would, with xdotool's keyboard and
mouse, and reads what each copy shows through the accessibility bus.

Runs under tests/realwindow/run-scenario, which provides the X server, the D-Bus session with the
accessibility bus and an unlocked keyring. See README.md beside this file.
"""

import os
import signal
import socket
import subprocess
import time

import pyatspi
from gi.repository import Atspi
from Xlib import X, display, error, protocol
from Xlib.support import connect

TIMEOUT = 15
# How long a copy has to take a close, by hiding its window or by exiting; generous for a
# sanitizer build on a loaded machine.
CLOSE_TAKEN = 10


def wait_until(predicate, what, timeout=TIMEOUT):
    """Polls predicate until it returns something true, and returns that."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.05)


def xdotool(*args, check=True):
    result = subprocess.run(["xdotool", *map(str, args)], check=check, capture_output=True,
                            text=True)
    return result.stdout


def screenshot(path):
    """The whole screen, every copy's window and box on it."""
    subprocess.run(["import", "-window", "root", path], check=True)


def share_request(request, port=12345, host="127.0.0.1", timeout=5):
    """One request of the share protocol from outside the program; returns the whole reply."""
    with socket.create_connection((host, port), timeout=timeout) as peer:
        peer.sendall(request.encode())
        chunks = []
        while True:
            chunk = peer.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def port_open(port=12345, host="127.0.0.1"):
    try:
        share_request("LIST|ROOT", port, host, timeout=1)
        return True
    except OSError:
        return False


_connection = None


def _own_server_socket(name, protocol, host, number):
    """The X server of this scenario's network namespace. Servers in other namespaces (other test
    runs on the machine) may take the same display number, and the socket file in /tmp/.X11-unix
    is then another run's server; python-xlib takes that file first, while Qt and xdotool take
    the abstract socket of their own namespace, as this does."""
    if not host and protocol in (None, "unix"):
        own = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            own.connect(f"\0/tmp/.X11-unix/X{number}")
            return own
        except OSError:
            own.close()
    return _plain_socket(name, protocol, host, number)


_plain_socket = connect.get_socket
connect.get_socket = _own_server_socket


def _x():
    """One connection to the X server for the whole scenario: with it, the server never sees its
    last client go, which would make it reset and refuse connections meanwhile."""
    global _connection
    if _connection is None:
        _connection = display.Display()
    return _connection


def top_level_windows(pid=None):
    """The top-level windows of the process pid (of every process when None) as (id, name,
    viewable, pid) tuples, as the X server has them now. Without a window manager they are the
    root window's children."""
    x = _x()
    pid_atom = x.intern_atom("_NET_WM_PID")
    name_atom = x.intern_atom("_NET_WM_NAME")
    windows = []
    for window in x.screen().root.query_tree().children:
        try:
            owner = window.get_full_property(pid_atom, X.AnyPropertyType)
            owner = owner.value[0] if owner and len(owner.value) else None
            if pid is not None and owner != pid:
                continue
            name = window.get_full_property(name_atom, X.AnyPropertyType)
            name = name.value if name else window.get_wm_name()
            if isinstance(name, bytes):
                name = name.decode(errors="replace")
            viewable = window.get_attributes().map_state == X.IsViewable
        except (error.BadWindow, error.BadDrawable):
            continue  # gone meanwhile
        windows.append((window.id, name, viewable, owner))
    return windows


def send_close(window_ids):
    """Sends each window the close request of a window manager; returns the X error that the
    server answered, or None."""
    x = _x()
    protocols = x.intern_atom("WM_PROTOCOLS")
    delete = x.intern_atom("WM_DELETE_WINDOW")
    caught = error.CatchError()
    for window_id in window_ids:
        window = x.create_resource_object("window", window_id)
        event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event, onerror=caught)
    # A round trip, so that the server has taken the requests and told any error.
    x.sync()
    return caught.get_error()


class Desktop:
    """The copies of one scenario. On leaving it, every copy still running is killed; when the
    scenario failed, the screen is first saved as failure.png and what each copy shows is
    printed.

        with Desktop(tidelock, outdir) as desktop:
            sharing = desktop.start("sharing", cwd=folder)
            browsing = desktop.start("browsing", x=650)
    """

    def __init__(self, binary, outdir):
        self.binary = binary
        self.outdir = outdir
        self.programs = []

    def start(self, name, x=0, y=0, env=None, cwd=None):
        program = Program(self.binary, self.outdir, name, env=env, cwd=cwd)
        self.programs.append(program)
        return program.start(x, y)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is not None:
            screenshot(os.path.join(self.outdir, "failure.png"))
            for program in self.programs:
                program.describe()
        for program in self.programs:
            program.kill()
        return False


def _center(accessible):
    extents = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return extents.x + extents.width // 2, extents.y + extents.height // 2


def _children(accessible):
    return [accessible.getChildAtIndex(i) for i in range(accessible.childCount)]


def _descendants(accessible):
    for child in _children(accessible):
        yield child
        yield from _descendants(child)


def _text_of(accessible):
    text = accessible.queryText()
    return text.getText(0, text.characterCount)


class Box:
    """A message box or dialog of a copy, as the user sees it."""

    def __init__(self, program, accessible):
        self.program = program
        self.accessible = accessible
        self.title = accessible.name
        self.role = accessible.getRoleName()
        labels = [c for c in _children(accessible) if c.getRoleName() == "label"]
        self.texts = [label.name for label in labels if label.name]
        # A message box keeps its buttons in a button box of their own.
        self.buttons = [c.name for c in _descendants(accessible)
                        if c.getRoleName() == "push button"]

    def __repr__(self):
        return f"Box({self.title!r}, {self.texts!r}, {self.buttons!r})"

    def focus(self):
        """Gives the box the keyboard; it has an X window of its own."""
        import re
        windows = xdotool("search", "--all", "--onlyvisible", "--pid", self.program.process.pid,
                          "--name", "^" + re.escape(self.title) + "$", check=False).split()
        if not windows:
            raise AssertionError(f"{self!r} has no visible window")
        xdotool("windowfocus", "--sync", windows[-1])

    def click(self, button):
        """Clicks the button labelled button with the mouse."""
        for child in _descendants(self.accessible):
            if child.getRoleName() == "push button" and child.name == button:
                self.focus()
                xdotool("mousemove", *_center(child), "sleep", 0.05)
                xdotool("click", 1)
                return
        raise AssertionError(f"{self!r} has no button {button!r}")

    def key(self, *keys):
        """Presses keys while the box has the keyboard."""
        self.focus()
        xdotool("key", "--delay", "60", *keys)

    def type_text(self, text, replace=True):
        """Types into the box's line edit (an input dialog's)."""
        self.focus()
        if replace:
            xdotool("key", "--clearmodifiers", "ctrl+a")
        xdotool("type", "--delay", "20", text)


class Program:
    """One running copy of Tidelock with a HOME folder of its own.

    Its debug output goes to HOME/../<name>.log; read it with debug_output().
    """

    def __init__(self, binary, workdir, name, env=None, cwd=None):
        self.name = name
        self.home = os.path.join(workdir, name, "home")
        self.tmp = os.path.join(workdir, name, "tmp")
        for folder in (self.home, self.tmp):
            os.makedirs(folder, exist_ok=True)
        self.log_path = os.path.join(workdir, name, "debug.log")
        environment = dict(os.environ)
        environment.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "TMPDIR": self.tmp,
            "QT_ACCESSIBILITY": "1",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_QPA_PLATFORM": "xcb",
        })
        environment.update(env or {})
        self.binary = binary
        self.environment = environment
        self.cwd = cwd or self.home
        self.process = None
        self._app = None

    # Life

    def start(self, x=0, y=0):
        """Starts the copy with its window's top left corner at x, y."""
        log = open(self.log_path, "a")
        # Placed by Qt itself, so that it knows where its window and its popups are.
        arguments = [self.binary, "-geometry", f"+{x}+{y}"]
        self.process = subprocess.Popen(arguments, env=self.environment, cwd=self.cwd,
                                        stdout=log, stderr=log)
        log.close()
        wait_until(self._main_windows, f"the window of {self.name}")
        self._app = None
        wait_until(lambda: self._frame(), f"the accessible window of {self.name}")
        return self

    def _main_windows(self):
        """The ids of the copy's shown main windows, looked up now: an id kept from an earlier
        look-up may name a window that was made anew meanwhile."""
        return [window_id for window_id, name, viewable, _ in top_level_windows(self.process.pid)
                if viewable and name == "Tidelock"]

    @property
    def window(self):
        try:
            return wait_until(self._main_windows, f"{self.name}: a shown window", 5)[0]
        except AssertionError:
            raise AssertionError(f"{self.name}: no shown window; its windows: "
                                 f"{self.windows_seen()}") from None

    def windows_seen(self):
        def listed(windows):
            return ", ".join(f"{window_id:#x} {name!r}{'' if viewable else ' (hidden)'}"
                             f"{'' if owner == self.process.pid else f' of pid {owner}'}"
                             for window_id, name, viewable, owner in windows)
        own = top_level_windows(self.process.pid)
        if own:
            return listed(own)
        return f"none of pid {self.process.pid}; on the screen: {listed(top_level_windows()) or 'none'}"

    def close(self, timeout=60):
        """Closes the window as a window manager would, and returns the exit code. The close
        counts as taken once the window is hidden or the copy has exited; a close that is not
        taken is sent once more, and then the scenario fails with the windows that the copy has.
        The bound on the exit is generous: under the sanitizers the leak check takes its time."""
        sent = []
        for _ in range(2):
            if self.process.poll() is not None:
                break
            targets = self._main_windows()
            if not targets and self.process.poll() is not None:
                break
            if not targets:
                raise AssertionError(f"{self.name}: no shown window to close; its windows: "
                                     f"{self.windows_seen()}; sent before: {sent or 'nothing'}")
            x_error = send_close(targets)
            sent.append(f"{', '.join(f'{t:#x}' for t in targets)}"
                        f"{f' (X error: {x_error})' if x_error else ''}")

            def taken():
                return self.process.poll() is not None or \
                    not set(targets) & set(self._main_windows())
            try:
                wait_until(taken, f"{self.name} to take the close", CLOSE_TAKEN)
                break
            except AssertionError:
                continue
        else:
            raise AssertionError(f"{self.name}: the close was not taken; sent to {'; '.join(sent)}; "
                                 f"its windows: {self.windows_seen()}")
        return self.process.wait(timeout)

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()

    def describe(self):
        """Prints what the copy shows, for a failed scenario's log."""
        if not self.process or self.process.poll() is not None:
            code = self.process.returncode if self.process else None
            print(f"{self.name}: not running (exit code {code})")
            return
        try:
            print(f"{self.name}: log {self.log_lines()!r}")
            print(f"{self.name}: local {self.items('local')!r}")
            print(f"{self.name}: remote {self.items('remote')!r}")
            print(f"{self.name}: boxes {self.boxes()!r}")
            print(f"{self.name}: windows {self.windows_seen()}")
        except Exception as error:  # the accessible tree may be gone with a crash
            print(f"{self.name}: cannot read the window: {error}")

    def debug_output(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()

    # Reading what the window shows

    def _application(self):
        if self._app is None:
            for app in pyatspi.Registry.getDesktop(0):
                if app is not None and app.get_process_id() == self.process.pid:
                    # The script runs no event loop, so a cached tree would never change.
                    Atspi.Accessible.set_cache_mask(app, Atspi.Cache.NONE)
                    self._app = app
                    break
        return self._app

    def _frame(self):
        app = self._application()
        if app is None:
            return None
        for child in _children(app):
            if child.getRoleName() == "frame" and child.name == "Tidelock":
                return child
        return None

    def _widgets(self, role):
        panel = _children(self._frame())[0]
        return [c for c in _children(panel) if c.getRoleName() == role]

    def _field(self, name):
        if name == "host":
            combo = self._widgets("combo box")[0]
            return [c for c in _children(combo) if c.getRoleName() == "text"][0]
        if name == "password":
            return self._widgets("password text")[0]
        texts = self._widgets("text")
        return {"port": texts[0], "log": texts[1]}[name]

    def _host_list(self):
        combo = self._widgets("combo box")[0]
        return [c for c in _children(combo) if c.getRoleName() == "list"][0]

    def _pane(self, pane):
        return self._widgets("list")[{"local": 0, "remote": 1}[pane]]

    def _item(self, pane, name):
        for item in _children(self._pane(pane)):
            if item.name == name:
                return item
        raise AssertionError(f"{self.name}: no item {name!r} in the {pane} pane: "
                             f"{self.items(pane)!r}")

    def log_lines(self):
        """The log pane's lines."""
        text = _text_of(self._field("log"))
        return text.split("\n") if text else []

    def field(self, name):
        """The text of "host", "port" or "log" (a password field reads as empty from outside)."""
        return _text_of(self._field(name))

    def items(self, pane):
        """The item texts of the "local" or "remote" pane, in order."""
        return [item.name for item in _children(self._pane(pane))]

    def host_list(self):
        """The texts that the host box's drop-down list offers, in order."""
        return [item.name for item in _children(self._host_list())]

    def progress(self):
        """The upload and the download progress bars' values."""
        bars = self._widgets("progress bar")
        return tuple(int(bar.queryValue().currentValue) for bar in bars)

    def button_text(self, text):
        return [b.name for b in self._widgets("push button") if b.name == text]

    def boxes(self):
        """Every message box and dialog that the copy shows now."""
        app = self._application()
        return [Box(self, c) for c in _children(app) if c.getRoleName() in ("alert", "dialog")]

    def wait_for_box(self, title, timeout=TIMEOUT):
        return wait_until(lambda: next((b for b in self.boxes() if b.title == title), None),
                          f"{self.name}: a box titled {title!r}", timeout)

    def wait_for_log(self, line, timeout=TIMEOUT):
        """Waits until the log pane holds line, and returns all lines."""
        return wait_until(lambda: line in self.log_lines() and self.log_lines(),
                          f"{self.name}: the log line {line!r}", timeout)

    def wait_for_items(self, pane, predicate, what, timeout=TIMEOUT):
        return wait_until(lambda: predicate(self.items(pane)) and self.items(pane),
                          f"{self.name}: {what} in the {pane} pane", timeout)

    # Acting as the user: mouse and keyboard only

    def focus(self):
        xdotool("windowfocus", "--sync", self.window)

    def click_at(self, x, y, button=1, repeat=1):
        self.focus()
        # "--sync" would wait for a motion that never comes when the pointer is there already.
        xdotool("mousemove", x, y, "sleep", 0.05)
        xdotool("click", "--repeat", repeat, "--delay", 80, button)

    def click_button(self, text):
        for button in self._widgets("push button"):
            if button.name == text:
                self.click_at(*_center(button))
                return
        raise AssertionError(f"{self.name}: no button {text!r}")

    def choose_host(self, text):
        """Opens the host box's drop-down list with a click on its arrow and clicks text in it."""
        combo = self._widgets("combo box")[0]
        box = combo.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        self.click_at(box.x + box.width - 8, box.y + box.height // 2)

        def shown_item():
            for item in _children(self._host_list()):
                extents = item.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                if item.name == text and extents.width > 0 and extents.y >= box.y + box.height - 2:
                    return item
            return None
        item = wait_until(shown_item, f"{self.name}: {text!r} in the open host list")
        # The list is a popup of its own: focusing the window first would close it.
        xdotool("mousemove", *_center(item), "sleep", 0.05)
        xdotool("click", 1)

    def type_into(self, name, text):
        """Clicks into the "host", "port" or "password" field, selects all and types text."""
        self.click_at(*_center(self._field(name)))
        xdotool("key", "--clearmodifiers", "ctrl+a")
        xdotool("type", "--delay", "20", text)

    def start_server(self, password):
        """Starts the copy's share server with the mouse and the typed password, and waits until
        it listens."""
        self.click_button("Start Server")
        dialog = self.wait_for_box("Set Password")
        dialog.type_text(password)
        dialog.key("Return")
        wait_until(port_open, "the share server to listen")

    def key(self, *keys):
        self.focus()
        xdotool("key", "--delay", "60", *keys)

    def item_center(self, pane, name):
        """Where the item is on the screen; an item scrolled out of sight is first brought into
        view by typing its name into the pane, as a user would."""
        item = self._item(pane, name)
        if not self._in_view(pane, item):
            list_extents = self._pane(pane).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            self.click_at(list_extents.x + 5, list_extents.y + 5)
            # Typed within the toolkit's search interval, the name selects its item.
            xdotool("type", "--delay", "50", name)
            item = wait_until(lambda: self._in_view(pane, self._item(pane, name))
                              and self._item(pane, name), f"{name!r} to scroll into view")
        # An item wider than the pane reaches beyond it: aim at its visible part.
        view = self._pane(pane).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        box = item.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        left, right = max(box.x, view.x), min(box.x + box.width, view.x + view.width - 20)
        return (left + right) // 2, box.y + box.height // 2

    def _in_view(self, pane, item):
        view = self._pane(pane).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        box = item.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return (box.width > 0 and box.y >= view.y and box.y + box.height <= view.y + view.height)

    def double_click_item(self, pane, name):
        x, y = self.item_center(pane, name)
        # Clicks closer to an earlier one than the toolkit's double-click interval would pair
        # with it instead.
        time.sleep(0.5)
        self.click_at(x, y, repeat=2)

    def right_click_item(self, pane, name):
        """Selects the item and opens the context menu on it (the menu is not in the tree:
        choose its action with the keyboard and check the result)."""
        x, y = self.item_center(pane, name)
        self.click_at(x, y)
        self.click_at(x, y, button=3)

    def drag_item(self, pane, name, target, target_pane, onto=None):
        """Drags the item name from pane of this copy onto target_pane of the copy target (which
        may be this copy), dropped on the item onto or beside the items."""
        sx, sy = self.item_center(pane, name)
        if onto is not None:
            tx, ty = target.item_center(target_pane, onto)
        else:
            extents = target._pane(target_pane).queryComponent().getExtents(
                pyatspi.DESKTOP_COORDS)
            tx, ty = extents.x + extents.width // 2, extents.y + extents.height - 10
        drag_path(sx, sy, tx, ty)


def drag_path(sx, sy, tx, ty):
    """A real drag between two screen points: Qt starts a drag only after the pointer has moved
    twice after the press, with short pauses."""
    xdotool("mousemove", sx, sy, "sleep", 0.05, "mousedown", 1, "sleep", 0.1,
            "mousemove", sx + 20, sy, "sleep", 0.1,
            "mousemove", tx, ty, "sleep", 0.1,
            "mousemove", tx + 1, ty, "sleep", 0.2, "mouseup", 1)
