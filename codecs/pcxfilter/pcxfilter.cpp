// PCX reader and writer, DCX page tables.
#include "codecs/pcxfilter/pcxfilter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "image/VNParams.h"
#include "image/VNQuantizer.h"
#include "image/VNSettings.h"
#include "platform/VNStreams.h"

namespace varnix {

namespace {

// Sizes in bytes. The palette is 256 entries of three bytes, and the marker is the byte the writer
// puts in front of it.
constexpr int kHeaderSize = 128;
constexpr int kPaletteSize = 768;
constexpr uint8_t kPaletteMarker = 12;

// Low byte first: the bytes 0x80 0x02 give 640.
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
// Low word first, each word low byte first: 0x12345678 is stored as 78 56 34 12.
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v & 0xFFFF);
  Put16(p + 2, v >> 16);
}

// The header fields as stored, without any check; TPcxReader::Read validates them after Decode.
// The 16-bit fields are widened to int so that XMax - XMin + 1 can reach 65536 without wrapping.
struct TPcxHeader {
  uint8_t Manufacturer = 0, Version = 0, Encoding = 0, BitsPerPixel = 0;
  int XMin = 0, YMin = 0, XMax = 0, YMax = 0;
  int HRes = 0, VRes = 0;
  std::array<TRGB, 16> Palette{};
  int Planes = 0;
  int BytesPerLine = 0;

  void Decode(const uint8_t* h) {
    Manufacturer = h[0];
    Version = h[1];
    Encoding = h[2];
    BitsPerPixel = h[3];
    XMin = Get16(h + 4);
    YMin = Get16(h + 6);
    XMax = Get16(h + 8);
    YMax = Get16(h + 10);
    HRes = Get16(h + 12);
    VRes = Get16(h + 14);
    // The file stores red, green, blue while TRGB is initialised blue first, hence the reversed
    // indices.
    for (int i = 0; i < 16; ++i) Palette[size_t(i)] = TRGB{h[16 + 3 * i + 2], h[16 + 3 * i + 1], h[16 + 3 * i]};
    Planes = h[65];
    BytesPerLine = Get16(h + 66);
  }
};

// How the planes of a row become pixels.
enum TLayout { lyNone, lyMono, lyPalette8, lyRGB, lyPlanarIndex };

TLayout LayoutOf(int Bits, int Planes) {
  // Tested first, because one plane of one bit would also satisfy the planar condition below.
  if (Bits == 1 && Planes == 1) return lyMono;
  if (Bits == 8 && Planes == 1) return lyPalette8;
  if (Bits == 8 && (Planes == 3 || Planes == 4)) return lyRGB;  // a fourth plane is not shown
  // Bit planes of 1, 2 or 4 bits giving an index into the 16-entry palette.
  if ((Bits == 1 || Bits == 2 || Bits == 4) && Planes >= 1 && Bits * Planes <= 4) return lyPlanarIndex;
  // Depths that pass the header check can still end here: 2 bits in 4 planes would need an 8-bit
  // index, and 8 bits in 2 planes fits no layout.
  return lyNone;
}

// Run-length decoding over the whole page: a run may cross the end of a plane line and then
// continues on the next one.
class TRleSource {
 public:
  TRleSource(const uint8_t* Data, int64_t Size, bool Rle) : fData(Data), fSize(Size), fRle(Rle) {}

  // Fills Count bytes; false when the data ends first.
  bool Fill(uint8_t* Out, int64_t Count) {
    // Uncompressed data is copied whole or not at all; in the run-length branch a false answer can
    // leave Out partly filled.
    if (!fRle) {
      if (fSize - fPos < Count) return false;
      std::memcpy(Out, fData + fPos, size_t(Count));
      fPos += Count;
      return true;
    }
    int64_t done = 0;
    while (done < Count) {
      // What is left of a run is served before new input is read. With 10 bytes wanted and a run
      // of 14, ten are written and fRun stays 4 for the next Fill.
      if (fRun > 0) {
        const int64_t n = std::min<int64_t>(fRun, Count - done);
        std::memset(Out + done, fValue, size_t(n));
        done += n;
        fRun -= int(n);
        continue;
      }
      if (fPos >= fSize) return false;
      const uint8_t b = fData[fPos++];
      // Values below 0xC0 stand for themselves; from 0xC0 up the low six bits are a count for the
      // byte that follows. So C5 07 gives five bytes of 7.
      if (b < 0xC0) {
        Out[done++] = b;
        continue;
      }
      // A count whose value byte is missing counts as the end of the data.
      if (fPos >= fSize) return false;
      // The count may be 0 (byte 0xC0). Its value byte is still consumed, but the loop comes round
      // with fRun at 0 and writes nothing.
      fRun = b & 0x3F;
      fValue = fData[fPos++];
    }
    return true;
  }

 private:
  // Not owned: the page data must stay alive and unmoved for as long as the source is used.
  const uint8_t* fData;
  int64_t fSize;
  bool fRle;
  int64_t fPos = 0;
  // Copies of fValue still to be written; it survives from one Fill to the next, so one source
  // object must serve all rows of a page.
  int fRun = 0;
  uint8_t fValue = 0;
};

// Reads one page. Read fills fHeader, fLayout, the size and, for 8-bit pages, fPalette256 before
// the first row; AssembleRow relies on these and checks nothing itself.
class TPcxReader {
 public:
  TPcxReader(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress)
      : fStream(Stream), fBitmap(Bitmap), fParams(Params), fProgress(Progress) {}

  // Read answers false for every refusal it detects, and this is the one place that turns the
  // answer into the abort flag.
  void Run(bool ParamsOnly, int64_t PageLength) {
    if (!Read(ParamsOnly, PageLength)) SetAbort(fProgress);
  }

 private:
  bool Read(bool ParamsOnly, int64_t PageLength);
  void AssembleRow(const uint8_t* Line, uint8_t* Dst) const;

  TStream& fStream;
  TVNBitmap& fBitmap;
  TIOParams& fParams;
  TProgressRec& fProgress;

  TPcxHeader fHeader;
  TLayout fLayout = lyNone;
  int fWidth = 0, fHeight = 0;
  std::array<TRGB, 256> fPalette256{};
};

// Validates the header, fills the parameters, then decodes row by row. The stream is left after
// the header when ParamsOnly is set, otherwise after the pixel data once that has been read.
bool TPcxReader::Read(bool ParamsOnly, int64_t PageLength) {
  const int64_t start = fStream.Position();
  const int64_t avail = fStream.Size() - start;
  // A page length beyond the stream's end is cut to what is there. All later positions and sizes
  // derive from this value, so a page inside a DCX file finds its palette at its own end and not
  // at the file's.
  const int64_t length = PageLength > 0 ? std::min(PageLength, avail) : avail;
  if (length < kHeaderSize) return false;  // truncated header

  uint8_t h[kHeaderSize];
  if (fStream.Read(h, kHeaderSize) != kHeaderSize) return false;
  TPcxHeader& hd = fHeader;
  hd.Decode(h);
  if (hd.Manufacturer != 10 || hd.BitsPerPixel == 0 || hd.BitsPerPixel > 8 || hd.Encoding > 1) return false;
  if (hd.XMax < hd.XMin || hd.YMax < hd.YMin || hd.Planes == 0 || hd.BytesPerLine == 0) return false;
  // Both bounds are inclusive: 0 to 639 is a width of 640. The check above makes width and height
  // at least 1, which the division by fHeight further down needs.
  fWidth = hd.XMax - hd.XMin + 1;
  fHeight = hd.YMax - hd.YMin + 1;
  fLayout = LayoutOf(hd.BitsPerPixel, hd.Planes);
  if (fLayout == lyNone) return false;
  // A plane line must hold the width; anything else would read past it.
  if (int64_t(hd.BytesPerLine) * 8 < int64_t(fWidth) * hd.BitsPerPixel) return false;

  fParams.SetImageCount(1);
  if (hd.HRes == fWidth || hd.VRes == fHeight) {
    // Old writers stored the screen size here.
    fParams.SetDpiX(VNGlobalSettings().DefaultDpiX());
    fParams.SetDpiY(VNGlobalSettings().DefaultDpiY());
  } else {
    fParams.UpdateDpi(hd.HRes, hd.VRes);
  }

  // The 256-colour palette: the page's last 768 bytes. A page too short to hold it gets a gray
  // ramp, as for pictures written without one.
  if (fLayout == lyPalette8) {
    // 896 bytes is the shortest page that can hold both header and palette.
    if (length >= kHeaderSize + kPaletteSize) {
      uint8_t raw[kPaletteSize];
      fStream.SetPosition(start + length - kPaletteSize);
      if (fStream.Read(raw, kPaletteSize) != kPaletteSize) return false;
      for (int i = 0; i < 256; ++i) fPalette256[size_t(i)] = TRGB{raw[3 * i + 2], raw[3 * i + 1], raw[3 * i]};
      // Back to the first byte after the header, since the pixel data is read from the current
      // position.
      fStream.SetPosition(start + kHeaderSize);
    } else {
      for (int i = 0; i < 256; ++i) fPalette256[size_t(i)] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
    }
  }

  // Bit planes are reported as one sample holding the joined index: 4 planes of 1 bit become 4
  // bits per sample, 1 sample and a colour map of 16 entries.
  const int totalBits = fLayout == lyPlanarIndex ? hd.BitsPerPixel * hd.Planes : hd.BitsPerPixel;
  fParams.SetBitsPerSample(fLayout == lyPlanarIndex ? totalBits : hd.BitsPerPixel);
  fParams.SetSamplesPerPixel(fLayout == lyPlanarIndex ? 1 : hd.Planes);
  fParams.SetWidth(fWidth);
  fParams.SetHeight(fHeight);
  fParams.SetOriginalWidth(fWidth);
  fParams.SetOriginalHeight(fHeight);
  fParams.SetPCX_Version(hd.Version);
  fParams.SetPCX_Compression(hd.Encoding == 1 ? ioPCX_RLE : ioPCX_UNCOMPRESSED);
  if (fLayout == lyPalette8) fParams.InitColorMap(256, fPalette256.data());
  else if (fLayout == lyPlanarIndex || fLayout == lyMono) fParams.InitColorMap(1 << totalBits, hd.Palette.data());
  else fParams.FreeColorMap();
  // The parameters are complete here. A page with too little pixel data therefore still answers a
  // ParamsOnly call and fails only in a full read.
  if (ParamsOnly) return true;

  // The page must be able to hold every plane line: one byte per byte uncompressed, at most 63
  // bytes per two-byte run when run-length coded.
  // The trailing palette is not pixel data.
  const int64_t dataLen = length - kHeaderSize - (fLayout == lyPalette8 && length >= kHeaderSize + kPaletteSize ? kPaletteSize : 0);
  // 64-bit on purpose: with long lines, several planes and up to 65536 rows the product below
  // exceeds 32 bits.
  const int64_t lineBytes = int64_t(hd.BytesPerLine) * hd.Planes;
  const int64_t needed = lineBytes * fHeight;
  // An upper bound, not an exact size: 100 bytes of run-length data can give at most (50 + 1) * 63
  // = 3213 bytes, the + 1 covering an odd last byte. A header that claims more is refused before
  // page and bitmap memory is allocated.
  const int64_t capacity = hd.Encoding == 1 ? (dataLen / 2 + 1) * 63 : dataLen;
  if (needed > capacity) return false;

  VNCheckPixelLimit(fWidth, fHeight);
  std::vector<uint8_t> data(static_cast<size_t>(dataLen));
  if (fStream.Read(data.data(), dataLen) != dataLen) return false;

  if (!fBitmap.Allocate(fWidth, fHeight, fLayout == lyMono ? vn1g : vn24RGB)) return false;
  TRleSource src(data.data(), dataLen, hd.Encoding == 1);
  // One row with its planes one after the other, each BytesPerLine long; AssembleRow finds plane p
  // at p * BytesPerLine.
  std::vector<uint8_t> line(static_cast<size_t>(lineBytes));
  fProgress.per1 = 100.0 / fHeight;
  int lastPercent = -1;
  for (int y = 0; y < fHeight; ++y) {
    if (!src.Fill(line.data(), lineBytes)) return false;  // data ends before the last row
    uint8_t* dst = fBitmap.ScanLine(y);
    if (!dst) return false;
    AssembleRow(line.data(), dst);
    // A stop requested through the progress report ends the loop but is no read error: the rows
    // done so far stay in the bitmap and the answer is true.
    if (!VNReportProgress(fProgress, int(Trunc((y + 1) * fProgress.per1)), lastPercent)) break;
  }
  return true;
}

void TPcxReader::AssembleRow(const uint8_t* Line, uint8_t* Dst) const {
  const int w = fWidth;
  const int bpl = fHeader.BytesPerLine;
  switch (fLayout) {
    case lyMono: {
      const int bytes = (w + 7) / 8;
      std::memcpy(Dst, Line, size_t(bytes));
      // Clears the bits to the right of the last pixel. With a width of 10 the second byte keeps
      // its top two bits (mask 0xC0).
      if (w & 7) Dst[bytes - 1] &= uint8_t(0xFF << (8 - (w & 7)));
      break;
    }
    case lyPalette8:
      for (int x = 0; x < w; ++x) {
        const TRGB& c = fPalette256[Line[x]];
        Dst[3 * x] = c.b;
        Dst[3 * x + 1] = c.g;
        Dst[3 * x + 2] = c.r;
      }
      break;
    case lyRGB: {
      const uint8_t* r = Line;
      // Planes are spaced by bpl and not by the width, because lines may carry padding bytes.
      const uint8_t* g = Line + bpl;
      const uint8_t* b = Line + 2 * bpl;
      for (int x = 0; x < w; ++x) {
        Dst[3 * x] = b[x];
        Dst[3 * x + 1] = g[x];
        Dst[3 * x + 2] = r[x];
      }
      break;
    }
    case lyPlanarIndex: {
      const int bits = fHeader.BitsPerPixel;
      const int planes = fHeader.Planes;
      const int mask = (1 << bits) - 1;
      // Pixels are packed from the high bits down. For 2 bits and x = 3, bit is 6 and shift is 0,
      // the lowest pair of the first byte. Plane 0 supplies the lowest index bits: set bits in
      // planes 0 and 2 of a 1-bit page give index 5. LayoutOf allows at most 4 bits in all, so idx
      // stays within the 16 palette entries.
      for (int x = 0; x < w; ++x) {
        const int bit = x * bits;
        const int shift = 8 - bits - (bit & 7);
        int idx = 0;
        for (int p = 0; p < planes; ++p) idx |= ((Line[p * bpl + (bit >> 3)] >> shift) & mask) << (p * bits);
        const TRGB& c = fHeader.Palette[size_t(idx)];
        Dst[3 * x] = c.b;
        Dst[3 * x + 1] = c.g;
        Dst[3 * x + 2] = c.r;
      }
      break;
    }
    case lyNone:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

// Buffered output that remembers a short write.
class TOut {
 public:
  explicit TOut(TStream& Stream) : fStream(Stream) { fBuf.reserve(kChunk + 256); }
  // The result is lost here, so a caller that needs to know must call Flush itself first; the
  // buffer is then empty and this writes nothing.
  ~TOut() { Flush(); }
  void Put(const uint8_t* p, size_t n) {
    fBuf.insert(fBuf.end(), p, p + n);
    if (fBuf.size() >= kChunk) Flush();
  }
  void Put(uint8_t b) {
    fBuf.push_back(b);
    if (fBuf.size() >= kChunk) Flush();
  }
  bool Flush() {
    // Once a write has failed, later data is dropped without touching the stream, and Failed stays
    // true.
    if (!fBuf.empty() && !fFailed)
      fFailed = fStream.Write(fBuf.data(), int64_t(fBuf.size())) != int64_t(fBuf.size());
    fBuf.clear();
    return !fFailed;
  }
  bool Failed() const { return fFailed; }

 private:
  static constexpr size_t kChunk = 1 << 16;
  TStream& fStream;
  std::vector<uint8_t> fBuf;
  bool fFailed = false;
};

// One plane line, run-length coded: runs of up to 63 equal bytes as (192 + count, value); a
// single byte below 192 as it is, one of 192 or more as (193, value).
void PutRleLine(TOut& Out, const uint8_t* Line, int Count) {
  // The bytes 7 7 7 200 9 become C3 07 C1 C8 09, and 70 equal bytes become a run of 63 and a run
  // of 7. Runs end with the line, although TRleSource also accepts longer ones.
  int i = 0;
  while (i < Count) {
    const uint8_t v = Line[i];
    int n = 1;
    while (i + n < Count && n < 63 && Line[i + n] == v) ++n;
    if (n == 1 && v < 0xC0) {
      Out.Put(v);
    } else {
      Out.Put(uint8_t(0xC0 + n));
      Out.Put(v);
    }
    i += n;
  }
}

// Converts into a separate bitmap so that the caller's keeps its pixel format. Answers null when
// the copy can't be allocated.
std::unique_ptr<TVNBitmap> Copy24(TVNBitmap& Source) {
  auto c = std::make_unique<TVNBitmap>();
  c->SetLocation(Source.Location() == vnTBitmap ? vnMemory : Source.Location());
  if (!c->Allocate(Source.Width(), Source.Height(), vn24RGB)) return nullptr;
  c->CopyAndConvertFormat(&Source);
  return c;
}

// Brings the pixels to vn1g or vn24RGB, builds the palette, then writes header, rows and, for 8
// bits, the trailing palette. A false answer can come after part of the picture has been written.
bool Write(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  if (Bitmap.IsEmpty() || Bitmap.Width() > 65536 || Bitmap.Height() > 65536) return false;
  const int w = Bitmap.Width(), h = Bitmap.Height();
  int spp = Params.SamplesPerPixel();
  // A fourth sample is not written: 8 bits x 4 samples is saved as 24 bits in three planes.
  if (spp >= 4) spp = 3;
  const int bps = Params.BitsPerSample();
  const int total = bps == 1 ? 1 : bps * spp;
  if (total != 1 && total != 4 && total != 8 && total != 24) return false;

  // Source pixels: vn1g for 1 bit (with its two colours), else vn24RGB.
  TVNBitmap* src = &Bitmap;
  std::unique_ptr<TVNBitmap> conv;
  // Black and white stay in force when the bitmap is already vn1g, as no conversion runs then.
  TRGB c0{0, 0, 0}, c1{255, 255, 255};
  if (total == 1) {
    if (Bitmap.PixelFormat() != vn1g) {
      conv = VNConvertTo1Bit(&Bitmap, c0, c1, true);
      if (!conv || conv->IsEmpty()) return false;
      src = conv.get();
    }
  } else if (Bitmap.PixelFormat() != vn24RGB) {
    conv = Copy24(Bitmap);
    if (!conv) return false;
    src = conv.get();
  }

  const int bits = total == 24 ? 8 : total;
  const int planes = total == 24 ? 3 : 1;
  int bpl = total == 1 ? (w + 7) / 8 : total == 4 ? (w + 1) / 2 : w;
  // Rounds the line up to an even length: 5 pixels of 4 bits need 3 bytes and get 4.
  bpl += bpl & 1;
  const bool rle = Params.PCX_Compression() == ioPCX_RLE;

  std::array<TRGB, 256> palette{};
  std::unique_ptr<TVNQuantizer> quantizer;
  if (total == 4 || total == 8) {
    const int ncol = 1 << total;
    // The palette must be ready before the header is built, since 4-bit pictures store it there.
    // The quantizer is kept for the row loop, which asks it for each pixel's index.
    quantizer = std::make_unique<TVNQuantizer>(src, std::span<TRGB>(palette.data(), size_t(ncol)), ncol);
  } else if (total == 1) {
    palette[0] = c0;
    palette[1] = c1;
  }

  uint8_t hd[kHeaderSize] = {};
  hd[0] = 10;
  hd[1] = uint8_t(Params.PCX_Version());
  hd[2] = rle ? 1 : 0;
  hd[3] = uint8_t(bits);
  // XMin and YMin stay 0 from the cleared header, so the maximum is the size less one, which the
  // reader adds back.
  Put16(hd + 8, uint32_t(w - 1));
  Put16(hd + 10, uint32_t(h - 1));
  Put16(hd + 12, uint32_t(std::clamp(Params.DpiX(), 0, 0xFFFF)));
  Put16(hd + 14, uint32_t(std::clamp(Params.DpiY(), 0, 0xFFFF)));
  // An 8-bit picture leaves this area zero, as its 256 entries follow the rows. For 1 bit, the
  // entries past the first two are black.
  if (total <= 4)
    for (int i = 0; i < 16; ++i) {
      hd[16 + 3 * i] = palette[size_t(i)].r;
      hd[16 + 3 * i + 1] = palette[size_t(i)].g;
      hd[16 + 3 * i + 2] = palette[size_t(i)].b;
    }
  hd[65] = uint8_t(planes);
  Put16(hd + 66, uint32_t(bpl));
  Put16(hd + 68, total == 24 ? 0 : 1);

  TOut out(Stream);
  out.Put(hd, kHeaderSize);
  std::vector<uint8_t> line(size_t(bpl) * planes);
  Progress.per1 = 100.0 / h;
  int lastPercent = -1;
  for (int y = 0; y < h; ++y) {
    // Needed for each row: the 4-bit case ORs into the bytes, and the padding at the line's end
    // must not keep old values.
    std::fill(line.begin(), line.end(), 0);
    const uint8_t* s = src->ScanLine(y);
    if (!s) return false;
    switch (total) {
      case 1:
        std::memcpy(line.data(), s, size_t((w + 7) / 8));
        if (w & 7) line[size_t((w + 7) / 8 - 1)] &= uint8_t(0xFF << (8 - (w & 7)));
        break;
      case 4:
        for (int x = 0; x < w; ++x) {
          const TRGB& c = reinterpret_cast<const TRGB*>(s)[x];
          const int idx = std::clamp(quantizer->GetRGBIndex(c), 0, 15);
          // The even pixel takes the high half: indices 3 and 10 give 0x3A.
          line[size_t(x >> 1)] |= uint8_t((x & 1) ? idx : idx << 4);
        }
        break;
      case 8:
        for (int x = 0; x < w; ++x)
          line[size_t(x)] = uint8_t(std::clamp(quantizer->GetRGBIndex(reinterpret_cast<const TRGB*>(s)[x]), 0, 255));
        break;
      default:
        // Splits the blue, green, red triples of the bitmap into a red, a green and a blue plane.
        for (int x = 0; x < w; ++x) {
          line[size_t(x)] = s[3 * x + 2];
          line[size_t(bpl + x)] = s[3 * x + 1];
          line[size_t(2 * bpl + x)] = s[3 * x];
        }
        break;
    }
    for (int p = 0; p < planes; ++p) {
      if (rle) PutRleLine(out, line.data() + size_t(p) * bpl, bpl);
      else out.Put(line.data() + size_t(p) * bpl, size_t(bpl));
    }
    if (out.Failed()) return false;
    // A stop asked for here flushes the rows done so far and counts as success unless that write
    // fails; the trailing palette is then not written.
    if (!VNReportProgress(Progress, int(Trunc((y + 1) * Progress.per1)), lastPercent)) return out.Flush();
  }
  // These must be the last bytes of the page, because the reader locates the palette by counting
  // 768 back from the end.
  if (total == 8) {
    out.Put(kPaletteMarker);
    for (const TRGB& c : palette) {
      const uint8_t rgb[3] = {c.r, c.g, c.b};
      out.Put(rgb, 3);
    }
  }
  if (total <= 8) Params.InitColorMap(1 << total, palette.data());
  return out.Flush();
}

// ---------------------------------------------------------------------------------------------
// DCX

// Byte length of each page: up to the nearest greater page offset, or to the end of the data.
std::vector<int64_t> PageLengths(const std::vector<uint32_t>& Offsets, int64_t Size) {
  // The table need not be in ascending order, so the search runs on a sorted copy while the result
  // keeps the table's order. Offsets 4100, 9000, 6000 in 12000 bytes give lengths 1900, 3000,
  // 3000. Entries with the same offset get the same length, as upper_bound skips equals.
  std::vector<uint32_t> sorted(Offsets);
  std::sort(sorted.begin(), sorted.end());
  std::vector<int64_t> lengths;
  lengths.reserve(Offsets.size());
  for (uint32_t off : Offsets) {
    auto next = std::upper_bound(sorted.begin(), sorted.end(), off);
    lengths.push_back((next == sorted.end() ? Size : int64_t(*next)) - int64_t(off));
  }
  return lengths;
}

}  // namespace

void ReadPcxImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, bool ParamsOnly, TProgressRec& Progress,
                  int64_t PageLength) {
  TPcxReader reader(Stream, Bitmap, Params, Progress);
  // Running out of memory for the page buffers becomes an abort; other exceptions pass on to the
  // caller.
  try {
    reader.Run(ParamsOnly, PageLength);
  } catch (const std::bad_alloc&) {
    SetAbort(Progress);
  }
}

void WritePcxImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  if (!Write(Stream, Bitmap, Params, Progress)) SetAbort(Progress);
}

void ReadDcxPage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, bool ParamsOnly, TProgressRec& Progress) {
  const int64_t start = Stream.Position();
  std::vector<uint32_t> offsets;
  if (!IsDcxStream(Stream) || !ReadDcxPageTable(Stream, offsets) || offsets.empty()) return SetAbort(Progress);
  const int pages = int(offsets.size());
  const int index = std::clamp(Params.ImageIndex(), 0, pages - 1);
  // Offsets count from the start of the DCX data, not of the stream, so the size is taken from
  // there too.
  const int64_t size = Stream.Size() - start;
  const std::vector<int64_t> lengths = PageLengths(offsets, size);
  Stream.SetPosition(start + offsets[size_t(index)]);
  ReadPcxImage(Stream, Bitmap, Params, ParamsOnly, Progress, lengths[size_t(index)]);
  // Set after the page is read, because ReadPcxImage sets the image count to 1.
  Params.SetImageIndex(index);
  Params.SetImageCount(pages);
}

void WriteDcxFile(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  // The smallest table: the magic, one offset of 12 (the page follows directly) and a zero entry
  // that ends the list.
  uint8_t table[12] = {};
  Put32(table, DCX_MAGIC);
  Put32(table + 4, sizeof table);
  if (Stream.Write(table, sizeof table) != int64_t(sizeof table)) return SetAbort(Progress);
  WritePcxImage(Stream, Bitmap, Params, Progress);
}

// Builds the complete new file in memory and replaces the old data with one write at the end. An
// empty stream skips the reading, leaving no old pages, and gives a file of one page.
int InsertDcxPage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  const int64_t start = Stream.Position();
  const int64_t size = Stream.Size() - start;
  std::vector<uint32_t> offsets;
  std::vector<uint8_t> old;
  if (size > 0) {
    if (!IsDcxStream(Stream) || !ReadDcxPageTable(Stream, offsets)) {
      SetAbort(Progress);
      return 0;
    }
    old.resize(size_t(size));
    if (Stream.Read(old.data(), size) != size) {
      SetAbort(Progress);
      return 0;
    }
  }
  const int pages = int(offsets.size());
  if (pages >= DCX_MAX_PAGES) {
    SetAbort(Progress);
    return 0;
  }
  const int index = std::clamp(Params.ImageIndex(), 0, pages);
  const std::vector<int64_t> lengths = PageLengths(offsets, size);

  // The new page, written first so that a failure leaves the data untouched.
  TMemoryStream page;
  // The page gets its own flag, so a failure inside WritePcxImage shows up here first. The
  // caller's flag is tested as well, since the copied record no longer points to it.
  std::atomic<bool> pageAbort{false};
  TProgressRec pageProgress = Progress;
  pageProgress.Aborting = &pageAbort;
  WritePcxImage(page, Bitmap, Params, pageProgress);
  if (pageAbort.load() || IsAborted(Progress)) {
    SetAbort(Progress);
    return 0;
  }

  // Magic, a table of pages + 2 entries (the last one 0), then the pages in order.
  const int count = pages + 1;
  // For two old pages count is 3 and the table takes 4 + 4 * 4 = 20 bytes, so the first page
  // starts at 20. The zero fill provides the closing entry.
  const int64_t tableBytes = 4 + 4 * int64_t(count + 1);
  std::vector<uint8_t> result(size_t(tableBytes), 0);
  Put32(result.data(), DCX_MAGIC);
  // i runs over the new order and src over the old pages. Inserting at 1 into two pages gives old
  // 0, new, old 1.
  for (int i = 0, src = 0; i < count; ++i) {
    const int64_t off = int64_t(result.size());
    if (off > int64_t(UINT32_MAX)) {
      SetAbort(Progress);
      return 0;
    }
    // The address is taken anew each time because the insert below may move the vector's memory.
    Put32(result.data() + 4 + 4 * i, uint32_t(off));
    if (i == index) {
      result.insert(result.end(), page.Memory(), page.Memory() + page.Size());
    } else {
      const int64_t o = offsets[size_t(src)], n = lengths[size_t(src)];
      result.insert(result.end(), old.begin() + o, old.begin() + o + n);
      ++src;
    }
  }
  Stream.SetPosition(start);
  if (Stream.Write(result.data(), int64_t(result.size())) != int64_t(result.size())) {
    SetAbort(Progress);
    return 0;
  }
  // Bytes that belonged to no page, such as a gap after the old table, are not carried over, so
  // the result can be shorter than the old data and the rest must be cut off.
  Stream.SetSize(start + int64_t(result.size()));
  return count;
}

}  // namespace varnix
