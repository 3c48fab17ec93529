// Giving a top-level window its icon images.
#pragma once

#include <vector>

struct _GtkWidget;
struct _GdkPixbuf;

// Gives the realized top-level `window` the `images`, in this order. On X11 they go straight to
// the window's _NET_WM_ICON property, which is what window managers and task bars read. The
// toolkit's own call would also draw the largest image into a pixmap on the X server for the old
// WM_HINTS icon, at the cost of round trips to the server, a shared-memory segment and two passes
// over every pixel, all before the window can be shown. The property goes out in pieces of a few
// kilobytes, never whole. Elsewhere the toolkit's call is used.
void SetWindowIcon(_GtkWidget* window, const std::vector<_GdkPixbuf*>& images);
