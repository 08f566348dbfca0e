// Resampling: exact fast-linear cases, kernel filters, grey and one-bit routines, the nearest-pixel
// stretch, alpha handling, destination rectangles and extreme sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "image/VNBitmap.h"
#include "image/VNSettings.h"
#include "image/VNResample.h"

namespace varnix {
namespace {

using PixelFn = std::function<TRGB(int x, int y)>;

// A vn24RGB bitmap of the given size; MinFileSize 0 puts it in a temporary file.
std::unique_ptr<TVNBitmap> MakeRGB(int w, int h, const PixelFn& f, bool inFile = false) {
  auto b = std::make_unique<TVNBitmap>();
  // Has to come before Allocate, which picks the place for the pixels.
  if (inFile) b->SetMinFileSize(0);
  EXPECT_TRUE(b->Allocate(w, h, vn24RGB));
  for (int y = 0; y < h; ++y) {
    uint8_t* row = b->ScanLine(y);
    for (int x = 0; x < w; ++x) {
      const TRGB c = f(x, y);
      std::memcpy(row + 3 * x, &c, 3);
    }
  }
  return b;
}

// Works only for bitmaps with three bytes per pixel; neither x nor y is checked against the size.
TRGB At(TVNBitmap& b, int x, int y) {
  TRGB c;
  std::memcpy(&c, b.ScanLine(y) + 3 * x, 3);
  return c;
}

// Copies just the bytes that hold pixels and leaves out any padding at the end of a row, so two
// bitmaps can be compared however their rows are laid out. A format below 8 bits per pixel would
// yield nothing, because BitCount() / 8 is then 0.
std::vector<uint8_t> Rows(TVNBitmap& b) {
  const int64_t n = int64_t(b.Width()) * (b.BitCount() / 8);
  std::vector<uint8_t> v;
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* r = b.ScanLine(y);
    v.insert(v.end(), r, r + n);
  }
  return v;
}

std::unique_ptr<TVNBitmap> Dest(int w, int h, TVNPixelFormat f = vn24RGB) {
  auto b = std::make_unique<TVNBitmap>();
  EXPECT_TRUE(b->Allocate(w, h, f));
  return b;
}

TRGB Grey(uint8_t v) { return TRGB{v, v, v}; }

// ---------------------------------------------------------------------------------------------
// Fast linear

TEST(FastLinear, SameSizeIsACopy) {
  // A fixed seed gives the same pixels on each run.
  std::mt19937 rng(7);
  auto src = MakeRGB(7, 5, [&](int, int) { return TRGB{uint8_t(rng()), uint8_t(rng()), uint8_t(rng())}; });
  auto dst = Dest(7, 5);
  _ResampleEx(*src, *dst, rfFastLinear);
  EXPECT_EQ(Rows(*src), Rows(*dst));
}

TEST(FastLinear, HalfSizeAveragesColumnsThenRowsAndLastTakesOneSample) {
  // Per channel, blue = 1 2 / 2 3 pattern in the top-left 2x2 box: the column means truncate to
  // 1 and 2, the row mean of those to 1 (the exact mean of the box would be 2).
  const uint8_t v[4][4] = {{1, 2, 50, 70}, {2, 3, 10, 20}, {90, 91, 200, 210}, {93, 95, 220, 230}};
  auto src = MakeRGB(4, 4, [&](int x, int y) { return TRGB{v[y][x], uint8_t(255 - v[y][x]), 7}; });
  auto dst = Dest(2, 2);
  _ResampleEx(*src, *dst, rfFastLinear);
  EXPECT_EQ(At(*dst, 0, 0).b, 1);
  // Green runs the other way and shows the same truncation: the column means 253.5 and 252.5
  // become 253 and 252, and their mean 252.5 becomes 252, where the exact mean of the box is 253.
  EXPECT_EQ(At(*dst, 0, 0).g, (((255 - 1) + (255 - 2)) / 2 + ((255 - 2) + (255 - 3)) / 2) / 2);
  EXPECT_EQ(At(*dst, 0, 0).r, 7);
  // Last column: source column 2 alone; last row: source row 2 alone.
  EXPECT_EQ(At(*dst, 1, 0).b, (50 + 10) / 2);
  // 181 / 2 truncates to 90.
  EXPECT_EQ(At(*dst, 0, 1).b, (90 + 91) / 2);
  EXPECT_EQ(At(*dst, 1, 1).b, 200);
}

// An enlargement factor and the row expected when two pixels, 0 and 90, are widened by it.
struct EnlargeCase {
  int factor;
  std::vector<uint8_t> expected;
};

class FastLinearEnlarge : public ::testing::TestWithParam<EnlargeCase> {};

// Output column x reads the source at (x - shift) / factor. With factor 4 and shift 2, column 3
// lies at 0.25 and gives 22.5, rounded to 22; column 5 lies at 0.75 and gives 67.5, rounded to 68.
// Columns before the first or after the last source pixel end up at 0 and 90.
TEST_P(FastLinearEnlarge, ShiftAndHalfEvenRounding) {
  const EnlargeCase& c = GetParam();
  auto src = MakeRGB(2, 1, [](int x, int) { return Grey(x == 0 ? 0 : 90); });
  auto dst = Dest(2 * c.factor, 1);
  _ResampleEx(*src, *dst, rfFastLinear);
  std::vector<uint8_t> got;
  for (int x = 0; x < dst->Width(); ++x) got.push_back(At(*dst, x, 0).g);
  EXPECT_EQ(got, c.expected);
}

// Shift Round(0.5 a - 0.5): 0 for 2, 1 for 3, Round(1.5) = 2 for 4; 22.5 and 67.5 round to even.
INSTANTIATE_TEST_SUITE_P(Shifts, FastLinearEnlarge,
                         ::testing::Values(EnlargeCase{2, {0, 45, 90, 90}}, EnlargeCase{3, {0, 0, 30, 60, 90, 90}},
                                           EnlargeCase{4, {0, 0, 0, 22, 45, 68, 90, 90}}));

TEST(FastLinear, VerticalEnlargementExtrapolatesAboveTheFirstRowAndClamps) {
  // Top (b 60, g 10, r 250), bottom (b 90, g 90, r 0); by 3 the shift is 1, so row 0 reads buffer
  // row 0 with fraction -1/3.
  auto src = MakeRGB(1, 2, [](int, int y) { return y == 0 ? TRGB{60, 10, 250} : TRGB{90, 90, 0}; });
  auto dst = Dest(1, 6);
  _ResampleEx(*src, *dst, rfFastLinear);
  // Row y lies at (y - 1) / 3 between 60 and 90, so each step adds 10. Row 0 lies at -1/3 and
  // continues the slope to 50 instead of repeating 60, while row 5 stays at the last source row.
  const uint8_t b[6] = {50, 60, 70, 80, 90, 90};
  for (int y = 0; y < 6; ++y) EXPECT_EQ(At(*dst, 0, y).b, b[y]) << "row " << y;
  EXPECT_EQ(At(*dst, 0, 0).g, 0);    // 10 - 80 / 3 clamped
  EXPECT_EQ(At(*dst, 0, 0).r, 255);  // 250 + 250 / 3 clamped
}

TEST(FastLinear, OnePixelSourceFillsAndOnePixelDestTakesTheFirstBox) {
  auto one = MakeRGB(1, 1, [](int, int) { return TRGB{1, 2, 3}; });
  auto big = Dest(9, 4);
  _ResampleEx(*one, *big, rfFastLinear);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 9; ++x) ASSERT_EQ(At(*big, x, y), (TRGB{1, 2, 3}));

  // The single output column's box is column 0 alone (its upper limit uses min(i + 1, dw - 1)).
  auto src = MakeRGB(4, 4, [](int x, int y) { return Grey(uint8_t(10 * x + 50 * y + 5)); });
  auto dot = Dest(1, 1);
  _ResampleEx(*src, *dot, rfFastLinear);
  EXPECT_EQ(At(*dot, 0, 0), Grey(5));
}

TEST(FastLinear, FileLocatedBitmapsGiveTheSameRows) {
  std::mt19937 rng(11);
  // The random pixels are drawn once and then looked up. Drawing them inside the callback would
  // give the second bitmap other numbers than the first.
  std::vector<TRGB> px(57 * 41);
  for (auto& p : px) p = TRGB{uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
  auto f = [&](int x, int y) { return px[size_t(y * 57 + x)]; };
  // One size reduces and one enlarges.
  for (auto size : {std::pair{20, 13}, std::pair{131, 90}}) {
    auto mem = MakeRGB(57, 41, f);
    auto file = MakeRGB(57, 41, f, true);
    auto d1 = Dest(size.first, size.second);
    auto d2 = std::make_unique<TVNBitmap>();
    // The destination is put in a file too for the fast linear run; in the Lanczos run below only
    // the source is.
    d2->SetMinFileSize(0);
    ASSERT_TRUE(d2->Allocate(size.first, size.second, vn24RGB));
    _ResampleEx(*mem, *d1, rfFastLinear);
    _ResampleEx(*file, *d2, rfFastLinear);
    EXPECT_EQ(Rows(*d1), Rows(*d2));
    auto d3 = Dest(size.first, size.second);
    auto d4 = Dest(size.first, size.second);
    _ResampleEx(*mem, *d3, rfLanczos3);
    _ResampleEx(*file, *d4, rfLanczos3);
    EXPECT_EQ(Rows(*d3), Rows(*d4));
  }
}

// ---------------------------------------------------------------------------------------------
// Kernel filters and interpolation

struct SizeCase {
  // Source width and height, then destination width and height.
  int sw, sh, dw, dh;
};

class EveryFilter : public ::testing::TestWithParam<std::tuple<TResampleFilter, SizeCase>> {};

// A flat colour stays exact only if the weights for each output pixel add up to the divisor in
// use. The three channels differ, so swapped channels show as well.
TEST_P(EveryFilter, FlatColourStaysFlatAndSizeIsKept) {
  const auto [filter, s] = GetParam();
  auto src = MakeRGB(s.sw, s.sh, [](int, int) { return TRGB{17, 130, 244}; });
  auto dst = Dest(s.dw, s.dh);
  _ResampleEx(*src, *dst, filter);
  ASSERT_EQ(dst->Width(), s.dw);
  ASSERT_EQ(dst->Height(), s.dh);
  ASSERT_EQ(dst->PixelFormat(), vn24RGB);
  for (int y = 0; y < s.dh; ++y)
    for (int x = 0; x < s.dw; ++x) ASSERT_EQ(At(*dst, x, y), (TRGB{17, 130, 244})) << x << "," << y;
}

// Combines each of the 19 filters with each of the 5 sizes, 95 runs in all. The sizes cover a
// reduction, an enlargement, a source of one row, a source of one column and a 1000 to 1 reduction
// in width.
INSTANTIATE_TEST_SUITE_P(
    Filters, EveryFilter,
    ::testing::Combine(::testing::Values(rfNone, rfTriangle, rfHermite, rfBell, rfBSpline, rfLanczos3, rfMitchell,
                                         rfNearest, rfLinear, rfFastLinear, rfBilinear, rfBicubic, rfProjectBW,
                                         rfProjectWB, rfWICNearestNeighbor, rfWICLinear, rfWICCubic, rfWICFant,
                                         rfWICCubicHQ),
                       ::testing::Values(SizeCase{40, 30, 13, 7}, SizeCase{5, 4, 17, 23}, SizeCase{9, 1, 4, 3},
                                         SizeCase{1, 9, 6, 2}, SizeCase{3000, 2, 3, 1})));

TEST(KernelResampler, EnlargementMirrorsIndicesBeyondTheEdge) {
  // B-spline, 4 -> 7 (scale 2): output 0 is centred on source 0 with weights 43, 171, 43 at
  // j = -1, 0, 1; j = -1 mirrors to 1, so it is 171 * 100 / 257 and not (43 + 171) * 100 / 257.
  auto src = MakeRGB(4, 1, [](int x, int) { return Grey(x == 0 ? 100 : 0); });
  auto dst = Dest(7, 1);
  _ResampleEx(*src, *dst, rfBSpline);
  // The mirrored index gives 66; clamping the index to the edge would give 83.
  EXPECT_EQ(At(*dst, 0, 0).g, 171 * 100 / 257);
}

TEST(KernelResampler, ReductionIsSymmetricAndBounded) {
  // A centred vertical stripe stays centred and every filter keeps values inside 0..255.
  auto src = MakeRGB(63, 20, [](int x, int) { return Grey(x >= 28 && x <= 34 ? 255 : 0); });
  for (TResampleFilter f : {rfTriangle, rfHermite, rfBell, rfBSpline, rfLanczos3, rfMitchell, rfNearest, rfLinear,
                            rfBilinear, rfBicubic, rfFastLinear}) {
    auto dst = Dest(21, 5);
    _ResampleEx(*src, *dst, f);
    // A difference of 2 is allowed for rounding.
    for (int x = 0; x < 10; ++x)
      EXPECT_NEAR(At(*dst, x, 2).g, At(*dst, 20 - x, 2).g, 2) << "filter " << int(f) << " x " << x;
    EXPECT_GT(At(*dst, 10, 2).g, At(*dst, 0, 2).g) << "filter " << int(f);
  }
}

TEST(KernelResampler, ExtremeReductionIsNotBlack) {
  // At 1:1500 every 8-bit weight would round to zero.
  auto src = MakeRGB(3000, 3, [](int, int) { return Grey(200); });
  auto dst = Dest(2, 1);
  for (TResampleFilter f : {rfTriangle, rfLanczos3, rfMitchell, rfBSpline}) {
    _ResampleEx(*src, *dst, f);
    EXPECT_EQ(At(*dst, 0, 0), Grey(200)) << int(f);
  }
}

TEST(Interpolation, BilinearAndBicubicOn32BitKeepTheFourthByte) {
  auto src = std::make_unique<TVNBitmap>();
  ASSERT_TRUE(src->Allocate(8, 6, vn32RGB));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) {
      // The colour is flat and only the fourth byte has a step, at x = 4. The far left and far
      // right output pixels lie well away from it, so they must come out as exactly 0 and 255.
      uint8_t* p = src->ScanLine(y) + 4 * x;
      p[0] = 10, p[1] = 20, p[2] = 30, p[3] = uint8_t(x < 4 ? 0 : 255);
    }
  for (TResampleFilter f : {rfBilinear, rfBicubic}) {
    auto dst = Dest(16, 3, vn32RGB);
    _ResampleEx(*src, *dst, f);
    ASSERT_EQ(dst->PixelFormat(), vn32RGB);
    const uint8_t* r = dst->ScanLine(1);
    EXPECT_EQ(r[0], 10);
    EXPECT_EQ(r[2], 30);
    EXPECT_EQ(r[3], 0);             // far left: transparent
    EXPECT_EQ(r[4 * 15 + 3], 255);  // far right: opaque
  }
}

TEST(Interpolation, OtherFormatsFallBackToTheDefaultFilter) {
  // vn8p source with rfBicubic: the default filter (fast linear) on a 24-bit copy.
  auto src = std::make_unique<TVNBitmap>();
  ASSERT_TRUE(src->Allocate(4, 4, vn8p));
  // Entry 3 is the one the pixels use. Its colour has to appear in the result, which shows that
  // the palette was applied before resampling.
  src->SetPalette(3, TRGB{5, 6, 7});
  for (int y = 0; y < 4; ++y) std::memset(src->ScanLine(y), 3, 4);
  auto dst = Dest(2, 2, vn8p);
  _ResampleEx(*src, *dst, rfBicubic);
  // The destination was allocated as vn8p; the result replaces that format.
  EXPECT_EQ(dst->PixelFormat(), vn24RGB);
  EXPECT_EQ(At(*dst, 1, 1), (TRGB{5, 6, 7}));
}

// ---------------------------------------------------------------------------------------------
// Grey routines

TEST(GreyRoutines, EightAndSixteenBitKeepTheirFormat) {
  auto g8 = std::make_unique<TVNBitmap>();
  ASSERT_TRUE(g8->Allocate(30, 20, vn8g));
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) g8->ScanLine(y)[x] = uint8_t(x < 15 ? 40 : 200);
  auto g16 = std::make_unique<TVNBitmap>();
  ASSERT_TRUE(g16->Allocate(30, 20, vn16g));
  // 1000 and 60000 do not fit in 8 bits, so a detour through 8-bit grey would lose them.
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) reinterpret_cast<uint16_t*>(g16->ScanLine(y))[x] = uint16_t(x < 15 ? 1000 : 60000);

  for (TResampleFilter f : {rfFastLinear, rfLanczos3, rfTriangle, rfBilinear, rfProjectBW}) {
    auto d8 = Dest(10, 7, vn8g);
    _ResampleEx(*g8, *d8, f);
    ASSERT_EQ(d8->PixelFormat(), vn8g) << int(f);
    // The step at source column 15 lands at output column 5; columns 0 and 9 are far enough from
    // it to keep their plain values.
    EXPECT_EQ(d8->ScanLine(3)[0], 40) << int(f);
    EXPECT_EQ(d8->ScanLine(3)[9], 200) << int(f);

    auto d16 = Dest(10, 7, vn16g);
    _ResampleEx(*g16, *d16, f);
    ASSERT_EQ(d16->PixelFormat(), vn16g) << int(f);
    EXPECT_EQ(reinterpret_cast<uint16_t*>(d16->ScanLine(3))[0], 1000) << int(f);
    EXPECT_EQ(reinterpret_cast<uint16_t*>(d16->ScanLine(3))[9], 60000) << int(f);
  }
}

// ---------------------------------------------------------------------------------------------
// Alpha

TEST(Alpha, FollowsTheImageAndIsDroppedWhenTheSourceHasNone) {
  auto src = MakeRGB(40, 20, [](int, int) { return Grey(100); });
  TVNBitmap* a = src->AlphaChannel();
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 40; ++x) a->ScanLine(y)[x] = uint8_t(x < 20 ? 0 : 255);
  // The flag is cleared by hand because half of the pixels just written are transparent; the
  // result's alpha must not be marked full either.
  a->SetFull(false);
  for (TResampleFilter f : {rfFastLinear, rfLanczos3, rfBicubic, rfNone}) {
    auto dst = Dest(10, 5);
    _ResampleEx(*src, *dst, f);
    TVNBitmap* da = dst->AlphaChannelOpt();
    ASSERT_NE(da, nullptr) << int(f);
    ASSERT_EQ(da->Width(), 10);
    ASSERT_EQ(da->Height(), 5);
    EXPECT_FALSE(da->Full());
    EXPECT_EQ(da->ScanLine(2)[0], 0) << int(f);
    EXPECT_EQ(da->ScanLine(2)[9], 255) << int(f);
  }
  auto opaque = MakeRGB(40, 20, [](int, int) { return Grey(100); });
  auto dst = Dest(10, 5);
  // Gives the destination an alpha channel of its own beforehand. An opaque source has to remove
  // it, or old transparency would cover the new image.
  dst->AlphaChannel();
  _ResampleEx(*opaque, *dst, rfFastLinear);
  EXPECT_EQ(dst->AlphaChannelOpt(), nullptr);
}

TEST(Alpha, FourthByteAlphaReachesA24BitDestination) {
  auto src = std::make_unique<TVNBitmap>();
  ASSERT_TRUE(src->Allocate(16, 4, vn32RGB));
  src->SetAlphaLocation(iaRGBA);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 16; ++x) {
      uint8_t* p = src->ScanLine(y) + 4 * x;
      p[0] = 1, p[1] = 2, p[2] = 3, p[3] = uint8_t(x < 8 ? 0 : 255);
    }
  // Makes sure the alpha really counts as stored in the fourth byte before the rest of the test
  // relies on it.
  ASSERT_EQ(src->AlphaLocation(), iaRGBA);
  auto dst = Dest(4, 2);
  _ResampleEx(*src, *dst, rfFastLinear);
  ASSERT_EQ(dst->PixelFormat(), vn24RGB);
  EXPECT_EQ(At(*dst, 3, 1), (TRGB{1, 2, 3}));
  ASSERT_NE(dst->AlphaChannelOpt(), nullptr);
  // A 24-bit pixel has no fourth byte, so the alpha must arrive in a separate channel, scaled
  // along with the colours.
  EXPECT_EQ(dst->AlphaChannelOpt()->ScanLine(1)[0], 0);
  EXPECT_EQ(dst->AlphaChannelOpt()->ScanLine(1)[3], 255);
}

// ---------------------------------------------------------------------------------------------
// Nearest-pixel stretch and one-bit sources

TEST(Stretch, NearestPixelKeepsFormatAndPalette) {
  auto src = std::make_unique<TVNBitmap>();
  ASSERT_TRUE(src->Allocate(4, 2, vn8p));
  for (int i = 0; i < 4; ++i) src->SetPalette(i, TRGB{uint8_t(i * 10), 0, 0});
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) src->ScanLine(y)[x] = uint8_t(x);
  auto dst = Dest(8, 3, vn24RGB);
  _VNBmpStretchEx(*src, *dst);
  // The destination keeps its own 8 x 3 size but takes over the source's format and palette, since
  // palette indexes mean nothing in 24 bits.
  ASSERT_EQ(dst->PixelFormat(), vn8p);
  ASSERT_EQ(dst->Width(), 8);
  EXPECT_EQ(dst->GetPalette(3).b, 30);
  // Column i takes min(3, Trunc(0.5 i)); row r takes min(1, Trunc(2/3 r)).
  const uint8_t expect[8] = {0, 0, 1, 1, 2, 2, 3, 3};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(dst->ScanLine(y)[x], expect[x]);
}

TEST(Stretch, EveryWholeBytePixelFormatKeepsItsBytes) {
  for (TVNPixelFormat f : {vn8g, vn16g, vn24RGB, vn32f, vnCMYK, vn48RGB, vnCIELab, vn32RGB}) {
    const int bpp = VNBitsOf(f) / 8;
    TVNBitmap src;
    ASSERT_TRUE(src.Allocate(5, 3, f));
    for (int y = 0; y < 3; ++y)
      for (int i = 0; i < 5 * bpp; ++i) src.ScanLine(y)[i] = uint8_t(y * 50 + i);
    TVNBitmap dst;
    // Allocated in another format than most of the sources, so the stretch has to change it.
    ASSERT_TRUE(dst.Allocate(12, 7, vn8g));
    _VNBmpStretchEx(src, dst);
    ASSERT_EQ(dst.PixelFormat(), f);
    ASSERT_EQ(dst.Width(), 12);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 12; ++x) {
        // Source positions are truncated and not rounded: for x = 11, 5 / 12 * 11 = 4.58 gives
        // column 4, and for y = 6, 3 / 7 * 6 = 2.57 gives row 2.
        const int sx = std::min(4, int(5.0 / 12 * x)), sy = std::min(2, int(3.0 / 7 * y));
        ASSERT_EQ(std::memcmp(dst.ScanLine(y) + x * bpp, src.ScanLine(sy) + sx * bpp, size_t(bpp)), 0)
            << int(f) << " at " << x << "," << y;
      }
  }
}

TEST(Stretch, OneBitRowsAreCopiedBitByBit) {
  auto src = std::make_unique<TVNBitmap>();
  ASSERT_TRUE(src->Allocate(10, 1, vn1g));
  // The leftmost pixel is the highest bit, so this byte sets columns 0, 2 and 3; the next byte
  // sets column 9, which the stretch skips.
  src->ScanLine(0)[0] = 0b10110000;
  src->ScanLine(0)[1] = 0b01000000;
  auto dst = Dest(5, 2, vn1g);
  _VNBmpStretchEx(*src, *dst);
  // Columns 0, 2, 4, 6, 8 -> bits 1, 1, 0, 0, 0.
  EXPECT_EQ(dst->ScanLine(0)[0] & 0xF8, 0b11000000);
  // Both output rows come from the single source row. The mask keeps the five pixels in use and
  // ignores the three spare bits of the byte.
  EXPECT_EQ(dst->ScanLine(1)[0] & 0xF8, 0b11000000);
}

std::unique_ptr<TVNBitmap> LineArt() {
  // White 64 x 64 with one black vertical line at x = 21 and one white pixel line on black rows 40..63.
  auto b = std::make_unique<TVNBitmap>();
  EXPECT_TRUE(b->Allocate(64, 64, vn1g));
  for (int y = 0; y < 64; ++y) {
    uint8_t* r = b->ScanLine(y);
    // 8 bytes hold the 64 pixels of a row; a set bit is white and a clear bit is black.
    std::memset(r, y < 40 ? 0xFF : 0x00, 8);
    // Column 21 lies in byte 2 under the mask 0x80 >> 5 = 0x04; clearing that bit draws the black
    // pixel.
    if (y < 40) r[21 >> 3] &= uint8_t(~(0x80 >> (21 & 7)));
    else r[45 >> 3] |= uint8_t(0x80 >> (45 & 7));
  }
  return b;
}

// For one-bit bitmaps only; the leftmost of eight pixels is the highest bit.
bool Bit(TVNBitmap& b, int x, int y) { return b.ScanLine(y)[x >> 3] & (0x80 >> (x & 7)); }

TEST(OneBit, ProjectionsKeepThinLines) {
  auto src = LineArt();
  auto bw = Dest(8, 8, vn1g);
  _Resample1BitEx(*src, *bw, rfProjectBW);
  ASSERT_EQ(bw->PixelFormat(), vn1g);
  // Each output pixel stands for a block of 8 x 8 source pixels. Column 21 / 8 = 2 covers source
  // columns 16 to 23 and so contains the line, just one pixel in eight, which an average with a
  // threshold would lose.
  EXPECT_FALSE(Bit(*bw, 21 / 8, 0));  // black wins: the line survives
  EXPECT_TRUE(Bit(*bw, 0, 0));
  auto wb = Dest(8, 8, vn1g);
  _Resample1BitEx(*src, *wb, rfProjectWB);
  // Column 45 / 8 = 5 covers source columns 40 to 47, and row 7 covers the black rows 56 to 63.
  EXPECT_TRUE(Bit(*wb, 45 / 8, 7));  // white wins: the white line survives on black
  EXPECT_FALSE(Bit(*wb, 0, 7));
  EXPECT_TRUE(Bit(*wb, 21 / 8, 0));  // and the black line is lost on white
}

TEST(OneBit, GreyAndOneBitDestinations) {
  auto src = LineArt();
  auto g = Dest(8, 8, vn8g);
  _Resample1BitEx(*src, *g, rfTriangle);
  ASSERT_EQ(g->PixelFormat(), vn8g);
  EXPECT_EQ(g->ScanLine(0)[0], 255);
  EXPECT_EQ(g->ScanLine(7)[0], 0);
  auto bits = Dest(32, 32, vn1g);
  // The destination's format decides the form of the result: the same source gives grey levels in
  // a vn8g bitmap and black or white in a vn1g one.
  _Resample1BitEx(*src, *bits, rfFastLinear);  // halved, then thresholded at 128
  ASSERT_EQ(bits->PixelFormat(), vn1g);
  EXPECT_TRUE(Bit(*bits, 0, 0));
  EXPECT_FALSE(Bit(*bits, 0, 31));
  // A non-one-bit source goes through the general dispatcher.
  auto rgb = MakeRGB(6, 6, [](int, int) { return Grey(10); });
  auto d = Dest(3, 3);
  _Resample1BitEx(*rgb, *d, rfFastLinear);
  EXPECT_EQ(At(*d, 2, 2), Grey(10));
}

TEST(OneBit, OtherFiltersGiveGreyIn24Bit) {
  auto src = LineArt();
  auto dst = Dest(8, 8, vn24RGB);
  _Resample1BitEx(*src, *dst, rfFastLinear);
  ASSERT_EQ(dst->PixelFormat(), vn24RGB);
  EXPECT_EQ(At(*dst, 0, 0), Grey(255));
  const TRGB line = At(*dst, 21 / 8, 0);
  EXPECT_EQ(line.r, line.g);
  // The block mixes the black line with white, so the averaged value must lie strictly between the
  // two, unlike the all-or-nothing result of the projections.
  EXPECT_LT(line.g, 255);
  EXPECT_GT(line.g, 0);
}

// ---------------------------------------------------------------------------------------------
// Destination rectangle, empty and odd arguments

TEST(Arguments, DestinationRectangleWritesOnlyInside) {
  auto src = MakeRGB(10, 10, [](int, int) { return Grey(9); });
  auto dst = Dest(20, 20);
  dst->Fill(double(clWhite));
  // Right and bottom are exclusive: the rectangle covers columns 5 to 14 and rows 6 to 10. The
  // checks below take pixels on both sides of its borders.
  const TRect r{5, 6, 15, 11};
  _ResampleEx(*src, *dst, rfLanczos3, nullptr, &r);
  EXPECT_EQ(At(*dst, 5, 6), Grey(9));
  EXPECT_EQ(At(*dst, 14, 10), Grey(9));
  EXPECT_EQ(At(*dst, 4, 6), Grey(255));
  EXPECT_EQ(At(*dst, 15, 10), Grey(255));
  EXPECT_EQ(At(*dst, 5, 11), Grey(255));
  // Reaches column 25 in a bitmap 20 wide. Such a rectangle is refused with an exception, not
  // clipped.
  const TRect outside{15, 0, 25, 5};
  EXPECT_THROW(_ResampleEx(*src, *dst, rfFastLinear, nullptr, &outside), EVNException);
}

TEST(Arguments, EmptyBitmapsAndUnknownFiltersDoNotCrash) {
  TVNBitmap empty;
  auto src = MakeRGB(10, 10, [](int, int) { return Grey(9); });
  auto dst = Dest(4, 4);
  _ResampleEx(empty, *dst, rfFastLinear);
  // An empty destination has no size to scale to, so it must stay empty.
  _ResampleEx(*src, empty, rfFastLinear);
  _VNBmpStretchEx(empty, *dst);
  _Resample1BitEx(empty, *dst, rfProjectBW);
  EXPECT_TRUE(empty.IsEmpty());
  // A value outside the listed filters still has to produce an image.
  _ResampleEx(*src, *dst, TResampleFilter(200));
  EXPECT_EQ(At(*dst, 3, 3), Grey(9));
  _ResampleEx(*src, *src, rfFastLinear);  // same object: nothing to do
  EXPECT_EQ(src->Width(), 10);
}

TEST(Arguments, ProgressReachesTheEndAndCanStop) {
  auto src = MakeRGB(200, 100, [](int x, int) { return Grey(uint8_t(x)); });
  for (TResampleFilter f : {rfFastLinear, rfLanczos3}) {
    auto dst = Dest(50, 25);
    std::vector<int> seen;
    _ResampleEx(*src, *dst, f, [&](int p) { seen.push_back(p); return true; });
    ASSERT_FALSE(seen.empty());
    // The reported values may repeat but never go back.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_GE(seen.back(), 99);
    int calls = 0;
    // The callback returns true twice and false on its third call. Exactly three calls show that
    // the work stops at the first false and reports nothing more.
    _ResampleEx(*src, *dst, f, [&](int) { return ++calls < 3; });
    EXPECT_EQ(calls, 3);
  }
}

TEST(Arguments, ResampleBitmapInPlace) {
  auto b = MakeRGB(30, 20, [](int, int) { return Grey(77); });
  // The new size is passed as arguments because source and destination are one bitmap.
  VNResampleBitmap(*b, 7, 9, rfMitchell);
  EXPECT_EQ(b->Width(), 7);
  EXPECT_EQ(b->Height(), 9);
  EXPECT_EQ(At(*b, 6, 8), Grey(77));
  // A width of zero is an error here, while an empty destination passed to _ResampleEx is quietly
  // ignored.
  EXPECT_THROW(VNResampleBitmap(*b, 0, 9, rfMitchell), EVNException);
}

}  // namespace
}  // namespace varnix
