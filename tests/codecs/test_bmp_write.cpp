// Bitmap writer: depth and version choices, palettes, run-length rows, alpha, header patching,
// failures; every branch read back through the reader.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "image/VNConvert.h"
#include "io/VNVarnixIO.h"
#include "test_bmp_util.h"

namespace {

using namespace bmptest;

// Saves bitmaps of several pixel formats, checks the header fields and code bytes at their file
// offsets, then loads the result to compare pixels. MakeImage fills a bitmap from PatternIndex, a
// TIOParams carries the wanted depth, version and compression, SaveBytes runs the writer, and
// HeaderOf picks out the fields to test. The writer also fills the colour map of the parameters it
// was given. Further tests cover alpha, resolution, short writes, an abort between rows and
// bitmaps paged to a file.
constexpr TRGB kRed{0, 0, 255}, kBlue{255, 0, 0}, kGreen{0, 160, 0}, kYellow{0, 255, 255};
const TRGB kFour[4] = {kRed, kBlue, kGreen, kYellow};

// Runs and single pixels mixed, so that run-length rows use every code.
int PatternIndex(int x, int y) { return ((x / (y + 1)) + y) % 4; }

std::unique_ptr<TVNBitmap> MakeImage(TVNPixelFormat Format, int W = 9, int H = 5) {
  auto b = std::make_unique<TVNBitmap>();
  // ASSERT macros need a function returning void, so a failed allocation is recorded here but does
  // not stop the helper.
  EXPECT_TRUE(b->Allocate(W, H, Format, 0));
  if (Format == vn8p)
    for (int i = 0; i < 4; ++i) b->SetPalette(i, kFour[i]);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int i = PatternIndex(x, y);
      switch (Format) {
        case vn1g: b->SetPixels_vn1g(x, y, i & 1); break;
        case vn8p: b->SetPixels_vn8(x, y, uint8_t(i)); break;
        // In the default 9 x 5 size the largest value is 3 * 60 + 8 = 188, which fits a byte; a
        // much wider image would wrap round.
        case vn8g: b->SetPixels_vn8(x, y, uint8_t(i * 60 + x)); break;
        // The low byte is zero, so saving the 16-bit gray as 8-bit loses nothing and the round
        // trip can be compared exactly.
        case vn16g: b->SetPixels_vn16g(x, y, uint16_t((i * 60 + y) << 8)); break;
        case vn24RGB: b->SetPixels_vn24RGB(x, y, kFour[i]); break;
        case vnCMYK: b->SetPixels(x, y, kFour[i]); break;
        default: ADD_FAILURE() << "no pattern for this format";
      }
    }
  return b;
}

struct TSaved {
  std::vector<uint8_t> bytes;
  uint32_t headerSize = 0;
  int bitCount = 0;
  uint32_t compression = 0;
  uint32_t offBits = 0;
};

// Reads the fields by the layout the header size selects. Below 26 bytes, the 14-byte file header
// plus the shortest header of 12, all fields but the bytes stay zero. The 12-byte header has no
// compression field, so 0 is reported for it.
TSaved HeaderOf(const std::vector<uint8_t>& b) {
  TSaved s;
  s.bytes = b;
  if (b.size() < 26) return s;
  s.headerSize = Get32(b, 14);
  s.offBits = Get32(b, 10);
  s.bitCount = s.headerSize == 12 ? Get16(b, 24) : Get16(b, 28);
  s.compression = s.headerSize == 12 ? 0 : Get32(b, 30);
  return s;
}

// Each row pairs a request (source format, bits, samples, version, compression) with the header
// that must come out. The two can differ: 16-bit gray is written with 8 bits, RLE is dropped at 24
// bits and for the 12-byte header, and versions 4 and 5 get a 40-byte header.
TEST(BmpWrite, EveryBranchRoundTrips) {
  struct Case {
    const char* name;
    TVNPixelFormat format;
    int bps, spp;
    TIOBMPVersion version;
    TIOBMPCompression compression;
    int bitCount;
    uint32_t headerSize;
    uint32_t comp;
  } cases[] = {
      {"1-bit from vn1g", vn1g, 1, 1, ioBMP_BM3, ioBMP_UNCOMPRESSED, 1, 40, 0},
      {"1-bit from two colours", vn24RGB, 1, 1, ioBMP_BM3, ioBMP_UNCOMPRESSED, 1, 40, 0},
      {"4-bit", vn24RGB, 4, 1, ioBMP_BM3, ioBMP_UNCOMPRESSED, 4, 40, 0},
      {"4-bit RLE", vn24RGB, 4, 1, ioBMP_BM3, ioBMP_RLE, 4, 40, 2},
      {"4-bit from palette", vn8p, 4, 1, ioBMP_BM3, ioBMP_UNCOMPRESSED, 4, 40, 0},
      {"4-bit RLE from palette", vn8p, 4, 1, ioBMP_BM3, ioBMP_RLE, 4, 40, 2},
      {"8-bit", vn24RGB, 8, 1, ioBMP_BM3, ioBMP_UNCOMPRESSED, 8, 40, 0},
      {"8-bit RLE", vn24RGB, 8, 1, ioBMP_BM3, ioBMP_RLE, 8, 40, 1},
      {"8-bit from palette", vn8p, 8, 1, ioBMP_BM3, ioBMP_UNCOMPRESSED, 8, 40, 0},
      {"8-bit from gray", vn8g, 8, 1, ioBMP_BM3, ioBMP_UNCOMPRESSED, 8, 40, 0},
      {"8-bit RLE from gray", vn8g, 8, 1, ioBMP_BM3, ioBMP_RLE, 8, 40, 1},
      {"16-bit gray writes 8-bit", vn16g, 16, 1, ioBMP_BM3, ioBMP_UNCOMPRESSED, 8, 40, 0},
      {"24-bit", vn24RGB, 8, 3, ioBMP_BM3, ioBMP_UNCOMPRESSED, 24, 40, 0},
      {"24-bit from CMYK", vnCMYK, 8, 4, ioBMP_BM3, ioBMP_UNCOMPRESSED, 24, 40, 0},
      {"24-bit ignores RLE", vn24RGB, 8, 3, ioBMP_BM3, ioBMP_RLE, 24, 40, 0},
      {"OS/2 1.x 24-bit", vn24RGB, 8, 3, ioBMP_BMOS2V1, ioBMP_UNCOMPRESSED, 24, 12, 0},
      {"OS/2 1.x 8-bit without RLE", vn24RGB, 8, 1, ioBMP_BMOS2V1, ioBMP_RLE, 8, 12, 0},
      {"OS/2 2.x 8-bit RLE", vn24RGB, 8, 1, ioBMP_BMOS2V2, ioBMP_RLE, 8, 64, 1},
      {"version 5 writes 40 bytes", vn24RGB, 8, 3, ioBMP_V5, ioBMP_UNCOMPRESSED, 24, 40, 0},
      {"version 4 writes 40 bytes", vn24RGB, 4, 1, ioBMP_V4, ioBMP_UNCOMPRESSED, 4, 40, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = MakeImage(c.format);
    // The usual pattern has four colours, which one bit cannot hold, so this case is repainted
    // with two to keep the comparison exact.
    if (std::string(c.name) == "1-bit from two colours")
      for (int y = 0; y < src->Height(); ++y)
        for (int x = 0; x < src->Width(); ++x) src->SetPixels_vn24RGB(x, y, (x + y) % 3 ? kRed : kBlue);
    TIOParams params;
    params.SetBitsPerSample(c.bps);
    params.SetSamplesPerPixel(c.spp);
    params.SetBMP_Version(c.version);
    params.SetBMP_Compression(c.compression);
    params.SetDpi(72);
    const TSaved s = HeaderOf(SaveBytes(*src, params));
    ASSERT_FALSE(s.bytes.empty());
    EXPECT_EQ(s.headerSize, c.headerSize);
    EXPECT_EQ(s.bitCount, c.bitCount);
    EXPECT_EQ(s.compression, c.comp);
    EXPECT_EQ(Get32(s.bytes, 2), s.bytes.size());
    if (c.headerSize != 12) {
      EXPECT_EQ(Get32(s.bytes, 34), s.bytes.size() - s.offBits);  // image size
      // The colour count is the full size for the depth, not the four colours in use: 16 at 4
      // bits, 256 at 8 bits, and 0 without a palette.
      EXPECT_EQ(Get32(s.bytes, 46), c.bitCount <= 8 ? 1u << c.bitCount : 0u);
      // The modulo keeps the shift below the width of the type for a depth of 32, where a plain
      // shift would be undefined.
      EXPECT_EQ(Get32(s.bytes, 50), 1u << (c.bitCount % 32));
      EXPECT_EQ(Get32(s.bytes, 38), 2835u);  // 72 dpi
    }
    const size_t entry = c.headerSize == 12 ? 3 : 4;
    // Shifting the entry size multiplies it by the number of colours: 4 << 4 is 64 bytes, so 4-bit
    // pixels start at 14 + 40 + 64 = 118; 3 << 8 is 768 for the short header.
    const size_t paletteBytes = c.bitCount <= 8 ? entry << c.bitCount : 0;
    EXPECT_EQ(s.offBits, 14 + c.headerSize + paletteBytes);
    EXPECT_EQ(params.ColorMapCount(), c.bitCount <= 8 ? 1 << c.bitCount : 0);

    TLoadResult r = LoadBytes(s.bytes);
    ASSERT_FALSE(r.Aborted);
    ASSERT_EQ(r.Bitmap->Width(), src->Width());
    ASSERT_EQ(r.Bitmap->Height(), src->Height());
    for (int y = 0; y < src->Height(); ++y)
      for (int x = 0; x < src->Width(); ++x) {
        // The wanted colour is read back from the source, not taken from kFour, so a change made
        // by the source format itself is on both sides.
        TRGB want = src->Pixels(x, y);
        if (c.format == vn16g) want = TRGB{want.r, want.r, want.r};
        ASSERT_EQ(r.Bitmap->Pixels(x, y), want) << "x " << x << " y " << y;
      }
  }
}

TEST(BmpWrite, TwoColourImageWritesDarkerColourFirst) {
  auto src = MakeImage(vn24RGB, 4, 1);
  const TRGB light{200, 220, 240}, dark{10, 20, 30};
  // The light colour comes first in the row, so an order by first appearance would put it in entry
  // 0 and fail.
  for (int x = 0; x < 4; ++x) src->SetPixels_vn24RGB(x, 0, x == 1 ? dark : light);
  TIOParams params;
  params.SetBitsPerSample(1);
  const std::vector<uint8_t> b = SaveBytes(*src, params);
  ASSERT_FALSE(b.empty());
  ASSERT_EQ(params.ColorMapCount(), 2);
  EXPECT_EQ(params.ColorMap()[0], dark);
  EXPECT_EQ(params.ColorMap()[1], light);
  EXPECT_EQ(b[Get32(b, 10)], 0xB0);  // 1011: the dark pixel is a 0 bit
}

// Gray pixels need no colour search: the byte is its own index as long as entry i is gray i, so
// the rows and the ramp have to be checked together.
TEST(BmpWrite, GrayEightBitRowsAreCopiedWithARamp) {
  auto src = MakeImage(vn8g, 3, 1);
  TIOParams params;
  params.SetSamplesPerPixel(1);
  const std::vector<uint8_t> b = SaveBytes(*src, params);
  ASSERT_FALSE(b.empty());
  const uint32_t off = Get32(b, 10);
  for (int x = 0; x < 3; ++x) EXPECT_EQ(b[off + size_t(x)], src->Pixels_vn8(x, 0));
  for (int i : {0, 77, 255}) EXPECT_EQ(b[14 + 40 + 4 * size_t(i)], i);  // palette entry i is gray i
}

// Literals start at three pixels, since counts 1 and 2 after a zero byte mean end of bitmap and
// delta; shorter stretches become runs. At 4 bits a run repeats two nibbles, so two different
// pixels fit in 2, 0x12. Literals are padded to an even number of bytes: three 8-bit pixels need
// one more byte, five 4-bit pixels take three bytes and also need one, three 4-bit pixels take two
// and need none.
TEST(BmpWrite, RunLengthRowEncoding) {
  struct Case {
    const char* name;
    int bits;
    std::vector<uint8_t> row;
    std::vector<uint8_t> code;  // without the final end-of-bitmap code
  };
  std::vector<Case> cases = {
      {"run then single", 8, {5, 5, 5, 7}, {3, 5, 1, 7, 0, 0}},
      {"two singles", 8, {1, 2}, {1, 1, 1, 2, 0, 0}},
      {"literal of three", 8, {1, 2, 3}, {0, 3, 1, 2, 3, 0, 0, 0}},
      {"literal of four", 8, {1, 2, 3, 4}, {0, 4, 1, 2, 3, 4, 0, 0}},
      {"RLE4 two singles", 4, {1, 2}, {2, 0x12, 0, 0}},
      {"RLE4 one single", 4, {3}, {1, 0x30, 0, 0}},
      {"RLE4 literal of three", 4, {1, 2, 3}, {0, 3, 0x12, 0x30, 0, 0}},
      {"RLE4 literal of five", 4, {1, 2, 3, 4, 5}, {0, 5, 0x12, 0x34, 0x50, 0, 0, 0}},
      {"RLE4 run repeats the nibble", 4, {4, 4, 4}, {3, 0x44, 0, 0}},
  };
  {
    // A count is one byte, so 300 equal pixels split into runs of 255 and 45.
    Case longRun{"run longer than 255", 8, std::vector<uint8_t>(300, 9), {255, 9, 45, 9, 0, 0}};
    cases.push_back(longRun);
    Case longLit{"literal longer than 255", 8, {}, {}};
    // Neighbours differ throughout, so no run can form and the row has to split into literals of
    // 255 and 45. Both are odd and need a padding byte.
    for (int i = 0; i < 300; ++i) longLit.row.push_back(uint8_t(i % 2 + 1));
    longLit.code = {0, 255};
    longLit.code.insert(longLit.code.end(), longLit.row.begin(), longLit.row.begin() + 255);
    longLit.code.push_back(0);
    longLit.code.insert(longLit.code.end(), {0, 45});
    longLit.code.insert(longLit.code.end(), longLit.row.begin() + 255, longLit.row.end());
    // The first zero pads the 45 pixels, the other two end the line.
    longLit.code.insert(longLit.code.end(), {0, 0, 0});
    cases.push_back(longLit);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVNBitmap b;
    ASSERT_TRUE(b.Allocate(int(c.row.size()), 1, vn8p, 0));
    for (int i = 0; i < 16; ++i) b.SetPalette(i, TRGB{uint8_t(i * 16), 0, 0});
    for (size_t x = 0; x < c.row.size(); ++x) b.SetPixels_vn8(int(x), 0, c.row[x]);
    TIOParams params;
    params.SetBitsPerSample(c.bits);
    params.SetSamplesPerPixel(1);
    params.SetBMP_Compression(ioBMP_RLE);
    const std::vector<uint8_t> out = SaveBytes(b, params);
    ASSERT_FALSE(out.empty());
    std::vector<uint8_t> want = c.code;
    want.insert(want.end(), {0, 1});
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + Get32(out, 10), out.end()), want);
    // The native load returns the indexes one per byte at both depths, so they can be compared
    // with the row directly, without the palette.
    TLoadResult r = LoadBytes(out, true);
    ASSERT_FALSE(r.Aborted);
    for (size_t x = 0; x < c.row.size(); ++x) ASSERT_EQ(r.Bitmap->ScanLine(0)[x], c.row[x]) << x;
  }
}

TEST(BmpWrite, AlphaIsMergedOntoWhiteUnlessTransparencyIsKept) {
  auto src = MakeImage(vn24RGB, 2, 1);
  src->SetPixels_vn24RGB(0, 0, TRGB{0, 0, 0});
  // Black at alpha 0 is the clearest probe: merged onto white it becomes white, while a writer
  // that merely dropped the alpha would leave it black.
  src->SetAlpha(0, 0, 0);
  src->SetAlpha(1, 0, 128);
  // Taken before the first save, so it shows whether merging altered the caller's pixels and,
  // further down, whether the 32-bit file holds the unmerged colour.
  const TRGB before = src->Pixels_vn24RGB(1, 0);

  TIOParams params;
  const TSaved merged = HeaderOf(SaveBytes(*src, params, false));
  EXPECT_EQ(merged.bitCount, 24);
  TLoadResult m = LoadBytes(merged.bytes);
  EXPECT_EQ(Px(*m.Bitmap, 0, 0), (TRGB{255, 255, 255}));  // fully transparent black on white
  EXPECT_EQ(m.Mask, nullptr);
  // The caller's image keeps its alpha and colours.
  EXPECT_TRUE(src->HasAlphaChannel());
  EXPECT_EQ(src->Pixels_vn24RGB(1, 0), before);
  EXPECT_EQ(src->Alpha(0, 0), 0);

  const TSaved kept = HeaderOf(SaveBytes(*src, params, true));
  EXPECT_EQ(kept.bitCount, 32);
  EXPECT_EQ(kept.compression, 0u);
  TLoadResult k = LoadBytes(kept.bytes);
  ASSERT_NE(k.Mask, nullptr);
  EXPECT_EQ(k.Mask->GetPixel(0, 0), 0);
  EXPECT_EQ(k.Mask->GetPixel(1, 0), 128);
  EXPECT_EQ(Px(*k.Bitmap, 1, 0), before);
}

TEST(BmpWrite, ComponentKeepsAlphaItRead) {
  TVNBitmap src;
  ASSERT_TRUE(src.Allocate(3, 2, vn24RGB, 0));
  // Alpha is set in the top row alone; the second row is expected to read as 255, opaque.
  for (int x = 0; x < 3; ++x) src.SetAlpha(x, 0, uint8_t(40 * x));
  TIOParams params;
  const std::vector<uint8_t> first = SaveBytes(src, params, true);
  ASSERT_FALSE(first.empty());

  TVarnixIO io;
  TReadOnlyMemoryStream in(first.data(), int64_t(first.size()));
  ASSERT_TRUE(io.LoadFromStreamBMP(in));
  TMemoryStream out;
  // Nothing asks for transparency here: it is the load that turns the setting on when the file
  // brings alpha, and the save has to follow it. Without that link the alpha would be merged away.
  io.SaveToStreamBMP(out);
  ASSERT_FALSE(io.Aborting());
  TLoadResult r = LoadBytes(out.Data());
  ASSERT_NE(r.Mask, nullptr);
  EXPECT_EQ(r.Mask->GetPixel(2, 0), 80);
  EXPECT_EQ(r.Mask->GetPixel(2, 1), 255);
}

TEST(BmpWrite, ResolutionBecomesPixelsPerMetre) {
  auto src = MakeImage(vn24RGB, 1, 1);
  TIOParams params;
  params.SetDpiX(300);
  params.SetDpiY(96);
  const std::vector<uint8_t> b = SaveBytes(*src, params);
  // 300 / 0.0254 is 11811.02 and 96 / 0.0254 is 3779.53, so the second shows that the writer
  // rounds up where it is nearer. Both come back as the same dpi.
  EXPECT_EQ(Get32(b, 38), 11811u);
  EXPECT_EQ(Get32(b, 42), 3780u);
  TLoadResult r = LoadBytes(b);
  EXPECT_EQ(r.Params->DpiX(), 300);
  EXPECT_EQ(r.Params->DpiY(), 96);
}

// A stream that takes only the first Limit bytes.
class TShortStream : public TMemoryStream {
 public:
  explicit TShortStream(int64_t Limit) : fLimit(Limit) {}
  int64_t Write(const void* Buffer, int64_t Count) override {
    // With a limit of 10, a write of 14 bytes at position 0 takes 10 and reports 10. Room depends
    // on the position, so rewriting the headers at the start can succeed after a row was cut; the
    // writer must notice the short count when it happens.
    const int64_t room = std::max<int64_t>(0, fLimit - Position());
    return TMemoryStream::Write(Buffer, std::min(room, Count));
  }

 private:
  int64_t fLimit;
};

TEST(BmpWrite, FailuresSetTheAbortFlag) {
  auto src = MakeImage(vn24RGB, 40, 40);
  TIOParams params;
  // The whole file would be 54 + 40 * 120 = 4854 bytes. Limits 0 and 10 fail in the file header,
  // 100 in the first row and 4000 in the 33rd.
  for (int64_t limit : {int64_t(0), int64_t(10), int64_t(100), int64_t(4000)}) {
    SCOPED_TRACE(limit);
    TShortStream s(limit);
    std::atomic<bool> abort{false};
    TProgressRec p = NullProgressRec(abort);
    SaveBmpImage(s, *src, params, false, p);
    EXPECT_TRUE(abort.load());
  }
  {
    TVNBitmap empty;
    bool aborted = false;
    SaveBytes(empty, params, false, &aborted);
    EXPECT_TRUE(aborted);
  }
  {
    TVNBitmap wide;
    // 70000 does not fit the 16-bit width field, whose largest value is 65535; cut to size it
    // would be written as 4464.
    ASSERT_TRUE(wide.Allocate(70000, 1, vn1g, 0));
    TIOParams os2;
    os2.SetBMP_Version(ioBMP_BMOS2V1);
    bool aborted = false;
    SaveBytes(wide, os2, false, &aborted);
    EXPECT_TRUE(aborted);  // 16-bit sizes of the core header
  }
}

// The headers go out first as placeholders and get their real values after the last row. An abort
// in between must leave size, offset and bit count at zero, so that the partial file does not pass
// for a finished one.
TEST(BmpWrite, AbortThroughProgressLeavesHeadersUnpatched) {
  auto src = MakeImage(vn24RGB, 4, 10);
  TIOParams params;
  TMemoryStream s;
  std::atomic<bool> abort{false};
  TProgressRec p = NullProgressRec(abort);
  p.OnProgress = [&](TObject*, int per) {
    if (per >= 50) abort = true;
  };
  SaveBmpImage(s, *src, params, false, p);
  EXPECT_TRUE(abort.load());
  const std::vector<uint8_t>& b = s.Data();
  ASSERT_GE(b.size(), 54u);
  EXPECT_EQ(b[0], 'B');
  EXPECT_EQ(Get32(b, 2), 0u);
  EXPECT_EQ(Get32(b, 10), 0u);
  EXPECT_EQ(Get16(b, 28), 0);
  // Four 24-bit pixels take 12 bytes without padding, and ten rows make 10 percent each, so the 50
  // that sets the flag belongs to row five.
  EXPECT_EQ(b.size(), 54u + 5 * 12);  // stopped after the fifth row
}

}  // namespace

namespace {

// Bitmaps paged to a temporary file hand out one row at a time: the codec must never hold two.
TEST(BmpWrite, PagedBitmapsRoundTrip) {
  for (int bits : {4, 8, 24, 32}) {
    SCOPED_TRACE(bits);
    TVNBitmap src;
    // This has to come before Allocate, which chooses between memory and file; the location check
    // makes sure the paged path is really the one tested.
    src.SetMinFileSize(1);
    ASSERT_TRUE(src.Allocate(33, 17, vn24RGB, 0));
    ASSERT_EQ(src.Location(), vnFile);
    for (int y = 0; y < 17; ++y)
      for (int x = 0; x < 33; ++x) src.SetPixels_vn24RGB(x, y, kFour[PatternIndex(x, y)]);
    if (bits == 32)
      for (int x = 0; x < 33; ++x) src.SetAlpha(x, 5, uint8_t(x));
    TIOParams params;
    // Bits are per sample, so 24 and 32 make the same request of 8 x 3. What leads to 32 bits is
    // the alpha channel together with the transparency argument below.
    params.SetBitsPerSample(bits <= 8 ? bits : 8);
    params.SetSamplesPerPixel(bits <= 8 ? 1 : 3);
    params.SetBMP_Compression(ioBMP_RLE);
    const std::vector<uint8_t> bytes = SaveBytes(src, params, true);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(Get16(bytes, 28), bits);

    TVNBitmap back;
    // The target is paged too, which LoadBytes cannot do because it makes its own bitmap; hence
    // the direct call.
    back.SetMinFileSize(1);
    TIOParams p2;
    std::unique_ptr<TVNMask> mask;
    TReadOnlyMemoryStream s(bytes.data(), int64_t(bytes.size()));
    std::atomic<bool> abort{false};
    TProgressRec pr = NullProgressRec(abort);
    LoadBmpImage(s, back, p2, pr, false, false, false, 0, mask);
    ASSERT_FALSE(abort.load());
    EXPECT_EQ(back.Location(), vnFile);
    for (int y = 0; y < 17; ++y)
      for (int x = 0; x < 33; ++x) ASSERT_EQ(back.Pixels_vn24RGB(x, y), kFour[PatternIndex(x, y)]) << x << "," << y;
    if (bits == 32) {
      ASSERT_NE(mask, nullptr);
      EXPECT_EQ(mask->GetPixel(7, 5), 7);
      EXPECT_EQ(mask->GetPixel(7, 6), 255);
    }
  }
}

}  // namespace
