// The main window as its built-in definition makes it: names, properties, geometry, icon, and
// the log through a real first focus.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <algorithm>

#include "components/application.h"
#include "corvaneu1.h"
#include "support/fake_systemcalls.h"
#include "support/windows.h"
#include "support/xserver.h"

namespace {

// Checks the main form against its design at three levels: the component properties, the GTK
// widgets behind them and what the X server reports. Each fixture test gets a fresh form wired to
// a fake that records system calls, so log text, focus and size never carry over between tests.
// Tests of placement and focus show the window first and pump the event loop, because X answers
// later than the call that asks. The icon tests compare the window's icon property with the images
// built in as resources, and a test without the fixture checks those images on their own.
class MainWindowTest : public testing::Test {
 protected:
  void SetUp() override { fApplication.CreateForm(fForm, fSystem); }

  GtkAllocation Allocation(TControl& control) {
    GtkAllocation allocation;
    gtk_widget_get_allocation(control.Widget(), &allocation);
    return allocation;
  }
  // Compares what GTK really allocated, not the Left and Width properties. The memo must keep its
  // designed 120 x 490, while the check box is held to its natural size, which depends on font and
  // theme and so is asked for at run time.
  void ExpectControlsAtTheirPlaces(const char* when) {
    const GtkAllocation memo = Allocation(*fForm->LogMemo);
    EXPECT_EQ((std::vector<int>{memo.x, memo.y, memo.width, memo.height}),
              (std::vector<int>{16, 8, 120, 490}))
        << when;
    const GtkAllocation box = Allocation(*fForm->CheckBox1);
    int naturalWidth = 0;
    int naturalHeight = 0;
    gtk_widget_get_preferred_width(fForm->CheckBox1->Widget(), nullptr, &naturalWidth);
    gtk_widget_get_preferred_height(fForm->CheckBox1->Widget(), nullptr, &naturalHeight);
    EXPECT_EQ((std::vector<int>{box.x, box.y, box.width, box.height}),
              (std::vector<int>{200, 8, naturalWidth, naturalHeight}))
        << when;
  }
  // gtk_window_resize only sends a request, so the loop is pumped until the allocation shows the
  // new size; reading positions earlier would test the old layout. The return type must stay void
  // because ASSERT_TRUE leaves the function with a plain return.
  void ResizeTo(int width, int height) {
    GtkWidget* window = fForm->Widget();
    gtk_window_resize(GTK_WINDOW(window), width, height);
    ASSERT_TRUE(PumpUntil([&] {
      GtkAllocation allocation;
      gtk_widget_get_allocation(window, &allocation);
      return allocation.width == width && allocation.height == height;
    })) << "the window did not take the size "
        << width << " x " << height;
  }

  // Declared before the application so that it is destroyed after it, since the form the
  // application creates is handed this object.
  TFakeSystemCalls fSystem;
  TApplication fApplication;
  TCorvanef1* fForm = nullptr;
};

TEST_F(MainWindowTest, TheBuiltInDefinitionGivesEveryProperty) {
  ASSERT_NE(fForm->CheckBox1, nullptr);
  ASSERT_NE(fForm->LogMemo, nullptr);
  EXPECT_EQ(fForm->Name(), "Corvanef1");
  EXPECT_EQ(fForm->Caption(), "Corvanef1");
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(fForm->Widget())), "Corvanef1");
  EXPECT_EQ(fForm->LCLVersion(), "1.6.2.0");
  EXPECT_EQ(
      (std::vector<int>{fForm->Left(), fForm->Top(), fForm->ClientWidth(), fForm->ClientHeight()}),
      (std::vector<int>{1066, 174, 320, 519}));
  EXPECT_TRUE(fForm->OnActivate && fForm->OnClose && fForm->CheckBox1->OnChange);

  TMemo& memo = *fForm->LogMemo;
  EXPECT_EQ(
      (std::vector<int>{memo.Left(), memo.Top(), memo.Width(), memo.Height(), memo.TabOrder()}),
      (std::vector<int>{16, 8, 120, 490, 0}));
  EXPECT_EQ(memo.Lines.Text(), "LogMemo");
  GtkScrolledWindow* frame = GTK_SCROLLED_WINDOW(memo.Widget());
  GtkPolicyType horizontal;
  GtkPolicyType vertical;
  gtk_scrolled_window_get_policy(frame, &horizontal, &vertical);
  EXPECT_EQ(horizontal, GTK_POLICY_AUTOMATIC);
  EXPECT_EQ(vertical, GTK_POLICY_AUTOMATIC);
  EXPECT_EQ(gtk_scrolled_window_get_shadow_type(frame), GTK_SHADOW_ETCHED_IN);
  // The memo is two widgets: Widget() is the scrolling frame, FocusWidget() the text view inside
  // it that takes the keys.
  GtkTextView* view = GTK_TEXT_VIEW(memo.FocusWidget());
  EXPECT_EQ(gtk_text_view_get_wrap_mode(view), GTK_WRAP_WORD);
  EXPECT_TRUE(gtk_text_view_get_editable(view));
  // Tab must move the focus on to the check box instead of typing a tab into the log.
  EXPECT_FALSE(gtk_text_view_get_accepts_tab(view));

  TCheckBox& box = *fForm->CheckBox1;
  // This is the designed size of 105 x 25; the size on screen is the natural one, checked in
  // ExpectControlsAtTheirPlaces.
  EXPECT_EQ((std::vector<int>{box.Left(), box.Top(), box.Width(), box.Height(), box.TabOrder()}),
            (std::vector<int>{200, 8, 105, 25, 1}));
  EXPECT_EQ(box.Caption(), "CheckBox1");
  EXPECT_FALSE(box.Checked());

  // What a screen reader announces: the widget that takes the focus, named and described.
  AtkObject* log = gtk_widget_get_accessible(memo.FocusWidget());
  EXPECT_STREQ(atk_object_get_name(log), "Log of the result of each GPIO write and close");
  AtkObject* toggle = gtk_widget_get_accessible(box.FocusWidget());
  EXPECT_STREQ(atk_object_get_name(toggle), "CheckBox1");
  EXPECT_STREQ(atk_object_get_description(toggle),
               "Drives GPIO 17 high while ticked, low while cleared");
  EXPECT_TRUE(fSystem.Calls.empty()) << "building the window ran a handler";
}

// The window's _NET_WM_ICON, read from the X server as a window manager reads it: per image its
// width, its height and its pixels as ARGB.
std::vector<unsigned long> WindowIconProperty(GtkWidget* window) {
  // A widget has no GdkWindow until it is realized, so the form must be realized before this is
  // called.
  GdkWindow* native = gtk_widget_get_window(window);
  Display* display = GDK_WINDOW_XDISPLAY(native);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> items;
  // The length counts 32-bit units, so 1 << 20 allows 4 MiB; the two images expected here need
  // 16,644 items.
  if (XGetWindowProperty(display, GDK_WINDOW_XID(native),
                         XInternAtom(display, "_NET_WM_ICON", False), 0, 1 << 20, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    // Xlib hands each 32-bit item over as a long, sign-extended.
    const auto* longs = reinterpret_cast<const unsigned long*>(data);
    // With a 64-bit long, an opaque black pixel arrives as 0xffffffffff000000 and the mask brings
    // it back to 0xff000000.
    for (unsigned long i = 0; format == 32 && i < count; ++i)
      items.push_back(longs[i] & 0xffffffff);
    XFree(data);
  }
  return items;
}

// The fixture's form was created before Initialize ran, so the icon is read from a second form
// created after it.
TEST_F(MainWindowTest, TheWindowCarriesTheSmallAndLargeIconPixelForPixel) {
  fApplication.Initialize();
  TCorvanef1* second = nullptr;
  fApplication.CreateForm(second, fSystem);
  const std::vector<unsigned long> items = WindowIconProperty(second->Widget());
  std::vector<int> sizes;
  size_t at = 0;
  // Each image is two header items followed by width x height pixels. The 16-pixel image moves the
  // index from 0 to 258, and the 128-pixel one from there to 16,644.
  while (at + 2 <= items.size()) {
    const auto width = static_cast<int>(items[at]);
    const auto height = static_cast<int>(items[at + 1]);
    ASSERT_EQ(width, height);
    // Keeps the pixel loop inside the vector if the property is cut short.
    ASSERT_LE(at + 2 + static_cast<size_t>(width) * height, items.size());
    sizes.push_back(width);
    GdkPixbuf* image =
        gdk_pixbuf_new_from_resource(("/icons/MAINICON/" + std::to_string(width)).c_str(), nullptr);
    ASSERT_NE(image, nullptr) << "no image of " << width << " in the icon group";
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(image)) << "icons are 32-bit images";
    const guint8* pixels = gdk_pixbuf_read_pixels(image);
    int wrong = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Rows may be padded, so they are stepped by rowstride, not by width x 4. Bytes 11 22 33
        // 44 (red, green, blue, alpha) become 0x44112233.
        const guint8* rgba = pixels + y * gdk_pixbuf_get_rowstride(image) + x * 4;
        const unsigned long argb = static_cast<unsigned long>(rgba[3]) << 24 |
                                   static_cast<unsigned long>(rgba[0]) << 16 |
                                   static_cast<unsigned long>(rgba[1]) << 8 | rgba[2];
        // Mismatches are counted so that a wrong image gives one failure, not thousands.
        wrong += items[at + 2 + y * width + x] != argb;
      }
    }
    EXPECT_EQ(wrong, 0) << "pixels of the " << width << " x " << width << " image differ";
    g_object_unref(image);
    at += 2 + static_cast<size_t>(width) * height;
  }
  EXPECT_EQ(at, items.size());
  EXPECT_EQ(sizes, (std::vector<int>{16, 128}));
}

// Whether a built-in resource holds a PNG file rather than uncompressed pixels.
bool IsPng(const std::string& resource) {
  GBytes* bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return false;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // The size is tested first because the string constructor reads eight bytes regardless.
  const bool png = size >= 8 && std::string(data, 8) == "\x89PNG\r\n\x1a\n";
  g_bytes_unref(bytes);
  return png;
}

TEST(IconGroupTest, HoldsSixSquare32BitImagesOnlyTheLargestCompressed) {
  char** names =
      g_resources_enumerate_children("/icons/MAINICON/", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  ASSERT_NE(names, nullptr);
  std::vector<int> sizes;
  for (char** name = names; *name != nullptr; ++name) {
    const std::string resource = std::string("/icons/MAINICON/") + *name;
    GdkPixbuf* image = gdk_pixbuf_new_from_resource(resource.c_str(), nullptr);
    ASSERT_NE(image, nullptr) << *name;
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image)) << *name;
    EXPECT_EQ(gdk_pixbuf_get_n_channels(image) * gdk_pixbuf_get_bits_per_sample(image), 32);
    EXPECT_EQ(gdk_pixbuf_get_width(image), gdk_pixbuf_get_height(image)) << *name;
    // The name must be the width in decimal, since the window icon test builds its resource paths
    // that way.
    EXPECT_EQ(std::to_string(gdk_pixbuf_get_width(image)), *name);
    EXPECT_EQ(IsPng(resource), gdk_pixbuf_get_width(image) == 256) << *name;
    sizes.push_back(gdk_pixbuf_get_width(image));
    g_object_unref(image);
  }
  g_strfreev(names);
  // Enumeration promises no order by size; by name, 128 would even come before 16.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 64, 128, 256}));
}

TEST_F(MainWindowTest, PlacedAsDesignedAndNeverMovedOrStretched) {
  fForm->Show();
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(fForm->Widget()) != FALSE; }));
  PumpFor(std::chrono::milliseconds(50));
  int x = 0;
  int y = 0;
  gdk_window_get_origin(gtk_widget_get_window(fForm->Widget()), &x, &y);
  EXPECT_EQ(x, 1066);  // with no window manager here, the request is the place
  EXPECT_EQ(y, 174);
  GtkAllocation window;
  gtk_widget_get_allocation(fForm->Widget(), &window);
  EXPECT_EQ(window.width, 320);
  EXPECT_EQ(window.height, 519);
  ExpectControlsAtTheirPlaces("as designed");

  // At 100 x 60 the check box, at x = 200, lies wholly outside the window and must still keep its
  // place.
  ResizeTo(100, 60);
  ExpectControlsAtTheirPlaces("after shrinking, the controls are clipped, not squeezed");
  ResizeTo(700, 800);
  ExpectControlsAtTheirPlaces("after enlarging");
}

TEST_F(MainWindowTest, TheFirstFocusPreparesTheLineWithoutScrollingTheLog) {
  fForm->FocusFirstControl();
  fForm->Show();
  ASSERT_TRUE(FocusWindow(fForm->Widget()));
  // Each GPIO operation logs the write's result, then the close's: 2 and 0 for export, 3 and 0 for
  // direction.
  EXPECT_EQ(fForm->LogMemo->Lines.Text(), "LogMemo\n2\n0\n3\n0\n");
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(fForm->Widget())), fForm->LogMemo->FocusWidget());
  // Gives a scroll queued by the added lines time to happen, so that the check for 0 means
  // something.
  PumpFor(std::chrono::milliseconds(50));
  GtkAdjustment* scroll =
      gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(fForm->LogMemo->FocusWidget()));
  EXPECT_EQ(gtk_adjustment_get_value(scroll), 0);

  // The box starts cleared, so the first click ticks it and the second clears it, each logging 1
  // and 0.
  gtk_button_clicked(GTK_BUTTON(fForm->CheckBox1->Widget()));
  gtk_button_clicked(GTK_BUTTON(fForm->CheckBox1->Widget()));
  // The close request is only queued here; the handler that logs the last 2 and 0 runs while the
  // loop is pumped.
  gtk_window_close(GTK_WINDOW(fForm->Widget()));
  EXPECT_TRUE(PumpUntil([this] { return fApplication.Terminated(); }));
  EXPECT_EQ(fForm->LogMemo->Lines.Text(), "LogMemo\n2\n0\n3\n0\n1\n0\n1\n0\n2\n0\n");

  // Counted after the close, so any further call must come from the destruction itself.
  const std::size_t calls = fSystem.Calls.size();
  fApplication.FreeComponents();
  EXPECT_EQ(fSystem.Calls.size(), calls) << "destroying the window ran a handler";
}

}  // namespace
