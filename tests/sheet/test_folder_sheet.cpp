// Contact sheets of a whole folder: the bundled samples checked structurally, stopping, single and
// chosen pages, EXIF orientation, and the pages against those the window writes for the same
// folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "image/VNBitmap.h"
#include "image/VNSettings.h"
#include "io/VNVarnixIO.h"
#include "multi/VNMView.h"
#include "sheet/VNFolderSheet.h"
#include "sheet/VNSheet.h"
#include "test_sheet_support.h"
#include "VNTestUtil.h"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using test::LoadPage;
using test::PixelAt;
using test::SheetColor;
using test::WindowArgs;

// Whether the rectangle holds a pixel darker than Limit in every channel.
bool HasInk(TVNBitmap& Page, int X1, int Y1, int X2, int Y2, int Limit) {
  for (int y = Y1; y < Y2; ++y)
    for (int x = X1; x < X2; ++x) {
      const TColor c = PixelAt(Page, x, y);
      if (int(c & 0xFF) < Limit && int((c >> 8) & 0xFF) < Limit && int((c >> 16) & 0xFF) < Limit) return true;
    }
  return false;
}

// The bundled samples make two 1920 x 1080 pages; every placed cell has a picture and a caption,
// the cells after the last picture are empty, and the damaged file is drawn with its picture.
TEST(SheetFolder, SamplesMakeTwoPages) {
  const std::string samples = std::string(VARNIX_SOURCE_DIR) + "/samples";
  test::TempDir dir;
  TVNFolderSheetOptions o;
  o.Folder = samples;
  o.Sheet = WindowArgs(dir.file("ContactSheet.jpg"));
  std::vector<int> done;
  const TVNFolderSheetResult r = VNComposeFolderSheets(o, [&](int Done, int Total, int, int) {
    done.push_back(Done);
    EXPECT_EQ(Total, 21);
    return true;
  });
  EXPECT_EQ(r.Pictures, 21);
  EXPECT_EQ(r.Pages, 2);
  EXPECT_EQ(r.Drawn, 21);
  EXPECT_FALSE(r.Stopped);
  ASSERT_EQ(r.Files, (std::vector<std::string>{dir.file("ContactSheet.jpg"), dir.file("ContactSheet_2.jpg")}));
  ASSERT_EQ(done.size(), 21u);
  EXPECT_EQ(done.back(), 21);
  EXPECT_EQ(r.Unreadable, (std::vector<std::string>{samples + "/21_damaged.jpg"}));
  EXPECT_FALSE(fs::exists(dir.file("ContactSheet_3.jpg")));

  for (int p = 0; p < 2; ++p) {
    const auto pageFile = LoadPage(r.Files[size_t(p)]);
    TVNBitmap& page = *pageFile;
    ASSERT_EQ(page.Width(), 1920);
    ASSERT_EQ(page.Height(), 1080);
    for (int cell = 0; cell < 16; ++cell) {
      const int c = cell % 4, rw = cell / 4, x0 = int(c * 475.5 + 12), y0 = int(rw * 265.5 + 12);
      const bool placed = p * 16 + cell < 21;
      SCOPED_TRACE("page " + std::to_string(p + 1) + " cell " + std::to_string(cell));
      // Picture: something that is not the white page in the upper part of the cell.
      bool picture = false;
      for (int y = y0 + 20; y < y0 + 200 && !picture; y += 3)
        for (int x = x0 + 20; x < x0 + 450 && !picture; x += 3) picture = PixelAt(page, x, y) != clWhite;
      // Although JPEG, a white page stays white enough that an empty cell has no mark anywhere.
      EXPECT_EQ(picture, placed);
      // Caption: dark text in the band at the cell's bottom, centred.
      EXPECT_EQ(HasInk(page, x0 + 100, y0 + 259 - 30, x0 + 370, y0 + 259, 80), placed);
    }
  }
}

// A page beyond the pixel limit is refused before any picture is loaded and nothing is written.
TEST(SheetFolder, PageBeyondThePixelLimitIsRefused) {
  const std::string samples = std::string(VARNIX_SOURCE_DIR) + "/samples";
  test::TempDir dir;
  TVNFolderSheetOptions o;
  o.Folder = samples;
  o.Sheet = WindowArgs(dir.file("big.jpg"), 65535, 65535);
  int progress = 0;
  try {
    VNComposeFolderSheets(o, [&](int, int, int, int) { return ++progress > 0; });
    FAIL() << "no exception";
  } catch (const EVNPixelLimit& e) {
    EXPECT_STREQ(e.what(), "image of 65535 x 65535 pixels exceeds the limit of 268435456 pixels");
  }
  EXPECT_EQ(progress, 0);
  EXPECT_FALSE(fs::exists(dir.file("big.jpg")));
  const int64_t saved = VNGlobalSettings().MaxPixels();
  VNGlobalSettings().SetMaxPixels(640 * 360);
  o.Sheet = WindowArgs(dir.file("small.jpg"), 640, 360);
  o.Sheet.iPageNo = 0;
  const TVNFolderSheetResult r = VNComposeFolderSheets(o);
  VNGlobalSettings().SetMaxPixels(saved);
  EXPECT_EQ(r.Files, std::vector<std::string>{dir.file("small.jpg")});
}

// Stopping from the progress handler writes the page being composed and nothing after it; one
// chosen page writes that page to the given name.
TEST(SheetFolder, StopAndSinglePage) {
  const std::string samples = std::string(VARNIX_SOURCE_DIR) + "/samples";
  test::TempDir dir;
  TVNFolderSheetOptions o;
  o.Folder = samples;
  o.Sheet = WindowArgs(dir.file("s.jpg"), 640, 360);
  const TVNFolderSheetResult r = VNComposeFolderSheets(o, [](int Done, int, int, int) { return Done < 2; });
  EXPECT_TRUE(r.Stopped);
  EXPECT_EQ(r.Drawn, 2);
  EXPECT_EQ(r.Files, std::vector<std::string>{dir.file("s.jpg")});
  EXPECT_FALSE(fs::exists(dir.file("s_2.jpg")));

  o.Sheet.sFilename = dir.file("only.png");
  o.Sheet.iPageNo = 1;
  const TVNFolderSheetResult one = VNComposeFolderSheets(o);
  EXPECT_EQ(one.Pictures, 5);
  EXPECT_EQ(one.Files, std::vector<std::string>{dir.file("only.png")});
  const auto pageFile = LoadPage(dir.file("only.png"));
  TVNBitmap& page = *pageFile;
  EXPECT_EQ(page.Width(), 640);

  o.Sheet.iPageNo = -1;
  o.Sheet.sFilename = dir.file("chosen.jpg");
  o.Select = {"03_meadow_walk.jpg", samples + "/01_alpine_morning.jpg"};
  const TVNFolderSheetResult chosen = VNComposeFolderSheets(o);
  EXPECT_EQ(chosen.Pictures, 2);
  EXPECT_EQ(chosen.Files, std::vector<std::string>{dir.file("chosen.jpg")});
  o.Select.clear();

  o.Sheet.iPageNo = 2;
  EXPECT_THROW(VNComposeFolderSheets(o), EVNException);
  o.Sheet.iPageNo = -1;
  o.Select = {"nothing-like-it.jpg"};
  EXPECT_THROW(VNComposeFolderSheets(o), EVNException);
  o.Select.clear();
  o.Folder = dir.file("no-such-folder");
  EXPECT_THROW(VNComposeFolderSheets(o), EVNException);
}

// Writes a solid Width x Height JPEG whose EXIF block says the stored picture is to be turned
// (orientation 6: 90 degrees clockwise).
void WriteTurnedJpeg(const std::string& File, int Width, int Height) {
  TVNBitmap b(Width, Height, vn24RGB);
  b.Fill(double(RGBColor(200, 30, 30)));
  auto io = TVarnixIO::CreateFromBitmap(b);
  io->SaveToFile(File, 0);
  ASSERT_FALSE(io->Aborting());
  std::ifstream in(File, std::ios::binary);
  std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  ASSERT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  // APP1 "Exif": a little-endian TIFF header and one IFD entry, Orientation (274) = 6.
  const std::string tiff("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0", 26);
  const std::string body = std::string("Exif\0\0", 6) + tiff;
  const size_t len = body.size() + 2;
  const std::string app1 = std::string("\xFF\xE1") + char(len >> 8) + char(len & 0xFF) + body;
  std::ofstream out(File, std::ios::binary | std::ios::trunc);
  out << jpeg.substr(0, 2) << app1 << jpeg.substr(2);
}

// The bounding box of the pixels of a page that are clearly not white: width and height.
std::pair<int, int> InkSize(TVNBitmap& Page) {
  int x1 = Page.Width(), y1 = Page.Height(), x2 = -1, y2 = -1;
  for (int y = 0; y < Page.Height(); ++y)
    for (int x = 0; x < Page.Width(); ++x) {
      const TColor c = PixelAt(Page, x, y);
      if ((c & 0xFF) < 230 || ((c >> 8) & 0xFF) < 230 || ((c >> 16) & 0xFF) < 230) {
        x1 = std::min(x1, x);
        y1 = std::min(y1, y);
        x2 = std::max(x2, x);
        y2 = std::max(y2, y);
      }
    }
  return {x2 - x1 + 1, y2 - y1 + 1};
}

// Folder sheets apply the EXIF orientation unless told to keep pictures as stored: a wide
// picture stored with orientation 6 is drawn tall, or wide with AutoOrient off.
TEST(SheetFolder, ExifOrientationIsAppliedUnlessTurnedOff) {
  test::TempDir pics, out;
  WriteTurnedJpeg(pics.file("turned.jpg"), 90, 30);
  for (const bool orient : {true, false}) {
    SCOPED_TRACE(orient ? "auto-orient" : "as stored");
    TVNFolderSheetOptions o;
    o.Folder = pics.path().string();
    o.AutoOrient = orient;
    o.Sheet = WindowArgs(out.file(orient ? "upright.png" : "stored.png"), 400, 400);
    o.Sheet.iColumns = 1;
    o.Sheet.iRows = 1;
    o.Sheet.ShowText = false;
    o.Sheet.DropShadow = false;
    const TVNFolderSheetResult r = VNComposeFolderSheets(o);
    ASSERT_EQ(r.Files.size(), 1u);
    const auto page = LoadPage(r.Files[0]);
    const auto [w, h] = InkSize(*page);
    // The cell is 376 x 376: the picture fills it along its long side, a third of it across.
    EXPECT_NEAR(orient ? h : w, 376, 2);
    EXPECT_NEAR(orient ? w : h, 125, 3);
  }
}


// ---- The window's pages

// Writes a solid picture of Colour, as JPEG or PNG by the name's extension.
void WriteSolid(const std::string& File, int Width, int Height, TColor Colour) {
  TVNBitmap b(Width, Height, vn24RGB);
  b.Fill(double(Colour));
  auto io = TVarnixIO::CreateFromBitmap(b);
  io->Params().SetJPEG_Quality(95);
  io->SaveToFile(File, 0);
  ASSERT_FALSE(io->Aborting()) << File;
}

struct TBox {
  int X1 = 0, Y1 = 0, X2 = -1, Y2 = -1;  // inclusive; X2 < X1 when nothing was found
};

// The bounding box of the page's pixels within Tolerance of Colour in every channel.
TBox ColourBox(TVNBitmap& Page, TColor Colour, int Tolerance) {
  TBox b{Page.Width(), Page.Height(), -1, -1};
  for (int y = 0; y < Page.Height(); ++y)
    for (int x = 0; x < Page.Width(); ++x) {
      const TColor c = PixelAt(Page, x, y);
      bool near = true;
      for (int shift : {0, 8, 16})
        near = near && std::abs(int((c >> shift) & 0xFF) - int((Colour >> shift) & 0xFF)) <= Tolerance;
      if (!near) continue;
      b.X1 = std::min(b.X1, x);
      b.Y1 = std::min(b.Y1, y);
      b.X2 = std::max(b.X2, x);
      b.Y2 = std::max(b.Y2, y);
    }
  return b;
}

// Pixels of the two pages (same size) that differ by more than Tolerance in some channel.
int DifferentPixels(TVNBitmap& A, TVNBitmap& B, int Tolerance) {
  int n = 0;
  for (int y = 0; y < A.Height(); ++y)
    for (int x = 0; x < A.Width(); ++x) {
      const TColor a = PixelAt(A, x, y), b = PixelAt(B, x, y);
      for (int shift : {0, 8, 16})
        if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > Tolerance) {
          ++n;
          break;
        }
    }
  return n;
}

// What the window does with a folder: a list that keeps every picture whole, filled as the
// window fills it, then the print-to-file driver.
void WindowPages(const std::string& Folder, const TVNSheetFileArgs& Args) {
  TVNCustomMView list;
  list.SetStoreType(vntNormal);
  list.FillFromDirectory(Folder, -1, false, "", true, "", false, true, vndtNone, vndtNone, vndtFilename, false, false,
                         "");
  PrintImagesToFile(*list.MIO(), Args);
}

// varnix sheet loads each picture reduced to its drawn size and shadows it there; its pages must
// still be the window's: every picture on the same rectangle within a pixel, the shadows alike.
// The pictures are larger than their cells (reduced much or little), about their size, and
// smaller (enlarged), JPEG and PNG, with and without captions, shadows and a heading.
TEST(SheetFolder, PagesAreTheWindows) {
  // Saturated colours, far from each other and from the greys of captions and shadows.
  struct Picture {
    const char* Name;
    int Width, Height;
    TColor Colour;
  };
  const Picture pictures[] = {{"a_wide.jpg", 1600, 900, RGBColor(220, 40, 40)},
                              {"b_tall.png", 300, 700, RGBColor(40, 200, 40)},
                              {"c_small.png", 80, 60, RGBColor(40, 60, 220)},
                              {"d_square.jpg", 1000, 1000, RGBColor(230, 200, 30)},
                              {"e_cell.png", 460, 250, RGBColor(200, 40, 200)},
                              {"f_strip.jpg", 2400, 200, RGBColor(30, 200, 210)}};
  test::TempDir pics, out;
  for (const Picture& p : pictures) WriteSolid(pics.file(p.Name), p.Width, p.Height, p.Colour);

  struct Case {
    const char* Label;
    bool ShowText, DropShadow;
    int Columns, Rows;
    const char* Heading;
  };
  const Case cases[] = {{"captions and shadows", true, true, 4, 4, ""},
                        {"shadows only", false, true, 4, 4, ""},
                        {"captions only", true, false, 4, 4, ""},
                        {"three by two", true, true, 3, 2, ""},
                        {"heading", true, true, 4, 4, "Contact sheet###"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Label);
    TVNSheetFileArgs a = WindowArgs(out.file("window.png"));
    a.ShowText = k.ShowText;
    a.DropShadow = k.DropShadow;
    a.iColumns = k.Columns;
    a.iRows = k.Rows;
    a.Heading = k.Heading;
    WindowPages(pics.path().string(), a);
    TVNFolderSheetOptions o;
    o.Folder = pics.path().string();
    o.SortByName = false;
    o.Sheet = a;
    o.Sheet.sFilename = out.file("cli.png");
    const TVNFolderSheetResult r = VNComposeFolderSheets(o);
    ASSERT_EQ(r.Files, std::vector<std::string>{out.file("cli.png")});
    const auto window = LoadPage(out.file("window.png"));
    const auto cli = LoadPage(out.file("cli.png"));
    for (const Picture& p : pictures) {
      SCOPED_TRACE(p.Name);
      const TBox w = ColourBox(*window, p.Colour, 64), c = ColourBox(*cli, p.Colour, 64);
      ASSERT_GT(w.X2, w.X1);
      // The geometry agrees within a pixel (the reduced picture and its shadow margin are whole
      // pixels); an edge found on resampled pixels moves by up to one more, without shadows too.
      // The engine truncates each drawn rectangle and fits the picture into it again, which
      // narrows a thin strip by a pixel or two in either path.
      EXPECT_NEAR(c.X1, w.X1, 2);
      EXPECT_NEAR(c.Y1, w.Y1, 2);
      EXPECT_NEAR(c.X2, w.X2, 2);
      EXPECT_NEAR(c.Y2, w.Y2, 2);
    }
    // The shadows alike: what differs clearly is a seam along the pictures' edges, well under
    // 1 % of the page.
    EXPECT_LT(DifferentPixels(*window, *cli, 32), a.iImageWidth * a.iImageHeight / 100);
  }
}

// Folder sheets place pictures in byte order of their names, whatever order the folder lists
// them in. The names are made in a scrambled order (with cycles and entries already in place),
// each picture in its own colour, read back from the cells.
TEST(SheetFolder, PicturesAreInNameOrder) {
  test::TempDir pics, out;
  const std::vector<std::string> names = {"b.bmp", "a2.bmp", "A.bmp", "c.bmp", "a10.bmp", "a1.bmp", "_z.bmp", "ab.bmp"};
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  auto colorOf = [&](const std::string& Name) {
    const int i = int(std::find(names.begin(), names.end(), Name) - names.begin());
    return RGBColor(uint8_t(30 * i), uint8_t(255 - 30 * i), uint8_t(i % 2 ? 200 : 40));
  };
  for (const std::string& n : names) {
    TVNBitmap b(8, 8, vn24RGB);
    b.Fill(double(colorOf(n)));
    auto io = TVarnixIO::CreateFromBitmap(b);
    io->SaveToFile(pics.file(n), 0);
    ASSERT_FALSE(io->Aborting());
  }
  TVNFolderSheetOptions o;
  o.Folder = pics.path().string();
  o.Sheet = WindowArgs(out.file("order.png"), 400, 50);
  o.Sheet.iColumns = int(names.size());
  o.Sheet.iRows = 1;
  o.Sheet.iHorzMargin = o.Sheet.iVertMargin = o.Sheet.iHorzSpace = o.Sheet.iVertSpace = 0;
  o.Sheet.ShowText = false;
  o.Sheet.DropShadow = false;
  const TVNFolderSheetResult r = VNComposeFolderSheets(o);
  ASSERT_EQ(r.Files.size(), 1u);
  const auto page = LoadPage(r.Files[0]);
  for (size_t c = 0; c < sorted.size(); ++c)
    EXPECT_EQ(test::Hex(PixelAt(*page, int(c) * 50 + 25, 25)), test::Hex(colorOf(sorted[c])))
        << "cell " << c << ": " << sorted[c];
}

// Pictures deleted or replaced by something unreadable while the sheet is being made (after the
// folder was listed, before their turn): each gets its failure picture and is named as
// unreadable, and every page is still written.
TEST(SheetFolder, PicturesChangedDuringTheRunAreDrawnAsFailures) {
  const fs::path samples = fs::path(VARNIX_SOURCE_DIR) / "samples";
  test::TempDir pics, out;
  for (const char* name : {"01_alpine_morning.jpg", "02_harbour_blue.jpg", "03_meadow_walk.jpg", "04_evening_glow.jpg",
                           "05_dune_crossing.jpg", "06_old_forest.jpg", "07_night_skyline.jpg", "08_garden_bed.jpg"})
    fs::copy_file(samples / name, fs::path(pics.file(name)));
  TVNFolderSheetOptions o;
  o.Folder = pics.path().string();
  o.Jobs = 1;  // loads stay just ahead of the composer
  o.Sheet = WindowArgs(out.file("p.png"));
  o.Sheet.iColumns = o.Sheet.iRows = 1;
  o.Sheet.iImageWidth = 320;
  o.Sheet.iImageHeight = 240;
  const TVNFolderSheetResult r = VNComposeFolderSheets(o, [&](int Done, int, int, int) {
    if (Done == 1) {
      fs::remove(pics.file("06_old_forest.jpg"));
      std::ofstream(pics.file("07_night_skyline.jpg"), std::ios::binary | std::ios::trunc) << "not a picture";
    }
    return true;
  });
  EXPECT_EQ(r.Drawn, 8);
  ASSERT_EQ(r.Files.size(), 8u);
  for (const std::string& f : r.Files) EXPECT_TRUE(fs::is_regular_file(f)) << f;
  EXPECT_EQ(r.Unreadable, (std::vector<std::string>{pics.file("06_old_forest.jpg"), pics.file("07_night_skyline.jpg")}));
}

}  // namespace
}  // namespace varnix
