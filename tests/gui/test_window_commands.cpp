// The window's commands: Folder, Fill up to its questions, PrintToFile around the composer,
// Abort and Esc, Close, the default error report and holding commands off while work runs.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "GuiTestUtil.h"
#include "VNTestUtil.h"

namespace varnix::test {
namespace {

namespace fs = std::filesystem;
using TCall = TVNScriptedDialogs::TCall;

// The tests click the buttons of a probe form or send it keys, then compare the dialogs it opened,
// its status texts, progress bar, busy state and Log, which lists steps such as clear, fill, print
// and abort. Dialog answers are queued before the click, because the whole command runs inside it.
// DuringWork is a hook that lets a test look at or disturb the window in the middle of a command.
// The busy state lies outside the form, so the fixture clears it after each test.
const char kQuestion[] =
    "Add supported image types only?\n\r\n\rIf Yes then only known and supported file formats "
    "will be loaded, if No then all files will be loaded.  If Cancel then abort.";

// The temporary stream is closed at the end of the statement, so the one-byte file is complete
// when the function returns. The parent folder must exist already, as a failed open is not
// reported here.
void Touch(const fs::path& p) { std::ofstream(p) << "x"; }

class WindowCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ASSERT_FALSE(tmp.path().empty());
    form = std::make_unique<TProbeForm>(&dialogs);
    form->show();
  }
  // The form is destroyed while the dialogs it points to are still alive, and only then is the
  // shared busy state cleared.
  void TearDown() override {
    form.reset();
    SetBusy(false);
  }
  std::string Status() const { return form->LabelStatus1->text().toStdString(); }
  std::string Images() const { return form->LabelImages1->text().toStdString(); }

  TempDir tmp;
  TVNScriptedDialogs dialogs;
  std::unique_ptr<TProbeForm> form;
};

TEST_F(WindowCommands, StartsWithTheBundledSamplesFolder) {
  const fs::path samples = fs::path(VARNIX_SOURCE_DIR) / "samples";
  if (!fs::is_directory(samples)) GTEST_SKIP() << "no samples folder in the source tree";
  // Both sides are made canonical, so dot segments or symbolic links in either spelling do not
  // cause a mismatch.
  EXPECT_EQ(fs::weakly_canonical(form->CurrentFolder()), fs::weakly_canonical(samples));
  EXPECT_FALSE(form->AbortRequested());
  EXPECT_EQ(form->ThumbnailCount(), 0);
}

TEST_F(WindowCommands, FillWithMissingFolderWarnsAndChangesNothing) {
  const std::string file = tmp.file("plain.jpg");
  Touch(file);
  // Three kinds of bad folder: a path that does not exist, a regular file, and an empty string,
  // for which the message simply has nothing between its two spaces.
  for (const std::string& folder : {tmp.file("absent"), file, std::string()}) {
    SCOPED_TRACE(folder);
    dialogs.ClearCalls();
    form->Log.clear();
    form->SetCurrentFolder(folder);
    form->Fill1->click();
    ASSERT_EQ(dialogs.Calls().size(), 1u);
    const TCall& c = dialogs.Calls()[0];
    EXPECT_EQ(c.Kind, TVNScriptedDialogs::kMessage);
    EXPECT_EQ(c.Text, "The folder " + folder + " does not exist.");
    EXPECT_EQ(c.Title, "Warning");
    EXPECT_EQ(c.Icon, vnmiWarning);
    EXPECT_EQ(c.Buttons, vnmbOK);
    EXPECT_TRUE(form->Log.empty());  // the lists are not even cleared
    EXPECT_EQ(form->windowTitle(), QStringLiteral("VarnixMIO PrintImagesToFile With ProcessMessages"));
  }
}

TEST_F(WindowCommands, FillAsksTheQuestionAndSetsTheCaptionPerAnswer) {
  const std::string folder = tmp.path().string();
  // The list is cleared before the question is asked, so Cancel still logs "clear" and leaves the
  // list empty with the short caption. The digit after "fill:" tells whether only supported types
  // were asked for.
  struct TCase {
    TVNMsgResult Answer;
    std::string Caption;
    std::vector<std::string> Log;
  } cases[] = {
      {vnmrYes, "VarnixMIO PrintImagesToFile- All Supported Images In " + folder, {"clear", "fill:1"}},
      {vnmrNo, "VarnixMIO PrintImagesToFile- All Supported Files In " + folder, {"clear", "fill:0"}},
      {vnmrCancel, "VarnixMIO PrintImagesToFile", {"clear"}},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Caption);
    dialogs.ClearCalls();
    form->Log.clear();
    form->SetCurrentFolder(folder);
    dialogs.AnswerMessage(t.Answer);
    form->Fill1->click();
    ASSERT_EQ(dialogs.Calls().size(), 1u);
    const TCall& c = dialogs.Calls()[0];
    // The whole text is compared, including the unusual order of its line break characters.
    EXPECT_EQ(c.Text, kQuestion);
    EXPECT_EQ(c.Title, "Add Supported Images Only");
    EXPECT_EQ(c.Icon, vnmiQuestion);
    EXPECT_EQ(c.Buttons, vnmbYesNoCancel);
    EXPECT_FALSE(c.Unexpected);
    EXPECT_EQ(form->windowTitle().toStdString(), t.Caption);
    EXPECT_EQ(form->Log, t.Log);
  }
}

TEST_F(WindowCommands, FolderCountsEveryNonFolderEntryThenFills) {
  const fs::path d = tmp.path() / "pick";
  fs::create_directory(d);
  Touch(d / "a.jpg");
  Touch(d / "notes.txt");
  Touch(d / "noextension");
  Touch(d / ".hidden.png");
  fs::create_directory(d / "sub");
  Touch(d / "sub" / "inner.jpg");  // not counted: only the folder itself is enumerated
  // A link is judged by its target: link.jpg counts as a file and linkdir does not count because
  // it leads to a folder. The dangling link leads to no folder, so it counts.
  fs::create_symlink(d / "a.jpg", d / "link.jpg");
  fs::create_symlink(d / "sub", d / "linkdir");
  fs::create_symlink(d / "gone", d / "dangling");
  // Opening a pipe for reading normally blocks until a writer appears, so a count that opened its
  // entries could hang here.
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);  // counted, never opened

  form->SetCurrentFolder(tmp.path().string());
  // Two answers are queued because one click on Folder opens the chooser and then goes straight on
  // to the fill question.
  dialogs.AnswerFolder(d.string());
  dialogs.AnswerMessage(vnmrCancel);
  form->Folder1->click();

  ASSERT_EQ(dialogs.Calls().size(), 2u);
  const TCall& chooser = dialogs.Calls()[0];
  EXPECT_EQ(chooser.Kind, TVNScriptedDialogs::kFolder);
  EXPECT_EQ(chooser.Text, "Select Folder");
  EXPECT_EQ(chooser.Title, "Desktop");
  EXPECT_EQ(chooser.Value, tmp.path().string() + "/");  // trailing separator added first
  EXPECT_EQ(dialogs.Calls()[1].Text, kQuestion);
  // The seven are a.jpg, notes.txt, noextension, .hidden.png, link.jpg, dangling and pipe.
  EXPECT_EQ(Images(), "Images: 7");
  EXPECT_EQ(form->CurrentFolder(), d.string());
  EXPECT_EQ(form->windowTitle(), QStringLiteral("VarnixMIO PrintImagesToFile"));
  EXPECT_FALSE(IsBusy());
}

TEST_F(WindowCommands, FolderWithNoFilesShowsZero) {
  dialogs.AnswerFolder(tmp.path().string());
  dialogs.AnswerMessage(vnmrNo);
  form->Folder1->click();
  EXPECT_EQ(Images(), "Images: 0");
  // The fill runs even for an empty folder. The 0 here stands for the answer No, not for the
  // number of files.
  EXPECT_EQ(form->Log, (std::vector<std::string>{"clear", "fill:0"}));
}

TEST_F(WindowCommands, CancelledChooserOnlyAddsTheSeparator) {
  form->SetCurrentFolder(tmp.path().string());
  dialogs.CancelFolder();
  form->Folder1->click();
  EXPECT_EQ(dialogs.Calls().size(), 1u);
  EXPECT_EQ(form->CurrentFolder(), tmp.path().string() + "/");
  // The label keeps its starting text without a number, which differs from the "Images: 0" of a
  // folder that was counted and found empty.
  EXPECT_EQ(Images(), "Images:");
  EXPECT_TRUE(form->Log.empty());
}

TEST_F(WindowCommands, EmptyFolderStartsTheChooserOnTheDesktop) {
  TEnvVar home("HOME", tmp.path().string());
  // The configuration folder is redirected too, so a user-dirs.dirs file of the account running
  // the test cannot move the desktop elsewhere.
  TEnvVar config("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
  form->SetCurrentFolder("");
  dialogs.CancelFolder();
  form->Folder1->click();
  ASSERT_EQ(dialogs.Calls().size(), 1u);
  EXPECT_EQ(dialogs.Calls()[0].Value, tmp.path().string() + "/Desktop/");
  EXPECT_EQ(form->CurrentFolder(), tmp.path().string() + "/Desktop/");
}

TEST_F(WindowCommands, MissingDesktopGoesToTheDefaultErrorReport) {
  // With HOME unset there is no desktop path to start from. The error is the only dialog call, so
  // the chooser is never reached.
  TEnvVar home("HOME", std::nullopt);
  form->SetCurrentFolder("");
  form->Folder1->click();
  ASSERT_EQ(dialogs.Calls().size(), 1u);
  EXPECT_EQ(dialogs.Calls()[0].Kind, TVNScriptedDialogs::kException);
  EXPECT_EQ(dialogs.Calls()[0].Text, "Could not find Desktop folder location.");
  EXPECT_EQ(Images(), "Images:");
}

TEST_F(WindowCommands, AbortAndEscapeStopWhateverHasFocus) {
  enum TVia { kAbortButton, kEscOnForm, kEscWithButtonFocused, kShiftEsc };
  for (TVia via : {kAbortButton, kEscOnForm, kEscWithButtonFocused, kShiftEsc}) {
    SCOPED_TRACE(int(via));
    // Each way of stopping gets a new form, since the stop request stays set on the old one. The
    // new form is built before the assignment destroys the previous one.
    form = std::make_unique<TProbeForm>(&dialogs);
    form->show();
    // The bar and the busy state start at values that a stop has to change, otherwise the checks
    // below would pass without any reset.
    form->ProgressBar1->SetPosition(55);
    SetBusy(true);
    switch (via) {
      case kAbortButton: form->Abort1->click(); break;
      case kEscOnForm: QTest::keyClick(form.get(), Qt::Key_Escape); break;
      case kEscWithButtonFocused:
        // With the focus on a button the key goes to that button first, so this case fails if the
        // window handles Esc only when it has the focus itself.
        form->Fill1->setFocus();
        QTest::keyClick(form->Fill1, Qt::Key_Escape);
        break;
      case kShiftEsc: QTest::keyClick(form.get(), Qt::Key_Escape, Qt::ShiftModifier); break;
    }
    EXPECT_TRUE(form->AbortRequested());
    EXPECT_EQ(Status(), "Operation cancelled...");
    EXPECT_EQ(form->ProgressBar1->Position(), 0);
    EXPECT_FALSE(IsBusy());
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(dialogs.Calls().empty());
  }
}

TEST_F(WindowCommands, OtherKeysAreIgnored) {
  form->ProgressBar1->SetPosition(30);
  QTest::keyClick(form.get(), Qt::Key_A);
  QTest::keyClick(form.get(), Qt::Key_Return);
  // This call reaches the handler directly with the code for Return, without Qt's key delivery.
  // The progress test passes 27, the code for Esc, the same way and gets a stop.
  form->FormKeyDown(13, Qt::NoModifier);
  EXPECT_FALSE(form->AbortRequested());
  EXPECT_EQ(Status(), "Status:");
  EXPECT_EQ(form->ProgressBar1->Position(), 30);
}

TEST_F(WindowCommands, PrintToFileAsksForANameAndComposes) {
  form->ImageCount = 9;
  form->Abort1->click();  // an earlier stop request is cleared before composing
  std::string statusDuring;
  // The status is captured in the middle of the work, because the completion text has replaced it
  // by the time the click returns.
  form->DuringWork = [&] { statusDuring = Status(); };
  dialogs.AnswerSave(tmp.file("Sheet.png"));
  form->PrintToFile1->click();

  ASSERT_EQ(dialogs.Calls().size(), 1u);
  const TCall& c = dialogs.Calls()[0];
  EXPECT_EQ(c.Kind, TVNScriptedDialogs::kSave);
  EXPECT_EQ(c.Value, "ContactSheet.jpg");
  EXPECT_TRUE(c.Save.OverwritePrompt);
  EXPECT_FALSE(c.Save.Filter.empty());
  EXPECT_EQ(statusDuring, "Printing Contact Sheets...");
  EXPECT_EQ(Status(), "Operation complete...");
  EXPECT_FALSE(form->AbortRequested());
  EXPECT_EQ(form->ThumbnailFilename(), tmp.file("Sheet.png"));
  EXPECT_EQ(form->ThumbnailCount(), 9);
  EXPECT_EQ(form->ProgressBar1->Max(), 9);
  EXPECT_EQ(form->Log, (std::vector<std::string>{"print"}));
}

TEST_F(WindowCommands, PrintSelectedCountsTheSelection) {
  // Nine images with none selected tell the two sources apart: with PrintSelected1 checked the
  // count has to be 0, not 9.
  form->ImageCount = 9;
  form->SelectedCount = 0;
  form->PrintSelected1->setChecked(true);
  dialogs.AnswerSave(tmp.file("Sheet.jpg"));
  form->PrintToFile1->click();
  EXPECT_EQ(form->ThumbnailCount(), 0);
  EXPECT_EQ(form->ProgressBar1->Max(), 0);
  // Percentages arriving later stay inside the range.
  form->VarnixMView1Progress(40);
  EXPECT_EQ(form->ProgressBar1->Position(), 0);
}

TEST_F(WindowCommands, PrintToFileStopsWhenTheDialogGivesNoName) {
  // Cancelling and accepting an empty name are different answers from the dialog, but both must
  // leave the status, log and file name untouched.
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel);
    dialogs.ClearCalls();
    if (cancel)
      dialogs.CancelSave();
    else
      dialogs.AnswerSave("");
    form->PrintToFile1->click();
    EXPECT_EQ(dialogs.Calls().size(), 1u);
    EXPECT_EQ(Status(), "Status:");
    EXPECT_TRUE(form->Log.empty());
    EXPECT_EQ(form->ThumbnailFilename(), "");
  }
}

TEST_F(WindowCommands, FailedCompositionIsReportedInTheStatus) {
  form->ThrowInPrint = true;
  dialogs.AnswerSave(tmp.file("Sheet.jpg"));
  form->PrintToFile1->click();
  ASSERT_EQ(dialogs.Calls().size(), 2u);
  // The first call is the save dialog, and the second is the error report for the exception raised
  // while composing.
  EXPECT_EQ(dialogs.Calls()[1].Kind, TVNScriptedDialogs::kException);
  EXPECT_EQ(dialogs.Calls()[1].Text, "Unable to save to /nowhere/ContactSheet.jpg");
  EXPECT_EQ(Status(), "Operation failed: Unable to save to /nowhere/ContactSheet.jpg");
  // The running state and the disabled buttons have to be undone when the work ends in an
  // exception too, or the window would accept no further command.
  EXPECT_FALSE(form->WorkRunning());
  EXPECT_TRUE(form->PrintToFile1->isEnabled());
}

TEST_F(WindowCommands, ProgressPassesTheAbortFlagAndFinishResets) {
  SetBusy(true);
  form->VarnixMView1Progress(25);
  EXPECT_EQ(form->ProgressBar1->Position(), 25);
  // Esc sets the stop request, so the next progress report logs "abort:1" where the first logged
  // "abort:0". The 130 in that report is held to the bar's maximum of 100.
  form->FormKeyDown(27, Qt::NoModifier);
  form->VarnixMView1Progress(130);
  EXPECT_EQ(form->ProgressBar1->Position(), 100);
  EXPECT_EQ(form->Log, (std::vector<std::string>{"abort:0", "abort:1"}));
  // The Esc above already cleared the busy state, so it is set again to show that finishing clears
  // it as well. The same is done before the last call.
  SetBusy(true);
  form->VarnixMView1FinishWork();
  EXPECT_EQ(form->ProgressBar1->Position(), 0);
  EXPECT_FALSE(IsBusy());
  SetBusy(true);
  form->VarnixMView1AllDisplayed();
  EXPECT_FALSE(IsBusy());
}

TEST_F(WindowCommands, CommandsWaitWhileWorkRunsAndCloseComesAfter) {
  form->SetCurrentFolder(tmp.path().string());
  bool checked = false;
  // The hook runs nested inside the Fill click, so the expectations in it see the window while a
  // command is still on the stack.
  form->DuringWork = [&] {
    checked = true;
    EXPECT_TRUE(form->WorkRunning());
    for (QPushButton* b : {form->Folder1, form->Fill1, form->PrintToFile1, form->Close1, form->Close2})
      EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
    EXPECT_TRUE(form->Abort1->isEnabled());
    // A click that gets through anyway (the handler called directly) does nothing.
    form->Fill1Click();
    form->Folder1Click();
    form->PrintToFile1Click();
    // Progress pumps events; Esc and Abort are served there.
    QTest::keyClick(form.get(), Qt::Key_Escape);
    form->VarnixMView1Progress(50);
    EXPECT_TRUE(form->AbortRequested());
    // A close during work is not carried out at once but remembered, so the form is not taken away
    // under the running handler.
    form->close();
    EXPECT_TRUE(form->isVisible());
  };
  dialogs.AnswerMessage(vnmrYes);
  form->Fill1->click();
  // Without this check a hook that was never called would let the test pass with its inner
  // expectations skipped.
  EXPECT_TRUE(checked);
  EXPECT_EQ(dialogs.Calls().size(), 1u);  // the inner Fill/Folder/PrintToFile asked nothing
  // The final entry comes from the progress report inside the hook, made after Esc had set the
  // stop request.
  EXPECT_EQ(form->Log, (std::vector<std::string>{"clear", "fill:1", "abort:1"}));
  EXPECT_TRUE(form->Fill1->isEnabled());
  EXPECT_TRUE(form->isVisible());  // the close waits until the handler has returned
  // The remembered close is carried out by the event loop, so the window disappears only once
  // events are processed.
  QApplication::processEvents();
  EXPECT_FALSE(form->isVisible());
}

TEST_F(WindowCommands, BothCloseButtonsCloseTheWindow) {
  form->Close1->click();
  EXPECT_FALSE(form->isVisible());
  // Closing only hides the window here. The form stays owned by the fixture and must survive,
  // since it is shown again and used for the second button.
  form->show();
  form->Close2->click();
  EXPECT_FALSE(form->isVisible());
}

}  // namespace
}  // namespace varnix::test
