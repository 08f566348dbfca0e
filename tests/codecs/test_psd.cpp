// PSD reader on documents built here: versions, depths, modes, the PackBits table, resources and
// documents that claim more than they hold.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/vnpsd/vnpsd.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "platform/VNStreams.h"

namespace {

using namespace varnix;

// Bytes of V, most significant first (at most 8).
void Be(std::vector<uint8_t>& B, uint64_t V, int Bytes) {
  for (int i = Bytes - 1; i >= 0; --i) B.push_back(uint8_t(V >> (8 * i)));
}

struct TDoc {
  int version = 1, channels = 3, rows = 2, columns = 2, depth = 8, mode = 3;
  std::vector<uint8_t> colourMap;
  std::vector<uint8_t> resources;
  std::vector<uint8_t> layers;  // the layer and mask section without its length
  bool rle = false;
  // Samples of each channel, rows top-down, big-endian for 16 bits.
  std::vector<std::vector<uint8_t>> planes;

  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> b = {'8', 'B', 'P', 'S'};
    Be(b, version, 2);
    Be(b, 0, 6);
    Be(b, channels, 2);
    Be(b, rows, 4);
    Be(b, columns, 4);
    Be(b, depth, 2);
    Be(b, mode, 2);
    Be(b, colourMap.size(), 4);
    b.insert(b.end(), colourMap.begin(), colourMap.end());
    Be(b, resources.size(), 4);
    b.insert(b.end(), resources.begin(), resources.end());
    Be(b, layers.size(), version == 2 ? 8 : 4);
    b.insert(b.end(), layers.begin(), layers.end());
    Be(b, rle ? 1 : 0, 2);
    const size_t rowBytes = planes.empty() ? 0 : planes[0].size() / size_t(rows);
    if (!rle) {
      for (const auto& p : planes) b.insert(b.end(), p.begin(), p.end());
      return b;
    }
    // Each row as one literal run.
    for (size_t c = 0; c < planes.size(); ++c)
      for (int y = 0; y < rows; ++y) Be(b, rowBytes + 1, version == 2 ? 4 : 2);
    for (const auto& p : planes)
      for (int y = 0; y < rows; ++y) {
        b.push_back(uint8_t(rowBytes - 1));
        b.insert(b.end(), p.begin() + y * rowBytes, p.begin() + (y + 1) * rowBytes);
      }
    return b;
  }
};

struct TResult {
  bool ok = false;
  std::unique_ptr<TVNBitmap> bmp = std::make_unique<TVNBitmap>();
  std::unique_ptr<TVNMask> mask;
  std::unique_ptr<TIOParams> params = std::make_unique<TIOParams>();
};

TResult Read(const std::vector<uint8_t>& Data, bool Native = false) {
  TResult r;
  TMemoryStream s;
  s.WriteBuffer(Data.data(), int64_t(Data.size()));
  s.SetPosition(0);
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting);
  r.params->SetNativePixelFormat(Native);
  ReadPsdImage(s, *r.bmp, *r.params, r.mask, false, progress);
  r.ok = !aborting && !r.bmp->IsEmpty();
  return r;
}

// The same RGB picture with alpha as raw and PackBits data, in both versions.
TEST(PsdRead, RgbWithAlphaInEveryCoding) {
  for (int version : {1, 2})
    for (bool rle : {false, true}) {
      SCOPED_TRACE(testing::Message() << "version " << version << (rle ? " PackBits" : " raw"));
      TDoc d;
      d.version = version;
      d.rle = rle;
      d.channels = 4;
      d.planes = {{10, 20, 30, 40}, {50, 60, 70, 80}, {90, 100, 110, 120}, {255, 0, 128, 255}};
      const TResult r = Read(d.Bytes());
      ASSERT_TRUE(r.ok);
      ASSERT_EQ(r.bmp->PixelFormat(), vn24RGB);
      EXPECT_EQ(r.bmp->Pixels_vn24RGB(1, 0), CreateRGB(20, 60, 100));
      EXPECT_EQ(r.bmp->Pixels_vn24RGB(0, 1), CreateRGB(30, 70, 110));
      ASSERT_TRUE(r.mask);
      EXPECT_EQ(r.mask->GetPixel(1, 0), 0);
      EXPECT_EQ(r.mask->GetPixel(0, 1), 128);
      EXPECT_EQ(r.params->PSD_LargeDocumentFormat(), version == 2);
    }
}

// Native pixel formats by mode and depth.
TEST(PsdRead, NativeFormats) {
  struct TCase {
    const char* name;
    int mode, depth, channels;
    std::vector<std::vector<uint8_t>> planes;  // one row of two pixels
    TVNPixelFormat format;
  } cases[] = {
      {"grey 8", 1, 8, 1, {{0, 200}}, vn8g},
      {"grey 16", 1, 16, 1, {{0x12, 0x34, 0xFF, 0xFF}}, vn16g},
      {"rgb 16", 3, 16, 3, {{0, 1, 0, 2}, {0, 3, 0, 4}, {0, 5, 0, 6}}, vn48RGB},
      {"cmyk 8", 4, 8, 4, {{1, 2}, {3, 4}, {5, 6}, {7, 8}}, vnCMYK},
      {"lab 8", 9, 8, 3, {{100, 200}, {128, 138}, {128, 118}}, vnCIELab},
      {"bitmap", 0, 1, 1, {{0x80}}, vn1g},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TDoc d;
    d.mode = c.mode;
    d.depth = c.depth;
    d.channels = c.channels;
    d.rows = 1;
    d.planes = c.planes;
    const TResult r = Read(d.Bytes(), true);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.bmp->PixelFormat(), c.format);
    switch (c.format) {
      case vn16g: EXPECT_EQ(r.bmp->Pixels_vn16g(0, 0), 0x1234); break;
      case vn48RGB: EXPECT_EQ(r.bmp->Pixels_vn48RGB(1, 0), (TRGB48{2, 4, 6})); break;
      case vnCMYK: EXPECT_EQ(r.bmp->Pixels_vnCMYK(1, 0), (TCMYK{2, 4, 6, 8})); break;
      case vnCIELab: EXPECT_EQ(r.bmp->Pixels_vnCIELab(1, 0), (TCIELab{200, 10, -10})); break;
      case vn1g:  // a set bit is ink
        EXPECT_FALSE(r.bmp->Pixels_vn1g(0, 0));
        EXPECT_TRUE(r.bmp->Pixels_vn1g(1, 0));
        break;
      default: EXPECT_EQ(r.bmp->Pixels_vn8(1, 0), 200); break;
    }
  }
}

TEST(PsdRead, IndexedNeedsItsFullColourMap) {
  TDoc d;
  d.mode = 2;
  d.channels = 1;
  d.rows = 1;
  d.planes = {{0, 255}};
  d.colourMap.assign(768, 0);
  d.colourMap[255] = 9;        // red of entry 255
  d.colourMap[512 + 255] = 7;  // blue of entry 255
  const TResult r = Read(d.Bytes());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.bmp->Pixels_vn24RGB(1, 0), CreateRGB(9, 0, 7));
  d.colourMap.resize(767);  // not a colour map: an indexed document without one is refused
  EXPECT_FALSE(Read(d.Bytes()).ok);
}

// Resources: a block whose name makes the next one start at an odd offset without padding is
// found after its pad byte; resolution in 16.16 fixed point.
TEST(PsdRead, Resources) {
  TDoc d;
  d.planes = {{1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}};
  auto block = [&](int Id, const std::string& Name, const std::vector<uint8_t>& Data) {
    std::vector<uint8_t>& b = d.resources;
    b.insert(b.end(), {'8', 'B', 'I', 'M'});
    Be(b, Id, 2);
    b.push_back(uint8_t(Name.size()));
    b.insert(b.end(), Name.begin(), Name.end());
    if ((Name.size() + 1) % 2) b.push_back(0);
    Be(b, Data.size(), 4);
    b.insert(b.end(), Data.begin(), Data.end());
    if (Data.size() % 2) b.push_back(0);
  };
  block(1000, "ab", {1, 2, 3});  // odd data size: padded
  std::vector<uint8_t> res;
  Be(res, 300u << 16, 4);
  Be(res, 0, 4);
  Be(res, 150u << 16, 4);
  Be(res, 0, 4);
  block(1005, "", res);
  const std::string xmp = "<x:xmpmeta/>";
  block(1060, "", std::vector<uint8_t>(xmp.begin(), xmp.end()));
  const TResult r = Read(d.Bytes());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.params->DpiX(), 300);
  EXPECT_EQ(r.params->DpiY(), 150);
  EXPECT_EQ(r.params->XMP_Info(), xmp);
}

// Layer records: the count (negative when the merged alpha is premultiplied) and the names.
TEST(PsdRead, LayerNames) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    const int len = version == 2 ? 8 : 4;
    std::vector<uint8_t> info;
    Be(info, uint16_t(-2), 2);
    for (const std::string name : {"Background", "Top layer"}) {
      for (int k = 0; k < 4; ++k) Be(info, 0, 4);  // bounds
      Be(info, 1, 2);   // one channel
      Be(info, 0, 2);
      Be(info, 2, len);
      info.insert(info.end(), {'8', 'B', 'I', 'M', 'n', 'o', 'r', 'm', 255, 0, 0, 0});
      std::vector<uint8_t> extra;
      Be(extra, 0, 4);  // no mask
      Be(extra, 0, 4);  // no blending ranges
      extra.push_back(uint8_t(name.size()));
      extra.insert(extra.end(), name.begin(), name.end());
      while (extra.size() % 4) extra.push_back(0);
      Be(info, extra.size(), 4);
      info.insert(info.end(), extra.begin(), extra.end());
    }
    TDoc d;
    d.version = version;
    d.planes = {{1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}};
    Be(d.layers, info.size(), len);
    d.layers.insert(d.layers.end(), info.begin(), info.end());
    Be(d.layers, 0, 4);  // global mask
    const TResult r = Read(d.Bytes());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.params->Dict().Get(kPsdLayerCountKey), "2");
    EXPECT_EQ(r.params->Dict().Get(kPsdLayerNamesKey), "Background\nTop layer");
    EXPECT_TRUE(r.params->PSD_HasPremultipliedAlpha());
  }
}

TEST(PsdRead, DamagedDocumentsAreRefused) {
  TDoc good;
  good.rle = true;
  good.planes = {{1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}};
  const std::vector<uint8_t> bytes = good.Bytes();
  ASSERT_TRUE(Read(bytes).ok);
  std::vector<uint8_t> overflow = bytes;
  overflow[overflow.size() - 3] = 5;  // the last row's literal claims 6 bytes in a 2-byte row
  TDoc huge;
  huge.rows = 100000;
  huge.columns = 100000;
  huge.rle = true;
  huge.planes = {{1, 2}, {1, 2}, {1, 2}};
  const std::vector<uint8_t> hugeBytes = huge.Bytes();
  struct TCase {
    const char* name;
    std::vector<uint8_t> data;
  } cases[] = {
      {"cut inside the pixel data", std::vector<uint8_t>(bytes.begin(), bytes.end() - 3)},
      {"cut inside the header", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 20)},
      {"run past the row", overflow},
      {"huge size, little data", std::vector<uint8_t>(hugeBytes.begin(), hugeBytes.begin() + 60)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Read(c.data).ok);
  }
}

}  // namespace
