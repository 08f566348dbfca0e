// Bringing a kept EXIF block in line with pixels turned upright: orientation 1, no thumbnail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/VNParams.h"
#include "io/VNExifUpright.h"

using namespace varnix;

namespace {

// A TIFF block: IFD0 with Orientation (and one other entry before it), linked to an IFD1 that
// names a thumbnail, in either byte order.
std::vector<uint8_t> ExifBlock(bool Motorola, int Orientation, bool Thumbnail) {
  std::vector<uint8_t> b;
  auto put16 = [&](uint32_t v) {
    if (Motorola) b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
    else b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
  };
  auto put32 = [&](uint32_t v) {
    if (Motorola) b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    else b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  };
  b.insert(b.end(), Motorola ? std::initializer_list<uint8_t>{'M', 'M', 0, 42} : std::initializer_list<uint8_t>{'I', 'I', 42, 0});
  put32(8);
  put16(2);
  put16(0x011A), put16(5), put32(1), put32(0);  // XResolution (offset unused here)
  put16(0x0112), put16(3), put32(1), put16(uint32_t(Orientation)), put16(0);
  put32(Thumbnail ? 38 : 0);  // IFD1 right after IFD0
  if (Thumbnail) {
    put16(2);
    put16(0x0201), put16(4), put32(1), put32(64);  // JPEGInterchangeFormat
    put16(0x0202), put16(4), put32(1), put32(4);   // JPEGInterchangeFormatLength
    put32(0);
    b.resize(64, 0);
    b.insert(b.end(), {0xFF, 0xD8, 0xFF, 0xD9});
  }
  return b;
}

uint32_t NextLink(const std::vector<uint8_t>& B, bool Motorola) {
  const uint8_t* p = B.data() + 34;
  return Motorola ? uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3] : uint32_t(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0];
}

int OrientationOf(const std::vector<uint8_t>& B, bool Motorola) {
  const uint8_t* p = B.data() + 10 + 12 + 8;
  return Motorola ? p[0] << 8 | p[1] : p[1] << 8 | p[0];
}

}  // namespace

TEST(ExifUpright, SetsOrientationOneAndUnlinksTheThumbnail) {
  struct TCase {
    bool Motorola;
    int Orientation;
    bool Thumbnail;
  };
  const std::vector<TCase> cases = {{false, 6, true}, {true, 6, true}, {false, 3, false}, {true, 8, true},
                                    {false, 2, true}, {false, 1, true}, {true, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE((c.Motorola ? "MM orientation " : "II orientation ") + std::to_string(c.Orientation));
    std::vector<uint8_t> b = ExifBlock(c.Motorola, c.Orientation, c.Thumbnail);
    const std::vector<uint8_t> before = b;
    EXPECT_EQ(VNExifSetUpright(b.data(), b.size()), c.Orientation);
    EXPECT_EQ(OrientationOf(b, c.Motorola), 1);
    // An upright block keeps its thumbnail: it still shows the picture.
    EXPECT_EQ(NextLink(b, c.Motorola), c.Orientation == 1 && c.Thumbnail ? 38u : 0u);
    EXPECT_EQ(b.size(), before.size());
    for (size_t i = 0; i < b.size(); ++i)
      if (i < 30 || i >= 38) EXPECT_EQ(b[i], before[i]) << "byte " << i << " is not the tag or the link";
  }
}

// Damaged or foreign blocks are left alone, and nothing is read or written past their end.
TEST(ExifUpright, DamagedBlocksAreLeftAsTheyAre) {
  const std::vector<uint8_t> good = ExifBlock(false, 6, true);
  std::vector<std::pair<const char*, std::vector<uint8_t>>> cases;
  for (size_t cut : {0u, 4u, 7u, 9u, 20u, 33u, 37u}) cases.push_back({"truncated", {good.begin(), good.begin() + cut}});
  std::vector<uint8_t> farIfd = good;
  farIfd[4] = 0xF0;  // IFD0 beyond the block
  cases.push_back({"IFD offset beyond the end", farIfd});
  std::vector<uint8_t> manyEntries = good;
  manyEntries[8] = 0xFF;  // 255 entries claimed
  cases.push_back({"entry count beyond the end", manyEntries});
  std::vector<uint8_t> noTag = good;
  noTag[22] = 0x13;  // the orientation entry becomes another tag
  cases.push_back({"no orientation entry", noTag});
  std::vector<uint8_t> foreign = good;
  foreign[0] = 'X';
  cases.push_back({"not a TIFF header", foreign});
  for (auto& [what, block] : cases) {
    SCOPED_TRACE(what);
    const std::vector<uint8_t> before = block;
    // Copied to a buffer of exactly that size, so that a sanitizer build sees any overrun.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[std::max<size_t>(block.size(), 1)]);
    std::copy(block.begin(), block.end(), exact.get());
    EXPECT_EQ(VNExifSetUpright(block.empty() ? nullptr : exact.get(), block.size()), 0);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), exact.get()));
  }
}

// The kept APP1 is rewritten only when the record says the pixels are upright and the block says
// otherwise; other markers stay as they were.
TEST(ExifUpright, MarkerListFollowsTheRecord) {
  struct TCase {
    const char* What;
    int RecordOrientation;
    int BlockOrientation;
    bool Changed;
  };
  const std::vector<TCase> cases = {
      {"turned on loading", 1, 6, true},
      {"kept as stored", 6, 6, false},
      {"upright already", 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TIOParams p;
    p.SetEXIF_Orientation(c.RecordOrientation);
    const std::string xmp = "http://ns.adobe.com/xap/1.0/";
    p.JPEG_MarkerList().AddMarker(0xE1, xmp.data(), int64_t(xmp.size()));
    std::vector<uint8_t> app1 = {'E', 'x', 'i', 'f', 0, 0};
    const std::vector<uint8_t> block = ExifBlock(true, c.BlockOrientation, true);
    app1.insert(app1.end(), block.begin(), block.end());
    p.JPEG_MarkerList().AddMarker(0xE1, app1.data(), int64_t(app1.size()));
    EXPECT_EQ(VNExifMarkerOrientation(p), c.BlockOrientation);
    EXPECT_EQ(VNExifMarkersUpright(p), c.Changed);
    EXPECT_EQ(VNExifMarkerOrientation(p), c.Changed ? 1 : c.BlockOrientation);
    ASSERT_EQ(p.JPEG_MarkerList().Count(), 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.JPEG_MarkerList().MarkerData(0)), xmp.size()), xmp);
    const std::vector<uint8_t> kept(p.JPEG_MarkerList().MarkerData(1) + 6,
                                    p.JPEG_MarkerList().MarkerData(1) + p.JPEG_MarkerList().MarkerLength(1));
    EXPECT_EQ(NextLink(kept, true), c.Changed ? 0u : 38u);
  }
  TIOParams none;
  none.SetEXIF_Orientation(1);
  EXPECT_EQ(VNExifMarkerOrientation(none), 0);
  EXPECT_FALSE(VNExifMarkersUpright(none));
}
