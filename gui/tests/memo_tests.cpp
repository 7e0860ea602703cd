/*
 * Drives a memo from two sides, the program's calls on its list of lines and the user's keys sent
 * to its inner view, and checks that both agree on the text. Program edits go through
 * `memo_->Lines()`, user edits through `Key`, `UserAppends` or `TypeText`, and results are read
 * back from the list, the widget's text or the files saved. `WidgetUpdates` counts how often the
 * widget is brought up to date, so tests take the count before an edit and compare afterwards.
 * Edits inside a handler or an update bracket must reach the widget as one update when the outer
 * scope ends.
 */
#include "gui/memo.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <QApplication>
#include <QKeyEvent>
#include <QScrollBar>
#include <random>

#include "framework/db_errors.h"
#include "gui/application.h"
#include "gui/dialogs.h"
#include "gui/form.h"
#include "gui/handler_scope.h"
#include "gui/line_view.h"
#include "platform/file.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

using testing::TempDir;

class MemoTest : public ::testing::Test {
 protected:
  // `app_` is a member, so it exists before this body runs and can be handed to the form. The form
  // and the memo are held as plain pointers that the fixture itself never deletes.
  MemoTest() {
    form_ = new TForm(&app_);
    memo_ = new TMemo(form_);
    memo_->SetParent(form_);
  }

  // Copies the lines out through `Count` and `Get`, so a comparison sees what a program using the
  // memo would see, user edits included.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (int i = 0; i < memo_->Lines().Count(); ++i) out.push_back(memo_->Lines().Get(i));
    return out;
  }

  // The user clicks after the last line break and types `text`.
  void UserAppends(const std::string& text) {
    TLineView& view = memo_->View();
    // Passing false drops any selection; otherwise the first typed character would replace it.
    view.MoveCaret(view.Store().End(), false);
    // The cast keeps bytes from 0x80 up from being sign-extended: 0xE9 becomes the character
    // U+00E9, not U+FFE9.
    for (const char c : text) Key(Qt::Key_unknown, Qt::NoModifier, QString(QChar(static_cast<unsigned char>(c))));
  }

  void Key(int key, Qt::KeyboardModifiers modifiers, const QString& text = QString()) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    // `sendEvent` delivers at once and does not take ownership, so the event can live on the stack
    // and the edit is done when this returns.
    QApplication::sendEvent(&memo_->View(), &press);
  }

  TApplication app_;
  TForm* form_;
  TMemo* memo_;
};

TEST_F(MemoTest, FileBytesSplitIntoLines) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  // A break ends a line rather than standing between two: "a" and "a\n" both give one line, "\n\n"
  // gives two empty ones, and an empty file gives none.
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"a\n", {"a"}},
      {"a\r", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\rb\nc\r\nd", {"a", "b", "c", "d"}},
      {"a\n\rb", {"a", "", "b"}},       // LF then CR: two breaks
      {"a\r\r\nb", {"a", "", "b"}},     // CR, then CR LF
      {"\r\n", {""}},
      {"\n\n", {"", ""}},
      {"a\r\n\r\n", {"a", ""}},
      {"ISA*00~\rGS*HC~\nST*835~\n", {"ISA*00~", "GS*HC~", "ST*835~"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    testing::WriteWholeFile(dir.file("in.txt"), c.bytes);
    // The same memo takes every case in turn, so each load must also drop the lines of the case
    // before.
    memo_->Lines().LoadFromFile(dir.file("in.txt"));
    EXPECT_EQ(Lines(), c.lines) << ::testing::PrintToString(c.bytes);
    memo_->Lines().CheckInvariants();
  }
}

TEST_F(MemoTest, SavingEndsEveryLineWithCrLf) {
  TempDir dir;
  // Four lines with mixed breaks: "one", "two", an empty one and "last". The last has no break
  // here but gets one in the file.
  memo_->Lines().SetText("one\ntwo\r\n\nlast");
  memo_->Lines().SaveToFile(dir.file("out.txt"));
  EXPECT_EQ(testing::ReadWholeFile(dir.file("out.txt")), "one\r\ntwo\r\n\r\nlast\r\n");
  memo_->Lines().Clear();
  memo_->Lines().SaveToFile(dir.file("out.txt"));
  // No lines means no bytes, not a lone CR LF.
  EXPECT_EQ(testing::ReadWholeFile(dir.file("out.txt")), "");
}

// A text of several megabytes is written a piece at a time; the file is
// still every line followed by CR LF, and loads back as the same lines.
TEST_F(MemoTest, ALargeTextSavesAndLoadsWhole) {
  std::string text;
  std::string expected;
  for (int i = 0; i < 60'000; ++i) {
    // Every thousandth line carries 30,000 extra bytes: 60 such lines make 1.8 million bytes, and
    // the short ones bring the text to about 2.6 million.
    const std::string line = "CLP*" + std::to_string(i) + (i % 1000 == 0 ? std::string(30'000, 'x') : "*1~");
    text += line + "\n";
    expected += line + "\r\n";
  }
  memo_->Lines().SetText(text);
  TempDir dir;
  memo_->Lines().SaveToFile(dir.file("large.835"));
  const std::string saved = testing::ReadWholeFile(dir.file("large.835"));
  // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not megabytes of text.
  EXPECT_TRUE(saved == expected) << saved.size() << " bytes, " << expected.size() << " expected";
  memo_->Lines().Clear();
  memo_->Lines().LoadFromFile(dir.file("large.835"));
  ASSERT_EQ(memo_->Lines().Count(), 60'000);
  EXPECT_EQ(memo_->Lines().Get(59'999), "CLP*59999*1~");
  // "CLP*" and "5000" are 8 bytes, and 5000 is a multiple of 1000, so 30,000 more follow.
  EXPECT_EQ(memo_->Lines().Get(5000).size(), 30'008u);
  memo_->Lines().CheckInvariants();
}

TEST_F(MemoTest, EveryByteButNulCrLfComesBackThroughTheWidget) {
  std::string line;
  // Starts at 1 to leave out NUL; CR and LF are skipped because they would split the line. That
  // leaves 255 - 2 = 253 bytes.
  for (int b = 1; b < 256; ++b) {
    if (b != '\r' && b != '\n') line.push_back(static_cast<char>(b));
  }
  ASSERT_EQ(line.size(), 253u);
  memo_->Lines().Add(line);
  memo_->Lines().Add("second");
  // The user edits the widget: the lines are read back from its text.
  UserAppends("typed");
  EXPECT_EQ(Lines(), (std::vector<std::string>{line, "second", "typed"}));

  TempDir dir;
  memo_->Lines().SaveToFile(dir.file("bytes.txt"));
  EXPECT_EQ(testing::ReadWholeFile(dir.file("bytes.txt")), line + "\r\nsecond\r\ntyped\r\n");
  memo_->Lines().LoadFromFile(dir.file("bytes.txt"));
  UserAppends("");  // nothing typed, but the widget is read again
  memo_->Lines().Put(2, "typed");
  EXPECT_EQ(memo_->Lines().Get(0), line);
}

TEST_F(MemoTest, WhatTheUserTypesBecomesLines) {
  // `TypeText` stands for the whole content, not an addition: the next call leaves only its own
  // line, and an empty text leaves no lines at all.
  memo_->TypeText("first\nsecond\n\nfourth\n");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"first", "second", "", "fourth"}));
  memo_->TypeText("caf\xC3\xA9");  // a UTF-8 'e acute' typed as two Windows-1252 characters
  EXPECT_EQ(Lines(), (std::vector<std::string>{"caf\xC3\xA9"}));
  memo_->TypeText("");
  EXPECT_EQ(memo_->Lines().Count(), 0);
}

TEST_F(MemoTest, AHandlersEditsReachTheWidgetOnce) {
  memo_->Lines().SetText("a\nb\nc\n");
  // Taken after `SetText`, so that only the handler's updates are counted.
  const int before = memo_->WidgetUpdates();
  RunHandler([&] {
    for (int round = 0; round < 50; ++round) {
      // The list grows by one line a round, from 3 to 52 lines rewritten: 1375 replacements and 50
      // additions in all, which must end up as a single update.
      for (int i = 0; i < memo_->Lines().Count(); ++i) memo_->Lines().Put(i, "x" + std::to_string(round));
      memo_->Lines().Add("y");
    }
    // The widget has not been told yet, but the lines read as edited.
    EXPECT_EQ(memo_->WidgetUpdates(), before);
    EXPECT_EQ(memo_->Lines().Get(0), "x49");
  });
  EXPECT_EQ(memo_->WidgetUpdates(), before + 1);
  EXPECT_EQ(memo_->WidgetText().substr(0, 4), "x49\n");
  memo_->Lines().CheckInvariants();
  CheckHandlerScopeInvariants();
}

// The edits are on screen by the time the error box shows.
class TLookingAnswerer : public TScriptedDialogs {
 public:
  explicit TLookingAnswerer(TMemo& memo) : memo_(memo) {}
  // Takes its snapshot while the box is being shown. Looking only after `RunHandler` returns could
  // not tell an update made before the box from one made after it.
  void MessageBoxShown(const TShownMessage& message) override {
    TScriptedDialogs::MessageBoxShown(message);
    widgetText_ = memo_.WidgetText();
    widgetUpdates_ = memo_.WidgetUpdates();
  }
  std::string widgetText_;
  int widgetUpdates_ = 0;

 private:
  TMemo& memo_;
};

TEST_F(MemoTest, EditsOfAHandlerThatFailsReachTheWidgetBeforeTheErrorShows) {
  TLookingAnswerer answerer(*memo_);
  const int before = memo_->WidgetUpdates();
  RunHandler([&] {
    memo_->Lines().Add("kept");
    // `RunHandler` catches this and reports it in one message box, so the test goes on after the
    // call.
    throw std::runtime_error("failed after an edit");
  });
  EXPECT_EQ(memo_->WidgetText(), "kept\n");
  ASSERT_EQ(answerer.Messages().size(), 1u);
  EXPECT_EQ(answerer.widgetText_, "kept\n");
  EXPECT_EQ(answerer.widgetUpdates_, before + 1);
  RunHandler([&] {
    memo_->Lines().Add("also kept");
    // `EAbort` ends a handler silently: the message count stays at 1, yet the edit made before it
    // still reaches the widget.
    throw EAbort();
  });
  EXPECT_EQ(memo_->WidgetText(), "kept\nalso kept\n");
  EXPECT_EQ(answerer.Messages().size(), 1u);
}

TEST_F(MemoTest, UpdateBracketsBatchOutsideHandlers) {
  const int before = memo_->WidgetUpdates();
  memo_->Lines().BeginUpdate();
  for (int i = 0; i < 100; ++i) memo_->Lines().Add(std::to_string(i));
  EXPECT_EQ(memo_->WidgetUpdates(), before);
  memo_->Lines().EndUpdate();
  EXPECT_EQ(memo_->WidgetUpdates(), before + 1);
  memo_->Lines().CheckInvariants();
}

TEST_F(MemoTest, ALineWithBreaksBecomesSeveralLines) {
  memo_->Lines().SetText("a\nz\n");
  memo_->Lines().Insert(1, "b\r\nc");
  memo_->Lines().Put(0, "A\nA2");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"A", "A2", "b", "c", "z"}));
  // With five lines the last index is 4. `Put` at the count is an error, not a way to append.
  EXPECT_THROW(memo_->Lines().Put(5, "x"), EStringListError);
  EXPECT_THROW(memo_->Lines().Delete(-1), EStringListError);
  memo_->Lines().CheckInvariants();
}

TEST_F(MemoTest, LoadingAMissingFileRaisesAndKeepsTheLines) {
  TempDir dir;
  memo_->Lines().SetText("stays\n");
  // A plain try block instead of EXPECT_THROW, because the message has to be checked as well as
  // the type.
  try {
    memo_->Lines().LoadFromFile(dir.file("missing.835"));
    FAIL() << "no error";
  } catch (const EFOpenError& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot open file \"" + dir.file("missing.835") + "\""), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(Lines(), std::vector<std::string>{"stays"});
}

TEST_F(MemoTest, SaveReplacesAFileWholeAndKeepsItsPermissions) {
  TempDir dir;
  const std::string path = dir.file("out.835");
  // Much longer than the 5 bytes saved over it, so any leftover tail of the old file would show.
  testing::WriteWholeFile(path, std::string(10000, 'o'));
  // Under the common umask of 022 a new file gets 0644, so 0640 survives only if the save carries
  // the mode over.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  memo_->Lines().SetText("new\n");
  memo_->Lines().SaveToFile(path);
  EXPECT_EQ(testing::ReadWholeFile(path), "new\r\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // `st_mode` also holds the file type; the mask leaves the permission bits.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  std::vector<platform::FindData> entries;
  ASSERT_TRUE(platform::FindFiles(dir.path() + "/*", &entries));
  ASSERT_EQ(entries.size(), 1u);  // no temporary left behind
  EXPECT_EQ(entries[0].name, "out.835");
}

TEST_F(MemoTest, AFailedSaveLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  memo_->Lines().SetText("new\n");
  struct Case {
    const char* what;
    std::function<std::string()> prepare;  // the path to save to
  };
  const std::vector<Case> cases = {
      {"read-only file",
       [&] {
         const std::string path = dir.file("ro.835");
         testing::WriteWholeFile(path, "old");
         // A rename needs write permission on the folder, not on the file it replaces, so mode
         // 0444 would not by itself stop a replacement.
         EXPECT_EQ(::chmod(path.c_str(), 0444), 0);
         return path;
       }},
      {"a directory of that name",
       [&] {
         const std::string path = dir.file("sub");
         EXPECT_TRUE(platform::CreateDirectory(path));
         return path;
       }},
      {"missing folder", [&] { return dir.file("nowhere/out.835"); }},
  };
  for (const Case& c : cases) {
    const std::string path = c.prepare();
    // Listed anew for each case, after `prepare`, since the entries of earlier cases are still in
    // the folder.
    std::vector<platform::FindData> before;
    ASSERT_TRUE(platform::FindFiles(dir.path() + "/*", &before));
    // Only the read-only file has old content to compare; the directory and the missing path give
    // an empty string, which skips the check below.
    const std::string old = platform::GetFileAttributes(path) & platform::kAttributeDirectory
                                ? std::string()
                                : (platform::GetFileAttributes(path) == platform::kInvalidAttributes
                                       ? std::string()
                                       : testing::ReadWholeFile(path));
    EXPECT_THROW(memo_->Lines().SaveToFile(path), EStreamError) << c.what;
    std::vector<platform::FindData> after;
    ASSERT_TRUE(platform::FindFiles(dir.path() + "/*", &after));
    EXPECT_EQ(after.size(), before.size()) << c.what;
    if (!old.empty()) {
      EXPECT_EQ(testing::ReadWholeFile(path), old) << c.what;
    }
  }
  ASSERT_EQ(::chmod(dir.file("ro.835").c_str(), 0644), 0);
}

// A write that fails partway (the file-size limit stands in for a full
// disk): the old file stays whole and no temporary is left. In a child
// process, so the limit holds for it alone.
TEST_F(MemoTest, ASaveCutShortLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir.file("claims.835");
  // 3000 bytes fit under the 4096-byte limit set below, while the new text needs 38,890 bytes on
  // disk, so the write must fail partway.
  const std::string old(3000, 'o');
  testing::WriteWholeFile(path, old);
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "CLP*" + std::to_string(i) + "*1*100*50~\n";
  memo_->Lines().SetText(text);
  // Forked after `SetText`, so the child has its own copy of the lines to save.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The default action of SIGXFSZ kills the process. Ignored, it lets the write fail with an
    // error that the save can turn into an exception.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(100);
    // The exit code tells the parent what happened: 0 for the expected `EWriteError`, 1 for a save
    // that went through, 2 for another exception. `_exit` skips destructors and the test runner's
    // own exit work, which belong to the parent.
    try {
      memo_->Lines().SaveToFile(path);
    } catch (const EWriteError&) {
      ::_exit(0);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code means something only if the child exited by itself and was not killed by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testing::ReadWholeFile(path), old);
  std::vector<platform::FindData> entries;
  ASSERT_TRUE(platform::FindFiles(dir.path() + "/*", &entries));
  ASSERT_EQ(entries.size(), 1u);
}

// Handlers that only replace lines (as "Fix" does) bring the widget up to
// date line by line; it must then show exactly what a whole new text would:
// the lines, no undo history, the caret and the view at the start. Also
// after the user's own edits, a typed line separator among them.
TEST_F(MemoTest, ReplacedLinesReachTheWidgetAsANewTextWould) {
  // A fixed seed makes every run, and so every failure, repeat exactly.
  std::mt19937 random(4711);
  auto randomLine = [&] {
    std::string line;
    const int length = static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) {
      char c;
      // Draws again on NUL, CR and LF, so that one random line stays one line.
      do {
        c = static_cast<char>(random() % 256);
      } while (c == '\0' || c == '\r' || c == '\n');
      line.push_back(c);
    }
    return line;
  };
  std::vector<std::string> model;
  std::string text;
  for (int i = 0; i < 400; ++i) {
    model.push_back(randomLine());
    text += model.back() + "\r\n";
  }
  memo_->Lines().SetText(text);
  TLineView& view = memo_->View();
  auto expectShown = [&](const char* when) {
    SCOPED_TRACE(when);
    std::string joined;
    // Lines go in with CR LF, but the widget's text has LF after each, the last included.
    for (const std::string& line : model) joined += line + "\n";
    EXPECT_EQ(memo_->WidgetText(), joined);
    EXPECT_EQ(Lines(), model);
    EXPECT_FALSE(view.IsUndoAvailable());
    EXPECT_EQ(view.Caret(), (TTextPosition{0, 0}));
    EXPECT_FALSE(view.HasSelection());
    EXPECT_EQ(view.verticalScrollBar()->value(), 0);
    EXPECT_EQ(view.horizontalScrollBar()->value(), 0);
    memo_->Lines().CheckInvariants();
  };
  for (int round = 0; round < 40; ++round) {
    // Scrolls down and selects from the start first; otherwise the checks for a view at the start
    // without a selection could pass with nothing done.
    view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
    view.MoveCaret({static_cast<int>(random() % model.size()), 2}, true);
    const int before = memo_->WidgetUpdates();
    RunHandler([&] {
      const int count = static_cast<int>(1 + random() % 30);
      for (int i = 0; i < count; ++i) {
        // The first and the last line now and then; some lines twice.
        const int pick = static_cast<int>(random() % 8);
        const int at = pick == 0 ? 0 : pick == 1 ? static_cast<int>(model.size()) - 1
                                                 : static_cast<int>(random() % model.size());
        const std::string line = randomLine();
        memo_->Lines().Put(at, line);
        model[static_cast<std::size_t>(at)] = line;
      }
    });
    EXPECT_EQ(memo_->WidgetUpdates(), before + 1);
    expectShown("after replacing lines");
    // True for rounds 5, 15, 25 and 35. The next round's `expectShown` then requires the undo
    // history gone and a break after "tail".
    if (round % 10 == 5) {
      // The user types a new line before line 3 (Shift+Enter, a line
      // separator) and adds a last line without a break: the lines follow,
      // and the next replacements still land on the right lines.
      view.MoveCaret({3, 0}, false);
      Key(Qt::Key_A, Qt::NoModifier, "a");
      Key(Qt::Key_B, Qt::NoModifier, "b");
      Key(Qt::Key_Return, Qt::ShiftModifier);
      model.insert(model.begin() + 3, "ab");
      EXPECT_TRUE(view.IsUndoAvailable());
      UserAppends("tail");
      model.push_back("tail");
      EXPECT_EQ(Lines(), model);
    }
  }
}

// Random edits from both sides (the program's calls, inside and outside
// handlers and update brackets, and the user's typing) against a plain
// vector of lines.
TEST_F(MemoTest, RandomEditsMatchAVectorOfLines) {
  std::mt19937 random(20261213);
  std::vector<std::string> model;
  auto randomLine = [&] {
    std::string line;
    const int length = static_cast<int>(random() % 6);
    for (int i = 0; i < length; ++i) {
      char c;
      do {
        c = static_cast<char>(random() % 256);
      } while (c == '\0' || c == '\r' || c == '\n');
      line.push_back(c);
    }
    return line;
  };
  // Makes one random edit on the memo and the same one on `model`.
  auto step = [&] {
    const int n = static_cast<int>(model.size());
    switch (random() % 8) {
      case 0:
      case 1: {
        // The range includes n, so an insertion can also land after the last line.
        const int at = static_cast<int>(random() % static_cast<unsigned>(n + 1));
        const std::string line = randomLine();
        memo_->Lines().Insert(at, line);
        model.insert(model.begin() + at, line);
        break;
      }
      case 2:
      case 3:
        // An empty list has no line to pick, and the remainder by zero would be undefined.
        if (n > 0) {
          const int at = static_cast<int>(random() % static_cast<unsigned>(n));
          const std::string line = randomLine();
          memo_->Lines().Put(at, line);
          model[static_cast<std::size_t>(at)] = line;
        }
        break;
      case 4:
        if (n > 0) {
          const int at = static_cast<int>(random() % static_cast<unsigned>(n));
          memo_->Lines().Delete(at);
          model.erase(model.begin() + at);
        }
        break;
      case 5: {
        const std::string line = randomLine();
        memo_->Lines().Add(line);
        model.push_back(line);
        break;
      }
      case 6:
        // Clears in only one of ten such draws, so that the list has time to grow.
        if (random() % 10 == 0) {
          memo_->Lines().Clear();
          model.clear();
        }
        break;
      case 7:
        // With a handler or bracket open the widget may lag behind the lines, so typing is left to
        // the single steps outside both.
        if (HandlerDepth() == 0 && memo_->Lines().UpdateCount() == 0) {
          // The user types a new last line.
          std::string text;
          for (const auto& line : model) text += line + "\n";
          const std::string line = randomLine();
          memo_->TypeText(text + line);
          // `text` ends with a break or is empty, so an empty `line` adds nothing to it and the
          // model stays as it is.
          if (!line.empty()) model.push_back(line);
        }
        break;
    }
  };
  for (int round = 0; round < 300; ++round) {
    const int kind = static_cast<int>(random() % 3);
    if (kind == 0) {
      step();
    } else if (kind == 1) {
      RunHandler([&] {
        for (int i = 0; i < 5; ++i) step();
      });
    } else {
      memo_->Lines().BeginUpdate();
      for (int i = 0; i < 5; ++i) step();
      memo_->Lines().EndUpdate();
    }
    // Stops at the first mismatch, since later rounds build on the same lines.
    ASSERT_EQ(Lines(), model) << "round " << round;
    memo_->Lines().CheckInvariants();
    CheckHandlerScopeInvariants();
  }
}

}  // namespace
}  // namespace korvel
