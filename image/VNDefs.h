#pragma once
// Shared definitions of the image model: pixel formats, pixel records, storage enumerations,
// resampling filters and the selection mask.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/VNBase.h"

namespace varnix {

// Pixel formats, in stored order (the numbers appear in streams and tables).
enum TVNPixelFormat : uint8_t {
  vnNull,    // no image
  vn1g,      // 1 bit, MSB leftmost, 1 = white
  vn8p,      // 8-bit palette index
  vn8g,      // 8-bit gray
  vn16g,     // 16-bit little-endian gray
  vn24RGB,   // TRGB (b, g, r)
  vn32f,     // IEEE single gray, 0..1
  vnCMYK,    // TCMYK, inverted (255 = no ink)
  vn48RGB,   // TRGB48 (r, g, b words)
  vnCIELab,  // TCIELab
  vn32RGB    // TRGBA (b, g, r, a)
};
inline constexpr int VNPixelFormatCount = 11;
using TVNPixelFormats = TVNSet<TVNPixelFormat>;

// Bits per pixel and channel count, indexed by TVNPixelFormat.
inline constexpr int VNBitsPerPixel[VNPixelFormatCount] = {0, 1, 8, 8, 16, 24, 32, 32, 48, 24, 32};
inline constexpr int VNChannelsPerPixel[VNPixelFormatCount] = {0, 1, 1, 1, 1, 3, 1, 4, 3, 3, 4};

inline int VNBitsOf(TVNPixelFormat f) { return unsigned(f) < VNPixelFormatCount ? VNBitsPerPixel[f] : 0; }
inline int VNChannelsOf(TVNPixelFormat f) {
  return unsigned(f) < VNPixelFormatCount ? VNChannelsPerPixel[f] : 0;
}

#pragma pack(push, 1)
struct TRGB {
  uint8_t b, g, r;
  bool operator==(const TRGB&) const = default;
};
struct TRGBA {
  uint8_t b, g, r, a;
  bool operator==(const TRGBA&) const = default;
};
struct TCMYK {
  uint8_t c, m, y, k;
  bool operator==(const TCMYK&) const = default;
};
struct TCIELab {
  uint8_t l;
  int8_t a;
  int8_t b;
  bool operator==(const TCIELab&) const = default;
};
struct TRGB48 {
  uint16_t r, g, b;
  bool operator==(const TRGB48&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(TRGB) == 3 && sizeof(TRGBA) == 4 && sizeof(TCMYK) == 4 && sizeof(TCIELab) == 3 &&
              sizeof(TRGB48) == 6);

using TVNArrayOfTRGB = std::vector<TRGB>;

inline constexpr TRGB CreateRGB(uint8_t r, uint8_t g, uint8_t b) { return TRGB{b, g, r}; }
inline TRGB TColor2TRGB(TColor c) {
  TColor v = ColorToRGB(c);
  return TRGB{GetBValue(v), GetGValue(v), GetRValue(v)};
}
inline TColor TRGB2TColor(const TRGB& c) { return RGBColor(c.r, c.g, c.b); }

// Where the pixels of a bitmap live.
enum TVNLocation : uint8_t { vnMemory, vnFile, vnTBitmap };

// Row origin of the storage; vnboTOPLEFT mirrors every row index.
enum TVNBitmapOrigin : uint8_t { vnboBOTTOMLEFT, vnboTOPLEFT };

// Heap that serves pixel blocks.
enum TVNMemoryAllocator : uint8_t { vnmaVCL, vnmaSystem, vnmaAuto };

// Where the alpha of a bitmap is kept.
enum TVNAlphaLocation : uint8_t { iaAlphaChannel, iaRGBA };

// How conversions to one bit decide black or white.
enum TVNDitherMethod : uint8_t { vnOrdered, vnThreshold, vnDithering };

// File-location paging: read rows when paged in, write them back when paged out.
enum TVNDataAccessItem : uint8_t { vndRead, vndWrite };
using TVNDataAccess = TVNSet<TVNDataAccessItem>;

enum TVNHAlign : uint8_t { vnhLeft, vnhCenter, vnhRight };
enum TVNVAlign : uint8_t { vnvTop, vnvCenter, vnvBottom };

// Resampling filters, in stored order.
enum TResampleFilter : uint8_t {
  rfNone,
  rfTriangle,
  rfHermite,
  rfBell,
  rfBSpline,
  rfLanczos3,
  rfMitchell,
  rfNearest,
  rfLinear,
  rfFastLinear,
  rfBilinear,
  rfBicubic,
  rfProjectBW,
  rfProjectWB,
  rfWICNearestNeighbor,
  rfWICLinear,
  rfWICCubic,
  rfWICFant,
  rfWICCubicHQ
};

// Row length in bytes for a width, bit count and alignment in bits (64-bit arithmetic).
inline int64_t VNRowLen(int64_t Width, int BitCount, int BitAlignment = 32) {
  if (Width <= 0 || BitCount <= 0) return 0;
  if (BitAlignment < 8 || BitAlignment % 8 != 0) BitAlignment = 8;
  const int64_t bits = Width * BitCount;
  return ((bits + BitAlignment - 1) / BitAlignment) * (BitAlignment / 8);
}

// Selection mask: 1 or 8 bits per pixel, 32-bit aligned rows stored bottom-up, 255 = selected or
// opaque. The bounding box is empty when X1 = Y1 = max int and X2 = Y2 = 0.
class TVNMask {
 public:
  TVNMask() = default;
  TVNMask(int Width, int Height, int BitsPerPixel) { Allocate(Width, Height, BitsPerPixel); }

  // Makes a cleared mask (all 0) of the given size; bits per pixel other than 1 become 8.
  void Allocate(int Width, int Height, int BitsPerPixel) {
    fBitsPerPixel = BitsPerPixel == 1 ? 1 : 8;
    if (Width <= 0 || Height <= 0) {
      Width = Height = 0;
    }
    fWidth = Width;
    fHeight = Height;
    fRowLen = VNRowLen(Width, fBitsPerPixel, 32);
    fBits.assign(size_t(fRowLen * fHeight), 0);
    fFull = false;
    Empty();
  }
  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  int BitsPerPixel() const { return fBitsPerPixel; }
  int64_t RowLen() const { return fRowLen; }
  bool IsEmpty() const { return fWidth == 0 || fHeight == 0; }
  uint8_t* Bits() { return fBits.data(); }
  // Row 0 is the top row; rows are stored bottom-up.
  uint8_t* ScanLine(int Row) {
    if (Row < 0 || Row >= fHeight) return nullptr;
    return fBits.data() + int64_t(fHeight - 1 - Row) * fRowLen;
  }
  const uint8_t* ScanLine(int Row) const { return const_cast<TVNMask*>(this)->ScanLine(Row); }

  // 0..255 (a 1-bit mask answers 0 or 255); outside the mask 0.
  int GetPixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= fWidth || y >= fHeight) return 0;
    const uint8_t* row = ScanLine(y);
    if (fBitsPerPixel == 1) return (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
    return row[x];
  }
  void SetPixel(int x, int y, int Value) {
    if (x < 0 || y < 0 || x >= fWidth || y >= fHeight) return;
    uint8_t* row = ScanLine(y);
    if (fBitsPerPixel == 1) {
      if (Value) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
      else row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
    } else {
      row[x] = uint8_t(Value);
    }
    if (Value) {
      if (x < X1) X1 = x;
      if (y < Y1) Y1 = y;
      if (x > X2) X2 = x;
      if (y > Y2) Y2 = y;
    }
  }
  void Fill(int Value) {
    uint8_t b = fBitsPerPixel == 1 ? (Value ? 0xFF : 0) : uint8_t(Value);
    std::memset(fBits.data(), b, fBits.size());
    fFull = b == 0xFF;
    if (b && !IsEmpty()) {
      X1 = Y1 = 0;
      X2 = fWidth - 1;
      Y2 = fHeight - 1;
    } else {
      Empty();
    }
  }
  // Empties the bounding box only.
  void Empty() {
    X1 = Y1 = std::numeric_limits<int>::max();
    X2 = Y2 = 0;
  }
  bool Full() const { return fFull; }
  void SetFull(bool v) { fFull = v; }

  int X1 = std::numeric_limits<int>::max(), Y1 = std::numeric_limits<int>::max(), X2 = 0, Y2 = 0;

 private:
  int fWidth = 0, fHeight = 0, fBitsPerPixel = 8;
  int64_t fRowLen = 0;
  std::vector<uint8_t> fBits;
  bool fFull = false;
};

}  // namespace varnix
