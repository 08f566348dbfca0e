// The TIFF directory reader in EXIF mode: descriptive, EXIF, GPS and interoperability tags, the
// thumbnail directory, text decoding and hostile blocks.
#include <gtest/gtest.h>

#include "codecs/tiffilt/tifexif.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "test_exif_builder.h"
#include "test_jpeg_util.h"

namespace varnix::test {
namespace {

// Takes the bare structure as Build returns it, without the six "Exif" bytes BuildApp1 puts in
// front, so the TIFF header sits at position 0. The result is false when the bytes are not a
// readable TIFF structure.
bool ReadBlock(const std::vector<uint8_t>& Block, TIOParams& Params) {
  TReadOnlyMemoryStream s(Block.data(), int64_t(Block.size()));
  return ReadExifBlock(s, 0, Params);
}

// Writes each unit low byte first, whatever the block's byte order, and ends with a two-byte
// terminator: U+00E9 becomes E9 00. A character beyond U+FFFF would arrive as two units and take
// four bytes.
std::vector<uint8_t> Utf16(const std::u16string& Text) {
  std::vector<uint8_t> out;
  for (char16_t c : Text) out.push_back(uint8_t(c)), out.push_back(uint8_t(c >> 8));
  out.push_back(0), out.push_back(0);
  return out;
}

// A block with a value for most fields, in either byte order.
std::vector<uint8_t> FullBlock(bool LittleEndian) {
  TTiffBuilder b(LittleEndian);
  // The builder's constructor has already made directory 0, so these get the indexes 1, 2 and 3.
  // Each one is reachable only through a SubDir entry, as Build's default chain links directory 0
  // alone.
  const int exif = b.NewDir(), gps = b.NewDir(), interop = b.NewDir();
  b.Ascii(0, 271, "Camera Maker");
  b.Ascii(0, 272, "Model X");
  b.Short(0, 274, {6});
  b.Rational(0, 282, {{72, 1}});
  // 144/2 must come out as 72, which shows that the denominator is used and not just the
  // numerator.
  b.Rational(0, 283, {{144, 2}});
  b.Short(0, 296, {2});
  b.Ascii(0, 305, "Soft");
  b.Ascii(0, 306, "2024:01:02 03:04:05");
  // Build writes entries in the order they were added, so 270 after 306 breaks TIFF's ascending
  // tag order. The reader has to cope with unsorted directories for this block to pass.
  b.Ascii(0, 270, "A description");
  b.Rational(0, 318, {{3127, 10000}, {329, 1000}});
  // Type 1 is a byte array, which the builder does not swap. The title therefore stays
  // little-endian UTF-16 in the Motorola block too, and must still be read as such.
  b.Bytes(0, 40091, 1, Utf16(u"Titl\u00e9"));
  b.Short(0, 18246, {4});
  // SubDir stores the directory's index; Build replaces it with the file offset once the layout is
  // known.
  b.SubDir(0, 34665, exif);
  b.SubDir(0, 34853, gps);

  b.Rational(exif, 33434, {{1, 125}});
  b.Rational(exif, 33437, {{28, 10}});
  b.Short(exif, 34855, {200});
  b.Bytes(exif, 36864, 7, {'0', '2', '3', '0'});
  b.Ascii(exif, 36867, "2024:01:02 03:04:05");
  // Type 10 is signed. The numerator is stored as FFFFFFFE, so reading it as unsigned would give
  // about 1.4 billion instead of -2/3.
  b.Rational(exif, 37380, {{-2, 3}}, 10);
  b.Short(exif, 37385, {16});
  b.Rational(exif, 37386, {{50, 1}});
  // Two SHORTs fill exactly the four bytes of the entry's value field, so they are stored in
  // place; a third would move the data out of line. X and Y come from this one tag.
  b.Short(exif, 41492, {10, 20});
  b.Ascii(exif, 42036, "Lens 50");
  b.Bytes(exif, 41728, 7, {3});
  b.Bytes(exif, 37510, 7, {'A', 'S', 'C', 'I', 'I', 0, 0, 0, 'h', 'i'});
  b.Bytes(exif, 37500, 7, {1, 2, 3, 4, 5, 6});
  // The interoperability pointer sits in the EXIF directory, so the reader has to follow a link
  // found inside a linked directory.
  b.SubDir(exif, 40965, interop);

  b.Bytes(gps, 0, 1, {2, 2, 0, 0});
  b.Ascii(gps, 1, "N");
  b.Rational(gps, 2, {{10, 1}, {90, 1}, {0, 1}});
  b.Ascii(gps, 3, "W");
  b.Rational(gps, 4, {{20, 1}, {30, 1}, {36, 1}});
  b.Bytes(gps, 5, 1, {1});
  b.Rational(gps, 6, {{1234, 10}});
  b.Ascii(gps, 21, "E");
  b.Ascii(gps, 29, "2024:01:02");

  b.Ascii(interop, 1, "R98");
  b.Bytes(interop, 2, 7, {'0', '1', '0', '0'});
  return b.Build();
}

class ExifByteOrder : public ::testing::TestWithParam<bool> {};

TEST_P(ExifByteOrder, ReadsEveryDirectory) {
  TIOParams p;
  ASSERT_TRUE(ReadBlock(FullBlock(GetParam()), p));
  EXPECT_TRUE(p.EXIF_HasEXIFData());
  EXPECT_EQ(p.EXIF_Make(), "Camera Maker");
  EXPECT_EQ(p.EXIF_Model(), "Model X");
  EXPECT_EQ(p.EXIF_Orientation(), 6);
  EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), 72);
  EXPECT_DOUBLE_EQ(p.EXIF_YResolution(), 72);
  EXPECT_EQ(p.EXIF_ResolutionUnit(), 2);
  EXPECT_EQ(p.EXIF_Software(), "Soft");
  EXPECT_EQ(p.EXIF_DateTime(), "2024:01:02 03:04:05");
  EXPECT_EQ(p.EXIF_ImageDescription(), "A description");
  EXPECT_DOUBLE_EQ(p.EXIF_WhitePoint(0), 0.3127);
  EXPECT_DOUBLE_EQ(p.EXIF_WhitePoint(1), 0.329);
  EXPECT_EQ(p.EXIF_XPTitle(), "Titl\xC3\xA9");
  EXPECT_EQ(p.EXIF_XPRating(), 4);

  EXPECT_DOUBLE_EQ(p.EXIF_ExposureTime(), 1.0 / 125);
  EXPECT_DOUBLE_EQ(p.EXIF_FNumber(), 2.8);
  EXPECT_EQ(p.EXIF_ISOSpeedRatings(0), 200);
  EXPECT_EQ(p.EXIF_ExifVersion(), "0230");
  EXPECT_EQ(p.EXIF_DateTimeOriginal(), "2024:01:02 03:04:05");
  EXPECT_DOUBLE_EQ(p.EXIF_ExposureBiasValue(), -2.0 / 3);
  EXPECT_EQ(p.EXIF_Flash(), 16);
  EXPECT_DOUBLE_EQ(p.EXIF_FocalLength(), 50);
  EXPECT_EQ(p.EXIF_SubjectLocationX(), 10);
  EXPECT_EQ(p.EXIF_SubjectLocationY(), 20);
  EXPECT_EQ(p.EXIF_LensModel(), "Lens 50");
  EXPECT_EQ(p.EXIF_FileSource(), 3);
  EXPECT_EQ(p.EXIF_UserCommentCode(), "ASCII");
  EXPECT_EQ(p.EXIF_UserComment(), "hi");
  EXPECT_EQ(p.EXIF_MakerNote().Data(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  // The maker note's bytes are kept unparsed, so the block's byte order has to be kept beside them
  // for whoever decodes them.
  EXPECT_EQ(p.EXIF_MakerNote().BigEndian(), !GetParam());

  EXPECT_EQ(p.EXIF_GPSVersionID(), "2.2.0.0");
  EXPECT_EQ(p.EXIF_GPSLatitudeRef(), "N");
  // 10 degrees 90 minutes is normalised to 11 degrees 30 minutes.
  EXPECT_DOUBLE_EQ(p.EXIF_GPSLatitudeDegrees(), 11);
  EXPECT_NEAR(p.EXIF_GPSLatitudeMinutes(), 30, 1e-9);
  // The "W" reference makes the value negative: 20 + 30/60 + 36/3600 = 20.51 becomes -20.51. The
  // tolerance allows for rounding in the sum.
  EXPECT_NEAR(p.EXIF_GPSLongitude(), -(20 + 30 / 60.0 + 36 / 3600.0), 1e-9);
  EXPECT_EQ(p.EXIF_GPSAltitudeRef(), "1");
  EXPECT_DOUBLE_EQ(p.EXIF_GPSAltitude(), 123.4);
  EXPECT_EQ(p.EXIF_GPSDestLongitudeRef(), "E");
  EXPECT_EQ(p.EXIF_GPSDateStamp(), "2024:01:02");

  EXPECT_EQ(p.EXIF_InteropIndex(), "R98");
  EXPECT_EQ(p.EXIF_InteropVersion(), "0100");
  EXPECT_TRUE(p.EXIF_Tags().Contains(33434));
  EXPECT_TRUE(p.EXIF_Tags().Contains(271));

  // Absent tags keep their "absent" values.
  EXPECT_DOUBLE_EQ(p.EXIF_BrightnessValue(), -1000);
  EXPECT_DOUBLE_EQ(p.EXIF_CompressedBitsPerPixel(), 0);
  EXPECT_EQ(p.EXIF_ExposureProgram(), -1);
  // Only one speed was written, so the second element counts as absent, which is 0 here while many
  // other fields use -1.
  EXPECT_EQ(p.EXIF_ISOSpeedRatings(1), 0);
  EXPECT_EQ(p.EXIF_SubjectArea(0), -1);
  EXPECT_EQ(p.EXIF_YCbCrPositioning(), -1);
  EXPECT_DOUBLE_EQ(p.EXIF_DigitalZoomRatio(), -1);
}

// The lambda puts the byte order into the test name, where the default would be a bare index.
INSTANTIATE_TEST_SUITE_P(, ExifByteOrder, ::testing::Values(true, false),
                         [](const auto& i) { return i.param ? "LittleEndian" : "BigEndian"; });

// Exposure tags placed straight in directory 0, with no pointer to an EXIF directory, are still
// picked up.
TEST(Exif, MainDirectoryDoublesAsExifDirectory) {
  TTiffBuilder b;
  b.Rational(0, 33434, {{1, 60}});
  b.Short(0, 34850, {2});
  TIOParams p;
  ASSERT_TRUE(ReadBlock(b.Build(), p));
  EXPECT_DOUBLE_EQ(p.EXIF_ExposureTime(), 1.0 / 60);
  EXPECT_EQ(p.EXIF_ExposureProgram(), 2);
  // Resolution absent: the global default.
  EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), 300);
  EXPECT_EQ(p.EXIF_ResolutionUnit(), 2);
}

TEST(Exif, UserCommentCodes) {
  struct Case {
    std::vector<uint8_t> value;
    std::string code, text;
  };
  // UCS-2 text follows the block's byte order (a Motorola block's comment once read as garbage);
  // a byte-order mark overrides it.
  for (const bool little : {true, false}) {
    SCOPED_TRACE(little ? "Intel" : "Motorola");
    // Little sets the order of the text alone, independent of the block's order, so the cases with
    // a byte-order mark can disagree with the block. In each pass one of the two does.
    auto unicode = [&](std::vector<uint8_t> Prefix, bool Little) {
      std::vector<uint8_t> v = {'U', 'N', 'I', 'C', 'O', 'D', 'E', 0};
      v.insert(v.end(), Prefix.begin(), Prefix.end());
      for (char16_t c : std::u16string(u"\u00fcber\U0001F600"))
        Little ? (v.push_back(uint8_t(c)), v.push_back(uint8_t(c >> 8))) : (v.push_back(uint8_t(c >> 8)), v.push_back(uint8_t(c)));
      return v;
    };
    // The literal is split after BC because "b" and "e" are hex digits and would be taken into the
    // escape. The last four bytes are U+1F600, which the UTF-16 input holds as the surrogate pair
    // D83D DE00.
    const std::string uber = "\xC3\xBC" "ber\xF0\x9F\x98\x80";
    const Case cases[] = {
        {unicode({}, little), "UNICODE", uber},
        {unicode({0xFF, 0xFE}, true), "UNICODE", uber},
        {unicode({0xFE, 0xFF}, false), "UNICODE", uber},
        {{'A', 'S', 'C', 'I', 'I', 0, 0, 0, 'a', 'b', 'c'}, "ASCII", "abc"},
        {{'J', 'I', 'S', 0, 0, 0, 0, 0, 'j'}, "JIS", "j"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 'e', 'm'}, "", "em"},
        {{'O', 'T', 'H', 'E', 'R', 'X', 'Y', 'Z', 'w'}, "", "OTHERXYZw"},
        {{'A', 'S', 'C'}, "UNICODE", ""},  // shorter than 9 bytes
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      TTiffBuilder b(little);
      // Type 7 keeps the builder from swapping anything, so the comment's bytes reach the reader
      // exactly as listed. An unknown code such as OTHERXYZ stays part of the text and leaves the
      // code empty.
      b.Bytes(0, 37510, 7, c.value);
      TIOParams p;
      ASSERT_TRUE(ReadBlock(b.Build(), p));
      EXPECT_EQ(p.EXIF_UserCommentCode(), c.code);
      EXPECT_EQ(p.EXIF_UserComment(), c.text);
    }
  }
}

TEST(Exif, EightBitTextIsUtf8OrWindows1252) {
  // E9 followed by a space is not valid UTF-8, so the whole string is taken as Windows-1252, where
  // 80 is the euro sign, U+20AC.
  const uint8_t latin[] = {'C', 'a', 'f', 0xE9, ' ', 0x80};
  EXPECT_EQ(VNText8ToUTF8(latin, sizeof latin), "Caf\xC3\xA9 \xE2\x82\xAC");
  const std::string utf8 = "Caf\xC3\xA9";
  // Text that is already valid UTF-8 must come back unchanged, not encoded a second time.
  EXPECT_EQ(VNText8ToUTF8(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size()), utf8);
  // An unpaired surrogate becomes U+FFFD; a pair becomes one code point.
  const uint8_t u16[] = {0x00, 0xD8, 'a', 0, 0x3D, 0xD8, 0x00, 0xDE};
  EXPECT_EQ(VNUTF16LEToUTF8(u16, sizeof u16), "\xEF\xBF\xBD" "a\xF0\x9F\x98\x80");
}

TEST(Exif, NotTiffLeavesParamsAlone) {
  TIOParams p;
  p.SetEXIF_Make("kept");
  // In turn: no data, a header cut after four bytes, an unknown byte-order mark, and a first
  // directory at 65535 in a block of eight bytes. Each must be refused before any field is
  // cleared.
  for (const std::vector<uint8_t>& block : {std::vector<uint8_t>{}, std::vector<uint8_t>{'I', 'I', 42, 0},
                                            std::vector<uint8_t>{'X', 'X', 42, 0, 8, 0, 0, 0, 0, 0},
                                            std::vector<uint8_t>{'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0}}) {
    EXPECT_FALSE(ReadBlock(block, p));
    EXPECT_EQ(p.EXIF_Make(), "kept");
    EXPECT_FALSE(p.EXIF_HasEXIFData());
  }
}

// Every cut of a valid block, and blocks whose offsets and counts point anywhere, read without
// touching memory outside the data (checked under ASan).
TEST(Exif, CutAndDamagedBlocksStayInside) {
  const std::vector<uint8_t> full = FullBlock(true);
  for (size_t n = 0; n <= full.size(); ++n) {
    // A copy of exactly n bytes lets ASan catch a read past the cut; a shorter view of the full
    // block would hide it, as the bytes behind it are still valid memory.
    std::vector<uint8_t> cut(full.begin(), full.begin() + long(n));
    TIOParams p;
    ReadBlock(cut, p);
    TReadOnlyMemoryStream s(cut.data(), int64_t(cut.size()));
    // The full block has no thumbnail entries and no second directory, so null is right for every
    // length, including the uncut one.
    EXPECT_EQ(ReadExifThumbnail(s, 0), nullptr);
  }
  // Starting behind the eight header bytes keeps the block recognisable, so the damage reaches
  // counts, types, offsets and values. Results are not checked, since many damaged blocks still
  // read.
  for (size_t i = 8; i < full.size(); ++i) {
    for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x7F)}) {
      std::vector<uint8_t> bad = full;
      bad[i] = v;
      TIOParams p;
      ReadBlock(bad, p);
    }
  }
}

std::vector<uint8_t> SmallJpeg(int W, int H) {
  auto bmp = MakeGradient(W, H);
  TIOParams p;
  return EncodeJpeg(*bmp, p);
}

TEST(Exif, JpegThumbnailOfTheSecondDirectory) {
  TTiffBuilder b;
  const int ifd1 = b.NewDir();
  b.Short(0, 274, {1});
  b.Short(ifd1, 259, {6});
  // Tag 513 gets the offset of the JPEG data and 514 its length.
  b.Blob(ifd1, 513, SmallJpeg(40, 30), 514);
  // The chain writes the offset of ifd1 as directory 0's next link. Without it ifd1 would be in
  // the file but unreachable.
  const std::vector<uint8_t> block = b.Build({0, ifd1});
  TReadOnlyMemoryStream s(block.data(), int64_t(block.size()));
  std::unique_ptr<TVNBitmap> t = ReadExifThumbnail(s, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Width(), 40);
  EXPECT_EQ(t->Height(), 30);
}

TEST(Exif, ThumbnailLimitsAndLayouts) {
  struct Case {
    const char* name;
    int w, h;
    bool jpeg;
    bool expected;
  };
  // For JPEG the limit lies between 1024 and 1025 pixels of width; the uncompressed image of 2000
  // is refused although its data is complete.
  const Case cases[] = {{"jpeg 1024", 1024, 16, true, true},
                        {"jpeg 1025", 1025, 16, true, false},
                        {"rgb strips", 5, 3, false, true},
                        {"rgb 2000", 2000, 1, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTiffBuilder b;
    const int ifd1 = b.NewDir();
    if (c.jpeg) {
      b.Blob(ifd1, 513, SmallJpeg(c.w, c.h), 514);
    } else {
      std::vector<uint8_t> px(size_t(c.w) * c.h * 3);
      // Each byte equals its index modulo 256, so an expected pixel follows from its position: in
      // the 5 pixel wide image a row takes 15 bytes, pixel (1,0) starts at 3 and (0,2) at 30.
      for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i);
      b.Short(ifd1, 256, {uint64_t(c.w)});
      b.Short(ifd1, 257, {uint64_t(c.h)});
      b.Short(ifd1, 258, {8, 8, 8});
      b.Short(ifd1, 259, {1});
      b.Short(ifd1, 262, {2});
      b.Short(ifd1, 277, {3});
      // All rows form one strip without padding, with its offset in 273 and its byte count in 279.
      b.Blob(ifd1, 273, px, 279);
    }
    const std::vector<uint8_t> block = b.Build({0, ifd1});
    TReadOnlyMemoryStream s(block.data(), int64_t(block.size()));
    std::unique_ptr<TVNBitmap> t = ReadExifThumbnail(s, 0);
    EXPECT_EQ(t != nullptr, c.expected);
    // JPEG is lossy, so exact pixel values are compared for the uncompressed layout only.
    if (t && !c.jpeg) {
      // The file's r, g, b become b, g, r.
      EXPECT_EQ(t->Pixels_vn24RGB(1, 0), CreateRGB(3, 4, 5));
      EXPECT_EQ(t->Pixels_vn24RGB(0, 2), CreateRGB(30, 31, 32));
    }
  }
}

// With a single directory there is no second one to hold the thumbnail, so the reader has to fall
// back to the first.
TEST(Exif, OnlyOneDirectoryServesAsThumbnail) {
  TTiffBuilder b;
  b.Blob(0, 513, SmallJpeg(8, 8), 514);
  const std::vector<uint8_t> block = b.Build();
  TReadOnlyMemoryStream s(block.data(), int64_t(block.size()));
  EXPECT_NE(ReadExifThumbnail(s, 0), nullptr);
}

}  // namespace
}  // namespace varnix::test
