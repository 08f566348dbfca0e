// The window's thumbnail list: the settings the window gives it, and how the list lays out and
// paints by them (columns, cell backgrounds, selection frame, image frame, caption margin,
// multi-selection options).
#include <gtest/gtest.h>

#include <QImage>
#include <QScrollBar>
#include <QTest>

#include <algorithm>
#include <string>
#include <vector>

#include "GuiTestUtil.h"
#include "VNTestUtil.h"
#include "app/VNMViewWidget.h"
#include "io/VNVarnixIO.h"

namespace varnix::test {
namespace {

// Each test shows a real TForm1 wired to scripted dialogs and works on its thumbnail list. Apart
// from the check of the starting settings, a test fills the list from a temporary folder of solid
// blue images, changes settings, and compares cell geometry, grabbed pixels or the selection with
// the expected result. One flat image colour makes a sampled pixel tell picture, frame, cell and
// list background apart. Fill has to run before cells are measured or sampled, because it waits in
// Settle until the visible pictures are there.
constexpr TColor kImageColour = 0xFF0000;  // blue (0x00BBGGRR)

// A solid Width x Height BMP.
void WriteSolidBmp(const std::string& Path, int Width, int Height) {
  TVNBitmap bmp(Width, Height, vn24RGB);
  for (int y = 0; y < Height; ++y) {
    uint8_t* row = bmp.ScanLine(y);
    for (int x = 0; x < Width; ++x) {
      // Bytes go in blue, green, red order: 0xFF0000 has 255 in its blue part, so a pixel is
      // written as 255, 0, 0.
      row[x * 3 + 0] = GetBValue(kImageColour);
      row[x * 3 + 1] = GetGValue(kImageColour);
      row[x * 3 + 2] = GetRValue(kImageColour);
    }
  }
  auto io = TVarnixIO::CreateFromBitmap(bmp);
  io->SaveToFile(Path, ioBMP);
  // A fatal assertion in a helper leaves only that helper, so the calling test still runs on after
  // the failure is recorded.
  ASSERT_FALSE(io->Aborting()) << Path;
}

// Expected colours go through ColorToRGB, so named ones such as clBtnFace and literals such as
// 0x00DDEEFF reach the pixel comparison in the same form.
QColor Rgb(TColor c) { return VNQColor(ColorToRGB(c)); }

class ListSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ASSERT_FALSE(dir.path().empty());
    form = std::make_unique<TForm1>(&dialogs);
    form->resize(771, 463);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    list = form->VarnixMView1;
  }
  // The form goes first, while the dialogs it was given a pointer to still exist. The busy state
  // is set through a free function and not through the form, so it is cleared separately to keep
  // it from leaking into the next test.
  void TearDown() override {
    form.reset();
    SetBusy(false);
  }

  // Count solid images (names from Names, else 00.bmp, 01.bmp, ...) filled into the list; waits
  // until every visible one has its display copy.
  void Fill(int Count, const std::vector<std::string>& Names = {}) {
    for (int i = 0; i < Count; ++i) {
      // Zero padding keeps alphabetical order equal to index order: 3 gives 03.bmp and 12 gives
      // 12.bmp.
      const std::string name = i < int(Names.size()) ? Names[size_t(i)] : (i < 10 ? "0" : "") + std::to_string(i) + ".bmp";
      WriteSolidBmp(dir.file(name), 40, 30);
    }
    list->FillFromDirectory(dir.path().string(), -1, false, "", true, "", false, true, vndtNone, vndtNone,
                            vndtFilename, false, false, "");
    ASSERT_EQ(list->ImageCount(), Count);
    Settle();
  }
  // Repaints and lets background loads finish until the visible cells all have their pictures.
  void Settle() {
    // Each round repaints first, since painting is what requests the pictures. Success needs both
    // a display copy for each visible entry and no job running or waiting. The round limit turns a
    // stuck load into a failure instead of a hang.
    for (int round = 0; round < 200; ++round) {
      list->viewport()->repaint();
      QApplication::processEvents();
      int first, last;
      list->VisibleRange(first, last);
      bool all = true;
      for (int i = first; i <= last; ++i) all = all && list->HasDisplayCopy(i);
      if (all && list->JobsRunning() == 0 && list->JobsWaiting() == 0) return;
      list->WaitForLoads(50);
    }
    FAIL() << "the visible cells never got their pictures";
  }
  QImage Shot() {
    list->viewport()->repaint();
    return list->viewport()->grab().toImage();
  }
  // The image area of entry idx in viewport coordinates.
  QRect Box(int idx) {
    // The picture is centred across the cell and starts 4 pixels plus the frame width below its
    // top. With a cell 108 wide, a thumbnail 100 wide and a frame of 3, the box starts 4 pixels in
    // and 7 down.
    const QRect cell = list->CellRect(idx);
    const int b = list->ThumbnailsBorderWidth();
    return QRect(cell.left() + (cell.width() - list->ThumbWidth()) / 2, cell.top() + 4 + b, list->ThumbWidth(),
                 list->ThumbHeight());
  }

  // Members are destroyed in reverse order, so the form would go before the dialogs and the folder
  // even without TearDown. The list pointer does not own anything and dangles once the form is
  // reset.
  TempDir dir;
  TVNScriptedDialogs dialogs;
  std::unique_ptr<TForm1> form;
  TVarnixMView* list = nullptr;
};

TEST_F(ListSettings, WindowListCarriesTheTableSettings) {
  EXPECT_EQ(list->StoreType(), vntNormal);
  EXPECT_EQ(list->TextMargin(), 0);
  EXPECT_EQ(list->ThumbnailsBackground(), clBtnFace);
  EXPECT_EQ(list->ThumbnailsBackgroundSelected(), clBtnFace);
  EXPECT_EQ(list->ThumbnailsBorderWidth(), 0);
  EXPECT_TRUE(list->MultiSelectionOptions().Empty());
  EXPECT_EQ(list->DefaultTopText(), vndtNone);
  EXPECT_EQ(list->DefaultBottomText(), vndtNone);
  EXPECT_EQ(list->DefaultInfoText(), vndtNone);
  EXPECT_EQ(list->ThumbnailDisplayFilter(), rfNone);
  EXPECT_EQ(list->Background(), clBtnFace);
  EXPECT_TRUE(list->EnableMultiSelect());
  EXPECT_EQ(list->GridWidth(), 1);
  EXPECT_EQ(list->Columns(), 1);
}

TEST_F(ListSettings, GridWidthGivesThatManyColumns) {
  Fill(7);
  // Seven entries cover full and partly filled last rows: 5 columns give rows of 5 and 2, and 7
  // columns give a single row.
  for (int n : {1, 2, 3, 5, 7}) {
    SCOPED_TRACE(n);
    list->SetGridWidth(n);
    ASSERT_EQ(list->Columns(), n);
    for (int i = 0; i < list->ImageCount(); ++i) {
      const QRect r = list->CellRect(i), first = list->CellRect(i % n);
      EXPECT_EQ(r.left(), first.left()) << i;  // same column as its row's head
      // Integer division gives the row: with 3 columns, entry 5 is in row 1, column 2.
      EXPECT_EQ(r.top(), list->CellRect(0).top() + i / n * list->CellHeight()) << i;
      if (i % n) {
        EXPECT_EQ(r.left(), list->CellRect(i - 1).right() + 1) << i;
      }
      list->EnsureVisible(i);
      // The rectangle is read again because EnsureVisible may have scrolled the list since r was
      // taken.
      const QRect shown = list->CellRect(i);
      EXPECT_EQ(list->ImageAtPos(shown.center()), i);
    }
    // A paint asks for every cell of the visible rows, not only the first column.
    list->EnsureVisible(0);
    int first, last;
    list->VisibleRange(first, last);
    EXPECT_EQ(first, 0);
    EXPECT_GE(last, std::min(n, list->ImageCount()) - 1);
  }
  // 0 = as many columns as fit the list's width.
  list->SetGridWidth(0);
  const int cell = list->ThumbWidth() + 2 * 4;
  // The width holds three cells, 20 spare pixels and the scroll bar, so three columns fit whether
  // or not the bar is shown.
  list->setFixedWidth(3 * cell + 20 + list->verticalScrollBar()->sizeHint().width());
  QApplication::processEvents();
  EXPECT_EQ(list->Columns(), list->viewport()->width() / cell);
  EXPECT_GE(list->Columns(), 3);
}

TEST_F(ListSettings, WindowSettingsPaintPlainCellsWithAFramedSelection) {
  Fill(3);
  list->SetSelectedImage(1);
  const QImage img = Shot();
  const QColor face = Rgb(clBtnFace);
  for (int idx : {0, 1}) {
    SCOPED_TRACE(idx);
    const QRect cell = list->CellRect(idx), box = Box(idx);
    // Three pixels in lies inside the selection frame, which is sampled at one pixel in, and still
    // outside the picture.
    EXPECT_EQ(img.pixelColor(cell.left() + 3, cell.top() + 3), face);  // cell background
    EXPECT_EQ(img.pixelColor(box.left() - 1, box.center().y()), face);  // no image frame
    EXPECT_EQ(img.pixelColor(box.center()), Rgb(kImageColour));
    EXPECT_EQ(img.pixelColor(cell.left() + 1, cell.center().y()), idx == 1 ? Rgb(clHighlight) : face);
  }
}

TEST_F(ListSettings, CellsPaintInTheirBackgroundsAndFrames) {
  struct TCase {
    int border;
    TColor back, selectedBack;
  } cases[] = {{0, 0x00DDEEFF, 0x00224466}, {3, 0x00C0FFC0, 0x00FFC0C0}, {1, clWindow, clWindow}};
  Fill(2);
  list->SetSelectedImage(0);
  list->SetThumbnailsBorderColor(clRed);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.border);
    list->SetThumbnailsBorderWidth(c.border);
    list->SetThumbnailsBackground(c.back);
    list->SetThumbnailsBackgroundSelected(c.selectedBack);
    const QImage img = Shot();
    for (int idx : {0, 1}) {
      SCOPED_TRACE(idx);
      const TColor back = idx == 0 ? c.selectedBack : c.back;
      const QRect cell = list->CellRect(idx), box = Box(idx);
      EXPECT_LT(box.bottom() + c.border + list->fontMetrics().height(), cell.bottom());  // room for the caption
      EXPECT_EQ(img.pixelColor(cell.left() + 3, cell.top() + 3), Rgb(back));
      EXPECT_EQ(img.pixelColor(cell.left(), cell.top()), Rgb(clBtnFace));  // the list's background between cells
      // With a width of 0 the loop is skipped and the check after it expects cell background right
      // beside the picture. With 3, offsets 1 to 3 are frame and offset 4 is background.
      for (int k = 1; k <= c.border; ++k) {
        EXPECT_EQ(img.pixelColor(box.left() - k, box.center().y()), Rgb(clRed));
        EXPECT_EQ(img.pixelColor(box.center().x(), box.bottom() + k), Rgb(clRed));
      }
      EXPECT_EQ(img.pixelColor(box.left() - c.border - 1, box.center().y()), Rgb(back));
      EXPECT_EQ(img.pixelColor(box.center()), Rgb(kImageColour));
    }
  }
}

// Leftmost and rightmost column of a non-background pixel in the caption band of entry idx.
std::pair<int, int> CaptionSpan(const QImage& Img, const QRect& Cell, int Top, const QColor& Back) {
  // The bounds start crossed, so a band without ink returns lo greater than hi. For columns 10 to
  // 109 that is 110 and 9.
  int lo = Cell.right() + 1, hi = Cell.left() - 1;
  for (int y = Top; y < Cell.bottom(); ++y)
    for (int x = Cell.left(); x <= Cell.right(); ++x)
      if (x >= 0 && x < Img.width() && y >= 0 && y < Img.height() && Img.pixelColor(x, y) != Back) {
        lo = std::min(lo, x);
        hi = std::max(hi, x);
      }
  return {lo, hi};
}

TEST_F(ListSettings, CaptionsKeepTheTextMargin) {
  Fill(1, {"a-rather-long-file-name-that-never-fits-in-one-cell.bmp"});
  // A selected cell would have highlight pixels in the scanned band, and they would count as
  // caption ink.
  list->DeselectAll();
  for (int margin : {0, 30}) {
    SCOPED_TRACE(margin);
    list->SetTextMargin(margin);
    const QImage img = Shot();
    const QRect cell = list->CellRect(0), box = Box(0);
    // The scan drops the outermost column on each side and begins five rows below the last picture
    // row.
    const auto [lo, hi] = CaptionSpan(img, cell.adjusted(1, 0, -1, -1), box.bottom() + 1 + 4, Rgb(clBtnFace));
    ASSERT_LE(lo, hi) << "no caption painted";
    EXPECT_GE(lo, cell.left() + margin);
    EXPECT_LE(hi, cell.right() - margin);
    if (margin == 0) {
      EXPECT_LT(lo, cell.left() + 15);  // the elided caption uses the whole width
    }
  }
}

TEST_F(ListSettings, MultiSelectionOptionsChangeWhatClicksDo) {
  // Without options a second plain click replaces the selection. vnmsoForceCtrl makes it add to
  // the selection, giving 2, and vnmsoEmptyClickDeselects makes a click beside the cells clear it.
  struct TCase {
    TVNMultiSelectionOptions options;
    int selectedAfterTwoClicks;
    int selectedAfterEmptyClick;  // -1: nothing
  } cases[] = {{{}, 1, 1}, {{vnmsoForceCtrl}, 2, 1}, {{vnmsoEmptyClickDeselects}, 1, -1}};
  Fill(2);
  for (const TCase& c : cases) {
    list->SetMultiSelectionOptions(c.options);
    list->DeselectAll();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->CellRect(0).center());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->CellRect(1).center());
    EXPECT_EQ(list->MultiSelectedImagesCount(), c.selectedAfterTwoClicks);
    EXPECT_EQ(list->SelectedImage(), 1);
    // In the single-column layout entry 1 is the last one, so 10 pixels below it there is no cell.
    // The assertion after this ensures that the click still lands inside the viewport.
    const QPoint below(list->CellRect(1).center().x(), list->CellRect(1).bottom() + 10);
    ASSERT_LT(below.y(), list->viewport()->height());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, below);
    EXPECT_EQ(list->SelectedImage(), c.selectedAfterEmptyClick);
  }
}

}  // namespace
}  // namespace varnix::test
