// The TIFF page and tag editor: pages moved, exchanged, deleted and inserted, tags read and
// changed, and the file written back with every page's data, in its own byte order.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "VNCorpus.h"
#include "VNPixelHash.h"
#include "VNTestUtil.h"
#include "codecs/tiffilt/tifhandler.h"
#include "codecs/tiffilt/tiffilt.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "io/VNVarnixIO.h"
#include "platform/VNStreams.h"

namespace {

using namespace varnix;

// Makes a gray page that can be told by its first pixel, which equals Mark. Other pixels add x +
// y, at most 6 at the default width, so pages marked 10, 20 and 30 share no values.
std::unique_ptr<TVNBitmap> Marked(int Mark, int W = 5) {
  auto b = std::make_unique<TVNBitmap>();
  b->Allocate(W, 3, vn8g);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < W; ++x) b->ScanLine(y)[x] = uint8_t(Mark + x + y);
  return b;
}

int FirstPixel(TVNTIFFHandler& H, int Page) {
  TVNBitmap b;
  // The result -1 lies outside the 0 to 255 of a gray byte, so a page that fails to decode cannot
  // be mistaken for a marked one.
  if (!H.GetPageBitmap(Page, b)) return -1;
  return b.ScanLine(0)[0];
}

TEST(TiffHandler, PagesAreRearrangedAndWrittenBack) {
  TVNTIFFHandler h;
  TIOParams p;
  p.SetTIFF_Compression(ioTIFF_LZW);
  // Inserting at the current page count appends, which gives the starting order 10 20 30.
  for (int m : {10, 20, 30}) ASSERT_TRUE(h.InsertPageAsImage(*Marked(m), p, h.GetPagesCount()));
  ASSERT_EQ(h.GetPagesCount(), 3);
  EXPECT_TRUE(h.ExchangePage(0, 2));  // 30 20 10
  // Unlike the exchange, which swaps two pages, a move shifts the pages in between: 30 goes to the
  // end and 20 and 10 each step forward.
  EXPECT_TRUE(h.MovePage(0, 2));      // 20 10 30
  EXPECT_TRUE(h.DeletePage(1));       // 20 30
  // An index past the last page is refused, and the two remaining pages are still there when the
  // file is read back.
  EXPECT_FALSE(h.DeletePage(5));
  // Tag 285 is the page name. Page numbers refer to the current order, so after the deletion index
  // 1 is the page marked 30.
  h.SetValue(1, 285, "second page");
  // FindTag turns a tag number into its position within the page, and GetInteger and GetString
  // take that position, not the tag number. A negative result means the tag is absent.
  const int width = h.FindTag(0, 256);
  ASSERT_GE(width, 0);
  EXPECT_EQ(h.GetInteger(0, width), 5);
  EXPECT_EQ(h.GetTagDescription(256), "ImageWidth");
  EXPECT_EQ(h.GetTagDescription(12345), "Unknown");

  varnix::test::TempDir dir;
  const std::string file = dir.file("edited.tif");
  ASSERT_TRUE(h.WriteFile(file));
  TVNTIFFHandler back;
  ASSERT_TRUE(back.ReadFile(file));
  ASSERT_EQ(back.GetPagesCount(), 2);
  EXPECT_EQ(FirstPixel(back, 0), 20);
  EXPECT_EQ(FirstPixel(back, 1), 30);
  EXPECT_EQ(back.GetString(1, back.FindTag(1, 285)), "second page");

  // The ordinary reader must see the edit too, as a file that only the editor could read back
  // would prove little.
  TVarnixIO io;
  io.Params().SetTIFF_ImageIndex(1);
  ASSERT_TRUE(io.LoadFromFile(file));
  EXPECT_EQ(io.Params().TIFF_PageName(), "second page");
}

TEST(TiffHandler, BigEndianFilesStayBigEndian) {
  // A 2 x 1 big-endian gray page, 16-bit samples.
  const uint8_t mm[] = {'M', 'M', 0, 42, 0, 0, 0, 12, 0x12, 0x34, 0xAB, 0xCD,  // header, pixels
                        0, 6,                                                    // 6 entries
                        1, 0, 0, 3, 0, 0, 0, 1, 0, 2, 0, 0,                      // width 2
                        1, 1, 0, 3, 0, 0, 0, 1, 0, 1, 0, 0,                      // height 1
                        1, 2, 0, 3, 0, 0, 0, 1, 0, 16, 0, 0,                     // 16 bits
                        1, 6, 0, 3, 0, 0, 0, 1, 0, 1, 0, 0,                      // black is zero
                        1, 17, 0, 4, 0, 0, 0, 1, 0, 0, 0, 8,                     // strip at 8
                        1, 23, 0, 4, 0, 0, 0, 1, 0, 0, 0, 4,                     // 4 bytes
                        0, 0, 0, 0};
  TMemoryStream s;
  s.Write(mm, sizeof mm);
  // Writing leaves the position at the end, so the stream is rewound before it is read.
  s.SetPosition(0);
  TVNTIFFHandler h;
  ASSERT_TRUE(h.ReadStream(s));
  EXPECT_TRUE(h.fBigEndian);
  // The value bytes are 0, 2. Taken in the wrong order they would give 512 instead of 2.
  EXPECT_EQ(h.GetInteger(0, h.FindTag(0, 256)), 2);
  TMemoryStream out;
  ASSERT_TRUE(h.WriteStream(out));
  EXPECT_EQ(out.Memory()[0], 'M');
  TVNBitmap b;
  ASSERT_TRUE(h.GetPageBitmap(0, b));
  ASSERT_EQ(b.PixelFormat(), vn16g);
  uint16_t v[2];
  // The file holds 0x12 0x34 with the high byte first, while the bitmap holds samples in the
  // machine's own order, so the values can be compared as plain numbers.
  std::memcpy(v, b.ScanLine(0), 4);
  EXPECT_EQ(v[0], 0x1234);
  EXPECT_EQ(v[1], 0xABCD);
}

TEST(TiffHandler, BigTiffIsRefused) {
  // Version 43 in place of 42 marks BigTIFF, whose offsets are 8 bytes wide; here the first
  // directory would be at 16.
  const uint8_t big[] = {'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0};
  TMemoryStream s;
  s.Write(big, sizeof big);
  s.SetPosition(0);
  TVNTIFFHandler h;
  EXPECT_FALSE(h.ReadStream(s));
  EXPECT_EQ(h.LastError(), "BigTIFF unsupported by TVNTIFFHandler");
}

// Every corpus page that loads loads the same after a pass through the editor.
TEST(TiffHandler, CorpusFilesSurviveReadAndWrite) {
  VARNIX_REQUIRE_CORPUS();
  int checked = 0;
  for (const auto& row : varnix::test::ReadManifest("tiff")) {
    if (row.expect != "valid") continue;
    SCOPED_TRACE(row.path);
    const std::string path = (varnix::test::CorpusDir() / row.path).string();
    TVarnixIO direct;
    direct.Params().SetNativePixelFormat(true);
    // Without a picture from the direct load there is nothing to compare with, so such a file is
    // passed over and not counted.
    if (!direct.LoadFromFile(path) || direct.Aborting()) continue;
    TVNTIFFHandler h;
    if (!h.ReadFile(path)) continue;  // BigTIFF
    TMemoryStream out;
    ASSERT_TRUE(h.WriteStream(out));
    out.SetPosition(0);
    TVarnixIO again;
    // The same setting as for the direct load, so that both hashes are taken from pictures made in
    // the same way.
    again.Params().SetNativePixelFormat(true);
    ASSERT_TRUE(again.LoadFromStream(out, ioTIFF));
    EXPECT_EQ(again.Params().ImageCount(), direct.Params().ImageCount());
    EXPECT_EQ(varnix::test::RGBAHash(*again.VNBitmap()), varnix::test::RGBAHash(*direct.VNBitmap()));
    ++checked;
  }
  // Files can be skipped above, so this keeps the test from passing when hardly anything was
  // compared.
  EXPECT_GT(checked, 100);
}

}  // namespace
