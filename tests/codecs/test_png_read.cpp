// PNG reader: pixel formats per colour type and mode, native gray and palette, interlacing,
// transparency, metadata (texts, XMP, ICC, EXIF), background, resolution, damage and abort.
#include <gtest/gtest.h>

#include <map>

#include "VNPixelHash.h"
#include "image/VNSettings.h"
#include "test_png_support.h"

namespace varnix::test {
namespace {

// For tests that need a corpus file; they call VARNIX_REQUIRE_CORPUS first.
std::string CorpusPng(const std::string& Name) { return (CorpusDir() / "png" / Name).string(); }

std::vector<uint8_t> ReadFileBytes(const std::string& Name) {
  TMemoryStream m;
  m.LoadFromFile(Name);
  return m.Data();
}

// A small RGB picture encoded by the writer; the base for files with added chunks.
std::vector<uint8_t> BasePng(int W = 5, int H = 4) {
  // The default size keeps the colours within a byte: red reaches 40 * 4 = 160 and green 50 * 3 =
  // 150. From a width of 8 on, red would wrap (40 * 7 = 280 becomes 24).
  TVNBitmap bmp(W, H, vn24RGB);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) bmp.SetPixels_vn24RGB(x, y, CreateRGB(uint8_t(40 * x), uint8_t(50 * y), 200));
  TIOParams params;
  return SavePng(bmp, params);
}

// One load of a corpus file and what it must produce; a file may appear twice, once for each mode.
struct FormatCase {
  const char* File;
  // Passed to SetNativePixelFormat. It is a request only: basn0g04 asks for it and still becomes
  // vn24RGB.
  bool Native;
  TVNPixelFormat Format;
  // Whether the bitmap must come with a separate alpha channel, be it from alpha samples in the
  // file or from its tRNS chunk.
  bool Alpha;
  // What the params report about the file, not the bitmap. Palette files give 8 bits and 1 sample
  // even when their indexes are narrower (basn3p01), and tRNS does not count as a sample, so
  // tbrn2c08 stays at 3.
  int Bits, Samples;
};

TEST(PngRead, ColourTypesMapOntoPixelFormats) {
  VARNIX_REQUIRE_CORPUS();
  const FormatCase cases[] = {
      {"basn0g01.png", false, vn1g, false, 1, 1},    {"basn0g02.png", false, vn24RGB, false, 2, 1},
      {"basn0g08.png", false, vn24RGB, false, 8, 1}, {"basn0g08.png", true, vn8g, false, 8, 1},
      {"basn0g16.png", false, vn24RGB, false, 16, 1}, {"basn0g16.png", true, vn16g, false, 16, 1},
      {"basn0g04.png", true, vn24RGB, false, 4, 1},  // native mode needs depth 8 or 16
      {"basn2c16.png", true, vn24RGB, false, 16, 3},  // and gray or palette
      {"basn3p01.png", false, vn24RGB, false, 8, 1}, {"basn3p04.png", false, vn24RGB, false, 8, 1},
      {"basn3p08.png", false, vn24RGB, false, 8, 1}, {"basn3p08.png", true, vn8p, false, 8, 1},
      {"tbbn3p08.png", false, vn24RGB, true, 8, 1},  {"tbbn3p08.png", true, vn8p, true, 8, 1},
      {"basn4a08.png", false, vn24RGB, true, 8, 2},  {"basn4a16.png", false, vn24RGB, true, 16, 2},
      {"basn6a08.png", false, vn24RGB, true, 8, 4},  {"basn6a16.png", false, vn24RGB, true, 16, 4},
      {"tbrn2c08.png", false, vn24RGB, true, 8, 3},  {"basn0g01.png", true, vn1g, false, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.File) + (c.Native ? " native" : ""));
    TVNBitmap bmp;
    TIOParams params;
    params.SetNativePixelFormat(c.Native);
    ASSERT_TRUE(LoadPngFile(CorpusPng(c.File), bmp, params));
    EXPECT_EQ(bmp.PixelFormat(), c.Format);
    // Has to stop the test on a mismatch, because the next line dereferences the channel.
    ASSERT_EQ(bmp.AlphaChannelOpt() != nullptr, c.Alpha);
    if (c.Alpha) EXPECT_FALSE(bmp.AlphaChannelOpt()->Full());
    EXPECT_EQ(params.BitsPerSample(), c.Bits);
    EXPECT_EQ(params.SamplesPerPixel(), c.Samples);
    EXPECT_EQ(params.ImageCount(), 1);
    EXPECT_EQ(params.OriginalWidth(), 32);
    // The colour map must be reported in plain mode too, where the pixels have already been turned
    // into RGB. The "3p" in the name picks out the palette files.
    EXPECT_EQ(params.ColorMapCount() > 0, std::string(c.File).find("3p") != std::string::npos);
  }
}

// Undoes the PNG row filters of non-interlaced data with Bpp bytes per pixel.
std::vector<uint8_t> Unfilter(const std::vector<uint8_t>& Data, int64_t RowBytes, int Height, int Bpp) {
  // Data must hold Height * (RowBytes + 1) bytes; the function does not check it.
  std::vector<uint8_t> out(size_t(RowBytes * Height));
  // Starts as zeros because the PNG rules treat the row above the first one as all zero.
  std::vector<uint8_t> prev(size_t(RowBytes), 0);
  for (int y = 0; y < Height; ++y) {
    // Each row is stored behind one filter byte, so row y starts at y * (RowBytes + 1): with
    // 64-byte rows, row 2 starts at 130.
    const uint8_t f = Data[size_t(y * (RowBytes + 1))];
    const uint8_t* s = &Data[size_t(y * (RowBytes + 1) + 1)];
    uint8_t* d = &out[size_t(y * RowBytes)];
    for (int64_t i = 0; i < RowBytes; ++i) {
      // a is the byte one pixel to the left, b the one above, c the one above a; left of the row
      // they count as 0. a comes from the output, so the bytes must be restored from left to
      // right.
      const int a = i >= Bpp ? d[i - Bpp] : 0, b = prev[size_t(i)], c = i >= Bpp ? prev[size_t(i - Bpp)] : 0;
      int v = s[i];
      if (f == 1) v += a;
      else if (f == 2) v += b;
      else if (f == 3) v += (a + b) / 2;
      else if (f == 4) {
        // Filter 4 (Paeth) takes the neighbour closest to a + b - c. With a = 10, b = 20, c = 10
        // the estimate is 20, the distances are 10, 0 and 10, and b wins. On a tie the order a, b,
        // c decides and must stay as it is.
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        v += (pa <= pb && pa <= pc) ? a : pb <= pc ? b : c;
      }
      // The sum counts modulo 256, so the cast is part of the filter: 250 + 10 gives 4.
      d[i] = uint8_t(v);
    }
    // The next row is predicted from the restored bytes, not from the filtered ones, so the copy
    // comes after the whole row is done.
    std::copy(d, d + RowBytes, prev.begin());
  }
  return out;
}

TEST(PngRead, NativeSixteenBitGrayKeepsExactSamplesAndPlainModeTheHighBytes) {
  VARNIX_REQUIRE_CORPUS();
  const auto file = ReadFileBytes(CorpusPng("basn0g16.png"));
  // The expected samples are worked out here without the reader under test. A row is 32 pixels of
  // 2 bytes, hence 64 and a filter distance of 2; the file must not be interlaced.
  const auto samples = Unfilter(InflatedIDAT(file), 64, 32, 2);  // big-endian 16-bit samples

  TVNBitmap native, plain;
  TIOParams p1, p2;
  p1.SetNativePixelFormat(true);
  ASSERT_TRUE(LoadPngBytes(file, native, p1));
  ASSERT_TRUE(LoadPngBytes(file, plain, p2));
  ASSERT_EQ(native.PixelFormat(), vn16g);
  int distinctLow = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      // The high byte comes first in PNG: 0x12 followed by 0x34 is 0x1234. Native mode must return
      // that value, plain mode 0x12 in all three channels.
      const uint16_t v = uint16_t(samples[size_t(y * 64 + 2 * x)] << 8 | samples[size_t(y * 64 + 2 * x + 1)]);
      ASSERT_EQ(native.Pixels_vn16g(x, y), v) << x << "," << y;
      ASSERT_EQ(plain.Pixels_vn24RGB(x, y), CreateRGB(uint8_t(v >> 8), uint8_t(v >> 8), uint8_t(v >> 8)));
      distinctLow += (v & 0xFF) != 0;
    }
  EXPECT_GT(distinctLow, 0);  // the file does use the low bytes
}

TEST(PngRead, NativePaletteTakesItsAlphaFromTRNS) {
  VARNIX_REQUIRE_CORPUS();
  // tbbn3p08 makes index 0 transparent; a spliced tRNS of two entries covers indexes 0 and 1.
  const auto file = ReadFileBytes(CorpusPng("tbbn3p08.png"));
  std::vector<uint8_t> twoEntries;
  {
    // Rebuilds the file as its 8 signature bytes plus every chunk in the old order. All chunks
    // pass through MakeChunk because a new tRNS payload also needs a new length and checksum.
    auto chunks = Chunks(file);
    twoEntries.assign(file.begin(), file.begin() + 8);
    for (const auto& c : chunks) {
      auto bytes = MakeChunk(c.Type, c.Type == "tRNS" ? std::vector<uint8_t>{10, 20} : c.Data);
      twoEntries.insert(twoEntries.end(), bytes.begin(), bytes.end());
    }
  }
  // The cast gives both list elements the same pointer type; &twoEntries alone is a pointer to
  // non-const, and the mixed list would not compile.
  for (const std::vector<uint8_t>* data : {&file, static_cast<const std::vector<uint8_t>*>(&twoEntries)}) {
    // Copied by value, because the chunk list it is taken from is a temporary that is gone after
    // this statement.
    const std::vector<uint8_t> trns = FindChunk(Chunks(*data), "tRNS")->Data;
    TVNBitmap bmp;
    TIOParams params;
    params.SetNativePixelFormat(true);
    ASSERT_TRUE(LoadPngBytes(*data, bmp, params));
    ASSERT_EQ(bmp.PixelFormat(), vn8p);
    ASSERT_NE(bmp.AlphaChannelOpt(), nullptr);
    EXPECT_FALSE(bmp.AlphaChannelOpt()->Full());
    int opaque = 0;
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        const uint8_t index = bmp.Pixels_vn8(x, y);
        // Indexes past the end of tRNS are opaque. With the spliced entries {10, 20}, index 0
        // gives 10, index 1 gives 20 and index 2 gives 255.
        const uint8_t expected = index < trns.size() ? trns[index] : 255;
        ASSERT_EQ(bmp.Alpha(x, y), expected);
        opaque += expected == 255;
      }
    // Makes sure the picture really has pixels that use the opaque default, in both rounds.
    EXPECT_GT(opaque, 0);
  }
}

TEST(PngRead, InterlacedFilesMatchTheirTwins) {
  VARNIX_REQUIRE_CORPUS();
  // The first file of each pair is the interlaced one.
  const char* pairs[][2] = {{"basi0g01.png", "basn0g01.png"}, {"basi0g02.png", "basn0g02.png"},
                            {"basi0g16.png", "basn0g16.png"}, {"basi2c08.png", "basn2c08.png"},
                            {"basi3p01.png", "basn3p01.png"}, {"basi3p08.png", "basn3p08.png"},
                            {"basi4a08.png", "basn4a08.png"}, {"basi6a16.png", "basn6a16.png"}};
  for (bool native : {false, true})
    for (const auto& p : pairs) {
      SCOPED_TRACE(std::string(p[0]) + (native ? " native" : ""));
      TVNBitmap a, b;
      TIOParams pa, pb;
      pa.SetNativePixelFormat(native);
      pb.SetNativePixelFormat(native);
      ASSERT_TRUE(LoadPngFile(CorpusPng(p[0]), a, pa));
      ASSERT_TRUE(LoadPngFile(CorpusPng(p[1]), b, pb));
      EXPECT_TRUE(pa.PNG_Interlaced());
      EXPECT_FALSE(pb.PNG_Interlaced());
      // Checked apart from the hash, since the hash compares RGBA values and could agree for two
      // different pixel formats.
      EXPECT_EQ(a.PixelFormat(), b.PixelFormat());
      EXPECT_EQ(RGBAHash(a), RGBAHash(b));
    }
}

TEST(PngRead, InterlacedProgressRunsToOneHundredOverSevenPasses) {
  VARNIX_REQUIRE_CORPUS();
  TFileStream f(CorpusPng("basi2c08.png"), fmOpenRead);
  TVNBitmap bmp;
  TIOParams params;
  // Shared between the caller and the progress record: a handler can set it to stop the reader,
  // and the test reads it afterwards.
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting);
  std::vector<int> seen;
  progress.OnProgress = [&](TObject*, int per) { seen.push_back(per); };
  LoadPngImage(f, bmp, params, progress, false);
  ASSERT_FALSE(aborting.load());
  // A step is one row of one pass, and every pass counts all 32 rows: 7 * 32 = 224 steps of about
  // 0.446 percent.
  EXPECT_DOUBLE_EQ(progress.per1, 100.0 / (7 * 32));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  // Repeated values are fine, as several steps fall on the same whole percent; only going
  // backwards fails.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_LT(seen.front(), 2);  // one row of seven passes
}

TEST(PngRead, TextsGoToTheKeyValueListsAndToTheChunkLines) {
  auto png = BasePng();
  // A tEXt payload is the keyword, a zero byte and the text. The zero is added as a char because a
  // literal with a zero inside would end there when turned into a string.
  std::vector<uint8_t> text = Bytes(std::string("Title") + '\0' + "Sunset");
  png = InsertChunk(png, "IDAT", MakeChunk("tEXt", text));
  TVNBitmap bmp;
  TIOParams params;
  // An entry left from an earlier use of the record; the load has to clear the list, not append to
  // it.
  params.PNG_TextKeys().push_back("stale");
  ASSERT_TRUE(LoadPngBytes(png, bmp, params));
  EXPECT_EQ(params.PNG_TextKeys(), TVNStringList{"Title"});
  EXPECT_EQ(params.PNG_TextValues(), TVNStringList{"Sunset"});
  EXPECT_EQ(params.PNG_Chunks(), TVNStringList{"Title=Sunset"});

  // The pair is written back.
  const auto saved = Chunks(SavePng(bmp, params));
  // Points into the saved list, which is why that list has a name and outlives the checks.
  const PngChunk* c = FindChunk(saved, "tEXt");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Data, text);
}

TEST(PngRead, MetadataScanCoversEveryTextKindAndChunksAfterTheImage) {
  auto png = BasePng();
  // The literal is split so that the "e" is not read as a further digit of the hex escape.
  const std::string latin1 = "Gr\xFC\xDF" "e";  // Latin-1 bytes
  png = InsertChunk(png, "IDAT", MakeChunk("tEXt", Bytes(std::string("Author") + '\0' + latin1)));
  // In zTXt the second zero is the compression method; the deflated text follows it directly.
  std::vector<uint8_t> ztxt = Bytes(std::string("Comment") + '\0' + '\0');
  const auto z = Deflate("deflated words");
  ztxt.insert(ztxt.end(), z.begin(), z.end());
  png = InsertChunk(png, "IEND", MakeChunk("zTXt", ztxt));  // after the image data
  // After the keyword come the compression flag and method (both 0), the language "ja" and an
  // empty translated keyword, each of the last two closed by a zero, then the plain UTF-8 text.
  std::vector<uint8_t> itxt = Bytes(std::string("Place") + '\0' + '\0' + '\0' + "ja" + '\0' + '\0' + "\xE6\x9D\xB1\xE4\xBA\xAC");
  png = InsertChunk(png, "IDAT", MakeChunk("iTXt", itxt));
  // The same layout with the flag set to 1 and both the language and the translated keyword empty,
  // so only the text behind them is compressed.
  std::vector<uint8_t> itxtz = Bytes(std::string("Note") + '\0' + '\x01' + '\0' + '\0' + '\0');
  const auto z2 = Deflate("packed \xC3\xA9t\xC3\xA9");
  itxtz.insert(itxtz.end(), z2.begin(), z2.end());
  png = InsertChunk(png, "IDAT", MakeChunk("iTXt", itxtz));

  TVNBitmap bmp;
  TIOParams params;
  ASSERT_TRUE(LoadPngBytes(png, bmp, params));
  // The order is that of the file, not of the insertions: "Comment" was added second but sits
  // behind the image data and comes last. The Latin-1 bytes FC and DF must arrive as the UTF-8
  // pairs C3 BC and C3 9F.
  EXPECT_EQ(params.PNG_Chunks(), (TVNStringList{"Author=Gr\xC3\xBC\xC3\x9F" "e", "Place=\xE6\x9D\xB1\xE4\xBA\xAC",
                                                "Note=packed \xC3\xA9t\xC3\xA9", "Comment=deflated words"}));
  // The library reports only the texts in front of the image data.
  EXPECT_EQ(params.PNG_TextKeys(), (TVNStringList{"Author", "Place", "Note"}));
  EXPECT_EQ(params.PNG_TextValues()[0], "Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(params.PNG_TextValues()[1], "\xE6\x9D\xB1\xE4\xBA\xAC");
}

// Writes the text form of a raw profile: a newline, the name, the decimal byte count, then the
// bytes as hex digits.
std::string HexProfile(const std::string& Name, const std::string& Bytes) {
  static const char* hex = "0123456789abcdef";
  // The count is in bytes, not digits: the 33 bytes of ExifBlock give "33" and 66 digits.
  std::string s = "\n" + Name + "\n" + std::to_string(Bytes.size()) + "\n";
  for (size_t i = 0; i < Bytes.size(); ++i) {
    // The cast matters where char is signed; without it a byte from 0x80 up would shift as a
    // negative number and index in front of the table.
    s += hex[uint8_t(Bytes[i]) >> 4];
    s += hex[uint8_t(Bytes[i]) & 15];
    // Breaks after 36 bytes, which is 72 digits. The EXIF block with its 6-byte prefix has 39
    // bytes and so covers a profile that runs over two lines.
    if (i % 36 == 35) s += '\n';
  }
  return s + "\n";
}

// A little-endian TIFF structure with one tag, Make = "Varnix".
std::string ExifBlock() {
  // The lengths are given explicitly throughout because the literals contain zero bytes and would
  // otherwise end at the first one.
  std::string b("II*\0\x08\0\0\0", 8);
  b += std::string("\x01\0", 2);                        // one entry
  b += std::string("\x0F\x01\x02\0\x07\0\0\0\x1A\0\0\0", 12);  // Make, ASCII, 7 bytes at 26
  b += std::string("\0\0\0\0", 4);                      // no next directory
  // Has to start at offset 26, the value stored in the entry: 8 bytes of header, 2 of count, 12 of
  // entry and 4 of next offset. Adding an entry moves it by 12.
  b += std::string("Varnix\0", 7);
  return b;
}

TEST(PngRead, ExifComesFromEXIfChunksAndRawProfiles) {
  const std::string exif = ExifBlock();
  struct Case {
    const char* Name;
    std::vector<uint8_t> Chunk;
  } cases[] = {
      {"eXIf", MakeChunk("eXIf", Bytes(exif))},
      {"eXIf with Exif prefix", MakeChunk("eXIf", Bytes(std::string("Exif\0\0", 6) + exif))},
      {"raw profile", MakeChunk("tEXt", Bytes(std::string("Raw profile type exif") + '\0' + HexProfile("exif", exif)))},
      {"raw profile with Exif prefix",
       MakeChunk("zTXt", [&] {
         // Keyword, closing zero and compression method 0, followed by the deflated profile text.
         auto d = Bytes(std::string("Raw profile type exif") + '\0' + '\0');
         const auto z = Deflate(HexProfile("exif", std::string("Exif\0\0", 6) + exif));
         d.insert(d.end(), z.begin(), z.end());
         return d;
       }())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TVNBitmap bmp;
    TIOParams params;
    ASSERT_TRUE(LoadPngBytes(InsertChunk(BasePng(), "IDAT", c.Chunk), bmp, params));
    EXPECT_TRUE(params.EXIF_HasEXIFData());
    EXPECT_EQ(params.EXIF_Make(), "Varnix");
    // A raw profile travels in a text chunk but is metadata, so it must not show up among the
    // texts as well.
    EXPECT_TRUE(params.PNG_Chunks().empty());
  }
}

TEST(PngRead, XmpAndIccProfileAreTakenFromTheirChunks) {
  const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
  std::string icc(200, '\0');
  // A pattern that wraps at 256 and begins with a zero byte, so a copy that stops at zero is
  // noticed. It is not a valid profile, which means the reader has to hand the bytes over
  // unparsed.
  for (size_t i = 0; i < icc.size(); ++i) icc[i] = char(i * 7);
  struct Case {
    const char* Name;
    std::vector<uint8_t> Chunk;
  } cases[] = {
      {"iTXt XMP", MakeChunk("iTXt", Bytes(std::string("XML:com.adobe.xmp") + '\0' + '\0' + '\0' + '\0' + '\0' + xmp))},
      {"raw profile XMP", MakeChunk("tEXt", Bytes(std::string("Raw profile type xmp") + '\0' + HexProfile("xmp", xmp)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TVNBitmap bmp;
    TIOParams params;
    ASSERT_TRUE(LoadPngBytes(InsertChunk(BasePng(), "IDAT", c.Chunk), bmp, params));
    EXPECT_EQ(params.XMP_Info(), xmp);
  }
  // Profile name, closing zero, compression method 0, then the deflated profile.
  std::vector<uint8_t> iccp = Bytes(std::string("my profile") + '\0' + '\0');
  const auto z = Deflate(icc);
  iccp.insert(iccp.end(), z.begin(), z.end());
  TVNBitmap bmp;
  TIOParams params;
  ASSERT_TRUE(LoadPngBytes(InsertChunk(BasePng(), "IDAT", MakeChunk("iCCP", iccp)), bmp, params));
  EXPECT_EQ(params.InputICCProfile().Raw(), Bytes(icc));
}

TEST(PngRead, DamagedMetadataIsIgnored) {
  // A zTXt whose stream is cut, an iCCP with another compression method, a raw profile shorter
  // than it claims: the image loads, none of them leaves anything behind.
  std::vector<uint8_t> cut = Bytes(std::string("Comment") + '\0' + '\0');
  const auto z = Deflate("some words that are long enough");
  // Keeps the first half of the stream, so inflating starts normally and then runs out of input.
  cut.insert(cut.end(), z.begin(), z.begin() + long(z.size() / 2));
  // The stream behind it is intact; only the method byte, 5 instead of 0, gives a reason to drop
  // the profile.
  std::vector<uint8_t> iccp = Bytes(std::string("p") + '\0' + '\x05');
  iccp.insert(iccp.end(), z.begin(), z.end());
  auto png = InsertChunk(BasePng(), "IDAT", MakeChunk("zTXt", cut));
  png = InsertChunk(png, "IDAT", MakeChunk("iCCP", iccp));
  // Claims 400 bytes but carries four hex digits, which are 2 bytes.
  png = InsertChunk(png, "IDAT", MakeChunk("tEXt", Bytes(std::string("Raw profile type exif") + '\0' + "\nexif\n 400\n4949")));
  TVNBitmap bmp;
  TIOParams params;
  ASSERT_TRUE(LoadPngBytes(png, bmp, params));
  EXPECT_TRUE(params.PNG_Chunks().empty());
  EXPECT_TRUE(params.InputICCProfile().Empty());
  EXPECT_FALSE(params.EXIF_HasEXIFData());
  EXPECT_EQ(bmp.Width(), 5);
}

TEST(PngRead, BackgroundChunkBecomesAnEightBitColour) {
  VARNIX_REQUIRE_CORPUS();
  const std::pair<const char*, TRGB> cases[] = {
      {"bgbn4a08.png", CreateRGB(0, 0, 0)},        {"bggn4a16.png", CreateRGB(0xAB, 0xAB, 0xAB)},
      {"bgwn6a08.png", CreateRGB(255, 255, 255)},  {"bgyn6a16.png", CreateRGB(255, 255, 0)},
      {"tbbn3p08.png", TRGB{}},  // palette entry 0xF5, filled in below
  };
  for (const auto& [file, expected] : cases) {
    SCOPED_TRACE(file);
    TVNBitmap bmp;
    TIOParams params;
    // Set to a colour that no case expects, so a reader that ignores the chunk fails, even in the
    // black case.
    params.SetPNG_Background(CreateRGB(1, 2, 3));
    ASSERT_TRUE(LoadPngFile(CorpusPng(file), bmp, params));
    TRGB want = expected;
    // The expected colour is known only after loading, because the palette comes from the file
    // itself.
    if (std::string(file) == "tbbn3p08.png") want = params.ColorMap()[0xF5];
    EXPECT_EQ(params.PNG_Background(), want);
  }
  // Without bKGD the colour stays as it was.
  TVNBitmap bmp;
  TIOParams params;
  params.SetPNG_Background(CreateRGB(1, 2, 3));
  ASSERT_TRUE(LoadPngFile(CorpusPng("basn2c08.png"), bmp, params));
  EXPECT_EQ(params.PNG_Background(), CreateRGB(1, 2, 3));
}

TEST(PngRead, ResolutionComesFromPixelsPerMetre) {
  // pHYs holds two big-endian 32-bit densities and a unit byte, where 1 means per metre and 0
  // means that only the ratio is known.
  auto withPhys = [](uint32_t x, uint32_t y, uint8_t unit) {
    std::vector<uint8_t> d = {uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x),
                              uint8_t(y >> 24), uint8_t(y >> 16), uint8_t(y >> 8), uint8_t(y), unit};
    auto png = BasePng();
    // Replace the writer's own pHYs.
    std::vector<uint8_t> out(png.begin(), png.begin() + 8);
    // Swaps the payload of an existing pHYs and adds none, so it depends on the writer having put
    // one into the file.
    for (const auto& c : Chunks(png)) {
      auto b = MakeChunk(c.Type, c.Type == "pHYs" ? d : c.Data);
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  };
  const int defaultDpi = VNGlobalSettings().DefaultDpiX();
  // Dots per inch are the density times 0.0254, rounded: 2835 gives 72.009 and so 72, 11811 gives
  // 299.9994 and so 300, where cutting off would give 299. Without a unit, both directions take
  // the default DPI.
  struct Case {
    uint32_t X, Y;
    uint8_t Unit;
    int DpiX, DpiY;
  } cases[] = {{2835, 2835, 1, 72, 72}, {11811, 5906, 1, 300, 150}, {1000, 1000, 0, defaultDpi, defaultDpi}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.X);
    TVNBitmap bmp;
    TIOParams params;
    ASSERT_TRUE(LoadPngBytes(withPhys(c.X, c.Y, c.Unit), bmp, params));
    EXPECT_EQ(params.DpiX(), c.DpiX);
    EXPECT_EQ(params.DpiY(), c.DpiY);
  }
}

TEST(PngRead, ParamsOnlyFillsTheRecordAndLeavesTheBitmapAlone) {
  VARNIX_REQUIRE_CORPUS();
  TFileStream f(CorpusPng("basn3p04.png"), fmOpenRead);
  TVNBitmap bmp;
  TIOParams params;
  // The last argument asks for the parameters only, so the header and palette are read but no
  // pixels are stored.
  ASSERT_TRUE(LoadPng(f, bmp, params, true));
  EXPECT_TRUE(bmp.IsEmpty());
  EXPECT_EQ(params.Width(), 32);
  EXPECT_EQ(params.Height(), 32);
  // The count must be the real one, not the 16 entries that 4-bit indexes could address.
  EXPECT_EQ(params.ColorMapCount(), 15);  // the entries of its PLTE
  EXPECT_EQ(params.BitsPerSample(), 8);
}

TEST(PngRead, CutFilesAbortAndKeepTheRowsTheyHold) {
  TVNBitmap src(64, 40, vn24RGB);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 64; ++x) src.SetPixels_vn24RGB(x, y, CreateRGB(uint8_t(x * 3 + y), uint8_t(y * 5), uint8_t(x ^ y)));
  TIOParams wp;
  wp.SetPNG_Compression(0);  // stored blocks: the cut lands at a known row
  const auto png = SavePng(src, wp);

  // About half of the file, so the cut falls well after row 0 and well before row 39.
  const std::vector<uint8_t> cut(png.begin(), png.begin() + long(png.size() / 2));
  TVNBitmap bmp;
  TIOParams params;
  EXPECT_FALSE(LoadPngBytes(cut, bmp, params));
  ASSERT_EQ(bmp.Height(), 40);
  EXPECT_EQ(bmp.Pixels_vn24RGB(10, 0), src.Pixels_vn24RGB(10, 0));
  // The source pixel there is (69, 195, 45), so black can only mean a row that was never decoded.
  EXPECT_EQ(bmp.Pixels_vn24RGB(10, 39), TRGB{});

  // A file that loses only its end chunk keeps the whole image.
  const std::vector<uint8_t> noEnd(png.begin(), png.end() - 12);
  TVNBitmap whole;
  TIOParams p2;
  // The 12 bytes cut off are exactly the end chunk: length, type and checksum of 4 bytes each,
  // with no data.
  EXPECT_TRUE(LoadPngBytes(noEnd, whole, p2));
  EXPECT_EQ(RGBAHash(whole), RGBAHash(src));

  // Bad signatures and empty input are refused without a bitmap.
  for (const std::vector<uint8_t>& bad : {std::vector<uint8_t>{}, std::vector<uint8_t>(png.begin(), png.begin() + 20),
                                          [&] { auto b = png; b[1] = 'Q'; return b; }()}) {
    // The inputs are an empty file, one that stops after the width inside the header chunk, and
    // one with a wrong letter in the signature. Each needs a fresh bitmap, or an earlier result
    // could hide a failure.
    TVNBitmap none;
    TIOParams p3;
    EXPECT_FALSE(LoadPngBytes(bad, none, p3));
    EXPECT_TRUE(none.IsEmpty());
  }
}

TEST(PngRead, HeaderClaimsBeyondTheDataAreRefusedBeforeAllocating) {
  // 60000 x 60000 RGB from a file of a few hundred bytes.
  auto png = BasePng();
  std::vector<uint8_t> out(png.begin(), png.begin() + 8);
  for (const auto& c : Chunks(png)) {
    std::vector<uint8_t> d = c.Data;
    // Width and height are the first two big-endian 32-bit fields; 0xEA60 is 60000. Bytes 0 and 4
    // are already zero in the small base picture. The pixels would take 60000 * 60000 * 3 bytes,
    // about 10.8 GB.
    if (c.Type == "IHDR") d[1] = d[5] = 0, d[2] = d[6] = 0xEA, d[3] = d[7] = 0x60;
    auto b = MakeChunk(c.Type, d);
    out.insert(out.end(), b.begin(), b.end());
  }
  TVNBitmap bmp;
  TIOParams params;
  EXPECT_FALSE(LoadPngBytes(out, bmp, params));
  EXPECT_TRUE(bmp.IsEmpty());
  // The header is still reported, so the refusal has to come after the params are filled.
  EXPECT_EQ(params.Width(), 60000);
}

TEST(PngRead, HighlyCompressedImagesPassTheSizeCheck) {
  // One colour compresses close to the deflate limit; from a file stream the bound must count
  // from where the reader is, not from where its read-ahead left the file.
  TVNBitmap src(3000, 3000, vn24RGB);
  src.Fill(double(RGBColor(7, 7, 7)));
  TIOParams wp;
  wp.SetPNG_Compression(9);
  const auto png = SavePng(src, wp);
  // Guards the setup: 27,000,000 bytes of pixels must shrink below 54,000, or the file would not
  // come near the limit of about 1032 to 1 that deflate allows.
  ASSERT_LT(png.size(), size_t(3000 * 3000 * 3 / 500));
  TempDir dir;
  {
    // Goes through a real file, because the read-ahead that this test is about belongs to file
    // streams.
    TMemoryStream m;
    m.WriteBuffer(png.data(), int64_t(png.size()));
    m.SaveToFile(dir.file("flat.png"));
  }
  TVNBitmap bmp;
  TIOParams params;
  ASSERT_TRUE(LoadPngFile(dir.file("flat.png"), bmp, params));
  // The last pixel shows that decoding went through to the end, not just past the size check.
  EXPECT_EQ(bmp.Pixels_vn24RGB(2999, 2999), CreateRGB(7, 7, 7));
}

TEST(PngRead, AbortFromTheProgressHandlerStopsTheRows) {
  // With 100 rows and no interlacing, each row is one percent, which makes the number of calls
  // predictable.
  TVNBitmap src(16, 100, vn24RGB);
  TIOParams wp;
  const auto png = SavePng(src, wp);
  TReadOnlyMemoryStream s(png.data(), int64_t(png.size()));
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting);
  int calls = 0;
  progress.OnProgress = [&](TObject*, int per) {
    ++calls;
    // The handler sets the flag at 10 percent and the reader has to notice it before the next row,
    // so the tenth call is the last.
    if (per >= 10) aborting = true;
  };
  TVNBitmap bmp;
  TIOParams params;
  LoadPngImage(s, bmp, params, progress, false);
  EXPECT_TRUE(aborting.load());
  EXPECT_EQ(calls, 10);
}

TEST(PngRead, AnAlphaChannelBitmapCannotTakeAnAlphaImage) {
  VARNIX_REQUIRE_CORPUS();
  TVNBitmap bmp;
  // The target is itself marked as an alpha channel, and the file would need to attach another one
  // to it, which must throw instead of dropping the alpha.
  bmp.SetIsAlpha(true);
  TIOParams params;
  TFileStream f(CorpusPng("basn6a08.png"), fmOpenRead);
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting);
  EXPECT_THROW(LoadPngImage(f, bmp, params, progress, false), EVNException);
}

TEST(PngRead, EngineNoneRefuses) {
  // Written before the engine is switched off, so that only the reading runs under vnenNone.
  const auto png = BasePng();
  VNGlobalSettings().SetPNGEngine(vnenNone);
  TVNBitmap bmp;
  TIOParams params;
  // The result is stored and checked later so that the setting, which is shared by all tests in
  // the process, is put back before any check.
  const bool loaded = LoadPngBytes(png, bmp, params);
  VNGlobalSettings().SetPNGEngine(vnenAuto);
  EXPECT_FALSE(loaded);
  EXPECT_TRUE(bmp.IsEmpty());
}

}  // namespace
}  // namespace varnix::test
