// The arithmetic behind the window's numbers: KB totals, the bar scale, elapsed and
// remaining time. Pure functions, tested with tables of cases.
#pragma once

#include <cstdint>
#include <string>

#include "job/filesystem_port.h"

// Whole kilobytes of a byte size, never rounded up.
std::int64_t FileKB(std::int64_t size);

// The divisor of KB totals (overall bar) and byte counts (file bar) that keeps
// `totalKB` div scale below 65535, the most any progress control takes: a
// power of 1024 (1, 1024, 1048576, ...).
std::int64_t ComputeBarScale(std::int64_t totalKB);

// Local time of day as a fraction of a day (no date part).
double DayFraction(const TimeOfDay& time);

// Whole seconds between two time-of-day fractions, never negative; a run across
// midnight gives the distance between the two clock readings within one day.
std::int64_t ElapsedSeconds(double startedAt, double now);

// "%3u:%2u:%2u" of hours, minutes and seconds.
std::string HmsText(std::int64_t seconds);

// Remaining seconds at the average KB rate so far:
// elapsed * kbFound / kbDone - elapsed, rounded to even. Only meaningful when
// elapsed > 30 and kbDone > 0.
std::int64_t RemainingSeconds(std::int64_t elapsed, std::int64_t kbFound, std::int64_t kbDone);

// The text shown for a remaining-time estimate; a negative estimate (files grew
// after the survey) shows as zero.
std::string RemainingText(std::int64_t remaining);
