// TIFF writer: every pixel format it stores, in every lossless coding, reads back identically;
// pages are inserted into and deleted from existing files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "VNTestUtil.h"
#include "codecs/tiffilt/tifcomp.h"
#include "codecs/tiffilt/tiffilt.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "io/VNVarnixIO.h"
#include "platform/VNStreams.h"

namespace {

using namespace varnix;

// The bitmap depends only on its arguments, since the generator is seeded, so a failing case can
// be repeated. Rows are filled as raw bytes whatever the format, which means the unused bits at
// the end of a 1-bit row hold noise too; SamePixels has to mask them.
std::unique_ptr<TVNBitmap> Noise(int W, int H, TVNPixelFormat F, unsigned Seed, bool Alpha = false) {
  auto b = std::make_unique<TVNBitmap>();
  EXPECT_TRUE(b->Allocate(W, H, F));
  std::mt19937 rng(Seed);
  for (int y = 0; y < H; ++y) {
    uint8_t* r = b->ScanLine(y);
    const int64_t n = (int64_t(W) * VNBitsOf(F) + 7) / 8;
    // Bytes 0 to 2, 12 to 14, 24 to 26 and so on repeat the row number, and the nine bytes between
    // are random, so run-length and dictionary coders meet both kinds of data in a row.
    for (int64_t i = 0; i < n; ++i) r[i] = (i / 3) % 4 == 0 ? uint8_t(y) : uint8_t(rng());  // runs and noise
    // Random bytes could form NaNs or infinities, so float rows are overwritten with values from 0
    // to 1, both ends included.
    if (F == vn32f)
      for (int x = 0; x < W; ++x) {
        const float v = float(rng() % 1000) / 999.0f;
        std::memcpy(r + 4 * x, &v, 4);
      }
  }
  // The three channels differ, so swapped ones show up. Blue wraps at 256: entry 100 becomes (100,
  // 155, 44).
  if (F == vn8p)
    for (int i = 0; i < 256; ++i) b->SetPalette(i, TRGB{uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)});
  if (Alpha) {
    TVNBitmap* a = b->AlphaChannel();
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) a->ScanLine(y)[x] = uint8_t(rng());
  }
  return b;
}

// Loads page Index from the start of the stream, wherever the last write left the position. The
// native format is asked for because SamePixels compares pixel formats as well. Failures are
// recorded with EXPECT, so the caller still gets an object to look at.
std::unique_ptr<TVarnixIO> ReadBack(TMemoryStream& S, int Index = 0) {
  auto io = std::make_unique<TVarnixIO>();
  io->Params().SetNativePixelFormat(true);
  io->Params().SetTIFF_ImageIndex(Index);
  S.SetPosition(0);
  EXPECT_TRUE(io->LoadFromStream(S, ioTIFF));
  EXPECT_FALSE(io->Aborting());
  return io;
}

// Returns the page count the writer reports, or -1 when it raised the abort flag, so one
// comparison in a test covers both the count and success.
int Write(TMemoryStream& S, TVNBitmap& B, TIOTIFFCompression C, bool Insert = false, int Index = 0) {
  TIOParams p;
  p.SetTIFF_Compression(C);
  p.SetTIFF_ImageIndex(Index);
  if (B.PixelFormat() == vn24RGB) {
    p.SetBitsPerSample(8);
    p.SetSamplesPerPixel(3);
  }
  std::atomic<bool> abort{false};
  TProgressRec progress = NullProgressRec(abort);
  if (!Insert) S.SetPosition(0);
  const int pages = WriteTiffStream(S, Insert, B, progress, p);
  return abort.load() ? -1 : pages;
}

bool SamePixels(TVNBitmap& A, TVNBitmap& B) {
  if (A.Width() != B.Width() || A.Height() != B.Height() || A.PixelFormat() != B.PixelFormat()) return false;
  // Bits are rounded up to whole bytes: a 1-bit row of width 37 takes (37 + 7) / 8 = 5 bytes.
  const int64_t n = (int64_t(A.Width()) * VNBitsOf(A.PixelFormat()) + 7) / 8;
  for (int y = 0; y < A.Height(); ++y) {
    const uint8_t *a = A.ScanLine(y), *b = B.ScanLine(y);
    if (A.PixelFormat() == vn1g) {
      const int tail = A.Width() % 8;
      if (std::memcmp(a, b, size_t(n - (tail ? 1 : 0))) != 0) return false;
      // Only the picture's bits of the last byte count. Width 37 leaves a tail of 5, so the mask
      // is 0xF8 and the low three bits may differ.
      if (tail && ((a[n - 1] ^ b[n - 1]) & uint8_t(0xFF << (8 - tail)))) return false;
    } else if (std::memcmp(a, b, size_t(n)) != 0) {
      return false;
    }
  }
  return true;
}

TEST(TiffWrite, LosslessCodingsReadBackIdentically) {
  const TVNPixelFormat formats[] = {vn1g, vn8g, vn16g, vn8p, vn24RGB, vnCMYK, vn48RGB, vn32f};
  const TIOTIFFCompression codings[] = {ioTIFF_UNCOMPRESSED, ioTIFF_LZW, ioTIFF_PACKBITS, ioTIFF_ZIP};
  // Neither width is a multiple of 8, so 1-bit rows end inside a byte; width 1 also gives the
  // shortest possible rows.
  for (TVNPixelFormat f : formats)
    for (TIOTIFFCompression c : codings)
      for (int w : {1, 37}) {
        SCOPED_TRACE(testing::Message() << "format " << int(f) << " coding " << int(c) << " width " << w);
        auto src = Noise(w, 23, f, unsigned(w + int(f)));
        TMemoryStream s;
        ASSERT_EQ(Write(s, *src, c), 1);
        // Setting TIFF_DUMP to an existing folder keeps each written file, named by format, coding
        // and width, for a look with other tools.
        if (const char* d = std::getenv("TIFF_DUMP"))
          s.SaveToFile(std::string(d) + "/w" + std::to_string(int(f)) + "_" + std::to_string(int(c)) + "_" + std::to_string(w) + ".tif");
        auto io = ReadBack(s);
        EXPECT_TRUE(SamePixels(*src, *io->VNBitmap()));
        if (f == vn8p)
          for (int i = 0; i < 256; ++i) EXPECT_EQ(io->VNBitmap()->GetPalette(i), src->GetPalette(i));
      }
}

// Large pages are deflated in slices on several threads; the slices must join into one zlib
// stream that any inflater reads back whole, the same bytes whatever the thread count.
TEST(TiffWrite, DeflateOfLargeDataIsOneStream) {
  constexpr size_t kSlice = size_t(1) << 20;
  // Repeats that cross the slice boundaries (so a slice that lost its dictionary would decode
  // wrong) mixed with noise.
  std::mt19937 rng(7);
  std::vector<uint8_t> data(3 * kSlice + 12345);
  // The i % 4099 pattern recurs well within deflate's 32 KB window, so matches can reach back
  // across the start of a slice.
  for (size_t i = 0; i < data.size(); ++i) data[i] = (i / 700) % 3 == 0 ? uint8_t(rng()) : uint8_t(i % 4099);
  for (size_t size : {size_t(1000), kSlice - 1, kSlice, kSlice + 1, 2 * kSlice + 40000, data.size()})
    for (int level : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " level " << level);
      std::vector<uint8_t> coded = {9, 9};  // what the buffer held before stays in front
      ASSERT_TRUE(TIFFDeflate(data.data(), size, level, coded));
      ASSERT_GE(coded.size(), 8u);
      EXPECT_EQ(coded[0], 9);
      EXPECT_EQ(coded[1], 9);
      // One spare byte lets a stream that decodes one byte too long show up as a wrong size.
      std::vector<uint8_t> plain(size + 1);
      uLongf got = uLongf(plain.size());
      // uncompress checks the zlib header and the closing Adler-32 checksum, so badly joined
      // slices or a wrongly combined checksum fail here.
      ASSERT_EQ(uncompress(plain.data(), &got, coded.data() + 2, uLong(coded.size() - 2)), Z_OK);
      ASSERT_EQ(size_t(got), size);
      EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + std::ptrdiff_t(size), data.begin()));
      std::vector<uint8_t> again = {9, 9};
      // A second run has to give the same bytes, however the threads happen to be scheduled.
      ASSERT_TRUE(TIFFDeflate(data.data(), size, level, again));
      EXPECT_EQ(again, coded);
      // The page reader reads it too.
      size_t produced = 0;
      std::vector<uint8_t> out(size);
      EXPECT_TRUE(TIFFInflate(coded.data() + 2, coded.size() - 2, out.data(), size, produced));
      EXPECT_EQ(produced, size);
    }
}

TEST(TiffWrite, LargeDeflatePagesReadBackIdentically) {
  for (TVNPixelFormat f : {vn24RGB, vn8g}) {
    SCOPED_TRACE(int(f));
    // The RGB page holds 1100 x 3 x 700 = 2,310,000 bytes, more than two slices of 1 MiB; the gray
    // one, at 770,000, stays below one.
    auto src = Noise(1100, 700, f, 3);
    TMemoryStream s;
    ASSERT_EQ(Write(s, *src, ioTIFF_ZIP), 1);
    auto io = ReadBack(s);
    EXPECT_TRUE(SamePixels(*src, *io->VNBitmap()));
  }
}

TEST(TiffWrite, FaxCodingsOfBilevelPages) {
  for (TIOTIFFCompression c : {ioTIFF_CCITT1D, ioTIFF_G3FAX1D, ioTIFF_G3FAX2D, ioTIFF_G4FAX})
    for (int fill : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "coding " << int(c) << " fill order " << fill);
      auto src = Noise(83, 17, vn1g, 7);
      TMemoryStream s;
      // The parameters are set up here because Write has no argument for the fill order.
      TIOParams p;
      p.SetTIFF_Compression(c);
      p.SetTIFF_FillOrder(fill);
      std::atomic<bool> abort{false};
      TProgressRec progress = NullProgressRec(abort);
      ASSERT_EQ(WriteTiffStream(s, false, *src, progress, p), 1);
      auto io = ReadBack(s);
      EXPECT_EQ(io->Params().TIFF_Compression(), c);
      // The page is stored with white as zero, yet the pixels read back must equal the source's.
      EXPECT_EQ(io->Params().TIFF_PhotometInterpret(), ioTIFF_WHITEISZERO);
      EXPECT_TRUE(SamePixels(*src, *io->VNBitmap()));
    }
  // Pages that are not bilevel are written uncompressed instead.
  auto rgb = Noise(5, 4, vn24RGB, 2);
  TMemoryStream s;
  ASSERT_EQ(Write(s, *rgb, ioTIFF_G4FAX), 1);
  auto io = ReadBack(s);
  EXPECT_EQ(io->Params().TIFF_Compression(), ioTIFF_UNCOMPRESSED);
  EXPECT_TRUE(SamePixels(*rgb, *io->VNBitmap()));
}

TEST(TiffWrite, JpegPagesReadBackWithinTolerance) {
  for (TVNPixelFormat f : {vn24RGB, vn8g}) {
    SCOPED_TRACE(int(f));
    // A smooth picture: JPEG keeps it close.
    TVNBitmap src;
    ASSERT_TRUE(src.Allocate(48, 32, f));
    // The largest value is 143 + 62 = 205 for RGB, so nothing wraps past 255 and makes a hard edge
    // that JPEG would blur.
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 48 * VNChannelsOf(f); ++x) src.ScanLine(y)[x] = uint8_t(x + y * 2);
    TMemoryStream s;
    ASSERT_EQ(Write(s, src, ioTIFF_JPEG), 1);
    auto io = ReadBack(s);
    TVNBitmap& back = *io->VNBitmap();
    EXPECT_EQ(io->Params().TIFF_Compression(), ioTIFF_JPEG);
    ASSERT_EQ(back.PixelFormat(), f);
    int worst = 0;
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 48 * VNChannelsOf(f); ++x) worst = std::max(worst, std::abs(back.ScanLine(y)[x] - src.ScanLine(y)[x]));
    EXPECT_LE(worst, 12);
  }
}

TEST(TiffWrite, AlphaIsKept) {
  for (TIOTIFFCompression c : {ioTIFF_UNCOMPRESSED, ioTIFF_LZW}) {
    auto src = Noise(19, 11, vn24RGB, 3, true);
    TMemoryStream s;
    ASSERT_EQ(Write(s, *src, c), 1);
    auto io = ReadBack(s);
    TVNBitmap& back = *io->VNBitmap();
    ASSERT_TRUE(back.HasAlphaChannel());
    EXPECT_TRUE(SamePixels(*src, back));
    // SamePixels looks at the colour rows only, so alpha needs a comparison of its own.
    EXPECT_TRUE(SamePixels(*src->AlphaChannel(), *back.AlphaChannel()));
  }
}

// The first pixel of each page tells the pages apart.
std::vector<int> PageMarks(TMemoryStream& S) {
  std::vector<int> marks;
  S.SetPosition(0);
  const int n = CountTiffPages(S);
  for (int i = 0; i < n; ++i) marks.push_back(ReadBack(S, i)->VNBitmap()->ScanLine(0)[0]);
  return marks;
}

// Only the first pixel is set, and PageMarks reads nothing else.
std::unique_ptr<TVNBitmap> Marked(int Mark) {
  auto b = std::make_unique<TVNBitmap>();
  b->Allocate(3, 2, vn8g);
  b->ScanLine(0)[0] = uint8_t(Mark);
  return b;
}

TEST(TiffWrite, PagesAreInsertedWhereAskedAndDeleted) {
  TMemoryStream s;
  ASSERT_EQ(Write(s, *Marked(10), ioTIFF_LZW), 1);
  EXPECT_EQ(Write(s, *Marked(20), ioTIFF_UNCOMPRESSED, true, 5), 2);  // past the end: appended
  EXPECT_EQ(Write(s, *Marked(30), ioTIFF_ZIP, true, 0), 3);
  EXPECT_EQ(Write(s, *Marked(40), ioTIFF_PACKBITS, true, 2), 4);
  // The order grows from 10 to 10, 20, then 30, 10, 20, and inserting at index 2 puts 40 before
  // 20.
  EXPECT_EQ(PageMarks(s), (std::vector<int>{30, 10, 40, 20}));

  // Both indexes refer to the order before the call: 1 and 3 remove 10 and 20. Counted again after
  // the first removal, index 3 would lie past the end.
  ASSERT_TRUE(DeleteTiffPages(s, {1, 3}));
  EXPECT_EQ(PageMarks(s), (std::vector<int>{30, 40}));
  ASSERT_TRUE(DeleteTiffPages(s, {0}));
  EXPECT_EQ(PageMarks(s), (std::vector<int>{40}));
}

TEST(TiffWrite, InsertingIntoABigEndianFileFails) {
  TMemoryStream s;
  // A big-endian header whose first directory, at offset 8, has no entries and no successor.
  const uint8_t mm[] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
  s.Write(mm, sizeof mm);
  EXPECT_EQ(Write(s, *Marked(1), ioTIFF_UNCOMPRESSED, true, 0), -1);
}

TEST(TiffWrite, ShortStringsStandInTheEntry) {
  struct TCase {
    std::string text;
    uint64_t count;
    bool inlined;
  };
  // Four characters fill the entry's four-byte value field with no terminator, so the count is 4.
  // Five need an offset, and their count of 6 includes the closing NUL.
  const TCase cases[] = {{"abcd", 4, true}, {"abcde", 6, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    TMemoryStream s;
    TVNTIFFIFDWriter w(s, 0);
    // Eight placeholder bytes keep the header's room, so data and directory land behind it. The
    // directory offset is patched in at byte 4 once WriteIFD has returned it.
    s.Write("IIxxxxxx", 8);
    w.WriteString(270, c.text);
    const uint32_t ifd = w.WriteIFD(0);
    s.SetPosition(4);
    s.Write(&ifd, 4);
    s.SetPosition(0);
    TVNTIFFIFDReader d(s, 0, true, false);
    ASSERT_TRUE(d.LoadIFD(ifd));
    const int i = d.FindTAG(270);
    ASSERT_GE(i, 0);
    EXPECT_EQ(d.GetDataNum(i), c.count);
    EXPECT_EQ(d.IsInline(i), c.inlined);
  }
}

TEST(TiffWrite, PagesThroughTheComponent) {
  varnix::test::TempDir dir;
  const std::string file = dir.file("pages.tif");
  TVarnixIO io;
  io.VNBitmap()->Assign(Marked(1).get());
  io.SaveToFile(file, ioTIFF);
  ASSERT_FALSE(io.Aborting());
  io.VNBitmap()->Assign(Marked(2).get());
  io.Params().SetTIFF_ImageIndex(1);
  io.InsertToFileTIFF(file);
  ASSERT_FALSE(io.Aborting());
  io.VNBitmap()->Assign(Marked(3).get());
  io.Params().SetTIFF_ImageIndex(0);
  // Page 0 changes from 1 to 3 while the page inserted at index 1 stays, hence 3, 2 below.
  io.ReplaceFileTIFF(file);
  ASSERT_FALSE(io.Aborting());
  TMemoryStream s;
  s.LoadFromFile(file);
  EXPECT_EQ(PageMarks(s), (std::vector<int>{3, 2}));
}

}  // namespace
