// Start-up and shutdown of a program built on the component layer.
#include "components/program.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "components/application.h"
#include "components/debuglog.h"

namespace {

constexpr int EXIT_AFTER_START_UP_ERROR = 217;

}  // namespace

std::string ProgramFileName(const char* argv0) {
  std::string name = argv0 != nullptr ? argv0 : "";
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

void PrepareProcess() {
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
    if (::fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is this one, as those below it are open by now. Where there is no
    // /dev/null, a descriptor that can be neither read nor written holds the place.
    if (::open("/dev/null", O_RDWR) < 0) ::open("/", O_PATH | O_DIRECTORY);
  }
  std::signal(SIGXFSZ, SIG_IGN);
}

int RunProgram(int argc, char** argv, const std::function<void()>& startUp) {
  PrepareProcess();
  // The program's name titles the error dialog and names the diagnostic log's variable.
  const std::string name = ProgramFileName(argc > 0 ? argv[0] : nullptr);
  Application.SetTitle(name);
  DebugLog().SetFile(DebugLogFile(argc, argv, name));
  gtk_init(&argc, &argv);

  int status = 0;
  try {
    startUp();
  } catch (...) {
    if (Application.ShowException(std::current_exception()) == TErrorChoice::Ignore) {
      status = EXIT_AFTER_START_UP_ERROR;
    }
  }
  Application.FreeComponents();
  return status;
}
