"""Reading the program back through the accessibility bus (AT-SPI, pyatspi): its application found
by process, its components by role and name, their states and places on the screen, and the log
view's text rebuilt from its text-changed events. Only the events show the lines added while the
window closes; while the window is there, the rebuilt text is checked against the view's own."""

import dataclasses
import threading
import time

from .waiting import add_pump, wait_for


@dataclasses.dataclass(frozen=True)
class TextChange:
    time: float  # when the harness received it (time.monotonic)
    inserted: bool
    offset: int
    length: int
    text: str


def lines_of(text):
    """The log's lines: a line break ends a line, and a last line without one counts too."""
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()
    return lines


def replay(changes, teardown_after=None):
    """The text after each change, as (time, text) pairs. The toolkit empties the view when the
    window is destroyed: a deletion after teardown_after (the close request) ends the record."""
    text = ""
    history = []
    for change in changes:
        if change.inserted:
            text = text[:change.offset] + change.text + text[change.offset:]
        else:
            if teardown_after is not None and change.time >= teardown_after:
                break
            text = text[:change.offset] + text[change.offset + change.length:]
        history.append((change.time, text))
    return history


class Accessibility:
    """The harness's connection to the accessibility bus named by AT_SPI_BUS_ADDRESS."""

    TEXT_CHANGED_RULE = ("type='signal',interface='org.a11y.atspi.Event.Object',"
                         "member='TextChanged'")

    def __init__(self, address):
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi, Gio, GLib
        import pyatspi
        self.pyatspi = pyatspi
        # Method calls into a program that hangs must end too (milliseconds).
        Atspi.set_timeout(5000, 15000)
        self._context = GLib.MainContext.default()
        self._lock = threading.Lock()
        self._changes = {}
        self._signal_type = Gio.DBusMessageType.SIGNAL
        # Programs send text changes only while someone listens for them.
        pyatspi.Registry.registerEventListener(_ignore, "object:text-changed")
        # The changes are taken from a connection of their own, on its own thread: the time of
        # each is then when it came, even while the harness waits on a call into the program.
        self._monitor = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self._monitor.add_filter(self._on_message)
        self._monitor.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "AddMatch",
                                GLib.Variant("(s)", (self.TEXT_CHANGED_RULE,)), None,
                                Gio.DBusCallFlags.NONE, 5000, None)
        add_pump(self.pump)

    def pump(self):
        while self._context.pending():
            self._context.iteration(False)

    def _on_message(self, _connection, message, incoming):
        # Runs on the connection's thread, where nothing may be raised.
        try:
            if incoming and message.get_message_type() == self._signal_type and \
                    message.get_member() == "TextChanged":
                moment = time.monotonic()
                detail, offset, length, data = message.get_body().unpack()[:4]
                change = TextChange(moment, detail.startswith("insert"), offset, length,
                                    data if isinstance(data, str) else "")
                with self._lock:
                    self._changes.setdefault((message.get_sender(), message.get_path()),
                                             []).append(change)
        except Exception as error:  # noqa: BLE001
            self.monitor_error = error
        return message

    monitor_error = None

    def changes(self, key):
        """The text changes of one object: key is (the program's bus name, the object's path)."""
        with self._lock:
            return list(self._changes.get(key, []))

    def application(self, pid):
        """The application of process pid, if it is on the bus now."""
        desktop = self.pyatspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            try:
                app = desktop.getChildAtIndex(index)
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:  # it left while being asked
                continue
        return None


def _ignore(_event):
    pass


class ProgramView:
    """The main window of one copy as the accessibility bus shows it."""

    def __init__(self, access, app):
        import pyatspi
        self._access = access
        self._pyatspi = pyatspi
        self.app = app

        def role(name, accessible_name=None):
            def match(acc):
                return acc is not None and acc.getRoleName() == name and (
                    accessible_name is None or acc.name == accessible_name)
            return match

        def components():
            try:
                self.frame = pyatspi.findDescendant(app, role("frame"))
                self.text = pyatspi.findDescendant(app, role("text"))
                self.checkbox = pyatspi.findDescendant(app, role("check box", "CheckBox1"))
            except Exception:
                return False
            return self.frame is not None and self.text is not None and self.checkbox is not None

        wait_for("the window's components on the accessibility bus (a frame, a text, the check "
                 "box CheckBox1)", components, 5)
        self.memo = self.text.parent
        self.key = (self.text.app.bus_name, self.text.path)
        self.closing_since = None

    # States and places.
    def has_state(self, accessible, state):
        try:
            return accessible.getState().contains(state)
        except Exception:
            return False

    def focused(self, accessible):
        return self.has_state(accessible, self._pyatspi.STATE_FOCUSED)

    def checked(self):
        return self.has_state(self.checkbox, self._pyatspi.STATE_CHECKED)

    def announced(self, component):
        """(name, description) of a component as a screen reader announces it: "LogMemo" is its
        text, which takes the focus inside the scrolled frame, "CheckBox1" the box."""
        accessible = {"LogMemo": self.text, "CheckBox1": self.checkbox}[component]
        return accessible.name, accessible.description

    def extents(self, accessible):
        box = accessible.queryComponent().getExtents(self._pyatspi.DESKTOP_COORDS)
        return (box.x, box.y, box.width, box.height)

    def scroll_positions(self):
        """(value, minimum) of each of the memo's scroll bars."""
        positions = []
        for index in range(self.memo.childCount):
            child = self.memo.getChildAtIndex(index)
            if child is not None and child.getRoleName() == "scroll bar":
                value = child.queryValue()
                positions.append((value.currentValue, value.minimumValue))
        return positions

    def shown_text(self):
        """The log view's text as it shows it now (the window must be there)."""
        text = self.text.queryText()
        return text.getText(0, -1)

    # The log, from the events.
    def history(self):
        return replay(self._access.changes(self.key), self.closing_since)

    def log_text(self):
        history = self.history()
        return history[-1][1] if history else ""

    def log_lines(self):
        return lines_of(self.log_text())

    def line_times(self):
        """When each line of the log was first complete, in order."""
        times = []
        for moment, text in self.history():
            while len(times) < len(lines_of(text)):
                times.append(moment)
        return times

    def check_against_view(self):
        """Fails if the text rebuilt from the events is not the text the view shows."""
        def shown():
            try:
                return self.shown_text()
            except Exception as error:  # the call failed: say so, and try again
                return f"(unreadable: {error})"

        wait_for("agreement of the log view's text with its change events",
                 lambda: shown() == self.log_text(), 2,
                 seen=lambda: f"the view shows {shown()!r}, the events give {self.log_text()!r}")
