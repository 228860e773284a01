// Decoding native text into code points, one per system (posix/native_text.cpp:
// UTF-8 bytes; win32/native_text.cpp: UTF-16), for the shared display rule.
#pragma once

#include <cstddef>

#include "job/native_string.h"

// The length in code units of the well-formed sequence at `text[at]`, with its
// code point in `code`; 0 when the units there do not start one (the display
// then replaces one unit).
std::size_t DecodeCodePoint(const NativeString& text, std::size_t at, char32_t& code);
