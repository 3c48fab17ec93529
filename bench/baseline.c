// The toolkit's floor for the start-show-close cycle: the main window's widgets on GTK 3 and
// nothing else (no window definition, no icon, no GPIO), ending when the window is closed.
#include "baselinewindow.h"

int main(int argc, char* argv[]) {
  gtk_init(&argc, &argv);
  TBaselineWindow window = BaselineWindowNew("LogMemo");
  g_signal_connect(window.Window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show(window.Window);
  gtk_main();
  return 0;
}
