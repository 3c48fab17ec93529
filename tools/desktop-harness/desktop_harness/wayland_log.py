"""What a Wayland client's own protocol log (WAYLAND_DEBUG=client, one line per request it sends
and per event it gets) says about its first toplevel window: the geometry it last committed, and
where the pointer was on its surface. A compositor without a command socket does not tell the
size it drew or where the window is; the client's log tells both, from the client's side."""

import re

# "[  1234.567]  -> wl_surface@29.commit()" (a request) or "[  1234.567] wl_pointer@5.enter(...)"
# (an event).
_LINE = re.compile(r"^\[\s*[\d.]+\]\s+(-> )?(\w+@\d+)\.(\w+)\((.*)\)$")


def _messages(protocol_log):
    """(is_request, target, name, arguments) of each line of the log, in order."""
    for line in protocol_log.splitlines():
        match = _LINE.match(line)
        if match:
            yield match.group(1) is not None, match.group(2), match.group(3), match.group(4)


def _toplevel_surfaces(messages):
    """(the xdg_surface of the first toplevel, its wl_surface), or (None, None) before the
    first."""
    surfaces = {}
    for request, _, name, arguments in messages:
        ids = re.match(r"new id (xdg_surface@\d+), (wl_surface@\d+)", arguments)
        if request and name == "get_xdg_surface" and ids:
            surfaces[ids.group(1)] = ids.group(2)
    for request, target, name, _ in messages:
        if request and name == "get_toplevel":
            return target, surfaces.get(target)
    return None, None


def drawn_geometry(protocol_log):
    """(x, y, width, height) of the window geometry that the client last committed for its first
    toplevel (the window's place in its own surface, and its size), or None before the first.
    The geometry is state of the surface, which takes effect with the surface's commit."""
    messages = list(_messages(protocol_log))
    xdg_surface, surface = _toplevel_surfaces(messages)
    pending = drawn = None
    for request, target, name, arguments in messages:
        if not request:
            continue
        if target == xdg_surface and name == "set_window_geometry":
            pending = tuple(int(word) for word in arguments.split(", "))
        elif target == surface and name == "commit":
            drawn = pending
    return drawn


def drawn_size(protocol_log):
    """(width, height) of drawn_geometry, or None before the first."""
    geometry = drawn_geometry(protocol_log)
    return geometry[2:] if geometry else None


def pointer_places(protocol_log, since=0):
    """The places (x, y) on the first toplevel's surface that the client was told the pointer
    moved to (wl_pointer's enter and motion events), in order, from the character since of the
    log on; None where it left that surface (or entered another)."""
    _, surface = _toplevel_surfaces(list(_messages(protocol_log)))
    inside = False
    for _, target, name, arguments in _messages(protocol_log[:since]):
        if target.startswith("wl_pointer@") and name in ("enter", "leave"):
            inside = name == "enter" and arguments.split(", ")[1:2] == [surface]
    places = []
    for request, target, name, arguments in _messages(protocol_log[since:]):
        if request or not target.startswith("wl_pointer@"):
            continue
        words = arguments.split(", ")
        if name == "enter":
            inside = len(words) == 4 and words[1] == surface
            places.append((float(words[2]), float(words[3])) if inside else None)
        elif name == "motion" and inside and len(words) == 3:
            places.append((float(words[1]), float(words[2])))
        elif name == "leave":
            inside = False
            places.append(None)
    return places
