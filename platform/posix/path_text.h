// A path's text split at its last separator, for the places that need the
// directory a name is in, or the name alone, without asking the file system.
#pragma once

#include <cstddef>
#include <string_view>

struct PathParts {
  // What comes before the last '/': empty for a bare name, and for a name
  // right below the root ("/name"), whose separator is the first byte.
  std::string_view directory;
  // What comes after it: the whole of a bare name, and empty after a
  // trailing '/'.
  std::string_view name;
  // Whether the path has a '/' at all; a bare name has none.
  bool hasSeparator = false;

  // The directory as a path to open: "." for a bare name, "/" for a name
  // right below the root.
  std::string_view DirectoryToOpen() const {
    if (!hasSeparator) return ".";
    return directory.empty() ? std::string_view("/") : directory;
  }
};

// The parts of `path`, which they view: they live as long as its text does.
inline PathParts SplitAtLastSeparator(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {path.substr(0, 0), path, false};
  return {path.substr(0, slash), path.substr(slash + 1), true};
}
