// Following changes to the screen through the frame clock.
#include "redraw.h"

#include <gtk/gtk.h>

#include <stdexcept>

namespace {

constexpr auto PAINT_TIMEOUT = std::chrono::seconds(20);

// Tests `done` before the deadline, so a condition that already holds succeeds even with no time
// left. Iterations do not block; when nothing was ready, a sleep of 200 microseconds keeps the
// loop from using a whole processor.
template <class Done>
void PumpUntil(Done done, std::chrono::steady_clock::duration limit, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error(what);
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(200);
  }
}

}  // namespace

TRedraw::TRedraw(GtkWidget* window) : fWindow(window) {
  gtk_widget_show(fWindow);
  PumpUntil([this] { return gtk_widget_get_mapped(fWindow) != FALSE; }, PAINT_TIMEOUT,
            "the window was not mapped");
  // The GdkWindow, and with it the frame clock, exists only once the widget is realized, which the
  // wait for mapping ensures.
  fClock = gdk_window_get_frame_clock(gtk_widget_get_window(fWindow));
  fHandler = g_signal_connect(fClock, "after-paint", G_CALLBACK(OnAfterPaint), this);
  fTicker = g_timeout_add_seconds(
      1, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  // The first paint may have passed during the wait above, before the handler was connected.
  // Asking for another gives WaitForPaint one to count.
  gtk_widget_queue_draw(fWindow);
  WaitForPaint();
}

TRedraw::~TRedraw() {
  // Both must go while the window still exists: the handler holds a pointer to this object.
  g_source_remove(fTicker);
  g_signal_handler_disconnect(fClock, fHandler);
}

void TRedraw::OnAfterPaint(GdkFrameClock*, void* data) {
  ++static_cast<TRedraw*>(data)->fPaints;
}

void TRedraw::WaitForPaint() {
  // Only paints after this point count, so call this straight after the change, without running
  // the main loop in between.
  const long before = fPaints;
  const auto deadline = std::chrono::steady_clock::now() + PAINT_TIMEOUT;
  while (fPaints == before) {
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("the window was not redrawn");
    }
    // Blocks until the frame clock's timer or the X server has something.
    g_main_context_iteration(nullptr, TRUE);
  }
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void Settle(std::chrono::milliseconds quiet, std::chrono::seconds limit) {
  auto quietSince = std::chrono::steady_clock::now();
  PumpUntil(
      [&] {
        if (g_main_context_iteration(nullptr, FALSE)) quietSince = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - quietSince >= quiet;
      },
      limit, "the toolkit did not become idle");
}
