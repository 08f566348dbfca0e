// Icon and cursor files written by other programs: every image of every valid file loads; the
// image Pillow picks has Pillow's pixels, every image has ImageMagick's (where it is installed);
// broken files are refused cleanly.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "VNCorpus.h"
#include "VNPixelHash.h"
#include "VNTestUtil.h"
#include "io/VNVarnixIO.h"
#include "platform/VNStreams.h"
#include "test_peer_decode.h"

namespace varnix::test {
namespace {

struct TImage {
  bool ok = false;
  int count = 0;
  std::string rgba;  // 8-bit R, G, B, A rows
  std::string hash;
};

TImage LoadImage(const std::string& Path, TIOFileType Type, int Index) {
  TImage r;
  TVarnixIO io;
  TMemoryStream data;
  data.LoadFromFile((CorpusDir() / Path).string());
  data.SetPosition(0);
  io.Params().SetImageIndex(Index);
  r.ok = io.LoadFromStream(data, Type) && !io.Aborting();
  if (!r.ok) return r;
  r.count = io.Params().ImageCount();
  r.rgba = BitmapRGBA(*io.VNBitmap());
  r.hash = RGBAHash(*io.VNBitmap());
  return r;
}

// The colour of fully transparent pixels is not part of the picture: this reader gives them the
// background colour (white), Pillow and ImageMagick the stored XOR colour.
std::string WithoutHiddenColour(std::string Rgba) {
  for (size_t i = 0; i + 3 < Rgba.size(); i += 4)
    if (Rgba[i + 3] == 0) Rgba[i] = Rgba[i + 1] = Rgba[i + 2] = 0;
  return Rgba;
}

// Valid files whose picked image differs from Pillow's hash, with the reason.
const std::string kHidden = "transparent pixels hold the background colour (white), Pillow keeps the stored colour";
const std::string kCursorMask = "Pillow does not apply a cursor's AND mask; here its pixels are transparent";
const std::map<std::string, std::string> kDiffersFromPillow = {
    {"ico/smile.ico", kHidden},
    {"ico/hopper_mask.ico", kHidden},
    {"ico/favicon.ico", kHidden},
    {"cur/hand.cur", kCursorMask},
    {"cur/zoom.cur", kCursorMask},
    {"cur/mask_1.cur", kCursorMask},
    {"cur/mask_L.cur", kCursorMask},
    {"ico/bmp_v5_with_icc.ico",
     "the colour profile follows the colour rows where the AND rows would be: the image is opaque here, "
     "Pillow takes the profile's last bytes as the mask"},
};

// Files ImageMagick 6 reads differently, with the reason.
const std::map<std::string, std::string> kDiffersFromImageMagick = {
    {"ico/bmp_v5_with_icc.ico", "ImageMagick 6 misplaces the rows behind a 124-byte header (grey picture)"},
};

TIOFileType TypeOf(const std::string& Path) { return Path.rfind("cur/", 0) == 0 ? ioCUR : ioICO; }

TEST(IcoCorpus, EveryImageOfValidFilesLoads) {
  VARNIX_REQUIRE_CORPUS();
  const bool im = HaveImageMagick();
  for (const std::string folder : {"ico", "cur"}) {
    for (const auto& row : ReadManifest(folder)) {
      if (row.expect != "valid") continue;
      SCOPED_TRACE(row.path);
      const TIOFileType type = TypeOf(row.path);
      const TImage first = LoadImage(row.path, type, 0);
      ASSERT_TRUE(first.ok);
      ASSERT_GE(first.count, 1);
      bool pillowFound = false;
      for (int i = 0; i < first.count; ++i) {
        SCOPED_TRACE(i);
        const TImage img = i == 0 ? first : LoadImage(row.path, type, i);
        ASSERT_TRUE(img.ok);
        if (img.hash == row.rgba_sha256) pillowFound = true;
        if (im && !kDiffersFromImageMagick.count(row.path)) {
          const std::string file = (CorpusDir() / row.path).string() + "[" + std::to_string(i) + "]";
          const auto ref = ImageMagickRGBA(file);
          ASSERT_TRUE(ref.has_value());
          EXPECT_EQ(WithoutHiddenColour(*ref), WithoutHiddenColour(img.rgba)) << "ImageMagick";
        }
      }
      if (kDiffersFromPillow.count(row.path)) {
        EXPECT_FALSE(pillowFound) << "listed as differing but matches Pillow";
      } else {
        EXPECT_TRUE(pillowFound) << "no image has Pillow's pixels";
      }
    }
  }
  if (!im) GTEST_SKIP() << "ImageMagick is not installed: images were not compared with it";
}

TEST(IcoCorpus, InvalidFilesAreRefused) {
  VARNIX_REQUIRE_CORPUS();
  for (const std::string folder : {"ico", "cur"}) {
    for (const auto& row : ReadManifest(folder)) {
      if (row.expect != "invalid") continue;
      SCOPED_TRACE(row.path);
      TImage r;
      ASSERT_NO_THROW(r = LoadImage(row.path, TypeOf(row.path), 0));
      EXPECT_FALSE(r.ok);
    }
  }
}

}  // namespace
}  // namespace varnix::test
