// PackedStamp from a Windows file time.
#pragma once

#include <windows.h>

#include "job/filesystem_port.h"

// The packed local date-time of a file time (UTC, as the file system keeps it),
// converted to local time the way the system converts file times for display;
// kNoStamp when the year lies outside 1980 to 2107, which the packed form cannot hold.
PackedStamp PackedStampOf(const FILETIME& fileTime);

// The packed form of a broken-down local time; kNoStamp outside 1980 to 2107.
PackedStamp PackLocalTime(const SYSTEMTIME& local);
