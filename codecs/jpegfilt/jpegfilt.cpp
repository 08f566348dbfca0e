/*
 * Decodes and encodes JPEG data through the libjpeg wrapper and carries metadata between the
 * file's markers and the params record. A read finds the start of the data, reads the header with
 * its markers saved, fills the params from them, chooses an output colour space, decodes the rows
 * and may then turn the picture by its EXIF orientation. A write takes two calls in order:
 * PrepareJpegSave converts the bitmap and rebuilds the metadata markers in the params' marker
 * list, then SaveJpegImage writes that list and the pixel rows. Failures set the abort flag of the
 * progress record, while a file over the scan limit raises an exception.
 */
#include "codecs/jpegfilt/jpegfilt.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/jpegfilt/jpegshim.h"
#include "codecs/tiffilt/tifexif.h"
#include "codecs/tiffilt/tiffilt.h"
#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "image/VNParams.h"
#include "image/VNSettings.h"
#include "io/VNCodecApi.h"

namespace varnix {

namespace {

constexpr int kSOISearch = 150;      // offsets at which the JPEG data may begin
// SaveJpegImage hands over rows in batches of the same size, and the row pointer arrays of both
// directions are dimensioned by it.
constexpr int kBatchRows = 16;       // rows per jpeg_read_scanlines call when decoding in place
// With the 14 bytes of signature, sequence number and count a full chunk makes 32014 bytes, well
// within the 65533 a marker can carry.
constexpr int kMaxICCChunk = 32000;  // ICC profile bytes per APP2 marker when writing
constexpr uint8_t kAPP0 = 0xE0, kAPP1 = 0xE1, kAPP2 = 0xE2, kAPP13 = 0xED, kAPP14 = 0xEE;
constexpr char kICCSignature[] = "ICC_PROFILE";  // 11 characters and a 0 byte


// The built-in binding serves vnenAuto, vnenNative and vnenLegacy; there is no external module
// and no system imaging component to hand the work to.
bool EngineIsNative() {
  switch (VNGlobalSettings().JPEGEngine()) {
    case vnenAuto: case vnenNative: case vnenLegacy: return true;
    default: return false;
  }
}

// The flag is cleared at once because the destructor calls JpegDecDestroy on every way out,
// including exceptions and a JpegDecCreate that failed. The encoder holder works the same way.
struct TDecoderHolder {
  TDecoderHolder() : d(new TJpegDecoder) { d->created = false; }
  ~TDecoderHolder() { JpegDecDestroy(d.get()); }
  std::unique_ptr<TJpegDecoder> d;
};

struct TEncoderHolder {
  TEncoderHolder() : e(new TJpegEncoder) { e->created = false; }
  ~TEncoderHolder() { JpegEncDestroy(e.get()); }
  std::unique_ptr<TJpegEncoder> e;
};

// The length is tested first, so memcmp does not read past the end of a short marker.
bool StartsWith(const uint8_t* Data, size_t Length, const char* Prefix, size_t PrefixLength) {
  return Length >= PrefixLength && std::memcmp(Data, Prefix, PrefixLength) == 0;
}

// The APP2 "ICC_PROFILE" chunks in sequence order, complete when every chunk of the count was seen.
void AssembleICCProfile(jpeg_saved_marker_ptr List, TIOParams& Params) {
  // Indexed by sequence number, which runs from 1 to 255, so slot 0 stays empty. The pointers
  // refer to the decoder's own marker list and hold only while the decoder lives.
  const jpeg_marker_struct* chunks[256] = {};
  int count = 0, seen = 0;
  for (jpeg_saved_marker_ptr m = List; m; m = m->next) {
    // The 14 bytes are the 12-byte signature with its 0, then the sequence number at 12 and the
    // chunk count at 13. Profile data starts behind them.
    if (m->marker != kAPP2 || m->data_length < 14 || !StartsWith(m->data, m->data_length, kICCSignature, 11)) continue;
    const int seq = m->data[12], n = m->data[13];
    if (seq == 0 || n == 0 || seq > n) continue;
    // The first usable chunk fixes the count. Chunks that name another count are skipped, and of
    // two with the same number the first one stays.
    if (count == 0) count = n;
    if (n != count || chunks[seq]) continue;
    chunks[seq] = m;
    ++seen;
  }
  // With a count of 3 and chunks 1, 2 and 2, seen is 2 and no profile is loaded. InputICCProfile
  // is then left as it was.
  if (count == 0 || seen != count) return;
  std::vector<uint8_t> profile;
  for (int i = 1; i <= count; ++i) profile.insert(profile.end(), chunks[i]->data + 14, chunks[i]->data + chunks[i]->data_length);
  Params.InputICCProfile().LoadFromBuffer(profile.data(), profile.size());
}

// IPTC, EXIF (with its thumbnail), XMP and the annotation block. Answers whether EXIF was read.
bool ReadMetadataMarkers(jpeg_saved_marker_ptr List, TIOParams& Params) {
  bool iptc = false, exif = false, exifRead = false, xmp = false, annot = false;
  const size_t sigLen = sizeof(kVarnixAnnotSignature);
  for (jpeg_saved_marker_ptr m = List; m; m = m->next) {
    const uint8_t* data = m->data;
    const size_t len = m->data_length;
    // The flag takes the result of the load, so when one APP13 marker yields no IPTC data the next
    // one is still tried.
    if (m->marker == kAPP13 && !iptc) {
      iptc = Params.IPTC_Info().LoadFromStandardBuffer(data, int64_t(len));
    } else if (m->marker == kAPP1) {
      // The five bytes compared are "Exif" and its 0. The sixth is padding, and the TIFF block
      // begins right after it, which is why the stream starts at data + 6 and offsets count from
      // 0. The flag is set before parsing, so only the first EXIF marker is tried, even if it
      // fails.
      if (!exif && len >= 6 && StartsWith(data, len, "Exif", 5)) {
        exif = true;
        TReadOnlyMemoryStream block(data + 6, int64_t(len - 6));
        if (ReadExifBlock(block, 0, Params)) {
          exifRead = true;
          std::unique_ptr<TVNBitmap> thumb = ReadExifThumbnail(block, 0);
          if (thumb) {
            VNApplyOrientation(*thumb, Params.EXIF_Orientation());
            Params.SetEXIF_Bitmap(std::move(thumb));
          } else {
            // Drops a thumbnail that an earlier read may have left in the params.
            Params.FreeEXIF_Bitmap();
          }
        }
      } else if (!xmp && len >= 30 && StartsWith(data, len, kXMPNamespace, 24)) {
        // The packet begins after the 0 byte that ends the namespace string. A marker without that
        // byte is passed over and leaves xmp false, so a later marker can still supply the packet.
        const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data + 24, 0, len - 24));
        if (nul) {
          xmp = true;
          Params.SetXMP_Info(std::string(reinterpret_cast<const char*>(nul + 1), data + len - (nul + 1)));
        }
      } else if (!annot && StartsWith(data, len, kVarnixAnnotSignature, sigLen)) {
        annot = true;
        Params.VarnixAnnot().LoadFromBuffer(data + sigLen, int64_t(len - sigLen));
      }
    }
  }
  return exifRead;
}

// Denominator of the DCT scaling.
int ScaleDenominator(const TIOParams& Params, int ImageWidth, int ImageHeight) {
  switch (Params.JPEG_Scale()) {
    case ioJPEG_HALF: return 2;
    case ioJPEG_QUARTER: return 4;
    case ioJPEG_EIGHTH: return 8;
    case ioJPEG_AUTOCALC: {
      const int tw = Params.LoadToWidth(), th = Params.LoadToHeight();
      if (tw <= 0 || th <= 0 || ImageWidth <= 0 || ImageHeight <= 0) return 1;
      // The target box shrunk to the image's aspect ratio.
      const double factor = std::min(double(th) / ImageHeight, double(tw) / ImageWidth);
      const int64_t bw = std::max<int64_t>(1, std::min<int64_t>(tw, Round(ImageWidth * factor)));
      const int64_t bh = std::max<int64_t>(1, std::min<int64_t>(th, Round(ImageHeight * factor)));
      // Takes the strongest reduction that still covers the box, so that a later resize only has
      // to shrink. For a 1000 x 800 image and a 300 x 300 target the factor is 0.3 and the box 300
      // x 240: 1/8 gives 125 and 1/4 gives 250, both too narrow, and 1/2 gives 500 x 400, so the
      // answer is 2. A box larger than the image ends at 1.
      for (int d : {8, 4, 2})
        if (ImageWidth / d >= bw && ImageHeight / d >= bh) return d;
      return 1;
    }
    default: return 1;
  }
}

J_DCT_METHOD DctMethod(TIOJPEGDctMethod m) {
  switch (m) {
    case ioJPEG_IFAST: return JDCT_IFAST;
    case ioJPEG_FLOAT: return JDCT_FLOAT;
    default: return JDCT_ISLOW;
  }
}

// Finds FF D8 FF within the first kSOISearch offsets from the stream's position and seeks there.
bool SeekToSOI(TStream& Stream) {
  const int64_t start = Stream.Position();
  // Two bytes more than the number of offsets, so that all three bytes can be compared at the last
  // offset, 149.
  uint8_t head[kSOISearch + 2];
  const int64_t got = Stream.Read(head, sizeof(head));
  for (int64_t i = 0; i < kSOISearch && i + 2 < got; ++i) {
    if (head[i] == 0xFF && head[i + 1] == 0xD8 && head[i + 2] == 0xFF) {
      Stream.SetPosition(start + i);
      return true;
    }
  }
  // On failure the caller finds the stream where it was.
  Stream.SetPosition(start);
  return false;
}

// The EXIF thumbnail request (JPEG_GetExifThumbnail). Answers true when it finished the read.
bool LoadExifThumbnailRequest(TStream& Stream, TStream* TableStream, TVNBitmap& Bitmap, bool NativePixelFormat,
                              int LineLimit, bool ReadICCProfile, bool ApplyColorManagement, bool InvertCMYK,
                              bool ReadMetaData, bool RawYCbCr, TProgressRec& Progress, TIOParams& Params,
                              int& Lines) {
  Params.FreeEXIF_Bitmap();
  const int64_t start = Stream.Position();
  // The flag goes off first because LoadJpegImage, called for pixels with the flag on, would come
  // straight back here. Each path that returns true turns it on again.
  Params.SetJPEG_GetExifThumbnail(false);
  // This pass reads parameters only. The thumbnail arrives as a by-product: ReadMetadataMarkers
  // puts it into EXIF_Bitmap when metadata reading is enabled.
  LoadJpegImage(Stream, TableStream, Bitmap, NativePixelFormat, LineLimit, ReadICCProfile, ApplyColorManagement,
                InvertCMYK, ReadMetaData, RawYCbCr, true, Progress, Params);
  Stream.SetPosition(start);
  Lines = 0;
  if (IsAborted(Progress)) {
    Params.SetJPEG_GetExifThumbnail(true);
    return true;
  }
  // Keeps the size of the full picture, because the reduced decode below overwrites Width and
  // Height with its own.
  const int fullW = Params.Width(), fullH = Params.Height();
  TVNBitmap* thumb = Params.EXIF_Bitmap();
  if (thumb && !thumb->IsEmpty()) {
    Bitmap.AssignImage(thumb);
    Lines = Bitmap.Height();
    Params.SetJPEG_GetExifThumbnail(true);
    return true;
  }
  if (Params.JPEG_Scale() == ioJPEG_FULLSIZE) {
    // No thumbnail: a reduced decode of about the same size instead.
    const int ltw = Params.LoadToWidth(), lth = Params.LoadToHeight();
    // With a 300 x 300 target a 4000 x 3000 file is decoded at 1/8, as 500 x 375, while the params
    // go on reporting 4000 x 3000. The caller's scale and target size are put back afterwards.
    Params.SetLoadToWidth(300);
    Params.SetLoadToHeight(300);
    Params.SetJPEG_Scale(ioJPEG_AUTOCALC);
    Lines = LoadJpegImage(Stream, TableStream, Bitmap, NativePixelFormat, LineLimit, ReadICCProfile,
                          ApplyColorManagement, InvertCMYK, ReadMetaData, RawYCbCr, false, Progress, Params);
    Params.SetJPEG_Scale(ioJPEG_FULLSIZE);
    Params.SetLoadToWidth(ltw);
    Params.SetLoadToHeight(lth);
    Params.SetWidth(fullW);
    Params.SetHeight(fullH);
    Params.SetJPEG_GetExifThumbnail(true);
    return true;
  }
  Params.SetWidth(fullW);
  Params.SetHeight(fullH);
  Params.SetOriginalWidth(fullW);
  Params.SetOriginalHeight(fullH);
  return false;  // the flag stays off for the normal read; the caller sets it back
}

// A decode that libjpeg ended at the scan limit is refused with its own message.
void ThrowIfTooManyScans(const TJpegDecoder* d) {
  if (d->tooManyScans)
    throw EVNException("JPEG file has more than " + std::to_string(d->maxScans) +
                       " scans (the limit of scans a file may have)");
}

void ClearRows(TVNBitmap& Bitmap, int From) {
  // Clears the pixel bytes of each row that was not decoded, so that none of them holds leftover
  // memory.
  const int64_t rowBytes = VNRowLen(Bitmap.Width(), Bitmap.BitCount(), 8);
  for (int y = std::max(0, From); y < Bitmap.Height(); ++y) std::memset(Bitmap.ScanLine(y), 0, size_t(rowBytes));
}

}  // namespace

int LoadJpegImage(TStream& Stream, TStream* TableStream, TVNBitmap& Bitmap, bool NativePixelFormat, int LineLimit,
                  bool ReadICCProfile, bool ApplyColorManagement, bool InvertCMYK, bool ReadMetaData, bool RawYCbCr,
                  bool ParamsOnly, TProgressRec& Progress, TIOParams& Params) {
  // 1. EXIF thumbnail request.
  if (Params.JPEG_GetExifThumbnail() && !ParamsOnly) {
    int lines = 0;
    const bool done =
        LoadExifThumbnailRequest(Stream, TableStream, Bitmap, NativePixelFormat, LineLimit, ReadICCProfile,
                                 ApplyColorManagement, InvertCMYK, ReadMetaData, RawYCbCr, Progress, Params, lines);
    if (done) return lines;
    // The request has left the flag off, so this call passes over the thumbnail branch and decodes
    // normally. It is turned on again below for the caller's next read.
    lines = LoadJpegImage(Stream, TableStream, Bitmap, NativePixelFormat, LineLimit, ReadICCProfile,
                          ApplyColorManagement, InvertCMYK, ReadMetaData, RawYCbCr, false, Progress, Params);
    Params.SetJPEG_GetExifThumbnail(true);
    return lines;
  }

  // Cleared before anything can fail, so the warnings of an earlier file are not taken for this
  // one's.
  Params.SetJPEG_WarningTot(0);
  Params.SetJPEG_WarningCode(0);
  if (!EngineIsNative()) {
    SetAbort(Progress);
    return 0;
  }

  // 2. Start of the JPEG data.
  if (!SeekToSOI(Stream)) {
    SetAbort(Progress);
    return 0;
  }

  // 4. Decompressor, markers kept, header.
  TDecoderHolder holder;
  TJpegDecoder* d = holder.d.get();
  // Marker saving has to be requested before the header is read, since libjpeg otherwise discards
  // the markers as it passes them.
  if (!JpegDecCreate(d, VNGlobalSettings().JPEGMaxScans()) || !JpegDecSaveMarkers(d)) {
    SetAbort(Progress);
    return 0;
  }
  jpeg_decompress_struct& ci = d->cinfo;
  // A table stream holds quantization and Huffman tables without an image. They stay in the
  // decompressor and serve the image header read next, so this must come first and must not demand
  // an image.
  if (TableStream) {
    JpegDecSetSource(d, TableStream);
    if (JpegDecReadHeader(d, false) < 0) {
      SetAbort(Progress);
      return 0;
    }
  }
  JpegDecSetSource(d, &Stream);
  if (JpegDecReadHeader(d, true) != JPEG_HEADER_OK) {
    SetAbort(Progress);
    return 0;
  }

  // 3. ICC profile.
  if (ReadICCProfile) AssembleICCProfile(ci.marker_list, Params);

  // 5. Resolution from the JFIF densities (libjpeg answers 1 x 1, unit 0, without a JFIF header).
  int dpiX = ci.X_density, dpiY = ci.Y_density;
  // Unit 2 means dots per centimetre. 118 per centimetre becomes 299.72 and is cut to 299 dpi.
  if (ci.density_unit == 2) {
    dpiX = int(Trunc(dpiX * 2.54));
    dpiY = int(Trunc(dpiY * 2.54));
  }

  // 6. Saved markers, except the first APP0 (the JFIF header).
  TVNMarkerList& markers = Params.JPEG_MarkerList();
  markers.Clear();
  bool firstApp0 = true;
  for (jpeg_saved_marker_ptr m = ci.marker_list; m; m = m->next) {
    if (m->marker == kAPP0 && firstApp0) {
      firstApp0 = false;
      continue;
    }
    markers.AddMarker(uint8_t(m->marker), m->data, int64_t(m->data_length));
  }

  // 7. Metadata and the resolution they imply.
  bool hasExif = false;
  if (ReadMetaData && Params.GetMetaData()) hasExif = ReadMetadataMarkers(ci.marker_list, Params);
  // Only the 1 x 1 that stands for a missing density lets EXIF decide, so a real JFIF density
  // wins. EXIF unit 3 is the centimetre, hence the same factor of 2.54.
  if (hasExif && dpiX == 1 && dpiY == 1) {
    const double f = Params.EXIF_ResolutionUnit() == 3 ? 2.54 : 1.0;
    // Kept within what a JFIF density can say: absurd EXIF values would make later
    // resolution adjustments allocate without bound.
    dpiX = int(Trunc(std::clamp(Params.EXIF_XResolution() * f, 0.0, 65535.0)));
    dpiY = int(Trunc(std::clamp(Params.EXIF_YResolution() * f, 0.0, 65535.0)));
  }
  Params.SetDpiX(dpiX);
  Params.SetDpiY(dpiY);
  // Read after the metadata step, which fills it. The hasExif test below keeps an orientation left
  // over from an earlier file from turning this picture, and 1 needs no turning.
  const int orientation = Params.EXIF_Orientation();
  const bool adjustOrientation =
      hasExif && Params.JPEG_EnableAdjustOrientation() && !ParamsOnly && orientation >= 2 && orientation <= 8;

  // 8. Colour management: only with a colour engine behind the conversion hook.
  const TVNGlobalSettings& settings = VNGlobalSettings();
  const bool cms = Params.InputICCProfile().IsValid() && settings.EnableCMS() && bool(settings.ConvertColorFunction());

  // 9. Colour spaces.
  Params.SetImageCount(1);
  Params.SetBitsPerSample(8);
  Params.FreeColorMap();
  const J_COLOR_SPACE fileSpace = ci.jpeg_color_space;
  // These three flags steer the choice of output format further down. When none is set, the file
  // is YCbCr.
  bool cmyk = false, gray = false, rgbFile = false;
  switch (fileSpace) {
    case JCS_GRAYSCALE:
      Params.SetJPEG_ColorSpace(ioJPEG_GRAYLEV);
      Params.SetSamplesPerPixel(1);
      gray = true;
      break;
    case JCS_RGB:
      Params.SetJPEG_ColorSpace(ioJPEG_RGB);
      Params.SetSamplesPerPixel(3);
      rgbFile = true;
      break;
    case JCS_YCbCr:
      Params.SetJPEG_ColorSpace(ioJPEG_YCbCr);
      Params.SetSamplesPerPixel(3);
      break;
    case JCS_CMYK:
      Params.SetJPEG_ColorSpace(ioJPEG_CMYK);
      Params.SetSamplesPerPixel(4);
      cmyk = true;
      break;
    case JCS_YCCK:
      Params.SetJPEG_ColorSpace(ioJPEG_YCbCrK);
      Params.SetSamplesPerPixel(4);
      cmyk = true;
      break;
    default:  // component layouts without a colour meaning
      SetAbort(Progress);
      return 0;
  }

  // 10. DCT method, progression, size in the file.
  ci.dct_method = DctMethod(Params.JPEG_DCTMethod());
  Params.SetJPEG_Progressive(ci.progressive_mode != FALSE);
  const int imageW = int(ci.image_width), imageH = int(ci.image_height);
  Params.SetOriginalWidth(imageW);
  Params.SetOriginalHeight(imageH);

  // 11. DCT scaling.
  const int denom = ScaleDenominator(Params, imageW, imageH);
  ci.scale_num = 1;
  ci.scale_denom = unsigned(denom);
  Params.SetJPEG_Scale_Used(denom);

  int lines = 0;
  bool finish = false;
  // The size reported here is that of the file, not the one after DCT scaling, and no row is
  // decoded.
  if (ParamsOnly) {
    // 12. Parameters only.
    Params.SetWidth(imageW);
    Params.SetHeight(imageH);
  } else {
    // 13. Output format and bitmap.
    TVNPixelFormat format = vn24RGB;
    // In direct mode libjpeg writes straight into the bitmap's rows. The other two modes decode
    // into a buffer, from which VNConvertColor fills the bitmap.
    enum { mDirect, mCMYKToBGR, mProfile } mode = mDirect;
    if (gray) {
      if (NativePixelFormat) format = vn8g;
      ci.out_color_space = NativePixelFormat ? JCS_GRAYSCALE : JCS_EXT_BGR;
    } else if (cmyk) {
      ci.out_color_space = JCS_CMYK;
      if (NativePixelFormat) format = vnCMYK;
      else mode = mCMYKToBGR;
    } else if (RawYCbCr && !rgbFile) {
      // The bytes of a 24-bit pixel then hold Y, Cb and Cr instead of b, g and r. Files stored as
      // RGB do not come here and are decoded to colours as usual.
      ci.out_color_space = JCS_YCbCr;
    } else if (cms) {
      // The byte order chosen here must agree with the source format given to VNConvertColor in
      // the row loop: RGB for RGB files, otherwise BGR.
      ci.out_color_space = rgbFile ? JCS_RGB : JCS_EXT_BGR;
      mode = mProfile;
    } else {
      ci.out_color_space = JCS_EXT_BGR;  // libjpeg-turbo turns both YCbCr and RGB files into b, g, r
    }
    // The size after DCT scaling is what gets allocated: check it before libjpeg allocates its
    // own buffers in the start step.
    const bool sized = JpegDecCalcOutputDimensions(d);
    if (sized) VNCheckPixelLimit(ci.output_width, ci.output_height);
    // For a file with several scans libjpeg reads all of them in the start step, so the scan limit
    // can already be hit here.
    if (!sized || !JpegDecStart(d)) {
      ThrowIfTooManyScans(d);
      SetAbort(Progress);
    } else {
      const int outW = int(ci.output_width), outH = int(ci.output_height);
      Params.SetWidth(outW);
      Params.SetHeight(outH);
      if (outW <= 0 || outH <= 0 || !Bitmap.Allocate(outW, outH, format)) {
        SetAbort(Progress);
      } else {
        // 14. Rows, straight into the bitmap when no conversion is needed.
        const int limit = LineLimit < 0 ? outH : std::min(LineLimit, outH);
        const bool direct = mode == mDirect;
        // A bitmap paged to a file keeps one row in memory at a time, so pointers to several of
        // its rows cannot be used together and it gets single rows.
        const int batch = direct && Bitmap.Location() != vnFile ? kBatchRows : 1;
        const int comps = int(ci.output_components);
        // Four bytes per pixel hold a CMYK row, the widest case, and also the three-component rows
        // of the profile mode.
        std::vector<uint8_t> buffer(direct ? 0 : size_t(outW) * 4 * size_t(batch));
        JSAMPROW rows[kBatchRows];
        Progress.per1 = 100.0 / outH;
        int lastPercent = -1;
        bool failed = false;
        while (lines < limit) {
          const int n = std::min(batch, limit - lines);
          for (int k = 0; k < n; ++k)
            rows[k] = direct ? Bitmap.ScanLine(lines + k) : buffer.data() + size_t(k) * size_t(outW) * 4;
          // libjpeg may deliver fewer rows than asked for, so the loop advances by got, not by n.
          const int got = JpegDecReadScanlines(d, rows, n);
          if (got <= 0) {
            ThrowIfTooManyScans(d);
            failed = true;
            break;
          }
          if (!direct) {
            for (int k = 0; k < got; ++k) {
              uint8_t* src = rows[k];
              uint8_t* dst = Bitmap.ScanLine(lines + k);
              if (mode == mCMYKToBGR) {
                if (InvertCMYK)
                  for (int64_t i = 0; i < int64_t(outW) * comps; ++i) src[i] = uint8_t(255 - src[i]);
                VNConvertColor(src, vncmsCMYK, dst, &Params, outW, vncmsBGR);
              } else {
                VNConvertColor(src, rgbFile ? vncmsRGB : vncmsBGR, dst, &Params, outW, vncmsBGR);
              }
            }
          }
          lines += got;
          if (!VNReportProgress(Progress, int(Trunc(lines * Progress.per1)), lastPercent)) break;
        }
        // A cancelled read leaves the loop early and so counts as aborted when rows are still
        // missing. Reaching a LineLimit is a normal end.
        if (failed || lines < limit) SetAbort(Progress);
        if (lines < outH) ClearRows(Bitmap, lines);
        // libjpeg treats finishing with rows still unread as an error, so a read stopped by
        // LineLimit skips that step and leaves the clean-up to the holder.
        finish = !IsAborted(Progress) && lines == outH;
      }
    }
  }

  // 15. Common ending.
  if (cms && ApplyColorManagement && !ParamsOnly && lines > 0) {
    // SaveJpegImage does not embed a profile marked as applied. The APP2 markers have to go as
    // well, or a save would write the old profile from the marker list.
    Params.InputICCProfile().SetApplied(true);
    markers.DeleteMarkerInstances(kAPP2);
  } else if (Params.InputICCProfile().IsValid()) {
    Bitmap.ColorProfile() = Params.InputICCProfile();
  }
  const bool finished = finish && JpegDecFinish(d);
  // Finishing reads on to the end-of-image marker and may meet further scans, so the limit is
  // checked once more.
  ThrowIfTooManyScans(d);
  if (finished && !d->src.streamError && !d->src.ended) {
    // Leave the stream just after the end-of-image marker.
    const int64_t unused = int64_t(d->src.pub.bytes_in_buffer);
    // The source reads ahead in blocks. With the stream at 8192 and 1000 bytes unused, the image
    // ended at 7192, and data that follows it can be read from there.
    const int64_t pos = Stream.Position();
    if (unused > 0 && unused <= pos) Stream.SetPosition(pos - unused);
  }
  if (d->err.warnings > 0) {
    Params.SetJPEG_WarningTot(d->err.warnings);
    Params.SetJPEG_WarningCode(d->err.lastWarning);
  }
  if (adjustOrientation && !Bitmap.IsEmpty() && VNApplyOrientation(Bitmap, orientation)) {
    // The pixels now stand upright, so the tag becomes 1, otherwise a later save and read would
    // turn them again. Width and height may have changed places, while the returned count is still
    // that of decoded rows.
    Params.SetEXIF_Orientation(1);
    Params.SetWidth(Bitmap.Width());
    Params.SetHeight(Bitmap.Height());
  }
  return lines;
}

// ---------------------------------------------------------------------------------------------
// Orientation

bool VNApplyOrientation(TVNBitmap& Bitmap, int Orientation) {
  if (Orientation < 2 || Orientation > 8 || Bitmap.IsEmpty()) return false;
  const int bits = Bitmap.BitCount();
  // Below 8 bits several pixels share a byte, and the code here moves whole bytes. Such bitmaps
  // are left unchanged and the answer is false.
  if (bits < 8 || bits % 8 != 0) return false;
  const int bpp = bits / 8;
  const int w = Bitmap.Width(), h = Bitmap.Height();
  const size_t rowBytes = size_t(w) * size_t(bpp);
  std::vector<uint8_t> a(rowBytes), b(rowBytes);
  // Swaps whole pixels from both ends towards the middle, so the order of bytes within a pixel
  // stays the same.
  auto mirror = [&](uint8_t* row) {
    for (int x = 0, y = w - 1; x < y; ++x, --y)
      for (int c = 0; c < bpp; ++c) std::swap(row[size_t(x) * bpp + c], row[size_t(y) * bpp + c]);
  };
  if (Orientation <= 4) {
    if (Orientation == 2) {
      for (int y = 0; y < h; ++y) mirror(Bitmap.ScanLine(y));
    } else {
      // 3: rotate 180 degrees; 4: flip top to bottom. Rows go through copies, so that bitmaps
      // paged to a file (one row in memory at a time) work as well.
      for (int top = 0, bottom = h - 1; top <= bottom; ++top, --bottom) {
        std::memcpy(a.data(), Bitmap.ScanLine(top), rowBytes);
        std::memcpy(b.data(), Bitmap.ScanLine(bottom), rowBytes);
        if (Orientation == 3) {
          mirror(a.data());
          if (top != bottom) mirror(b.data());
        }
        // The middle row of an odd height is its own partner: it gets its own mirrored copy.
        std::memcpy(Bitmap.ScanLine(top), top != bottom ? b.data() : a.data(), rowBytes);
        if (top != bottom) std::memcpy(Bitmap.ScanLine(bottom), a.data(), rowBytes);
      }
    }
    Bitmap.Changed();
    return true;
  }

  // 5..8 exchange width and height: the pixels go through one copy of the whole image.
  const TVNPixelFormat format = Bitmap.PixelFormat();
  // Saved before Allocate sets up the bitmap anew and put back afterwards, so that palette indices
  // keep their colours.
  const TVNArrayOfTRGB palette = Bitmap.RGBPalette();
  std::vector<uint8_t> all(rowBytes * size_t(h));
  for (int y = 0; y < h; ++y) std::memcpy(all.data() + rowBytes * size_t(y), Bitmap.ScanLine(y), rowBytes);
  if (!Bitmap.Allocate(h, w, format)) return false;
  if (!palette.empty()) Bitmap.RGBPalette() = palette;
  // The new bitmap is h wide and w high, so dy runs to w and dx to h. Each target pixel looks up
  // its source: with w = 4, h = 3 and orientation 6, target (0, 0) takes source (0, 2), so the
  // bottom left corner moves to the top left.
  for (int dy = 0; dy < w; ++dy) {
    uint8_t* dst = Bitmap.ScanLine(dy);
    for (int dx = 0; dx < h; ++dx) {
      int sx, sy;
      switch (Orientation) {
        case 5: sx = dy, sy = dx; break;                  // transpose
        case 6: sx = dy, sy = h - 1 - dx; break;          // rotate 90 degrees clockwise
        case 7: sx = w - 1 - dy, sy = h - 1 - dx; break;  // transverse
        default: sx = w - 1 - dy, sy = dx; break;         // 8: rotate 90 degrees counter-clockwise
      }
      std::memcpy(dst + size_t(dx) * bpp, all.data() + rowBytes * size_t(sy) + size_t(sx) * bpp, size_t(bpp));
    }
  }
  Bitmap.Changed();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Writing

void PrepareJpegSave(TVNBitmap& Bitmap, TIOParams& Params) {
  const TVNPixelFormat f = Bitmap.PixelFormat();
  // This changes the caller's bitmap itself. A vn1g bitmap stays as it is, and SaveJpegImage
  // converts it through a copy.
  if (f != vn1g && f != vn24RGB && f != vnNull && VNConvertPixelFormat(Bitmap, vn24RGB) &&
      VNGlobalSettings().AutoSetBitDepth())
    Params.UpdateBitDepth(vn24RGB, ioJPEG);  // the record describes the converted bitmap
  TVNMarkerList& ml = Params.JPEG_MarkerList();

  TVNIPTCInfoList& iptc = Params.IPTC_Info();
  // IPTC data is rebuilt only when the user changed it or the marker list is empty. Otherwise the
  // APP13 marker that was read goes back byte for byte.
  if (iptc.UserChanged() || (iptc.Count() > 0 && ml.Count() == 0)) {
    std::vector<uint8_t> buf;
    int64_t len = 0;
    iptc.SaveToStandardBuffer(buf, len, true);
    const int i = ml.IndexOf(kAPP13);
    // No data left means that the entries were removed, so their old marker must go too.
    if (len == 0) {
      if (i >= 0) ml.DeleteMarker(i);
    } else if (i >= 0) {
      ml.SetMarker(i, kAPP13, buf.data(), len);
    } else {
      ml.AddMarker(kAPP13, buf.data(), len);
    }
  }

  // EXIF, XMP and annotations all travel in APP1 markers, so the signature at the start has to
  // tell them apart.
  auto firstApp1 = [&](const char* prefix, size_t n) {
    for (int i = 0; i < ml.Count(); ++i)
      if (ml.MarkerType(i) == kAPP1 && ml.MarkerData(i) && StartsWith(ml.MarkerData(i), size_t(ml.MarkerLength(i)), prefix, n))
        return i;
    return -1;
  };
  // The EXIF block is rebuilt from the record's EXIF fields by the EXIF writer.
  if (Params.EXIF_HasEXIFData()) {
    static const char kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
    std::vector<uint8_t> exif(kExif, kExif + 6);
    const std::vector<uint8_t> block = TIFFBuildExifBlock(Params);
    exif.insert(exif.end(), block.begin(), block.end());
    // A marker's 16-bit length counts its own two bytes, which leaves 65533 for data. A larger
    // block is not put into the list.
    if (exif.size() <= 65533) {
      if (const int i = firstApp1(kExif, 6); i >= 0) ml.SetMarker(i, kAPP1, exif.data(), int64_t(exif.size()));
      else ml.InsertMarker(0, kAPP1, exif.data(), int64_t(exif.size()));
    }
  }
  // The old packet is removed first in either case, so clearing XMP_Info also takes it out of the
  // file. The annotation block below follows the same pattern.
  if (const int i = firstApp1(kXMPNamespace, 24); i >= 0) ml.DeleteMarker(i);
  if (!Params.XMP_Info().empty()) {
    std::vector<uint8_t> p(kXMPNamespace, kXMPNamespace + sizeof(kXMPNamespace));
    p.insert(p.end(), Params.XMP_Info().begin(), Params.XMP_Info().end());
    ml.AddMarker(kAPP1, p.data(), int64_t(p.size()));
  }
  if (const int i = firstApp1(kVarnixAnnotSignature, sizeof(kVarnixAnnotSignature)); i >= 0) ml.DeleteMarker(i);
  if (!Params.VarnixAnnot().Empty()) {
    std::vector<uint8_t> p(kVarnixAnnotSignature, kVarnixAnnotSignature + sizeof(kVarnixAnnotSignature));
    p.insert(p.end(), Params.VarnixAnnot().Data().begin(), Params.VarnixAnnot().Data().end());
    ml.AddMarker(kAPP1, p.data(), int64_t(p.size()));
  }
}

void SaveJpegImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  if (Bitmap.IsEmpty() || Bitmap.Width() <= 0 || Bitmap.Height() <= 0 || !EngineIsNative()) {
    SetAbort(Progress);
    return;
  }
  // Everything is written from b, g, r rows; other formats through a copy.
  TVNBitmap* src = &Bitmap;
  std::unique_ptr<TVNBitmap> copy;
  if (Bitmap.PixelFormat() != vn24RGB) {
    copy = std::make_unique<TVNBitmap>();
    if (!copy->Allocate(Bitmap.Width(), Bitmap.Height(), vn24RGB)) {
      SetAbort(Progress);
      return;
    }
    VNCopyAndConvertFormat(*copy, Bitmap);
    src = copy.get();
  }
  // Alpha is merged onto white row by row; the bitmap itself keeps its channel.
  TVNBitmap* alpha = Bitmap.HasAlphaChannel() ? Bitmap.AlphaChannel() : nullptr;
  // The merge loop reads the alpha row by the picture's own x and y, so a channel of another size
  // or format is ignored and the picture is written as opaque.
  if (alpha && (alpha->Width() != Bitmap.Width() || alpha->Height() != Bitmap.Height() || alpha->PixelFormat() != vn8g))
    alpha = nullptr;

  const int w = src->Width(), h = src->Height();
  TJpegEncodeSettings s{};
  const TIOJPEGColorspace space = Params.JPEG_ColorSpace();
  // For both four-component spaces the rows are converted to CMYK here before libjpeg gets them,
  // and for YCCK libjpeg does the rest. Other spaces take the b, g, r rows directly.
  const bool cmykInput = space == ioJPEG_CMYK || space == ioJPEG_YCbCrK;
  s.inColorSpace = cmykInput ? JCS_CMYK : JCS_EXT_BGR;
  s.inComponents = cmykInput ? 4 : 3;
  switch (space) {
    case ioJPEG_GRAYLEV: s.fileColorSpace = JCS_GRAYSCALE; break;
    case ioJPEG_RGB: s.fileColorSpace = JCS_RGB; break;
    case ioJPEG_CMYK: s.fileColorSpace = JCS_CMYK, s.forceJFIF = true; break;
    case ioJPEG_YCbCrK: s.fileColorSpace = JCS_YCCK; break;
    default: s.fileColorSpace = JCS_YCbCr; break;
  }
  s.densityX = Params.DpiX() > 0 ? Params.DpiX() : VNGlobalSettings().DefaultDpiX();
  s.densityY = Params.DpiY() > 0 ? Params.DpiY() : VNGlobalSettings().DefaultDpiY();
  s.dctMethod = DctMethod(Params.JPEG_DCTMethod());
  s.optimizeCoding = Params.JPEG_OptimalHuffman();
  s.smoothing = Params.JPEG_Smooth();
  s.quality = Params.JPEG_Quality();
  // The factors belong to the luminance component: 2 x 2 halves the chroma in both directions, 2 x
  // 1 only across, and 1 x 1 keeps it whole. Other colour spaces leave them at the 0 of the
  // initializer.
  if (s.fileColorSpace == JCS_YCbCr) {
    switch (Params.JPEG_CromaSubsampling()) {
      case ioJPEG_MEDIUM: s.hSamp0 = 2, s.vSamp0 = 1; break;
      case ioJPEG_NONE: s.hSamp0 = 1, s.vSamp0 = 1; break;
      default: s.hSamp0 = 2, s.vSamp0 = 2; break;
    }
  }
  s.progressive = Params.JPEG_Progressive();

  TEncoderHolder holder;
  TJpegEncoder* e = holder.e.get();
  // libjpeg takes extra markers only after the start step and before the first row, so the order
  // is start, marker list, rows, finish.
  if (!JpegEncCreate(e, &Stream, w, h) || !JpegEncSetup(e, &s) || !JpegEncStart(e)) {
    SetAbort(Progress);
    return;
  }

  // The ICC profile replaces the APP2 markers of the list.
  TVNMarkerList& ml = Params.JPEG_MarkerList();
  const TVNICC& icc = Params.InputICCProfile();
  // An sRGB profile is not embedded, nor one whose conversion is marked as already done.
  if (icc.IsValid() && !icc.IsSRGB() && !icc.IsApplied()) {
    const size_t size = icc.RawLength();
    // Rounds up: 70000 bytes give chunks of 32000, 32000 and 6000. The count must fit one byte, so
    // a profile beyond 255 chunks is not written and the list keeps its APP2 markers.
    const size_t chunks = (size + kMaxICCChunk - 1) / kMaxICCChunk;
    if (chunks <= 255) {
      ml.DeleteMarkerInstances(kAPP2);
      for (size_t i = 0; i < chunks; ++i) {
        const size_t off = i * kMaxICCChunk, n = std::min<size_t>(kMaxICCChunk, size - off);
        std::vector<uint8_t> p(kICCSignature, kICCSignature + sizeof(kICCSignature));
        // Sequence numbers start at 1, as AssembleICCProfile expects when it reads them back.
        p.push_back(uint8_t(i + 1));
        p.push_back(uint8_t(chunks));
        p.insert(p.end(), icc.RawData() + off, icc.RawData() + off + n);
        ml.AddMarker(kAPP2, p.data(), int64_t(p.size()));
      }
    }
  }
  ml.Sort();
  for (int i = 0; i < ml.Count(); ++i) {
    const uint8_t type = ml.MarkerType(i);
    // Only application and comment markers; libjpeg writes its own APP14 for CMYK and YCCK.
    if (type == kAPP14 || !((type >= kAPP0 && type <= 0xEF) || type == 0xFE)) continue;
    const unsigned len = unsigned(std::min(ml.MarkerLength(i), 65533));
    const uint8_t* data = ml.MarkerData(i);
    if (!JpegEncWriteMarker(e, type, data ? data : reinterpret_cast<const JOCTET*>(""), data ? len : 0)) {
      SetAbort(Progress);
      return;
    }
  }

  // Merging alpha and converting to CMYK each work in a buffer of one row, so those cases go row
  // by row, as do bitmaps paged to a file.
  const bool direct = !alpha && !cmykInput && src->Location() != vnFile;
  const int batch = direct ? kBatchRows : 1;
  std::vector<uint8_t> merged(alpha ? size_t(w) * 3 : 0), cmykRow(cmykInput ? size_t(w) * 4 : 0);
  JSAMPROW rows[kBatchRows];
  Progress.per1 = 100.0 / h;
  int lastPercent = -1;
  int y = 0;
  while (y < h) {
    const int n = std::min(batch, h - y);
    for (int k = 0; k < n; ++k) rows[k] = src->ScanLine(y + k);
    if (alpha) {
      const uint8_t* px = rows[0];
      const uint8_t* al = alpha->ScanLine(y);
      for (int x = 0; x < w; ++x) {
        const int64_t a = al[x];
        for (int c = 0; c < 3; ++c) {
          const int v = px[3 * x + c];
          // Works out 255 + (v - 255) * a / 256, rounded down. Rounding down makes a = 255 return
          // v exactly: for v = 0 the term is -254.004, becomes -255 and gives 0. An alpha of 0
          // gives white, and v = 0 with a = 128 gives 127.
          merged[size_t(3 * x + c)] = uint8_t(255 + ((int64_t(v - 255) * a * 1024) >> 18));
        }
      }
      rows[0] = merged.data();
    }
    // Comes after the merge, because rows[0] may by now point to the merged row, and CMYK must be
    // made from that.
    if (cmykInput) {
      VNConvertColor(rows[0], vncmsBGR, cmykRow.data(), nullptr, w, vncmsCMYK);
      rows[0] = cmykRow.data();
    }
    const int put = JpegEncWriteScanlines(e, rows, n);
    if (put != n || e->dest.writeError) {
      SetAbort(Progress);
      return;
    }
    y += n;
    // A cancelled save leaves without the finish step, so the stream then holds an incomplete
    // file.
    if (!VNReportProgress(Progress, int(Trunc(y * Progress.per1)), lastPercent)) return;
  }
  // Finishing flushes the last buffered bytes, so a write error can still turn up here.
  if (!JpegEncFinish(e) || e->dest.writeError) SetAbort(Progress);
}

// ---------------------------------------------------------------------------------------------
// Component adapters

void JpegCodecRead(TVNCodecCall& Call) {
  // The -1 asks for all rows. The profile is read and applied, CMYK values are not inverted,
  // metadata is read, and YCbCr is converted to colours.
  LoadJpegImage(Call.Stream, nullptr, Call.Bitmap, Call.Params.NativePixelFormat(), -1, true, true, false, true, false,
                Call.ParamsOnly, Call.Progress, Call.Params);
}

void JpegCodecWrite(TVNCodecCall& Call) {
  // Has to run first: SaveJpegImage takes IPTC, EXIF, XMP and annotations only from the marker
  // list that this call brings up to date.
  PrepareJpegSave(Call.Bitmap, Call.Params);
  SaveJpegImage(Call.Stream, Call.Bitmap, Call.Params, Call.Progress);
}

}  // namespace varnix
