// The subjects of the toggle benchmarks.
#include "subjects.h"

#include <fcntl.h>

#include <stdexcept>

#include "baselinewindow.h"
#include "components/application.h"
#include "corvaneu1.h"
#include "redraw.h"
#include "support/temporary_sysfs.h"

namespace {

constexpr int OPEN_FLAGS = O_WRONLY | O_LARGEFILE;

// The log is filled as toggles would fill it: alternating results, one line each.
const char* FillLine(long index) {
  return index % 2 == 0 ? "1" : "0";
}

// As Ctrl+End in the log would: the caret to the end, and the end into view.
void MoveCaretToEnd(GtkTextView* view) {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer, &end);
  gtk_text_buffer_place_cursor(buffer, &end);
  gtk_text_view_scroll_mark_onscreen(view, gtk_text_buffer_get_insert(buffer));
}

// The order of the members matters, as they are destroyed from last to first: fRedraw lets go of
// the frame clock while the form's window exists, and fApplication frees the form before the
// system calls it was given.
class TCorvaneSubject final : public TSubject {
 public:
  TCorvaneSubject(long logLines, bool caretAtEnd) {
    fApplication.CreateForm(fForm, fSystemCalls);
    // Counting starts at 1 because the memo's first line is already there: for 1000 lines, 999 are
    // added.
    for (long line = 1; line < logLines; ++line) fForm->LogMemo->Lines.Add(FillLine(line));
    // As the program starts: the first control has the focus within the window.
    fForm->FocusFirstControl();
    // Done after the filling, so that the end is that of the full log.
    if (caretAtEnd) MoveCaretToEnd(GTK_TEXT_VIEW(fForm->LogMemo->FocusWidget()));
    fForm->Show();
    fRedraw = std::make_unique<TRedraw>(fForm->Widget());
    // Lets the idle-time layout of a long log finish here, so that it does not fall into the first
    // toggles.
    Settle();
  }

  void Toggle() override {
    fForm->CheckBox1->SetChecked(!fForm->CheckBox1->Checked());
    fRedraw->WaitForPaint();
  }

 private:
  TTemporarySysfs fSysfs;
  TMappedSystemCalls fSystemCalls{fSysfs};
  TApplication fApplication;
  TCorvanef1* fForm = nullptr;
  std::unique_ptr<TRedraw> fRedraw;
};

class TFloorSubject final : public TSubject {
 public:
  TFloorSubject(long logLines, bool withLog)
      : fWithLog(withLog), fWindow(BaselineWindowNew("LogMemo\n")) {
    fBuffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(fWindow.View));
    // The caret at the start, as the program's log has it: appending never scrolls.
    GtkTextIter start;
    gtk_text_buffer_get_start_iter(fBuffer, &start);
    // Text put into an empty buffer pushes the caret along to its end, so it has to be moved back.
    gtk_text_buffer_place_cursor(fBuffer, &start);
    for (long line = 1; line < logLines; ++line) Append(FillLine(line));
    // The handler keeps a plain pointer to this object, which is valid because the destructor
    // destroys the button with its window.
    g_signal_connect(fWindow.CheckButton, "toggled", G_CALLBACK(OnToggled), this);
    fRedraw = std::make_unique<TRedraw>(fWindow.Window);
    Settle();
  }
  ~TFloorSubject() override {
    // Goes first, as its destructor disconnects from the window's frame clock. GTK holds the
    // toplevel, so it needs an explicit destroy.
    fRedraw.reset();
    gtk_widget_destroy(fWindow.Window);
  }

  void Toggle() override {
    GtkToggleButton* box = GTK_TOGGLE_BUTTON(fWindow.CheckButton);
    // Emits "toggled" before it returns, so OnToggled has made its system calls and log entries by
    // the time the wait for the paint begins.
    gtk_toggle_button_set_active(box, !gtk_toggle_button_get_active(box));
    fRedraw->WaitForPaint();
  }

 private:
  static void OnToggled(GtkToggleButton* box, gpointer data) {
    auto* self = static_cast<TFloorSubject*>(data);
    // The signal comes after the change, so this reads the new state.
    const char* level = gtk_toggle_button_get_active(box) ? PIN_ON : PIN_OFF;
    const int fileDesc = self->fSystemCalls.Open(GPIO17_VALUE_PATH, OPEN_FLAGS, 0666);
    const ssize_t written = self->fSystemCalls.Write(fileDesc, level, 1);
    // Each toggle adds two lines, the results of the write and of the close, normally "1" and "0".
    // A log of 1000 lines thus has 1416 after 8 warm-up and 200 counted toggles.
    if (self->fWithLog) self->Append(std::to_string(written).c_str());
    const int closed = self->fSystemCalls.Close(fileDesc);
    if (self->fWithLog) self->Append(std::to_string(closed).c_str());
  }

  void Append(const char* text) {
    std::string line = text;
    line += '\n';
    GtkTextIter end;
    // Fetched anew for each line, since a change to the buffer makes earlier iterators invalid.
    gtk_text_buffer_get_end_iter(fBuffer, &end);
    gtk_text_buffer_insert(fBuffer, &end, line.data(), static_cast<int>(line.size()));
  }

  bool fWithLog;
  TTemporarySysfs fSysfs;
  TMappedSystemCalls fSystemCalls{fSysfs};
  TBaselineWindow fWindow;
  GtkTextBuffer* fBuffer = nullptr;
  std::unique_ptr<TRedraw> fRedraw;
};

// Has no window and runs no main loop: a toggle is over as soon as the file is closed.
class TSystemCallsSubject final : public TSubject {
 public:
  void Toggle() override {
    // Starts from off, so the first toggle writes PIN_ON, as the first tick of a check box does.
    fLevel = fLevel == PIN_ON ? PIN_OFF : PIN_ON;
    const int fileDesc = fSystemCalls.Open(GPIO17_VALUE_PATH, OPEN_FLAGS, 0666);
    fResults += fSystemCalls.Write(fileDesc, fLevel, 1);
    fResults += fSystemCalls.Close(fileDesc);
  }

 private:
  TTemporarySysfs fSysfs;
  TMappedSystemCalls fSystemCalls{fSysfs};
  const char* fLevel = PIN_OFF;
  // Kept, so that the results are used as the window would use them.
  long fResults = 0;
};

}  // namespace

TSubjectKind SubjectKind(const std::string& name) {
  // Compares with SubjectName, so that both directions share one set of names. A new kind has to
  // be added to this list as well as to the switches.
  for (TSubjectKind kind :
       {TSubjectKind::Corvane, TSubjectKind::CorvaneCaretAtEnd, TSubjectKind::Floor,
        TSubjectKind::FloorWithoutLog, TSubjectKind::SystemCalls}) {
    if (name == SubjectName(kind)) return kind;
  }
  throw std::invalid_argument("unknown subject \"" + name +
                              "\" (corvane, corvane-end, floor, floor-nolog or syscalls)");
}

const char* SubjectName(TSubjectKind kind) {
  switch (kind) {
    case TSubjectKind::Corvane:
      return "corvane";
    case TSubjectKind::CorvaneCaretAtEnd:
      return "corvane-end";
    case TSubjectKind::Floor:
      return "floor";
    case TSubjectKind::FloorWithoutLog:
      return "floor-nolog";
    case TSubjectKind::SystemCalls:
      return "syscalls";
  }
  // Reached only by a value outside the enumeration.
  return "";
}

std::unique_ptr<TSubject> MakeSubject(TSubjectKind kind, long logLines) {
  switch (kind) {
    case TSubjectKind::Corvane:
      return std::make_unique<TCorvaneSubject>(logLines, false);
    case TSubjectKind::CorvaneCaretAtEnd:
      return std::make_unique<TCorvaneSubject>(logLines, true);
    case TSubjectKind::Floor:
      return std::make_unique<TFloorSubject>(logLines, true);
    case TSubjectKind::FloorWithoutLog:
      return std::make_unique<TFloorSubject>(logLines, false);
    case TSubjectKind::SystemCalls:
      // There is no log here, so `logLines` plays no part.
      return std::make_unique<TSystemCallsSubject>();
  }
  throw std::invalid_argument("unknown subject");
}
