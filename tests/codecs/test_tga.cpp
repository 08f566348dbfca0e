// TGA reader and writer: image types and depths, row order and mirroring, packets across rows,
// alpha, the footer's extension fields, refused headers, writer branches read back and checked by
// peer decoders where they are installed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VNTestUtil.h"
#include "codecs/vntgafil/vntgafil.h"
#include "image/VNBitmap.h"
#include "image/VNDefs.h"
#include "image/VNParams.h"
#include "image/VNSettings.h"
#include "io/VNVarnixIO.h"
#include "platform/VNStreams.h"

namespace {

using namespace varnix;

// Tests ReadTgaImage and WriteTgaImage on files held in memory. For reading, TTgaFile puts
// together header, ID, map, pixel data and an optional extension area byte by byte, so that a test
// can also build headers that contradict their data; ReadTga then gives back bitmap, parameters,
// mask and abort flag together. For writing, WriteTga gives the bytes, which are checked at fixed
// offsets, read back through ReadTga, and handed to external decoders where these are installed.
// Numbers in the format are little-endian, which the small put and get helpers take care of.
void Put16(std::vector<uint8_t>& v, size_t at, int x) {
  v[at] = uint8_t(x);
  v[at + 1] = uint8_t(x >> 8);
}
uint16_t Get16(const std::vector<uint8_t>& v, size_t at) { return uint16_t(v[at] | (v[at + 1] << 8)); }
// The upper half is made unsigned before the shift, since shifting a promoted int by 16 could
// reach its sign bit.
uint32_t Get32(const std::vector<uint8_t>& v, size_t at) { return Get16(v, at) | uint32_t(Get16(v, at + 2)) << 16; }

// A TGA file put together field by field: header, ID, Map (raw entry bytes), Data (raw or packets),
// then optionally an extension area and footer.
struct TTgaFile {
  // The defaults describe a valid uncompressed 24-bit picture of one pixel, stored top row first,
  // so a test sets only what it is about.
  uint8_t MapType = 0, ImageType = 2, MapEntryBits = 0, Depth = 24, Descriptor = 0x20;
  // Kept apart from the sizes of Map and Data on purpose: a test can claim 60000 map entries and
  // supply none.
  int MapFirst = 0, MapLength = 0, Width = 1, Height = 1;
  std::string Id;
  std::vector<uint8_t> Map, Data;
  std::vector<uint8_t> Extension;  // 495 bytes when set

  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> f(18, 0);
    // One byte holds the length, so an Id may have at most 255 characters.
    f[0] = uint8_t(Id.size());
    f[1] = MapType;
    f[2] = ImageType;
    Put16(f, 3, MapFirst);
    Put16(f, 5, MapLength);
    f[7] = MapEntryBits;
    Put16(f, 12, Width);
    Put16(f, 14, Height);
    f[16] = Depth;
    f[17] = Descriptor;
    f.insert(f.end(), Id.begin(), Id.end());
    f.insert(f.end(), Map.begin(), Map.end());
    f.insert(f.end(), Data.begin(), Data.end());
    if (!Extension.empty()) {
      // Taken before the extension is appended, so it is the offset at which the extension starts;
      // the footer refers to it.
      const uint32_t at = uint32_t(f.size());
      f.insert(f.end(), Extension.begin(), Extension.end());
      // The footer holds the extension's offset in 4 bytes, 4 more bytes left at zero, and the
      // signature with its closing zero: 4 + 4 + 18 = 26.
      std::vector<uint8_t> footer(26, 0);
      for (int i = 0; i < 4; ++i) footer[size_t(i)] = uint8_t(at >> (8 * i));
      const char sig[] = "TRUEVISION-XFILE.";
      std::copy(sig, sig + sizeof sig, footer.begin() + 8);
      f.insert(f.end(), footer.begin(), footer.end());
    }
    return f;
  }
};

struct TRead {
  std::unique_ptr<TVNBitmap> Bitmap = std::make_unique<TVNBitmap>();
  std::unique_ptr<TIOParams> Params = std::make_unique<TIOParams>();
  // Stays null unless the reader delivers alpha, and tests tell opaque pictures by that.
  std::unique_ptr<TVNMask> Mask;
  bool Aborted = false;
};

// Exceptions such as EVNPixelLimit pass through to the test; refusals that only set the abort flag
// end up in Aborted.
TRead ReadTga(const std::vector<uint8_t>& Bytes, bool ParamsOnly = false) {
  TRead r;
  TReadOnlyMemoryStream s(Bytes.data(), int64_t(Bytes.size()));
  std::atomic<bool> abort{false};
  TProgressRec p = NullProgressRec(abort);
  ReadTgaImage(s, *r.Bitmap, *r.Params, false, r.Mask, ParamsOnly, p);
  r.Aborted = abort.load();
  return r;
}

std::vector<uint8_t> WriteTga(TVNBitmap& Bitmap, TIOParams& Params, TVNMask* Alpha = nullptr, bool* Aborted = nullptr) {
  TMemoryStream s;
  std::atomic<bool> abort{false};
  TProgressRec p = NullProgressRec(abort);
  WriteTgaImage(s, Bitmap, Params, Alpha, p);
  if (Aborted) *Aborted = abort.load();
  // Bytes written before an abort are dropped, so an empty result always means a refused or failed
  // write.
  return abort.load() ? std::vector<uint8_t>() : s.Data();
}

// TRGB lists blue, green, red, the same order as the bytes of a 24-bit TGA pixel.
constexpr TRGB kRed{0, 0, 255}, kGreen{0, 255, 0}, kBlue{255, 0, 0}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

// ---------------------------------------------------------------------------------------------
// Reading

TEST(TgaRead, DepthsAndImageTypes) {
  struct TCase {
    const char* Name;
    uint8_t Type, Depth, MapType, EntryBits;
    std::vector<uint8_t> Map, Data;
    TRGB Expect;
    int Bits, Samples;
  };
  // File bytes and expected colours read alike because both put blue first. The 16-bit pixel is
  // 0x7C22: bits 10 to 14 hold 31, bits 5 to 9 hold 1, and bits 0 to 4 hold 2. In the mapped
  // cases, Data holds an index: index 1 picks the second entry.
  const std::vector<TCase> cases = {
      {"24-bit", 2, 24, 0, 0, {}, {10, 20, 30}, TRGB{10, 20, 30}, 8, 3},
      {"32-bit", 2, 32, 0, 0, {}, {10, 20, 30, 128}, TRGB{10, 20, 30}, 8, 4},
      // 5-5-5, blue in the low bits, each channel times 8: r = 31, g = 1, b = 2.
      {"16-bit", 2, 16, 0, 0, {}, {0x22, 0x7C}, TRGB{16, 8, 248}, 5, 3},
      {"8-bit grey", 3, 8, 0, 0, {}, {77}, TRGB{77, 77, 77}, 8, 1},
      {"8-bit, 24-bit map", 1, 8, 1, 24, {1, 2, 3, 4, 5, 6}, {1}, TRGB{4, 5, 6}, 8, 1},
      {"8-bit, 16-bit map", 1, 8, 1, 16, {0x00, 0x00, 0x1F, 0x00}, {1}, TRGB{248, 0, 0}, 8, 1},
      {"8-bit, 32-bit map", 1, 8, 1, 32, {9, 8, 7, 255}, {0}, TRGB{9, 8, 7}, 8, 1},
      {"true colour beside an unused map", 2, 24, 1, 24, {1, 2, 3}, {40, 50, 60}, TRGB{40, 50, 60}, 8, 3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTgaFile f;
    f.ImageType = c.Type;
    f.Depth = c.Depth;
    f.MapType = c.MapType;
    f.MapEntryBits = c.EntryBits;
    // Entries are counted in whole bytes: 6 bytes of 24-bit entries make 6 / 3 = 2. The lower
    // bound of 1 avoids a division by zero in the cases without a map.
    f.MapLength = int(c.Map.size()) / std::max(1, (c.EntryBits + 7) / 8);
    f.Map = c.Map;
    f.Data = c.Data;
    TRead r = ReadTga(f.Bytes());
    ASSERT_FALSE(r.Aborted);
    // Mapped and grey files too are delivered as 24-bit colour; only the parameters below still
    // tell what the file held.
    ASSERT_EQ(r.Bitmap->PixelFormat(), vn24RGB);
    EXPECT_EQ(r.Bitmap->Pixels(0, 0), c.Expect);
    EXPECT_EQ(r.Params->BitsPerSample(), c.Bits);
    EXPECT_EQ(r.Params->SamplesPerPixel(), c.Samples);
    EXPECT_EQ(r.Params->TGA_GrayLevel(), c.Type == 3);
  }
}

TEST(TgaRead, RowOrderMirroringAndPacketsAcrossRows) {
  // Two rows of two 8-bit grey pixels: 1 2 / 3 4 in file order.
  struct TCase {
    const char* Name;
    // Bit 0x20 means that the top row comes first, and bit 0x10 that each row runs from right to
    // left.
    uint8_t Descriptor;
    bool Rle;
    std::vector<uint8_t> Expect;  // top row first
  };
  for (const TCase& c : {TCase{"bottom-up", 0x00, false, {3, 4, 1, 2}}, TCase{"top-down", 0x20, false, {1, 2, 3, 4}},
                         TCase{"top-down, right to left", 0x30, false, {2, 1, 4, 3}},
                         TCase{"bottom-up, right to left", 0x10, false, {4, 3, 2, 1}},
                         TCase{"packets across rows", 0x20, true, {1, 2, 3, 4}}}) {
    SCOPED_TRACE(c.Name);
    TTgaFile f;
    // The run-length types are the plain ones plus 8, so grey goes from 3 to 11.
    f.ImageType = c.Rle ? 11 : 3;
    f.Depth = 8;
    f.Width = 2;
    f.Height = 2;
    f.Descriptor = c.Descriptor;
    // Packets: a raw packet of 3 (crossing the row end), then a run of 1.
    f.Data = c.Rle ? std::vector<uint8_t>{0x02, 1, 2, 3, 0x80, 4} : std::vector<uint8_t>{1, 2, 3, 4};
    TRead r = ReadTga(f.Bytes());
    ASSERT_FALSE(r.Aborted);
    // Turns the list index into a position, so i = 2 is column 0 of row 1. One channel is enough
    // because the pixels are grey.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.Bitmap->Pixels(i % 2, i / 2).r, c.Expect[size_t(i)]) << i;
    EXPECT_EQ(r.Params->TGA_Compressed(), c.Rle);
  }
  // A run packet crossing the row end continues on the next row.
  TTgaFile f;
  f.ImageType = 10;
  f.Width = 2;
  f.Height = 2;
  // 0x82 repeats one colour 0x02 + 1 = 3 times, which fills the first row and the start of the
  // second; 0x00 then brings a single raw pixel.
  f.Data = {0x82, 1, 2, 3, 0x00, 9, 9, 9};
  TRead r = ReadTga(f.Bytes());
  ASSERT_FALSE(r.Aborted);
  EXPECT_EQ(r.Bitmap->Pixels(0, 1), (TRGB{1, 2, 3}));
  EXPECT_EQ(r.Bitmap->Pixels(1, 1), (TRGB{9, 9, 9}));
}

TEST(TgaRead, AlphaBecomesAMaskUnlessItIsZeroEverywhere) {
  TTgaFile f;
  f.Depth = 32;
  f.Width = 2;
  // A single alpha other than zero is enough to make the mask real, and the zero beside it must
  // then be kept as fully transparent.
  f.Data = {1, 2, 3, 0, 4, 5, 6, 200};
  TRead r = ReadTga(f.Bytes());
  ASSERT_FALSE(r.Aborted);
  ASSERT_NE(r.Mask, nullptr);
  EXPECT_EQ(r.Mask->GetPixel(0, 0), 0);
  EXPECT_EQ(r.Mask->GetPixel(1, 0), 200);

  f.Data = {1, 2, 3, 0, 4, 5, 6, 0};
  EXPECT_EQ(ReadTga(f.Bytes()).Mask, nullptr) << "all-zero alpha means an opaque picture";

  // Grey with alpha: a grey byte and an alpha byte.
  TTgaFile la;
  la.ImageType = 3;
  la.Depth = 16;
  // The two bytes form one pixel, the first its grey level and the second its alpha.
  la.Data = {90, 60};
  TRead g = ReadTga(la.Bytes());
  ASSERT_FALSE(g.Aborted);
  EXPECT_EQ(g.Bitmap->Pixels(0, 0), (TRGB{90, 90, 90}));
  ASSERT_NE(g.Mask, nullptr);
  EXPECT_EQ(g.Mask->GetPixel(0, 0), 60);

  // Map entries of 32 bits carry alpha.
  TTgaFile m;
  m.ImageType = 1;
  m.Depth = 8;
  m.MapType = 1;
  m.MapEntryBits = 32;
  m.MapLength = 2;
  m.Map = {1, 1, 1, 255, 2, 2, 2, 30};
  m.Width = 2;
  // The indices are reversed against the map, so pixel 0 has to get the alpha 30 of entry 1, and
  // pixel 1 the 255 of entry 0.
  m.Data = {1, 0};
  TRead mr = ReadTga(m.Bytes());
  ASSERT_NE(mr.Mask, nullptr);
  EXPECT_EQ(mr.Mask->GetPixel(0, 0), 30);
  EXPECT_EQ(mr.Mask->GetPixel(1, 0), 255);
}

// Builds the 495-byte extension area with the fields the tests look at and leaves the rest zero.
// The date parts come from the caller while the time is fixed at 13:14:15. An and Ad are the two
// parts of the aspect ratio, Gn and Gd those of the gamma.
std::vector<uint8_t> Extension(int Month, int Day, int Year, int An, int Ad, int Gn, int Gd) {
  std::vector<uint8_t> e(495, 0);
  Put16(e, 0, 495);
  const char author[] = "Ann Author", job[] = "Harbour";
  // sizeof counts the closing zero, so the text ends properly inside its longer field.
  std::copy(author, author + sizeof author, e.begin() + 2);
  std::copy(job, job + sizeof job, e.begin() + 379);
  Put16(e, 367, Month);
  Put16(e, 369, Day);
  Put16(e, 371, Year);
  Put16(e, 373, 13);
  Put16(e, 375, 14);
  Put16(e, 377, 15);
  e[470] = 0, e[471] = 200, e[472] = 100, e[473] = 50;  // 0, red, green, blue
  Put16(e, 474, An);
  Put16(e, 476, Ad);
  Put16(e, 478, Gn);
  Put16(e, 480, Gd);
  return e;
}

TEST(TgaRead, ExtensionFields) {
  TTgaFile f;
  f.Data = {1, 2, 3};
  // The stored ID includes a zero byte, which must not turn up in the descriptor that is read.
  f.Id = std::string("scan 7") + '\0';
  f.Extension = Extension(3, 4, 2001, 3, 2, 10, 4);
  // A parameters-only read still has to reach the end of the file, where the footer leads to these
  // fields.
  TRead r = ReadTga(f.Bytes(), true);
  ASSERT_FALSE(r.Aborted);
  EXPECT_EQ(r.Params->TGA_Descriptor(), "scan 7");
  EXPECT_EQ(r.Params->TGA_Author(), "Ann Author");
  EXPECT_EQ(r.Params->TGA_ImageName(), "Harbour");
  EXPECT_DOUBLE_EQ(r.Params->TGA_Date(), VNEncodeDateTime(2001, 3, 4, 13, 14, 15));
  // The area stores red 200, green 100, blue 50, and TRGB lists them the other way round.
  EXPECT_EQ(r.Params->TGA_Background(), (TRGB{50, 100, 200}));
  EXPECT_DOUBLE_EQ(r.Params->TGA_AspectRatio(), 1.5);
  EXPECT_DOUBLE_EQ(r.Params->TGA_Gamma(), 2.5);

  // Impossible dates and zero parts leave the defaults.
  for (auto [month, day] : {std::pair{13, 1}, std::pair{0, 1}, std::pair{4, 31}, std::pair{2, 0}}) {
    // The aspect ratio gets a zero numerator (0 / 5) and the gamma a zero denominator (7 / 0), so
    // both kinds of unusable fraction are tried.
    f.Extension = Extension(month, day, 2001, 0, 5, 7, 0);
    TRead d = ReadTga(f.Bytes(), true);
    EXPECT_DOUBLE_EQ(d.Params->TGA_Date(), VNDate()) << month << "/" << day;
    EXPECT_DOUBLE_EQ(d.Params->TGA_AspectRatio(), 1.0);
    EXPECT_DOUBLE_EQ(d.Params->TGA_Gamma(), 2.2);
  }

  // Without a footer.
  f.Extension.clear();
  // With Extension empty, Bytes() leaves out the footer as well, so the reader has nothing to
  // follow.
  TRead n = ReadTga(f.Bytes(), true);
  EXPECT_EQ(n.Params->TGA_Author(), "");
  EXPECT_DOUBLE_EQ(n.Params->TGA_AspectRatio(), 1.0);
  EXPECT_DOUBLE_EQ(n.Params->TGA_Gamma(), 2.2);
  EXPECT_EQ(n.Params->TGA_Background(), kBlack);
}

TEST(TgaRead, BadHeadersAndShortDataAreRefused) {
  TTgaFile good;
  good.Width = 2;
  good.Height = 2;
  // Exactly 2 * 2 pixels of 3 bytes. The check that this file loads proves that each refusal below
  // comes from the one change made to it.
  good.Data.assign(12, 7);
  ASSERT_FALSE(ReadTga(good.Bytes()).Aborted);
  struct TCase {
    const char* Name;
    // Changes a copy of the good file in place; whatever it does not touch stays valid.
    std::function<void(TTgaFile&)> Change;
  };
  // Every case must end with the abort flag set, since an exception would fail the test; that
  // holds for the pictures of 65535 x 65535 too. With a height of 3, 18 bytes are needed and 12
  // exist. The last case ends inside a raw packet that promises two pixels and brings one.
  const std::vector<TCase> cases = {
      {"image type 0", [](TTgaFile& f) { f.ImageType = 0; }},
      {"image type 32", [](TTgaFile& f) { f.ImageType = 32; }},
      {"depth 12", [](TTgaFile& f) { f.Depth = 12; }},
      {"width 0", [](TTgaFile& f) { f.Width = 0; }},
      {"height 0", [](TTgaFile& f) { f.Height = 0; }},
      {"mapped without a map", [](TTgaFile& f) { f.ImageType = 1, f.Depth = 8; }},
      {"map entries of 8 bits", [](TTgaFile& f) { f.MapType = 1, f.MapEntryBits = 8, f.MapLength = 1, f.Map = {0}; }},
      {"map longer than the file", [](TTgaFile& f) { f.MapType = 1, f.MapEntryBits = 24, f.MapLength = 60000; }},
      {"rows missing", [](TTgaFile& f) { f.Height = 3; }},
      {"huge picture, tiny data", [](TTgaFile& f) { f.Width = 65535, f.Height = 65535; }},
      {"huge run-length picture, tiny data", [](TTgaFile& f) { f.ImageType = 10, f.Width = 65535, f.Height = 65535; }},
      {"packets ending early", [](TTgaFile& f) { f.ImageType = 10, f.Data = {0x81, 1, 2, 3, 0x01, 4, 5, 6}; }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTgaFile f = good;
    c.Change(f);
    EXPECT_TRUE(ReadTga(f.Bytes()).Aborted);
  }
  const std::vector<uint8_t> bytes = good.Bytes();
  // All are shorter than the 18-byte header, the last by a single byte.
  for (size_t n : {size_t(0), size_t(5), size_t(17)}) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(ReadTga(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(n))).Aborted);
  }
}

TEST(TgaRead, PicturesBeyondThePixelLimitAreRefusedBeforeAllocating) {
  TTgaFile f;
  f.Width = 4;
  f.Height = 4;
  // All 4 * 4 * 3 bytes are present, so the pixel count is the only possible reason for a refusal.
  f.Data.assign(48, 9);
  // The limit is global and other tests depend on it. Use only EXPECT_ macros before it is put
  // back, because an ASSERT_ would return first.
  const int64_t old = VNGlobalSettings().MaxPixels();
  VNGlobalSettings().SetMaxPixels(15);
  EXPECT_THROW(ReadTga(f.Bytes()), EVNPixelLimit);
  EXPECT_FALSE(ReadTga(f.Bytes(), true).Aborted) << "the parameters alone are still read";
  // The limit itself is still allowed: 16 pixels pass at 16 and are refused at 15.
  VNGlobalSettings().SetMaxPixels(16);
  EXPECT_FALSE(ReadTga(f.Bytes()).Aborted);
  VNGlobalSettings().SetMaxPixels(old);
}

// ---------------------------------------------------------------------------------------------
// Writing

std::unique_ptr<TVNBitmap> Pattern(int W, int H) {
  auto b = std::make_unique<TVNBitmap>();
  EXPECT_TRUE(b->Allocate(W, H, vn24RGB, 0));
  const TRGB colours[4] = {kRed, kGreen, kBlue, kWhite};
  // Row y is made of runs of y + 1 equal pixels and starts at colour y. Row 0 has no equal
  // neighbours, row 1 goes green, green, blue, blue, and so on, which gives the packet writer both
  // runs and raw stretches. Four colours also fit the smallest map in use.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) b->SetPixels_vn24RGB(x, y, colours[((x / (y + 1)) + y) % 4]);
  return b;
}

TEST(TgaWrite, EveryDepthReadsBack) {
  struct TCase {
    const char* Name;
    int Bits, Samples;
    bool Compressed, Gray;
    uint8_t ExpectType, ExpectDepth;
  };
  // The expected type shows where the request for packets is dropped: 4-bit and 1-bit pictures are
  // written uncompressed as types 1 and 3.
  for (const TCase& c : {TCase{"24-bit", 8, 3, false, false, 2, 24}, TCase{"24-bit packets", 8, 3, true, false, 10, 24},
                         TCase{"8-bit mapped", 8, 1, false, false, 1, 8}, TCase{"8-bit packets", 8, 1, true, false, 9, 8},
                         TCase{"8-bit grey", 8, 1, true, true, 11, 8}, TCase{"4-bit mapped", 4, 1, true, false, 1, 4},
                         TCase{"1-bit", 1, 1, true, false, 3, 1}}) {
    SCOPED_TRACE(c.Name);
    // 131 pixels are more than the 128 one packet can hold, so the raw stretch of row 0 must be
    // split. The odd width also leaves a partly filled last byte at 4 bits and at 1 bit.
    auto src = Pattern(131, 7);
    if (c.Bits == 1 || c.Gray)
      for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 131; ++x) {
          // Odd colour indices become white, which keeps the run lengths of the pattern but leaves
          // only two values that survive the reduction exactly.
          const bool on = ((x / (y + 1)) + y) % 2;
          src->SetPixels_vn24RGB(x, y, on ? kWhite : (c.Gray ? TRGB{90, 90, 90} : kBlack));
        }
    TIOParams p;
    p.SetBitsPerSample(c.Bits);
    p.SetSamplesPerPixel(c.Samples);
    p.SetTGA_Compressed(c.Compressed);
    p.SetTGA_GrayLevel(c.Gray);
    const std::vector<uint8_t> bytes = WriteTga(*src, p);
    // A header and a footer at least; it also stops the test when the write was aborted and gave
    // no bytes, before the fixed offsets are read.
    ASSERT_GE(bytes.size(), 18u + 26u);
    EXPECT_EQ(bytes[2], c.ExpectType);
    EXPECT_EQ(bytes[16], c.ExpectDepth);
    EXPECT_EQ(bytes[17] & 0x20, 0x20) << "top-down";
    TRead r = ReadTga(bytes);
    ASSERT_FALSE(r.Aborted);
    ASSERT_EQ(r.Bitmap->Width(), 131);
    ASSERT_EQ(r.Bitmap->Height(), 7);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 131; ++x) ASSERT_EQ(r.Bitmap->Pixels(x, y), src->Pixels(x, y)) << x << "," << y;
  }
}

TEST(TgaWrite, PacketsOfRunsAndRawStretches) {
  // One 8-bit grey row: 5 5 5 | 1 2 3 | 7 7 | 9 — runs of 2 or more, raw packets stop before a pair.
  TVNBitmap src(10, 1, vn24RGB);
  const uint8_t v[10] = {5, 5, 5, 1, 2, 3, 7, 7, 9, 9};
  for (int x = 0; x < 10; ++x) src.SetPixels_vn24RGB(x, 0, TRGB{v[x], v[x], v[x]});
  TIOParams p;
  p.SetBitsPerSample(8);
  p.SetSamplesPerPixel(1);
  p.SetTGA_GrayLevel(true);
  p.SetTGA_Compressed(true);
  const std::vector<uint8_t> bytes = WriteTga(src, p);
  ASSERT_FALSE(bytes.empty());
  // Byte 0 is the length of the ID after the header. A grey file has no map, so the packets follow
  // directly.
  const size_t at = 18 + bytes[0];
  // A count byte holds the length minus 1, with 0x80 added for runs: 0x82 is three times 5, 0x02
  // introduces the raw 1 2 3, and 0x81 stands for each of the two pairs.
  const std::vector<uint8_t> expect = {0x82, 5, 0x02, 1, 2, 3, 0x81, 7, 0x81, 9};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + long(at), bytes.begin() + long(at + expect.size())), expect);

  // 300 equal pixels: runs of at most 128.
  TVNBitmap wide(300, 1, vn24RGB);
  for (int x = 0; x < 300; ++x) wide.SetPixels_vn24RGB(x, 0, kRed);
  TIOParams q;
  q.SetTGA_Compressed(true);
  const std::vector<uint8_t> w = WriteTga(wide, q);
  const size_t wat = 18 + w[0];
  // 300 splits into 128 + 128 + 44, so the counts are 0x80 | 127 twice and then 0x80 | 43. Each
  // packet takes 4 bytes, a count and one colour, hence the steps of 4.
  EXPECT_EQ(w[wat], 0xFF);
  EXPECT_EQ(w[wat + 4], 0xFF);
  EXPECT_EQ(w[wat + 8], 0x80 | 43);
}

TEST(TgaWrite, AlphaGivesThirtyTwoBits) {
  auto src = Pattern(5, 3);
  TVNMask mask(5, 3, 8);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) mask.SetPixel(x, y, 50 * x);
  TIOParams p;
  p.SetTGA_Compressed(true);
  const std::vector<uint8_t> bytes = WriteTga(*src, p, &mask);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes[2], 2) << "uncompressed";
  EXPECT_EQ(bytes[16], 32);
  // 0x20 for top row first plus 8 for the number of alpha bits per pixel.
  EXPECT_EQ(bytes[17], 0x28);
  // The footer is the last 26 bytes and begins with the extension's offset.
  const size_t ext = Get32(bytes, bytes.size() - 26);
  EXPECT_EQ(bytes[ext + 494], 3) << "the attributes type tells readers that the alpha is real";
  TRead r = ReadTga(bytes);
  ASSERT_NE(r.Mask, nullptr);
  for (int x = 0; x < 5; ++x) EXPECT_EQ(r.Mask->GetPixel(x, 2), 50 * x);
  EXPECT_EQ(r.Bitmap->Pixels(4, 2), src->Pixels(4, 2));
}

TEST(TgaWrite, ExtensionFieldsRoundTrip) {
  auto src = Pattern(3, 3);
  TIOParams p;
  p.SetTGA_Descriptor("roll 12");
  p.SetTGA_Author("B. Writer");
  p.SetTGA_ImageName("Pier");
  p.SetTGA_Date(VNEncodeDateTime(2019, 11, 30, 8, 9, 10));
  p.SetTGA_Background(TRGB{3, 2, 1});
  p.SetTGA_AspectRatio(1.25);
  p.SetTGA_Gamma(1.8);
  p.SetTGA_XPos(12);
  p.SetTGA_YPos(34);
  const std::vector<uint8_t> bytes = WriteTga(*src, p);
  ASSERT_FALSE(bytes.empty());
  const size_t ext = Get32(bytes, bytes.size() - 26);
  // The extension area must end exactly where the footer starts.
  EXPECT_EQ(ext + 495 + 26, bytes.size());
  EXPECT_EQ(bytes[ext + 494], 0) << "no alpha";
  // Ratios are stored as fractions over 10000: 1.25 becomes 12500 / 10000, and the gamma of 1.8
  // becomes 18000.
  EXPECT_EQ(Get16(bytes, ext + 474), 12500);
  EXPECT_EQ(Get16(bytes, ext + 476), 10000);
  EXPECT_EQ(Get16(bytes, ext + 478), 18000);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + long(ext) + 470, bytes.begin() + long(ext) + 474),
            (std::vector<uint8_t>{0, 1, 2, 3}));
  TRead r = ReadTga(bytes, true);
  EXPECT_EQ(r.Params->TGA_Descriptor(), "roll 12");
  EXPECT_EQ(r.Params->TGA_Author(), "B. Writer");
  EXPECT_EQ(r.Params->TGA_ImageName(), "Pier");
  EXPECT_DOUBLE_EQ(r.Params->TGA_Date(), VNEncodeDateTime(2019, 11, 30, 8, 9, 10));
  EXPECT_EQ(r.Params->TGA_Background(), (TRGB{3, 2, 1}));
  EXPECT_DOUBLE_EQ(r.Params->TGA_AspectRatio(), 1.25);
  EXPECT_DOUBLE_EQ(r.Params->TGA_Gamma(), 1.8);
  EXPECT_EQ(r.Params->TGA_XPos(), 12);
  EXPECT_EQ(r.Params->TGA_YPos(), 34);

  // A ratio too large for four decimals in 16 bits keeps its value with a smaller denominator.
  p.SetTGA_AspectRatio(12.5);
  // 12.5 * 10000 = 125000 does not fit 16 bits, which end at 65535. The tolerance below allows for
  // the rounding of a smaller denominator.
  TRead big = ReadTga(WriteTga(*src, p), true);
  EXPECT_NEAR(big.Params->TGA_AspectRatio(), 12.5, 0.001);
}

TEST(TgaWrite, RefusedFormats) {
  TVNBitmap gray(3, 3, vn8g);
  TIOParams p;
  bool aborted = false;
  EXPECT_TRUE(WriteTga(gray, p, nullptr, &aborted).empty());
  EXPECT_TRUE(aborted) << "the writer takes vn1g and vn24RGB only";
  TVNBitmap empty;
  aborted = false;
  WriteTga(empty, p, nullptr, &aborted);
  EXPECT_TRUE(aborted);

  // The component converts other formats first.
  TVarnixIO io;
  // The same vn8g format that the writer has just refused when called directly.
  ASSERT_TRUE(io.VNBitmap()->Allocate(4, 4, vn8g, 0));
  io.VNBitmap()->SetPixels_vn8(1, 1, 200);
  TMemoryStream s;
  io.SaveToStreamTGA(s);
  ASSERT_FALSE(io.Aborting());
  TRead r = ReadTga(s.Data());
  ASSERT_FALSE(r.Aborted);
  EXPECT_EQ(r.Bitmap->Pixels(1, 1), (TRGB{200, 200, 200}));
}

// Decodes File with a peer command into a binary PPM and answers its pixels (empty when the peer
// is not there or fails).
std::vector<TRGB> PeerPixels(const std::string& Command, const std::string& Ppm, int& W, int& H) {
  // A missing tool and a failed decode look alike here, since both give a non-zero status. The
  // added redirection hides only error output, so a command may send its picture to a file with >
  // itself.
  if (std::system((Command + " 2>/dev/null").c_str()) != 0) return {};
  TMemoryStream s;
  s.LoadFromFile(Ppm);
  const std::vector<uint8_t> d = s.Data();
  int maxval = 0, consumed = 0;
  // %n stores how many characters were read but does not count as a conversion, so a full header
  // answers 3.
  if (std::sscanf(reinterpret_cast<const char*>(d.data()), "P6 %d %d %d%n", &W, &H, &maxval, &consumed) != 3 ||
      maxval != 255)
    return {};
  // One whitespace character separates the header from the samples. For "P6 37 11 255" consumed is
  // 12, so the pixels start at 13.
  const size_t at = size_t(consumed) + 1;
  if (d.size() < at + size_t(W) * H * 3) return {};
  std::vector<TRGB> px(size_t(W) * H);
  // The PPM has red first and TRGB blue first, so the three bytes are swapped.
  for (size_t i = 0; i < px.size(); ++i) px[i] = TRGB{d[at + 3 * i + 2], d[at + 3 * i + 1], d[at + 3 * i]};
  return px;
}

// Alpha of a file as a peer decodes it, through a PAM with four channels (empty when the peer is
// not there, fails, or drops the alpha).
std::vector<uint8_t> PeerAlpha(const std::string& Command, const std::string& Pam) {
  if (std::system((Command + " 2>/dev/null").c_str()) != 0) return {};
  TMemoryStream s;
  s.LoadFromFile(Pam);
  const std::vector<uint8_t> d = s.Data();
  const std::string text(d.begin(), d.end());
  const size_t end = text.find("ENDHDR\n");
  // Without four channels the peer has dropped the alpha, and the empty answer reports that to the
  // caller.
  if (end == std::string::npos || text.find("DEPTH 4") == std::string::npos) return {};
  std::vector<uint8_t> alpha;
  // The marker with its newline is 7 bytes long, and the alpha is the fourth byte of each pixel,
  // hence + 3 and steps of 4. This needs 8-bit samples, which is why the caller passes -depth 8.
  for (size_t i = end + 7 + 3; i < d.size(); i += 4) alpha.push_back(d[i]);
  return alpha;
}

TEST(TgaWrite, PeersKeepTheAlphaOfWrittenFiles) {
  varnix::test::TempDir dir;
  auto src = Pattern(6, 3);
  TVNMask mask(6, 3, 8);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 6; ++x) mask.SetPixel(x, y, 40 * x + y);
  TIOParams p;
  const std::vector<uint8_t> bytes = WriteTga(*src, p, &mask);
  ASSERT_FALSE(bytes.empty());
  const std::string file = dir.file("a.tga"), pam = dir.file("a.pam");
  TMemoryStream out;
  out.Write(bytes.data(), int64_t(bytes.size()));
  out.SaveToFile(file);
  int checked = 0;
  for (const std::string& tool : {std::string("convert"), std::string("gm convert")}) {
    SCOPED_TRACE(tool);
    // Asking for the version first separates a missing tool, which is passed over, from one that
    // is present but reads the file wrongly, which must fail.
    if (std::system((tool + " -version >/dev/null 2>&1").c_str()) != 0) continue;
    const std::vector<uint8_t> alpha = PeerAlpha(tool + " " + file + " -depth 8 PAM:" + pam, pam);
    ASSERT_EQ(alpha.size(), 18u) << "the peer read no alpha";
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 6; ++x) EXPECT_EQ(alpha[size_t(y * 6 + x)], 40 * x + y) << x << "," << y;
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "neither ImageMagick nor GraphicsMagick is installed";
}

TEST(TgaWrite, PeersDecodeWrittenFilesAlike) {
  varnix::test::TempDir dir;
  auto src = Pattern(37, 11);
  int checked = 0;
  for (auto [bits, compressed] : {std::pair{8, true}, std::pair{8, false}, std::pair{4, false}}) {
    for (int samples : {1, 3}) {
      // Four bits are used for mapped pictures only, so there is nothing to check with three
      // samples.
      if (bits == 4 && samples == 3) continue;
      TIOParams p;
      p.SetBitsPerSample(bits);
      p.SetSamplesPerPixel(samples);
      p.SetTGA_Compressed(compressed);
      const std::vector<uint8_t> bytes = WriteTga(*src, p);
      ASSERT_FALSE(bytes.empty());
      const std::string file = dir.file("w.tga"), ppm = dir.file("w.ppm");
      TMemoryStream out;
      out.Write(bytes.data(), int64_t(bytes.size()));
      out.SaveToFile(file);
      for (const std::string& cmd : {"convert " + file + " -depth 8 ppm:" + ppm, "gm convert " + file + " -depth 8 ppm:" + ppm,
                                     "tgatoppm " + file + " > " + ppm}) {
        // rfind with position 0 answers 0 only when the command starts with that name.
        if (bits == 4 && cmd.rfind("tgatoppm", 0) != 0) continue;  // 4-bit maps are this library's own
        int w = 0, h = 0;
        const std::vector<TRGB> px = PeerPixels(cmd, ppm, w, h);
        // Does not raise checked, so the test is reported as skipped only if no peer decoded a
        // single file.
        if (px.empty()) continue;
        SCOPED_TRACE(cmd + " bits " + std::to_string(bits) + "x" + std::to_string(samples));
        ++checked;
        ASSERT_EQ(w, 37);
        ASSERT_EQ(h, 11);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) ASSERT_EQ(px[size_t(y) * w + x], src->Pixels(x, y)) << x << "," << y;
      }
    }
  }
  if (checked == 0) GTEST_SKIP() << "no peer decoder (ImageMagick, GraphicsMagick, netpbm) is installed";
}

}  // namespace
