// What the toggle benchmarks toggle: the program's real window, as it starts (the caret at the
// start of the log, which then stays in place) or with the caret moved to the end (the log then
// follows every new line); the toolkit's floor (the same widgets on GTK alone, the same three
// system calls, GTK's own text insertion for the log); that floor without the log; and the three
// system calls with no window at all. Each is built ready: shown, drawn, its log filled to the
// size asked for and laid out.
#pragma once

#include <memory>
#include <string>

enum class TSubjectKind { Corvane, CorvaneCaretAtEnd, Floor, FloorWithoutLog, SystemCalls };

class TSubject {
 public:
  virtual ~TSubject() = default;
  // One change of the check box as a click makes it, followed to the screen.
  virtual void Toggle() = 0;
};

// The names used on the command line and in the benchmarks' names: corvane, corvane-end, floor,
// floor-nolog, syscalls. Throws std::invalid_argument for an unknown name.
TSubjectKind SubjectKind(const std::string& name);
const char* SubjectName(TSubjectKind kind);

// `logLines` counts every line of the log, its first line "LogMemo" included.
std::unique_ptr<TSubject> MakeSubject(TSubjectKind kind, long logLines);
