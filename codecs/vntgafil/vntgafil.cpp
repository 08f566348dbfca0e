// TGA reader and writer.
#include "codecs/vntgafil/vntgafil.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "image/VNDefs.h"
#include "image/VNParams.h"
#include "image/VNQuantizer.h"
#include "image/VNSettings.h"
#include "platform/VNStreams.h"

namespace varnix {

namespace {

constexpr int kHeaderSize = 18;
constexpr int kFooterSize = 26;
constexpr int kExtensionSize = 495;
constexpr int kExtensionMinSize = 482;  // up to and including the gamma fields
constexpr char kSignature[] = "TRUEVISION-XFILE.";  // with its zero byte: 18 bytes

// Offsets within the extension area.
constexpr int kExtAuthor = 2, kExtDate = 367, kExtJobName = 379, kExtKeyColour = 470, kExtAspect = 474,
              kExtGamma = 478, kExtAttributes = 494;
// The reader accepts text that fills all 41 bytes, while the writer cuts text to 40 so that a zero
// byte is left at the end.
constexpr int kTextField = 41;

// Built byte by byte, so the result depends neither on the host's byte order nor on the alignment
// of p.
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) | (uint32_t(Get16(p + 2)) << 16); }
void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v & 0xFFFF);
  Put16(p + 2, v >> 16);
}

// Text of a fixed field: up to its first zero byte.
std::string FieldText(const uint8_t* p, size_t n) {
  // The bound n matters: a field filled to its last byte has no zero to stop at.
  size_t len = 0;
  while (len < n && p[len]) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

// 5-5-5 with blue in the low bits; each channel times 8.
TRGB From555(uint16_t v) { return TRGB{uint8_t((v & 0x1F) << 3), uint8_t(((v >> 5) & 0x1F) << 3), uint8_t(((v >> 10) & 0x1F) << 3)}; }

// The 18 header bytes widened to int, so that sums and differences such as 256 - MapFirst can't
// wrap at 16 bits. Decode checks nothing; TTgaReader::Read does the range tests.
struct TTgaHeader {
  int IdLength = 0, MapType = 0, ImageType = 0, MapFirst = 0, MapLength = 0, MapEntryBits = 0;
  int XOrigin = 0, YOrigin = 0, Width = 0, Height = 0, Depth = 0, Descriptor = 0;

  void Decode(const uint8_t* h) {
    IdLength = h[0];
    MapType = h[1];
    ImageType = h[2];
    MapFirst = Get16(h + 3);
    MapLength = Get16(h + 5);
    MapEntryBits = h[7];
    XOrigin = Get16(h + 8);
    YOrigin = Get16(h + 10);
    Width = Get16(h + 12);
    Height = Get16(h + 14);
    Depth = h[16];
    Descriptor = h[17];
  }
};

// Reads the footer and extension area into Params; without them the defaults stand.
void ReadExtension(TStream& Stream, int64_t Start, int64_t Total, TIOParams& Params) {
  // The defaults go in first, because each return below leaves Params as it stands, and values
  // from an earlier picture must not survive.
  Params.SetTGA_Author(std::string());
  Params.SetTGA_ImageName(std::string());
  Params.SetTGA_Date(VNDate());
  Params.SetTGA_Background(TRGB{0, 0, 0});
  Params.SetTGA_AspectRatio(1.0);
  Params.SetTGA_Gamma(2.2);
  // Without this test a very short stream would make the seek below land before Start.
  if (Total < kHeaderSize + kFooterSize) return;
  uint8_t footer[kFooterSize];
  Stream.SetPosition(Start + Total - kFooterSize);
  if (Stream.Read(footer, kFooterSize) != kFooterSize) return;
  if (std::memcmp(footer + 8, kSignature, sizeof kSignature) != 0) return;
  const int64_t offset = Get32(footer);
  // The area must lie between header and footer. With a Total of 1000 the footer starts at 974, so
  // the largest accepted offset is 492; an offset of 0 also ends here.
  if (offset < kHeaderSize || offset + kExtensionMinSize > Total - kFooterSize) return;
  uint8_t ext[kExtensionSize] = {};
  // An area shorter than 495 bytes is read as far as the footer, and the rest of ext stays zero.
  const int64_t n = std::min<int64_t>(kExtensionSize, Total - kFooterSize - offset);
  Stream.SetPosition(Start + offset);
  if (Stream.Read(ext, n) != n) return;

  Params.SetTGA_Author(FieldText(ext + kExtAuthor, kTextField));
  Params.SetTGA_ImageName(FieldText(ext + kExtJobName, kTextField));
  const uint8_t* d = ext + kExtDate;
  const int month = Get16(d), day = Get16(d + 2), year = Get16(d + 4), hour = Get16(d + 6), minute = Get16(d + 8),
            second = Get16(d + 10);
  if (month >= 1 && month <= 12 && day >= 1 && day <= 31 && year >= 1 && year <= 2499 && hour < 24 && minute < 60 &&
      second < 60) {
    // A day past the month's end (31 April) is not a date.
    const TDateTime when = VNEncodeDateTime(year, month, day, hour, minute, second);
    int y, m, dd, hh, mi, ss;
    if (VNDecodeDateTime(when, y, m, dd, hh, mi, ss) && y == year && m == month && dd == day) Params.SetTGA_Date(when);
  }
  const uint8_t* k = ext + kExtKeyColour;
  // The key colour is stored as alpha, red, green, blue, while TRGB starts with blue. The alpha
  // byte k[0] is not used.
  Params.SetTGA_Background(TRGB{k[3], k[2], k[1]});
  const int an = Get16(ext + kExtAspect), ad = Get16(ext + kExtAspect + 2);
  // A zero in either half means no ratio is given, so the default set above stays; this also keeps
  // the division from meeting a zero.
  if (an && ad) Params.SetTGA_AspectRatio(double(an) / ad);
  const int gn = Get16(ext + kExtGamma), gd = Get16(ext + kExtGamma + 2);
  if (gn && gd) Params.SetTGA_Gamma(double(gn) / gd);
}

// Pixel data, raw or in packets; packets may run on from one row into the next.
class TPixelSource {
 public:
  // Data is borrowed and must outlive the object. PixelBytes may be at most 4, the size of fValue.
  TPixelSource(const uint8_t* Data, int64_t Size, int PixelBytes, bool Rle)
      : fData(Data), fSize(Size), fPixel(PixelBytes), fRle(Rle) {}

  // Fills Count pixels of PixelBytes each; false when the data ends first.
  bool Fill(uint8_t* Out, int64_t Count) {
    // Raw data is all or nothing: if the request doesn't fit, nothing is copied and fPos stays
    // put. In packet mode Out may be partly filled when false comes back.
    const int64_t bytes = Count * fPixel;
    if (!fRle) {
      if (fSize - fPos < bytes) return false;
      std::memcpy(Out, fData + fPos, size_t(bytes));
      fPos += bytes;
      return true;
    }
    int64_t done = 0;
    while (done < Count) {
      // A packet header is read only once the previous packet is used up. fLeft, fRun and fValue
      // outlast the call, so with rows of 10 pixels a run of 15 gives 10 to this call and 5 to the
      // next.
      if (fLeft == 0) {
        if (fPos >= fSize) return false;
        const uint8_t h = fData[fPos++];
        // The low seven bits hold the count less one, and the top bit marks a run: 0x83 repeats
        // one pixel 4 times, 0x02 is followed by 3 separate pixels.
        fLeft = (h & 0x7F) + 1;
        fRun = (h & 0x80) != 0;
        if (fRun) {
          if (fSize - fPos < fPixel) return false;
          std::memcpy(fValue, fData + fPos, size_t(fPixel));
          fPos += fPixel;
        }
      }
      // Takes whatever is smaller, the rest of the packet or the rest of the request, so Out is
      // never overrun by a packet that crosses a row.
      const int64_t n = std::min<int64_t>(fLeft, Count - done);
      uint8_t* o = Out + done * fPixel;
      if (fRun) {
        for (int64_t i = 0; i < n; ++i) std::memcpy(o + i * fPixel, fValue, size_t(fPixel));
      } else {
        // Only the part needed now has to be present, so a last raw packet that promises more
        // pixels than the picture uses does no harm.
        if (fSize - fPos < n * fPixel) return false;
        std::memcpy(o, fData + fPos, size_t(n * fPixel));
        fPos += n * fPixel;
      }
      done += n;
      fLeft -= int(n);
    }
    return true;
  }
  // Bytes consumed so far, packet headers included. Read uses it to leave the stream just behind
  // the pixel data.
  int64_t Position() const { return fPos; }

 private:
  const uint8_t* fData;
  int64_t fSize;
  int fPixel;
  bool fRle;
  int64_t fPos = 0;
  int fLeft = 0;
  bool fRun = false;
  uint8_t fValue[4] = {};
};

class TTgaReader {
 public:
  TTgaReader(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress)
      : fStream(Stream), fBitmap(Bitmap), fParams(Params), fProgress(Progress) {}
  bool Read(bool IgnoreAlpha, std::unique_ptr<TVNMask>& Mask, bool ParamsOnly);

 private:
  TStream& fStream;
  TVNBitmap& fBitmap;
  TIOParams& fParams;
  TProgressRec& fProgress;
};

// Works strictly in file order: header, identification, colour map, pixels. Params is filled on
// the way, so a false return can leave some of its fields already changed, and the bitmap too once
// rows are being decoded.
bool TTgaReader::Read(bool IgnoreAlpha, std::unique_ptr<TVNMask>& Mask, bool ParamsOnly) {
  const int64_t start = fStream.Position();
  const int64_t total = fStream.Size() - start;
  if (total < kHeaderSize) return false;  // truncated header

  ReadExtension(fStream, start, total, fParams);

  uint8_t h[kHeaderSize];
  // ReadExtension may have moved the stream to the end, so the header is sought afresh; from here
  // on the reads follow one another.
  fStream.SetPosition(start);
  if (fStream.Read(h, kHeaderSize) != kHeaderSize) return false;
  TTgaHeader hd;
  hd.Decode(h);
  fParams.SetTGA_XPos(hd.XOrigin);
  fParams.SetTGA_YPos(hd.YOrigin);
  const int type = hd.ImageType;
  const int depth = hd.Depth;
  // Types 9 to 11 are the run-length coded forms of types 1 to 3, which is why type >= 9 serves as
  // the compression test further down.
  if (!((type >= 1 && type <= 3) || (type >= 9 && type <= 11))) return false;
  if (depth != 1 && depth != 4 && depth != 8 && depth != 15 && depth != 16 && depth != 24 && depth != 32) return false;
  if (hd.MapType > 1) return false;
  if (hd.Width == 0 || hd.Height == 0) return false;
  const bool mapped = type == 1 || type == 9;
  const bool gray = type == 3 || type == 11;
  if (mapped && (hd.MapType != 1 || (depth != 8 && depth != 4))) return false;  // an index needs a map
  // Grey pixels of 16 bits are a grey byte and an alpha byte.
  const bool grayAlpha = gray && depth == 16;
  if (gray && depth != 1 && depth != 8 && !grayAlpha) return false;

  // Identification field: text, without a final zero byte.
  std::vector<uint8_t> id(static_cast<size_t>(hd.IdLength));
  // Even when the text is of no interest these bytes must be consumed, since the colour map or the
  // pixels begin right after them.
  if (hd.IdLength && fStream.Read(id.data(), hd.IdLength) != hd.IdLength) return false;
  while (!id.empty() && id.back() == 0) id.pop_back();
  fParams.SetTGA_Descriptor(std::string(id.begin(), id.end()));

  // Default palette: 3-3-2 levels.
  std::array<TRGB, 256> palette;
  std::array<uint8_t, 256> paletteAlpha;
  // Entries without an alpha byte of their own count as opaque.
  paletteAlpha.fill(255);
  // Index 255 is r = 7, g = 7, b = 3 and gives 252 in all three channels. Indexes that a colour
  // map in the file doesn't cover keep these colours.
  for (int r = 0; r < 8; ++r)
    for (int g = 0; g < 8; ++g)
      for (int b = 0; b < 4; ++b)
        palette[size_t(r * 32 + g * 4 + b)] = TRGB{uint8_t(b * 64 + 60), uint8_t(g * 32 + 28), uint8_t(r * 32 + 28)};
  bool mapAlpha = false;
  if (hd.MapType == 1) {
    const int eb = hd.MapEntryBits;
    if (eb != 15 && eb != 16 && eb != 24 && eb != 32) return false;
    // Rounds up to whole bytes, so 15-bit entries take two bytes like 16-bit ones.
    const int entry = (eb + 7) / 8;
    const int64_t mapBytes = int64_t(hd.MapLength) * entry;
    // The right side is the number of bytes left in the stream. Testing it before the vector is
    // made keeps a false map length from causing a pointless allocation.
    if (mapBytes > total - fStream.Position() + start) return false;
    std::vector<uint8_t> map(static_cast<size_t>(mapBytes));
    if (mapBytes && fStream.Read(map.data(), mapBytes) != mapBytes) return false;
    // Keeps the entries inside the 256 places of palette: MapFirst 250 with MapLength 20 gives 6,
    // and MapFirst 300 gives 0. The whole map has been read by now, so the stream is right in
    // either case.
    const int count = std::clamp(256 - hd.MapFirst, 0, hd.MapLength);
    for (int i = 0; i < count; ++i) {
      const uint8_t* e = map.data() + size_t(i) * entry;
      const size_t at = size_t(hd.MapFirst + i);
      if (entry == 2) palette[at] = From555(Get16(e));
      else palette[at] = TRGB{e[0], e[1], e[2]};
      if (entry == 4) paletteAlpha[at] = e[3];
    }
    // A true-colour picture may carry a map as well; its entries say nothing about the
    // transparency of the pixels, hence the test of mapped.
    mapAlpha = eb == 32 && mapped;
    // With count 0, MapFirst may lie beyond the array, so the pointer is formed only for a
    // positive count.
    if (count > 0) fParams.InitColorMap(count, palette.data() + hd.MapFirst);
    else fParams.FreeColorMap();
    fParams.SetTGA_GrayLevel(false);
  } else if (depth == 8) {
    // A ramp in which every index is its own grey level, so 8-bit grey goes through the same
    // palette lookup as mapped pixels.
    for (int i = 0; i < 256; ++i) palette[size_t(i)] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
    fParams.FreeColorMap();
    fParams.SetTGA_GrayLevel(true);
  } else {
    if (depth == 1) {
      palette[0] = TRGB{0, 0, 0};
      palette[1] = TRGB{255, 255, 255};
    }
    fParams.FreeColorMap();
    fParams.SetTGA_GrayLevel(gray);
  }

  const int w = hd.Width, ht = hd.Height;
  fParams.SetTGA_Compressed(type >= 9);
  fParams.SetWidth(w);
  fParams.SetHeight(ht);
  fParams.SetOriginalWidth(w);
  fParams.SetOriginalHeight(ht);
  fParams.SetDpiX(VNGlobalSettings().DefaultDpiX());
  fParams.SetDpiY(VNGlobalSettings().DefaultDpiY());
  fParams.SetImageCount(1);
  switch (depth) {
    case 1: fParams.SetBitsPerSample(1), fParams.SetSamplesPerPixel(1); break;
    case 4: fParams.SetBitsPerSample(4), fParams.SetSamplesPerPixel(1); break;
    case 8: fParams.SetBitsPerSample(8), fParams.SetSamplesPerPixel(1); break;
    case 15:
    case 16:
      if (grayAlpha) fParams.SetBitsPerSample(8), fParams.SetSamplesPerPixel(1);
      else fParams.SetBitsPerSample(5), fParams.SetSamplesPerPixel(3);
      break;
    case 24: fParams.SetBitsPerSample(8), fParams.SetSamplesPerPixel(3); break;
    default: fParams.SetBitsPerSample(8), fParams.SetSamplesPerPixel(4); break;
  }
  // Everything that Params reports has been set by now; the stream stays at the first byte of
  // pixel data and Bitmap is untouched.
  if (ParamsOnly) return true;

  // Rows: depths below 8 are packed bytes (packets then count bytes), others whole pixels.
  const bool packed = depth < 8;
  const int pixelBytes = packed ? 1 : (depth + 7) / 8;
  // A unit is a byte for packed rows and a pixel otherwise: a row of 10 pixels is 2 units at depth
  // 1, 5 at depth 4 and 10 at depth 24.
  const int64_t rowUnits = packed ? (int64_t(w) * depth + 7) / 8 : w;
  const bool rle = type >= 9;
  const int64_t dataStart = fStream.Position();
  const int64_t dataLen = start + total - dataStart;
  // The data must be able to hold every row: a packet of 1 + pixelBytes bytes gives at most 128 units.
  const int64_t needed = rowUnits * ht;
  // The + 1 makes up for the remainder lost in the division. Ten bytes of 24-bit packets allow (10
  // / 4 + 1) * 128 = 384 units, ten raw bytes only 3. This is an upper bound that stops absurd
  // sizes before memory is taken; Fill still finds data that ends early.
  const int64_t capacity = rle ? (dataLen / (1 + pixelBytes) + 1) * 128 : dataLen / pixelBytes;
  if (needed > capacity) return false;
  VNCheckPixelLimit(w, ht);

  // The length of coded data is known only after decoding, so everything to the end of the stream
  // is loaded, a footer included. Raw data is cut to what the rows need.
  const int64_t readLen = rle ? dataLen : std::min(dataLen, needed * pixelBytes);
  std::vector<uint8_t> data(static_cast<size_t>(readLen));
  if (fStream.Read(data.data(), readLen) != readLen) return false;

  if (!fBitmap.Allocate(w, ht, depth == 1 ? vn1g : vn24RGB)) return false;
  const bool wantAlpha = !IgnoreAlpha && (depth == 32 || mapAlpha || grayAlpha);
  std::unique_ptr<TVNMask> mask;
  if (wantAlpha) {
    mask = std::make_unique<TVNMask>(w, ht, 8);
    // Rows that are never reached because the loop below breaks off stay opaque.
    for (int y = 0; y < ht; ++y) std::memset(mask->ScanLine(y), 255, size_t(w));
  }
  // Bit 0x20 of the descriptor means the top row comes first, bit 0x10 that the pixels of a row
  // run from right to left.
  const bool topFirst = (hd.Descriptor & 0x20) != 0;
  const bool mirror = (hd.Descriptor & 0x10) != 0;

  TPixelSource src(data.data(), readLen, pixelBytes, rle);
  std::vector<uint8_t> raw(static_cast<size_t>(rowUnits * pixelBytes));
  std::vector<uint8_t> alpha(static_cast<size_t>(w), 255);
  bool anyAlpha = false;
  fProgress.per1 = 100.0 / ht;
  int lastPercent = -1;
  for (int row = 0; row < ht; ++row) {
    // Rows must be fetched one after another, as a packet may continue from the row before; only
    // the target row y depends on the orientation.
    if (!src.Fill(raw.data(), rowUnits)) return false;  // data ends before the last row
    const int y = topFirst ? row : ht - 1 - row;
    uint8_t* dst = fBitmap.ScanLine(y);
    if (!dst) return false;
    const uint8_t* s = raw.data();
    switch (depth) {
      case 1:
        std::memcpy(dst, s, size_t(rowUnits));
        break;
      case 4:
        for (int x = 0; x < w; ++x) {
          // Two pixels share a byte, the left one in the high half: x = 3 takes the low four bits
          // of s[1].
          const TRGB& c = palette[(s[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F];
          std::memcpy(dst + 3 * x, &c, 3);
        }
        break;
      case 8:
        for (int x = 0; x < w; ++x) {
          const TRGB& c = palette[s[x]];
          // Channels are stored blue, green, red, the byte order of vn24RGB rows throughout this
          // reader and writer.
          dst[3 * x] = c.b;
          dst[3 * x + 1] = c.g;
          dst[3 * x + 2] = c.r;
          alpha[size_t(x)] = paletteAlpha[s[x]];
        }
        break;
      case 15:
      case 16:
        if (grayAlpha) {
          for (int x = 0; x < w; ++x) {
            // The grey byte fills all three channels; the second byte of the pair is the alpha.
            dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = s[2 * x];
            alpha[size_t(x)] = s[2 * x + 1];
          }
        } else {
          for (int x = 0; x < w; ++x) {
            const TRGB c = From555(Get16(s + 2 * x));
            dst[3 * x] = c.b;
            dst[3 * x + 1] = c.g;
            dst[3 * x + 2] = c.r;
          }
        }
        break;
      case 24:
        std::memcpy(dst, s, size_t(w) * 3);
        break;
      default:
        for (int x = 0; x < w; ++x) {
          dst[3 * x] = s[4 * x];
          dst[3 * x + 1] = s[4 * x + 1];
          dst[3 * x + 2] = s[4 * x + 2];
          alpha[size_t(x)] = s[4 * x + 3];
        }
        break;
    }
    // Turned round only after decoding, since packets can be read in one direction only. Alpha
    // values move with their colours, and the middle pixel of an odd width stays where it is.
    if (mirror && depth >= 8) {
      for (int a = 0, b = w - 1; a < b; ++a, --b) {
        std::swap_ranges(dst + 3 * a, dst + 3 * a + 3, dst + 3 * b);
        std::swap(alpha[size_t(a)], alpha[size_t(b)]);
      }
    }
    if (mask) {
      std::memcpy(mask->ScanLine(y), alpha.data(), size_t(w));
      // Once a value other than 0 has turned up, later rows need no scan.
      if (!anyAlpha) anyAlpha = std::any_of(alpha.begin(), alpha.end(), [](uint8_t v) { return v != 0; });
    }
    if (!VNReportProgress(fProgress, int(Trunc((row + 1) * fProgress.per1)), lastPercent)) break;
  }
  // An alpha that is 0 everywhere was never meant as transparency.
  if (mask && anyAlpha) Mask = std::move(mask);
  // Loading may have run to the end of the stream, so the position is set back to the first byte
  // that the pixels did not use.
  fStream.SetPosition(dataStart + src.Position());
  return true;
}

// ---------------------------------------------------------------------------------------------
// Writing

// Buffered output that remembers a short write.
class TOut {
 public:
  // The extra 1024 bytes let small pieces pass the chunk size without a reallocation, because Put
  // appends first and flushes afterwards.
  explicit TOut(TStream& Stream) : fStream(Stream) { fBuf.reserve(kChunk + 1024); }
  // Sends out what early returns leave in the buffer. A failure here reaches nobody, so a writer
  // that cares must call Flush itself first.
  ~TOut() { Flush(); }
  void Put(const uint8_t* p, size_t n) {
    fBuf.insert(fBuf.end(), p, p + n);
    // Counts bytes accepted, not bytes flushed, so Written is the offset from the first byte put,
    // even while data waits in the buffer.
    fWritten += int64_t(n);
    if (fBuf.size() >= kChunk) Flush();
  }
  void Put(uint8_t b) { Put(&b, 1); }
  bool Flush() {
    // After one short write nothing more is sent and the buffer is just emptied, so the stream
    // never receives data behind a gap.
    if (!fBuf.empty() && !fFailed)
      fFailed = fStream.Write(fBuf.data(), int64_t(fBuf.size())) != int64_t(fBuf.size());
    fBuf.clear();
    return !fFailed;
  }
  bool Failed() const { return fFailed; }
  int64_t Written() const { return fWritten; }

 private:
  static constexpr size_t kChunk = 1 << 16;
  TStream& fStream;
  std::vector<uint8_t> fBuf;
  int64_t fWritten = 0;
  bool fFailed = false;
};

// One row of Count pixels of PixelBytes each in packets: 2 to 128 equal pixels make a run packet,
// other pixels go into raw packets that stop before the next pair of equal neighbours.
void PutRleRow(TOut& Out, const uint8_t* Row, int Count, int PixelBytes) {
  // Compares whole pixels by their bytes; both indexes must be below Count.
  auto same = [&](int a, int b) { return std::memcmp(Row + a * PixelBytes, Row + b * PixelBytes, size_t(PixelBytes)) == 0; };
  int i = 0;
  while (i < Count) {
    // Pixels A A A B C C become 0x82 A, 0x00 B, 0x81 C. The limit of 128 comes from the seven
    // count bits, which hold n - 1. As each call starts afresh, no packet crosses a row.
    int n = 1;
    while (i + n < Count && n < 128 && same(i, i + n)) ++n;
    if (n >= 2) {
      Out.Put(uint8_t(0x80 | (n - 1)));
      Out.Put(Row + i * PixelBytes, size_t(PixelBytes));
      i += n;
      continue;
    }
    n = 1;
    while (i + n < Count && n < 128 && !(i + n + 1 < Count && same(i + n, i + n + 1))) ++n;
    Out.Put(uint8_t(n - 1));
    Out.Put(Row + i * PixelBytes, size_t(n) * PixelBytes);
    i += n;
  }
}

// Numerator over denominator for a ratio kept with four decimals; ratios too large for a 16-bit
// numerator get a smaller denominator.
void PutRatio(uint8_t* p, double Value) {
  // A ratio of 1.5 becomes 15000 / 10000. For 10 the numerator would be 100000, so the denominator
  // drops to 6553 and the numerator to 65530. Values that are zero, negative, not finite or too
  // small for one step are stored as 0 / 0, which ReadExtension takes as not given.
  uint32_t num = 0, den = 10000;
  if (Value > 0 && std::isfinite(Value)) {
    if (Value * 10000 <= 65535) {
      num = uint32_t(Trunc(Value * 10000));
    } else {
      den = uint32_t(std::max<int64_t>(1, Trunc(65535 / Value)));
      num = uint32_t(std::min<int64_t>(65535, Trunc(Value * den)));
    }
  }
  Put16(p, num);
  Put16(p + 2, num ? den : 0);
}

bool Write(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TVNMask* Alpha, TProgressRec& Progress) {
  if (Bitmap.IsEmpty() || (Bitmap.PixelFormat() != vn24RGB && Bitmap.PixelFormat() != vn1g)) return false;
  const int w = Bitmap.Width(), h = Bitmap.Height();
  if (w > 0xFFFF || h > 0xFFFF) return false;  // the header holds 16-bit sizes
  // A mask that doesn't match the picture is dropped, not treated as an error, and the picture is
  // written without alpha.
  if (Alpha && (Alpha->IsEmpty() || Alpha->Width() != w || Alpha->Height() != h)) Alpha = nullptr;

  const int spp = Params.SamplesPerPixel(), bps = Params.BitsPerSample();
  // The one-sample depths override the choice made here, so a mask has an effect only when none of
  // them is asked for.
  int depth = Alpha ? 32 : 24;
  if (spp == 1 && bps == 1) depth = 1;
  else if (spp == 1 && bps == 4) depth = 4;
  else if (spp == 1 && bps == 8) depth = 8;
  const bool grayLevel = depth == 8 && Params.TGA_GrayLevel();
  const bool mapped = depth == 4 || (depth == 8 && !grayLevel);
  // PutRleRow is given w as its count, which fits rows of whole pixels but not the packed rows of
  // depths 1 and 4.
  const bool rle = Params.TGA_Compressed() && (depth == 8 || depth == 24);

  // Source rows: vn1g for depth 1, vn24RGB for the others.
  TVNBitmap* src = &Bitmap;
  std::unique_ptr<TVNBitmap> conv;
  if (depth == 1 && Bitmap.PixelFormat() != vn1g) {
    TRGB c0, c1;
    conv = VNConvertTo1Bit(&Bitmap, c0, c1, true);
    if (!conv || conv->IsEmpty()) return false;
    src = conv.get();
  } else if (depth != 1 && Bitmap.PixelFormat() != vn24RGB) {
    conv = std::make_unique<TVNBitmap>();
    if (!conv->Allocate(w, h, vn24RGB)) return false;
    conv->CopyAndConvertFormat(&Bitmap);
    src = conv.get();
  }

  std::array<TRGB, 256> palette{};
  std::unique_ptr<TVNQuantizer> quantizer;
  if (depth == 4 || depth == 8) {
    const int ncol = 1 << depth;
    // The quantizer works on src, so it must come after the conversion above, and before the grey
    // table and the map output, which both read palette.
    quantizer = std::make_unique<TVNQuantizer>(src, std::span<TRGB>(palette.data(), size_t(ncol)), ncol);
  }
  std::array<uint8_t, 256> grayOf{};
  // Grey output still goes through the quantizer: each index is replaced by the grey of its
  // palette colour, and no map is written.
  if (grayLevel)
    for (int i = 0; i < 256; ++i) grayOf[size_t(i)] = VNRGB2Gray(palette[size_t(i)]);

  // The length byte counts the text and its closing zero, so 254 characters give 255, the largest
  // value it can hold.
  std::string id = Params.TGA_Descriptor().substr(0, 254);
  uint8_t hd[kHeaderSize] = {};
  hd[0] = uint8_t(id.size() + 1);
  hd[1] = mapped ? 1 : 0;
  // 1 is mapped, 2 true colour, 3 grey or 1-bit; adding 8 marks the coded form, so compressed
  // palette output is type 9.
  const int baseType = mapped ? 1 : (depth == 1 || grayLevel) ? 3 : 2;
  hd[2] = uint8_t(rle ? baseType + 8 : baseType);
  Put16(hd + 5, mapped ? 1u << depth : 0);
  hd[7] = mapped ? 24 : 0;
  Put16(hd + 8, uint32_t(std::clamp(Params.TGA_XPos(), 0, 0xFFFF)));
  Put16(hd + 10, uint32_t(std::clamp(Params.TGA_YPos(), 0, 0xFFFF)));
  Put16(hd + 12, uint32_t(w));
  Put16(hd + 14, uint32_t(h));
  hd[16] = uint8_t(depth);
  // 0x20 announces the top row first, matching the loop from y = 0 below; the 8 is the number of
  // alpha bits per pixel.
  hd[17] = uint8_t(0x20 | (depth == 32 ? 8 : 0));

  TOut out(Stream);
  out.Put(hd, kHeaderSize);
  out.Put(reinterpret_cast<const uint8_t*>(id.data()), id.size());
  // The zero already counted in hd[0]; the reader strips it again.
  out.Put(uint8_t(0));
  if (mapped)
    for (int i = 0; i < (1 << depth); ++i) out.Put(reinterpret_cast<const uint8_t*>(&palette[size_t(i)]), 3);

  const int pixelBytes = depth < 8 ? 1 : depth / 8;
  const int64_t rowBytes = depth < 8 ? (int64_t(w) * depth + 7) / 8 : int64_t(w) * pixelBytes;
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
  Progress.per1 = 100.0 / h;
  int lastPercent = -1;
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src->ScanLine(y);
    if (!s) return false;
    const TRGB* px = reinterpret_cast<const TRGB*>(s);
    switch (depth) {
      case 1:
        std::memcpy(row.data(), s, size_t(rowBytes));
        // Clears the unused bits of the last byte: a width of 10 leaves 2 pixels there, and 0xFF
        // << 6 cut to a byte is 0xC0, which keeps just those two.
        if (w & 7) row.back() &= uint8_t(0xFF << (8 - (w & 7)));
        break;
      case 4:
        // The half bytes are added with |=, so the values of the previous row have to go first.
        std::fill(row.begin(), row.end(), 0);
        for (int x = 0; x < w; ++x) {
          // An index above 15 would spill into the neighbouring pixel's half of the byte.
          const int idx = std::clamp(quantizer->GetRGBIndex(px[x]), 0, 15);
          row[size_t(x >> 1)] |= uint8_t((x & 1) ? idx : idx << 4);
        }
        break;
      case 8:
        for (int x = 0; x < w; ++x) {
          const int idx = std::clamp(quantizer->GetRGBIndex(px[x]), 0, 255);
          row[size_t(x)] = grayLevel ? grayOf[size_t(idx)] : uint8_t(idx);
        }
        break;
      case 24:
        std::memcpy(row.data(), s, size_t(rowBytes));
        break;
      default: {
        // Only depth 32 gets here, and that depth is chosen only when Alpha is not null.
        const uint8_t* a = Alpha->ScanLine(y);
        for (int x = 0; x < w; ++x) {
          std::memcpy(&row[size_t(4 * x)], px + x, 3);
          row[size_t(4 * x + 3)] = a[x];
        }
        break;
      }
    }
    if (rle) PutRleRow(out, row.data(), w, pixelBytes);
    else out.Put(row.data(), row.size());
    if (out.Failed()) return false;
    // When the report asks to stop, the rows so far are flushed and neither extension area nor
    // footer follows.
    if (!VNReportProgress(Progress, int(Trunc((y + 1) * Progress.per1)), lastPercent)) return out.Flush();
  }

  // Extension area and footer.
  const int64_t extOffset = out.Written();
  uint8_t ext[kExtensionSize] = {};
  Put16(ext, kExtensionSize);
  const std::string author = Params.TGA_Author().substr(0, kTextField - 1);
  std::memcpy(ext + kExtAuthor, author.data(), author.size());
  int year, month, day, hour, minute, second;
  // A date that can't be decoded leaves the field at zero, and the reader turns down month 0 and
  // keeps its default.
  if (VNDecodeDateTime(Params.TGA_Date(), year, month, day, hour, minute, second)) {
    const int f[6] = {month, day, year, hour, minute, second};
    for (int i = 0; i < 6; ++i) Put16(ext + kExtDate + 2 * i, uint32_t(std::clamp(f[i], 0, 0xFFFF)));
  }
  const std::string name = Params.TGA_ImageName().substr(0, kTextField - 1);
  std::memcpy(ext + kExtJobName, name.data(), name.size());
  const TRGB key = Params.TGA_Background();
  ext[kExtKeyColour + 1] = key.r;
  ext[kExtKeyColour + 2] = key.g;
  ext[kExtKeyColour + 3] = key.b;
  PutRatio(ext + kExtAspect, Params.TGA_AspectRatio());
  PutRatio(ext + kExtGamma, Params.TGA_Gamma());
  // 3: the alpha bytes hold real transparency (0 would tell readers to ignore them).
  ext[kExtAttributes] = depth == 32 ? 3 : 0;
  out.Put(ext, kExtensionSize);
  uint8_t footer[kFooterSize] = {};
  // The next four bytes, the offset of a developer area, stay 0 because none is written. The
  // signature fills bytes 8 to 25 and must end the file, since the reader looks for it there.
  Put32(footer, uint32_t(extOffset));
  std::memcpy(footer + 8, kSignature, sizeof kSignature);
  out.Put(footer, kFooterSize);
  return out.Flush();
}

}  // namespace

void ReadTgaImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, bool IgnoreAlpha,
                  std::unique_ptr<TVNMask>& Mask, bool ParamsOnly, TProgressRec& Progress) {
  // Cleared first, so that no mask of an earlier picture remains when this one has none or fails.
  Mask.reset();
  TTgaReader reader(Stream, Bitmap, Params, Progress);
  try {
    // Both a refused picture and memory running out end as an abort flag; other exceptions pass
    // through to the caller.
    if (!reader.Read(IgnoreAlpha, Mask, ParamsOnly)) SetAbort(Progress);
  } catch (const std::bad_alloc&) {
    SetAbort(Progress);
  }
  // An abort may also be set from elsewhere while rows are decoded, so the flag is looked at even
  // after a successful Read.
  if (Progress.Aborting && Progress.Aborting->load()) Mask.reset();
}

void WriteTgaImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TVNMask* Alpha, TProgressRec& Progress) {
  if (!Write(Stream, Bitmap, Params, Alpha, Progress)) SetAbort(Progress);
}

}  // namespace varnix
