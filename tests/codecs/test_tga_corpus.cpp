// TGA files written by other programs: every valid file loads with Pillow's pixels unless a rule of
// this reader makes it differ; broken files are refused cleanly or load within their bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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
using varnix::test::AdjustedHash;
using varnix::test::ReadManifest;

struct TLoad {
  std::shared_ptr<TVarnixIO> io = std::make_shared<TVarnixIO>();
  bool ok = false, aborting = false;
  std::string hash;
};

TLoad Load(const std::string& Path) {
  TLoad r;
  TMemoryStream data;
  data.LoadFromFile((varnix::test::CorpusDir() / Path).string());
  data.SetPosition(0);
  r.ok = r.io->LoadFromStream(data, ioTGA);
  r.aborting = r.io->Aborting();
  if (r.ok) r.hash = varnix::test::RGBAHash(*r.io->VNBitmap());
  return r;
}

// This reader shifts 5-bit channels to the top of the byte (31 -> 248); Pillow scales them to
// 0..255. Undoing that difference must give Pillow's pixels.
const auto kScale555 = [](uint8_t* p) {
  for (int i = 0; i < 3; ++i) p[i] = uint8_t((p[i] >> 3) * 255 / 31);
};
const auto kClear = [](uint8_t* p) { p[3] = 0; };
const auto kSame = [](uint8_t*) {};
const std::string kShift = "5-bit channels are shifted, not scaled (0, 8 ... 248)";

struct TDiffer {
  std::string rule;
  std::function<void(uint8_t*)> toPeer;  // turns this reader's pixels into the peer's
  std::string sameAs;                    // compare with this file's Pillow hash instead of its own
  std::string peerHash;                  // or with this hash of GraphicsMagick's and netpbm's decode
  bool mirrored = false;                 // the peer's pixels are these, each row mirrored
};

const std::string kGmBottomLeft = "fa9ca9cb7153fa855867ba530a5bd8d64f1716f39702d3d2d2a160c92746fc5a";
const std::string kGmTopLeft = "47ce4a5f7432000af7b2f3d6c02f422f4477cea377d197157e3702ab5e78acf8";
const std::string kNoPillow =
    "Pillow 9.4 refuses it (buffer overrun); GraphicsMagick and netpbm give these pixels";
const std::string kNoPillowRight = kNoPillow + ", without the right-to-left mirroring that Pillow applies to "
                                               "rgb32rle_top_right.tga";
const std::string kZeroAlpha = "an alpha that is 0 everywhere is dropped (the picture is opaque)";
const std::string kMap15 = "15-bit map: Pillow 9.4 reads it as grey, GraphicsMagick and netpbm give b5-noattrib's "
                           "colours; " + kShift;
const std::string kUnusedMap = "a map beside true-colour pixels is skipped: the picture is b5-noattrib's (netpbm "
                               "agrees; Pillow 9.4 and GraphicsMagick start the pixels elsewhere); " + kShift;

// Valid files whose pixels differ from Pillow's decode, with the rule that makes them differ.
const std::map<std::string, TDiffer> kDiffers = {
    {"tga/CTC16.TGA", {kShift, kScale555}},
    {"tga/FLAG_B16.TGA", {kShift, kScale555}},
    {"tga/FLAG_T16.TGA", {kShift, kScale555}},
    {"tga/XING_B16.TGA", {kShift, kScale555}},
    {"tga/b5-attrib.tga", {kShift, kScale555}},
    {"tga/b5-noattrib.tga", {kShift, kScale555}},
    {"tga/rgba16.tga", {kShift + "; the attribute bit is not alpha", kScale555}},
    {"tga/utc16.tga", {kShift, kScale555}},
    {"tga/ccm8.tga", {kShift + " (16-bit map)", kScale555}},
    {"tga/ucm8.tga", {kShift + " (16-bit map)", kScale555}},
    {"tga/p_16.tga", {kShift + " (16-bit map)", kScale555}},
    {"tga/b5-cmap.tga", {kMap15, kScale555, "tga/b5-noattrib.tga"}},
    {"tga/b5-unused-cmap.tga", {kUnusedMap, kScale555, "tga/b5-noattrib.tga"}},
    {"tga/CTC32.TGA", {kZeroAlpha, kClear}},
    {"tga/FLAG_B32.TGA", {kZeroAlpha, kClear}},
    {"tga/FLAG_T32.TGA", {kZeroAlpha, kClear}},
    {"tga/utc32.tga", {kZeroAlpha, kClear}},
    {"tga/bottom_left.tga", {kNoPillow, kSame, "", kGmBottomLeft}},
    {"tga/top_left.tga", {kNoPillow, kSame, "", kGmTopLeft}},
    {"tga/bottom_right.tga", {kNoPillowRight, kSame, "", kGmBottomLeft, true}},
    {"tga/top_right.tga", {kNoPillowRight, kSame, "", kGmTopLeft, true}},
};

// Valid files this reader refuses.
const std::map<std::string, std::string> kRefused = {
    {"tga/p_8.tga", "a header alone: the 256 map entries and the pixels are missing"},
};

// Broken files that still load, with the reason the reader has no objection.
const std::map<std::string, std::string> kInvalidButLoads = {
    {"tga/bug00248.tga", "a packet running past the last pixel is cut at the picture's end"},
    {"tga/bug00248a.tga", "a packet running past the last pixel is cut at the picture's end"},
};

// Each row mirrored, then changed like AdjustedHash.
std::string MirroredHash(TVNBitmap& Bmp) {
  varnix::test::Sha256 h;
  std::vector<uint8_t> row;
  TVNBitmap* alpha = Bmp.AlphaChannelOpt();
  for (int y = 0; y < Bmp.Height(); ++y) {
    if (!varnix::test::RowToRGBA(Bmp, y, row)) return {};
    if (alpha)
      for (int x = 0; x < Bmp.Width(); ++x) row[4 * size_t(x) + 3] = alpha->ScanLine(y)[x];
    for (int a = 0, b = Bmp.Width() - 1; a < b; ++a, --b)
      std::swap_ranges(row.begin() + 4 * a, row.begin() + 4 * a + 4, row.begin() + 4 * b);
    h.Update(row.data(), row.size());
  }
  return h.HexDigest();
}

}  // namespace

TEST(TgaCorpus, ValidFilesLoadAndMatchPillow) {
  VARNIX_REQUIRE_CORPUS();
  std::map<std::string, std::string> pillow;
  for (const auto& row : ReadManifest("tga")) pillow[row.path] = row.rgba_sha256;
  int loaded = 0;
  for (const auto& row : ReadManifest("tga")) {
    if (row.expect != "valid") continue;
    SCOPED_TRACE(row.path);
    const TLoad r = Load(row.path);
    if (kRefused.count(row.path)) {
      EXPECT_FALSE(r.ok);
      EXPECT_TRUE(r.aborting);
      continue;
    }
    ASSERT_TRUE(r.ok);
    ++loaded;
    TVNBitmap& bmp = *r.io->VNBitmap();
    if (row.width > 0) {
      EXPECT_EQ(bmp.Width(), row.width);
      EXPECT_EQ(bmp.Height(), row.height);
    }
    auto d = kDiffers.find(row.path);
    if (d == kDiffers.end()) {
      ASSERT_FALSE(row.rgba_sha256.empty()) << "no pixels to compare with";
      EXPECT_EQ(r.hash, row.rgba_sha256);
      continue;
    }
    const TDiffer& rule = d->second;
    if (!row.rgba_sha256.empty()) EXPECT_NE(r.hash, row.rgba_sha256) << "listed as differing but matches";
    if (rule.mirrored) {
      EXPECT_EQ(MirroredHash(bmp), rule.peerHash) << rule.rule;
    } else if (!rule.peerHash.empty()) {
      EXPECT_EQ(r.hash, rule.peerHash) << rule.rule;
    } else {
      const std::string& want = rule.sameAs.empty() ? row.rgba_sha256 : pillow[rule.sameAs];
      EXPECT_EQ(AdjustedHash(bmp, rule.toPeer), want) << rule.rule;
    }
  }
  EXPECT_GT(loaded, 0);
}

TEST(TgaCorpus, InvalidFilesAreRefusedOrLoadCleanly) {
  VARNIX_REQUIRE_CORPUS();
  varnix::test::ExpectInvalidFilesRefused("tga", kInvalidButLoads, [](const std::string& P) { return Load(P); });
}
