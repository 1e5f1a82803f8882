// Saves the whole X screen of $DISPLAY as a PNG: screenshot <file.png>. Kept with the results of
// the shell's integration test.
#include <gdk/gdk.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (!gdk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "screenshot: cannot open the display\n");
    return 1;
  }
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!shot) return 1;
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(shot, argv[1], "png", &error, nullptr);
  if (!saved) std::fprintf(stderr, "screenshot: %s\n", error ? error->message : "cannot save");
  g_object_unref(shot);
  return saved ? 0 : 1;
}
