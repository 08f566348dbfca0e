#pragma once
// Enumerations and small records of the per-image parameter record (TIOParams).
// Values are in their fixed order starting at 0: they are stored in parameter streams and
// compared by codecs, so never reorder them.
#include <array>
#include <cstdint>
#include <string>

#include "platform/VNBase.h"

namespace varnix {

// Days since 1899-12-30, fraction = time of day (the toolkit's date-time encoding).
using TDateTime = double;

enum TIOTIFFCompression : uint8_t {
  ioTIFF_UNCOMPRESSED,
  ioTIFF_CCITT1D,
  ioTIFF_G3FAX1D,
  ioTIFF_G3FAX2D,
  ioTIFF_G4FAX,
  ioTIFF_LZW,
  ioTIFF_OLDJPEG,
  ioTIFF_JPEG,
  ioTIFF_PACKBITS,
  ioTIFF_ZIP,
  ioTIFF_DEFLATE,
  ioTIFF_UNKNOWN
};

enum TIOTIFFPhotometInterpret : uint8_t {
  ioTIFF_WHITEISZERO,
  ioTIFF_BLACKISZERO,
  ioTIFF_RGB,
  ioTIFF_RGBPALETTE,
  ioTIFF_TRANSPMASK,
  ioTIFF_CMYK,
  ioTIFF_YCBCR,
  ioTIFF_CIELAB
};

enum TIOByteOrder : uint8_t { ioBigEndian, ioLittleEndian };

enum TIOJPEGColorspace : uint8_t { ioJPEG_RGB, ioJPEG_GRAYLEV, ioJPEG_YCbCr, ioJPEG_CMYK, ioJPEG_YCbCrK };

enum TIOJPEGDctMethod : uint8_t { ioJPEG_ISLOW, ioJPEG_IFAST, ioJPEG_FLOAT };

enum TIOJPEGCromaSubsampling : uint8_t { ioJPEG_MEDIUM, ioJPEG_HIGH, ioJPEG_NONE };

enum TIOJPEGScale : uint8_t { ioJPEG_AUTOCALC, ioJPEG_FULLSIZE, ioJPEG_HALF, ioJPEG_QUARTER, ioJPEG_EIGHTH };

enum TIOJ2000ColorSpace : uint8_t { ioJ2000_GRAYLEV, ioJ2000_RGB, ioJ2000_YCbCr };

enum TIOJ2000ScalableBy : uint8_t { ioJ2000_Rate, ioJ2000_Resolution };

enum TIOBMPVersion : uint8_t { ioBMP_BM, ioBMP_BM3, ioBMP_BMOS2V1, ioBMP_BMOS2V2, ioBMP_V3, ioBMP_V4, ioBMP_V5 };

enum TIOBMPCompression : uint8_t { ioBMP_UNCOMPRESSED, ioBMP_RLE };

enum TIOPCXCompression : uint8_t { ioPCX_UNCOMPRESSED, ioPCX_RLE };

enum TIOPNGFilter : uint8_t {
  ioPNG_FILTER_NONE,
  ioPNG_FILTER_SUB,
  ioPNG_FILTER_PAETH,
  ioPNG_FILTER_UP,
  ioPNG_FILTER_AVG,
  ioPNG_FILTER_ALL
};

enum TVNGIFAction : uint8_t { ioGIF_None, ioGIF_DontRemove, ioGIF_DrawBackground, ioGIF_RestorePrev };

enum TIOICOFormat : uint8_t { vnifICO, vnifPNG };

enum TIOPSCompression : uint8_t { ioPS_RLE, ioPS_G4FAX, ioPS_G3FAX2D, ioPS_JPEG };

enum TIOPDFCompression : uint8_t {
  ioPDF_UNCOMPRESSED,
  ioPDF_RLE,
  ioPDF_G4FAX,
  ioPDF_G3FAX2D,
  ioPDF_JPEG,
  ioPDF_LZW
};

enum TIOPDFPaperSize : uint8_t {
  vnpA0,
  vnpA1,
  vnpA2,
  vnpA3,
  vnpA4,
  vnpA5,
  vnpA6,
  vnpB5,
  vnpLetter,
  vnpLegal,
  vnpLedger,
  vnpTabloid,
  vnpAuto,
  vnpUnknown
};

enum TVNPageLayout : uint8_t { vnlPortrait, vnlLandscape };

enum TVNDicomRange : uint8_t { vndrAdjust, vndrSetBlackWhite };

enum TVNDicomCompression : uint8_t {
  vndcUncompressed_Implicit,
  vndcUncompressed,
  vndcUncompressed_BE,
  vndcRLE,
  vndcLSJPEG1,
  vndcLSJPEG2,
  vndcJPEG,
  vndcJPEG12Bit,
  vndcJPEG2000,
  vndcLosslessJPEG2000,
  vndcMPEG
};

enum TIOBMPRAWChannelOrder : uint8_t { coRGB, coBGR };
enum TIOBMPRAWPlanes : uint8_t { plInterleaved, plPlanar };
enum TIOBMPRAWDataFormat : uint8_t { dfBinary, dfTextDecimal, dfTextHex };

// PDF image placement options (PDF_ImageOptions).
enum TIOPDFImageOption : uint8_t { vnpioShrinkOnly, vnpioCentered };
using TIOPDFImageOptions = TVNSet<TIOPDFImageOption>;

// Camera-raw development choices. Only the default values are fixed by the record; the rest
// of each list is the usual set of choices a raw developer offers.
enum TVNRAWHighlight : uint8_t { vnRAWHighlightClip, vnRAWHighlightUnclip, vnRAWHighlightBlend, vnRAWHighlightRebuild };
enum TVNRAWInterpolation : uint8_t {
  vnRAWInterpolationLinear,
  vnRAWInterpolationVNG,
  vnRAWInterpolationPPG,
  vnRAWInterpolationAHD
};
enum TVNRAWColorSpace : uint8_t { vnrcsRaw, vnrcsSRGB, vnrcsAdobe, vnrcsWideGamut, vnrcsProPhoto, vnrcsXYZ };
// How an embedded preview is used: as the reader sees fit, always at full size, or scaled to
// the requested load size.
enum TVNRAWEmbeddedJpegLoading : uint8_t { vnrlDefault, vnrlFullSize, vnrlScaled };

// Actions of TIOParams::UpdateDpi(action).
enum TVNUpdateDpiAction : uint8_t { dpiResetToDefault, dpiCheckValidity };

// ResetInfo item bits (a 16-bit set; 0 means all of them).
inline constexpr uint16_t vnriAnnotations = 1;
inline constexpr uint16_t vnriDICOM = 2;
inline constexpr uint16_t vnriEXIF = 4;
inline constexpr uint16_t vnriInputICC = 8;
inline constexpr uint16_t vnriIPTC = 16;
inline constexpr uint16_t vnriJPEGMarkers = 32;
inline constexpr uint16_t vnriXMP = 64;
inline constexpr uint16_t vnriTexts = 128;
inline constexpr uint16_t vnriPhotoshop = 256;
inline constexpr uint16_t vnriAll = 511;

// One icon image size of ICO_Sizes.
struct TIOICOSize {
  int cx = 0;
  int cy = 0;
  bool operator==(const TIOICOSize&) const = default;
};
inline constexpr int IOICO_MAXIMAGES = 32;
using TIOICOSizes = std::array<TIOICOSize, IOICO_MAXIMAGES>;
using TIOICOBitCount = std::array<int, IOICO_MAXIMAGES>;

// The operating-system codec that served the last read (WIC_CodecInfo).
struct TIOWICCodecInfo {
  std::string Name;
  std::string Author;
  std::string Version;
  void Clear() { Name.clear(); Author.clear(); Version.clear(); }
  bool operator==(const TIOWICCodecInfo&) const = default;
};

// Process-wide defaults of new parameter records (TVNGlobalSettings::IOParamDefaults).
struct TIOParamDefaults {
  bool EnableAdjustOrientation = false;
  bool RAW_AutoAdjustColors = false;
  bool RAW_HalfSize = false;
  bool RAW_GetEmbeddedJpeg = false;
  int RAW_EmbeddedJpegMinWidth = 800;
  int RAW_EmbeddedJpegMinHeight = 800;
  TVNRAWEmbeddedJpegLoading RAW_EmbeddedJpegLoading = vnrlDefault;
  TVNRAWInterpolation RAW_Interpolation = vnRAWInterpolationLinear;
  bool RAW_QuickInterpolate = true;
  bool RAW_UseAutoWB = false;
  bool RAW_UseCameraWB = false;
  TIOJPEGDctMethod JPEG_DCTMethod = ioJPEG_ISLOW;
  int JPEG_Quality = 80;
  TIOJPEGScale JPEG_Scale = ioJPEG_FULLSIZE;
  bool PSD_LoadLayers = false;
  TVNDicomRange DICOM_Range = vndrAdjust;
  bool operator==(const TIOParamDefaults&) const = default;
};

}  // namespace varnix
