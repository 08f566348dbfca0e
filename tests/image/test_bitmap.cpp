// TVNBitmap: row layout, storage locations, allocation rules, fill, alpha and copying.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "image/VNSettings.h"
#include "platform/VNFileBuffer.h"
#include "VNTestUtil.h"
#include <filesystem>

using namespace varnix;

namespace {

// Restores the global settings and the allocation hook touched by a test.
class BitmapTest : public ::testing::Test {
 protected:
  // The settings object is global to the process, so its values are kept here before a test
  // changes them.
  void SetUp() override {
    auto& s = VNGlobalSettings();
    savedMin_ = s.DefMinFileSize();
    savedDisk_ = s.AutoLocateOnDisk();
    savedFrag_ = s.AutoFragmentBitmap();
  }
  // Runs even when an ASSERT ended the test early. It covers only these three settings and the
  // allocation hook; a test that changes the temp path or the unnamed files switch has to put that
  // back itself.
  void TearDown() override {
    auto& s = VNGlobalSettings();
    s.SetDefMinFileSize(savedMin_);
    s.SetAutoLocateOnDisk(savedDisk_);
    s.SetAutoFragmentBitmap(savedFrag_);
    VNSetAllocHook(nullptr);
  }
  int64_t savedMin_ = -1;
  bool savedDisk_ = true, savedFrag_ = true;
};

// A pattern byte that differs by row and column, so misplaced rows show.
uint8_t PatternByte(int y, int64_t i) { return uint8_t((y * 31 + i * 7 + 1) & 0xFF); }

// Writes only the bytes that hold pixels, as the row length is computed with 8-bit alignment, so
// padding stays untouched. In row 1, byte 2 gets 31 + 14 + 1 = 46. The ASSERT leaves only this
// helper, not the calling test.
void WritePattern(TVNBitmap& b) {
  const int64_t exact = VNRowLen(b.Width(), b.BitCount(), 8);
  for (int y = 0; y < b.Height(); ++y) {
    uint8_t* row = b.ScanLine(y);
    ASSERT_NE(row, nullptr);
    for (int64_t i = 0; i < exact; ++i) row[i] = PatternByte(y, i);
  }
}

// Negative arguments stand for the full height and the exact row length. It stops at the first
// wrong byte, so a misplaced row gives one message instead of thousands.
void ExpectPattern(TVNBitmap& b, int rows = -1, int64_t bytes = -1) {
  if (rows < 0) rows = b.Height();
  if (bytes < 0) bytes = VNRowLen(b.Width(), b.BitCount(), 8);
  for (int y = 0; y < rows; ++y) {
    const uint8_t* row = b.ScanLine(y);
    ASSERT_NE(row, nullptr) << "row " << y;
    for (int64_t i = 0; i < bytes; ++i) ASSERT_EQ(row[i], PatternByte(y, i)) << "row " << y << " byte " << i;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Row length

TEST(BitmapRowLen, TableOfFormatsWidthsAndAlignments) {
  // Row bits are rounded up to the alignment and then turned into bytes. 17 one-bit pixels at 16
  // give 32 bits, or 4 bytes; 3 pixels of 24 bits at 16 give 72, rounded to 80, or 10 bytes; 5
  // pixels of 48 bits at 32 give 240, rounded to 256, or 32 bytes.
  struct Case {
    TVNPixelFormat f;
    int width, align;
    int64_t expected;
  } cases[] = {
      {vn1g, 1, 32, 4},      {vn1g, 1, 8, 1},       {vn1g, 17, 8, 3},     {vn1g, 17, 16, 4},
      {vn1g, 33, 32, 8},     {vn24RGB, 3, 32, 12},  {vn24RGB, 3, 8, 9},   {vn24RGB, 3, 16, 10},
      {vn8g, 5, 32, 8},      {vn8p, 5, 8, 5},       {vn16g, 3, 32, 8},    {vn16g, 3, 16, 6},
      {vn32f, 1, 64, 8},     {vnCMYK, 3, 32, 12},   {vn48RGB, 5, 32, 32}, {vn48RGB, 5, 8, 30},
      {vnCIELab, 7, 32, 24}, {vn32RGB, 7, 128, 32},
  };
  for (const Case& c : cases) {
    TVNBitmap b;
    b.SetBitAlignment(c.align);
    ASSERT_TRUE(b.Allocate(c.width, 2, c.f)) << int(c.f);
    EXPECT_EQ(b.RowLen(), c.expected) << "format " << int(c.f) << " width " << c.width << " align " << c.align;
    EXPECT_EQ(b.BitCount(), VNBitsPerPixel[c.f]);
    EXPECT_EQ(b.ChannelCount(), VNChannelsPerPixel[c.f]);
  }
}

TEST(BitmapRowLen, WidthTimesBitCountBeyond32Bits) {
  // 100 million 48-bit pixels are 4.8e9 bits: a 32-bit product would wrap.
  EXPECT_EQ(VNRowLen(100000000, 48, 32), 600000000);
  // Here the result itself exceeds 32 bits: 2e9 * 32 / 8 = 8e9 bytes, so the return type has to be
  // 64 bits wide too.
  EXPECT_EQ(VNRowLen(2000000000, 32, 8), 8000000000LL);
  EXPECT_EQ(VNRowLen(0, 24, 32), 0);
}

// ---------------------------------------------------------------------------------------------
// Allocation

TEST_F(BitmapTest, AllocateFailsForBadSizeOrNullFormat) {
  TVNBitmap b;
  EXPECT_FALSE(b.Allocate(0, 10, vn24RGB));
  EXPECT_FALSE(b.Allocate(10, -1, vn24RGB));
  EXPECT_FALSE(b.Allocate(10, 10, vnNull));
  // A refused allocation leaves no half-set size behind: width and height stay 0, although one of
  // the two was valid in the first two calls.
  EXPECT_EQ(b.Width(), 0);
  EXPECT_EQ(b.Height(), 0);
  EXPECT_TRUE(b.IsEmpty());
}

// Without a fill value, asking for the shape the bitmap already has is a no-op: the block keeps
// its address and its pixels. Callers that need a blank image must pass a value, as the last call
// does with 0.
TEST_F(BitmapTest, AllocateTwiceWithSameShapeKeepsPixels) {
  TVNBitmap b;
  ASSERT_TRUE(b.Allocate(9, 5, vn24RGB));
  WritePattern(b);
  uint8_t* before = b.ScanLine(0);
  ASSERT_TRUE(b.Allocate(9, 5, vn24RGB));
  EXPECT_EQ(b.ScanLine(0), before);
  ExpectPattern(b);
  // A fill value, another alpha or another format reallocate.
  ASSERT_TRUE(b.Allocate(9, 5, vn24RGB, 0));
  EXPECT_EQ(b.Pixels_vn24RGB(3, 3), (TRGB{0, 0, 0}));
}

// Rows are stored last row first, so row y starts at Memory() + (height - 1 - y) * RowLen(). With
// 4 rows, row 0 sits at offset 3 * RowLen() and row 3 at the start of the block.
TEST_F(BitmapTest, MemoryBlockIsBottomUpAligned64AndTagged) {
  TVNBitmap b(10, 4, vn8g);
  ASSERT_EQ(b.Location(), vnMemory);
  ASSERT_NE(b.Memory(), nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.Memory()) % 64, 0u);
  EXPECT_EQ(b.ScanLine(0), b.Memory() + 3 * b.RowLen());
  EXPECT_EQ(b.ScanLine(3), b.Memory());
  EXPECT_EQ(VNPixelsAllocator(b.Memory()), vnmaVCL);  // small block of the automatic heap

  TVNBitmap big(1024, 1024, vn8g);  // 1 MiB: the system heap
  EXPECT_EQ(VNPixelsAllocator(big.Memory()), vnmaSystem);
}

// The hook sees each request before it is served and refuses it by returning false. Both requests
// ask for 1128 bytes, the 1000 wanted plus 128 extra, and the automatic choice tries the general
// heap first and the system heap second.
TEST_F(BitmapTest, PixelBlockHasSlackAndAutoFallsBackToSystemHeap) {
  std::vector<std::pair<int64_t, TVNMemoryAllocator>> requests;
  VNSetAllocHook([&](int64_t raw, TVNMemoryAllocator heap) {
    requests.emplace_back(raw, heap);
    return heap != vnmaVCL;  // the general heap fails
  });
  void* p = VNAllocPixels(1000, vnmaAuto);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(VNPixelsAllocator(p), vnmaSystem);
  VNFreePixels(p);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], std::make_pair(int64_t(1128), vnmaVCL));
  EXPECT_EQ(requests[1], std::make_pair(int64_t(1128), vnmaSystem));
}

// The origin is set before Allocate, so row y then starts at y * RowLen() and row 0 comes first in
// the block.
TEST_F(BitmapTest, OriginTopLeftMirrorsRows) {
  TVNBitmap b;
  b.SetOrigin(vnboTOPLEFT);
  ASSERT_TRUE(b.Allocate(4, 3, vn8g));
  EXPECT_EQ(b.ScanLine(0), b.Memory());
  EXPECT_EQ(b.ScanLine(2), b.Memory() + 2 * b.RowLen());
}

// The 12 byte buffer holds its own index in each byte. With 4 byte rows from the top, pixel (0, 2)
// reads byte 2 * 4 = 8 and pixel (3, 2) writes byte 2 * 4 + 3 = 11.
TEST_F(BitmapTest, EncapsulatedMemoryIsBorrowed) {
  std::vector<uint8_t> buf(4 * 3);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i);
  {
    TVNBitmap b;
    ASSERT_TRUE(b.EncapsulateMemory(buf.data(), 4, 3, vn8g, 4, vnboTOPLEFT));
    EXPECT_EQ(b.Pixels_vn8(1, 0), 1);
    EXPECT_EQ(b.Pixels_vn8(0, 2), 8);
    b.SetPixels_vn8(3, 2, 200);
  }
  EXPECT_EQ(buf[11], 200);  // still ours, written through
  {
    // Allocating the same shape again must not keep writing into the borrowed block.
    TVNBitmap b;
    ASSERT_TRUE(b.EncapsulateMemory(buf.data(), 4, 3, vn8g, 4, vnboTOPLEFT));
    ASSERT_TRUE(b.Allocate(4, 3, vn8g));
    // Shows the exception to the same-shape shortcut: borrowed memory is given up for a block of
    // the bitmap's own, even though size and format match.
    EXPECT_NE(b.Memory(), buf.data());
    EXPECT_FALSE(b.EncapsulatedFromMemory());
  }
  TVNBitmap c;
  EXPECT_TRUE(c.EncapsulateMemory(buf.data(), 4, 3, vn8g, 4, vnboBOTTOMLEFT));
  EXPECT_EQ(c.Pixels_vn8(0, 2), 0);  // the block's first row is the bottom row
  // Five 8-bit pixels need 5 bytes, more than the stated row length of 4.
  EXPECT_FALSE(c.EncapsulateMemory(buf.data(), 5, 3, vn8g, 4, vnboBOTTOMLEFT));  // row too short
}

// ---------------------------------------------------------------------------------------------
// Locations

TEST_F(BitmapTest, SizeRuleChoosesLocation) {
  // A 10 x 10 image with 4 bytes per pixel takes 400 bytes, and only more than MinFileSize sends
  // it to a file. Each row starts from the opposite location, which shows that the size rule
  // overrides SetLocation in both directions.
  struct Case {
    int w, h;
    int64_t minFile;
    TVNLocation start, expected;
  } cases[] = {
      {10, 10, 1000, vnFile, vnMemory},   // 400 bytes <= 1000
      {10, 10, 400, vnFile, vnMemory},    // exactly at the limit stays in memory
      {10, 10, 399, vnMemory, vnFile},    // one byte over
      {100, 100, 1000, vnMemory, vnFile},
  };
  for (const Case& c : cases) {
    TVNBitmap b;
    b.SetMinFileSize(c.minFile);
    b.SetLocation(c.start);
    ASSERT_TRUE(b.Allocate(c.w, c.h, vn32RGB));
    EXPECT_EQ(b.Location(), c.expected) << c.w << "x" << c.h << " min " << c.minFile;
  }
}

// The default is read when a bitmap is constructed. A value of -1 selects the computed
// VNDefaultMinFileSize() instead of being passed on as a limit.
TEST_F(BitmapTest, DefMinFileSizeIsTakenByNewBitmaps) {
  VNGlobalSettings().SetDefMinFileSize(12345);
  TVNBitmap b;
  EXPECT_EQ(b.MinFileSize(), 12345);
  VNGlobalSettings().SetDefMinFileSize(-1);
  TVNBitmap c;
  EXPECT_GT(c.MinFileSize(), 0);
  EXPECT_EQ(c.MinFileSize(), VNDefaultMinFileSize());
}

// The limit of 64 bytes is small enough to push even the one-bit image into a file: 37 bits take 8
// bytes per row, times 23 rows is 184.
TEST_F(BitmapTest, FileLocationPagesRowsAndReadsBackExactly) {
  for (TVNPixelFormat f : {vn1g, vn8g, vn24RGB, vn48RGB, vn32RGB}) {
    TVNBitmap b;
    b.SetMinFileSize(64);
    ASSERT_TRUE(b.Allocate(37, 23, f));
    ASSERT_EQ(b.Location(), vnFile) << int(f);
    ASSERT_TRUE(b.MemMap().IsAllocated());
    EXPECT_EQ(b.MemMap().Size(), b.RowLen() * 23);
    WritePattern(b);
    ExpectPattern(b);
    // A row written, then another paged in, then the first again: the write was kept.
    b.ScanLine(5)[0] = 0xAB;
    // Paging in row 6 pushes row 5 out of the buffer, so the next ScanLine(5) has to fetch it from
    // the file again.
    b.ScanLine(6);
    EXPECT_EQ(b.ScanLine(5)[0], 0xAB);
  }
}

// Unnamed files are switched off so that there is a name to check. The directory still lists
// nothing while the bitmap is in use, because the name is removed while the open file lives on.
TEST_F(BitmapTest, TemporaryFileLivesInTempPathAndIsGoneAfterwards) {
  test::TempDir dir;
  VNGlobalSettings().SetTempPath(dir.path().string());
  TVNFileBuffer::SetUseUnnamedFiles(false);
  auto entries = [&] {
    return std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator());
  };
  {
    TVNBitmap b;
    b.SetMinFileSize(0);
    ASSERT_TRUE(b.Allocate(20, 20, vn24RGB, 0));
    EXPECT_EQ(b.Location(), vnFile);
    EXPECT_EQ(std::filesystem::path(b.MemMap().FileName()).parent_path(), dir.path());
    // rfind with position 0 can match only at the start, so this tests for the prefix "IMG-".
    EXPECT_EQ(std::filesystem::path(b.MemMap().FileName()).filename().string().rfind("IMG-", 0), 0u);
    EXPECT_EQ(entries(), 0);  // unlinked while in use
    b.FreeImage(true);
    EXPECT_FALSE(b.MemMap().IsAllocated());
  }
  EXPECT_EQ(entries(), 0);
  // These two settings are process wide and not restored by TearDown, so they are put back here.
  TVNFileBuffer::SetUseUnnamedFiles(true);
  VNGlobalSettings().SetTempPath("");
}

// ScanLine has one row paged in at a time, whereas GetRow keeps its row mapped until FreeRow. Both
// pointers therefore stay valid together, and FreeRow is what brings the mapped count back to 0.
TEST_F(BitmapTest, GetRowHoldsSeveralRowsInFileLocation) {
  TVNBitmap b;
  b.SetMinFileSize(0);
  ASSERT_TRUE(b.Allocate(16, 8, vn8g));
  ASSERT_EQ(b.Location(), vnFile);
  uint8_t* r1 = b.GetRow(1);
  uint8_t* r2 = b.GetRow(2);
  ASSERT_NE(r1, r2);
  std::memset(r1, 11, 16);
  std::memset(r2, 22, 16);
  EXPECT_EQ(b.MemMap().MappedCount(), 2);
  b.FreeRow(1);
  b.FreeRow(2);
  EXPECT_EQ(b.MemMap().MappedCount(), 0);
  EXPECT_EQ(b.Pixels_vn8(15, 1), 11);
  EXPECT_EQ(b.Pixels_vn8(0, 2), 22);
}

// The access flags decide what paging does. With read only, the 99 lives in the buffer until row 2
// replaces it, and the file still holds 7.
TEST_F(BitmapTest, AccessWithoutWriteDropsChangesInFileLocation) {
  TVNBitmap b;
  b.SetMinFileSize(0);
  ASSERT_TRUE(b.Allocate(8, 4, vn8g, 7));
  b.SetAccess(TVNDataAccess{vndRead});
  b.ScanLine(1)[0] = 99;
  b.ScanLine(2);
  b.SetAccess(TVNDataAccess{vndRead, vndWrite});
  EXPECT_EQ(b.ScanLine(1)[0], 7);
  b.SetAccess(TVNDataAccess{vndWrite});  // rows are not read: they come in as zeros
  // The file holds 7 in this row as well. The 0 comes from skipping the read, so write-only access
  // suits code that overwrites whole rows.
  EXPECT_EQ(b.ScanLine(3)[0], 0);
}

TEST_F(BitmapTest, LocationChangesKeepPixelsPaletteAndAlpha) {
  TVNBitmap b;
  // A limit of 1 GiB keeps the size rule from sending this tiny image to a file while it moves
  // between the two memory locations.
  b.SetMinFileSize(int64_t(1) << 30);
  ASSERT_TRUE(b.Allocate(13, 7, vn8p));
  WritePattern(b);
  b.SetPalette(5, CreateRGB(1, 2, 3));
  b.SetAlpha(2, 3, 77);
  for (TVNLocation loc : {vnTBitmap, vnMemory}) {
    b.SetLocation(loc);
    EXPECT_EQ(b.Location(), loc);
    ExpectPattern(b);
    EXPECT_EQ(b.GetPalette(5), CreateRGB(1, 2, 3));
    ASSERT_TRUE(b.HasAlphaChannel());
    EXPECT_EQ(b.Alpha(2, 3), 77);
    EXPECT_EQ(b.AlphaChannelOpt()->Location(), vnMemory);
  }
  // Into a file: lower the limit so the size rule keeps it there.
  b.SetMinFileSize(16);
  // The image takes 16 bytes per row times 7 rows, or 112 bytes, which is over the new limit of
  // 16.
  b.SetLocation(vnFile);
  EXPECT_EQ(b.Location(), vnFile);
  ExpectPattern(b);
  EXPECT_EQ(b.Alpha(2, 3), 77);
}

// A surface cannot hold 16-bit gray, so the format becomes vn8g with a 256 entry gray ramp, and
// code that allocates must read PixelFormat() back. Five pixels then take 8 bytes per row, and row
// 1 lies one row length below row 0.
TEST_F(BitmapTest, SurfaceLocationKeepsRowsBottomUpAndTurns16BitGrayInto8) {
  TVNBitmap b;
  b.SetLocation(vnTBitmap);
  ASSERT_TRUE(b.Allocate(5, 3, vn16g));
  EXPECT_EQ(b.PixelFormat(), vn8g);
  EXPECT_EQ(b.RowLen(), 8);
  ASSERT_EQ(b.GetPaletteLen(), 256);
  EXPECT_EQ(b.GetPalette(100), CreateRGB(100, 100, 100));
  EXPECT_EQ(b.ScanLine(1), b.ScanLine(0) - b.RowLen());
  EXPECT_EQ(b.Location(), vnTBitmap);

  // Formats with no surface counterpart are refused outright rather than converted, and the failed
  // bitmap ends up without a size.
  for (TVNPixelFormat f : {vn32f, vnCMYK, vn48RGB, vnCIELab}) {
    TVNBitmap s;
    s.SetLocation(vnTBitmap);
    EXPECT_FALSE(s.Allocate(4, 4, f)) << int(f);
    EXPECT_EQ(s.Width(), 0);
  }
  // Moving such an image to a surface leaves it where it is rather than losing it.
  TVNBitmap c(4, 4, vn48RGB, 0);
  c.SetLocation(vnTBitmap);
  EXPECT_EQ(c.Location(), vnMemory);
  EXPECT_EQ(c.Width(), 4);
}

// ---------------------------------------------------------------------------------------------
// Fallbacks through the allocation hook

TEST_F(BitmapTest, FailedBlockRetriesAsFragments) {
  // 1000 rows of 3000 bytes: one 3 MB block fails, four fragments of 250 rows fit.
  VNSetAllocHook([](int64_t raw, TVNMemoryAllocator) { return raw < 1000000; });
  TVNBitmap b;
  // A limit of 1 TiB takes the size rule out of play, so only the hook's refusals decide where the
  // image goes.
  b.SetMinFileSize(int64_t(1) << 40);
  ASSERT_TRUE(b.Allocate(1000, 1000, vn24RGB));
  EXPECT_EQ(b.Location(), vnMemory);
  // The single block of 3,000,000 bytes is over the hook's limit of 1,000,000, while a quarter of
  // it, 250 rows of 3000 bytes or 750,000, is under it.
  EXPECT_EQ(b.FragmentsCount(), 4);
  EXPECT_EQ(b.RowsPerFragment(), 250);
  EXPECT_EQ(b.ScanLine(251), b.ScanLine(250) + b.RowLen());  // top-down inside a fragment
  WritePattern(b);
  ExpectPattern(b);
  b.Fill(double(RGBColor(10, 20, 30)));
  EXPECT_EQ(b.Pixels_vn24RGB(999, 999), CreateRGB(10, 20, 30));
}

// The fragment count goes from 4 to 8 when the first split fails. Fragments of 20 MiB exceed the
// hook's 15 MiB and those of 10 MiB pass, which leaves 80 / 8 = 10 rows in each.
TEST_F(BitmapTest, FragmentCountDoublesWhileFragmentsStayLarge) {
  // 80 rows of 1 MiB: 4 x 20 MiB fail, 8 x 10 MiB fit (10 MiB is not under the limit).
  VNSetAllocHook([](int64_t raw, TVNMemoryAllocator) { return raw < 15 * 1048576; });
  TVNBitmap b;
  b.SetMinFileSize(int64_t(1) << 40);
  ASSERT_TRUE(b.Allocate(1048576, 80, vn8g));
  EXPECT_EQ(b.Location(), vnMemory);
  EXPECT_EQ(b.FragmentsCount(), 8);
  EXPECT_EQ(b.RowsPerFragment(), 10);
  // The very last byte of the last row: a fragment that is too short or wrongly indexed would show
  // here.
  b.ScanLine(79)[1048575] = 5;
  EXPECT_EQ(b.Pixels_vn8(1048575, 79), 5);
}

// With each memory request refused, the image goes to a file although its size is far below the
// limit. Once AutoLocateOnDisk is off there is nowhere left, so Allocate returns false and the
// size is 0.
TEST_F(BitmapTest, NoMemoryFallsBackToDiskOrFails) {
  VNSetAllocHook([](int64_t, TVNMemoryAllocator) { return false; });
  {
    TVNBitmap b;
    b.SetMinFileSize(int64_t(1) << 40);
    ASSERT_TRUE(b.Allocate(50, 40, vn24RGB));
    EXPECT_EQ(b.Location(), vnFile);
    WritePattern(b);
    ExpectPattern(b);
  }
  VNGlobalSettings().SetAutoLocateOnDisk(false);
  TVNBitmap c;
  c.SetMinFileSize(int64_t(1) << 40);
  EXPECT_FALSE(c.Allocate(50, 40, vn24RGB));
  EXPECT_EQ(c.Width(), 0);
  EXPECT_EQ(c.Height(), 0);
}

// Uses the same image and hook as the fragment test. With AutoFragmentBitmap off, the refused 3 MB
// block leads straight to the file.
TEST_F(BitmapTest, FragmentsAreNotTriedWhenDisabled) {
  VNSetAllocHook([](int64_t raw, TVNMemoryAllocator) { return raw < 1000000; });
  VNGlobalSettings().SetAutoFragmentBitmap(false);
  TVNBitmap b;
  b.SetMinFileSize(int64_t(1) << 40);
  ASSERT_TRUE(b.Allocate(1000, 1000, vn24RGB));
  EXPECT_EQ(b.FragmentsCount(), 0);
  EXPECT_EQ(b.Location(), vnFile);
}

TEST_F(BitmapTest, UnwritableTempPathFallsBackToMemory) {
  VNGlobalSettings().SetTempPath("/nonexistent-varnix-dir");
  TVNBitmap b;
  b.SetMinFileSize(0);
  // The result is kept and checked only after the temp path has been reset, since a failing ASSERT
  // would leave the test with the bad path still set for later tests.
  const bool ok = b.Allocate(10, 10, vn8g);
  VNGlobalSettings().SetTempPath("");
  ASSERT_TRUE(ok);
  EXPECT_EQ(b.Location(), vnMemory);
}

// ---------------------------------------------------------------------------------------------
// Fill

TEST_F(BitmapTest, FillByFormat) {
  // Values are cut, not rounded: 200.9 stores 200, and 4660.7 stores 4660, which is 0x1234, low
  // byte first. 24-bit pixels lie as blue, green, red, but 48-bit ones as red, green, blue, with
  // each 8-bit value doubled from 0x10 to 0x1010. CMYK is stored inverted, so black is 255, 255,
  // 255, 0.
  const TColor c = RGBColor(0x10, 0x20, 0x30);  // red 0x10, green 0x20, blue 0x30
  struct Case {
    TVNPixelFormat f;
    double value;
    std::vector<uint8_t> pixel;  // bytes of pixel 0 (vn1g: the first byte)
    bool full;
  } cases[] = {
      {vn1g, 0, {0x00}, false},
      {vn1g, 3, {0xFF}, true},
      {vn8g, 200.9, {200}, false},
      {vn8g, 255, {255}, true},
      {vn8p, 7, {7}, false},
      {vn16g, 65535, {0xFF, 0xFF}, true},
      {vn16g, 4660.7, {0x34, 0x12}, false},
      {vn24RGB, double(c), {0x30, 0x20, 0x10}, false},
      {vn24RGB, double(clWhite), {255, 255, 255}, true},
      {vn24RGB, double(clBtnFace), {0xF0, 0xF0, 0xF0}, false},
      {vn32RGB, double(c), {0x30, 0x20, 0x10, 255}, false},
      {vn48RGB, double(c), {0x10, 0x10, 0x20, 0x20, 0x30, 0x30}, false},
      {vnCMYK, double(clBlack), {255, 255, 255, 0}, false},
      {vnCMYK, double(RGBColor(255, 0, 0)), {255, 0, 0, 255}, false},
      {vn32f, 1.0, {0x00, 0x00, 0x80, 0x3F}, false},
  };
  for (const Case& k : cases) {
    TVNBitmap b;
    ASSERT_TRUE(b.Allocate(11, 3, k.f));
    b.Fill(k.value);
    for (int y : {0, 2}) {
      const uint8_t* row = b.ScanLine(y);
      for (size_t i = 0; i < k.pixel.size(); ++i)
        EXPECT_EQ(row[i], k.pixel[i]) << "format " << int(k.f) << " byte " << i;
      // One-bit pixels share bytes, so the offset by whole pixels below would not apply to them.
      if (k.f != vn1g) {  // the last pixel too
        const size_t bpp = k.pixel.size();
        for (size_t i = 0; i < bpp; ++i) EXPECT_EQ(row[10 * bpp + i], k.pixel[i]) << int(k.f);
      }
    }
    // Full() follows the stored value: it is true only where the fill set all bits. A vn32f image
    // filled with 1.0 does not count as full.
    EXPECT_EQ(b.Full(), k.full) << "format " << int(k.f);
  }
}

// Both corners belong to the rectangle, and parts outside the image are cut off instead of being
// an error.
TEST_F(BitmapTest, FillRectIsInclusiveAndClipped) {
  TVNBitmap b(10, 10, vn8g, 0);
  b.FillRect(-5, 8, 2, 20, 9);  // clipped to x 0..2, y 8..9
  EXPECT_EQ(b.Pixels_vn8(0, 8), 9);
  EXPECT_EQ(b.Pixels_vn8(2, 9), 9);
  EXPECT_EQ(b.Pixels_vn8(3, 9), 0);
  EXPECT_EQ(b.Pixels_vn8(2, 7), 0);

  TVNBitmap m(20, 2, vn1g, 0);
  // Columns 3 to 17 start inside the first byte and end inside the third, so bits on both edges of
  // the run have to survive. Row 1 must stay clear as well.
  m.FillRect(3, 0, 17, 0, 1);
  for (int x = 0; x < 20; ++x) EXPECT_EQ(m.Pixels_vn1g(x, 0), x >= 3 && x <= 17) << x;
  EXPECT_FALSE(m.Pixels_vn1g(5, 1));
}

// Passing clNone as the fill colour gives white pixels and creates an alpha channel of 0. With a
// real colour, a fifth argument sets the alpha, here 100.
TEST_F(BitmapTest, AllocateWithNoColourGivesWhiteAndTransparentAlpha) {
  TVNBitmap b;
  ASSERT_TRUE(b.Allocate(6, 4, vn24RGB, double(clNone)));
  EXPECT_EQ(b.Pixels_vn24RGB(5, 3), CreateRGB(255, 255, 255));
  ASSERT_TRUE(b.HasAlphaChannel());
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) ASSERT_EQ(b.Alpha(x, y), 0);

  TVNBitmap c;
  ASSERT_TRUE(c.Allocate(3, 3, vn24RGB, 0, 100));
  EXPECT_EQ(c.Alpha(1, 1), 100);
}

// ---------------------------------------------------------------------------------------------
// Alpha channel

TEST_F(BitmapTest, RemoveAlphaChannelMergeArithmetic) {
  // The rows fit background + floor((pixel - background) * alpha / 256). For 200 over 10 at alpha
  // 127: 190 * 127 / 256 = 94.3, floored to 94, gives 104. For 10 over 200 the product is -94.3,
  // floored to -95, giving 105. Dividing by 256 is also why opaque white over black ends at 254.
  struct Case {
    TRGB pixel;
    uint8_t alpha;
    TColor background;
    TRGB expected;
  } cases[] = {
      {CreateRGB(255, 255, 255), 255, clBlack, CreateRGB(254, 254, 254)},  // white over black
      {CreateRGB(255, 255, 255), 0, clBlack, CreateRGB(0, 0, 0)},
      {CreateRGB(0, 0, 0), 255, clWhite, CreateRGB(0, 0, 0)},  // black over white stays black
      {CreateRGB(0, 0, 0), 0, clWhite, CreateRGB(255, 255, 255)},
      {CreateRGB(200, 100, 50), 127, RGBColor(10, 20, 30), CreateRGB(104, 59, 39)},  // floor of positive
      {CreateRGB(10, 20, 30), 127, RGBColor(200, 100, 50), CreateRGB(105, 60, 40)},  // floor of negative
  };
  for (const Case& k : cases) {
    TVNBitmap b(2, 2, vn24RGB);
    b.SetPixels_vn24RGB(1, 1, k.pixel);
    b.SetAlpha(1, 1, k.alpha);
    b.RemoveAlphaChannel(true, k.background);
    EXPECT_FALSE(b.HasAlphaChannel());
    EXPECT_EQ(b.Pixels_vn24RGB(1, 1), k.expected)
        << int(k.pixel.r) << "," << int(k.alpha) << " -> " << int(b.Pixels_vn24RGB(1, 1).r) << ","
        << int(b.Pixels_vn24RGB(1, 1).g) << "," << int(b.Pixels_vn24RGB(1, 1).b);
  }
}

// Merging is requested with alpha 0 over black, yet the gray pixel stays 200: for vn8g the channel
// is dropped without blending.
TEST_F(BitmapTest, RemoveAlphaChannelWithoutMergeOrOnOtherFormatsKeepsPixels) {
  TVNBitmap b(2, 1, vn8g, 200);
  b.SetAlpha(0, 0, 0);
  b.RemoveAlphaChannel(true, clBlack);
  EXPECT_FALSE(b.HasAlphaChannel());
  EXPECT_EQ(b.Pixels_vn8(0, 0), 200);
}

TEST_F(BitmapTest, HasAlphaChannelValidateFreesOpaqueAlpha) {
  TVNBitmap b(4, 4, vn24RGB);
  // Merely asking for the channel creates it, fully opaque. HasAlphaChannel(true) then looks at
  // its content and frees it, so the call with false has to come first. One pixel of 254 is enough
  // to keep the channel.
  b.AlphaChannel();
  EXPECT_TRUE(b.HasAlphaChannel(false));
  EXPECT_FALSE(b.HasAlphaChannel(true));
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
  b.SetAlpha(3, 3, 254);
  EXPECT_TRUE(b.HasAlphaChannel(true));
}

// The alpha channel is a bitmap of its own and has to follow each change of the image. Setting
// width 12 and height 3 must resize both, and the value 10 at (1, 2) stays because that pixel lies
// within the old and the new size.
TEST_F(BitmapTest, AlphaSurvivesFormatSizeAndLocationChanges) {
  TVNBitmap b(8, 6, vn24RGB, double(clWhite));
  b.SetAlpha(1, 2, 10);
  b.SetPixelFormat(vn8g);
  EXPECT_EQ(b.PixelFormat(), vn8g);
  EXPECT_EQ(b.Pixels_vn8(0, 0), 255);
  EXPECT_EQ(b.Alpha(1, 2), 10);
  b.SetWidth(12);
  b.SetHeight(3);
  EXPECT_EQ(b.Width(), 12);
  EXPECT_EQ(b.Height(), 3);
  ASSERT_NE(b.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(b.AlphaChannelOpt()->Width(), 12);
  EXPECT_EQ(b.AlphaChannelOpt()->Height(), 3);
  EXPECT_EQ(b.Alpha(1, 2), 10);
  EXPECT_EQ(b.Pixels_vn8(7, 2), 255);  // the common part survives
  b.SetLocation(vnTBitmap);
  EXPECT_EQ(b.Alpha(1, 2), 10);
}

// An alpha bitmap returns null for its own alpha channel, which ends the nesting after one level.
// CreateAsAlphaChannel is asked for a surface here but places the channel in memory, filled with
// 255.
TEST_F(BitmapTest, AlphaChannelIsAlphaAndHasNoAlphaOfItsOwn) {
  TVNBitmap b(3, 3, vn24RGB);
  TVNBitmap* a = b.AlphaChannel();
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->IsAlpha());
  EXPECT_EQ(a->PixelFormat(), vn8g);
  EXPECT_TRUE(a->Full());
  EXPECT_EQ(a->AlphaChannel(), nullptr);
  auto alone = TVNBitmap::CreateAsAlphaChannel(4, 2, vnTBitmap);
  EXPECT_TRUE(alone->IsAlpha());
  EXPECT_EQ(alone->Location(), vnMemory);
  EXPECT_EQ(alone->Pixels_vn8(3, 1), 255);
}

TEST_F(BitmapTest, AlphaLocationRGBAMovesAlphaIntoFourthByteAndBack) {
  TVNBitmap b(3, 2, vn24RGB, double(RGBColor(1, 2, 3)));
  b.SetAlpha(2, 1, 40);
  b.SetAlphaLocation(iaRGBA);
  EXPECT_EQ(b.PixelFormat(), vn32RGB);
  EXPECT_EQ(b.AlphaLocation(), iaRGBA);
  // The struct lists blue, green, red, alpha, so the colour 1, 2, 3 reads as 3, 2, 1 followed by
  // the alpha of 40.
  EXPECT_EQ(b.Pixels_vn32RGB(2, 1), (TRGBA{3, 2, 1, 40}));
  EXPECT_EQ(b.Pixels_vn32RGB(0, 0).a, 255);
  // Alpha() gives the same answer wherever the values are kept, so callers need not ask for the
  // location first.
  EXPECT_EQ(b.Alpha(2, 1), 40);
  b.SetAlphaLocation(iaAlphaChannel);
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.AlphaChannelOpt()->Pixels_vn8(2, 1), 40);

  b.SynchronizeRGBA(true, true);  // out of the fourth byte, then down to 24 bits
  EXPECT_EQ(b.PixelFormat(), vn24RGB);
  EXPECT_EQ(b.Alpha(2, 1), 40);
}

// A 24-bit pixel has no fourth byte to hold alpha, so leaving vn32RGB must also drop the iaRGBA
// setting.
TEST_F(BitmapTest, AlphaLocationResetsWhenFormatIsNot32Bit) {
  TVNBitmap b(2, 2, vn32RGB, 0);
  b.SetAlphaLocation(iaRGBA);
  b.SetPixelFormat(vn24RGB);
  EXPECT_EQ(b.AlphaLocation(), iaAlphaChannel);
}

// The 2 x 2 channel is stretched to 4 x 4 by nearest pixel, so its 0 at (0, 0) covers the top left
// 2 x 2 block. With the second argument true, image pixels under alpha 0 are blackened, while (3,
// 3) under 255 stays white.
TEST_F(BitmapTest, SyncAlphaChannelResizesAndClearsHiddenContent) {
  TVNBitmap b(4, 4, vn24RGB, double(clWhite));
  auto a = TVNBitmap::CreateAsAlphaChannel(2, 2, vnMemory);
  a->SetPixels_vn8(0, 0, 0);
  // The bitmap takes ownership of the channel, and the local pointer must not be used afterwards.
  b.ReplaceAlphaChannel(std::move(a));
  b.SyncAlphaChannel(false, true);
  ASSERT_EQ(b.AlphaChannelOpt()->Width(), 4);
  EXPECT_EQ(b.Alpha(1, 1), 0);  // nearest pixel of (0, 0)
  EXPECT_EQ(b.Alpha(2, 2), 255);
  EXPECT_EQ(b.Pixels_vn24RGB(1, 1), CreateRGB(0, 0, 0));
  EXPECT_EQ(b.Pixels_vn24RGB(3, 3), CreateRGB(255, 255, 255));
}

TEST_F(BitmapTest, SyncFullLooksAtExactBytesOnly) {
  TVNBitmap b(3, 2, vn8g, 255);  // row length 4: one padding byte
  // Three pixels fill bytes 0 to 2, so byte 3 is padding. A zero there must not make the image
  // count as less than full.
  b.ScanLine(0)[3] = 0;
  EXPECT_TRUE(b.SyncFull());
  b.SetPixels_vn8(2, 1, 254);
  EXPECT_FALSE(b.SyncFull());
}

// The argument decides what happens when there is no channel: false gives null, true creates one
// first. The caller owns the returned bitmap.
TEST_F(BitmapTest, DetachAlphaChannelHandsItOver) {
  TVNBitmap b(2, 2, vn24RGB);
  EXPECT_EQ(b.DetachAlphaChannel(false), nullptr);
  auto a = b.DetachAlphaChannel(true);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Width(), 2);
  EXPECT_FALSE(b.HasAlphaChannel());
}

// ---------------------------------------------------------------------------------------------
// Palette

TEST_F(BitmapTest, PaletteIndexOutsideIsIgnored) {
  // An index outside 0 to 255 neither grows the palette nor raises: writes are dropped and reads
  // give black.
  TVNBitmap b(2, 2, vn8p);
  ASSERT_EQ(b.GetPaletteLen(), 256);
  b.SetPalette(300, CreateRGB(1, 1, 1));
  b.SetPalette(-1, CreateRGB(1, 1, 1));
  EXPECT_EQ(b.GetPaletteLen(), 256);
  EXPECT_EQ(b.GetPalette(300), (TRGB{0, 0, 0}));
  b.SetPalette(255, CreateRGB(9, 8, 7));
  EXPECT_EQ(b.GetPalette(255), CreateRGB(9, 8, 7));

  TVNBitmap c(2, 2, vn24RGB);
  // Starts from a value other than the source's 16, so the check after CopyPaletteTo shows that
  // the used count was overwritten.
  c.SetPaletteUsed(5);
  b.SetPaletteUsed(16);
  b.CopyPaletteTo(&c);
  EXPECT_EQ(c.GetPaletteLen(), 256);
  EXPECT_EQ(c.GetPaletteUsed(), 16);
  TVNBitmap d(1, 1, vn24RGB);
  d.CopyPaletteTo(&c);  // no palette: cleared, 256 used
  EXPECT_EQ(c.GetPaletteLen(), 0);
  EXPECT_EQ(c.GetPaletteUsed(), 256);
}

// ---------------------------------------------------------------------------------------------
// Resize

TEST_F(BitmapTest, ResizeAlignmentsPlaceOldContent) {
  // Centring halves the difference and drops the fraction: from 4 to 7 rows, 3 / 2 gives an offset
  // of 1. Shrinking gives negative offsets, so 4 to 1 rows at the bottom is 1 - 4 = -3, and only
  // the old last row remains.
  struct Case {
    int nw, nh;
    TVNHAlign h;
    TVNVAlign v;
    int dx, dy;  // where old pixel (0, 0) lands (may be outside)
  } cases[] = {
      {8, 7, vnhLeft, vnvTop, 0, 0},      {8, 7, vnhCenter, vnvCenter, 2, 1}, {8, 7, vnhRight, vnvBottom, 4, 3},
      {2, 2, vnhLeft, vnvTop, 0, 0},      {2, 2, vnhCenter, vnvCenter, -1, -1}, {2, 1, vnhRight, vnvBottom, -2, -3},
      {5, 4, vnhCenter, vnvTop, 0, 0},
  };
  for (const Case& k : cases) {
    TVNBitmap b(4, 4, vn8g);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) b.SetPixels_vn8(x, y, uint8_t(10 + y * 4 + x));
    b.Resize(k.nw, k.nh, 250, 255, k.h, k.v);
    ASSERT_EQ(b.Width(), k.nw);
    ASSERT_EQ(b.Height(), k.nh);
    for (int y = 0; y < k.nh; ++y)
      for (int x = 0; x < k.nw; ++x) {
        // Maps each new pixel back to the old image. With offsets 2 and 1, new (2, 1) is old (0,
        // 0) and holds 10, while new (1, 1) maps to column -1 and must be the fill value 250,
        // which no old pixel has.
        const int ox = x - k.dx, oy = y - k.dy;
        const int expected = (ox >= 0 && oy >= 0 && ox < 4 && oy < 4) ? 10 + oy * 4 + ox : 250;
        ASSERT_EQ(b.Pixels_vn8(x, y), expected) << k.nw << "x" << k.nh << " at " << x << "," << y;
      }
  }
}

TEST_F(BitmapTest, ResizeFillsAlphaAndRejectsNegativeSize) {
  TVNBitmap b(2, 2, vn24RGB, 0);
  EXPECT_THROW(b.Resize(-1, 2), EVNException);
  // Aligned to the right, the old two columns move to x 2 and 3. The new columns 0 and 1 get white
  // with alpha 30, and the old pixels, which had no channel before, count as opaque.
  b.Resize(4, 2, double(clWhite), 30, vnhRight, vnvTop);
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.Alpha(0, 0), 30);
  EXPECT_EQ(b.Alpha(3, 1), 255);
  EXPECT_EQ(b.Pixels_vn24RGB(0, 1), CreateRGB(255, 255, 255));
  EXPECT_EQ(b.Pixels_vn24RGB(2, 1), CreateRGB(0, 0, 0));

  TVNBitmap c(2, 2, vn24RGB, 0);
  c.Resize(3, 3, double(clNone), 255);  // no colour forces transparent new area
  EXPECT_EQ(c.Alpha(2, 2), 0);
  EXPECT_EQ(c.Alpha(1, 1), 255);
}

TEST_F(BitmapTest, ResizeBySidesIncludingCutOfWholeImage) {
  TVNBitmap b(4, 4, vn1g, 0);
  b.SetPixels_vn1g(0, 0, true);
  // The first four arguments change the left, top, right and bottom sides: width 4 + 2 - 1 = 5 and
  // height 4 + 1 = 5. Old pixel (0, 0) lands at (2, 1).
  b.Resize(2, 1, -1, 0, 1, 255);  // grow left 2, top 1, shrink right 1
  EXPECT_EQ(b.Width(), 5);
  EXPECT_EQ(b.Height(), 5);
  EXPECT_TRUE(b.Pixels_vn1g(2, 1));
  EXPECT_FALSE(b.Pixels_vn1g(3, 1));
  EXPECT_TRUE(b.Pixels_vn1g(0, 0));  // new area filled white (1)
  EXPECT_TRUE(b.Pixels_vn1g(1, 4));

  TVNBitmap c(4, 4, vn8g, 9);
  // Taking 10 columns off the left removes more than the 4 there are, and adding 12 on the right
  // gives 4 - 10 + 12 = 6. With no overlap left, the result is pure fill, with no read outside the
  // old image.
  c.Resize(-10, 0, 12, 0, 3, 255);  // all of the old image is cut away
  EXPECT_EQ(c.Width(), 6);
  EXPECT_EQ(c.Pixels_vn8(0, 0), 3);
  EXPECT_EQ(c.Pixels_vn8(5, 3), 3);
}

// The width grows by 2, so the old columns land at 1 to 5 with one black column on either side.
// The height shrinks by 2, which cuts one row at the top and one at the bottom.
TEST_F(BitmapTest, ResizeInFileLocation) {
  TVNBitmap b;
  b.SetMinFileSize(0);
  ASSERT_TRUE(b.Allocate(5, 5, vn24RGB, double(RGBColor(1, 2, 3))));
  b.Resize(7, 3, 0, 255, vnhCenter, vnvCenter);
  EXPECT_EQ(b.Location(), vnFile);
  EXPECT_EQ(b.Pixels_vn24RGB(0, 0), CreateRGB(0, 0, 0));
  EXPECT_EQ(b.Pixels_vn24RGB(1, 0), CreateRGB(1, 2, 3));
  EXPECT_EQ(b.Pixels_vn24RGB(5, 2), CreateRGB(1, 2, 3));
  EXPECT_EQ(b.Pixels_vn24RGB(6, 2), CreateRGB(0, 0, 0));
}

// ---------------------------------------------------------------------------------------------
// Copying

TEST_F(BitmapTest, SwitchToMovesStorageAndLeavesDefaults) {
  // The source is given settings that differ from the defaults, so the checks can tell a reset
  // source from one that was left alone.
  TVNBitmap a;
  a.SetMinFileSize(0);
  a.SetOrigin(vnboTOPLEFT);
  a.SetDefaultDitherMethod(vnOrdered);
  ASSERT_TRUE(a.Allocate(6, 5, vn8p));
  WritePattern(a);
  a.SetPalette(1, CreateRGB(5, 6, 7));
  a.SetAlpha(0, 0, 3);
  int calls = 0;
  a.OnChanged = [&](TObject*) { ++calls; };

  TVNBitmap t(3, 3, vn24RGB);
  a.SwitchTo(&t);
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_EQ(a.PixelFormat(), vnNull);
  EXPECT_EQ(a.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(a.Origin(), vnboBOTTOMLEFT);
  EXPECT_EQ(a.DefaultDitherMethod(), vnThreshold);
  EXPECT_FALSE(a.OnChanged);
  EXPECT_FALSE(a.MemMap().IsAllocated());

  EXPECT_EQ(t.Width(), 6);
  EXPECT_EQ(t.Location(), vnFile);
  EXPECT_EQ(t.Origin(), vnboTOPLEFT);
  EXPECT_EQ(t.DefaultDitherMethod(), vnOrdered);
  ExpectPattern(t);
  EXPECT_EQ(t.GetPalette(1), CreateRGB(5, 6, 7));
  EXPECT_EQ(t.Alpha(0, 0), 3);
  t.Changed();
  // Exactly one call: the handler moved along to the target, and SwitchTo itself did not fire it.
  EXPECT_EQ(calls, 1);
}

// Assign makes a deep copy of pixels, palette, alpha and parameters; AssignEx with false leaves
// the parameters out. The destination's own alpha does not survive when the source has none.
TEST_F(BitmapTest, AssignCopiesEverythingIncludingParams) {
  TVNBitmap src(7, 4, vn8p);
  WritePattern(src);
  src.SetPalette(3, CreateRGB(1, 2, 3));
  src.SetPaletteUsed(12);
  src.SetAlpha(6, 3, 99);
  src.SetBlackValue(2);
  src.SetWhiteValue(200);
  src.SetDefaultDitherMethod(vnDithering);
  src.Params().SetJPEG_Quality(42);

  TVNBitmap dst;
  dst.Assign(&src);
  EXPECT_EQ(dst.Width(), 7);
  EXPECT_EQ(dst.PixelFormat(), vn8p);
  ExpectPattern(dst);
  EXPECT_EQ(dst.GetPalette(3), CreateRGB(1, 2, 3));
  EXPECT_EQ(dst.GetPaletteUsed(), 12);
  EXPECT_EQ(dst.Alpha(6, 3), 99);
  // The destination needs a channel object of its own, since two bitmaps owning one channel would
  // both free it.
  ASSERT_NE(dst.AlphaChannelOpt(), src.AlphaChannelOpt());
  EXPECT_EQ(dst.WhiteValue(), 200);
  EXPECT_EQ(dst.DefaultDitherMethod(), vnDithering);
  ASSERT_TRUE(dst.ParamsEnabled());
  EXPECT_EQ(dst.Params().JPEG_Quality(), 42);

  TVNBitmap noParams;
  noParams.AssignEx(&src, false);
  EXPECT_FALSE(noParams.ParamsEnabled());

  // A source without alpha removes the destination's.
  TVNBitmap plain(2, 2, vn8g);
  dst.Assign(&plain);
  EXPECT_FALSE(dst.HasAlphaChannel());

  // Assign accepts the base type TObject, so the type is checked at run time, and anything that is
  // not a bitmap raises.
  TObject other;
  EXPECT_THROW(dst.Assign(&other), EVNException);
}

TEST_F(BitmapTest, AssignBetweenFileBitmapsCopiesTheFile) {
  TVNBitmap a, b;
  a.SetMinFileSize(0);
  b.SetMinFileSize(0);
  ASSERT_TRUE(a.Allocate(33, 17, vn24RGB));
  WritePattern(a);
  b.Assign(&a);
  EXPECT_EQ(b.Location(), vnFile);
  ExpectPattern(b);
  a.ScanLine(0)[0] = 0;  // independent copies
  EXPECT_EQ(b.ScanLine(0)[0], PatternByte(0, 0));
}

// Unlike Assign, which replaces the alpha too, AssignImage copies the colours only: the
// destination keeps 200 where the source has 1.
TEST_F(BitmapTest, AssignImageKeepsOwnAlpha) {
  TVNBitmap src(3, 3, vn24RGB, double(RGBColor(9, 9, 9)));
  src.SetAlpha(0, 0, 1);
  TVNBitmap dst(3, 3, vn24RGB, 0);
  dst.SetAlpha(0, 0, 200);
  dst.AssignImage(&src);
  EXPECT_EQ(dst.Pixels_vn24RGB(2, 2), CreateRGB(9, 9, 9));
  EXPECT_EQ(dst.Alpha(0, 0), 200);
}

// The arguments are source x and y, destination x and y, then width and height. The 10 x 10
// request is cut to the 2 x 2 pixels that fit from (1, 1), holding 5 at the first and 10 at the
// last. Differing pixel formats raise instead of being converted.
TEST_F(BitmapTest, CopyRectToClipsAndCopiesAlpha) {
  TVNBitmap src(4, 4, vn8g);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) src.SetPixels_vn8(x, y, uint8_t(y * 4 + x));
  src.SetAlpha(1, 1, 50);
  TVNBitmap dst(3, 3, vn8g, 255);
  src.CopyRectTo(&dst, 1, 1, 1, 1, 10, 10, true);
  EXPECT_EQ(dst.Pixels_vn8(0, 0), 255);
  EXPECT_EQ(dst.Pixels_vn8(1, 1), 5);
  EXPECT_EQ(dst.Pixels_vn8(2, 2), 10);
  EXPECT_EQ(dst.Alpha(1, 1), 50);
  EXPECT_EQ(dst.Alpha(2, 2), 255);

  TVNBitmap wrong(3, 3, vn24RGB);
  EXPECT_THROW(src.CopyRectTo(&wrong, 0, 0, 0, 0, 1, 1), EVNException);

  TVNBitmap bits(16, 1, vn1g, 0), dbits(16, 1, vn1g, 0);
  bits.SetPixels_vn1g(3, 0, true);
  bits.SetPixels_vn1g(4, 0, true);
  // Bits 3 and 4 of the first byte go to bits 1 and 2 of the second, so whole bytes cannot simply
  // be copied and the neighbouring bits must stay clear.
  bits.CopyRectTo(&dbits, 3, 0, 9, 0, 2, 1);
  for (int x = 0; x < 16; ++x) EXPECT_EQ(dbits.Pixels_vn1g(x, 0), x == 9 || x == 10) << x;
}

// The right and bottom edges belong to the rectangle: 3 - 1 + 1 = 3 columns and 4 - 2 + 1 = 3
// rows. Its first pixel is source (1, 2), or 2 * 5 + 1 = 11, and its last is (3, 4), or 23.
TEST_F(BitmapTest, RectangleConstructorIsInclusive) {
  TVNBitmap src(5, 5, vn8g);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) src.SetPixels_vn8(x, y, uint8_t(y * 5 + x));
  TVNBitmap part(&src, TRect{1, 2, 3, 4});
  EXPECT_EQ(part.Width(), 3);
  EXPECT_EQ(part.Height(), 3);
  EXPECT_EQ(part.Pixels_vn8(0, 0), 11);
  EXPECT_EQ(part.Pixels_vn8(2, 2), 23);
  EXPECT_FALSE(part.Modified());
}

// ---------------------------------------------------------------------------------------------
// Changes, masks, formats

TEST_F(BitmapTest, ChangedSetsModifiedAndCallsOnChanged) {
  // A newly constructed bitmap is not marked as modified. After that, Fill, SetAlpha and Allocate
  // report once each, so a handler must not assume that the pixels really changed.
  TVNBitmap b(2, 2, vn8g);
  EXPECT_FALSE(b.Modified());
  TObject* sender = nullptr;
  int calls = 0;
  b.OnChanged = [&](TObject* s) {
    sender = s;
    ++calls;
  };
  b.Fill(3);
  EXPECT_TRUE(b.Modified());
  EXPECT_EQ(sender, &b);
  b.SetAlpha(0, 0, 1);
  b.Allocate(2, 2, vn8g);  // even the no-op allocation reports
  EXPECT_EQ(calls, 3);
  b.SetWidth(5);  // re-layout keeps the event
  EXPECT_EQ(calls, 4);
}

// X1 to Y2 are the bounds of the pixels that are not 0: with (1, 0) and (4, 2) set, X1 is 1 and Y2
// is 2. Going back, an 8-bit mask becomes vn8g and a 1-bit mask vn1g.
TEST_F(BitmapTest, MasksRoundTrip) {
  TVNBitmap g(5, 3, vn8g, 0);
  g.SetPixels_vn8(4, 2, 255);
  g.SetPixels_vn8(1, 0, 128);
  TVNMask m;
  g.CopyToTVNMask(m);
  EXPECT_EQ(m.BitsPerPixel(), 8);
  EXPECT_EQ(m.GetPixel(4, 2), 255);
  EXPECT_EQ(m.GetPixel(1, 0), 128);
  EXPECT_EQ(m.X1, 1);
  EXPECT_EQ(m.Y2, 2);
  EXPECT_EQ(m.ScanLine(0), m.Bits() + 2 * m.RowLen());  // rows bottom-up

  TVNBitmap back;
  back.CopyFromTVNMask(&m);
  EXPECT_EQ(back.PixelFormat(), vn8g);
  EXPECT_EQ(back.Pixels_vn8(1, 0), 128);
  EXPECT_EQ(back.Pixels_vn8(4, 2), 255);

  TVNMask one(10, 2, 1);
  one.SetPixel(9, 1, 1);
  back.CopyFromTVNMask(&one);
  EXPECT_EQ(back.PixelFormat(), vn1g);
  EXPECT_TRUE(back.Pixels_vn1g(9, 1));
  EXPECT_FALSE(back.Pixels_vn1g(8, 1));

  // A null mask sets the pixels, so it selects everything. Pixel (0, 0) was clear in the mask
  // copied just before.
  back.CopyFromTVNMask(nullptr);
  EXPECT_TRUE(back.Pixels_vn1g(0, 0));

  TVNMask empty;
  // An empty mask has its left bound above its right one, which tells it apart from a mask with
  // only pixel (0, 0) set.
  EXPECT_EQ(empty.X1, std::numeric_limits<int>::max());
  EXPECT_EQ(empty.X2, 0);
}

// Going to 48 bits scales 255 to 65535, not to 255 * 256. Outside the image, reads give zeros,
// writes are ignored and pointers are null, so a caller of ScanLine or PPixels must test for null.
TEST_F(BitmapTest, PixelFormatChangeConvertsAndOutOfRangePixelsAreSafe) {
  TVNBitmap b(3, 1, vn24RGB, double(clWhite));
  b.SetPixelFormat(vn48RGB);
  EXPECT_EQ(b.Pixels_vn48RGB(2, 0), (TRGB48{65535, 65535, 65535}));
  EXPECT_EQ(b.Pixels(2, 0), CreateRGB(255, 255, 255));
  EXPECT_EQ(b.Pixels(-1, 0), (TRGB{0, 0, 0}));
  EXPECT_EQ(b.Pixels_vn48RGB(3, 0), (TRGB48{0, 0, 0}));
  b.SetPixels_vn48RGB(99, 99, TRGB48{1, 2, 3});
  EXPECT_EQ(b.PPixels_vn48RGB(0, 1), nullptr);
  EXPECT_EQ(b.ScanLine(1), nullptr);
  EXPECT_EQ(b.ScanLine(-1), nullptr);
  // Two pixels from column 2 would run past the width of 3, so the whole segment is refused. From
  // column 1 they fit, and the pointer is 1 * 6 bytes into the row.
  EXPECT_EQ(b.GetSegment(0, 2, 2), nullptr);
  EXPECT_EQ(b.GetSegment(0, 1, 2), b.ScanLine(0) + 6);
}

// FreeImage drops size, format and palette, and frees the alpha channel only when passed true.
// Clear keeps the format, which is what allows the size setters to allocate later.
TEST_F(BitmapTest, FreeImageAndClear) {
  TVNBitmap b(4, 4, vn8p);
  b.SetAlpha(0, 0, 5);
  b.FreeImage(false);
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.PixelFormat(), vnNull);
  EXPECT_EQ(b.RowLen(), 0);
  EXPECT_EQ(b.GetPaletteLen(), 0);
  EXPECT_NE(b.AlphaChannelOpt(), nullptr);
  b.FreeImage(true);
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);

  TVNBitmap c(4, 4, vn8g);
  c.Clear();
  EXPECT_TRUE(c.IsEmpty());
  c.SetWidth(3);
  c.SetHeight(2);  // the format is kept, so the size setters allocate again
  EXPECT_FALSE(c.IsEmpty());
  EXPECT_EQ(c.PixelFormat(), vn8g);
}

// Five 24-bit pixels are 120 bits: 15 bytes at alignment 8, and 128 bits or 16 bytes at 64. Both
// changes move the rows in memory, so pointers taken before are no longer valid. An alignment of
// 12 raises.
TEST_F(BitmapTest, BitAlignmentRelayoutKeepsPixels) {
  TVNBitmap b(5, 3, vn24RGB);
  WritePattern(b);
  b.SetBitAlignment(8);
  EXPECT_EQ(b.RowLen(), 15);
  ExpectPattern(b);
  b.SetBitAlignment(64);
  EXPECT_EQ(b.RowLen(), 16);
  ExpectPattern(b);
  EXPECT_THROW(b.SetBitAlignment(12), EVNException);
}

TEST_F(BitmapTest, ParamsEnabledCreatesAndFrees) {
  TVNBitmap b;
  EXPECT_FALSE(b.ParamsEnabled());
  b.SetParamsEnabled(true);
  EXPECT_TRUE(b.ParamsEnabled());
  // The parameters keep a pointer back to their bitmap.
  EXPECT_EQ(b.Params().AttachedTo(), &b);
  b.SetParamsEnabled(false);
  EXPECT_FALSE(b.ParamsEnabled());
}

// ---------------------------------------------------------------------------------------------
// Rows paged through the temporary file when the file system refuses them

namespace {

// 1024 x 256 vn24RGB in vnFile: rows of 3072 bytes, row y at offset y * 3072 (bottom-up).
// Under a 64 KB file size limit rows 0 to 20 can be written back, rows from 22 on cannot.
constexpr rlim_t kLimit = 64 * 1024;
// Row 2 ends at 3 * 3072 = 9216, well under the limit of 65536, and row 40 starts at 122880,
// beyond it.
constexpr int kFreeRow = 2, kLostRow = 40;

// Uses EXPECT because ASSERT returns without a value and cannot compile in a function that returns
// something. Callers therefore get a bitmap even when the allocation failed.
std::unique_ptr<TVNBitmap> FileBitmap() {
  auto b = std::make_unique<TVNBitmap>();
  b->SetMinFileSize(0);
  EXPECT_TRUE(b->Allocate(1024, 256, vn24RGB, 0));
  EXPECT_EQ(b->Location(), vnFile);
  return b;
}

// Runs Step and answers the text of the EVNException it raised ("" when none).
template <typename F>
std::string Raised(F Step) {
  // Only EVNException is turned into text; another exception type passes through and fails the
  // test.
  try {
    Step();
  } catch (const EVNException& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// A changed row is written back only when it leaves the buffer, so the failure shows up in a later
// call than the one that wrote the pixels. The three cases cover three ways out: paging in another
// row, freeing the row, and moving the image.
TEST_F(BitmapTest, LostWriteBackOfAFileRowIsRaisedAndNeverReadAsBlank) {
  struct Case {
    const char* how;
    std::function<void(TVNBitmap&)> writeThenPageOut;
  };
  const Case cases[] = {
      {"ScanLine, then the next row",
       [](TVNBitmap& b) {
         std::memset(b.ScanLine(kLostRow), 0x5A, 3072);
         b.ScanLine(kLostRow + 1);
       }},
      {"GetRow, then FreeRow",
       [](TVNBitmap& b) {
         std::memset(b.GetRow(kLostRow), 0x5A, 3072);
         b.FreeRow(kLostRow);
       }},
      {"ScanLine, then a move to memory",
       [](TVNBitmap& b) {
         std::memset(b.ScanLine(kLostRow), 0x5A, 3072);
         b.SetLocation(vnMemory);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // Allocated before the limit applies, as the image needs 256 * 3072 = 786432 bytes of file.
    auto b = FileBitmap();
    std::string error;
    {
      // Lives only in this block, so the limit is gone before the checks and the new allocation
      // below.
      test::FileSizeLimit limit(kLimit);
      // Rows the file can take are written back as usual.
      std::memset(b->ScanLine(kFreeRow), 0x11, 3072);
      // Paging in row 3 forces row 2 out to the file, so the next line reads it back instead of
      // finding it still in the buffer.
      b->ScanLine(kFreeRow + 1);
      EXPECT_EQ(b->ScanLine(kFreeRow)[3071], 0x11);
      error = Raised([&] { c.writeThenPageOut(*b); });
    }
    EXPECT_EQ(error.rfind("Write Error", 0), 0u) << error;
    // The message also carries the system's own text for the error, so the user learns why the
    // write failed.
    EXPECT_NE(error.find(std::strerror(EFBIG)), std::string::npos) << error;
    // The image no longer holds what was written: every later row access fails, none reads zeros.
    EXPECT_EQ(b->Location(), vnFile);
    EXPECT_NE(Raised([&] { b->ScanLine(kLostRow); }), "");
    // Row 0 was not touched by the failed write, yet it raises too: one lost row marks the whole
    // image as unusable until it is allocated again.
    EXPECT_NE(Raised([&] { b->ScanLine(0); }), "");
    EXPECT_NE(Raised([&] { b->GetRow(7); }), "");
    // A new allocation starts over.
    ASSERT_TRUE(b->Allocate(1024, 256, vn24RGB, 9));
    // A colour value of 9 sets red only, and red is the third byte of a 24-bit pixel. For the last
    // pixel of the row that is byte 1023 * 3 + 2 = 3071.
    EXPECT_EQ(b->ScanLine(kLostRow)[2], 9);  // red 9
    EXPECT_EQ(b->ScanLine(0)[3071], 9);
  }
}

TEST_F(BitmapTest, FileRowThatCannotBeReadIsRaised) {
  auto b = FileBitmap();
  std::memset(b->ScanLine(1), 0x22, 3072);
  // Sends row 1 to the file before it is shortened; otherwise the later check might only see the
  // buffer.
  b->ScanLine(2);
  // The file loses its tail behind the bitmap's back.
  ASSERT_EQ(ftruncate(b->MemMap().Handle(), 3072 * 10), 0);
  EXPECT_EQ(b->ScanLine(1)[0], 0x22);
  // After the cut the file holds rows 0 to 9, so rows 100 and 200 lie beyond its end and must
  // raise rather than come in as zeros.
  const std::string error = Raised([&] { b->ScanLine(100); });
  EXPECT_EQ(error.rfind("Read Error", 0), 0u) << error;
  EXPECT_EQ(Raised([&] { b->GetRow(200); }).rfind("Read Error", 0), 0u);
  // A failed read loses nothing that was written, so unlike after a failed write the image stays
  // usable for the rows that are still there.
  EXPECT_EQ(b->ScanLine(3)[0], 0);  // rows still in the file read as before
}
