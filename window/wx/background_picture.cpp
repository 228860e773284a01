/*
 * Paints a picture stretched over the control, keeping the scaled copy until the size changes. The
 * first completed paint sets painted_, which the job window polls before it lets the job start.
 */
#include "window/wx/background_picture.h"

#include <wx/dcclient.h>

BackgroundPicture::BackgroundPicture(wxWindow* parent, const wxString& name, const wxImage& picture,
                                     const wxPoint& position, const wxSize& size)
    : wxWindow(parent, wxID_ANY, position, size, wxFULL_REPAINT_ON_RESIZE | wxTAB_TRAVERSAL, name),
      picture_(picture) {
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  Bind(wxEVT_PAINT, &BackgroundPicture::OnPaint, this);
}

void BackgroundPicture::OnPaint(wxPaintEvent&) {
  // Needed even when nothing is drawn: a paint handler must create its wxPaintDC.
  wxPaintDC dc(this);
  const wxSize size = GetClientSize();
  if (size.x <= 0 || size.y <= 0) return;
  // Without a decoded picture, the parent's colour fills the control.
  if (!picture_.IsOk()) {
    dc.SetBackground(wxBrush(GetParent()->GetBackgroundColour()));
    dc.Clear();
  } else {
    // Scaled once per size, not at every paint.
    if (!scaled_.IsOk() || scaled_.GetSize() != size) {
      scaled_ = wxBitmap(picture_.Scale(size.x, size.y, wxIMAGE_QUALITY_BILINEAR));
    }
    dc.DrawBitmap(scaled_, 0, 0);
  }
  painted_ = true;
}
