// Tiled pages and sub-directories: one tile of a tiled page loaded on its own, and a page's
// sub-IFD loaded in place of the page. The files are put together byte by byte here.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "io/VNVarnixIO.h"
#include "platform/VNStreams.h"

namespace {

using namespace varnix;

// A little-endian TIFF under construction: blobs and directories are appended, offsets answered.
class TTinyTiff {
 public:
  struct TEntry {
    uint16_t Tag, Type;
    uint32_t Count, Value;  // Value: the value itself when it fits, else an offset
  };
  TTinyTiff() : fBytes{'I', 'I', 42, 0, 0, 0, 0, 0} {}
  uint32_t Add(const std::vector<uint8_t>& Blob) {
    if (fBytes.size() % 2) fBytes.push_back(0);
    const uint32_t at = uint32_t(fBytes.size());
    fBytes.insert(fBytes.end(), Blob.begin(), Blob.end());
    return at;
  }
  uint32_t AddLongs(const std::vector<uint32_t>& Values) {
    std::vector<uint8_t> b;
    for (uint32_t v : Values) Put32(b, v);
    return Add(b);
  }
  // Entries in tag order; Next is the following directory (0: none).
  uint32_t AddIFD(const std::vector<TEntry>& Entries, uint32_t Next = 0) {
    std::vector<uint8_t> b;
    b.push_back(uint8_t(Entries.size()));
    b.push_back(uint8_t(Entries.size() >> 8));
    for (const TEntry& e : Entries) {
      b.push_back(uint8_t(e.Tag));
      b.push_back(uint8_t(e.Tag >> 8));
      b.push_back(uint8_t(e.Type));
      b.push_back(0);
      Put32(b, e.Count);
      Put32(b, e.Value);
    }
    Put32(b, Next);
    return Add(b);
  }
  void SetFirst(uint32_t Offset) {
    for (int i = 0; i < 4; ++i) fBytes[4 + i] = uint8_t(Offset >> (8 * i));
  }
  const std::vector<uint8_t>& Bytes() const { return fBytes; }

 private:
  static void Put32(std::vector<uint8_t>& B, uint32_t V) {
    for (int i = 0; i < 4; ++i) B.push_back(uint8_t(V >> (8 * i)));
  }
  std::vector<uint8_t> fBytes;
};

constexpr uint16_t kShort = 3, kLong = 4;

uint8_t GrayAt(int X, int Y) { return uint8_t(X * 7 + Y * 3); }

// A 20 x 20 8-bit gray page in 16 x 16 tiles (2 x 2; the right and bottom tiles reach past the
// picture, that part holds 0xEE).
constexpr int kSize = 20, kTile = 16, kAcross = 2;
std::vector<uint8_t> TiledGray(bool BadLastOffset = false) {
  TTinyTiff t;
  std::vector<uint32_t> offsets, counts;
  for (int ty = 0; ty < kAcross; ++ty)
    for (int tx = 0; tx < kAcross; ++tx) {
      std::vector<uint8_t> tile(kTile * kTile);
      for (int y = 0; y < kTile; ++y)
        for (int x = 0; x < kTile; ++x) {
          const int px = tx * kTile + x, py = ty * kTile + y;
          tile[size_t(y * kTile + x)] = px < kSize && py < kSize ? GrayAt(px, py) : 0xEE;
        }
      offsets.push_back(t.Add(tile));
      counts.push_back(uint32_t(tile.size()));
    }
  if (BadLastOffset) offsets.back() = 0x7FFFFFF0;
  const uint32_t off = t.AddLongs(offsets), cnt = t.AddLongs(counts);
  t.SetFirst(t.AddIFD({{256, kShort, 1, kSize},
                       {257, kShort, 1, kSize},
                       {258, kShort, 1, 8},
                       {259, kShort, 1, 1},
                       {262, kShort, 1, 1},
                       {277, kShort, 1, 1},
                       {322, kShort, 1, kTile},
                       {323, kShort, 1, kTile},
                       {324, kLong, 4, off},
                       {325, kLong, 4, cnt}}));
  return t.Bytes();
}

std::unique_ptr<TVarnixIO> Load(const std::vector<uint8_t>& Bytes, int GetTile, int SubIndex = -1) {
  auto io = std::make_unique<TVarnixIO>();
  io->Params().SetNativePixelFormat(true);
  io->Params().SetTIFF_GetTile(GetTile);
  io->Params().SetTIFF_SubIndex(SubIndex);
  TReadOnlyMemoryStream s(Bytes.data(), int64_t(Bytes.size()));
  io->LoadFromStream(s, ioTIFF);
  return io;
}

int WrongGray(TVNBitmap& B, int X0, int Y0, int W, int H) {
  int wrong = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int px = X0 + x, py = Y0 + y;
      const uint8_t want = px < kSize && py < kSize ? GrayAt(px, py) : 0xEE;
      wrong += B.ScanLine(y)[x] != want;
    }
  return wrong;
}

TEST(TiffTiles, WholePageAndEachTileOnItsOwn) {
  const std::vector<uint8_t> file = TiledGray();
  auto whole = Load(file, -1);
  ASSERT_FALSE(whole->Aborting());
  TVNBitmap& w = *whole->VNBitmap();
  ASSERT_EQ(w.Width(), kSize);
  ASSERT_EQ(w.Height(), kSize);
  ASSERT_EQ(w.PixelFormat(), vn8g);
  EXPECT_EQ(WrongGray(w, 0, 0, kSize, kSize), 0);

  for (int k = 0; k < kAcross * kAcross; ++k) {
    SCOPED_TRACE(k);
    auto one = Load(file, k);
    ASSERT_FALSE(one->Aborting());
    TVNBitmap& b = *one->VNBitmap();
    ASSERT_EQ(b.Width(), kTile);
    ASSERT_EQ(b.Height(), kTile);
    EXPECT_EQ(WrongGray(b, (k % kAcross) * kTile, (k / kAcross) * kTile, kTile, kTile), 0);
  }
}

TEST(TiffTiles, MissingTilesAreRefused) {
  // A tile number past the page's tiles loads nothing.
  auto past = Load(TiledGray(), kAcross * kAcross);
  EXPECT_TRUE(past->Aborting());
  // A tile offset beyond the file: the first tile still loads on its own.
  const std::vector<uint8_t> bad = TiledGray(true);
  auto first = Load(bad, 0);
  ASSERT_FALSE(first->Aborting());
  EXPECT_EQ(WrongGray(*first->VNBitmap(), 0, 0, kTile, kTile), 0);
  // The whole page keeps what its data holds: the three tiles that are there.
  auto whole = Load(bad, -1);
  ASSERT_EQ(whole->VNBitmap()->Width(), kSize);
  ASSERT_EQ(whole->VNBitmap()->Height(), kSize);
  EXPECT_EQ(WrongGray(*whole->VNBitmap(), 0, 0, kSize, kTile), 0);
  EXPECT_EQ(WrongGray(*whole->VNBitmap(), 0, 0, kTile, kSize), 0);
  Load(bad, 3);  // the missing tile alone: no read outside the data (checked under ASan)
}

// A 6 x 4 gray page whose SubIFDs entry lists two reduced images (3 x 2 and 2 x 1) of their own
// pixels, and a zero item.
std::vector<uint8_t> PageWithSubImages() {
  TTinyTiff t;
  auto page = [&](int W, int H, uint8_t Base, uint32_t SubIFDs, uint32_t SubCount) {
    std::vector<uint8_t> px(size_t(W * H));
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(Base + i);
    const uint32_t data = t.Add(px);
    std::vector<TTinyTiff::TEntry> e = {{254, kLong, 1, SubCount ? 0u : 1u},
                                        {256, kShort, 1, uint32_t(W)},
                                        {257, kShort, 1, uint32_t(H)},
                                        {258, kShort, 1, 8},
                                        {259, kShort, 1, 1},
                                        {262, kShort, 1, 1},
                                        {273, kLong, 1, data},
                                        {277, kShort, 1, 1},
                                        {278, kShort, 1, uint32_t(H)},
                                        {279, kLong, 1, uint32_t(px.size())}};
    if (SubCount) e.push_back({330, kLong, SubCount, SubIFDs});
    return t.AddIFD(e);
  };
  const uint32_t a = page(3, 2, 100, 0, 0), b = page(2, 1, 200, 0, 0);
  const uint32_t list = t.AddLongs({a, b, 0});
  t.SetFirst(page(6, 4, 10, list, 3));
  return t.Bytes();
}

TEST(TiffSubImages, SubIndexPicksTheSubDirectory) {
  const std::vector<uint8_t> file = PageWithSubImages();
  struct TCase {
    int SubIndex, Width, Height;
    uint8_t First;
  };
  // -1: the page itself; an index past the list or a zero item leaves the page.
  for (const TCase& c : std::vector<TCase>{{-1, 6, 4, 10}, {0, 3, 2, 100}, {1, 2, 1, 200}, {2, 6, 4, 10}, {5, 6, 4, 10}}) {
    SCOPED_TRACE(c.SubIndex);
    auto io = Load(file, -1, c.SubIndex);
    ASSERT_FALSE(io->Aborting());
    TVNBitmap& b = *io->VNBitmap();
    ASSERT_EQ(b.Width(), c.Width);
    ASSERT_EQ(b.Height(), c.Height);
    int wrong = 0;
    for (int y = 0; y < c.Height; ++y)
      for (int x = 0; x < c.Width; ++x) wrong += b.ScanLine(y)[x] != uint8_t(c.First + y * c.Width + x);
    EXPECT_EQ(wrong, 0);
  }
  // A sub-IFD offset outside the file is refused.
  std::vector<uint8_t> broken = file;
  const uint32_t first = uint32_t(broken[4]) | uint32_t(broken[5]) << 8 | uint32_t(broken[6]) << 16;
  const size_t n = size_t(broken[first]) | size_t(broken[first + 1]) << 8;
  const size_t last = first + 2 + (n - 1) * 12;  // the SubIFDs entry
  ASSERT_EQ(broken[last] | broken[last + 1] << 8, 330);
  const uint32_t list = uint32_t(broken[last + 8]) | uint32_t(broken[last + 9]) << 8;
  broken[list + 3] = 0x7F;
  auto bad = Load(broken, -1, 0);
  EXPECT_TRUE(bad->Aborting());
}

}  // namespace
