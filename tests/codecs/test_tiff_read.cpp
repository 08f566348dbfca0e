// TIFF reader: directory chains, strip layouts, sample layouts and the strip coders, on small
// files built here.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "codecs/tiffilt/tifccitt.h"
#include "codecs/tiffilt/tifcomp.h"
#include "codecs/tiffilt/tiffilt.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "io/VNVarnixIO.h"
#include "platform/VNStreams.h"

namespace {

using namespace varnix;

// A little-endian classic TIFF made of pages of tags; each page's pixel data follows its header.
struct TTag {
  // Type 3 is SHORT and takes 2 bytes per item; BuildTiff writes any other type as 4-byte items.
  uint16_t tag, type;
  std::vector<uint32_t> values;  // SHORT or LONG items
};
// Tags may be listed in any order, since BuildTiff sorts them. Strips hold the bytes as they go
// into the file, already compressed where the page's tags say so.
struct TPage {
  std::vector<TTag> tags;
  std::vector<std::vector<uint8_t>> strips;
};

// Both helpers overwrite bytes that must already exist; they do not grow the buffer. They copy in
// the machine's byte order, which matches the II header on a little-endian machine.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// Tags 273 and 279 are added from the strips. Next links chain the pages; LoopTo >= 0 points the
// last page back at that page.
std::vector<uint8_t> BuildTiff(std::vector<TPage> Pages, int LoopTo = -1) {
  // The last four bytes are the offset of the first directory, which is filled in once its place
  // is known.
  std::vector<uint8_t> b = {'I', 'I', 42, 0, 0, 0, 0, 0};
  std::vector<size_t> ifdPos, linkPos;
  for (TPage& p : Pages) {
    std::vector<uint32_t> offs, counts;
    for (auto& s : p.strips) {
      offs.push_back(uint32_t(b.size()));
      counts.push_back(uint32_t(s.size()));
      b.insert(b.end(), s.begin(), s.end());
      // Keeps what follows at an even offset, as TIFF asks of directories and values. The byte
      // count was taken before, so the padding is not part of the strip.
      if (b.size() & 1) b.push_back(0);
    }
    // A page without strips gets neither tag, which is how the case with no strip offsets is made.
    if (!p.strips.empty()) {
      p.tags.push_back({273, 4, offs});
      p.tags.push_back({279, 4, counts});
    }
    // TIFF wants directory entries in ascending tag order, and the strip tags were just added at
    // the end.
    std::sort(p.tags.begin(), p.tags.end(), [](const TTag& a, const TTag& c) { return a.tag < c.tag; });
    // Out-of-line values first.
    std::vector<uint32_t> valuePos(p.tags.size(), 0);
    for (size_t i = 0; i < p.tags.size(); ++i) {
      const TTag& t = p.tags[i];
      const size_t size = t.values.size() * (t.type == 3 ? 2 : 4);
      // Values of up to 4 bytes fit inside the entry itself. Three SHORT values take 6 bytes and
      // are written ahead of the directory, while two take 4 and stay inline.
      if (size <= 4) continue;
      valuePos[i] = uint32_t(b.size());
      for (uint32_t v : t.values) {
        const size_t at = b.size();
        b.resize(at + (t.type == 3 ? 2 : 4));
        if (t.type == 3) Put16(b, at, uint16_t(v));
        else Put32(b, at, v);
      }
    }
    ifdPos.push_back(b.size());
    const size_t at = b.size();
    // A directory is a 2-byte count, 12 bytes per entry and a 4-byte link, so six tags take 78
    // bytes. The zero fill leaves the link at 0, which ends the chain unless it is set later.
    b.resize(at + 2 + 12 * p.tags.size() + 4, 0);
    Put16(b, at, uint16_t(p.tags.size()));
    for (size_t i = 0; i < p.tags.size(); ++i) {
      const TTag& t = p.tags[i];
      const size_t e = at + 2 + 12 * i;
      Put16(b, e, t.tag);
      Put16(b, e + 2, t.type);
      Put32(b, e + 4, uint32_t(t.values.size()));
      // Zero can stand for an inline value because no value is ever placed at offset 0, where the
      // header is.
      if (valuePos[i]) {
        Put32(b, e + 8, valuePos[i]);
      } else {
        for (size_t k = 0; k < t.values.size(); ++k) {
          // Inline SHORT values are packed from the start of the field, two at most. A LONG fills
          // the field alone, so it needs no step by k.
          if (t.type == 3) Put16(b, e + 8 + 2 * k, uint16_t(t.values[k]));
          else Put32(b, e + 8, t.values[k]);
        }
      }
    }
    linkPos.push_back(at + 2 + 12 * p.tags.size());
  }
  // Links are written last because a page's link needs the offset of the next directory. At least
  // one page is required here.
  Put32(b, 4, uint32_t(ifdPos[0]));
  for (size_t i = 0; i + 1 < ifdPos.size(); ++i) Put32(b, linkPos[i], uint32_t(ifdPos[i + 1]));
  if (LoopTo >= 0) Put32(b, linkPos.back(), uint32_t(ifdPos[size_t(LoopTo)]));
  return b;
}

// A gray page of Width x Height with the given bits, compression and strips.
TPage GrayPage(int Width, int Height, int Bits, std::vector<std::vector<uint8_t>> Strips, int RowsPerStrip = 0,
               int Compression = 1, int Photometric = 1) {
  TPage p;
  // BadFilesAreRefused replaces entries 2 and 5 by position, bits per sample and samples per
  // pixel, so this order must be kept or that test changed with it.
  p.tags = {{256, 4, {uint32_t(Width)}}, {257, 4, {uint32_t(Height)}}, {258, 3, {uint32_t(Bits)}},
            {259, 3, {uint32_t(Compression)}}, {262, 3, {uint32_t(Photometric)}}, {277, 3, {1}}};
  // With 0 the tag is left out altogether; a test that wants a stored 0 adds the tag itself.
  if (RowsPerStrip > 0) p.tags.push_back({278, 4, {uint32_t(RowsPerStrip)}});
  p.strips = std::move(Strips);
  return p;
}

// Holds the reader as well as the outcome, because the bitmap belongs to it and must outlive the
// call to Read.
struct TResult {
  bool ok = false;
  std::unique_ptr<TVarnixIO> io;
  TVNBitmap* bmp() { return io->VNBitmap(); }
};

// Loads one page of an in-memory file. The reader is returned on failure too, so a test can look
// at its abort state.
TResult Read(const std::vector<uint8_t>& File, int Index = 0, bool Native = true) {
  TResult r;
  r.io = std::make_unique<TVarnixIO>();
  TMemoryStream s;
  s.Write(File.data(), int64_t(File.size()));
  s.SetPosition(0);
  r.io->Params().SetNativePixelFormat(Native);
  r.io->Params().SetTIFF_ImageIndex(Index);
  r.ok = r.io->LoadFromStream(s, ioTIFF) && !r.io->Aborting();
  return r;
}

// Neighbouring bytes always differ, by 7 modulo 256, so PackBits finds no run in this data and
// must store it as literals.
std::vector<uint8_t> Ramp(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + 3);
  return v;
}

TEST(TiffRead, PagesAreChosenByIndexAndALoopingChainCountsEachPageOnce) {
  std::vector<TPage> pages;
  for (int i = 0; i < 3; ++i) pages.push_back(GrayPage(2, 1, 8, {{uint8_t(10 * i), uint8_t(10 * i + 1)}}));
  // The last page either ends the chain, points back to the first page, or points to itself; in
  // each case three pages must be counted.
  for (int loop : {-1, 0, 2}) {
    SCOPED_TRACE(loop);
    const std::vector<uint8_t> f = BuildTiff(pages, loop);
    TMemoryStream s;
    s.Write(f.data(), int64_t(f.size()));
    s.SetPosition(0);
    EXPECT_EQ(CountTiffPages(s), 3);
    for (int i = 0; i < 3; ++i) {
      TResult r = Read(f, i);
      ASSERT_TRUE(r.ok) << i;
      EXPECT_EQ(r.bmp()->ScanLine(0)[1], 10 * i + 1);
      EXPECT_EQ(r.io->Params().ImageCount(), 3);
    }
    // An index past the last page must fail rather than fall back to a page that exists.
    EXPECT_FALSE(Read(f, 3).ok);
  }
}

TEST(TiffRead, StripLayouts) {
  const std::vector<uint8_t> px = Ramp(4 * 6);
  struct TCase {
    const char* name;
    TPage page;
    bool zeroCount = false;
  };
  std::vector<TCase> cases = {
      {"one strip, no RowsPerStrip", GrayPage(4, 6, 8, {px})},
      {"RowsPerStrip 0 is one strip", GrayPage(4, 6, 8, {px}, 0)},
      {"three strips", GrayPage(4, 6, 8,
                                {std::vector<uint8_t>(px.begin(), px.begin() + 8),
                                 std::vector<uint8_t>(px.begin() + 8, px.begin() + 16),
                                 std::vector<uint8_t>(px.begin() + 16, px.end())},
                                2)},
      {"byte count 0 reads to the end of the file", GrayPage(4, 6, 8, {px}), true},
  };
  // GrayPage leaves the tag out for 0, so the stored 0 is added by hand; BuildTiff sorts it into
  // place.
  cases[1].page.tags.push_back({278, 4, {0}});
  for (TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> f = BuildTiff({c.page});
    if (c.zeroCount) {
      // Strip data stand right after the header; the byte count entry is patched to 0.
      TMemoryStream s;
      s.Write(f.data(), int64_t(f.size()));
      uint32_t ifd;
      std::memcpy(&ifd, &f[4], 4);
      uint16_t n;
      std::memcpy(&n, &f[ifd], 2);
      for (uint16_t i = 0; i < n; ++i) {
        uint16_t tag;
        std::memcpy(&tag, &f[ifd + 2 + 12 * i], 2);
        // A directory entry keeps its value 8 bytes in. The single LONG count is held inline, so
        // zeroing these bytes changes the count itself and not an offset.
        if (tag == 279) Put32(f, ifd + 2 + 12 * i + 8, 0);
      }
    }
    TResult r = Read(f);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.bmp()->PixelFormat(), vn8g);
    for (int y = 0; y < 6; ++y) EXPECT_EQ(0, std::memcmp(r.bmp()->ScanLine(y), px.data() + 4 * y, 4)) << y;
  }
}

TEST(TiffRead, NarrowAndInvertedGraySamples) {
  struct TCase {
    // Photometric 1 means that 0 is black, and 0 means that 0 is white.
    int bits, photometric;
    std::vector<uint8_t> data;
    std::vector<uint8_t> want;  // 4 gray values
  };
  const TCase cases[] = {
      {4, 1, {0x0F, 0x8F}, {0, 255, 136, 255}},
      {2, 1, {0x1B}, {0, 85, 170, 255}},
      {8, 0, {0, 1, 254, 255}, {255, 254, 1, 0}},
      {4, 0, {0x0F, 0x80}, {255, 0, 119, 255}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.bits * 10 + c.photometric);
    // Samples are stretched to 8 bits: 4-bit ones by 17, so 8 gives 136, and 2-bit ones by 85.
    // With photometric 0 the result is inverted, so 8 gives 255 - 136 = 119.
    TResult r = Read(BuildTiff({GrayPage(4, 1, c.bits, {c.data}, 0, 1, c.photometric)}), 0, false);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.bmp()->PixelFormat(), vn24RGB);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(r.bmp()->Pixels(x, 0), (TRGB{c.want[x], c.want[x], c.want[x]})) << x;
  }
}

TEST(TiffRead, PaletteMapsOfEightAndSixteenBitValues) {
  for (bool sixteen : {false, true}) {
    SCOPED_TRACE(sixteen);
    TPage p = GrayPage(2, 1, 8, {{1, 2}}, 0, 1, 3);
    // A TIFF color map lists 256 reds, then 256 greens, then 256 blues, which is why the entries
    // below are offset by 256 and 512.
    std::vector<uint32_t> map(768, 0);
    // As 16-bit values 200 becomes 200 * 257 = 51400, whose high byte is 200 again. The map with
    // plain 8-bit values must also give 200, not be scaled down to 0.
    const uint32_t scale = sixteen ? 257 : 1;
    map[1] = 200 * scale;        // red of entry 1
    map[256 + 2] = 100 * scale;  // green of entry 2
    map[512 + 2] = 50 * scale;   // blue of entry 2
    p.tags.push_back({320, 3, map});
    TResult r = Read(BuildTiff({p}), 0, false);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.bmp()->PixelFormat(), vn24RGB);
    // TRGB lists blue first, so red is the last number.
    EXPECT_EQ(r.bmp()->Pixels(0, 0), (TRGB{0, 0, 200}));
    EXPECT_EQ(r.bmp()->Pixels(1, 0), (TRGB{50, 100, 0}));
  }
}

TEST(TiffRead, CompressedStripsDecodeToTheSamePixels) {
  const int w = 40, h = 7;
  std::vector<uint8_t> px(size_t(w) * h);
  std::mt19937 rng(5);
  // Two of three bytes are drawn from 0 to 3 and the third follows its index, so the data mix
  // small repeated values with changing ones. The fixed seed gives the same bytes on every run.
  for (size_t i = 0; i < px.size(); ++i) px[i] = i % 3 ? uint8_t(rng() & 0x3) : uint8_t(i);
  std::map<int, std::vector<uint8_t>> coded;
  // PackBits is coded row by row, as TIFF does not let a run cross a row end; the coded rows are
  // joined into one strip.
  for (int y = 0; y < h; ++y) TIFFPackBitsEncodeRow(px.data() + y * w, w, coded[32773]);
  {
    TTIFFLzwEncoder e(coded[5]);
    e.Add(px.data(), px.size());
    // Finish writes out the pending codes and the end code, so the strip is complete only after
    // it.
    e.Finish();
  }
  ASSERT_TRUE(TIFFDeflate(px.data(), px.size(), 1, coded[32946]));
  // Both numbers stand for the same Deflate data, so one coded strip serves for the two.
  coded[8] = coded[32946];
  for (const auto& [comp, data] : coded) {
    SCOPED_TRACE(comp);
    TResult r = Read(BuildTiff({GrayPage(w, h, 8, {data}, 0, comp)}));
    ASSERT_TRUE(r.ok);
    for (int y = 0; y < h; ++y) EXPECT_EQ(0, std::memcmp(r.bmp()->ScanLine(y), px.data() + y * w, size_t(w))) << y;
  }
}

TEST(TiffRead, HorizontalPredictorOnRgb) {
  const int w = 5;
  std::vector<uint8_t> rgb = {10, 20, 30, 11, 22, 33, 250, 0, 5, 1, 1, 1, 0, 255, 128};
  std::vector<uint8_t> diff = rgb;
  // Each sample is replaced by its difference from the same color one pixel to the left, modulo
  // 256. The second pixel becomes 1, 2, 3, and the third starts 250 - 11 = 239 and 0 - 22 = 234.
  // Tag 317 with value 2 tells the reader to add them up again.
  TIFFApplyPredictor2(diff.data(), w, 3);
  std::vector<uint8_t> lzw;
  TTIFFLzwEncoder e(lzw);
  e.Add(diff.data(), diff.size());
  e.Finish();
  TPage p;
  p.tags = {{256, 4, {uint32_t(w)}}, {257, 4, {1}}, {258, 3, {8, 8, 8}}, {259, 3, {5}}, {262, 3, {2}},
            {277, 3, {3}}, {317, 3, {2}}};
  p.strips = {lzw};
  TResult r = Read(BuildTiff({p}));
  ASSERT_TRUE(r.ok);
  for (int x = 0; x < w; ++x)
    EXPECT_EQ(r.bmp()->Pixels(x, 0), (TRGB{rgb[3 * x + 2], rgb[3 * x + 1], rgb[3 * x]})) << x;
}

TEST(TiffRead, BadFilesAreRefused) {
  struct TCase {
    const char* name;
    std::vector<uint8_t> file;
  };
  // The page claims 3.6 billion pixels from 4 bytes, while Deflate expands by little more than a
  // thousand times.
  TPage huge = GrayPage(60000, 60000, 8, {{1, 2, 3, 4}}, 0, 32946);
  TPage zero = GrayPage(0, 5, 8, {{1, 2, 3, 4}});
  TPage mixedBits = GrayPage(1, 1, 8, {{1, 2}});
  // Two SHORT values say 8 bits for one sample and 16 for the other, and the sample count is
  // raised to 2 to agree with them.
  mixedBits.tags[2] = {258, 3, {8, 16}};
  mixedBits.tags[5] = {277, 3, {2}};
  TPage noStrips = GrayPage(2, 2, 8, {});
  TPage badLzw = GrayPage(2, 2, 8, {{0x80, 0x7F, 0xC0}}, 0, 5);  // a clear code, then code 511
  const TCase cases[] = {
      {"not TIFF", {'I', 'X', 42, 0, 8, 0, 0, 0}},
      {"truncated header", {'I', 'I', 42}},
      {"first directory past the end", {'I', 'I', 42, 0, 0xFF, 0, 0, 0}},
      {"more pixels than the data could ever fill", BuildTiff({huge})},
      {"zero width", BuildTiff({zero})},
      {"differing bits per sample", BuildTiff({mixedBits})},
      {"no strip offsets", BuildTiff({noStrips})},
      {"bad LZW code after a clear", BuildTiff({badLzw})},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TResult r = Read(c.file);
    EXPECT_FALSE(r.ok);
    // A refusal must show in the abort state as well as in the result, since the caller may look
    // at either.
    EXPECT_TRUE(r.io->Aborting());
  }
}

TEST(TiffCoders, PackBitsRunsAndLiterals) {
  struct TCase {
    std::vector<uint8_t> row, coded;
  };
  // A header byte n from 0 to 127 is followed by n + 1 literal bytes, and a header of -n repeats
  // the next byte n + 1 times. So -3, 7 stands for four sevens.
  const TCase cases[] = {
      {{7, 7, 7}, {2, 7, 7, 7}},               // three equal bytes stay literal
      {{7, 7, 7, 7}, {uint8_t(-3), 7}},        // four become a repeat
      {{1, 7, 7, 7, 7, 2}, {0, 1, uint8_t(-3), 7, 0, 2}},
  };
  for (const TCase& c : cases) {
    std::vector<uint8_t> out;
    TIFFPackBitsEncodeRow(c.row.data(), c.row.size(), out);
    EXPECT_EQ(out, c.coded);
    std::vector<uint8_t> back(c.row.size());
    EXPECT_EQ(TIFFPackBitsDecode(out.data(), out.size(), back.data(), back.size()), c.row.size());
    EXPECT_EQ(back, c.row);
  }
  // Literals longer than 128 bytes are split; output beyond the buffer is dropped.
  std::vector<uint8_t> row = Ramp(300), out;
  TIFFPackBitsEncodeRow(row.data(), row.size(), out);
  // The 300 bytes have no runs, so the first piece takes the full 128 literals and its header is
  // 127.
  EXPECT_EQ(out[0], 127);
  std::vector<uint8_t> back(100);
  // The decoder returns the bytes it stored, here the 100 that fit and not the 300 that were
  // coded.
  EXPECT_EQ(TIFFPackBitsDecode(out.data(), out.size(), back.data(), back.size()), 100u);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), row.begin()));
}

// Reads the codes of an LZW stream back (MSB first, widths as the decoder changes them).
std::vector<int> LzwCodes(const std::vector<uint8_t>& Data) {
  std::vector<int> codes;
  uint64_t acc = 0;
  // Codes 256 and 257 are clear and end, so 258 is the first free table entry, and codes start 9
  // bits wide.
  int have = 0, width = 9, next = 258;
  bool first = true;
  for (uint8_t b : Data) {
    acc = acc << 8 | b;
    have += 8;
    while (have >= width) {
      have -= width;
      const int c = int((acc >> have) & ((1u << width) - 1));
      codes.push_back(c);
      if (c == 256) {
        width = 9;
        next = 258;
        first = true;
      } else if (c == 257) {
        return codes;
      } else {
        // The first code after a clear has no predecessor to join with, so it adds no table entry;
        // later ones add one each.
        if (!first) ++next;
        first = false;
        // TIFF widens the code one entry early, at 511 rather than 512. After a clear that means
        // 254 codes of 9 bits: the first leaves next at 258 and 253 more bring it to 511.
        width = next >= 2047 ? 12 : next >= 1023 ? 11 : next >= 511 ? 10 : 9;
      }
    }
  }
  return codes;
}

TEST(TiffCoders, LzwRoundTripsAndClearsBeforeTheTableOverflows) {
  std::mt19937 rng(1);
  // One byte makes the first Add below an empty one, and 200000 random bytes fill the 12-bit table
  // many times over.
  for (size_t n : {size_t(1), size_t(1000), size_t(200000)}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> data(n);
    for (uint8_t& b : data) b = uint8_t(rng() % 251);
    std::vector<uint8_t> coded;
    TTIFFLzwEncoder e(coded);
    // The data go in as two pieces, so a string that is open at the end of the first call must
    // carry over into the second.
    e.Add(data.data(), data.size() / 2);
    e.Add(data.data() + data.size() / 2, data.size() - data.size() / 2);
    e.Finish();
    std::vector<uint8_t> back(n);
    size_t produced = 0;
    ASSERT_TRUE(TIFFLzwDecode(coded.data(), coded.size(), back.data(), back.size(), produced));
    EXPECT_EQ(produced, n);
    EXPECT_EQ(back, data);
    const std::vector<int> codes = LzwCodes(coded);
    // A strip is expected to open with a clear code and to close with the end code.
    EXPECT_EQ(codes.front(), 256);
    EXPECT_EQ(codes.back(), 257);
    int next = 258;
    for (size_t i = 1; i < codes.size(); ++i) {
      if (codes[i] == 256) next = 258;
      else if (codes[i] != 257) EXPECT_LE(codes[i], std::max(next++, 4093));
    }
  }
}

TEST(TiffCoders, OldBitOrderStripsAreRecognised) {
  // Both strips open with the 9-bit clear code 256. Read from the low bit up, 0x00 0x01 has bit 8
  // set; read from the high bit down, 0x80 0x00 gives 100000000.
  const uint8_t old[] = {0x00, 0x01, 0x20};
  const uint8_t current[] = {0x80, 0x00, 0x20};
  EXPECT_TRUE(TIFFIsOldLzw(old, 3));
  EXPECT_FALSE(TIFFIsOldLzw(current, 3));
}

TEST(TiffCoders, FloatingPointPredictor) {
  // Two 32-bit values, byte planes most significant first, then differenced.
  const float v[2] = {0.5f, 0.25f};
  uint32_t bits[2];
  std::memcpy(bits, v, 8);
  std::vector<uint8_t> row(8);
  // 0.5 is 0x3F000000 and 0.25 is 0x3E800000, so the planes are 3F 3E, 00 80, 00 00, 00 00.
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 2; ++j) row[size_t(k * 2 + j)] = uint8_t(bits[j] >> (24 - 8 * k));
  // Runs from the end so that the left neighbour is still the original byte when it is subtracted.
  // The row becomes 3F FF C2 80 80 00 00 00.
  for (size_t i = row.size() - 1; i >= 1; --i) row[i] = uint8_t(row[i] - row[i - 1]);
  TIFFUndoPredictor3(row.data(), 2, 1, 4);
  float back[2];
  std::memcpy(back, row.data(), 8);
  // The predictor loses nothing, so exact equality is right for these floats.
  EXPECT_EQ(back[0], 0.5f);
  EXPECT_EQ(back[1], 0.25f);
}

TEST(TiffCoders, FaxCodingsRoundTrip) {
  struct TCase {
    const char* name;
    TCCITTMode mode;
    bool twoD;
  };
  const TCase cases[] = {{"MH", TCCITTMode::MH, false},
                         {"G3 1D", TCCITTMode::G3, false},
                         {"G3 2D", TCCITTMode::G3, true},
                         {"G4", TCCITTMode::G4, false}};
  std::mt19937 rng(9);
  // Widths 1 and 13 leave padding bits, 64 is the shortest run that needs a make-up code, and 2600
  // gives runs past 1728, which use the extended make-up codes.
  for (int w : {1, 13, 64, 1728, 2600}) {
    const int h = 9;
    const int64_t rowBytes = (w + 7) / 8;
    std::vector<uint8_t> page(size_t(rowBytes * h), 0);
    // Rows of long runs, short runs, all white, all black and noise; the padding bits stay 0.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        bool black = false;
        switch (y % 5) {
          case 0: black = (x / 70) % 2; break;
          case 1: black = (x / 3 + y) % 2; break;
          case 2: black = false; break;
          case 3: black = true; break;
          default: black = rng() % 4 == 0; break;
        }
        // Pixels are packed from the high bit down and a set bit is black, so pixel 0 is 0x80 and
        // pixel 9 is 0x40 of the second byte.
        if (black) page[size_t(y * rowBytes + x / 8)] |= uint8_t(0x80 >> (x % 8));
      }
    for (const TCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " width " << w);
      std::vector<uint8_t> coded;
      TIFFCCITTEncode(page.data(), w, h, rowBytes, c.mode, c.twoD, coded);
      // The buffer starts out non-zero, so a row or padding bit that the decoder fails to write
      // shows up in the comparison.
      std::vector<uint8_t> back(page.size(), 0xAA);
      EXPECT_EQ(TIFFCCITTDecode(coded.data(), coded.size(), c.mode, c.twoD, w, h, rowBytes, back.data()), h);
      EXPECT_EQ(back, page);
    }
  }
}

// Compares exact bytes, because a round trip would not notice a mistake that encoder and decoder
// share. For MH, 10011 filled up with three zero bits is 10011000, or 0x98.
TEST(TiffCoders, FaxStripFraming) {
  // One white row of 8 pixels: white run 8 is 10011.
  const uint8_t row[1] = {0};
  struct TCase {
    const char* name;
    TCCITTMode mode;
    bool twoD;
    std::vector<uint8_t> coded;
  };
  const TCase cases[] = {
      // 10011 padded.
      {"MH", TCCITTMode::MH, false, {0x98}},
      // EOL 000000000001, 10011, EOL, padding.
      {"G3 1D", TCCITTMode::G3, false, {0x00, 0x19, 0x80, 0x08}},
      // EOL, tag 1, 10011, EOL.
      {"G3 2D", TCCITTMode::G3, true, {0x00, 0x1C, 0xC0, 0x04}},
      // V0 (the row equals the white reference), then two EOL codes.
      {"G4", TCCITTMode::G4, false, {0x80, 0x08, 0x00, 0x80}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> coded;
    // For G4 the single bit 1 and two 12-bit end codes make 25 bits, so the last byte holds one
    // bit, 0x80.
    TIFFCCITTEncode(row, 8, 1, 1, c.mode, c.twoD, coded);
    EXPECT_EQ(coded, c.coded);
  }
}

}  // namespace
