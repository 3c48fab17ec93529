// The memo's lines: each added text on a line of its own, typed text kept, the caret rule.
#include "components/memo.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "components/application.h"
#include "components/probeform.h"
#include "support/windows.h"
#include "support/xserver.h"

namespace {

// Checks how the memo's Lines and the GTK text buffer beneath them stay in step. Each test adds
// texts through Lines.Add, acts as the user by moving the caret or typing straight into the
// buffer, and then reads back the text, the caret or the scroll position. The buffer belongs to
// the memo's text view, so SetUp can fetch it only after CreateForm has set fForm.
class MemoTest : public testing::Test {
 protected:
  void SetUp() override {
    fApplication.CreateForm(fForm);
    fBuffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(fForm->Memo->FocusWidget()));
  }

  int CaretOffset() {
    GtkTextIter caret;
    gtk_text_buffer_get_iter_at_mark(fBuffer, &caret, gtk_text_buffer_get_insert(fBuffer));
    return gtk_text_iter_get_offset(&caret);
  }
  void PlaceCaret(int offset) {
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_offset(fBuffer, &at, offset);
    gtk_text_buffer_place_cursor(fBuffer, &at);
  }
  int TextLength() { return gtk_text_buffer_get_char_count(fBuffer); }
  GtkAdjustment* Scroll() {
    return gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(fForm->Memo->FocusWidget()));
  }

  TApplication fApplication;
  TProbeForm* fForm = nullptr;
  GtkTextBuffer* fBuffer = nullptr;
};

TEST_F(MemoTest, EachAddedTextStandsOnALineOfItsOwn) {
  EXPECT_EQ(fForm->Memo->Lines.Text(), "first\nsecond");
  // The result is the new line's index counted from 0: "first" and "second" hold 0 and 1. The
  // starting text has no final line break, so Add must first end "second".
  EXPECT_EQ(fForm->Memo->Lines.Add("2"), 2);
  fForm->Memo->Lines.Add("-1");
  EXPECT_EQ(fForm->Memo->Lines.Text(), "first\nsecond\n2\n-1\n");
}

TEST_F(MemoTest, TypedTextStaysAndTheNextTextStartsANewLine) {
  fForm->Memo->Lines.Add("2");
  PlaceCaret(TextLength());
  // The caret stands after the break that ended "2", so "typed" fills the empty last line. The
  // later Add must break that line before it writes "0".
  gtk_text_buffer_insert_interactive_at_cursor(fBuffer, "typed", -1, TRUE);
  PlaceCaret(0);
  gtk_text_buffer_insert_interactive_at_cursor(fBuffer, ">", -1, TRUE);
  fForm->Memo->Lines.Add("0");
  EXPECT_EQ(fForm->Memo->Lines.Text(), ">first\nsecond\n2\ntyped\n0\n");
}

TEST_F(MemoTest, TheCaretStaysUnlessItStandsAtTheEnd) {
  EXPECT_EQ(CaretOffset(), 0) << "the caret starts at the beginning";
  fForm->Memo->Lines.Add("a");
  EXPECT_EQ(CaretOffset(), 0);

  PlaceCaret(3);
  fForm->Memo->Lines.Add("b");
  EXPECT_EQ(CaretOffset(), 3);

  // The end is taken before the Add, and the caret must then move along with the longer text.
  PlaceCaret(TextLength());
  fForm->Memo->Lines.Add("c");
  EXPECT_EQ(CaretOffset(), TextLength()) << "a caret at the end stays at the end";
}

TEST_F(MemoTest, TheViewFollowsOnlyACaretAtTheEnd) {
  ASSERT_TRUE(FocusWindow(fForm->Widget()));
  for (int i = 0; i < 100; ++i) fForm->Memo->Lines.Add(std::to_string(i));
  // Scrolling happens in the event loop, so a wrong scroll needs time to show before the value is
  // checked.
  PumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(gtk_adjustment_get_value(Scroll()), 0) << "the view scrolled with the caret at the top";

  PlaceCaret(TextLength());
  fForm->Memo->Lines.Add("last");
  GtkAdjustment* scroll = Scroll();
  EXPECT_TRUE(PumpUntil([scroll] {
    // The value is the top of the visible part, so value plus page size is its bottom edge. One
    // pixel of tolerance allows for rounding.
    return gtk_adjustment_get_value(scroll) > 0 &&
           gtk_adjustment_get_value(scroll) + gtk_adjustment_get_page_size(scroll) >=
               gtk_adjustment_get_upper(scroll) - 1;
  })) << "the caret's line is not at the bottom edge: value "
      << gtk_adjustment_get_value(scroll) << ", page " << gtk_adjustment_get_page_size(scroll)
      << ", upper " << gtk_adjustment_get_upper(scroll);
}

}  // namespace
