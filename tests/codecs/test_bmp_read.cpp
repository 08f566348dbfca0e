// Bitmap reader: header kinds, depths, palette and mask rules, run-length data, refusals.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <string>

#include "image/VNSettings.h"
#include "io/VNVarnixIO.h"
#include "VNPixelHash.h"
#include "test_bmp_util.h"

namespace {

using namespace bmptest;

// Builds small bitmap files in memory, decodes them with the reader and compares pixels,
// parameters, mask and abort flag with values worked out by hand. The usual path is to fill a
// TBmpFile, turn it into bytes, patch single header bytes where needed, load them with LoadBytes
// and look at pixels once the abort flag is known to be clear. Tests that need the component, the
// resource flag or a progress callback call the reader themselves. File rows run bottom-up unless
// the height is negative, so file row 0 is compared with the last bitmap row. TRGB lists blue,
// green, red, which is why kRed ends in 255.
constexpr TRGB kRed{0, 0, 255}, kBlue{255, 0, 0}, kWhite{255, 255, 255}, kBlack{0, 0, 0}, kGreen{0, 255, 0};

// An 8 x 2 one-bit file; row 0 in the file (the bottom row) is 10100000, row 1 is 01010000.
TBmpFile OneBit(std::vector<TRGB> Palette) {
  // ClrUsed stays 0 here, which stands for the full palette of the depth; a caller with a
  // one-entry palette has to set it, or the reader would take pixel bytes for entry 1.
  TBmpFile f;
  f.Width = 8;
  f.Height = 2;
  f.BitCount = 1;
  f.Palette = std::move(Palette);
  f.Pixels = {0xA0, 0, 0, 0, 0x50, 0, 0, 0};
  return f;
}

// A black and white palette in either order stays one bit deep, with the bits flipped when white
// comes first. Another palette forces 24-bit output unless the native format is asked for, and
// then the palette is left out of the pixels.
TEST(BmpRead, OneBitPaletteDecidesFormatAndBits) {
  struct Case {
    const char* name;
    std::vector<TRGB> palette;
    bool native;
    TVNPixelFormat format;
    // Expected colour of the top-left pixel (file row 1, bit 0 = 0) and its right neighbour (bit 1).
    TRGB left, right;
  } cases[] = {
      {"black-white", {kBlack, kWhite}, false, vn1g, kBlack, kWhite},
      {"white-black is inverted", {kWhite, kBlack}, false, vn1g, kWhite, kBlack},
      {"colours become 24-bit", {kRed, kBlue}, false, vn24RGB, kRed, kBlue},
      {"native keeps raw bits", {kRed, kBlue}, true, vn1g, kBlack, kWhite},
      // A palette of one entry (bmpsuite's pal1p1): entry 0 for clear bits, the missing entry 1
      // is black.
      {"one entry", {kRed}, false, vn24RGB, kRed, kBlack},
      {"one white entry", {kWhite}, false, vn24RGB, kWhite, kBlack},
      {"one entry, native", {kRed}, true, vn1g, kBlack, kWhite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBmpFile f = OneBit(c.palette);
    f.ClrUsed = uint32_t(c.palette.size());
    TLoadResult r = LoadBytes(f.Bytes(), c.native);
    ASSERT_FALSE(r.Aborted);
    TVNBitmap& b = *r.Bitmap;
    ASSERT_EQ(b.PixelFormat(), c.format);
    // Brings both output formats to one colour, so a single pair of expectations serves each case:
    // a set bit in vn1g counts as white.
    auto colour = [&](int x, int y) {
      if (b.PixelFormat() == vn24RGB) return Px(b, x, y);
      return Bit(b, x, y) ? kWhite : kBlack;
    };
    EXPECT_EQ(colour(0, 0), c.left);
    EXPECT_EQ(colour(1, 0), c.right);
    // Bottom row (file row 0) is the mirror pattern.
    EXPECT_EQ(colour(0, 1), c.right);
    EXPECT_EQ(colour(1, 1), c.left);
    // The parameters describe the file, not the decoded bitmap, so they stay at one bit and one
    // sample even when the pixels became 24-bit.
    EXPECT_EQ(r.Params->BitsPerSample(), 1);
    EXPECT_EQ(r.Params->SamplesPerPixel(), 1);
    ASSERT_EQ(r.Params->ColorMapCount(), int(c.palette.size()));
    // The last entry is compared because its index depends on the count: with one entry it is
    // entry 0, with two it is entry 1.
    EXPECT_EQ(r.Params->ColorMap()[c.palette.size() - 1], c.palette.back());
  }
}

TEST(BmpRead, PaletteDepthsThroughPaletteOrAsIndexes) {
  // 4-bit: 3 x 1, indexes 1, 2, 3; 8-bit: the same as bytes.
  const std::vector<TRGB> pal = {kBlack, kRed, kGreen, kBlue};
  for (int bits : {4, 8}) {
    for (bool native : {false, true}) {
      SCOPED_TRACE(std::to_string(bits) + (native ? " native" : ""));
      TBmpFile f;
      f.Width = 3;
      f.BitCount = uint16_t(bits);
      f.Palette = pal;
      f.ClrUsed = 4;
      // The high nibble is the left pixel: 0x12, 0x30 gives 1, 2, 3 and an unused nibble. Both
      // forms fill up to four bytes, the row alignment of the format.
      f.Pixels = bits == 4 ? std::vector<uint8_t>{0x12, 0x30, 0, 0} : std::vector<uint8_t>{1, 2, 3, 0};
      TLoadResult r = LoadBytes(f.Bytes(), native);
      ASSERT_FALSE(r.Aborted);
      TVNBitmap& b = *r.Bitmap;
      if (native) {
        ASSERT_EQ(b.PixelFormat(), vn8p);
        // The native bitmap gets a palette as large as the depth allows, 16 or 256, although the
        // file has four entries; the colour map in the parameters keeps the file's count of 4.
        EXPECT_EQ(b.PaletteUsed(), bits == 4 ? 16 : 256);
        EXPECT_EQ(b.ScanLine(0)[0], 1);
        EXPECT_EQ(b.ScanLine(0)[2], 3);
        EXPECT_EQ(b.GetPalette(2), kGreen);
      } else {
        ASSERT_EQ(b.PixelFormat(), vn24RGB);
        EXPECT_EQ(Px(b, 0, 0), kRed);
        EXPECT_EQ(Px(b, 1, 0), kGreen);
        EXPECT_EQ(Px(b, 2, 0), kBlue);
      }
      EXPECT_EQ(r.Params->ColorMapCount(), 4);
    }
  }
}

TEST(BmpRead, PaletteIndexBeyondColoursUsedReadsBlack) {
  TBmpFile f;
  f.Width = 2;
  f.BitCount = 8;
  f.ClrUsed = 1;
  f.Palette = {kRed};
  // Index 200 lies far past the single palette entry. The load must still succeed and give black,
  // not read beyond the entries in the file.
  f.Pixels = {0, 200, 0, 0};
  TLoadResult r = LoadBytes(f.Bytes());
  ASSERT_FALSE(r.Aborted);
  EXPECT_EQ(Px(*r.Bitmap, 0, 0), kRed);
  EXPECT_EQ(Px(*r.Bitmap, 1, 0), kBlack);
}

// A channel is moved so that its top bit lands on bit 7, without filling the low bits. Five bits
// of 31 become 31 << 3 = 248, not 255, and six bits of 63 become 63 << 2 = 252. With the narrow
// masks, 0x3F splits into blue 1 << 7 = 128, green 7 << 5 = 224 and red 3 << 6 = 192. The gray
// mask takes the high byte of the word, so 0xAB12 reads as 0xAB.
TEST(BmpRead, SixteenBitMasks) {
  // One row of four pixels; the expected colours follow the shift rule of each mask set.
  struct Case {
    const char* name;
    uint32_t compression;
    std::vector<uint32_t> masks;
    uint16_t pixel;
    TRGB expected;
  } cases[] = {
      {"5-5-5 default", 0, {}, 0x7FFF, {248, 248, 248}},
      {"5-5-5 red only", 0, {}, 0x7C00, {0, 0, 248}},
      {"5-6-5 green top", 3, {0xF800, 0x07E0, 0x001F}, 0x07E0, {0, 252, 0}},
      {"5-6-5 green step", 3, {0xF800, 0x07E0, 0x001F}, 0x0020, {0, 4, 0}},
      {"5-6-5 blue step", 3, {0xF800, 0x07E0, 0x001F}, 0x0001, {8, 0, 0}},
      // Widths 2, 3, 1 sum below 8: the shifts turn to the left instead of going negative.
      {"narrow masks", 3, {0x30, 0x0E, 0x01}, 0x3F, {128, 224, 192}},
      {"gray mask", 3, {0xFFFFFFFF, 0, 0}, 0xAB12, {0xAB, 0xAB, 0xAB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBmpFile f;
    f.Width = 2;
    f.BitCount = 16;
    f.Compression = c.compression;
    f.Masks = c.masks;
    // The tested value is stored low byte first; the second pixel is zero and must come out black,
    // which shows that the first does not spill over. Two 16-bit pixels fill a row without
    // padding.
    f.Pixels = {uint8_t(c.pixel), uint8_t(c.pixel >> 8), 0, 0};
    TLoadResult r = LoadBytes(f.Bytes());
    ASSERT_FALSE(r.Aborted);
    ASSERT_EQ(r.Bitmap->PixelFormat(), vn24RGB);
    EXPECT_EQ(Px(*r.Bitmap, 0, 0), c.expected);
    EXPECT_EQ(Px(*r.Bitmap, 1, 0), kBlack);
    // Five bits per sample are reported for each mask set, even for 5-6-5 and the gray mask.
    EXPECT_EQ(r.Params->BitsPerSample(), 5);
    EXPECT_EQ(r.Params->SamplesPerPixel(), 3);
  }
}

TEST(BmpRead, SixteenBitGrayIsKeptWithNativeFormat) {
  TBmpFile f;
  f.BitCount = 16;
  f.Compression = 3;
  f.Masks = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  // Low byte first, so 0x34, 0x12 is 0x1234. All 16 bits must survive, where the normal load keeps
  // the high byte.
  f.Pixels = {0x34, 0x12, 0, 0};
  TLoadResult r = LoadBytes(f.Bytes(), true);
  ASSERT_FALSE(r.Aborted);
  ASSERT_EQ(r.Bitmap->PixelFormat(), vn16g);
  EXPECT_EQ(r.Bitmap->Pixels_vn16g(0, 0), 0x1234);
}

// A 2 x 2 32-bit file with the given fourth bytes (top-down when TopDown).
TBmpFile ThirtyTwo(std::vector<uint8_t> Alphas, bool TopDown = false) {
  TBmpFile f;
  f.Width = 2;
  f.Height = TopDown ? -2 : 2;
  f.BitCount = 32;
  // Blue is ten times the file index (0, 10, 20, 30), so a pixel that lands in the wrong place can
  // be told by its colour as well as by its alpha. Alphas must hold four values.
  for (int i = 0; i < 4; ++i) f.Pixels.insert(f.Pixels.end(), {uint8_t(10 * i), 20, 30, Alphas[size_t(i)]});
  return f;
}

// In a normal load the fourth bytes become a separate mask, and just when they carry information:
// four equal values of 0 or of 255 give no mask. An all-zero column would otherwise make the whole
// image invisible.
TEST(BmpRead, ThirtyTwoBitAlphaRules) {
  struct Case {
    const char* name;
    std::vector<uint8_t> alphas;
    bool ignoreAlpha;
    bool expectMask;
  } cases[] = {
      {"varying alpha gives a mask", {0, 64, 128, 255}, false, true},
      {"all zero is no alpha", {0, 0, 0, 0}, false, false},
      {"all opaque is no alpha", {255, 255, 255, 255}, false, false},
      {"ignored alpha", {0, 64, 128, 255}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLoadResult r = LoadBytes(ThirtyTwo(c.alphas).Bytes(), false, false, false, c.ignoreAlpha);
    ASSERT_FALSE(r.Aborted);
    ASSERT_EQ(r.Bitmap->PixelFormat(), vn24RGB);
    EXPECT_EQ(Px(*r.Bitmap, 1, 1), (TRGB{10, 20, 30}));  // first file pixel is bottom-left
    EXPECT_EQ(r.Mask != nullptr, c.expectMask);
    if (r.Mask) {
      EXPECT_EQ(r.Mask->GetPixel(0, 1), 0);  // file pixel 0: bottom-left
      EXPECT_EQ(r.Mask->GetPixel(1, 1), 64);
      EXPECT_EQ(r.Mask->GetPixel(0, 0), 128);
      EXPECT_EQ(r.Mask->GetPixel(1, 0), 255);
    }
  }
}

// With a negative height, file order is bitmap order, so alphas 1 to 4 are expected left to right
// from the top. If the mask were still placed bottom-up, the rows of alpha would be swapped
// against their colours; the blue value 30 at (1, 1) ties the two together.
TEST(BmpRead, TopDownAlphaLandsUnderItsPixelThroughTheComponent) {
  const std::vector<uint8_t> data = ThirtyTwo({1, 2, 3, 4}, true).Bytes();
  TVarnixIO io;
  TReadOnlyMemoryStream s(data.data(), int64_t(data.size()));
  ASSERT_TRUE(io.LoadFromStreamBMP(s));
  TVNBitmap& b = *io.VNBitmap();
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_TRUE(io.Params().BMP_HandleTransparency());
  EXPECT_EQ(b.Alpha(0, 0), 1);
  EXPECT_EQ(b.Alpha(1, 0), 2);
  EXPECT_EQ(b.Alpha(0, 1), 3);
  EXPECT_EQ(b.Alpha(1, 1), 4);
  EXPECT_EQ(Px(b, 1, 1).b, 30);
}

TEST(BmpRead, ThirtyTwoBitNativeAndFieldMasks) {
  // Native: vn32RGB with the fourth byte as alpha.
  TLoadResult n = LoadBytes(ThirtyTwo({0, 64, 128, 255}).Bytes(), true);
  ASSERT_FALSE(n.Aborted);
  ASSERT_EQ(n.Bitmap->PixelFormat(), vn32RGB);
  EXPECT_EQ(n.Bitmap->AlphaLocation(), iaRGBA);
  EXPECT_EQ(n.Bitmap->Pixels_vn32RGB(1, 0).a, 255);
  EXPECT_EQ(n.Mask, nullptr);
  // Pixel (0, 1) is file pixel 0, whose stored fourth byte is 0, so the 255 can come just from the
  // ignore setting.
  TLoadResult ni = LoadBytes(ThirtyTwo({0, 64, 128, 255}).Bytes(), true, false, false, true);
  EXPECT_EQ(ni.Bitmap->Pixels_vn32RGB(0, 1).a, 255);  // ignored alpha is opaque

  // Field masks after a 40-byte header: no alpha, and never vn32RGB.
  TBmpFile f = ThirtyTwo({0, 64, 128, 255});
  f.Compression = 3;
  f.Masks = {0x00FF0000, 0x0000FF00, 0x000000FF};
  TLoadResult m = LoadBytes(f.Bytes(), true);
  ASSERT_FALSE(m.Aborted);
  EXPECT_EQ(m.Bitmap->PixelFormat(), vn24RGB);
  EXPECT_EQ(m.Mask, nullptr);

  // A 52-byte header holds the three field masks itself.
  TBmpFile h52;
  h52.HeaderSize = 52;
  h52.BitCount = 32;
  h52.Compression = 3;
  h52.Masks = {0xFF000000, 0x0000FF00, 0x000000FF};
  // Read low byte first the pixel is 0x44332211. The masks pick red 0x44, green 0x22 and blue
  // 0x11; no mask covers 0x33, so it must not show up as a colour or as alpha.
  h52.Pixels = {0x11, 0x22, 0x33, 0x44};
  TLoadResult r52 = LoadBytes(h52.Bytes());
  ASSERT_FALSE(r52.Aborted);
  EXPECT_EQ(r52.Params->BMP_Version(), ioBMP_BM);
  EXPECT_EQ(Px(*r52.Bitmap, 0, 0), (TRGB{0x11, 0x22, 0x44}));

  // Masks wider or narrower than 8 bits are scaled by shifting: 10 bits lose two, 2 bits gain six.
  TBmpFile w;
  w.HeaderSize = 56;
  w.BitCount = 32;
  w.Compression = 3;
  // The fourth mask marks alpha, which is what lets this file load as vn32RGB where the three-mask
  // file above gives vn24RGB. Results: red 1023 >> 2 = 255, green 512 >> 2 = 128, blue 4 >> 2 = 1,
  // alpha 2 << 6 = 0x80.
  w.Masks = {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000};
  w.Pixels.resize(4);
  Put32(w.Pixels, 0, (1023u << 20) | (512u << 10) | 4u | (2u << 30));
  TLoadResult s = LoadBytes(w.Bytes(), true);
  ASSERT_FALSE(s.Aborted);
  ASSERT_EQ(s.Bitmap->PixelFormat(), vn32RGB);
  const TRGBA p = s.Bitmap->Pixels_vn32RGB(0, 0);
  EXPECT_EQ(p.r, 255);
  EXPECT_EQ(p.g, 128);
  EXPECT_EQ(p.b, 1);
  EXPECT_EQ(p.a, 0x80);
}

// The header size alone selects the version; 52 and 16 have no version of their own and report
// ioBMP_BM. A 16-byte header ends right after the bit count, so compression, resolution and colour
// count are not in the file and the reader has to do without them.
TEST(BmpRead, HeaderKindsSetVersionAndFields) {
  struct Case {
    uint32_t size;
    TIOBMPVersion version;
  } cases[] = {{12, ioBMP_BMOS2V1}, {40, ioBMP_BM3}, {56, ioBMP_V3}, {64, ioBMP_BMOS2V2},
               {108, ioBMP_V4},     {124, ioBMP_V5}, {52, ioBMP_BM},  {16, ioBMP_BM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TBmpFile f;
    f.HeaderSize = c.size;
    f.Width = 3;
    f.Height = 2;
    f.BitCount = 8;
    f.Palette = {kBlack, kRed};
    if (c.size >= 40) f.ClrUsed = 2;
    else f.Palette.resize(256, kBlack);  // no colour count: the whole 8-bit palette
    // Two rows of three indexes, each padded to four bytes. Index 1 sits at x 1 in the first row
    // and at x 0 in the second, so a flipped or shifted image fails.
    f.Pixels = {0, 1, 0, 0, 1, 0, 1, 0};
    TLoadResult r = LoadBytes(f.Bytes());
    ASSERT_FALSE(r.Aborted);
    EXPECT_EQ(r.Params->BMP_Version(), c.version);
    EXPECT_EQ(r.Params->Width(), 3);
    EXPECT_EQ(r.Params->Height(), 2);
    EXPECT_EQ(r.Params->ImageCount(), 1);
    EXPECT_EQ(Px(*r.Bitmap, 1, 1), kRed);  // file row 0 is the bottom row
    EXPECT_EQ(Px(*r.Bitmap, 0, 0), kRed);
    if (c.size == 12) {
      // The 12-byte header has no resolution field, so the global default is expected.
      EXPECT_EQ(r.Params->DpiX(), VNGlobalSettings().DefaultDpiX());
    } else if (c.size >= 40) {
      EXPECT_EQ(r.Params->DpiX(), 72);  // 2835 pixels per metre
    }
  }
}

TEST(BmpRead, ParamsOnlyAndHeaderlessForms) {
  TBmpFile f = OneBit({kBlack, kWhite});
  // 11811 x 0.0254 is 299.9994, so the reader has to round: cutting off the fraction would give
  // 299.
  f.XPelsPerMeter = 11811;  // 300 dpi
  const std::vector<uint8_t> data = f.Bytes();

  TLoadResult p = LoadBytes(data, false, true);
  EXPECT_FALSE(p.Aborted);
  EXPECT_TRUE(p.Bitmap->IsEmpty());
  EXPECT_EQ(p.Params->Width(), 8);
  EXPECT_EQ(p.Params->Height(), 2);
  EXPECT_EQ(p.Params->DpiX(), 300);
  EXPECT_EQ(p.Params->BMP_Version(), ioBMP_BM3);
  EXPECT_EQ(p.Params->ColorMapCount(), 2);

  // The same image without the file header, by argument and as a resource.
  const std::vector<uint8_t> dib(data.begin() + 14, data.end());
  TLoadResult d = LoadBytes(dib, false, false, true);
  ASSERT_FALSE(d.Aborted);
  EXPECT_TRUE(Bit(*d.Bitmap, 1, 0));

  TLoadResult res;
  // The resource flag must have the same effect as the NoFileHeader argument, which is false in
  // the call below. LoadBytes makes its own parameters, so the flag needs a direct call.
  res.Params->SetIsResource(true);
  TReadOnlyMemoryStream s(dib.data(), int64_t(dib.size()));
  std::atomic<bool> abort{false};
  TProgressRec pr = NullProgressRec(abort);
  LoadBmpImage(s, *res.Bitmap, *res.Params, pr, false, false, false, 0, res.Mask);
  EXPECT_FALSE(abort.load());
  EXPECT_EQ(res.Bitmap->Width(), 8);
}

// Pixels no code writes (deltas, early ends of line or bitmap) are palette index 0 in both loads,
// and pixels right of the last column are dropped: odd-width rows padded by their writer once
// overwrote the last column, and skipped pixels came out black in a normal load.
TEST(BmpRead, RunLengthData) {
  struct Case {
    const char* name;
    int bits;
    int width, height;
    std::vector<uint8_t> data;
    // Expected palette indexes by bitmap row (top first).
    std::vector<std::vector<int>> rows;
  } cases[] = {
      {"RLE8 runs and end of line", 8, 4, 2, {3, 1, 1, 2, 0, 0, 2, 3, 0, 1}, {{3, 3, 0, 0}, {1, 1, 1, 2}}},
      {"RLE8 delta skips pixels", 8, 4, 3, {1, 1, 0, 2, 2, 1, 1, 2, 0, 1}, {{0, 0, 0, 0}, {0, 0, 0, 2}, {1, 0, 0, 0}}},
      {"RLE8 literal padded", 8, 4, 1, {0, 3, 1, 2, 3, 0, 1, 1, 0, 1}, {{1, 2, 3, 1}}},
      {"RLE8 run past the last column is cut there", 8, 2, 1, {4, 1, 1, 2, 0, 1}, {{1, 1}}},
      {"RLE8 odd width padded to an even count", 8, 3, 2, {0, 4, 1, 2, 3, 2, 0, 0, 4, 3, 0, 1},
       {{3, 3, 3}, {1, 2, 3}}},
      {"RLE4 alternating nibbles", 4, 4, 1, {3, 0x12, 0, 1}, {{1, 2, 1, 0}}},
      {"RLE4 literal", 4, 4, 1, {0, 3, 0x31, 0x20, 0, 1}, {{3, 1, 2, 0}}},
      {"RLE4 odd width padded to whole bytes", 4, 3, 2, {4, 0x23, 0, 0, 0, 4, 0x12, 0x31, 0, 1},
       {{1, 2, 3}, {2, 3, 2}}},
      {"data ends without end code", 8, 3, 2, {2, 1}, {{0, 0, 0}, {1, 1, 0}}},
      {"delta past the last row ends the image", 8, 2, 2, {1, 2, 0, 2, 0, 5, 1, 3}, {{0, 0}, {2, 0}}},
  };
  // Entry 0 is white on purpose: a skipped pixel must take the palette's first colour, and a black
  // entry 0 could not be told from a buffer that was merely cleared.
  const std::vector<TRGB> pal = {kWhite, kRed, kGreen, kBlue};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBmpFile f;
    f.Width = c.width;
    f.Height = c.height;
    f.BitCount = uint16_t(c.bits);
    f.Compression = c.bits == 8 ? 1 : 2;
    f.Palette = pal;
    f.ClrUsed = 4;
    f.Pixels = c.data;
    for (const bool native : {false, true}) {
      SCOPED_TRACE(native ? "native" : "normal");
      TLoadResult r = LoadBytes(f.Bytes(), native);
      ASSERT_FALSE(r.Aborted);
      EXPECT_EQ(r.Params->BMP_Compression(), ioBMP_RLE);
      ASSERT_EQ(r.Bitmap->PixelFormat(), native ? vn8p : vn24RGB);
      for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) {
          const int want = c.rows[size_t(y)][size_t(x)];
          if (native) EXPECT_EQ(r.Bitmap->ScanLine(y)[x], want) << "x " << x << " y " << y;
          else EXPECT_EQ(Px(*r.Bitmap, x, y), pal[size_t(want)]) << "x " << x << " y " << y;
        }
    }
  }
}

// ImageMagick writes 336 pixels for each 333-pixel row of this RLE8 file; the extra ones once
// overwrote the last column. The hash is the decode of ImageMagick, GraphicsMagick and Pillow.
TEST(BmpRead, OddWidthRunLengthRowsOfImageMagick) {
  std::ifstream f(std::string(VARNIX_SOURCE_DIR) + "/tests/data/rle8-odd-width-333x21.bmp", std::ios::binary);
  const std::vector<uint8_t> data{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  // A file that cannot be opened gives an empty vector, not an error, so this check names the real
  // cause before the reader is blamed.
  ASSERT_FALSE(data.empty());
  TLoadResult r = LoadBytes(data);
  ASSERT_FALSE(r.Aborted);
  ASSERT_EQ(r.Bitmap->Width(), 333);
  EXPECT_EQ(varnix::test::RGBAHash(*r.Bitmap), "74dfe207cdfbdb8d900c86fbbc3f31995d1bf63324adcc30f3195d7a63e39ac8");
}

TEST(BmpRead, RunLengthStopsAtTheFileSize) {
  // The file header's size ends the data before the second line.
  TBmpFile f;
  f.Width = 2;
  f.Height = 2;
  f.BitCount = 8;
  f.Compression = 1;
  f.Palette = {kBlack, kRed};
  f.ClrUsed = 2;
  f.Pixels = {2, 1, 0, 0, 2, 1, 0, 1};
  // 14 + 40 bytes of headers, 8 for two palette entries and 4 of pixel data: the first run and its
  // end of line. The run for the top row lies behind this size and must be ignored, although the
  // stream still holds it.
  f.FileSizeField = 14 + 40 + 8 + 4;
  TLoadResult r = LoadBytes(f.Bytes());
  ASSERT_FALSE(r.Aborted);
  EXPECT_EQ(Px(*r.Bitmap, 0, 1), kRed);
  EXPECT_EQ(Px(*r.Bitmap, 0, 0), kBlack);

  // Without a file size the header's image size gives the length; a huge one is bounded by the
  // data actually there.
  f.FileSizeField = 0;
  std::vector<uint8_t> b = f.Bytes();
  // A FileSizeField of 0 makes Bytes() write the real size, so the field has to be cleared by hand
  // at offset 2. Offset 34 is the image size.
  Put32(b, 2, 0);
  Put32(b, 34, 0xFFFFFFF0u);
  TLoadResult h = LoadBytes(b);
  ASSERT_FALSE(h.Aborted);
  EXPECT_EQ(Px(*h.Bitmap, 1, 0), kRed);
}

// Every entry must end in the abort flag with no mask. Each starts from a valid 4 x 2 24-bit file,
// two rows of 12 bytes, and changes what its name tells, so the refusal can be traced to that
// change.
TEST(BmpRead, RefusedWithAbortFlag) {
  auto base = [] {
    TBmpFile f;
    f.Width = 4;
    f.Height = 2;
    f.BitCount = 24;
    f.Pixels.assign(24, 7);
    return f;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  {
    auto b = base().Bytes();
    b[1] = 'A';
    cases.push_back({"not BM", b});
  }
  {
    auto b = base().Bytes();
    Put32(b, 14, 100000);
    cases.push_back({"header larger than the stream", b});
  }
  {
    auto b = base().Bytes();
    Put32(b, 14, 8);
    cases.push_back({"header too small", b});
  }
  {
    auto f = base();
    f.BitCount = 33;
    cases.push_back({"bit count 33", f.Bytes()});
  }
  {
    auto f = base();
    // This value has no positive counterpart in 32 bits, so it must be refused before the sign is
    // turned for a top-down image.
    f.Height = INT_MIN;
    cases.push_back({"most negative height", f.Bytes()});
  }
  {
    auto f = base();
    f.Width = -4;
    cases.push_back({"negative width", f.Bytes()});
  }
  {
    auto f = base();
    f.Pixels.resize(20);
    cases.push_back({"rows cut short", f.Bytes()});
  }
  {
    auto b = base().Bytes();
    Put32(b, 10, 1 << 30);
    cases.push_back({"data offset beyond the stream", b});
  }
  {
    auto f = base();
    // The claim is about 18 TB of rows against 24 bytes of pixels; it has to fail on the sizes,
    // before memory is asked for.
    f.Width = 3000000;
    f.Height = 2000000;
    cases.push_back({"huge uncompressed claim", f.Bytes()});
  }
  {
    auto f = base();
    f.Width = 30000;
    f.Height = 30000;
    f.BitCount = 8;
    f.Compression = 1;
    f.Palette = {kBlack, kRed};
    f.ClrUsed = 2;
    // Four bytes claim 900 million pixels. Data that ends early is accepted for small images, as
    // RunLengthData shows, so the refusal here rests on the size of the claim.
    f.Pixels = {255, 1, 0, 1};
    cases.push_back({"run-length claim beyond its data", f.Bytes()});
  }
  for (uint32_t comp : {4u, 5u, 6u}) {
    auto f = base();
    f.Compression = comp;
    cases.push_back({"embedded or unknown compression", f.Bytes()});
  }
  {
    auto f = base();
    f.BitCount = 2;
    f.Palette = {kBlack, kRed, kGreen, kBlue};
    // Four 2-bit pixels take one byte, padded to four, so the rows are complete and the depth is
    // what gets refused.
    f.Pixels.assign(8, 0);
    cases.push_back({"2-bit", f.Bytes()});
  }
  {
    auto f = base();
    f.BitCount = 4;
    f.Compression = 1;
    f.Palette.assign(16, kRed);
    cases.push_back({"RLE8 at 4 bits", f.Bytes()});
  }
  {
    auto f = base();
    f.Compression = 3;
    f.Masks = {0xFF, 0xFF00, 0xFF0000};
    cases.push_back({"bit fields at 24 bits", f.Bytes()});
  }
  {
    auto f = base();
    f.HeaderSize = 64;
    f.BitCount = 1;
    // Compression 3 means bit fields after other headers but Huffman coding in the 64-byte one, so
    // the header kind must be looked at along with the number.
    f.Compression = 3;
    f.Palette = {kBlack, kWhite};
    cases.push_back({"OS/2 Huffman", f.Bytes()});
  }
  {
    auto f = base();
    f.BitCount = 8;
    auto b = f.Bytes();
    // With no colour count, 8 bits call for 256 entries of 4 bytes, 1024 in total; 100 bytes hold
    // 25 of them.
    b.resize(14 + 40 + 100);  // inside the 256-entry palette
    Put32(b, 10, 0);
    cases.push_back({"palette cut short", b});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLoadResult r = LoadBytes(c.bytes);
    EXPECT_TRUE(r.Aborted);
    EXPECT_EQ(r.Mask, nullptr);
  }
}

// A width of zero gives an empty bitmap with the abort flag clear; callers therefore cannot take a
// clear flag as proof that there are pixels.
TEST(BmpRead, ZeroSizeIsNotAnError) {
  TBmpFile f;
  f.Width = 0;
  TLoadResult r = LoadBytes(f.Bytes());
  EXPECT_FALSE(r.Aborted);
  EXPECT_TRUE(r.Bitmap->IsEmpty());
  EXPECT_EQ(r.Params->Width(), 0);
}

TEST(BmpRead, ProgressAbortStopsAfterTheRow) {
  TBmpFile f;
  f.Width = 1;
  f.Height = 10;
  f.BitCount = 24;
  // One 24-bit pixel is padded from 3 to 4 bytes, so ten rows take 40 and each row is ten percent
  // of the progress.
  f.Pixels.assign(40, 200);
  const std::vector<uint8_t> data = f.Bytes();
  TReadOnlyMemoryStream s(data.data(), int64_t(data.size()));
  TVNBitmap bmp;
  TIOParams params;
  std::unique_ptr<TVNMask> mask;
  std::atomic<bool> abort{false};
  TProgressRec p = NullProgressRec(abort);
  std::vector<int> seen;
  p.OnProgress = [&](TObject*, int per) {
    seen.push_back(per);
    if (per >= 30) abort = true;
  };
  LoadBmpImage(s, bmp, params, p, false, false, false, 0, mask);
  EXPECT_TRUE(abort.load());
  // The list ends at 30, so the flag is looked at before a fourth row is decoded. Rows done so far
  // stay in the bitmap, and the others keep their zero fill.
  EXPECT_EQ(seen, (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(Px(bmp, 0, 9).b, 200);  // the first file row is the bottom row
  EXPECT_EQ(Px(bmp, 0, 0).b, 0);    // never reached
}

}  // namespace
