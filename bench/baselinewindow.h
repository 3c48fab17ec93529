// The main window's widgets made with GTK 3's C API alone: a 320 x 519 window titled "Corvanef1",
// a word-wrapping text view in an etched frame with automatic scroll bars at 16,8 (120 x 490),
// and a check button at 200,8. The baseline program and the toggle's floor share it.
#pragma once

#include <gtk/gtk.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  GtkWidget* Window;
  GtkWidget* View;
  GtkWidget* CheckButton;
} TBaselineWindow;

// Builds the window, hidden, with `text` in the text view.
TBaselineWindow BaselineWindowNew(const char* text);

#ifdef __cplusplus
}
#endif
