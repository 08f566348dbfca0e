// PostScript pages.
#include "codecs/ps/ps.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "codecs/jpegfilt/jpegfilt.h"
#include "codecs/ps/psenc.h"
#include "codecs/tiffilt/tifccitt.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "platform/VNBase.h"
#include "platform/VNStreams.h"

namespace varnix {

namespace {

void Line(TStream& S, const std::string& Text) {
  const std::string t = Text + "\r\n";
  S.WriteBuffer(t.data(), int64_t(t.size()));
}

// Offsets are kept in 32 bits in TVNPSDocument, so 4294967295 is the last position accepted.
uint32_t Pos32(int64_t Pos) {
  if (Pos < 0 || Pos > int64_t(UINT32_MAX)) throw EVNException("Integer out of range");
  return uint32_t(Pos);
}

// The page count left-justified in a six-character field.
std::string CountField(int Count) {
  // Padding keeps the line the same length for counts up to 999999 ("12" becomes "12" and four
  // spaces), which is what allows WritePSPage to overwrite it without moving the text behind it.
  std::string s = std::to_string(Count);
  if (s.size() < 6) s.append(6 - s.size(), ' ');
  return s;
}

std::string I(int64_t v) { return std::to_string(v); }

}  // namespace

TVNPSDocument WritePSHeader(TStream& S, const TIOParams& Params) {
  TVNPSDocument doc;
  Line(S, "%!PS-Adobe-3.0");
  Line(S, "%%Creator: Varnix");
  Line(S, "%%Title: " + Params.PS_Title());
  char date[64];
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  std::strftime(date, sizeof(date), "%a %b %d %H:%M:%S %Y", &t);
  Line(S, std::string("%%CreationDate: ") + date);
  Line(S, "%%DocumentData: Clean7Bit");
  Line(S, "%%LanguageLevel: 2");
  // Taken just before the line is written, since WritePSPage comes back to this exact byte.
  doc.PagesPos = Pos32(S.Position());
  Line(S, "%%Pages: " + CountField(0));
  Line(S, "%%BoundingBox: 0 0 " + I(Params.PS_PaperWidth() - 1) + " " + I(Params.PS_PaperHeight() - 1));
  Line(S, "%%EndComments");
  doc.EndPos = Pos32(S.Position());
  return doc;
}

// Codes the whole page in memory first, then raises the page count in the header, and finally
// writes the page at Doc.EndPos. Unsuitable bitmaps and a failed JPEG coding end the call before
// the stream is touched. Bitmap must be vn1g or vn24RGB, and Doc must come from WritePSHeader on
// the same stream.
void WritePSPage(TStream& S, TVNPSDocument& Doc, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  const int W = Bitmap.Width(), H = Bitmap.Height();
  const TVNPixelFormat pf = Bitmap.PixelFormat();
  if (W <= 0 || H <= 0) throw EVNException("Bitmap is not valid");
  if (pf != vn1g && pf != vn24RGB) throw EVNException("Unsupported pixel format for a PostScript page");
  const bool mono = pf == vn1g;
  TIOPSCompression comp = Params.PS_Compression();
  if (mono && comp == ioPS_JPEG) comp = ioPS_G3FAX2D;  // no DCT form for 1-bit pages
  Params.SetBitsPerSample(mono ? 1 : 8);
  Params.SetSamplesPerPixel(mono ? 1 : 3);

  // The page's data first, so that its length is known for the data line.
  std::vector<uint8_t> data;
  data.reserve(8u << 20);
  size_t chars = 0;
  int last = -1;
  if (!mono && comp == ioPS_JPEG) {
    TMemoryStream ms;
    SaveJpegImage(ms, Bitmap, Params, Progress);
    if (Progress.Aborting && Progress.Aborting->load()) return;
    chars = VNAscii85Encode(ms.Memory(), size_t(ms.Size()), data);
  } else if (!mono) {
    std::vector<uint8_t> plane(static_cast<size_t>(W));
    std::vector<uint8_t> rle;
    for (int y = 0; y < H; ++y) {
      const uint8_t* s = Bitmap.ScanLine(y);
      for (int c = 2; c >= 0; --c) {  // red, green, blue (stored blue first)
        // With c = 2 this picks bytes 2, 5, 8 and so on, the red samples of the row.
        for (int x = 0; x < W; ++x) plane[size_t(x)] = s[x * 3 + c];
        rle.clear();
        VNRunLengthEncode(plane.data(), plane.size(), rle);
        chars += VNAscii85Encode(rle.data(), rle.size(), data);
      }
      VNReportProgress(Progress, int(int64_t(y) * 100 / H), last);
    }
  } else {
    // Ten pixels take (10 + 7) / 8 = 2 bytes. Rows are packed back to back at this size, whatever
    // the spacing of the bitmap's own scan lines.
    const size_t rb = (size_t(W) + 7) / 8;
    std::vector<uint8_t> rows(rb * size_t(H));
    for (int y = 0; y < H; ++y) {
      std::memcpy(rows.data() + rb * size_t(y), Bitmap.ScanLine(y), rb);
      if (comp == ioPS_RLE) VNReportProgress(Progress, int(int64_t(y) * 100 / H), last);
    }
    std::vector<uint8_t> coded;
    if (comp == ioPS_RLE) {
      // The whole page is one block, so runs may cross row ends; the single decoding filter of the
      // page reads it as one stream.
      VNRunLengthEncode(rows.data(), rows.size(), coded);
    } else {
      const bool g4 = comp == ioPS_G4FAX;
      // The mode has to agree with /K in the page text: -1 goes with G4, 1 with G3.
      TIFFCCITTEncode(rows.data(), W, H, int64_t(rb), g4 ? TCCITTMode::G4 : TCCITTMode::G3, !g4, coded);
    }
    chars = VNAscii85Encode(coded.data(), coded.size(), data);
  }
  data.shrink_to_fit();

  // Page count in the header, rewritten in place.
  S.SetPosition(Doc.PagesPos);
  char head[16] = {};
  // 15 bytes are the 9 characters of the keyword with its space and the 6 of the count field.
  // After WritePSHeader the field holds 0, so the first page gets n = 1.
  const int64_t got = S.Read(head, 15);
  int count = Doc.Pages;  // a stream that cannot be read back keeps the count the handle holds
  if (got == 15) {
    count = 1;
    std::string field(head + 9, 5);
    const size_t b = field.find_first_not_of(' '), e = field.find_last_not_of(" \r\n");
    if (b != std::string::npos) {
      try {
        count = std::stoi(field.substr(b, e - b + 1));
      } catch (...) {
        count = 1;
      }
    }
  }
  const int n = count + 1;
  S.SetPosition(Doc.PagesPos);
  Line(S, "%%Pages: " + CountField(n));
  Doc.Pages = n;
  // Reading and rewriting the count moved the stream; the page has to continue where the document
  // ended.
  S.SetPosition(Doc.EndPos);

  const int PW = Params.PS_PaperWidth(), PH = Params.PS_PaperHeight();
  Line(S, "%%Page: " + I(n) + " " + I(n));
  // Moves the origin to the top edge of the paper. Together with the negative height in the scale
  // line, the first row is drawn at the top and the image grows downwards.
  Line(S, "0 " + I(PH) + " translate");
  // The smaller ratio fits both sides: on paper of 595 by 842 a bitmap of 1190 by 842 gives min(1,
  // 0.5) = 0.5, hence 595 by 421. Small bitmaps are enlarged the same way.
  const double f = std::min(double(PH) / H, double(PW) / W);
  // The lower bound keeps a very thin image visible, as a side that rounds to 0 would make the
  // scale degenerate.
  const int64_t w = std::max<int64_t>(1, std::min<int64_t>(PW, int64_t(std::nearbyint(W * f))));
  const int64_t h = std::max<int64_t>(1, std::min<int64_t>(PH, int64_t(std::nearbyint(H * f))));
  Line(S, I(w) + " -" + I(h) + " scale");
  Line(S, I(W) + " " + I(H) + " " + (mono ? "1" : "8"));
  Line(S, "[ " + I(W) + " 0 0 " + I(H) + " 0 0 ]");
  const std::string dataLine = "%%BeginData:      " + I(int64_t(chars)) + " ASCII Bytes";
  if (!mono && comp == ioPS_JPEG) {
    Line(S, "currentfile /ASCII85Decode filter << >> /DCTDecode filter");
    Line(S, "false 3");
    Line(S, dataLine);
    // The operator line must be the last one before the data, because the currentfile filter goes
    // on reading right behind it.
    Line(S, "colorimage");
  } else if (!mono) {
    // Each string holds one row of one colour, so its length must be the W used for the planes
    // above.
    Line(S, "/rstr " + I(W) + " string def");
    Line(S, "/gstr " + I(W) + " string def");
    Line(S, "/bstr " + I(W) + " string def");
    for (const char* str : {"rstr", "gstr", "bstr"})
      Line(S, std::string("{currentfile /ASCII85Decode filter /RunLengthDecode filter ") + str + " readstring pop}");
    Line(S, "true 3");
    Line(S, dataLine);
    Line(S, "colorimage");
  } else {
    if (comp == ioPS_RLE) {
      Line(S, "currentfile /ASCII85Decode filter /RunLengthDecode filter");
    } else {
      Line(S, std::string("currentfile /ASCII85Decode filter << /K ") + (comp == ioPS_G4FAX ? "-1" : "1") +
                  " /BlackIs1 true /Columns " + I(W) + " /Rows " + I(H) +
                  " /EndOfLine false /Uncompressed true /EncodedByteAlign false /EndOfBlock false >> /CCITTFaxDecode "
                  "filter");
    }
    Line(S, dataLine);
    Line(S, "image");
  }
  S.WriteBuffer(data.data(), int64_t(data.size()));
  Line(S, "%%EndData");
  Line(S, "showpage");
  // Recorded only after the page is complete, so the next page or the trailer follows it.
  Doc.EndPos = Pos32(S.Position());
}

void WritePSTrailer(TStream& S, TVNPSDocument& Doc) {
  S.SetPosition(Doc.EndPos);
  Line(S, "%%Trailer");
  Line(S, "%%EOF");
  Doc.EndPos = Pos32(S.Position());
}

void WritePSImage(TStream& S, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  TVNPSDocument doc = WritePSHeader(S, Params);
  WritePSPage(S, doc, Bitmap, Params, Progress);
  // After an abort no trailer is written; what already reached the stream stays there.
  if (Progress.Aborting && Progress.Aborting->load()) return;
  WritePSTrailer(S, doc);
}

}  // namespace varnix
