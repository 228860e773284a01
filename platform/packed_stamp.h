// Packing a local date and time into a PackedStamp, the same on every system.
#pragma once

#include "job/filesystem_port.h"

// The packed form of a local date-time; kNoStamp for a year the form cannot
// hold (before 1980 or after 2107). Seconds are kept in two-second steps.
PackedStamp PackStamp(int year, int month, int day, int hour, int minute, int second);
