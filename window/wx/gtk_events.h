// The few things the window needs from GTK below wxWidgets: a cheap look at the
// event queue, the resolution text is drawn at, the height of the progress bars,
// how the failure list's text is laid out, a bell that is not lost when the
// process ends at once, and the native window's id.
#pragma once

class wxWindow;

// Runs GTK's main loop for every event now waiting, and stops early once `stop`
// is true (the Abort button was pressed).
void ProcessWaitingEvents(const bool& stop);

// The resolution GTK draws text at, in dots per inch: 96 unless text is scaled
// (GDK_DPI_SCALE, Xft.dpi or the desktop's own setting). A scale of the whole
// display (GDK_SCALE) is not in it: GTK applies that to every size itself.
int TextDpi();

// How wide a tooltip's line may be before GTK wraps it, in pixels: GTK sets the
// text in a label of the desktop's font that wraps at `characters` average
// characters (70).
int TooltipWrapWidth(int characters);

// Makes GTK's progress bars fill the height they are given (at least
// `minimumHeight` pixels) instead of drawing a thin line in the middle.
void LetProgressBarsFillTheirHeight(int minimumHeight);

// Lays out a multi-line text control's lines as paragraphs that read one by
// one: a line too long for the width wraps, its further rows indented by
// `hangingIndent` pixels, with `spacing` pixels after it and at its left. The
// text itself, as copied, keeps its lines whole.
void WrapLinesAsParagraphs(wxWindow* multilineText, int hangingIndent, int spacing);

// Scrollbars of a multi-line text control drawn beside the text whenever there
// is more to see, not only while the pointer is over it.
void KeepScrollbarsInSight(wxWindow* multilineText);
// Whether they are (for the test report).
bool ScrollbarsInSight(wxWindow* multilineText);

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
