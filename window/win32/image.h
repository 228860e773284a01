// Pictures kept in the program's resources (JPEG, PNG), decoded with the system's
// imaging codecs into 32-bit bitmaps that GDI and image lists can draw.
#pragma once

#include <windows.h>

class Win32Image {
 public:
  Win32Image() = default;
  ~Win32Image();
  Win32Image(const Win32Image&) = delete;
  Win32Image& operator=(const Win32Image&) = delete;

  // Decodes the RCDATA resource `id`; false, leaving the image empty, when it is
  // missing or cannot be decoded. COM must be initialised on this thread.
  bool LoadResource(HINSTANCE instance, int id);

  HBITMAP bitmap() const { return bitmap_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // Draws the whole picture stretched over `target`. The stretched copy is kept
  // until the size changes, so repainting a small part costs a small copy.
  void DrawStretched(HDC dc, const RECT& target);

 private:
  void StretchInto(HDC dc, int width, int height);

  HBITMAP bitmap_ = nullptr;
  HBITMAP stretched_ = nullptr;
  int stretchedWidth_ = 0;
  int stretchedHeight_ = 0;
  int width_ = 0;
  int height_ = 0;
};
