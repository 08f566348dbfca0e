// The bounded TIFF directory reader behind detection: headers, chain walks over damaged chains,
// cut directories and item reads that must stay inside the data.
#include <gtest/gtest.h>

#include "codecs/tiffilt/tifdir.h"
#include "io/test_detect_util.h"

namespace varnix::test {
namespace {

struct Tiff {
  Bytes data;
  TReadOnlyMemoryStream stream;
  explicit Tiff(Bytes b) : data(std::move(b)), stream(data.data(), int64_t(data.size())) {}
};

TEST(TiffDirectory, Headers) {
  TTIFFHeader h;
  Tiff le(MakeTiff(true, {PageTags()}));
  ASSERT_TRUE(ReadTIFFHeader(le.stream, 0, h));
  EXPECT_TRUE(h.LittleEndian);
  EXPECT_FALSE(h.IsBigTIFF);
  EXPECT_EQ(h.FirstIFD, 8u);
  Tiff be(MakeTiff(false, {PageTags()}));
  ASSERT_TRUE(ReadTIFFHeader(be.stream, 0, h));
  EXPECT_FALSE(h.LittleEndian);

  Bytes big = Str("MM");
  Put16(big, 2, 43, false);
  Put16(big, 4, 8, false);
  Put16(big, 6, 0, false);
  Put64(big, 8, 16, false);
  big = Pad(big, 64);
  Tiff b(big);
  ASSERT_TRUE(ReadTIFFHeader(b.stream, 0, h));
  EXPECT_TRUE(h.IsBigTIFF);
  EXPECT_EQ(h.FirstIFD, 16u);
  Put64(big, 8, 64, false);  // at the end of the data
  Tiff b2(big);
  EXPECT_FALSE(ReadTIFFHeader(b2.stream, 0, h));
  Put64(big, 8, ~uint64_t(0) - 4, false);
  Tiff b3(big);
  EXPECT_FALSE(ReadTIFFHeader(b3.stream, 0, h));

  Tiff junk(Pad(Str("IM*"), 40));
  EXPECT_FALSE(ReadTIFFHeader(junk.stream, 0, h));
  Tiff shortData(Head(MakeTiff(true, {PageTags()}), 7));
  EXPECT_FALSE(ReadTIFFHeader(shortData.stream, 0, h));
  EXPECT_FALSE(ReadTIFFHeader(le.stream, -1, h));
  EXPECT_FALSE(ReadTIFFHeader(le.stream, 1000, h));

  // Embedded data: offsets count from the base.
  Tiff embedded(Cat({Str("0123456789"), MakeTiff(true, {PageTags()})}));
  ASSERT_TRUE(ReadTIFFHeader(embedded.stream, 10, h));
  TVNTIFFIFDReader r(embedded.stream, 10, h);
  ASSERT_TRUE(r.LoadIFD(h.FirstIFD));
  EXPECT_EQ(r.ReadInteger(256, -1), 16);
}

TEST(TiffDirectory, ChainWalks) {
  struct Case {
    const char* Name;
    int Dirs;
    uint32_t LastLink;  // 0xFFFFFFFF: point past the end
    int Want;
  };
  const Case cases[] = {
      {"three directories", 3, 0, 3},
      {"loop to the first", 3, 8, 3},
      {"link past the end", 2, 0xFFFFFFFF, 2},
      {"link into the header", 2, 4, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<TiffTag>> dirs;
    for (int i = 0; i < c.Dirs; ++i) dirs.push_back({{256, 3, 1, uint32_t(10 + i)}, {257, 3, 1, 5}});
    Tiff t(MakeTiff(true, dirs, c.LastLink));
    TVNTIFFIFDReader r(t.stream, 0, true, false);
    int count = -1;
    EXPECT_TRUE(r.ReadIFD(c.Dirs - 1, count, 8)) << c.Name;
    EXPECT_EQ(count, c.Want) << c.Name;
    EXPECT_EQ(r.ReadInteger(256, -1), 10 + c.Dirs - 1) << c.Name;
    EXPECT_FALSE(r.ReadIFD(c.Dirs, count, 8)) << c.Name;
    EXPECT_EQ(r.NumTags(), 0) << c.Name;
  }
  // A directory that links to itself.
  std::vector<uint32_t> offs;
  Bytes self = MakeTiff(true, {PageTags(), PageTags()}, 0, &offs);
  Put32(self, offs[1] + 2 + 4 * 12, offs[1]);
  Tiff s(self);
  EXPECT_EQ(TIFFCountDirectories(s.stream), 2);
}

TEST(TiffDirectory, EmptyDirectoriesAreNotCounted) {
  std::vector<uint32_t> offs;
  Tiff t(MakeTiff(true, {PageTags(20), {}, PageTags(30)}, 0, &offs));
  TVNTIFFIFDReader r(t.stream, 0, true, false);
  int count = 0;
  ASSERT_TRUE(r.ReadIFD(1, count, 8));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(r.ReadInteger(256, -1), 30);
}

TEST(TiffDirectory, CutDirectories) {
  // Ten entries declared, two and a half present: the two whole ones are kept.
  Bytes b = MakeTiff(true, {PageTags(7, 9)});
  Put16(b, 8, 10);
  b.resize(8 + 2 + 12 * 2 + 6);
  Tiff t(b);
  TVNTIFFIFDReader r(t.stream, 0, true, false);
  ASSERT_TRUE(r.LoadIFD(8));
  EXPECT_EQ(r.NumTags(), 2);
  EXPECT_EQ(r.ReadInteger(257, -1), 9);
  EXPECT_EQ(r.NextIFD(), 0u);
  int count = 0;
  EXPECT_TRUE(r.ReadIFD(0, count, 8));
  EXPECT_EQ(count, 1);
  // Entries declared but not one complete: not a directory.
  b.resize(8 + 2 + 11);
  Tiff t2(b);
  TVNTIFFIFDReader r2(t2.stream, 0, true, false);
  EXPECT_FALSE(r2.LoadIFD(8));
  EXPECT_FALSE(r2.LoadIFD(~uint64_t(0)));
  // The walk still counts it: its link to a next directory cannot be read, which ends the chain.
  t2.stream.SetPosition(0);
  EXPECT_EQ(TIFFCountDirectories(t2.stream), 1);
}

TEST(TiffDirectory, ItemsStayInsideTheData) {
  // Entries: SHORT inline (big-endian), LONG array out of line, RATIONAL, SRATIONAL, a SHORT array
  // claimed far past the end, and a huge count of an unknown type.
  Bytes b = MakeTiff(false, {{{256, 3, 1, 300},
                              {273, 4, 3, 100},
                              {282, 5, 1, 112},
                              {283, 10, 1, 120},
                              {279, 3, 1000000, 90},
                              {999, 99, 0xFFFFFFFF, 0}}});
  b.resize(128, 0);
  for (int i = 0; i < 3; ++i) Put32(b, 100 + 4 * size_t(i), uint32_t(1000 + i), false);
  Put32(b, 112, 300, false);
  Put32(b, 116, 0, false);  // denominator 0 counts as 1
  Put32(b, 120, uint32_t(-7), false);
  Put32(b, 124, 2, false);
  Tiff t(b);
  TVNTIFFIFDReader r(t.stream, 0, false, false);
  ASSERT_TRUE(r.LoadIFD(8));
  EXPECT_EQ(r.ReadInteger(256, -1), 300);
  EXPECT_TRUE(r.IsInline(r.FindTAG(256)));
  const int strips = r.FindTAG(273);
  EXPECT_EQ(r.GetDataLengthInBytes(strips), 12u);
  EXPECT_EQ(r.GetDataPos(strips), 100);
  EXPECT_EQ(r.ReadInteger(273, -1, 2), 1002);
  EXPECT_EQ(r.ReadInteger(273, -1, 3), -1);
  EXPECT_EQ(r.ReadInteger(282, -1), 300);
  EXPECT_EQ(r.ReadInteger(283, 0), -3);
  uint64_t v = 0;
  const int counts = r.FindTAG(279);
  EXPECT_EQ(r.GetDataPos(counts), -1);
  EXPECT_TRUE(r.GetItem(counts, 0, v));  // bytes 90..91 are inside the data
  EXPECT_FALSE(r.GetItem(counts, 19, v));
  EXPECT_FALSE(r.GetItem(counts, 999999, v));
  const int odd = r.FindTAG(999);
  EXPECT_EQ(r.GetDataLengthInBytes(odd), 0u);
  EXPECT_FALSE(r.GetItem(odd, 0, v));
  EXPECT_EQ(r.ReadInteger(12345, 77), 77);
  EXPECT_FALSE(r.GetItem(-1, 0, v));
  EXPECT_FALSE(r.GetItem(r.NumTags(), 0, v));
}

TEST(TiffDirectory, CountRestoresThePosition) {
  Tiff t(Cat({Str("xyz"), MakeTiff(true, {PageTags(), PageTags()})}));
  t.stream.SetPosition(3);
  EXPECT_EQ(TIFFCountDirectories(t.stream), 2);
  EXPECT_EQ(t.stream.Position(), 3);
  t.stream.SetPosition(0);
  EXPECT_EQ(TIFFCountDirectories(t.stream), 0);
  EXPECT_EQ(t.stream.Position(), 0);
}

}  // namespace
}  // namespace varnix::test
