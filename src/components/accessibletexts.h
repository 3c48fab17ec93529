// The name and description that assistive technologies (a screen reader) announce for a control,
// beyond what it shows. The toolkit makes a widget's accessible object only when something first
// asks for it: a screen reader, or the focus. Making it sooner, while the window is built, would
// send its first text changes before a screen reader's connection is ready, so they would be
// lost; the texts therefore wait on the widget until the object is made.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>

// A new widget of `type` (a toolkit widget class) that can carry accessible texts.
GtkWidget* NewWidgetWithAccessibleTexts(GType type);

// Gives `widget`, made by NewWidgetWithAccessibleTexts, the texts its accessible object has once
// made; a text not given keeps the toolkit's own (a check box's caption is its name).
void SetAccessibleTexts(GtkWidget* widget, const std::optional<std::string>& name,
                        const std::optional<std::string>& description);
