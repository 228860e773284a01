// The window's pictures, decoded from the art embedded in the module.
#pragma once

#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/image.h>

// The 600 x 600 pale blue background texture.
wxImage BackgroundTexture();
// The program's 32 x 32 icon.
wxIcon ProgramIcon();
// The edge of the button glyphs drawn for `wantedPixels` display pixels: the
// largest of the sizes the art has (18, 27 and 36) that is not larger, so that a
// glyph stays sharp and never outgrows its button; 18 below that.
int GlyphArtSize(int wantedPixels);
// The button glyphs of `artSize` and their greyed images for the disabled
// state, for a window that shows `contentScale` display pixels per pixel of its
// own (2 under GDK_SCALE=2): a 36 pixel glyph there takes the room of 18.
wxBitmap AbortGlyph(int artSize, double contentScale);
wxBitmap AbortGlyphDisabled(int artSize, double contentScale);
wxBitmap OkGlyph(int artSize, double contentScale);
wxBitmap OkGlyphDisabled(int artSize, double contentScale);
