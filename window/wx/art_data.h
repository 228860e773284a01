// The art files of window/art, embedded in the window module by the build
// (cmake/wx_window.cmake writes the table).
#pragma once

#include <cstddef>

struct EmbeddedArt {
  const char* name;  // file name in window/art
  const unsigned char* data;
  std::size_t size;
};

// Ends with an entry whose name is null.
extern const EmbeddedArt kEmbeddedArt[];
