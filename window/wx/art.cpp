/*
 * Looks pictures up by file name in the embedded table and decodes them into wxWidgets images,
 * bitmaps and an icon. The glyph functions put a file name together from kind, size and state, and
 * the lookup goes through DecodeArt. A name not found or data that fails to decode comes back as
 * an invalid object, which callers can test with IsOk.
 */
#include "window/wx/art.h"

#include <wx/mstream.h>

#include <cstring>
#include <string>

#include "window/wx/art_data.h"

namespace {

// An empty image when the name is unknown or the data does not decode, so that
// a broken picture never stops the job.
wxImage DecodeArt(const char* name, wxBitmapType type) {
  for (const EmbeddedArt* art = kEmbeddedArt; art->name != nullptr; ++art) {
    if (std::strcmp(art->name, name) != 0) continue;
    wxMemoryInputStream stream(art->data, art->size);
    wxImage image;
    image.LoadFile(stream, type);
    return image;
  }
  return wxImage();
}

wxBitmap Glyph(const char* name, double contentScale = 1.0) {
  const wxImage image = DecodeArt(name, wxBITMAP_TYPE_PNG);
  return image.IsOk() ? wxBitmap(image, wxBITMAP_SCREEN_DEPTH, contentScale) : wxBitmap();
}

// The name must match the table exactly: "abort", 27 and "-disabled" ask for
// "abort-27-disabled.png".
wxBitmap ButtonGlyph(const char* kind, int artSize, const char* state, double contentScale) {
  const std::string name = std::string(kind) + "-" + std::to_string(artSize) + state + ".png";
  return Glyph(name.c_str(), contentScale);
}

}  // namespace

wxImage BackgroundTexture() { return DecodeArt("background.jpg", wxBITMAP_TYPE_JPEG); }

wxIcon ProgramIcon() {
  wxIcon icon;
  const wxBitmap bitmap = Glyph("icon-32.png");
  if (bitmap.IsOk()) icon.CopyFromBitmap(bitmap);
  return icon;
}

int GlyphArtSize(int wantedPixels) {
  // The first size that fits wins, so they must run downwards: 30 passes over 36 and gives 27.
  for (int size : {36, 27}) {
    if (size <= wantedPixels) return size;
  }
  return 18;
}

wxBitmap AbortGlyph(int artSize, double contentScale) {
  return ButtonGlyph("abort", artSize, "", contentScale);
}
wxBitmap AbortGlyphDisabled(int artSize, double contentScale) {
  return ButtonGlyph("abort", artSize, "-disabled", contentScale);
}
wxBitmap OkGlyph(int artSize, double contentScale) {
  return ButtonGlyph("ok", artSize, "", contentScale);
}
wxBitmap OkGlyphDisabled(int artSize, double contentScale) {
  return ButtonGlyph("ok", artSize, "-disabled", contentScale);
}
