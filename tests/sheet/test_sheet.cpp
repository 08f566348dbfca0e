// Layout engine, cell painter and heading: cell geometry, image placement, pages, progress and
// finish events, abort, unavailable images, headings and caption fitting.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "image/VNBitmap.h"
#include "io/VNVarnixIO.h"
#include "multi/VNMIO.h"
#include "multi/VNMView.h"
#include "platform/VNCanvas.h"
#include "sheet/VNSheet.h"
#include "test_sheet_support.h"
#include "VNTestUtil.h"

namespace varnix {
namespace {

using test::AddSolidImages;
using test::Hex;
using test::PixelAt;
using test::SheetColor;

// PrintImagesToBitmap with the window's grid and the given switches.
int Compose(TVarnixMIO& MIO, TVNBitmap& Page, int W, int H, int PageNo, bool CellBorder = false,
            bool ShowText = false, bool DropShadow = false, const std::string& Heading = std::string(),
            int Columns = 4, int Rows = 4, int Space = 6, int Margin = 12) {
  return PrintImagesToBitmap(MIO, &Page, W, H, Columns, Rows, Space, Space, false, Margin, Margin, CellBorder,
                             ShowText, DropShadow, clWhite, clBlack, Heading, 5, clBlack, PageNo, false);
}

// On a 1920 x 1080 page with spacing 6 and margins 12, the cells are 469.5 x 259.5 pixels: the
// frame of cell (c, r) lies on Trunc(x) - 1 and Trunc(x + 469.5) for x = c x 475.5 + 12, and
// likewise vertically with 265.5 per row.
TEST(SheetLayout, CellFramesOfAFullHdPage) {
  TVarnixMIO mio;
  AddSolidImages(mio, 16, 100, 100);
  TVNBitmap page;
  ASSERT_EQ(Compose(mio, page, 1920, 1080, 0, /*CellBorder=*/true), 1);
  ASSERT_EQ(page.Width(), 1920);
  ASSERT_EQ(page.Height(), 1080);
  ASSERT_EQ(page.PixelFormat(), vn24RGB);

  const int left[] = {11, 486, 962, 1437}, right[] = {481, 957, 1432, 1908};
  const int top[] = {11, 276, 542, 807}, bottom[] = {271, 537, 802, 1068};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      SCOPED_TRACE("cell " + std::to_string(c) + "," + std::to_string(r));
      const int midY = (top[r] + bottom[r]) / 2, nearX = left[c] + 20;
      EXPECT_EQ(PixelAt(page, left[c], midY), clBlack);
      EXPECT_EQ(PixelAt(page, left[c] + 1, midY), clWhite);
      EXPECT_EQ(PixelAt(page, right[c], midY), clBlack);
      EXPECT_EQ(PixelAt(page, right[c] - 1, midY), clWhite);
      EXPECT_EQ(PixelAt(page, right[c] + 1, midY), clWhite);
      EXPECT_EQ(PixelAt(page, nearX, top[r]), clBlack);
      EXPECT_EQ(PixelAt(page, nearX, top[r] - 1), clWhite);
      EXPECT_EQ(PixelAt(page, nearX, bottom[r]), clBlack);
      EXPECT_EQ(PixelAt(page, nearX, bottom[r] + 1), clWhite);
      // The square image fills the cell height, centred: 259.5 wide from x + 105.
      const int cx = (left[c] + right[c]) / 2;
      EXPECT_EQ(PixelAt(page, cx, midY), SheetColor(r * 4 + c)) << Hex(PixelAt(page, cx, midY));
    }
}

// The page and border colours reach the page as given through every entry point: the positional
// ones (PrintImagesCore takes the border colour first, the others the page colour first), the
// record forms, and the file driver. One 100 x 100 image in a 200 x 200 cell with its frame.
TEST(SheetLayout, PageAndBorderColoursThroughEveryEntryPoint) {
  const TColor page = RGBColor(20, 180, 60), border = RGBColor(190, 30, 140);
  TVNSheetFileArgs a;
  a.iImageWidth = 240;
  a.iImageHeight = 240;
  a.iColumns = a.iRows = 1;
  a.iHorzMargin = a.iVertMargin = 20;
  a.CellBorder = true;
  a.ShowText = false;
  a.DropShadow = false;
  a.BackgroundColor = page;
  a.BorderColor = border;
  a.iPageNo = 0;
  test::TempDir dir;
  const std::function<std::unique_ptr<TVNBitmap>(TVarnixMIO&)> forms[] = {
      [&](TVarnixMIO& mio) {
        auto b = std::make_unique<TVNBitmap>();
        PrintImagesToBitmap(mio, b.get(), a);
        return b;
      },
      [&](TVarnixMIO& mio) {
        auto b = std::make_unique<TVNBitmap>();
        PrintImagesToBitmap(mio, b.get(), 240, 240, 1, 1, 0, 0, false, 20, 20, true, false, false, page, border, "", 5,
                            clBlack, 0, false);
        return b;
      },
      [&](TVarnixMIO& mio) {
        auto b = std::make_unique<TVNBitmap>(240, 240, vn24RGB);
        b->Fill(double(page));
        PrintImagesCore(mio, b->Canvas(), 1, 1, 240, 240, true, 1, 1, 0, 0, false, 20, 20, 20, 20, true, false, false,
                        border, page, "", 5, clBlack, 0, false);
        return b;
      },
      [&](TVarnixMIO& mio) {
        TVNSheetFileArgs f = a;
        f.sFilename = dir.file("record.png");
        PrintImagesToFile(mio, f);
        return test::LoadPage(f.sFilename);
      },
      [&](TVarnixMIO& mio) {
        const std::string name = dir.file("positional.png");
        PrintImagesToFile(mio, name, 80, 240, 240, 1, 1, 0, 0, false, 20, 20, true, false, false, page, border, "", 5,
                          clBlack, 0, false);
        return test::LoadPage(name);
      }};
  for (size_t i = 0; i < std::size(forms); ++i) {
    SCOPED_TRACE("form " + std::to_string(i));
    TVarnixMIO mio;
    AddSolidImages(mio, 1, 100, 100);
    const std::unique_ptr<TVNBitmap> b = forms[i](mio);
    ASSERT_EQ(b->Width(), 240);
    EXPECT_EQ(PixelAt(*b, 5, 5), page) << Hex(PixelAt(*b, 5, 5));
    EXPECT_EQ(PixelAt(*b, 19, 120), border) << Hex(PixelAt(*b, 19, 120));
    EXPECT_EQ(PixelAt(*b, 120, 120), SheetColor(0));
  }
}

// A 100 x 100 image in a 400 x 300 cell is enlarged to 300 x 300 at horizontal offset 50.
TEST(SheetLayout, SmallImageIsEnlargedAndCentred) {
  TVarnixMIO mio;
  AddSolidImages(mio, 1, 100, 100);
  TVNBitmap page;
  ASSERT_EQ(Compose(mio, page, 400, 300, 0, false, false, false, "", 1, 1, 0, 0), 1);
  const TColor c = SheetColor(0);
  for (int y : {0, 150, 299}) {
    EXPECT_EQ(PixelAt(page, 49, y), clWhite) << y;
    EXPECT_EQ(PixelAt(page, 50, y), c) << y;
    EXPECT_EQ(PixelAt(page, 349, y), c) << y;
    EXPECT_EQ(PixelAt(page, 350, y), clWhite) << y;
  }
}

// 17 images on a 4 x 4 grid make two pages; the second holds image 16 alone, top left.
TEST(SheetLayout, SecondPageOfSeventeenImages) {
  TVarnixMIO mio;
  AddSolidImages(mio, 17, 100, 100);
  TVNBitmap page;
  ASSERT_EQ(Compose(mio, page, 1920, 1080, 1), 2);
  EXPECT_EQ(PixelAt(page, 246, 141), SheetColor(16));
  // Every other cell centre is background.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      if (r || c) {
        EXPECT_EQ(PixelAt(page, int(c * 475.5 + 246), int(r * 265.5 + 141)), clWhite) << c << "," << r;
      }
    }
}

// Pages beyond the last, and an empty list, place nothing but still run the finish sequence.
TEST(SheetLayout, NothingToPlace) {
  struct Case {
    int Images, PageNo, Pages;
  } cases[] = {{0, 0, 0}, {5, 3, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.Images) + " images, page " + std::to_string(k.PageNo));
    TVarnixMIO mio;
    AddSolidImages(mio, k.Images);
    test::TEventLog log;
    log.Attach(mio);
    TVNBitmap page;
    EXPECT_EQ(Compose(mio, page, 200, 100, k.PageNo), k.Pages);
    for (int y = 0; y < 100; y += 7)
      for (int x = 0; x < 200; x += 7) ASSERT_EQ(PixelAt(page, x, y), clWhite) << x << "," << y;
    // The engine's finish, then the entry point's own.
    EXPECT_EQ(log.Events, (std::vector<int>{100, -1, 100, -1}));
    EXPECT_EQ(mio.ProgressTask(), vntUnknown);
  }
}

// A null page only counts.
TEST(SheetLayout, PageCountWithoutBitmap) {
  TVarnixMIO mio;
  AddSolidImages(mio, 33);
  test::TEventLog log;
  log.Attach(mio);
  EXPECT_EQ(PrintImagesToBitmap(mio, nullptr, 100, 100, 4, 4, 0, 0, true, 0, 0, false, false, false, clWhite,
                                clBlack, "", 5, clBlack, 0, false),
            3);
  EXPECT_TRUE(log.Events.empty());
  EXPECT_THROW(PrintImagesToBitmap(mio, nullptr, 100, 100, 0, 4, 0, 0, false, 0, 0, false, false, false, clWhite,
                                   clBlack, "", 5, clBlack, 0, false),
               EVNException);
}

// Progress runs 0, 100/N, ... (truncated) after each image and reaches 100 only in the finish.
TEST(SheetEngine, ProgressAndFinish) {
  TVarnixMIO mio;
  AddSolidImages(mio, 3);
  test::TEventLog log;
  log.Attach(mio);
  TVNBitmap page;
  Compose(mio, page, 400, 400, 0);
  EXPECT_EQ(log.Events, (std::vector<int>{0, 33, 66, 100, -1, 100, -1}));
}

// An abort request from the progress handler ends the page after the current image; the engine
// clears the flag when it starts.
TEST(SheetEngine, AbortStopsAfterTheCurrentImage) {
  TVarnixMIO mio;
  AddSolidImages(mio, 16);
  int calls = 0;
  mio.OnProgress = [&](TObject*, int per) {
    if (per < 100 && ++calls == 2) mio.SetAborting(true);
  };
  mio.SetAborting(true);
  TVNBitmap page;
  Compose(mio, page, 1920, 1080, 0);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(PixelAt(page, 246, 141), SheetColor(0));
  EXPECT_EQ(PixelAt(page, int(475.5 + 246), 141), SheetColor(1));
  EXPECT_EQ(PixelAt(page, int(2 * 475.5 + 246), 141), clWhite);
  // Pictures readied for the cells after the stop are given back.
  EXPECT_EQ(mio.MultiBitmap().ImageList().LentBitmapsCount(), 0);
}

// An entry without an image stops the page with "Bitmap is unavailable"; the cells before it
// stay drawn, the finish sequence has run and no picture stays lent (also those readied for the
// cells after it).
TEST(SheetEngine, UnavailableImage) {
  TVarnixMIO mio;
  AddSolidImages(mio, 5);
  mio.MultiBitmap().InsertImage(1);
  test::TEventLog log;
  log.Attach(mio);
  TVNBitmap page;
  try {
    Compose(mio, page, 1920, 1080, 0);
    FAIL() << "no error";
  } catch (const EVNException& e) {
    EXPECT_STREQ(e.what(), "Bitmap is unavailable");
  }
  EXPECT_EQ(PixelAt(page, 246, 141), SheetColor(0));
  EXPECT_EQ(PixelAt(page, int(475.5 + 246), 141), clWhite);
  EXPECT_EQ(log.Events, (std::vector<int>{0, 100, -1}));
  EXPECT_EQ(mio.ProgressTask(), vntUnknown);
  EXPECT_EQ(mio.MultiBitmap().ImageList().LentBitmapsCount(), 0);
}

// With a shadow the fitted image is the shadowed one, so the picture itself comes out smaller,
// and the shadow falls right of and below it.
TEST(SheetCell, ShadowShrinksThePicture) {
  const auto pictureWidth = [](TVNBitmap& Page, int y, TColor c) {
    int n = 0;
    for (int x = 0; x < Page.Width(); ++x) n += PixelAt(Page, x, y) == c;
    return n;
  };
  TVarnixMIO mio;
  AddSolidImages(mio, 1, 100, 100);
  TVNBitmap plain, shadowed;
  Compose(mio, plain, 400, 300, 0, false, false, false, "", 1, 1, 0, 0);
  Compose(mio, shadowed, 400, 300, 0, false, false, true, "", 1, 1, 0, 0);
  const int w0 = pictureWidth(plain, 150, SheetColor(0)), w1 = pictureWidth(shadowed, 150, SheetColor(0));
  EXPECT_EQ(w0, 300);
  EXPECT_GT(w1, 200);
  EXPECT_LT(w1, w0);
  // Just right of the picture the shadow darkens the page; further right it is white again.
  int end = 399;
  while (end > 0 && PixelAt(shadowed, end, 150) != SheetColor(0)) --end;
  ASSERT_GT(end, 200);
  const TColor shade = PixelAt(shadowed, end + 3, 150);
  EXPECT_LT(shade & 0xFF, 0xC0) << Hex(shade);
  EXPECT_EQ(shade & 0xFF, (shade >> 8) & 0xFF);
  EXPECT_EQ(PixelAt(shadowed, end + 40, 150), clWhite);
}

// Headings: "###" is dropped on page 0 and becomes " Page n" later; the handler sees the text,
// the page's resolution and size, and ThumbnailPrinting True; the heading shortens the cells.
TEST(SheetHeading, TextAndBlockHeight) {
  struct Case {
    std::string Heading;
    int PageNo;
    std::string Shown;
  } cases[] = {{"Sheet ###", 0, "Sheet "},
               {"Sheet ###", 1, "Sheet  Page 2"},
               {"###-###", 2, " Page 3- Page 3"},
               {"No number", 4, "No number"},
               {"##", 1, "##"}};
  for (const Case& k : cases) {
    EXPECT_EQ(VNSheetHeadingText(k.Heading, k.PageNo), k.Shown) << k.Heading << " " << k.PageNo;
  }

  TVarnixMIO mio;
  AddSolidImages(mio, 20, 100, 100);
  std::string seen;
  int seenPage = -1, fontHeight = 0;
  bool thumbs = false;
  double pw = 0, ph = 0;
  mio.OnPrintPage = [&](TObject*, int Index, bool ThumbnailPrinting, int DpiX, int DpiY, double W, double H,
                        std::string& Heading, TVNFont& Font) {
    seen = Heading;
    seenPage = Index;
    thumbs = ThumbnailPrinting && DpiX == 1 && DpiY == 1;
    pw = W;
    ph = H;
    fontHeight = Font.Height();
    EXPECT_TRUE(Font.Style().Contains(fsBold));
  };
  TVNBitmap page;
  Compose(mio, page, 1000, 800, 1, /*CellBorder=*/true, false, false, "Sheet ###", 1, 1, 6, 12);
  EXPECT_EQ(seen, "Sheet  Page 2");
  EXPECT_EQ(seenPage, 1);
  EXPECT_TRUE(thumbs);
  EXPECT_EQ(pw, 1000);
  EXPECT_EQ(ph, 800);
  EXPECT_EQ(fontHeight, 40);  // Round(1 x 800 x 5 / 100)

  // The heading's text cell is 40 high (the font's cell height), so the cell starts 40 + 6 (the
  // horizontal spacing) below the top margin: its frame's top line is on row 12 + 46 - 1.
  TVNCanvas probe;
  probe.Font().SetStyle(TFontStyles{fsBold});
  probe.Font().SetHeight(40);
  const int textH = probe.TextExtent("Sheet  Page 2").cy;
  const int frameTop = 12 + textH + 6 - 1;
  EXPECT_EQ(PixelAt(page, 15, frameTop), clBlack);
  EXPECT_EQ(PixelAt(page, 15, frameTop - 1), clWhite);
  // The heading has ink between the top margin and the cells.
  bool ink = false;
  for (int y = 12; y < 12 + textH && !ink; ++y)
    for (int x = 300; x < 700 && !ink; ++x) ink = PixelAt(page, x, y) != clWhite;
  EXPECT_TRUE(ink);
}

// An empty heading without a handler leaves the canvas font alone and the cells unshortened; a
// handler may supply a heading of its own.
TEST(SheetHeading, EmptyHeadingAndHandlerHeading) {
  TVarnixMIO mio;
  AddSolidImages(mio, 1);
  TVNBitmap page;
  Compose(mio, page, 400, 300, 0, true, false, false, "", 1, 1, 6, 12);
  EXPECT_EQ(PixelAt(page, 15, 11), clBlack);
  EXPECT_EQ(page.Canvas()->Font().Height(), TVNFont().Height());
  EXPECT_FALSE(page.Canvas()->Font().Style().Contains(fsBold));

  mio.OnPrintPage = [](TObject*, int, bool, int, int, double, double, std::string& Heading, TVNFont& Font) {
    Heading = "From the handler";
    Font.SetHeight(20);
  };
  TVNBitmap page2;
  Compose(mio, page2, 400, 300, 0, true, false, false, "", 1, 1, 6, 12);
  TVNCanvas probe;
  probe.Font().SetHeight(20);
  EXPECT_EQ(PixelAt(page2, 15, 12 + probe.TextExtent("From the handler").cy + 6 - 1), clBlack);
}

// Captions: the bottom caption sits on the cell's bottom and the image shrinks to make room;
// with ShowText set but no caption, the image gets the full height.
TEST(SheetCell, CaptionsTakeTheirHeight) {
  TVarnixMIO mio;
  AddSolidImages(mio, 2, 100, 100);
  mio.MultiBitmap().SetImageBottomText(0, "caption");
  TVNBitmap page;
  Compose(mio, page, 800, 300, 0, false, true, false, "", 2, 1, 0, 0);
  const TColor c0 = SheetColor(0), c1 = SheetColor(1);
  const int textH = TVNCanvas().TextExtent("caption").cy;
  // Image 0: (300 - textH) square, centred; image 1: the full 300 rows.
  int rows0 = 0, rows1 = 0;
  for (int y = 0; y < 300; ++y) {
    rows0 += PixelAt(page, 200, y) == c0;
    rows1 += PixelAt(page, 600, y) == c1;
  }
  EXPECT_EQ(rows0, 300 - textH);
  EXPECT_EQ(rows1, 300);
  bool ink = false;
  for (int y = 300 - textH; y < 300 && !ink; ++y)
    for (int x = 150; x < 250 && !ink; ++x) ink = PixelAt(page, x, y) != clWhite;
  EXPECT_TRUE(ink);
}

// FitCaption keeps the beginning (Left) or the end (Right), trims the cut side, counts code
// points, and may answer a text that is still too wide.
TEST(SheetCaption, FitCaption) {
  TVNCanvas canvas;  // measures without a surface
  const auto width = [&](const std::string& s) { return canvas.TextWidth(s); };
  struct Case {
    std::string Text;
    TVNMTruncSide Mode;
    std::string MaxOf;  // MaxWidth = width of this text; "" = 0 pixels
    std::string Expected;
  } cases[] = {
      {"MNOPQR", vnmtsLeft, "MNOPQR", "MNOPQR"},
      {"MNOPQR", vnmtsLeft, "MNOP...", "MNOP..."},
      {"MNOPQR", vnmtsLeft, "MN...", "MN..."},
      {"MNOPQR", vnmtsLeft, "", "M..."},
      {"MNOPQR", vnmtsRight, "...OPQR", "...OPQR"},
      {"MNOPQR", vnmtsRight, "...PQR", "...PQR"},
      {"MNOPQR", vnmtsRight, "", "...R"},
      {"ab", vnmtsLeft, "", "ab"},
      {"ab", vnmtsRight, "", "...b"},
      {"x", vnmtsLeft, "", "x"},
      {"", vnmtsLeft, "", ""},
      {"MNO  PQRS", vnmtsLeft, "MNO...", "MNO..."},
      {"MNOP  QRS", vnmtsRight, "...QRS", "...QRS"},
      {"\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89", vnmtsLeft, "\xC3\x89\xC3\x89\xC3\x89...", "\xC3\x89\xC3\x89\xC3\x89..."},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", vnmtsRight, "", "...\xC3\xA9"},
      {"MNOPQR", TVNMTruncSide(2), "", "MNOPQR"},
  };
  for (const Case& k : cases) {
    const int max = k.MaxOf.empty() ? 0 : width(k.MaxOf);
    EXPECT_EQ(FitCaption(k.Text, k.Mode, canvas, max), k.Expected) << k.Text << " mode " << int(k.Mode);
  }
}

// The layout needs a grid and a bitmap page; printers are not available.
TEST(SheetEngine, RefusedCalls) {
  TVarnixMIO mio;
  AddSolidImages(mio, 1);
  TVNBitmap page(10, 10, vn24RGB);
  EXPECT_THROW(PrintImagesCore(mio, page.Canvas(), 1, 1, 10, 10, true, 0, 1, 0, 0, false, 0, 0, 0, 0, false, false,
                               false, clBlack, clWhite, "", 5, clBlack, 0, false),
               EVNException);
  EXPECT_THROW(PrintImagesCore(mio, nullptr, 1, 1, 10, 10, true, 1, 1, 0, 0, false, 0, 0, 0, 0, false, false, false,
                               clBlack, clWhite, "", 5, clBlack, 0, false),
               EVNException);
  EXPECT_THROW(PrintImages(mio, 4, 4, 0.1, 0.1, false, 0.5, false, true, true, clBlack, "", 5, clBlack, false),
               EVNException);
  TVNBitmap preview;
  EXPECT_THROW(PreviewPrintImages(mio, &preview, 200, 200, nullptr, 4, 4, 0.1, 0.1, false, 0.5, 0.5, 0.5, 0.5, false,
                                  true, true, clBlack, "", 5, clBlack, 0, false),
               EVNException);
  EXPECT_TRUE(preview.IsEmpty());
}

// ---- With a thumbnail list attached

class SheetList : public ::testing::Test {
 protected:
  // Three solid 100 x 100 pictures a.bmp, b.bmp, c.bmp in SheetColor(0..2), listed in that order.
  void SetUp() override {
    const char* names[] = {"a.bmp", "b.bmp", "c.bmp"};
    for (int i = 0; i < 3; ++i) {
      TVNBitmap b(100, 100, vn24RGB);
      b.Fill(double(SheetColor(i)));
      auto io = TVarnixIO::CreateFromBitmap(b);
      io->SaveToFile(dir.file(names[i]), ioBMP);
      ASSERT_FALSE(io->Aborting());
    }
    list.FillFromDirectory(dir.path().string(), -1, false, "", true, "", false, true, vndtNone, vndtNone,
                           vndtFilename, false, false, "");
    ASSERT_EQ(list.ImageCount(), 3);
    for (int i = 0; i < 3; ++i) order[ColorOf(i)] = i;
  }
  // The picture number (a = 0 ...) of list position i; the list keeps the folder's order.
  int ColorOf(int i) {
    const std::string name = list.ImageFileName(i);
    return name[name.size() - 5] - 'a';
  }
  test::TempDir dir;
  TVNCustomMView list;
  int order[3];
};

// Selection mode places the selected pictures in the order they were selected.
TEST_F(SheetList, SelectionOrder) {
  list.SetEnableMultiSelect(true);
  list.DeselectAll();
  list.UserSelect(order[2], false, false);
  list.UserSelect(order[0], true, false);
  TVNBitmap page;
  EXPECT_EQ(PrintImagesToBitmap(*list.MIO(), &page, 800, 300, 4, 1, 0, 0, true, 0, 0, false, false, false, clWhite,
                                clBlack, "", 5, clBlack, 0, false),
            1);
  EXPECT_EQ(PixelAt(page, 100, 150), SheetColor(2));
  EXPECT_EQ(PixelAt(page, 300, 150), SheetColor(0));
  EXPECT_EQ(PixelAt(page, 500, 150), clWhite);
}

// The list's captions are its display texts in its fonts, scaled by the printed cell over the
// thumbnail cell: a 400 x 300 cell against 100 x 100 thumbnails prints an 11-pixel font at 33.
TEST_F(SheetList, CaptionFontScale) {
  list.BottomTextFont().SetColor(0x0000FF);
  TVNBitmap page;
  PrintImagesToBitmap(*list.MIO(), &page, 400, 300, 1, 1, 0, 0, false, 0, 0, false, true, false, clWhite, clBlack, "",
                      5, clBlack, 0, false);
  TVNCanvas probe;
  probe.Font().SetHeight(-33);
  const int textH = probe.TextExtent(list.GetDisplayText(0, 1)).cy;
  int rows = 0;
  for (int y = 0; y < 300; ++y) rows += PixelAt(page, 200, y) == SheetColor(ColorOf(0));
  EXPECT_EQ(rows, 300 - textH);
  // The caption is drawn in the list font's colour.
  bool red = false;
  for (int y = 300 - textH; y < 300 && !red; ++y)
    for (int x = 0; x < 400 && !red; ++x) {
      const TColor c = PixelAt(page, x, y);
      red = (c & 0xFF) > 200 && ((c >> 8) & 0xFF) < 60 && ((c >> 16) & 0xFF) < 60;
    }
  EXPECT_TRUE(red);
}

}  // namespace
}  // namespace varnix
