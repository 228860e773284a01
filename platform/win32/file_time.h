// PackedStamp from a Windows file time.
#pragma once

#include <windows.h>

#include "job/filesystem_port.h"

// The packed local date-time of a file time (UTC, as the file system keeps it),
// converted to local time the way the system converts file times for display;
// kNoStamp when the conversion fails or the year lies outside what the packed
// form can hold (see PackStamp).
PackedStamp PackedStampOf(const FILETIME& fileTime);
