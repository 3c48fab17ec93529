// Helpers for window tests: real keyboard focus, and answering the error dialog as a person would.
#pragma once

#include <memory>
#include <string>

struct _GtkWidget;

// Maps `window` if needed and gives it the keyboard focus through the X server; true on success.
bool FocusWindow(_GtkWidget* window);

// Presses and releases the key `keyval` through XTest, as a keyboard would; `shift` holds Shift.
void PressKey(unsigned keyval, bool shift = false);

// What the error dialog showed, once it has been answered.
struct TDialogSeen {
  bool Shown = false;
  std::string Title;
  std::string Text;
  bool OkIsDefault = false;
};

// Answers the next error dialog with `response` (a GtkResponseType, e.g. GTK_RESPONSE_OK or
// GTK_RESPONSE_DELETE_EVENT for closing it) as soon as it shows, and records what it showed.
std::shared_ptr<TDialogSeen> AnswerNextDialog(int response);
