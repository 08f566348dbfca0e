// Any-map and WBMP readers: header tokens and comments, every magic, maximum values and their
// scaling, 16-bit samples, and the headers and data that must be refused.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "image/VNSettings.h"
#include "VNTestUtil.h"
#include "io/VNVarnixIO.h"
#include "test_peer_decode.h"
#include "test_pxm_support.h"

namespace varnix::test {
namespace {

// Builds binary data with its length, so a 0 byte in the middle stays part of the string. Going
// through uint8_t lets the lists write bytes above 127 as plain ints.
std::string Bytes(std::initializer_list<int> Values) {
  std::string s;
  for (int v : Values) s += char(uint8_t(v));
  return s;
}

// The last pixel is the proof that the header ended at the right byte: (2, 1) is sample 1 * 3 + 2
// = 5, whose value is 5. One byte too many or too few taken after the maximum would shift it.
TEST(PxmRead, HeaderTokensAndComments) {
  // A comment between width and height, another right after the magic, and tabs and CR/LF as
  // separators: the comments are collected trimmed and the sizes are not disturbed.
  const std::string data = "P5#  first\t\n3 # between \r\n2\t255\n" + Bytes({0, 1, 2, 3, 4, 5});
  TVNBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(ReadBytesWith(&ReadPxmImage, data, bmp, p));
  EXPECT_EQ(bmp.Width(), 3);
  EXPECT_EQ(bmp.Height(), 2);
  ASSERT_EQ(p.PXM_Comments().size(), 2u);
  EXPECT_EQ(p.PXM_Comments()[0], "first");
  EXPECT_EQ(p.PXM_Comments()[1], "between");
  EXPECT_EQ(p.Dict().Get(kPxmMaxValueKey), "255");
  EXPECT_EQ(bmp.Pixels(2, 1), (TRGB{5, 5, 5}));
  EXPECT_EQ(p.ImageCount(), 1);
}

// Both reads share p on purpose, since comments gathered by the first would otherwise pile up or
// be reported for a file that has none.
TEST(PxmRead, OldCommentsAreClearedByTheNextRead) {
  TIOParams p;
  TVNBitmap bmp;
  ASSERT_TRUE(ReadBytesWith(&ReadPxmImage, "P1\n# one\n1 1\n0", bmp, p));
  ASSERT_EQ(p.PXM_Comments().size(), 1u);
  ASSERT_TRUE(ReadBytesWith(&ReadPxmImage, "P1 1 1 0", bmp, p));
  EXPECT_TRUE(p.PXM_Comments().empty());
}

// One pixel checked in one small file. bitsPerSample and samples describe the file, not the
// bitmap: a 16-bit grey file read into vn24RGB still reports 16 and 1. An ASCII file reports 8
// even when its maximum is 1000.
struct TPixelCase {
  const char* name;
  std::string data;
  bool native;
  TVNPixelFormat format;
  int bitsPerSample, samples;
  int x, y;
  // TRGB lists blue first, so the file samples 10 20 30 (red, green, blue) are expected as {30,
  // 20, 10}.
  TRGB expected;  // for the 8-bit formats
};

// Scaling is v * 255 / max, truncated: 3 of 4 gives 191 (191.25), 500 of 1000 gives 127 (127.5)
// and 0x0800 of 4095 gives 127 (127.53). Rounding would break the last two. The P4 rows are 9
// pixels wide, so pixel 8 is the top bit of a second byte.
TEST(PxmRead, EveryMagicAndScaling) {
  const TPixelCase cases[] = {
      // "0" is white and "1" black; digits need no separators.
      {"P1 without separators", "P1 3 2\n010\n110", false, vn1g, 1, 1, 1, 0, {0, 0, 0}},
      {"P1 white pixel", "P1 3 2\n010110", false, vn1g, 1, 1, 2, 1, {255, 255, 255}},
      {"P2 scaled by max 4", "P2 2 1 4\n4 3", false, vn24RGB, 8, 1, 1, 0, {191, 191, 191}},
      {"P2 above 8 bits", "P2 1 1 1000\n500", false, vn24RGB, 8, 1, 0, 0, {127, 127, 127}},
      {"P3 red first", "P3 1 1 255\n10 20 30", false, vn24RGB, 8, 3, 0, 0, {30, 20, 10}},
      {"P3 scaled", "P3 1 1 15 15 0 5", false, vn24RGB, 8, 3, 0, 0, {85, 0, 255}},
      {"P4 1 is black", "P4 9 1\n" + Bytes({0x80, 0x00}), false, vn1g, 1, 1, 0, 0, {0, 0, 0}},
      {"P4 0 is white", "P4 9 1\n" + Bytes({0x80, 0x00}), false, vn1g, 1, 1, 8, 0, {255, 255, 255}},
      {"P5 max 15 maps 15 to 255", "P5 2 1 15\n" + Bytes({15, 7}), false, vn24RGB, 8, 1, 0, 0, {255, 255, 255}},
      {"P5 max 15 truncates", "P5 2 1 15\n" + Bytes({15, 7}), false, vn24RGB, 8, 1, 1, 0, {119, 119, 119}},
      {"P5 max 255 as stored", "P5 1 1 255\n" + Bytes({200}), false, vn24RGB, 8, 1, 0, 0, {200, 200, 200}},
      {"P6 red first", "P6 1 1 255\n" + Bytes({1, 2, 3}), false, vn24RGB, 8, 3, 0, 0, {3, 2, 1}},
      // Samples of a small maximum are scaled like every other any-map.
      {"P6 max 15 scaled", "P6 1 1 15\n" + Bytes({15, 5, 0}), false, vn24RGB, 8, 3, 0, 0, {0, 85, 255}},
      {"P5 16-bit to 8", "P5 1 1 65535\n" + Bytes({0x80, 0xFF}), false, vn24RGB, 16, 1, 0, 0, {128, 128, 128}},
      {"P5 12-bit to 8", "P5 1 1 4095\n" + Bytes({0x0F, 0xFF}), false, vn24RGB, 16, 1, 0, 0, {255, 255, 255}},
      {"P6 12-bit to 8", "P6 1 1 4095\n" + Bytes({0x08, 0x00, 0, 0, 0x0F, 0xFF}), false, vn24RGB, 16, 3, 0, 0,
       {255, 0, 127}},
  };
  for (const TPixelCase& c : cases) {
    SCOPED_TRACE(c.name);
    TVNBitmap bmp;
    TIOParams p;
    // Must come before the read, because the flag decides which pixel format the reader allocates.
    p.SetNativePixelFormat(c.native);
    ASSERT_TRUE(ReadBytesWith(&ReadPxmImage, c.data, bmp, p));
    EXPECT_EQ(bmp.PixelFormat(), c.format);
    EXPECT_EQ(p.BitsPerSample(), c.bitsPerSample);
    EXPECT_EQ(p.SamplesPerPixel(), c.samples);
    EXPECT_EQ(bmp.Pixels(c.x, c.y), c.expected);
  }
}

// Samples are stored high byte first. With a maximum of 65535 they must come through untouched,
// which 0xFFFE shows: a detour through 8 bits would lose its low byte. The native flag set on p
// holds for all four reads.
TEST(PxmRead, SixteenBitSamplesKeptWithNativeFormat) {
  TIOParams p;
  p.SetNativePixelFormat(true);
  TVNBitmap gray;
  ASSERT_TRUE(ReadBytesWith(&ReadPxmImage, "P5 2 1 65535\n" + Bytes({0x12, 0x34, 0xFF, 0xFE}), gray, p));
  ASSERT_EQ(gray.PixelFormat(), vn16g);
  EXPECT_EQ(gray.Pixels_vn16g(0, 0), 0x1234);
  EXPECT_EQ(gray.Pixels_vn16g(1, 0), 0xFFFE);

  // A smaller maximum is stretched to the full 16-bit range.
  TVNBitmap gray12;
  ASSERT_TRUE(ReadBytesWith(&ReadPxmImage, "P5 1 1 4095\n" + Bytes({0x0F, 0xFF}), gray12, p));
  ASSERT_EQ(gray12.PixelFormat(), vn16g);
  EXPECT_EQ(gray12.Pixels_vn16g(0, 0), 65535);

  TVNBitmap color;
  ASSERT_TRUE(ReadBytesWith(&ReadPxmImage, "P6 1 1 65535\n" + Bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06}), color, p));
  ASSERT_EQ(color.PixelFormat(), vn48RGB);
  // Unlike TRGB, TRGB48 lists red first, so these values stand in file order.
  EXPECT_EQ(color.Pixels_vn48RGB(0, 0), (TRGB48{0x0102, 0x0304, 0x0506}));
  // Colour of a smaller maximum is stretched too, so that 12-bit files are not dark.
  TVNBitmap color12;
  ASSERT_TRUE(ReadBytesWith(&ReadPxmImage, "P6 1 1 4095\n" + Bytes({0x0F, 0xFF, 0x08, 0x00, 0, 0}), color12, p));
  ASSERT_EQ(color12.PixelFormat(), vn48RGB);
  // The stretch to 16 bits truncates as well: 2048 * 65535 / 4095 is 32775.5, kept as 32775.
  EXPECT_EQ(color12.Pixels_vn48RGB(0, 0), (TRGB48{65535, 32775, 0}));
  EXPECT_EQ(p.BitsPerSample(), 16);
  EXPECT_EQ(p.SamplesPerPixel(), 3);
}

// Four samples need at least 7 characters, a digit each and three separators. The blank lines
// bring the data to 10 bytes, so it passes as long enough and the missing sample stays 0. The same
// digits without the blank lines are 5 bytes, which BadHeadersAndShortDataAreRefused expects to
// fail.
TEST(PxmRead, AsciiSamplesEndingEarlyKeepWhatWasRead) {
  // Enough bytes for the picture, but the last sample is missing.
  TVNBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(ReadBytesWith(&ReadPxmImage, "P2 2 2 255\n9 8 7 \n\n\n\n", bmp, p));
  EXPECT_EQ(bmp.Pixels(0, 1), (TRGB{7, 7, 7}));
  EXPECT_EQ(bmp.Pixels(1, 1), (TRGB{0, 0, 0}));
}

TEST(PxmRead, ParamsOnlyLeavesTheBitmapEmpty) {
  TVNBitmap bmp;
  TIOParams p;
  // The last argument asks for the header only. No pixel data follows here, so neither the missing
  // bytes nor the size of the picture may make such a read fail.
  ASSERT_TRUE(ReadBytesWith(&ReadPxmImage, "P6 40000 30000 255\n", bmp, p, true));
  EXPECT_TRUE(bmp.IsEmpty());
  EXPECT_EQ(p.Width(), 40000);
  EXPECT_EQ(p.Height(), 30000);
  EXPECT_EQ(p.SamplesPerPixel(), 3);
}

// Refusal means a false return and an empty bitmap; an exception would fail the test. The short
// cases miss by one byte: 3 x 2 grey needs 6 bytes and gets 5, and P4 16 x 2 needs 2 rows of 2
// bytes and gets 3. The huge P6 claim is 60000 * 60000 * 3 = 10.8 billion bytes, more than 32 bits
// can count.
TEST(PxmRead, BadHeadersAndShortDataAreRefused) {
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"unknown magic", "P7 1 1 255\n" + Bytes({0})},
      {"lower-case magic", "p5 1 1 255\n" + Bytes({0})},
      {"header ends after the width", "P5 3"},
      {"header ends after the height", "P5 3 2"},
      {"width 0", "P5 0 2 255\n"},
      {"height 0", "P4 8 0\n"},
      {"non-numeric size", "P5 3x 2 255\n" + Bytes({0, 0, 0, 0, 0, 0})},
      {"width beyond 31 bits", "P5 99999999999 1 255\n" + Bytes({0})},
      {"maximum 0", "P5 1 1 0\n" + Bytes({0})},
      {"maximum 65536", "P5 1 1 65536\n" + Bytes({0, 0})},
      {"binary row missing", "P5 3 2 255\n" + Bytes({1, 2, 3, 4, 5})},
      {"16-bit sample cut", "P5 1 1 65535\n" + Bytes({1})},
      {"P4 rows missing", "P4 16 2\n" + Bytes({0, 0, 0})},
      // A huge picture claimed by a few bytes is refused before any memory is spent on it.
      {"huge binary claim", "P6 60000 60000 255\n" + Bytes({1, 2, 3})},
      {"huge ASCII claim", "P3 60000 60000 255\n1 2 3"},
      {"huge P1 claim", "P1 60000 60000\n0101"},
      {"ASCII samples cut short", "P2 2 2 255\n9 8 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TVNBitmap bmp;
    TIOParams p;
    EXPECT_FALSE(ReadBytesWith(&ReadPxmImage, c.data, bmp, p));
    EXPECT_TRUE(bmp.IsEmpty());
  }
}

// The second magic starts at offset 12, after 11 header bytes and one sample. A reader that
// fetched ahead and left the stream there would make the second read fail.
TEST(PxmRead, StreamIsLeftAfterTheImage) {
  // Two binary images back to back: the second reads from where the first ended.
  const std::string data = "P5 1 1 255\n" + Bytes({10}) + "P5 1 1 255\n" + Bytes({20});
  TReadOnlyMemoryStream s(data.data(), int64_t(data.size()));
  TVNBitmap a, b;
  TIOParams p;
  ASSERT_TRUE(ReadWith(&ReadPxmImage, s, a, p));
  ASSERT_TRUE(ReadWith(&ReadPxmImage, s, b, p));
  EXPECT_EQ(a.Pixels(0, 0), (TRGB{10, 10, 10}));
  EXPECT_EQ(b.Pixels(0, 0), (TRGB{20, 20, 20}));
}

TEST(PxmRead, PicturesBeyondThePixelLimitRaiseBeforeAllocating) {
  // The limit is a global setting shared by other tests. The destructor puts it back on every way
  // out, including the early return of a failed ASSERT. It has to be declared before the limit is
  // changed, or it would save the changed value.
  struct TRestore {
    int64_t saved = VNGlobalSettings().MaxPixels();
    ~TRestore() { VNGlobalSettings().SetMaxPixels(saved); }
  } restore;
  VNGlobalSettings().SetMaxPixels(100);
  // Each file carries all its data, so that the limit and not short data stops it: 400 samples for
  // the any-maps, and for WBMP 20 rows of 3 bytes, 60 in all.
  const std::string p5 = "P5 20 20 255\n" + std::string(400, '\x10');
  const std::string p1 = "P1 20 20\n" + std::string(400, '1');
  const std::string wbmp = Bytes({0, 0, 20, 20}) + std::string(60, '\xFF');
  // The list works only while both readers have the same signature, since all its pairs must be of
  // one type.
  for (const auto& [read, data] : {std::pair{&ReadPxmImage, p5}, std::pair{&ReadPxmImage, p1},
                                   std::pair{&ReadWbmpImage, wbmp}}) {
    TVNBitmap bmp;
    TIOParams p;
    // Too many pixels is reported by an exception, unlike a damaged file, which returns false.
    EXPECT_THROW(ReadBytesWith(read, data, bmp, p), EVNPixelLimit);
    EXPECT_TRUE(bmp.IsEmpty());
    // The header alone is still read.
    TVNBitmap none;
    EXPECT_TRUE(ReadBytesWith(read, data, none, p, true));
    EXPECT_EQ(p.Width(), 20);
  }
  // The limit is inclusive: 20 x 20 is exactly 400 pixels and loads.
  VNGlobalSettings().SetMaxPixels(400);
  TVNBitmap bmp;
  TIOParams p;
  EXPECT_TRUE(ReadBytesWith(&ReadPxmImage, p5, bmp, p));
}

TEST(WbmpRead, RowsAndSizes) {
  // 10 x 2: rows of two bytes, most significant bit first, 1 = white.
  const std::string data = Bytes({0, 0, 10, 2, 0x80, 0x40, 0x00, 0xFF});
  TVNBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(ReadBytesWith(&ReadWbmpImage, data, bmp, p));
  ASSERT_EQ(bmp.PixelFormat(), vn1g);
  EXPECT_EQ(bmp.Width(), 10);
  EXPECT_EQ(bmp.Height(), 2);
  EXPECT_TRUE(bmp.Pixels_vn1g(0, 0));
  EXPECT_FALSE(bmp.Pixels_vn1g(1, 0));
  // Pixel 9 is bit 1 from the top of the row's second byte, 0x40. The second row ends in 0xFF,
  // whose last six bits lie beyond the width of 10.
  EXPECT_TRUE(bmp.Pixels_vn1g(9, 0));
  EXPECT_FALSE(bmp.Pixels_vn1g(7, 1));
  EXPECT_EQ(p.BitsPerSample(), 1);
  EXPECT_EQ(p.SamplesPerPixel(), 1);

  // Multi-byte sizes: 0x81 0x48 is 200.
  TVNBitmap wide;
  // Each size byte gives 7 bits and a set top bit means another follows: 1 * 128 + 72 = 200. One
  // row of 200 pixels then takes 25 bytes.
  std::string wideData = Bytes({0, 0, 0x81, 0x48, 1});
  wideData += std::string(25, '\xFF');
  ASSERT_TRUE(ReadBytesWith(&ReadWbmpImage, wideData, wide, p));
  EXPECT_EQ(wide.Width(), 200);
}

// The width case decodes to 10688129 in four bytes, so its length is allowed and its value is not.
// In the huge claim both sides are 8388608, under that limit, yet the rows would need 2^43 bytes,
// so the size must be computed in 64 bits.
TEST(WbmpRead, BadHeadersAndShortDataAreRefused) {
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"type 1", Bytes({1, 0, 1, 1, 0})},
      {"fixed header not 0", Bytes({0, 1, 1, 1, 0})},
      {"width 0", Bytes({0, 0, 0, 1, 0})},
      {"height 0", Bytes({0, 0, 1, 0, 0})},
      {"size integer longer than 4 bytes", Bytes({0, 0, 0x81, 0x81, 0x81, 0x81, 0x01, 1, 0})},
      {"size integer never ends", Bytes({0, 0, 0x81, 0x81})},
      {"width above 10000000", Bytes({0, 0, 0x85, 0x8C, 0xAD, 0x01, 1})},
      {"rows missing", Bytes({0, 0, 16, 2, 0, 0, 0})},
      {"huge claim", Bytes({0, 0, 0x84, 0x80, 0x80, 0x00, 0x84, 0x80, 0x80, 0x00, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TVNBitmap bmp;
    TIOParams p;
    EXPECT_FALSE(ReadBytesWith(&ReadWbmpImage, c.data, bmp, p));
    EXPECT_TRUE(bmp.IsEmpty());
  }
}

// Files written by netpbm and ImageMagick from one picture read here as ImageMagick reads them.
TEST(PxmRead, PeerWrittenFilesReadLikeImageMagickReadsThem) {
  if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick is not installed";
  const bool netpbm = RunForOutput("command -v pnmtoplainpnm pamdepth ppmtopgm pgmtopbm pbmtowbmp").has_value();
  TempDir dir;
  // A colour picture with smooth gradients and a hard edge, written by this writer.
  TVNBitmap src;
  ASSERT_TRUE(src.Allocate(37, 23, vn24RGB, 0));
  // The factors keep the gradients inside a byte: 36 * 7 = 252 and 22 * 11 = 242. A width of 37 is
  // no multiple of 8, so rows of the 1-bit files end in a partly used byte.
  for (int y = 0; y < 23; ++y)
    for (int x = 0; x < 37; ++x) src.SetPixels_vn24RGB(x, y, TRGB{uint8_t(x * 7), uint8_t(y * 11), uint8_t(x < 18 ? 30 : 220)});
  TIOParams p;
  const std::string ppm = WriteWith(&WritePxmImage, src, p);
  const std::string base = dir.file("src.ppm");
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // converter opens it.
  std::ofstream(base, std::ios::binary) << ppm;
  // Each command holds one %s for its output file. The PPM:, PGM:, PBM: and WBMP: prefixes fix the
  // format written, whatever the file name says.
  std::vector<std::pair<std::string, std::string>> made = {
      {"im-plain.ppm", "convert '" + base + "' -compress none 'PPM:%s'"},
      {"im-16.ppm", "convert '" + base + "' -depth 16 'PPM:%s'"},
      {"im.pgm", "convert '" + base + "' -colorspace gray 'PGM:%s'"},
      {"im.pbm", "convert '" + base + "' -threshold 50% 'PBM:%s'"},
      {"im.wbmp", "convert '" + base + "' -threshold 50% 'WBMP:%s'"},
  };
  if (netpbm) {
    made.push_back({"nb-plain.ppm", "pnmtoplainpnm '" + base + "' > '%s'"});
    made.push_back({"nb-12.ppm", "pamdepth 4095 '" + base + "' > '%s'"});
    made.push_back({"nb-15.pgm", "ppmtopgm '" + base + "' | pamdepth 15 > '%s'"});
    made.push_back({"nb-plain.pbm", "ppmtopgm '" + base + "' | pgmtopbm | pnmtoplainpnm > '%s'"});
    made.push_back({"nb.wbmp", "ppmtopgm '" + base + "' | pgmtopbm | pbmtowbmp > '%s'"});
  }
  for (const auto& [name, pattern] : made) {
    SCOPED_TRACE(name);
    const std::string file = dir.file(name);
    std::string cmd = pattern;
    // Replaces the first %s; the % of "50%" is followed by a space and does not match.
    cmd.replace(cmd.find("%s"), 2, file);
    ASSERT_TRUE(RunForOutput(cmd).has_value()) << cmd;
    TVarnixIO io;
    ASSERT_TRUE(io.LoadFromFile(file));
    EXPECT_EQ(io.Params().FileType(), name.find("wbmp") != std::string::npos ? ioWBMP : ioPXM);
    // If ImageMagick cannot read the file, "failed" stands in for its pixels and the comparison
    // fails instead of passing unnoticed.
    EXPECT_EQ(ImageMagickRGBA(file).value_or("failed"), BitmapRGBA(*io.VNBitmap()));
  }
  // Skipping at the end marks the run as partial after the ImageMagick files have been compared; a
  // mismatch found above still counts as a failure.
  if (!netpbm) GTEST_SKIP() << "netpbm is not installed: only ImageMagick's files were read";
}

}  // namespace
}  // namespace varnix::test
