// The any-map and WBMP readers over the corpus: decoded pixels against the reference hashes, and
// every broken file refused without a crash.
#include <gtest/gtest.h>

#include <map>

#include "VNPixelHash.h"
#include "test_pxm_support.h"

namespace varnix::test {
namespace {

// Valid files whose pixels differ from Pillow's, with the rule that makes them differ and the hash
// of what the reader gives instead. Each of these hashes is also ImageMagick's
// (`convert FILE -depth 8 rgba:-`).
struct KnownDifference {
  const char* Reason;
  const char* Hash;
};

const char* const kGray16 =
    "16-bit gray is scaled to 8 bits as trunc(v * 255 / max) (Pillow keeps the 16-bit value and clips it to 255)";
const char* const kColor16 =
    "16-bit colour is scaled to 8 bits as trunc(v * 255 / max) (Pillow rounds to the nearest value)";

const std::map<std::string, KnownDifference>& Differences() {
  static const std::map<std::string, KnownDifference> table = {
      {"pnm/16_bit_binary.pgm", {kGray16, "e12d0176152175da00ebb32f2221a5be11424217542c06575e37d35e8019742b"}},
      {"pnm/feep16.pgm", {kGray16, "5e05cd2c2ec810719013ea05127685038eef8ac4b07661bd5481022c0f9c626a"}},
      {"pnm/hopper_16bit.pgm", {kGray16, "952c5eab86ea36dfabd542aba96a1facd4852ea3ecb1af9867913126b3108faf"}},
      {"pnm/hopper_16bit_plain.pgm", {kGray16, "952c5eab86ea36dfabd542aba96a1facd4852ea3ecb1af9867913126b3108faf"}},
      {"pnm/monkey16.pgm", {kGray16, "63e41b1eb547eb51ff7bdf2faa2a125fc6615d9e92eaf7a8215344d7a1690d1e"}},
      {"pnm/rgb-3c-16b.ppm", {kColor16, "e862a633fc5a7ab51d6aa345102954ffb0d14218d5a770b368a077bf5edf073d"}},
  };
  return table;
}

// Files marked invalid that two peers decode alike; the reader gives the same pixels.
const std::map<std::string, const char*>& ReadLikeThePeers() {
  static const std::map<std::string, const char*> table = {
      {"pnm/issue-794.pbm", "a complete 10 x 10 P4 file (header and 20 data bytes); Pillow and ImageMagick read it"},
  };
  return table;
}

TEST(PxmCorpus, ValidFilesDecodeToTheReferencePixels) {
  VARNIX_REQUIRE_CORPUS();
  int checked = 0;
  for (const auto& row : ReadManifest("pnm")) {
    if (row.expect != "valid" && !ReadLikeThePeers().count(row.path)) continue;
    SCOPED_TRACE(row.path);
    TVNBitmap bmp;
    TIOParams params;
    ASSERT_TRUE(ReadFileWith(&ReadPxmImage, (CorpusDir() / row.path).string(), bmp, params));
    EXPECT_EQ(bmp.Width(), row.width);
    EXPECT_EQ(bmp.Height(), row.height);
    EXPECT_EQ(params.Width(), row.width);
    EXPECT_EQ(params.ImageCount(), 1);
    const std::string hash = RGBAHash(bmp);
    if (auto it = Differences().find(row.path); it != Differences().end()) {
      EXPECT_NE(hash, row.rgba_sha256) << "now equal to the reference; drop it from the table";
      EXPECT_EQ(hash, it->second.Hash) << it->second.Reason;
    } else {
      EXPECT_EQ(hash, row.rgba_sha256);
    }
    ++checked;
  }
  EXPECT_EQ(checked, 22);
}

TEST(PxmCorpus, InvalidFilesAreRefused) {
  VARNIX_REQUIRE_CORPUS();
  int refused = 0;
  for (const auto& row : ReadManifest("pnm")) {
    if (row.expect != "invalid" || ReadLikeThePeers().count(row.path)) continue;
    SCOPED_TRACE(row.path);
    TVNBitmap bmp;
    TIOParams params;
    bool loaded = true;
    ASSERT_NO_THROW(loaded = ReadFileWith(&ReadPxmImage, (CorpusDir() / row.path).string(), bmp, params));
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(bmp.IsEmpty());
    ++refused;
  }
  EXPECT_EQ(refused, 1);
}

// Pillow reads no WBMP; these are ImageMagick's hashes (`convert FILE -depth 8 rgba:-`).
TEST(WbmpCorpus, FilesDecodeToImageMagicksPixels) {
  VARNIX_REQUIRE_CORPUS();
  const std::map<std::string, std::string> expected = {
      {"wbmp/WBMP_sample.wbmp", "139b6c9f25fd73cc0babecbc134f5197895eed974abc11170eb5de1b64b53889"},
      {"wbmp/qt-logo-big.wbmp", "2d44ae04f0c3778c4826a9b2a8819389ab69464683e656a19fa01fac390436c2"},
      {"wbmp/qt-logo-small.wbmp", "505cc8cb99724249d427bbf1b298079786e0373ca19195d969013980916a053d"},
      {"wbmp/sample_640x426.wbmp", "548c014dc3e03e989be1b7604e5dee0f5ff8e9b10ae77e733333c2ba4ab0ff24"},
  };
  int checked = 0;
  for (const auto& row : ReadManifest("wbmp")) {
    SCOPED_TRACE(row.path);
    ASSERT_EQ(row.expect, "valid");
    TVNBitmap bmp;
    TIOParams params;
    ASSERT_TRUE(ReadFileWith(&ReadWbmpImage, (CorpusDir() / row.path).string(), bmp, params));
    EXPECT_EQ(bmp.PixelFormat(), vn1g);
    ASSERT_TRUE(expected.count(row.path));
    EXPECT_EQ(RGBAHash(bmp), expected.at(row.path));
    ++checked;
  }
  EXPECT_EQ(checked, 4);
}

}  // namespace
}  // namespace varnix::test
