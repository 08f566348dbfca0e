// The window's helpers: desktop folder, counting files with masks, the busy cursor, the save
// filter, the progress bar's range and the scripted dialogs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "GuiTestUtil.h"
#include "VNTestUtil.h"
#include "app/VNAppFiles.h"

namespace varnix::test {
namespace {

namespace fs = std::filesystem;

void Touch(const fs::path& p) { std::ofstream(p) << "x"; }

// Case folding covers ASCII letters only: "*.JPG" takes "photo.jpg", but the two-byte UTF-8 forms
// of upper and lower case A umlaut stay different. "*.*" also takes a name without a dot, whereas
// "*.jpg" needs the dot, so plain "jpg" fails.
TEST(WindowHelpers, MaskMatching) {
  struct TCase {
    const char* Mask;
    const char* Name;
    bool Match;
  } cases[] = {
      {"*.*", "noextension", true},  {"*", ".hidden", true},          {"*.*", "a.b.c", true},
      {"*.jpg", "A.JPG", true},      {"*.JPG", "photo.jpg", true},    {"*.jpg", "photo.jpeg", false},
      {"*.jpg", "jpg", false},       {"?.txt", "a.txt", true},        {"?.txt", "ab.txt", false},
      {"a*b*c", "aXXbYYc", true},    {"a*b*c", "aXXbYY", false},      {"*a*", "bab", true},
      {"", "", true},                {"", "a", false},                {"\xc3\x84*", "\xc3\xa4x", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Mask) + " vs " + c.Name);
    EXPECT_EQ(app::MaskMatches(c.Mask, c.Name), c.Match);
  }
}

// The folder holds three files and one directory. "*.jpg" counts one.jpg and TWO.JPG but not
// folder.jpg, giving 2. A trailing slash changes nothing, and a missing folder or a path to a
// plain file counts as 0 rather than raising.
TEST(WindowHelpers, CountFolderFilesWithMasksAndMissingFolders) {
  App();
  TempDir tmp;
  Touch(tmp.path() / "one.jpg");
  Touch(tmp.path() / "TWO.JPG");
  Touch(tmp.path() / "three.png");
  fs::create_directory(tmp.path() / "folder.jpg");  // a folder never counts, whatever its name
  EXPECT_EQ(CountFolderFiles(tmp.path().string(), "*.*"), 3);
  EXPECT_EQ(CountFolderFiles(tmp.path().string() + "/", "*.jpg"), 2);
  EXPECT_EQ(CountFolderFiles(tmp.path().string(), "*.gif"), 0);
  EXPECT_EQ(CountFolderFiles(tmp.file("absent"), "*.*"), 0);
  EXPECT_EQ(CountFolderFiles(tmp.file("one.jpg"), "*.*"), 0);
  // Counting must not leave the busy cursor on, even after the calls that found no folder.
  EXPECT_FALSE(IsBusy());
}

TEST(WindowHelpers, DesktopFolderFromUserDirsOrHome) {
  TempDir tmp;
  const std::string home = tmp.path().string();
  const fs::path cfg = tmp.path() / "cfg";
  fs::create_directory(cfg);
  TEnvVar h("HOME", home);
  TEnvVar x("XDG_CONFIG_HOME", cfg.string());

  // This has to run before the loop below writes user-dirs.dirs, since it checks the fallback to
  // HOME.
  EXPECT_EQ(DesktopFolder(), home + "/Desktop/");  // no user-dirs file
  EXPECT_FALSE(fs::exists(tmp.path() / "Desktop"));  // not created

  struct TCase {
    const char* File;
    std::string Expected;
  } cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", home + "/Schreibtisch/"},
      {"# comment\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\nXDG_DESKTOP_DIR=\"/srv/desk/\"\n", "/srv/desk/"},
      {"XDG_DESKTOP_DIR=\"$HOME\"\n", home + "/"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before DesktopFolder reads it. Opening it again truncates the previous row's text.
    std::ofstream(cfg / "user-dirs.dirs") << c.File;
    EXPECT_EQ(DesktopFolder(), c.Expected);
  }
}

// FAIL records a failure and returns without throwing, so the catch block sees only what
// DesktopFolder raised.
TEST(WindowHelpers, DesktopFolderWithoutHomeRaises) {
  TEnvVar h("HOME", std::nullopt);
  try {
    DesktopFolder();
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Could not find Desktop folder location.");
  }
}

TEST(WindowHelpers, DefaultFolderFallsBackToPictures) {
  App();
  const fs::path samples = fs::path(VARNIX_SOURCE_DIR) / "samples";
  if (fs::is_directory(samples)) {
    // Both sides are normalised, so two spellings of the same folder compare equal.
    EXPECT_EQ(fs::weakly_canonical(VNDefaultFolder()), fs::weakly_canonical(samples));
  } else {
    TempDir tmp;
    TEnvVar h("HOME", tmp.path().string());
    TEnvVar x("XDG_CONFIG_HOME", tmp.file("cfg"));
    EXPECT_EQ(VNDefaultFolder(), tmp.path().string() + "/Pictures");
  }
}

// Two SetBusy(true) calls are undone by one SetBusy(false): busy is a flag, not a count.
TEST(WindowHelpers, BusyCursorIsOneStateOverQtsStack) {
  App();
  SetBusy(true);
  SetBusy(true);
  ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
  SetBusy(false);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  SetBusy(false);  // popping more than was pushed must not touch cursors set by others
  QGuiApplication::setOverrideCursor(Qt::CrossCursor);
  SetBusy(false);
  ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::CrossCursor);
  // Pops the test's own cross cursor, because the override stack belongs to the application and
  // outlives this test.
  QGuiApplication::restoreOverrideCursor();
}

// Patterns separated by ";" become separated by spaces, pairs are joined by ";;", and a pattern
// list already in the description is replaced, not doubled. An empty description falls back to the
// pattern, and "*.*" turns into "*".
TEST(WindowHelpers, SaveFilterBecomesQtSyntax) {
  EXPECT_EQ(VNQtFilter("JPEG Image File (*.jpg)|*.jpg;*.jpeg|PNG|*.png"),
            "JPEG Image File (*.jpg *.jpeg);;PNG (*.png)");
  EXPECT_EQ(VNQtFilter("|*.bmp"), "*.bmp (*.bmp)");
  EXPECT_EQ(VNQtFilter("All Image Files (*.jpg;*.png...)|*.jpg;*.png|All Files (*.*)|*.*"),
            "All Image Files (*.jpg *.png);;All Files (*)");
  EXPECT_EQ(VNQtFilter("Odd|"), "");           // a pair without patterns is dropped
  EXPECT_EQ(VNQtFilter("Dangling"), "");        // no pattern half at all
  EXPECT_EQ(VNQtFilter(""), "");
}

TEST(WindowHelpers, ProgressBarClampsLikeTheToolkit) {
  App();
  TVNProgressBar bar;
  bar.SetPosition(150);
  EXPECT_EQ(bar.Position(), 100);
  // Lowering the maximum pulls the position along: it stood at 100 and drops to 5.
  bar.SetMax(5);
  EXPECT_EQ(bar.Position(), 5);
  bar.SetPosition(-3);
  EXPECT_EQ(bar.Position(), 0);
  bar.SetMax(0);  // an empty range shows an empty bar, not a busy indicator
  // Qt draws a busy indicator when minimum and maximum are both 0, so the widget has to keep a
  // range that is not empty.
  EXPECT_LT(bar.minimum(), bar.maximum());
  EXPECT_EQ(bar.value(), 0);
}

// A folder answer is queued but a message box asks first. The box gets Cancel and the mismatch is
// flagged, while the folder answer stays queued for SelectDirectory. The unanswered SavePicture
// returns false and leaves the name alone, yet counts as the third call.
TEST(WindowHelpers, ScriptedDialogsFlagAnswersOfTheWrongKind) {
  TVNScriptedDialogs d;
  d.AnswerFolder("/x");
  EXPECT_EQ(d.MessageBox("t", "T", vnmiQuestion, vnmbYesNoCancel), vnmrCancel);
  EXPECT_TRUE(d.AnyUnexpected());
  std::string dir = "/start";
  EXPECT_TRUE(d.SelectDirectory("c", "r", dir));
  EXPECT_EQ(dir, "/x");
  std::string name = "ContactSheet.jpg";
  EXPECT_FALSE(d.SavePicture({}, name));  // nothing left to answer
  EXPECT_EQ(name, "ContactSheet.jpg");
  EXPECT_EQ(d.PendingAnswers(), 0u);
  EXPECT_EQ(d.Calls().size(), 3u);
}

}  // namespace
}  // namespace varnix::test
