// Paths and texts in the platform's own form: bytes on POSIX, UTF-16 on Windows.
// Paths are never converted on their way to the file system; only display converts
// (see DisplayUtf8, platform/display_text.cpp), so a name that is not valid text still copies byte for byte.
#pragma once

#include <string>

#ifdef _WIN32
using NativeChar = wchar_t;
#define NATIVE(text) L##text
#else
using NativeChar = char;
#define NATIVE(text) text
#endif

using NativeString = std::basic_string<NativeChar>;

// The separator the job puts between a directory path and a name.
#ifdef _WIN32
inline constexpr NativeChar kSeparator = L'\\';
#else
inline constexpr NativeChar kSeparator = '/';
#endif

// Decimal text of a count, as the panels show it: optional minus sign and digits.
NativeString DecimalText(long long value);

// Native text turned into UTF-8 for showing: invalid UTF-8 (POSIX) or unpaired
// surrogates (Windows) become U+FFFD, and control characters such as a newline in
// a file name become U+FFFD too, so one text stays one line.
std::string DisplayUtf8(const NativeString& text);

// UTF-8 turned into native text, for texts that the program writes itself.
NativeString NativeFromUtf8(const std::string& text);
