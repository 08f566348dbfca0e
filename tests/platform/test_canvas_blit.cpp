// Stretched blits: nearest-pixel sampling xs = sl + floor((x - dl) * sw / dw) for 1-, 8-, 24- and
// 32-bit rows, source rectangles, clipping, and every way of handing rows over.
#include <climits>

#include "test_canvas_support.h"

namespace varnix {
namespace {

using test::TestSurface;

// Source pixel i has colour kColours[i], shown as letter 'A' + i.
const TColor kColours[] = {RGBColor(200, 0, 0),  RGBColor(0, 200, 0),   RGBColor(0, 0, 200),
                           RGBColor(200, 200, 0), RGBColor(0, 200, 200), RGBColor(200, 0, 200),
                           RGBColor(90, 90, 90),  RGBColor(10, 20, 30)};
// Must match the length of kColours. The 24- and 32-bit sources index that array directly, so
// their W * H may not exceed 8.
constexpr int kColourCount = 8;

// White stands for untouched background and black for '#', so neither may appear among kColours,
// or a map could no longer tell a copied pixel from the background.
std::map<TColor, char> Legend() {
  std::map<TColor, char> m{{clWhite, '.'}, {clBlack, '#'}};
  for (int i = 0; i < kColourCount; ++i) m[kColours[i]] = char('A' + i);
  return m;
}

// A source of W x H pixels where pixel (x, y) has index y * W + x, in the given bit depth.
struct IndexSource {
  std::vector<uint8_t> bits;
  std::vector<uint8_t> palette;  // B,G,R triples
  // Holds raw pointers into bits and palette, so it is valid only while this object lives. Tests
  // may copy src, but a copy of the whole IndexSource would still point at the first object's
  // buffers.
  TVNRowSource src;
  IndexSource(int W, int H, int BitCount) {
    // Rows are padded to four bytes: three 24-bit pixels take 72 bits, (72 + 31) / 32 = 3 words,
    // so 12 bytes instead of 9.
    const int64_t rowLen = ((int64_t(W) * BitCount + 31) / 32) * 4;
    bits.assign(size_t(rowLen * H), 0);
    for (int i = 0; i < kColourCount; ++i) {
      palette.push_back(GetBValue(kColours[i]));
      palette.push_back(GetGValue(kColours[i]));
      palette.push_back(GetRValue(kColours[i]));
    }
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const int idx = y * W + x;
        uint8_t* p = bits.data() + y * rowLen;
        // An 8-bit row stores the index itself and gets its colour from the palette; deeper rows
        // store the colour as B, G, R. Both must end up as the same letter.
        if (BitCount == 8) {
          p[x] = uint8_t(idx);
        } else {
          const int bpp = BitCount / 8;
          p[x * bpp] = GetBValue(kColours[idx]);
          p[x * bpp + 1] = GetGValue(kColours[idx]);
          p[x * bpp + 2] = GetRValue(kColours[idx]);
          // A nonzero filler in the fourth byte, so that letting it leak into the colour would
          // break the map.
          if (bpp == 4) p[x * bpp + 3] = 0x77;
        }
      }
    src.Bits = bits.data();
    src.Stride = rowLen;
    src.Width = W;
    src.Height = H;
    src.BitCount = BitCount;
    if (BitCount == 8) {
      src.Palette = palette.data();
      src.PaletteCount = kColourCount;
    }
  }
};

// One row of expected letters per mapping, shared by all source and surface depths. An untouched
// pixel shows as '.'.
struct RowCase {
  const char* name;
  int srcWidth;
  TRect dest;         // on an 8 x 1 surface
  TRect srcRect;      // Right == 0: whole source
  const char* expected;
};

// For enlarge_3_to_7, floor(x * 3 / 7) over x = 0 to 6 gives 0 0 0 1 1 2 2, hence AAABBCC.
// Clipping must not shift the mapping: with the destination starting at -2, surface pixel 0 is
// offset 2 and shows C. Source positions outside the image leave their pixels alone, so a source
// rectangle starting at -2 yields two dots before A.
const RowCase kRowCases[] = {
    {"enlarge_3_to_7", 3, {0, 0, 7, 1}, {}, "AAABBCC."},
    {"enlarge_3_to_4", 3, {0, 0, 4, 1}, {}, "AABC...."},
    {"enlarge_2_to_5", 2, {1, 0, 6, 1}, {}, ".AAABB.."},
    {"reduce_5_to_2", 5, {0, 0, 2, 1}, {}, "AC......"},
    {"reduce_7_to_3", 7, {0, 0, 3, 1}, {}, "ACE....."},
    {"one_to_one", 5, {2, 0, 7, 1}, {}, "..ABCDE."},
    {"source_rect_inside", 5, {0, 0, 6, 1}, {1, 0, 4, 1}, "BBCCDD.."},
    {"dest_left_of_surface_keeps_mapping", 7, {-2, 0, 5, 1}, {}, "CDEFG..."},
    {"dest_past_right_edge", 4, {6, 0, 10, 1}, {}, "......AB"},
    {"source_rect_past_source_leaves_pixels", 4, {0, 0, 4, 1}, {2, 0, 6, 1}, "CD......"},
    {"source_rect_before_source", 4, {0, 0, 4, 1}, {-2, 0, 2, 1}, "..AB...."},
    {"empty_dest", 4, {3, 0, 3, 1}, {}, "........"},
    {"inverted_dest", 4, {5, 0, 1, 1}, {}, "........"},
    {"empty_source_rect", 4, {0, 0, 4, 1}, {2, 0, 2, 1}, "........"},
};

class CanvasStretchRow : public ::testing::TestWithParam<RowCase> {};

TEST_P(CanvasStretchRow, NearestPixelsFor8_24_And32BitRows) {
  const RowCase& c = GetParam();
  for (const int bits : {8, 24, 32}) {
    IndexSource src(c.srcWidth, 1, bits);
    for (const int dstBpp : {24, 32}) {
      TestSurface s(8, 1, dstBpp);
      TVNCanvas cv(s.Surface());
      // An empty {} rectangle in the table means the whole source and goes through the overload
      // without a source rectangle. A real rectangle starting at 0 would still take the other
      // overload, as its Right is not 0.
      if (c.srcRect.Right == 0 && c.srcRect.Left == 0)
        cv.StretchDrawRows(c.dest, src.src);
      else
        cv.StretchDrawRows(c.dest, src.src, c.srcRect);
      EXPECT_EQ(s.Map(Legend()), std::string(c.expected) + "\n") << bits << "-bit source on " << dstBpp;
      EXPECT_TRUE(s.GuardsIntact());
    }
  }
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CanvasStretchRow, ::testing::ValuesIn(kRowCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CanvasStretch, TwoDimensionalMappingIsTheSameWhicheverWayRowsArrive) {
  // 2 x 3 source onto 3 x 4 at (1, 1): rows floor(y * 3 / 4) = 0 0 1 2, columns floor(x * 2 / 3) = 0 0 1.
  const std::string expected =
      ".....\n"
      ".AAB.\n"
      ".AAB.\n"
      ".CCD.\n"
      ".EEF.\n";
  IndexSource top(2, 3, 24);
  // Bottom-up copy of the same rows, described with a negative stride.
  std::vector<uint8_t> flipped(top.bits.size());
  const int64_t rowLen = top.src.Stride;
  for (int y = 0; y < 3; ++y)
    std::copy_n(top.bits.data() + y * rowLen, rowLen, flipped.data() + (2 - y) * rowLen);
  TVNRowSource bottomUp = top.src;
  // Bits addresses image row 0, which lies last in this buffer; the negative stride then walks
  // back towards the start.
  bottomUp.Bits = flipped.data() + 2 * rowLen;
  bottomUp.Stride = -rowLen;
  TVNRowSource callback = top.src;
  // With Bits null the rows come from RowPtr alone. The callback captures top by reference, so top
  // must outlive each draw.
  callback.Bits = nullptr;
  callback.RowPtr = [&](int y) -> const uint8_t* { return top.bits.data() + y * rowLen; };

  for (const TVNRowSource* src : {&top.src, &bottomUp, &callback}) {
    // The bottom-up source is also drawn on a bottom-up surface, so both directions are reversed
    // in one pass and the picture must still be upright.
    TestSurface s(5, 5, 24, /*BottomUp=*/src == &bottomUp);
    TVNCanvas cv(s.Surface());
    cv.StretchDrawRows({1, 1, 4, 5}, *src);
    EXPECT_EQ(s.Map(Legend()), expected);
    EXPECT_TRUE(s.GuardsIntact());
  }

  // A row the callback cannot give is skipped, not read.
  callback.RowPtr = [&](int y) -> const uint8_t* { return y == 1 ? nullptr : top.bits.data() + y * rowLen; };
  // Destination rows use source rows 0 0 1 2, so losing source row 1 leaves just the third of
  // them, surface row 3, white.
  TestSurface s(5, 5);
  TVNCanvas cv(s.Surface());
  cv.StretchDrawRows({1, 1, 4, 5}, callback);
  EXPECT_EQ(s.Map(Legend()),
            ".....\n"
            ".AAB.\n"
            ".AAB.\n"
            ".....\n"
            ".EEF.\n");
}

TEST(CanvasStretch, OneBitRowsReadTheHighBitFirstThroughThePalette) {
  // Ten pixels 1011001110, then a second row with the inverse.
  const uint8_t bits[] = {0xB3, 0x80, 0, 0, 0x4C, 0x40, 0, 0};
  // Entries are B, G, R plus a padding byte, which is why PaletteStride is 4 below. Bit 0 selects
  // A and bit 1 selects C.
  const uint8_t palette[] = {GetBValue(kColours[0]), GetGValue(kColours[0]), GetRValue(kColours[0]), 0,
                             GetBValue(kColours[2]), GetGValue(kColours[2]), GetRValue(kColours[2]), 0};
  TVNRowSource src;
  src.Bits = bits;
  src.Stride = 4;
  src.Width = 10;
  src.Height = 2;
  src.BitCount = 1;
  src.Palette = palette;
  src.PaletteCount = 2;
  src.PaletteStride = 4;
  // Two columns wider than the ten pixels, so drawing at x = 1 must leave a white column on each
  // side. That shows the unused bits in the last byte of each row are not drawn.
  TestSurface s(12, 2, 24, false, clWhite);
  TVNCanvas cv(s.Surface());
  cv.DrawRows(1, 0, src);
  EXPECT_EQ(s.Map(Legend()),
            ".CACCAACCCA.\n"
            ".ACAACCAAAC.\n");

  // Without a palette: 0 black, 1 white; halved width samples every other pixel.
  src.Palette = nullptr;
  // The background is G rather than white, because a 1 bit now draws white and would look the same
  // as an untouched pixel.
  TestSurface even(5, 1, 24, false, kColours[6]);
  TVNCanvas ec(even.Surface());
  ec.StretchDrawRows({0, 0, 5, 1}, src, {0, 0, 10, 1});
  EXPECT_EQ(even.Map(Legend()), "..#..\n") << "pixels 0,2,4,6,8 of 1011001110";
  TestSurface odd(5, 1, 24, false, kColours[6]);
  TVNCanvas oc(odd.Surface());
  oc.StretchDrawRows({0, 0, 5, 1}, src, {2, 0, 12, 1});
  EXPECT_EQ(odd.Map(Legend()), ".#..G\n") << "pixels 2,4,6,8 and one past the source";
}

TEST(CanvasStretch, EightBitIndexesPastThePaletteAreBlackAndNoPaletteIsGrey) {
  // Covers both ends of the palette's range, 0 and 7, then the first index past it and one far
  // past it.
  const uint8_t row[] = {0, 7, 8, 200};
  TVNRowSource src;
  src.Bits = row;
  src.Stride = 4;
  src.Width = 4;
  src.Height = 1;
  src.BitCount = 8;
  IndexSource withPalette(1, 1, 8);
  src.Palette = withPalette.palette.data();
  src.PaletteCount = kColourCount;  // indexes 0..7
  TestSurface s(4, 2);
  TVNCanvas cv(s.Surface());
  cv.DrawRows(0, 0, src);
  // PaletteCount stays at 8, yet index 200 must come out as grey 200 and not black: the null
  // pointer alone decides that there is no palette.
  src.Palette = nullptr;
  cv.DrawRows(0, 1, src);
  EXPECT_EQ(s.At(0, 0), kColours[0]);
  EXPECT_EQ(s.At(1, 0), kColours[7]);
  EXPECT_EQ(s.At(2, 0), clBlack);
  EXPECT_EQ(s.At(3, 0), clBlack);
  EXPECT_EQ(s.At(1, 1), RGBColor(7, 7, 7));
  EXPECT_EQ(s.At(3, 1), RGBColor(200, 200, 200));
}

TEST(CanvasStretch, LargeEnlargementSwitchesSourcePixelsExactlyAtTheBoundaries) {
  IndexSource src(3, 1, 24);
  TestSurface s(1000, 1);
  TVNCanvas cv(s.Surface());
  cv.StretchDrawRows({0, 0, 1000, 1}, src.src);
  // floor(x * 3 / 1000) steps at x = 334 and x = 667.
  EXPECT_EQ(s.At(333, 0), kColours[0]);
  EXPECT_EQ(s.At(334, 0), kColours[1]);
  EXPECT_EQ(s.At(666, 0), kColours[1]);
  EXPECT_EQ(s.At(667, 0), kColours[2]);
  EXPECT_EQ(s.At(999, 0), kColours[2]);
}

TEST(CanvasStretch, SharedNearestIndexIsExactForLargeSizes) {
  // The arguments are offset, destination size and source size: 3 * 3 / 7 rounds down to 1, and 8
  // * 4 / 9 to 3, the last source pixel.
  EXPECT_EQ(VNNearestSourceIndex(3, 7, 3), 1);
  EXPECT_EQ(VNNearestSourceIndex(1, 2, 5), 2);
  EXPECT_EQ(VNNearestSourceIndex(0, 9, 4), 0);
  EXPECT_EQ(VNNearestSourceIndex(8, 9, 4), 3);
  // A ratio in floating point would round 0.999... up; the exact quotient stays below the next pixel.
  const int64_t big = int64_t(1) << 40;
  // (big - 1) * (big - 1) / big is big - 2 plus 1/big, so it rounds down to big - 2. In the next
  // check the product is near 2^126, so the 64-bit range is too small for the intermediate value.
  EXPECT_EQ(VNNearestSourceIndex(big - 1, big, big - 1), big - 2);
  EXPECT_EQ(VNNearestSourceIndex(INT64_MAX - 1, INT64_MAX, INT64_MAX), INT64_MAX - 1);
}

TEST(CanvasStretch, ExtremeRectanglesStayInsideTheSurfaceAndSource) {
  IndexSource src(3, 2, 24);
  // The widest rectangle spans 2^32 - 1 pixels, more than an int can hold, so widths and offsets
  // have to be computed in a wider type. Each destination is combined with each source rectangle.
  const TRect dests[] = {{INT_MIN, INT_MIN, INT_MAX, INT_MAX}, {-7, -7, 2, 2}, {5, 4, INT_MAX, INT_MAX},
                         {INT_MAX - 2, 0, INT_MAX, 3}};
  const TRect srcs[] = {{0, 0, 3, 2}, {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, {-5, -5, 1, 1}, {2, 1, 9, 9}};
  for (const bool bottomUp : {false, true}) {
    TestSurface s(6, 5, 32, bottomUp);
    TVNCanvas cv(s.Surface());
    for (const TRect& d : dests)
      for (const TRect& r : srcs) cv.StretchDrawRows(d, src.src, r);
    // Here x plus the source width would pass INT_MAX, so the far corner also needs wider
    // arithmetic.
    cv.DrawRows(INT_MAX - 1, INT_MAX - 1, src.src);
    cv.DrawRows(INT_MIN, INT_MIN, src.src);
    cv.DrawRows(-2, -1, src.src);
    EXPECT_TRUE(s.GuardsIntact());
  }
}

TEST(CanvasStretch, RejectsUnsupportedDepthsAndIgnoresEmptySources) {
  IndexSource src(3, 1, 24);
  TestSurface s(4, 1);
  TVNCanvas cv(s.Surface());
  TVNRowSource bad = src.src;
  // Accepted depths are 1, 8, 24 and 32 bits. An unsupported depth throws, whereas a source with
  // no width or no rows is quietly ignored, and neither leaves a mark on the surface.
  bad.BitCount = 4;
  EXPECT_THROW(cv.StretchDrawRows({0, 0, 4, 1}, bad), EVNException);
  TVNRowSource empty = src.src;
  empty.Width = 0;
  cv.StretchDrawRows({0, 0, 4, 1}, empty);
  empty = src.src;
  empty.Bits = nullptr;
  cv.StretchDrawRows({0, 0, 4, 1}, empty);
  EXPECT_EQ(s.Map(Legend()), "....\n");
}

}  // namespace
}  // namespace varnix
