// TIFF files written by other programs: every page loads with Pillow's pixels unless a rule of this
// reader makes it differ; variants the reader does not decode and broken files are refused cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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

// Valid files of variants this reader does not decode: each load must fail with the abort flag.
const std::string kPlanarYCbCr = "YCbCr in separate planes";
// A path listed here leaves the test loop right after the refusal checks, so its size and pixels
// are not compared and it does not add to the count of loaded files. An entry that starts to load
// makes the test fail until it is removed.
const std::map<std::string, std::string> kRefused = {
    {"tiff/planar-yuv410-jpeg-lzw.tif", kPlanarYCbCr},
    {"tiff/planar-yuv420-jpeg-lzw.tif", kPlanarYCbCr},
    {"tiff/planar-yuv422-bt601-lzw.tif", kPlanarYCbCr},
    {"tiff/planar-yuv422-jpeg-lzw.tif", kPlanarYCbCr},
    {"tiff/planar-yuv444-jpeg-lzw.tif", kPlanarYCbCr},
};

// Valid files that load but whose pixels differ from Pillow's. Where a fixed rule relates the two,
// the page is read again in its own pixel format and turned into Pillow's pixels by that rule.
enum TPillowRule { prNone, prClip16, prCMYK };
// With prNone the test can only require that the two hashes differ. Any other rule adds a second
// load, whose converted pixels must match the manifest hash exactly. The reason is used only in
// failure messages.
struct TDiffer {
  std::string reason;
  TPillowRule rule = prNone;
};
// For a sample of 4660 (0x1234) this reader gives 0x12 = 18, while clipping gives 255.
const TDiffer kClip16 = {"16-bit gray keeps the high byte of each sample (Pillow clips the value to 255)", prClip16};
const TDiffer kCMYK = {"CMYK goes to RGB through the library's conversion, which truncates where Pillow rounds",
                       prCMYK};
const TDiffer kLab = {"CIELab goes to RGB through the library's conversion (D65 white, sRGB gamma); Pillow uses its own"};
const TDiffer kPlanar16 = {
    "Pillow 9.4 mixes the planes of 16-bit separate-plane RGB; tiff2rgba agrees with this reader within rounding"};
const TDiffer kOldJpegDecode = {
    "old-style JPEG goes through libjpeg's own upsampling and colour conversion; Pillow takes libtiff's "
    "(a few levels apart)"};
const TDiffer kOldJpegRange = {
    "old-style JPEG with a ReferenceBlackWhite range: the samples are converted as full-range, libtiff "
    "rescales them first"};
// Each entry is itself tested: if the file's hash becomes equal to Pillow's, the test fails, so
// entries that no longer apply cannot stay unnoticed.
const std::map<std::string, TDiffer> kDiffers = {
    {"tiff/12bit.cropped.tif", {"12-bit gray is widened to 16 bits and keeps the high byte; Pillow clips the value", prNone}},
    {"tiff/16bit.MM.cropped.tif", kClip16},
    {"tiff/16bit.MM.deflate.tif", kClip16},
    {"tiff/16bit.deflate.tif", kClip16},
    {"tiff/ColorCheckerCalculator.tif", kLab},
    {"tiff/cmyk-3c-16b.tiff", {"16-bit CMYK: high bytes, then the library's CMYK conversion", prNone}},
    {"tiff/cmyk_jpeg_no_profile.tif", kCMYK},
    {"tiff/flower-minisblack-16.tif", kClip16},
    {"tiff/flower-rgb-planar-16.tif", kPlanar16},
    {"tiff/flower-separated-contig-08.tif", kCMYK},
    {"tiff/flower-separated-planar-08.tif", kCMYK},
    {"tiff/g3aoe.tif", {"consecutive end-of-line codes are read as one; libtiff repeats rows there", prNone}},
    {"tiff/gray16.tiff", kClip16},
    {"tiff/ojpeg_chewey_subsamp21_multi_strip.tiff", kOldJpegDecode},
    {"tiff/ojpeg_single_strip_no_rowsperstrip.tiff", kOldJpegRange},
    {"tiff/old-style-jpeg-compression.tif", kOldJpegDecode},
    {"tiff/smallliz.tif", kOldJpegDecode},
    {"tiff/zackthecat.tif", kOldJpegRange},
    {"tiff/hopper.Lab.tif", kLab},
    {"tiff/int16.tif", {"signed 16-bit gray is moved to the unsigned range (zero is mid-gray)", prNone}},
    {"tiff/issue_69_lzw.tiff", kClip16},
    {"tiff/issue_69_packbits.tiff", kClip16},
    {"tiff/lab-green.tif", kLab},
    {"tiff/lab-red.tif", kLab},
    {"tiff/lab.tif", kLab},
    {"tiff/ladoga.tif", kClip16},
    {"tiff/minisblack-1c-16b.tiff", kClip16},
    {"tiff/minisblack-1c-i16b.tiff", {"signed 16-bit gray is moved to the unsigned range (zero is mid-gray)", prNone}},
    {"tiff/part.tif", {"signed 16-bit gray is moved to the unsigned range (zero is mid-gray)", prNone}},
    {"tiff/tiff_strip_cmyk_16l_jpeg.tif", {"16-bit CMYK: high bytes, then the library's CMYK conversion", prNone}},
    {"tiff/tiff_strip_cmyk_jpeg.tif", kCMYK},
    {"tiff/tiff_tiled_cmyk_jpeg.tif", kCMYK},
    {"tiff/uint16_1_4660.tif", kClip16},
    {"tiff/video-001-gray-16bit.tiff", kClip16},
};

// Pillow's pixels computed from a page read in its own format (vn16g or vnCMYK).
std::string PillowHash(TVNBitmap& Bmp, TPillowRule Rule) {
  // The digest covers four bytes per pixel, rows from top to bottom without padding. One row
  // buffer serves the whole picture because the inner loop rewrites each of its bytes.
  varnix::test::Sha256 h;
  std::vector<uint8_t> row(size_t(Bmp.Width()) * 4);
  for (int y = 0; y < Bmp.Height(); ++y) {
    const uint8_t* s = Bmp.ScanLine(y);
    for (int x = 0; x < Bmp.Width(); ++x) {
      uint8_t* o = &row[4 * size_t(x)];
      o[3] = 255;
      if (Rule == prClip16 && Bmp.PixelFormat() == vn16g) {
        // Samples are stored low byte first: bytes 44 and 1 make 300, which is clipped to 255, and
        // bytes 200 and 0 stay 200.
        const int v = s[2 * x] | s[2 * x + 1] << 8;
        o[0] = o[1] = o[2] = uint8_t(std::min(v, 255));
      } else if (Rule == prCMYK && Bmp.PixelFormat() == vnCMYK) {
        // Stored inverted (255 = no ink); Pillow: (255 - k) - round(c * (255 - k) / 255).
        const int nk = s[4 * x + 3];
        // Since the stored bytes are inverted, 255 - s is the ink c and nk is already 255 - k.
        // Adding 128 and folding the high part back in divides by 255 with rounding, without a
        // division. For a stored 155 and nk = 200: c = 100, t = 20128, (78 + 20128) >> 8 = 78, and
        // the channel becomes 200 - 78 = 122.
        for (int k = 0; k < 3; ++k) {
          const int t = (255 - s[4 * x + k]) * nk + 128;
          o[k] = uint8_t(std::clamp(nk - (((t >> 8) + t) >> 8), 0, 255));
        }
      } else {
        // A page that did not arrive in the format its rule needs gives an empty hash. The caller
        // compares only with non-empty manifest hashes, so this shows up as a failure instead of
        // passing by accident.
        return {};
      }
    }
    h.Update(row.data(), row.size());
  }
  return h.HexDigest();
}

// Broken files that still load, with the reason the reader has no objection.
const std::string kFuzzedJpeg = "fuzzed JPEG page: damaged tags are passed over and the strips decode as far as they go";
const std::string kFaxAsFar = "fax rows decode as far as their codes go; the rest of the page stays white";
const std::string kLoop = "the directory chain loops; the first page is whole and loads";
const std::map<std::string, std::string> kInvalidButLoads = {
    {"tiff/crash-0c7e0e8e11ce787078f00b5b0ca409a167f070e0.tif", kFuzzedJpeg},
    {"tiff/crash-0e16d3bfb83be87356d026d66919deaefca44dac.tif", kFuzzedJpeg},
    {"tiff/crash-1152ec2d1a1a71395b6f2ce6721c38924d025bf3.tif", kFuzzedJpeg},
    {"tiff/crash-1185209cf7655b5aed8ae5e77784dfdd18ab59e9.tif", kFuzzedJpeg},
    {"tiff/crash-338516dbd2f0e83caddb8ce256c22db3bd6dc40f.tif", kFuzzedJpeg},
    {"tiff/crash-4f085cc12ece8cde18758d42608bed6a2a2cfb1c.tif", kFuzzedJpeg},
    {"tiff/crash-86214e58da443d2b80820cff9677a38a33dcbbca.tif", kFuzzedJpeg},
    {"tiff/crash-f46f5b2f43c370fe65706c11449f567ecc345e74.tif", kFuzzedJpeg},
    {"tiff/crash-0da013a13571cc8eb457a39fee8db18f8a3c7127.tif", kFaxAsFar},
    {"tiff/crash-74d2a78403a5a59db1fb0a2b8735ac068a75f6e3.tif", kFaxAsFar},
    {"tiff/incorrect-compression-rle-as-g3.tif", kFaxAsFar},
    {"tiff/invalid-palette-ref.tiff", "a colour map shorter than the depth asks for: the missing entries are black"},
    {"tiff/test_ifd_loop_subifd.tif", kLoop},
    {"tiff/test_ifd_loop_to_first.tif", kLoop},
    {"tiff/test_ifd_loop_to_self.tif", kLoop},
};

// Holds plain results and no bitmap, because the reader object ends with Load. After a failed load
// the hash stays empty and the size stays 0 by 0.
struct TLoad {
  bool ok = false;
  bool aborting = false;
  std::string hash;
  int width = 0, height = 0;
};

// Rule chooses both the pixel format requested from the reader and the hash function, so the two
// always fit together. The default compares the ordinary RGBA result.
TLoad Load(const std::string& Path, TPillowRule Rule = prNone) {
  TLoad r;
  TVarnixIO io;
  TMemoryStream data;
  data.LoadFromFile((varnix::test::CorpusDir() / Path).string());
  data.SetPosition(0);
  // Must be set before the load. Only the page's own format still has the low bytes of 16-bit
  // samples and the separate inks that PillowHash calculates from.
  io.Params().SetNativePixelFormat(Rule != prNone);
  io.Params().SetTIFF_EnableAdjustOrientation(true);  // Pillow turns TIFF pages upright
  r.ok = io.LoadFromStream(data, ioTIFF);
  r.aborting = io.Aborting();
  if (r.ok) {
    r.hash = Rule == prNone ? varnix::test::RGBAHash(*io.VNBitmap()) : PillowHash(*io.VNBitmap(), Rule);
    // The manifest gives the size as stored, before the page is turned upright.
    r.width = io.Params().OriginalWidth();
    r.height = io.Params().OriginalHeight();
    // Setting TIFF_DUMP to a directory saves each loaded page for viewing. substr(5) drops
    // "tiff/", so tiff/lab.tif becomes lab.tif.png. A file loaded a second time under a rule
    // writes to the same name again.
    if (const char* d = std::getenv("TIFF_DUMP")) io.SaveToFilePNG(std::string(d) + "/" + Path.substr(5) + ".png");
  }
  return r;
}

TEST(TiffCorpus, ValidFilesLoadAndMatchPillow) {
  VARNIX_REQUIRE_CORPUS();
  int loaded = 0;
  for (const auto& row : ReadManifest("tiff")) {
    if (row.expect != "valid") continue;
    SCOPED_TRACE(row.path);
    const TLoad r = Load(row.path);
    // Checked before the load result is required, since for these files failure is the expected
    // outcome.
    if (kRefused.count(row.path)) {
      EXPECT_FALSE(r.ok);
      EXPECT_TRUE(r.aborting);
      continue;
    }
    // An EXPECT followed by continue, not an ASSERT, lets the remaining files run after one fails
    // to load.
    EXPECT_TRUE(r.ok);
    if (!r.ok) continue;
    ++loaded;
    // A width of 0 in the manifest means there is no size to compare.
    if (row.width > 0) {
      EXPECT_EQ(r.width, row.width);
      EXPECT_EQ(r.height, row.height);
    }
    // Without a manifest hash the file is checked only for loading and size.
    if (row.rgba_sha256.empty()) continue;
    if (auto d = kDiffers.find(row.path); d != kDiffers.end()) {
      EXPECT_NE(r.hash, row.rgba_sha256) << "listed as differing (" << d->second.reason << ") but matches";
      // The first load went through the normal conversion, which has already lost what the rule
      // needs, so the file is read again in its own format.
      if (d->second.rule != prNone) EXPECT_EQ(Load(row.path, d->second.rule).hash, row.rgba_sha256) << d->second.reason;
      continue;
    }
    EXPECT_EQ(r.hash, row.rgba_sha256);
  }
  // Keeps the test from passing when the manifest yields no valid file that loads.
  EXPECT_GT(loaded, 0);
}

TEST(TiffCorpus, InvalidFilesAreRefusedOrLoadCleanly) {
  VARNIX_REQUIRE_CORPUS();
  // The lambda supplies a one-argument call, leaving Rule at prNone; a plain pointer to Load would
  // not carry its default argument.
  varnix::test::ExpectInvalidFilesRefused("tiff", kInvalidButLoads, [](const std::string& P) { return Load(P); });
}

}  // namespace
