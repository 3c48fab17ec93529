// Start-up and shutdown of a program built on the component layer.
#include "components/program.h"

#include <gtk/gtk.h>

#include "components/application.h"
#include "components/debuglog.h"

namespace {

constexpr int kExitAfterStartUpError = 217;

std::string& CurrentProgramName() {
  static std::string name;
  return name;
}

}  // namespace

std::string ProgramFileName(const char* argv0) {
  std::string name = argv0 != nullptr ? argv0 : "";
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

std::string ProgramName() {
  const std::string& name = CurrentProgramName();
  if (name.empty() && g_get_prgname() != nullptr) return ProgramFileName(g_get_prgname());
  return name;
}

int RunProgram(int argc, char** argv, const std::function<void()>& startUp) {
  CurrentProgramName() = ProgramFileName(argc > 0 ? argv[0] : nullptr);
  DebugLog().SetFile(DebugLogFile(argc, argv, ProgramName()));
  gtk_init(&argc, &argv);

  int status = 0;
  try {
    startUp();
  } catch (...) {
    if (Application.ShowException(std::current_exception()) == TErrorChoice::Ignore) {
      status = kExitAfterStartUpError;
    }
  }
  Application.FreeComponents();
  return status;
}
