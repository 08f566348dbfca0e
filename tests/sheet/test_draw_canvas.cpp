// TVNBitmap::Canvas: the move to the drawing-surface location, formats converted on the way without
// losing the picture, and a canvas that draws on the bitmap's own rows.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "platform/VNCanvas.h"
#include "sheet/VNDraw.h"

namespace varnix {
namespace {

// Pixel colours of a bitmap through the conversion rules, row by row.
std::vector<TRGB> Picture(TVNBitmap& b) {
  // Row-major order: the pixel (x, y) ends up at index y * Width + x, which the test below relies
  // on when it looks up (2, 3) of a 6-wide bitmap as element 20.
  std::vector<TRGB> v;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) v.push_back(b.Pixels(x, y));
  return v;
}

// TRGB lists blue first, so blue grows with x, green with y, and red falls with both. On the 6 x 5
// bitmap used here the last pixel (5, 4) gets 200, 200, 115, so no channel wraps; a much larger
// bitmap would overflow uint8_t.
void Pattern(TVNBitmap& b) {
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x)
      b.SetPixels(x, y, TRGB{uint8_t(x * 40), uint8_t(y * 50), uint8_t(255 - x * 20 - y * 10)});
}

TEST(BitmapCanvas, FormatsThatCannotBeDrawnOnBecomeTwentyFourBitKeepingThePicture) {
  const struct {
    TVNPixelFormat From, To;
  } cases[] = {
      {vnCMYK, vn24RGB}, {vn48RGB, vn24RGB}, {vnCIELab, vn24RGB}, {vn32f, vn24RGB}, {vn16g, vn24RGB},
      {vn8g, vn24RGB},   {vn8p, vn24RGB},    {vn1g, vn24RGB},     {vn24RGB, vn24RGB}, {vn32RGB, vn32RGB},
  };
  for (const auto& c : cases) {
    TVNBitmap b(6, 5, c.From);
    // The palette is filled before the pattern is drawn, since an indexed pixel has only the
    // palette's colours to stand for.
    if (c.From == vn8p)
      for (int i = 0; i < 256; ++i) b.SetPalette(i, TRGB{uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
    Pattern(b);
    // Read back rather than computed from the pattern: formats such as vn1g cannot hold those
    // colours, so the move has to keep what was actually stored.
    const std::vector<TRGB> before = Picture(b);
    TVNCanvas* canvas = b.Canvas();
    ASSERT_NE(canvas, nullptr);
    EXPECT_EQ(b.PixelFormat(), c.To) << int(c.From);
    EXPECT_EQ(b.Location(), vnTBitmap) << int(c.From);
    EXPECT_EQ(Picture(b), before) << int(c.From);
    // The canvas reads the same pixels.
    EXPECT_EQ(canvas->Pixel(2, 3), RGBColor(before[3 * 6 + 2].r, before[3 * 6 + 2].g, before[3 * 6 + 2].b));
  }
}

TEST(BitmapCanvas, DrawsOnTheBitmapsOwnRows) {
  // Both row orders must give the same result, so y in FillRect has to mean the same row as y in
  // Pixels.
  for (TVNBitmapOrigin origin : {vnboBOTTOMLEFT, vnboTOPLEFT}) {
    for (bool inFile : {false, true}) {
      TVNBitmap b;
      if (inFile) b.SetMinFileSize(0);
      ASSERT_TRUE(b.Allocate(9, 7, vn24RGB, double(clWhite)));
      b.SetOrigin(origin);
      // A marker in one corner shows that existing pixels survive the move and are not flipped.
      b.SetPixels(0, 0, TRGB{1, 2, 3});
      TVNCanvas* c = b.Canvas();
      EXPECT_EQ(b.Location(), vnTBitmap);
      EXPECT_EQ(b.Pixels(0, 0), (TRGB{1, 2, 3}));
      c->Brush().SetColor(RGBColor(200, 10, 20));
      c->FillRect({2, 1, 5, 3});
      for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 9; ++x) {
          // The right and bottom edges are exclusive: {2, 1, 5, 3} covers columns 2 to 4 and rows
          // 1 to 2, six pixels.
          const bool in = x >= 2 && x < 5 && y >= 1 && y < 3;
          const TRGB want = in ? TRGB{20, 10, 200} : (x == 0 && y == 0) ? TRGB{1, 2, 3} : TRGB{255, 255, 255};
          ASSERT_EQ(b.Pixels_vn24RGB(x, y), want) << x << "," << y << " origin " << int(origin);
        }
    }
  }
}

TEST(BitmapCanvas, EmptyBitmapBecomesTwentyFourBitAndDrawsNothing) {
  TVNBitmap b;
  TVNCanvas* c = b.Canvas();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(b.PixelFormat(), vn24RGB);
  c->FillRect({0, 0, 10, 10});  // no surface: a no-op
  // Allocating after Canvas() must keep the drawing-surface location, without another move.
  ASSERT_TRUE(b.Allocate(4, 4, vn24RGB, double(clBlack)));
  EXPECT_EQ(b.Location(), vnTBitmap);
  TVNCanvas* c2 = b.Canvas();
  c2->Brush().SetColor(clWhite);
  // Exactly one pixel, (1, 1); its neighbour (2, 2) must stay black.
  c2->FillRect({1, 1, 2, 2});
  EXPECT_EQ(b.Pixels(1, 1), (TRGB{255, 255, 255}));
  EXPECT_EQ(b.Pixels(2, 2), (TRGB{0, 0, 0}));
}

TEST(BitmapCanvas, AlphaChannelSurvivesTheMove) {
  TVNBitmap b(5, 5, vnCMYK, double(clWhite));
  // CMYK forces a format conversion as well as the move, and the alpha must outlast both.
  b.SetAlpha(1, 1, 77);
  (void)b.Canvas();
  ASSERT_NE(b.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(b.Alpha(1, 1), 77);
  EXPECT_EQ(b.Alpha(0, 0), 255);
}

TEST(BitmapCanvas, ImageDrawnOntoAPageThroughItsCanvas) {
  // The composer's use: a 24-bit page, its canvas, a scaled image drawn into a cell.
  TVNBitmap page(30, 20, clWhite);
  // Solid black, so scaling 10 x 10 down to 5 x 5 yields exact black and the comparison needs no
  // tolerance.
  TVNBitmap img(10, 10, vn8g, 0);
  RenderToCanvas(img, *page.Canvas(), 5, 5, 5, 5, rfFastLinear, 1.0, clWhite, false);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) {
      const bool in = x >= 5 && x < 10 && y >= 5 && y < 10;
      const TRGB want = in ? TRGB{0, 0, 0} : TRGB{255, 255, 255};
      ASSERT_EQ(page.Pixels(x, y), want) << x << "," << y;
    }
}

}  // namespace
}  // namespace varnix
