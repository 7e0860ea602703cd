#include "gui/line_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel {
namespace {

struct TKey {
  int key;
  Qt::KeyboardModifiers modifiers = Qt::NoModifier;
  QString text = QString();
};

TKey Typed(char c) { return {Qt::Key_unknown, Qt::NoModifier, QString(QChar(static_cast<unsigned char>(c)))}; }

void Press(TLineView& view, const TKey& key) {
  QKeyEvent event(QEvent::KeyPress, key.key, key.modifiers, key.text);
  QApplication::sendEvent(&view, &event);
}

// A text with the caret marked "|" and, when there is a selection, its
// other end "^"; lines end with LF.
void Load(TLineView& view, const std::string& marked) {
  std::string text;
  std::size_t caret = 0;
  std::size_t anchor = std::string::npos;
  for (const char c : marked) {
    if (c == '|') {
      caret = text.size();
    } else if (c == '^') {
      anchor = text.size();
    } else {
      text += c;
    }
  }
  auto position = [&](std::size_t offset) {
    TTextPosition at;
    for (std::size_t i = 0; i < offset; ++i) {
      if (text[i] == '\n') {
        ++at.line;
        at.column = 0;
      } else {
        ++at.column;
      }
    }
    return at;
  };
  view.Store().Assign(std::string(text));
  view.Reset();
  view.MoveCaret(position(anchor == std::string::npos ? caret : anchor), false);
  view.MoveCaret(position(caret), true);
}

// The text as Load takes it.
std::string Marked(const TLineView& view) {
  std::string out;
  const TLineStore& store = view.Store();
  for (int line = 0; line <= store.Count(); ++line) {
    const std::string_view text = store.Line(line);
    for (int column = 0; column <= static_cast<int>(text.size()); ++column) {
      const TTextPosition here{line, column};
      if (view.HasSelection() && view.Anchor() == here) out += '^';
      if (view.Caret() == here) out += '|';
      if (column < static_cast<int>(text.size())) out += text[static_cast<std::size_t>(column)];
    }
    if (line < store.Count()) out += '\n';
  }
  return out;
}

class LineViewTest : public ::testing::Test {
 protected:
  LineViewTest() {
    view_.resize(300, 200);
    view_.SetWordWrap(false);
    view_.show();
  }
  TLineView view_;
};

TEST_F(LineViewTest, KeysEditAndMoveAsInATextArea) {
  const TKey left{Qt::Key_Left}, right{Qt::Key_Right}, up{Qt::Key_Up}, down{Qt::Key_Down};
  const TKey shiftRight{Qt::Key_Right, Qt::ShiftModifier}, shiftDown{Qt::Key_Down, Qt::ShiftModifier};
  const TKey home{Qt::Key_Home}, end{Qt::Key_End}, ctrlEnd{Qt::Key_End, Qt::ControlModifier};
  const TKey ctrlLeft{Qt::Key_Left, Qt::ControlModifier}, ctrlRight{Qt::Key_Right, Qt::ControlModifier};
  const TKey backspace{Qt::Key_Backspace}, del{Qt::Key_Delete}, enter{Qt::Key_Return};
  const TKey ctrlBackspace{Qt::Key_Backspace, Qt::ControlModifier};
  const TKey selectAll{Qt::Key_A, Qt::ControlModifier}, cut{Qt::Key_X, Qt::ControlModifier};
  const TKey paste{Qt::Key_V, Qt::ControlModifier}, undo{Qt::Key_Z, Qt::ControlModifier};
  const TKey redo{Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier};
  struct Case {
    std::string before;
    std::vector<TKey> keys;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"ab|c\n", {backspace}, "a|c\n"},
      {"ab\n|cd\n", {backspace}, "ab|cd\n"},         // joins with the line above
      {"|ab\n", {backspace}, "|ab\n"},               // nothing before the start
      {"ab|\ncd\n", {del}, "ab|cd\n"},               // joins with the line below
      {"ab|cd\n", {enter}, "ab\n|cd\n"},
      {"|ab\n", {shiftRight, shiftRight, Typed('x')}, "x|\n"},  // typing replaces the selection
      {"abc\nd|e\n", {up}, "a|bc\nde\n"},
      {"abc|\nd\nefg\n", {down, down}, "abc\nd\nefg|\n"},  // the column is kept past a short line
      {"ab c|d\n", {home}, "|ab cd\n"},
      {"ab c|d\n", {end}, "ab cd|\n"},
      {"ab cd|\n", {ctrlLeft}, "ab |cd\n"},
      {"|ab cd\n", {ctrlRight}, "ab| cd\n"},
      {"a|bc\n", {ctrlEnd}, "abc\n|"},               // after the last break
      {"a\n|", {Typed('b')}, "a\nb|\n"},             // typed after the last break: a new line
      {"a\n|", {backspace}, "a|\n"},
      {"a\n|", {right}, "a\n|"},                     // nothing after the end
      {"a^b\ncd|e\n", {del}, "a|e\n"},               // a selection over a break
      {"a|b\ncd\n", {shiftDown, backspace}, "a|d\n"},
      {"a^bc|d\n", {left}, "a|bcd\n"},               // an arrow ends the selection at its side
      {"a^bc|d\n", {right}, "abc|d\n"},
      {"ab\ncd|\n", {selectAll, Typed('z')}, "z|\n"},
      {"ab cd|\n", {ctrlBackspace}, "ab |\n"},
      {"x|\n", {Typed('a'), Typed('b'), Typed('c'), undo}, "x|\n"},  // a run of typing is one step
      {"x|\n", {Typed('a'), Typed('b'), undo, redo}, "xab|\n"},
      {"x|\n", {Typed('a'), enter, Typed('b'), undo, undo}, "xa|\n"},
      {"^ab|c\n", {cut, end, paste}, "cab|\n"},
      {"a^b\nc|d\n", {cut, undo}, "ab\nc|d\n"},
      {"a|b\n", {TKey{Qt::Key_unknown, Qt::NoModifier, QString(QChar(0x20AC))}}, "a\x80|b\n"},  // the euro sign's byte
      {"a|b\n", {TKey{Qt::Key_unknown, Qt::NoModifier, QString(QChar(0x4E2D))}}, "a?|b\n"},     // no byte for it
  };
  for (const Case& c : cases) {
    Load(view_, c.before);
    ASSERT_EQ(Marked(view_), c.before) << "the case's own text";
    for (const TKey& key : c.keys) Press(view_, key);
    EXPECT_EQ(Marked(view_), c.after) << "from " << ::testing::PrintToString(c.before);
    view_.Store().CheckInvariants();
    view_.CheckInvariants();
  }
}

TEST_F(LineViewTest, AReadOnlyViewMovesButDoesNotEdit) {
  Load(view_, "a|b\n");
  view_.SetReadOnly(true);
  for (const TKey& key : {Typed('x'), TKey{Qt::Key_Backspace}, TKey{Qt::Key_Return}, TKey{Qt::Key_Right}}) {
    Press(view_, key);
  }
  view_.ReplaceSelection("y");
  EXPECT_EQ(Marked(view_), "ab|\n");
  EXPECT_FALSE(view_.IsUndoAvailable());
}

// Clicks land on the character cell under the pointer, with and without
// word wrap; the caret goes to the nearer edge of the cell.
TEST_F(LineViewTest, AClickPutsTheCaretUnderThePointer) {
  const int width = view_.fontMetrics().horizontalAdvance(QLatin1Char('M'));
  const int height = view_.fontMetrics().lineSpacing();
  auto click = [&](double column, double row, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    const QPointF at(3 + column * width, 3 + row * height);
    QMouseEvent press(QEvent::MouseButtonPress, at, view_.viewport()->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      modifiers);
    QApplication::sendEvent(view_.viewport(), &press);
  };
  Load(view_, "|abcdef\nghi\n");
  click(2.3, 1.5);
  EXPECT_EQ(view_.Caret(), (TTextPosition{1, 2}));
  click(2.7, 0.5, Qt::ShiftModifier);
  EXPECT_EQ(Marked(view_), "abc|def\ngh^i\n");
  click(40, 9);  // below and right of the text: its end
  EXPECT_EQ(view_.Caret(), (TTextPosition{2, 0}));

  view_.SetWordWrap(true);
  const int columns = (view_.viewport()->width() - 6) / width;
  Load(view_, "|" + std::string(static_cast<std::size_t>(columns) * 2 + 5, 'w') + "\nz\n");
  click(3.2, 2.5);  // the third row of the first line
  EXPECT_EQ(view_.Caret(), (TTextPosition{0, 2 * columns + 3}));
  click(0.2, 3.5);
  EXPECT_EQ(view_.Caret(), (TTextPosition{1, 0}));
  Press(view_, TKey{Qt::Key_Up});  // up goes row by row
  EXPECT_EQ(view_.Caret(), (TTextPosition{0, 2 * columns}));

  view_.SetWordWrap(false);
  Load(view_, "|ab cd_9.e\n");
  const QPointF at(3 + 4.2 * width, 3 + 0.5 * height);
  QMouseEvent twice(QEvent::MouseButtonDblClick, at, view_.viewport()->mapToGlobal(at), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(view_.viewport(), &twice);
  EXPECT_EQ(Marked(view_), "ab ^cd_9|.e\n");  // the word under the pointer
}

// Text from an input method lands as typed text does.
TEST_F(LineViewTest, AnInputMethodCommitsText) {
  Load(view_, "a|b\n");
  QInputMethodEvent compose;
  compose.setCommitString(QString::fromUtf8("\xC3\xA9\xE2\x82\xAC"));  // e acute, euro sign
  QApplication::sendEvent(&view_, &compose);
  EXPECT_EQ(Marked(view_), "a\xE9\x80|b\n");
  EXPECT_TRUE(view_.inputMethodQuery(Qt::ImEnabled).toBool());
  view_.SetReadOnly(true);
  EXPECT_FALSE(view_.inputMethodQuery(Qt::ImEnabled).toBool());
}

// The scroll bar counts lines; paging and the end key keep the caret on
// screen; a new text puts the view back at the start.
TEST_F(LineViewTest, TheViewFollowsTheCaret) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 300), '.') + "\n";
  view_.Store().Assign(std::string(text));
  view_.Reset();
  view_.CheckInvariants();
  const int rows = (view_.viewport()->height() - 3) / view_.fontMetrics().lineSpacing();
  EXPECT_EQ(view_.verticalScrollBar()->maximum(), 5001 - rows);
  Press(view_, TKey{Qt::Key_End, Qt::ControlModifier});
  EXPECT_EQ(view_.Caret(), (TTextPosition{5000, 0}));
  EXPECT_EQ(view_.TopLine(), 5001 - rows);
  Press(view_, TKey{Qt::Key_PageUp});
  EXPECT_EQ(view_.Caret().line, 5000 - rows);
  EXPECT_GE(view_.Caret().line, view_.TopLine());
  EXPECT_LT(view_.Caret().line, view_.TopLine() + rows);
  Press(view_, TKey{Qt::Key_End});
  EXPECT_GT(view_.horizontalScrollBar()->value(), 0);  // a long line's end is scrolled into view
  (void)view_.grab();
  view_.Reset();
  EXPECT_EQ(view_.TopLine(), 0);
  EXPECT_EQ(view_.horizontalScrollBar()->value(), 0);
}

// Random keys and clicks: after each the store and the view are sound, and
// undoing every step gives the first text back, redoing them all the last.
TEST_F(LineViewTest, UndoingEveryRandomEditGivesTheTextBack) {
  std::mt19937 random(8835);
  const std::vector<TKey> keys = {
      {Qt::Key_Left},  {Qt::Key_Right},  {Qt::Key_Up},       {Qt::Key_Down},
      {Qt::Key_Home},  {Qt::Key_End},    {Qt::Key_PageDown}, {Qt::Key_Left, Qt::ShiftModifier},
      {Qt::Key_Down, Qt::ShiftModifier}, {Qt::Key_Right, Qt::ControlModifier | Qt::ShiftModifier},
      {Qt::Key_Backspace}, {Qt::Key_Delete}, {Qt::Key_Return}, {Qt::Key_Delete, Qt::ControlModifier},
      {Qt::Key_X, Qt::ControlModifier}, {Qt::Key_V, Qt::ControlModifier}, {Qt::Key_C, Qt::ControlModifier},
      {Qt::Key_Home, Qt::ControlModifier}, {Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier},
  };
  for (const bool wrap : {false, true}) {
    view_.SetWordWrap(wrap);
    std::string first;
    for (int i = 0; i < 40; ++i) first += std::string(static_cast<std::size_t>(random() % 70), 'a' + i % 26) + "\n";
    view_.Store().Assign(std::string(first));
    view_.Reset();
    QGuiApplication::clipboard()->setText("p\nq");
    int edits = 0;
    for (int step = 0; step < 600; ++step) {
      const std::string before = view_.Store().TextBetween({0, 0}, view_.Store().End());
      const auto pick = random() % 10;
      if (pick < 4) {
        Press(view_, Typed("xy \xe9"[random() % 4]));
      } else {
        Press(view_, keys[random() % keys.size()]);
      }
      if (view_.Store().TextBetween({0, 0}, view_.Store().End()) != before) ++edits;
      view_.Store().CheckInvariants();
      view_.CheckInvariants();
      if (step % 100 == 0) (void)view_.grab();
    }
    ASSERT_LT(edits, 1000) << "more steps than the history keeps";
    const std::string last = view_.Store().TextBetween({0, 0}, view_.Store().End());
    while (view_.IsUndoAvailable()) view_.Undo();
    EXPECT_EQ(view_.Store().TextBetween({0, 0}, view_.Store().End()), first) << "wrap " << wrap;
    while (view_.IsRedoAvailable()) view_.Redo();
    EXPECT_EQ(view_.Store().TextBetween({0, 0}, view_.Store().End()), last) << "wrap " << wrap;
    view_.CheckInvariants();
  }
}

// A store changed behind the view's back can leave either end of the
// selection past its line: the view's check finds each alone.
TEST_F(LineViewTest, TheCheckFindsEitherEndOfTheSelectionOutsideTheText) {
  for (const std::string& marked : {std::string("^abc\ndef|"), std::string("|abc\ndef^")}) {
    SCOPED_TRACE(marked);
    Load(view_, marked);
    EXPECT_NO_THROW(view_.CheckInvariants());
    view_.Store().Put(1, "d");
    EXPECT_THROW(view_.CheckInvariants(), std::logic_error);
  }
}

}  // namespace
}  // namespace korvel
