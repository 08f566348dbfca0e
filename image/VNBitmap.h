#pragma once
// The image buffer: a raster in one of ten pixel formats with optional palette, alpha channel and
// parameter record, stored in memory (one block or fragments), in a temporary file paged row by row,
// or as a drawing surface for a canvas.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/VNContainers.h"
#include "image/VNDefs.h"
#include "image/VNFileTypes.h"
#include "platform/VNBase.h"
#include "platform/VNFileBuffer.h"

namespace varnix {

class TIOParams;
class TVNCanvas;
class TStream;

using TNotifyEvent = std::function<void(TObject* Sender)>;
using TVNProgressEvent = std::function<void(TObject* Sender, int per)>;

// Pixel memory blocks. Every block is requested 128 bytes larger than asked, the returned pointer is
// 64-byte aligned and a tag byte in front of it records the heap that served it.
// vnmaAuto: the system heap for 1 MiB or more, else the general heap, falling back to the system
// heap when the general heap fails. Answers nullptr on failure (never raises).
void* VNAllocPixels(int64_t Size, TVNMemoryAllocator Allocator = vnmaAuto);
void VNFreePixels(void* Pixels);
// The heap that served a block of VNAllocPixels.
TVNMemoryAllocator VNPixelsAllocator(const void* Pixels);

// Test hook in front of every heap request of pixel memory: it receives the raw byte count and the
// heap (vnmaVCL or vnmaSystem) and answers false to make that request fail. Empty = no hook.
using TVNAllocHook = std::function<bool(int64_t RawSize, TVNMemoryAllocator Heap)>;
void VNSetAllocHook(TVNAllocHook Hook);

// Total physical memory used by the size rule (0 when unknown), and the default MinFileSize that
// follows from it and from DefMinFileSize.
int64_t VNDefaultMinFileSize();

class TVNBaseBitmap : public TObject {
 public:
  TVNBaseBitmap() = default;
  ~TVNBaseBitmap() override = default;

  virtual uint8_t* GetScanline(int Row) = 0;
  virtual int GetBitCount() = 0;
  virtual int GetHeight() const = 0;
  virtual int GetWidth() const = 0;
  virtual void SetWidth(int Value) = 0;
  virtual void SetHeight(int Value) = 0;
  virtual TVNPixelFormat GetPixelFormat() = 0;
  virtual int64_t GetRowLen() = 0;
  virtual TRGB* GetPaletteBuffer() = 0;
  virtual TRGB GetPalette(int Index) = 0;
  virtual void SetPalette(int Index, const TRGB& Value) = 0;
  virtual int GetPaletteLen() const = 0;
  virtual int GetPaletteUsed() const = 0;
  virtual void SetPaletteUsed(int Value) = 0;
  virtual bool Allocate(int ImageWidth, int ImageHeight, TVNPixelFormat ImagePixelFormat,
                        double FillValue = -1, int Alpha = 255) = 0;
  virtual bool Allocate(int ImageWidth, int ImageHeight, int Alpha, TColor FillColor) = 0;
  virtual void Assign(TObject* Source) = 0;
  virtual void AssignImage(TVNBaseBitmap* Source) = 0;
  virtual void CopyPaletteTo(TVNBaseBitmap* Dest) = 0;

  // Properties.
  int BitCount() { return GetBitCount(); }
  int Width() const { return GetWidth(); }
  int Height() const { return GetHeight(); }
  TVNPixelFormat PixelFormat() { return GetPixelFormat(); }
  int64_t RowLen() { return GetRowLen(); }
  TVNDataAccess Access() const { return fAccess; }
  virtual void SetAccess(TVNDataAccess Value) { fAccess = Value; }
  TRGB* PaletteBuffer() { return GetPaletteBuffer(); }
  int PaletteUsed() const { return GetPaletteUsed(); }
  int PaletteLength() const { return GetPaletteLen(); }
  uint8_t* ScanLine(int Row) { return GetScanline(Row); }

 protected:
  TVNDataAccess fAccess{vndRead, vndWrite};
};

class TVNBitmap : public TVNBaseBitmap {
 public:
  // Empty bitmap with the defaults; MinFileSize from VNDefaultMinFileSize().
  TVNBitmap();
  TVNBitmap(int ImageWidth, int ImageHeight, TVNPixelFormat ImagePixelFormat, double FillValue = -1);
  TVNBitmap(int ImageWidth, int ImageHeight, TColor FillColor);
  explicit TVNBitmap(TVNBitmap* Source);
  // Reads a file (or an image in memory) through Read; defined with the load/save component.
  explicit TVNBitmap(const std::string& FileName, TIOParams* IOParams = nullptr);
  TVNBitmap(const void* Buffer, int64_t BufferSize, TIOFileType FileType = ioUnknown);
  // Copies the rectangle (right and bottom inclusive) of Source in its format.
  TVNBitmap(TVNBitmap* Source, const TRect& Rect);
  // Alpha bitmap: vn8g filled with 255; vnTBitmap becomes vnMemory.
  static std::unique_ptr<TVNBitmap> CreateAsAlphaChannel(int ImageWidth, int ImageHeight, TVNLocation Location);
  ~TVNBitmap() override;
  TVNBitmap(const TVNBitmap&) = delete;
  TVNBitmap& operator=(const TVNBitmap&) = delete;

  // TVNBaseBitmap.
  uint8_t* GetScanline(int Row) override;
  int GetBitCount() override;
  int GetHeight() const override { return fHeight; }
  int GetWidth() const override { return fWidth; }
  void SetWidth(int Value) override;
  void SetHeight(int Value) override;
  TVNPixelFormat GetPixelFormat() override;
  int64_t GetRowLen() override;
  TRGB* GetPaletteBuffer() override { return fRGBPalette.empty() ? nullptr : fRGBPalette.data(); }
  TRGB GetPalette(int Index) override;
  void SetPalette(int Index, const TRGB& Value) override;
  int GetPaletteLen() const override { return int(fRGBPalette.size()); }
  int GetPaletteUsed() const override { return fPaletteUsed; }
  void SetPaletteUsed(int Value) override { fPaletteUsed = Value; }
  bool Allocate(int ImageWidth, int ImageHeight, TVNPixelFormat ImagePixelFormat, double FillValue = -1,
                int Alpha = 255) override;
  bool Allocate(int ImageWidth, int ImageHeight, int Alpha, TColor FillColor) override;
  // Assign(source) = AssignEx(source, true). Source must be a TVNBitmap; other classes raise.
  void Assign(TObject* Source) override;
  void AssignImage(TVNBaseBitmap* Source) override;
  void CopyPaletteTo(TVNBaseBitmap* Dest) override;

  void AssignEx(TObject* Source, bool AssignParams);

  // Row access: row 0 is the top row. In vnFile the pointer stays valid until the next ScanLine.
  // GetRow keeps each row paged in until its FreeRow (vnFile); FreeRow does nothing elsewhere.
  virtual uint8_t* GetSegment(int Row, int x, int Count);
  virtual uint8_t* GetRow(int Row);
  virtual void FreeRow(int Row);

  // Storage.
  void FreeImage(bool FreeAlpha);
  void Clear();
  bool IsEmpty() const;
  int ChannelCount();

  // Geometry and format.
  void SetPixelFormat(TVNPixelFormat Value);
  // Conversion rules (defined in VNConvert.cpp): converts the rows of a source of the same size
  // into this bitmap's format; gray test; format check against a set with optional conversion.
  void CopyAndConvertFormat(TVNBitmap* Source);
  bool IsGrayScale(int Tolerance = 0);
  bool CheckFormat(TVNPixelFormats AllowedFormats, bool AutoConvert);
  TVNLocation Location() const { return fLocation; }
  void SetLocation(TVNLocation Value);
  int BitAlignment() const { return fBitAlignment; }
  void SetBitAlignment(int Value);
  int64_t MinFileSize() const { return fMinFileSize; }
  void SetMinFileSize(int64_t Value) { fMinFileSize = Value; }
  TVNMemoryAllocator MemoryAllocator() const { return fMemoryAllocator; }
  void SetMemoryAllocator(TVNMemoryAllocator Value) { fMemoryAllocator = Value; }
  TVNBitmapOrigin Origin() const { return fOrigin; }
  void SetOrigin(TVNBitmapOrigin Value) { fOrigin = Value; }
  void SetAccess(TVNDataAccess Value) override { fAccess = Value; }
  TVNDitherMethod DefaultDitherMethod() const { return fDefaultDitherMethod; }
  void SetDefaultDitherMethod(TVNDitherMethod Value) { fDefaultDitherMethod = Value; }
  double BlackValue() const { return fBlackValue; }
  void SetBlackValue(double Value) { fBlackValue = Value; }
  double WhiteValue() const { return fWhiteValue; }
  void SetWhiteValue(double Value) { fWhiteValue = Value; }
  int ChannelOffset(int Channel) const { return (Channel >= 0 && Channel < 3) ? fChannelOffset[Channel] : 0; }
  void SetChannelOffset(int Channel, int Value) {
    if (Channel >= 0 && Channel < 3) fChannelOffset[Channel] = Value;
  }
  int Contrast() const { return fContrast; }
  void SetContrast(int Value) { fContrast = Value; }
  TVNArrayOfTRGB& ColorMap() { return fColorMap; }
  TVNICC& ColorProfile() { return fColorProfile; }
  TVNICC& RenderColorProfile() { return fRenderColorProfile; }
  bool Full() const { return fFull; }
  void SetFull(bool Value) { fFull = Value; }
  bool IsAlpha() const { return fIsAlpha; }
  void SetIsAlpha(bool Value) { fIsAlpha = Value; }
  bool Modified() const { return fModified; }
  void SetModified(bool Value) { fModified = Value; }
  const std::string& Filename() const { return fFilename; }
  void SetFilename(const std::string& Value) { fFilename = Value; }
  TIOFileType FileType() const { return fFileType; }
  void SetFileType(TIOFileType Value) { fFileType = Value; }
  TObject* Owner() const { return fOwner; }
  void SetOwner(TObject* Value) { fOwner = Value; }
  bool EncapsulatedFromMemory() const { return fEncapsulatedFromMemory; }
  // Fragment layout in vnMemory (0 = one contiguous block).
  int FragmentsCount() const { return fFragmentsCount; }
  int RowsPerFragment() const { return fRowsPerFragment; }
  // Pixel block of a contiguous memory or drawing-surface bitmap (nullptr otherwise).
  uint8_t* Memory() const { return fMemory; }
  // The temporary file of vnFile.
  TVNFileBuffer& MemMap() { return fMemMap; }

  // Wraps caller-owned memory (not freed by the bitmap) of the given format and row length. With
  // vnboBOTTOMLEFT the block holds the bottom row first, with vnboTOPLEFT the top row first.
  bool EncapsulateMemory(void* Buffer, int ImageWidth, int ImageHeight, TVNPixelFormat ImagePixelFormat,
                         int64_t ImageRowLen, TVNBitmapOrigin ImageOrigin);

  // Parameter record, created on first use.
  TIOParams& Params();
  bool ParamsEnabled() const { return fIOParams != nullptr; }
  void SetParamsEnabled(bool Value);

  // Pixels through the conversion rules (TRGB), and typed accessors without conversion.
  // Coordinates outside the image read as zero and are not written.
  TRGB Pixels(int x, int y);
  void SetPixels(int x, int y, const TRGB& Value);
  bool Pixels_vn1g(int x, int y);
  void SetPixels_vn1g(int x, int y, bool Value);
  uint8_t Pixels_vn8(int x, int y);
  void SetPixels_vn8(int x, int y, uint8_t Value);
  uint16_t Pixels_vn16g(int x, int y);
  void SetPixels_vn16g(int x, int y, uint16_t Value);
  TRGB Pixels_vn24RGB(int x, int y);
  void SetPixels_vn24RGB(int x, int y, const TRGB& Value);
  float Pixels_vn32f(int x, int y);
  void SetPixels_vn32f(int x, int y, float Value);
  TCMYK Pixels_vnCMYK(int x, int y);
  void SetPixels_vnCMYK(int x, int y, const TCMYK& Value);
  TCIELab Pixels_vnCIELab(int x, int y);
  void SetPixels_vnCIELab(int x, int y, const TCIELab& Value);
  TRGBA Pixels_vn32RGB(int x, int y);
  void SetPixels_vn32RGB(int x, int y, const TRGBA& Value);
  TRGB48 Pixels_vn48RGB(int x, int y);
  void SetPixels_vn48RGB(int x, int y, const TRGB48& Value);
  TRGB* PPixels_vn24RGB(int x, int y);
  TRGBA* PPixels_vn32RGB(int x, int y);
  TRGB48* PPixels_vn48RGB(int x, int y);

  // Alpha through the alpha channel, or the fourth byte with iaRGBA. Writing creates the channel.
  uint8_t Alpha(int x, int y);
  void SetAlpha(int x, int y, uint8_t Value);

  // Palette: indexes outside the palette are ignored (reading answers black).
  TVNArrayOfTRGB& RGBPalette() { return fRGBPalette; }

  // Alpha channel.
  TVNBitmap* AlphaChannel();
  TVNBitmap* AlphaChannelOpt() const { return fAlphaChannel.get(); }
  bool HasAlphaChannel(bool Validate = false);
  void RemoveAlphaChannel(bool Merge = false, TColor BackgroundColor = clWhite);
  void ReplaceAlphaChannel(std::unique_ptr<TVNBitmap> Bitmap);
  std::unique_ptr<TVNBitmap> DetachAlphaChannel(bool CreateIfMissing = false);
  void SyncAlphaChannel(bool Antialias = false, bool ClearHiddenContent = false);
  TVNAlphaLocation AlphaLocation();
  void SetAlphaLocation(TVNAlphaLocation Value);
  void SynchronizeRGBA(bool RGBAToAlpha, bool UpdatePixelFormat = true);
  bool SyncFull();

  // Copying.
  void SwitchTo(TVNBitmap* Target);
  // Takes over the pixels, palette, format and location of Source (which must have the same size)
  // and leaves Source empty; this bitmap keeps its own alpha channel, parameters and events. Used by
  // in-place format conversions.
  void AdoptImage(TVNBitmap& Source);
  void CopyRectTo(TVNBitmap* Dest, int SrcX, int SrcY, int DstX, int DstY, int RectWidth, int RectHeight,
                  bool CopyAlpha = false);

  // Filling (value by format: gray level, toolkit colour, or float; clNone = no colour).
  void Fill(double Value);
  void FillRect(int x1, int y1, int x2, int y2, double Value);
  void Resize(int NewWidth, int NewHeight, double BackgroundValue = 0, int FillAlpha = 255,
              TVNHAlign HorizAlign = vnhLeft, TVNVAlign VertAlign = vnvTop);
  // Integer and colour backgrounds: keep calls with literals unambiguous against the sides form.
  void Resize(int NewWidth, int NewHeight, int BackgroundValue, int FillAlpha = 255, TVNHAlign HorizAlign = vnhLeft,
              TVNVAlign VertAlign = vnvTop) {
    Resize(NewWidth, NewHeight, double(BackgroundValue), FillAlpha, HorizAlign, VertAlign);
  }
  void Resize(int NewWidth, int NewHeight, TColor BackgroundValue, int FillAlpha = 255, TVNHAlign HorizAlign = vnhLeft,
              TVNVAlign VertAlign = vnvTop) {
    Resize(NewWidth, NewHeight, double(BackgroundValue), FillAlpha, HorizAlign, VertAlign);
  }
  // Grows (or with negative amounts shrinks) each side.
  void Resize(int AddLeft, int AddTop, int AddRight, int AddBottom, double BackgroundValue, int FillAlpha);

  // Drawing surface: moves the pixels to vnTBitmap and answers a canvas on them. In vnTBitmap the
  // rows form one block stored bottom-up (like a device-independent bitmap): ScanLine(0) is the
  // last row of the block and ScanLine(y + 1) = ScanLine(y) - RowLen. Rows are 32-bit aligned there.
  // The canvas draws on vn24RGB and vn32RGB; other formats are converted to vn24RGB first. Canvas
  // row y is ScanLine(y). The canvas lives until the pixels are laid out anew (allocation, size,
  // format or location change); call Canvas() again after such a change.
  TVNCanvas* Canvas();

  // Masks.
  void CopyToTVNMask(TVNMask& Mask);
  void CopyFromTVNMask(const TVNMask* Mask);

  // Files, through the load/save component.
  bool Read(const std::string& FileName, TIOParams* IOParams = nullptr);
  bool Read(TStream& Stream, TIOFileType FileType = ioUnknown, TIOParams* IOParams = nullptr);
  bool Read(const void* Buffer, int64_t BufferSize, TIOFileType FileType = ioUnknown, TIOParams* IOParams = nullptr);
  bool Write(const std::string& FileName, TIOParams* IOParams = nullptr);
  bool Write(TStream& Stream, TIOFileType FileType, TIOParams* IOParams = nullptr);
  bool LoadFromFile(const std::string& FileName);
  bool LoadFromStream(TStream& Stream);
  bool SaveToFile(const std::string& FileName);
  bool SaveToStream(TStream& Stream, TIOFileType FileType);

  // Sets Modified and calls OnChanged. Every mutating operation calls it.
  void Changed();

  TNotifyEvent OnChanged;
  TVNProgressEvent OnProgress;

 protected:
  bool AllocateImage(int ImageWidth, int ImageHeight, TVNPixelFormat ImagePixelFormat);
  uint8_t* RowAddress(int Row);
  void ResetDefaults();
  void SetSide(int NewWidth, int NewHeight, bool WidthSide);
  void FlushWorkingRow();
  [[noreturn]] void RaiseRowsLost(const char* What);
  bool TryFragments(int64_t Size);
  void FreeFragments();
  bool AllocFile(int64_t Size);
  void CopyRowsFrom(TVNBitmap& Source);
  void RestorePolicy(TVNBitmap& Old);
  bool Relayout(TVNBitmap& Old, int NewWidth, int NewHeight, TVNLocation NewLocation, int NewAlignment);

  TVNFileBuffer fMemMap;
  uint8_t* fWorkingMap = nullptr;
  int fWorkingRow = -1;
  // A paged-out row could not be written back: the file no longer holds the image.
  bool fRowsLost = false;
  std::vector<std::pair<int, uint8_t*>> fHeldRows;
  TVNArrayOfTRGB fRGBPalette;
  int fPaletteUsed = 256;
  std::unique_ptr<TVNBitmap> fAlphaChannel;
  uint8_t* fMemory = nullptr;
  void* fRealMemory = nullptr;
  TVNBitmapOrigin fOrigin = vnboBOTTOMLEFT;
  std::string fFilename;
  TIOFileType fFileType = ioUnknown;
  int fWidth = 0, fHeight = 0;
  int fBitCount = 0, fChannelCount = 0;
  int64_t fRowLen = 0;
  TVNPixelFormat fPixelFormat = vnNull;
  bool fIsAlpha = false;
  TVNLocation fLocation = vnFile;
  bool fFull = false;
  bool fEncapsulatedFromTBitmap = false, fEncapsulatedFromMemory = false;
  int64_t fMinFileSize = 0;
  TVNDitherMethod fDefaultDitherMethod = vnThreshold;
  TVNICC fColorProfile, fRenderColorProfile;
  double fBlackValue = 0, fWhiteValue = 0;
  int fChannelOffset[3] = {0, 0, 0};
  int fContrast = 0;
  TVNArrayOfTRGB fColorMap;
  int fBitAlignment = 32;
  TVNMemoryAllocator fMemoryAllocator = vnmaAuto;
  bool fFullReallocate = true;
  int fCanvasCurrentAlpha = -1;
  bool fModified = false;
  int fFragmentsCount = 0, fRowsPerFragment = 0;
  std::vector<void*> fFragments;
  TObject* fOwner = nullptr;
  struct TIOParamsDeleter {
    void operator()(TIOParams* p) const;
  };
  std::unique_ptr<TIOParams, TIOParamsDeleter> fIOParams;
  TVNAlphaLocation fAlphaLocation = iaAlphaChannel;
  std::shared_ptr<TVNCanvas> fCanvas;  // shared_ptr: the canvas type stays incomplete here
};

}  // namespace varnix
