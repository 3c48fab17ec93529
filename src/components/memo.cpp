// The memo: a text view in a scrolled frame.
#include "components/memo.h"

#include <gtk/gtk.h>

#include <utility>

#include "components/accessibletexts.h"
#include "components/definition.h"
#include "components/published.h"

namespace {

struct TScrollBarStyle {
  const char* Name;
  GtkPolicyType Horizontal;
  GtkPolicyType Vertical;
};

constexpr TScrollBarStyle SCROLL_BAR_STYLES[] = {
    {"ssNone", GTK_POLICY_NEVER, GTK_POLICY_NEVER},
    {"ssHorizontal", GTK_POLICY_ALWAYS, GTK_POLICY_NEVER},
    {"ssVertical", GTK_POLICY_NEVER, GTK_POLICY_ALWAYS},
    {"ssBoth", GTK_POLICY_ALWAYS, GTK_POLICY_ALWAYS},
    {"ssAutoHorizontal", GTK_POLICY_AUTOMATIC, GTK_POLICY_NEVER},
    {"ssAutoVertical", GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC},
    {"ssAutoBoth", GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC},
};

GtkTextBuffer* BufferOf(GtkWidget* view) {
  return gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
}

}  // namespace

REGISTER_CONTROL(TMemo)

int TMemoLines::Add(const std::string& text) {
  GtkTextBuffer* buffer = BufferOf(fView);
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer, &end);
  GtkTextIter caret;
  GtkTextMark* insert = gtk_text_buffer_get_insert(buffer);
  gtk_text_buffer_get_iter_at_mark(buffer, &caret, insert);
  const bool caretAtEnd = gtk_text_iter_is_end(&caret);

  GtkTextIter last = end;
  const bool needsBreak =
      gtk_text_iter_backward_char(&last) && gtk_text_iter_get_char(&last) != '\n';
  std::string piece;
  piece.reserve(text.size() + 2);
  if (needsBreak) piece += '\n';
  piece += text;
  piece += '\n';
  // The caret mark has right gravity, so a caret at the end moves along with the insertion.
  gtk_text_buffer_insert(buffer, &end, piece.data(), static_cast<int>(piece.size()));
  if (caretAtEnd) ScrollToCaretLater();
  // The text now ends with a line break, which opens one more, empty, line after the new one.
  return gtk_text_buffer_get_line_count(buffer) - 2;
}

TMemoLines::~TMemoLines() {
  if (fScrollSource != 0) g_source_remove(fScrollSource);
}

void TMemoLines::ScrollToCaretLater() {
  if (fScrollSource != 0) return;
  // The toolkit lays out new lines in idle steps of its own; scrolling before they are done would
  // stop short of the caret. A low-priority idle runs after them, and once per burst of lines.
  fScrollSource = g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) {
        auto* lines = static_cast<TMemoLines*>(data);
        lines->fScrollSource = 0;
        GtkTextView* view = GTK_TEXT_VIEW(lines->fView);
        gtk_text_view_scroll_mark_onscreen(view,
                                           gtk_text_buffer_get_insert(BufferOf(lines->fView)));
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void TMemoLines::Assign(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    if (&line != &lines.front()) text += '\n';
    text += line;
  }
  GtkTextBuffer* buffer = BufferOf(fView);
  gtk_text_buffer_set_text(buffer, text.data(), static_cast<int>(text.size()));
  GtkTextIter start;
  gtk_text_buffer_get_start_iter(buffer, &start);
  gtk_text_buffer_place_cursor(buffer, &start);
}

std::string TMemoLines::Text() const {
  GtkTextBuffer* buffer = BufferOf(fView);
  GtkTextIter start;
  GtkTextIter end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
  std::string result = text;
  g_free(text);
  return result;
}

TMemo::TMemo(TControlOwner& owner, std::string name)
    : TControl(owner, std::move(name), gtk_scrolled_window_new(nullptr, nullptr)),
      fView(NewWidgetWithAccessibleTexts(GTK_TYPE_TEXT_VIEW)) {
  GtkTextView* view = GTK_TEXT_VIEW(fView);
  gtk_text_view_set_wrap_mode(view, GTK_WRAP_WORD);
  gtk_text_view_set_accepts_tab(view, FALSE);
  gtk_text_view_set_editable(view, TRUE);
  gtk_text_view_set_justification(view, GTK_JUSTIFY_LEFT);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(Widget()), GTK_SHADOW_ETCHED_IN);
  gtk_container_add(GTK_CONTAINER(Widget()), fView);
}

void TMemo::Load(TDefinitionGroup& group) {
  TControl::Load(group);
  if (auto lines = group.StringList("Lines")) Lines.Assign(*lines);
  const std::string style = group.String("ScrollBars").value_or("ssNone");
  for (const TScrollBarStyle& candidate : SCROLL_BAR_STYLES) {
    if (style == candidate.Name) {
      gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(Widget()), candidate.Horizontal,
                                     candidate.Vertical);
      return;
    }
  }
  throw EComponentError("Property " + group.Name() + ".ScrollBars has an unknown value \"" + style +
                        "\"");
}
