// Rectangles, fills, frames, lines and pixels: the GDI rules (second corner exclusive, 1-pixel pen
// inside, brush inside the outline) and clipping at and past every edge.
#include <climits>

#include "test_canvas_support.h"

namespace varnix {
namespace {

using test::TestSurface;

// Draws rectangles, fills, frames and lines on small in-memory surfaces and compares the result
// with letter maps or single pixels. Most tests set the canvas's pen and brush, draw, then read
// the surface back through its own accessors, so the canvas isn't its own judge. Rectangle and
// clipping checks repeat for both row orders and for 24 and 32 bits, and look at guard bytes
// around the pixels to catch stray writes. The last tests cover surfaces that are missing, have an
// unsupported depth, or hand out rows through a callback.
const std::map<TColor, char> kLegend = {{clWhite, '.'}, {clBlack, '#'}, {clRed, 'r'}, {clBlue, 'b'}};

// One Rectangle call with its pen and brush. The second corner is exclusive: x1 = 1, x2 = 6 puts
// the outline on columns 1 and 5.
struct RectCase {
  const char* name;
  int x1, y1, x2, y2;
  int penWidth;
  TPenStyle pen;
  TBrushStyle brush;
  const char* expected;  // 8 x 6 surface
};

// A width-2 pen also covers the pixel before each outline line: for 1,1,7,6 the lines at columns 1
// and 6 fill columns 0-1 and 5-6, leaving three for the brush. The inside-frame pen stays within
// the rectangle instead. With a clear pen the fill stops one pixel short at the right and bottom.
// The dotted pen runs clockwise from the top left, three on and three off, carrying its phase
// round the corners: the top row ends with two on, so the right column starts with one more.
const RectCase kRectCases[] = {
    {"pen1_brush_solid", 1, 1, 6, 5, 1, psSolid, bsSolid,
     "........\n"
     ".#####..\n"
     ".#rrr#..\n"
     ".#rrr#..\n"
     ".#####..\n"
     "........\n"},
    {"pen1_brush_clear", 1, 1, 6, 5, 1, psSolid, bsClear,
     "........\n"
     ".#####..\n"
     ".#...#..\n"
     ".#...#..\n"
     ".#####..\n"
     "........\n"},
    {"corners_swapped_normalise", 6, 5, 1, 1, 1, psSolid, bsSolid,
     "........\n"
     ".#####..\n"
     ".#rrr#..\n"
     ".#rrr#..\n"
     ".#####..\n"
     "........\n"},
    {"clear_pen_fills_one_smaller", 1, 1, 6, 5, 1, psClear, bsSolid,
     "........\n"
     ".rrrr...\n"
     ".rrrr...\n"
     ".rrrr...\n"
     "........\n"
     "........\n"},
    {"two_wide_is_all_pen", 2, 1, 4, 5, 1, psSolid, bsSolid,
     "........\n"
     "..##....\n"
     "..##....\n"
     "..##....\n"
     "..##....\n"
     "........\n"},
    {"pen2_centred_on_outline", 1, 1, 7, 6, 2, psSolid, bsSolid,
     "#######.\n"
     "#######.\n"
     "##rrr##.\n"
     "##rrr##.\n"
     "#######.\n"
     "#######.\n"},
    {"pen3_too_wide_for_an_inside", 2, 2, 6, 5, 3, psSolid, bsSolid,
     "........\n"
     ".######.\n"
     ".######.\n"
     ".######.\n"
     ".######.\n"
     ".######.\n"},
    {"pen2_inside_frame", 0, 0, 8, 6, 2, psInsideFrame, bsSolid,
     "########\n"
     "########\n"
     "##rrrr##\n"
     "##rrrr##\n"
     "########\n"
     "########\n"},
    {"frame_at_minus_one_fills_all", -1, -1, 9, 7, 1, psSolid, bsSolid,
     "rrrrrrrr\n"
     "rrrrrrrr\n"
     "rrrrrrrr\n"
     "rrrrrrrr\n"
     "rrrrrrrr\n"
     "rrrrrrrr\n"},
    {"frame_at_minus_one_clear_brush_draws_nothing", -1, -1, 9, 7, 1, psSolid, bsClear,
     "........\n"
     "........\n"
     "........\n"
     "........\n"
     "........\n"
     "........\n"},
    {"frame_across_the_left_top_corner", -1, -1, 4, 3, 1, psSolid, bsClear,
     "...#....\n"
     "...#....\n"
     "####....\n"
     "........\n"
     "........\n"
     "........\n"},
    {"dotted_pen", 0, 0, 8, 6, 1, psDot, bsClear,
     "###...##\n"
     ".......#\n"
     "........\n"
     "........\n"
     "#.......\n"
     "##...###\n"},
    {"empty_rectangle", 3, 3, 3, 5, 1, psSolid, bsSolid,
     "........\n"
     "........\n"
     "........\n"
     "........\n"
     "........\n"
     "........\n"},
};

class CanvasRectangle : public ::testing::TestWithParam<RectCase> {};

TEST_P(CanvasRectangle, MatchesThePixelMap) {
  const RectCase& c = GetParam();
  // The map is read in image order, so both row orders and both depths must match the same text.
  for (const bool bottomUp : {false, true}) {
    for (const int bpp : {24, 32}) {
      TestSurface s(8, 6, bpp, bottomUp);
      TVNCanvas cv(s.Surface());
      cv.Pen().SetColor(clBlack);
      cv.Pen().SetWidth(c.penWidth);
      cv.Pen().SetStyle(c.pen);
      cv.Brush().SetColor(clRed);
      cv.Brush().SetStyle(c.brush);
      cv.Rectangle(c.x1, c.y1, c.x2, c.y2);
      EXPECT_EQ(s.Map(kLegend), c.expected) << "bpp " << bpp << (bottomUp ? " bottom-up" : " top-down");
      EXPECT_TRUE(s.GuardsIntact());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CanvasRectangle, ::testing::ValuesIn(kRectCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CanvasFill, FillRectAndFrameRectUseTheBrushWithExclusiveCorners) {
  TestSurface s(8, 6);
  TVNCanvas cv(s.Surface());
  cv.Brush().SetColor(clBlue);
  cv.FillRect({1, 1, 3, 3});
  cv.Brush().SetColor(clRed);
  // The frame is one pixel thick and painted with the brush, not the pen; it covers columns 4 to 7
  // and rows 0 to 3.
  cv.FrameRect({4, 0, 8, 4});
  EXPECT_EQ(s.Map(kLegend),
            "....rrrr\n"
            ".bb.r..r\n"
            ".bb.r..r\n"
            "....rrrr\n"
            "........\n"
            "........\n");
  cv.Brush().SetStyle(bsClear);
  cv.FillRect({0, 0, 8, 6});
  cv.FrameRect({0, 0, 8, 6});
  // Nine characters are the first row of eight pixels plus its newline. A fill or frame drawn by
  // mistake would have changed its leading dots.
  EXPECT_EQ(s.Map(kLegend).substr(0, 9), "....rrrr\n") << "a clear brush draws nothing";
  cv.Brush().SetStyle(bsSolid);
  cv.FillRect({5, 5, 2, 2});  // inverted: nothing
  // Had the corners been swapped into order, as Rectangle does, the fill would cover 2 to 4 and
  // include this pixel.
  EXPECT_EQ(s.At(3, 3), clWhite);
}

TEST(CanvasFill, ResolvesSystemColours) {
  TestSurface s(2, 1);
  TVNCanvas cv(s.Surface());
  cv.Brush().SetColor(clBtnFace);
  cv.FillRect({0, 0, 1, 1});
  cv.SetPixel(1, 0, clHighlight);
  EXPECT_EQ(s.At(0, 0), RGBColor(0xF0, 0xF0, 0xF0));
  EXPECT_EQ(s.At(1, 0), RGBColor(0x00, 0x78, 0xD7));
  // Reading back gives the resolved RGB value, not the system colour constant; outside the surface
  // Pixel returns clNone.
  EXPECT_EQ(cv.Pixel(1, 0), RGBColor(0x00, 0x78, 0xD7));
  EXPECT_EQ(cv.Pixel(2, 0), clNone);
  EXPECT_EQ(cv.Pixel(-1, 0), clNone);
}

TEST(CanvasFill, OpaqueAlphaSetsTheFourthByteOnlyWhenAsked) {
  TestSurface s(3, 1, 32);
  TVNSurface surf = s.Surface();
  {
    TVNCanvas cv(surf);
    cv.FillRect({0, 0, 1, 1});
  }
  // Set before the second canvas is built from surf. Pixel 2 is never drawn, so its 0x11 shows the
  // starting alpha that pixel 0 must have kept too.
  surf.OpaqueAlpha = true;
  TVNCanvas cv(surf);
  cv.Brush().SetColor(clRed);
  cv.FillRect({1, 0, 2, 1});
  EXPECT_EQ(s.AlphaAt(0, 0), 0x11) << "alpha left alone by default";
  EXPECT_EQ(s.AlphaAt(1, 0), 255);
  EXPECT_EQ(s.AlphaAt(2, 0), 0x11);
}

// Shapes far outside, or across, every edge, with coordinates up to the int limits.
TEST(CanvasClip, ShapesNeverWriteOutsideTheSurface) {
  // Includes rectangles partly outside, enclosing the whole surface, wholly outside and touching
  // the int limits, where adding a pen width or subtracting corners in int would overflow.
  const TRect rects[] = {{-5, -5, 3, 3},         {5, 4, 20, 20},        {-1, -1, 9, 7},
                         {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, {INT_MAX - 1, 0, INT_MAX, 5},
                         {-100, 2, 100, 3},       {3, -100, 4, 100},     {INT_MIN, 0, INT_MIN + 3, 3}};
  for (const bool bottomUp : {false, true}) {
    for (const int bpp : {24, 32}) {
      TestSurface s(8, 6, bpp, bottomUp);
      TVNCanvas cv(s.Surface());
      for (const TRect& r : rects) {
        // A pen of 1000 is far wider than the surface, so even an outline that lies outside it can
        // reach across.
        for (const int w : {1, 3, 1000}) {
          cv.Pen().SetWidth(w);
          for (const TPenStyle ps : {psSolid, psDash, psInsideFrame, psClear}) {
            cv.Pen().SetStyle(ps);
            for (const TBrushStyle bs : {bsSolid, bsClear, bsDiagCross}) {
              cv.Brush().SetStyle(bs);
              cv.Rectangle(r);
            }
          }
          cv.FillRect(r);
          cv.FrameRect(r);
          cv.MoveTo(r.Left, r.Top);
          cv.LineTo(r.Right, r.Bottom);
        }
        cv.SetPixel(r.Left, r.Top, clRed);
      }
      // Checked once after all shapes have gone onto the same surface, so a failure says that some
      // shape wrote outside, not which one.
      EXPECT_TRUE(s.GuardsIntact()) << "bpp " << bpp << (bottomUp ? " bottom-up" : "");
    }
  }
}

TEST(CanvasClip, ClipRectLimitsDrawingAndStaysInsideTheSurface) {
  TestSurface s(8, 6);
  TVNCanvas cv(s.Surface());
  cv.SetClipRect({2, 1, 100, 3});
  // The requested right edge of 100 is cut to the surface width, so later drawing can rely on the
  // clip alone.
  EXPECT_EQ(cv.ClipRect().Right, 8);
  cv.Brush().SetColor(clBlue);
  cv.FillRect({0, 0, 8, 6});
  EXPECT_EQ(s.Map(kLegend),
            "........\n"
            "..bbbbbb\n"
            "..bbbbbb\n"
            "........\n"
            "........\n"
            "........\n");
  cv.ResetClip();
  // This pixel lay outside the old clip rectangle, so it turns blue only if ResetClip really
  // restored the full surface.
  cv.FillRect({0, 5, 1, 6});
  EXPECT_EQ(s.At(0, 5), clBlue);
}

TEST(CanvasLine, ExcludesTheEndPointAndMovesThePen) {
  TestSurface s(8, 6);
  TVNCanvas cv(s.Surface());
  cv.MoveTo(1, 1);
  cv.LineTo(6, 1);
  cv.LineTo(6, 4);
  cv.LineTo(1, 4);  // diagonal-free path: three sides of a box
  // The pen stands on the end point although that pixel isn't drawn. This is what joins the path:
  // (6, 1) and (6, 4) are skipped by the line that ends there and drawn by the one that starts
  // there, while (1, 4) stays white.
  EXPECT_EQ(cv.PenPos().X, 1);
  EXPECT_EQ(cv.PenPos().Y, 4);
  EXPECT_EQ(s.Map(kLegend),
            "........\n"
            ".######.\n"
            "......#.\n"
            "......#.\n"
            "..#####.\n"
            "........\n");
  TestSurface d(6, 6);
  TVNCanvas dc(d.Surface());
  dc.MoveTo(0, 0);
  dc.LineTo(5, 5);
  EXPECT_EQ(d.Map(kLegend),
            "#.....\n"
            ".#....\n"
            "..#...\n"
            "...#..\n"
            "....#.\n"
            "......\n");
}

// Drawing without a usable surface must be a harmless no-op and reads must give clNone, while text
// measuring needs no surface at all.
TEST(CanvasSurface, AnInvalidSurfaceDrawsNothingAndStillMeasures) {
  TVNCanvas cv;
  cv.Rectangle(0, 0, 10, 10);
  cv.FillRect({0, 0, 10, 10});
  cv.TextOut(0, 0, "abc");
  EXPECT_EQ(cv.Pixel(0, 0), clNone);
  EXPECT_GT(cv.TextWidth("abc"), 0);
  TVNSurface bad;
  bad.Width = 4;
  bad.Height = 4;
  bad.BitsPerPixel = 16;
  std::vector<uint8_t> mem(64, 0);
  bad.Bits = mem.data();
  bad.Stride = 8;
  TVNCanvas cb(bad);
  cb.FillRect({0, 0, 4, 4});
  EXPECT_EQ(mem, std::vector<uint8_t>(64, 0)) << "16 bits per pixel is not a canvas surface";
}

TEST(CanvasSurface, RowCallbackSurfacesReachRowsInSeparateBlocks) {
  std::vector<std::vector<uint8_t>> rows(3, std::vector<uint8_t>(4 * 3, 0xFF));
  TVNSurface surf;
  surf.Width = 4;
  surf.Height = 3;
  // Rows are separate allocations, so stepping from one row to the next by a stride would leave
  // the block; each row has to be asked for. The lambda refers to rows, which must outlive the
  // canvas.
  surf.RowPtr = [&](int y) { return rows[size_t(y)].data(); };
  TVNCanvas cv(surf);
  cv.Pen().SetColor(clBlack);
  cv.Brush().SetStyle(bsClear);
  cv.Rectangle(0, 0, 4, 3);
  // At three bytes per pixel, byte 0 is pixel 0 on the left edge and byte 9 is pixel 3 on the
  // right. Byte 6 of row 2 is pixel 2 on the bottom edge.
  EXPECT_EQ(rows[1][0], 0);
  EXPECT_EQ(rows[1][3], 0xFF);  // pixel 1 of row 1 is inside
  EXPECT_EQ(rows[1][9], 0);
  EXPECT_EQ(rows[2][6], 0);
}

}  // namespace
}  // namespace varnix
