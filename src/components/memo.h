// A multi-line text box whose content the program reads and extends as lines of text.
#pragma once

#include <string>
#include <vector>

#include "components/control.h"

struct _GtkWidget;

// The lines of a memo, held by the toolkit's text buffer itself: nothing is copied or cached, so
// appending costs the same however long the text has grown.
class TMemoLines {
 public:
  explicit TMemoLines(_GtkWidget* view) : fView(view) {}
  ~TMemoLines();
  TMemoLines(const TMemoLines&) = delete;
  TMemoLines& operator=(const TMemoLines&) = delete;

  // Appends `text` on a line of its own at the end (after a line break, when the content does not
  // already end with one) and returns its index. A caret at the very end stays at the end, and
  // once the event being handled is done the view scrolls to bring its line to the bottom edge; a
  // caret anywhere else, and the view, stay where they are.
  int Add(const std::string& text);

  // Replaces the whole content by `lines`, one per line.
  void Assign(const std::vector<std::string>& lines);

  std::string Text() const;

 private:
  void ScrollToCaretLater();
  _GtkWidget* fView;
  unsigned fScrollSource = 0;
};

class TMemo final : public TControl {
 public:
  TMemo(TControlOwner& owner, std::string name);

  void Load(TDefinitionGroup& group) override;
  _GtkWidget* FocusWidget() const override { return fView; }

 private:
  _GtkWidget* fView;

 public:
  TMemoLines Lines{fView};
};
