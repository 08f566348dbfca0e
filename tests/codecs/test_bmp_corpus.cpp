// Bitmap files written by other programs: what loads matches Pillow's decode unless a rule of this
// reader makes it differ; variants the reader does not decode and broken files are refused cleanly.
#include <gtest/gtest.h>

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

// Valid files of variants this reader does not decode: each load must fail with the abort flag.
const std::map<std::string, std::string> kRefused = {
    {"bmp/ba-bm.bmp", "OS/2 bitmap array container (\"BA\", not \"BM\")"},
    {"bmp/pal1huffmsb.bmp", "OS/2 Huffman 1D compression"},
    {"bmp/pal2.bmp", "2 bits per pixel"},
    {"bmp/pal2color.bmp", "2 bits per pixel"},
    {"bmp/rgb24jpeg.bmp", "embedded JPEG data"},
    {"bmp/rgb24png.bmp", "embedded PNG data"},
    {"bmp/rgb24rle24.bmp", "OS/2 RLE24 compression"},
    {"bmp/rgba32abf.bmp", "compression 6 (alpha bit fields)"},
    {"bmp/rgba64.bmp", "64 bits per pixel"},
};

// This reader shifts 5- and 6-bit channels to the top of the byte (31 -> 248); Pillow scales them
// to 0..255. Undoing that difference must give Pillow's pixels.
void ScaleLikePillow(uint8_t* p, int GreenBits) {
  p[0] = uint8_t((p[0] >> 3) * 255 / 31);
  p[1] = GreenBits == 6 ? uint8_t((p[1] >> 2) * 255 / 63) : uint8_t((p[1] >> 3) * 255 / 31);
  p[2] = uint8_t((p[2] >> 3) * 255 / 31);
}

struct TDiffer {
  std::string rule;
  // Turns this reader's pixels into Pillow's; empty when no simple rule relates them.
  std::function<void(uint8_t*)> toPillow;
};

const auto kScale555 = [](uint8_t* p) { ScaleLikePillow(p, 5); };
const auto kScale565 = [](uint8_t* p) { ScaleLikePillow(p, 6); };
const auto kOpaque = [](uint8_t* p) { p[3] = 255; };
const auto kClear = [](uint8_t* p) { p[3] = 0; };
const std::string kShift = "16-bit channels are shifted, not scaled (5 bits: 0, 8 ... 248)";
const std::string kRle =
    "run-length data with deltas, early ends or RLE4 literals: Pillow 9.4 decodes it differently; "
    "ImageMagick and GraphicsMagick agree with this reader (checked below)";
const std::string kRleSpill =
    "ImageMagick and GraphicsMagick carry each row's padding pixel (302 pixels in a 301-pixel row) "
    "into column 0 of the next row, where that row starts with a delta; here it is dropped and the "
    "skipped pixel keeps palette entry 0, as everywhere else";

// Run-length files that Pillow decodes differently, with the RGBA hash of ImageMagick's decode
// (GraphicsMagick's too, except for the cut files, which it refuses).
const std::map<std::string, std::string> kImageMagickRle = {
    {"bmp/blauesglas_8.rle", "6ea9f91b889b60038e00243a8b5e774b6b016c16b6880843fbff0f6ffbde3e8e"},
    {"bmp/pal4rle.bmp", "2b322fe79adba0175a70554025496bcb2140a63a08121e977c6027a1ef2161d6"},
    {"bmp/pal4rlecut.bmp", "a872594d8717d5a328d106a2880ae96e5fc57b2afdd4ea4a0dd131d45da5d2d5"},
    {"bmp/pal4rletrns.bmp", "96af5cadfdca8cec5fc716a4df9cf1944f811c3a94c624aa5c5f49a20502b386"},
    {"bmp/pal8rlecut.bmp", "b8f123a4e805d83bdfe56ea0186e5950ca8463e941982f7a93cbf75cd9e084ea"},
    {"bmp/pal8rletrns.bmp", "3ad1063223b00fff22578752d662b5cfeda16a0430bb2a0d2c9af0ef04455b73"},
};

// Valid files that load but whose pixels differ from Pillow's, with the rule that makes them differ.
const std::map<std::string, TDiffer> kDiffers = {
    {"bmp/Info_X1_R5_G5_B5_Top_Down.bmp", {kShift, kScale555}},
    {"bmp/V4_R5_G6_B5.bmp", {kShift, kScale565}},
    {"bmp/V5_A1_R5_G5_B5.bmp", {kShift + "; 16-bit alpha is not read", kScale555}},
    {"bmp/rgb16-565.bmp", {kShift, kScale565}},
    {"bmp/rgb16-565pal.bmp", {kShift, kScale565}},
    {"bmp/rgb16.bmp", {kShift, kScale555}},
    {"bmp/rgb16bfdef.bmp", {kShift, kScale555}},
    {"bmp/rgb16faketrns.bmp", {kShift, kScale555}},
    {"bmp/rgba16-5551.bmp", {kShift + "; 16-bit alpha is not read", kScale555}},
    {"bmp/V5_A8_R8_G8_B8_Rgb.bmp", {"uncompressed 32-bit pixels take their fourth byte as alpha", kOpaque}},
    {"bmp/rgb32fakealpha.bmp", {"uncompressed 32-bit pixels take their fourth byte as alpha", kOpaque}},
    {"bmp/rgb32bf-abgr.bmp", {"an alpha that is 0 everywhere is dropped (the image is opaque)", kClear}},
    {"bmp/blauesglas_4.rle", {kRle + "; " + kRleSpill, nullptr}},
    {"bmp/blauesglas_8.rle", {kRle, nullptr}},
    {"bmp/pal4rle.bmp", {kRle, nullptr}},
    {"bmp/pal4rlecut.bmp", {kRle, nullptr}},
    {"bmp/pal4rletrns.bmp", {kRle, nullptr}},
    {"bmp/pal8rlecut.bmp", {kRle, nullptr}},
    {"bmp/pal8rletrns.bmp", {kRle, nullptr}},
};

// Broken files that still load, with the reason the reader has no objection.
const std::string kRleClamp = "run-length codes beyond the row or image are kept inside it";
const std::map<std::string, std::string> kInvalidButLoads = {
    {"bmp/V5_A8_R8_G8_B8_Rgb_BadMask.bmp", "masks are not checked for overlap"},
    {"bmp/badbitssize.bmp", "the image size field is not used for uncompressed rows"},
    {"bmp/baddens1.bmp", "any resolution is accepted"},
    {"bmp/baddens2.bmp", "any resolution is accepted"},
    {"bmp/badfilesize.bmp", "the file size only bounds run-length data"},
    {"bmp/badheadersize.bmp", "a header of another size is read in the 40-byte layout"},
    {"bmp/badpalettesize.bmp", "a colour count above 256 means the full palette"},
    {"bmp/badplanes.bmp", "the plane count is not used"},
    {"bmp/badrle.bmp", kRleClamp},
    {"bmp/badrle4.bmp", kRleClamp},
    {"bmp/badrle4bis.bmp", kRleClamp},
    {"bmp/badrle4ter.bmp", kRleClamp},
    {"bmp/badrlebis.bmp", kRleClamp},
    {"bmp/badrleter.bmp", kRleClamp},
    {"bmp/hopper_rle8_row_overflow.bmp", kRleClamp},
    {"bmp/imagemagick_invalid_run_length_issue_2321.bmp", kRleClamp},
    {"bmp/rle_overflow.bmp", kRleClamp},
    {"bmp/rletopdown.bmp", "top-down run-length data is decoded from the top"},
    {"bmp/pal8badindex.bmp", "palette indexes beyond the colours used read black"},
    {"bmp/rgb16-880.bmp", "any three masks are accepted"},
};

struct TLoad {
  std::shared_ptr<TVarnixIO> io;
  std::function<std::string(const std::function<void(uint8_t*)>&)> adjust;
  bool ok = false;
  bool aborting = false;
  std::string hash;
  int width = 0, height = 0;
};

TLoad Load(const std::string& Path) {
  TLoad r;
  r.io = std::make_shared<TVarnixIO>();
  TVarnixIO& io = *r.io;
  TMemoryStream data;
  data.LoadFromFile((varnix::test::CorpusDir() / Path).string());
  data.SetPosition(0);
  r.ok = io.LoadFromStream(data, ioBMP);
  r.aborting = io.Aborting();
  if (r.ok) {
    r.hash = varnix::test::RGBAHash(*io.VNBitmap());
    r.width = io.VNBitmap()->Width();
    r.height = io.VNBitmap()->Height();
    TVNBitmap* b = io.VNBitmap();
    r.adjust = [b](const std::function<void(uint8_t*)>& Change) { return AdjustedHash(*b, Change); };
  }
  return r;
}

TEST(BmpCorpus, ValidFilesLoadAndMatchPillow) {
  VARNIX_REQUIRE_CORPUS();
  int loaded = 0;
  for (const auto& row : ReadManifest("bmp")) {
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
    if (row.width > 0) {
      EXPECT_EQ(r.width, row.width);
      EXPECT_EQ(r.height, row.height);
    }
    if (row.rgba_sha256.empty()) continue;
    auto d = kDiffers.find(row.path);
    if (d == kDiffers.end()) {
      EXPECT_EQ(r.hash, row.rgba_sha256);
      continue;
    }
    EXPECT_NE(r.hash, row.rgba_sha256) << "listed as differing (" << d->second.rule << ") but matches";
    if (d->second.toPillow) EXPECT_EQ(r.adjust(d->second.toPillow), row.rgba_sha256) << d->second.rule;
  }
  EXPECT_GT(loaded, 0);
}

// Pairs of files that hold the same picture, one run-length coded: the decodes must agree.
TEST(BmpCorpus, RunLengthFilesDecodeLikeTheirUncompressedTwins) {
  VARNIX_REQUIRE_CORPUS();
  for (auto [rle, plain] : {std::pair{"bmp/pal4rle.bmp", "bmp/pal4.bmp"}, std::pair{"bmp/pal8rle.bmp", "bmp/pal8.bmp"}}) {
    SCOPED_TRACE(rle);
    const TLoad a = Load(rle), b = Load(plain);
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_EQ(a.hash, b.hash);
  }
  // Files with skipped pixels (deltas) or an early end: every written pixel is the twin's, the rest
  // take palette entry 0's colour.
  for (auto [rle, plain] : {std::pair{"bmp/pal4rletrns.bmp", "bmp/pal4.bmp"}, std::pair{"bmp/pal4rlecut.bmp", "bmp/pal4.bmp"},
                            std::pair{"bmp/pal8rletrns.bmp", "bmp/pal8.bmp"}, std::pair{"bmp/pal8rlecut.bmp", "bmp/pal8.bmp"}}) {
    SCOPED_TRACE(rle);
    const TLoad a = Load(rle), b = Load(plain);
    ASSERT_TRUE(a.ok && b.ok);
    TVNBitmap& x = *a.io->VNBitmap();
    TVNBitmap& y = *b.io->VNBitmap();
    ASSERT_EQ(x.Width(), y.Width());
    ASSERT_NE(a.io->Params().ColorMap(), nullptr);
    const TRGB entry0 = a.io->Params().ColorMap()[0];
    int skipped = 0;
    for (int row = 0; row < x.Height(); ++row)
      for (int col = 0; col < x.Width(); ++col) {
        const TRGB p = x.Pixels(col, row), q = y.Pixels(col, row);
        if (p == q) continue;
        ASSERT_EQ(p, entry0) << col << "," << row;
        ++skipped;
      }
    EXPECT_GT(skipped, 0);
  }
}

// Skipped pixels take palette entry 0 (blauesglas_8.rle has a white background, once black) and
// padding pixels right of the last column are dropped: the decodes are ImageMagick's.
TEST(BmpCorpus, RunLengthFilesMatchImageMagick) {
  VARNIX_REQUIRE_CORPUS();
  for (const auto& [path, hash] : kImageMagickRle) {
    SCOPED_TRACE(path);
    const TLoad r = Load(path);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.hash, hash);
  }
}

TEST(BmpCorpus, InvalidFilesAreRefusedOrLoadCleanly) {
  VARNIX_REQUIRE_CORPUS();
  varnix::test::ExpectInvalidFilesRefused("bmp", kInvalidButLoads, [](const std::string& P) { return Load(P); });
}

}  // namespace
