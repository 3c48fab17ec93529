"""What a person does and sees on a Wayland desktop, as desktop.Desktop does on X11: windows as
the compositor lists them (sway's tree: their process, app_id, title, place and focus), the
focus given and close requests sent by the compositor, real input through the session's virtual
keyboard and pointer, and screenshots (grim). A window is the compositor's id for it. Through
Xwayland the same holds, and the X11 properties (the icons) are read on the X server."""

import json
import re

from .desktop import ActivationWatch
from .waiting import HarnessError
from .wayland_log import drawn_size
from .wayland_session import OUTPUT

OTHER_TITLE = "another window"
# Another program's window on Wayland: a plain toolkit window, since no small client comes with
# the compositor.
OTHER_WINDOW_SCRIPT = (
    "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk; "
    f"w = Gtk.Window(title={OTHER_TITLE!r}); w.set_default_size(200, 100); "
    "w.connect('destroy', Gtk.main_quit); w.show_all(); Gtk.main()")


def _views(node):
    """Every window in the compositor's tree, tiled or floating."""
    if node.get("type") in ("con", "floating_con") and node.get("pid"):
        yield node
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        yield from _views(child)


class CompositorActivations(ActivationWatch):
    """The compositor's window events, followed as they come (swaymsg subscribe)."""

    def __init__(self, session):
        super().__init__(session, ["swaymsg", "-r", "-m", "-t", "subscribe", '["window"]'])

    def window_of(self, line):
        try:
            event = json.loads(line)
        except ValueError:
            return None
        return event["container"]["id"] if event.get("change") == "focus" else None


class WaylandDesktop:
    def __init__(self, session):
        self._session = session
        self._input = session.input
        self.activations = CompositorActivations(session)

    # The compositor's windows.
    def _tree_views(self):
        return list(_views(self._session.query("get_tree")))

    def _view(self, window):
        for view in self._tree_views():
            if view["id"] == window:
                return view
        raise HarnessError(f"the compositor has no window {window}")

    def visible_windows(self, pid):
        return [view["id"] for view in self._tree_views()
                if view["pid"] == pid and view.get("visible")]

    def other_window_command(self):
        if self._session.xwayland:
            return ["xmessage", "-geometry", "+40+40", OTHER_TITLE]
        return ["/usr/bin/python3", "-c", OTHER_WINDOW_SCRIPT]

    def other_windows(self):
        def other(view):
            if self._session.xwayland:
                return (view.get("window_properties") or {}).get("class") == "Xmessage"
            return view.get("name") == OTHER_TITLE
        return [view["id"] for view in self._tree_views() if other(view) and view.get("visible")]

    def focused_window(self):
        return next((view["id"] for view in self._tree_views() if view.get("focused")), None)

    def activate(self, window):
        self._session.message(f"[con_id={window}]", "focus")

    def close(self, window):
        """The compositor's close request (xdg_toplevel.close; WM_DELETE_WINDOW through
        Xwayland), as its title bar's button or its kill command sends it."""
        self._session.message(f"[con_id={window}]", "kill")

    def program_environment(self):
        """What a copy of the program is started with besides the session's environment: a
        Wayland client logs its requests, for drawn_size."""
        return {} if self._session.xwayland else {"WAYLAND_DEBUG": "client"}

    def drawn_size(self, copy):
        """The size of the copy's window as the program last drew it. The tree gives the size
        the compositor asked for (window_rect is its pending state), which the program answers
        later; through Xwayland the X server answers for it, at once."""
        if self._session.xwayland:
            return self.geometry(copy.window)[2:]
        try:
            with open(copy.output, errors="replace") as file:
                return drawn_size(file.read())
        except OSError:
            return None

    def resize(self, window, width, height):
        """Sizes the window's own surface: the compositor's command sizes its frame, which adds
        the borders and the title bar."""
        view = self._view(window)
        rect, inner, title = view["rect"], view["window_rect"], view["deco_rect"]
        width += rect["width"] - inner["width"]
        height += rect["height"] - inner["height"] + title["height"]
        self._session.message(f"[con_id={window}]", "resize", "set", "width", f"{width}px",
                              "height", f"{height}px")

    def app_id(self, window):
        """The application's name as the compositor shows it to docks and window lists: the
        app_id of a Wayland window, the class of an X11 one."""
        view = self._view(window)
        return view.get("app_id") or (view.get("window_properties") or {}).get("class")

    # Input.
    def pointer(self):
        return self._input.pointer

    def move_pointer(self, x, y):
        self._input.send(f"move {x} {y}")

    def click(self, x, y):
        # Onto the place from beside it, as a hand does: a pointer already resting there moves
        # nothing, and a window that appeared under it since may not know it is there.
        self.move_pointer(x - 1, y)
        self.move_pointer(x, y)
        self._input.send("click")

    def park_pointer(self):
        self.move_pointer(0, 0)

    def key(self, *keys):
        self._input.send("key " + " ".join(keys))

    def type(self, text):
        self._input.send("type " + text)

    # What is shown.
    def geometry(self, window):
        """(left, top, width, height) of the window's own surface in the output layout."""
        view = self._view(window)
        rect, inner = view["rect"], view["window_rect"]
        return (rect["x"] + inner["x"], rect["y"] + inner["y"], inner["width"], inner["height"])

    def component_origin(self, window):
        """A Wayland client is not told where its window is, so the toolkit gives its
        components' places from the window's corner; an X11 client through Xwayland is."""
        if self._session.xwayland:
            return (0, 0)
        return self.geometry(window)[:2]

    def on_screen(self, window):
        view = self._view(window)
        left, top, width, height = self.geometry(window)
        return view.get("visible") and width > 0 and height > 0 and left >= 0 and top >= 0 and \
            left + width <= OUTPUT[0] and top + height <= OUTPUT[1]

    def frame(self, window):
        return window

    def title(self, window):
        return self._view(window).get("name")

    def _x_window(self, window):
        x_window = self._view(window).get("window")
        if not x_window:
            raise HarnessError(f"window {window} is no X11 window")
        return x_window

    def icon_sizes(self, window):
        """The (width, height) of each image in the X11 window's _NET_WM_ICON."""
        text = self._session.run(["xprop", "-id", hex(self._x_window(window)),
                                  "_NET_WM_ICON"]).stdout
        return sorted({(int(w), int(h)) for w, h in re.findall(r"Icon \((\d+) x (\d+)\)", text)})

    def screenshot(self, path, window=None):
        argv = ["grim"]
        if window is not None:
            left, top, width, height = self.geometry(window)
            argv += ["-g", f"{left},{top} {width}x{height}"]
        return self._session.run(argv + [path], check=False).returncode == 0
