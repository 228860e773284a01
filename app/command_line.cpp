/*
 * Splits a raw command line in one pass, carrying only the piece being built and whether a quote
 * is open.
 */
#include "app/command_line.h"

namespace {
bool IsSeparator(NativeChar c) { return c >= 1 && c <= 32; }
}  // namespace

std::vector<NativeString> SplitCommandLine(const NativeString& commandLine) {
  std::vector<NativeString> pieces;
  NativeString current;
  bool quoted = false;
  for (const NativeChar c : commandLine) {
    if (c == 0) break;
    if (c == NATIVE('"')) {
      quoted = !quoted;
    } else if (IsSeparator(c) && !quoted) {
      // A run of separators pushes nothing, and clear() gives the moved-from string a known empty
      // state. For `p  "a b"c` the pieces are `p` and `a bc`, so `a bc` is returned.
      if (!current.empty()) pieces.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  // The first piece is the program itself.
  if (!pieces.empty()) pieces.erase(pieces.begin());
  return pieces;
}

#ifndef _WIN32
std::vector<NativeString> NonEmptyArguments(int argc, char** argv) {
  std::vector<NativeString> arguments;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '\0') arguments.emplace_back(argv[i]);
  }
  return arguments;
}
#endif
