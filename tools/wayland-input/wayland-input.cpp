// A keyboard and a pointer for a Wayland compositor, made through its virtual-keyboard and
// virtual-pointer protocols, that stay plugged in until standard input ends: the end-to-end
// tests' real input on Wayland. The keyboard carries one fixed keymap (evdev, pc105, us: the
// toolkit's own default), as a real keyboard does; a keymap sent anew for each key press leaves
// a client's key bindings matching the keycodes of the previous one.
//
// Commands, one a line; each is answered "ok" once the compositor has handled it, or "error: ":
//   key COMBO...   e.g. "key Tab", "key ctrl+End", "key alt+F4": press and release in turn
//   type TEXT      the characters of TEXT, with Shift where the keymap needs it
//   move X Y       the pointer to X, Y of the output layout
//   click          the left button, pressed and released
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "compositor.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace {

// Long enough between two events for a client to see them as a person's, not as one burst.
constexpr auto EVENT_GAP = std::chrono::milliseconds(15);
constexpr xkb_keycode_t EVDEV_OFFSET = 8;

struct TGlobals {
  wl_seat* Seat = nullptr;
  zwp_virtual_keyboard_manager_v1* Keyboards = nullptr;
  zwlr_virtual_pointer_manager_v1* Pointers = nullptr;
};

void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* globals = static_cast<TGlobals*>(data);
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && globals->Seat == nullptr) {
    globals->Seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
    globals->Keyboards = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  } else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
    globals->Pointers = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
  }
}

void OnGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener REGISTRY_LISTENER = {OnGlobal, OnGlobalRemove};

uint32_t Milliseconds() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

struct TKeyPlace {
  xkb_keycode_t Code;
  bool Shifted;
};

class TInput {
 public:
  TInput(wl_display* display, const TGlobals& globals, int width, int height)
      : fDisplay(display), fWidth(width), fHeight(height) {
    fContext = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    const xkb_rule_names names = {"evdev", "pc105", "us", "", ""};
    fKeymap = xkb_keymap_new_from_names(fContext, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (fKeymap == nullptr) throw std::runtime_error("cannot compile the us keymap");
    fState = xkb_state_new(fKeymap);
    fKeyboard =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(globals.Keyboards, globals.Seat);
    SendKeymap();
    fPointer =
        zwlr_virtual_pointer_manager_v1_create_virtual_pointer(globals.Pointers, globals.Seat);
  }

  ~TInput() {
    zwlr_virtual_pointer_v1_destroy(fPointer);
    zwp_virtual_keyboard_v1_destroy(fKeyboard);
    xkb_state_unref(fState);
    xkb_keymap_unref(fKeymap);
    xkb_context_unref(fContext);
  }

  TInput(const TInput&) = delete;
  TInput& operator=(const TInput&) = delete;

  std::string Run(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "key") {
      std::string combo;
      while (words >> combo) Combo(combo);
    } else if (command == "type") {
      std::string text = line.size() > 5 ? line.substr(5) : "";
      for (char32_t character : Utf32(text)) Type(character);
    } else if (command == "move") {
      int x = 0, y = 0;
      if (!(words >> x >> y)) return "error: move needs X and Y";
      Move(x, y);
    } else if (command == "click") {
      Button(BTN_LEFT);
    } else {
      return "error: unknown command '" + command + "'";
    }
    if (wl_display_roundtrip(fDisplay) < 0) return "error: the compositor has gone";
    return "ok";
  }

 private:
  void SendKeymap() {
    char* text = xkb_keymap_get_as_string(fKeymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    const size_t size = std::strlen(text) + 1;
    const int fd = memfd_create("keymap", MFD_CLOEXEC);
    if (fd < 0 || write(fd, text, size) != static_cast<ssize_t>(size)) {
      throw std::runtime_error("cannot write the keymap to a memory file");
    }
    free(text);
    zwp_virtual_keyboard_v1_keymap(fKeyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<uint32_t>(size));
    close(fd);
  }

  std::optional<TKeyPlace> Find(xkb_keysym_t keysym) const {
    const xkb_keycode_t last = xkb_keymap_max_keycode(fKeymap);
    for (xkb_keycode_t code = xkb_keymap_min_keycode(fKeymap); code <= last; ++code) {
      const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(fKeymap, code, 0);
      for (xkb_level_index_t level = 0; level < levels && level < 2; ++level) {
        const xkb_keysym_t* syms = nullptr;
        const int count = xkb_keymap_key_get_syms_by_level(fKeymap, code, 0, level, &syms);
        for (int i = 0; i < count; ++i) {
          if (syms[i] == keysym) return TKeyPlace{code, level == 1};
        }
      }
    }
    return std::nullopt;
  }

  TKeyPlace Place(const std::string& name) const {
    const xkb_keysym_t keysym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
    if (keysym == XKB_KEY_NoSymbol) throw std::runtime_error("no key named '" + name + "'");
    auto place = Find(keysym);
    if (!place) throw std::runtime_error("the keymap has no key '" + name + "'");
    return *place;
  }

  void Combo(const std::string& combo) {
    std::vector<xkb_keycode_t> held;
    std::string rest = combo;
    for (size_t plus; (plus = rest.find('+')) != std::string::npos && plus > 0;) {
      std::string modifier = rest.substr(0, plus);
      rest.erase(0, plus + 1);
      if (modifier == "ctrl") modifier = "Control_L";
      if (modifier == "alt") modifier = "Alt_L";
      if (modifier == "shift") modifier = "Shift_L";
      if (modifier == "super") modifier = "Super_L";
      held.push_back(Place(modifier).Code);
    }
    TKeyPlace key = Place(rest);
    if (key.Shifted) held.push_back(Place("Shift_L").Code);
    for (xkb_keycode_t code : held) Key(code, true);
    Key(key.Code, true);
    Key(key.Code, false);
    for (auto code = held.rbegin(); code != held.rend(); ++code) Key(*code, false);
  }

  void Type(char32_t character) {
    const xkb_keysym_t keysym = character == '\n' ? XKB_KEY_Return : xkb_utf32_to_keysym(character);
    auto place = Find(keysym);
    if (!place) throw std::runtime_error("the keymap has no key for a character typed");
    const xkb_keycode_t shift = Place("Shift_L").Code;
    if (place->Shifted) Key(shift, true);
    Key(place->Code, true);
    Key(place->Code, false);
    if (place->Shifted) Key(shift, false);
  }

  void Key(xkb_keycode_t code, bool pressed) {
    zwp_virtual_keyboard_v1_key(
        fKeyboard, Milliseconds(), code - EVDEV_OFFSET,
        pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    xkb_state_update_key(fState, code, pressed ? XKB_KEY_DOWN : XKB_KEY_UP);
    zwp_virtual_keyboard_v1_modifiers(
        fKeyboard, xkb_state_serialize_mods(fState, XKB_STATE_MODS_DEPRESSED),
        xkb_state_serialize_mods(fState, XKB_STATE_MODS_LATCHED),
        xkb_state_serialize_mods(fState, XKB_STATE_MODS_LOCKED),
        xkb_state_serialize_layout(fState, XKB_STATE_LAYOUT_EFFECTIVE));
    Pace();
  }

  void Move(int x, int y) {
    zwlr_virtual_pointer_v1_motion_absolute(fPointer, Milliseconds(), static_cast<uint32_t>(x),
                                            static_cast<uint32_t>(y), static_cast<uint32_t>(fWidth),
                                            static_cast<uint32_t>(fHeight));
    zwlr_virtual_pointer_v1_frame(fPointer);
    Pace();
  }

  void Button(uint32_t button) {
    for (auto state : {WL_POINTER_BUTTON_STATE_PRESSED, WL_POINTER_BUTTON_STATE_RELEASED}) {
      zwlr_virtual_pointer_v1_button(fPointer, Milliseconds(), button, state);
      zwlr_virtual_pointer_v1_frame(fPointer);
      Pace();
    }
  }

  void Pace() {
    wl_display_flush(fDisplay);
    std::this_thread::sleep_for(EVENT_GAP);
  }

  static std::u32string Utf32(const std::string& text) {
    std::u32string result;
    for (size_t i = 0; i < text.size();) {
      const auto byte = static_cast<unsigned char>(text[i]);
      const int length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
      char32_t character = length == 1 ? byte : byte & (0x3F >> (length - 1));
      for (int k = 1; k < length && i + k < text.size(); ++k) {
        character = (character << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      }
      result.push_back(character);
      i += length;
    }
    return result;
  }

  wl_display* fDisplay;
  int fWidth, fHeight;
  xkb_context* fContext = nullptr;
  xkb_keymap* fKeymap = nullptr;
  xkb_state* fState = nullptr;
  zwp_virtual_keyboard_v1* fKeyboard = nullptr;
  zwlr_virtual_pointer_v1* fPointer = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  int width = 0, height = 0;
  if (argc != 2 || std::sscanf(argv[1], "%dx%d", &width, &height) != 2) {
    std::cerr << "usage: wayland-input WIDTHxHEIGHT  (the output layout's size; commands on "
                 "standard input)\n";
    return 2;
  }
  TGlobals globals;
  wl_display* display = ConnectToCompositor("wayland-input", REGISTRY_LISTENER, &globals);
  if (display == nullptr) return 1;
  if (globals.Seat == nullptr || globals.Keyboards == nullptr || globals.Pointers == nullptr) {
    std::cerr << "wayland-input: the compositor offers no seat, virtual keyboard or virtual "
                 "pointer\n";
    return 1;
  }
  try {
    TInput input(display, globals, width, height);
    if (wl_display_roundtrip(display) < 0) throw std::runtime_error("the compositor refused");
    std::cout << "ready" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
      std::string answer;
      try {
        answer = input.Run(line);
      } catch (const std::runtime_error& error) {
        answer = std::string("error: ") + error.what();
      }
      std::cout << answer << std::endl;
      if (answer == "error: the compositor has gone") return 1;
    }
  } catch (const std::runtime_error& error) {
    std::cerr << "wayland-input: " << error.what() << "\n";
    return 1;
  }
  wl_display_disconnect(display);
  return 0;
}
