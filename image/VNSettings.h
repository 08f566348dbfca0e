#pragma once
// The one process-wide settings object of the library. Every module reads the members it needs;
// members are added here by the module that reads them (accessor pair + field, default inline).
#include <cstdint>
#include <functional>
#include <string>

#include "image/VNDefs.h"
#include "image/VNParamTypes.h"

namespace varnix {

class TIOParams;

// Colour spaces of the row colour-conversion hook.
enum TVNCMSColorSpace : uint8_t {
  vncmsRGB,
  vncmsBGR,
  vncmsCMYK,
  vncmsCMYK6,
  vncmsCIELab,
  vncmsGray8,
  vncmsGray16,
  vncmsRGB48,
  vncmsRGB48_SE,
  vncmsYCBCR
};
// Converts PixelCount pixels of one row between two colour spaces (VNConvert.h: VNConvertColor).
using TVNConvertColorFunction = std::function<void(const void* InputScanline, TVNCMSColorSpace InputColorSpace,
                                                   void* OutputScanline, TIOParams* IOParams, int PixelCount,
                                                   TVNCMSColorSpace OutputColorSpace)>;

// Who does the work of a codec that has several engines (JPEGEngine, PNGEngine).
enum TVNImagingEngine : uint8_t { vnenAuto, vnenNative, vnenDLL, vnenWIC, vnenLegacy, vnenNone };

class TVNGlobalSettings {
 public:
  TVNGlobalSettings() = default;
  TVNGlobalSettings(const TVNGlobalSettings&) = delete;
  TVNGlobalSettings& operator=(const TVNGlobalSettings&) = delete;

  // Image buffer: memory and temporary-file policy.
  // Size above which new bitmaps keep their pixels in a temporary file; -1 = from physical memory.
  int64_t DefMinFileSize() const { return fDefMinFileSize; }
  void SetDefMinFileSize(int64_t v) { fDefMinFileSize = v; }
  // A failed memory allocation falls back to a temporary file.
  bool AutoLocateOnDisk() const { return fAutoLocateOnDisk; }
  void SetAutoLocateOnDisk(bool v) { fAutoLocateOnDisk = v; }
  // A failed memory allocation retries as fragments.
  bool AutoFragmentBitmap() const { return fAutoFragmentBitmap; }
  void SetAutoFragmentBitmap(bool v) { fAutoFragmentBitmap = v; }
  // Folder of temporary files; empty = the system's temporary folder.
  const std::string& TempPath() const { return fTempPath; }
  void SetTempPath(const std::string& v) { fTempPath = v; }

  // Colour-to-gray weights in percent (they sum to 100).
  int RedToGrayCoef() const { return fRedToGrayCoef; }
  void SetRedToGrayCoef(int v) { fRedToGrayCoef = v; }
  int GreenToGrayCoef() const { return fGreenToGrayCoef; }
  void SetGreenToGrayCoef(int v) { fGreenToGrayCoef = v; }
  int BlueToGrayCoef() const { return fBlueToGrayCoef; }
  void SetBlueToGrayCoef(int v) { fBlueToGrayCoef = v; }

  // The CMYK rule goes through a colour transform when one can be set up.
  bool UseCMYKProfile() const { return fUseCMYKProfile; }
  void SetUseCMYKProfile(bool v) { fUseCMYKProfile = v; }

  // Colour quantizer: algorithm -1 automatic, 0 neural network, 1 box split; quality -1
  // automatic, else 0..100 (sampling of the neural network).
  int ColorReductionAlgorithm() const { return fColorReductionAlgorithm; }
  void SetColorReductionAlgorithm(int v) { fColorReductionAlgorithm = v; }
  int ColorReductionQuality() const { return fColorReductionQuality; }
  void SetColorReductionQuality(int v) { fColorReductionQuality = v; }

  // Row colour conversion hook of the codecs; empty = the built-in plain formulas. EnableCMS lets
  // a hook use ICC profiles (no colour engine is built in).
  const TVNConvertColorFunction& ConvertColorFunction() const { return fConvertColorFunction; }
  void SetConvertColorFunction(TVNConvertColorFunction v) { fConvertColorFunction = std::move(v); }
  bool EnableCMS() const { return fEnableCMS; }
  void SetEnableCMS(bool v) { fEnableCMS = v; }

  // Resampler used where a caller names none.
  TResampleFilter DefaultResampleFilter() const { return fDefaultResampleFilter; }
  void SetDefaultResampleFilter(TResampleFilter v) { fDefaultResampleFilter = v; }

  // Format table: wildcards ("*.jxl;*.qoi") of the formats handed to the operating system's
  // imaging component; "-" also turns its content test off. Change it only while no load runs.
  const std::string& WICFileTypes() const { return fWICFileTypes; }
  void SetWICFileTypes(const std::string& v) { fWICFileTypes = v; }

  // Parameter records: defaults of new records, the resolution used when a file gives none, and
  // the largest size at which layered files are loaded from their thumbnail.
  TIOParamDefaults& IOParamDefaults() { return fIOParamDefaults; }
  int DefaultDpiX() const { return fDefaultDpiX; }
  void SetDefaultDpiX(int v) { fDefaultDpiX = v; }
  int DefaultDpiY() const { return fDefaultDpiY; }
  void SetDefaultDpiY(int v) { fDefaultDpiY = v; }
  int ThumbnailSize() const { return fThumbnailSize; }
  void SetThumbnailSize(int v) { fThumbnailSize = v; }

  // Load/save component: saves set the record's bit depth from the pixel format first; saves of
  // formats with alpha look whether the alpha channel is fully opaque first.
  bool AutoSetBitDepth() const { return fAutoSetBitDepth; }
  void SetAutoSetBitDepth(bool v) { fAutoSetBitDepth = v; }
  bool AutoOptimizeOnSave() const { return fAutoOptimizeOnSave; }
  void SetAutoOptimizeOnSave(bool v) { fAutoOptimizeOnSave = v; }
  // Background of metafiles drawn by a load; clNone draws them over a transparent background.
  TColor EMFBackgroundColor() const { return fEMFBackgroundColor; }
  void SetEMFBackgroundColor(TColor v) { fEMFBackgroundColor = v; }

  // PNG codec: engine, and the alpha below which a palette writer makes a pixel transparent.
  TVNImagingEngine PNGEngine() const { return fPNGEngine; }
  void SetPNGEngine(TVNImagingEngine v) { fPNGEngine = v; }
  int DefaultAlphaThreshold() const { return fDefaultAlphaThreshold; }
  void SetDefaultAlphaThreshold(int v) { fDefaultAlphaThreshold = v; }

  // JPEG codec engine (only the built-in binding is there; the others report failure).
  TVNImagingEngine JPEGEngine() const { return fJPEGEngine; }
  void SetJPEGEngine(TVNImagingEngine v) { fJPEGEngine = v; }
  // Most scans a JPEG file may have (progressive files can carry thousands of nearly empty scans,
  // each costing a pass over the whole image); a file with more is refused. 0 = no limit.
  int JPEGMaxScans() const { return fJPEGMaxScans; }
  void SetJPEGMaxScans(int v) { fJPEGMaxScans = v < 0 ? 0 : v; }

  // Multi-image store: an EXIF original date of a loaded image becomes its entry's creation date.
  bool UseEXIFDateTime() const { return fUseEXIFDateTime; }
  void SetUseEXIFDateTime(bool v) { fUseEXIFDateTime = v; }

  // Largest image (width x height) a reader or a page may allocate; 0 = no limit. Guards against
  // files whose header claims far more pixels than their data holds (VNCheckPixelLimit).
  int64_t MaxPixels() const { return fMaxPixels; }
  void SetMaxPixels(int64_t v) { fMaxPixels = v < 0 ? 0 : v; }

 private:
  int64_t fMaxPixels = int64_t(1) << 28;
  TVNImagingEngine fPNGEngine = vnenAuto;
  TVNImagingEngine fJPEGEngine = vnenAuto;
  int fJPEGMaxScans = 1000;
  int fDefaultAlphaThreshold = 225;
  bool fUseEXIFDateTime = false;
  TIOParamDefaults fIOParamDefaults;
  int fDefaultDpiX = 300;
  int fDefaultDpiY = 300;
  int fThumbnailSize = 256;
  int64_t fDefMinFileSize = -1;
  bool fAutoLocateOnDisk = true;
  bool fAutoFragmentBitmap = true;
  std::string fTempPath;
  int fRedToGrayCoef = 21;
  int fGreenToGrayCoef = 71;
  int fBlueToGrayCoef = 8;
  bool fUseCMYKProfile = true;
  TResampleFilter fDefaultResampleFilter = rfFastLinear;
  int fColorReductionAlgorithm = -1;
  int fColorReductionQuality = -1;
  TVNConvertColorFunction fConvertColorFunction;
  bool fEnableCMS = false;
  std::string fWICFileTypes;
  bool fAutoSetBitDepth = false;
  bool fAutoOptimizeOnSave = true;
  TColor fEMFBackgroundColor = clWhite;
};

// The process-wide settings, built on first use and kept until the process ends.
TVNGlobalSettings& VNGlobalSettings();

// Raised when an image would exceed the pixel limit; the message names the size and the limit.
class EVNPixelLimit : public EVNException {
 public:
  using EVNException::EVNException;
};

// Raises EVNPixelLimit when Width x Height exceeds VNGlobalSettings().MaxPixels() (a limit of 0
// allows any size). Negative sizes count as 0. Call it before allocating anything for the image.
void VNCheckPixelLimit(int64_t Width, int64_t Height);

}  // namespace varnix
