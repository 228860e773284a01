#include "window/wx/gtk_events.h"

#include <gtk/gtk.h>
#include <wx/utils.h>
#include <wx/window.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

void ProcessWaitingEvents(const bool& stop) {
  while (!stop && gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

void LetProgressBarsFillTheirHeight() {
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(
      provider, "progressbar trough, progressbar progress { min-height: 13px; }", -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

void NameProgramToDesktop() {
  g_set_prgname("tervik");
  g_set_application_name("tervik");
  gdk_set_program_class("tervik");
}

void LayOutNow(wxWindow* topLevel) {
  GtkWidget* widget = topLevel->GetHandle();
  if (widget != nullptr && GTK_IS_CONTAINER(widget) && gtk_widget_get_visible(widget)) {
    gtk_container_check_resize(GTK_CONTAINER(widget));
  }
}

void RingDisplayBell() {
  wxBell();
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

unsigned long NativeWindowId(wxWindow* window) {
#ifdef GDK_WINDOWING_X11
  GtkWidget* widget = window->GetHandle();
  GdkWindow* native = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  if (native != nullptr && GDK_IS_X11_WINDOW(native)) return GDK_WINDOW_XID(native);
#else
  (void)window;
#endif
  return 0;
}
