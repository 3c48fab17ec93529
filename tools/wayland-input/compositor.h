// The connection that both tools open: to the compositor of WAYLAND_DISPLAY, its globals bound.
#pragma once

#include <wayland-client.h>

#include <iostream>

// Connects, and binds into globals what listener takes of the compositor's globals (one
// roundtrip); nullptr, with a message naming tool, where no compositor answers.
inline wl_display* ConnectToCompositor(const char* tool, const wl_registry_listener& listener,
                                       void* globals) {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) {
    std::cerr << tool << ": cannot connect to the compositor (WAYLAND_DISPLAY)\n";
    return nullptr;
  }
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, globals);
  wl_display_roundtrip(display);
  return display;
}
