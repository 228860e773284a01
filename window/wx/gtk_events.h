// The few things the window needs from GTK below wxWidgets: a cheap look at the
// event queue, the height of the progress bars, a bell that is not lost when the
// process ends at once, and the native window's id.
#pragma once

class wxWindow;

// Runs GTK's main loop for every event now waiting, and stops early once `stop`
// is true (the Abort button was pressed).
void ProcessWaitingEvents(const bool& stop);

// Makes GTK's progress bars fill the height they are given instead of drawing a
// thin line in the middle.
void LetProgressBarsFillTheirHeight();

// Names the program "tervik" to the desktop (WM_CLASS), so that the task bar
// shows and groups it as the program, not by the window's caption.
void NameProgramToDesktop();

// Gives every control of the top-level window its place and size now, not at the
// next frame. GTK places a control only while it is shown; one moved while
// hidden and then shown would otherwise take clicks at its old place until then.
void LayOutNow(wxWindow* topLevel);

// The display's bell, sent to the display server at once.
void RingDisplayBell();

// The X11 id of a shown top-level window; 0 when unknown or not on X11.
unsigned long NativeWindowId(wxWindow* window);
