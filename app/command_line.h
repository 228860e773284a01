// Splitting a whole command line (as Windows hands it over) into arguments.
#pragma once

#include <vector>

#include "job/native_string.h"

// The arguments of `commandLine` without the program itself:
// - every character with a code from 1 to 32 separates arguments, other blanks do not;
// - a double quote switches quoting on or off and is dropped; quoted and unquoted
//   pieces next to each other join into one argument;
// - a backslash is an ordinary character, so a quoted path may end in one;
// - an empty argument (such as "") does not count, and no argument holds a quote;
// - a quote left open runs to the end of the line.
std::vector<NativeString> SplitCommandLine(const NativeString& commandLine);

// The arguments as a POSIX shell handed them over (argv without the program),
// with empty ones dropped, as an empty quoted argument does not count.
std::vector<NativeString> NonEmptyArguments(int argc, char** argv);
