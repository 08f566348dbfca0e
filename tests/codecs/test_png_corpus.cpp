// The PNG reader over the conformance corpus: decoded pixels against the reference hashes, and
// every broken file refused or kept as far as it decodes, without a crash.
#include <gtest/gtest.h>

#include <map>

#include "VNPixelHash.h"
#include "test_png_support.h"

namespace varnix::test {
namespace {

// Valid files whose pixels differ from the reference decoder's, with the rule that makes them
// differ and the hash of what the reader gives instead.
struct KnownDifference {
  // Shown only when the hash check fails, so that the failure message carries the rule behind the
  // expected value.
  const char* Reason;
  // Compared as text with the result of RGBAHash, so it has to use the same lower-case hex form.
  const char* Hash;
};

// A sample of 0x1234 reads as 0x12 here and as 255 in the reference; 0x00FF reads as 0 here and
// also as 255 there.
const char* const kNarrow16 =
    "16-bit gray keeps the high byte of each sample (the reference decoder clips the 16-bit value to 255)";
// With a palette of 3 entries, index 5 gives black here and gray 5 in the reference.
const char* const kShortPalette = "indexes past the end of a short palette read black (the reference decoder gives gray i)";
const char* const kOneBitTRNS = "tRNS becomes alpha only for depths above 1, so 1-bit images load without transparency";
// Example for 4 bits, where scaling multiplies by 17: a tRNS gray of 5 matches the raw sample 5,
// but compared with the scaled value 85 it finds nothing.
const char* const kLowGrayTRNS =
    "the tRNS gray of a 2- or 4-bit image is matched before scaling (the reference decoder compares it with the scaled "
    "value and misses it)";

// The keys must be spelled exactly like the manifest paths, with the "png/" prefix, or the lookup
// misses and the file is held to the reference hash.
const std::map<std::string, KnownDifference>& Differences() {
  // Built once on the first call. The first five entries share one hash because those files must
  // decode to identical pixels, so a change in the reader that moves one of them should move them
  // all.
  static const std::map<std::string, KnownDifference> table = {
      {"png/basi0g16.png", {kNarrow16, "5f42df4fd50dbea319bd9a4c26f7d5e37ce60f71fa35c28039abcd812609a6bc"}},
      {"png/basn0g16.png", {kNarrow16, "5f42df4fd50dbea319bd9a4c26f7d5e37ce60f71fa35c28039abcd812609a6bc"}},
      {"png/oi2n0g16.png", {kNarrow16, "5f42df4fd50dbea319bd9a4c26f7d5e37ce60f71fa35c28039abcd812609a6bc"}},
      {"png/oi4n0g16.png", {kNarrow16, "5f42df4fd50dbea319bd9a4c26f7d5e37ce60f71fa35c28039abcd812609a6bc"}},
      {"png/oi9n0g16.png", {kNarrow16, "5f42df4fd50dbea319bd9a4c26f7d5e37ce60f71fa35c28039abcd812609a6bc"}},
      {"png/g03n0g16.png", {kNarrow16, "74f9b82c164049909aac7cddf4580576b044c80b664437444f3b1bbb44aa0da2"}},
      {"png/g04n0g16.png", {kNarrow16, "faa7f9b4194e7c0be9fc0a53658381851b4d01b96adce00963c03b39155755a9"}},
      {"png/g05n0g16.png", {kNarrow16, "959325d5578783bd1252f9b1ab7e10e675ec6e8da2660b7a1e0eae3e1a4152da"}},
      {"png/g07n0g16.png", {kNarrow16, "f3ab7e17e8e16399eabebc89cd2a03e575164f282868b3e4283da468b48a8348"}},
      {"png/g10n0g16.png", {kNarrow16, "e08e946a882f3055d2df28c04d686a31176c5b2f2949a3868df9f332c4d29eca"}},
      {"png/g25n0g16.png", {kNarrow16, "fd383dbece98c7fe7be34a7fbe101af6635aee3c7c81d71c0d89bb5e1a135ea6"}},
      {"png/gray-16-tRNS.png", {kNarrow16, "0bc524b835221321ea4f86e53052fe0f4cda35df3119c3c4f1f9d63596d01f4e"}},
      {"png/i_trns.png", {kNarrow16, "f45542204c31b4c0735a1decaa40c6f921f15e82d830d9ee0910d977eef0abf0"}},
      {"png/tbwn0g16.png", {kNarrow16, "9b13bcf30183dec6d30f0d9a9c602331402151a8d9089433d3f2085db09f00e5"}},
      {"png/regression-palette-8.png", {kShortPalette, "79d5d3dc694545a2f63acc4f488ada64ec5ad61a0b19f467388cd19db120c62a"}},
      {"png/small-palette-1.png", {kShortPalette, "2183b4741da92e26b9223011cbb8726ee0deac7f7830257575f87793ab33321b"}},
      {"png/small-palette-2.png", {kShortPalette, "9cf49240db67facba576690905bfe26a21496e4d4aac945f57e41a5e6d339969"}},
      {"png/small-palette-4.png", {kShortPalette, "8ab1189fe3ef8b30102805dc35a483256c895882da65a72aa5f4d2fe82aa48b1"}},
      {"png/small-palette-8.png", {kShortPalette, "21ccd0aa32b6de3702f5ff85056d61564ae6c99c41fa0066cb45cda11b3d2b3d"}},
      {"png/test-palette-1.png", {kShortPalette, "77d34a30ca1665bf66914e903dd18bf5cb116d11f5c4409732cb1f79786a8e4f"}},
      {"png/test-palette-2.png", {kShortPalette, "7baf68edae8b7799d5921b259e8e827fc537b04ff7a8ecb9ae9bdc5f6e9381db"}},
      {"png/test-palette-4.png", {kShortPalette, "a81814f297554cbc36fb37cd6874ff57b0b1cca03ef67df1047b02d9d6bc3ef9"}},
      {"png/test-palette-8.png", {kShortPalette, "da675a8f9e9bf0d9135464540413bbb9dd268516e91f2952ccd48b2cd517bbbe"}},
      {"png/1_trns.png", {kOneBitTRNS, "3dacc004e4fb05dc7c211462dc1249f727d08b8ac9187817e4d6d05b14c0cacb"}},
      {"png/palette-1-tRNS.png", {kOneBitTRNS, "6e4c5ff42e7eef55f8565586ae4cf8afd7dc1c76964350001209f36f7c9f5b26"}},
      {"png/tRNS_null_1x1.png", {kOneBitTRNS, "edf13377e08cf95970651f0547d51acbcccba15c7c0f4290e62b7b12c3b66d01"}},
      {"png/gray-2-tRNS.png", {kLowGrayTRNS, "fc52576410bfb7c2ce3d502994c648f433ba94a9cd949814d6674241e5d04985"}},
      {"png/gray-4-sRGB-tRNS.png", {kLowGrayTRNS, "690c68ff3e5e51b76d814d57c9404b80d07fc58ea24b4e713ebd3930ead0d544"}},
      {"png/tbbn0g04.png", {kLowGrayTRNS, "1c36e9d46fe44582f94be4db7d79d58ea259b0b2a59c7f3328974d0222bfaa97"}},
  };
  // Returned by reference because the caller compares an iterator from one call with end() from
  // another, which is valid only within the same map.
  return table;
}

TEST(PngCorpus, ValidFilesDecodeToTheReferencePixels) {
  VARNIX_REQUIRE_CORPUS();
  int checked = 0;
  for (const auto& row : ReadManifest("png")) {
    if (row.expect != "valid") continue;
    SCOPED_TRACE(row.path);
    TVNBitmap bmp;
    TIOParams params;
    // A file that fails to load ends the whole test here, leaving later rows unchecked; the pixel
    // and size checks below only record a failure and go on.
    ASSERT_TRUE(LoadPngFile((CorpusDir() / row.path).string(), bmp, params));
    EXPECT_EQ(bmp.Width(), row.width);
    EXPECT_EQ(bmp.Height(), row.height);
    EXPECT_EQ(params.Width(), row.width);
    const std::string hash = RGBAHash(bmp);
    if (auto it = Differences().find(row.path); it != Differences().end()) {
      // Both checks are needed: this one reports an entry that is no longer a difference, the next
      // one pins the exact pixels so that a listed file cannot change unnoticed.
      EXPECT_NE(hash, row.rgba_sha256) << "now equal to the reference; drop it from the table";
      EXPECT_EQ(hash, it->second.Hash) << it->second.Reason;
    } else {
      EXPECT_EQ(hash, row.rgba_sha256);
    }
    ++checked;
  }
  // Without this, a manifest that yields no valid row would pass without testing anything.
  EXPECT_GT(checked, 0);
}

// Damaged files that decode all their rows: the error comes after the last row (or is only a
// warning of the library), so the image is kept.
const std::map<std::string, const char*>& KeptWhole() {
  // Only the keys take part in the test, through count(); the texts are there for the reader of
  // the table.
  static const std::map<std::string, const char*> table = {
      {"png/truncated_end_chunk.png", "the file ends inside IEND, after every row"},
      {"png/empty_ancillary_chunks.png", "empty ancillary chunks are warnings only"},
      {"png/unknown_compression_method.png", "the unknown method is in an ancillary chunk"},
      {"png/png_decompression_dos.png", "a 1x1 image with a large but bounded text chunk"},
  };
  return table;
}

TEST(PngCorpus, InvalidFilesAreRefusedOrKeptAsFarAsDecoded) {
  VARNIX_REQUIRE_CORPUS();
  for (const auto& row : ReadManifest("png")) {
    if (row.expect != "invalid") continue;
    SCOPED_TRACE(row.path);
    TVNBitmap bmp;
    TIOParams params;
    // Declared outside the macro because ASSERT_NO_THROW runs its statement in a block of its own,
    // and the result is needed after it.
    bool loaded = true;
    ASSERT_NO_THROW(loaded = LoadPngFile((CorpusDir() / row.path).string(), bmp, params));
    // Works in both directions: a listed file has to load, and any other invalid file has to
    // report failure, even if some of its rows were decoded.
    EXPECT_EQ(loaded, KeptWhole().count(row.path) == 1);
    // A false result does not imply an empty bitmap, since the rows decoded before the error are
    // kept. An empty one is accepted too, for files refused before any row.
    if (!bmp.IsEmpty()) {
      // Whatever was kept has the size the header declares and a hashable pixel format.
      EXPECT_EQ(bmp.Width(), params.Width());
      EXPECT_EQ(bmp.Height(), params.Height());
      EXPECT_FALSE(RGBAHash(bmp).empty());
    }
  }
}

TEST(PngCorpus, TruncatedImageKeepsTheRowsBeforeTheCut) {
  VARNIX_REQUIRE_CORPUS();
  TVNBitmap bmp;
  TIOParams params;
  EXPECT_FALSE(LoadPngFile((CorpusDir() / "png/truncated_image.png").string(), bmp, params));
  // These two stop the test on failure because the row checks below read raw memory and rely on
  // this exact size.
  ASSERT_EQ(bmp.Width(), 640);
  ASSERT_EQ(bmp.Height(), 480);
  // Scans 640 * 3 = 1920 bytes, one row at three bytes per pixel, so it holds only for a 24-bit
  // bitmap.
  auto rowIsZero = [&](int y) {
    const uint8_t* p = bmp.ScanLine(y);
    for (int i = 0; i < 640 * 3; ++i)
      if (p[i] != 0) return false;
    return true;
  };
  EXPECT_FALSE(rowIsZero(0));
  // The last row lies behind the cut and must read as zeros, so the bitmap has to be cleared
  // before decoding rather than hold leftover memory.
  EXPECT_TRUE(rowIsZero(479));
}

}  // namespace
}  // namespace varnix::test
