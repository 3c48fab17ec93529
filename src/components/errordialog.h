// The modal dialog that reports an exception and asks whether to go on.
#pragma once

#include <string>

struct _GtkWidget;

// What the user chose: OK ignores the error; Cancel, or closing the dialog, kills the program.
enum class TErrorChoice { Ignore, Kill };

// The dialog's text for an exception's message.
std::string ErrorDialogText(const std::string& message);

// Shows the error dialog, titled `title`, over `parent` (may be null), and waits for the answer.
TErrorChoice AskAfterError(const std::string& title, const std::string& message,
                           _GtkWidget* parent);
