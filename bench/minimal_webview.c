/* The floor for window start-up: a bare WebKitGTK window loading an empty
   page; prints the seconds from QUILLET_T0 to its load-finished event. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <webkit2/webkit2.h>

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) {
    return;
  }
  struct timeval tv;
  gettimeofday(&tv, NULL);
  const char* t0 = getenv("QUILLET_T0");
  double start = t0 ? atof(t0) : 0;
  printf("%.3f\n", tv.tv_sec + tv.tv_usec / 1e6 - start);
  fflush(stdout);
  gtk_main_quit();
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1080, 740);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>x</title>", NULL);
  gtk_main();
  return 0;
}
