// The GIF LZW decoder and encoder: a known code stream, hand-built streams for the edge rules
// (first code, full table, KwKwK, bad codes, interlaced passes), whole-stream mode and round trips.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "codecs/giffilter/giflzw.h"
#include "platform/VNStreams.h"

namespace {

using namespace varnix;

// The 10 x 10 three-colour picture and its code stream (root size 2) from the format's well-known
// worked example; any plain LZW encoder without extra clear codes produces exactly these bytes.
const std::vector<uint8_t> kSamplePixels = {
    1, 1, 1, 1, 1, 2, 2, 2, 2, 2,  //
    1, 1, 1, 1, 1, 2, 2, 2, 2, 2,  //
    1, 1, 1, 1, 1, 2, 2, 2, 2, 2,  //
    1, 1, 1, 0, 0, 0, 0, 2, 2, 2,  //
    1, 1, 1, 0, 0, 0, 0, 2, 2, 2,  //
    2, 2, 2, 0, 0, 0, 0, 1, 1, 1,  //
    2, 2, 2, 0, 0, 0, 0, 1, 1, 1,  //
    2, 2, 2, 2, 2, 1, 1, 1, 1, 1,  //
    2, 2, 2, 2, 2, 1, 1, 1, 1, 1,  //
    2, 2, 2, 2, 2, 1, 1, 1, 1, 1,
};
const std::vector<uint8_t> kSampleCodes = {0x8C, 0x2D, 0x99, 0x87, 0x2A, 0x1C, 0xDC, 0x33, 0xA0, 0x02, 0x75,
                                           0xEC, 0x95, 0xFA, 0xA8, 0xDE, 0x60, 0x8C, 0x04, 0x91, 0x4C, 0x01};

// Packs codes least significant bit first, each with its own width.
class TCodeWriter {
 public:
  void Put(int Code, int Width) {
    fAcc |= uint64_t(Code) << fBits;
    fBits += Width;
    while (fBits >= 8) {
      Bytes.push_back(uint8_t(fAcc));
      fAcc >>= 8;
      fBits -= 8;
    }
  }
  std::vector<uint8_t> Finish() {
    if (fBits > 0) Bytes.push_back(uint8_t(fAcc));
    fBits = 0;
    fAcc = 0;
    return Bytes;
  }
  std::vector<uint8_t> Bytes;

 private:
  uint64_t fAcc = 0;
  int fBits = 0;
};

// A code-size byte and the data in sub-blocks of up to 255 bytes, then the terminator.
std::vector<uint8_t> Framed(int Root, const std::vector<uint8_t>& Data) {
  std::vector<uint8_t> out{uint8_t(Root)};
  for (size_t i = 0; i < Data.size(); i += 255) {
    const size_t n = std::min<size_t>(255, Data.size() - i);
    out.push_back(uint8_t(n));
    out.insert(out.end(), Data.begin() + i, Data.begin() + i + n);
  }
  out.push_back(0);
  return out;
}

TMemoryStream StreamOf(const std::vector<uint8_t>& Bytes) {
  TMemoryStream s;
  if (!Bytes.empty()) s.WriteBuffer(Bytes.data(), int64_t(Bytes.size()));
  s.SetPosition(0);
  return s;
}

std::vector<uint8_t> StreamBytes(TMemoryStream& S) { return std::vector<uint8_t>(S.Memory(), S.Memory() + S.Size()); }

TEST(GifLzw, DecodesTheWorkedExample) {
  TMemoryStream s = StreamOf(Framed(2, kSampleCodes));
  std::vector<uint8_t> out(100, 0xEE);
  ASSERT_TRUE(GifLzwDecode(s, 10, 10, false, out.data(), false));
  EXPECT_EQ(out, kSamplePixels);
  EXPECT_EQ(s.Position(), s.Size());
}

TEST(GifLzw, EncodesTheWorkedExampleByteForByte) {
  TMemoryStream s;
  ASSERT_TRUE(GifLzwEncode(s, 10, 10, 2, kSamplePixels.data(), false));
  EXPECT_EQ(StreamBytes(s), Framed(2, kSampleCodes));
}

TEST(GifLzw, RootSizeLimits) {
  struct TCase {
    int Root;
    bool Accepted;
  };
  for (const TCase c : {TCase{1, false}, TCase{2, true}, TCase{8, true}, TCase{9, true}, TCase{10, false},
                        TCase{0, false}}) {
    SCOPED_TRACE(c.Root);
    const int clear = 1 << std::max(c.Root, 2);
    TCodeWriter w;
    const int width = c.Root + 1;
    w.Put(clear, width);
    w.Put(3, width);
    w.Put(clear + 1, width);
    TMemoryStream s = StreamOf(Framed(c.Root, w.Finish()));
    std::vector<uint8_t> out(1, 0xEE);
    EXPECT_EQ(GifLzwDecode(s, 1, 1, false, out.data(), false), c.Accepted);
    if (c.Accepted) {
      EXPECT_EQ(out[0], 3);
      EXPECT_EQ(s.Position(), s.Size());
    } else {
      EXPECT_EQ(s.Position(), 0) << "a refused stream is put back";
    }
  }
}

// Hand-built code streams with root size 2 (clear 4, end 5, first free code 6; the width grows to
// 4 bits once code 7 is defined).
TEST(GifLzw, CodeRules) {
  struct TCode {
    int Code, Width;
  };
  struct TCase {
    const char* Name;
    std::vector<TCode> Codes;
    std::vector<uint8_t> Expected;
    bool Ok;
  };
  const std::vector<TCase> cases = {
      {"plain", {{4, 3}, {1, 3}, {2, 3}, {6, 3}, {5, 4}}, {1, 2, 1, 2}, true},
      // The first code is not a clear code: it is dropped and a clear code is assumed.
      {"first code dropped", {{3, 3}, {1, 3}, {2, 3}, {5, 3}}, {1, 2}, true},
      // KwKwK: code 6 is being defined by itself as previous string + its first byte.
      {"kwkwk", {{4, 3}, {3, 3}, {6, 3}, {5, 3}}, {3, 3, 3}, true},
      // Repeated clear codes are skipped; a code above the table right after a clear reads as 0.
      {"clears skipped", {{4, 3}, {4, 3}, {4, 3}, {7, 3}, {1, 3}, {5, 3}}, {0, 1}, true},
      // No end code: decoding stops when the data is used up (16 bits here).
      {"no end code", {{4, 3}, {2, 3}, {2, 3}, {2, 3}, {2, 4}}, {2, 2, 2, 2}, true},
      // A code beyond the next free code is a failure.
      {"code beyond table", {{4, 3}, {1, 3}, {7, 3}, {5, 3}}, {1}, false},
      // An end code straight after a clear code with data after it is a failure.
      {"early end", {{4, 3}, {5, 3}, {1, 3}, {1, 3}, {1, 3}, {5, 3}}, {}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TCodeWriter w;
    for (const TCode& code : c.Codes) w.Put(code.Code, code.Width);
    TMemoryStream s = StreamOf(Framed(2, w.Finish()));
    std::vector<uint8_t> out(8, 0xEE);
    EXPECT_EQ(GifLzwDecode(s, 1, 8, false, out.data(), false), c.Ok);
    for (size_t i = 0; i < c.Expected.size(); ++i) EXPECT_EQ(out[i], c.Expected[i]) << "at " << i;
    EXPECT_EQ(out[c.Expected.size()], 0xEE) << "nothing written beyond the decoded string";
    EXPECT_EQ(s.Position(), c.Ok ? s.Size() : 0);
  }
}

// Once all 4096 codes exist the decoder keeps reading 12-bit codes without adding entries, and a
// clear code starts over at the initial width.
TEST(GifLzw, FullTableKeepsDecodingUntilClear) {
  TCodeWriter w;
  int width = 3, next = 6, limit = 8;
  std::vector<uint8_t> expected;
  w.Put(4, width);
  w.Put(1, width);  // first literal: no entry
  expected.push_back(1);
  // Each further literal adds an entry until the table is full.
  while (next < 4096) {
    const int c = int(expected.size() % 4);
    w.Put(c, width);
    expected.push_back(uint8_t(c));
    ++next;
    if (next == limit && width < 12) {
      ++width;
      limit <<= 1;
    }
  }
  ASSERT_EQ(width, 12);
  // More codes at 12 bits: a literal, then code 4095 (previous literal + first byte of the one
  // after it when it was defined).
  w.Put(2, 12);
  expected.push_back(2);
  w.Put(6, 12);  // entry 6 is 1 followed by the second literal
  expected.push_back(1);
  expected.push_back(expected[1]);
  w.Put(4, 12);  // clear: back to 3 bits
  w.Put(3, 3);
  expected.push_back(3);
  w.Put(5, 3);
  TMemoryStream s = StreamOf(Framed(2, w.Finish()));
  std::vector<uint8_t> out(expected.size() + 4, 0xEE);
  ASSERT_TRUE(GifLzwDecode(s, 1, int(out.size()), false, out.data(), false));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + expected.size()), expected);
  EXPECT_EQ(out[expected.size()], 0xEE);
}

// Rows of a frame of height 1 to 9 arrive in the four passes; passes starting below the last row
// are skipped. Each row's pixels carry the number of the row in file order.
TEST(GifLzw, InterlacedRowOrder) {
  for (int h = 1; h <= 9; ++h) {
    SCOPED_TRACE(h);
    std::vector<int> order;
    for (int start : {0, 4, 2, 1})
      for (int y = start; y < h; y += (start == 0 || start == 4) ? 8 : start == 2 ? 4 : 2) order.push_back(y);
    ASSERT_EQ(int(order.size()), h);
    // The stream carries, for each stored row i, the value i in both pixels of the row.
    const int w = 2;
    std::vector<uint8_t> stored;
    for (int i = 0; i < h; ++i) stored.insert(stored.end(), w, uint8_t(i));
    TMemoryStream enc;
    ASSERT_TRUE(GifLzwEncode(enc, 1, int(stored.size()), 4, stored.data(), false));
    enc.SetPosition(0);
    std::vector<uint8_t> out(stored.size(), 0xEE);
    ASSERT_TRUE(GifLzwDecode(enc, h, w, false, out.data(), true));
    for (int i = 0; i < h; ++i) {
      EXPECT_EQ(out[size_t(order[i]) * w], i) << "stored row " << i;
      EXPECT_EQ(out[size_t(order[i]) * w + 1], i);
    }
  }
}

// Output past the last row is dropped; pixels the data does not reach keep their values.
TEST(GifLzw, OutputStaysInsideTheBuffer) {
  std::vector<uint8_t> many(1000, 7);
  TMemoryStream enc;
  ASSERT_TRUE(GifLzwEncode(enc, 1, int(many.size()), 3, many.data(), false));
  enc.SetPosition(0);
  std::vector<uint8_t> out(3 * 4 + 1, 0xEE);
  ASSERT_TRUE(GifLzwDecode(enc, 3, 4, false, out.data(), false));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 12), std::vector<uint8_t>(12, 7));
  EXPECT_EQ(out[12], 0xEE);

  std::vector<uint8_t> few(5, 2);
  TMemoryStream enc2;
  ASSERT_TRUE(GifLzwEncode(enc2, 1, 5, 2, few.data(), false));
  enc2.SetPosition(0);
  std::vector<uint8_t> out2(12, 0xEE);
  ASSERT_TRUE(GifLzwDecode(enc2, 3, 4, false, out2.data(), false));
  EXPECT_EQ(out2[4], 2);
  EXPECT_EQ(out2[5], 0xEE);
}

// Whole-stream mode: root size 8 without a size byte, codes straight from the stream, no
// sub-blocks (the old TIFF LZW layout).
TEST(GifLzw, WholeStreamMode) {
  TCodeWriter w;
  w.Put(256, 9);
  const std::vector<int> codes = {'A', 'B', 258, 260, 'C', 257};  // A B AB ABA C
  for (int c : codes) w.Put(c, 9);
  TMemoryStream s = StreamOf(w.Finish());
  std::vector<uint8_t> out(8, 0);
  ASSERT_TRUE(GifLzwDecode(s, 2, 4, true, out.data(), false));
  EXPECT_EQ(std::string(out.begin(), out.end()), "ABABABAC");
  EXPECT_EQ(s.Position(), s.Size());
}

// Random pictures of every depth, plain and interlaced, survive encoding and decoding; packets
// are at most 254 bytes; the same input gives the same bytes.
TEST(GifLzw, RoundTrips) {
  std::mt19937 rng(12);
  struct TCase {
    int Bits, Width, Height;
    bool Smooth;
  };
  for (const TCase c : {TCase{1, 33, 17, false}, TCase{2, 1, 1, false}, TCase{3, 100, 7, true}, TCase{4, 257, 3, false},
                        TCase{5, 64, 64, true}, TCase{6, 5, 300, false}, TCase{7, 200, 100, false},
                        TCase{8, 640, 480, false}, TCase{8, 640, 480, true}}) {
    for (bool interlaced : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.Bits << " bits " << c.Width << "x" << c.Height << " interlaced "
                                      << interlaced);
      std::vector<uint8_t> px(size_t(c.Width) * c.Height);
      for (size_t i = 0; i < px.size(); ++i)
        px[i] = uint8_t(c.Smooth ? (i / 37 + (i % size_t(c.Width)) / 9) % (1u << c.Bits) : rng() % (1u << c.Bits));
      TMemoryStream s;
      ASSERT_TRUE(GifLzwEncode(s, c.Height, c.Width, c.Bits, px.data(), interlaced));
      const std::vector<uint8_t> bytes = StreamBytes(s);
      ASSERT_GE(bytes.size(), 3u);
      EXPECT_EQ(bytes[0], std::max(2, c.Bits));
      size_t at = 1;
      while (at < bytes.size() && bytes[at] != 0) {
        EXPECT_LE(bytes[at], 254);
        at += 1 + bytes[at];
      }
      EXPECT_EQ(at, bytes.size() - 1) << "sub-blocks end with the terminator";

      // Decoding the interlaced data as interlaced gives the rows back in place.
      s.SetPosition(0);
      std::vector<uint8_t> out(px.size(), 0xEE);
      ASSERT_TRUE(GifLzwDecode(s, c.Height, c.Width, false, out.data(), interlaced));
      EXPECT_EQ(out, px);

      TMemoryStream again;
      ASSERT_TRUE(GifLzwEncode(again, c.Height, c.Width, c.Bits, px.data(), interlaced));
      EXPECT_EQ(StreamBytes(again), bytes);
    }
  }
}

}  // namespace
