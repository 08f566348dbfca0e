// The list's display copies follow ThumbnailDisplayFilter, and the forced-Ctrl selection option.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "test_fill_support.h"

namespace varnix::test {
namespace {

// A 300 x 300 checkerboard of single black and white pixels.
void WriteCheckerboard(const std::string& Path) {
  TVNBitmap bmp(300, 300, vn24RGB);
  for (int y = 0; y < 300; ++y) {
    uint8_t* row = bmp.ScanLine(y);
    for (int x = 0; x < 300; ++x) row[x * 3] = row[x * 3 + 1] = row[x * 3 + 2] = ((x + y) & 1) ? 255 : 0;
  }
  auto io = TVarnixIO::CreateFromBitmap(bmp);
  io->SaveToFile(Path, ioBMP);
  ASSERT_FALSE(io->Aborting());
}

// The sample values of the entry's display copy.
std::set<int> DisplayValues(TVNCustomMView& View, int idx, int& Width) {
  std::set<int> out;
  TVNBitmap* b = View.LendDisplayBitmap(idx);
  EXPECT_NE(b, nullptr);
  if (!b) return out;
  Width = b->Width();
  for (int y = 0; y < b->Height(); ++y)
    for (int x = 0; x < b->Width() * 3; ++x) out.insert(b->ScanLine(y)[x]);
  View.ReturnDisplayBitmap(b);
  return out;
}

TEST(ListDisplay, DisplayFilterShrinksTheDisplayCopy) {
  TempDir dir;
  WriteCheckerboard(dir.file("board.bmp"));
  TVNCustomMView view;
  view.SetThreadPoolSize(0);
  view.FillFromDirectory(dir.path().string(), -1, false, "", true, "", false, false, vndtNone, vndtNone,
                         vndtFilename, false, false, "");
  ASSERT_EQ(view.ImageCount(), 1);
  ASSERT_TRUE(view.HasImage(0));
  EXPECT_EQ(view.ThumbnailDisplayFilter(), rfNone);
  int w = 0;
  // rfNone stretches: only the picture's own black and white.
  EXPECT_EQ(DisplayValues(view, 0, w), (std::set<int>{0, 255}));
  EXPECT_EQ(w, 100);
  // A filter averages neighbours into grey; the copy made before is replaced.
  view.SetThumbnailDisplayFilter(rfFastLinear);
  const std::set<int> filtered = DisplayValues(view, 0, w);
  EXPECT_EQ(w, 100);
  EXPECT_GT(filtered.size(), 2u);
  EXPECT_TRUE(std::any_of(filtered.begin(), filtered.end(), [](int v) { return v > 60 && v < 195; })) << "no grey";
  view.SetThumbnailDisplayFilter(rfNone);
  EXPECT_EQ(DisplayValues(view, 0, w), (std::set<int>{0, 255}));
}

TEST(ListDisplay, ForcedCtrlTogglesAndReportsMultiSelecting) {
  TempDir dir;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(WriteImage(dir.file("p" + std::to_string(i) + ".bmp"), 4, 4, ioBMP, i));
  TVNCustomMView view;
  WindowFill(view, dir.path().string(), true);
  ASSERT_EQ(view.ImageCount(), 3);
  view.SetEnableMultiSelect(true);
  view.SetMultiSelectionOptions({vnmsoForceCtrl});
  std::vector<bool> seen;
  view.OnImageSelect = [&](TObject*, int) { seen.push_back(view.MultiSelecting()); };
  view.DeselectAll();
  view.UserSelect(0, false, false);
  view.UserSelect(2, false, false);
  EXPECT_EQ(view.MultiSelectedImagesCount(), 2);
  view.UserSelect(0, false, false);  // a second click takes it out again
  EXPECT_EQ(view.MultiSelectedImagesCount(), 1);
  EXPECT_EQ(view.MultiSelectedImages(0), 2);
  EXPECT_EQ(seen, (std::vector<bool>{true, true, true}));
  // Without multi-selection the option changes nothing.
  view.SetEnableMultiSelect(false);
  seen.clear();
  view.UserSelect(1, false, false);
  EXPECT_EQ(view.MultiSelectedImagesCount(), 1);
  EXPECT_EQ(seen, (std::vector<bool>{false}));
  view.WaitForLoads(5000);
}


// A finished picture stored for an entry replaces its image and display copy and keeps the
// entry's original size; a dropped image leaves the entry, which loads again when asked.
TEST(ListDisplay, FinishedPicturesAndDroppedImages) {
  TempDir dir;
  WriteCheckerboard(dir.file("board.bmp"));
  TVNCustomMView view;
  view.SetThreadPoolSize(0);
  view.FillFromDirectory(dir.path().string(), -1, false, "", true, "", false, false, vndtNone, vndtNone,
                         vndtFilename, false, false, "");
  ASSERT_EQ(view.ImageCount(), 1);
  TVNBitmap copy;
  int ow = 0, oh = 0;
  ASSERT_TRUE(view.CopyStoredImage(0, copy, ow, oh));
  EXPECT_EQ(std::make_pair(ow, oh), std::make_pair(300, 300));
  int w = 0;
  DisplayValues(view, 0, w);
  ASSERT_TRUE(view.HasDisplayCopy(0));

  TVNBitmap finished(40, 20, vn24RGB);
  finished.Fill(double(clRed));
  view.StoreFinishedImage(0, finished);
  EXPECT_FALSE(view.HasDisplayCopy(0));
  EXPECT_EQ(view.ImageOriginalWidth(0), 300);
  EXPECT_EQ(view.ImageOriginalHeight(0), 300);
  ASSERT_TRUE(view.CopyStoredImage(0, copy, ow, oh));
  EXPECT_EQ(std::make_pair(copy.Width(), copy.Height()), std::make_pair(40, 20));
  EXPECT_EQ(std::make_pair(ow, oh), std::make_pair(300, 300));

  view.DropImage(0);
  EXPECT_FALSE(view.HasImage(0));
  EXPECT_FALSE(view.HasDisplayCopy(0));
  EXPECT_FALSE(view.CopyStoredImage(0, copy, ow, oh));
  EXPECT_EQ(view.ImageCount(), 1);
  EXPECT_TRUE(view.ObtainImageNow(0, false, false));
  EXPECT_TRUE(view.HasImage(0));

  // Indices outside the list are ignored.
  EXPECT_FALSE(view.CopyStoredImage(5, copy, ow, oh));
  view.StoreFinishedImage(-1, finished);
  view.DropImage(7);
}

}  // namespace
}  // namespace varnix::test
