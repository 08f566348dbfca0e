// The fast linear and kernel resamplers against plain, literal implementations of their rules
// (whole intermediate images, unmerged contributor lists, plain division), on random images of
// many sizes: the row windows, threads, weight merging and exact reciprocal divisions of the
// library must not change a single value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "image/VNBitmap.h"
#include "image/VNResample.h"

namespace varnix {
namespace {

// Samples are interleaved, three per pixel, rows from the top without padding. The index is
// widened to size_t before multiplying, and at() checks no bounds, so callers must stay inside w
// and h.
struct Image {
  int w = 0, h = 0;
  std::vector<int> px;  // w * h * 3
  int& at(int x, int y, int c) { return px[(size_t(y) * w + x) * 3 + c]; }
};

// Channel 0 is noise, channel 1 is blocks 3 wide and 2 high of 0 or 255, channel 2 a ramp that
// wraps at 256. The generator is drawn only for channel 0, so changing the loop order changes the
// image a seed gives.
Image RandomImage(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  Image im{w, h, std::vector<int>(size_t(w) * h * 3)};
  // Smooth areas, hard edges and noise.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        im.at(x, y, c) = (c == 0) ? int(rng() & 255) : (c == 1 ? ((x / 3 + y / 2) % 2 ? 255 : 0) : (x * 7 + y * 3) & 255);
  return im;
}

std::unique_ptr<TVNBitmap> ToBitmap(Image& im) {
  auto b = std::make_unique<TVNBitmap>();
  // EXPECT is used because ASSERT returns without a value, which a function with a result does not
  // allow.
  EXPECT_TRUE(b->Allocate(im.w, im.h, vn24RGB));
  for (int y = 0; y < im.h; ++y)
    for (int x = 0; x < im.w; ++x)
      for (int c = 0; c < 3; ++c) b->ScanLine(y)[x * 3 + c] = uint8_t(im.at(x, y, c));
  return b;
}

Image FromBitmap(TVNBitmap& b) {
  Image im{b.Width(), b.Height(), std::vector<int>(size_t(b.Width()) * b.Height() * 3)};
  for (int y = 0; y < im.h; ++y)
    for (int x = 0; x < im.w; ++x)
      for (int c = 0; c < 3; ++c) im.at(x, y, c) = b.ScanLine(y)[x * 3 + c];
  return im;
}

int clampi(long long v, int lo, int hi) { return int(v < lo ? lo : (v > hi ? hi : v)); }

// Works in two full passes: every source row is brought to width dw in buf, then the columns of
// buf to height dh. Each axis chooses for itself between interpolation (scale above 1) and a plain
// average.
Image FastLinearReference(Image& s, int dw, int dh) {
  const int sw = s.w, sh = s.h;
  const double a = double(dw) / sw, b = double(dh) / sh;
  Image d{dw, dh, std::vector<int>(size_t(dw) * dh * 3)};
  if (a == 1 && b == 1) return s;
  // Half a step of shift for enlarged axes. For 9 to 27 columns a is 3 and sx is 1, so outputs 0
  // and 1 both use entry 0 of the tables.
  const long long sx = a > 1 ? Round(0.5 * a - 0.5) : 0, sy = b > 1 ? Round(0.5 * b - 0.5) : 0;
  std::vector<long long> x0(dw), x1(dw);
  std::vector<double> frac(dw);
  for (int i = 0; i < dw; ++i) {
    const double f = i / a;
    x0[i] = std::min<long long>(Trunc(f), sw - 1);
    frac[i] = f - x0[i];
    // Last column of the averaged run. For 40 to 20, output 3 covers columns 6 and 7, while output
    // 19 has x0 = 38 and a computed end of 37, which the max raises to 38. The 1e-10 keeps a
    // quotient just under a whole number from truncating one too low.
    x1[i] = std::max<long long>(x0[i], Trunc(std::min(i + 1, dw - 1) / a + 1e-10) - 1);
  }
  std::vector<long long> buf(size_t(sh) * dw * 3);
  for (int y = 0; y < sh; ++y)
    for (int t = 0; t < dw; ++t)
      for (int c = 0; c < 3; ++c) {
        long long v;
        if (a > 1) {
          const long long j = std::max<long long>(0, t - sx);
          const long long u = x0[j], w = std::min<long long>(u + 1, sw - 1);
          v = Round(s.at(int(u), y, c) + frac[j] * (s.at(int(w), y, c) - s.at(int(u), y, c)));
        } else {
          long long sum = 0;
          for (long long x = x0[t]; x <= x1[t]; ++x) sum += s.at(int(x), y, c);
          // Integer division drops the fraction. The count is at least 1 because x1 is never below
          // x0.
          v = sum / (x1[t] - x0[t] + 1);
        }
        buf[(size_t(y) * dw + t) * 3 + c] = v;
      }
  auto B = [&](long long row, int t, int c) { return buf[(size_t(row) * dw + t) * 3 + c]; };
  for (int o = 0; o < dh; ++o)
    for (int t = 0; t < dw; ++t)
      for (int c = 0; c < 3; ++c) {
        long long v;
        if (b > 1) {
          // Unlike the columns, the shifted row is not held at 0. For 8 to 25 rows sy is 1, so row
          // 0 gives tt = -0.32 with u = 0: the value is extrapolated above the first row and may
          // leave 0..255 until the final clamp.
          const double tt = (o - sy) / b;
          const long long u = std::max<long long>(0, Trunc(tt));
          const double dd = tt - u;
          // Past the last source row Q equals P, so the bottom rows repeat that row.
          const long long P = B(u, t, c), Q = u + 1 < sh ? B(u + 1, t, c) : P;
          v = Round(P + (Q - P) * dd);
        } else {
          const long long y0 = Trunc(o / b);
          const long long y1 = std::max<long long>(y0, Trunc(std::min(o + 1, dh - 1) / b) - 1);
          long long sum = 0;
          for (long long y = y0; y <= y1; ++y) sum += B(y, t, c);
          v = sum / (y1 - y0 + 1);
        }
        d.at(t, o, c) = clampi(v, 0, 255);
      }
  return d;
}

// Kernel value at signed distance t. The sign matters only for rfNearest, whose interval excludes
// -0.5 and includes 0.5, so a centre midway between two samples takes exactly one of them.
double K(TResampleFilter f, double t) {
  const double at = std::fabs(t);
  auto sinc = [](double x) { return x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x); };
  switch (f) {
    case rfTriangle: return at < 1 ? 1 - at : 0;
    case rfHermite: return at < 1 ? (2 * at - 3) * t * t + 1 : 0;
    case rfBell: return at < 0.5 ? 0.75 - t * t : (at < 1.5 ? 0.5 * (at - 1.5) * (at - 1.5) : 0);
    case rfBSpline: return at < 1 ? 0.5 * at * at * at - t * t + 2.0 / 3.0 : (at < 2 ? (2 - at) * (2 - at) * (2 - at) / 6 : 0);
    case rfLanczos3: return at < 3 ? sinc(t) * sinc(t / 3) : 0;
    case rfMitchell:
      return at < 1 ? (7 * at * at * at - 12 * t * t + 16.0 / 3.0) / 6
                    : (at < 2 ? (-(7.0 / 3.0) * at * at * at + 12 * t * t - 20 * at + 32.0 / 3.0) / 6 : 0);
    case rfNearest: return t > -0.5 && t <= 0.5 ? 1 : 0;
    case rfLinear: return t >= -1 && t < 0 ? t + 1 : (t >= 0 && t < 1 ? 1 - t : 0);
    default: return 0;
  }
}

// Radius beyond which K is zero. It may be larger than needed, as for rfNearest, since zero
// weights are dropped, but a smaller one would cut contributors.
double Support(TResampleFilter f) {
  return f == rfBell ? 1.5 : (f == rfBSpline || f == rfMitchell) ? 2 : f == rfLanczos3 ? 3 : 1;
}

struct Contrib {
  int j;
  long long w;
};

std::vector<std::vector<Contrib>> Contributors(int n, int d, TResampleFilter f) {
  // Maps the last output onto the last source sample: for 40 to 20, s is 19/39 and output 19 is
  // centred on 39. With a single sample on either side that ratio would be zero or divide by zero,
  // so the plain ratio is used.
  const double s = (n == 1 || d == 1) ? double(d) / n : double(d - 1) / (n - 1);
  std::vector<std::vector<Contrib>> list(d);
  for (int p = 0; p < d; ++p) {
    const double centre = p / s;
    const double width = s < 1 ? Support(f) / s : Support(f);
    for (long long j = (long long)std::floor(centre - width); j <= (long long)std::ceil(centre + width); ++j) {
      // When shrinking, the kernel is stretched by 1/s and lowered by s, so the weights still
      // total about 256. The triangle at s = 0.5 gives 64, 128 and 64 around a centre on a sample.
      const long long w = s < 1 ? Round(K(f, (centre - j) * s) * 256 * s) : Round(K(f, centre - j) * 256);
      if (w == 0) continue;
      // Mirrors indexes outside the image. On the left -1 becomes 1, so sample 0 is not repeated;
      // on the right n becomes n - 1, so the last sample is.
      long long m = j < 0 ? -j : (j >= n ? 2LL * n - 1 - j : j);
      // A wide kernel on a tiny image can mirror past the other edge: with n = 1, index -2 becomes
      // 2 and is pulled back to 0.
      m = std::min<long long>(std::max<long long>(m, 0), n - 1);
      list[p].push_back({int(m), w});
    }
  }
  return list;
}

// Columns first, then rows. The intermediate image holds whole values already clamped to 0..255,
// so the second pass sees rounded data and swapping the passes could change results.
Image KernelReference(Image& s, int dw, int dh, TResampleFilter f) {
  const auto H = Contributors(s.w, dw, f), V = Contributors(s.h, dh, f);
  Image work{dw, s.h, std::vector<int>(size_t(dw) * s.h * 3)};
  auto apply = [](const std::vector<Contrib>& cl, auto value) {
    long long sum = 0, wsum = 0;
    for (const Contrib& c : cl) {
      sum += c.w * value(c.j);
      wsum += c.w;
    }
    // Divides by the real weight total, as rounding can move it off 256. A zero total, such as an
    // empty list, falls back to 256.
    return clampi(sum / (wsum != 0 ? wsum : 256), 0, 255);
  };
  for (int y = 0; y < s.h; ++y)
    for (int p = 0; p < dw; ++p)
      for (int c = 0; c < 3; ++c) work.at(p, y, c) = apply(H[p], [&](int j) { return s.at(j, y, c); });
  Image d{dw, dh, std::vector<int>(size_t(dw) * dh * 3)};
  for (int p = 0; p < dh; ++p)
    for (int x = 0; x < dw; ++x)
      for (int c = 0; c < 3; ++c) d.at(x, p, c) = apply(V[p], [&](int j) { return work.at(x, j, c); });
  return d;
}

struct Sizes {
  int sw, sh, dw, dh;
};

// Covers shrinking, enlarging, one axis each way, and single-sample sources and targets, which
// take the special scale in Contributors.
const Sizes kSizes[] = {{40, 30, 20, 15}, {37, 23, 11, 7},  {10, 8, 31, 25},  {9, 9, 27, 36},
                        {50, 12, 13, 40}, {13, 40, 50, 12}, {64, 3, 5, 1},    {1, 17, 4, 6},
                        {17, 1, 6, 4},    {5, 5, 5, 9},     {300, 200, 23, 17}, {6, 4, 299, 3}};

TEST(ResampleReference, FastLinearMatchesTheLiteralRules) {
  // A new seed for each size gives each its own image, yet a failure repeats exactly on the next
  // run.
  uint32_t seed = 1;
  for (const Sizes& z : kSizes) {
    Image src = RandomImage(z.sw, z.sh, seed++);
    auto sb = ToBitmap(src);
    TVNBitmap db;
    ASSERT_TRUE(db.Allocate(z.dw, z.dh, vn24RGB));
    _ResampleEx(*sb, db, rfFastLinear);
    const Image got = FromBitmap(db), want = FastLinearReference(src, z.dw, z.dh);
    EXPECT_EQ(got.px, want.px) << z.sw << "x" << z.sh << " -> " << z.dw << "x" << z.dh;
  }
}

TEST(ResampleReference, KernelFiltersMatchTheLiteralRules) {
  uint32_t seed = 100;
  for (TResampleFilter f : {rfTriangle, rfHermite, rfBell, rfBSpline, rfLanczos3, rfMitchell, rfNearest, rfLinear}) {
    for (const Sizes& z : kSizes) {
      Image src = RandomImage(z.sw, z.sh, seed++);
      auto sb = ToBitmap(src);
      TVNBitmap db;
      ASSERT_TRUE(db.Allocate(z.dw, z.dh, vn24RGB));
      _ResampleEx(*sb, db, f);
      const Image got = FromBitmap(db), want = KernelReference(src, z.dw, z.dh, f);
      EXPECT_EQ(got.px, want.px) << "filter " << int(f) << " " << z.sw << "x" << z.sh << " -> " << z.dw << "x"
                                 << z.dh;
    }
  }
}

TEST(ResampleReference, LargeReductionUsesThreadsWithoutChangingValues) {
  Image src = RandomImage(1500, 1100, 77);
  auto sb = ToBitmap(src);
  TVNBitmap db;
  ASSERT_TRUE(db.Allocate(61, 43, vn24RGB));
  _ResampleEx(*sb, db, rfMitchell);
  EXPECT_EQ(FromBitmap(db).px, KernelReference(src, 61, 43, rfMitchell).px);
  // Writes into the same target again, so the second comparison also needs every pixel to be
  // overwritten.
  _ResampleEx(*sb, db, rfFastLinear);
  EXPECT_EQ(FromBitmap(db).px, FastLinearReference(src, 61, 43).px);
}

}  // namespace
}  // namespace varnix
