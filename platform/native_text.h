// Native text shown as UTF-8, and the program's own UTF-8 texts made native. The
// display rule is the same on every system (display_text.cpp); the decoding is
// each system's own (<system>/native_text.cpp).
#pragma once

#include <string>

#include "job/native_string.h"

// Decimal text of a count, as the panels show it: optional minus sign and digits.
NativeString DecimalText(long long value);

// Native text turned into UTF-8 for showing: invalid UTF-8 (POSIX) or unpaired
// surrogates (Windows) become U+FFFD, and control characters such as a newline in
// a file name become U+FFFD too, so one text stays one line.
std::string DisplayUtf8(const NativeString& text);

// UTF-8 turned into native text, for texts that the program writes itself.
NativeString NativeFromUtf8(const std::string& text);
