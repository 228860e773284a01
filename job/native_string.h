// Paths and texts in the platform's own form: bytes on POSIX, UTF-16 on Windows.
// Paths are never converted on their way to the file system; only display converts
// (see DisplayUtf8, platform/native_text.h), so a name that is not valid text still copies byte for byte.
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
