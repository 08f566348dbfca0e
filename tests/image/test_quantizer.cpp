// Colour quantizer: strategy choice, exact colours, gray ramp, NeuQuant and the box split.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "image/VNBitmap.h"
#include "image/VNQuantizer.h"
#include "image/VNSettings.h"

using namespace varnix;

namespace {

// Restores the quantizer settings a test changes.
class QuantizerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    VNGlobalSettings().SetColorReductionAlgorithm(-1);
    VNGlobalSettings().SetColorReductionQuality(-1);
  }
  std::vector<TRGB> map = std::vector<TRGB>(256, TRGB{1, 2, 3});
};

// Smooth gradients, a few flat shapes and noise: a stand-in for a photograph.
std::unique_ptr<TVNBitmap> PhotoLike(int w, int h) {
  auto b = std::make_unique<TVNBitmap>(w, h, vn24RGB);
  uint32_t seed = 12345;
  auto noise = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return int((seed >> 16) % 17) - 8;
  };
  auto clamp = [](double v) { return uint8_t(std::lround(std::fmin(255, std::fmax(0, v)))); };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double r = 128 + 100 * std::sin(x / 23.0) * std::cos(y / 31.0);
      double g = 255.0 * y / h;
      double bl = 60 + 120 * std::fabs(std::sin((x + y) / 40.0));
      if ((x - w / 3) * (x - w / 3) + (y - h / 2) * (y - h / 2) < (h / 5) * (h / 5)) {
        r = 230;
        g = 190;
        bl = 150;  // a skin-like disc
      }
      b->SetPixels_vn24RGB(x, y, CreateRGB(clamp(r + noise()), clamp(g + noise()), clamp(bl + noise())));
    }
  return b;
}

// An image with many distinct colours (4096).
std::unique_ptr<TVNBitmap> ManyColours() {
  auto b = std::make_unique<TVNBitmap>(64, 64, vn24RGB);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) b->SetPixels_vn24RGB(x, y, CreateRGB(uint8_t(x * 4), uint8_t(y * 4), uint8_t((x ^ y) * 4)));
  return b;
}

double MeanError(TVNBitmap& b, const TVNQuantizer& q, const std::vector<TRGB>& map) {
  double sum = 0;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const TRGB c = b.Pixels_vn24RGB(x, y);
      const int i = q.GetRGBIndex(c);
      EXPECT_GE(i, 0);
      EXPECT_LT(i, 256);
      const TRGB& p = map[size_t(i)];
      sum += std::abs(c.r - p.r) + std::abs(c.g - p.g) + std::abs(c.b - p.b);
    }
  return sum / (3.0 * b.Width() * b.Height());
}

TEST_F(QuantizerTest, FewColoursAreKeptExactlyInOrderOfAppearance) {
  TVNBitmap b(5, 2, vn24RGB);
  const TRGB c[] = {CreateRGB(9, 8, 7), CreateRGB(200, 0, 0), CreateRGB(9, 8, 7), CreateRGB(0, 0, 50), CreateRGB(1, 1, 2)};
  for (int x = 0; x < 5; ++x) {
    b.SetPixels_vn24RGB(x, 0, c[x]);
    b.SetPixels_vn24RGB(x, 1, c[4 - x]);
  }
  TVNQuantizer q(&b, map, 4);
  EXPECT_TRUE(q.ExactColors());
  EXPECT_EQ(q.FoundColors(), 4);
  EXPECT_EQ(map[0], c[0]);
  EXPECT_EQ(map[1], c[1]);
  EXPECT_EQ(map[2], c[3]);
  EXPECT_EQ(map[3], c[4]);
  EXPECT_EQ(map[4], (TRGB{1, 2, 3}));  // untouched
  EXPECT_EQ(q.GetRGBIndex(c[3]), 2);
  EXPECT_EQ(q.GetRGBIndex(CreateRGB(5, 5, 5)), -1);

  // One colour more than asked for: no exact table.
  TVNQuantizer q3(&b, map, 3);
  EXPECT_FALSE(q3.ExactColors());
  EXPECT_EQ(q3.FoundColors(), 3);
}

TEST_F(QuantizerTest, GrayImageGetsARamp) {
  TVNBitmap b(256, 1, vn24RGB);
  for (int x = 0; x < 256; ++x) b.SetPixels_vn24RGB(x, 0, TRGB{uint8_t(x), uint8_t(x), uint8_t(x)});
  TVNQuantizer q(&b, map, 16);
  EXPECT_TRUE(q.GrayScale());
  for (int i = 0; i < 16; ++i) {
    const uint8_t v = uint8_t(std::trunc(i * 255.0 / 15 + 0.5));
    EXPECT_EQ(map[size_t(i)], (TRGB{v, v, v})) << i;
  }
  EXPECT_EQ(q.GetRGBIndex(TRGB{0, 0, 0}), 0);
  EXPECT_EQ(q.GetRGBIndex(TRGB{255, 255, 255}), 15);
  EXPECT_EQ(q.GetRGBIndex(TRGB{0, 0, 100}), 100 * 16 / 256);  // from red alone

  // Always-subsample ignores grayness: the 256 grays are exact colours then.
  TVNQuantizer s(&b, map, 256, true);
  EXPECT_FALSE(s.GrayScale());
  EXPECT_TRUE(s.ExactColors());

  // An 8-bit gray source is gray as well; a one-entry ramp is black.
  TVNBitmap g(2, 2, vn8g, 77);
  TVNQuantizer one(&g, map, 1);
  EXPECT_TRUE(one.GrayScale());
  EXPECT_EQ(map[0], (TRGB{0, 0, 0}));
}

TEST_F(QuantizerTest, AutomaticMethodSwitchesAt128) {
  auto b = ManyColours();
  {
    TVNQuantizer q(b.get(), map, 127);
    EXPECT_EQ(q.Method(), 1);
  }
  {
    TVNQuantizer q(b.get(), map, 128);
    EXPECT_EQ(q.Method(), 0);
  }
  VNGlobalSettings().SetColorReductionAlgorithm(1);
  {
    TVNQuantizer q(b.get(), map, 200);
    EXPECT_EQ(q.Method(), 1);
  }
  VNGlobalSettings().SetColorReductionAlgorithm(0);
  {
    TVNQuantizer q(b.get(), map, 16);
    EXPECT_EQ(q.Method(), 0);
  }
}

TEST_F(QuantizerTest, PhotoLikeImageTo256ColoursHasSmallError) {
  auto b = PhotoLike(320, 240);
  TVNQuantizer q(b.get(), map, 256);
  ASSERT_EQ(q.Method(), 0);
  EXPECT_LT(MeanError(*b, q, map), 7.0);  // about 6.5 here; a swapped channel gives tens
  std::set<uint32_t> distinct;
  for (const TRGB& c : map) distinct.insert(uint32_t(c.r) << 16 | c.g << 8 | c.b);
  EXPECT_GT(distinct.size(), 200u);  // the network spreads over the colours of the picture
}

TEST_F(QuantizerTest, BoxSplitOnPhotoLikeImage) {
  auto b = PhotoLike(160, 120);
  TVNQuantizer q(b.get(), map, 64);
  ASSERT_EQ(q.Method(), 1);
  EXPECT_LT(MeanError(*b, q, map), 12.0);
}

TEST_F(QuantizerTest, SamplingFactorAndStep) {
  EXPECT_EQ(TVNNeuQuant::SamplingFactorFor(1000000, 100), 1);
  EXPECT_EQ(TVNNeuQuant::SamplingFactorFor(1000000, 0), 30);
  EXPECT_EQ(TVNNeuQuant::SamplingFactorFor(1000000, 50), 15);  // trunc(0.5 * 29) + 1
  EXPECT_EQ(TVNNeuQuant::SamplingFactorFor(1999, -1), 1);
  EXPECT_EQ(TVNNeuQuant::SamplingFactorFor(100000, -1), 11);  // round(1274000 / 148000 + 2) = round(10.6)
  EXPECT_EQ(TVNNeuQuant::SamplingFactorFor(12000000, -1), 30);
  EXPECT_EQ(TVNNeuQuant::SampleStep(1000), 499);
  EXPECT_EQ(TVNNeuQuant::SampleStep(499), 491);
  EXPECT_EQ(TVNNeuQuant::SampleStep(int64_t(499) * 491), 487);
  EXPECT_EQ(TVNNeuQuant::SampleStep(int64_t(499) * 491 * 487), 503);
}

// Pictures smaller than the sampling step wrap around without reading past their pixels.
TEST_F(QuantizerTest, NetworkOnTinyPicture) {
  TVNBitmap b(3, 3, vn24RGB);
  for (int i = 0; i < 9; ++i) b.SetPixels_vn24RGB(i % 3, i / 3, CreateRGB(uint8_t(i * 30), uint8_t(255 - i * 20), uint8_t(i * i)));
  VNGlobalSettings().SetColorReductionAlgorithm(0);
  TVNQuantizer q(&b, map, 4);  // 9 colours > 4
  EXPECT_EQ(q.Method(), 0);
  for (int i = 0; i < 9; ++i) {
    const int k = q.GetRGBIndex(b.Pixels_vn24RGB(i % 3, i / 3));
    EXPECT_GE(k, 0);
    EXPECT_LT(k, 4);
  }
}

TEST_F(QuantizerTest, BoxSplitOnOneColourHistogramYieldsOneBox) {
  std::vector<int64_t> hist(32768, 0);
  hist[size_t(10 << 10 | 20 << 5 | 30)] = 500;
  TVNBoxSplit s(hist, 16);
  ASSERT_EQ(s.BoxCount(), 1);
  EXPECT_EQ(s.BoxColor(0), CreateRGB(80, 160, 240));
  EXPECT_EQ(s.Index(CreateRGB(85, 167, 247)), 0);
}

TEST_F(QuantizerTest, BoxSplitSeparatesClusters) {
  std::vector<int64_t> hist(32768, 0);
  hist[size_t(2 << 10 | 2 << 5 | 2)] = 100;
  hist[size_t(3 << 10 | 2 << 5 | 2)] = 100;
  hist[size_t(28 << 10 | 5 << 5 | 1)] = 100;
  hist[size_t(4 << 10 | 30 << 5 | 29)] = 100;
  TVNBoxSplit s(hist, 3);
  ASSERT_EQ(s.BoxCount(), 3);
  std::set<int> boxes = {s.Index(CreateRGB(16, 16, 16)), s.Index(CreateRGB(224, 40, 8)), s.Index(CreateRGB(32, 240, 232))};
  EXPECT_EQ(boxes.size(), 3u);
  EXPECT_EQ(s.Index(CreateRGB(16, 16, 16)), s.Index(CreateRGB(24, 16, 16)));
  // Empty cells outside every box map to box 0.
  EXPECT_EQ(s.Index(CreateRGB(128, 128, 128)), 0);
  for (int i = 0; i < 3; ++i) EXPECT_GT(s.Box(i).Count, 0);

  // With more boxes allowed than cells, every occupied cell ends in its own box.
  TVNBoxSplit all(hist, 256);
  EXPECT_EQ(all.BoxCount(), 4);
}

TEST_F(QuantizerTest, PaletteSourceUsesItsPalette) {
  TVNBitmap b(2, 1, vn8p);
  b.SetPalette(0, CreateRGB(255, 255, 255));
  b.SetPalette(1, CreateRGB(0, 0, 0));
  b.SetPalette(2, CreateRGB(10, 20, 30));
  TVNQuantizer q(&b, map, 3);
  EXPECT_EQ(map[2], CreateRGB(10, 20, 30));
  EXPECT_EQ(map[3], (TRGB{1, 2, 3}));
  EXPECT_EQ(q.GetRGBIndex(CreateRGB(10, 20, 30)), 2);
  EXPECT_EQ(q.GetRGBIndex(CreateRGB(1, 1, 1)), b.PaletteLength());
  // A gray palette in no ramp order: indexes still point at the right entries.
  TVNBitmap g(1, 1, vn8p);
  g.SetPalette(0, CreateRGB(255, 255, 255));
  TVNQuantizer qg(&g, map, 256);
  EXPECT_TRUE(qg.GrayScale());
  EXPECT_EQ(map[0], CreateRGB(255, 255, 255));
  EXPECT_EQ(qg.GetRGBIndex(CreateRGB(255, 255, 255)), 0);
}

// A colour map shorter than the colours asked for is never written past its end.
TEST_F(QuantizerTest, ShortColourMap) {
  auto b = ManyColours();
  std::vector<TRGB> small(8, TRGB{7, 7, 7});
  for (int algorithm : {0, 1}) {
    VNGlobalSettings().SetColorReductionAlgorithm(algorithm);
    TVNQuantizer q(b.get(), std::span<TRGB>(small.data(), 4), 256);
    EXPECT_EQ(small[4], (TRGB{7, 7, 7}));
  }
  TVNQuantizer none(nullptr, map, 0);
  EXPECT_EQ(none.GetRGBIndex(TRGB{1, 1, 1}), 0);
}

}  // namespace
