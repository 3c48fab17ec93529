// The error dialog, on the toolkit's message dialog.
#include "components/errordialog.h"

#include <gtk/gtk.h>

// Puts an exception's message to the user as a question and blocks until it is answered; "Disk
// full" gains a full stop before the instructions, while "Disk full." stays as it is.
std::string ErrorDialogText(const std::string& message) {
  std::string text = message;
  if (!text.empty() && text.back() != '.') text += '.';
  text += "\n\nPress OK to ignore and risk data corruption.\nPress Cancel to kill the program.";
  return text;
}

TErrorChoice AskAfterError(const std::string& title, const std::string& message,
                           GtkWidget* parent) {
  // The "%s" format keeps percent signs in the message literal.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent != nullptr ? GTK_WINDOW(parent) : nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
      GTK_BUTTONS_OK_CANCEL, "%s", ErrorDialogText(message).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Every response other than OK counts as Kill.
  return response == GTK_RESPONSE_OK ? TErrorChoice::Ignore : TErrorChoice::Kill;
}
