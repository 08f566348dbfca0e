// Scaled drawing: the proportional fit, the gamma table, solid images in every path and format, the
// alpha merge, agreement of the filtered and direct paths, strips, clipping and the trace log.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "io/VNVarnixIO.h"
#include "platform/VNCanvas.h"
#include "sheet/VNDraw.h"
#include "image/VNResample.h"
#include "VNTestUtil.h"

namespace varnix {
namespace {

// Marks untouched pixels. Its three channels differ, so a swapped channel order would show as
// well.
constexpr TRGB kSentinel{0x11, 0x22, 0x33};

// A 24-bit top-down page filled with the sentinel colour, with a canvas on it.
struct Page {
  int W, H;
  std::vector<uint8_t> Px;
  // Draws straight into Px, so Px must not be resized while the canvas is in use. Declared after
  // Px, it is also destroyed first.
  TVNCanvas Canvas;
  Page(int w, int h) : W(w), H(h), Px(size_t(w) * h * 3) {
    // Steps through the buffer in whole pixels, which relies on TRGB being exactly three bytes in
    // the page's own byte order.
    for (size_t i = 0; i < Px.size(); i += 3) std::memcpy(&Px[i], &kSentinel, 3);
    // Rows are packed at w x 3 bytes without padding. At computes its offsets from the same
    // stride, so the two must change together.
    Canvas.SetSurface(TVNSurface::TopDown(Px.data(), w, h, 24, int64_t(w) * 3));
  }
  // There is no range check; x and y must lie on the page.
  TRGB At(int x, int y) const {
    TRGB c;
    std::memcpy(&c, &Px[(size_t(y) * W + x) * 3], 3);
    return c;
  }
};

// Calls f once for each pixel, row by row. Rows are reached through ScanLine because the bitmap's
// row length may include padding.
std::unique_ptr<TVNBitmap> MakeRGB(int w, int h, const std::function<TRGB(int, int)>& f) {
  auto b = std::make_unique<TVNBitmap>();
  EXPECT_TRUE(b->Allocate(w, h, vn24RGB));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const TRGB c = f(x, y);
      std::memcpy(b->ScanLine(y) + 3 * x, &c, 3);
    }
  return b;
}

std::string Str(const TRGB& c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// Every pixel of the page is Inside within R and the sentinel elsewhere; answers the first miss.
std::string CheckSolid(const Page& p, const TRect& R, const TRGB& Inside) {
  for (int y = 0; y < p.H; ++y)
    for (int x = 0; x < p.W; ++x) {
      // Right and Bottom are exclusive: {1, 1, 5, 5} covers 4 x 4 pixels, and {0, 0, 0, 0} covers
      // none, which turns the check into "the page is untouched".
      const bool in = x >= R.Left && x < R.Right && y >= R.Top && y < R.Bottom;
      const TRGB want = in ? Inside : kSentinel;
      if (!(p.At(x, y) == want))
        return "pixel " + std::to_string(x) + "," + std::to_string(y) + " is " + Str(p.At(x, y)) + ", want " +
               Str(want);
    }
  // An empty string means success, so comparing with "" makes the test print the first wrong pixel
  // when it fails.
  return "";
}

// ---------------------------------------------------------------------------------------------
// FitImageRect

struct FitCase {
  const char* Name;
  int ImgW, ImgH, BoxW, BoxH, BoxX, BoxY;
  // The flags stand in the order in which FitImageRect takes them, so the table rows can be read
  // as argument lists.
  bool CanEnlarge, CanShrink, CenterH, CenterV;
  int Percent;
  bool Invert;
  // Edges, not sizes. For an empty image or box the expected Right and Bottom are 0, not Left and
  // Top plus a zero size.
  TRect Want;
};

// Most rows can be worked by hand. 300 x 100 into 50 x 200 scales by 1/6 to 50 x 17, and the
// offset (200 - 17) / 2 = 91.5 truncates to 91, giving 91 to 108. For 10 x 5 into 5 x 5 the height
// 2.5 rounds to 2, not 3. With 50 percent, 200 x 150 grows past the box width only until its
// height reaches 100: the width is 133 and the left edge -16.
TEST(FitImageRect, Table) {
  const FitCase cases[] = {
      {"landscape into square", 200, 100, 100, 100, 10, 20, true, true, true, true, 0, false, {10, 45, 110, 95}},
      {"portrait into square", 100, 200, 100, 100, 0, 0, true, true, true, true, 0, false, {25, 0, 75, 100}},
      {"landscape into portrait", 300, 100, 50, 200, 0, 0, true, true, true, true, 0, false, {0, 91, 50, 108}},
      {"portrait into portrait", 100, 300, 50, 200, 0, 0, true, true, true, true, 0, false, {0, 25, 50, 175}},
      {"exact fit", 64, 48, 64, 48, 5, 6, true, true, true, true, 0, false, {5, 6, 69, 54}},
      {"enlarged", 20, 10, 100, 100, 0, 0, true, true, true, true, 0, false, {0, 25, 100, 75}},
      {"no enlarging keeps the size", 20, 10, 100, 100, 0, 0, false, true, true, true, 0, false, {40, 45, 60, 55}},
      {"no shrinking keeps the size", 200, 100, 100, 100, 0, 0, true, false, true, true, 0, false, {-50, 0, 150, 100}},
      {"not centred", 200, 100, 100, 100, 7, 8, true, true, false, false, 0, false, {7, 8, 107, 58}},
      {"half rounds to even", 10, 5, 5, 5, 0, 0, true, true, true, true, 0, false, {0, 1, 5, 3}},
      {"centre offset truncates toward zero", 8, 2, 5, 5, 0, 0, true, false, true, true, 0, false, {-1, 1, 7, 3}},
      {"inverted binds the other side", 200, 100, 100, 100, 0, 0, true, true, true, true, 0, true, {-50, 0, 150, 100}},
      {"percent limited by the other side", 200, 150, 100, 100, 0, 0, true, true, true, true, 50, false,
       {-16, 0, 117, 100}},
      {"zero image width", 0, 100, 50, 50, 3, 4, true, true, true, true, 0, false, {3, 4, 0, 0}},
      {"zero image height", 100, 0, 50, 50, 3, 4, true, true, true, true, 0, false, {3, 4, 0, 0}},
      {"zero box width", 100, 100, 0, 50, 3, 4, true, true, true, true, 0, false, {3, 4, 0, 0}},
      {"zero box height", 100, 100, 50, 0, 3, 4, true, true, true, true, 0, false, {3, 4, 0, 0}},
  };
  for (const FitCase& c : cases) {
    const TRect r = FitImageRect(c.ImgW, c.ImgH, c.BoxW, c.BoxH, c.BoxX, c.BoxY, c.CanEnlarge, c.CanShrink,
                                 c.CenterH, c.CenterV, c.Percent, c.Invert);
    EXPECT_EQ(r.Left, c.Want.Left) << c.Name;
    EXPECT_EQ(r.Top, c.Want.Top) << c.Name;
    EXPECT_EQ(r.Right, c.Want.Right) << c.Name;
    EXPECT_EQ(r.Bottom, c.Want.Bottom) << c.Name;
  }
}

TEST(FitImageRect, ExtremeSizesStayInRange) {
  const int big = std::numeric_limits<int>::max();
  // The box already starts at the largest int, so adding any positive size to it would leave the
  // int range. Only the order of the edges is required, not particular values.
  const TRect r = FitImageRect(1, big, big, 1, big, big, true, true, true, true);
  EXPECT_LE(r.Left, r.Right);
  EXPECT_LE(r.Top, r.Bottom);
}

// ---------------------------------------------------------------------------------------------
// Gamma

TEST(GammaTable, KnownValuesAndDegenerateGammas) {
  const auto g2 = VNGammaTable(2.0);
  EXPECT_EQ(g2[0], 0);
  EXPECT_EQ(g2[64], 128);  // sqrt(64 / 255) x 255 = 127.75
  EXPECT_EQ(g2[255], 255);
  const auto id = VNGammaTable(1.0);
  // Gamma 1 must be the exact identity, with no rounding drift in any entry.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(id[size_t(i)], i);
  // Negative, zero and NaN gammas give clamped tables, never undefined conversions.
  const auto neg = VNGammaTable(-1.0);
  // A negative exponent sends entry 0 to infinity, which is clamped to 255, while entry 255 is 1
  // raised to a power and stays 255.
  EXPECT_EQ(neg[0], 255);
  EXPECT_EQ(neg[255], 255);
  (void)VNGammaTable(0.0);
  (void)VNGammaTable(std::nan(""));
}

TEST(RenderToCanvas, GammaOnTwentyFourBitRowsInBothPaths) {
  const TRGB c{64, 64, 64};
  // rfNone takes the direct path and rfFastLinear, on this reduction from 8 x 8 to 4 x 4, the
  // filtered one; both must apply the table once, not twice or never.
  for (TResampleFilter filter : {rfNone, rfFastLinear}) {
    auto img = MakeRGB(8, 8, [&](int, int) { return c; });
    Page p(10, 10);
    RenderToCanvas(*img, p.Canvas, 1, 1, 4, 4, filter, 2.0, clWhite, false);
    EXPECT_EQ(CheckSolid(p, {1, 1, 5, 5}, TRGB{128, 128, 128}), "") << int(filter);
    // The image itself is left as it was.
    EXPECT_EQ(img->ScanLine(0)[0], 64);
  }
  // Grey images are drawn without the table.
  TVNBitmap grey(8, 8, vn8g, 64);
  Page p(10, 10);
  // With the table applied, 64 would become 128; the grey page must keep 64 despite gamma 2.
  RenderToCanvas(grey, p.Canvas, 0, 0, 8, 8, rfNone, 2.0, clWhite, false);
  EXPECT_EQ(CheckSolid(p, {0, 0, 8, 8}, c), "");
}

// ---------------------------------------------------------------------------------------------
// Solid images: exactly their colour inside the target, nothing outside

struct SolidCase {
  const char* Name;
  TVNPixelFormat Format;
  TResampleFilter Filter;
  TRect Dest;  // on a 40 x 30 page
};

// What Fill takes depends on the format: a palette index, a grey level, a float sample or a packed
// colour passed as a double. The resulting RGB colour is best read back with Pixels, as the
// callers do.
std::unique_ptr<TVNBitmap> SolidImage(TVNPixelFormat f, int w, int h) {
  auto b = std::make_unique<TVNBitmap>();
  EXPECT_TRUE(b->Allocate(w, h, f));
  switch (f) {
    case vn1g: b->Fill(1); break;
    case vn8p:
      // Only entry 7 gets this colour, so a draw that ignored the palette or used another index
      // would not produce it.
      b->SetPalette(7, TRGB{10, 20, 30});
      b->Fill(7);
      break;
    case vn8g: b->Fill(90); break;
    case vn16g: b->Fill(40000); break;
    case vn32f: b->Fill(0.25); break;
    default: b->Fill(double(RGBColor(200, 120, 40))); break;
  }
  return b;
}

TEST(RenderToCanvas, SolidImageFillsExactlyItsRectangle) {
  // Ten formats against eight targets give 80 draws. Together the targets cover both paths,
  // enlarging, reducing, equal size and a rectangle that leaves the page on either side.
  const TVNPixelFormat formats[] = {vn1g, vn8p, vn8g, vn16g, vn24RGB, vn32f, vnCMYK, vn48RGB, vnCIELab, vn32RGB};
  const struct {
    const char* Name;
    TResampleFilter Filter;
    TRect Dest;
  } targets[] = {
      {"enlarged", rfFastLinear, {3, 2, 33, 22}},
      {"reduced, filtered", rfFastLinear, {5, 4, 11, 9}},
      {"reduced, kernel filter", rfLanczos3, {5, 4, 11, 9}},
      {"reduced, projection", rfProjectBW, {5, 4, 11, 9}},
      {"reduced, no filter", rfNone, {5, 4, 11, 9}},
      {"same size with a filter", rfFastLinear, {1, 1, 13, 10}},
      {"clipped at the top left", rfFastLinear, {-4, -3, 6, 5}},
      {"clipped at the bottom right, enlarged", rfNone, {30, 20, 70, 60}},
  };
  for (TVNPixelFormat f : formats) {
    for (const auto& t : targets) {
      // A new image for each draw, since RenderToCanvas can write into the image it is given, as
      // the alpha merge does.
      auto img = SolidImage(f, 12, 9);
      // The image's own conversion to RGB is the reference, so each format is held to the colour
      // it reports and not to a separate constant.
      const TRGB want = img->Pixels(0, 0);
      Page p(40, 30);
      RenderToCanvas(*img, p.Canvas, t.Dest, t.Filter, 1.0, clWhite, false);
      // The part of the target that lies on the 40 x 30 page: {-4, -3, 6, 5} becomes {0, 0, 6, 5},
      // and {30, 20, 70, 60} becomes {30, 20, 40, 30}.
      const TRect vis{std::max(0, t.Dest.Left), std::max(0, t.Dest.Top), std::min(40, t.Dest.Right),
                      std::min(30, t.Dest.Bottom)};
      EXPECT_EQ(CheckSolid(p, vis, want), "") << "format " << int(f) << ", " << t.Name;
    }
  }
}

TEST(RenderToCanvas, ZeroOrNegativeTargetsDrawNothing) {
  // Zero width, zero height, and both sides negative. A reversed rectangle is treated as empty,
  // not mirrored.
  const TRect targets[] = {{2, 2, 2, 10}, {2, 2, 10, 2}, {10, 10, 2, 2}};
  for (TResampleFilter filter : {rfNone, rfFastLinear}) {
    for (const TRect& r : targets) {
      auto img = SolidImage(vn24RGB, 6, 6);
      Page p(16, 16);
      // Keeping the aspect ratio is switched on, so the fitting step also has to cope with a box
      // that has no area.
      RenderToCanvas(*img, p.Canvas, r, filter, 1.0, clWhite, true);
      EXPECT_EQ(CheckSolid(p, {0, 0, 0, 0}, kSentinel), "");
    }
  }
  // An empty image draws nothing either.
  TVNBitmap empty;
  Page p(8, 8);
  RenderToCanvas(empty, p.Canvas, 0, 0, 8, 8, rfFastLinear, 1.0, clWhite, false);
  EXPECT_EQ(CheckSolid(p, {0, 0, 0, 0}, kSentinel), "");
}

TEST(RenderToCanvas, MaintainARCentresTheImage) {
  auto img = SolidImage(vn24RGB, 20, 10);
  Page p(40, 40);
  RenderToCanvas(*img, p.Canvas, 0, 0, 40, 40, rfFastLinear, 1.0, clWhite, true);
  // 20 x 10 doubles to 40 x 20 in the square box, and (40 - 20) / 2 = 10 rows stay free above and
  // below.
  EXPECT_EQ(CheckSolid(p, {0, 10, 40, 30}, img->Pixels(0, 0)), "");
}

TEST(RenderToCanvas, CanvasClipRectLimitsDrawing) {
  auto img = SolidImage(vn24RGB, 12, 12);
  for (TResampleFilter filter : {rfNone, rfFastLinear}) {
    Page p(20, 20);
    // The target covers the whole page, so the clip rectangle alone decides what changes: columns
    // 4 to 8 and rows 5 to 7.
    p.Canvas.SetClipRect({4, 5, 9, 8});
    RenderToCanvas(*img, p.Canvas, 0, 0, 20, 20, filter, 1.0, clWhite, false);
    EXPECT_EQ(CheckSolid(p, {4, 5, 9, 8}, img->Pixels(0, 0)), "");
  }
}

// ---------------------------------------------------------------------------------------------
// Alpha merge

TEST(RenderToCanvas, AlphaMergesIntoTheImageAgainstTheBackground) {
  // c := bg + floor((c - bg) x alpha / 256)
  const struct {
    uint8_t C, A;
    TColor Bg;
    uint8_t Want;
  } cases[] = {
      {200, 128, clWhite, 227},  // 255 + floor(-55 x 128 / 256) = 255 - 28
      {0, 255, clWhite, 0},      // opaque black stays black on white
      {255, 255, clBlack, 254},  // opaque white on black loses a step
      {100, 0, clBlack, 0},      // transparent shows the background
      {10, 64, RGBColor(50, 50, 50), 40},  // 50 + floor(-40 x 64 / 256) = 50 - 10
  };
  // The division rounds down, also for negative differences: -55 x 128 / 256 = -27.5 becomes -28
  // and gives 227, where truncation would give 228. Dividing by 256 and not 255 is why an alpha of
  // 255 still turns white on black into 254.
  for (const auto& c : cases) {
    auto img = MakeRGB(4, 4, [&](int, int) { return TRGB{c.C, c.C, c.C}; });
    TVNBitmap* a = img->AlphaChannel();
    a->Fill(c.A);
    // Marks the channel as not fully opaque; a channel marked full is skipped by the merge,
    // whatever its bytes hold.
    a->SetFull(false);
    Page p(4, 4);
    // Same size and no filter, so each page pixel shows one merged image pixel without any
    // blending between neighbours.
    RenderToCanvas(*img, p.Canvas, 0, 0, 4, 4, rfNone, 1.0, c.Bg, false);
    EXPECT_EQ(p.At(2, 2).g, c.Want) << int(c.C) << " alpha " << int(c.A);
    // The merge goes into the image's own bytes; the alpha channel stays.
    EXPECT_EQ(img->ScanLine(1)[4], c.Want);
    ASSERT_NE(img->AlphaChannelOpt(), nullptr);
  }
}

TEST(RenderToCanvas, FullAlphaIsNotMerged) {
  auto img = MakeRGB(4, 4, [](int, int) { return TRGB{255, 255, 255}; });
  // Even with every alpha byte at 255 a merge onto black would yield 254, so the 255 expected
  // below shows that no merge took place.
  img->AlphaChannel()->SetFull(true);
  Page p(4, 4);
  RenderToCanvas(*img, p.Canvas, 0, 0, 4, 4, rfNone, 1.0, clBlack, false);
  EXPECT_EQ(p.At(0, 0), (TRGB{255, 255, 255}));
}

TEST(PrintImagePosEx, PartlyTransparentImageMergesOntoWhite) {
  auto img = MakeRGB(10, 10, [](int, int) { return TRGB{0, 0, 0}; });
  TVNBitmap* a = img->AlphaChannel();
  a->Fill(128);
  a->SetFull(false);
  Page p(20, 20);
  TVarnixIO io;
  // 10 dpi: the inch rectangle (0.5, 0.5, 1, 1) is pixels (5, 5) - (15, 15), the image's own size.
  PrintImagePosEx(io, *img, p.Canvas, 10, 10, 0.5, 0.5, 1.0, 1.0, 1.0, true);
  EXPECT_EQ(CheckSolid(p, {5, 5, 15, 15}, TRGB{127, 127, 127}), "");  // 255 + floor(-255 x 128 / 256)
}

// ---------------------------------------------------------------------------------------------
// Paths

TEST(RenderToCanvas, FilteredAndDirectPathsAgreeOnAFlatImage) {
  for (TVNPixelFormat f : {vn24RGB, vn8g, vn1g, vnCMYK}) {
    for (const TRect& r : {TRect{2, 3, 14, 11}, TRect{0, 0, 7, 5}}) {
      auto img = SolidImage(f, 31, 23);
      Page a(20, 16), b(20, 16);
      // On a flat image every average equals every sample, so the paths may not differ at all.
      // Comparing the whole buffers also catches a pixel drawn outside the rectangle by only one
      // of them.
      RenderToCanvas(*img, a.Canvas, r, rfFastLinear, 1.0, clWhite, false);
      RenderToCanvas(*img, b.Canvas, r, rfNone, 1.0, clWhite, false);
      EXPECT_EQ(a.Px, b.Px) << "format " << int(f);
    }
  }
}

TEST(RenderToCanvas, FilteredPathCopiesTheResampledImageOneToOne) {
  // The colours change along both axes and wrap at 256, so a shifted, swapped or repeated row or
  // column shows up as a mismatch.
  auto img = MakeRGB(37, 29, [](int x, int y) { return TRGB{uint8_t(x * 7), uint8_t(y * 9), uint8_t(x * y)}; });
  TVNBitmap want;
  ASSERT_TRUE(want.Allocate(15, 11, vn24RGB));
  // The reference is resampled in a single pass over the full target, without strips.
  _ResampleEx(*img, want, rfFastLinear);
  // A small MinFileSize makes strips of a few rows; the result must not depend on the strip height.
  for (int64_t minFile : {int64_t(1) << 40, int64_t(0), int64_t(4 * 48 * 3)}) {
    img->SetMinFileSize(minFile);
    Page p(20, 16);
    RenderToCanvas(*img, p.Canvas, 3, 2, 15, 11, rfFastLinear, 1.0, clWhite, false);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 20; ++x) {
        // The target starts at (3, 2), so page pixel (x, y) matches pixel (x - 3, y - 2) of the
        // reference, up to column 17 and row 12.
        const bool in = x >= 3 && x < 18 && y >= 2 && y < 13;
        const TRGB w = in ? want.Pixels(x - 3, y - 2) : kSentinel;
        ASSERT_EQ(p.At(x, y), w) << x << "," << y << " with MinFileSize " << minFile;
      }
  }
}

TEST(RenderToCanvas, DirectPathStretchesByNearestPixel) {
  // 3 x 2 columns of distinct colours drawn 6 x 4: every source pixel becomes a 2 x 2 block.
  auto img = MakeRGB(3, 2, [](int x, int y) { return TRGB{uint8_t(10 + x), uint8_t(20 + y), 0}; });
  Page p(6, 4);
  RenderToCanvas(*img, p.Canvas, 0, 0, 6, 4, rfNone, 1.0, clWhite, false);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(p.At(x, y), img->Pixels(x / 2, y / 2)) << x << "," << y;
}

TEST(RenderToCanvas, FileLocatedImagesDrawLikeMemoryOnes) {
  auto mem = MakeRGB(21, 17, [](int x, int y) { return TRGB{uint8_t(x * 11), uint8_t(y * 13), 7}; });
  TVNBitmap file;
  // Has to come before Allocate, which chooses where the pixels live. With a threshold of 0 even
  // this small image goes to a file, and the check below stops the test if it does not.
  file.SetMinFileSize(0);
  ASSERT_TRUE(file.Allocate(21, 17, vn24RGB));
  ASSERT_EQ(file.Location(), vnFile);
  // Copies the 63 pixel bytes of each row and leaves the padding alone, since its content is not
  // part of the image.
  for (int y = 0; y < 17; ++y) std::memcpy(file.ScanLine(y), mem->ScanLine(y), 21 * 3);
  for (TResampleFilter filter : {rfNone, rfFastLinear}) {
    // The first rectangle reduces the 21 x 17 image and the second enlarges it, so rows are both
    // skipped and repeated while reading from the file.
    for (const TRect& r : {TRect{1, 1, 11, 9}, TRect{0, 0, 30, 25}}) {
      Page a(30, 25), b(30, 25);
      RenderToCanvas(*mem, a.Canvas, r, filter, 1.0, clWhite, false);
      RenderToCanvas(file, b.Canvas, r, filter, 1.0, clWhite, false);
      EXPECT_EQ(a.Px, b.Px) << int(filter);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Trace log

std::vector<std::string> LogMessages(const std::string& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // Cutting at the first separator drops the date and time, which change from run to run. A line
    // without it is kept and marked, so a comparison fails with the line in view. A file that
    // cannot be opened gives an empty list.
    const size_t sep = line.find(" : ");
    out.push_back(sep == std::string::npos ? "<no separator> " + line : line.substr(sep + 3));
  }
  return out;
}

struct LogGuard {
  // The log is set through a free function and outlives a test, so it is switched off here even
  // when an ASSERT returns early. Declared after the TempDir, the guard closes the file before the
  // folder object goes. Switching off must not throw, as destructors are noexcept by default.
  ~LogGuard() { SetPrintLogFile(""); }
};

TEST(PrintTraceLog, FilteredCellWritesEveryStep) {
  test::TempDir dir;
  const std::string file = dir.file("trace.log");
  LogGuard guard;
  SetPrintLogFile(file);
  EXPECT_EQ(PrintLogFile(), file);
  auto img = SolidImage(vn24RGB, 20, 10);
  Page p(20, 20);
  TVarnixIO io;
  // 10 x 5 pixels of a 20 x 10 image: reduced, so the default filter is used.
  PrintImagePosEx(io, *img, p.Canvas, 10, 10, 0, 0, 1.0, 0.5, 1.0, false);
  // Both the wording and the order are fixed. A single strip holds all 5 target rows, so the block
  // from PrintPict to GlobalFree appears once.
  const std::vector<std::string> want = {
      "TVarnixIO.PrintImagePosEx: begin",
      "TVarnixIO.PrintImagePosEx: calling RenderToCanvas with subsampling filter",
      "TVNBitmap.RenderToCanvas: begin",
      "TVNBitmap.RenderToCanvas: stripHeight=5",
      "TVNBitmap.RenderToCanvas: allocating 10x5",
      "TVNBitmap.RenderToCanvas: _ResampleEx",
      "TVNBitmap.RenderToCanvas: PrintPict y=0",
      "PrintPict: calling _CopyBitmaptoDIBEx",
      "_CopyBitmaptoDIBEx: begin",
      "_CopyBitmaptoDIBEx: allocate 160 bytes",  // 32-byte rows x 5
      "_CopyBitmaptoDIBEx: vn24RGB",
      "PrintPict: calling _DIBDrawTo",
      "PrintPict: calling GlobalFree",
      "TVNBitmap.RenderToCanvas: end",
      "TVarnixIO.PrintImagePosEx: end",
  };
  // The log is still open at this point, so the lines must already have reached the file.
  EXPECT_EQ(LogMessages(file), want);
}

TEST(PrintTraceLog, DirectPathOfAConvertedFormat) {
  test::TempDir dir;
  const std::string file = dir.file("trace.log");
  LogGuard guard;
  SetPrintLogFile(file);
  // CMYK has no direct conversion to a DIB, so the copy goes through a 24-bit image first; that is
  // why its "begin" message is expected twice.
  TVNBitmap img(4, 3, vnCMYK, double(clWhite));
  Page p(8, 8);
  // The 36 bytes in the log are the 4 x 3 source and not the 8 x 6 target: on the direct path the
  // stretching is left to _DIBDrawTo.
  RenderToCanvas(img, p.Canvas, 0, 0, 8, 6, rfNone, 1.0, clWhite, false);
  const std::vector<std::string> want = {
      "TVNBitmap.RenderToCanvas: begin",
      "TVNBitmap.RenderToCanvas: filter=none, gamma=1, gamma=0",
      "_CopyBitmaptoDIBEx: begin",
      "_CopyBitmaptoDIBEx: not supported pixel format, converting to 24bit and recurse",
      "_CopyBitmaptoDIBEx: begin",
      "_CopyBitmaptoDIBEx: allocate 36 bytes",  // 12-byte rows x 3
      "_CopyBitmaptoDIBEx: vn24RGB",
      "TVNBitmap.RenderToCanvas: calling _DIBDrawTo",
      "TVNBitmap.RenderToCanvas: end",
  };
  EXPECT_EQ(LogMessages(file), want);
}

TEST(PrintTraceLog, StripsAndFilterChoice) {
  test::TempDir dir;
  const std::string file = dir.file("trace.log");
  LogGuard guard;
  SetPrintLogFile(file);
  auto img = SolidImage(vn24RGB, 20, 10);
  // Strips of 2 rows of a 7-row target: rows 0, 2, 4, 6 (the last strip 1 row).
  img->SetMinFileSize(4 * 2 * VNRowLen(10, 24));
  Page p(20, 20);
  RenderToCanvas(*img, p.Canvas, 0, 0, 10, 7, rfFastLinear, 1.0, clWhite, false);
  std::vector<std::string> strips;
  // Keeps only the messages that show the strip height, the start row of each strip and its buffer
  // size.
  for (const std::string& m : LogMessages(file))
    if (m.find("PrintPict y=") != std::string::npos || m.find("stripHeight") != std::string::npos ||
        m.find("allocate ") != std::string::npos)
      strips.push_back(m);
  const std::vector<std::string> want = {
      "TVNBitmap.RenderToCanvas: stripHeight=2",  "TVNBitmap.RenderToCanvas: PrintPict y=0",
      "_CopyBitmaptoDIBEx: allocate 64 bytes",    "TVNBitmap.RenderToCanvas: PrintPict y=2",
      "_CopyBitmaptoDIBEx: allocate 64 bytes",    "TVNBitmap.RenderToCanvas: PrintPict y=4",
      "_CopyBitmaptoDIBEx: allocate 64 bytes",    "TVNBitmap.RenderToCanvas: PrintPict y=6",
      "_CopyBitmaptoDIBEx: allocate 32 bytes",
  };
  EXPECT_EQ(strips, want);
  // The strips must join without a gap or an overlap past row 6, which the messages alone cannot
  // show.
  EXPECT_EQ(CheckSolid(p, {0, 0, 10, 7}, img->Pixels(0, 0)), "");

  // Only the horizontal ratio counts: reduced across and enlarged down is filtered, enlarged across
  // and reduced down is not; rfNone in the component always draws without a filter.
  const struct {
    // Inches at 10 dpi against an image 20 pixels wide: 1.0 is 10 pixels and counts as reduced,
    // 3.0 is 30 pixels and counts as enlarged.
    double W, H;
    TResampleFilter Setting;
    const char* Want;
  } choices[] = {
      {1.0, 2.0, rfFastLinear, "TVarnixIO.PrintImagePosEx: calling RenderToCanvas with subsampling filter"},
      {3.0, 0.5, rfFastLinear, "TVarnixIO.PrintImagePosEx: calling RenderToCanvas without subsampling filter"},
      {1.0, 0.5, rfNone, "TVarnixIO.PrintImagePosEx: calling RenderToCanvas without subsampling filter"},
  };
  for (const auto& c : choices) {
    SetPrintLogFile(file);  // starts the file afresh
    TVarnixIO io;
    io.SetPrintingFilterOnSubsampling(c.Setting);
    PrintImagePosEx(io, *img, p.Canvas, 10, 10, 0, 0, c.W, c.H, 1.0, false);
    const std::vector<std::string> m = LogMessages(file);
    // Has to stop the test, because m[1] would be out of range on a shorter log. Entry 0 is the
    // "begin" message and entry 1 names the choice.
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[1], c.Want) << c.W << " x " << c.H;
  }
}

TEST(PrintTraceLog, StripHeightBounds) {
  test::TempDir dir;
  const std::string file = dir.file("trace.log");
  LogGuard guard;
  const struct {
    TVNPixelFormat Format;
    // Limits the strip from above together with the 40 MiB cap and the target height; the smallest
    // bound wins, but never less than one row. In the last case 41943040 / 60000 = 699.05, so 699
    // rows.
    int64_t MinFileSize;
    int Dx, Dy;
    const char* Want;
  } cases[] = {
      {vn24RGB, int64_t(1) << 40, 30, 20, "TVNBitmap.RenderToCanvas: stripHeight=20"},  // the whole target
      {vn24RGB, 0, 30, 20, "TVNBitmap.RenderToCanvas: stripHeight=1"},                  // at least one row
      // 40 MiB of 60000-byte rows, counted in 24-bit rows whatever the format.
      {vn8g, int64_t(1) << 40, 20000, 1000, "TVNBitmap.RenderToCanvas: stripHeight=699"},
  };
  for (const auto& c : cases) {
    SetPrintLogFile(file);
    auto img = SolidImage(c.Format, 2, 2);
    img->SetMinFileSize(c.MinFileSize);
    // The page is much smaller than the targets, so the strip height is shown to follow the full
    // target and not the visible part. Strips that fall below the page must leave no trace on it.
    Page p(8, 8);
    RenderToCanvas(*img, p.Canvas, 0, 0, c.Dx, c.Dy, rfFastLinear, 1.0, clWhite, false);
    const std::vector<std::string> m = LogMessages(file);
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[1], c.Want);
    EXPECT_EQ(CheckSolid(p, {0, 0, 8, 8}, img->Pixels(0, 0)), "");
  }
}

TEST(PrintTraceLog, OffWritesNothingAndSwitchingClosesTheOldFile) {
  test::TempDir dir;
  const std::string first = dir.file("first.log"), second = dir.file("second.log");
  LogGuard guard;
  {
    std::ofstream(first) << "old content\n";
  }
  SetPrintLogFile(first);
  EXPECT_TRUE(LogMessages(first).empty());  // replaced by an empty file at once
  SetPrintLogFile(second);
  // An empty name turns tracing off and closes the second file. Both files exist by now and stay
  // empty, so any line written by the draw below would be noticed.
  SetPrintLogFile("");
  EXPECT_FALSE(PrintTraceEnabled());
  EXPECT_EQ(PrintLogFile(), "");
  auto img = SolidImage(vn24RGB, 4, 4);
  Page p(4, 4);
  RenderToCanvas(*img, p.Canvas, 0, 0, 4, 4, rfNone, 1.0, clWhite, false);
  EXPECT_TRUE(LogMessages(first).empty());
  EXPECT_TRUE(LogMessages(second).empty());
}

TEST(PrintTraceLog, UncreatableFileRaisesAndLeavesTheLogOff) {
  test::TempDir dir;
  LogGuard guard;
  // The parent folders do not exist, so the file cannot be created. The failure must leave neither
  // a remembered name nor tracing half switched on.
  EXPECT_THROW(SetPrintLogFile(dir.file("no/such/folder/trace.log")), EFOpenError);
  EXPECT_FALSE(PrintTraceEnabled());
  EXPECT_EQ(PrintLogFile(), "");
}

TEST(PrintTraceLog, LinesCarryDateAndTimeBeforeTheSeparator) {
  test::TempDir dir;
  const std::string file = dir.file("trace.log");
  LogGuard guard;
  SetPrintLogFile(file);
  PrintTrace("hello");
  // Read while the log is still open, so PrintTrace has to flush each line and not hold it until
  // the file is closed.
  std::ifstream in(file);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  const size_t sep = line.find(" : hello");
  ASSERT_NE(sep, std::string::npos);
  // " : hello" is 8 characters long, so nothing may follow the message on its line.
  EXPECT_EQ(sep + 8, line.size());
  // "<date> <time>": two non-empty parts.
  const std::string stamp = line.substr(0, sep);
  const size_t space = stamp.find(' ');
  ASSERT_NE(space, std::string::npos);
  EXPECT_GT(space, 0u);
  // At least one character must follow the space, so the time part cannot be empty; the exact
  // layout of date and time is left open.
  EXPECT_LT(space + 1, stamp.size());
}

}  // namespace
}  // namespace varnix
