// PCX reader and writer and DCX page tables: layouts, run-length rows, resolution, palettes,
// refused headers, writer branches read back, DCX page choice and insertion.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "VNTestUtil.h"
#include "codecs/pcxfilter/pcxfilter.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "image/VNSettings.h"
#include "io/VNFormats.h"
#include "io/VNVarnixIO.h"
#include "platform/VNStreams.h"

namespace {

using namespace varnix;

// Stores the low byte first, as PCX and DCX do, and keeps only the low 16 bits of x. The vector
// must already reach at + 2 bytes; nothing here grows it.
void Put16(std::vector<uint8_t>& v, size_t at, int x) {
  v[at] = uint8_t(x);
  v[at + 1] = uint8_t(x >> 8);
}
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + size_t(i)] = uint8_t(x >> (8 * i));
}
// Get16 and Get32 read the same byte order as Put16 and Put32, and likewise expect the bytes to be
// there.
uint16_t Get16(const std::vector<uint8_t>& v, size_t at) { return uint16_t(v[at] | (v[at + 1] << 8)); }
uint32_t Get32(const std::vector<uint8_t>& v, size_t at) {
  return uint32_t(v[at]) | uint32_t(v[at + 1]) << 8 | uint32_t(v[at + 2]) << 16 | uint32_t(v[at + 3]) << 24;
}

// A PCX file put together field by field; Data follows the 128-byte header as given.
struct TPcxFile {
  // The defaults describe a picture of one row with two 8-bit pixels, uncompressed. Data is empty,
  // so a test that expects pixels has to supply them.
  uint8_t Manufacturer = 10, Version = 5, Encoding = 0, Bits = 8, Planes = 1;
  int Width = 2, Height = 1, HRes = 72, VRes = 72, BytesPerLine = 2;
  std::vector<TRGB> Palette16;  // header palette (R, G, B as TRGB fields)
  std::vector<uint8_t> Data;
  std::vector<TRGB> Palette256;  // appended as 12 + 768 bytes when not empty

  // Checks nothing, so that tests can build broken files: the header fields and Data may
  // contradict each other.
  std::vector<uint8_t> Bytes() const {
    // Zero filling also sets the minimum coordinates at offsets 4 and 6, so the picture starts at
    // 0, 0.
    std::vector<uint8_t> f(128, 0);
    f[0] = Manufacturer;
    f[1] = Version;
    f[2] = Encoding;
    f[3] = Bits;
    // The header stores the last coordinate, not the size: width 2 is written as 1.
    Put16(f, 8, Width - 1);
    Put16(f, 10, Height - 1);
    Put16(f, 12, HRes);
    Put16(f, 14, VRes);
    // At most 16 entries of 3 bytes fit, at offsets 16 to 63. More would run into the fields that
    // follow.
    for (size_t i = 0; i < Palette16.size() && i < 16; ++i) {
      f[16 + 3 * i] = Palette16[i].r;
      f[17 + 3 * i] = Palette16[i].g;
      f[18 + 3 * i] = Palette16[i].b;
    }
    f[65] = Planes;
    Put16(f, 66, BytesPerLine);
    Put16(f, 68, 1);
    f.insert(f.end(), Data.begin(), Data.end());
    // One marker byte 12 and 768 palette bytes, 769 in all, have to be the end of the file, so
    // they go in after Data.
    if (!Palette256.empty()) {
      f.push_back(12);
      for (int i = 0; i < 256; ++i) {
        // A short list is filled up with default entries, so that a test can name only the colours
        // it uses.
        const TRGB c = size_t(i) < Palette256.size() ? Palette256[size_t(i)] : TRGB{};
        f.push_back(c.r);
        f.push_back(c.g);
        f.push_back(c.b);
      }
    }
    return f;
  }
};

// Both objects exist from the start, so a test can look at them even when the read was refused.
struct TRead {
  std::unique_ptr<TVNBitmap> Bitmap = std::make_unique<TVNBitmap>();
  std::unique_ptr<TIOParams> Params = std::make_unique<TIOParams>();
  bool Aborted = false;
};

// A refused file shows in Aborted and leaves no exception, but an exception of the reader passes
// through; the pixel limit test relies on that.
TRead ReadPcx(const std::vector<uint8_t>& Bytes, bool ParamsOnly = false) {
  TRead r;
  TReadOnlyMemoryStream s(Bytes.data(), int64_t(Bytes.size()));
  std::atomic<bool> abort{false};
  TProgressRec p = NullProgressRec(abort);
  ReadPcxImage(s, *r.Bitmap, *r.Params, ParamsOnly, p, -1);
  r.Aborted = abort.load();
  return r;
}

std::vector<uint8_t> WritePcx(TVNBitmap& Bitmap, TIOParams& Params, bool* Aborted = nullptr) {
  TMemoryStream s;
  std::atomic<bool> abort{false};
  TProgressRec p = NullProgressRec(abort);
  WritePcxImage(s, Bitmap, Params, p);
  if (Aborted) *Aborted = abort.load();
  // An aborted save gives an empty vector even if some bytes reached the stream, so callers can
  // treat empty as failure.
  return abort.load() ? std::vector<uint8_t>() : s.Data();
}

TRGB Px(TVNBitmap& b, int x, int y) { return b.Pixels(x, y); }
// The fields of TRGB are in the order b, g, r, so red is {0, 0, 255}. Literals in the tests below
// follow this order.
constexpr TRGB kRed{0, 0, 255}, kGreen{0, 255, 0}, kBlue{255, 0, 0}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

// ---------------------------------------------------------------------------------------------
// Reading

TEST(PcxRead, EightBitPixelsTakeTheTrailingPalette) {
  TPcxFile f;
  // Three pixels in a line of four bytes: the decoder must drop the padding byte and not show it
  // as a pixel.
  f.Width = 3;
  f.BytesPerLine = 4;
  f.Encoding = 1;
  // The top two bits of a code mark a run and the low six hold its length, so 0xC2 means two
  // copies of the next byte.
  f.Data = {0xC2, 5, 7, 0};  // a run of two 5s, then a literal 7 and the padding byte
  f.Palette256.assign(256, kBlack);
  f.Palette256[5] = kRed;
  f.Palette256[7] = kBlue;
  TRead r = ReadPcx(f.Bytes());
  ASSERT_FALSE(r.Aborted);
  // Palette pixels are expanded to 24 bits in the bitmap, while the parameters go on describing
  // the file: one sample of 8 bits with 256 colours.
  ASSERT_EQ(r.Bitmap->PixelFormat(), vn24RGB);
  EXPECT_EQ(Px(*r.Bitmap, 0, 0), kRed);
  EXPECT_EQ(Px(*r.Bitmap, 1, 0), kRed);
  EXPECT_EQ(Px(*r.Bitmap, 2, 0), kBlue);
  EXPECT_EQ(r.Params->BitsPerSample(), 8);
  EXPECT_EQ(r.Params->SamplesPerPixel(), 1);
  EXPECT_EQ(r.Params->ColorMapCount(), 256);
  EXPECT_EQ(r.Params->PCX_Compression(), ioPCX_RLE);
}

TEST(PcxRead, LayoutsOfPlanesAndBits) {
  // All 16 entries differ, so a wrongly assembled index gives a wrong colour and cannot pass by
  // chance.
  const std::vector<TRGB> pal16 = {kBlack, kRed, kGreen, kBlue, kWhite, TRGB{1, 2, 3}, TRGB{4, 5, 6}, TRGB{7, 8, 9},
                                   TRGB{10, 11, 12}, TRGB{13, 14, 15}, TRGB{16, 17, 18}, TRGB{19, 20, 21},
                                   TRGB{22, 23, 24}, TRGB{25, 26, 27}, TRGB{28, 29, 30}, TRGB{31, 32, 33}};
  struct TCase {
    const char* Name;
    uint8_t Bits, Planes;
    int Width, Bpl;
    // The planes of a row follow one another, each Bpl bytes long. With three 1-bit planes 0xC0,
    // 0x40 and 0, x0 has only bit 0 and x1 has bits 0 and 1, giving the indexes 1 and 3.
    std::vector<uint8_t> Data;  // one row, uncompressed
    std::vector<TRGB> Expect;
    // What the parameters report: 1-bit planes count as the bits of one sample (1 x 4 becomes 4
    // and 1), while three 8-bit planes are three samples.
    int ParamBits, ParamSamples;
  };
  const std::vector<TCase> cases = {
      // Four 1-bit planes give bits 0..3 of the index: x0 = 1 (plane 0), x1 = 2 + 4 = 6 (planes 1, 2).
      {"1 bit x 4 planes", 1, 4, 2, 2, {0x80, 0, 0x40, 0, 0x40, 0, 0, 0}, {pal16[1], pal16[6]}, 4, 1},
      {"1 bit x 3 planes", 1, 3, 2, 2, {0xC0, 0, 0x40, 0, 0x00, 0}, {pal16[1], pal16[3]}, 3, 1},
      {"4 bits x 1 plane", 4, 1, 3, 2, {0x3A, 0xF0}, {pal16[3], pal16[10], pal16[15]}, 4, 1},
      {"2 bits x 1 plane", 2, 1, 4, 2, {0x1B, 0}, {pal16[0], pal16[1], pal16[2], pal16[3]}, 2, 1},
      {"8 bits x 3 planes", 8, 3, 2, 2, {255, 0, 0, 255, 0, 10}, {TRGB{0, 0, 255}, TRGB{10, 255, 0}}, 8, 3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPcxFile f;
    f.Bits = c.Bits;
    f.Planes = c.Planes;
    f.Width = c.Width;
    f.BytesPerLine = c.Bpl;
    f.Palette16 = pal16;
    f.Data = c.Data;
    TRead r = ReadPcx(f.Bytes());
    ASSERT_FALSE(r.Aborted);
    ASSERT_EQ(r.Bitmap->Width(), c.Width);
    // Packed pixels run from the high bits down: 0x3A gives 3 and 10, and 0x1B is 00 01 10 11, the
    // indexes 0 to 3. In the 8-bit case the planes come as red, green, blue.
    for (int x = 0; x < c.Width; ++x) EXPECT_EQ(Px(*r.Bitmap, x, 0), c.Expect[size_t(x)]) << "x=" << x;
    EXPECT_EQ(r.Params->BitsPerSample(), c.ParamBits);
    EXPECT_EQ(r.Params->SamplesPerPixel(), c.ParamSamples);
  }
}

TEST(PcxRead, OneBitRowsAreCopiedWithOneAsWhite) {
  TPcxFile f;
  f.Bits = 1;
  f.Width = 10;
  f.Height = 2;
  f.BytesPerLine = 2;
  // Row 0 is 1010 0000 0100 0000: pixels 0, 2 and 9 are set. The width of 10 leaves the last six
  // bits of each row as padding.
  f.Data = {0xA0, 0x40, 0xFF, 0xFF};
  TRead r = ReadPcx(f.Bytes());
  ASSERT_FALSE(r.Aborted);
  ASSERT_EQ(r.Bitmap->PixelFormat(), vn1g);
  EXPECT_TRUE(r.Bitmap->Pixels_vn1g(0, 0));
  EXPECT_FALSE(r.Bitmap->Pixels_vn1g(1, 0));
  EXPECT_TRUE(r.Bitmap->Pixels_vn1g(2, 0));
  EXPECT_TRUE(r.Bitmap->Pixels_vn1g(9, 0));
  // The header palette is all zero in this file, and a set bit still has to show as white.
  EXPECT_EQ(Px(*r.Bitmap, 9, 1), kWhite);
}

TEST(PcxRead, RunCrossingTheLineEndFillsTheNextLine) {
  TPcxFile f;
  f.Width = 2;
  f.Height = 2;
  f.BytesPerLine = 2;
  f.Encoding = 1;
  f.Data = {1, 0xC2, 2, 3};  // 1, then two 2s: the second one starts row 1
  // Only the four indexes in use are named; Bytes fills the rest of the 256 entries.
  f.Palette256 = {kBlack, kRed, kGreen, kBlue};
  TRead r = ReadPcx(f.Bytes());
  ASSERT_FALSE(r.Aborted);
  EXPECT_EQ(Px(*r.Bitmap, 0, 0), kRed);
  // The pixel stream is 1, 2, 2, 3 and breaks after two bytes: row 0 is 1, 2 and row 1 is 2, 3. A
  // decoder that dropped the rest of a run at the line end would lose the first pixel of row 1.
  EXPECT_EQ(Px(*r.Bitmap, 1, 0), kGreen);
  EXPECT_EQ(Px(*r.Bitmap, 0, 1), kGreen);
  EXPECT_EQ(Px(*r.Bitmap, 1, 1), kBlue);
}

TEST(PcxRead, ResolutionHoldingThePictureSizeGivesTheDefault) {
  struct TCase {
    int HRes, VRes, Width, Height, ExpectX, ExpectY;
  };
  // Read from the settings, so that the test holds whatever default resolution is set.
  const int dx = VNGlobalSettings().DefaultDpiX(), dy = VNGlobalSettings().DefaultDpiY();
  // In the second case HRes equals the width 4, in the third VRes equals the height 3. One such
  // match replaces both values, including the plausible 96 of the other axis.
  for (const TCase& c : {TCase{150, 200, 4, 3, 150, 200}, TCase{4, 96, 4, 3, dx, dy}, TCase{96, 3, 4, 3, dx, dy}}) {
    TPcxFile f;
    f.Bits = 1;
    f.Width = c.Width;
    f.Height = c.Height;
    f.HRes = c.HRes;
    f.VRes = c.VRes;
    f.Data.assign(size_t(f.BytesPerLine * c.Height), 0);
    // Only the parameters are read here, since the resolution comes from the header.
    TRead r = ReadPcx(f.Bytes(), true);
    ASSERT_FALSE(r.Aborted);
    EXPECT_EQ(r.Params->DpiX(), c.ExpectX) << c.HRes;
    EXPECT_EQ(r.Params->DpiY(), c.ExpectY) << c.VRes;
  }
}

TEST(PcxRead, BadHeadersAndShortDataAreRefused) {
  TPcxFile good;
  good.Width = 2;
  good.Height = 2;
  good.Data.assign(4, 1);
  good.Palette256 = {kBlack, kRed};
  // The unchanged file has to load first. Only then does a refusal below prove that the one
  // changed field is the cause.
  ASSERT_FALSE(ReadPcx(good.Bytes()).Aborted);

  struct TCase {
    const char* Name;
    std::function<void(TPcxFile&)> Change;
  };
  const std::vector<TCase> cases = {
      {"manufacturer 11", [](TPcxFile& f) { f.Manufacturer = 11; }},
      {"16 bits per plane", [](TPcxFile& f) { f.Bits = 16; }},
      {"0 bits per plane", [](TPcxFile& f) { f.Bits = 0; }},
      {"encoding 2", [](TPcxFile& f) { f.Encoding = 2; }},
      {"no planes", [](TPcxFile& f) { f.Planes = 0; }},
      {"plane line shorter than the width", [](TPcxFile& f) { f.Width = 3; }},
      {"huge picture, tiny data", [](TPcxFile& f) { f.Width = 60000, f.Height = 60000, f.BytesPerLine = 60000; }},
      {"huge run-length picture, tiny data",
       [](TPcxFile& f) { f.Encoding = 1, f.Width = 60000, f.Height = 60000, f.BytesPerLine = 60000; }},
      {"4 bits x 2 planes (not assembled)", [](TPcxFile& f) { f.Bits = 4, f.Planes = 2; }},
      {"2 bits x 3 planes (not assembled)", [](TPcxFile& f) { f.Bits = 2, f.Planes = 3; }},
      {"rows missing", [](TPcxFile& f) { f.Height = 20; }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts from a fresh copy, so the changes do not add up.
    TPcxFile f = good;
    c.Change(f);
    // The refusal has to come as the abort flag, also for the 60000 x 60000 cases, where an
    // exception would fail the test. With 20 rows, 40 bytes are needed; the palette's 769 bytes
    // would cover them, so they must not count as pixel rows.
    EXPECT_TRUE(ReadPcx(f.Bytes()).Aborted);
  }
  // Truncated headers: nothing but a part of the 128 bytes.
  const std::vector<uint8_t> bytes = good.Bytes();
  // The sizes include an empty stream and 127 bytes, one short of a whole header.
  for (size_t n : {size_t(0), size_t(1), size_t(70), size_t(127)}) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(ReadPcx(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(n))).Aborted);
  }
  // A minimum above the maximum is a size of 0.
  std::vector<uint8_t> inverted = bytes;
  // Offset 4 holds the minimum x. Set to 5 against a maximum of 1, it makes the width 1 - 5 + 1 =
  // -3.
  Put16(inverted, 4, 5);
  EXPECT_TRUE(ReadPcx(inverted).Aborted);
}

TEST(PcxRead, PicturesBeyondThePixelLimitAreRefusedBeforeAllocating) {
  TPcxFile f;
  f.Width = 4;
  f.Height = 4;
  f.BytesPerLine = 4;
  f.Data.assign(16, 1);
  f.Palette256 = {kBlack, kRed};
  // The limit is global. It is remembered here and put back at the end, so that later tests see
  // the old value.
  const int64_t old = VNGlobalSettings().MaxPixels();
  // The picture has 4 x 4 = 16 pixels. A limit of 15 throws and a limit of 16 passes, so the limit
  // itself is still allowed.
  VNGlobalSettings().SetMaxPixels(15);
  EXPECT_THROW(ReadPcx(f.Bytes()), EVNPixelLimit);
  VNGlobalSettings().SetMaxPixels(16);
  EXPECT_FALSE(ReadPcx(f.Bytes()).Aborted);
  VNGlobalSettings().SetMaxPixels(old);
}

TEST(PcxRead, RunLengthDataEndingEarlyIsRefused) {
  TPcxFile f;
  f.Width = 2;
  f.Height = 3;
  f.Encoding = 1;
  // A run of four bytes fills two lines of BytesPerLine 2, and the third line has no data. The
  // rows that could be decoded do not save the file.
  f.Data = {0xC4, 1};  // two rows of the three
  EXPECT_TRUE(ReadPcx(f.Bytes()).Aborted);
}

// ---------------------------------------------------------------------------------------------
// Writing

std::unique_ptr<TVNBitmap> Pattern(int W, int H) {
  // Row y is made of runs of y + 1 equal pixels: row 0 changes colour at each pixel, row 1 begins
  // with two green and two blue ones. That gives the run-length coder single bytes as well as
  // runs.
  auto b = std::make_unique<TVNBitmap>();
  // ASSERT macros need a function that returns void, so a helper with a result has to use EXPECT.
  EXPECT_TRUE(b->Allocate(W, H, vn24RGB, 0));
  const TRGB colours[4] = {kRed, kGreen, kBlue, kWhite};
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) b->SetPixels_vn24RGB(x, y, colours[((x / (y + 1)) + y) % 4]);
  return b;
}

TEST(PcxWrite, EveryBitTotalReadsBack) {
  struct TCase {
    int Bits, Samples;
    TIOPCXCompression Compression;
    int ExpectBits, ExpectPlanes;
  };
  // Four samples of 8 bits are written as three planes, so that case expects the same layout as 8
  // x 3.
  for (const TCase& c : {TCase{8, 3, ioPCX_RLE, 8, 3}, TCase{8, 3, ioPCX_UNCOMPRESSED, 8, 3},
                         TCase{8, 4, ioPCX_RLE, 8, 3}, TCase{8, 1, ioPCX_RLE, 8, 1},
                         TCase{8, 1, ioPCX_UNCOMPRESSED, 8, 1}, TCase{4, 1, ioPCX_RLE, 4, 1},
                         TCase{4, 1, ioPCX_UNCOMPRESSED, 4, 1}}) {
    SCOPED_TRACE(testing::Message() << c.Bits << "x" << c.Samples << " rle " << int(c.Compression));
    // An odd width makes the padding matter: 67 bytes per plane line become 68 at 8 bits, and 33.5
    // become 34 at 4 bits.
    auto src = Pattern(67, 9);
    TIOParams p;
    p.SetBitsPerSample(c.Bits);
    p.SetSamplesPerPixel(c.Samples);
    p.SetPCX_Compression(c.Compression);
    const std::vector<uint8_t> bytes = WritePcx(*src, p);
    ASSERT_GE(bytes.size(), 128u);
    EXPECT_EQ(bytes[2], c.Compression == ioPCX_RLE ? 1 : 0);
    EXPECT_EQ(bytes[3], c.ExpectBits);
    EXPECT_EQ(bytes[65], c.ExpectPlanes);
    EXPECT_EQ(Get16(bytes, 66) % 2, 0) << "bytes per line are even";
    // The marker byte 12 stands right before the last 768 bytes. The 4-bit cases are left out, as
    // their 16 colours fit in the header.
    if (c.Bits * c.Samples == 8) EXPECT_EQ(bytes[bytes.size() - 769], 12);
    TRead r = ReadPcx(bytes);
    ASSERT_FALSE(r.Aborted);
    ASSERT_EQ(r.Bitmap->Width(), 67);
    ASSERT_EQ(r.Bitmap->Height(), 9);
    // Four colours survive every quantizer exactly.
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 67; ++x) ASSERT_EQ(Px(*r.Bitmap, x, y), Px(*src, x, y)) << x << "," << y;
  }
}

TEST(PcxWrite, OneBitKeepsTheBitsAndItsTwoColours) {
  TVNBitmap src;
  // 13 pixels take two bytes and leave three unused bits per row, which must not disturb the
  // pixels that are read back.
  ASSERT_TRUE(src.Allocate(13, 3, vn1g, 0));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 13; ++x) src.SetPixels_vn1g(x, y, (x + y) % 3 == 0);
  for (TIOPCXCompression comp : {ioPCX_RLE, ioPCX_UNCOMPRESSED}) {
    TIOParams p;
    p.SetBitsPerSample(1);
    p.SetSamplesPerPixel(1);
    p.SetPCX_Compression(comp);
    const std::vector<uint8_t> bytes = WritePcx(src, p);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[3], 1);
    EXPECT_EQ(Get16(bytes, 66), 2);
    // The header palette starts at offset 16 with three bytes per entry, so 19 is the red byte of
    // entry 1.
    EXPECT_EQ(bytes[16 + 3], 255) << "palette entry 1 is white";
    TRead r = ReadPcx(bytes);
    ASSERT_FALSE(r.Aborted);
    ASSERT_EQ(r.Bitmap->PixelFormat(), vn1g);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 13; ++x) EXPECT_EQ(r.Bitmap->Pixels_vn1g(x, y), (x + y) % 3 == 0);
  }
}

// Bytes from 192 up have both top bits set and would read as run codes, so even a single one needs
// a count in front: 200 becomes 193, 200, while 191 stays bare. A count goes up to 63 (code 255),
// so 64 nines are split into 255, 9 and a lone 9.
TEST(PcxWrite, RunLengthCodes) {
  // One row of 2 pixels (bytes per line 2) per plane: a single high byte, runs and their limit.
  struct TCase {
    const char* Name;
    int Width;
    std::vector<uint8_t> Red;  // the red plane's bytes (green and blue are 0)
    std::vector<uint8_t> Expect;  // the coded red plane
  };
  const std::vector<TCase> cases = {
      {"single byte 200", 2, {200, 5}, {193, 200, 5}},
      {"single byte 191", 2, {191, 192}, {191, 193, 192}},
      {"run of two", 2, {7, 7}, {194, 7}},
      {"run of 63 then 1", 64, std::vector<uint8_t>(64, 9), {255, 9, 9}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TVNBitmap src;
    ASSERT_TRUE(src.Allocate(c.Width, 1, vn24RGB, 0));
    for (int x = 0; x < c.Width; ++x) src.SetPixels_vn24RGB(x, 0, TRGB{0, 0, c.Red[size_t(x)]});
    TIOParams p;
    p.SetBitsPerSample(8);
    p.SetSamplesPerPixel(3);
    p.SetPCX_Compression(ioPCX_RLE);
    const std::vector<uint8_t> bytes = WritePcx(src, p);
    ASSERT_GE(bytes.size(), 128 + c.Expect.size());
    // The red plane comes first in the row, so its coded bytes start right behind the 128-byte
    // header. The green and blue planes after it are not compared here.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 128, bytes.begin() + 128 + long(c.Expect.size())), c.Expect);
    TRead r = ReadPcx(bytes);
    ASSERT_FALSE(r.Aborted);
    // Reading back also covers the green and blue planes: a mistake in their coding would break
    // the read or shift the data.
    for (int x = 0; x < c.Width; ++x) EXPECT_EQ(Px(*r.Bitmap, x, 0).r, c.Red[size_t(x)]);
  }
}

TEST(PcxWrite, UnsupportedTotalsAndEmptyBitmapsWriteNothing) {
  auto src = Pattern(4, 4);
  // The totals are 2, 48 and 12 bits per pixel, and the writer itself refuses them. Saving through
  // the component treats such parameters differently, as a later test shows.
  for (auto [bits, samples] : {std::pair{2, 1}, std::pair{16, 3}, std::pair{4, 3}}) {
    TIOParams p;
    p.SetBitsPerSample(bits);
    p.SetSamplesPerPixel(samples);
    bool aborted = false;
    EXPECT_TRUE(WritePcx(*src, p, &aborted).empty());
    EXPECT_TRUE(aborted) << bits << "x" << samples;
  }
  TVNBitmap empty;
  TIOParams p;
  bool aborted = false;
  // The result is ignored because only the flag counts for a bitmap without pixels.
  WritePcx(empty, p, &aborted);
  EXPECT_TRUE(aborted);
}

TEST(PcxWrite, ComponentWritesPagesOfOtherDepthsInTheBitmapsDepth) {
  // Parameters of a 16-bit or a 2-bit picture: 24 bits for a colour bitmap, 1 bit for vn1g.
  struct TCase {
    int Bits, Samples;
    TVNPixelFormat Format;
    uint8_t ExpectBits, ExpectPlanes;
  };
  // Totals of 15, 2 and 16 bits, which WritePcxImage would not take as they are. The component
  // goes by the bitmap's format: vn24RGB gives 8 x 3 and vn1g gives 1 x 1.
  for (const TCase& c : {TCase{5, 3, vn24RGB, 8, 3}, TCase{2, 1, vn24RGB, 8, 3}, TCase{16, 1, vn1g, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.Bits << "x" << c.Samples);
    TVarnixIO io;
    ASSERT_TRUE(io.VNBitmap()->Allocate(6, 2, c.Format, 0));
    io.Params().SetBitsPerSample(c.Bits);
    io.Params().SetSamplesPerPixel(c.Samples);
    for (TIOFileType type : {ioPCX, ioDCX}) {
      TMemoryStream s;
      io.SaveToStream(s, type);
      ASSERT_FALSE(io.Aborting());
      const std::vector<uint8_t> bytes = s.Data();
      // A DCX file with one page starts with 12 bytes: the magic number, one offset and the
      // closing 0, four bytes each. The PCX header of the page follows them.
      const size_t at = type == ioDCX ? 12 : 0;
      ASSERT_GT(bytes.size(), at + 128);
      EXPECT_EQ(bytes[at + 3], c.ExpectBits);
      EXPECT_EQ(bytes[at + 65], c.ExpectPlanes);
    }
  }
}

TEST(PcxWrite, StreamHeaderBlockBoundsThePage) {
  // An 8-bit page in a block, followed by other data: the palette is the page's last 768 bytes,
  // not the stream's.
  auto src = Pattern(9, 4);
  TVarnixIO io;
  io.SetAttachedVNBitmap(src.get());
  io.SetStreamHeaders(true);
  io.Params().SetBitsPerSample(8);
  io.Params().SetSamplesPerPixel(1);
  TMemoryStream s;
  io.SaveToStreamPCX(s);
  ASSERT_FALSE(io.Aborting());
  const int64_t end = s.Position();
  // More than the 768 bytes of a palette, so a reader that searched from the end of the stream
  // would find only 0x55 bytes.
  const std::vector<uint8_t> other(1000, 0x55);
  s.Write(other.data(), int64_t(other.size()));
  s.SetPosition(0);
  TVarnixIO back;
  back.SetStreamHeaders(true);
  ASSERT_TRUE(back.LoadFromStreamPCX(s));
  // The stream must be left right behind the block, where a caller would go on reading its own
  // data.
  EXPECT_EQ(s.Position(), end);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 9; ++x) ASSERT_EQ(back.VNBitmap()->Pixels(x, y), src->Pixels(x, y)) << x << "," << y;
}

TEST(PcxWrite, ResolutionIsStored) {
  auto src = Pattern(5, 5);
  TIOParams p;
  p.SetDpiX(150);
  p.SetDpiY(75);
  const std::vector<uint8_t> bytes = WritePcx(*src, p);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(Get16(bytes, 12), 150);
  EXPECT_EQ(Get16(bytes, 14), 75);
  // Offsets 8 and 10 hold the last column and row, so a 5 x 5 picture stores 4 twice.
  EXPECT_EQ(Get16(bytes, 8), 4);
  EXPECT_EQ(Get16(bytes, 10), 4);
}

// A stream that takes only the first Limit bytes.
class TShortStream : public TMemoryStream {
 public:
  explicit TShortStream(int64_t Limit) : fLimit(Limit) {}
  int64_t Write(const void* Buffer, int64_t Count) override {
    // With Limit 1000 a write of 68 bytes at position 950 stores 50, and later ones store nothing.
    // The answer is the count really written, from which the writer can tell the failure.
    const int64_t n = std::max<int64_t>(0, std::min(Count, fLimit - Position()));
    return n > 0 ? TMemoryStream::Write(Buffer, n) : 0;
  }

 private:
  int64_t fLimit;
};

TEST(PcxWrite, ShortWriteSetsTheAbortFlag) {
  auto src = Pattern(300, 300);
  TIOParams p;
  TShortStream s(1000);
  std::atomic<bool> abort{false};
  TProgressRec pr = NullProgressRec(abort);
  // Called directly because the WritePcx helper makes its own stream, which never runs short. The
  // abort flag is the only sign of the failure.
  WritePcxImage(s, *src, p, pr);
  EXPECT_TRUE(abort.load());
}

// Decodes a file with a peer command into a binary PPM and answers its pixels (empty when the peer
// is not there or fails).
std::vector<TRGB> PeerPixels(const std::string& Command, const std::string& Ppm, int& W, int& H) {
  // The peer's error output is thrown away. A command that is not installed ends with a non-zero
  // status too, so it looks the same as a failed decode.
  if (std::system((Command + " 2>/dev/null").c_str()) != 0) return {};
  TMemoryStream s;
  s.LoadFromFile(Ppm);
  const std::vector<uint8_t> d = s.Data();
  // %n stores how many characters were read and is not counted in the result of sscanf, so a good
  // header gives 3. A header with a comment line does not match and counts as no answer.
  int maxval = 0, consumed = 0;
  if (d.empty() ||
      std::sscanf(reinterpret_cast<const char*>(d.data()), "P6 %d %d %d%n", &W, &H, &maxval, &consumed) != 3 ||
      maxval != 255)
    return {};
  // One whitespace byte separates the header from the pixels. "P6 37 11 255" has 12 characters, so
  // the pixels start at 13.
  const size_t at = size_t(consumed) + 1;
  // Has to come before the copy loop, which reads three bytes for each pixel without looking at
  // the length.
  if (d.size() < at + size_t(W) * H * 3) return {};
  std::vector<TRGB> px(size_t(W) * H);
  // PPM stores r, g, b, while TRGB takes b, g, r.
  for (size_t i = 0; i < px.size(); ++i) px[i] = TRGB{d[at + 3 * i + 2], d[at + 3 * i + 1], d[at + 3 * i]};
  return px;
}

TEST(PcxWrite, PeersDecodeWrittenFilesAlike) {
  varnix::test::TempDir dir;
  auto src = Pattern(37, 11);
  // The 1-bit case: white and black only.
  auto mono = Pattern(37, 11);
  // Black and white only, because one bit per pixel cannot hold the four colours of Pattern. The
  // bitmap itself stays vn24RGB, so the writer has to reduce it.
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 37; ++x) mono->SetPixels_vn24RGB(x, y, ((x / (y + 1)) + y) % 2 ? kWhite : kBlack);
  int checked = 0;
  struct TCase {
    int Bits, Samples;
    TIOPCXCompression Compression;
  };
  for (const TCase& c : {TCase{8, 3, ioPCX_RLE}, TCase{8, 3, ioPCX_UNCOMPRESSED}, TCase{8, 1, ioPCX_RLE},
                         TCase{4, 1, ioPCX_RLE}, TCase{1, 1, ioPCX_RLE}}) {
    TVNBitmap& image = c.Bits == 1 ? *mono : *src;
    TIOParams p;
    p.SetBitsPerSample(c.Bits);
    p.SetSamplesPerPixel(c.Samples);
    p.SetPCX_Compression(c.Compression);
    const std::vector<uint8_t> bytes = WritePcx(image, p);
    ASSERT_FALSE(bytes.empty());
    const std::string file = dir.file("w.pcx"), ppm = dir.file("w.ppm");
    TMemoryStream out;
    out.Write(bytes.data(), int64_t(bytes.size()));
    out.SaveToFile(file);
    for (const std::string& cmd : {"convert " + file + " -depth 8 ppm:" + ppm, "gm convert " + file + " -depth 8 ppm:" + ppm,
                                   "pcxtoppm " + file + " > " + ppm}) {
      // ImageMagick shows these 1-bit pages inverted; Pillow, GraphicsMagick and netpbm read bit 0
      // as palette entry 0 (black), as this reader does.
      if (c.Bits == 1 && cmd.rfind("convert", 0) == 0) continue;
      int w = 0, h = 0;
      const std::vector<TRGB> px = PeerPixels(cmd, ppm, w, h);
      // A peer that is absent or cannot read the file is passed over; only a picture that it did
      // decode can fail the test.
      if (px.empty()) continue;
      SCOPED_TRACE(cmd + " bits " + std::to_string(c.Bits) + "x" + std::to_string(c.Samples));
      // Counts the decodes that were compared. If it is still 0 at the end the test reports itself
      // as skipped, because nothing was proved.
      ++checked;
      ASSERT_EQ(w, 37);
      ASSERT_EQ(h, 11);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) ASSERT_EQ(px[size_t(y) * w + x], image.Pixels(x, y)) << x << "," << y;
    }
  }
  if (checked == 0) GTEST_SKIP() << "no peer decoder (ImageMagick, GraphicsMagick, netpbm) is installed";
}

// ---------------------------------------------------------------------------------------------
// DCX

// A DCX file of solid pages, each a different colour, built by insertion.
std::vector<uint8_t> MakeDcx(const std::vector<TRGB>& Colours) {
  // The first insertion goes into an empty stream, so InsertDcxPage has to start the page table
  // itself.
  TMemoryStream s;
  for (size_t i = 0; i < Colours.size(); ++i) {
    TVNBitmap page(3, 2, vn24RGB);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) page.SetPixels_vn24RGB(x, y, Colours[i]);
    TIOParams p;
    // Index i equals the number of pages already there, which puts each page at the end and keeps
    // the order of Colours.
    p.SetImageIndex(int(i));
    std::atomic<bool> abort{false};
    TProgressRec pr = NullProgressRec(abort);
    // The insertion before has moved the stream, and the next one has to find the page table at
    // the start.
    s.SetPosition(0);
    // The answer is the number of pages after the insertion, so 0 can serve as the sign of
    // failure.
    EXPECT_EQ(InsertDcxPage(s, page, p, pr), int(i) + 1);
    EXPECT_FALSE(abort.load());
  }
  return s.Data();
}

TRGB DcxPageColour(const std::vector<uint8_t>& Bytes, int Index, int* Count = nullptr, int* Read = nullptr) {
  TReadOnlyMemoryStream s(Bytes.data(), int64_t(Bytes.size()));
  TVNBitmap b;
  TIOParams p;
  p.SetImageIndex(Index);
  std::atomic<bool> abort{false};
  TProgressRec pr = NullProgressRec(abort);
  ReadDcxPage(s, b, p, false, pr);
  EXPECT_FALSE(abort.load());
  if (Count) *Count = p.ImageCount();
  // The index is read back after the load, since the reader replaces one that is out of range with
  // the page it really took.
  if (Read) *Read = p.ImageIndex();
  // An empty bitmap gives {1, 1, 1}, a colour that no page in these tests has, so the comparison
  // fails instead of reading a pixel that is not there.
  return b.IsEmpty() ? TRGB{1, 1, 1} : b.Pixels(1, 1);
}

TEST(Dcx, PageIndexIsClampedToThePages) {
  const std::vector<uint8_t> dcx = MakeDcx({kRed, kGreen, kBlue});
  EXPECT_EQ(Get32(dcx, 0), DCX_MAGIC);
  // The magic number takes 4 bytes and three offsets take 12, so the entry that ends the table is
  // at 16.
  EXPECT_EQ(Get32(dcx, 16), 0u) << "the table ends with a 0 entry";
  struct TCase {
    int Index, Read;
    TRGB Colour;
  };
  // An index past the end reads the last page (7 becomes 2) and a negative one reads the first (-3
  // becomes 0).
  for (const TCase& c : {TCase{0, 0, kRed}, TCase{1, 1, kGreen}, TCase{2, 2, kBlue}, TCase{7, 2, kBlue},
                         TCase{-3, 0, kRed}}) {
    int count = 0, read = -1;
    EXPECT_EQ(DcxPageColour(dcx, c.Index, &count, &read), c.Colour) << c.Index;
    EXPECT_EQ(count, 3);
    EXPECT_EQ(read, c.Read);
  }
  TReadOnlyMemoryStream s(dcx.data(), int64_t(dcx.size()));
  EXPECT_EQ(CountDcxPages(s), 3);
  EXPECT_TRUE(IsDcxStream(s));
  // Counting and testing must leave the stream at the start, so that a load can follow without a
  // rewind.
  EXPECT_EQ(s.Position(), 0);
}

TEST(Dcx, InsertionPlacesThePage) {
  struct TCase {
    int Index;
    std::vector<TRGB> Expect;
  };
  // An index from 0 to 2 is the place the new page takes, and the pages from there on move back by
  // one. Index 9 lies past the end and appends like index 2.
  for (const TCase& c : {TCase{0, {kWhite, kRed, kGreen}}, TCase{1, {kRed, kWhite, kGreen}},
                         TCase{2, {kRed, kGreen, kWhite}}, TCase{9, {kRed, kGreen, kWhite}}}) {
    SCOPED_TRACE(c.Index);
    TMemoryStream s;
    const std::vector<uint8_t> two = MakeDcx({kRed, kGreen});
    s.Write(two.data(), int64_t(two.size()));
    s.SetPosition(0);
    TVNBitmap page(3, 2, vn24RGB);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) page.SetPixels_vn24RGB(x, y, kWhite);
    TIOParams p;
    p.SetImageIndex(c.Index);
    std::atomic<bool> abort{false};
    TProgressRec pr = NullProgressRec(abort);
    EXPECT_EQ(InsertDcxPage(s, page, p, pr), 3);
    ASSERT_FALSE(abort.load());
    const std::vector<uint8_t> bytes = s.Data();
    // Reads all three pages, because the old ones have to stay readable after the table and the
    // data have moved.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(DcxPageColour(bytes, i), c.Expect[size_t(i)]) << "page " << i;
  }
}

TEST(Dcx, RefusedDataAndTables) {
  const std::vector<uint8_t> dcx = MakeDcx({kRed, kGreen});
  // An offset past the end of the data is not DCX.
  std::vector<uint8_t> bad = dcx;
  // Offset 8 holds the table entry of the second page. The first page is still intact, but one bad
  // entry is enough to refuse the whole file.
  Put32(bad, 8, uint32_t(bad.size() + 10));
  TReadOnlyMemoryStream s(bad.data(), int64_t(bad.size()));
  EXPECT_FALSE(IsDcxStream(s));
  TVNBitmap b;
  TIOParams p;
  std::atomic<bool> abort{false};
  TProgressRec pr = NullProgressRec(abort);
  ReadDcxPage(s, b, p, false, pr);
  EXPECT_TRUE(abort.load());

  // Inserting into data that is not DCX leaves it as it was.
  TMemoryStream other;
  const std::vector<uint8_t> junk(300, 7);
  other.Write(junk.data(), int64_t(junk.size()));
  other.SetPosition(0);
  TVNBitmap page(2, 2, vn24RGB);
  // pr was made from this flag, and the refused read above has set it. Without the reset the next
  // check would see the old failure.
  abort = false;
  EXPECT_EQ(InsertDcxPage(other, page, p, pr), 0);
  EXPECT_TRUE(abort.load());
  EXPECT_EQ(other.Data(), junk);

  // A page that cannot be written leaves the file as it was.
  TMemoryStream whole;
  whole.Write(dcx.data(), int64_t(dcx.size()));
  whole.SetPosition(0);
  TVNBitmap empty;
  abort = false;
  // The file is good this time and the page is at fault, as it has no pixels. The comparison below
  // requires that not a byte of the file has changed.
  EXPECT_EQ(InsertDcxPage(whole, empty, p, pr), 0);
  EXPECT_TRUE(abort.load());
  EXPECT_EQ(whole.Data(), dcx);
}

TEST(Dcx, AFullTableTakesNoMorePages) {
  // 1024 table entries, all naming the same page.
  const std::vector<uint8_t> one = MakeDcx({kRed});
  // With a single page in the file, everything from its offset to the end belongs to that page.
  const std::vector<uint8_t> page(one.begin() + Get32(one, 4), one.end());
  // The magic number, 1024 entries and the closing 0: 4 + 4 * 1025 = 4104 bytes.
  std::vector<uint8_t> full(4 + 4 * 1025, 0);
  Put32(full, 0, DCX_MAGIC);
  // Runs before the page is appended, while full.size() is still 4104. That is exactly where the
  // page will start, so all entries point to it.
  for (int i = 0; i < 1024; ++i) Put32(full, 4 + 4 * size_t(i), uint32_t(full.size()));
  full.insert(full.end(), page.begin(), page.end());
  TMemoryStream s;
  s.Write(full.data(), int64_t(full.size()));
  s.SetPosition(0);
  EXPECT_EQ(CountDcxPages(s), 1024);
  TVNBitmap extra(2, 2, vn24RGB);
  TIOParams p;
  // The place right behind the last page, where an insertion would append if the table had room.
  p.SetImageIndex(1024);
  std::atomic<bool> abort{false};
  TProgressRec pr = NullProgressRec(abort);
  EXPECT_EQ(InsertDcxPage(s, extra, p, pr), 0);
  EXPECT_TRUE(abort.load());
  EXPECT_EQ(s.Data(), full);
  // Index 1023 is the last entry of the full table and must still be readable.
  EXPECT_EQ(DcxPageColour(full, 1023), kRed);
}

TEST(Dcx, ComponentInsertsIntoFilesAndKeepsThemWholeOnFailure) {
  varnix::test::TempDir dir;
  const std::string name = dir.file("pages.dcx");
  TVarnixIO io;
  ASSERT_TRUE(io.VNBitmap()->Allocate(4, 4, vn24RGB, 0));
  for (int i = 0; i < 3; ++i) {
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) io.VNBitmap()->SetPixels_vn24RGB(x, y, TRGB{uint8_t(40 * i), 0, 0});
    io.Params().SetImageIndex(i);
    // The first page creates the file and the later ones are added to it, so the order of these
    // two calls matters.
    if (i == 0) io.SaveToFileDCX(name);
    else io.InsertToFileDCX(name);
    ASSERT_FALSE(io.Aborting()) << i;
  }
  TVarnixIO reader;
  EXPECT_EQ(VNFileFrameCount(name), 3);
  for (int i = 0; i < 3; ++i) {
    reader.Params().SetImageIndex(i);
    ASSERT_TRUE(reader.LoadFromFileDCX(name));
    EXPECT_EQ(reader.VNBitmap()->Pixels(2, 2).b, 40 * i);
    EXPECT_EQ(reader.Params().ImageCount(), 3);
  }

  // A file that is not DCX stays as it was.
  const std::string plain = dir.file("plain.dcx");
  {
    // The block around this stream closes the file, and so writes it out, before its size is
    // taken.
    std::ofstream f(plain, std::ios::binary);
    f << "not a page table at all";
  }
  const auto before = std::filesystem::file_size(plain);
  io.InsertToFileDCX(plain);
  EXPECT_TRUE(io.Aborting());
  // Size and content are both compared, so neither added nor changed bytes can go unnoticed.
  EXPECT_EQ(std::filesystem::file_size(plain), before);
  std::ifstream f(plain, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "not a page table at all");
}

}  // namespace
