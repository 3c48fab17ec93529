// The windows of a Wayland compositor as its task bar sees them (the wlr foreign toplevel
// protocol), for the end-to-end runs on a compositor without a command socket of its own: every
// change is printed as it comes, and a window is given the focus or asked to close on a command.
//
// Printed, one a line, as the compositor tells (N is the window's number, from 1, never reused):
//   window N            a new window       title N TEXT     app_id N TEXT
//   state N WORDS|-     activated, maximized, minimized, fullscreen
//   done N              the changes before it are one      closed N   the window has gone
// Commands on standard input, each answered "ok" once the compositor has handled it, or "error: ":
//   activate N          the focus, as a task bar's button gives it
//   close N             the close request, as the title bar's button sends it
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "compositor.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace {

struct TWindows {
  wl_seat* Seat = nullptr;
  zwlr_foreign_toplevel_manager_v1* Manager = nullptr;
  std::map<unsigned, zwlr_foreign_toplevel_handle_v1*> Handles;
  std::map<zwlr_foreign_toplevel_handle_v1*, unsigned> Numbers;
  unsigned Last = 0;
};

// data: the TWindows that every handle's listener is given.
unsigned NumberOf(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
  return static_cast<TWindows*>(data)->Numbers[handle];
}

// A title may hold anything but a line's end.
std::string OneLine(const char* text) {
  std::string line = text != nullptr ? text : "";
  for (char& character : line) {
    if (character == '\n' || character == '\r') character = ' ';
  }
  return line;
}

void OnTitle(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* title) {
  std::cout << "title " << NumberOf(data, handle) << " " << OneLine(title) << std::endl;
}

void OnAppId(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* app_id) {
  std::cout << "app_id " << NumberOf(data, handle) << " " << OneLine(app_id) << std::endl;
}

void OnOutput(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}

void OnState(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* states) {
  static const char* const NAMES[] = {"maximized", "minimized", "activated", "fullscreen"};
  std::string words;
  const auto* state = static_cast<const uint32_t*>(states->data);
  for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i) {
    if (state[i] >= sizeof NAMES / sizeof NAMES[0]) continue;
    words += (words.empty() ? "" : " ") + std::string(NAMES[state[i]]);
  }
  std::cout << "state " << NumberOf(data, handle) << " " << (words.empty() ? "-" : words)
            << std::endl;
}

void OnDone(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
  std::cout << "done " << NumberOf(data, handle) << std::endl;
}

void OnClosed(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
  auto* windows = static_cast<TWindows*>(data);
  const unsigned number = NumberOf(data, handle);
  windows->Handles.erase(number);
  windows->Numbers.erase(handle);
  zwlr_foreign_toplevel_handle_v1_destroy(handle);
  std::cout << "closed " << number << std::endl;
}

void OnParent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}

const zwlr_foreign_toplevel_handle_v1_listener HANDLE_LISTENER = {
    OnTitle, OnAppId, OnOutput, OnOutput, OnState, OnDone, OnClosed, OnParent};

void OnToplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                zwlr_foreign_toplevel_handle_v1* handle) {
  auto* windows = static_cast<TWindows*>(data);
  const unsigned number = ++windows->Last;
  windows->Handles[number] = handle;
  windows->Numbers[handle] = number;
  zwlr_foreign_toplevel_handle_v1_add_listener(handle, &HANDLE_LISTENER, data);
  std::cout << "window " << number << std::endl;
}

void OnFinished(void*, zwlr_foreign_toplevel_manager_v1*) {}

const zwlr_foreign_toplevel_manager_v1_listener MANAGER_LISTENER = {OnToplevel, OnFinished};

void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
              uint32_t version) {
  auto* windows = static_cast<TWindows*>(data);
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && windows->Seat == nullptr) {
    windows->Seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0) {
    windows->Manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(wl_registry_bind(
        registry, name, &zwlr_foreign_toplevel_manager_v1_interface, version < 3 ? version : 3));
    zwlr_foreign_toplevel_manager_v1_add_listener(windows->Manager, &MANAGER_LISTENER, data);
  }
}

void OnGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener REGISTRY_LISTENER = {OnGlobal, OnGlobalRemove};

std::string Run(wl_display* display, TWindows& windows, const std::string& line) {
  std::istringstream words(line);
  std::string command;
  unsigned number = 0;
  if (!(words >> command >> number)) return "error: a command is 'activate N' or 'close N'";
  auto found = windows.Handles.find(number);
  if (found == windows.Handles.end()) return "error: there is no window " + std::to_string(number);
  if (command == "activate") {
    zwlr_foreign_toplevel_handle_v1_activate(found->second, windows.Seat);
  } else if (command == "close") {
    zwlr_foreign_toplevel_handle_v1_close(found->second);
  } else {
    return "error: unknown command '" + command + "'";
  }
  if (wl_display_roundtrip(display) < 0) return "error: the compositor has gone";
  return "ok";
}

}  // namespace

int main() {
  TWindows windows;
  wl_display* display = ConnectToCompositor("wayland-windows", REGISTRY_LISTENER, &windows);
  if (display == nullptr) return 1;
  if (windows.Seat == nullptr || windows.Manager == nullptr) {
    std::cerr << "wayland-windows: the compositor offers no seat or no list of windows\n";
    return 1;
  }
  // The windows there already are told before "ready".
  if (wl_display_roundtrip(display) < 0) return 1;
  std::cout << "ready" << std::endl;
  std::string pending;
  for (;;) {
    while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
    wl_display_flush(display);
    pollfd watched[] = {{wl_display_get_fd(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      wl_display_cancel_read(display);
      continue;
    }
    if (watched[0].revents & POLLIN) {
      if (wl_display_read_events(display) < 0) return 1;
    } else {
      wl_display_cancel_read(display);
    }
    if (watched[0].revents & (POLLERR | POLLHUP)) return 1;
    if (wl_display_dispatch_pending(display) < 0) return 1;
    if (watched[1].revents & (POLLIN | POLLHUP)) {
      char buffer[512];
      const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
      if (count <= 0) break;
      pending.append(buffer, static_cast<size_t>(count));
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string answer = Run(display, windows, pending.substr(0, end));
        pending.erase(0, end + 1);
        std::cout << answer << std::endl;
        if (answer == "error: the compositor has gone") return 1;
      }
    }
  }
  wl_display_disconnect(display);
  return 0;
}
