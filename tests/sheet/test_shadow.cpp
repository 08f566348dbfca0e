// Soft shadow: the Gaussian table, the margin, the offsets, the pixel rules and the flattened result,
// and extreme arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <tuple>
#include <vector>

#include "image/VNBitmap.h"
#include "sheet/VNProc.h"
#include "sheet/VNSheet.h"

namespace varnix {
namespace {

std::unique_ptr<TVNBitmap> Solid(int w, int h, TRGB c) {
  auto b = std::make_unique<TVNBitmap>();
  EXPECT_TRUE(b->Allocate(w, h, vn24RGB));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) std::memcpy(b->ScanLine(y) + 3 * x, &c, 3);
  return b;
}

TRGB At(TVNBitmap& b, int x, int y) {
  TRGB c;
  std::memcpy(&c, b.ScanLine(y) + 3 * x, 3);
  return c;
}

uint8_t AlphaAt(TVNBitmap& b, int x, int y) { return b.AlphaChannelOpt()->ScanLine(y)[x]; }

void SetAlpha(TVNBitmap& b, const std::function<uint8_t(int, int)>& f) {
  TVNBitmap* a = b.AlphaChannel();
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) a->ScanLine(y)[x] = f(x, y);
  a->SetFull(false);
}

void Shadow(TVNBitmap& b, double radius, int ox, int oy, bool adapt, int intensity = 100, int threshold = 128,
            TColor colour = clBlack) {
  TVarnixProc proc(&b);
  proc.AddSoftShadow(radius, ox, oy, adapt, colour, intensity, threshold);
}

TEST(GaussTable, WeightsAndHalfWidth) {
  const TVNGaussTable t1 = VNGaussTable(1.0);
  EXPECT_EQ(t1.K, 4);
  const int32_t w1[5] = {26145, 15858, 3538, 290, 9};
  for (int d = 0; d <= 4; ++d) {
    EXPECT_EQ(t1.W[100 + d], w1[d]) << d;
    EXPECT_EQ(t1.W[100 - d], w1[d]) << d;
  }
  EXPECT_EQ(t1.W[105], 0);
  const TVNGaussTable t3 = VNGaussTable(3.0);
  EXPECT_EQ(t3.K, 13);
  EXPECT_EQ(t3.W[100], 8715);
  EXPECT_EQ(t3.W[113], 1);
  // A tiny sigma keeps the smallest half-width of 1.
  EXPECT_EQ(VNGaussTable(0.01).K, 1);
  EXPECT_EQ(VNGaussTable(0.01).W[100], 65536);
}

TEST(GaussBlur, MatchesTheTwoPassSumOnMixedContent) {
  // Flat areas, edges and noise; odd sizes and a row stride wider than the plane.
  for (auto [w, h, sigma] : {std::tuple{37, 29, 3.0}, std::tuple{5, 61, 1.0}, std::tuple{64, 1, 2.5},
                             std::tuple{1, 1, 7.0}, std::tuple{120, 90, 0.7}}) {
    const int stride = w + 5;
    std::vector<uint8_t> plane(size_t(stride) * h, 0xEE), ref(size_t(w) * h);
    uint32_t r = 12345;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        r = r * 1103515245 + 12345;
        const uint8_t v = x < w / 3 ? 0 : (x < 2 * w / 3 ? uint8_t(y < h / 2 ? 255 : 90) : uint8_t(r >> 24));
        plane[size_t(y) * stride + x] = v;
        ref[size_t(y) * w + x] = v;
      }
    const TVNGaussTable t = VNGaussTable(sigma);
    auto clampi = [](int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); };
    std::vector<uint8_t> rows(ref.size());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint32_t a = 32768;
        for (int d = -t.K; d <= t.K; ++d) a += uint32_t(t.W[100 + d]) * ref[size_t(y) * w + clampi(x + d, 0, w - 1)];
        rows[size_t(y) * w + x] = uint8_t(a >> 16);
      }
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint32_t a = 32768;
        for (int d = -t.K; d <= t.K; ++d) a += uint32_t(t.W[100 + d]) * rows[size_t(clampi(y + d, 0, h - 1)) * w + x];
        ref[size_t(y) * w + x] = uint8_t(a >> 16);
      }
    VNGaussBlur8(plane.data(), w, h, stride, t);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) ASSERT_EQ(plane[size_t(y) * stride + x], ref[size_t(y) * w + x]) << w << "x" << h << " at " << x << "," << y;
      for (int x = w; x < stride; ++x) ASSERT_EQ(plane[size_t(y) * stride + x], 0xEE);  // padding untouched
    }
  }
}

// Reference of the whole effect on a small fixture, written out directly from the rules: 2-D
// planes, clamped indices, then the pixel rules and the flattening formula.
TEST(SoftShadow, TinyFixtureMatchesTheRulesAfterFlattening) {
  const TRGB colour{200, 100, 50};
  auto b = Solid(4, 3, colour);
  SetAlpha(*b, [](int x, int y) { return uint8_t(x == 1 && y == 1 ? 100 : (x == 2 && y == 1 ? 200 : 255)); });
  Shadow(*b, 1.0, 1, 1, true);
  // m = max(2 * 1 + Trunc(5), 1) = 7: 11 x 10 with the image at (3, 3).
  ASSERT_EQ(b->Width(), 11);
  ASSERT_EQ(b->Height(), 10);
  ASSERT_EQ(b->PixelFormat(), vn24RGB);

  const int W = 11, H = 10;
  std::vector<int> a(W * H, 0), col(W * H * 3, 0);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      a[(y + 3) * W + x + 3] = (x == 1 && y == 1) ? 100 : (x == 2 && y == 1 ? 200 : 255);
      col[((y + 3) * W + x + 3) * 3 + 0] = colour.b;
      col[((y + 3) * W + x + 3) * 3 + 1] = colour.g;
      col[((y + 3) * W + x + 3) * 3 + 2] = colour.r;
    }
  std::vector<int> t = a;
  for (int& v : t)
    if (v < 128) v = 0;
  const int wt[9] = {9, 290, 3538, 15858, 26145, 15858, 3538, 290, 9};  // d = -4 .. 4
  auto clampi = [](int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); };
  std::vector<int> rowp(W * H), blur(W * H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      int s = 32768;
      for (int d = -4; d <= 4; ++d) s += wt[d + 4] * a[y * W + clampi(x + d, 0, W - 1)];
      rowp[y * W + x] = s >> 16;
    }
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      int s = 32768;
      for (int d = -4; d <= 4; ++d) s += wt[d + 4] * rowp[clampi(y + d, 0, H - 1) * W + x];
      blur[y * W + x] = s >> 16;
    }
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int ab = (x >= 1 && y >= 1) ? blur[(y - 1) * W + x - 1] : 0;
      const int a0 = t[y * W + x];
      int* c = &col[(y * W + x) * 3];
      int alpha;
      if (a0 == 0 && ab != 0) {
        c[0] = c[1] = c[2] = 0;
        alpha = ab;
      } else if (a0 > 0 && a0 < 255) {
        const double A = a0 / 255.0, B = ab / 255.0;
        for (int k = 0; k < 3; ++k) {
          const double s = std::trunc((1 - B) * c[k] + B * 0);
          c[k] = int(std::trunc((1 - A) * s + A * c[k]));
        }
        alpha = int(std::trunc(((1 - A) * B + A) * 255));
      } else {
        alpha = a0;
      }
      ASSERT_EQ(AlphaAt(*b, x, y), alpha) << x << "," << y;
      for (int k = 0; k < 3; ++k) {
        // Flattened onto white: 255 + floor((c - 255) * alpha / 256).
        c[k] = 255 + int(std::floor((c[k] - 255) * alpha / 256.0));
      }
    }
  b->RemoveAlphaChannel(true, clWhite);
  EXPECT_EQ(b->AlphaChannelOpt(), nullptr);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const TRGB p = At(*b, x, y);
      const int* c = &col[(y * W + x) * 3];
      ASSERT_EQ(p.b, c[0]) << x << "," << y;
      ASSERT_EQ(p.g, c[1]) << x << "," << y;
      ASSERT_EQ(p.r, c[2]) << x << "," << y;
    }
}

TEST(SoftShadow, ComposerValuesOnAPhotograph) {
  auto b = Solid(100, 60, TRGB{30, 140, 220});
  Shadow(*b, 3.0, 3, 3, true);
  ASSERT_EQ(b->Width(), 121);
  ASSERT_EQ(b->Height(), 81);
  EXPECT_EQ(AlphaAt(*b, 10, 10), 255);
  EXPECT_EQ(AlphaAt(*b, 2, 40), 0);   // the strip uncovered by the move
  EXPECT_LT(AlphaAt(*b, 9, 40), AlphaAt(*b, 111, 40));  // the blur reaches left less far than right
  EXPECT_GT(AlphaAt(*b, 111, 40), 0);  // right margin, inside the moved outline
  EXPECT_GT(AlphaAt(*b, 111, 40), AlphaAt(*b, 115, 40));
  b->RemoveAlphaChannel(true, clWhite);
  EXPECT_EQ(At(*b, 10, 10), (TRGB{30, 140, 220}));
  EXPECT_EQ(At(*b, 109, 69), (TRGB{30, 140, 220}));
  for (auto [x, y] : {std::pair{0, 0}, std::pair{120, 0}, std::pair{0, 80}, std::pair{60, 2}, std::pair{2, 40}})
    EXPECT_EQ(At(*b, x, y), (TRGB{255, 255, 255})) << x << "," << y;
  const TRGB s = At(*b, 111, 40);
  EXPECT_EQ(s.b, s.g);
  EXPECT_EQ(s.g, s.r);
  EXPECT_LT(s.g, 255);
  EXPECT_LT(s.g, At(*b, 115, 40).g);  // darker near the outline
  const TRGB below = At(*b, 50, 71);
  EXPECT_LT(below.g, 255);
}

TEST(SoftShadow, IntensityDividesTheShadowAlpha) {
  auto full = Solid(20, 20, TRGB{0, 0, 0});
  Shadow(*full, 2.0, 3, 3, true, 100);
  for (auto [intensity, divisor] : {std::pair{0, 3.0}, std::pair{50, 2.0}, std::pair{-20, 3.0}, std::pair{400, 1.0}}) {
    auto b = Solid(20, 20, TRGB{0, 0, 0});
    Shadow(*b, 2.0, 3, 3, true, intensity);
    for (int x = 0; x < b->Width(); ++x) {
      const int y = 30;  // a margin row below the image: shadow only
      EXPECT_EQ(AlphaAt(*b, x, y), int(std::trunc(AlphaAt(*full, x, y) / divisor))) << intensity << " x " << x;
    }
  }
}

TEST(SoftShadow, TransparentBackgroundStaysTransparentOutsideTheShadow) {
  auto b = Solid(20, 20, TRGB{10, 20, 30});
  SetAlpha(*b, [](int x, int y) { return uint8_t(x >= 8 && x < 12 && y >= 8 && y < 12 ? 255 : 0); });
  Shadow(*b, 1.0, 2, 2, false, 100, 128, RGBColor(0, 0, 255));
  ASSERT_EQ(b->Width(), 20);
  EXPECT_EQ(AlphaAt(*b, 0, 0), 0);
  EXPECT_EQ(At(*b, 0, 0), (TRGB{10, 20, 30}));
  EXPECT_EQ(AlphaAt(*b, 9, 9), 255);
  EXPECT_EQ(At(*b, 9, 9), (TRGB{10, 20, 30}));
  EXPECT_GT(AlphaAt(*b, 13, 13), 0);
  EXPECT_EQ(At(*b, 13, 13), (TRGB{255, 0, 0}));  // the shadow colour (blue)
}

TEST(SoftShadow, ThresholdDecidesWhatCountsAsBackground) {
  // One pixel of alpha 100 right of an opaque block: background at threshold 128 (takes the shadow
  // colour), a partly transparent image pixel at threshold 0 (blended, keeps some of its colour).
  auto make = [] {
    auto b = Solid(12, 12, TRGB{250, 250, 250});
    SetAlpha(*b, [](int x, int y) {
      if (x >= 3 && x < 7 && y >= 3 && y < 7) return uint8_t(255);
      return uint8_t(x == 7 && y == 5 ? 100 : 0);
    });
    return b;
  };
  auto bg = make();
  Shadow(*bg, 1.0, 1, 1, false, 100, 128);
  EXPECT_EQ(At(*bg, 7, 5), (TRGB{0, 0, 0}));
  auto img = make();
  Shadow(*img, 1.0, 1, 1, false, 100, 0);
  EXPECT_GT(At(*img, 7, 5).g, 0);
  EXPECT_LT(At(*img, 7, 5).g, 250);
}

TEST(SoftShadow, PartlyTransparentPixelBlendsOverTheShadow) {
  // No blur and no offset: the blurred alpha equals the pixel's own. For a0 = ab = 128 over black:
  // s = Trunc(127/255 x 200) = 99, c = Trunc(127/255 x 99 + 128/255 x 200) = 149, alpha 191.
  auto b = Solid(3, 3, TRGB{200, 200, 200});
  SetAlpha(*b, [](int x, int y) { return uint8_t(x == 1 && y == 1 ? 128 : 255); });
  Shadow(*b, 0, 0, 0, false);
  EXPECT_EQ(At(*b, 1, 1), (TRGB{149, 149, 149}));
  EXPECT_EQ(AlphaAt(*b, 1, 1), 191);
  EXPECT_EQ(At(*b, 0, 0), (TRGB{200, 200, 200}));
  EXPECT_EQ(AlphaAt(*b, 0, 0), 255);
}

struct MarginCase {
  double radius;
  int ox, oy;
  int grow;  // expected m
};

class ShadowMargin : public ::testing::TestWithParam<MarginCase> {};

TEST_P(ShadowMargin, SizeAndPlacement) {
  const MarginCase c = GetParam();
  auto b = Solid(10, 7, TRGB{1, 2, 3});
  Shadow(*b, c.radius, c.ox, c.oy, true);
  ASSERT_EQ(b->Width(), 10 + c.grow);
  ASSERT_EQ(b->Height(), 7 + c.grow);
  const int at = c.grow / 2;
  EXPECT_EQ(At(*b, at, at), (TRGB{1, 2, 3}));
  EXPECT_EQ(AlphaAt(*b, at, at), 255);
  EXPECT_EQ(At(*b, at + 9, at + 6), (TRGB{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Extremes, ShadowMargin,
                         ::testing::Values(MarginCase{3.0, 3, 3, 21}, MarginCase{0, 3, 3, 6},
                                           MarginCase{-10, 3, 3, 1}, MarginCase{0, 0, 0, 1},
                                           MarginCase{1.5, -4, 2, 15}, MarginCase{std::nan(""), 2, 0, 4},
                                           MarginCase{0.3, 20, 1, 41}));

TEST(SoftShadow, RadiusZeroGivesAHardShadow) {
  auto b = Solid(10, 10, TRGB{90, 90, 90});
  Shadow(*b, 0, 3, 3, true);  // m = 6, image at (3, 3)
  EXPECT_EQ(AlphaAt(*b, 14, 14), 255);  // the moved copy
  EXPECT_EQ(At(*b, 14, 14), (TRGB{0, 0, 0}));
  EXPECT_EQ(AlphaAt(*b, 15, 15), 255);  // the image's last pixel moved to the canvas corner
  EXPECT_EQ(AlphaAt(*b, 5, 14), 0);     // left of the moved copy
  EXPECT_EQ(AlphaAt(*b, 14, 5), 0);     // above it
}

TEST(SoftShadow, NegativeOffsetsPutTheShadowUpAndLeft) {
  auto b = Solid(10, 10, TRGB{90, 90, 90});
  Shadow(*b, 0, -2, -2, true);  // m = 4, image at (2, 2)
  EXPECT_EQ(AlphaAt(*b, 0, 0), 255);
  EXPECT_EQ(AlphaAt(*b, 13, 13), 0);
}

TEST(SoftShadow, OffsetsBeyondTheImageLeaveOnlyTheImage) {
  auto b = Solid(10, 10, TRGB{90, 90, 90});
  SetAlpha(*b, [](int x, int) { return uint8_t(x < 5 ? 255 : 0); });
  Shadow(*b, 2.0, 50, -70, false);
  for (int x = 0; x < 10; ++x) {
    EXPECT_EQ(AlphaAt(*b, x, 5), x < 5 ? 255 : 0);
    EXPECT_EQ(At(*b, x, 5), (TRGB{90, 90, 90}));
  }
}

TEST(SoftShadow, HugeArgumentsAreRefusedOrHandled) {
  constexpr int kMax = std::numeric_limits<int>::max(), kMin = std::numeric_limits<int>::min();
  for (auto [ox, oy] : {std::pair{kMax, 0}, std::pair{0, kMin}, std::pair{kMin, kMin}, std::pair{1 << 28, 1 << 28}}) {
    auto b = Solid(10, 10, TRGB{1, 2, 3});
    EXPECT_THROW(Shadow(*b, 3.0, ox, oy, true), EVNException) << ox << "," << oy;
  }
  auto inf = Solid(10, 10, TRGB{1, 2, 3});
  EXPECT_THROW(Shadow(*inf, INFINITY, 3, 3, true), EVNException);
  // Without enlarging, extreme values only move or flatten the shadow.
  for (double r : {1e9, double(INFINITY), -1e300}) {
    auto b = Solid(10, 10, TRGB{1, 2, 3});
    SetAlpha(*b, [](int x, int) { return uint8_t(x < 5 ? 255 : 0); });
    EXPECT_NO_THROW(Shadow(*b, r, kMin, kMax, false, kMin, kMax));
    EXPECT_EQ(b->Width(), 10);
  }
}

TEST(SoftShadow, NoBitmapEmptyBitmapAndOtherFormats) {
  TVarnixProc none;
  EXPECT_THROW(none.AddSoftShadow(3, 3, 3, true, clBlack, 100, 128), EVNException);
  TVNBitmap empty;
  TVarnixProc onEmpty(&empty);
  EXPECT_NO_THROW(onEmpty.AddSoftShadow(3, 3, 3, true, clBlack, 100, 128));
  EXPECT_TRUE(empty.IsEmpty());

  TVNBitmap grey;
  ASSERT_TRUE(grey.Allocate(8, 8, vn8g));
  for (int y = 0; y < 8; ++y) std::memset(grey.ScanLine(y), 77, 8);
  TVarnixProc p(&grey);
  p.AddSoftShadow(1.0, 1, 1, true, clBlack, 100, 128);
  EXPECT_EQ(grey.PixelFormat(), vn24RGB);
  EXPECT_EQ(grey.Width(), 8 + 7);
  EXPECT_EQ(At(grey, 3, 3), (TRGB{77, 77, 77}));
}

TEST(SoftShadow, PositionFormMatchesOffsets) {
  for (int pos = spLeftTop; pos <= spRightBottom; ++pos) {
    const TPoint o = VNShadowOffsets(4, TVNShadowPosition(pos));
    EXPECT_EQ(o.X, (pos % 3 - 1) * 4);
    EXPECT_EQ(o.Y, (pos / 3 - 1) * 4);
    auto a = Solid(12, 9, TRGB{9, 8, 7});
    auto b = Solid(12, 9, TRGB{9, 8, 7});
    TVarnixProc(a.get()).AddSoftShadow(2.0, 4, TVNShadowPosition(pos), true, clBlack, 80, 128);
    Shadow(*b, 2.0, o.X, o.Y, true, 80);
    ASSERT_EQ(a->Width(), b->Width());
    for (int y = 0; y < a->Height(); ++y) {
      ASSERT_EQ(std::memcmp(a->ScanLine(y), b->ScanLine(y), size_t(a->Width()) * 3), 0);
      ASSERT_EQ(std::memcmp(a->AlphaChannelOpt()->ScanLine(y), b->AlphaChannelOpt()->ScanLine(y), size_t(a->Width())), 0);
    }
  }
}


// The cell painter's shadow on a picture resized by Scale is the full-size one resized alike: the
// margin and the picture's place scale, the result is flat (no alpha) on the page colour, the
// shadow lies right of and below the picture and nothing of it above or left of the canvas's
// first rows and columns.
TEST(SheetShadow, ScalesWithThePicture) {
  const TRGB red{40, 40, 200};  // b, g, r
  const int fullMargin = VNSheetShadowMargin();
  EXPECT_EQ(fullMargin, 21);
  struct Case {
    double Scale;
    int Margin, Before;  // growth of each axis (halves round to even), and where the picture starts
  };
  for (const Case& k : {Case{1, 21, 10}, Case{0.5, 10, 5}, Case{0.2, 4, 2}, Case{0.01, 1, 0}, Case{3, 63, 30}}) {
    SCOPED_TRACE(k.Scale);
    const int w = std::max(1, int(std::lround(200 * k.Scale))), h = std::max(1, int(std::lround(100 * k.Scale)));
    auto b = Solid(w, h, red);
    VNAddSheetShadow(*b, clWhite, k.Scale);
    EXPECT_EQ(VNSheetShadowMargin(k.Scale), k.Margin);
    ASSERT_EQ(b->Width(), w + k.Margin);
    ASSERT_EQ(b->Height(), h + k.Margin);
    EXPECT_FALSE(b->HasAlphaChannel());
    EXPECT_EQ(b->PixelFormat(), vn24RGB);
    const TRGB inside = At(*b, k.Before + w / 2, k.Before + h / 2);
    EXPECT_EQ(std::tie(inside.r, inside.g, inside.b), std::tie(red.r, red.g, red.b));
    if (k.Before > 0) {
      const TRGB corner = At(*b, 0, 0);
      EXPECT_EQ(int(corner.r) + corner.g + corner.b, 3 * 255) << "top left corner is page";
    }
    if (k.Margin - k.Before >= 2) {
      // Just right of and below the picture: shadow, darker than the page.
      const TRGB below = At(*b, k.Before + w / 2, k.Before + h);
      EXPECT_LT(int(below.r) + below.g + below.b, 3 * 255);
    }
  }
  // A scale no picture could carry is refused before anything is allocated.
  auto tiny = Solid(4, 4, red);
  EXPECT_THROW(VNAddSheetShadow(*tiny, clWhite, 1e9), EVNException);
  EXPECT_EQ(tiny->Width(), 4);
}

}  // namespace
}  // namespace varnix
