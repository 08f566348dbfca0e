// PrintToFile in the window with the real thumbnail list on the offscreen platform: the save
// dialog, the status texts, the pages the composer writes at the screen's size, the progress bar,
// and Esc during a composition, which stops it with the page composed so far written.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <memory>
#include <string>

#include "GuiTestUtil.h"
#include "VNTestUtil.h"
#include "app/VNMViewWidget.h"
#include "image/VNBitmap.h"
#include "io/VNVarnixIO.h"

namespace varnix::test {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<TVNBitmap> LoadPage(const std::string& File) {
  auto b = std::make_unique<TVNBitmap>();
  auto io = TVarnixIO::CreateFromBitmap(*b);
  EXPECT_TRUE(io->LoadFromFile(File, true)) << File;
  if (b->PixelFormat() != vn24RGB) b->SetPixelFormat(vn24RGB);
  return b;
}

// Whether the cell (c, r) of a page of the window's 4 x 4 layout shows anything but white.
bool CellHasInk(TVNBitmap& Page, int c, int r) {
  const double cw = (Page.Width() - 42) / 4.0, ch = (Page.Height() - 42) / 4.0;
  const int x0 = int(c * (cw + 6) + 12), y0 = int(r * (ch + 6) + 12);
  for (int y = y0 + 2; y < int(y0 + ch) - 2; y += 2)
    for (int x = x0 + 2; x < int(x0 + cw) - 2; x += 2) {
      const uint8_t* p = Page.ScanLine(y) + 3 * x;
      if (p[0] < 200 || p[1] < 200 || p[2] < 200) return true;
    }
  return false;
}

class PrintWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    const fs::path samples = fs::path(VARNIX_SOURCE_DIR) / "samples";
    if (!fs::is_directory(samples)) GTEST_SKIP() << "no samples folder in the source tree";
    // The readable samples; the damaged one is added by the test that is about it.
    for (const auto& e : fs::directory_iterator(samples))
      if (e.path().filename() != "21_damaged.jpg") fs::copy_file(e.path(), pictures.path() / e.path().filename());
    form = std::make_unique<TForm1>(&dialogs);
    form->resize(771, 463);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  }
  void TearDown() override {
    form.reset();
    SetBusy(false);
  }
  void Fill(const std::string& Folder) {
    form->SetCurrentFolder(Folder);
    dialogs.AnswerMessage(vnmrYes);
    form->Fill1->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !IsBusy(); }, 30000));
    ASSERT_TRUE(form->VarnixMView1->WaitForLoads(30000));
    QCoreApplication::processEvents();
  }
  QSize ScreenPixels() const {
    QScreen* s = form->screen();
    return QSize(int(s->geometry().width() * s->devicePixelRatio()),
                 int(s->geometry().height() * s->devicePixelRatio()));
  }

  TempDir pictures, out;
  TVNScriptedDialogs dialogs;
  std::unique_ptr<TForm1> form;
};

TEST_F(PrintWindow, ComposesTheFolderIntoNumberedPages) {
  Fill(pictures.path().string());
  const int count = form->VarnixMView1->ImageCount();
  ASSERT_EQ(count, 20);
  int lastProgress = -1, reports = 0;
  form->VarnixMView1->MIO()->OnProgress = [&, handler = form->VarnixMView1->MIO()->OnProgress](TObject* s, int per) {
    ++reports;
    lastProgress = per;
    handler(s, per);
  };
  dialogs.AnswerSave(out.file("ContactSheet.jpg"));
  form->PrintToFile1->click();

  ASSERT_EQ(dialogs.Calls().size(), 2u);  // the fill question, then the save dialog
  const auto& save = dialogs.Calls()[1];
  EXPECT_EQ(save.Kind, TVNScriptedDialogs::kSave);
  EXPECT_EQ(save.Value, "ContactSheet.jpg");
  EXPECT_TRUE(save.Save.OverwritePrompt);
  EXPECT_FALSE(dialogs.AnyUnexpected());
  EXPECT_EQ(form->LabelStatus1->text().toStdString(), "Operation complete...");
  EXPECT_EQ(form->ThumbnailFilename(), out.file("ContactSheet.jpg"));
  EXPECT_EQ(form->ThumbnailCount(), 20);
  EXPECT_EQ(form->ProgressBar1->Max(), 20);
  EXPECT_EQ(form->ProgressBar1->Position(), 0);  // the finish resets it
  EXPECT_EQ(lastProgress, 100);
  EXPECT_EQ(reports, 20 + 2 * 2 + 1);  // per image, per page (finish and page report), driver finish
  EXPECT_FALSE(IsBusy());

  const QSize size = ScreenPixels();
  ASSERT_TRUE(fs::exists(out.file("ContactSheet.jpg")));
  ASSERT_TRUE(fs::exists(out.file("ContactSheet_2.jpg")));
  EXPECT_FALSE(fs::exists(out.file("ContactSheet_3.jpg")));
  const auto first = LoadPage(out.file("ContactSheet.jpg"));
  const auto second = LoadPage(out.file("ContactSheet_2.jpg"));
  EXPECT_EQ(first->Width(), size.width());
  EXPECT_EQ(first->Height(), size.height());
  for (int cell = 0; cell < 16; ++cell) {
    EXPECT_TRUE(CellHasInk(*first, cell % 4, cell / 4)) << "page 1 cell " << cell;
    EXPECT_EQ(CellHasInk(*second, cell % 4, cell / 4), cell < 4) << "page 2 cell " << cell;
  }
}

TEST_F(PrintWindow, EscStopsTheCompositionWithThePageSoFar) {
  Fill(pictures.path().string());
  dialogs.AnswerSave(out.file("ContactSheet.png"));
  // Delivered by the window's progress handler, which lets pending events run: Esc arrives after
  // the first image, reaches the composer at the second report, and it stops after image two.
  QTimer::singleShot(0, form.get(), [this] { QTest::keyClick(form.get(), Qt::Key_Escape); });
  form->PrintToFile1->click();
  EXPECT_TRUE(form->AbortRequested());
  EXPECT_EQ(form->LabelStatus1->text().toStdString(), "Operation complete...");
  ASSERT_TRUE(fs::exists(out.file("ContactSheet.png")));
  EXPECT_FALSE(fs::exists(out.file("ContactSheet_2.png")));
  const auto page = LoadPage(out.file("ContactSheet.png"));
  EXPECT_TRUE(CellHasInk(*page, 0, 0));
  EXPECT_TRUE(CellHasInk(*page, 1, 0));
  for (int cell = 2; cell < 16; ++cell) EXPECT_FALSE(CellHasInk(*page, cell % 4, cell / 4)) << cell;

  // The next PrintToFile clears the request and composes everything.
  dialogs.AnswerSave(out.file("Again.png"));
  form->PrintToFile1->click();
  EXPECT_FALSE(form->AbortRequested());
  EXPECT_TRUE(fs::exists(out.file("Again_2.png")));
}

// A page that cannot be written (here the name is taken by a folder) stops the run with the
// cause in the message box and in the status; pages before it stay.
TEST_F(PrintWindow, FailedSaveNamesTheFileAndTheCauseInTheStatus) {
  Fill(pictures.path().string());
  fs::create_directory(out.file("Sheet_2.jpg"));
  dialogs.AnswerSave(out.file("Sheet.jpg"));
  form->PrintToFile1->click();
  const std::string status = form->LabelStatus1->text().toStdString();
  EXPECT_EQ(status.rfind("Operation failed: ", 0), 0u) << status;
  EXPECT_NE(status.find("Sheet_2.jpg"), std::string::npos) << status;
  EXPECT_NE(status.find("Is a directory"), std::string::npos) << status;
  ASSERT_FALSE(dialogs.Calls().empty());
  EXPECT_EQ(dialogs.Calls().back().Kind, TVNScriptedDialogs::kException);
  EXPECT_NE(dialogs.Calls().back().Text.find("Is a directory"), std::string::npos) << dialogs.Calls().back().Text;
  EXPECT_TRUE(fs::is_regular_file(out.file("Sheet.jpg")));
  EXPECT_FALSE(fs::exists(out.file("Sheet_3.jpg")));
  EXPECT_TRUE(form->PrintToFile1->isEnabled());
}

TEST_F(PrintWindow, CancelledDialogComposesNothing) {
  Fill(pictures.path().string());
  dialogs.CancelSave();
  form->PrintToFile1->click();
  EXPECT_EQ(form->LabelStatus1->text().toStdString(), "Status:");
  EXPECT_TRUE(fs::is_empty(out.path()));
}

// An entry whose file cannot be read is composed with the failure picture the list shows for it:
// no error reaches the window and every page is written.
TEST_F(PrintWindow, UnreadableEntryIsComposedWithItsFailurePicture) {
  fs::copy_file(fs::path(VARNIX_SOURCE_DIR) / "samples" / "21_damaged.jpg", pictures.path() / "21_damaged.jpg");
  Fill(pictures.path().string());
  ASSERT_EQ(form->VarnixMView1->ImageCount(), 21);
  int damaged = -1;
  for (int i = 0; i < 21; ++i)
    if (fs::path(form->VarnixMView1->ImageFileName(i)).filename() == "21_damaged.jpg") damaged = i;
  ASSERT_GE(damaged, 0);
  dialogs.AnswerSave(out.file("ContactSheet.jpg"));
  form->PrintToFile1->click();
  for (const auto& c : dialogs.Calls()) EXPECT_NE(c.Kind, TVNScriptedDialogs::kException) << c.Text;
  EXPECT_FALSE(form->WorkRunning());
  ASSERT_TRUE(fs::exists(out.file("ContactSheet.jpg")));
  ASSERT_TRUE(fs::exists(out.file("ContactSheet_2.jpg")));
  // The damaged file's cell shows its failure picture like any other image.
  auto page = LoadPage(out.file(damaged < 16 ? "ContactSheet.jpg" : "ContactSheet_2.jpg"));
  const int cell = damaged % 16;
  EXPECT_TRUE(CellHasInk(*page, cell % 4, cell / 4));
}

}  // namespace
}  // namespace varnix::test
