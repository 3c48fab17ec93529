// Giving a top-level window its icon images: the X11 property written directly.
#include "components/windowicon.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

// Writes _NET_WM_ICON in pieces: the first replaces what the property held, the others append.
// The whole property, with its items as longs, would take more memory than the images themselves
// at the peak of the start.
class TIconPropertyWriter {
 public:
  explicit TIconPropertyWriter(GdkWindow* window) : fWindow(window) {}
  ~TIconPropertyWriter() { Flush(); }

  void Add(unsigned long item) {
    fItems[fCount++] = item;
    if (fCount == PIECE) Flush();
  }

 private:
  static constexpr int PIECE = 2048;

  void Flush() {
    if (fCount == 0 && !fFirst) return;
    gdk_property_change(fWindow, gdk_atom_intern_static_string("_NET_WM_ICON"),
                        gdk_atom_intern_static_string("CARDINAL"), 32,
                        fFirst ? GDK_PROP_MODE_REPLACE : GDK_PROP_MODE_APPEND,
                        reinterpret_cast<const guchar*>(fItems), fCount);
    fFirst = false;
    fCount = 0;
  }

  GdkWindow* fWindow;
  // Items of a 32-bit property are longs in Xlib's (and so GDK's) interface, whatever the size
  // of a long.
  unsigned long fItems[PIECE];
  int fCount = 0;
  bool fFirst = true;
};

// The images as _NET_WM_ICON holds them: for each, its width and height, then its pixels row by
// row as non-premultiplied ARGB, one to an item.
void WriteIconProperty(GdkWindow* window, const std::vector<GdkPixbuf*>& images) {
  TIconPropertyWriter property(window);
  for (GdkPixbuf* image : images) {
    const int width = gdk_pixbuf_get_width(image);
    const int height = gdk_pixbuf_get_height(image);
    const int stride = gdk_pixbuf_get_rowstride(image);
    const int channels = gdk_pixbuf_get_n_channels(image);
    const bool alpha = gdk_pixbuf_get_has_alpha(image);
    // Reading, unlike gdk_pixbuf_get_pixels, leaves built-in pixels where they lie, uncopied.
    const guint8* pixels = gdk_pixbuf_read_pixels(image);
    property.Add(static_cast<unsigned long>(width));
    property.Add(static_cast<unsigned long>(height));
    for (int y = 0; y < height; ++y) {
      const guint8* pixel = pixels + static_cast<ptrdiff_t>(y) * stride;
      for (int x = 0; x < width; ++x, pixel += channels) {
        const unsigned long opacity = alpha ? pixel[3] : 0xff;
        property.Add(opacity << 24 | static_cast<unsigned long>(pixel[0]) << 16 |
                     static_cast<unsigned long>(pixel[1]) << 8 | pixel[2]);
      }
    }
  }
}

}  // namespace

void SetWindowIcon(GtkWidget* window, const std::vector<GdkPixbuf*>& images) {
  GdkWindow* native = gtk_widget_get_window(window);
  if (native == nullptr || !GDK_IS_X11_WINDOW(native)) {
    GList* list = nullptr;
    for (GdkPixbuf* image : images) list = g_list_append(list, image);
    gtk_window_set_icon_list(GTK_WINDOW(window), list);
    g_list_free(list);
    return;
  }
  WriteIconProperty(native, images);
}
