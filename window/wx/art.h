// The window's pictures, decoded from the art embedded in the module.
#pragma once

#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/image.h>

// The 600 x 600 pale blue background texture.
wxImage BackgroundTexture();
// The program's 32 x 32 icon.
wxIcon ProgramIcon();
// The 18 x 18 button glyphs and their greyed images for the disabled state.
wxBitmap AbortGlyph();
wxBitmap AbortGlyphDisabled();
wxBitmap OkGlyph();
wxBitmap OkGlyphDisabled();
