#include "window/wx/accessibility_bus.h"

#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace {

bool Named(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

// The session bus's socket where the user's session manager puts it.
bool SessionBusSocketExists() {
  if (!Named("XDG_RUNTIME_DIR")) return false;
  struct stat status {};
  const std::string socket = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/bus";
  return stat(socket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// dbus-launch finds the session bus already started for this display, or
// starts one that can then start the accessibility bus. The bus library runs
// it from its own folder first and then from the PATH.
bool SessionBusLauncherInstalled() {
  if (access("/usr/bin/dbus-launch", X_OK) == 0) return true;
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && access((folder + "/dbus-launch").c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A running accessibility bus announces its address on the X display's root
// window, where the bridge finds it even without a session bus (as in a
// program started with sudo from a desktop session). Asked without creating
// the property's name on the display.
bool DisplayAnnouncesAccessibilityBus(xcb_connection_t* connection, int screenNumber) {
  static const char kProperty[] = "AT_SPI_BUS";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 1, std::strlen(kProperty), kProperty), nullptr);
  if (atom == nullptr) return false;
  const xcb_atom_t property = atom->atom;
  std::free(atom);
  if (property == XCB_ATOM_NONE) return false;

  xcb_screen_iterator_t screen = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int skipped = 0; skipped < screenNumber && screen.rem > 0; ++skipped) {
    xcb_screen_next(&screen);
  }
  if (screen.rem == 0) return false;
  xcb_get_property_reply_t* value = xcb_get_property_reply(
      connection,
      xcb_get_property(connection, 0, screen.data->root, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1),
      nullptr);
  const bool announced = value != nullptr && value->type != XCB_ATOM_NONE;
  std::free(value);
  return announced;
}

}  // namespace

void DisplayConnectionClose::operator()(xcb_connection_t* connection) const {
  xcb_disconnect(connection);
}

DisplayConnectionHold LeaveOutBridgeWithoutAccessibilityBus() {
  if (std::getenv("NO_AT_BRIDGE") != nullptr) return nullptr;
  // Any one of these is enough; the cheapest are asked first.
  if (Named("AT_SPI_BUS_ADDRESS") || Named("DBUS_SESSION_BUS_ADDRESS") ||
      SessionBusSocketExists() || SessionBusLauncherInstalled()) {
    return nullptr;
  }
  // The bridge reads the display's property only where no Wayland display is
  // named at all, on the display that AT_SPI_DISPLAY names, else on DISPLAY.
  DisplayConnectionHold display;
  if (Named("DISPLAY") && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    int screenNumber = 0;
    display.reset(xcb_connect(std::getenv("AT_SPI_DISPLAY"), &screenNumber));
    if (xcb_connection_has_error(display.get()) == 0 &&
        DisplayAnnouncesAccessibilityBus(display.get(), screenNumber)) {
      return display;
    }
  }
  setenv("NO_AT_BRIDGE", "1", 0);
  return display;
}
