// Running the toolkit's main loop until a window has been redrawn, or until the toolkit has
// nothing left to do (a text view lays out a long text in idle time, for seconds).
#pragma once

#include <chrono>

struct _GtkWidget;
struct _GdkFrameClock;

// Counts the paints of a window's frame clock, so that a change can be followed to the screen.
class TRedraw {
 public:
  // Shows `window` and waits until it is mapped and painted once.
  explicit TRedraw(_GtkWidget* window);
  ~TRedraw();
  TRedraw(const TRedraw&) = delete;
  TRedraw& operator=(const TRedraw&) = delete;

  // Runs the main loop until the window has been painted again, then handles whatever else is
  // ready at once. Throws if no paint comes within a few seconds.
  void WaitForPaint();

 private:
  static void OnAfterPaint(_GdkFrameClock* clock, void* data);
  _GtkWidget* fWindow;
  _GdkFrameClock* fClock = nullptr;
  unsigned long fHandler = 0;
  // Wakes a blocked wait now and then, so that its deadline is seen.
  unsigned fTicker = 0;
  long fPaints = 0;
};

// Runs the main loop until nothing has been ready for `quiet`, or throws after `limit`.
void Settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(100),
            std::chrono::seconds limit = std::chrono::seconds(600));
