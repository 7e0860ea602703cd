#include "gui/dialogs.h"

#include <gtest/gtest.h>

#include "gui/application.h"

namespace korvel {
namespace {

TEST(DialogSeam, FileDialogsTakeTheQueuedAnswersInOrder) {
  TApplication app;
  TScriptedDialogs dialogs;
  TOpenTextFileDialog open(&app);
  TSaveDialog save(&app);
  // Three answers for four dialogs: the last Execute finds the queue empty.
  dialogs.AnswerPath("/data/in.835");
  dialogs.AnswerCancel();
  dialogs.AnswerPath("/data/out.835");

  EXPECT_TRUE(open.Execute());
  EXPECT_EQ(open.FileName(), "/data/in.835");
  EXPECT_FALSE(open.Execute());
  EXPECT_EQ(open.FileName(), "/data/in.835");  // a cancel keeps the old name
  EXPECT_TRUE(save.Execute());
  EXPECT_EQ(save.FileName(), "/data/out.835");
  EXPECT_FALSE(save.Execute());  // nothing queued: cancelled and counted
  EXPECT_EQ(dialogs.UnexpectedDialogs(), 1);

  // The dialog that found no answer is recorded as a request too, hence 4 and not 3.
  ASSERT_EQ(dialogs.Requests().size(), 4u);
  EXPECT_EQ(dialogs.Requests()[0].kind, TFileDialogKind::fdOpen);
  // The second dialog started from the name the first one had returned.
  EXPECT_EQ(dialogs.Requests()[1].fileName, "/data/in.835");
  EXPECT_EQ(dialogs.Requests()[2].kind, TFileDialogKind::fdSave);
}

TEST(DialogSeam, MessageBoxesAreRecordedWithTheirKind) {
  TApplication app;
  TScriptedDialogs dialogs;
  ShowMessage("Permission to registry denied (002)");
  ShowErrorMessage("broken");
  ShowMessage("caf\xE9");
  ASSERT_EQ(dialogs.Messages().size(), 3u);
  EXPECT_EQ(dialogs.Messages()[0].kind, TMessageBoxKind::mbInformation);
  EXPECT_EQ(dialogs.Messages()[0].text, "Permission to registry denied (002)");
  EXPECT_EQ(dialogs.Messages()[1].kind, TMessageBoxKind::mbError);
  // The record keeps the program's own byte 0xE9, not a converted form of it.
  EXPECT_EQ(dialogs.Messages()[2].text, "caf\xE9");
}

TEST(DialogSeam, AnInnerAnswererGivesWayToTheOuterOne) {
  TApplication app;
  TScriptedDialogs outer;
  {
    TScriptedDialogs inner;
    ShowMessage("inner");
    EXPECT_EQ(inner.Messages().size(), 1u);
  }
  ShowMessage("outer");
  ASSERT_EQ(outer.Messages().size(), 1u);
  EXPECT_EQ(outer.Messages()[0].text, "outer");
}

}  // namespace
}  // namespace korvel
