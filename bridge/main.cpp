// corvane-bridge: mounts the sysfs GPIO files of a chip (the board's own, or the simulated one)
// and serves them until unmounted or told to stop (SIGTERM, or SIGINT and SIGHUP unless they are
// ignored); or, with --run, runs a command over them in a private mount namespace.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "checkfacts.h"
#include "checkverdict.h"
#include "chipset.h"
#include "chipwatch.h"
#include "gpiochip.h"
#include "gpiofs.h"
#include "messages.h"
#include "mountpoint.h"
#include "options.h"
#include "privileges.h"
#include "run.h"
#include "simchip.h"
#include "statefile.h"
#include "sysfstree.h"
#include "trace.h"
#include "udevdelay.h"

namespace {

// What a bridge exits with when there is no folder to mount on, as on a kernel built without the
// sysfs GPIO interface: starting it again cannot help, and its unit says so.
constexpr int NO_MOUNT_POINT = 3;

// The mount options every use needs: processes of other users (a program that dropped root)
// must reach the files, and the kernel itself enforces the modes the tree reports.
constexpr char MOUNT_OPTIONS[] =
    "allow_other,default_permissions,fsname=corvane-bridge,subtype=gpio";

struct TSessionDeleter {
  void operator()(fuse_session* session) const { fuse_session_destroy(session); }
};

// Tells whoever waits on fileDesc that the tree is mounted. The descriptor stays open, so that
// its end-of-file later says that the file system has stopped.
bool SignalReady(int fileDesc) {
  static const char READY[] = "ready\n";
  return write(fileDesc, READY, sizeof READY - 1) == static_cast<ssize_t>(sizeof READY - 1);
}

std::unique_ptr<TSysfsTree> MakeTree(const TBridgeOptions& options, TChipPaths& paths) {
  if (options.Simulated) {
    auto tree = std::make_unique<TSysfsTree>(options.Chip, MakeSimulatedChip(options.Chip));
    AddSimulatedChips(*tree, options.Chip);
    return tree;
  }
  return MakeChipTree(options.Chip, options.ChipChoice, &paths);
}

int Serve(const TBridgeOptions& options) {
  PrepareMountPoint(options.MountPoint, options.Run ? TMountScope::Private : TMountScope::System);
  // Asked only now: a dead mount of an earlier bridge, detached above, answers no stat.
  struct stat folder {};
  if (stat(options.MountPoint.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
    PrintMessage("there is no folder %s to mount on%s", options.MountPoint.c_str(),
                 options.MountPoint == "/sys/class/gpio"
                     ? ": the kernel has no sysfs GPIO interface (CONFIG_GPIO_SYSFS); run the "
                       "program inside the bridge instead (corvane-bridge --run)"
                     : "");
    return NO_MOUNT_POINT;
  }
  TChipPaths paths;
  const std::unique_ptr<TSysfsTree> made = MakeTree(options, paths);
  TSysfsTree& tree = *made;
  TTraceLog trace(options.TracePath);
  TStateFile state(options.StatePath, options.MaskDir);
  state.Write(tree);
  TGpioFs fs(tree, trace, state);
  // A real board's chips may come and go while it serves.
  std::unique_ptr<TChipWatch> chips;
  if (!options.Simulated) {
    chips = std::make_unique<TChipWatch>(
        [&fs](const std::function<void(TSysfsTree&)>& change) { fs.ChangeChips(change); },
        options.ChipChoice, std::move(paths));
  }

  std::unique_ptr<TUdevDelay> udev;
  if (options.UdevDelay) {
    udev = std::make_unique<TUdevDelay>(*options.UdevDelay, [&fs](int line, unsigned generation) {
      fs.ApplyUdevRule(line, generation);
    });
    tree.OnExport([&udev](int line, unsigned generation) { udev->Schedule(line, generation); });
  } else if (options.Chip.GpioGroup) {
    // Without a udev rule to wait for, the group has the line's files from the export on.
    tree.OnExport([&tree](int line, unsigned generation) { tree.ApplyUdevRule(line, generation); });
  }

  std::vector<std::string> arguments{"corvane-bridge", "-o", MOUNT_OPTIONS};
  if (options.FuseDebug) arguments.emplace_back("-d");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());

  std::unique_ptr<fuse_session, TSessionDeleter> session(
      fuse_session_new(&args, &fs.Operations(), sizeof(fuse_lowlevel_ops), &fs));
  fuse_opt_free_args(&args);
  if (!session) {
    PrintMessage("could not set up the file system");
    return 1;
  }
  if (fuse_set_signal_handlers(session.get()) != 0) {
    PrintMessage("could not install the signal handlers");
    return 1;
  }
  if (fuse_session_mount(session.get(), options.MountPoint.c_str()) != 0) {
    PrintMessage("could not mount on %s", options.MountPoint.c_str());
    fuse_remove_signal_handlers(session.get());
    return 1;
  }
  fs.Serving(session.get());
  TOwnMount mounted;
  try {
    mounted = FindOwnMount(options.MountPoint);
  } catch (const std::exception&) {
    fs.Serving(nullptr);
    fuse_session_unmount(session.get());
    fuse_remove_signal_handlers(session.get());
    throw;
  }
  int status = 0;
  if (!KeepOnlyWhatStopNeeds(options.Run ? TStopNeeds::Nothing : TStopNeeds::Unmount)) {
    status = 1;
  } else if (options.ReadyFileDesc >= 0 && !SignalReady(options.ReadyFileDesc)) {
    PrintMessage("telling the run that the files are mounted: %s", std::strerror(errno));
    status = 1;
  } else {
    // One thread answers every request, in the order they come.
    status = fuse_session_loop(session.get()) < 0 ? 1 : 0;
  }
  fs.Serving(nullptr);
  // A run's namespace, and the mount in it, end with the run. The session closes the device
  // after this, when it is destroyed. The handlers stay until the mount has gone: a second
  // SIGTERM (a stop asked for twice) must not end the bridge with its mount left behind.
  if (!options.Run) {
    try {
      DetachOwnMount(mounted);
    } catch (const std::exception& error) {
      PrintMessage("%s", error.what());
      status = 1;
    }
  }
  fuse_remove_signal_handlers(session.get());
  return status;
}

// A failure to serve as the exit status, with its message.
int ServeReporting(const TBridgeOptions& options) {
  try {
    return Serve(options);
  } catch (const std::exception& error) {
    PrintMessage("%s", error.what());
    return 1;
  }
}

// Whether the command line asks for --run, before any "--".
bool AsksToRun(int argc, char** argv) {
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--run") == 0) return true;
  }
  return false;
}

}  // namespace

// The longest consumer name the character device keeps.
constexpr std::size_t GPIO_CONSUMER_SIZE = 31;

int main(int argc, char** argv) {
  TBridgeOptions options;
  try {
    options = ParseOptions(argc, argv);
  } catch (const TUsageError& error) {
    PrintMessage("%s\nTry 'corvane-bridge --help'.", error.what());
    return AsksToRun(argc, argv) ? RUN_SETUP_FAILED : 2;
  }
  if (options.Help) {
    std::fputs(USAGE_TEXT, stdout);
    return 0;
  }
  if (options.Check) {
    const TCheckFacts facts = GatherFacts(options.ChipChoice, options.Chip.Base);
    const TVerdict verdict = Judge(facts);
    std::fputs(Report(facts, verdict).c_str(), stdout);
    return verdict.Kind == TVerdictKind::Ready ? 0 : 1;
  }
  const std::string misplaced =
      options.Simulated ? (options.ChipChoice.empty() ? "" : "--chip") : options.SimulationOption;
  if (!misplaced.empty()) {
    PrintMessage("%s\nTry 'corvane-bridge --help'.",
                 options.Simulated
                     ? "--chip names a real chip, not the simulated one"
                     : (misplaced + " is for the simulated chip: give --simulated too").c_str());
    return options.Run ? RUN_SETUP_FAILED : 2;
  }
  if (options.Run) {
    // The line's consumer on the chip is the program that runs over it.
    const std::string& program = options.Command[0];
    options.Chip.Consumer = program.substr(program.rfind('/') + 1, GPIO_CONSUMER_SIZE);
    return RunOnBoard(options.Command, [&options](const std::string& mountPoint, int readyFd) {
      TBridgeOptions served = options;
      served.MountPoint = mountPoint;
      served.ReadyFileDesc = readyFd;
      return ServeReporting(served);
    });
  }
  return ServeReporting(options);
}
