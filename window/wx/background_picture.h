// BackgroundPicture: the window's background, a picture stretched over the whole
// control. The other controls of the upper part are its children and are drawn
// on top of it.
#pragma once

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/window.h>

class BackgroundPicture : public wxWindow {
 public:
  BackgroundPicture(wxWindow* parent, const wxString& name, const wxImage& picture,
                    const wxPoint& position, const wxSize& size);

  // True once the picture has been painted on the screen.
  bool Painted() const { return painted_; }

 private:
  void OnPaint(wxPaintEvent& event);

  wxImage picture_;
  wxBitmap scaled_;  // the picture at the control's present size
  bool painted_ = false;
};
