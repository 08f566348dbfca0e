// Pixel format conversions: every pair of formats, the colour rules, dithering, the display
// window, the format check and the two-colour reduction.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "image/VNSettings.h"

using namespace varnix;

namespace varnix {
// Test names and messages show the format's name.
void PrintTo(TVNPixelFormat f, std::ostream* os);
}  // namespace varnix

namespace {

constexpr int kW = 13;  // odd and not a multiple of 8: catches 1-bit packing and padding faults
constexpr int kH = 3;

const TVNPixelFormat kFormats[10] = {vn1g, vn8p, vn8g, vn16g, vn24RGB, vn32f, vnCMYK, vn48RGB, vnCIELab, vn32RGB};

std::string Name(TVNPixelFormat f) {
  static const char* names[] = {"vnNull", "vn1g",    "vn8p",   "vn8g",     "vn16g",  "vn24RGB",
                                "vn32f",  "vnCMYK",  "vn48RGB", "vnCIELab", "vn32RGB"};
  return names[f];
}

uint8_t AlphaAt(int x, int y) { return uint8_t((x + kW * y) * 19 + 3); }

// A source image in format f written through the raw accessors, so that building it does not
// depend on the converters. BlackWhite: only black and white pixels (the one-bit target).
std::unique_ptr<TVNBitmap> MakeSource(TVNPixelFormat f, bool BlackWhite) {
  auto b = std::make_unique<TVNBitmap>(kW, kH, f);
  static const TRGB kColors[] = {CreateRGB(255, 0, 0),   CreateRGB(0, 255, 0),    CreateRGB(0, 0, 255),
                                 CreateRGB(255, 255, 255), CreateRGB(0, 0, 0),    CreateRGB(128, 128, 128),
                                 CreateRGB(10, 200, 60),   CreateRGB(250, 128, 3)};
  if (f == vn8p) {
    if (BlackWhite) {
      b->SetPalette(0, CreateRGB(0, 0, 0));
      b->SetPalette(1, CreateRGB(255, 255, 255));
    } else {
      for (int i = 0; i < 8; ++i) b->SetPalette(i, kColors[i]);
    }
  }
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const int i = x + kW * y;
      const bool white = (x * 7 + y * 3) % 5 < 2;
      const uint8_t bw = white ? 255 : 0;
      switch (f) {
        case vn1g: b->SetPixels_vn1g(x, y, BlackWhite ? white : (i * 5) % 3 == 0); break;
        case vn8p: b->SetPixels_vn8(x, y, uint8_t(BlackWhite ? (white ? 1 : 0) : i % 8)); break;
        case vn8g: b->SetPixels_vn8(x, y, BlackWhite ? bw : uint8_t(i * 37 + 11)); break;
        case vn16g: b->SetPixels_vn16g(x, y, BlackWhite ? uint16_t(white ? 65535 : 0) : uint16_t(i * 2741 + 977)); break;
        case vn24RGB:
          b->SetPixels_vn24RGB(x, y, BlackWhite ? TRGB{bw, bw, bw}
                                     : i % 3 ? CreateRGB(uint8_t(i * 29), uint8_t(255 - i * 5), uint8_t(i * 11))
                                             : kColors[i % 8]);
          break;
        case vn32f: b->SetPixels_vn32f(x, y, BlackWhite ? (white ? 1.0f : 0.0f) : float((i % 63) / 64.0)); break;
        case vnCMYK:
          b->SetPixels_vnCMYK(x, y, BlackWhite ? TCMYK{255, 255, 255, bw}
                                               : TCMYK{uint8_t(i * 13), uint8_t(i * 29), uint8_t(i * 7 + 5),
                                                       uint8_t(255 - i * 3)});
          break;
        case vn48RGB:
          b->SetPixels_vn48RGB(x, y, BlackWhite ? TRGB48{uint16_t(bw * 257), uint16_t(bw * 257), uint16_t(bw * 257)}
                                                : TRGB48{uint16_t(i * 1733), uint16_t(65535 - i * 911),
                                                         uint16_t(i * 3001)});
          break;
        case vnCIELab:
          b->SetPixels_vnCIELab(x, y, BlackWhite ? TCIELab{bw, 0, 0}
                                                 : TCIELab{uint8_t(i * 6), int8_t(i * 3 - 60), int8_t(50 - i * 2)});
          break;
        case vn32RGB:
          b->SetPixels_vn32RGB(x, y, BlackWhite ? TRGBA{bw, bw, bw, uint8_t(i * 7)}
                                                : TRGBA{uint8_t(i * 11), uint8_t(200 - i * 3), uint8_t(i * 29),
                                                        uint8_t(i * 7)});
          break;
        default: break;
      }
    }
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) b->SetAlpha(x, y, AlphaAt(x, y));
  return b;
}

std::vector<TRGB> Colors(TVNBitmap& b) {
  std::vector<TRGB> v;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) v.push_back(b.Pixels(x, y));
  return v;
}

// The exact bytes of every row (no padding).
std::vector<uint8_t> Bytes(TVNBitmap& b) {
  std::vector<uint8_t> v;
  const int64_t len = VNRowLen(b.Width(), VNBitsOf(b.PixelFormat()), 8);
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* r = b.ScanLine(y);
    v.insert(v.end(), r, r + len);
    if (b.PixelFormat() == vn1g && b.Width() % 8) v.back() &= uint8_t(0xFF00 >> (b.Width() % 8));
  }
  return v;
}

int Gray(const TRGB& c) { return (c.r * 21 + c.g * 71 + c.b * 8) / 100; }
int MaxDiff(const TRGB& a, const TRGB& b) {
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

class ConvertPair : public ::testing::TestWithParam<std::tuple<TVNPixelFormat, TVNPixelFormat>> {};

// What must hold for every pair: the target format, the size, the alpha channel, and the colours
// read back by the pixel rules relate to the source's colours as the target's rule says.
TEST_P(ConvertPair, KeepsSizeAlphaAndColours) {
  const auto [from, to] = GetParam();
  auto b = MakeSource(from, to == vn1g);
  const std::vector<TRGB> before = Colors(*b);
  const std::vector<uint8_t> bytes = Bytes(*b);
  b->SetPixelFormat(to);
  ASSERT_EQ(b->PixelFormat(), to);
  ASSERT_EQ(b->Width(), kW);
  ASSERT_EQ(b->Height(), kH);
  ASSERT_TRUE(b->HasAlphaChannel());
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) ASSERT_EQ(b->Alpha(x, y), AlphaAt(x, y)) << x << "," << y;

  if (from == to) {
    ASSERT_EQ(Bytes(*b), bytes);
    return;
  }
  const std::vector<TRGB> after = Colors(*b);
  for (size_t i = 0; i < before.size(); ++i) {
    const TRGB& s = before[i];
    const TRGB& d = after[i];
    SCOPED_TRACE("pixel " + std::to_string(i) + " src " + std::to_string(s.r) + "," + std::to_string(s.g) + "," +
                 std::to_string(s.b) + " dst " + std::to_string(d.r) + "," + std::to_string(d.g) + "," +
                 std::to_string(d.b));
    switch (to) {
      case vn1g: case vn24RGB: case vn32RGB: case vn48RGB: case vn8p: ASSERT_EQ(d, s); break;
      // The stored values of the colour spaces without a 1:1 mapping, and their read-back error.
      case vnCMYK:
        ASSERT_EQ(b->Pixels_vnCMYK(int(i) % kW, int(i) / kW), VNRGB2CMYK(s));
        ASSERT_LE(MaxDiff(d, s), 1);
        break;
      case vnCIELab: ASSERT_EQ(b->Pixels_vnCIELab(int(i) % kW, int(i) / kW), VNRGB2CIELab(s)); break;
      case vn8g: ASSERT_EQ(d, (TRGB{uint8_t(Gray(s)), uint8_t(Gray(s)), uint8_t(Gray(s))})); break;
      case vn16g: case vn32f:
        ASSERT_TRUE(d.r == d.g && d.g == d.b);
        ASSERT_LE(std::abs(d.r - Gray(s)), 2);
        break;
      default: FAIL();
    }
  }
}

// Pairs whose round trip gives back the source exactly by the rules (colours; and bytes where
// the source has no palette and no dropped fourth byte). One-bit sources hold black and white.
std::vector<std::tuple<TVNPixelFormat, TVNPixelFormat>> ExactRoundTrips() {
  std::vector<std::tuple<TVNPixelFormat, TVNPixelFormat>> v = {
      {vn8g, vn8p},     {vn8g, vn16g},    {vn8g, vn32f},    {vn8g, vn24RGB},    {vn8g, vn48RGB},
      {vn8g, vn32RGB},  {vn8g, vnCMYK},   {vn16g, vn48RGB}, {vn24RGB, vn8p},    {vn24RGB, vn48RGB},
      {vn24RGB, vn32RGB}, {vn8p, vn24RGB}, {vn8p, vn48RGB}, {vn8p, vn32RGB},    {vn32RGB, vn24RGB},
      {vn32RGB, vn48RGB}, {vn32RGB, vn8p}};
  for (TVNPixelFormat f : kFormats)
    if (f != vn1g) v.emplace_back(vn1g, f);
  return v;
}

class ConvertRoundTrip : public ConvertPair {};

TEST_P(ConvertRoundTrip, ExactByTheRules) {
  const auto [from, to] = GetParam();
  auto b = MakeSource(from, from == vn1g);
  const std::vector<TRGB> colors = Colors(*b);
  const std::vector<uint8_t> bytes = Bytes(*b);
  b->SetPixelFormat(to);
  b->SetPixelFormat(from);
  ASSERT_EQ(b->PixelFormat(), from);
  EXPECT_EQ(Colors(*b), colors);
  if (from != vn8p && from != vn32RGB) {
    EXPECT_EQ(Bytes(*b), bytes);
  }
}

auto PairName = [](const auto& info) {
  return Name(std::get<0>(info.param)) + "_to_" + Name(std::get<1>(info.param));
};

INSTANTIATE_TEST_SUITE_P(Exact, ConvertRoundTrip, ::testing::ValuesIn(ExactRoundTrips()), PairName);

INSTANTIATE_TEST_SUITE_P(AllPairs, ConvertPair,
                         ::testing::Combine(::testing::ValuesIn(kFormats), ::testing::ValuesIn(kFormats)), PairName);

// Known values of pure red in every format, through the conversion and through Pixels writes.
TEST(ConvertValues, PureRed) {
  auto make = [] { return std::make_unique<TVNBitmap>(1, 1, TColor(clRed)); };
  {
    auto b = make();
    b->SetPixelFormat(vn8g);
    EXPECT_EQ(b->Pixels_vn8(0, 0), 53);  // 255 * 21 div 100
  }
  {
    auto b = make();
    b->SetPixelFormat(vn16g);
    EXPECT_EQ(b->Pixels_vn16g(0, 0), 212 * 65535 / 1000);
  }
  {
    auto b = make();
    b->SetPixelFormat(vn32f);
    EXPECT_FLOAT_EQ(b->Pixels_vn32f(0, 0), 0.2126f);
  }
  {
    auto b = make();
    b->SetPixelFormat(vnCMYK);
    EXPECT_EQ(b->Pixels_vnCMYK(0, 0), (TCMYK{255, 0, 0, 255}));
  }
  {
    auto b = make();
    b->SetPixelFormat(vn48RGB);
    EXPECT_EQ(b->Pixels_vn48RGB(0, 0), (TRGB48{65535, 0, 0}));
  }
  {
    auto b = make();
    b->SetPixelFormat(vnCIELab);
    EXPECT_EQ(b->Pixels_vnCIELab(0, 0), (TCIELab{135, 80, 67}));  // L 53.24, a 80.09, b 67.20
  }
  {
    auto b = make();
    b->SetPixelFormat(vn32RGB);
    EXPECT_EQ(b->Pixels_vn32RGB(0, 0), (TRGBA{0, 0, 255, 255}));
  }
}

// Pixel write rules: each format stores a colour written through Pixels as its rule says.
TEST(ConvertValues, PixelWriteRules) {
  const TRGB red = CreateRGB(255, 0, 0);
  struct Case {
    TVNPixelFormat f;
    TRGB expect;
  } cases[] = {{vn1g, CreateRGB(255, 255, 255)}, {vn8g, CreateRGB(53, 53, 53)},  {vn16g, CreateRGB(53, 53, 53)},
               {vn24RGB, red},                     {vn32f, CreateRGB(53, 53, 53)}, {vnCMYK, red},
               {vn48RGB, red},                     {vnCIELab, CreateRGB(254, 0, 0)}, {vn32RGB, red}};
  for (const Case& c : cases) {
    TVNBitmap b(2, 1, c.f);
    b.SetPixels(1, 0, red);
    EXPECT_EQ(b.Pixels(1, 0), c.expect) << Name(c.f);
  }
  TVNBitmap g(1, 1, vn16g);
  g.SetPixels(0, 0, red);
  EXPECT_EQ(g.Pixels_vn16g(0, 0), 53 * 257);
  TVNBitmap lab(1, 1, vnCIELab);
  lab.SetPixels(0, 0, red);
  EXPECT_EQ(lab.Pixels_vnCIELab(0, 0), VNRGB2CIELab(red));
  TVNBitmap p(1, 1, vn8p);
  p.SetPixels_vn8(0, 0, 7);
  p.SetPixels(0, 0, red);  // a palette index is not written
  EXPECT_EQ(p.Pixels_vn8(0, 0), 7);
}

TEST(ConvertValues, GrayWeightsComeFromTheSettings) {
  TVNGlobalSettings& s = VNGlobalSettings();
  s.SetRedToGrayCoef(100);
  s.SetGreenToGrayCoef(0);
  s.SetBlueToGrayCoef(0);
  TVNBitmap b(1, 1, TColor(clRed));
  b.SetPixelFormat(vn8g);
  s.SetRedToGrayCoef(21);
  s.SetGreenToGrayCoef(71);
  s.SetBlueToGrayCoef(8);
  EXPECT_EQ(b.Pixels_vn8(0, 0), 255);
}

// 16-bit gray keeps its full value through 48-bit and is little-endian in memory.
TEST(ConvertValues, SixteenBitPaths) {
  TVNBitmap b(2, 1, vn16g);
  b.SetPixels_vn16g(0, 0, 0x1234);
  b.SetPixels_vn16g(1, 0, 0xFEDC);
  EXPECT_EQ(b.ScanLine(0)[0], 0x34);
  EXPECT_EQ(b.ScanLine(0)[1], 0x12);
  TVNBitmap f(&b);
  f.SetPixelFormat(vn32f);
  EXPECT_FLOAT_EQ(f.Pixels_vn32f(1, 0), float(0xFEDC / 65535.0));
  b.SetPixelFormat(vn48RGB);
  EXPECT_EQ(b.Pixels_vn48RGB(0, 0), (TRGB48{0x1234, 0x1234, 0x1234}));
  b.SetPixelFormat(vn16g);
  b.SetPixelFormat(vn8p);  // gray ramp, index = high byte
  EXPECT_EQ(b.Pixels_vn8(1, 0), 0xFE);
  EXPECT_EQ(b.Pixels(1, 0), CreateRGB(0xFE, 0xFE, 0xFE));
}

// Float gray out of range, NaN and infinities clamp; traps switched on by the caller never fire
// inside a conversion and are restored afterwards.
TEST(ConvertValues, FloatEdgesClampAndTrapsStayQuiet) {
  const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), -0.5f, 2.0f, 1.0f, 0.0f};
  const uint8_t expect8[] = {0, 255, 0, 0, 255, 255, 0};
  const int n = int(std::size(values));
  feclearexcept(FE_ALL_EXCEPT);
  const int traps = FE_INVALID | FE_OVERFLOW | FE_DIVBYZERO;
  feenableexcept(traps);
  for (TVNPixelFormat to : kFormats) {
    TVNBitmap b(n, 1, vn32f);
    for (int x = 0; x < n; ++x) b.SetPixels_vn32f(x, 0, values[x]);
    b.SetPixelFormat(to);
    EXPECT_EQ(b.PixelFormat(), to);
    if (to == vn8g) {
      for (int x = 0; x < n; ++x) EXPECT_EQ(b.Pixels_vn8(x, 0), expect8[x]) << x;
    }
    if (to == vn16g) {
      EXPECT_EQ(b.Pixels_vn16g(1, 0), 65535);
      EXPECT_EQ(b.Pixels_vn16g(0, 0), 0);
    }
  }
  TVNBitmap lab(1, 1, vnCIELab);
  lab.SetPixels_vnCIELab(0, 0, TCIELab{255, 127, -128});
  lab.SetPixelFormat(vn24RGB);
  const int still = fegetexcept();
  fedisableexcept(traps);
  EXPECT_EQ(still, traps);
}

// The display window of gray data maps BlackValue..WhiteValue onto 0..255 on the way to colour,
// and is reset afterwards; without a window the bytes are replicated.
TEST(ConvertGrayWindow, EightAndSixteenBit) {
  TVNBitmap b(5, 1, vn8g);
  const uint8_t v[] = {50, 100, 101, 150, 201};
  for (int x = 0; x < 5; ++x) b.SetPixels_vn8(x, 0, v[x]);
  b.SetBlackValue(100);
  b.SetWhiteValue(200);
  b.SetPixelFormat(vn24RGB);
  const uint8_t expect[] = {0, 0, 3, 128, 255};  // Floor(((v - c) / w + 0.5) * 255 + 0.5)
  for (int x = 0; x < 5; ++x) EXPECT_EQ(b.Pixels_vn24RGB(x, 0).g, expect[x]) << x;
  EXPECT_EQ(b.BlackValue(), 0);
  EXPECT_EQ(b.WhiteValue(), 0);

  TVNBitmap w(3, 1, vn16g);
  w.SetPixels_vn16g(0, 0, 1000);
  w.SetPixels_vn16g(1, 0, 1500);
  w.SetPixels_vn16g(2, 0, 2000);
  w.SetBlackValue(1000);
  w.SetWhiteValue(2000);
  w.SetPixelFormat(vn24RGB);
  EXPECT_EQ(w.Pixels_vn24RGB(0, 0).r, 0);
  EXPECT_EQ(w.Pixels_vn24RGB(1, 0).r, 128);
  EXPECT_EQ(w.Pixels_vn24RGB(2, 0).r, 255);

  // A window that the conversion does not use stays in place.
  TVNBitmap k(2, 1, vn8g);
  k.SetBlackValue(10);
  k.SetWhiteValue(20);
  k.SetPixelFormat(vn16g);
  EXPECT_EQ(k.WhiteValue(), 20);
}

// Ordered dither of a uniform 128 sets exactly the pixels whose matrix entry is below 32.
TEST(ConvertDither, OrderedUniformGray) {
  TVNBitmap b(16, 16, vn8g, 128);
  b.SetDefaultDitherMethod(vnOrdered);
  b.SetPixelFormat(vn1g);
  int white = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const bool w = b.Pixels_vn1g(x, y);
      EXPECT_EQ(w, VNBayerMatrix[x % 8][y % 8] < 32) << x << "," << y;
      white += w;
    }
  EXPECT_EQ(white, 128);
  EXPECT_EQ(VNBayerMatrix[0][1], 32);  // row index from x
  EXPECT_EQ(VNBayerMatrix[1][0], 48);
}

// Threshold is the gray of the image's mean colour; pixels at the threshold are white.
TEST(ConvertDither, ThresholdAtMeanGray) {
  for (TVNDitherMethod m : {vnThreshold, vnDithering}) {
    TVNBitmap b(4, 1, vn8g);
    const uint8_t v[] = {10, 20, 30, 40};  // mean 25
    for (int x = 0; x < 4; ++x) b.SetPixels_vn8(x, 0, v[x]);
    b.SetPixels_vn8(1, 0, 25);  // 10, 25, 30, 40: mean 26
    b.SetDefaultDitherMethod(m);
    b.SetPixelFormat(vn1g);
    EXPECT_FALSE(b.Pixels_vn1g(0, 0));
    EXPECT_FALSE(b.Pixels_vn1g(1, 0));
    EXPECT_TRUE(b.Pixels_vn1g(2, 0));
    EXPECT_TRUE(b.Pixels_vn1g(3, 0));
  }
  // Mean of the row means with integer divisions: rows 0,1 (mean 0) and 255,255 (mean 255).
  TVNBitmap r(2, 2, vn8g);
  r.SetPixels_vn8(0, 0, 0);
  r.SetPixels_vn8(1, 0, 1);
  r.SetPixels_vn8(0, 1, 255);
  r.SetPixels_vn8(1, 1, 254);
  r.SetPixelFormat(vn1g);  // row means 0 and 254 -> threshold 127
  EXPECT_FALSE(r.Pixels_vn1g(1, 0));
  EXPECT_TRUE(r.Pixels_vn1g(1, 1));
}

TEST(ConvertLab, OneBitThroughTwentyFourBitGivesTheSameBytes) {
  auto direct = MakeSource(vn1g, false);
  auto twoStep = MakeSource(vn1g, false);
  direct->SetPixelFormat(vnCIELab);
  twoStep->SetPixelFormat(vn24RGB);
  twoStep->SetPixelFormat(vnCIELab);
  EXPECT_EQ(Bytes(*direct), Bytes(*twoStep));
}

TEST(ConvertAlpha, FourthByteMovesIntoTheAlphaChannel) {
  TVNBitmap b(3, 1, vn32RGB);
  for (int x = 0; x < 3; ++x) b.SetPixels_vn32RGB(x, 0, TRGBA{1, 2, 3, uint8_t(x * 100)});
  b.SetAlphaLocation(iaRGBA);
  b.SetPixelFormat(vn24RGB);
  ASSERT_TRUE(b.HasAlphaChannel());
  for (int x = 0; x < 3; ++x) EXPECT_EQ(b.AlphaChannel()->Pixels_vn8(x, 0), x * 100);
  EXPECT_EQ(b.Pixels_vn24RGB(2, 0), (TRGB{1, 2, 3}));
}

// A bitmap whose rows live in a temporary file converts row by row like one in memory.
TEST(ConvertStorage, FileLocatedBitmap) {
  auto mem = MakeSource(vn24RGB, false);
  TVNBitmap file;
  file.SetMinFileSize(16);
  file.Assign(mem.get());
  ASSERT_EQ(file.Location(), vnFile);
  for (TVNPixelFormat to : {vn8p, vn1g, vnCIELab, vn16g}) {
    TVNBitmap a, b;
    a.SetMinFileSize(16);
    a.Assign(mem.get());
    b.Assign(mem.get());
    a.SetPixelFormat(to);
    b.SetPixelFormat(to);
    EXPECT_EQ(Colors(a), Colors(b)) << Name(to);
  }
}

// A drawing surface keeps its place for the formats a surface holds and leaves it for the others.
TEST(ConvertStorage, DrawingSurface) {
  for (TVNPixelFormat to : kFormats) {
    auto ref = MakeSource(vn24RGB, false);
    TVNBitmap b(ref.get());
    b.SetLocation(vnTBitmap);
    ASSERT_EQ(b.Location(), vnTBitmap);
    b.SetPixelFormat(to);
    ref->SetPixelFormat(to);
    EXPECT_EQ(b.PixelFormat(), to) << Name(to);
    const bool surface = to == vn1g || to == vn8p || to == vn8g || to == vn24RGB || to == vn32RGB;
    EXPECT_EQ(b.Location() == vnTBitmap, surface) << Name(to);
    EXPECT_EQ(Colors(b), Colors(*ref)) << Name(to);
    EXPECT_TRUE(b.HasAlphaChannel());
  }
}

// One-bit rows of every width class: shorter than a byte, whole bytes, a byte and a bit.
TEST(ConvertOneBit, WidthsAroundByteBoundaries) {
  for (int w : {1, 7, 8, 9, 16, 17}) {
    TVNBitmap b(w, 2, vn24RGB, 0);
    for (int x = 0; x < w; ++x)
      if (x == 0 || (x * 5 + 1) % 3 == 0) b.SetPixels_vn24RGB(x, 1, TRGB{255, 255, 255});
    TVNBitmap ref(&b);
    b.SetPixelFormat(vn1g);
    b.SetPixelFormat(vn24RGB);
    EXPECT_EQ(Colors(b), Colors(ref)) << w;
  }
}

// Palette indexes beyond a short palette read black and never read past it.
TEST(ConvertPalette, IndexBeyondAShortPalette) {
  TVNBitmap b(2, 1, vn8p);
  b.SetPalette(1, CreateRGB(9, 9, 9));
  b.RGBPalette().resize(2);
  b.SetPixels_vn8(0, 0, 1);
  b.SetPixels_vn8(1, 0, 200);
  EXPECT_EQ(b.Pixels(1, 0), CreateRGB(0, 0, 0));
  b.SetPixelFormat(vn24RGB);
  EXPECT_EQ(b.Pixels_vn24RGB(0, 0), CreateRGB(9, 9, 9));
  EXPECT_EQ(b.Pixels_vn24RGB(1, 0), CreateRGB(0, 0, 0));
}

TEST(ConvertCopy, OtherSizeDoesNothing) {
  TVNBitmap src(4, 4, vn24RGB, double(clWhite));
  TVNBitmap dst(4, 3, vn8g, 7);
  dst.CopyAndConvertFormat(&src);
  EXPECT_EQ(dst.Pixels_vn8(0, 0), 7);
  TVNBitmap same(4, 4, vn8g, 7);
  same.CopyAndConvertFormat(&src);
  EXPECT_EQ(same.Pixels_vn8(3, 3), 255);
}

TEST(ConvertPalette, QuantizerBuildsThePaletteFromManyColours) {
  TVNBitmap b(64, 64, vn24RGB);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) b.SetPixels_vn24RGB(x, y, CreateRGB(uint8_t(x * 4), uint8_t(y * 4), uint8_t(128)));
  TVNBitmap ref(&b);
  b.SetPixelFormat(vn8p);
  double err = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) err += MaxDiff(b.Pixels(x, y), ref.Pixels_vn24RGB(x, y));
  EXPECT_LT(err / 4096, 12);
  EXPECT_EQ(b.PaletteLength(), 256);
}

TEST(ConvertPalette, PaletteUsedBoundsTheColours) {
  auto b = MakeSource(vn24RGB, false);
  b->SetPaletteUsed(4);
  b->SetPixelFormat(vn8p);
  std::set<int> used;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) used.insert(b->Pixels_vn8(x, y));
  EXPECT_LE(used.size(), 4u);
  EXPECT_LT(*used.rbegin(), 4);
}

TEST(ConvertIsGrayScale, ByFormat) {
  TVNBitmap c(2, 1, vn24RGB, double(clWhite));
  EXPECT_TRUE(c.IsGrayScale(0));
  c.SetPixels_vn24RGB(1, 0, TRGB{10, 11, 10});
  EXPECT_FALSE(c.IsGrayScale(0));
  EXPECT_TRUE(c.IsGrayScale(1));
  TVNBitmap w(1, 1, vn48RGB);
  w.SetPixels_vn48RGB(0, 0, TRGB48{1000, 1001, 1000});  // equal high bytes, unequal words
  EXPECT_FALSE(w.IsGrayScale(0));
  TVNBitmap p(1, 1, vn8p);
  EXPECT_TRUE(p.IsGrayScale(0));
  p.SetPalette(200, CreateRGB(1, 0, 0));  // unused entries count as well
  EXPECT_FALSE(p.IsGrayScale(0));
  TVNBitmap k(1, 1, vnCMYK);
  k.SetPixels_vnCMYK(0, 0, TCMYK{0, 255, 255, 255});
  EXPECT_TRUE(k.IsGrayScale(0));  // formats without colour pixels answer true
}

TEST(ConvertCheckFormat, PreferenceTable) {
  {
    TVNBitmap b(2, 2, vnCMYK);
    EXPECT_TRUE(b.CheckFormat(TVNPixelFormats{vn24RGB, vn1g}, true));
    EXPECT_EQ(b.PixelFormat(), vn24RGB);
  }
  {
    TVNBitmap b(2, 2, vnCMYK);
    EXPECT_TRUE(b.CheckFormat(TVNPixelFormats{vn32f}, true));  // no preferred entry: highest allowed
    EXPECT_EQ(b.PixelFormat(), vn32f);
  }
  {
    TVNBitmap b(2, 2, vn24RGB);
    EXPECT_FALSE(b.CheckFormat(TVNPixelFormats{vn8g}, false));
    EXPECT_EQ(b.PixelFormat(), vn24RGB);
    EXPECT_TRUE(b.CheckFormat(TVNPixelFormats{}, false));
    EXPECT_TRUE(b.CheckFormat(TVNPixelFormats{vn8g, vn8p, vn16g}, true));
    EXPECT_EQ(b.PixelFormat(), vn8p);
  }
  EXPECT_EQ(VNPreferredFormat(vn1g, TVNPixelFormats{vn24RGB, vn32f}), vn32f);
  EXPECT_EQ(VNPreferredFormat(vn16g, TVNPixelFormats{vn24RGB, vn8g}), vn8g);
  EXPECT_EQ(VNPreferredFormat(vn32RGB, TVNPixelFormats{vn1g, vn8p}), vn8p);
  EXPECT_EQ(VNPreferredFormat(vn24RGB, TVNPixelFormats{vnNull}), vnNull);
}

TEST(ConvertTo1Bit, TwoColoursDarkerFirst) {
  const TRGB white = CreateRGB(255, 255, 255), blue = CreateRGB(0, 0, 128);
  TVNBitmap b(9, 2, vn24RGB, double(clWhite));
  b.SetPixels_vn24RGB(3, 0, blue);
  b.SetPixels_vn24RGB(8, 1, blue);
  TRGB c0{1, 2, 3}, c1{4, 5, 6};
  auto r = VNConvertTo1Bit(&b, c0, c1, false);
  ASSERT_EQ(r->PixelFormat(), vn1g);
  EXPECT_EQ(c0, blue);
  EXPECT_EQ(c1, white);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 9; ++x) EXPECT_EQ(r->Pixels_vn1g(x, y), !(b.Pixels_vn24RGB(x, y) == blue)) << x << "," << y;
  // Padding bits of the last byte stay clear after the inversion.
  EXPECT_EQ(r->ScanLine(0)[1] & 0x7F, 0);
}

TEST(ConvertTo1Bit, OneOrManyColoursConvertByDither) {
  TRGB c0{1, 2, 3}, c1{4, 5, 6};
  TVNBitmap one(4, 4, vn24RGB, double(clRed));
  auto r = VNConvertTo1Bit(&one, c0, c1, false);
  EXPECT_EQ(r->PixelFormat(), vn1g);
  EXPECT_EQ(c0, (TRGB{1, 2, 3}));
  EXPECT_EQ(c1, (TRGB{4, 5, 6}));

  auto many = MakeSource(vn24RGB, false);
  many->SetDefaultDitherMethod(vnOrdered);
  auto kept = VNConvertTo1Bit(many.get(), c0, c1, true);
  TVNBitmap ordered(many.get());
  ordered.SetPixelFormat(vn1g);
  EXPECT_EQ(Bytes(*kept), Bytes(ordered));
  auto threshold = VNConvertTo1Bit(many.get(), c0, c1, false);
  TVNBitmap thr(many.get());
  thr.SetDefaultDitherMethod(vnThreshold);
  thr.SetPixelFormat(vn1g);
  EXPECT_EQ(Bytes(*threshold), Bytes(thr));
  EXPECT_EQ(c0, (TRGB{1, 2, 3}));
}

TEST(ConvertColorHook, PlainRules) {
  const uint8_t rgb[6] = {255, 0, 0, 10, 20, 30};
  uint8_t out[12] = {};
  VNConvertColor(rgb, vncmsRGB, out, nullptr, 2, vncmsBGR);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[2], 255);
  EXPECT_EQ(out[3], 30);
  uint8_t gray[2];
  VNConvertColor(out, vncmsBGR, gray, nullptr, 2, vncmsGray8);
  EXPECT_EQ(gray[0], 53);
  uint16_t g16[2];
  VNConvertColor(out, vncmsBGR, g16, nullptr, 2, vncmsGray16);
  EXPECT_EQ(g16[0], 53 * 256);
  uint8_t cmyk[8];
  VNConvertColor(out, vncmsBGR, cmyk, nullptr, 2, vncmsCMYK);
  uint8_t back[6];
  VNConvertColor(cmyk, vncmsCMYK, back, nullptr, 2, vncmsBGR);
  EXPECT_EQ(back[2], 255);
  uint8_t g8[3] = {7, 8, 9}, rep[9];
  VNConvertColor(g8, vncmsGray8, rep, nullptr, 3, vncmsBGR);
  EXPECT_EQ(rep[6], 9);
  EXPECT_EQ(rep[8], 9);

  bool called = false;
  VNGlobalSettings().SetConvertColorFunction(
      [&](const void*, TVNCMSColorSpace, void*, TIOParams*, int, TVNCMSColorSpace) { called = true; });
  VNConvertColor(rgb, vncmsRGB, out, nullptr, 2, vncmsBGR);
  VNGlobalSettings().SetConvertColorFunction(nullptr);
  EXPECT_TRUE(called);
}

}  // namespace

void varnix::PrintTo(TVNPixelFormat f, std::ostream* os) { *os << Name(f); }
