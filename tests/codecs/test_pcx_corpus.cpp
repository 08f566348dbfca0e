// PCX and DCX files written by other programs: every valid page loads with Pillow's pixels unless a
// rule of this reader makes it differ; broken files are refused cleanly.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "VNCorpus.h"
#include "VNPixelHash.h"
#include "VNTestUtil.h"
#include "io/VNVarnixIO.h"
#include "platform/VNStreams.h"

namespace {

using namespace varnix;
using varnix::test::ReadManifest;

// Valid files that Pillow does not decode (no hash in the manifest) or decodes differently: the
// pixels of ImageMagick's and GraphicsMagick's decode (the two agree on every one of these), with
// the reason.
struct TPeerDecode {
  std::string reason;
  std::string rgba_sha256;
};
const std::string kCga = "2 bits with 1 plane: Pillow has no decoder for it";
const std::string kPlanes = "1 bit with 4 planes: Pillow 9.4 puts the planes together in another order";
const std::map<std::string, TPeerDecode> kPeerDecodes = {
    {"pcx/CGA_FSD.PCX", {kCga, "168dfa4a44378b7ce0cc581166c72a5e0463b2c12e910ede6cf570d38c20655a"}},
    {"pcx/CGA_RGBI.PCX", {kCga, "509a558c8dd1e3c138ac569589fe2eeec25ba80c8839679e6ed3b4b9a7ecef0e"}},
    {"pcx/CGA_TST1.PCX", {kCga, "df0466f496a753789d877cc415107d7f6db0bc52372f02b24c1c0e0793d18a33"}},
    {"pcx/animals.pcx", {"1 bit with 3 planes: Pillow has no decoder for it",
                         "c03ffcda9f3d59b5f968e3cb652c6bb1e72b1442a592584708b2a72b934e4f4a"}},
    {"pcx/p_4_planes.pcx", {kPlanes, "34aaa746c25a0f105c4316bbb1f009aa359f49582656ee97d73c58132d563423"}},
    {"pcx/rose.pcx", {kPlanes, "8fcb72272b578734f27e62e9d54bc6144c92dac8b3f2fb9c23e33524d68cd5cc"}},
};

struct TLoad {
  bool ok = false, aborting = false;
  std::string hash;
  int width = 0, height = 0, count = 0;
};

TLoad Load(const std::string& Path, TIOFileType Type, int Index = 0) {
  TLoad r;
  TVarnixIO io;
  TMemoryStream data;
  data.LoadFromFile((varnix::test::CorpusDir() / Path).string());
  data.SetPosition(0);
  io.Params().SetImageIndex(Index);
  r.ok = io.LoadFromStream(data, Type);
  r.aborting = io.Aborting();
  if (r.ok) {
    r.hash = varnix::test::RGBAHash(*io.VNBitmap());
    r.width = io.VNBitmap()->Width();
    r.height = io.VNBitmap()->Height();
    r.count = io.Params().ImageCount();
  }
  return r;
}

TEST(PcxCorpus, ValidFilesLoadAndMatchPillow) {
  VARNIX_REQUIRE_CORPUS();
  for (const char* folder : {"pcx", "dcx"}) {
    for (const auto& row : ReadManifest(folder)) {
      if (row.expect != "valid") continue;
      SCOPED_TRACE(row.path);
      const TLoad r = Load(row.path, std::string(folder) == "pcx" ? ioPCX : ioDCX);
      if (row.frames > 0) EXPECT_EQ(r.count, row.frames);
      ASSERT_TRUE(r.ok);
      if (row.width > 0) {
        EXPECT_EQ(r.width, row.width);
        EXPECT_EQ(r.height, row.height);
      }
      auto peer = kPeerDecodes.find(row.path);
      if (peer != kPeerDecodes.end()) {
        if (!row.rgba_sha256.empty()) EXPECT_NE(r.hash, row.rgba_sha256) << "listed as differing but matches";
        EXPECT_EQ(r.hash, peer->second.rgba_sha256) << peer->second.reason;
        continue;
      }
      ASSERT_FALSE(row.rgba_sha256.empty()) << "no pixels to compare with";
      EXPECT_EQ(r.hash, row.rgba_sha256);
    }
  }
}

TEST(PcxCorpus, InvalidFilesAreRefused) {
  VARNIX_REQUIRE_CORPUS();
  for (const auto& row : ReadManifest("pcx")) {
    if (row.expect != "invalid") continue;
    SCOPED_TRACE(row.path);
    const TLoad r = Load(row.path, ioPCX);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.aborting);
  }
}

}  // namespace
