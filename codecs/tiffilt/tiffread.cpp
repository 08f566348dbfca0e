// TIFF page reader: directory tags into the context and the parameters, then strips or tiles
// decoded (tifcomp.h, JPEG through the JPEG codec) and turned into the bitmap's pixel format.
#include <algorithm>
#include <bit>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "codecs/giffilter/giflzw.h"
#include "codecs/jpegfilt/jpegfilt.h"
#include "codecs/tiffilt/tifccitt.h"
#include "codecs/tiffilt/tifcomp.h"
#include "codecs/tiffilt/tifexif.h"
#include "codecs/tiffilt/tiffilt.h"
#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "image/VNDefs.h"
#include "image/VNParams.h"
#include "image/VNSettings.h"
#include "platform/VNStreams.h"

namespace varnix {

namespace {

// Tag numbers looked up in the page's directory. The table tags of old-style JPEG, 519 to 521, are
// not listed here; OldJpegTables uses them as plain numbers.
enum : uint16_t {
  tagNewSubfileType = 254,
  tagImageWidth = 256,
  tagImageLength = 257,
  tagBitsPerSample = 258,
  tagCompression = 259,
  tagPhotometric = 262,
  tagFillOrder = 266,
  tagDocumentName = 269,
  tagImageDescription = 270,
  tagStripOffsets = 273,
  tagOrientation = 274,
  tagSamplesPerPixel = 277,
  tagRowsPerStrip = 278,
  tagStripByteCounts = 279,
  tagXResolution = 282,
  tagYResolution = 283,
  tagPlanarConfiguration = 284,
  tagPageName = 285,
  tagXPosition = 286,
  tagYPosition = 287,
  tagT4Options = 292,
  tagT6Options = 293,
  tagResolutionUnit = 296,
  tagPageNumber = 297,
  tagTransferFunction = 301,
  tagSoftware = 305,
  tagPredictor = 317,
  tagColorMap = 320,
  tagTileWidth = 322,
  tagTileLength = 323,
  tagTileOffsets = 324,
  tagTileByteCounts = 325,
  tagSubIFDs = 330,
  tagExtraSamples = 338,
  tagSampleFormat = 339,
  tagJPEGTables = 347,
  tagJPEGProc = 512,
  tagJPEGInterchangeFormat = 513,
  tagJPEGInterchangeFormatLength = 514,
  tagJPEGRestartInterval = 515,
  tagYCbCrSubSampling = 530,
  tagXMP = 700,
  tagIPTC = 33723,
  tagPhotoshop = 34377,
  tagICCProfile = 34675,
  tagImageSourceData = 37724,
};

// Codes of the Compression tag. The two Deflate codes are decoded alike and differ only in what
// CompressionOf reports.
enum : int {
  compNone = 1,
  compCCITTRLE = 2,
  compFax3 = 3,
  compFax4 = 4,
  compLZW = 5,
  compOldJPEG = 6,
  compJPEG = 7,
  compAdobeDeflate = 8,
  compPackBits = 32773,
  compDeflate = 32946,
};

// Codes of the PhotometricInterpretation tag. Run turns phYCbCr into phRGB in fPhotometric before
// decoding, while the context keeps the stored code.
enum : int { phWhiteIsZero = 0, phBlackIsZero = 1, phRGB = 2, phPalette = 3, phMask = 4, phCMYK = 5, phYCbCr = 6, phCIELab = 8 };

// Sides of exactly 1024 pixels still pass.
constexpr int kMaxThumbnailSide = 1024;

// Bit 0 of T4Options tells two-dimensional Group 3 coding from one-dimensional. An unknown code is
// merely reported here; it is refused in DecodeChunk, so the parameters of such a page can still
// be read.
TIOTIFFCompression CompressionOf(int Code, int64_t T4Options) {
  switch (Code) {
    case 1: return ioTIFF_UNCOMPRESSED;
    case 2: return ioTIFF_CCITT1D;
    case 3: return (T4Options & 1) ? ioTIFF_G3FAX2D : ioTIFF_G3FAX1D;
    case 4: return ioTIFF_G4FAX;
    case 5: return ioTIFF_LZW;
    case 6: return ioTIFF_OLDJPEG;
    case 7: return ioTIFF_JPEG;
    case 32773: return ioTIFF_PACKBITS;
    case 32946: return ioTIFF_ZIP;
    case 8: return ioTIFF_DEFLATE;
    default: return ioTIFF_UNKNOWN;
  }
}

// Code 0 and unknown codes both report white-is-zero.
TIOTIFFPhotometInterpret PhotometricOf(int Code) {
  switch (Code) {
    case 1: return ioTIFF_BLACKISZERO;
    case 2: return ioTIFF_RGB;
    case 3: return ioTIFF_RGBPALETTE;
    case 4: return ioTIFF_TRANSPMASK;
    case 5: return ioTIFF_CMYK;
    case 6: return ioTIFF_YCBCR;
    case 8: return ioTIFF_CIELAB;
    default: return ioTIFF_WHITEISZERO;
  }
}

// Swaps the nibbles, then the bit pairs, then neighbouring bits: 0x01 becomes 0x10, 0x40 and
// finally 0x80.
uint8_t ReverseBits(uint8_t b) {
  b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

void ReverseAllBits(uint8_t* p, size_t n) {
  // The table is built once, on the first call, and shared by later ones.
  static const auto table = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[size_t(i)] = ReverseBits(uint8_t(i));
    return t;
  }();
  for (size_t i = 0; i < n; ++i) p[i] = table[p[i]];
}

// Widens a 16-bit float without loss: the exponent bias goes from 15 to 127 and the 10 mantissa
// bits move up by 13. 0x3C00 has exponent 15, which becomes 127, so the result is 1.0.
float HalfToFloat(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000) << 16;
  int exp = (h >> 10) & 0x1F;
  uint32_t mant = h & 0x3FF;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      // A subnormal has no hidden bit, so the mantissa is shifted up until one appears. For 0x0001
      // that takes ten shifts, exp ends at -9 and the stored exponent is 103, which is 2^-24.
      exp = 1;
      while (!(mant & 0x400)) {
        mant <<= 1;
        --exp;
      }
      mant &= 0x3FF;
      bits = sign | uint32_t(exp + 127 - 15) << 23 | mant << 13;
    }
  } else if (exp == 31) {
    // An exponent of all ones stays all ones, so infinities remain infinities and NaNs keep a
    // nonzero mantissa.
    bits = sign | 0x7F800000u | mant << 13;
  } else {
    bits = sign | uint32_t(exp + 127 - 15) << 23 | mant << 13;
  }
  return std::bit_cast<float>(bits);
}

// Colours stored multiplied by their alpha (associated alpha) back to plain colours.
void Unpremultiply(uint8_t* Bgr, const uint8_t* Alpha, int N) {
  for (int x = 0; x < N; ++x) {
    const int a = Alpha[x];
    if (a == 255) continue;
    if (a == 0) {  // nothing of the colour is left
      Bgr[3 * x] = Bgr[3 * x + 1] = Bgr[3 * x + 2] = 0;
      continue;
    }
    // 64 at alpha 128 becomes 127. The cap covers colours larger than their alpha: 200 at alpha
    // 100 would give 510.
    for (int k = 0; k < 3; ++k) Bgr[3 * x + k] = uint8_t(std::min(255, Bgr[3 * x + k] * 255 / a));
  }
}

// Turns a bilevel page upright for orientation 2..8 (the byte-format routine leaves vn1g alone).
bool OrientBilevel(TVNBitmap& Bitmap, int Orientation) {
  // False means "not handled". Run depends on it to pass pages of other formats on to
  // VNApplyOrientation.
  if (Orientation < 2 || Orientation > 8 || Bitmap.PixelFormat() != vn1g) return false;
  const int w = Bitmap.Width(), h = Bitmap.Height();
  // Orientations 5 to 8 exchange rows and columns, so the result has the source's height as its
  // width.
  const bool swap = Orientation >= 5;
  TVNBitmap out;
  if (!out.Allocate(swap ? h : w, swap ? w : h, vn1g)) return false;
  const int ow = out.Width(), oh = out.Height();
  for (int vy = 0; vy < oh; ++vy) {
    uint8_t* o = out.ScanLine(vy);
    std::memset(o, 0, size_t(out.RowLen()));
    // Walks the upright picture and looks up the source pixel for each place. With orientation 6
    // and a source of 100 x 50, the top left pixel comes from (0, 49), the source's bottom left,
    // which is a quarter turn clockwise.
    for (int vx = 0; vx < ow; ++vx) {
      int sx, sy;
      switch (Orientation) {
        case 2: sx = w - 1 - vx, sy = vy; break;
        case 3: sx = w - 1 - vx, sy = h - 1 - vy; break;
        case 4: sx = vx, sy = h - 1 - vy; break;
        case 5: sx = vy, sy = vx; break;
        case 6: sx = vy, sy = h - 1 - vx; break;
        case 7: sx = w - 1 - vy, sy = h - 1 - vx; break;
        default: sx = w - 1 - vy, sy = vx; break;
      }
      // Bits run from the most significant down. The row was cleared above, so just the set bits
      // need writing.
      if ((Bitmap.ScanLine(sy)[sx >> 3] >> (7 - (sx & 7))) & 1) o[vx >> 3] |= uint8_t(0x80 >> (vx & 7));
    }
  }
  Bitmap.Assign(&out);
  return true;
}

// The whole reading of one page.
class TTiffPageReader {
 public:
  // Holds references, so the arguments must outlive the object. Run does not reset fields such as
  // fMask and fYCbCrChunks, which is why ReadStream makes a new object for each page.
  TTiffPageReader(TTIFFReaderContext& Ctx, TStream& Stream, TIOParams& Params, TProgressRec& Progress)
      : fCtx(Ctx), fStream(Stream), fParams(Params), fProgress(Progress) {}

  // Works in phases: find the directory, fill the context and the parameters, then, unless
  // ParamsOnly, check the layout, allocate the bitmap, decode, and turn the result upright.
  // Failure is reported through the abort flag of the progress record, not by a return value.
  void Run(TVNBitmap* Bitmap, int& numi, bool ParamsOnly, std::unique_ptr<TVNMask>* AlphaChannel,
           bool TranslateBase, bool IgnoreAlpha, bool IsExifThumb, bool IsEXIFData, const TTIFFHeader* ProvidedHeader);

 private:
  // Answers false in one case, when the samples of a pixel differ in width: the decoding works
  // with a single fBits for the whole page.
  bool ReadTags(TVNTIFFIFDReader& Dir, bool IsExifThumb);
  void ReadMetadata(TVNTIFFIFDReader& Dir);
  TVNPixelFormat ChooseFormat() const;
  bool DecodePixels();
  // The result does not signal missing data: a chunk that lies outside the stream gives an empty
  // In and still answers true.
  bool ReadChunkData(uint64_t Offset, uint64_t Count, size_t Expected, std::vector<uint8_t>& In);
  bool DecodeChunk(int Index, int ChunkW, int Rows, int Samples, std::vector<uint8_t>& Out);
  bool DecodeJpegChunk(const std::vector<uint8_t>& In, int ChunkW, int Rows, int Samples, std::vector<uint8_t>& Out);
  bool DecodeOldJpeg();
  std::vector<uint8_t> ReadBytes(uint64_t Offset, uint64_t Count);
  std::vector<uint8_t> OldJpegTables(int Width, int Height);
  int DecodeJpegInto(const std::vector<uint8_t>& Data, int X0, int Y0, int MaxRows);
  void Postprocess(std::vector<uint8_t>& Buf, int ChunkW, int Rows, int Samples);
  void YCbCrToRGB(std::vector<uint8_t>& Buf, int ChunkW, int Rows);
  void PutRows(const std::vector<const uint8_t*>& Planes, const std::vector<int64_t>& PlaneRowBytes, int ChunkW,
               int Rows, int X0, int Y0);
  // Planes holds one row pointer per plane, or a single pointer to interleaved samples when the
  // page is not planar.
  void PutRow(const uint8_t* const* Planes, int N, int X0, int Y);
  void UnpackSamples(const uint8_t* const* Planes, int N);
  bool Report(int RowsDone);
  void FinishFloat();

  // Rows are padded to whole bytes: 10 pixels of 1 bit take 2 bytes, and 3 pixels of 12 bits take
  // 5. The 64-bit product leaves room for wide pages.
  int64_t RowBytes(int64_t Pixels, int Samples) const { return (Pixels * Samples * fBits + 7) / 8; }

  TTIFFReaderContext& fCtx;
  TStream& fStream;
  TIOParams& fParams;
  TProgressRec& fProgress;
  // Points at a directory that is local to Run, so it is valid only while Run is active.
  // OldJpegTables reads its table offsets through it.
  TVNTIFFIFDReader* fDir = nullptr;
  TVNBitmap* fBitmap = nullptr;
  // Borrowed from the mask that Run owns. Null means that no alpha is collected, and PutRow uses
  // fAlphaIndex only when this is set.
  TVNMask* fMask = nullptr;
  // Position of the TIFF header in the stream. Offsets in the file count from here, while
  // fStreamSize is measured from the start of the stream.
  int64_t fBase = 0, fStreamSize = 0;

  // The decoded layout (after JPEG and YCbCr conversion the page reads as 8-bit RGB).
  int fWidth = 0, fHeight = 0;
  int fSpp = 1, fBits = 1, fPhotometric = 2, fSampleFormat = 1;
  bool fPlanar = false;
  bool fTiled = false;
  int fColorSamples = 1;
  // Index of the alpha sample within a pixel, -1 when there is none.
  int fAlphaIndex = -1;
  bool fAssociated = false;
  TVNPixelFormat fFormat = vn24RGB;
  std::vector<TRGB> fPalette;
  // One 32-bit slot per sample. For float pages a slot holds the bit pattern of a 32-bit float,
  // not a number to calculate with.
  std::vector<uint32_t> fSamples;  // one row of samples, unpacked
  bool fFloat = false;
  int fLastPercent = -1;
  int fRowsDone = 0;
  int fGetTile = -1;
  int fGridWidth = 0, fGridHeight = 0;  // the page's own size, which lays out its tiles
  bool fOldJpeg = false;
  bool fYCbCrChunks = false;  // chunks hold YCbCr blocks, turned into 8-bit R, G, B
};

// ---------------------------------------------------------------------------------------------
// Tags

bool TTiffPageReader::ReadTags(TVNTIFFIFDReader& d, bool IsExifThumb) {
  TTIFFReaderContext& c = fCtx;
  c.TileWidth = int32_t(d.ReadInteger(tagTileWidth, -1));
  c.TileLength = int32_t(d.ReadInteger(tagTileLength, -1));
  c.ImageWidth = int32_t(std::clamp<int64_t>(d.ReadInteger(tagImageWidth, 0), 0, INT32_MAX));
  c.ImageHeight = int32_t(std::clamp<int64_t>(d.ReadInteger(tagImageLength, 0), 0, INT32_MAX));
  // A missing tile tag reads as -1, so a page needs both tile sizes to count as tiled; otherwise
  // its strips are used.
  fTiled = c.TileWidth > 0 && c.TileLength > 0;
  c.SamplesPerPixel = int32_t(std::clamp<int64_t>(d.ReadInteger(tagSamplesPerPixel, 1), 0, 65535));
  c.BitsPerSample = int32_t(std::clamp<int64_t>(d.ReadInteger(tagBitsPerSample, 1), 0, 65535));
  if (const int i = d.FindTAG(tagBitsPerSample); i >= 0) {
    // The items compared are limited by the sample count, so surplus BitsPerSample items cannot
    // make the page fail.
    const uint64_t n = std::min<uint64_t>(d.GetDataNum(i), uint64_t(std::max(c.SamplesPerPixel, 1)));
    for (uint64_t k = 1; k < n; ++k)
      if (d.ReadInteger(tagBitsPerSample, c.BitsPerSample, k) != c.BitsPerSample) return false;
  }
  const int64_t rps = d.ReadInteger(tagRowsPerStrip, c.ImageHeight);
  // Zero, a negative number or more rows than the page has means a single strip. This also covers
  // 0xFFFFFFFF, which stands for "no limit".
  c.RowsPerStrip = (rps <= 0 || rps > c.ImageHeight || rps == 0xFFFFFFFF) ? c.ImageHeight : int32_t(rps);
  c.SampleFormat = uint16_t(d.ReadInteger(tagSampleFormat, 1));
  c.PhotometricInterpretation = uint16_t(d.ReadInteger(tagPhotometric, 2));
  c.PlanarConfiguration = uint16_t(d.ReadInteger(tagPlanarConfiguration, 1));
  c.Orientation = uint16_t(d.ReadInteger(tagOrientation, 1));
  c.Compression = uint16_t(d.ReadInteger(tagCompression, 1));
  c.Predictor = int(d.ReadInteger(tagPredictor, 1));
  c.T4Options = d.ReadInteger(tagT4Options, 0);
  c.T6Options = d.ReadInteger(tagT6Options, 0);
  c.FillOrder = int(d.ReadInteger(tagFillOrder, 1));
  if (c.FillOrder != 1 && c.FillOrder != 2) c.FillOrder = 1;
  c.Software = TIFFReadString(d, tagSoftware);
  c.JPEGProc = d.ReadInteger(tagJPEGProc, 0);
  c.JPEGInterchangeFormat = d.ReadInteger(tagJPEGInterchangeFormat, 0);
  c.JPEGInterchangeFormatLength = d.ReadInteger(tagJPEGInterchangeFormatLength, 0);
  c.JPEGRestartInterval = d.ReadInteger(tagJPEGRestartInterval, 0);
  c.ExtraSamples = int(d.ReadInteger(tagExtraSamples, 0));
  c.ExtraSamplesCount = 0;
  if (const int i = d.FindTAG(tagExtraSamples); i >= 0) {
    // Limited to the size of ExtraSamplesVal.
    c.ExtraSamplesCount = int(std::min<uint64_t>(d.GetDataNum(i), 10));
    for (int k = 0; k < c.ExtraSamplesCount; ++k) c.ExtraSamplesVal[k] = int(d.ReadInteger(tagExtraSamples, 0, uint64_t(k)));
  }
  for (int k = 0; k < 2; ++k) {
    const int v = int(d.ReadInteger(tagYCbCrSubSampling, 2, uint64_t(k)));
    // A stored zero is replaced by 2, because the YCbCr code divides by these values.
    c.YCbCrSubSampling[k] = v == 0 ? 2 : v;
  }
  auto readArray = [&](uint16_t Tag, std::vector<uint64_t>& Out) {
    Out.clear();
    const int i = d.FindTAG(Tag);
    if (i < 0) return;
    // Every item must lie inside the stream, so the count is bounded by the data.
    const uint64_t n = d.GetDataNum(i);
    if (!d.IsInline(i) && d.GetDataPos(i) < 0) return;
    // The reservation is capped, so a large declared count cannot claim much memory before any
    // item has been read. The vector still grows beyond the cap when the items are there.
    Out.reserve(size_t(std::min<uint64_t>(n, 1 << 20)));
    for (uint64_t k = 0; k < n; ++k) {
      uint64_t v = 0;
      // Stops at the first item that cannot be read, which can leave the offset and count arrays
      // with different lengths. DecodeChunk therefore tests its index against both.
      if (!d.GetItem(i, k, v)) break;
      Out.push_back(v);
    }
  };
  readArray(tagStripOffsets, c.StripOffsets);
  readArray(tagStripByteCounts, c.StripByteCounts);
  readArray(tagTileOffsets, c.TileOffsets);
  readArray(tagTileByteCounts, c.TileByteCounts);
  c.JPEGTables = TIFFReadRawData(d, tagJPEGTables);

  c.ColorMap.clear();
  if (const int i = d.FindTAG(tagColorMap); i >= 0 && c.BitsPerSample <= 16) {
    // Three tables of 2^bits entries: 768 values for 8 bits. A shorter map is kept short, and Run
    // reads the missing entries as 0.
    const uint64_t want = 3ull << c.BitsPerSample;
    const uint64_t n = std::min(d.GetDataNum(i), want);
    if (d.IsInline(i) || d.GetDataPos(i) >= 0) {
      c.ColorMap.resize(size_t(n));
      for (uint64_t k = 0; k < n; ++k) {
        uint64_t v = 0;
        d.GetItem(i, k, v);
        c.ColorMap[size_t(k)] = uint16_t(v);
      }
    }
  }
  c.TransferFunction.clear();
  (void)IsExifThumb;
  return true;
}

void TTiffPageReader::ReadMetadata(TVNTIFFIFDReader& d) {
  TIOParams& p = fParams;
  if (p.GetMetaData()) {
    // IPTC, and XMP below, are emptied before loading, so a page without them does not show what
    // an earlier read left in the same parameters.
    p.IPTC_Info().Clear();
    if (const std::vector<uint8_t> iptc = TIFFReadRawData(d, tagIPTC); !iptc.empty())
      p.IPTC_Info().LoadFromStandardBuffer(iptc.data(), int64_t(iptc.size()));
    p.SetXMP_Info(std::string());
    if (const int i = d.FindTAG(tagXMP);
        i >= 0 && (d.GetDataType(i) == TIFF_BYTE || d.GetDataType(i) == TIFF_UNDEFINED || d.GetDataType(i) == TIFF_ASCII)) {
      const std::vector<uint8_t> xmp = TIFFReadRawData(d, tagXMP);
      // The text ends at the first NUL, which drops padding after the packet.
      p.SetXMP_Info(std::string(xmp.begin(), std::find(xmp.begin(), xmp.end(), uint8_t(0))));
    }
  }
  p.TIFF_PhotoshopImageResources() = TIFFReadRawData(d, tagPhotoshop);
  if (const std::vector<uint8_t> src = TIFFReadRawData(d, tagImageSourceData); !src.empty()) {
    auto m = std::make_unique<TMemoryStream>();
    m->Write(src.data(), int64_t(src.size()));
    // Rewound so that whoever takes the stream reads it from the start.
    m->SetPosition(0);
    p.SetTIFF_PhotoshopImageSourceData(std::move(m));
  } else {
    p.SetTIFF_PhotoshopImageSourceData(nullptr);
  }
  if (const std::vector<uint8_t> icc = TIFFReadRawData(d, tagICCProfile); !icc.empty())
    p.InputICCProfile().LoadFromBuffer(icc.data(), icc.size());
  p.SetTIFF_DocumentName(TIFFReadString(d, tagDocumentName));
  p.SetTIFF_ImageDescription(TIFFReadString(d, tagImageDescription));
  p.SetTIFF_PageName(TIFFReadString(d, tagPageName));
  // The tag holds two numbers, the page's own and the total.
  p.SetTIFF_PageNumber(int(d.ReadInteger(tagPageNumber, 0, 0)));
  p.SetTIFF_PageCount(int(d.ReadInteger(tagPageNumber, 0, 1)));
  p.SetTIFF_NewSubfileType(int(d.ReadInteger(tagNewSubfileType, 0)));
}

// ---------------------------------------------------------------------------------------------
// Pixel format

TVNPixelFormat TTiffPageReader::ChooseFormat() const {
  // The tests run in order and the first match decides. Layouts without a format of their own,
  // such as 4-bit gray or 16-bit palette pages, end as vn24RGB, which PutRow fills through its
  // general colour conversion.
  const bool native = fParams.NativePixelFormat();
  const int ph = fPhotometric;
  const bool gray = ph == phWhiteIsZero || ph == phBlackIsZero;
  // A 1-bit palette page is left out here because its two colours need not be black and white.
  if (fBits == 1 && fSpp == 1 && ph != phPalette) return vn1g;
  if (fBits <= 8 && fSpp == 1 && ph == phPalette) return native ? vn8p : vn24RGB;
  if (fBits == 8 && fSpp == 1 && gray && !fFloat) return native ? vn8g : vn24RGB;
  if (gray && !fFloat && (fBits == 16 || (fBits == 12 && fSpp == 1))) return native ? vn16g : vn24RGB;
  // Float gray stays float even when the caller wants no native format. FinishFloat needs the
  // original values for spreading them and does the conversion afterwards.
  if (gray && fFloat) return vn32f;
  if (ph == phCMYK && ((fBits == 8 && fSpp >= 4) || (fBits == 16 && fSpp == 4))) return native ? vnCMYK : vn24RGB;
  if (ph == phRGB && fSpp >= 3 && ((fBits == 16 && !fFloat) || fFloat)) return native ? vn48RGB : vn24RGB;
  return vn24RGB;
}

// ---------------------------------------------------------------------------------------------
// Strip and tile data

bool TTiffPageReader::ReadChunkData(uint64_t Offset, uint64_t Count, size_t Expected, std::vector<uint8_t>& In) {
  In.clear();
  // Halving the largest offset keeps the sum with fBase from overflowing; such an offset then
  // fails the range test.
  const int64_t pos = fBase + int64_t(std::min<uint64_t>(Offset, uint64_t(INT64_MAX / 2)));
  if (pos < 0 || pos >= fStreamSize) return true;  // nothing there: the rows stay empty
  const bool raw = fCtx.Compression == compNone;
  // A count of zero means unknown, as DecodeChunk passes for a missing entry, so the data runs to
  // the end of the stream.
  if (Count == 0) Count = uint64_t(fStreamSize - pos);
  // Uncompressed data has a known size, so a declared count that is too small is raised: 100
  // declared with 300 expected reads 300, as far as the stream has them.
  if (raw && Count < Expected) Count = Expected;
  const int64_t n = int64_t(std::min<uint64_t>(Count, uint64_t(fStreamSize - pos)));
  In.resize(size_t(n));
  fStream.SetPosition(pos);
  const int64_t got = fStream.Read(In.data(), n);
  // After a short read the buffer shrinks to the bytes that arrived, so the decoders do not take
  // filler for data.
  In.resize(size_t(std::max<int64_t>(got, 0)));
  return true;
}

bool TTiffPageReader::DecodeJpegChunk(const std::vector<uint8_t>& In, int ChunkW, int Rows, int Samples,
                                      std::vector<uint8_t>& Out) {
  // No data is not an error: Out was zeroed by DecodeChunk and the rows stay that way.
  if (In.empty()) return true;
  TReadOnlyMemoryStream data(In.data(), int64_t(In.size()));
  TReadOnlyMemoryStream tables(fCtx.JPEGTables.data(), int64_t(fCtx.JPEGTables.size()));
  TVNBitmap strip;
  TIOParams jp;
  // The chunk is decoded with its own abort flag, so a damaged one does not set the caller's flag
  // directly; the return value decides what happens to the page.
  std::atomic<bool> abort{false};
  TProgressRec progress;
  progress.Aborting = &abort;
  // Raw samples: RGB-coded data then comes out as stored; YCbCr data libjpeg converts itself.
  const bool rawOut = fCtx.PhotometricInterpretation != phYCbCr;
  LoadJpegImage(data, fCtx.JPEGTables.empty() ? nullptr : &tables, strip, true, -1, false, false, false, false, rawOut,
                false, progress, jp);
  if (strip.IsEmpty()) return false;
  const TVNPixelFormat f = strip.PixelFormat();
  const bool stripRGB = jp.JPEG_ColorSpace() == ioJPEG_RGB;  // libjpeg knew the data was RGB: b, g, r out
  // A decoded picture smaller than the chunk fills the part it covers, and a larger one is cut.
  // The rest of Out keeps its zeros.
  const int rows = std::min(Rows, strip.Height()), w = std::min(ChunkW, strip.Width());
  const int64_t rowBytes = int64_t(ChunkW) * Samples;
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s = strip.ScanLine(y);
    uint8_t* o = Out.data() + y * rowBytes;
    if (f == vn8g) {
      // One gray value per pixel goes straight across. With more samples it is repeated over the
      // first three, and samples beyond those stay zero.
      if (Samples == 1) std::memcpy(o, s, size_t(w));
      else
        for (int x = 0; x < w; ++x) std::memset(o + int64_t(x) * Samples, s[x], size_t(std::min(Samples, 3)));
    } else if (f == vnCMYK) {
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < std::min(Samples, 4); ++k) o[int64_t(x) * Samples + k] = s[4 * x + k];
    } else if (Samples >= 3) {
      const bool swap = !rawOut || stripRGB;  // converted output is b, g, r
      for (int x = 0; x < w; ++x) {
        // Out holds samples in file order, R first, as PutRow expects. For data that comes as b,
        // g, r the outer two are exchanged.
        o[int64_t(x) * Samples] = s[3 * x + (swap ? 2 : 0)];
        o[int64_t(x) * Samples + 1] = s[3 * x + 1];
        o[int64_t(x) * Samples + 2] = s[3 * x + (swap ? 0 : 2)];
      }
    } else {
      for (int x = 0; x < w; ++x) o[int64_t(x) * Samples] = s[3 * x];
    }
  }
  // An abort inside the decoder is forgiven once there are rows to show.
  return !abort.load() || rows > 0;
}

// Decodes one strip or tile into Out in the file's sample layout: read, decompress, fix byte order
// and predictor, then convert YCbCr. Out is zeroed at full size beforehand, so data that ends
// early leaves empty samples instead of a short buffer.
bool TTiffPageReader::DecodeChunk(int Index, int ChunkW, int Rows, int Samples, std::vector<uint8_t>& Out) {
  const TTIFFReaderContext& c = fCtx;
  // Some tiled pages list their tiles under the strip tags. Offsets and counts are chosen by the
  // same test, so they come from the same pair of arrays.
  const std::vector<uint64_t>& offsets = fTiled ? (c.TileOffsets.empty() ? c.StripOffsets : c.TileOffsets) : c.StripOffsets;
  const std::vector<uint64_t>& counts =
      fTiled ? (c.TileOffsets.empty() ? c.StripByteCounts : c.TileByteCounts) : c.StripByteCounts;
  const bool subsampled = fYCbCrChunks;
  size_t expected;
  if (subsampled) {
    // Each block holds h * v luma bytes plus Cb and Cr. A chunk of 5 x 3 with 2 x 2 subsampling
    // has 3 x 2 blocks of 6 bytes, 36 in total.
    const int h = c.YCbCrSubSampling[0], v = c.YCbCrSubSampling[1];
    expected = size_t((int64_t(ChunkW) + h - 1) / h * ((int64_t(Rows) + v - 1) / v) * (h * v + 2));
  } else {
    expected = size_t(RowBytes(ChunkW, Samples) * Rows);
  }
  // The larger of both sizes, since blocks can need less room than the plain rows: in the 5 x 3
  // case it is 36 against 45 bytes.
  Out.assign(std::max(expected, size_t(RowBytes(ChunkW, Samples) * Rows)), 0);
  if (size_t(Index) >= offsets.size()) return true;  // missing data: empty rows
  std::vector<uint8_t> in;
  ReadChunkData(offsets[size_t(Index)], size_t(Index) < counts.size() ? counts[size_t(Index)] : 0, expected, in);
  const bool reverse = c.FillOrder == 2;
  size_t produced = 0;
  switch (c.Compression) {
    case compNone:
      // Uncompressed samples wider than a byte are left as stored. The PackBits, LZW and fax cases
      // below reverse their input whatever the sample width, because for them it is a stream of
      // codes.
      if (reverse && fBits <= 8) ReverseAllBits(in.data(), in.size());
      produced = std::min(in.size(), expected);
      if (produced) std::memcpy(Out.data(), in.data(), produced);
      break;
    case compPackBits:
      if (reverse) ReverseAllBits(in.data(), in.size());
      produced = TIFFPackBitsDecode(in.data(), in.size(), Out.data(), expected);
      break;
    case compLZW:
      if (reverse) ReverseAllBits(in.data(), in.size());
      if (TIFFIsOldLzw(in.data(), in.size())) {
        // The old bit order: codes least significant bit first, no early change, as GIF has them.
        if (expected > size_t(INT32_MAX)) return false;
        TReadOnlyMemoryStream strip(in.data(), int64_t(in.size()));
        // A decoder error is accepted once some input has been consumed, so a damaged strip still
        // shows its first part.
        if (!GifLzwDecode(strip, 1, int(expected), true, Out.data(), false) && strip.Position() == 0) return false;
        produced = expected;
        break;
      }
      if (!TIFFLzwDecode(in.data(), in.size(), Out.data(), expected, produced)) return false;
      break;
    case compAdobeDeflate:
    case compDeflate:
      if (!TIFFInflate(in.data(), in.size(), Out.data(), expected, produced)) return false;
      break;
    case compCCITTRLE:
    case compFax3:
    case compFax4: {
      // Fax coding describes runs of black and white pixels, so it fits one-bit, one-sample data
      // alone.
      if (fBits != 1 || Samples != 1) return false;
      if (reverse) ReverseAllBits(in.data(), in.size());
      const TCCITTMode mode = c.Compression == compCCITTRLE ? TCCITTMode::MH
                              : c.Compression == compFax3   ? TCCITTMode::G3
                                                            : TCCITTMode::G4;
      // Bit 0 of T4Options announces two-dimensional lines in Group 3 data.
      const int rows = TIFFCCITTDecode(in.data(), in.size(), mode, (c.T4Options & 1) != 0, ChunkW, Rows,
                                       RowBytes(ChunkW, 1), Out.data());
      if (rows == 0 && !in.empty()) return false;  // nothing decodable: refused rather than shown blank
      produced = expected;
      break;
    }
    case compJPEG:
      if (!DecodeJpegChunk(in, ChunkW, Rows, Samples, Out)) return false;
      produced = expected;
      break;
    // Unknown compressions end here, and the page is refused.
    default:
      return false;
  }
  (void)produced;
  // JPEG output is already plain 8-bit samples with no predictor and no byte order to undo.
  if (c.Compression != compJPEG) Postprocess(Out, ChunkW, Rows, Samples);
  if (subsampled) YCbCrToRGB(Out, ChunkW, Rows);
  return true;
}

// Byte order and predictors, in place on a decoded chunk.
void TTiffPageReader::Postprocess(std::vector<uint8_t>& Buf, int ChunkW, int Rows, int Samples) {
  const TTIFFReaderContext& c = fCtx;
  const int64_t rowBytes = RowBytes(ChunkW, Samples);
  const bool predicted = c.Compression == compLZW || c.Compression == compDeflate || c.Compression == compAdobeDeflate;
  // Predictor 3 works on the separate bytes of the floats, not on whole samples, so this case
  // returns before the byte swap below can touch the result.
  if (predicted && c.Predictor == 3 && fFloat && fBits % 8 == 0) {
    for (int y = 0; y < Rows; ++y) TIFFUndoPredictor3(Buf.data() + y * rowBytes, ChunkW, Samples, fBits / 8);
    return;
  }
  // True when the file's byte order differs from the host's, as with a big-endian file on a
  // little-endian machine.
  const bool swap = (c.LittleEndian != (std::endian::native == std::endian::little));
  if (swap && (fBits == 16 || fBits == 32 || fBits == 64)) {
    const int b = fBits / 8;
    const int64_t n = rowBytes * Rows / b;
    for (int64_t i = 0; i < n; ++i) std::reverse(Buf.data() + i * b, Buf.data() + (i + 1) * b);
  }
  // Has to follow the swap: this predictor stores differences between neighbouring samples, and
  // 16-bit or 32-bit differences add up correctly only in the host's byte order.
  if (predicted && c.Predictor == 2 && (fBits == 8 || fBits == 16 || fBits == 32))
    for (int y = 0; y < Rows; ++y) TIFFUndoPredictor2(Buf.data() + y * rowBytes, ChunkW, Samples, fBits);
}

// Subsampled YCbCr blocks to 8-bit R, G, B samples.
void TTiffPageReader::YCbCrToRGB(std::vector<uint8_t>& Buf, int ChunkW, int Rows) {
  const int h = fCtx.YCbCrSubSampling[0], v = fCtx.YCbCrSubSampling[1];
  std::vector<uint8_t> rgb(size_t(ChunkW) * 3 * size_t(Rows), 0);
  // Block counts are rounded up, so a chunk 5 pixels wide with h = 2 has 3 blocks across.
  const int64_t bw = (int64_t(ChunkW) + h - 1) / h, bh = (int64_t(Rows) + v - 1) / v;
  const uint8_t* p = Buf.data();
  const uint8_t* end = Buf.data() + Buf.size();
  // Rounds, then limits to a byte, because strong chroma leaves the range: Y = 255 with cr = 100
  // gives 395 for red.
  auto clamp8 = [](double x) { return uint8_t(std::clamp<int64_t>(int64_t(std::lround(x)), 0, 255)); };
  for (int64_t by = 0; by < bh; ++by)
    for (int64_t bx = 0; bx < bw; ++bx) {
      // When the data runs out, the remaining pixels keep the zeros of rgb.
      if (p + h * v + 2 > end) break;
      // The chroma pair follows the h * v luma bytes and is centred on 128, so 128 means no
      // colour.
      const double cb = p[h * v] - 128.0, cr = p[h * v + 1] - 128.0;
      for (int j = 0; j < v; ++j)
        for (int i = 0; i < h; ++i) {
          const int64_t x = bx * h + i, y = by * v + j;
          // Blocks at the right and bottom edges can reach beyond the chunk; their surplus luma is
          // padding.
          if (x >= ChunkW || y >= Rows) continue;
          const double Y = p[j * h + i];
          uint8_t* o = rgb.data() + (y * ChunkW + x) * 3;
          o[0] = clamp8(Y + 1.402 * cr);
          o[1] = clamp8(Y - 0.344136 * cb - 0.714136 * cr);
          o[2] = clamp8(Y + 1.772 * cb);
        }
      p += h * v + 2;
    }
  // Buf now holds ChunkW * 3 bytes per row, the row size DecodePixels passes on for such chunks.
  Buf = std::move(rgb);
}

// ---------------------------------------------------------------------------------------------
// Rows into the bitmap

void TTiffPageReader::UnpackSamples(const uint8_t* const* Planes, int N) {
  const int spp = fSpp, bits = fBits;
  // The row always ends up interleaved, whatever the file's layout: planar data is written with a
  // step of spp, so with three planes the samples of plane 1 go to slots 1, 4, 7 and so on.
  fSamples.resize(size_t(N) * size_t(spp));
  auto unpack = [&](const uint8_t* src, int64_t count, int64_t dstStart, int64_t dstStep) {
    uint32_t* d = fSamples.data() + dstStart;
    if (bits == 8) {
      for (int64_t i = 0; i < count; ++i) d[i * dstStep] = src[i];
    } else if (bits == 16) {
      for (int64_t i = 0; i < count; ++i) {
        uint16_t v;
        std::memcpy(&v, src + 2 * i, 2);
        // Half floats are widened here, so later code meets one kind of float.
        d[i * dstStep] = fFloat ? std::bit_cast<uint32_t>(HalfToFloat(v)) : v;
      }
    } else if (bits == 32) {
      for (int64_t i = 0; i < count; ++i) std::memcpy(&d[i * dstStep], src + 4 * i, 4);
    } else if (bits == 64) {
      for (int64_t i = 0; i < count; ++i) {
        if (fFloat) {
          double v;
          std::memcpy(&v, src + 8 * i, 8);
          d[i * dstStep] = std::bit_cast<uint32_t>(float(v));
        } else {
          uint64_t v;
          std::memcpy(&v, src + 8 * i, 8);
          // The upper half of a 64-bit integer is kept, which matches the 32-bit maximum PutRow
          // uses for widths from 32 up.
          d[i * dstStep] = uint32_t(v >> 32);
        }
      }
    } else {
      // Any other width: a bit string, most significant bit first.
      uint64_t acc = 0;
      int have = 0;
      int64_t pos = 0;
      for (int64_t i = 0; i < count; ++i) {
        // Bytes are taken in until a whole sample is there. With 12 bits, AB CD EF gives ABC with
        // 4 bits left over, then DEF. Each call starts at a byte boundary, as rows do.
        while (have < bits) {
          acc = (acc << 8) | src[pos++];
          have += 8;
        }
        have -= bits;
        d[i * dstStep] = uint32_t((acc >> have) & ((uint64_t(1) << bits) - 1));
      }
    }
  };
  if (!fPlanar) {
    unpack(Planes[0], int64_t(N) * spp, 0, 1);
  } else {
    for (int p = 0; p < spp; ++p) unpack(Planes[p], N, p, spp);
  }
  // Signed integers are moved to the unsigned range (the middle value is zero).
  if (fSampleFormat == 2 && !fFloat && fPhotometric != phCIELab && bits <= 32) {
    // Flipping the top bit keeps the order of the values: for 8 bits, -128 becomes 0, 0 becomes
    // 128 and 127 becomes 255. CIELab is left out because PutRow reads its a and b as signed
    // numbers.
    const uint32_t sign = uint32_t(1) << (bits - 1);
    for (uint32_t& v : fSamples) v ^= sign;
  }
}

// Places one decoded row at (X0, Y) and cuts what lies outside the page, such as the padding of
// edge tiles. Bilevel rows and plain 8-bit rows take short paths; the others go through
// UnpackSamples and are converted pixel by pixel.
void TTiffPageReader::PutRow(const uint8_t* const* Planes, int N, int X0, int Y) {
  if (Y < 0 || Y >= fHeight || X0 >= fWidth) return;
  N = std::min(N, fWidth - X0);
  uint8_t* out = fBitmap->ScanLine(Y);
  const int ph = fPhotometric;
  const bool white0 = ph == phWhiteIsZero;

  if (fFormat == vn1g) {
    const uint8_t* s = Planes[0];
    uint8_t* o = out + X0 / 8;
    const int64_t bytes = (int64_t(N) + 7) / 8;
    // Whole bytes can be moved when the row starts on a byte boundary, as strips do at X0 = 0.
    // Otherwise the bits are placed one at a time so that the neighbouring tile's pixels in a
    // shared byte survive.
    if (X0 % 8 == 0) {
      for (int64_t i = 0; i < bytes; ++i) o[i] = white0 ? uint8_t(~s[i]) : s[i];
    } else {
      for (int x = 0; x < N; ++x) {
        const bool bit = ((s[x >> 3] >> (7 - (x & 7))) & 1) != white0;
        const int ox = X0 + x;
        if (bit) out[ox >> 3] |= uint8_t(0x80 >> (ox & 7));
        else out[ox >> 3] &= uint8_t(~(0x80 >> (ox & 7)));
      }
    }
    return;
  }

  // Fast paths for 8-bit chunky data.
  uint8_t* maskRow = fMask ? fMask->ScanLine(Y) + X0 : nullptr;
  // Signed and float samples are kept off these paths, since they need the conversion in
  // UnpackSamples.
  if (!fPlanar && fBits == 8 && fSampleFormat != 2 && !fFloat) {
    const uint8_t* s = Planes[0];
    const int spp = fSpp;
    if (fFormat == vn24RGB && (ph == phRGB || ph == phYCbCr) && spp >= 3) {
      uint8_t* o = out + int64_t(X0) * 3;
      for (int x = 0; x < N; ++x, s += spp, o += 3) {
        // The file stores R, G, B and the bitmap b, g, r. Stepping by spp skips extra samples.
        o[0] = s[2];
        o[1] = s[1];
        o[2] = s[0];
      }
      if (maskRow) {
        s = Planes[0];
        // The mask row has to be complete before Unpremultiply, which divides by it.
        for (int x = 0; x < N; ++x) maskRow[x] = s[int64_t(x) * spp + fAlphaIndex];
        if (fAssociated) Unpremultiply(out + int64_t(X0) * 3, maskRow, N);
      }
      return;
    }
    if (fFormat == vn8g && spp == 1) {
      uint8_t* o = out + X0;
      if (white0) {
        for (int x = 0; x < N; ++x) o[x] = uint8_t(255 - s[x]);
      } else {
        std::memcpy(o, s, size_t(N));
      }
      return;
    }
    if (fFormat == vn8p && spp == 1) {
      std::memcpy(out + X0, s, size_t(N));
      return;
    }
  }

  UnpackSamples(Planes, N);
  const int spp = fSpp, bits = fBits;
  // The separate case avoids shifting a 32-bit value by 32, which C++ leaves undefined.
  const uint32_t maxv = bits >= 32 ? 0xFFFFFFFFu : (uint32_t(1) << bits) - 1;
  // Wide samples keep their top byte, so 0xABCD becomes 0xAB. Narrow ones are scaled with rounding
  // so that the maximum reaches 255: in 4 bits, 7 becomes 119 and 15 becomes 255.
  auto to8 = [&](uint32_t v) -> uint8_t {
    if (fFloat) return uint8_t(std::lround(std::clamp(std::bit_cast<float>(v), 0.0f, 1.0f) * 255.0f));
    if (bits >= 8) return uint8_t(v >> (bits - 8));
    return uint8_t((v * 255 + maxv / 2) / maxv);
  };
  auto to16 = [&](uint32_t v) -> uint16_t {
    if (fFloat) return uint16_t(std::lround(std::clamp(std::bit_cast<float>(v), 0.0f, 1.0f) * 65535.0f));
    if (bits >= 16) return uint16_t(v >> (bits - 16));
    // Scales to the full range in the same way: a 12-bit 4095 becomes 65535.
    return uint16_t((uint64_t(v) * 65535 + maxv / 2) / maxv);
  };
  auto gray8 = [&](const uint32_t* s) { const uint8_t g = to8(s[0]); return white0 ? uint8_t(255 - g) : g; };
  auto rgb = [&](const uint32_t* s) -> TRGB {
    switch (ph) {
      case phPalette: {
        const size_t i = s[0];
        // An index beyond the palette shows as black.
        return i < fPalette.size() ? fPalette[i] : TRGB{0, 0, 0};
      }
      case phRGB:
      case phYCbCr:
        if (spp >= 3) return TRGB{to8(s[2]), to8(s[1]), to8(s[0])};
        break;
      case phCMYK:
        // The file counts ink, with 0 for none, while the conversion gets the complement, so no
        // ink is passed as 255. The vnCMYK rows below use the same complement.
        if (spp >= 4)
          return VNCMYK2RGB(TCMYK{uint8_t(255 - to8(s[0])), uint8_t(255 - to8(s[1])), uint8_t(255 - to8(s[2])),
                                  uint8_t(255 - to8(s[3]))});
        break;
      case phCIELab:
        if (spp >= 3) {
          // L is unsigned, but a and b are signed bytes: a stored 0xFB means -5. Wider samples
          // give their upper byte.
          const int shift = bits > 8 ? bits - 8 : 0;
          const uint8_t l = to8(s[0]);
          const int8_t a = int8_t(uint8_t(s[1] >> shift)), b = int8_t(uint8_t(s[2] >> shift));
          return VNCIELab2RGB(TCIELab{l, a, b});
        }
        break;
      default:
        break;
    }
    // Reached by gray pages and by pages with fewer samples than their colour model needs, which
    // are shown by their first sample.
    const uint8_t g = gray8(s);
    return TRGB{g, g, g};
  };

  const uint32_t* s = fSamples.data();
  switch (fFormat) {
    case vn8p:
    case vn8g:
      for (int x = 0; x < N; ++x) out[X0 + x] = fFormat == vn8p ? uint8_t(s[int64_t(x) * spp]) : gray8(s + int64_t(x) * spp);
      break;
    case vn16g:
      for (int x = 0; x < N; ++x) {
        uint16_t g = to16(s[int64_t(x) * spp]);
        if (white0) g = uint16_t(65535 - g);
        std::memcpy(out + 2 * int64_t(X0 + x), &g, 2);
      }
      break;
    case vn32f:
      for (int x = 0; x < N; ++x) {
        const uint32_t v = s[int64_t(x) * spp];
        float f = fFloat ? std::bit_cast<float>(v) : float(double(v) / double(maxv));
        // Inverted around the nominal range 0..1, so values outside that range stay outside it.
        if (white0) f = 1.0f - f;
        std::memcpy(out + 4 * int64_t(X0 + x), &f, 4);
      }
      break;
    case vnCMYK:
      for (int x = 0; x < N; ++x)
        for (int k = 0; k < 4; ++k) out[4 * int64_t(X0 + x) + k] = uint8_t(255 - to8(s[int64_t(x) * spp + k]));
      break;
    case vn48RGB:
      for (int x = 0; x < N; ++x) {
        // Unlike vn24RGB, this format is filled in R, G, B order.
        const uint16_t v[3] = {to16(s[int64_t(x) * spp]), to16(s[int64_t(x) * spp + 1]), to16(s[int64_t(x) * spp + 2])};
        std::memcpy(out + 6 * int64_t(X0 + x), v, 6);
      }
      break;
    default: {
      TRGB* o = reinterpret_cast<TRGB*>(out) + X0;
      for (int x = 0; x < N; ++x) o[x] = rgb(s + int64_t(x) * spp);
      break;
    }
  }
  if (maskRow) {
    for (int x = 0; x < N; ++x) maskRow[x] = to8(s[int64_t(x) * spp + fAlphaIndex]);
    if (fAssociated && fFormat == vn24RGB) Unpremultiply(out + int64_t(X0) * 3, maskRow, N);
  }
}

// Planes and PlaneRowBytes run in parallel, one entry per plane. Rows below the page's bottom, the
// padding of the last tiles, are dropped.
void TTiffPageReader::PutRows(const std::vector<const uint8_t*>& Planes, const std::vector<int64_t>& PlaneRowBytes,
                              int ChunkW, int Rows, int X0, int Y0) {
  std::vector<const uint8_t*> rows(Planes.size());
  for (int y = 0; y < Rows && Y0 + y < fHeight; ++y) {
    for (size_t p = 0; p < Planes.size(); ++p) rows[p] = Planes[p] + y * PlaneRowBytes[p];
    PutRow(rows.data(), ChunkW, X0, Y0 + y);
  }
}

// per1 is the percentage one row stands for, so with 200 rows it is 0.5 and 50 finished rows
// report 25. The decoding loops stop when this answers false.
bool TTiffPageReader::Report(int RowsDone) {
  return VNReportProgress(fProgress, int(Trunc(RowsDone * fProgress.per1)), fLastPercent);
}

bool TTiffPageReader::DecodePixels() {
  const TTIFFReaderContext& c = fCtx;
  fProgress.per1 = 100.0 / std::max(fHeight, 1);
  // Planar pages are decoded as fSpp one-sample chunks that are joined again row by row; chunky
  // pages use one buffer with the samples together.
  const int planes = fPlanar ? fSpp : 1;
  const int chunkSamples = fPlanar ? 1 : fSpp;
  // After a JPEG or subsampled YCbCr chunk the samples are 8-bit R, G, B in that order.
  const bool jpeg = c.Compression == compJPEG;
  const bool subsampled = fYCbCrChunks;
  (void)jpeg;
  std::vector<std::vector<uint8_t>> buffers(static_cast<size_t>(planes));
  std::vector<const uint8_t*> ptrs(static_cast<size_t>(planes));
  std::vector<int64_t> rowBytes(static_cast<size_t>(planes));

  // A planar file lists the chunks of plane 0 first, then those of plane 1, and so on. With 10
  // strips per plane, strip 4 of three planes is found at 4, 14 and 24.
  auto decodeGroup = [&](int FirstIndex, int IndexStep, int ChunkW, int Rows) -> bool {
    for (int p = 0; p < planes; ++p) {
      if (!DecodeChunk(FirstIndex + p * IndexStep, ChunkW, Rows, chunkSamples, buffers[size_t(p)])) return false;
      ptrs[size_t(p)] = buffers[size_t(p)].data();
      rowBytes[size_t(p)] = subsampled ? int64_t(ChunkW) * 3 : RowBytes(ChunkW, chunkSamples);
    }
    return true;
  };

  if (!fTiled) {
    const int rps = std::max(1, c.RowsPerStrip);
    // Rounded up, with a shorter last strip: 100 rows at 32 per strip give 4 strips, the last with
    // 4 rows.
    const int strips = int((int64_t(fHeight) + rps - 1) / rps);
    for (int s = 0; s < strips; ++s) {
      const int y0 = s * rps;
      const int rows = std::min(rps, fHeight - y0);
      if (!decodeGroup(s, strips, fWidth, rows)) return false;
      PutRows(ptrs, rowBytes, fWidth, rows, 0, y0);
      if (!Report(y0 + rows) || IsAborted(fProgress)) return false;
    }
    return true;
  }

  const int tw = c.TileWidth, th = c.TileLength;
  // One tile on its own: the page's size shrank to the tile's, but the tiles keep their places.
  const int across = int((int64_t(fGridWidth) + tw - 1) / tw), down = int((int64_t(fGridHeight) + th - 1) / th);
  const int perPlane = across * down;
  if (fGetTile >= 0) {
    // The tile number counts within one plane, so it has to stay below perPlane even when the file
    // lists more chunks.
    if (fGetTile >= perPlane) return false;
    if (!decodeGroup(fGetTile, perPlane, tw, th)) return false;
    PutRows(ptrs, rowBytes, tw, th, 0, 0);
    return true;
  }
  for (int ty = 0; ty < down; ++ty) {
    for (int tx = 0; tx < across; ++tx) {
      // Tiles are stored at full size even at the edges, so they are decoded whole and cut in
      // PutRow.
      if (!decodeGroup(ty * across + tx, perPlane, tw, th)) return false;
      PutRows(ptrs, rowBytes, tw, th, tx * tw, ty * th);
      // Tested after each tile, while progress is reported per row of tiles, so a cancelled read
      // need not finish the row.
      if (IsAborted(fProgress)) return false;
    }
    if (!Report(std::min(fHeight, (ty + 1) * th))) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Old-style JPEG

std::vector<uint8_t> TTiffPageReader::ReadBytes(uint64_t Offset, uint64_t Count) {
  const uint64_t pos = uint64_t(fBase) + Offset;
  // The first test stops a huge Offset whose sum with fBase could have wrapped around to a small
  // position.
  if (Offset >= uint64_t(fStreamSize) || pos >= uint64_t(fStreamSize)) return {};
  // Cut at the end of the stream, so callers can pass the stream size to mean "all that is left".
  // Those needing an exact length must check the size of the result.
  Count = std::min<uint64_t>(Count, uint64_t(fStreamSize) - pos);
  std::vector<uint8_t> b(static_cast<size_t>(Count));
  fStream.SetPosition(int64_t(pos));
  b.resize(size_t(std::max<int64_t>(0, fStream.Read(b.data(), int64_t(Count)))));
  return b;
}

// A JPEG header made of the page's quantisation and Huffman table tags, for a picture of
// Width x Height: SOI, DQT, DHT, DRI, SOF0 and SOS. Empty when a table is missing.
std::vector<uint8_t> TTiffPageReader::OldJpegTables(int Width, int Height) {
  const int nc = std::min(fSpp, 3);
  auto offsets = [&](uint16_t Tag) {
    std::vector<uint64_t> v;
    // A missing tag reads as offset 0, which the loop below treats as a missing table.
    for (int k = 0; k < nc; ++k) v.push_back(uint64_t(fDir->ReadInteger(Tag, 0, uint64_t(k))));
    return v;
  };
  const std::vector<uint64_t> q = offsets(519), dc = offsets(520), ac = offsets(521);
  std::vector<uint8_t> h = {0xFF, 0xD8};
  auto segment = [&](uint8_t Marker, const std::vector<uint8_t>& Body) {
    h.push_back(0xFF);
    h.push_back(Marker);
    // The length counts its own two bytes but not the marker: one quantisation table of 1 + 64
    // bytes is announced as 67.
    const size_t len = Body.size() + 2;
    h.push_back(uint8_t(len >> 8));
    h.push_back(uint8_t(len));
    h.insert(h.end(), Body.begin(), Body.end());
  };
  std::vector<uint8_t> dqt, dht;
  for (int k = 0; k < nc; ++k) {
    const std::vector<uint8_t> t = q[size_t(k)] ? ReadBytes(q[size_t(k)], 64) : std::vector<uint8_t>();
    if (t.size() != 64) return {};
    // Component k gets tables of its own under number k, and the frame and scan headers below
    // refer to them by that number.
    dqt.push_back(uint8_t(k));
    dqt.insert(dqt.end(), t.begin(), t.end());
    for (int cls = 0; cls < 2; ++cls) {
      const uint64_t off = (cls ? ac : dc)[size_t(k)];
      const std::vector<uint8_t> counts = off ? ReadBytes(off, 16) : std::vector<uint8_t>();
      if (counts.size() != 16) return {};
      // The 16 counts say how many codes there are of each length, and their sum is the number of
      // value bytes that follow.
      int n = 0;
      for (uint8_t v : counts) n += v;
      const std::vector<uint8_t> values = ReadBytes(off + 16, uint64_t(n));
      if (int(values.size()) != n || n > 256) return {};
      // The upper half is the table class, 0 for DC and 1 for AC: the AC table of component 2 is
      // marked 0x12.
      dht.push_back(uint8_t(cls << 4 | k));
      dht.insert(dht.end(), counts.begin(), counts.end());
      dht.insert(dht.end(), values.begin(), values.end());
    }
  }
  segment(0xDB, dqt);
  segment(0xC4, dht);
  if (fCtx.JPEGRestartInterval > 0)
    segment(0xDD, {uint8_t(fCtx.JPEGRestartInterval >> 8), uint8_t(fCtx.JPEGRestartInterval)});
  // The frame describes one strip or tile, not the page, because each is decoded as a picture of
  // its own. Sizes are stored high byte first.
  std::vector<uint8_t> sof = {8, uint8_t(Height >> 8), uint8_t(Height), uint8_t(Width >> 8), uint8_t(Width), uint8_t(nc)};
  for (int k = 0; k < nc; ++k) {
    // Only the first of three components, the luma, carries the subsampling factors: 2 x 2 is
    // written as 0x22, and the chroma components get 0x11.
    const int hs = k == 0 && nc == 3 ? std::clamp(fCtx.YCbCrSubSampling[0], 1, 4) : 1;
    const int vs = k == 0 && nc == 3 ? std::clamp(fCtx.YCbCrSubSampling[1], 1, 4) : 1;
    sof.insert(sof.end(), {uint8_t(k + 1), uint8_t(hs << 4 | vs), uint8_t(k)});
  }
  segment(0xC0, sof);
  std::vector<uint8_t> sos = {uint8_t(nc)};
  for (int k = 0; k < nc; ++k) sos.insert(sos.end(), {uint8_t(k + 1), uint8_t(k << 4 | k)});
  // The whole coefficient range 0 to 63 in one pass, as a baseline scan requires.
  sos.insert(sos.end(), {0, 63, 0});
  segment(0xDA, sos);
  return h;
}

// Decodes one JPEG stream and copies at most MaxRows of its rows to the page at (X0, Y0).
// Answers the rows copied.
int TTiffPageReader::DecodeJpegInto(const std::vector<uint8_t>& Data, int X0, int Y0, int MaxRows) {
  // Too short to hold even the start and end markers.
  if (Data.size() < 4) return 0;
  TReadOnlyMemoryStream data(Data.data(), int64_t(Data.size()));
  TVNBitmap part;
  TIOParams jp;
  std::atomic<bool> abort{false};
  TProgressRec progress;
  progress.Aborting = &abort;
  const int lines = LoadJpegImage(data, nullptr, part, true, -1, false, false, false, false, false, false, progress, jp);
  if (part.IsEmpty() || lines <= 0) return 0;
  // Limited by what was decoded, by what the caller wants and by the page's lower edge, so that
  // ScanLine is not asked for rows outside either bitmap.
  const int rows = std::min({lines, MaxRows, fHeight - Y0, part.Height()});
  const int w = std::min(part.Width(), fWidth - X0);
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s = part.ScanLine(y);
    uint8_t* o = fBitmap->ScanLine(Y0 + y);
    if (part.PixelFormat() == fFormat) {
      const int bpp = VNBitsOf(fFormat) / 8;
      std::memcpy(o + int64_t(X0) * bpp, s, size_t(w) * size_t(bpp));
    } else if (part.PixelFormat() == vn8g && fFormat == vn24RGB) {
      for (int x = 0; x < w; ++x) std::memset(o + 3 * int64_t(X0 + x), s[x], 3);
    } else if (part.PixelFormat() == vn24RGB && fFormat == vn8g) {
      // A colour strip on a gray page gives its middle byte, the green sample, as the gray value.
      for (int x = 0; x < w; ++x) o[X0 + x] = s[3 * x + 1];
    }
  }
  return rows;
}

// Handles three layouts in turn: a complete JPEG stream at JPEGInterchangeFormat, a header there
// with the scan data in the strips, and no header at all, for which OldJpegTables builds one.
bool TTiffPageReader::DecodeOldJpeg() {
  const TTIFFReaderContext& c = fCtx;
  const uint64_t jif = uint64_t(std::max<int64_t>(0, c.JPEGInterchangeFormat));
  const uint64_t jifLen = uint64_t(std::max<int64_t>(0, c.JPEGInterchangeFormatLength));
  const std::vector<uint64_t>& offs = fTiled && !c.TileOffsets.empty() ? c.TileOffsets : c.StripOffsets;
  const std::vector<uint64_t>& counts = fTiled && !c.TileOffsets.empty() ? c.TileByteCounts : c.StripByteCounts;
  auto stripData = [&](size_t i) {
    // A missing or zero byte count reads up to the end of the stream.
    return i < offs.size() ? ReadBytes(offs[i], i < counts.size() && counts[i] ? counts[i] : uint64_t(fStreamSize))
                           : std::vector<uint8_t>();
  };
  const std::vector<uint8_t> head = jif ? ReadBytes(jif, 2) : std::vector<uint8_t>();
  // FF D8 starts a JPEG stream; without it the offset is not used as a header.
  const bool jifIsJpeg = head.size() == 2 && head[0] == 0xFF && head[1] == 0xD8;
  // The span of the strips. When the interchange bytes enclose it, they already contain the
  // picture data: 100 to 5100 around strips from 700 to 5100 is decoded in one go.
  uint64_t dataEnd = 0, dataStart = UINT64_MAX;
  for (size_t i = 0; i < offs.size(); ++i) {
    dataEnd = std::max(dataEnd, offs[i] + (i < counts.size() ? counts[i] : 0));
    dataStart = std::min(dataStart, offs[i]);
  }

  // A whole JPEG stream at JPEGInterchangeFormat (its bytes hold the strips, or no length is given).
  if (jifIsJpeg && (jifLen == 0 || offs.empty() || (jif <= dataStart && jif + jifLen >= dataEnd))) {
    const std::vector<uint8_t> all = ReadBytes(jif, jifLen && jif + jifLen >= dataEnd ? jifLen : uint64_t(fStreamSize));
    return DecodeJpegInto(all, 0, 0, fHeight) > 0;
  }
  const int chunkW = fTiled ? fCtx.TileWidth : fWidth;
  const int chunkH = fTiled ? fCtx.TileLength : std::max(1, fCtx.RowsPerStrip);
  // Otherwise each strip or tile after a header: the interchange bytes, or one made of the tables.
  std::vector<uint8_t> header = jifIsJpeg ? ReadBytes(jif, jifLen) : OldJpegTables(chunkW, chunkH);
  if (header.empty() || offs.empty()) return false;
  std::vector<uint8_t> firstSegment;
  const int across = fTiled ? int((int64_t(fWidth) + chunkW - 1) / chunkW) : 1;
  int good = 0;
  for (size_t i = 0; i < offs.size(); ++i) {
    const int x0 = fTiled ? int(i % size_t(across)) * chunkW : 0;
    const int y0 = fTiled ? int(i / size_t(across)) * chunkH : int(i) * chunkH;
    if (y0 >= fHeight) break;
    std::vector<uint8_t> strip = stripData(i);
    std::vector<uint8_t> data = header;
    // The first strip may open with a marker segment that later strips lack. It is kept and placed
    // before them. The length field excludes the 2 marker bytes, so FF DA 00 0C gives 14 bytes.
    if (i == 0 && strip.size() >= 4 && strip[0] == 0xFF && strip[1] != 0xD8) {
      const size_t len = 2 + (size_t(strip[2]) << 8 | strip[3]);
      firstSegment.assign(strip.begin(), strip.begin() + std::min(len, strip.size()));
    } else if (i > 0 && jifIsJpeg) {
      // Done only for a header taken from the file: one made by OldJpegTables already ends with
      // its scan segment.
      data.insert(data.end(), firstSegment.begin(), firstSegment.end());
    }
    if (strip.size() >= 2 && strip[0] == 0xFF && strip[1] == 0xD8) data.clear();  // the strip is a whole stream
    data.insert(data.end(), strip.begin(), strip.end());
    // Closes the assembled stream with an end marker.
    data.push_back(0xFF);
    data.push_back(0xD9);
    const int rows = std::min(chunkH, fHeight - y0);
    // A chunk counts as good when more than half of its rows came out: 9 of 16 do, 8 do not.
    if (DecodeJpegInto(data, x0, y0, rows) * 2 > rows) ++good;
    if (!Report(std::min(fHeight, y0 + rows))) return false;
  }
  // One good chunk is enough to accept the page.
  return good > 0;
}

// Float gray pages: spread over 0..1 when asked, then turned into the caller's format.
void TTiffPageReader::FinishFloat() {
  if (fBitmap->PixelFormat() != vn32f) return;
  if (fParams.TIFF_Normalize32fImages()) {
    // The limits start crossed over, so a page without a finite value leaves lo above hi and is
    // not changed.
    float lo = std::numeric_limits<float>::max(), hi = std::numeric_limits<float>::lowest();
    for (int y = 0; y < fHeight; ++y) {
      const float* r = reinterpret_cast<const float*>(fBitmap->ScanLine(y));
      for (int x = 0; x < fWidth; ++x)
        if (std::isfinite(r[x])) {
          lo = std::min(lo, r[x]);
          hi = std::max(hi, r[x]);
        }
    }
    // Pages already within 0..1 keep their values. For a page from -1 to 3, the value 1 becomes
    // 0.5.
    if (lo <= hi && (lo < 0 || hi > 1)) {
      // A flat page has no span, and dividing by 1 avoids a division by zero.
      const float range = hi > lo ? hi - lo : 1.0f;
      for (int y = 0; y < fHeight; ++y) {
        float* r = reinterpret_cast<float*>(fBitmap->ScanLine(y));
        for (int x = 0; x < fWidth; ++x) r[x] = std::isfinite(r[x]) ? (r[x] - lo) / range : 0.0f;
      }
    }
  }
  // Comes after the spreading, so the 8-bit conversion sees the adjusted values.
  if (!fParams.NativePixelFormat()) {
    TVNBitmap copy;
    if (!copy.Allocate(fWidth, fHeight, vn24RGB)) return SetAbort(fProgress);
    copy.CopyAndConvertFormat(fBitmap);
    fBitmap->Assign(&copy);
  }
}

// ---------------------------------------------------------------------------------------------
// The page

void TTiffPageReader::Run(TVNBitmap* Bitmap, int& numi, bool ParamsOnly, std::unique_ptr<TVNMask>* AlphaChannel,
                          bool TranslateBase, bool IgnoreAlpha, bool IsExifThumb, bool IsEXIFData,
                          const TTIFFHeader* ProvidedHeader) {
  TTIFFReaderContext& c = fCtx;
  TIOParams& p = fParams;
  numi = 0;
  // Taken before the header is read, because reading moves the stream.
  fBase = TranslateBase ? fStream.Position() : 0;
  fStreamSize = fStream.Size();
  TTIFFHeader header;
  if (ProvidedHeader) header = *ProvidedHeader;
  else if (!ReadTIFFHeader(fStream, fBase, header)) return SetAbort(fProgress);
  c.LittleEndian = header.LittleEndian;

  TVNTIFFIFDReader dir(fStream, fBase, header);
  // A negative index is looked up as page 0, so the page count is still found and stored before
  // the index is refused.
  const bool found = dir.ReadIFD(std::max(0, p.TIFF_ImageIndex()), numi, header.FirstIFD);
  p.SetImageCount(numi);
  if (!found || p.TIFF_ImageIndex() < 0) return SetAbort(fProgress);
  TVNTIFFIFDReader sub(fStream, fBase, header);
  TVNTIFFIFDReader* page = &dir;
  if (p.TIFF_SubIndex() >= 0) {
    uint64_t off = 0;
    // A page without the wanted sub-image is read itself instead; an offset that is given but
    // cannot be loaded is an error.
    if (const int i = dir.FindTAG(tagSubIFDs); i >= 0 && dir.GetItem(i, uint64_t(p.TIFF_SubIndex()), off) && off != 0) {
      if (!sub.LoadIFD(off)) return SetAbort(fProgress);
      page = &sub;
    }
  }
  fDir = page;

  // Must come before the resolution handling further down, which starts from the EXIF resolution
  // fields filled here.
  ReadExifDirectories(*page, p, IsEXIFData);
  if (!ReadTags(*page, IsExifThumb)) return SetAbort(fProgress);
  // Ignored for strip pages, which are read whole.
  fGetTile = fTiled ? p.TIFF_GetTile() : -1;
  // Saved before a single tile replaces the image size. For tile 5 of a 1000 x 800 page with 256 x
  // 256 tiles, the picture becomes 256 x 256, but the tile's place still follows from 1000 x 800.
  fGridWidth = c.ImageWidth;
  fGridHeight = c.ImageHeight;
  if (fGetTile >= 0) {
    c.ImageWidth = c.TileWidth;
    c.ImageHeight = c.TileLength;
  }
  ReadMetadata(*page);
  p.SetTIFF_Orientation(c.Orientation);
  p.SetTIFF_XPos(0);
  p.SetTIFF_YPos(0);

  // A bilevel page said to be RGB is read as white-is-zero.
  int photometric = c.PhotometricInterpretation;
  if (c.BitsPerSample == 1 && c.SamplesPerPixel == 1 && c.Compression >= 1 && c.Compression <= 4 && photometric == phRGB)
    photometric = phWhiteIsZero;
  // With other compressions a bilevel "RGB" page is black-is-zero. ReadTags uses RGB when the tag
  // is missing, so pages without one can arrive here.
  if (c.BitsPerSample == 1 && c.SamplesPerPixel == 1 && photometric == phRGB) photometric = phBlackIsZero;

  p.SetBitsPerSample(c.BitsPerSample);
  p.SetSamplesPerPixel(c.SamplesPerPixel);
  p.SetWidth(c.ImageWidth);
  p.SetHeight(c.ImageHeight);
  p.SetOriginalWidth(c.ImageWidth);
  p.SetOriginalHeight(c.ImageHeight);
  p.SetTIFF_BigTIFF(header.IsBigTIFF);
  p.SetTIFF_ByteOrder(header.LittleEndian ? ioLittleEndian : ioBigEndian);
  p.SetTIFF_Compression(CompressionOf(c.Compression, c.T4Options));
  p.SetTIFF_PhotometInterpret(PhotometricOf(photometric));
  p.SetTIFF_PlanarConf(c.PlanarConfiguration);
  p.SetTIFF_FillOrder(c.FillOrder);
  // Dropped first, so a page without a palette does not report that of an earlier read.
  p.FreeColorMap();
  fPalette.clear();
  if (photometric == phPalette && !c.ColorMap.empty()) {
    const size_t n = size_t(1) << std::min(c.BitsPerSample, 16);
    // Colour maps are 16 bits per value, but some hold 8-bit numbers. If no value reaches 256 they
    // are used directly; otherwise the upper byte counts, so 0xFF00 gives 255.
    const bool eightBit = std::all_of(c.ColorMap.begin(), c.ColorMap.end(), [](uint16_t v) { return v < 256; });
    fPalette.assign(n, TRGB{0, 0, 0});
    auto comp = [&](size_t i) -> uint8_t {
      if (i >= c.ColorMap.size()) return 0;
      return eightBit ? uint8_t(c.ColorMap[i]) : uint8_t(c.ColorMap[i] >> 8);
    };
    // The map lists the reds, then the greens, then the blues: with 256 entries, colour 5 takes
    // values 5, 261 and 517. TRGB is filled b, g, r.
    for (size_t i = 0; i < n; ++i) fPalette[i] = TRGB{comp(2 * n + i), comp(n + i), comp(i)};
    p.InitColorMap(int(std::min<size_t>(n, 256)), fPalette.data());
  }
  // Unit 3 is the centimetre, and 100 pixels per centimetre become 254 per inch.
  const double factor = p.EXIF_ResolutionUnit() == 3 ? 2.54 : 1.0;
  const double xres = p.EXIF_XResolution() * factor, yres = p.EXIF_YResolution() * factor;
  p.SetEXIF_XResolution(xres);
  p.SetEXIF_YResolution(yres);
  // Clamped first, because converting an out-of-range double to int is undefined.
  p.SetDpiX(int(Trunc(std::clamp(xres, 0.0, 65535.0))));
  p.SetDpiY(int(Trunc(std::clamp(yres, 0.0, 65535.0))));
  {
    const double ux = TIFFReadURational(*page, tagXPosition, 0, 0), uy = TIFFReadURational(*page, tagYPosition, 0, 0);
    // The position is stored in resolution units, so multiplying by pixels per unit gives pixels:
    // 2 inches at 300 make 600. The stored resolution is used, not the converted one, so the unit
    // cancels out.
    const double xr = TIFFReadURational(*page, tagXResolution, 0, 0), yr = TIFFReadURational(*page, tagYResolution, 0, 0);
    p.SetTIFF_XPos(int(Trunc(std::clamp(ux * xr, -1e9, 1e9))));
    p.SetTIFF_YPos(int(Trunc(std::clamp(uy * yr, -1e9, 1e9))));
  }

  if ((c.ImageWidth == 0 || c.ImageHeight == 0) && !IsExifThumb) return SetAbort(fProgress);
  // Up to here just the directory has been used, so the parameters of a page whose pixels cannot
  // be decoded are still available.
  if (ParamsOnly) return;
  if (!Bitmap) return SetAbort(fProgress);
  fBitmap = Bitmap;

  // The layout as decoded.
  fWidth = c.ImageWidth;
  fHeight = c.ImageHeight;
  fSpp = std::max(1, c.SamplesPerPixel);
  fBits = c.BitsPerSample;
  fSampleFormat = c.SampleFormat;
  fFloat = c.SampleFormat == 3;
  fPhotometric = photometric;
  // With a single sample both arrangements store the same bytes, so the simpler chunky path is
  // taken.
  fPlanar = c.PlanarConfiguration == 2 && fSpp > 1;
  if (c.Compression == compJPEG) {
    // JPEG chunks come out as 8-bit samples; YCbCr data is converted to RGB by the decoder.
    if (fBits != 8 || fPlanar) return SetAbort(fProgress);
    // The context keeps the stored code, and DecodeJpegChunk reads it there to decide whether the
    // JPEG decoder should convert the colours.
    if (fPhotometric == phYCbCr) fPhotometric = phRGB;
  }
  // Besides compression 6, an interchange offset marks old-style JPEG under other codes, except
  // LZW and new-style JPEG, where it is ignored.
  fOldJpeg = (c.Compression == compOldJPEG ||
              (c.JPEGInterchangeFormat != 0 && c.Compression != compLZW && c.Compression != compJPEG)) &&
             c.JPEGProc < 2;
  if (fOldJpeg) {
    // The JPEG decoder turns the samples into 8-bit gray or RGB.
    if (fBits != 8 || fPlanar || (fSpp != 1 && fSpp != 3)) return SetAbort(fProgress);
    if (fPhotometric == phYCbCr) fPhotometric = phRGB;
  }
  if (fPhotometric == phYCbCr) {
    // YCbCr blocks (1x1 when not subsampled) are turned into RGB chunk by chunk.
    if (fSpp != 3 || fPlanar || fBits != 8) return SetAbort(fProgress);
    // Tells DecodeChunk to convert each chunk, so format choice and row output can treat the page
    // as ordinary RGB.
    fYCbCrChunks = true;
    fPhotometric = phRGB;
  }
  // Integer samples may be 1 to 32 or 64 bits wide and floats 16, 32 or 64, the widths
  // UnpackSamples can spread.
  if (fBits < 1 || fBits > 64 || (fBits > 32 && fBits != 64) || (fFloat && fBits != 16 && fBits != 32 && fBits != 64) ||
      fSpp > 64)
    return SetAbort(fProgress);
  if (fPhotometric == phPalette && fPalette.empty()) return SetAbort(fProgress);
  if (fTiled && fPlanar && false) return SetAbort(fProgress);

  // Colour and extra samples.
  switch (fPhotometric) {
    case phRGB:
    case phCIELab: fColorSamples = 3; break;
    case phCMYK: fColorSamples = 4; break;
    default: fColorSamples = 1; break;
  }
  // CMYK and CIELab pages with too few samples go on with what they have and are shown as gray,
  // while RGB with fewer than three is refused below.
  if (fSpp < fColorSamples && fPhotometric != phRGB) fColorSamples = fSpp;
  if (fSpp < fColorSamples) return SetAbort(fProgress);
  fAlphaIndex = -1;
  if (fSpp > fColorSamples && !IgnoreAlpha) {
    // Meanings 1 and 2 are alpha, multiplied into the colours or not. Without the tag, the fourth
    // sample of RGB and the second of a two-sample page are taken as alpha. A stated 0,
    // unspecified, is not.
    const int meaning = c.ExtraSamplesCount > 0 ? c.ExtraSamplesVal[0] : -1;
    if (meaning == 1 || meaning == 2 || (meaning == -1 && ((fPhotometric == phRGB && fSpp == 4) || fSpp == 2))) {
      // Alpha directly follows the colours: index 3 for RGB, 1 for gray.
      fAlphaIndex = fColorSamples;
      fAssociated = meaning == 1;
    }
  }

  // Sizes: the bitmap is bounded by the pixel limit, the decoded data by what the file can hold.
  const int64_t pageBytes = RowBytes(fWidth, fSpp) * int64_t(fHeight);
  // An estimate of how far each compression can expand. A 200 MB page in a 1 MB file is refused
  // when uncompressed, but passes with Deflate, where 200 MB / 4096 is far below the limit of file
  // size plus 64 MB.
  const int64_t ratio = c.Compression == compNone ? 1 : c.Compression == compPackBits ? 64 : 4096;
  if (int64_t(fWidth) * fHeight > (int64_t(1) << 31) ||
      pageBytes / ratio > fStreamSize + (int64_t(64) << 20))
    return SetAbort(fProgress);
  if (fTiled) {
    // Tiles are decoded whole, so their size needs a bound of its own: a small page may declare
    // huge tiles.
    if (int64_t(c.TileWidth) * c.TileLength > (int64_t(1) << 28)) return SetAbort(fProgress);
  } else if (c.StripOffsets.empty() && !(fOldJpeg && c.JPEGInterchangeFormat > 0)) {
    return SetAbort(fProgress);
  }
  if (IsExifThumb && (fWidth > kMaxThumbnailSide || fHeight > kMaxThumbnailSide)) return SetAbort(fProgress);

  VNCheckPixelLimit(fWidth, fHeight);
  fFormat = ChooseFormat();
  if (fFormat == vn32f && !fFloat) fFormat = vn24RGB;
  if (!Bitmap->Allocate(fWidth, fHeight, fFormat, IsExifThumb ? 0.0 : -1.0)) return SetAbort(fProgress);
  if (fFormat == vn8p) {
    // The bitmap's palette has 256 places at most, so longer tables are cut.
    for (size_t i = 0; i < std::min<size_t>(fPalette.size(), 256); ++i) Bitmap->SetPalette(int(i), fPalette[i]);
    Bitmap->SetPaletteUsed(int(std::min<size_t>(fPalette.size(), 256)));
  }
  if (fFormat == vn1g) {
    // Set bits are white in this format, so pixels that receive no row stay white.
    for (int y = 0; y < fHeight; ++y) std::memset(Bitmap->ScanLine(y), 0xFF, size_t(Bitmap->RowLen()));
  }
  std::unique_ptr<TVNMask> mask;
  if (fAlphaIndex >= 0) {
    mask = std::make_unique<TVNMask>(fWidth, fHeight, 8);
    // Starts opaque, so pixels without alpha data stay visible.
    for (int y = 0; y < fHeight; ++y) std::memset(mask->ScanLine(y), 255, size_t(fWidth));
    fMask = mask.get();
  }

  if (!(fOldJpeg ? DecodeOldJpeg() : DecodePixels())) return SetAbort(fProgress);
  // Needs the whole page, since the value range is taken over all rows.
  FinishFloat();
  if (IsAborted(fProgress)) return;

  if (p.TIFF_EnableAdjustOrientation() && c.Orientation >= 2 && c.Orientation <= 8) {
    // OrientBilevel is tried first and answers false for formats it does not handle, which then go
    // to the general routine.
    if (OrientBilevel(*Bitmap, c.Orientation) || VNApplyOrientation(*Bitmap, c.Orientation)) {
      if (mask) {
        // The mask must be turned like the picture, so it goes through an 8-bit gray bitmap. It is
        // created anew because orientations 5 to 8 exchange its sides; fWidth and fHeight still
        // hold the size before the turn.
        TVNBitmap m;
        if (m.Allocate(fWidth, fHeight, vn8g)) {
          for (int y = 0; y < fHeight; ++y) std::memcpy(m.ScanLine(y), mask->ScanLine(y), size_t(fWidth));
          VNApplyOrientation(m, c.Orientation);
          mask = std::make_unique<TVNMask>(m.Width(), m.Height(), 8);
          for (int y = 0; y < m.Height(); ++y) std::memcpy(mask->ScanLine(y), m.ScanLine(y), size_t(m.Width()));
        }
      }
      // The pixels are upright now, and a stored orientation left in place would have them turned
      // a second time. The original width and height set earlier stay as in the file.
      p.SetTIFF_Orientation(1);
      p.SetWidth(Bitmap->Width());
      p.SetHeight(Bitmap->Height());
    }
  }
  if (p.InputICCProfile().IsValid()) Bitmap->ColorProfile() = p.InputICCProfile();
  // Handed over at the very end, so an aborted read leaves the caller's mask alone.
  if (mask && AlphaChannel) *AlphaChannel = std::move(mask);
}

}  // namespace

void TTIFFReaderContext::ReadStream(TVNBitmap* Bitmap, TStream& Stream, int& numi, TIOParams& Params,
                                    TProgressRec& Progress, bool ParamsOnly, std::unique_ptr<TVNMask>* AlphaChannel,
                                    bool TranslateBase, bool IgnoreAlpha, bool IsExifThumb, bool IsEXIFData,
                                    const TTIFFHeader* ProvidedHeader) {
  // The reader stores the tags in this context, so its fields describe the page once the call
  // returns.
  TTiffPageReader reader(*this, Stream, Params, Progress);
  reader.Run(Bitmap, numi, ParamsOnly, AlphaChannel, TranslateBase, IgnoreAlpha, IsExifThumb, IsEXIFData, ProvidedHeader);
}

int CountTiffPages(TStream& Stream) { return TIFFCountDirectories(Stream); }

void TiffCodecRead(TVNCodecCall& Call) {
  TTIFFReaderContext ctx;
  int numi = 0;
  // Offsets count from the stream's current position, so TIFF data inside a larger stream can be
  // read. The local page count is not passed on, since Run also stores it in the parameters.
  ctx.ReadStream(&Call.Bitmap, Call.Stream, numi, Call.Params, Call.Progress, Call.ParamsOnly, &Call.Mask, true, false,
                 false, false, nullptr);
}

}  // namespace varnix
