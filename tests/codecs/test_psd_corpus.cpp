// Photoshop documents written by other programs: the merged picture matches Pillow's decode, or
// ImageMagick's where Pillow does not read the variant or a rule of this reader differs from
// Pillow's; broken files are refused cleanly.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "VNCorpus.h"
#include "VNPixelHash.h"
#include "VNTestUtil.h"
#include "codecs/test_peer_decode.h"
#include "io/VNVarnixIO.h"
#include "platform/VNStreams.h"

namespace {

using namespace varnix;
using varnix::test::ReadManifest;

// Files compared with ImageMagick instead, with the reason and the largest difference allowed.
struct TPeer {
  std::string reason;
  int tolerance;
};
const std::string kNoPillow = "Pillow does not read this variant";
const std::string kHigh = "16- and 32-bit samples are cut to their top byte, ImageMagick rounds";
const std::map<std::string, TPeer> kImageMagick = {
    {"psd/16bit5x5.psd", {kNoPillow + "; " + kHigh, 1}},
    {"psd/32bit5x5.psd", {kNoPillow + "; " + kHigh, 1}},
    {"psd/4x4_16bit_cmyk.psd", {kNoPillow + "; " + kHigh, 1}},
    {"psd/4x4_16bit_grayscale.psd", {kNoPillow + "; " + kHigh, 1}},
    {"psd/4x4_16bit_lab.psd", {kNoPillow + "; Lab to RGB by the library's own conversion", 4}},
    {"psd/4x4_16bit_rgb.psd", {kNoPillow + "; " + kHigh, 1}},
    {"psd/4x4_32bit_grayscale.psd", {kNoPillow, 0}},
    {"psd/4x4_32bit_rgb.psd", {kNoPillow + "; " + kHigh, 1}},
    {"psd/4x4_8bit_cmyk.psd", {kNoPillow, 0}},
    {"psd/4x4_8bit_duotone.psd", {kNoPillow, 0}},
    {"psd/4x4_8bit_grayscale.psd", {kNoPillow, 0}},
    {"psd/buttons.psd", {kNoPillow, 0}},
    {"psd/negative_top_left_layer.psd", {kNoPillow, 0}},
    {"psd/gray0.psd", {kNoPillow + "; ImageMagick lightens a few grey levels", 2}},
    // Pillow takes a set bit as white; in bitmap documents it is ink (black), as ImageMagick has it.
    {"psd/4x4_1bit_bitmap.psd", {"Pillow inverts bitmap documents", 0}},
    {"psd/test_bitmap.psd", {"Pillow inverts bitmap documents", 0}},
    // Pillow hands Lab samples over unconverted as RGB.
    {"psd/4x4_8bit_lab.psd", {"Pillow does not convert Lab to RGB; the library converts with its own D65 formulas", 6}},
    {"psd/cmyk_8bits.psd", {"CMYK to RGB rounds differently from Pillow", 1}},
};

// Valid files whose picture this reader shows otherwise, with the reason (checked to differ).
const std::map<std::string, std::string> kOwnRule = {
    {"psd/4x4_16bit_multichannel.psd", "a multichannel document shows its first channel as grey"},
};

// Broken files that still load, with the reason the reader has no objection.
const std::map<std::string, std::string> kInvalidButLoads = {
    {"psd/psd-oob-write.psd", "the damage is in the layer records, which the merged picture does not use"},
    {"psd/psd-oob-write-x.psd", "the damage is in the layer records, which the merged picture does not use"},
    {"psd/psd-oob-write-y.psd", "the damage is in the layer records, which the merged picture does not use"},
    {"psd/psd-oob-write-overflow.psd", "the damage is in the layer records, which the merged picture does not use"},
};

struct TLoad {
  bool ok = false;
  bool aborting = false;
  std::string hash, rgba;
  int width = 0, height = 0;
};

TLoad Load(const std::string& Path) {
  TLoad r;
  TVarnixIO io;
  TMemoryStream data;
  data.LoadFromFile((varnix::test::CorpusDir() / Path).string());
  data.SetPosition(0);
  r.ok = io.LoadFromStream(data, ioPSD);
  r.aborting = io.Aborting();
  if (r.ok) {
    r.hash = varnix::test::RGBAHash(*io.VNBitmap());
    r.rgba = varnix::test::BitmapRGBA(*io.VNBitmap());
    r.width = io.VNBitmap()->Width();
    r.height = io.VNBitmap()->Height();
  }
  return r;
}

int MaxDifference(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return 256;
  int m = 0;
  for (size_t i = 0; i < A.size(); ++i) m = std::max(m, std::abs(int(uint8_t(A[i])) - int(uint8_t(B[i]))));
  return m;
}

TEST(PsdCorpus, ValidFilesMatchPillowOrImageMagick) {
  VARNIX_REQUIRE_CORPUS();
  const bool im = varnix::test::HaveImageMagick();
  int matched = 0;
  for (const auto& row : ReadManifest("psd")) {
    if (row.expect != "valid") continue;
    SCOPED_TRACE(row.path);
    const TLoad r = Load(row.path);
    ASSERT_TRUE(r.ok);
    if (row.width > 0) {
      EXPECT_EQ(r.width, row.width);
      EXPECT_EQ(r.height, row.height);
    }
    const std::string file = (varnix::test::CorpusDir() / row.path).string();
    if (auto own = kOwnRule.find(row.path); own != kOwnRule.end()) {
      if (im) EXPECT_NE(varnix::test::ImageMagickRGBA(file + "[0]").value_or(""), r.rgba) << own->second;
      continue;
    }
    if (auto p = kImageMagick.find(row.path); p != kImageMagick.end()) {
      if (!im) continue;
      const auto peer = varnix::test::ImageMagickRGBA(file + "[0]");
      ASSERT_TRUE(peer.has_value());
      EXPECT_LE(MaxDifference(r.rgba, *peer), p->second.tolerance) << p->second.reason;
      if (!row.rgba_sha256.empty()) EXPECT_NE(r.hash, row.rgba_sha256) << "listed (" << p->second.reason << ") but matches Pillow";
      ++matched;
      continue;
    }
    ASSERT_FALSE(row.rgba_sha256.empty()) << "no Pillow reference: list the file with its peer";
    EXPECT_EQ(r.hash, row.rgba_sha256);
    ++matched;
  }
  EXPECT_GT(matched, 0);
}

TEST(PsdCorpus, InvalidFilesAreRefusedOrLoadCleanly) {
  VARNIX_REQUIRE_CORPUS();
  varnix::test::ExpectInvalidFilesRefused("psd", kInvalidButLoads, [](const std::string& P) { return Load(P); });
}

}  // namespace
