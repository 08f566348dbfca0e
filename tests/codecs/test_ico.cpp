// Icon and cursor reader and icon writer: directories and entries, every bitmap depth with its AND
// mask, PNG images, sizes of 256, hot spots, refused data, and written files read back here and by
// peers.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "VNTestUtil.h"
#include "codecs/bmpfilt/bmpfilt.h"
#include "codecs/ico/ico.h"
#include "codecs/pngfilt/pngfilt.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "image/VNSettings.h"
#include "io/VNFormats.h"
#include "io/VNVarnixIO.h"
#include "platform/VNStreams.h"
#include "test_peer_decode.h"

namespace varnix::test {
namespace {

using TBytes = std::vector<uint8_t>;

// Appends the low 16 bits of v, low byte first, and drops the rest. Put32 counts on that when it
// passes its whole value for the first half: 0x12345678 comes out as 78 56 34 12.
void Put16(TBytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32(TBytes& b, uint32_t v) {
  Put16(b, v);
  Put16(b, v >> 16);
}

// Pixel values top-down: palette indexes for 1, 4 and 8 bits, 0xRRGGBB for 24 bits and
// 0xAARRGGBB for 32 bits; Clear marks AND bits (1 = transparent), top-down too.
struct TDib {
  int w = 0, h = 0, bits = 0;
  std::vector<uint32_t> palette;  // 0xRRGGBB
  std::vector<uint32_t> pixels;
  // May stay empty: DibBytes then writes AND rows of zeros, which mark every pixel opaque.
  std::vector<bool> clear;
  // When false the AND rows are left out, but the header's height stays doubled, so the data looks
  // cut off.
  bool withAnd = true;
  int headerBits = -1;  // the header's bit count when it differs from bits
};

// Lays out a 40-byte header, the palette, the colour rows and the AND rows. Tests patch the result
// by offset: width at 4, height at 8, bit count at 14, compression at 16, colours used at 32. The
// pixels list must hold w * h values, since it is indexed without a check.
TBytes DibBytes(const TDib& d) {
  TBytes b;
  Put32(b, 40);
  Put32(b, uint32_t(d.w));
  // An icon's header counts the colour rows and the AND rows together, so a picture 2 rows high is
  // stored with height 4.
  Put32(b, uint32_t(2 * d.h));
  Put16(b, 1);
  Put16(b, uint32_t(d.headerBits >= 0 ? d.headerBits : d.bits));
  Put32(b, 0);
  Put32(b, 0);
  Put32(b, 3780);  // 96 dpi
  Put32(b, 3780);
  Put32(b, 0);
  Put32(b, 0);
  // Each colour takes four bytes: blue, green, red and a zero.
  for (uint32_t c : d.palette) Put32(b, c);
  // Both kinds of row are padded to whole 4-byte units, each by its own depth. Four pixels at 24
  // bits are 96 bits and take 12 bytes; the AND row of the same four pixels needs 4 bits and still
  // takes 4 bytes.
  const size_t xorStride = size_t((d.w * d.bits + 31) / 32 * 4), andStride = size_t((d.w + 31) / 32 * 4);
  // The file stores the bottom row first while the pixels list is top-down, hence the loop from
  // the last row. The AND rows below run the same way, or the mask would be upside down against
  // the picture.
  for (int y = d.h - 1; y >= 0; --y) {
    TBytes row(xorStride, 0);
    for (int x = 0; x < d.w; ++x) {
      const uint32_t v = d.pixels[size_t(y * d.w + x)];
      switch (d.bits) {
        case 1: if (v) row[size_t(x) >> 3] |= uint8_t(0x80 >> (x & 7)); break;
        // The even column goes into the high nibble. Both halves are joined with OR, so v must
        // stay below 16 or it would spill into its neighbour.
        case 4: row[size_t(x) >> 1] |= uint8_t((x & 1) ? v : v << 4); break;
        case 8: row[size_t(x)] = uint8_t(v); break;
        case 24:
          // Taking the low byte first turns 0xRRGGBB into the stored order blue, green, red; the
          // 32-bit case adds alpha as the fourth byte.
          for (int k = 0; k < 3; ++k) row[3 * size_t(x) + size_t(k)] = uint8_t(v >> (8 * k));
          break;
        default:
          for (int k = 0; k < 4; ++k) row[4 * size_t(x) + size_t(k)] = uint8_t(v >> (8 * k));
      }
    }
    b.insert(b.end(), row.begin(), row.end());
  }
  if (d.withAnd)
    for (int y = d.h - 1; y >= 0; --y) {
      TBytes row(andStride, 0);
      for (int x = 0; x < d.w; ++x)
        if (!d.clear.empty() && d.clear[size_t(y * d.w + x)]) row[size_t(x) >> 3] |= uint8_t(0x80 >> (x & 7));
      b.insert(b.end(), row.begin(), row.end());
    }
  return b;
}

// One directory entry with its image data. Nothing ties the stored fields to the data, so a test
// can make them disagree. In a cursor file the planes and bitCount places hold the x and y of the
// hot spot.
struct TEntry {
  int w, h;  // as stored: 0 means 256
  int colors = 0, reserved = 0, planes = 1, bitCount = 0;
  TBytes data;
};

// Writes the 6-byte head, 16 bytes per entry, then all image data in entry order. With one entry
// the image starts at 6 + 16 = 22, the base that the patched offsets in the tests use.
TBytes IconFile(int Type, const std::vector<TEntry>& Entries) {
  TBytes b;
  Put16(b, 0);
  Put16(b, uint32_t(Type));
  Put16(b, uint32_t(Entries.size()));
  uint32_t offset = uint32_t(6 + 16 * Entries.size());
  for (const TEntry& e : Entries) {
    b.push_back(uint8_t(e.w));
    b.push_back(uint8_t(e.h));
    b.push_back(uint8_t(e.colors));
    b.push_back(uint8_t(e.reserved));
    Put16(b, uint32_t(e.planes));
    Put16(b, uint32_t(e.bitCount));
    Put32(b, uint32_t(e.data.size()));
    Put32(b, offset);
    // The images follow each other without gaps, so the next offset is this one plus this size.
    offset += uint32_t(e.data.size());
  }
  for (const TEntry& e : Entries) b.insert(b.end(), e.data.begin(), e.data.end());
  return b;
}

// Belongs to the caller, so a test can set params before the read and still look at the bitmap
// after the reader has thrown.
struct TRead {
  bool ok = false;
  TVNBitmap bmp;
  TIOParams params;
  std::unique_ptr<TVNMask> mask;
};

// Runs one reader over Data and turns its abort flag into R.ok. Exceptions pass through and leave
// ok false. Icons are read with vnliNone, so tests of the other large-icon modes call ReadIcoImage
// themselves.
void Read(const TBytes& Data, TRead& R, int Index = 0, bool Cursor = false, bool ParamsOnly = false,
          bool Native = false) {
  TReadOnlyMemoryStream s(Data.data(), int64_t(Data.size()));
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting);
  // Only these two settings are overwritten; others made beforehand, such as SetIsResource, stay
  // in force.
  R.params.SetImageIndex(Index);
  R.params.SetNativePixelFormat(Native);
  if (Cursor) ReadCurImage(s, R.bmp, R.params, false, R.mask, progress, ParamsOnly);
  else ReadIcoImage(s, R.bmp, R.params, vnliNone, false, R.mask, progress, ParamsOnly);
  R.ok = !aborting.load();
}

// A missing mask counts as opaque, so a result of 255 does not show that a mask exists; tests that
// care check the pointer first.
int MaskAt(const TRead& R, int x, int y) { return R.mask ? R.mask->GetPixel(x, y) : 255; }

// A 4 x 2 picture per depth: distinct pixels and the right-hand column transparent.
TDib Sample(int Bits) {
  TDib d;
  d.w = 4;
  d.h = 2;
  d.bits = Bits;
  if (Bits == 1) d.palette = {0x000000, 0xFFFFFF};
  if (Bits == 4 || Bits == 8) {
    // The palette is full, 16 or 256 entries, because the header's colours-used field is written
    // as 0. Entries other than 1 to 3 stay black.
    d.palette.assign(size_t(1) << Bits, 0);
    d.palette[1] = 0xFF0000;
    d.palette[2] = 0x00FF00;
    d.palette[3] = 0x0000FF;
  }
  // Eight pixels, two rows of four. Indexes repeat 0 1 0 1 at one bit and 0 1 2 3 at 4 and 8 bits,
  // so there the index follows from the column. True-colour values grow from 0x102030 at i = 0 to
  // 0x810180 at i = 7, all different.
  for (int i = 0; i < 8; ++i) {
    uint32_t v;
    if (Bits == 1) v = uint32_t(i & 1);
    else if (Bits <= 8) v = uint32_t(i % 4);
    else v = 0x102030u * uint32_t(i + 1) & 0xFFFFFF;
    if (Bits == 32) v |= 0xFF000000u;
    d.pixels.push_back(v);
    d.clear.push_back(i % 4 == 3);
  }
  return d;
}

TEST(IcoRead, EveryDepthWithItsMask) {
  for (int bits : {1, 4, 8, 24, 32}) {
    SCOPED_TRACE(bits);
    TDib d = Sample(bits);
    // Gives the right-hand column alpha 0 in the first row and 0x80 in the second, although its
    // AND bits are set in both. A mask of 128 at (3, 1) therefore shows that the alpha values are
    // used and not the AND bits.
    if (bits == 32) d.pixels[3] &= 0x00FFFFFF, d.pixels[7] = (d.pixels[7] & 0x00FFFFFF) | 0x80000000;
    TRead r;
    // The colour count is one byte: 1 and 4 bits give 2 and 16, while 256 does not fit and is
    // masked to 0.
    Read(IconFile(1, {{4, 2, bits <= 8 ? (1 << bits) & 0xFF : 0, 0, 1, bits, DibBytes(d)}}), r);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.bmp.Width(), 4);
    ASSERT_EQ(r.bmp.Height(), 2);
    EXPECT_EQ(r.bmp.PixelFormat(), bits == 1 ? vn1g : vn24RGB);
    EXPECT_EQ(r.params.ICO_Format(), vnifICO);
    // The header's 3780 pixels per metre times 0.0254 is 96.01, which must come back as 96.
    EXPECT_EQ(r.params.DpiX(), 96);
    ASSERT_NE(r.mask, nullptr);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 4; ++x) {
        SCOPED_TRACE(x + 10 * y);
        const uint32_t v = d.pixels[size_t(y * 4 + x)];
        TRGB want;
        if (bits == 1) want = v ? TRGB{255, 255, 255} : TRGB{0, 0, 0};
        else if (bits <= 8) {
          const uint32_t c = d.palette[v];
          // TRGB takes blue first, so the palette's 0xFF0000 becomes {0, 0, 255}.
          want = TRGB{uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)};
        } else {
          want = TRGB{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)};
        }
        if (bits == 32) {
          // Colour is compared even where alpha is 0: at 32 bits the reader must keep the colour
          // under transparent pixels.
          EXPECT_EQ(r.bmp.Pixels(x, y), want);
          EXPECT_EQ(MaskAt(r, x, y), int(v >> 24));
        } else if (x == 3) {
          EXPECT_EQ(MaskAt(r, x, y), 0);
          // Palette pictures show the background colour there; one bit draws over it.
          const TRGB shown = bits == 1 ? TRGB{0, 0, 0} : TRGB{255, 255, 255};
          if (bits <= 8) EXPECT_EQ(r.bmp.Pixels(x, y), shown);
        } else {
          EXPECT_EQ(MaskAt(r, x, y), 255);
          EXPECT_EQ(r.bmp.Pixels(x, y), want);
        }
      }
  }
}

TEST(IcoRead, AlphaOfZeroEverywhereTakesTheAndMask) {
  TDib d = Sample(32);
  // With no alpha set anywhere, using it as the mask would hide the whole picture. The AND bits
  // decide instead: column 3 is transparent and column 2 opaque.
  for (uint32_t& v : d.pixels) v &= 0x00FFFFFF;
  TRead r;
  Read(IconFile(1, {{4, 2, 0, 0, 1, 32, DibBytes(d)}}), r);
  ASSERT_TRUE(r.ok);
  ASSERT_NE(r.mask, nullptr);
  EXPECT_EQ(MaskAt(r, 3, 0), 0);
  EXPECT_EQ(MaskAt(r, 2, 0), 255);
}

TEST(IcoRead, OpaqueImagesAndMissingAndRowsGiveNoMask) {
  TDib d = Sample(24);
  // All AND bits are clear, and the expected result is no mask object at all, not one filled with
  // 255.
  d.clear.assign(8, false);
  TRead r;
  Read(IconFile(1, {{4, 2, 0, 0, 1, 24, DibBytes(d)}}), r);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.mask, nullptr);
  // The AND rows cut off at the end of the file: the picture is read, opaque.
  TDib cut = Sample(24);
  cut.withAnd = false;
  TRead c;
  Read(IconFile(1, {{4, 2, 0, 0, 1, 24, DibBytes(cut)}}), c);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.mask, nullptr);
}

TEST(IcoRead, IndexesBeyondAShortPaletteReadBlack) {
  // Colours used 1: a one-entry palette, while the rows use index 1 as well.
  for (int bits : {1, 4}) {
    SCOPED_TRACE(bits);
    TDib d = Sample(bits);
    d.palette = {0x00FF00};
    TBytes dib = DibBytes(d);
    // Low byte of the header's colours-used field. A 0 there stands for a full palette, and the
    // reader would then take the bytes of the rows for colours.
    dib[32] = 1;
    TRead r;
    Read(IconFile(1, {{4, 2, 0, 0, 1, bits, dib}}), r);
    ASSERT_TRUE(r.ok);
    // At one bit too the result is 24-bit: the only colour is green, which the vn1g format given
    // for the black and white palette could not show.
    EXPECT_EQ(r.bmp.PixelFormat(), vn24RGB);
    EXPECT_EQ(r.bmp.Pixels(0, 0), (TRGB{0, 255, 0}));
    EXPECT_EQ(r.bmp.Pixels(1, 0), (TRGB{0, 0, 0}));
  }
}

TEST(IcoRead, LargeIconDrawnInItsTopRows) {
  // A 256 x 256 image (entry size 0) visible only in rows 10 .. 20, columns 5 .. 30.
  TDib d;
  d.w = d.h = 256;
  d.bits = 32;
  // Alpha is 0 outside the rectangle, and clear stays empty, so visibility rests on the alpha
  // values alone.
  d.pixels.assign(size_t(256) * 256, 0);
  for (int y = 10; y <= 20; ++y)
    for (int x = 5; x <= 30; ++x) d.pixels[size_t(y) * 256 + size_t(x)] = 0xFF112233u;
  const TBytes file = IconFile(1, {{0, 0, 0, 0, 1, 32, DibBytes(d)}});
  auto read = [&](TVNLargeIconMode Mode, TRead& R) {
    TReadOnlyMemoryStream s(file.data(), int64_t(file.size()));
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting);
    ReadIcoImage(s, R.bmp, R.params, Mode, false, R.mask, progress, false);
    R.ok = !aborting.load();
  };
  TRead none, reject, crop;
  // The same file in three modes: vnliNone returns it whole, vnliReject aborts, and vnliCrop cuts
  // it to the box of visible pixels.
  read(vnliNone, none);
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.bmp.Width(), 256);
  read(vnliReject, reject);
  EXPECT_FALSE(reject.ok);
  read(vnliCrop, crop);
  ASSERT_TRUE(crop.ok);
  // Columns 5 to 30 make 30 - 5 + 1 = 26, rows 10 to 20 make 20 - 10 + 1 = 11.
  EXPECT_EQ(crop.bmp.Width(), 26);
  EXPECT_EQ(crop.bmp.Height(), 11);
  EXPECT_EQ(crop.params.Width(), 26);
  EXPECT_EQ(crop.bmp.Pixels(0, 0), (TRGB{0x33, 0x22, 0x11}));
  // In crop mode the transparency arrives in the bitmap's own alpha channel and the separate mask
  // stays null. Row 10, column 25 below is the last pixel of the box, (30, 20) in the source.
  EXPECT_EQ(crop.mask, nullptr);
  ASSERT_TRUE(crop.bmp.HasAlphaChannel());
  EXPECT_EQ(crop.bmp.AlphaChannel()->ScanLine(10)[25], 255);

  // Visible rows below the top 66 leave the picture whole in every mode.
  for (int x = 5; x <= 30; ++x) d.pixels[size_t(100) * 256 + size_t(x)] = 0xFF112233u;
  const TBytes low = IconFile(1, {{0, 0, 0, 0, 1, 32, DibBytes(d)}});
  TRead kept;
  {
    TReadOnlyMemoryStream s(low.data(), int64_t(low.size()));
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting);
    ReadIcoImage(s, kept.bmp, kept.params, vnliReject, false, kept.mask, progress, false);
    EXPECT_FALSE(aborting.load());
  }
  EXPECT_EQ(kept.bmp.Width(), 256);
}

TEST(IcoRead, PaletteIndexesWithNativeFormat) {
  const TDib d = Sample(4);
  TRead r;
  Read(IconFile(1, {{4, 2, 16, 0, 1, 4, DibBytes(d)}}), r, 0, false, false, true);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.bmp.PixelFormat(), vn8p);
  // Each 4-bit index gets a byte of its own in vn8p. Pixel (2, 1) is number 6 of the sample, so
  // its index is 6 % 4 = 2.
  EXPECT_EQ(r.bmp.Pixels_vn8(1, 0), 1);  // high nibble first
  EXPECT_EQ(r.bmp.Pixels_vn8(2, 1), 2);
  EXPECT_EQ(r.bmp.GetPalette(1), (TRGB{0, 0, 255}));
  ASSERT_NE(r.mask, nullptr);
  EXPECT_EQ(MaskAt(r, 3, 1), 0);
}

TEST(IcoRead, DirectoryIndexSizesAndDepths) {
  TDib small = Sample(8), large = Sample(32);
  large.w = 256;
  large.h = 1;
  large.pixels.assign(256, 0xFF123456u);
  large.clear.assign(256, false);
  // The second entry leaves its depth to the colour count, the third has width and height 0.
  const TBytes file = IconFile(1, {{4, 2, 0, 0, 1, 8, DibBytes(small)},
                                   {4, 2, 16, 0, 0, 0, DibBytes(Sample(4))},
                                   {0, 1, 0, 0, 1, 32, DibBytes(large)}});
  TRead r;
  Read(file, r, 2);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.params.ImageCount(), 3);
  // The width is stored as 0 in the entry and must read as 256, both here and in ICO_Sizes(2).
  EXPECT_EQ(r.bmp.Width(), 256);
  EXPECT_EQ(r.params.ICO_Sizes(0), (TIOICOSize{4, 2}));
  EXPECT_EQ(r.params.ICO_Sizes(2), (TIOICOSize{256, 1}));
  // Asking for an entry past the last one answers a size of 0 x 0.
  EXPECT_EQ(r.params.ICO_Sizes(3), (TIOICOSize{0, 0}));
  EXPECT_EQ(r.params.ICO_BitCount(0), 8);
  EXPECT_EQ(r.params.ICO_BitCount(1), 4);
  EXPECT_EQ(r.params.ICO_BitCount(2), 32);
  // 32 bits are reported as 4 samples of 8 bits, while the 4-bit entry read next is reported as 4
  // bits per sample.
  EXPECT_EQ(r.params.BitsPerSample(), 8);
  EXPECT_EQ(r.params.SamplesPerPixel(), 4);

  TRead second;
  Read(file, second, 1);
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.params.BitsPerSample(), 4);

  // An index equal to the count is refused.
  TRead beyond;
  Read(file, beyond, 3);
  EXPECT_FALSE(beyond.ok);
  EXPECT_TRUE(beyond.bmp.IsEmpty());

  // Parameters only: the directory and the header, no pixels.
  TRead only;
  Read(file, only, 0, false, true);
  ASSERT_TRUE(only.ok);
  EXPECT_TRUE(only.bmp.IsEmpty());
  EXPECT_EQ(only.params.Width(), 4);
  EXPECT_EQ(only.params.ImageCount(), 3);
}

TEST(IcoRead, HeaderSizeWinsOverAWrongEntry) {
  // The entry says 16 x 32 (the doubled height); the header's 4 x 2 is what the rows hold.
  TRead r;
  Read(IconFile(1, {{16, 32, 0, 0, 1, 8, DibBytes(Sample(8))}}), r);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.bmp.Width(), 4);
  EXPECT_EQ(r.bmp.Height(), 2);
}

TEST(IcoRead, ResourcesWithoutDirectory) {
  // An icon resource is the bitmap alone; a cursor resource starts with its hot spot.
  const TBytes dib = DibBytes(Sample(8));
  TRead icon;
  // Must be set before the read: the data starts at the bitmap header and has no directory to find
  // it by.
  icon.params.SetIsResource(true);
  Read(dib, icon, 0);
  ASSERT_TRUE(icon.ok);
  EXPECT_EQ(icon.bmp.Width(), 4);
  EXPECT_EQ(icon.bmp.Height(), 2);
  EXPECT_EQ(icon.params.ImageCount(), 1);
  ASSERT_NE(icon.mask, nullptr);
  EXPECT_EQ(MaskAt(icon, 3, 0), 0);

  // The hot spot as two 16-bit values, low byte first: x = 7, y = 9. The bitmap header follows at
  // byte 4.
  TBytes cur = {7, 0, 9, 0};
  const TBytes mono = DibBytes(Sample(1));
  cur.insert(cur.end(), mono.begin(), mono.end());
  TRead cursor;
  cursor.params.SetIsResource(true);
  Read(cur, cursor, 0, true);
  ASSERT_TRUE(cursor.ok);
  EXPECT_EQ(cursor.params.CUR_XHotSpot(), 7);
  EXPECT_EQ(cursor.params.CUR_YHotSpot(), 9);
  EXPECT_EQ(cursor.bmp.PixelFormat(), vn1g);

  TRead cut;
  cut.params.SetIsResource(true);
  // 30 bytes end inside the 40-byte header, so there is no complete header to read and the load
  // must abort.
  Read(TBytes(dib.begin(), dib.begin() + 30), cut, 0);
  EXPECT_FALSE(cut.ok);
}

// The icon reader gets a whole BMP file and must load it, not refuse it. Only the last pixel, (4,
// 2), is coloured, so flipped rows or a wrong stride for the odd width would show.
TEST(IcoRead, BitmapFileIsReadAsBitmap) {
  TVNBitmap src(5, 3, vn24RGB, 0);
  src.SetPixels_vn24RGB(4, 2, TRGB{1, 2, 3});
  TIOParams p;
  TMemoryStream m;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting);
  SaveBmpImage(m, src, p, false, progress);
  ASSERT_FALSE(aborting.load());
  TRead r;
  Read(TBytes(m.Data().begin(), m.Data().end()), r);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.bmp.Width(), 5);
  EXPECT_EQ(r.bmp.Pixels(4, 2), (TRGB{1, 2, 3}));
}

TEST(IcoRead, PngImages) {
  TVNBitmap src(6, 5, vn24RGB, 0);
  src.SetPixels_vn24RGB(5, 4, TRGB{10, 20, 30});
  TIOParams p;
  TMemoryStream png;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting);
  SavePngImage(png, src, p, progress);
  // A bitmap image and a PNG image share one file, so the format has to be told per image and not
  // per file.
  const TBytes file = IconFile(1, {{4, 2, 0, 0, 1, 8, DibBytes(Sample(8))},
                                   {6, 5, 0, 0, 1, 32, TBytes(png.Data().begin(), png.Data().end())}});
  TRead r;
  Read(file, r, 1);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.params.ICO_Format(), vnifPNG);
  // Count and index must be those of the icon directory, although the picture itself came from the
  // PNG reader.
  EXPECT_EQ(r.params.ImageCount(), 2);
  EXPECT_EQ(r.params.ImageIndex(), 1);
  EXPECT_EQ(r.bmp.Pixels(5, 4), (TRGB{10, 20, 30}));
}

TEST(CurRead, HotSpotAndImage) {
  // The entry's planes 3 and bitCount 1 are the hot spot here, x = 3 and y = 1.
  const TBytes file = IconFile(2, {{4, 2, 0, 0, 3, 1, DibBytes(Sample(1))}});
  TRead r;
  Read(file, r, 0, true);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.params.CUR_XHotSpot(), 3);
  EXPECT_EQ(r.params.CUR_YHotSpot(), 1);
  EXPECT_EQ(r.params.ICO_BitCount(0), 1);  // the header's, not the hot spot
  EXPECT_EQ(r.bmp.PixelFormat(), vn1g);
  EXPECT_EQ(MaskAt(r, 3, 0), 0);
  TRead beyond;
  Read(file, beyond, 1, true);
  EXPECT_FALSE(beyond.ok);
}

TEST(IcoRead, BrokenFilesAreRefused) {
  const TBytes good = IconFile(1, {{4, 2, 0, 0, 1, 8, DibBytes(Sample(8))}});
  // Answers a copy of the good file with the bytes from offset At replaced. There is no bounds
  // check, so At plus the bytes given must lie inside the file.
  auto with = [&](size_t At, std::initializer_list<uint8_t> Bytes) {
    TBytes b = good;
    size_t i = At;
    for (uint8_t v : Bytes) b[i++] = v;
    return b;
  };
  TDib zeroDepth = Sample(8);
  zeroDepth.headerBits = 0;
  TDib bomb = Sample(1);
  bomb.w = 65535;  // header claims 65535 x 65535 with a few bytes of data
  const TBytes bombFile = [&] {
    TBytes b = IconFile(1, {{16, 16, 2, 0, 1, 1, DibBytes(Sample(1))}});
    // The width becomes 0x0000FFFF = 65535 and the doubled height 0x0001FFFE = 131070, which is 2
    // * 65535.
    b[22 + 4] = 0xFF, b[22 + 5] = 0xFF, b[22 + 8] = 0xFE, b[22 + 9] = 0xFF, b[22 + 10] = 0x01;
    return b;
  }();
  // Offsets used below: 4 is the image count, 9 the entry's reserved byte, 18 its data offset, and
  // 22 the bitmap header. Cutting 20 bytes from the end removes both AND rows (8), both colour
  // rows (8) and the last palette entry (4).
  const struct {
    const char* name;
    TBytes data;
  } cases[] = {
      {"empty", {}},
      {"head cut", TBytes(good.begin(), good.begin() + 5)},
      {"no images", with(4, {0, 0})},
      {"directory cut", TBytes(good.begin(), good.begin() + 20)},
      {"offset beyond the data", with(18, {0xFF, 0xFF, 0, 0})},
      {"reserved byte with unequal sides", with(9, {1})},
      {"header smaller than 40", with(22, {12})},
      {"width 0", with(22 + 4, {0, 0, 0, 0})},
      {"height 0", with(22 + 8, {0, 0, 0, 0})},
      {"negative height", with(22 + 8, {0xFC, 0xFF, 0xFF, 0xFF})},
      {"no depth anywhere", IconFile(1, {{4, 2, 0, 0, 1, 0, DibBytes(zeroDepth)}})},
      {"depth not decoded", with(22 + 14, {16, 0})},
      {"run-length compression", with(22 + 16, {1})},
      {"colour rows cut", TBytes(good.begin(), good.end() - 20)},
      {"huge header size", bombFile},
  };
  for (const auto& c : cases) {
    // Every case runs with and without the native pixel format, and both must refuse it.
    for (bool native : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (native ? ", native format" : ""));
      TRead r;
      // These refusals must come through the abort flag and not as an exception, and must leave
      // the bitmap empty.
      ASSERT_NO_THROW(Read(c.data, r, 0, false, false, native));
      EXPECT_FALSE(r.ok);
      EXPECT_TRUE(r.bmp.IsEmpty());
    }
  }
}

TEST(IcoRead, ImagesBeyondThePixelLimitRaiseBeforeAllocating) {
  // The limit is a global setting, so the destructor puts it back on every way out; otherwise
  // later tests in the same process would run with a limit of 8 pixels.
  struct TRestore {
    int64_t saved = VNGlobalSettings().MaxPixels();
    ~TRestore() { VNGlobalSettings().SetMaxPixels(saved); }
  } restore;
  // The icon has 4 * 2 = 8 pixels. A limit of 7 must raise and a limit of 8 must pass, so the
  // limit itself is still allowed.
  VNGlobalSettings().SetMaxPixels(7);
  const TBytes file = IconFile(1, {{4, 2, 0, 0, 1, 24, DibBytes(Sample(24))}});
  TRead r;
  EXPECT_THROW(Read(file, r), EVNPixelLimit);
  EXPECT_TRUE(r.bmp.IsEmpty());
  VNGlobalSettings().SetMaxPixels(8);
  TRead ok;
  Read(file, ok);
  EXPECT_TRUE(ok.ok);
}

// Writing ------------------------------------------------------------------------------------

// A 40 x 30 colour picture with a transparent band and a half-transparent corner.
void MakeSource(TVNBitmap& B) {
  B.Allocate(40, 30, vn24RGB, 0);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) B.SetPixels_vn24RGB(x, y, TRGB{uint8_t(x * 6), uint8_t(y * 8), uint8_t(x < 20 ? 200 : 40)});
  // The band of 8 columns wins over the 5 top rows where they cross. It covers a fifth of the
  // width and the corner a sixth of the height, so both still reach the outermost pixels when the
  // picture is scaled to 16 x 16.
  TVNBitmap* a = B.AlphaChannel();
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) a->ScanLine(y)[x] = x < 8 ? 0 : (y < 5 ? 128 : 255);
}

// An entry as stored, with nothing converted: a side of 256 shows here as 0.
struct TDirEntry {
  int w, h, colors, planes, bitCount;
  uint32_t size, offset;
};

// Reads the head and the entries without checking the length, so F must be a completely written
// file of at least 6 + 16 * n bytes.
std::vector<TDirEntry> Directory(const std::vector<uint8_t>& F) {
  std::vector<TDirEntry> r;
  const int n = F[4] | F[5] << 8;
  for (int i = 0; i < n; ++i) {
    const uint8_t* e = F.data() + 6 + 16 * i;
    r.push_back({e[0], e[1], e[2], e[4] | e[5] << 8, e[6] | e[7] << 8, uint32_t(e[8] | e[9] << 8 | e[10] << 16 | e[11] << 24),
                 uint32_t(e[12] | e[13] << 8 | e[14] << 16 | e[15] << 24)});
  }
  return r;
}

// Bits and Sizes run in parallel and the number of images comes from Sizes, so Bits must be at
// least as long. After an abort the answered bytes are whatever had been written by then.
std::vector<uint8_t> WriteIcon(TVNBitmap& Src, TIOParams& P, const std::vector<int>& Bits,
                               const std::vector<TIOICOSize>& Sizes, bool* Aborted = nullptr) {
  TMemoryStream m;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting);
  WriteIcoFile(m, Src, P, Bits.data(), Sizes.data(), int(Sizes.size()), progress);
  if (Aborted) *Aborted = aborting.load();
  return std::vector<uint8_t>(m.Data().begin(), m.Data().end());
}

TEST(IcoWrite, EveryDepthAndSizeReadsBack) {
  TVNBitmap src;
  MakeSource(src);
  TIOParams p;
  const std::vector<int> bits = {1, 4, 8, 24, 32, 15, 32};
  const std::vector<TIOICOSize> sizes = {{16, 16}, {24, 24}, {32, 32}, {40, 30}, {48, 48}, {20, 15}, {256, 256}};
  bool aborted = true;
  const auto file = WriteIcon(src, p, bits, sizes, &aborted);
  ASSERT_FALSE(aborted);
  const auto dir = Directory(file);
  ASSERT_EQ(dir.size(), sizes.size());
  // Palette depths: colour count min(2^bits, 255), planes and bit count 0; others 1 and the depth.
  EXPECT_EQ(dir[0].colors, 2);
  EXPECT_EQ(dir[1].colors, 16);
  EXPECT_EQ(dir[2].colors, 255);
  EXPECT_EQ(dir[2].bitCount, 0);
  EXPECT_EQ(dir[2].planes, 0);
  EXPECT_EQ(dir[3].colors, 0);
  EXPECT_EQ(dir[3].bitCount, 24);
  EXPECT_EQ(dir[5].bitCount, 24);  // 15 is written as 24
  EXPECT_EQ(dir[6].w, 0);          // 256 as 0
  EXPECT_EQ(dir[6].h, 0);
  // The last image must end exactly at the end of the file, with nothing missing and nothing left
  // over.
  EXPECT_EQ(dir.back().offset + dir.back().size, file.size());

  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    TRead r;
    Read(TBytes(file.begin(), file.end()), r, int(i));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.bmp.Width(), sizes[i].cx);
    EXPECT_EQ(r.bmp.Height(), sizes[i].cy);
    EXPECT_EQ(r.params.ICO_BitCount(int(i)), bits[i] == 15 ? 24 : bits[i]);
    // The left band is transparent at every size; the half-transparent corner only keeps its
    // value at 32 bits.
    ASSERT_NE(r.mask, nullptr) << r.params.ICO_BitCount(int(i)) << " " << r.bmp.PixelFormat();
    EXPECT_EQ(MaskAt(r, 0, sizes[i].cy - 1), 0);
    EXPECT_EQ(MaskAt(r, sizes[i].cx - 1, sizes[i].cy - 1), 255);
    // Below 32 bits the mask is one bit per pixel, and the corner's alpha of 128 becomes fully
    // transparent, so 0 is expected there.
    if (bits[i] == 32) EXPECT_EQ(MaskAt(r, sizes[i].cx - 1, 0), 128);
    else EXPECT_EQ(MaskAt(r, sizes[i].cx - 1, 0), 0);
  }
  // The image of the source's own size keeps its pixels at 24 bits.
  TRead same;
  Read(TBytes(file.begin(), file.end()), same, 3);
  // Pixel (30, 20) lies outside the band and the corner, and entry 3 has the source's 40 x 30, so
  // no scaling can alter it.
  EXPECT_EQ(same.bmp.Pixels(30, 20), src.Pixels(30, 20));
}

TEST(IcoWrite, PngImages) {
  TVNBitmap src;
  MakeSource(src);
  TIOParams p;
  p.SetICO_Format(vnifPNG);
  const auto file = WriteIcon(src, p, {32, 24}, {{40, 30}, {256, 256}});
  const auto dir = Directory(file);
  ASSERT_EQ(dir.size(), 2u);
  // The second byte of a PNG signature is 'P'; a bitmap header would have 0 there, from its size
  // field of 40.
  EXPECT_EQ(file[dir[0].offset + 1], 'P');
  TRead r;
  Read(TBytes(file.begin(), file.end()), r, 0);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.params.ICO_Format(), vnifPNG);
  EXPECT_EQ(r.bmp.Pixels(30, 20), src.Pixels(30, 20));
  ASSERT_TRUE(r.bmp.HasAlphaChannel());
  EXPECT_EQ(r.bmp.AlphaChannel()->ScanLine(0)[39], 128);
  TRead big;
  Read(TBytes(file.begin(), file.end()), big, 1);
  ASSERT_TRUE(big.ok);
  EXPECT_EQ(big.bmp.Width(), 256);
  // The second image was asked for at 24 bits, so its PNG carries no alpha although the source has
  // some.
  EXPECT_FALSE(big.bmp.HasAlphaChannel());
}

TEST(IcoWrite, BadRequestsAndShortWritesAbort) {
  TVNBitmap src;
  MakeSource(src);
  TIOParams p;
  // Sides must lie in 1 to 256, so 0 and 257 fail; depths 16 and 2 are not among those the writer
  // accepts.
  for (const auto& [bits, size] : {std::pair{8, TIOICOSize{0, 16}}, std::pair{8, TIOICOSize{257, 16}},
                                   std::pair{16, TIOICOSize{16, 16}}, std::pair{2, TIOICOSize{16, 16}}}) {
    bool aborted = false;
    WriteIcon(src, p, {bits}, {size}, &aborted);
    EXPECT_TRUE(aborted) << bits << " " << size.cx;
  }
  TVNBitmap empty;
  bool aborted = false;
  WriteIcon(empty, p, {8}, {{16, 16}}, &aborted);
  EXPECT_TRUE(aborted);

  std::vector<uint8_t> none;
  // A read-only stream of length 0 stands for a target that takes no data.
  TReadOnlyMemoryStream full(none.data(), 0);
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting);
  const int bits8 = 8;
  const TIOICOSize s16{16, 16};
  try {
    WriteIcoFile(full, src, p, &bits8, &s16, 1, progress);
  } catch (...) {
    aborting = true;  // a stream that refuses writes may also raise
  }
  EXPECT_TRUE(aborting.load());
}

TEST(IcoWrite, ComponentSavesTheSizesOfTheParams) {
  TempDir dir;
  TVNBitmap src;
  MakeSource(src);
  {
    TVarnixIO io;
    io.SetAttachedVNBitmap(&src);
    io.Params().SetICO_Sizes(0, TIOICOSize{16, 16});
    io.Params().SetICO_Sizes(1, TIOICOSize{32, 32});
    io.Params().SetICO_BitCount(0, 32);
    io.Params().SetICO_BitCount(1, 8);
    io.SaveToFile(dir.file("a.ico"));
    ASSERT_FALSE(io.Aborting());
  }
  EXPECT_EQ(VNFileFrameCount(dir.file("a.ico")), 2);
  TVarnixIO in;
  // The index must be set before the load, which reads only that one image.
  in.Params().SetImageIndex(1);
  ASSERT_TRUE(in.LoadFromFile(dir.file("a.ico")));
  EXPECT_EQ(in.Params().FileType(), ioICO);
  EXPECT_EQ(in.VNBitmap()->Width(), 32);
  // Through the component the AND mask of the 8-bit image ends up as the bitmap's alpha channel,
  // while ReadIcoImage hands it out separately.
  EXPECT_TRUE(in.VNBitmap()->HasAlphaChannel());

  // Without sizes: one image of the bitmap's own size.
  TVNBitmap mono(20, 10, vn1g, 1);
  TVarnixIO io;
  io.SetAttachedVNBitmap(&mono);
  io.SaveToFile(dir.file("b.ico"));
  ASSERT_FALSE(io.Aborting());
  TVarnixIO back;
  ASSERT_TRUE(back.LoadFromFile(dir.file("b.ico")));
  EXPECT_EQ(back.VNBitmap()->Width(), 20);
  EXPECT_EQ(back.Params().ICO_BitCount(0), 8);  // the params' default depth
  EXPECT_EQ(back.Params().ImageCount(), 1);
}

// Clears the colour of fully transparent pixels, which nobody sees and decoders fill differently.
// FF 00 00 00 becomes four zeros; 10 20 30 80 stays. Testing i + 3 < size avoids the unsigned wrap
// that size - 3 would have on short input.
std::string WithoutHiddenColour(std::string Rgba) {
  for (size_t i = 0; i + 3 < Rgba.size(); i += 4)
    if (Rgba[i + 3] == 0) Rgba[i] = Rgba[i + 1] = Rgba[i + 2] = 0;
  return Rgba;
}

// Every image of a written icon reads in ImageMagick as it reads here; Pillow reads the largest.
TEST(IcoWrite, PeersDecodeWrittenFilesAlike) {
  const bool im = HaveImageMagick(), pil = HavePillow();
  // One peer is enough to run; each comparison below checks for its own tool.
  if (!im && !pil) GTEST_SKIP() << "neither ImageMagick nor Pillow is installed";
  TempDir dir;
  TVNBitmap src;
  MakeSource(src);
  for (const TIOICOFormat format : {vnifICO, vnifPNG}) {
    SCOPED_TRACE(int(format));
    TIOParams p;
    p.SetICO_Format(format);
    const std::vector<int> bits = {1, 4, 8, 24, 32};
    const std::vector<TIOICOSize> sizes = {{16, 16}, {24, 24}, {32, 32}, {40, 30}, {48, 48}};
    const auto file = WriteIcon(src, p, bits, sizes);
    const std::string path = dir.file("peer.ico");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before anything loads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    for (size_t i = 0; i < sizes.size(); ++i) {
      SCOPED_TRACE(i);
      TVarnixIO io;
      io.Params().SetImageIndex(int(i));
      ASSERT_TRUE(io.LoadFromFile(path));
      const std::string mine = WithoutHiddenColour(BitmapRGBA(*io.VNBitmap()));
      // The [i] after the path picks the i-th image of the file in ImageMagick.
      if (im) EXPECT_EQ(WithoutHiddenColour(ImageMagickRGBA(path + "[" + std::to_string(i) + "]").value_or("")), mine);
      // Pillow is compared only with the last entry, so the largest size must stay at the end of
      // the list.
      if (pil && i + 1 == sizes.size()) EXPECT_EQ(WithoutHiddenColour(PillowRGBA(path).value_or("")), mine) << "Pillow";
    }
  }
}

// Icons written by ImageMagick and netpbm read here as ImageMagick reads them.
TEST(IcoRead, PeerWrittenIconsReadLikeImageMagickReadsThem) {
  if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick is not installed";
  TempDir dir;
  TVNBitmap src;
  MakeSource(src);
  {
    TVarnixIO io;
    io.SetAttachedVNBitmap(&src);
    io.SaveToFile(dir.file("src.png"));
    ASSERT_FALSE(io.Aborting());
  }
  std::vector<std::string> files = {dir.file("im.ico")};
  ASSERT_TRUE(RunForOutput("convert '" + dir.file("src.png") + "' -define icon:auto-resize=64,48,32,16 '" +
                           files[0] + "'").has_value());
  // netpbm: a 16-colour picture with its AND mask from the alpha channel.
  if (RunForOutput("command -v pngtopam pnmquant ppmtowinicon pamthreshold").has_value()) {
    const std::string d = dir.path().string();
    // The mask is 0 wherever alpha is below 0.99, so the half-transparent corner (128 / 255, about
    // 0.5) counts as transparent as well. If any step fails, the file is simply not added.
    if (RunForOutput("cd '" + d + "' && pngtopam src.png | pnmquant 16 > q.ppm && pngtopam -alpha src.png | "
                     "pamthreshold -simple -threshold 0.99 | pamtopnm | pbmtopgm 1 1 > a.pgm && "
                     "ppmtowinicon -andpgms q.ppm a.pgm > nb.ico").has_value())
      files.push_back(dir.file("nb.ico"));
  }
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const int count = VNFileFrameCount(file);
    ASSERT_GE(count, 1);
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      TVarnixIO io;
      io.Params().SetImageIndex(i);
      ASSERT_TRUE(io.LoadFromFile(file));
      EXPECT_EQ(WithoutHiddenColour(ImageMagickRGBA(file + "[" + std::to_string(i) + "]").value_or("")),
                WithoutHiddenColour(BitmapRGBA(*io.VNBitmap())));
    }
  }
  // Stands after the comparisons, so the ImageMagick icon has been checked by then, and a failure
  // there still fails the test despite the skip.
  if (files.size() == 1) GTEST_SKIP() << "netpbm is not installed: only ImageMagick's icon was read";
}

}  // namespace
}  // namespace varnix::test
