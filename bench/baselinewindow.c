// The baseline window's widgets.
#include "baselinewindow.h"

// The three widgets come back as plain pointers. GTK itself holds the toplevel, so it lives until
// it is destroyed, and the view and the check button go with it.
TBaselineWindow BaselineWindowNew(const char* text) {
  TBaselineWindow made;
  made.Window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(made.Window), "Corvanef1");
  gtk_window_set_default_size(GTK_WINDOW(made.Window), 320, 519);
  gtk_window_move(GTK_WINDOW(made.Window), 1066, 174);

  GtkWidget* fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(made.Window), fixed);

  GtkWidget* frame = gtk_scrolled_window_new(NULL, NULL);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(frame), GTK_SHADOW_ETCHED_IN);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(frame), GTK_POLICY_AUTOMATIC,
                                 GTK_POLICY_AUTOMATIC);
  gtk_widget_set_size_request(frame, 120, 490);
  made.View = gtk_text_view_new();
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(made.View), GTK_WRAP_WORD);
  // The -1 makes GTK measure `text` up to its terminating zero.
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(made.View)), text, -1);
  gtk_container_add(GTK_CONTAINER(frame), made.View);
  gtk_fixed_put(GTK_FIXED(fixed), frame, 16, 8);

  made.CheckButton = gtk_check_button_new_with_label("CheckBox1");
  gtk_fixed_put(GTK_FIXED(fixed), made.CheckButton, 200, 8);

  // Showing the container rather than the window makes the children visible but keeps the window
  // hidden, so that a caller can fill the log and connect signals first.
  gtk_widget_show_all(fixed);
  return made;
}
