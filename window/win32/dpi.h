// The display scale of a window, for a program that declares itself aware of
// each monitor's scale (PerMonitorV2 in tervik.manifest). The calls that give it
// per window came after the oldest system the program runs on, so they are
// looked up when first needed.
#pragma once

#include <windows.h>

// Dots per inch of the monitor `window` is on: GetDpiForWindow where the system
// has it, else the screen's LOGPIXELSY (the system-wide scale); 96 at 100 %.
int WindowDpi(HWND window);

// The outer rectangle for the client rectangle in `rect`, with the frame as the
// system draws it at `dpi` (AdjustWindowRectExForDpi where the system has it).
void AdjustWindowRectForDpi(RECT& rect, DWORD style, int dpi);
