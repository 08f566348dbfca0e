// The JPEG files of the shared corpus through the load/save component.
//
// Pixels are compared with what libjpeg itself decodes from the same file (default choices:
// islow DCT, fancy upsampling), not with the manifest's Pillow hashes: Pillow picks other IDCT
// and upsampling settings, so its bytes differ slightly for most files.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "VNCorpus.h"
#include "VNTestUtil.h"
#include "image/VNConvert.h"
#include "image/VNParams.h"
#include "io/VNVarnixIO.h"
#include "test_jpeg_util.h"

namespace varnix::test {
namespace {

// Reference pixels as b, g, r: CMYK files through the plain CMYK rule, like the reader.
std::vector<uint8_t> RefBGR(const std::vector<uint8_t>& Data) {
  TRefImage probe = RefDecode(Data);  // libjpeg has no CMYK to b, g, r conversion
  if (probe.ok) return probe.pixels;
  TRefImage cmyk = RefDecode(Data, 1, true);
  if (!cmyk.ok) return {};
  std::vector<uint8_t> out(size_t(cmyk.width) * cmyk.height * 3);
  for (size_t i = 0; i < size_t(cmyk.width) * cmyk.height; ++i) {
    TCMYK k{cmyk.pixels[4 * i], cmyk.pixels[4 * i + 1], cmyk.pixels[4 * i + 2], cmyk.pixels[4 * i + 3]};
    TRGB c = VNCMYK2RGB(k);
    out[3 * i] = c.b, out[3 * i + 1] = c.g, out[3 * i + 2] = c.r;
  }
  return out;
}

TEST(JpegCorpus, ValidFilesDecodeAsLibjpegDoes) {
  VARNIX_REQUIRE_CORPUS();
  // 12-bit and lossless files: libjpeg-turbo's 8-bit decoder does not handle them. The SOI of
  // 0x00-to-0xFF-between-segments.jpg is followed by filler bytes instead of a marker, and the
  // reader looks for FF D8 FF.
  const std::set<std::string> refused = {"jpeg/gradient_ls.jpg", "jpeg/gradient_ls_pt.jpg", "jpeg/monkey12.jpg",
                                         "jpeg/0x00-to-0xFF-between-segments.jpg"};
  int checked = 0;
  for (const ManifestRow& row : ReadManifest("jpeg")) {
    if (row.expect != "valid") continue;
    SCOPED_TRACE(row.path);
    const std::string path = (CorpusDir() / row.path).string();
    TVarnixIO io;
    const bool ok = io.LoadFromFile(path, ioJPEG);
    if (refused.count(row.path)) {
      EXPECT_FALSE(ok);
      continue;
    }
    ASSERT_TRUE(ok);
    TVNBitmap& bmp = *io.VNBitmap();
    EXPECT_EQ(bmp.PixelFormat(), vn24RGB);
    if (row.width > 0) {
      EXPECT_EQ(bmp.Width(), row.width);
      EXPECT_EQ(bmp.Height(), row.height);
    }
    EXPECT_EQ(io.Params().Width(), bmp.Width());
    EXPECT_EQ(io.Params().OriginalHeight(), bmp.Height());
    const std::vector<uint8_t> ref = RefBGR(ReadFileBytes(path));
    ASSERT_FALSE(ref.empty());
    EXPECT_TRUE(BitmapBytes(bmp) == ref) << "pixels differ from libjpeg's decode";
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

// Broken files: no crash, and the answer agrees with the abort flag. Files that libjpeg can
// finish by its own error recovery (data cut short, completed with an end-of-image marker) load
// with warnings; the others are refused.
TEST(JpegCorpus, InvalidFilesAreRefusedOrRecovered) {
  VARNIX_REQUIRE_CORPUS();
  const std::map<std::string, bool> loads = {
      {"jpeg/513f29d0-02a8-11e7-9756-6035edb96e79.jpg", false},
      {"jpeg/51432b02-02a8-11e7-9203-b42b1c43c0c3.jpg", false},
      {"jpeg/5145e95a-02a8-11e7-8372-4787a7307ab8.jpg", false},
      {"jpeg/514b20dc-02a8-11e7-92c6-d4fed7b4ebb1.jpg", false},
      {"jpeg/514c48ea-02a8-11e7-8789-bb75321f404f.jpg", false},
      {"jpeg/515e763c-02a8-11e7-85fb-573b41201f05.jpg", false},
      {"jpeg/broken-adobe-marker-bad-length.jpg", false},
      {"jpeg/broken-adobe-segment-length-beyond-eof.jpg", false},
      {"jpeg/broken-bogus-segment-length.jpg", true},
      {"jpeg/broken-invalid-adobe-ycc-gray.jpg", true},
      {"jpeg/broken-sos-before-sof.jpg", false},
      {"jpeg/empty.jpeg", false},
      {"jpeg/truncated.jpeg", false},
      {"jpeg/truncated_app14.jpg", true},
      {"jpeg/truncated_jpeg.jpg", true},
  };
  for (const ManifestRow& row : ReadManifest("jpeg")) {
    if (row.expect != "invalid") continue;
    SCOPED_TRACE(row.path);
    TVarnixIO io;
    const bool ok = io.LoadFromFile((CorpusDir() / row.path).string(), ioJPEG);
    EXPECT_EQ(ok, !io.Aborting());
    auto it = loads.find(row.path);
    if (it != loads.end()) EXPECT_EQ(ok, it->second);
    else ADD_FAILURE() << "no expectation for " << row.path;
    if (ok) EXPECT_GT(io.VNBitmap()->Width(), 0);
    if (ok && row.path.find("truncated") != std::string::npos) EXPECT_GT(io.Params().JPEG_WarningTot(), 0);
  }
}

}  // namespace
}  // namespace varnix::test
