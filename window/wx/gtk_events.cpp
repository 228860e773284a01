/*
 * Reaches through wxWidgets to the GTK widgets underneath for what the window needs there. The
 * text functions take the scrolled window that holds a multi-line control and do nothing when the
 * handle is of another kind. The style sheet and the program's names apply to the whole process or
 * screen, the other settings to one widget.
 */
#include "window/wx/gtk_events.h"

#include <gtk/gtk.h>
#include <wx/utils.h>
#include <wx/window.h>

#include <algorithm>
#include <cmath>
#include <string>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

// `stop` is a reference because a handler run by an iteration may set it; it is read again before
// each event. FALSE keeps an iteration from blocking when the queue is empty.
void ProcessWaitingEvents(const bool& stop) {
  while (!stop && gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

int TextDpi() {
  // The settings apply the text scale to the screen when they are first made.
  gtk_settings_get_default();
  GdkScreen* screen = gdk_screen_get_default();
  const double dpi = screen != nullptr ? gdk_screen_get_resolution(screen) : -1;
  // GDK reports -1 while no resolution is set, so that case and a missing screen both give 96.
  return dpi > 0 ? static_cast<int>(std::lround(dpi)) : 96;
}

int TooltipWrapWidth(int characters) {
  gchar* fontName = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-font-name", &fontName, nullptr);
  // The setting may be null; Pango still needs a description to measure with.
  PangoFontDescription* font = pango_font_description_from_string(fontName ? fontName : "Sans 10");
  g_free(fontName);
  PangoContext* context = gdk_pango_context_get();
  PangoFontMetrics* metrics = pango_context_get_metrics(context, font, nullptr);
  // A label counts a character as the wider of an average one and a digit.
  const int average = std::max(pango_font_metrics_get_approximate_char_width(metrics),
                               pango_font_metrics_get_approximate_digit_width(metrics));
  pango_font_metrics_unref(metrics);
  g_object_unref(context);
  pango_font_description_free(font);
  // Pango widths are in units of 1/1024 pixel. Multiplying before dividing keeps the fraction: 68
  // characters of 6.5 pixels (6656 units) give 442, not 408.
  return characters * average / PANGO_SCALE;
}

void LetProgressBarsFillTheirHeight(int minimumHeight) {
  GtkCssProvider* provider = gtk_css_provider_new();
  const std::string css =
      "progressbar trough, progressbar progress { min-height: " + std::to_string(minimumHeight) +
      "px; }";
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen holds its own reference to the provider, so the style outlives this one.
  g_object_unref(provider);
}

namespace {

// wxWidgets puts a multi-line text view into a scrolled window of its own.
GtkTextView* TextViewOf(wxWindow* multilineText) {
  GtkWidget* widget = multilineText->GetHandle();
  // The type is checked before the cast, so a control built differently gives null and its layout
  // is left alone.
  if (widget == nullptr || !GTK_IS_SCROLLED_WINDOW(widget)) return nullptr;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  return child != nullptr && GTK_IS_TEXT_VIEW(child) ? GTK_TEXT_VIEW(child) : nullptr;
}

}  // namespace

void WrapLinesAsParagraphs(wxWindow* multilineText, int hangingIndent, int spacing) {
  GtkTextView* view = TextViewOf(multilineText);
  if (view == nullptr) return;
  gtk_text_view_set_wrap_mode(view, GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_left_margin(view, spacing);
  // A negative indent moves the first row out and the wrapped rows in, which makes the hanging
  // paragraph.
  gtk_text_view_set_indent(view, -hangingIndent);
  gtk_text_view_set_pixels_below_lines(view, spacing);
}

void KeepScrollbarsInSight(wxWindow* multilineText) {
  GtkWidget* widget = multilineText->GetHandle();
  if (widget == nullptr || !GTK_IS_SCROLLED_WINDOW(widget)) return;
  gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(widget), FALSE);
  // No horizontal scrollbar is offered, so the text has to wrap, as WrapLinesAsParagraphs sets it
  // to.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(widget), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
}

bool ScrollbarsInSight(wxWindow* multilineText) {
  GtkWidget* widget = multilineText->GetHandle();
  return widget != nullptr && GTK_IS_SCROLLED_WINDOW(widget) &&
         !gtk_scrolled_window_get_overlay_scrolling(GTK_SCROLLED_WINDOW(widget));
}

void NameProgramToDesktop() {
  g_set_prgname("tervik");
  g_set_application_name("tervik");
  gdk_set_program_class("tervik");
}

void LayOutNow(wxWindow* topLevel) {
  GtkWidget* widget = topLevel->GetHandle();
  if (widget != nullptr && GTK_IS_CONTAINER(widget) && gtk_widget_get_visible(widget)) {
    // Carries out a resize already queued on the container instead of leaving it to the next
    // frame.
    gtk_container_check_resize(GTK_CONTAINER(widget));
  }
}

void RingDisplayBell() {
  wxBell();
  // The bell request may still sit in the client's buffer; a process ending right after would lose
  // it without the flush.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

unsigned long NativeWindowId(wxWindow* window) {
#ifdef GDK_WINDOWING_X11
  GtkWidget* widget = window->GetHandle();
  // A widget has no GdkWindow until it is realized, so a window not yet shown can give 0, as does
  // one on Wayland.
  GdkWindow* native = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  if (native != nullptr && GDK_IS_X11_WINDOW(native)) return GDK_WINDOW_XID(native);
#else
  (void)window;
#endif
  return 0;
}
