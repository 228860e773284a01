#include "window/wx/art.h"

#include <wx/mstream.h>

#include <cstring>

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

wxBitmap Glyph(const char* name) {
  const wxImage image = DecodeArt(name, wxBITMAP_TYPE_PNG);
  return image.IsOk() ? wxBitmap(image) : wxBitmap();
}

}  // namespace

wxImage BackgroundTexture() { return DecodeArt("background.jpg", wxBITMAP_TYPE_JPEG); }

wxIcon ProgramIcon() {
  wxIcon icon;
  const wxBitmap bitmap = Glyph("icon-32.png");
  if (bitmap.IsOk()) icon.CopyFromBitmap(bitmap);
  return icon;
}

wxBitmap AbortGlyph() { return Glyph("abort-18.png"); }
wxBitmap AbortGlyphDisabled() { return Glyph("abort-18-disabled.png"); }
wxBitmap OkGlyph() { return Glyph("ok-18.png"); }
wxBitmap OkGlyphDisabled() { return Glyph("ok-18-disabled.png"); }
