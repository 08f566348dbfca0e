// The window with the real thumbnail list on the offscreen platform: Fill over the bundled
// samples, the count, the busy cursor until everything is displayed, the first image in the view,
// and what a selection shows (hint, captions, selection count, multi-selection naming).
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <filesystem>

#include "GuiTestUtil.h"
#include "VNTestUtil.h"
#include "io/VNVarnixIO.h"
#include "multi/VNMIO.h"

namespace varnix::test {
namespace {

namespace fs = std::filesystem;

struct TFileFacts {
  bool loaded = false;
  int width = 0, height = 0, bits = 0;
};

// What a plain load of the file gives.
TFileFacts Facts(const std::string& Path) {
  TFileFacts f;
  TVNBitmap bmp;
  auto io = TVarnixIO::CreateFromBitmap(bmp);
  try {
    f.loaded = io->LoadFromFileAuto(Path) && !io->Aborting() && bmp.Width() > 0;
  } catch (...) {
    f.loaded = false;
  }
  f.width = io->Params().Width();
  f.height = io->Params().Height();
  f.bits = io->Params().BitsPerSample() * io->Params().SamplesPerPixel();
  return f;
}

class FillWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    samples = (fs::path(VARNIX_SOURCE_DIR) / "samples").string();
    if (!fs::is_directory(samples)) GTEST_SKIP() << "no samples folder in the source tree";
    form = std::make_unique<TForm1>(&dialogs);
    form->resize(771, 463);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    form->SetCurrentFolder(samples);
  }
  void TearDown() override {
    form.reset();
    SetBusy(false);
  }
  // Runs Fill with the given answer and lets the window work until the list has displayed
  // everything visible (the busy cursor goes).
  void FillAndSettle(TVNMsgResult Answer) {
    dialogs.AnswerMessage(Answer);
    form->Fill1->click();
    EXPECT_TRUE(IsBusy());  // until the list has displayed what is visible
    EXPECT_TRUE(QTest::qWaitFor([&] { return !IsBusy(); }, 30000));
    ASSERT_TRUE(form->VarnixMView1->WaitForLoads(30000));
    QCoreApplication::processEvents();
  }
  int IndexOf(const std::string& Name) {
    for (int i = 0; i < form->VarnixMView1->ImageCount(); ++i)
      if (fs::path(form->VarnixMView1->ImageFileName(i)).filename() == Name) return i;
    return -1;
  }
  void Click(int idx, Qt::KeyboardModifiers Mods = Qt::NoModifier) {
    TVarnixMView* list = form->VarnixMView1;
    list->EnsureVisible(idx);
    QCoreApplication::processEvents();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Mods, list->CellRect(idx).center());
  }

  std::string samples;
  TVNScriptedDialogs dialogs;
  std::unique_ptr<TForm1> form;
};

TEST_F(FillWindow, FillShowsTheCountAndTheFirstImage) {
  // The list answers as the model does with the same arguments.
  TVNCustomMView model;
  model.FillFromDirectory(samples, -1, false, "", true, "", false, true, vndtNone, vndtNone, vndtFilename, false,
                          false, "");
  const int supported = model.ImageCount();
  ASSERT_GT(supported, 0);

  FillAndSettle(vnmrYes);
  EXPECT_FALSE(dialogs.AnyUnexpected());
  EXPECT_EQ(form->windowTitle().toStdString(), "VarnixMIO PrintImagesToFile- All Supported Images In " + samples);
  EXPECT_EQ(form->LabelImages1->text().toStdString(), "Images: " + std::to_string(supported));
  EXPECT_EQ(form->VarnixMView1->ImageCount(), supported);
  EXPECT_EQ(form->VarnixMView1->SelectedImage(), -1);
  EXPECT_EQ(form->VarnixMView1->ImageBottomText(0), fs::path(form->VarnixMView1->ImageFileName(0)).filename());
  // The first entry's file went into the single-image view.
  const TFileFacts first = Facts(form->VarnixMView1->ImageFileName(0));
  if (first.loaded) {
    EXPECT_EQ(form->VarnixView1->VNBitmap()->Width(), first.width);
    EXPECT_FALSE(form->VarnixView1->Bitmap()->Modified());
  }
  // Every visible cell has its picture once the cursor is back.
  int f, l;
  form->VarnixMView1->VisibleRange(f, l);
  for (int i = f; i <= l; ++i)
    EXPECT_TRUE(form->VarnixMView1->HasImage(i) || form->VarnixMView1->HasDisplayCopy(i)) << i;

  // All files: at least as many entries; Fill clears the list first.
  FillAndSettle(vnmrNo);
  EXPECT_EQ(form->windowTitle().toStdString(), "VarnixMIO PrintImagesToFile- All Supported Files In " + samples);
  EXPECT_GE(form->VarnixMView1->ImageCount(), supported);
  EXPECT_EQ(form->LabelImages1->text().toStdString(),
            "Images: " + std::to_string(form->VarnixMView1->ImageCount()));
}

TEST_F(FillWindow, SelectingShowsTheHint) {
  TempDir home;
  TEnvVar homeVar("HOME", home.path().string());
  TEnvVar xdg("XDG_CONFIG_HOME", std::nullopt);
  FillAndSettle(vnmrYes);
  struct Case {
    const char* file;
  };
  for (const Case& c : {Case{"16_green_valley.bmp"}, Case{"01_alpine_morning.jpg"}, Case{"12_still_water.png"}}) {
    SCOPED_TRACE(c.file);
    const int idx = IndexOf(c.file);
    ASSERT_GE(idx, 0);
    const std::string path = form->VarnixMView1->ImageFileName(idx);
    const TFileFacts facts = Facts(path);
    if (!facts.loaded) {
      std::printf("skipped %s: its reader is not built\n", c.file);
      continue;
    }
    Click(idx);
    const std::string depth = (facts.bits == 32 ? "RGBA" : "RGB") + std::to_string(facts.bits) + "-bit";
    EXPECT_EQ(form->VarnixMView1->Hint(), path + "\n\rFrame: " + std::to_string(idx + 1) + "\n\r" +
                                              std::to_string(facts.width) + " pixels x " +
                                              std::to_string(facts.height) + " pixels\n\r" + depth);
    EXPECT_EQ(form->windowTitle().toStdString(), "VarnixMIO PrintImagesToFile- " + path);
    EXPECT_EQ(form->LabelSelectedCount1->text().toStdString(), "Selected: 1");
    EXPECT_FALSE(form->PrintSelected1->isChecked());
    EXPECT_EQ(form->VarnixView1->VNBitmap()->Width(), facts.width);
    EXPECT_EQ(form->VarnixView1->IO()->Params().Filename(), path);
  }

  // Ctrl adds a second image: the multi-selection branch names it after the desktop folder.
  const int a = IndexOf("16_green_valley.bmp"), b = IndexOf("17_pine_path.bmp");
  ASSERT_GE(b, 0);
  Click(a);
  Click(b, Qt::ControlModifier);
  EXPECT_EQ(form->LabelSelectedCount1->text().toStdString(), "Selected: 2");
  EXPECT_TRUE(form->PrintSelected1->isChecked());
  const std::string untitled = DesktopFolder() + "Untitled" + std::to_string(b + 1) + ".png";
  EXPECT_EQ(form->VarnixMView1->MIO()->Params(b)->Filename(), untitled);
  EXPECT_EQ(form->VarnixMView1->MIO()->Params(b)->FileType(), ioPNG);
  EXPECT_EQ(form->VarnixView1->IO()->Params().Filename(), untitled);
  EXPECT_EQ(form->VarnixView1->IO()->Params().FileType(), ioPNG);
  EXPECT_EQ(form->VarnixView1->VNBitmap()->Width(), Facts(form->VarnixMView1->ImageFileName(b)).width);
  EXPECT_FALSE(IsBusy());
}

TEST_F(FillWindow, SelectedFileThatVanishedBlanksTheView) {
  TempDir dir;
  for (const char* n : {"a.bmp", "b.bmp"})
    fs::copy_file(fs::path(samples) / "16_green_valley.bmp", dir.path() / n);
  form->SetCurrentFolder(dir.path().string());
  FillAndSettle(vnmrYes);
  ASSERT_EQ(form->VarnixMView1->ImageCount(), 2);
  Click(0);
  EXPECT_GT(form->VarnixView1->VNBitmap()->Width(), 0);
  fs::remove(form->VarnixMView1->ImageFileName(1));
  Click(1);
  EXPECT_TRUE(form->VarnixView1->VNBitmap()->IsEmpty());
}

}  // namespace
}  // namespace varnix::test
