// Print-to-file driver: files and their names, event order, single pages, formats by extension,
// save failures, abort.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include "image/VNBitmap.h"
#include "io/VNVarnixIO.h"
#include "multi/VNMIO.h"
#include "sheet/VNSheet.h"
#include "test_sheet_support.h"
#include "VNPixelHash.h"
#include "VNTestUtil.h"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using test::AddSolidImages;
using test::Hex;
using test::LoadPage;
using test::PixelAt;
using test::SheetColor;
using test::WindowArgs;

std::string Magic(const std::string& File) {
  std::ifstream in(File, std::ios::binary);
  char b[4] = {};
  in.read(b, 4);
  return std::string(b, size_t(in.gcount()));
}


// The centre of cell (c, r) on a 1920 x 1080 page of the window's layout.
int CellX(int c) { return int(c * 475.5 + 12 + 234); }
int CellY(int r) { return int(r * 265.5 + 12 + 129); }

TEST(SheetFileNames, NumberedPages) {
  struct Case {
    std::string Name;
    int Page;
    std::string Expected;
  } cases[] = {{"ContactSheet.jpg", 0, "ContactSheet.jpg"},
               {"ContactSheet.jpg", 1, "ContactSheet_2.jpg"},
               {"ContactSheet.jpg", 2, "ContactSheet_3.jpg"},
               {"/a/b.c/sheet", 1, "/a/b.c/sheet_2"},
               {"/a/b/sheet.tar.png", 9, "/a/b/sheet.tar_10.png"},
               {"noext", 3, "noext_4"},
               {"dir/.hidden", 1, "dir/_2.hidden"}};
  for (const Case& k : cases) EXPECT_EQ(VNSheetPageFileName(k.Name, k.Page), k.Expected) << k.Name;
}

// 16 images: one file named as given; the driver reports 0 after its page and 100 in its finish,
// so the owner sees the finish once per page and once more.
TEST(SheetFile, OnePageAndItsEvents) {
  test::TempDir dir;
  TVarnixMIO mio;
  AddSolidImages(mio, 16);
  test::TEventLog log;
  log.Attach(mio);
  const std::string name = dir.file("ContactSheet.jpg");
  PrintImagesToFile(mio, WindowArgs(name));
  EXPECT_TRUE(fs::exists(name));
  EXPECT_FALSE(fs::exists(dir.file("ContactSheet_2.jpg")));
  std::vector<int> expected = {0, 6, 12, 18, 25, 31, 37, 43, 50, 56, 62, 68, 75, 81, 87, 93, 100, -1, 0, 100, -1};
  EXPECT_EQ(log.Events, expected);
  EXPECT_EQ(mio.ProgressTask(), vntUnknown);
  const auto pageFile = LoadPage(name);
  TVNBitmap& page = *pageFile;
  EXPECT_EQ(page.Width(), 1920);
  EXPECT_EQ(page.Height(), 1080);
}

// 17 images: the second file, named with _2, holds image 16 top left and otherwise background.
TEST(SheetFile, SeventeenImagesMakeTwoFiles) {
  test::TempDir dir;
  TVarnixMIO mio;
  AddSolidImages(mio, 17);
  test::TEventLog log;
  log.Attach(mio);
  TVNSheetFileArgs a = WindowArgs(dir.file("ContactSheet.bmp"));
  a.DropShadow = false;
  PrintImagesToFile(mio, a);
  EXPECT_EQ(log.Finishes(), 3);
  const auto firstFile = LoadPage(dir.file("ContactSheet.bmp"));
  TVNBitmap& first = *firstFile;
  const auto secondFile = LoadPage(dir.file("ContactSheet_2.bmp"));
  TVNBitmap& second = *secondFile;
  EXPECT_EQ(PixelAt(first, CellX(3), CellY(3)), SheetColor(15));
  EXPECT_EQ(PixelAt(second, CellX(0), CellY(0)), SheetColor(16)) << Hex(PixelAt(second, CellX(0), CellY(0)));
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      if (r || c) {
        EXPECT_EQ(PixelAt(second, CellX(c), CellY(r)), clWhite) << c << "," << r;
      }
    }
  EXPECT_FALSE(fs::exists(dir.file("ContactSheet_3.bmp")));
}

// No images: all pages writes nothing, page 0 writes a blank page; both run the finish.
TEST(SheetFile, NoImages) {
  test::TempDir dir;
  TVarnixMIO mio;
  test::TEventLog log;
  log.Attach(mio);
  TVNSheetFileArgs a = WindowArgs(dir.file("none.bmp"), 64, 48);
  PrintImagesToFile(mio, a);
  EXPECT_FALSE(fs::exists(dir.file("none.bmp")));
  EXPECT_EQ(log.Events, (std::vector<int>{100, -1}));

  a.iPageNo = 0;
  a.BackgroundColor = 0x336699;
  PrintImagesToFile(mio, a);
  const auto pageFile = LoadPage(dir.file("none.bmp"));
  TVNBitmap& page = *pageFile;
  ASSERT_EQ(page.Width(), 64);
  for (int y = 0; y < 48; y += 5)
    for (int x = 0; x < 64; x += 5) ASSERT_EQ(PixelAt(page, x, y), TColor(0x336699)) << x << "," << y;
}

// Page 1 of 40 images goes to the given name itself with images 16 to 31 and the heading of page 2.
TEST(SheetFile, OneChosenPage) {
  test::TempDir dir;
  TVarnixMIO mio;
  AddSolidImages(mio, 40);
  std::string heading;
  mio.OnPrintPage = [&](TObject*, int, bool, int, int, double, double, std::string& H, TVNFont&) { heading = H; };
  TVNSheetFileArgs a = WindowArgs(dir.file("page.bmp"));
  a.iPageNo = 1;
  a.DropShadow = false;
  a.Heading = "Sheet ###";
  PrintImagesToFile(mio, a);
  EXPECT_EQ(heading, "Sheet  Page 2");
  EXPECT_FALSE(fs::exists(dir.file("page_2.bmp")));
  const auto pageFile = LoadPage(dir.file("page.bmp"));
  TVNBitmap& page = *pageFile;
  // The heading pushes the cells down; the middle of each cell still shows its image.
  EXPECT_EQ(PixelAt(page, CellX(0), CellY(0) + 30), SheetColor(16));
  EXPECT_EQ(PixelAt(page, CellX(3), CellY(3)), SheetColor(31));
}

// The extension chooses the writer; without one the page is a JPEG.
TEST(SheetFile, FormatByExtension) {
  test::TempDir dir;
  TVarnixMIO mio;
  AddSolidImages(mio, 2);
  struct Case {
    std::string Name, Magic;
  } cases[] = {{"s.png", "\x89PNG"}, {"s.bmp", "BM"}, {"s.jpg", "\xFF\xD8\xFF"}, {"sheet", "\xFF\xD8\xFF"}};
  for (const Case& k : cases) {
    PrintImagesToFile(mio, WindowArgs(dir.file(k.Name), 320, 200));
    EXPECT_EQ(Magic(dir.file(k.Name)).substr(0, k.Magic.size()), k.Magic) << k.Name;
  }
}

// A writer that fails (here: a format without one) raises "Unable to save to <name>"; a file
// error passes through. Either way the pages before stay, and the driver's own finish does not
// run.
TEST(SheetFile, SaveFailure) {
  test::TempDir dir;
  TVarnixMIO mio;
  AddSolidImages(mio, 20);
  test::TEventLog log;
  log.Attach(mio);
  try {
    PrintImagesToFile(mio, WindowArgs(dir.file("s.jp2"), 400, 300));
    FAIL() << "no error";
  } catch (const EVNException& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to save to " + dir.file("s.jp2"));
  }
  EXPECT_FALSE(fs::exists(dir.file("s.jp2")));
  EXPECT_EQ(log.Events, (std::vector<int>{0, 6, 12, 18, 25, 31, 37, 43, 50, 56, 62, 68, 75, 81, 87, 93, 100, -1}));

  log.Events.clear();
  fs::create_directory(dir.file("s_2.jpg"));  // the second page's name is taken by a folder
  EXPECT_THROW(PrintImagesToFile(mio, WindowArgs(dir.file("s.jpg"), 400, 300)), std::exception);
  EXPECT_TRUE(fs::exists(dir.file("s.jpg")));
  EXPECT_EQ(log.Finishes(), 2);  // the two engine calls

  EXPECT_THROW(PrintImagesToFile(mio, WindowArgs("", 400, 300)), EVNException);
  TVNSheetFileArgs noGrid = WindowArgs(dir.file("g.jpg"), 400, 300);
  noGrid.iRows = 0;
  EXPECT_THROW(PrintImagesToFile(mio, noGrid), EVNException);
}

// Abort set from the progress handler (as the window does at every report) stops after the
// current image; that page is still saved, no later page is composed, and the finish runs.
TEST(SheetFile, AbortSavesThePageSoFar) {
  test::TempDir dir;
  TVarnixMIO mio;
  AddSolidImages(mio, 40);
  bool abort = false;
  int images = 0, finishes = 0;
  mio.OnProgress = [&](TObject*, int per) {
    if (mio.ProgressTask() == vntPrinting && per < 100 && ++images == 3) abort = true;
    mio.SetAborting(abort);
  };
  mio.OnFinishWork = [&](TObject*) { ++finishes; };
  TVNSheetFileArgs a = WindowArgs(dir.file("s.bmp"));
  a.DropShadow = false;
  PrintImagesToFile(mio, a);
  EXPECT_EQ(images, 3);
  EXPECT_EQ(finishes, 2);
  EXPECT_FALSE(fs::exists(dir.file("s_2.bmp")));
  const auto pageFile = LoadPage(dir.file("s.bmp"));
  TVNBitmap& page = *pageFile;
  EXPECT_EQ(PixelAt(page, CellX(2), CellY(0)), SheetColor(2));
  EXPECT_EQ(PixelAt(page, CellX(3), CellY(0)), clWhite);
}

}  // namespace
}  // namespace varnix

namespace varnix {
namespace {

// Readying the next cells' pictures on worker threads changes nothing on the pages: the same
// pixels with shadows, captions and frames, on every page, also when an abort stops the first page
// with pictures readied and not drawn, which are all given back.
TEST(SheetFile, PreparingAheadWritesTheSamePages) {
  struct TCase {
    const char* Name;
    int AbortAfter;  // 0: never
  };
  for (const TCase c : {TCase{"every page", 0}, TCase{"abort on the first page", 5}}) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> hashes[2];
    for (const bool ahead : {false, true}) {
      test::TempDir dir;
      TVarnixMIO mio;
      for (int i = 0; i < 21; ++i) AddSolidImages(mio, 1, 40 + 13 * i, 90 - 3 * i, i);
      int images = 0;
      mio.OnProgress = [&](TObject*, int per) {
        if (mio.ProgressTask() == vntPrinting && per < 100 && ++images == c.AbortAfter) mio.SetAborting(true);
      };
      TVNSheetFileArgs a = WindowArgs(dir.file("s.png"), 640, 480);
      a.CellBorder = true;
      a.ImageBorder = true;
      a.PrepareAhead = ahead;
      PrintImagesToFile(mio, a);
      EXPECT_EQ(mio.MultiBitmap().ImageList().LentBitmapsCount(), 0);
      for (int p = 0; fs::exists(dir.file(VNSheetPageFileName("s.png", p))); ++p)
        hashes[ahead].push_back(test::RGBAHash(*LoadPage(dir.file(VNSheetPageFileName("s.png", p)))));
    }
    EXPECT_EQ(hashes[0].size(), c.AbortAfter ? 1u : 2u);
    EXPECT_EQ(hashes[0], hashes[1]);
  }
}

}  // namespace
}  // namespace varnix
