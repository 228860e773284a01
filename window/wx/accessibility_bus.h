// GTK starts its accessibility bridge with every window. The bridge looks for
// the accessibility bus in three places (a named address, a property of the X
// display, the session bus) and, finding no session bus, has the bus library
// fork a process to launch one. Where none of the three can exist, all of that
// is start-up time spent for nothing, and the fork makes every page the process
// writes afterwards fault once more while the source's listings are being read.
#pragma once

#include <memory>

struct xcb_connection_t;

// The display connection used to look for the bus, if one was needed. It is
// kept until the toolkit has connected: an X server left without any client
// starts over, and a client connecting meanwhile waits a tenth of a second.
struct DisplayConnectionClose {
  void operator()(xcb_connection_t* connection) const;
};
using DisplayConnectionHold = std::unique_ptr<xcb_connection_t, DisplayConnectionClose>;

// Leaves GTK's accessibility bridge out of this process (NO_AT_BRIDGE) when no
// accessibility bus can be reached in any of the ways the bridge would try, and
// otherwise changes nothing. A setting of NO_AT_BRIDGE by the user is kept.
// Called before the toolkit starts.
DisplayConnectionHold LeaveOutBridgeWithoutAccessibilityBus();
