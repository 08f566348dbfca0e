// Content detection on crafted headers: every test of the detection order, its size limits and
// the cases where one format's bytes look like another's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "VNTestUtil.h"
#include "image/VNSettings.h"
#include "io/VNDetect.h"
#include "io/VNFormats.h"
#include "test_detect_util.h"

namespace varnix::test {
namespace {

// Leaves the table, the engines and the settings as the tests found them.
class DetectTest : public ::testing::Test {
 protected:
  // Runs even after a failed ASSERT, so formats registered or engines switched on by one test
  // cannot change what the next one detects.
  void TearDown() override {
    VNInitFileFormats();
    VNSetPDFEngineActive(false);
    VNSetWebPEngineActive(false);
    VNGlobalSettings().SetWICFileTypes("");
  }
};

// Builds a 12-byte header, the tag padded with zeros and the body size at offset 8, followed by
// the body.
Bytes StreamHeader(const char* tag, const Bytes& body) {
  Bytes b = Str(tag);
  b.resize(12, 0);
  Put32(b, 8, uint32_t(body.size()));
  return Cat({b, body});
}

// The same metafile header is written at offset 0, or at 22 behind the placeable header, so both
// cases differ only in what comes first.
Bytes Wmf(bool placeable) {
  Bytes b;
  size_t o = 0;
  if (placeable) {
    Put32(b, 0, 0x9AC6CDD7);
    o = 22;
  }
  Put16(b, o, 1);
  Put16(b, o + 2, 9);
  Put16(b, o + 4, 0x300);
  Put32(b, o + 6, 100);
  Put16(b, o + 16, 0);
  return Pad(b, o + 40);
}

Bytes Emf() {
  Bytes b;
  Put32(b, 0, 1);
  Put32(b, 4, 88);
  Put32(b, 40, 0x464D4520);
  return Pad(b, 100);
}

// The declared size of 100 does not count the first 8 bytes, hence 108 in all. The kind must have
// four characters to fill offsets 8 to 11.
Bytes Riff(const char* kind) {
  Bytes b = Str("RIFF");
  Put32(b, 4, 100);
  Bytes k = Str(kind);
  b.insert(b.end(), k.begin(), k.end());
  return Pad(b, 108);
}

// The size must be at least 4, because the header bytes are written without a check.
Bytes Pcx(uint8_t version, size_t size) {
  Bytes b(size, 0);
  b[0] = 10;
  b[1] = version;
  b[2] = 1;
  b[3] = 8;
  return b;
}

Bytes Tga(uint8_t mapType, uint8_t type, uint8_t depth, uint16_t w, uint16_t h) {
  return MakeTga(mapType, type, depth, w, h);
}

// Spoils one field of one directory entry and leaves the rest valid. Entries are 16 bytes long
// after a 6-byte header, so field 12 of entry 1 is at 34. Field 3 is a single byte; writing it as
// 32 bits would damage its neighbours.
Bytes IconWith(uint16_t type, uint16_t count, size_t entry, size_t field, uint32_t value) {
  Bytes b = MakeIconDir(type, count);
  if (field == 3) b[6 + entry * 16 + 3] = uint8_t(value);
  else Put32(b, 6 + entry * 16 + field, value);
  return b;
}

Bytes Psd(uint16_t version, uint16_t channels, uint16_t depth, uint16_t mode) {
  return MakePsd(version, channels, depth, mode);
}

// The extra tags are appended after the page tags, not merged with them. Padding to 200 bytes
// keeps short directories clear of the size limits tested elsewhere.
Bytes TiffWith(std::vector<TiffTag> extra, bool le = true, uint32_t w = 16, uint32_t h = 16) {
  std::vector<TiffTag> tags = PageTags(w, h);
  tags.insert(tags.end(), extra.begin(), extra.end());
  return Pad(MakeTiff(le, {tags}), 200);
}

Bytes BigTiff(bool validOffsetSize) {
  // Header: "II", 43, offset size 8, 0, first IFD at 16; one directory of two 20-byte entries.
  Bytes b = Str("II");
  Put16(b, 2, 43);
  // Only this field differs between the two variants, so the refusal can come from nothing else.
  Put16(b, 4, validOffsetSize ? 8 : 4);
  Put16(b, 6, 0);
  Put64(b, 8, 16);
  Put64(b, 16, 2);
  const uint16_t tags[2] = {256, 257};
  for (int i = 0; i < 2; ++i) {
    // The entries start at 24 and 44 and end at 64, where the zero offset of the next directory
    // goes.
    size_t e = 24 + size_t(i) * 20;
    Put16(b, e, tags[i]);
    Put16(b, e + 2, 3);
    Put64(b, e + 4, 1);
    Put64(b, e + 12, 32);
  }
  Put64(b, 64, 0);
  return Pad(b, 120);
}

// The filler 0x80 is no digit, space or comment sign, so the 64 bytes after the header cannot
// extend its last number.
Bytes Pxm(const std::string& header) { return Pad(Str(header), header.size() + 64, 0x80); }

// The tag name ends at pos + 4: with 496 spaces it ends at byte 500 and is found, with 497 it is
// one byte too late.
Bytes SvgAt(size_t pos) {
  Bytes b(pos, ' ');
  Bytes t = Str("<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  return Cat({b, t});
}

struct DetectCase {
  const char* Name;
  Bytes Data;
  TIOFileType Expected;
};

// The list feeds three tests: plain detection, detection from a non-zero position, and the cut and
// damaged copies. A case added here is run through all of them.
std::vector<DetectCase> Cases() {
  std::vector<DetectCase> c;
  const Bytes jpeg = MakeJpeg();
  // Stream header blocks and their size limits.
  c.push_back({"JFIF block", StreamHeader("JFIF", Bytes(1, 0)), ioJPEG});
  // With no body the stream ends at the 12-byte header and is refused; the case above has just one
  // byte more.
  c.push_back({"JFIF block of 12 bytes", StreamHeader("JFIF", {}), ioUnknown});
  c.push_back({"JFIF without its zero", Pad(Str("JFIFX"), 40, ' '), ioUnknown});
  c.push_back({"GIF 14 bytes", Pad(Str("GIF89a"), 14), ioGIF});
  c.push_back({"GIF 13 bytes", Pad(Str("GIF89a"), 13), ioUnknown});
  c.push_back({"PCX2 block", StreamHeader("PCX2", Bytes(1, 0)), ioPCX});
  c.push_back({"PCX 4-byte block", Pad(Str("PCX"), 5), ioPCX});
  c.push_back({"PCX 4-byte block, 4 bytes", Pad(Str("PCX"), 4), ioUnknown});
  // One byte beyond the 128-byte header is enough; the same header with exactly 128 bytes is
  // refused below.
  c.push_back({"PCX header", Pcx(5, 129), ioPCX});
  c.push_back({"PCX header version 0", Pcx(0, 129), ioPCX});
  c.push_back({"PCX header of 128 bytes", Pcx(5, 128), ioUnknown});
  c.push_back({"PCX header version 6", Pcx(6, 200), ioUnknown});
  c.push_back({"TIFF block", StreamHeader("TIFF", Bytes(1, 0)), ioTIFF});
  // TIFF and its look-alikes.
  c.push_back({"TIFF little-endian", TiffWith({}), ioTIFF});
  c.push_back({"TIFF big-endian", TiffWith({}, false), ioTIFF});
  c.push_back({"BigTIFF", BigTiff(true), ioTIFF});
  c.push_back({"BigTIFF offset size 4", BigTiff(false), ioUnknown});
  c.push_back({"TIFF without height", Pad(MakeTiff(true, {{{256, 3, 1, 16}, {258, 3, 1, 8}}}), 200), ioUnknown});
  {
    Bytes b = TiffWith({});
    Put32(b, 4, 0);
    c.push_back({"TIFF first offset 0", b, ioUnknown});
    // The padded size is the first offset outside the data, so the directory cannot be there.
    Put32(b, 4, uint32_t(b.size()));
    c.push_back({"TIFF first offset at the end", b, ioUnknown});
  }
  c.push_back({"TIFF of 20 bytes", Head(MakeTiff(true, {PageTags()}), 20), ioUnknown});
  // The tag alone does not decide: with type 1 and count 4 the file is refused as TIFF, while with
  // type 3 and count 2 it stays a TIFF.
  c.push_back({"DNG version tag", TiffWith({{50706, 1, 4, 0x00000401}}), ioUnknown});
  c.push_back({"DNG version with other type", TiffWith({{50706, 3, 2, 0x00010004}}), ioTIFF});
  c.push_back({"CFA photometric", TiffWith({{262, 3, 1, 32803}}), ioUnknown});
  c.push_back({"linear raw photometric", TiffWith({{262, 3, 1, 34892}}), ioUnknown});
  c.push_back({"RGB photometric", TiffWith({{262, 3, 1, 2}}), ioTIFF});
  // Both cases carry the same extra tags and differ only in width, so 160 by 120 must count as a
  // preview and 200 by 120 as a real page.
  c.push_back({"small preview with sub-directories", TiffWith({{330, 4, 1, 8}, {37398, 1, 4, 0}}, true, 160, 120),
               ioUnknown});
  c.push_back({"large page with sub-directories", TiffWith({{330, 4, 1, 8}, {37398, 1, 4, 0}}, true, 200, 120),
               ioTIFF});
  {
    Bytes b = TiffWith({});
    // Replaces the number after the byte order mark and leaves the directory intact, so these two
    // bytes alone turn the result from TIFF to raw.
    b[2] = 'R';
    b[3] = 'O';
    c.push_back({"ORF header", b, ioRAW});
  }
  {
    Bytes b = Pad(MakeTiff(true, {PageTags()}, 0, nullptr, 16), 200);
    // Bytes 8 and 9 follow the 8-byte TIFF header. Without the letters set here this would be an
    // ordinary TIFF.
    b[8] = 'C';
    b[9] = 'R';
    c.push_back({"CR2 header", b, ioRAW});
  }
  {
    Bytes b = TiffWith({});
    b.resize(200);
    // The TIFF header at 0 stays valid, so the mark at 128 has to win over a complete TIFF.
    std::memcpy(b.data() + 128, "DICM", 4);
    c.push_back({"DICOM with a TIFF preamble", b, ioDICOM});
  }
  {
    Bytes b = Pad(MakeTiff(true, {{{48256, 4, 1, 1}, {48257, 4, 1, 1}, {48129, 4, 1, 1}, {48320, 4, 1, 1},
                                   {48321, 4, 1, 1}}}),
                  200);
    // MakeTiff writes the usual TIFF number, so it is overwritten afterwards.
    b[2] = 0xBC;
    b[3] = 0x01;
    c.push_back({"HD Photo", b, ioHDP});
    Bytes m = Pad(MakeTiff(true, {{{48256, 4, 1, 1}, {48257, 4, 1, 1}, {48129, 4, 1, 1}, {48320, 4, 1, 1}}}), 200);
    c.push_back({"HD Photo tags incomplete", m, ioUnknown});
  }
  // The list of step 9, in order.
  c.push_back({"PNG", MakePng(), ioPNG});
  c.push_back({"PNG signature only", Head(MakePng(), 8), ioUnknown});
  c.push_back({"DICOM", MakeDicom(), ioDICOM});
  // The magic occupies bytes 128 to 131, so 131 bytes lose its last letter.
  c.push_back({"DICOM cut in its magic", Head(MakeDicom(), 131), ioUnknown});
  c.push_back({"ICO", MakeIconDir(1, 2), ioICO});
  c.push_back({"CUR", MakeIconDir(2, 1), ioCUR});
  c.push_back({"ICO without images", Pad(MakeIconDir(1, 0), 40), ioUnknown});
  c.push_back({"ICO type 3", MakeIconDir(3, 1), ioUnknown});
  c.push_back({"ICO reserved byte set", IconWith(1, 2, 1, 3, 1), ioUnknown});
  c.push_back({"ICO empty image", IconWith(1, 2, 1, 8, 0), ioUnknown});
  // Entry 1 ends at 38, so data at 22 would overlap the entry itself.
  c.push_back({"ICO data inside the directory", IconWith(1, 2, 1, 12, 6 + 16), ioUnknown});
  // The same offset 22 is accepted for entry 0, which ends there, although the second entry
  // follows: the limit is the end of the entry being checked, not of the whole directory.
  c.push_back({"ICO data right after its entry", IconWith(1, 2, 0, 12, 6 + 16), ioICO});
  // Three entries need 6 + 3 * 16 = 54 bytes, so the cut at 40 falls inside the third.
  c.push_back({"ICO directory cut", Head(MakeIconDir(1, 3), 40), ioUnknown});
  c.push_back({"ICO of 22 bytes", Head(MakeIconDir(1, 1), 22), ioUnknown});
  c.push_back({"TGA true colour", Tga(0, 2, 24, 4, 4), ioTGA});
  c.push_back({"TGA mapped RLE", Tga(1, 9, 8, 4, 4), ioTGA});
  c.push_back({"TGA grey 32", Tga(0, 3, 32, 4, 4), ioTGA});
  c.push_back({"TGA type 4", Tga(0, 4, 24, 4, 4), ioUnknown});
  c.push_back({"TGA depth 15", Tga(0, 2, 15, 4, 4), ioUnknown});
  c.push_back({"TGA map type 2", Tga(2, 2, 24, 4, 4), ioUnknown});
  c.push_back({"TGA width 0", Tga(0, 2, 24, 0, 4), ioUnknown});
  c.push_back({"TGA height 0", Tga(0, 2, 24, 4, 0), ioUnknown});
  c.push_back({"PPM", Pxm("P6\n4 4\n255\n"), ioPXM});
  c.push_back({"PBM ASCII", Str("P1\n3 2\n010101"), ioPXM});
  c.push_back({"PGM with comments", Pxm("P5\n# made by hand\n4\n# between\n4 255\n"), ioPXM});
  c.push_back({"PBM binary without maximum", Pxm("P4 8 1\n"), ioPXM});
  c.push_back({"PXM width 0", Pxm("P6 0 4 255\n"), ioUnknown});
  c.push_back({"PXM without height", Str("P5 4"), ioUnknown});
  c.push_back({"PXM magic P7", Pxm("P7 4 4 255\n"), ioUnknown});
  // Must not be read as P6 with width 32 and height 358: the magic needs a separator after it.
  c.push_back({"PXM magic run into digits", Pxm("P632 358 2\n"), ioUnknown});
  c.push_back({"PXM two bytes", Str("P6"), ioUnknown});
  {
    Bytes b;
    // The false argument stores the number with its high byte first, as JPEG 2000 does.
    Put32(b, 0, 12, false);
    Put32(b, 4, 0x6A502020, false);
    Put32(b, 8, 0x0D0A870A, false);
    c.push_back({"JP2", Pad(b, 40), ioJP2});
    Bytes k;
    Put16(k, 0, 0xFF4F, false);
    Put16(k, 2, 0xFF51, false);
    c.push_back({"J2K", Pad(k, 40), ioJ2K});
  }
  c.push_back({"AVI", Riff("AVI "), ioAVI});
  c.push_back({"DCX", MakeDcx({12, 40}, 80), ioDCX});
  // Offset 80 in an 80-byte file is the first byte outside it; the valid case above points to 40.
  c.push_back({"DCX page past the end", MakeDcx({12, 80}, 80), ioUnknown});
  c.push_back({"DCX without pages", MakeDcx({}, 80), ioDCX});
  c.push_back({"WMF placeable", Wmf(true), ioWMF});
  c.push_back({"WMF plain", Wmf(false), ioWMF});
  c.push_back({"EMF", Emf(), ioEMF});
  c.push_back({"PSD", Psd(1, 3, 8, 3), ioPSD});
  c.push_back({"PSB 32-bit", Psd(2, 4, 32, 4), ioPSD});
  c.push_back({"PSD version 3", Psd(3, 3, 8, 3), ioUnknown});
  c.push_back({"PSD 25 channels", Psd(1, 25, 8, 3), ioUnknown});
  c.push_back({"PSD depth 0", Psd(1, 3, 0, 3), ioUnknown});
  c.push_back({"PSD depth 24", Psd(1, 3, 24, 3), ioUnknown});
  c.push_back({"PSD mode 10", Psd(1, 3, 8, 10), ioUnknown});
  c.push_back({"vector objects without support", Pad(Str("VNV1"), 40), ioUnknown});
  // JPEG start marker within the first 150 bytes, then BMP.
  c.push_back({"JPEG", jpeg, ioJPEG});
  // The marker may start at offsets 0 to 149; one byte later it is no longer found.
  c.push_back({"JPEG after 149 bytes", MakeJpeg(149), ioJPEG});
  c.push_back({"JPEG after 150 bytes", MakeJpeg(150), ioUnknown});
  c.push_back({"BMP", MakeBmp(), ioBMP});
  c.push_back({"BMP of 15 bytes", Pad(Str("BM"), 15), ioBMP});
  c.push_back({"BMP of 14 bytes", Pad(Str("BM"), 14), ioUnknown});
  {
    Bytes b = MakeBmp();
    Bytes j = {0xFF, 0xD8, 0xFF, 0xE0};
    // Offset 54 lies inside the range searched for a JPEG marker, and that search comes before the
    // BMP test, so the valid BMP header loses.
    b.insert(b.begin() + 54, j.begin(), j.end());
    c.push_back({"BMP holding JPEG data", b, ioJPEG});
  }
  {
    // A JPEG marker after a camera-raw signature is the raw file's preview.
    Bytes b = Pad(Str("FUJIFILMCCD-RAW "), 40);
    Bytes j = {0xFF, 0xD8, 0xFF, 0xE0};
    b.insert(b.end(), j.begin(), j.end());
    c.push_back({"camera raw with a JPEG preview", Pad(b, 100), ioUnknown});
  }
  // The last resorts.
  c.push_back({"SVG", Str("<?xml version=\"1.0\"?>\n<svg width=\"4\"/>"), ioSVG});
  c.push_back({"SVG tag ending at byte 500", SvgAt(496), ioSVG});
  c.push_back({"SVG tag past byte 500", SvgAt(497), ioUnknown});
  c.push_back({"PDF without an engine", Pad(Str("%PDF-1.4\n"), 100), ioUnknown});
  c.push_back({"WebP without an engine", Riff("WEBP"), ioUnknown});
  c.push_back({"ZIP", Pad(Str("PK\x03\x04"), 100), ioUnknown});
  c.push_back({"text", Str("just some words in a text file\n"), ioUnknown});
  c.push_back({"empty", {}, ioUnknown});
  c.push_back({"one byte", {0xFF}, ioUnknown});
  return c;
}

TEST_F(DetectTest, CraftedHeaders) {
  for (const DetectCase& c : Cases()) EXPECT_EQ(DetectBytes(c.Data), c.Expected) << c.Name;
}

// Detection looks at the data from the stream's position, puts the position back and reads TIFF
// offsets relative to that start.
TEST_F(DetectTest, StartsAtThePositionAndRestoresIt) {
  // The five leading bytes shift everything by an odd amount, so a reader using offsets from the
  // start of the stream would miss the TIFF directories.
  for (const DetectCase& c : Cases()) {
    TMemoryStream s;
    Bytes lead = Str("\x01\x02\x03\x04\x05");
    s.WriteBuffer(lead.data(), int64_t(lead.size()));
    if (!c.Data.empty()) s.WriteBuffer(c.Data.data(), int64_t(c.Data.size()));
    s.SetPosition(int64_t(lead.size()));
    EXPECT_EQ(VNDetectStreamType(s), c.Expected) << c.Name;
    EXPECT_EQ(s.Position(), int64_t(lead.size())) << c.Name;
  }
}

// Every prefix of every crafted header, and copies with bytes changed at random, go through
// detection without a fault (the sanitizer build checks the reads) and leave the position alone.
TEST_F(DetectTest, CutAndDamagedHeaders) {
  uint32_t seed = 12345;
  // A fixed seed makes the damage the same on every run. The unsigned arithmetic wraps at 32 bits
  // by definition.
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (const DetectCase& c : Cases()) {
    // Starts with the empty prefix and includes the whole data when it is no longer than 300
    // bytes. The cap limits the number of runs for longer cases.
    for (size_t n = 0; n <= std::min<size_t>(c.Data.size(), 300); ++n) {
      Bytes cut = Head(c.Data, n);
      TReadOnlyMemoryStream s(cut.data(), int64_t(cut.size()));
      VNDetectStreamType(s);
      EXPECT_EQ(s.Position(), 0) << c.Name << " cut at " << n;
    }
    // Empty data is left out because the position below is taken modulo the size.
    for (int k = 0; k < 40 && !c.Data.empty(); ++k) {
      Bytes bad = c.Data;
      // The value is drawn before the position, as the right side of an assignment is evaluated
      // first. It uses bits 8 to 15, since the lowest bits of such a generator repeat quickly.
      for (int j = 0; j < 3; ++j) bad[next() % bad.size()] = uint8_t(next() >> 8);
      TReadOnlyMemoryStream s(bad.data(), int64_t(bad.size()));
      VNDetectStreamType(s);
      EXPECT_EQ(s.Position(), 0) << c.Name;
    }
  }
}

TEST_F(DetectTest, EnginesTurnOnTheirTests) {
  VNSetPDFEngineActive(true);
  VNSetWebPEngineActive(true);
  EXPECT_EQ(DetectBytes(Pad(Str("%PDF-1.7\n"), 100)), ioPDF);
  // A single space before the mark is enough for refusal: it must be at the very start.
  EXPECT_EQ(DetectBytes(Pad(Str(" %PDF-1.7\n"), 100)), ioUnknown);
  EXPECT_EQ(DetectBytes(Riff("WEBP")), ioWEBP);
  // AVI comes before WebP and needs no engine.
  EXPECT_EQ(DetectBytes(Riff("AVI ")), ioAVI);
}

// A stream that fails after a number of bytes, as a damaged medium would.
class FailingStream : public TStream {
 public:
  FailingStream(Bytes data, int64_t failAfter) : fData(std::move(data)), fFailAfter(failAfter) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    // Throws as soon as a request would cross the limit, even if the data is shorter, and does not
    // move. From position 3 with limit 8, five bytes can be read but a request for six fails.
    if (fPos + Count > fFailAfter) throw EReadError("device error");
    // The inner difference is negative after a seek past the end; the max turns that into a read
    // of zero bytes.
    int64_t n = std::max<int64_t>(0, std::min<int64_t>(Count, int64_t(fData.size()) - fPos));
    std::memcpy(Buffer, fData.data() + fPos, size_t(n));
    fPos += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  // Seeking never fails here, so the position can still be restored after a read error. It is held
  // at 0 below but may go past the end.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? fPos : int64_t(fData.size());
    fPos = std::max<int64_t>(0, base + Offset);
    return fPos;
  }

 private:
  Bytes fData;
  int64_t fFailAfter;
  int64_t fPos = 0;
};

TEST_F(DetectTest, ReadErrorsGiveUnknown) {
  // The limits are absolute positions. Starting at 3, limits 0 and 1 make the first read fail,
  // while 20 leaves 17 bytes readable.
  for (int64_t failAfter : {0, 1, 8, 20, 60}) {
    FailingStream s(TiffWith({}), failAfter);
    s.SetPosition(3);
    EXPECT_EQ(VNDetectStreamType(s), ioUnknown) << failAfter;
    EXPECT_EQ(s.Position(), 3) << failAfter;
  }
}

// Try functions of formats added at run time: asked after the built-in tests, in table order,
// with the stream at the start of the data and their own id.
int64_t gTryPosition = -1;
// Kept outside the test because TryFoo is passed as a plain function and has no other way to
// report what it was given.
TIOFileType gTryFormat = ioUnknown;
bool TryFoo(TStream& s, TIOFileType t) {
  gTryPosition = s.Position();
  gTryFormat = t;
  // Zeroed so that a short read compares known bytes rather than indeterminate ones.
  uint8_t b[4] = {};
  s.Read(b, 4);  // moves the position: detection must put it back
  return std::memcmp(b, "FOO!", 4) == 0;
}
// Accepts everything, so whatever reaches it is claimed. That makes the order of the table visible
// in the test.
bool TryAnything(TStream&, TIOFileType) { return true; }

TEST_F(DetectTest, RegisteredTryFunctions) {
  VNAddFileFormat(std::make_unique<TVNFileFormatInfo>(8300, "Foo", "FOO", nullptr, nullptr, TryFoo, nullptr));
  VNAddFileFormat(std::make_unique<TVNFileFormatInfo>(8301, "Any", "ANY", nullptr, nullptr, TryAnything, nullptr));
  TMemoryStream s;
  // Two leading bytes put the data at position 2, so the recorded position differs from a stream
  // simply rewound to 0.
  Bytes data = Cat({Str("ab"), Pad(Str("FOO!"), 40)});
  s.WriteBuffer(data.data(), int64_t(data.size()));
  s.SetPosition(2);
  EXPECT_EQ(VNDetectStreamType(s), 8300);
  EXPECT_EQ(gTryPosition, 2);
  EXPECT_EQ(gTryFormat, 8300);
  EXPECT_EQ(s.Position(), 2);
  // The first matching entry wins, and built-in formats come first.
  EXPECT_EQ(DetectBytes(Pad(Str("BAR!"), 40)), 8301);
  EXPECT_EQ(DetectBytes(MakePng()), ioPNG);
}

// ---- files ----

class DetectFileTest : public DetectTest {
 protected:
  // The name may include a folder, which must already exist. Files with the same name are replaced
  // within a test.
  std::string Make(const std::string& name, const Bytes& data) {
    std::string path = dir.file(name);
    WriteFile(path, data);
    return path;
  }
  TempDir dir;
};

TEST_F(DetectFileTest, Policies) {
  struct Case {
    const char* Name;
    Bytes Data;
    // Expected results for policies 0, 1 and 2. Policy 1 also needs the extension to agree, and
    // policy 2 falls back on it when the content says nothing: PNG data named .jpg gives PNG,
    // unknown, PNG. Icons and cursors are close enough that policy 1 follows the extension, and
    // plain TIFF data named .nef is raw under all three.
    TIOFileType P0, P1, P2;
  };
  const Bytes text = Str("not a picture at all, only words\n");
  const Bytes dng = TiffWith({{50706, 1, 4, 0x00000401}});
  const Case cases[] = {
      {"png-as.jpg", MakePng(), ioPNG, ioUnknown, ioPNG},
      {"png.png", MakePng(), ioPNG, ioPNG, ioPNG},
      {"icon.cur", MakeIconDir(1, 1), ioICO, ioCUR, ioICO},
      {"cursor.ico", MakeIconDir(2, 1), ioCUR, ioICO, ioCUR},
      {"icon.jpg", MakeIconDir(1, 1), ioICO, ioUnknown, ioICO},
      {"photo.dng", dng, ioUnknown, ioUnknown, ioRAW},
      {"photo.nef", TiffWith({}), ioRAW, ioRAW, ioRAW},
      {"photo.tif", TiffWith({}), ioTIFF, ioTIFF, ioTIFF},
      {"words.jpg", text, ioUnknown, ioUnknown, ioJPEG},
      {"words.txt", text, ioUnknown, ioUnknown, ioUnknown},
      {"png.xyz", MakePng(), ioPNG, ioUnknown, ioPNG},
      {"png-without-extension", MakePng(), ioPNG, ioUnknown, ioPNG},
      {"clip.avi", Riff("AVI "), ioAVI, ioAVI, ioAVI},
      {"CLIP.AVI", Riff("AVI "), ioAVI, ioAVI, ioAVI},
      {"clip.mov", Riff("AVI "), ioAVI, ioUnknown, ioAVI},
      {"empty.png", {}, ioUnknown, ioUnknown, ioPNG},
  };
  for (const Case& c : cases) {
    const std::string path = Make(c.Name, c.Data);
    EXPECT_EQ(VNDetectFileType(path, 0), c.P0) << c.Name;
    EXPECT_EQ(VNDetectFileType(path, 1), c.P1) << c.Name;
    EXPECT_EQ(VNDetectFileType(path, 2), c.P2) << c.Name;
  }
}

TEST_F(DetectFileTest, PluginExtensionWinsOverContent) {
  // The format has no try function, so only its extension can select it. The lower-case name also
  // shows that letter case does not matter.
  VNAddFileFormat(std::make_unique<TVNFileFormatInfo>(8300, "Foo", "FOO", nullptr, nullptr, nullptr, nullptr));
  const std::string path = Make("picture.foo", MakePng());
  for (int policy : {0, 1, 2}) EXPECT_EQ(VNDetectFileType(path, policy), 8300) << policy;
}

TEST_F(DetectFileTest, NamesThatAreNotReadableFiles) {
  for (int policy : {0, 1, 2}) {
    EXPECT_EQ(VNDetectFileType("", policy), ioUnknown);
    EXPECT_EQ(VNDetectFileType(dir.file("missing.jpg"), policy), ioUnknown);
    // Runs once per policy; when the folder already exists the call returns false without raising
    // an error.
    std::filesystem::create_directory(dir.file("folder.jpg"));
    EXPECT_EQ(VNDetectFileType(dir.file("folder.jpg"), policy), ioUnknown);
  }
  // A FIFO is never opened (that would block); only its extension can speak for it.
  const std::string fifo = dir.file("pipe.jpg");
  // ASSERT ends the test here if the pipe cannot be made, as the checks after it would then look
  // at a missing file.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(VNDetectFileType(fifo, 0), ioUnknown);
  EXPECT_EQ(VNDetectFileType(fifo, 1), ioUnknown);
  EXPECT_EQ(VNDetectFileType(fifo, 2), ioJPEG);
}

TEST_F(DetectFileTest, FileNamesWithDotsInFolders) {
  // The only dot is in the folder name, so the extension must be taken from the last part of the
  // path. The content is JPEG, so policy 2 still finds it without an extension.
  std::filesystem::create_directory(dir.file("set.png"));
  const std::string path = Make("set.png/plain", MakeJpeg());
  EXPECT_EQ(VNDetectFileType(path, 1), ioUnknown);  // no extension: nothing to agree with
  EXPECT_EQ(VNDetectFileType(path, 2), ioJPEG);
}

}  // namespace
}  // namespace varnix::test
