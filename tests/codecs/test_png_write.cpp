// PNG writer: every colour-type branch through a memory round trip, palette transparency,
// filters, resolution, background, texts, depth corrections, errors and abort.
#include <gtest/gtest.h>

#include <functional>

#include "VNPixelHash.h"
#include "image/VNConvert.h"
#include "image/VNSettings.h"
#include "io/VNVarnixIO.h"
#include "test_png_support.h"

namespace varnix::test {
namespace {

// The zeros are what IHDR answers for a missing or odd-sized chunk. Depth 0 does not exist in PNG,
// so a comparison of the depth shows that case.
struct Header {
  int Depth = 0, ColorType = 0, Interlace = 0;
};

Header IHDR(const std::vector<uint8_t>& Png) {
  const auto chunks = Chunks(Png);
  const PngChunk* c = FindChunk(chunks, "IHDR");
  if (!c || c->Data.size() != 13) return {};
  // Width and height fill bytes 0 to 7; bytes 10 and 11, compression and filter method, are passed
  // over.
  return {c->Data[8], c->Data[9], c->Data[12]};
}

// Answers 0 for a missing chunk as well as for an empty one. The size is copied out because the
// chunk list ends with the call.
size_t ChunkSize(const std::vector<uint8_t>& Png, const std::string& Type) {
  const auto chunks = Chunks(Png);
  const PngChunk* c = FindChunk(chunks, Type);
  return c ? c->Data.size() : 0;
}

constexpr TRGB kBackground = {30, 30, 30};  // gray, so that gray sources keep their hash too

// A colour picture of few colours (exact palettes), optionally gray.
std::unique_ptr<TVNBitmap> Picture(int W, int H, bool Gray) {
  auto bmp = std::make_unique<TVNBitmap>(W, H, vn24RGB);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      // v runs from 40 to 239, so no pixel can equal kBackground and be mistaken for a transparent
      // one. Pixel (2, 1) gives 74 + 11 + 40 = 125 and in colour becomes (125, 130, 32).
      const uint8_t v = uint8_t((x * 37 + y * 11) % 200 + 40);
      bmp->SetPixels_vn24RGB(x, y, Gray ? CreateRGB(v, v, v) : CreateRGB(v, uint8_t(255 - v), uint8_t((x * 16) & 0xF0)));
    }
  return bmp;
}

// Alpha 0 on a checker of cells, 255 elsewhere; transparent pixels take Colour so that a palette
// round trip (which gives them the background entry) keeps the hash.
void AddCheckerAlpha(TVNBitmap& Bmp, const std::function<void(int, int)>& PaintTransparent) {
  for (int y = 0; y < Bmp.Height(); ++y)
    for (int x = 0; x < Bmp.Width(); ++x) {
      // Cells are 3 pixels wide and 2 high, and every third one along a row of cells is clear:
      // columns 0 to 2 of row 0 are transparent, 3 to 8 opaque, 9 to 11 transparent again.
      const bool clear = ((x / 3) + (y / 2)) % 3 == 0;
      Bmp.SetAlpha(x, y, clear ? 0 : 255);
      if (clear) PaintTransparent(x, y);
    }
}

// Samples, Bits and Interlaced are handed to the writer; ColorType, Depth and TRNS are what the
// file must then show. Make is a function, so each bitmap is built only when its turn comes.
struct Branch {
  const char* Name;
  std::function<std::unique_ptr<TVNBitmap>()> Make;
  int Samples, Bits;
  bool Interlaced;
  int ColorType, Depth;
  bool TRNS;
};

TEST(PngWrite, EveryBranchRoundTripsThroughMemory) {
  const int W = 16, H = 13;  // fewer pixels than palette entries: the palettes are exact
  const Branch branches[] = {
      {"RGB", [&] { return Picture(W, H, false); }, 3, 8, false, 2, 8, false},
      {"RGBA",
       [&] {
         // The alphas end at 15 * 11 + 12 = 177, so none is fully opaque and the writer has to
         // keep a real alpha channel.
         auto b = Picture(W, H, false);
         for (int y = 0; y < H; ++y)
           for (int x = 0; x < W; ++x) b->SetAlpha(x, y, uint8_t(x * 11 + y));
         return b;
       },
       3, 8, false, 6, 8, false},
      {"palette", [&] { return Picture(W, H, false); }, 1, 8, false, 3, 8, false},
      {"gray through the palette rule", [&] { return Picture(W, H, true); }, 1, 8, false, 0, 8, false},
      {"palette with transparency",
       [&] {
         auto b = Picture(W, H, false);
         AddCheckerAlpha(*b, [&](int x, int y) { b->SetPixels_vn24RGB(x, y, kBackground); });
         return b;
       },
       1, 8, false, 3, 8, true},
      {"vn8p palette",
       [&] {
         auto b = std::make_unique<TVNBitmap>(W, H, vn8p);
         // Red equals the index, which makes all 256 entries distinct although green wraps around;
         // a wrong index therefore shows up as a wrong colour.
         for (int i = 0; i < 256; ++i) b->SetPalette(i, CreateRGB(uint8_t(i), uint8_t(i * 3), uint8_t(255 - i)));
         for (int y = 0; y < H; ++y)
           for (int x = 0; x < W; ++x) b->SetPixels_vn8(x, y, uint8_t(x * 7 + y * 3));
         return b;
       },
       1, 8, false, 3, 8, false},
      {"vn8p with transparency",
       [&] {
         auto b = std::make_unique<TVNBitmap>(W, H, vn8p);
         for (int i = 0; i < 256; ++i) b->SetPalette(i, CreateRGB(uint8_t(i), uint8_t(i * 3), uint8_t(255 - i)));
         // Opaque pixels use 1 to 255 only and leave index 0 to the transparent ones painted
         // below. An opaque 0 would be moved to another entry, which a later test covers.
         for (int y = 0; y < H; ++y)
           for (int x = 0; x < W; ++x) b->SetPixels_vn8(x, y, uint8_t(1 + (x * 7 + y * 3) % 255));
         AddCheckerAlpha(*b, [&](int x, int y) { b->SetPixels_vn8(x, y, 0); });
         return b;
       },
       1, 8, false, 3, 8, true},
      {"vn8g",
       [&] {
         auto b = std::make_unique<TVNBitmap>(W, H, vn8g);
         for (int y = 0; y < H; ++y)
           for (int x = 0; x < W; ++x) b->SetPixels_vn8(x, y, uint8_t(x * 11 + y));
         return b;
       },
       1, 8, false, 0, 8, false},
      {"vn8g with transparency",
       [&] {
         auto b = std::make_unique<TVNBitmap>(W, H, vn8g);
         // The added 1 keeps gray 0 out of the picture. With transparency the gray source is
         // expected as a palette file, since colour type 3 can mark a single entry as clear.
         for (int y = 0; y < H; ++y)
           for (int x = 0; x < W; ++x) b->SetPixels_vn8(x, y, uint8_t(1 + x * 11 + y));
         AddCheckerAlpha(*b, [&](int x, int y) { b->SetPixels_vn8(x, y, kBackground.r); });
         return b;
       },
       1, 8, false, 3, 8, true},
      {"gray 1",
       [&] {
         auto b = std::make_unique<TVNBitmap>(W, H, vn1g);
         for (int y = 0; y < H; ++y)
           for (int x = 0; x < W; ++x) b->SetPixels_vn1g(x, y, (x + y) % 3 == 0);
         return b;
       },
       1, 1, false, 0, 1, false},
      {"two colours at 1 bit",
       [&] {
         auto b = std::make_unique<TVNBitmap>(W, H, vn24RGB);
         for (int y = 0; y < H; ++y)
           for (int x = 0; x < W; ++x)
             b->SetPixels_vn24RGB(x, y, (x * y) % 4 ? CreateRGB(200, 30, 30) : CreateRGB(10, 10, 90));
         return b;
       },
       1, 1, false, 3, 1, false},
      {"gray 16",
       [&] {
         auto b = std::make_unique<TVNBitmap>(W, H, vn16g);
         for (int y = 0; y < H; ++y)
           for (int x = 0; x < W; ++x) b->SetPixels_vn16g(x, y, uint16_t((x * 2500 + y * 7) & 0xFF00));
         return b;
       },
       1, 16, false, 0, 16, false},
      {"interlaced RGB", [&] { return Picture(W, H, false); }, 3, 8, true, 2, 8, false},
      {"interlaced palette with transparency",
       [&] {
         auto b = Picture(W, H, false);
         AddCheckerAlpha(*b, [&](int x, int y) { b->SetPixels_vn24RGB(x, y, kBackground); });
         return b;
       },
       1, 8, true, 3, 8, true},
      {"interlaced gray 1",
       [&] {
         auto b = std::make_unique<TVNBitmap>(W, H, vn1g);
         for (int y = 0; y < H; ++y)
           for (int x = 0; x < W; ++x) b->SetPixels_vn1g(x, y, (x ^ y) & 1);
         return b;
       },
       1, 1, true, 0, 1, false},
  };
  for (const auto& b : branches) {
    SCOPED_TRACE(b.Name);
    auto src = b.Make();
    // Each case needs a fresh record, because saving can correct the bit depth in it and would
    // pass that on to the next case.
    TIOParams params;
    params.SetSamplesPerPixel(b.Samples);
    params.SetBitsPerSample(b.Bits);
    params.SetPNG_Interlaced(b.Interlaced);
    params.SetPNG_Background(kBackground);
    // Starts at true, so that the assertion below holds only if SavePng really stored the flag.
    bool aborted = true;
    const auto png = SavePng(*src, params, &aborted);
    ASSERT_FALSE(aborted);
    const Header h = IHDR(png);
    EXPECT_EQ(h.ColorType, b.ColorType);
    EXPECT_EQ(h.Depth, b.Depth);
    EXPECT_EQ(h.Interlace, b.Interlaced ? 1 : 0);
    // One byte is enough: it belongs to palette entry 0, and PNG takes entries beyond the end of
    // tRNS as opaque.
    EXPECT_EQ(ChunkSize(png, "tRNS"), b.TRNS ? 1u : 0u);

    TVNBitmap back;
    TIOParams rp;
    ASSERT_TRUE(LoadPngBytes(png, back, rp));
    EXPECT_EQ(rp.PNG_Interlaced(), b.Interlaced);
    // The hashes can agree for the palette cases only because the transparent pixels were painted
    // beforehand with the colour they come back with.
    EXPECT_EQ(RGBAHash(back), RGBAHash(*src));
  }
}

// A palette file written here knows only clear and opaque, so partial alpha is rounded to one
// side: up to 224 becomes 0, from 225 on 255.
TEST(PngWrite, PaletteTransparencyFollowsTheAlphaThreshold) {
  TVNBitmap bmp(4, 1, vn24RGB);
  const uint8_t alphas[4] = {0, 224, 225, 255};
  for (int x = 0; x < 4; ++x) {
    // The reds are 20, 80, 140 and 200, so each pixel has a colour of its own and an exchange of
    // entries would be noticed.
    bmp.SetPixels_vn24RGB(x, 0, CreateRGB(uint8_t(60 * x + 20), 100, 50));
    bmp.SetAlpha(x, 0, alphas[x]);
  }
  TIOParams params;
  params.SetSamplesPerPixel(1);
  params.SetBitsPerSample(8);
  params.SetPNG_Background(kBackground);
  const auto png = SavePng(bmp, params);
  const auto chunks = Chunks(png);
  ASSERT_NE(FindChunk(chunks, "PLTE"), nullptr);
  const auto& plte = FindChunk(chunks, "PLTE")->Data;
  // The palette is written in full, 768 bytes, although four pixels need far fewer entries.
  EXPECT_EQ(plte.size(), 256u * 3);
  EXPECT_EQ(TRGB({plte[2], plte[1], plte[0]}), kBackground);  // entry 0 is the background
  EXPECT_EQ(FindChunk(chunks, "tRNS")->Data, std::vector<uint8_t>{0});
  // For palette images bKGD holds an index instead of a colour, here that of the background entry
  // 0.
  EXPECT_EQ(FindChunk(chunks, "bKGD")->Data, std::vector<uint8_t>{0});
  TVNBitmap back;
  TIOParams rp;
  ASSERT_TRUE(LoadPngBytes(png, back, rp));
  const uint8_t expected[4] = {0, 0, 255, 255};
  for (int x = 0; x < 4; ++x) {
    EXPECT_EQ(back.Alpha(x, 0), expected[x]) << x;
    // Colour is compared for opaque pixels only; the clear ones now carry the background instead
    // of their own.
    if (expected[x]) EXPECT_EQ(back.Pixels_vn24RGB(x, 0), bmp.Pixels_vn24RGB(x, 0)) << x;
  }
}

// Index 0 is kept for transparency, so an opaque pixel that uses it must move to the entry closest
// in colour. Entries 0 and 100 are both (100, 0, 0), which makes the distance zero and the answer
// 100. The transparent pixel goes the other way, from 9 to 0.
TEST(PngWrite, OpaqueIndexZeroOfAPaletteBitmapMovesToTheNearestEntry) {
  TVNBitmap bmp(3, 1, vn8p);
  for (int i = 0; i < 256; ++i) bmp.SetPalette(i, CreateRGB(uint8_t(i), 0, 0));
  bmp.SetPalette(0, CreateRGB(100, 0, 0));  // nearest among 1..255: entry 100
  bmp.SetPixels_vn8(0, 0, 0);
  bmp.SetPixels_vn8(1, 0, 7);
  bmp.SetPixels_vn8(2, 0, 9);
  bmp.SetAlpha(0, 0, 255);
  bmp.SetAlpha(1, 0, 255);
  bmp.SetAlpha(2, 0, 0);
  TIOParams params;
  params.SetSamplesPerPixel(1);
  params.SetBitsPerSample(8);
  TVNBitmap back;
  TIOParams rp;
  // The indices can be read back only if the load keeps the vn8p format.
  rp.SetNativePixelFormat(true);
  ASSERT_TRUE(LoadPngBytes(SavePng(bmp, params), back, rp));
  ASSERT_EQ(back.PixelFormat(), vn8p);
  EXPECT_EQ(back.Pixels_vn8(0, 0), 100);
  EXPECT_EQ(back.Pixels_vn8(1, 0), 7);
  EXPECT_EQ(back.Pixels_vn8(2, 0), 0);
  EXPECT_EQ(back.Alpha(2, 0), 0);
}

// A vn16g image keeps all 16 bits (its low byte was once dropped: 0x1234 came back as 0x1200);
// an 8-bit gray source written at 16 bits carries its level in the high byte.
TEST(PngWrite, SixteenBitGrayKeepsItsSamples) {
  // The values cover a mixed sample, the maximum, one with an empty high byte, and one with just
  // the top and bottom bits set.
  const uint16_t values[] = {0x1234, 0xFFFF, 0x00AB, 0x8001};
  TVNBitmap bmp(4, 1, vn16g);
  TVNBitmap gray(4, 1, vn8g);
  for (int x = 0; x < 4; ++x) {
    bmp.SetPixels_vn16g(x, 0, values[x]);
    // Takes the high byte as the 8-bit level: 0x1234 gives 0x12, which must return as 0x1200, and
    // 0x00AB gives 0.
    gray.SetPixels_vn8(x, 0, uint8_t(values[x] >> 8));
  }
  TIOParams params;
  params.SetSamplesPerPixel(1);
  params.SetBitsPerSample(16);
  TVNBitmap back, backGray;
  TIOParams rp, rpGray;
  rp.SetNativePixelFormat(true);
  rpGray.SetNativePixelFormat(true);
  ASSERT_TRUE(LoadPngBytes(SavePng(bmp, params), back, rp));
  ASSERT_TRUE(LoadPngBytes(SavePng(gray, params), backGray, rpGray));
  ASSERT_EQ(back.PixelFormat(), vn16g);
  ASSERT_EQ(backGray.PixelFormat(), vn16g);
  for (int x = 0; x < 4; ++x) {
    EXPECT_EQ(back.Pixels_vn16g(x, 0), values[x]) << x;
    EXPECT_EQ(backGray.Pixels_vn16g(x, 0), values[x] & 0xFF00) << x;
  }
}

// Settings the writer cannot honour are changed, not refused. WrittenBits is the value expected in
// the caller's record after the save, Depth the one in the file, so the two must agree.
TEST(PngWrite, DepthIsCorrectedFromTheRecord) {
  struct Case {
    TVNPixelFormat Format;
    int Samples, Bits;
    int WrittenBits, ColorType, Depth;
  } cases[] = {
      {vn16g, 1, 12, 16, 0, 16},  // 9 and more become 16
      {vn8g, 1, 4, 8, 0, 8},      // one sample at 2 or 4 bits is written at 8
      {vn8g, 1, 2, 8, 0, 8},
      {vn24RGB, 3, 16, 8, 2, 8},  // colour output is 8 bits per sample
      {vn8g, 3, 8, 8, 2, 8},      // several samples: RGB whatever the source
      {vn1g, 4, 1, 8, 2, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.Format) << " " << c.Samples << "/" << c.Bits);
    // The pixels are never painted, as only the header and the record are looked at.
    TVNBitmap bmp(5, 3, c.Format);
    TIOParams params;
    params.SetSamplesPerPixel(c.Samples);
    params.SetBitsPerSample(c.Bits);
    const auto png = SavePng(bmp, params);
    EXPECT_EQ(params.BitsPerSample(), c.WrittenBits);
    EXPECT_EQ(IHDR(png).ColorType, c.ColorType);
    EXPECT_EQ(IHDR(png).Depth, c.Depth);
  }
}

TEST(PngWrite, OtherPixelFormatsAreWrittenThroughA24BitCopy) {
  for (TVNPixelFormat f : {vn48RGB, vnCMYK, vnCIELab, vn32RGB, vn8p}) {
    SCOPED_TRACE(int(f));
    auto pic = Picture(9, 7, false);
    TVNBitmap bmp(pic.get());
    ASSERT_TRUE(VNConvertPixelFormat(bmp, f));
    // The reference goes through the same conversion as the writer's copy is expected to, so what
    // CMYK or Lab loses on the way is equal on both sides and the hashes can be compared.
    TVNBitmap expected(&bmp);
    ASSERT_TRUE(VNConvertPixelFormat(expected, vn24RGB));
    TIOParams params;  // three samples: RGB
    const auto png = SavePng(bmp, params);
    EXPECT_EQ(IHDR(png).ColorType, 2);
    TVNBitmap back;
    TIOParams rp;
    ASSERT_TRUE(LoadPngBytes(png, back, rp));
    EXPECT_EQ(RGBAHash(back), RGBAHash(expected));
    EXPECT_EQ(bmp.PixelFormat(), f);  // the source is left as it was
  }
}

TEST(PngWrite, OpaqueAlphaChannelWritesNoAlpha) {
  auto bmp = Picture(6, 5, false);
  bmp->AlphaChannel();  // 255 everywhere
  TIOParams params;
  const auto png = SavePng(*bmp, params);
  // The mere presence of an alpha channel does not decide the colour type; its values do. The RGBA
  // case above, with alphas below 255, gives 6 instead of 2.
  EXPECT_EQ(IHDR(png).ColorType, 2);
  EXPECT_EQ(ChunkSize(png, "tRNS"), 0u);
}

// In the inflated data each row starts with one byte that names its filter, 0 to 4. The codes in
// the table are those of the PNG format.
TEST(PngWrite, FilterChoiceIsUsedOnEveryRow) {
  const std::pair<TIOPNGFilter, int> cases[] = {{ioPNG_FILTER_NONE, 0}, {ioPNG_FILTER_SUB, 1}, {ioPNG_FILTER_UP, 2},
                                                {ioPNG_FILTER_AVG, 3},  {ioPNG_FILTER_PAETH, 4}};
  auto bmp = Picture(20, 9, false);
  for (const auto& [filter, code] : cases) {
    SCOPED_TRACE(code);
    TIOParams params;
    params.SetPNG_Filter(filter);
    const auto data = InflatedIDAT(SavePng(*bmp, params));
    // Nine rows of 20 * 3 colour bytes plus the filter byte make 9 * 61 = 549, so row y starts at
    // y * 61.
    ASSERT_EQ(data.size(), size_t(9 * (20 * 3 + 1)));
    for (int y = 0; y < 9; ++y) EXPECT_EQ(data[size_t(y * 61)], code) << "row " << y;
  }
  // All five: the library picks per row, among the five.
  TIOParams params;
  params.SetPNG_Filter(ioPNG_FILTER_ALL);
  const auto data = InflatedIDAT(SavePng(*bmp, params));
  ASSERT_EQ(data.size(), size_t(9 * 61));
  for (int y = 0; y < 9; ++y) EXPECT_LE(data[size_t(y * 61)], 4);
}

// Level 0 stores the rows uncompressed, so the file must exceed the 12288 bytes of pixels.
TEST(PngWrite, CompressionLevelReachesTheDeflater) {
  auto bmp = Picture(64, 64, false);
  TIOParams stored, best;
  stored.SetPNG_Compression(0);
  best.SetPNG_Compression(9);
  const auto a = SavePng(*bmp, stored), b = SavePng(*bmp, best);
  EXPECT_GT(a.size(), size_t(64 * 64 * 3));
  EXPECT_LT(b.size(), a.size() * 3 / 4);
  // The level may change only how the rows are packed. Equal inflated data shows that the filters
  // and pixels are the same at both levels.
  EXPECT_EQ(InflatedIDAT(a), InflatedIDAT(b));
}

TEST(PngWrite, ResolutionAndBackgroundChunks) {
  auto bmp = Picture(4, 4, false);
  TIOParams params;
  params.SetDpiX(72);
  params.SetDpiY(300);
  params.SetPNG_Background(CreateRGB(1, 2, 3));
  const auto png = SavePng(*bmp, params);
  const auto chunks = Chunks(png);
  // pHYs counts pixels per metre: 72 / 0.0254 rounds to 2835 = 0x0B13 and 300 / 0.0254 to 11811 =
  // 0x2E23. The final 1 names the metre as the unit.
  EXPECT_EQ(FindChunk(chunks, "pHYs")->Data, (std::vector<uint8_t>{0, 0, 0x0B, 0x13, 0, 0, 0x2E, 0x23, 1}));
  // Each component takes two bytes, high byte first, even in an image of 8 bits per sample.
  EXPECT_EQ(FindChunk(chunks, "bKGD")->Data, (std::vector<uint8_t>{0, 1, 0, 2, 0, 3}));
  TVNBitmap back;
  TIOParams rp;
  ASSERT_TRUE(LoadPngBytes(png, back, rp));
  // 2835 per metre is 72.009 dpi, so the reader has to round to get the whole number back.
  EXPECT_EQ(rp.DpiX(), 72);
  EXPECT_EQ(rp.DpiY(), 300);
  EXPECT_EQ(rp.PNG_Background(), CreateRGB(1, 2, 3));

  // Gray output writes gray 0; palette output the palette index of the colour.
  TIOParams gp;
  gp.SetSamplesPerPixel(1);
  gp.SetPNG_Background(CreateRGB(1, 2, 3));
  const auto gray = Chunks(SavePng(*Picture(4, 4, true), gp));
  EXPECT_EQ(FindChunk(gray, "bKGD")->Data, (std::vector<uint8_t>{0, 0}));
  TIOParams pp;
  pp.SetSamplesPerPixel(1);
  // A colour taken from the picture, (125, 130, 32), is sure to have an exact palette entry; any
  // other might be answered with a mere neighbour.
  pp.SetPNG_Background(bmp->Pixels_vn24RGB(2, 1));
  const auto pal = Chunks(SavePng(*bmp, pp));
  const uint8_t index = FindChunk(pal, "bKGD")->Data.at(0);
  const auto& plte = FindChunk(pal, "PLTE")->Data;
  // PLTE stores three bytes per entry, red first. The index is widened to int before the
  // multiplication, so entries above 85 do not wrap.
  EXPECT_EQ(CreateRGB(plte[index * 3], plte[index * 3 + 1], plte[index * 3 + 2]), bmp->Pixels_vn24RGB(2, 1));
}

// The fourth pair has an empty key and the fifth key has no value, so neither is written and only
// three chunks are expected.
TEST(PngWrite, TextsAreLatin1WhenTheyFitAndUtf8Otherwise) {
  auto bmp = Picture(3, 3, false);
  TIOParams params;
  params.PNG_TextKeys() = {"Title", "Comment", "Place", "", "Extra"};
  // The literal is split before the e, because a hex escape takes every hex digit that follows and
  // would swallow it.
  params.PNG_TextValues() = {"Sunset", "Gr\xC3\xBC\xC3\x9F" "e", "\xE6\x9D\xB1\xE4\xBA\xAC", "no key"};
  const auto png = SavePng(*bmp, params);
  std::vector<std::string> types;
  for (const auto& c : Chunks(png))
    if (c.Type == "tEXt" || c.Type == "iTXt") types.push_back(c.Type);
  EXPECT_EQ(types, (std::vector<std::string>{"tEXt", "tEXt", "iTXt"}));
  const auto chunks = Chunks(png);
  // A tEXt chunk is the key, a zero byte and the text in Latin-1, so the two-byte UTF-8 characters
  // must have shrunk to FC and DF.
  bool latin1 = false;
  for (const auto& c : chunks)
    if (c.Type == "tEXt" && c.Data == Bytes(std::string("Comment") + '\0' + "Gr\xFC\xDF" "e")) latin1 = true;
  EXPECT_TRUE(latin1);

  TVNBitmap back;
  TIOParams rp;
  ASSERT_TRUE(LoadPngBytes(png, back, rp));
  EXPECT_EQ(rp.PNG_TextKeys(), (TVNStringList{"Title", "Comment", "Place"}));
  EXPECT_EQ(rp.PNG_TextValues(), (TVNStringList{"Sunset", "Gr\xC3\xBC\xC3\x9F" "e", "\xE6\x9D\xB1\xE4\xBA\xAC"}));
}

// Accepts Limit bytes, then writes nothing more.
class TShortStream : public TStream {
 public:
  explicit TShortStream(int64_t Limit) : fLimit(Limit) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t Count) override {
    // The lower bound of 0 covers a position already beyond the limit after a seek. With a limit
    // of 10, a write of 8 is taken whole, a following one of 4 only by 2, and later ones not at
    // all.
    const int64_t n = std::max<int64_t>(0, std::min(Count, fLimit - fPos));
    fPos += n;
    return n;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    fPos = Origin == soBeginning ? Offset : Origin == soCurrent ? fPos + Offset : fPos + Offset;
    return fPos;
  }

 private:
  int64_t fLimit, fPos = 0;
};

// Two kinds of failure are kept apart: an empty bitmap is the caller's mistake and raises, while a
// stream that stops taking bytes or a missing engine only sets the flag.
TEST(PngWrite, FailuresRaiseOrSetTheAbortFlag) {
  TIOParams params;
  TVNBitmap empty;
  try {
    SavePng(empty, params);
    FAIL() << "no exception";
  } catch (const EInvalidGraphic& e) {
    EXPECT_STREQ(e.what(), "Invalid bitmap");
  }

  auto bmp = Picture(40, 30, false);
  // 0 fails at the first byte, 10 inside the IHDR chunk, which ends at byte 33, and 60 and 200
  // further on in the file.
  for (int64_t limit : {0, 10, 60, 200}) {
    SCOPED_TRACE(limit);
    TShortStream s(limit);
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting);
    EXPECT_NO_THROW(SavePngImage(s, *bmp, params, progress));
    EXPECT_TRUE(aborting.load());
  }

  // The engine setting is global, so it is put back right after the save; left at vnenNone it
  // would make every later PNG save in this process abort.
  VNGlobalSettings().SetPNGEngine(vnenNone);
  bool aborted = false;
  const auto none = SavePng(*bmp, params, &aborted);
  VNGlobalSettings().SetPNGEngine(vnenAuto);
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(none.empty());
}

TEST(PngWrite, ProgressEndsAtOneHundredAndAnAbortStopsTheRows) {
  auto bmp = Picture(10, 50, false);
  TIOParams params;
  params.SetPNG_Interlaced(true);
  TMemoryStream m;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting);
  std::vector<int> seen;
  progress.OnProgress = [&](TObject*, int per) { seen.push_back(per); };
  SavePngImage(m, *bmp, params, progress);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  // Interlacing goes over the rows seven times, and progress counts all 7 * 50 = 350 of them,
  // about 0.29 per cent each.
  EXPECT_DOUBLE_EQ(progress.per1, 100.0 / (7 * 50));

  TMemoryStream cut;
  aborting = false;
  TProgressRec stop = NullProgressRec(aborting);
  // The callback raises the flag while the save is running, at about row 70 of 350, so the writer
  // has to look at it between rows.
  stop.OnProgress = [&](TObject*, int per) {
    if (per >= 20) aborting = true;
  };
  SavePngImage(cut, *bmp, params, stop);
  EXPECT_TRUE(aborting.load());
  // IEND is the last chunk of a PNG file; without it the output was broken off and not finished
  // after the abort.
  EXPECT_EQ(FindChunk(Chunks(cut.Data()), "IEND"), nullptr);
}

TEST(PngWrite, ComponentRoundTripKeepsAlphaAndTakesTheBackgroundBack) {
  TVarnixIO io;
  auto src = Picture(12, 7, false);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 12; ++x) src->SetAlpha(x, y, uint8_t(20 * x));
  io.VNBitmap()->Assign(src.get());
  io.Params().SetPNG_Background(CreateRGB(9, 8, 7));
  TMemoryStream m;
  io.SaveToStream(m, ioPNG);
  ASSERT_FALSE(io.Aborting());

  TVarnixIO reader;
  // Any start value other than (9, 8, 7) will do; it makes sure that the background checked at the
  // end came from the file.
  reader.SetBackground(clWhite);
  // Saving leaves the position behind the written data, so the stream is rewound before it is
  // read.
  m.SetPosition(0);
  ASSERT_TRUE(reader.LoadFromStream(m, ioPNG));
  EXPECT_EQ(reader.Params().FileType(), ioPNG);
  EXPECT_EQ(RGBAHash(*reader.VNBitmap()), RGBAHash(*src));
  EXPECT_EQ(reader.Background(), RGBColor(9, 8, 7));
}

}  // namespace
}  // namespace varnix::test
