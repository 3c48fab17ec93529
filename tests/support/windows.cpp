// Focus through the X server, and a robot that answers the error dialog.
#include "support/windows.h"

// Test framework first: Xlib defines macros (None, Bool) that clash with its names.
#include "support/xserver.h"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

bool FocusWindow(GtkWidget* window) {
  gtk_widget_show(window);
  if (!PumpUntil([window] { return gtk_widget_get_mapped(window) != FALSE; })) return false;
  // Without a window manager, focus goes where it is set: the server reports FocusIn to GTK.
  gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
  return PumpUntil([window] { return gtk_window_is_active(GTK_WINDOW(window)) != FALSE; });
}

void PressKey(unsigned keyval, bool shift) {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  const KeyCode shiftKey = XKeysymToKeycode(display, XK_Shift_L);
  const KeyCode key = XKeysymToKeycode(display, keyval);
  if (shift) XTestFakeKeyEvent(display, shiftKey, True, CurrentTime);
  XTestFakeKeyEvent(display, key, True, CurrentTime);
  XTestFakeKeyEvent(display, key, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(display, shiftKey, False, CurrentTime);
  XFlush(display);
}

namespace {

struct TAnswer {
  int Response;
  std::shared_ptr<TDialogSeen> Seen;
};

gboolean AnswerIfShown(gpointer data) {
  auto* answer = static_cast<TAnswer*>(data);
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    auto* window = static_cast<GtkWidget*>(item->data);
    if (!GTK_IS_MESSAGE_DIALOG(window) || !gtk_widget_get_visible(window)) continue;
    TDialogSeen& seen = *answer->Seen;
    seen.Shown = true;
    seen.Title = gtk_window_get_title(GTK_WINDOW(window));
    gchar* text = nullptr;
    g_object_get(window, "text", &text, nullptr);
    seen.Text = text != nullptr ? text : "";
    g_free(text);
    GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(window), GTK_RESPONSE_OK);
    seen.OkIsDefault = ok != nullptr && gtk_widget_has_default(ok);
    g_list_free(windows);
    if (answer->Response == GTK_RESPONSE_DELETE_EVENT) {
      gtk_window_close(GTK_WINDOW(window));
    } else {
      gtk_dialog_response(GTK_DIALOG(window), answer->Response);
    }
    delete answer;
    return G_SOURCE_REMOVE;
  }
  g_list_free(windows);
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::shared_ptr<TDialogSeen> AnswerNextDialog(int response) {
  auto seen = std::make_shared<TDialogSeen>();
  g_timeout_add(10, AnswerIfShown, new TAnswer{response, seen});
  return seen;
}
