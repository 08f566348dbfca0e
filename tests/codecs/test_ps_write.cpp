// PostScript writing: the run-length and base-85 coders, the document's comment structure, page
// fitting, every compression rendered back by Ghostscript, multi-page documents that are complete
// after every page, and the 32-bit position rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PrintCheck.h"
#include "codecs/ps/ps.h"
#include "codecs/ps/psenc.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "io/VNVarnixIO.h"
#include "platform/VNBase.h"
#include "platform/VNStreams.h"

namespace {

using namespace varnix;
using namespace printcheck;

// RunLengthDecode as the filters do it; false on a malformed block.
bool RleDecode(const std::vector<uint8_t>& In, std::vector<uint8_t>& Out) {
  size_t i = 0;
  while (i < In.size()) {
    // A length byte below 128 announces n + 1 bytes to copy, one above 128 a byte to repeat 257 -
    // n times, and 128 ends the data. So 254, 5, 128 decodes to 5, 5, 5.
    const uint8_t n = In[i++];
    // The end byte must also be the last one; anything behind it counts as malformed.
    if (n == 128) return i == In.size();
    if (n < 128) {
      if (i + n + 1 > In.size()) return false;
      Out.insert(Out.end(), In.begin() + long(i), In.begin() + long(i + n + 1));
      i += n + 1u;
    } else {
      if (i >= In.size()) return false;
      Out.insert(Out.end(), size_t(257 - n), In[i++]);
    }
  }
  return false;  // no end byte
}

TEST(PsCoders, RunLength) {
  struct TCase {
    std::vector<uint8_t> In, Want;
  };
  const std::vector<TCase> cases = {
      {{}, {128}},
      {{7}, {0, 7, 128}},
      {{5, 5, 5}, {254, 5, 128}},
      {{1, 2, 3}, {2, 1, 2, 3, 128}},
      {{1, 2, 2, 3}, {1, 1, 2, 1, 2, 3, 128}},  // the first byte of a pair still ends the literal
      {{4, 4, 4, 1, 2}, {254, 4, 1, 1, 2, 128}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    VNRunLengthEncode(c.In.data(), c.In.size(), out);
    EXPECT_EQ(out, c.Want);
  }
  // Long runs and literals split at 128 bytes and decode to the input.
  std::vector<uint8_t> big(300, 9);
  // Neighbouring values differ by 7 modulo 256, so this half contains no runs and must be coded as
  // literals.
  for (int i = 0; i < 300; ++i) big.push_back(uint8_t(i * 7));
  big.push_back(4);
  std::vector<uint8_t> coded, back;
  VNRunLengthEncode(big.data(), big.size(), coded);
  ASSERT_TRUE(RleDecode(coded, back));
  EXPECT_EQ(back, big);
  // The first block is a run of the greatest length, 128, out of the 300 equal bytes; its length
  // byte is 129.
  EXPECT_EQ(coded[0], 257 - 128);
}

TEST(PsCoders, Ascii85) {
  struct TCase {
    std::string In, Want;
    // The expected return value: the characters of the data alone, without the end marker and line
    // breaks.
    size_t Chars;
  };
  // Four bytes become five characters, four zero bytes the single z, and a rest of n bytes n + 1
  // characters. So "sure." gives 5 + 2 = 7, and a lone zero byte at the end gives two exclamation
  // marks, not z. The strings with zeros state their length, since a plain literal would end at
  // the first one.
  const TCase cases[] = {
      {"", "~>\r\n", 0},
      {"Man ", "9jqo^~>\r\n", 5},
      {std::string(4, '\0'), "z~>\r\n", 1},
      {std::string("\0\0\0\0\0", 5), "z!!~>\r\n", 3},
      {"sure.", "F*2M7/c~>\r\n", 7},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    EXPECT_EQ(VNAscii85Encode(reinterpret_cast<const uint8_t*>(c.In.data()), c.In.size(), out), c.Chars);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.Want);
  }
  // Lines break after the group that passes 74 characters.
  std::vector<uint8_t> data(200, 0x41), out;
  VNAscii85Encode(data.data(), data.size(), out);
  const std::string t(out.begin(), out.end());
  // Fifteen groups of five make 75 characters, the first count above 74.
  EXPECT_EQ(t.find("\r\n"), 75u);
}

// P is passed by reference because the writer stores the samples and bits it used in it, which the
// caller checks. The string is built from the size, so zero bytes do not end it.
std::string PsOf(TVNBitmap& Bmp, TIOParams& P) {
  TMemoryStream ms;
  TProgressRec progress;
  WritePSImage(ms, Bmp, P, progress);
  return std::string(reinterpret_cast<const char*>(ms.Memory()), size_t(ms.Size()));
}

TEST(PsWrite, OnePageStructureAndFit) {
  struct TCase {
    int W, H;
    const char* Scale;
  };
  // The page is 595 by 842 points and the image is enlarged until one side fills it: 100 x 40
  // gives 595 and 595 * 40 / 100 = 238, while 40 x 100 is bounded by the height and gives 842 * 40
  // / 100 = 337 rounded. The height is negative because the origin was moved to the top edge, from
  // where rows run down.
  const TCase cases[] = {{100, 40, "595 -238 scale"}, {10, 10, "595 -595 scale"}, {40, 100, "337 -842 scale"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Scale);
    TVNBitmap bmp;
    PaintColour(bmp, c.W, c.H);
    TIOParams p;
    const std::string t = PsOf(bmp, p);
    EXPECT_EQ(t.rfind("%!PS-Adobe-3.0\r\n%%Creator: Varnix\r\n%%Title: No Title\r\n", 0), 0u);
    EXPECT_NE(t.find("\r\n%%Pages: 1     \r\n%%BoundingBox: 0 0 594 841\r\n%%EndComments\r\n%%Page: 1 1\r\n0 842 translate\r\n"),
              std::string::npos);
    EXPECT_NE(t.find(std::string("\r\n") + c.Scale + "\r\n"), std::string::npos);
    EXPECT_NE(t.find("[ " + std::to_string(c.W) + " 0 0 " + std::to_string(c.H) + " 0 0 ]"), std::string::npos);
    EXPECT_TRUE(t.ends_with("%%EndData\r\nshowpage\r\n%%Trailer\r\n%%EOF\r\n"));
    EXPECT_EQ(p.BitsPerSample(), 8);
    EXPECT_EQ(p.SamplesPerPixel(), 3);
    // The data line counts the base-85 characters between "colorimage" and "%%EndData".
    const size_t b = t.find("%%BeginData:      ");
    // Skips the 12 characters of the keyword and the six blanks searched for; stoul passes over
    // further blanks and stops behind the number.
    const size_t n = std::stoul(t.substr(b + 18));
    const size_t from = t.find("colorimage\r\n") + 12, to = t.find("%%EndData");
    size_t chars = 0;
    bool marker = false;
    for (size_t i = from; i < to; ++i) {
      // The tilde is no base-85 digit, so it can only begin the end marker. The character > is a
      // digit as well and is left out only directly after a tilde.
      const char ch = t[i];
      if (ch == '~') marker = true;
      else if (marker && ch == '>') marker = false;
      else if (ch != '\r' && ch != '\n') ++chars;
    }
    EXPECT_EQ(chars, n);
  }
}

// Every compression, colour and 1-bit: Ghostscript renders the page back to the pixels (exactly,
// or within the loss of the same JPEG coding). The paper is the image's size in points.
TEST(PsWrite, EveryCompressionRendersBack) {
  if (!HaveTool("gs")) GTEST_SKIP() << "ghostscript missing";
  struct TCase {
    TIOPSCompression Comp;
    bool Mono;
    const char* Operator;
  };
  // Colour pages use the fax settings no differently from run-length, and a 1-bit page asked for
  // as JPEG is coded as fax. K -1 stands for Group 4, a positive K for two-dimensional Group 3.
  const TCase cases[] = {
      {ioPS_RLE, false, "rstr readstring"},  {ioPS_G4FAX, false, "rstr readstring"},
      {ioPS_G3FAX2D, false, "rstr readstring"}, {ioPS_JPEG, false, "/DCTDecode"},
      {ioPS_RLE, true, "/RunLengthDecode filter\r\n"}, {ioPS_G4FAX, true, "<< /K -1 /BlackIs1 true"},
      {ioPS_G3FAX2D, true, "<< /K 1 /BlackIs1 true"},  {ioPS_JPEG, true, "<< /K 1 /BlackIs1 true"},
  };
  // 61 is no multiple of 8, so each 1-bit row ends in a byte of which only five bits belong to the
  // image.
  const int W = 61, H = 37;
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.Comp)) + (c.Mono ? " 1-bit" : " colour"));
    TVNBitmap bmp;
    if (c.Mono) PaintMono(bmp, W, H);
    else PaintColour(bmp, W, H);
    TVNBitmap expected(&bmp);
    expected.SetPixelFormat(vn24RGB);
    const bool lossy = !c.Mono && c.Comp == ioPS_JPEG;
    // The reference takes the same loss: the picture is saved as JPEG and loaded again, which
    // leaves only small differences between decoders for the comparison.
    if (lossy) {
      const std::string jpg = TempPath("ref.jpg");
      TVNBitmap src(&bmp);
      TVarnixIO::CreateFromBitmap(src)->SaveToFileJpeg(jpg);
      ASSERT_TRUE(TVarnixIO::CreateFromBitmap(expected)->LoadFromFileJpeg(jpg));
    }
    auto io = TVarnixIO::CreateFromBitmap(bmp);
    io->Params().SetPS_PaperWidth(W);
    io->Params().SetPS_PaperHeight(H);
    io->Params().SetPS_Compression(c.Comp);
    const std::string file = TempPath("c" + std::to_string(int(c.Comp)) + (c.Mono ? "m" : "c") + ".ps");
    io->SaveToFilePS(file);
    ASSERT_FALSE(io->Aborting());
    EXPECT_NE(FileText(file).find(c.Operator), std::string::npos);
    TVNBitmap gs;
    // At 72 dpi one point is one pixel, so the rendering needs no scaling and can be compared
    // pixel by pixel.
    ASSERT_TRUE(RenderGs(file, 1, 72, gs, W, H));
    EXPECT_EQ(gs.Width(), W);
    EXPECT_EQ(gs.Height(), H);
    if (lossy) EXPECT_LE(MeanDiff(expected, gs), 2);
    else EXPECT_EQ(MaxDiff(expected, gs), 0);
  }
}

// Pages added one by one: after each the file (with a trailer appended) is a whole document.
TEST(PsWrite, MultiPageCompleteAfterEveryPage) {
  const std::string file = TempPath("multi.ps");
  TIOParams p;
  p.SetPS_PaperWidth(40);
  p.SetPS_PaperHeight(30);
  TFileStream fs(file, fmCreate);
  TVNPSDocument doc = WritePSHeader(fs, p);
  TVNBitmap pages[3];
  PaintColour(pages[0], 40, 30);
  PaintMono(pages[1], 40, 30);
  PaintColour(pages[2], 20, 15);
  TProgressRec progress;
  for (int i = 0; i < 3; ++i) {
    WritePSPage(fs, doc, pages[i], p, progress);
    // The page count in the header is rewritten in place with each page. The line is padded with
    // blanks to 16 bytes including the carriage return, so a new number does not shift what
    // follows.
    fs.SetPosition(doc.PagesPos);
    char line[17] = {};
    fs.Read(line, 16);
    EXPECT_EQ(std::string(line), "%%Pages: " + std::to_string(i + 1) + "     \r");
    // The check above left the position inside the header; it goes back to the end of the last
    // page, where the next page or the trailer belongs.
    fs.SetPosition(doc.EndPos);
  }
  WritePSTrailer(fs, doc);
  const std::string t = FileText(file);
  EXPECT_NE(t.find("%%Page: 3 3\r\n"), std::string::npos);
  EXPECT_TRUE(t.ends_with("%%EndData\r\nshowpage\r\n%%Trailer\r\n%%EOF\r\n"));
  // Comes after the checks of the text, so those count even where Ghostscript is not installed.
  if (!HaveTool("gs")) GTEST_SKIP() << "ghostscript missing";
  for (int i = 0; i < 3; ++i) {
    TVNBitmap out, expected(&pages[i]);
    expected.SetPixelFormat(vn24RGB);
    ASSERT_TRUE(RenderGs(file, i + 1, 72, out, 40, 30));
    if (i == 2) {  // enlarged twice to fill the paper
      TVNBitmap twice;
      twice.Allocate(40, 30, vn24RGB);
      // Both sides double, 20 to 40 and 15 to 30, so each source pixel covers a 2 x 2 block: (5,
      // 3) comes from (2, 1).
      for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) twice.SetPixels_vn24RGB(x, y, expected.Pixels(x / 2, y / 2));
      EXPECT_EQ(MaxDiff(twice, out), 0);
    } else {
      EXPECT_EQ(MaxDiff(expected, out), 0) << i;
    }
  }
}

// A stream whose positions lie beyond 4 GiB: the document handle cannot hold them.
class TFarStream : public TStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  // Drops the bytes but reports them as written, so that the position alone can make the header
  // fail.
  int64_t Write(const void*, int64_t Count) override {
    fPos += Count;
    return Count;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    fPos = Origin == soBeginning ? Offset : fPos + Offset;
    return fPos;
  }

 private:
  // 5 * 2^30 = 5368709120 is more than 4294967295, the greatest unsigned 32-bit number.
  int64_t fPos = int64_t(5) << 30;
};

TEST(PsWrite, PositionBeyond32BitsIsRefused) {
  TFarStream s;
  TIOParams p;
  try {
    WritePSHeader(s, p);
    ADD_FAILURE() << "no error";
  } catch (const EVNException& e) {
    EXPECT_STREQ(e.what(), "Integer out of range");
  }
}

}  // namespace
