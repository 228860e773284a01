// How much of a terminal row a text takes, and how to make a text fit one.
// A terminal lays text out in columns: most characters take one, the wide
// characters of East Asian scripts and most emoji take two, and combining marks
// (accents written as a code point of their own) take none, drawn over the
// character before them. The rule here is the terminal's own, by code point; it
// depends on no locale, as every text the view gets is UTF-8.
#pragma once

#include <string>
#include <string_view>

// The columns one code point takes: 0, 1 or 2.
int ColumnsOfCodePoint(char32_t code);

// The columns `text` (UTF-8) takes. A byte that does not start a well-formed
// sequence counts as one column, as the U+FFFD that would stand for it.
int ColumnsOf(std::string_view text);

// `text` as it fits into `columns`: unchanged when it fits, else its start and
// "…", cut only between whole characters (a combining mark stays with the
// character it belongs to). Fewer columns than "…" takes give an empty text.
std::string CutAtEnd(std::string_view text, int columns);

// `text` with every byte that does not start a well-formed UTF-8 sequence, and
// every control character, replaced by U+FFFD: nothing the terminal cannot
// read, and nothing that moves its cursor, reaches it from a row's text.
std::string ShowableUtf8(std::string_view text);
