// The system's error texts, made ready to follow a path on one line.
#pragma once

#include <string>
#include <type_traits>

// Cuts trailing blanks, control characters (a line end) and periods, so that
// "No such file or directory.\r\n" reads "No such file or directory".
template <typename Char>
void TrimSystemText(std::basic_string<Char>& text) {
  while (!text.empty() && (static_cast<std::make_unsigned_t<Char>>(text.back()) <= ' ' ||
                           text.back() == static_cast<Char>('.'))) {
    text.pop_back();
  }
}
