// Times one start-show-close cycle of a program, as a window manager would close it: starts the
// command, waits until its top-level window with the given title (and the command's process id in
// _NET_WM_PID, as other programs may show a window of that title) is mapped and fully drawn, sends
// that window a WM_DELETE_WINDOW request, and waits for the command to exit. There is no window
// manager, so nothing gives the window the keyboard focus; whether it got the focus anyway is
// reported. Prints one line of figures, key=value, for the benchmark runner.
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char USAGE[] =
    "usage: close-window [--title TITLE] [--timeout SECONDS] [--smaps FILE] -- COMMAND [ARG]...\n"
    "--smaps copies the command's /proc/PID/smaps to FILE once the window is drawn.\n"
    "Prints, as key=value: mapped_ms drawn_ms close_ms wall_ms (from the start) cpu_ms user_ms\n"
    "system_ms peak_rss_kb minor_faults (the command's) focused (0 or 1) status (its exit)\n";

enum { MAX_CANDIDATES = 64 };

// The state of one run, zeroed at the start; the zeros carry meaning. Target is None until the
// window is found, DrawnMs is 0 until it is fully drawn, and CloseMs is 0 until the request is
// sent. All times but StartMs itself are milliseconds since StartMs.
struct TCycle {
  double StartMs;
  Display* Display;
  const char* Title;
  pid_t Pid;
  int DamageEvent;
  Window Candidates[MAX_CANDIDATES];
  int CandidateCount;
  Window Target;
  XRectangle Size;
  Region Drawn;
  bool Focused;
  double MappedMs;
  double DrawnMs;
  double CloseMs;
};

// The monotonic clock is not moved by changes to the system's date. Seconds and nanoseconds are
// joined into milliseconds: 2 s and 500000 ns give 2000.5.
static double NowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec * 1e3 + (double)now.tv_nsec / 1e6;
}

static double SinceStart(const struct TCycle* cycle) {
  return NowMs() - cycle->StartMs;
}

static void Fail(const char* what) {
  fprintf(stderr, "close-window: %s\n", what);
  exit(1);
}

// Windows come and go while the program starts (an input-only leader window cannot be watched
// for damage, a short-lived one may be gone before a request reaches it): such errors are expected.
static int IgnoreError(Display* display, XErrorEvent* error) {
  (void)display;
  (void)error;
  return 0;
}

// Compares the UTF-8 title first and falls back to the older WM_NAME when that is missing or
// differs. The length 1024 counts 32-bit units, so up to 4096 bytes are read. Xlib puts a zero
// byte after the data, which makes strcmp possible.
static bool HasTitle(struct TCycle* cycle, Window window) {
  Display* display = cycle->Display;
  bool matches = false;
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count;
  unsigned long after;
  unsigned char* data = NULL;
  if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data != NULL) {
    matches = strcmp((const char*)data, cycle->Title) == 0;
    XFree(data);
    if (matches) return true;
  }
  char* name = NULL;
  if (XFetchName(display, window, &name) && name != NULL) {
    matches = strcmp(name, cycle->Title) == 0;
    XFree(name);
  }
  return matches;
}

static bool HasPid(struct TCycle* cycle, Window window) {
  Atom netPid = XInternAtom(cycle->Display, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long count;
  unsigned long after;
  unsigned char* data = NULL;
  bool matches = false;
  if (XGetWindowProperty(cycle->Display, window, netPid, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data != NULL) {
    // Xlib hands out each item of format 32 as an unsigned long, even where that is 64 bits wide,
    // hence the cast. Start keeps the id through exec, so the command's own windows match, but not
    // those of processes it forks.
    matches = format == 32 && count == 1 && (pid_t)(*(unsigned long*)data) == cycle->Pid;
    XFree(data);
  }
  return matches;
}

static bool IsCandidate(const struct TCycle* cycle, Window window) {
  for (int i = 0; i < cycle->CandidateCount; ++i) {
    if (cycle->Candidates[i] == window) return true;
  }
  return false;
}

// Every new top-level window is watched from its creation, before it can be drawn: its title is
// known only later, and a damage report asked for after the map could miss the first frame.
static void Watch(struct TCycle* cycle, const XCreateWindowEvent* created) {
  // Override-redirect windows, such as menus and tooltips, are not a window manager's to close.
  // Once the 64 places are taken, further windows are ignored.
  if (created->override_redirect || cycle->CandidateCount == MAX_CANDIDATES) return;
  cycle->Candidates[cycle->CandidateCount++] = created->window;
  XSelectInput(cycle->Display, created->window, FocusChangeMask);
  // Raw rectangles make the server report every drawing operation by itself. The other report
  // levels hold back further events until the damage is subtracted, which is not done here.
  XDamageCreate(cycle->Display, created->window, XDamageReportRawRectangles);
  // Sends the requests now rather than at the next read, so that they reach the server as early as
  // possible before the program draws.
  XFlush(cycle->Display);
}

static void OnMapped(struct TCycle* cycle, Window window) {
  // The local tests come first, as the title and the process id each cost a round trip to the
  // server. The first window that passes stays the target; later ones are not looked at.
  if (cycle->Target != None || !IsCandidate(cycle, window) || !HasPid(cycle, window) ||
      !HasTitle(cycle, window)) {
    return;
  }
  XWindowAttributes attributes;
  // The window may be gone again by now. Target then stays None, and a later window can still be
  // chosen.
  if (!XGetWindowAttributes(cycle->Display, window, &attributes)) return;
  cycle->Target = window;
  cycle->MappedMs = SinceStart(cycle);
  cycle->Size =
      (XRectangle){0, 0, (unsigned short)attributes.width, (unsigned short)attributes.height};
}

static void OnDamage(struct TCycle* cycle, const XDamageNotifyEvent* damage) {
  if (cycle->Target == None || damage->drawable != cycle->Target || cycle->DrawnMs > 0) return;
  XRectangle area = damage->area;
  XUnionRectWithRegion(&area, cycle->Drawn, cycle->Drawn);
  // Drawing may arrive in pieces, so they are united until they cover the whole window. For 320 x
  // 519, a first piece of 320 x 300 at 0,0 is not enough; another of 320 x 219 at 0,300 completes
  // it. DrawnMs is set once, so later redraws do not move it.
  if (XRectInRegion(cycle->Drawn, 0, 0, cycle->Size.width, cycle->Size.height) == RectangleIn) {
    cycle->DrawnMs = SinceStart(cycle);
  }
}

static void HandleEvents(struct TCycle* cycle) {
  // The queue has to be emptied before main polls the socket: events that Xlib has already read,
  // for instance while waiting for a property's reply, no longer make the socket readable.
  while (XPending(cycle->Display) > 0) {
    XEvent event;
    XNextEvent(cycle->Display, &event);
    if (event.type == CreateNotify) {
      Watch(cycle, &event.xcreatewindow);
    } else if (event.type == MapNotify) {
      OnMapped(cycle, event.xmap.window);
    } else if (event.type == FocusIn && event.xfocus.window == cycle->Target) {
      cycle->Focused = true;
    } else if (event.type == cycle->DamageEvent + XDamageNotify) {
      OnDamage(cycle, (const XDamageNotifyEvent*)&event);
    }
  }
}

// The close request exactly as a window manager sends it to a client that takes part in the
// WM_DELETE_WINDOW protocol.
static void SendClose(struct TCycle* cycle) {
  Display* display = cycle->Display;
  Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
  Atom* listed = NULL;
  int count = 0;
  bool takesPart = false;
  if (XGetWMProtocols(display, cycle->Target, &listed, &count)) {
    // The client lists the protocols it supports in any order, so the whole list is searched.
    for (int i = 0; i < count; ++i) takesPart = takesPart || listed[i] == deleteWindow;
    XFree(listed);
  }
  if (!takesPart) Fail("the window does not take part in the WM_DELETE_WINDOW protocol");
  XEvent event;
  memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = cycle->Target;
  event.xclient.message_type = protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long)deleteWindow;
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window,
  // whatever events that client has selected.
  XSendEvent(display, cycle->Target, False, NoEventMask, &event);
  XFlush(display);
  // From here on CloseMs is not 0, which also keeps main from sending a second request.
  cycle->CloseMs = SinceStart(cycle);
}

// What the program has mapped once its window is drawn: its peak, as nothing is freed before.
static void CopySmaps(pid_t pid, const char* target) {
  char source[64];
  snprintf(source, sizeof source, "/proc/%d/smaps", (int)pid);
  FILE* in = fopen(source, "r");
  FILE* out = fopen(target, "w");
  if (in == NULL || out == NULL) Fail("cannot copy the command's smaps");
  char buffer[65536];
  size_t count;
  while ((count = fread(buffer, 1, sizeof buffer, in)) > 0) fwrite(buffer, 1, count, out);
  fclose(in);
  // The last bytes may leave the buffer only on closing, so a full disk can show up here first.
  if (fclose(out) != 0) Fail("cannot write the smaps copy");
}

static pid_t Start(char** command) {
  const pid_t pid = fork();
  if (pid < 0) Fail("cannot fork");
  if (pid == 0) {
    execvp(command[0], command);
    fprintf(stderr, "close-window: cannot run %s: %s\n", command[0], strerror(errno));
    // Reached only if execvp failed. _exit leaves out the exit handlers and the stdio buffers that
    // the child inherited from its parent; 127 is the shell's status for a command that cannot be
    // found.
    _exit(127);
  }
  return pid;
}

int main(int argc, char* argv[]) {
  struct TCycle cycle = {.Title = "Corvanef1"};
  double timeoutMs = 30e3;
  const char* smapsFile = NULL;
  int first = 1;
  for (; first < argc && strcmp(argv[first], "--") != 0; ++first) {
    if (strcmp(argv[first], "--title") == 0 && first + 1 < argc) {
      cycle.Title = argv[++first];
    } else if (strcmp(argv[first], "--smaps") == 0 && first + 1 < argc) {
      smapsFile = argv[++first];
    } else if (strcmp(argv[first], "--timeout") == 0 && first + 1 < argc) {
      timeoutMs = atof(argv[++first]) * 1e3;
    } else {
      fputs(USAGE, stderr);
      return 2;
    }
  }
  // Catches both a missing "--" and one with nothing after it. With "close-window --title X --
  // prog", argc is 5 and the loop stops at 3, so the command starts at argv[4]. It ends with
  // argv's own null pointer, as execvp needs.
  if (first + 1 >= argc) {
    fputs(USAGE, stderr);
    return 2;
  }
  char** command = argv + first + 1;

  XSetErrorHandler(IgnoreError);
  cycle.Display = XOpenDisplay(NULL);
  if (cycle.Display == NULL) Fail("cannot open the X display (is DISPLAY set?)");
  int damageError;
  if (!XDamageQueryExtension(cycle.Display, &cycle.DamageEvent, &damageError)) {
    Fail("the X server has no DAMAGE extension");
  }
  cycle.Drawn = XCreateRegion();
  // Reports the creation and mapping of the root's children, the top-level windows. The XSync
  // after it makes sure the server has the selection before the command starts, or its first
  // window could be missed.
  XSelectInput(cycle.Display, DefaultRootWindow(cycle.Display), SubstructureNotifyMask);
  XSync(cycle.Display, False);

  cycle.StartMs = NowMs();
  const pid_t pid = Start(command);
  cycle.Pid = pid;
  // The descriptor becomes readable when the process ends, so a single poll can wait for the X
  // server and for the exit.
  const int pidFd = (int)syscall(SYS_pidfd_open, pid, 0);
  if (pidFd < 0) Fail("pidfd_open failed (the kernel must be 5.3 or later)");

  bool exited = false;
  while (!exited) {
    HandleEvents(&cycle);
    if (cycle.DrawnMs > 0 && cycle.CloseMs == 0) {
      // The copy must precede the close request, after which the process may unmap memory or be
      // gone. The time it takes counts in close_ms and wall_ms.
      if (smapsFile != NULL) CopySmaps(pid, smapsFile);
      SendClose(&cycle);
    }
    const double left = timeoutMs - SinceStart(&cycle);
    if (left <= 0) {
      kill(pid, SIGKILL);
      // Collects the killed process, so that no zombie is left behind.
      waitpid(pid, NULL, 0);
      Fail(cycle.Target == None ? "timed out before the window was mapped"
           : cycle.CloseMs == 0 ? "timed out before the window was fully drawn"
                                : "timed out waiting for the program to exit after the close");
    }
    struct pollfd watched[2] = {{ConnectionNumber(cycle.Display), POLLIN, 0}, {pidFd, POLLIN, 0}};
    // The cut-off fraction is made up for by adding 1: with 0.4 ms left, poll waits 1 ms instead
    // of returning at once over and over. An interrupted poll leaves revents at 0, and the loop
    // goes round again.
    if (poll(watched, 2, (int)left + 1) < 0 && errno != EINTR) Fail("poll failed");
    exited = (watched[1].revents & POLLIN) != 0;
  }

  int status = 0;
  struct rusage usage;
  // Yields the resource usage along with the status, for this child and the descendants it has
  // waited for.
  if (wait4(pid, &status, 0, &usage) != pid) Fail("wait4 failed");
  const double wallMs = SinceStart(&cycle);
  // Takes in what arrived just before the exit, such as a late FocusIn. A window found fully drawn
  // only now was never sent the request, so the run still counts as ended early.
  HandleEvents(&cycle);
  if (cycle.CloseMs == 0) {
    fprintf(stderr, "close-window: %s ended before its window was closed (status %d)\n", command[0],
            status);
    return 1;
  }
  const double userMs = (double)usage.ru_utime.tv_sec * 1e3 + (double)usage.ru_utime.tv_usec / 1e3;
  const double systemMs =
      (double)usage.ru_stime.tv_sec * 1e3 + (double)usage.ru_stime.tv_usec / 1e3;
  // A program ended by a signal is given the shell's form of status: signal 9 becomes 137. Linux
  // counts ru_maxrss in kilobytes.
  printf(
      "mapped_ms=%.3f drawn_ms=%.3f close_ms=%.3f wall_ms=%.3f cpu_ms=%.3f user_ms=%.3f "
      "system_ms=%.3f peak_rss_kb=%ld minor_faults=%ld focused=%d status=%d\n",
      cycle.MappedMs, cycle.DrawnMs, cycle.CloseMs, wallMs, userMs + systemMs, userMs, systemMs,
      usage.ru_maxrss, usage.ru_minflt, cycle.Focused ? 1 : 0,
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  XDestroyRegion(cycle.Drawn);
  XCloseDisplay(cycle.Display);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
