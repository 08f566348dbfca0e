// Device-independent bitmap reader and writer.
#include "codecs/bmpfilt/bmpfilt.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "codecs/bmpfilt/bmpfilt_format.h"
#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "image/VNDefs.h"
#include "image/VNParams.h"
#include "image/VNSettings.h"
#include "image/VNQuantizer.h"
#include "platform/VNStreams.h"

namespace varnix {

using namespace bmp;

namespace {

// Reads exactly Count bytes; false on a short read.
bool ReadExact(TStream& Stream, void* Buffer, int64_t Count) {
  // A Count of zero or less succeeds without touching the stream, so callers need no special case
  // for empty data.
  return Count <= 0 || Stream.Read(Buffer, Count) == Count;
}

constexpr TRGB kBlack{0, 0, 0};
constexpr TRGB kWhite{255, 255, 255};

// Lowest set bit and the number of contiguous set bits from there (0, 0 for an empty mask).
struct TMaskShape {
  int Shift = 0;
  int Width = 0;
};
// The zero mask is answered first because shifting by its 32 trailing zeros would be undefined.
// For 0x07E0 there are 5 trailing zeros and then 6 ones, giving {5, 6}. A mask with a gap, such as
// 0x0F0F, counts only its lowest group: {0, 4}.
TMaskShape ShapeOf(uint32_t Mask) {
  if (Mask == 0) return {};
  const int s = std::countr_zero(Mask);
  return {s, std::countr_one(Mask >> s)};
}

// Shift that is a right shift for positive and a left shift for negative counts, so that masks
// narrower than the formula expects never shift by a negative amount.
inline uint32_t ShiftRight(uint32_t v, int n) {
  // C++ leaves shifts of a 32-bit value by 32 or more undefined, so both directions answer 0 here.
  if (n >= 32 || n <= -32) return 0;
  return n >= 0 ? v >> n : v << -n;
}

// Everything the reader learns from the headers.
struct TBmpInfo {
  uint32_t HeaderSize = 0;
  TIOBMPVersion Version = ioBMP_BM;
  bool Core = false;        // 12-byte OS/2 1.x header
  bool OS2V2 = false;       // 64-byte OS/2 2.x header
  // Size fields are kept in 64 bits so that a negative height can be tested and negated without
  // overflow before it goes into the int members.
  int64_t Width = 0;        // as stored (signed)
  int64_t Height = 0;
  int BitCount = 0;
  uint32_t Compression = 0;
  uint32_t SizeImage = 0;
  int32_t XPelsPerMeter = 0, YPelsPerMeter = 0;
  uint32_t ClrUsed = 0;
  uint32_t Masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
  bool HeaderMasks = false;          // the header carries the four masks
};

// The decoding target and the rules that depend on the palette and the masks.
class TBmpReader {
 public:
  TBmpReader(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress, bool IgnoreAlpha,
             std::unique_ptr<TVNMask>& Mask)
      : fStream(Stream), fBitmap(Bitmap), fParams(Params), fProgress(Progress), fIgnoreAlpha(IgnoreAlpha),
        fMask(Mask) {}

  // The order inside is fixed: headers, masks, palette, parameters, then the checks against the
  // data present, and only after those the allocation and the decoding.
  void Run(bool ParamsOnly, bool NoFileHeader, int64_t ByteBudget);

 private:
  bool ReadHeaders(bool NoFileHeader, int64_t& ByteBudget, int64_t& Start, uint32_t& OffBits);
  bool ReadPalette(int64_t PaletteStart);
  bool ReadFieldMasks(int64_t HeaderStart, int64_t& PaletteStart);
  void FillParams();
  bool Supported() const;
  TVNPixelFormat TargetFormat() const;
  bool Report(int64_t RowsDone);
  // Rows normally run from the bottom up: with a height of 10, file row 0 is bitmap row 9. A
  // top-down file keeps its row numbers.
  int BitmapRow(int64_t FileRow) const { return int(fTopDown ? FileRow : fHeight - 1 - FileRow); }

  void DecodeRows();
  void DecodeRow(const uint8_t* Src, uint8_t* Dst, int Row);
  void DecodeRle(int64_t Length);
  void FinishMask();

  TStream& fStream;
  TVNBitmap& fBitmap;
  TIOParams& fParams;
  TProgressRec& fProgress;
  bool fIgnoreAlpha;
  // This refers to the caller's pointer, so a mask made in Run is handed over at once and
  // FinishMask can still take it back.
  std::unique_ptr<TVNMask>& fMask;

  TBmpInfo fInfo;
  int fWidth = 0, fHeight = 0;
  bool fTopDown = false;
  bool fNative = false;
  int fPaletteCount = 0;
  std::array<TRGB, 256> fPalette{};  // entries beyond the file's palette stay black
  bool fNo32RGB = false;             // 32-bit field masks after a 40-byte header
  TVNPixelFormat fFormat = vnNull;
  bool fInvert1 = false;             // 1-bit palette white, black
  int fLastPercent = -1;

  // 16- and 32-bit channel rules.
  bool fGray16 = false;
  int fShift16[3] = {0, 0, 0};  // red and green right shifts, blue left shift
  TMaskShape fShape[4];
  // Both start true and a pixel can only clear them. After decoding, both are false only if the
  // alpha values were neither all 0 nor all 255.
  bool fAlphaAllZero = true, fAlphaAll255 = true;
};

// Start receives the position on entry, which OffBits and ByteBudget are both measured from. A
// false answer makes Run set the abort flag.
bool TBmpReader::ReadHeaders(bool NoFileHeader, int64_t& ByteBudget, int64_t& Start, uint32_t& OffBits) {
  Start = fStream.Position();
  const int64_t streamSize = fStream.Size();
  OffBits = 0;
  if (!NoFileHeader) {
    uint8_t fh[kFileHeaderSize];
    if (!ReadExact(fStream, fh, kFileHeaderSize)) return false;
    TFileHeader h;
    h.Decode(fh);
    if (h.Type != kFileTypeBM) return false;
    // A budget given by the caller wins over the size in the file header. If both are 0 it stays
    // 0, and Run then falls back to SizeImage.
    if (ByteBudget == 0 && h.Size != 0) ByteBudget = h.Size;
    OffBits = h.OffBits;
  } else if (ByteBudget == 0) {
    ByteBudget = streamSize;
  }

  const int64_t headerStart = fStream.Position();
  uint8_t hb[kMaxParsedHeader] = {};
  if (!ReadExact(fStream, hb, 4)) return false;
  TBmpInfo& in = fInfo;
  in.HeaderSize = GetLE32(hb);
  if (int64_t(in.HeaderSize) > streamSize) return false;
  // Below 16 bytes (other than the core header) there is no room for the size and depth fields.
  if (in.HeaderSize < 16 && in.HeaderSize != kCoreHeaderSize) return false;
  // A longer header is parsed only up to kMaxParsedHeader bytes. The seek at the end of this
  // method goes by the declared size, so the unparsed rest is still skipped.
  const uint32_t parsed = std::min(in.HeaderSize, kMaxParsedHeader);
  if (!ReadExact(fStream, hb + 4, parsed - 4)) return false;

  // Any colour map already in the parameters is dropped here, since ReadPalette sets a new one
  // only when the file has palette entries.
  fParams.FreeColorMap();
  // Version only feeds the parameters. How the header is parsed depends on Core, OS2V2 and
  // HeaderMasks, so an unlisted size is still read with the Windows field layout.
  switch (in.HeaderSize) {
    case kCoreHeaderSize: in.Version = ioBMP_BMOS2V1; break;
    case kInfoHeaderSize: in.Version = ioBMP_BM3; break;
    case kInfoMasksHeaderSize: in.Version = ioBMP_V3; break;
    case kOS2V2HeaderSize: in.Version = ioBMP_BMOS2V2; break;
    case kV4HeaderSize: in.Version = ioBMP_V4; break;
    case kV5HeaderSize: in.Version = ioBMP_V5; break;
    default: in.Version = ioBMP_BM; break;
  }
  in.Core = in.HeaderSize == kCoreHeaderSize;
  in.OS2V2 = in.HeaderSize == kOS2V2HeaderSize;
  if (in.Core) {
    // These 16-bit fields are unsigned, so an image with the core header can never be top-down.
    in.Width = GetLE16(hb + kCoreOffWidth);
    in.Height = GetLE16(hb + kCoreOffHeight);
    in.BitCount = GetLE16(hb + kCoreOffBitCount);
  } else {
    // Fields beyond a short header's declared size read as zero.
    in.Width = int32_t(GetLE32(hb + kOffWidth));
    in.Height = int32_t(GetLE32(hb + kOffHeight));
    in.BitCount = GetLE16(hb + kOffBitCount);
    in.Compression = GetLE32(hb + kOffCompression);
    in.SizeImage = GetLE32(hb + kOffSizeImage);
    in.XPelsPerMeter = int32_t(GetLE32(hb + kOffXPelsPerMeter));
    in.YPelsPerMeter = int32_t(GetLE32(hb + kOffYPelsPerMeter));
    in.ClrUsed = GetLE32(hb + kOffClrUsed);
    in.HeaderMasks = in.HeaderSize == kInfoMasksHeaderSize || in.HeaderSize == kV4HeaderSize ||
                     in.HeaderSize == kV5HeaderSize;
    // Masks are taken from the header only when the compression code says they count; otherwise
    // they stay 0 and Run fills in the defaults.
    if (in.HeaderMasks && in.Compression == kBI_BITFIELDS)
      for (int i = 0; i < 4; ++i) in.Masks[i] = GetLE32(hb + kOffMasks + 4 * i);
  }
  // A negative width means nothing, and the most negative height has no positive counterpart.
  if (in.Width < 0 || in.Height == std::numeric_limits<int32_t>::min()) return false;
  // The sign of the height carries the row order: -480 means 480 rows stored from the top down.
  fTopDown = in.Height < 0;
  fWidth = int(in.Width);
  fHeight = int(in.Height < 0 ? -in.Height : in.Height);

  fStream.SetPosition(headerStart + in.HeaderSize);
  return true;
}

// Three field masks follow the 40-byte layout of the other Windows headers.
bool TBmpReader::ReadFieldMasks(int64_t HeaderStart, int64_t& PaletteStart) {
  TBmpInfo& in = fInfo;
  // Answering true here means there is nothing to read: masks inside the header were taken by
  // ReadHeaders, and the OS/2 headers have none.
  if (in.Compression != kBI_BITFIELDS || in.HeaderMasks || in.Core || in.OS2V2) return true;
  if (in.BitCount != 16 && in.BitCount != 32) return true;
  uint8_t m[12];
  fStream.SetPosition(HeaderStart + kOffMasks);
  if (!ReadExact(fStream, m, 12)) return false;
  for (int i = 0; i < 3; ++i) in.Masks[i] = GetLE32(m + 4 * i);
  in.Masks[3] = 0;
  // TargetFormat then picks vn24RGB instead of vn32RGB, and Run creates no mask.
  if (in.BitCount == 32) fNo32RGB = true;  // alpha is ignored with these masks
  // The palette moves behind the masks. With a 14-byte file header at position 0 and a 40-byte
  // header, the masks occupy 54 to 65 and the palette starts at 66. The maximum keeps the later
  // start when the declared header already reaches beyond the masks.
  PaletteStart = std::max<int64_t>(PaletteStart, HeaderStart + kOffMasks + 12);
  return true;
}

// The count never exceeds the 256 entries of fPalette. A ClrUsed above 256 is treated as 0, and 0
// at up to 8 bits means a full table: 300 at 8 bits gives 256, 0 at 4 bits gives 16. Deeper images
// may carry a palette too, which is read and thereby skipped.
bool TBmpReader::ReadPalette(int64_t PaletteStart) {
  const TBmpInfo& in = fInfo;
  int count = 0, entry = 4;
  if (in.Core) {
    if (in.BitCount <= 8) count = 1 << in.BitCount;
    entry = 3;
  } else {
    count = in.ClrUsed > 256 ? 0 : int(in.ClrUsed);
    if (count == 0 && in.BitCount <= 8) count = 1 << in.BitCount;
  }
  fPaletteCount = count;
  // The seek happens even without entries, because Run takes the position left here as the start
  // of the pixels when the file header gives no offset.
  fStream.SetPosition(PaletteStart);
  if (count == 0) return true;
  std::vector<uint8_t> raw(size_t(count) * entry);
  if (!ReadExact(fStream, raw.data(), int64_t(raw.size()))) return false;
  for (int i = 0; i < count; ++i) {
    const uint8_t* e = raw.data() + size_t(i) * entry;
    // File entries start with blue, then green and red, which is also the order of TRGB's members.
    // The fourth byte of a 4-byte entry is dropped.
    fPalette[size_t(i)] = TRGB{e[0], e[1], e[2]};
  }
  fParams.InitColorMap(count, fPalette.data());
  return true;
}

void TBmpReader::FillParams() {
  const TBmpInfo& in = fInfo;
  fParams.SetWidth(fWidth);
  fParams.SetHeight(fHeight);
  fParams.SetOriginalWidth(fWidth);
  fParams.SetOriginalHeight(fHeight);
  // Pixels per metre become dots per inch: 2835 / 100 * 2.54 is about 72.
  fParams.UpdateDpi(in.XPelsPerMeter / 100.0 * 2.54, in.YPelsPerMeter / 100.0 * 2.54);
  fParams.SetBMP_Version(in.Version);
  fParams.SetBMP_Compression(in.Compression == kBI_RLE8 || in.Compression == kBI_RLE4 ? ioBMP_RLE
                                                                                        : ioBMP_UNCOMPRESSED);
  // A 16-bit file is reported as three samples of 5 bits whatever its masks say. Save chooses its
  // depth from these two values, so such parameters lead it to 24 bits, or to 32 when the bitmap
  // has alpha.
  int bps = in.BitCount, spp = 1;
  switch (in.BitCount) {
    case 16: bps = 5; spp = 3; break;
    case 24: bps = 8; spp = 3; break;
    case 32: bps = 8; spp = 4; break;
    default: break;
  }
  fParams.SetBitsPerSample(bps);
  fParams.SetSamplesPerPixel(spp);
  fParams.SetImageCount(1);
}

// Depths and compressions this reader decodes. Embedded JPEG or PNG data, OS/2 Huffman and RLE24,
// RLE codes at depths that do not define them and other bit counts are refused.
bool TBmpReader::Supported() const {
  const TBmpInfo& in = fInfo;
  switch (in.BitCount) {
    case 1:
    case 24: return in.Compression == kBI_RGB;
    case 4: return in.Compression == kBI_RGB || in.Compression == kBI_RLE4;
    case 8: return in.Compression == kBI_RGB || in.Compression == kBI_RLE8;
    case 16:
    // With the 64-byte OS/2 header, ReadHeaders and ReadFieldMasks read no masks, so the bit field
    // code has nothing to work with there.
    case 32: return in.Compression == kBI_RGB || (in.Compression == kBI_BITFIELDS && !in.OS2V2);
    default: return false;
  }
}

// Run must have set fNative and fInvert1 before this is called, and ReadFieldMasks fNo32RGB.
TVNPixelFormat TBmpReader::TargetFormat() const {
  const TBmpInfo& in = fInfo;
  switch (in.BitCount) {
    case 1: {
      if (fNative || fInvert1) return vn1g;
      // A 1-bit file with any other pair of colours needs vn24RGB to keep them, unless the caller
      // asked for the native format.
      const bool blackWhite = fPaletteCount >= 2 && fPalette[0] == kBlack && fPalette[1] == kWhite;
      return blackWhite ? vn1g : vn24RGB;
    }
    case 4:
    case 8: return fNative ? vn8p : vn24RGB;
    case 16:
      return fNative && in.Masks[0] == 0xFFFFFFFFu && in.Masks[1] == 0xFFFFFFFFu && in.Masks[2] == 0xFFFFFFFFu
                 ? vn16g
                 : vn24RGB;
    case 32: return fNative && !fNo32RGB ? vn32RGB : vn24RGB;
    default: return vn24RGB;
  }
}

bool TBmpReader::Report(int64_t RowsDone) {
  // The division relies on Run having returned early for a height of 0. A false answer tells the
  // row loops to stop.
  return VNReportProgress(fProgress, int(Trunc(double(RowsDone) * 100.0 / fHeight)), fLastPercent);
}

// Failures are reported through the abort flag in the progress record, apart from the pixel limit,
// which raises an exception. Parameters filled before a later failure stay filled.
void TBmpReader::Run(bool ParamsOnly, bool NoFileHeader, int64_t ByteBudget) {
  int64_t start = 0;
  uint32_t offBits = 0;
  const int64_t streamSize = fStream.Size();
  if (!ReadHeaders(NoFileHeader, ByteBudget, start, offBits)) return SetAbort(fProgress);
  const int64_t headerStart = NoFileHeader ? start : start + kFileHeaderSize;
  int64_t paletteStart = headerStart + fInfo.HeaderSize;
  if (!ReadFieldMasks(headerStart, paletteStart)) return SetAbort(fProgress);
  if (!ReadPalette(paletteStart)) return SetAbort(fProgress);

  TBmpInfo& in = fInfo;
  // Without explicit masks, 16-bit pixels are 5-5-5 with the top bit unused, and 32-bit pixels
  // hold blue, green, red and alpha from the lowest byte up.
  if (in.Compression != kBI_BITFIELDS && (in.BitCount == 16 || in.BitCount == 32)) {
    if (in.BitCount == 16) {
      in.Masks[0] = 0x7C00;
      in.Masks[1] = 0x03E0;
      in.Masks[2] = 0x001F;
      in.Masks[3] = 0;
    } else {
      in.Masks[0] = 0x00FF0000;
      in.Masks[1] = 0x0000FF00;
      in.Masks[2] = 0x000000FF;
      in.Masks[3] = 0xFF000000;
    }
  }
  // Depths above 32 fail even for a parameters-only read. Smaller odd ones, such as 2, still get
  // their parameters reported and are refused by Supported when pixels are wanted.
  if (in.BitCount >= 33) return SetAbort(fProgress);
  FillParams();

  if (offBits != 0) {
    // The offset counts from the file header, not from the start of the stream, so an image
    // embedded further in is found too.
    if (int64_t(start) + offBits > streamSize) return SetAbort(fProgress);
    if (fStream.Position() != start + offBits) fStream.SetPosition(start + offBits);
  }
  const int64_t dataStart = fStream.Position();
  // The budget covers the headers as well, so what was consumed is taken off: a budget of 2000
  // with the pixels 1078 bytes after the start leaves 922. The clamp then keeps the length within
  // the stream. Only the run-length path uses it.
  int64_t length = ByteBudget > 0 ? ByteBudget + start - dataStart : int64_t(in.SizeImage);
  length = std::clamp<int64_t>(length, 0, std::max<int64_t>(0, streamSize - dataStart));

  // A parameters-only read ends before Supported is asked, so files with an undecodable
  // compression still describe themselves. An image with a zero side also ends here, without a
  // bitmap and without an abort.
  if (ParamsOnly || fWidth == 0 || fHeight == 0) return;
  if (!Supported()) return SetAbort(fProgress);

  fNative = fParams.NativePixelFormat();
  // A white, black palette can still be stored as vn1g: DecodeRow flips the bits so that 1 means
  // white.
  fInvert1 = in.BitCount == 1 && fPaletteCount >= 2 && fPalette[0] == kWhite && fPalette[1] == kBlack;
  const bool rle = in.Compression == kBI_RLE4 || in.Compression == kBI_RLE8;

  // What the file claims must fit in what it holds before it costs memory: uncompressed rows must
  // all be present; run-length data expands at most 256 pixels per byte beyond a small floor.
  const int64_t rowLen = FileRowLen(fWidth, in.BitCount);
  const int64_t available = std::max<int64_t>(0, streamSize - dataStart);
  if (rle) {
    constexpr int64_t kPixelsPerByte = 256, kFloorPixels = int64_t(1) << 22;
    // The floor is 4,194,304 pixels, so a 2000 x 2000 image passes with however little data. A
    // 10000 x 10000 one needs at least 390,625 bytes, since 390,625 * 256 is 100,000,000.
    if (int64_t(fWidth) * fHeight > std::max(length * kPixelsPerByte, kFloorPixels)) return SetAbort(fProgress);
  } else if (rowLen <= 0 || fHeight > available / rowLen) {
    // Dividing the available bytes avoids the overflow that multiplying height by row length could
    // bring. With rows of 300 bytes and 2999 bytes available, 9 rows fit and a height of 10 is
    // refused.
    return SetAbort(fProgress);
  }

  // Claims the data can back may still be more than a reader is allowed to allocate.
  VNCheckPixelLimit(fWidth, fHeight);
  fFormat = TargetFormat();
  // Pixels that run-length data skips (deltas, early ends) are palette index 0; a palette
  // bitmap is filled with that index, a colour one with its colour.
  const double fill = rle && fFormat == vn24RGB ? double(TRGB2TColor(fPalette[0])) : 0;
  if (!fBitmap.Allocate(fWidth, fHeight, fFormat, fill)) return SetAbort(fProgress);
  if (fFormat == vn32RGB) fBitmap.SetAlphaLocation(iaRGBA);
  if (fFormat == vn8p) {
    // All 256 entries are set, including the black ones past the file's palette, so an index the
    // file never defined still has a known colour.
    for (int i = 0; i < 256; ++i) fBitmap.SetPalette(i, fPalette[size_t(i)]);
    fBitmap.SetPaletteUsed(in.BitCount == 4 ? 16 : 256);
  }
  fProgress.per1 = 100.0 / fHeight;

  if (in.BitCount == 16 || in.BitCount == 32) {
    for (int i = 0; i < 4; ++i) fShape[i] = ShapeOf(in.Masks[i]);
    fGray16 = in.BitCount == 16 &&
              (in.Masks[0] == 0xFFFFFFFFu || in.Masks[1] == 0xFFFFFFFFu || in.Masks[2] == 0xFFFFFFFFu);
    const int r = fShape[0].Width, g = fShape[1].Width, b = fShape[2].Width;
    // The shifts come from the mask widths alone and fit masks packed without gaps from red down
    // to blue at bit 0. For 5-6-5 they are 8, 3 and 3: red 0xF800 becomes 0xF8, green 0x07E0
    // becomes 0xFC and blue 0x001F becomes 0xF8.
    fShift16[0] = r + g + b - 8;
    fShift16[1] = g + b - 8;
    fShift16[2] = 8 - b;
  }
  // A separate mask is needed only where the bitmap itself has no room for alpha; vn32RGB keeps it
  // in its fourth byte.
  if (in.BitCount == 32 && fFormat == vn24RGB && !fIgnoreAlpha && !fNo32RGB && in.Masks[3] != 0) {
    fMask = std::make_unique<TVNMask>(fWidth, fHeight, 8);
    // Rows that are never decoded, after a short read or a cancelled load, stay opaque.
    fMask->Fill(255);
  }

  if (rle) DecodeRle(length);
  else DecodeRows();
  FinishMask();
}

void TBmpReader::DecodeRows() {
  const int64_t rowLen = FileRowLen(fWidth, fInfo.BitCount);
  std::vector<uint8_t> src(static_cast<size_t>(rowLen));
  for (int64_t k = 0; k < fHeight; ++k) {
    if (!ReadExact(fStream, src.data(), rowLen)) return SetAbort(fProgress);
    const int row = BitmapRow(k);
    uint8_t* dst = fBitmap.ScanLine(row);
    // A row the bitmap does not give is skipped, but its bytes have been read, so the rows after
    // it stay in step.
    if (dst) DecodeRow(src.data(), dst, row);
    if (!Report(k + 1)) return;
  }
}

void TBmpReader::DecodeRow(const uint8_t* Src, uint8_t* Dst, int Row) {
  const int w = fWidth;
  switch (fInfo.BitCount) {
    case 1:
      if (fFormat == vn1g) {
        // Whole bytes are copied, so the unused bits of the last one come along: 10 pixels take 2
        // bytes.
        const int64_t n = (int64_t(w) + 7) / 8;
        if (fInvert1)
          for (int64_t i = 0; i < n; ++i) Dst[i] = uint8_t(~Src[i]);
        else
          std::memcpy(Dst, Src, size_t(n));
      } else {
        auto* out = reinterpret_cast<TRGB*>(Dst);
        // The leftmost pixel is the highest bit: pixel 10 is in byte 1, shifted right by 5.
        for (int x = 0; x < w; ++x) out[x] = fPalette[(Src[x >> 3] >> (7 - (x & 7))) & 1];
      }
      break;
    case 4:
      for (int x = 0; x < w; ++x) {
        // Even pixels sit in the high half of a byte, odd ones in the low half.
        const uint8_t idx = (x & 1) ? (Src[x >> 1] & 0x0F) : (Src[x >> 1] >> 4);
        if (fFormat == vn8p) Dst[x] = idx;
        else reinterpret_cast<TRGB*>(Dst)[x] = fPalette[idx];
      }
      break;
    case 8:
      if (fFormat == vn8p) {
        std::memcpy(Dst, Src, size_t(w));
      } else {
        auto* out = reinterpret_cast<TRGB*>(Dst);
        for (int x = 0; x < w; ++x) out[x] = fPalette[Src[x]];
      }
      break;
    case 16:
      for (int x = 0; x < w; ++x) {
        const uint32_t p = GetLE16(Src + 2 * int64_t(x));
        if (fGray16) {
          if (fFormat == vn16g) {
            PutLE16(Dst + 2 * int64_t(x), uint16_t(p));
          } else {
            // The colour target keeps the high byte of the grey value: 0xABCD becomes 0xAB in all
            // three channels.
            const uint8_t v = uint8_t(p >> 8);
            reinterpret_cast<TRGB*>(Dst)[x] = TRGB{v, v, v};
          }
        } else {
          const uint8_t r = uint8_t(ShiftRight(p & fInfo.Masks[0], fShift16[0]));
          const uint8_t g = uint8_t(ShiftRight(p & fInfo.Masks[1], fShift16[1]));
          // The blue shift is stored as a left shift, hence the minus sign: 3 becomes -3, which
          // ShiftRight turns into a shift to the left.
          const uint8_t b = uint8_t(ShiftRight(p & fInfo.Masks[2], -fShift16[2]));
          reinterpret_cast<TRGB*>(Dst)[x] = TRGB{b, g, r};
        }
      }
      break;
    // The file stores blue, green, red just like TRGB, so a row is copied as it is, without its
    // padding.
    case 24: std::memcpy(Dst, Src, size_t(w) * 3); break;
    case 32: {
      // The mask is indexed by bitmap row, not file row, so it lines up with the pixels for both
      // row orders.
      uint8_t* mrow = fMask ? fMask->ScanLine(Row) : nullptr;
      for (int x = 0; x < w; ++x) {
        const uint32_t p = GetLE32(Src + 4 * int64_t(x));
        uint8_t c[4];
        for (int i = 0; i < 4; ++i) {
          const TMaskShape& s = fShape[i];
          // Each channel is scaled to 8 bits by shifting: a 10-bit 1023 loses 2 bits and gives
          // 255, a 5-bit 31 gains 3 and gives 248. Working in 64 bits keeps the left shift from
          // overflowing, and the limit of 255 catches masks with gaps, whose value can be larger
          // than their width suggests. An empty mask yields 0.
          uint64_t v = (p & fInfo.Masks[i]) >> s.Shift;
          v >>= std::max(0, s.Width - 8);
          v <<= std::max(0, 8 - s.Width);
          c[i] = uint8_t(std::min<uint64_t>(v, 255));
        }
        if (fFormat == vn32RGB) {
          uint8_t* o = Dst + 4 * int64_t(x);
          // The array is in mask order (red, green, blue, alpha), while the bitmap stores blue
          // first.
          o[0] = c[2];
          o[1] = c[1];
          o[2] = c[0];
          o[3] = fIgnoreAlpha ? 255 : c[3];
        } else {
          reinterpret_cast<TRGB*>(Dst)[x] = TRGB{c[2], c[1], c[0]};
          if (mrow) {
            mrow[x] = c[3];
            fAlphaAllZero = fAlphaAllZero && c[3] == 0;
            fAlphaAll255 = fAlphaAll255 && c[3] == 255;
          }
        }
      }
      break;
    }
    default: break;
  }
}

// Run-length data of RLE8 and RLE4: pairs (count, value), escapes 0/0 end of line, 0/1 end of
// bitmap, 0/2 delta, 0/n literal run padded to 16 bits. Writes never leave the row; what no code
// writes keeps the fill of index 0.
void TBmpReader::DecodeRle(int64_t Length) {
  std::vector<uint8_t> data(static_cast<size_t>(Length));
  // After a short read the buffer shrinks to what arrived, and a negative result counts as
  // nothing. The decoder then works on that part instead of failing.
  data.resize(size_t(std::max<int64_t>(0, fStream.Read(data.data(), Length))));
  const bool rle8 = fInfo.Compression == kBI_RLE8;
  const size_t n = data.size();
  const int w = fWidth;
  // This counts rows in file order; BitmapRow turns it into the bitmap's row at each change.
  int64_t line = 0;
  int64_t x = 0;
  uint8_t* row = fBitmap.ScanLine(BitmapRow(0));
  if (!row) return SetAbort(fProgress);
  // Pixels right of the last column are dropped (writers pad odd-width rows to whole bytes or
  // words this way).
  auto put = [&](uint8_t idx) {
    if (x >= w) return;
    if (fFormat == vn8p) row[x] = idx;
    else reinterpret_cast<TRGB*>(row)[x] = fPalette[idx];
    ++x;
  };
  size_t i = 0;
  // A code needs two bytes, so a single leftover byte is ignored. Running out of data ends the
  // image without an abort.
  while (i + 1 < n) {
    const uint8_t a = data[i], b = data[i + 1];
    i += 2;
    if (a > 0) {
      // In RLE4 the two halves of the value alternate, high half first: count 5 with value 0x12
      // gives 1, 2, 1, 2, 1.
      for (int k = 0; k < a; ++k) put(rle8 ? b : ((k & 1) ? (b & 0x0F) : (b >> 4)));
    } else if (b == 0) {
      ++line;
      x = 0;
      if (!Report(std::min<int64_t>(line, fHeight))) return;
      // Reaching the last row ends the decoding here, so a file without the 0/1 code is accepted
      // and data after the last row is ignored.
      if (line >= fHeight) return;
      row = fBitmap.ScanLine(BitmapRow(line));
      if (!row) return SetAbort(fProgress);
    } else if (b == 1) {
      return;
    } else if (b == 2) {
      if (i + 1 >= n) return;
      // A delta moves right and down from the current position and, unlike an end of line, keeps
      // the column: from column 10, the bytes 5 and 2 lead to column 15 two rows on. Limiting x to
      // the width keeps put from writing past the row.
      x = std::min<int64_t>(x + data[i], w);
      const int dy = data[i + 1];
      i += 2;
      if (dy > 0) {
        line += dy;
        if (line >= fHeight) return;
        row = fBitmap.ScanLine(BitmapRow(line));
        if (!row) return SetAbort(fProgress);
      }
    } else {
      const int count = b;
      const size_t bytes = rle8 ? size_t(count) : size_t(count + 1) / 2;
      for (int k = 0; k < count; ++k) {
        const size_t at = i + (rle8 ? size_t(k) : size_t(k) / 2);
        // A literal run cut off by the end of the data keeps the pixels that were there.
        if (at >= n) return;
        put(rle8 ? data[at] : ((k & 1) ? (data[at] & 0x0F) : (data[at] >> 4)));
      }
      // Literal data is padded to an even number of bytes. Five pixels take 5 bytes in RLE8 and 3
      // in RLE4, so the position moves on by 6 and 4.
      i += bytes + (bytes & 1);
    }
  }
}

void TBmpReader::FinishMask() {
  // An alpha channel that is 0 everywhere or 255 everywhere tells nothing apart, so the caller
  // gets no mask. Keeping an all-zero one would make the whole image transparent.
  if (fMask && (fAlphaAllZero || fAlphaAll255)) fMask.reset();
}

// ---------------------------------------------------------------------------------------------
// Writer

// Collects rows into blocks of 64 KB, so that a file gets a few large writes instead of one a row.
class TBmpWriter {
 public:
  TBmpWriter(TStream& Stream, TProgressRec& Progress) : fStream(Stream), fProgress(Progress) {
    fBuffer.reserve(kBlock);
  }
  // This writes what an early return in Save leaves in the buffer. After a failed write it does
  // nothing.
  ~TBmpWriter() { Flush(); }
  // A copy would hold the same collected bytes and its destructor would write them a second time.
  TBmpWriter(const TBmpWriter&) = delete;
  TBmpWriter& operator=(const TBmpWriter&) = delete;

  bool Put(const void* Data, int64_t Count) {
    // A failure is permanent, which lets Save ignore the results of its Put calls and ask Failed()
    // once per row and at the end.
    if (fFailed) return false;
    if (Count <= 0) return true;
    if (fBuffer.size() + size_t(Count) > kBlock && !Flush()) return false;
    // The buffer is empty at this point, either from the start or through the flush above, so
    // writing directly keeps the bytes in order.
    if (size_t(Count) >= kBlock) return Write(Data, Count);
    const auto* p = static_cast<const uint8_t*>(Data);
    fBuffer.insert(fBuffer.end(), p, p + Count);
    return true;
  }
  // Writes what is collected; false (with the abort flag set) when the stream took less.
  bool Flush() {
    if (fFailed || fBuffer.empty()) return !fFailed;
    const bool ok = Write(fBuffer.data(), int64_t(fBuffer.size()));
    fBuffer.clear();
    return ok;
  }
  // The stream position the next byte goes to.
  int64_t Position() { return fStream.Position() + int64_t(fBuffer.size()); }
  bool Failed() const { return fFailed; }

 private:
  static constexpr size_t kBlock = 65536;
  bool Write(const void* Data, int64_t Count) {
    // A partial write counts as a failure, and nothing tries to write the remainder.
    if (fStream.Write(Data, Count) != Count) {
      fFailed = true;
      SetAbort(fProgress);
      return false;
    }
    return true;
  }
  TStream& fStream;
  TProgressRec& fProgress;
  std::vector<uint8_t> fBuffer;
  bool fFailed = false;
};

// Encodes one row of indexes (one per pixel) as RLE8 or RLE4 pairs, ending with 0/0.
void EncodeRleRow(const uint8_t* Idx, int Width, bool Rle8, std::vector<uint8_t>& Out) {
  // Pixels that do not repeat collect in lit until a run of two or more, or 255 of them, forces
  // them out. In RLE8 the row 7 7 7 1 2 3 becomes 3 7, then 0 3 1 2 3 0, then 0 0.
  Out.clear();
  std::vector<uint8_t> lit;
  auto flush = [&]() {
    const int n = int(lit.size());
    if (n == 0) return;
    // One or two literals cannot use the 0/n form, because 0/1 and 0/2 mean end of bitmap and
    // delta. They are written as ordinary pairs instead.
    if (n == 1) {
      Out.push_back(1);
      Out.push_back(Rle8 ? lit[0] : uint8_t(lit[0] << 4));
    } else if (n == 2) {
      if (Rle8) {
        Out.insert(Out.end(), {1, lit[0], 1, lit[1]});
      } else {
        // One RLE4 pair covers two different pixels, since its two halves alternate.
        Out.push_back(2);
        Out.push_back(uint8_t((lit[0] << 4) | lit[1]));
      }
    } else {
      Out.push_back(0);
      Out.push_back(uint8_t(n));
      size_t bytes = 0;
      if (Rle8) {
        Out.insert(Out.end(), lit.begin(), lit.end());
        bytes = size_t(n);
      } else {
        for (int k = 0; k < n; k += 2) {
          Out.push_back(uint8_t((lit[size_t(k)] << 4) | (k + 1 < n ? lit[size_t(k) + 1] : 0)));
          ++bytes;
        }
      }
      // The reader skips to an even byte count after literal data, so an odd count needs this
      // filler byte.
      if (bytes & 1) Out.push_back(0);
    }
    lit.clear();
  };
  int x = 0;
  while (x < Width) {
    int run = 1;
    while (x + run < Width && run < 255 && Idx[x + run] == Idx[x]) ++run;
    // The count of a run is a single byte, hence the limit of 255 above; a longer run continues as
    // a new pair. Pending literals must go out first to keep the pixels in order.
    if (run >= 2) {
      flush();
      Out.push_back(uint8_t(run));
      Out.push_back(Rle8 ? Idx[x] : uint8_t((Idx[x] << 4) | Idx[x]));
      x += run;
    } else {
      lit.push_back(Idx[x]);
      if (lit.size() == 255) flush();
      ++x;
    }
  }
  flush();
  Out.push_back(0);
  Out.push_back(0);
}

// A vn24RGB copy of Source's pixels (no alpha, no parameters).
std::unique_ptr<TVNBitmap> Copy24(TVNBitmap& Source) {
  auto c = std::make_unique<TVNBitmap>();
  // The copy goes to plain memory when the source is a vnTBitmap and otherwise to the same kind of
  // location. A failed allocation answers null, which Save turns into an abort.
  c->SetLocation(Source.Location() == vnTBitmap ? vnMemory : Source.Location());
  if (!c->Allocate(Source.Width(), Source.Height(), vn24RGB)) return nullptr;
  c->CopyAndConvertFormat(&Source);
  return c;
}

// Headers are written first with the sizes still open, then the palette and the rows, and finally
// the headers again with the real values. The stream must therefore be able to seek back.
void Save(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, bool HandleTransparency, TProgressRec& Progress) {
  if (Bitmap.IsEmpty()) return SetAbort(Progress);

  // Without transparency the alpha is merged onto white, on a copy so the caller's image stays.
  TVNBitmap* src = &Bitmap;
  std::unique_ptr<TVNBitmap> merged;
  if (Bitmap.HasAlphaChannel() && !HandleTransparency) {
    merged = std::make_unique<TVNBitmap>(&Bitmap);
    if (merged->IsEmpty()) return SetAbort(Progress);
    merged->RemoveAlphaChannel(true, clWhite);
    src = merged.get();
  }

  const int w = src->Width(), h = src->Height();
  const int bps = Params.BitsPerSample();
  // The first match decides: 1 or 4 bits per sample go before the sample count, and a single
  // sample otherwise means 8 bits. Alpha is asked of src, so an image merged onto white ends up at
  // 24 bits.
  const int bits = (bps == 1 || bps == 4) ? bps : Params.SamplesPerPixel() == 1 ? 8 : src->HasAlphaChannel() ? 32 : 24;
  const TIOBMPVersion version = Params.BMP_Version();
  const bool core = version == ioBMP_BMOS2V1;
  // Every version other than the two OS/2 ones is written with the 40-byte header.
  const uint32_t headerSize = core ? kCoreHeaderSize : version == ioBMP_BMOS2V2 ? kOS2V2HeaderSize : kInfoHeaderSize;
  // The core header has no compression field, so its pixels are stored uncompressed even if RLE
  // was asked for.
  const bool rle = !core && Params.BMP_Compression() == ioBMP_RLE && (bits == 4 || bits == 8);
  if (core && (w > 0xFFFF || h > 0xFFFF)) return SetAbort(Progress);  // the core header holds 16-bit sizes

  const int64_t start = Stream.Position();
  TBmpWriter out(Stream, Progress);

  uint8_t fh[kFileHeaderSize];
  TFileHeader fileHeader;
  fileHeader.Type = kFileTypeBM;
  fileHeader.Encode(fh);
  std::vector<uint8_t> ih(headerSize, 0);
  PutLE32(ih.data(), headerSize);
  if (core) {
    PutLE16(ih.data() + kCoreOffWidth, uint16_t(w));
    PutLE16(ih.data() + kCoreOffHeight, uint16_t(h));
    PutLE16(ih.data() + kCoreOffPlanes, 1);
  } else {
    PutLE32(ih.data() + kOffWidth, uint32_t(w));
    // The height is stored as positive, which declares bottom-up rows; the loops below therefore
    // run from h - 1 down to 0.
    PutLE32(ih.data() + kOffHeight, uint32_t(h));
    PutLE16(ih.data() + kOffPlanes, 1);
    PutLE32(ih.data() + kOffCompression, rle ? (bits == 4 ? kBI_RLE4 : kBI_RLE8) : kBI_RGB);
    // Dots per inch become pixels per metre: 72 / 2.54 * 100 rounds to 2835. The clamp keeps
    // extreme values within the signed 32-bit field.
    auto ppm = [](int dpi) { return uint32_t(int32_t(std::clamp<int64_t>(Round(dpi / 2.54 * 100), INT32_MIN, INT32_MAX))); };
    PutLE32(ih.data() + kOffXPelsPerMeter, ppm(Params.DpiX()));
    PutLE32(ih.data() + kOffYPelsPerMeter, ppm(Params.DpiY()));
    PutLE32(ih.data() + kOffClrUsed, bits <= 8 ? uint32_t(1) << bits : 0);
    PutLE32(ih.data() + kOffClrImportant, uint32_t(1) << (bits % 32));
  }
  // These headers reserve the space. The depth, the image size, the file size and the pixel offset
  // are filled in after the rows.
  out.Put(fh, kFileHeaderSize);
  out.Put(ih.data(), int64_t(ih.size()));

  const int64_t rowLen = FileRowLen(w, bits);
  std::vector<uint8_t> fileRow(static_cast<size_t>(rowLen), 0);
  std::vector<uint8_t> idx(static_cast<size_t>(w), 0);
  std::vector<uint8_t> rleRow;
  int lastPercent = -1;
  Progress.per1 = 100.0 / h;
  auto report = [&](int rowsDone) { return VNReportProgress(Progress, int(Trunc(rowsDone * Progress.per1)), lastPercent); };

  std::vector<TRGB> palette;
  // The palette is captured by reference and must be complete when this is called. It also becomes
  // the colour map of Params, so the parameters match what was written.
  auto writePalette = [&]() {
    const int entry = core ? 3 : 4;
    std::vector<uint8_t> raw(palette.size() * size_t(entry), 0);
    for (size_t i = 0; i < palette.size(); ++i) {
      raw[i * entry] = palette[i].b;
      raw[i * entry + 1] = palette[i].g;
      raw[i * entry + 2] = palette[i].r;
    }
    out.Put(raw.data(), int64_t(raw.size()));
    Params.InitColorMap(int(palette.size()), palette.data());
  };
  int64_t pixelStart = -1;
  bool stopped = false;

  if (bits == 4 || bits == 8) {
    const TVNPixelFormat f = src->PixelFormat();
    TVNBitmap* s = src;
    std::unique_ptr<TVNBitmap> copy;
    // The row loop takes indexes directly from 8-bit bitmaps. A grey one qualifies only at 8 bits,
    // because at 4 its values would be cut to their low half; it is converted to colour and
    // quantized instead.
    if (!(f == vn8p || f == vn24RGB || (bits == 8 && f == vn8g))) {
      copy = Copy24(*src);
      if (!copy) return SetAbort(Progress);
      s = copy.get();
    }
    const int ncol = 1 << bits;
    palette.assign(size_t(ncol), kBlack);
    // The quantizer works on a view of the palette's storage, so the vector must keep its size
    // while the quantizer is in use. Nothing else sets these colours, hence the palette is written
    // after this line.
    TVNQuantizer quantizer(s, std::span<TRGB>(palette.data(), palette.size()), ncol);
    writePalette();
    // The writer's position includes bytes still in its buffer; the stream's own position would be
    // too low here.
    pixelStart = out.Position();
    const TVNPixelFormat sf = s->PixelFormat();
    for (int y = h - 1; y >= 0 && !out.Failed(); --y) {
      const uint8_t* r = s->ScanLine(y);
      if (sf == vn8p || sf == vn8g) {
        for (int x = 0; x < w; ++x) idx[size_t(x)] = bits == 4 ? uint8_t(r[x] & 0x0F) : r[x];
      } else {
        const TRGB* px = reinterpret_cast<const TRGB*>(r);
        // The clamp keeps an index inside the palette, and at 4 bits inside the half byte it is
        // packed into.
        for (int x = 0; x < w; ++x) idx[size_t(x)] = uint8_t(std::clamp(quantizer.GetRGBIndex(px[x]), 0, ncol - 1));
      }
      if (rle) {
        EncodeRleRow(idx.data(), w, bits == 8, rleRow);
        out.Put(rleRow.data(), int64_t(rleRow.size()));
      } else {
        // Clearing is needed because 4-bit pixels are combined into the row with OR, and it also
        // makes the padding zero.
        std::fill(fileRow.begin(), fileRow.end(), 0);
        if (bits == 8) std::memcpy(fileRow.data(), idx.data(), size_t(w));
        else
          for (int x = 0; x < w; ++x) fileRow[size_t(x) >> 1] |= uint8_t((x & 1) ? idx[size_t(x)] : idx[size_t(x)] << 4);
        out.Put(fileRow.data(), rowLen);
      }
      if (!report(h - y)) {
        stopped = true;
        break;
      }
    }
    // The end of bitmap code comes after the last row and is left out when the save was stopped.
    if (rle && !stopped) {
      const uint8_t eob[2] = {0, 1};
      out.Put(eob, 2);
    }
  } else if (bits == 1) {
    TVNBitmap* s = src;
    std::unique_ptr<TVNBitmap> conv;
    TRGB c0 = kBlack, c1 = kWhite;
    if (src->PixelFormat() != vn1g) {
      conv = VNConvertTo1Bit(src, c0, c1, true);
      if (!conv || conv->IsEmpty()) return SetAbort(Progress);
      s = conv.get();
    }
    palette = {c0, c1};
    writePalette();
    pixelStart = out.Position();
    const int64_t used = (int64_t(w) + 7) / 8;
    // Bits past the last pixel are cleared: 10 pixels use 2 bits of the second byte, so the mask
    // is 0xFF << 6, cut to 0xC0.
    const uint8_t tail = (w & 7) ? uint8_t(0xFF << (8 - (w & 7))) : 0xFF;
    for (int y = h - 1; y >= 0 && !out.Failed(); --y) {
      std::fill(fileRow.begin(), fileRow.end(), 0);
      std::memcpy(fileRow.data(), s->ScanLine(y), size_t(used));
      fileRow[size_t(used - 1)] &= tail;
      out.Put(fileRow.data(), rowLen);
      if (!report(h - y)) {
        stopped = true;
        break;
      }
    }
  } else {
    TVNBitmap* s = src;
    std::unique_ptr<TVNBitmap> copy;
    if (src->PixelFormat() != vn24RGB) {
      copy = Copy24(*src);
      if (!copy) return SetAbort(Progress);
      s = copy.get();
    }
    // Alpha comes from src, because the copy made by Copy24 has none. If its size or format does
    // not fit, it is ignored and the pixels are written as opaque.
    TVNBitmap* alpha = bits == 32 && HandleTransparency ? src->AlphaChannelOpt() : nullptr;
    if (alpha && (alpha->Width() != w || alpha->Height() != h || alpha->PixelFormat() != vn8g)) alpha = nullptr;
    pixelStart = out.Position();
    for (int y = h - 1; y >= 0 && !out.Failed(); --y) {
      std::fill(fileRow.begin(), fileRow.end(), 0);
      const uint8_t* r = s->ScanLine(y);
      if (bits == 24) {
        std::memcpy(fileRow.data(), r, size_t(w) * 3);
      } else {
        const uint8_t* a = alpha ? alpha->ScanLine(y) : nullptr;
        for (int x = 0; x < w; ++x) {
          uint8_t* o = fileRow.data() + 4 * int64_t(x);
          o[0] = r[3 * x];
          o[1] = r[3 * x + 1];
          o[2] = r[3 * x + 2];
          o[3] = a ? a[x] : 255;
        }
      }
      out.Put(fileRow.data(), rowLen);
      if (!report(h - y)) {
        stopped = true;
        break;
      }
    }
  }
  // The buffer must be empty before the stream's position is used as the end of the file and
  // before seeking back.
  out.Flush();
  // A failed or stopped save leaves the provisional headers in place.
  if (out.Failed() || stopped || IsAborted(Progress)) return;

  // Patch the headers now that the sizes are known.
  const int64_t end = Stream.Position();
  const int64_t total = end - start;
  // The file header holds the total size in 32 bits, so a larger result is an abort, noticed only
  // after the rows were written.
  if (total > int64_t(UINT32_MAX)) return SetAbort(Progress);
  fileHeader.Size = uint32_t(total);
  // Both values count from where the image began, so it may be written into the middle of a
  // stream.
  fileHeader.OffBits = uint32_t(pixelStart - start);
  fileHeader.Encode(fh);
  if (core) {
    PutLE16(ih.data() + kCoreOffBitCount, uint16_t(bits));
  } else {
    PutLE16(ih.data() + kOffBitCount, uint16_t(bits));
    PutLE32(ih.data() + kOffSizeImage, uint32_t(end - pixelStart));
  }
  Stream.SetPosition(start);
  out.Put(fh, kFileHeaderSize);
  out.Put(ih.data(), int64_t(ih.size()));
  // The headers are still in the buffer and must be written before the stream moves, or they would
  // land behind the pixels. The position then returns to the end of the image for whatever
  // follows.
  out.Flush();
  Stream.SetPosition(end);
}

void ReadHook(TVNCodecCall& Call) {
  // The codec path expects a file header, keeps alpha and passes a budget of 0, so the size given
  // in the file header applies.
  LoadBmpImage(Call.Stream, Call.Bitmap, Call.Params, Call.Progress, Call.ParamsOnly, false, false, 0, Call.Mask);
}

void WriteHook(TVNCodecCall& Call) {
  SaveBmpImage(Call.Stream, Call.Bitmap, Call.Params, Call.Params.BMP_HandleTransparency(), Call.Progress);
}

}  // namespace

void LoadBmpImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress, bool ParamsOnly,
                  bool NoFileHeader, bool IgnoreAlpha, int64_t ByteBudget, std::unique_ptr<TVNMask>& Mask) {
  // A mask from an earlier load must not survive, since the reader sets one only when the file has
  // usable alpha.
  Mask.reset();
  TBmpReader reader(Stream, Bitmap, Params, Progress, IgnoreAlpha, Mask);
  // Images flagged as resources start directly with the information header, so they are read
  // without a file header even if the caller did not ask for that.
  reader.Run(ParamsOnly, NoFileHeader || Params.IsResource(), ByteBudget);
}

void SaveBmpImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, bool HandleTransparency,
                  TProgressRec& Progress) {
  Save(Stream, Bitmap, Params, HandleTransparency, Progress);
}

void BmpCodecRead(TVNCodecCall& Call) { ReadHook(Call); }
void BmpCodecWrite(TVNCodecCall& Call) { WriteHook(Call); }

}  // namespace varnix
