// Folder sheets of several folders and files: the cell order each sort gives, subfolders, and
// page ranges that come out the same bytes as those pages of a run of every page.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "image/VNBitmap.h"
#include "io/VNVarnixIO.h"
#include "sheet/VNFolderSheet.h"
#include "test_sheet_support.h"
#include "VNTestUtil.h"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using test::LoadPage;
using test::PixelAt;
using test::SheetColor;
using test::WindowArgs;

// Writes a solid 40 x 30 picture of Colour (format by extension), optionally with an EXIF date of
// taking, then Padding bytes after the picture's data (which readers ignore) to set the file's size.
void WriteSolid(const std::string& File, TColor Colour, const std::string& Taken = "", size_t Padding = 0) {
  TVNBitmap b(40, 30, vn24RGB);
  b.Fill(double(Colour));
  auto io = TVarnixIO::CreateFromBitmap(b);
  io->Params().SetJPEG_Quality(95);
  if (!Taken.empty()) {
    io->Params().SetEXIF_HasEXIFData(true);
    io->Params().SetEXIF_DateTimeOriginal(Taken);
  }
  io->SaveToFile(File, 0);
  ASSERT_FALSE(io->Aborting()) << File;
  std::ofstream(File, std::ios::binary | std::ios::app) << std::string(Padding, '\0');
}

void SetWritten(const std::string& File, int HoursAgo) {
  fs::last_write_time(File, fs::file_time_type::clock::now() - std::chrono::hours(HoursAgo));
}

// One picture a page without captions or shadow: the options for pages of Folder into Out.
TVNFolderSheetOptions OnePerPage(const std::vector<std::string>& Inputs, const std::string& Out) {
  TVNFolderSheetOptions o;
  o.Inputs = Inputs;
  o.Sheet = WindowArgs(Out, 64, 64);
  o.Sheet.iColumns = 1;
  o.Sheet.iRows = 1;
  o.Sheet.ShowText = false;
  o.Sheet.DropShadow = false;
  return o;
}

// The names the pages show, in page order: each page's centre is matched to the nearest colour.
std::vector<std::string> PageOrder(const TVNFolderSheetResult& R, const std::map<std::string, TColor>& Colours) {
  std::vector<std::string> names;
  for (const std::string& file : R.Files) {
    const auto page = LoadPage(file);
    const TColor c = PixelAt(*page, page->Width() / 2, page->Height() / 2);
    std::string best;
    int bestDistance = 1 << 30;
    for (const auto& [name, colour] : Colours) {
      int d = 0;
      for (int shift : {0, 8, 16}) d += std::abs(int((c >> shift) & 0xFF) - int((colour >> shift) & 0xFF));
      if (d < bestDistance) {
        bestDistance = d;
        best = name;
      }
    }
    names.push_back(best);
  }
  return names;
}

// Each sort and its reverse put the cells in the expected order: names by their bytes or with
// digit runs by value, the last write, the EXIF date of taking (the last write for a picture
// without one) and the file's size.
TEST(SheetFolderInputs, SortOrders) {
  test::TempDir pics;
  struct TFile {
    std::string Name, Taken;
    int HoursAgo;
    size_t Padding;
  };
  const std::vector<TFile> files = {
      {"IMG_10.jpg", "2021:05:01 10:00:00", 30, 3000},
      {"IMG_2.jpg", "2019:01:01 08:00:00", 10, 9000},
      {"img_3.jpg", "", 20, 0},  // no EXIF date: taken counts its last write, 20 hours ago
      {"IMG_1.jpg", "2030:01:01 00:00:00", 40, 6000},
  };
  std::map<std::string, TColor> colours;
  for (size_t i = 0; i < files.size(); ++i) {
    colours[files[i].Name] = SheetColor(int(i) * 3);
    WriteSolid(pics.file(files[i].Name), colours[files[i].Name], files[i].Taken, files[i].Padding);
    SetWritten(pics.file(files[i].Name), files[i].HoursAgo);
  }
  struct TCase {
    TVNSheetSort Sort;
    bool Reverse;
    std::vector<std::string> Order;
  };
  const TCase cases[] = {
      {TVNSheetSort::Name, false, {"IMG_1.jpg", "IMG_10.jpg", "IMG_2.jpg", "img_3.jpg"}},
      {TVNSheetSort::Natural, false, {"IMG_1.jpg", "IMG_2.jpg", "img_3.jpg", "IMG_10.jpg"}},
      {TVNSheetSort::Natural, true, {"IMG_10.jpg", "img_3.jpg", "IMG_2.jpg", "IMG_1.jpg"}},
      {TVNSheetSort::Date, false, {"IMG_1.jpg", "IMG_10.jpg", "img_3.jpg", "IMG_2.jpg"}},
      {TVNSheetSort::Taken, false, {"IMG_2.jpg", "IMG_10.jpg", "img_3.jpg", "IMG_1.jpg"}},
      {TVNSheetSort::Size, false, {"img_3.jpg", "IMG_10.jpg", "IMG_1.jpg", "IMG_2.jpg"}},
      {TVNSheetSort::Size, true, {"IMG_2.jpg", "IMG_1.jpg", "IMG_10.jpg", "img_3.jpg"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("sort " + std::to_string(int(c.Sort)) + (c.Reverse ? " reversed" : ""));
    test::TempDir out;
    TVNFolderSheetOptions o = OnePerPage({pics.path().string()}, out.file("p.png"));
    o.Sort = c.Sort;
    o.Reverse = c.Reverse;
    EXPECT_EQ(PageOrder(VNComposeFolderSheets(o), colours), c.Order);
  }
}

// Natural order on the digit runs themselves: values compare, not lengths of spelling alone, and
// leading zeros only break ties.
TEST(SheetFolderInputs, NaturalOrderOfDigitRuns) {
  test::TempDir pics, out;
  const std::vector<std::string> names = {"a100.png", "a020.png", "a9.png", "a20.png", "b1.png", "A5.png"};
  std::map<std::string, TColor> colours;
  for (size_t i = 0; i < names.size(); ++i) {
    colours[names[i]] = SheetColor(int(i) * 5 + 1);
    WriteSolid(pics.file(names[i]), colours[names[i]]);
  }
  TVNFolderSheetOptions o = OnePerPage({pics.path().string()}, out.file("p.png"));
  o.Sort = TVNSheetSort::Natural;
  EXPECT_EQ(PageOrder(VNComposeFolderSheets(o), colours),
            (std::vector<std::string>{"A5.png", "a9.png", "a20.png", "a020.png", "a100.png", "b1.png"}));
}

// Several inputs keep their order (unsorted) or merge (sorted); a named file is taken as it is;
// recursion adds the subfolders, not hidden ones; a missing input is refused by name.
TEST(SheetFolderInputs, FoldersFilesAndSubfolders) {
  test::TempDir a, b, out;
  fs::create_directories(a.path() / "sub" / "deeper");
  fs::create_directories(a.path() / ".hidden");
  std::map<std::string, TColor> colours;
  int n = 0;
  for (const std::string rel : {"a1.png", "sub/s1.png", "sub/deeper/d1.png", ".hidden/h1.png"}) {
    const std::string name = fs::path(rel).filename().string();
    colours[name] = SheetColor(7 * n++);
    WriteSolid(a.file(rel), colours[name]);
  }
  colours["b1.png"] = SheetColor(7 * n++);
  WriteSolid(b.file("b1.png"), colours["b1.png"]);
  colours["0loose.png"] = SheetColor(7 * n++);
  WriteSolid(out.file("0loose.png"), colours["0loose.png"]);

  TVNFolderSheetOptions o = OnePerPage({b.path().string(), a.path().string(), out.file("0loose.png")},
                                       out.file("p.png"));
  o.SortByName = false;
  EXPECT_EQ(PageOrder(VNComposeFolderSheets(o), colours), (std::vector<std::string>{"b1.png", "a1.png", "0loose.png"}));
  o.Recursive = true;
  EXPECT_EQ(PageOrder(VNComposeFolderSheets(o), colours),
            (std::vector<std::string>{"b1.png", "a1.png", "s1.png", "d1.png", "0loose.png"}));
  o.Inputs = {a.path().string()};
  o.SortByName = true;
  o.Sort = TVNSheetSort::Natural;
  o.Reverse = true;
  EXPECT_EQ(PageOrder(VNComposeFolderSheets(o), colours), (std::vector<std::string>{"s1.png", "d1.png", "a1.png"}));

  o.Inputs = {a.path().string(), a.file("nothing-here")};
  try {
    VNComposeFolderSheets(o);
    ADD_FAILURE() << "a missing input was accepted";
  } catch (const EVNException& e) {
    EXPECT_NE(std::string(e.what()).find("nothing-here: no such file or folder"), std::string::npos) << e.what();
  }
}

// A subfolder's picture is captioned with its path below the folder named: the same file name
// in a subfolder has the wider caption.
TEST(SheetFolderInputs, RecursiveCaptionsGiveTheSubfolder) {
  test::TempDir pics, out;
  fs::create_directories(pics.path() / "subfolder");
  WriteSolid(pics.file("x.png"), SheetColor(1));
  WriteSolid(pics.file("subfolder/x.png"), SheetColor(2));
  TVNFolderSheetOptions o = OnePerPage({pics.path().string()}, out.file("p.png"));
  o.Sheet = WindowArgs(out.file("p.png"), 300, 200);
  o.Sheet.iColumns = 1;
  o.Sheet.iRows = 1;
  o.Sheet.DropShadow = false;
  o.Recursive = true;
  o.SortByName = false;  // the folder's own pictures, then its subfolders'
  const TVNFolderSheetResult r = VNComposeFolderSheets(o);
  ASSERT_EQ(r.Files.size(), 2u);
  std::vector<int> widths;
  for (const std::string& file : r.Files) {
    const auto page = LoadPage(file);
    // The caption is the dark ink below the picture.
    int x1 = page->Width(), x2 = -1;
    for (int y = page->Height() / 2; y < page->Height(); ++y)
      for (int x = 0; x < page->Width(); ++x) {
        const TColor c = PixelAt(*page, x, y);
        if ((c & 0xFF) < 80 && ((c >> 8) & 0xFF) < 80 && ((c >> 16) & 0xFF) < 80) {
          x1 = std::min(x1, x);
          x2 = std::max(x2, x);
        }
      }
    widths.push_back(x2 - x1);
  }
  EXPECT_GT(widths[0], 0);
  EXPECT_GT(widths[1], 2 * widths[0]) << "subfolder/x.png is captioned like x.png";
}

std::string Bytes(const std::string& File) {
  std::ifstream in(File, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Any range of pages, with any number of loading threads, writes the bytes of those pages of a
// run of every page, under the same names; a range past the last page stops at it. The heading
// "###" alone is empty on the first page only, so its cells differ from the later pages'.
TEST(SheetFolderInputs, PageRangesMatchTheWholeRun) {
  const std::string samples = std::string(VARNIX_SOURCE_DIR) + "/samples";
  for (const char* ext : {"png", "jpg"}) {
    SCOPED_TRACE(ext);
    test::TempDir whole, parts;
    TVNFolderSheetOptions o;
    o.Folder = samples;
    o.Sheet = WindowArgs(whole.file(std::string("s.") + ext), 640, 480);
    o.Sheet.iColumns = 3;
    o.Sheet.iRows = 2;
    o.Sheet.Heading = "###";
    const TVNFolderSheetResult all = VNComposeFolderSheets(o);
    ASSERT_EQ(all.Files.size(), 4u);
    struct TRange {
      int First, Last, Jobs;
    };
    for (const TRange& range : {TRange{0, 0, 1}, TRange{1, 2, 3}, TRange{2, 99, 0}}) {
      SCOPED_TRACE(std::to_string(range.First) + "-" + std::to_string(range.Last));
      o.Sheet.sFilename = parts.file(std::string("s.") + ext);
      o.Sheet.iPageNo = range.First;
      o.LastPage = range.Last;
      o.Jobs = range.Jobs;
      const TVNFolderSheetResult r = VNComposeFolderSheets(o);
      ASSERT_EQ(int(r.Files.size()), std::min(range.Last, 3) - range.First + 1);
      for (size_t i = 0; i < r.Files.size(); ++i) {
        const size_t page = size_t(range.First) + i;
        EXPECT_EQ(fs::path(r.Files[i]).filename(), fs::path(all.Files[page]).filename());
        EXPECT_TRUE(Bytes(r.Files[i]) == Bytes(all.Files[page])) << "page " << page + 1 << " differs";
      }
    }
  }
}

}  // namespace
}  // namespace varnix

namespace varnix {
namespace {

// Long names under templates of one and two lines, cut at the end or in the middle: every
// caption's ink, measured on the page, stays inside its own cell, and a two-line template shows
// two lines of text below the picture, which keeps clear of them.
TEST(SheetFolderInputs, TemplateCaptionsStayInTheirCells) {
  test::TempDir pics, out;
  for (int i = 1; i <= 3; ++i)
    WriteSolid(pics.file("IMG_20240611_18300" + std::to_string(i) + "_a_rather_long_name_for_a_cell_000" +
                         std::to_string(i) + ".png"),
               0xF0E0C0, "", 0);
  struct TCase {
    std::string Caption;
    bool Middle;
    int Lines;
  };
  const TCase cases[] = {
      {"", true, 1},
      {"{index}: {name}", false, 1},
      {"{index}: {name}", true, 1},
      {"{stem} in {folder}\\n{w} x {h}, {size}, {ext}, {date}", true, 2},
      {"{name}\n{name} {name}", false, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Caption + (c.Middle ? " (middle)" : ""));
    TVNFolderSheetOptions o;
    o.Folder = pics.path().string();
    o.Sheet = WindowArgs(out.file("c.png"), 900, 300);
    o.Sheet.iColumns = 3;
    o.Sheet.iRows = 1;
    o.Sheet.DropShadow = false;
    o.Caption = c.Caption;
    o.CaptionCutMiddle = c.Middle;
    const TVNFolderSheetResult r = VNComposeFolderSheets(o);
    ASSERT_EQ(r.Files.size(), 1u);
    const auto page = LoadPage(r.Files[0]);
    const TVNSheetGrid grid = VNSheetGrid(900, 300, 3, 1, 6, 6, 12, 12, 12, 12, 0);
    for (int cell = 0; cell < 3; ++cell) {
      SCOPED_TRACE("cell " + std::to_string(cell));
      const int x0 = int(grid.CellX(cell)), x1 = int(grid.CellX(cell) + grid.CellWidth);
      // Ink rows and columns between this cell's middle and the next gap's middle on each side.
      const int left = cell == 0 ? 0 : x0 - 3, right = cell == 2 ? 900 : x1 + 3;
      int inkLeft = right, inkRight = -1, pictureBottom = -1;
      std::vector<bool> inkRow(300, false);
      for (int y = 0; y < 300; ++y)
        for (int x = left; x < right; ++x) {
          const TColor p = PixelAt(*page, x, y);
          if ((p & 0xFF) < 100 && ((p >> 8) & 0xFF) < 100 && ((p >> 16) & 0xFF) < 100) {
            inkLeft = std::min(inkLeft, x);
            inkRight = std::max(inkRight, x);
            inkRow[size_t(y)] = true;
          } else if (p == 0xF0E0C0) {
            pictureBottom = std::max(pictureBottom, y);
          }
        }
      ASSERT_GE(inkRight, 0) << "no caption";
      EXPECT_GE(inkLeft, x0);
      EXPECT_LT(inkRight, x1);
      EXPECT_GT(inkRight - inkLeft, int(grid.CellWidth) / 2) << "the caption was cut to almost nothing";
      // Text lines: runs of ink rows taller than an underscore (which sits apart below its line).
      int runs = 0, firstInk = 300;
      std::string rows;
      for (int y = 0, start = -1; y <= 300; ++y) {
        const bool ink = y < 300 && inkRow[size_t(y)];
        if (ink && start < 0) start = y;
        if (!ink && start >= 0) {
          rows += std::to_string(start) + "-" + std::to_string(y) + " ";
          if (y - start >= 8) ++runs;
          start = -1;
        }
        if (ink) firstInk = std::min(firstInk, y);
      }
      EXPECT_EQ(runs, c.Lines) << rows;
      EXPECT_LT(pictureBottom, firstInk) << "the picture runs into its caption";
    }
  }
}

}  // namespace
}  // namespace varnix
