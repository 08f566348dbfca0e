/*
 * Converts bitmaps between pixel formats, supplies the colour formulas and single-pixel access
 * that go with it, and translates bare scanlines between colour spaces. VNConvertPixelFormat
 * allocates a new bitmap, has VNCopyAndConvertFormat fill it and then adopts the result. The fill
 * first collects gray weights, palette and display window in a TConvCtx, then applies a rule
 * picked by the destination format; a source without a direct rule goes through vn24RGB.
 * Conversions to vn1g and vn8p may have to look at the whole image first, for a mean threshold or
 * a palette. Only some paths apply the display window, and the returned bool reports that so the
 * caller can switch the window off.
 */
#include "image/VNConvert.h"

#include <algorithm>
#include <array>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include "image/VNQuantizer.h"
#include "image/VNSettings.h"

namespace varnix {

// Ordered-dither thresholds. The values 0 to 63 occur once each, so a level from 0 to 63 compared
// with all 64 cells exceeds exactly as many of them as its own value. ConvertTo1g uses the column
// as first index and the row as second.
const uint8_t VNBayerMatrix[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},    {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},   {63, 31, 55, 23, 61, 29, 53, 21}};

namespace {

// Keeps floating-point traps off and the caller's flags untouched while a conversion runs.
class TFPGuard {
 public:
  // feholdexcept saves the environment, clears the flags and selects non-stop mode. The destructor
  // puts the saved state back, also when a conversion leaves by exception.
  TFPGuard() { feholdexcept(&fEnv); }
  ~TFPGuard() { fesetenv(&fEnv); }
  // A copy would restore the same saved environment a second time, at a moment the caller does not
  // expect.
  TFPGuard(const TFPGuard&) = delete;
  TFPGuard& operator=(const TFPGuard&) = delete;

 private:
  fenv_t fEnv;
};

// Float to an integer range; NaN gives Lo, infinities the nearest end.
inline int64_t ClampTrunc(double v, int64_t Lo, int64_t Hi) { return std::clamp<int64_t>(Trunc(v), Lo, Hi); }
// Cuts the fraction off instead of rounding: 0.5 gives 127.5 and so 127. Values above 1.0 end at
// 255.
inline uint8_t FloatToByte(float v) { return uint8_t(ClampTrunc(double(v) * 255.0, 0, 255)); }
inline uint16_t FloatToWord(float v) { return uint16_t(ClampTrunc(double(v) * 65535.0, 0, 65535)); }

// Assembles the sample from single bytes, low byte first, so neither row alignment nor the
// machine's byte order matters.
inline uint16_t Load16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
// Rows are plain bytes, so floats travel through memcpy, which needs no alignment.
inline float LoadF(const uint8_t* p) {
  float f;
  std::memcpy(&f, p, 4);
  return f;
}
inline void StoreF(uint8_t* p, float f) { std::memcpy(p, &f, 4); }
// Copies the six bytes of one packed pixel. The channels lie in the order r, g, b, the reverse of
// TRGB.
inline TRGB48 Load48(const uint8_t* p) {
  TRGB48 v;
  std::memcpy(&v, p, 6);
  return v;
}
inline void Store48(uint8_t* p, uint16_t r, uint16_t g, uint16_t b) {
  const TRGB48 v{r, g, b};
  std::memcpy(p, &v, 6);
}

// sRGB linearisation of the 256 byte values (exactly the per-value formula, looked up).
const std::array<double, 256>& LinearTable() {
  // A local static is built once, on first use, and later calls only return the reference.
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    for (int i = 0; i < 256; ++i) {
      const double v = i / 255.0;
      // Byte 10 (0.0392) still takes the straight part of the curve, byte 11 (0.0431) the power
      // part.
      t[size_t(i)] = v > 0.04045 ? std::pow((v + 0.055) / 1.055, 2.4) : v / 12.92;
    }
    return t;
  }();
  return table;
}

// The straight branch replaces the cube root near zero, where the root would be infinitely steep.
double LabF(double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; }
// Undoes LabF by testing the cube against the same limit, so both directions switch branches at
// the same place. LabF(0) is 16/116, and the straight branch here turns that back into 0.
double LabFInv(double f) {
  const double f3 = f * f * f;
  return f3 > 0.008856 ? f3 : (f - 16.0 / 116.0) / 7.787;
}
// Colours outside the sRGB range arrive as values below 0 or above 1. Negative ones take the
// linear branch, so pow gets no negative base, and the clamp ends them at 0 or 255.
uint8_t GammaByte(double v) {
  v = v > 0.0031308 ? 1.055 * std::pow(v, 1 / 2.4) - 0.055 : 12.92 * v;
  return uint8_t(std::clamp<int64_t>(Round(v * 255), 0, 255));
}
int8_t ClampS8(double v) { return int8_t(ClampTrunc(v, -128, 127)); }

// One byte of a vn1g row expanded into 8 TRGB pixels.
const std::array<std::array<TRGB, 8>, 256>& BitExpandTable() {
  static const auto table = [] {
    std::array<std::array<TRGB, 8>, 256> t{};
    for (int i = 0; i < 256; ++i)
      for (int k = 0; k < 8; ++k) {
        // The highest bit is the leftmost pixel: byte 0xA0 gives white at positions 0 and 2 and
        // black at the other six.
        const uint8_t v = (i & (0x80 >> k)) ? 255 : 0;
        t[size_t(i)][size_t(k)] = TRGB{v, v, v};
      }
    return t;
  }();
  return table;
}

// Pixel 10, for example, is mask 0x20 in byte 1.
inline bool Bit(const uint8_t* row, int x) { return (row[x >> 3] & (0x80 >> (x & 7))) != 0; }

// Everything a row conversion needs, fixed once per conversion.
struct TConvCtx {
  int Width = 0;
  // Percentages, overwritten by PrepareContext with the global settings. A sum below 100 would
  // darken white.
  int RC = 21, GC = 71, BC = 8;  // gray weights
  // All 256 entries exist, so a pixel byte beyond the end of a short palette reads as black and
  // needs no range check.
  std::array<TRGB, 256> Pal{};   // source palette padded with black
  bool Window = false;           // display window of the gray source in force
  // One output byte for each possible sample: 256 entries for vn8g, 65536 for vn16g, empty when no
  // window is in force.
  std::vector<uint8_t> WindowLut;
  TVNDitherMethod Dither = vnThreshold;
  // Set by ConvertTo1g from the mean colour, not by PrepareContext.
  int Threshold = 0;

  // The integer division drops the fraction: pure red with weight 21 gives 5355 / 100 = 53. The
  // clamp covers weights that add up to more than 100.
  uint8_t Gray(int r, int g, int b) const {
    const int64_t v = (int64_t(r) * RC + int64_t(g) * GC + int64_t(b) * BC) / 100;
    return uint8_t(std::clamp<int64_t>(v, 0, 255));
  }
  uint8_t Gray(const TRGB& c) const { return Gray(c.r, c.g, c.b); }
};

// Uses fixed weights per thousand, not the configurable gray weights, so a change of the global
// settings affects vn8g results but not vn16g ones. The weights add up to 1000, which keeps white
// at 65535.
inline uint16_t Y16(int64_t R, int64_t G, int64_t B) {
  return uint16_t(std::clamp<int64_t>((212 * R + 713 * G + 75 * B) / 1000, 0, 65535));
}
// Expects channels on the 0 to 255 scale, and like Y16 it ignores the configurable weights.
inline float Yf(double r, double g, double b) { return float((0.2126 * r + 0.7152 * g + 0.0722 * b) / 255.0); }

// Display-window mapping of a gray value.
uint8_t WindowMap(double v, double black, double white) {
  // w is the width and c the centre, so the limits tested are the black and white values
  // themselves. With black 100 and white 200, a value of 100 gives 0, 125 gives 64 (0.25 * 255 +
  // 0.5 = 64.25), 150 gives 128 and 201 gives 255. w must not be 0, which PrepareContext ensures
  // by leaving the window off in that case.
  const double w = white - black, c = (white + black) / 2;
  if (v <= c - w / 2) return 0;
  if (v > c + w / 2) return 255;
  return uint8_t(std::clamp<int64_t>(Trunc(std::floor(((v - c) / w + 0.5) * 255 + 0.5)), 0, 255));
}

// ---------------------------------------------------------------------------------------------
// Rows to vn24RGB (also the pixel read rules when Window is off).

void RowTo24(const uint8_t* s, TVNPixelFormat sf, TRGB* d, const TConvCtx& cx, bool window) {
  // The window needs both the caller's flag and cx.Window. Sources other than vn8g and vn16g
  // ignore the flag.
  const int w = cx.Width;
  switch (sf) {
    case vn1g: {
      const auto& tab = BitExpandTable();
      // Whole bytes expand to eight pixels at once and the remainder goes pixel by pixel, so
      // nothing is written beyond the row's width. With 13 pixels, full is 1 and pixels 8 to 12
      // come from s[1].
      const int full = w >> 3;
      for (int i = 0; i < full; ++i) std::memcpy(d + i * 8, tab[s[i]].data(), sizeof(TRGB) * 8);
      for (int x = full * 8; x < w; ++x) d[x] = tab[s[x >> 3]][size_t(x & 7)];
      break;
    }
    case vn8p:
      for (int x = 0; x < w; ++x) d[x] = cx.Pal[s[x]];
      break;
    case vn8g:
      if (window && cx.Window) {
        for (int x = 0; x < w; ++x) {
          const uint8_t v = cx.WindowLut[s[x]];
          d[x] = TRGB{v, v, v};
        }
      } else {
        for (int x = 0; x < w; ++x) d[x] = TRGB{s[x], s[x], s[x]};
      }
      break;
    case vn16g:
      if (window && cx.Window) {
        for (int x = 0; x < w; ++x) {
          const uint8_t v = cx.WindowLut[Load16(s + 2 * x)];
          d[x] = TRGB{v, v, v};
        }
      } else {
        // Offset 1 holds the high byte of the little-endian sample, so 0x80FF becomes 0x80.
        for (int x = 0; x < w; ++x) d[x] = TRGB{s[2 * x + 1], s[2 * x + 1], s[2 * x + 1]};
      }
      break;
    case vn24RGB: std::memcpy(d, s, size_t(w) * 3); break;
    case vn32f:
      for (int x = 0; x < w; ++x) {
        const uint8_t v = FloatToByte(LoadF(s + 4 * x));
        d[x] = TRGB{v, v, v};
      }
      break;
    case vnCMYK:
      for (int x = 0; x < w; ++x) {
        TCMYK c;
        std::memcpy(&c, s + 4 * x, 4);
        d[x] = VNCMYK2RGB(c);
      }
      break;
    case vn48RGB:
      for (int x = 0; x < w; ++x) {
        const TRGB48 p = Load48(s + 6 * x);
        // TRGB is initialised in its memory order b, g, r, hence the reversed channels.
        d[x] = TRGB{uint8_t(p.b >> 8), uint8_t(p.g >> 8), uint8_t(p.r >> 8)};
      }
      break;
    case vnCIELab:
      for (int x = 0; x < w; ++x) {
        TCIELab c;
        std::memcpy(&c, s + 3 * x, 3);
        d[x] = VNCIELab2RGB(c);
      }
      break;
    case vn32RGB:
      for (int x = 0; x < w; ++x) d[x] = TRGB{s[4 * x], s[4 * x + 1], s[4 * x + 2]};
      break;
    // A format without a rule yields black instead of leaving old contents in d.
    default: std::memset(d, 0, size_t(w) * 3); break;
  }
}

// ---------------------------------------------------------------------------------------------
// Direct rules by destination. Each answers false for a source it has no rule for.

bool RowTo8g(const uint8_t* s, TVNPixelFormat sf, uint8_t* d, const TConvCtx& cx) {
  const int w = cx.Width;
  switch (sf) {
    case vn1g:
      for (int x = 0; x < w; ++x) d[x] = Bit(s, x) ? 255 : 0;
      return true;
    case vn8p: {
      std::array<uint8_t, 256> g;
      // The gray of each palette entry is computed once per row; the pixels then only look it up.
      for (int i = 0; i < 256; ++i) g[size_t(i)] = cx.Gray(cx.Pal[size_t(i)]);
      for (int x = 0; x < w; ++x) d[x] = g[s[x]];
      return true;
    }
    case vn16g:
      // Takes the high byte of the stored sample. The display window is not consulted in this
      // function.
      for (int x = 0; x < w; ++x) d[x] = s[2 * x + 1];
      return true;
    case vn24RGB: {
      const TRGB* p = reinterpret_cast<const TRGB*>(s);
      for (int x = 0; x < w; ++x) d[x] = cx.Gray(p[x]);
      return true;
    }
    case vn32f:
      for (int x = 0; x < w; ++x) d[x] = FloatToByte(LoadF(s + 4 * x));
      return true;
    case vn48RGB:
      for (int x = 0; x < w; ++x) {
        const TRGB48 p = Load48(s + 6 * x);
        d[x] = cx.Gray(p.r >> 8, p.g >> 8, p.b >> 8);
      }
      return true;
    // vnCMYK, vnCIELab and vn32RGB end here with d untouched, which lets the caller expand the row
    // to vn24RGB and try again.
    default: return false;
  }
}

// The factor 257 spreads a byte over the whole word: 255 becomes 65535 and 128 becomes 0x8080, so
// the high byte is still the old value. Colour sources go through Y16.
bool RowTo16g(const uint8_t* s, TVNPixelFormat sf, uint8_t* d, const TConvCtx& cx) {
  const int w = cx.Width;
  switch (sf) {
    case vn1g:
      for (int x = 0; x < w; ++x) Store16(d + 2 * x, Bit(s, x) ? 65535 : 0);
      return true;
    case vn8p:
      for (int x = 0; x < w; ++x) {
        const TRGB& c = cx.Pal[s[x]];
        Store16(d + 2 * x, Y16(c.r * 257, c.g * 257, c.b * 257));
      }
      return true;
    case vn8g:
      for (int x = 0; x < w; ++x) Store16(d + 2 * x, uint16_t(s[x] * 257));
      return true;
    case vn24RGB: {
      const TRGB* p = reinterpret_cast<const TRGB*>(s);
      for (int x = 0; x < w; ++x) Store16(d + 2 * x, Y16(p[x].r * 257, p[x].g * 257, p[x].b * 257));
      return true;
    }
    case vn32f:
      for (int x = 0; x < w; ++x) Store16(d + 2 * x, FloatToWord(LoadF(s + 4 * x)));
      return true;
    case vn48RGB:
      for (int x = 0; x < w; ++x) {
        const TRGB48 p = Load48(s + 6 * x);
        Store16(d + 2 * x, Y16(p.r, p.g, p.b));
      }
      return true;
    default: return false;
  }
}

// Gray samples are divided by their largest possible value, so white is 1.0, the scale FloatToByte
// and FloatToWord expect on the way back.
bool RowTo32f(const uint8_t* s, TVNPixelFormat sf, uint8_t* d, const TConvCtx& cx) {
  const int w = cx.Width;
  switch (sf) {
    case vn1g:
      for (int x = 0; x < w; ++x) StoreF(d + 4 * x, Bit(s, x) ? 1.0f : 0.0f);
      return true;
    case vn8p:
      for (int x = 0; x < w; ++x) {
        const TRGB& c = cx.Pal[s[x]];
        StoreF(d + 4 * x, Yf(c.r, c.g, c.b));
      }
      return true;
    case vn8g:
      for (int x = 0; x < w; ++x) StoreF(d + 4 * x, float(s[x] / 255.0));
      return true;
    case vn16g:
      for (int x = 0; x < w; ++x) StoreF(d + 4 * x, float(Load16(s + 2 * x) / 65535.0));
      return true;
    case vn24RGB: {
      const TRGB* p = reinterpret_cast<const TRGB*>(s);
      for (int x = 0; x < w; ++x) StoreF(d + 4 * x, Yf(p[x].r, p[x].g, p[x].b));
      return true;
    }
    case vn48RGB:
      for (int x = 0; x < w; ++x) {
        const TRGB48 p = Load48(s + 6 * x);
        StoreF(d + 4 * x, Yf(p.r / 256.0, p.g / 256.0, p.b / 256.0));
      }
      return true;
    default: return false;
  }
}

// Gray sources repeat one word in all three channels. Bytes are widened by 257, while vn16g
// samples keep their full 16 bits.
bool RowTo48(const uint8_t* s, TVNPixelFormat sf, uint8_t* d, const TConvCtx& cx) {
  const int w = cx.Width;
  switch (sf) {
    case vn1g:
      for (int x = 0; x < w; ++x) {
        const uint16_t v = Bit(s, x) ? 65535 : 0;
        Store48(d + 6 * x, v, v, v);
      }
      return true;
    case vn8p:
      for (int x = 0; x < w; ++x) {
        const TRGB& c = cx.Pal[s[x]];
        Store48(d + 6 * x, uint16_t(c.r * 257), uint16_t(c.g * 257), uint16_t(c.b * 257));
      }
      return true;
    case vn8g:
      for (int x = 0; x < w; ++x) {
        const uint16_t v = uint16_t(s[x] * 257);
        Store48(d + 6 * x, v, v, v);
      }
      return true;
    case vn16g:
      for (int x = 0; x < w; ++x) {
        const uint16_t v = Load16(s + 2 * x);
        Store48(d + 6 * x, v, v, v);
      }
      return true;
    case vn24RGB: {
      const TRGB* p = reinterpret_cast<const TRGB*>(s);
      for (int x = 0; x < w; ++x)
        Store48(d + 6 * x, uint16_t(p[x].r * 257), uint16_t(p[x].g * 257), uint16_t(p[x].b * 257));
      return true;
    }
    case vn32f:
      for (int x = 0; x < w; ++x) {
        const uint16_t v = FloatToWord(LoadF(s + 4 * x));
        Store48(d + 6 * x, v, v, v);
      }
      return true;
    default: return false;
  }
}

// Only vn24RGB has a direct rule. Answering false for the others makes VNCopyAndConvertFormat
// expand the row and call again, and that expansion is also where a display window gets applied.
bool RowToCMYK(const uint8_t* s, TVNPixelFormat sf, uint8_t* d, const TConvCtx& cx) {
  if (sf != vn24RGB) return false;
  const TRGB* p = reinterpret_cast<const TRGB*>(s);
  for (int x = 0; x < cx.Width; ++x) {
    const TCMYK c = VNRGB2CMYK(p[x]);
    std::memcpy(d + 4 * x, &c, 4);
  }
  return true;
}

// Follows the same pattern as RowToCMYK, with three bytes per pixel instead of four.
bool RowToLab(const uint8_t* s, TVNPixelFormat sf, uint8_t* d, const TConvCtx& cx) {
  if (sf != vn24RGB) return false;
  const TRGB* p = reinterpret_cast<const TRGB*>(s);
  for (int x = 0; x < cx.Width; ++x) {
    const TCIELab c = VNRGB2CIELab(p[x]);
    std::memcpy(d + 3 * x, &c, 3);
  }
  return true;
}

// vn32RGB: the vn24RGB rule (the 16-bit gray without display window) and a fourth byte of 255.
void RowTo32RGB(const uint8_t* s, TVNPixelFormat sf, uint8_t* d, const TConvCtx& cx, std::vector<TRGB>& buf) {
  const int w = cx.Width;
  // Points either at the source row, when it already has this layout, or at buf, which must hold
  // at least Width entries.
  const TRGB* p;
  if (sf == vn24RGB) {
    p = reinterpret_cast<const TRGB*>(s);
  } else {
    // The window is on for vn8g and off for vn16g. VNCopyAndConvertFormat derives usedWindow from
    // the same distinction, so the two places must change together.
    RowTo24(s, sf, buf.data(), cx, sf != vn16g);
    p = buf.data();
  }
  for (int x = 0; x < w; ++x) {
    d[4 * x] = p[x].b;
    d[4 * x + 1] = p[x].g;
    d[4 * x + 2] = p[x].r;
    d[4 * x + 3] = 255;
  }
}

// Gray levels of a row on the 8-bit scale, for the conversion to one bit.
bool RowLevels(const uint8_t* s, TVNPixelFormat sf, uint8_t* d, const TConvCtx& cx) {
  switch (sf) {
    case vn8g: std::memcpy(d, s, size_t(cx.Width)); return true;
    case vn8p: case vn16g: case vn24RGB: case vn32f: case vn48RGB: return RowTo8g(s, sf, d, cx);
    default: return false;
  }
}

// Must name exactly the formats RowLevels accepts. ConvertTo1g relies on this answer and ignores
// the one from RowLevels, so a format listed only here would be dithered from stale levels.
bool HasLevelRule(TVNPixelFormat sf) {
  return sf == vn8p || sf == vn8g || sf == vn16g || sf == vn24RGB || sf == vn32f || sf == vn48RGB;
}

// ---------------------------------------------------------------------------------------------

void CopySameFormat(TVNBitmap& dst, TVNBitmap& src) {
  const int h = src.Height();
  // Packed length in whole bytes without row padding; 13 pixels of vn1g take 2 bytes.
  const size_t len = size_t(VNRowLen(src.Width(), VNBitsOf(src.PixelFormat()), 8));
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src.ScanLine(y);
    std::memcpy(dst.ScanLine(y), s, len);
  }
  // The copied indices only keep their colours together with the source's palette.
  if (src.PixelFormat() == vn8p) src.CopyPaletteTo(&dst);
}

// Makes index i show gray i, so gray levels can be stored as indices unchanged.
void FillGrayRamp(TVNBitmap& dst) {
  for (int i = 0; i < 256; ++i) dst.SetPalette(i, TRGB{uint8_t(i), uint8_t(i), uint8_t(i)});
}

// Index cache in front of the quantizer for the per-pixel lookup of a whole image.
class TIndexCache {
 public:
  // 0xFFFFFFFF marks an empty slot, since a packed colour uses only 24 bits and cannot equal it.
  // The quantizer is held by reference and has to outlive the cache.
  explicit TIndexCache(const TVNQuantizer& q) : fQ(q), fKey(kSize, 0xFFFFFFFFu), fVal(kSize, 0) {}
  // A colour has one possible slot, given by the top 16 bits of a multiplicative hash. Two colours
  // sharing a slot evict each other, which costs another quantizer lookup but gives no wrong
  // index, because the full key is compared.
  uint8_t Get(const TRGB& c) {
    const uint32_t k = uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b;
    const uint32_t h = (k * 2654435761u) >> (32 - kBits);
    if (fKey[h] != k) {
      fKey[h] = k;
      fVal[h] = uint8_t(std::clamp(fQ.GetRGBIndex(c), 0, 255));
    }
    return fVal[h];
  }

 private:
  static constexpr int kBits = 16;
  static constexpr size_t kSize = size_t(1) << kBits;
  const TVNQuantizer& fQ;
  std::vector<uint32_t> fKey;
  std::vector<uint8_t> fVal;
};

void Convert24To8p(TVNBitmap& dst, TVNBitmap& src) {
  // The quantizer gets a local array of 256 entries that starts out with the destination's
  // palette, so a palette buffer shorter than 256 is not overrun.
  std::array<TRGB, 256> map{};
  TRGB* pal = dst.PaletteBuffer();
  const int palLen = dst.PaletteLength();
  for (int i = 0; i < std::min(palLen, 256); ++i) map[size_t(i)] = pal[i];
  // PaletteUsed decides how many colours are asked for. It is limited to 1 to 256, so a value of 0
  // still asks for one.
  const int n = std::clamp(dst.PaletteUsed(), 1, 256);
  TVNQuantizer q(&src, std::span<TRGB>(map), n, false);
  for (int i = 0; i < 256; ++i) dst.SetPalette(i, map[size_t(i)]);
  TIndexCache cache(q);
  const int w = src.Width(), h = src.Height();
  for (int y = 0; y < h; ++y) {
    const TRGB* s = reinterpret_cast<const TRGB*>(src.ScanLine(y));
    uint8_t* d = dst.ScanLine(y);
    for (int x = 0; x < w; ++x) d[x] = cache.Get(s[x]);
  }
}

// Picks the palette by source: black and white for vn1g, a gray ramp for the gray formats, a
// quantized palette for colour. The gray cases store their levels without the display window and
// therefore leave usedWindow alone.
void ConvertTo8p(TVNBitmap& dst, TVNBitmap& src, TConvCtx& cx, bool& usedWindow) {
  const TVNPixelFormat sf = src.PixelFormat();
  const int w = cx.Width, h = src.Height();
  switch (sf) {
    case vn1g:
      dst.SetPalette(0, TRGB{0, 0, 0});
      dst.SetPalette(1, TRGB{255, 255, 255});
      for (int y = 0; y < h; ++y) {
        const uint8_t* s = src.ScanLine(y);
        uint8_t* d = dst.ScanLine(y);
        for (int x = 0; x < w; ++x) d[x] = Bit(s, x) ? 1 : 0;
      }
      return;
    case vn8g: case vn16g: case vn32f:
      FillGrayRamp(dst);
      for (int y = 0; y < h; ++y) {
        const uint8_t* s = src.ScanLine(y);
        uint8_t* d = dst.ScanLine(y);
        if (sf == vn8g) std::memcpy(d, s, size_t(w));
        else RowTo8g(s, sf, d, cx);
      }
      return;
    case vn24RGB: Convert24To8p(dst, src); return;
    default: {
      // No direct rule: a whole vn24RGB image first, since the quantizer looks at all of it.
      TVNBitmap mid;
      mid.SetMinFileSize(src.MinFileSize());
      // This function has no result to report a failure with, so it throws; dst has not been
      // written to at this point.
      if (!mid.Allocate(w, h, vn24RGB)) throw EVNException("Bitmap is unavailable");
      for (int y = 0; y < h; ++y) {
        const uint8_t* s = src.ScanLine(y);
        RowTo24(s, sf, reinterpret_cast<TRGB*>(mid.ScanLine(y)), cx, true);
      }
      usedWindow = usedWindow || (cx.Window && (sf == vn8g || sf == vn16g));
      Convert24To8p(dst, mid);
      return;
    }
  }
}

// One bit by the destination's dither method.
void ConvertTo1g(TVNBitmap& dst, TVNBitmap& src, TConvCtx& cx) {
  const TVNPixelFormat sf = src.PixelFormat();
  const int w = cx.Width, h = src.Height();
  // Sources without a level rule, such as vnCMYK, are expanded to vn24RGB for each row and reduced
  // to levels from there.
  const bool direct = HasLevelRule(sf);
  std::vector<TRGB> rgb(static_cast<size_t>(w));
  std::vector<uint8_t> level(static_cast<size_t>(w));

  if (cx.Dither != vnOrdered) {
    // Mean colour: per channel the mean of the row means, integer divisions.
    int64_t sum[3] = {0, 0, 0};
    for (int y = 0; y < h; ++y) {
      RowTo24(src.ScanLine(y), sf, rgb.data(), cx, false);
      int64_t row[3] = {0, 0, 0};
      for (int x = 0; x < w; ++x) {
        row[0] += rgb[size_t(x)].r;
        row[1] += rgb[size_t(x)].g;
        row[2] += rgb[size_t(x)].b;
      }
      // Fractions are lost per row: a row of 0 and 255 counts as 127. Neither w nor h can be 0
      // here, because VNCopyAndConvertFormat turns empty bitmaps away.
      for (int c = 0; c < 3; ++c) sum[c] += row[c] / w;
    }
    // Uses the same weights as the pixel levels from colour sources, which keeps threshold and
    // levels comparable.
    cx.Threshold = cx.Gray(int(sum[0] / h), int(sum[1] / h), int(sum[2] / h));
  }

  const size_t bytes = size_t(VNRowLen(w, 1, 8));
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src.ScanLine(y);
    if (direct) {
      RowLevels(s, sf, level.data(), cx);
    } else {
      RowTo24(s, sf, rgb.data(), cx, false);
      RowLevels(reinterpret_cast<const uint8_t*>(rgb.data()), vn24RGB, level.data(), cx);
    }
    uint8_t* d = dst.ScanLine(y);
    // The loops below only set bits, so the row has to start at zero. This also clears the unused
    // bits of the last byte.
    std::memset(d, 0, bytes);
    // Shifting by 2 brings the level into the matrix range 0 to 63. Level 128 becomes 32 and
    // lights the cells holding 0 to 31, which is half of each 8 by 8 block.
    if (cx.Dither == vnOrdered) {
      for (int x = 0; x < w; ++x)
        if ((level[size_t(x)] >> 2) > VNBayerMatrix[x & 7][y & 7]) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
    } else {
      // Any method other than vnOrdered arrives at this comparison with the mean level. A pixel
      // equal to the threshold becomes 1.
      const int t = cx.Threshold;
      for (int x = 0; x < w; ++x)
        if (level[size_t(x)] >= t) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
  }
}

using TRowRule = bool (*)(const uint8_t*, TVNPixelFormat, uint8_t*, const TConvCtx&);

// vn1g, vn8p, vn24RGB and vn32RGB have no entry because VNCopyAndConvertFormat treats them in
// cases of their own.
TRowRule RuleFor(TVNPixelFormat df) {
  switch (df) {
    case vn8g: return RowTo8g;
    case vn16g: return RowTo16g;
    case vn32f: return RowTo32f;
    case vn48RGB: return RowTo48;
    case vnCMYK: return RowToCMYK;
    case vnCIELab: return RowToLab;
    default: return nullptr;
  }
}

// Reads settings and bitmap properties once, ahead of the row loops. The dither method comes from
// the destination; palette and display window come from the source.
void PrepareContext(TConvCtx& cx, TVNBitmap& dst, TVNBitmap& src) {
  const TVNGlobalSettings& s = VNGlobalSettings();
  cx.Width = src.Width();
  cx.RC = s.RedToGrayCoef();
  cx.GC = s.GreenToGrayCoef();
  cx.BC = s.BlueToGrayCoef();
  cx.Dither = dst.DefaultDitherMethod();
  if (src.PixelFormat() == vn8p) {
    const TRGB* pal = src.PaletteBuffer();
    const int n = std::min(src.PaletteLength(), 256);
    for (int i = 0; i < n; ++i) cx.Pal[size_t(i)] = pal[i];
  }
  const double black = src.BlackValue(), white = src.WhiteValue();
  const TVNPixelFormat sf = src.PixelFormat();
  // Equal black and white values mean that no window is set, which also keeps WindowMap from
  // dividing by zero.
  cx.Window = (white - black != 0) && (sf == vn8g || sf == vn16g);
  if (cx.Window) {
    // Mapping each possible sample in advance reduces the window to one lookup per pixel.
    cx.WindowLut.resize(sf == vn8g ? 256 : 65536);
    for (size_t v = 0; v < cx.WindowLut.size(); ++v) cx.WindowLut[v] = WindowMap(double(v), black, white);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Colour rules

uint8_t VNRGB2Gray(const TRGB& c) {
  // Same formula as TConvCtx::Gray, but the settings are read on each call. Bitmap conversions use
  // the context instead.
  const TVNGlobalSettings& s = VNGlobalSettings();
  const int64_t v = (int64_t(c.r) * s.RedToGrayCoef() + int64_t(c.g) * s.GreenToGrayCoef() +
                     int64_t(c.b) * s.BlueToGrayCoef()) / 100;
  return uint8_t(std::clamp<int64_t>(v, 0, 255));
}

// No CMYK profile is built in, so the transform cannot be set up and the plain rule applies
// whatever UseCMYKProfile says.
TCMYK VNRGB2CMYK(const TRGB& c) {
  // k is the brightest channel and the others are stored relative to it, so 255 means full
  // brightness rather than full ink. For r, g, b of 200, 100, 50, k is 200 and the rest are 255,
  // 127 and 63.
  const int k = std::max({c.r, c.g, c.b});
  // Black has no brightest channel to divide by, so it gets fixed values.
  if (k == 0) return TCMYK{255, 255, 255, 0};
  return TCMYK{uint8_t(c.r * 255 / k), uint8_t(c.g * 255 / k), uint8_t(c.b * 255 / k), uint8_t(k)};
}

TRGB VNCMYK2RGB(const TCMYK& c) {
  // Reverses the scaling by k, with truncation in both directions: 100 stored as 127 with k 200
  // comes back as 200 * 127 / 255 = 99.
  return CreateRGB(uint8_t(c.k * c.c / 255), uint8_t(c.k * c.m / 255), uint8_t(c.k * c.y / 255));
}

TCIELab VNRGB2CIELab(const TRGB& c) {
  // The bytes are linearised first, because the matrix to XYZ holds for linear light only. X and Z
  // are then divided by the D65 white point, so neutral grays come out with a and b close to 0.
  const auto& lin = LinearTable();
  const double R = lin[c.r], G = lin[c.g], B = lin[c.b];
  const double X = 0.412453 * R + 0.357580 * G + 0.180423 * B;
  const double Y = 0.212671 * R + 0.715160 * G + 0.072169 * B;
  const double Z = 0.019334 * R + 0.119193 * G + 0.950227 * B;
  const double fy = LabF(Y);
  const double L = Y <= 0.008856 ? 903.3 * Y : 116 * fy - 16;
  const double a = 500 * (LabF(X / 0.95047) - fy);
  const double b = 200 * (fy - LabF(Z / 1.08883));
  // Lightness 0 to 100 is stretched over a byte, so 50 is stored as 127. a and b lose their
  // fraction and stay signed, limited to -128 to 127.
  return TCIELab{uint8_t(ClampTrunc(L * 2.55, 0, 255)), ClampS8(a), ClampS8(b)};
}

TRGB VNCIELab2RGB(const TCIELab& c) {
  // Rebuilds the three f values from lightness and the a and b offsets, then runs the steps of
  // VNRGB2CIELab backwards. The Lab range is wider than sRGB, so the linear results can leave 0 to
  // 1; GammaByte clamps them.
  const double fy = (c.l * 100.0 / 255.0 + 16) / 116;
  const double fx = fy + c.a / 500.0, fz = fy - c.b / 200.0;
  const double X = 0.95047 * LabFInv(fx), Y = LabFInv(fy), Z = 1.08883 * LabFInv(fz);
  const double R = 3.2406 * X - 1.5372 * Y - 0.4986 * Z;
  const double G = -0.9689 * X + 1.8758 * Y + 0.0415 * Z;
  const double B = 0.0557 * X - 0.2040 * Y + 1.0570 * Z;
  return CreateRGB(GammaByte(R), GammaByte(G), GammaByte(B));
}

// ---------------------------------------------------------------------------------------------
// Pixels

TRGB VNReadPixel(TVNBitmap& bmp, int x, int y) {
  // Coordinates outside the bitmap answer black, the same as a missing row or format, so a caller
  // cannot tell these cases from a black pixel.
  if (x < 0 || y < 0 || x >= bmp.Width() || y >= bmp.Height()) return TRGB{0, 0, 0};
  const TVNPixelFormat f = bmp.PixelFormat();
  if (f == vnNull) return TRGB{0, 0, 0};
  const uint8_t* row = bmp.ScanLine(y);
  if (!row) return TRGB{0, 0, 0};
  switch (f) {
    case vn1g: {
      const uint8_t v = Bit(row, x) ? 255 : 0;
      return TRGB{v, v, v};
    }
    case vn8p: {
      const int i = row[x];
      // An index beyond the palette reads as black, matching the padded palette of the row
      // conversions.
      return i < bmp.PaletteLength() ? bmp.PaletteBuffer()[i] : TRGB{0, 0, 0};
    }
    case vn8g: return TRGB{row[x], row[x], row[x]};
    // Stored values are read as they are; the display window has no effect on single pixels.
    case vn16g: return TRGB{row[2 * x + 1], row[2 * x + 1], row[2 * x + 1]};
    case vn24RGB: {
      TRGB c;
      std::memcpy(&c, row + 3 * x, 3);
      return c;
    }
    case vn32f: {
      const uint8_t v = FloatToByte(LoadF(row + 4 * x));
      return TRGB{v, v, v};
    }
    case vnCMYK: {
      TCMYK c;
      std::memcpy(&c, row + 4 * x, 4);
      return VNCMYK2RGB(c);
    }
    case vn48RGB: {
      const TRGB48 p = Load48(row + 6 * x);
      return CreateRGB(uint8_t(p.r >> 8), uint8_t(p.g >> 8), uint8_t(p.b >> 8));
    }
    case vnCIELab: {
      TCIELab c;
      std::memcpy(&c, row + 3 * x, 3);
      return VNCIELab2RGB(c);
    }
    case vn32RGB: return TRGB{row[4 * x], row[4 * x + 1], row[4 * x + 2]};
    default: return TRGB{0, 0, 0};
  }
}

// Silently ignores positions outside the bitmap. Colours are brought to the bitmap's format with
// the public colour rules, so gray formats follow the global gray weights.
void VNWritePixel(TVNBitmap& bmp, int x, int y, const TRGB& c) {
  if (x < 0 || y < 0 || x >= bmp.Width() || y >= bmp.Height()) return;
  const TVNPixelFormat f = bmp.PixelFormat();
  if (f == vnNull || f == vn8p) return;  // a palette index is not chosen from a colour here
  uint8_t* row = bmp.ScanLine(y);
  if (!row) return;
  switch (f) {
    case vn1g:
      // No threshold is used: a colour with at least one non-zero channel sets the bit, and only
      // pure black clears it.
      if (c.r || c.g || c.b) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
      else row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
      break;
    case vn8g: row[x] = VNRGB2Gray(c); break;
    // The gray value is computed with 8 bits and widened, so only 256 different levels can be
    // written this way.
    case vn16g: Store16(row + 2 * x, uint16_t(VNRGB2Gray(c) * 257)); break;
    case vn24RGB: std::memcpy(row + 3 * x, &c, 3); break;
    case vn32f: StoreF(row + 4 * x, float(VNRGB2Gray(c) / 255.0)); break;
    case vnCMYK: {
      const TCMYK k = VNRGB2CMYK(c);
      std::memcpy(row + 4 * x, &k, 4);
      break;
    }
    case vn48RGB: Store48(row + 6 * x, uint16_t(c.r * 257), uint16_t(c.g * 257), uint16_t(c.b * 257)); break;
    case vnCIELab: {
      const TCIELab l = VNRGB2CIELab(c);
      std::memcpy(row + 3 * x, &l, 3);
      break;
    }
    case vn32RGB: {
      // The fourth byte becomes 255 whatever it held before.
      const TRGBA p{c.b, c.g, c.r, 255};
      std::memcpy(row + 4 * x, &p, 4);
      break;
    }
    default: break;
  }
}

// ---------------------------------------------------------------------------------------------
// Conversions

bool VNCopyAndConvertFormat(TVNBitmap& dst, TVNBitmap& src) {
  // The result does not mean success. True says that the display window was applied to the pixels;
  // false covers refused arguments as well as conversions that left the window out. dst must
  // already be allocated with the wanted format and the same size as src.
  if (&dst == &src) return false;
  const TVNPixelFormat sf = src.PixelFormat(), df = dst.PixelFormat();
  if (sf == vnNull || df == vnNull || src.IsEmpty() || dst.IsEmpty()) return false;
  if (src.Width() != dst.Width() || src.Height() != dst.Height()) return false;
  TFPGuard fpGuard;
  // Equal formats are copied byte for byte, and the window settings remain valid for the copy.
  if (sf == df) {
    CopySameFormat(dst, src);
    return false;
  }
  TConvCtx cx;
  PrepareContext(cx, dst, src);
  const int w = cx.Width, h = src.Height();
  bool usedWindow = false;
  std::vector<TRGB> buf(static_cast<size_t>(w));

  switch (df) {
    case vn1g: ConvertTo1g(dst, src, cx); break;
    case vn8p: ConvertTo8p(dst, src, cx, usedWindow); break;
    case vn24RGB:
      for (int y = 0; y < h; ++y) {
        const uint8_t* s = src.ScanLine(y);
        RowTo24(s, sf, reinterpret_cast<TRGB*>(dst.ScanLine(y)), cx, true);
      }
      // RowTo24 was asked to apply the window, so whenever one is in force it is now part of the
      // pixels.
      usedWindow = cx.Window;
      break;
    case vn32RGB:
      for (int y = 0; y < h; ++y) {
        const uint8_t* s = src.ScanLine(y);
        RowTo32RGB(s, sf, dst.ScanLine(y), cx, buf);
      }
      usedWindow = cx.Window && sf == vn8g;
      break;
    default: {
      const TRowRule rule = RuleFor(df);
      if (!rule) break;
      for (int y = 0; y < h; ++y) {
        const uint8_t* s = src.ScanLine(y);
        uint8_t* d = dst.ScanLine(y);
        // A rule that refuses the source returns before it writes to d, so the row can be produced
        // by the second call.
        if (!rule(s, sf, d, cx)) {
          // No direct rule: through vn24RGB, one row at a time.
          RowTo24(s, sf, buf.data(), cx, true);
          rule(reinterpret_cast<const uint8_t*>(buf.data()), vn24RGB, d, cx);
          // Set only on the detour, since the direct rules, such as vn8g to vn16g, leave the
          // window out.
          usedWindow = cx.Window;
        }
      }
      break;
    }
  }
  dst.Changed();
  return usedWindow;
}

// Works on a separate bitmap and replaces the contents of Bitmap only at the end, so a failed
// allocation leaves the old pixels in place.
bool VNConvertPixelFormat(TVNBitmap& Bitmap, TVNPixelFormat NewFormat) {
  const TVNPixelFormat old = Bitmap.PixelFormat();
  if (old == NewFormat) return true;
  // The unsigned comparison rejects negative enum values together with those past the last format.
  if (NewFormat == vnNull || unsigned(NewFormat) >= unsigned(VNPixelFormatCount)) return false;
  // The row rules read only the first three bytes of a vn32RGB pixel, so alpha kept in the fourth
  // byte has to be moved before the conversion.
  if (NewFormat != vn32RGB && old == vn32RGB && Bitmap.AlphaLocation() == iaRGBA)
    Bitmap.SetAlphaLocation(iaAlphaChannel);
  if (old == vnNull || Bitmap.IsEmpty()) return false;

  TVNBitmap tmp;
  // Storage, dither and palette settings have to be on tmp before the fill, which reads the dither
  // method and the colour count from its destination.
  tmp.SetMinFileSize(Bitmap.MinFileSize());
  tmp.SetMemoryAllocator(Bitmap.MemoryAllocator());
  tmp.SetDefaultDitherMethod(Bitmap.DefaultDitherMethod());
  tmp.SetPaletteUsed(Bitmap.PaletteUsed());
  // A drawing surface stays one when the new format can live there; other formats leave it.
  const bool surfaceFormat = NewFormat == vn1g || NewFormat == vn8p || NewFormat == vn8g || NewFormat == vn24RGB ||
                             NewFormat == vn32RGB;
  if (Bitmap.Location() == vnTBitmap && surfaceFormat) tmp.SetLocation(vnTBitmap);
  if (!tmp.Allocate(Bitmap.Width(), Bitmap.Height(), NewFormat)) return false;
  tmp.SetPaletteUsed(Bitmap.PaletteUsed());
  // Equal black and white values switch the window off. If they kept their old values, a later
  // conversion would map the already mapped pixels again.
  if (VNCopyAndConvertFormat(tmp, Bitmap)) {
    // The display window has been burnt into the pixels.
    Bitmap.SetBlackValue(0);
    Bitmap.SetWhiteValue(0);
  }
  // Taken before AdoptImage and written back afterwards, so the colour count survives whatever the
  // adoption does to it.
  const int used = Bitmap.PaletteUsed();
  Bitmap.AdoptImage(tmp);
  Bitmap.SetPaletteUsed(used);
  return Bitmap.PixelFormat() == NewFormat;
}

void TVNBitmap::CopyAndConvertFormat(TVNBitmap* Source) {
  // Drops the result, so a caller of this method does not learn whether the display window was
  // applied. A null Source does nothing.
  if (Source) VNCopyAndConvertFormat(*this, *Source);
}

bool TVNBitmap::IsGrayScale(int Tolerance) {
  // Red and green are each compared with blue, not with each other. With a tolerance of 5, r 10, b
  // 5, g 0 passes although red and green differ by 10.
  auto gray = [Tolerance](int r, int g, int b) { return std::abs(r - b) <= Tolerance && std::abs(b - g) <= Tolerance; };
  const TVNPixelFormat f = PixelFormat();
  const int w = Width(), h = Height();
  switch (f) {
    case vn8p: {
      const TRGB* pal = PaletteBuffer();
      // Looks at the whole palette, including entries no pixel uses, and does not read the pixels.
      for (int i = 0; i < PaletteLength(); ++i)
        if (!gray(pal[i].r, pal[i].g, pal[i].b)) return false;
      return true;
    }
    case vn24RGB:
      for (int y = 0; y < h; ++y) {
        const uint8_t* row = ScanLine(y);
        for (int x = 0; x < w; ++x, row += 3)
          if (!gray(row[2], row[1], row[0])) return false;
      }
      return true;
    case vn32RGB:
      for (int y = 0; y < h; ++y) {
        const uint8_t* row = ScanLine(y);
        for (int x = 0; x < w; ++x, row += 4)
          if (!gray(row[2], row[1], row[0])) return false;
      }
      return true;
    case vn48RGB:
      for (int y = 0; y < h; ++y) {
        const uint8_t* row = ScanLine(y);
        for (int x = 0; x < w; ++x) {
          const TRGB48 p = Load48(row + 6 * x);
          // The channels are compared as 16-bit values here, so the same Tolerance is much
          // stricter than for the byte formats.
          if (!gray(p.r, p.g, p.b)) return false;
        }
      }
      return true;
    default: return true;
  }
}

TVNPixelFormat VNPreferredFormat(TVNPixelFormat Current, TVNPixelFormats Allowed) {
  // Indexed by the enum value, so the order of the rows must follow TVNPixelFormat. Within a row
  // the first allowed format wins.
  static const std::vector<TVNPixelFormat> pref[VNPixelFormatCount] = {
      {},                                                    // vnNull
      {vn8g, vn16g, vn32f, vn24RGB},                         // vn1g
      {vn24RGB, vnCMYK, vn48RGB, vnCIELab},                  // vn8p
      {vn16g, vn32f, vn24RGB, vnCMYK, vn48RGB},              // vn8g
      {vn32f, vn8g, vn48RGB, vn24RGB, vnCMYK},               // vn16g
      {vnCMYK, vnCIELab, vn48RGB, vn8p, vn16g, vn8g},        // vn24RGB
      {vn16g, vn8g, vn24RGB, vn48RGB, vnCIELab},             // vn32f
      {vn24RGB, vn48RGB, vnCIELab, vn8g},                    // vnCMYK
      {vn24RGB, vnCMYK, vnCIELab, vn16g},                    // vn48RGB
      {vn24RGB, vnCMYK, vn48RGB, vn8g},                      // vnCIELab
      {vn24RGB, vnCMYK, vn48RGB, vn8g}};                     // vn32RGB
  if (unsigned(Current) < unsigned(VNPixelFormatCount))
    for (TVNPixelFormat f : pref[Current])
      if (Allowed.Contains(f)) return f;
  // Reached when no preference is allowed. The highest enum value wins: for vn8p with only vn1g
  // and vn8g allowed, the result is vn8g.
  for (int f = vn32RGB; f >= vn1g; --f)
    if (Allowed.Contains(TVNPixelFormat(f))) return TVNPixelFormat(f);
  return vnNull;
}

bool TVNBitmap::CheckFormat(TVNPixelFormats AllowedFormats, bool AutoConvert) {
  const TVNPixelFormat cur = PixelFormat();
  // An empty set means that there is no restriction.
  if (AllowedFormats.Empty() || AllowedFormats.Contains(cur)) return true;
  if (!AutoConvert) return false;
  const TVNPixelFormat target = VNPreferredFormat(cur, AllowedFormats);
  if (target == vnNull) return false;
  SetPixelFormat(target);
  // A writer relies on the answer to read the rows in the allowed layout.
  return PixelFormat() == target;
}

std::unique_ptr<TVNBitmap> VNConvertTo1Bit(TVNBitmap* Source, TRGB& OutColor0, TRGB& OutColor1,
                                           bool KeepDitherMethod) {
  auto out = std::make_unique<TVNBitmap>();
  // A missing or empty source gives an empty bitmap, not a null pointer.
  if (!Source || Source->IsEmpty() || Source->PixelFormat() == vnNull) return out;
  TFPGuard fpGuard;
  const int w = Source->Width(), h = Source->Height();
  if (!out->Allocate(w, h, vn1g)) throw EVNException("Bitmap is unavailable");

  TConvCtx cx;
  // The context is needed here for width and palette; the scan reads the stored colours without
  // the display window.
  PrepareContext(cx, *out, *Source);
  std::vector<TRGB> rgb(static_cast<size_t>(w));
  TRGB colors[2]{};
  int count = 0;
  bool third = false;
  const size_t bytes = size_t(VNRowLen(w, 1, 8));
  // Tries to keep the image lossless: the first colour found becomes bit 0 and the second bit 1. A
  // third colour ends the scan after the current row, and the bits written so far are then
  // discarded or overwritten.
  for (int y = 0; y < h && !third; ++y) {
    RowTo24(Source->ScanLine(y), Source->PixelFormat(), rgb.data(), cx, false);
    uint8_t* d = out->ScanLine(y);
    std::memset(d, 0, bytes);
    for (int x = 0; x < w; ++x) {
      const TRGB& c = rgb[size_t(x)];
      if (count == 0) {
        colors[count++] = c;
      } else if (!(c == colors[0])) {
        if (count == 1) colors[count++] = c;
        else if (!(c == colors[1])) third = true;
        d[x >> 3] |= uint8_t(0x80 >> (x & 7));
      }
    }
  }

  if (count == 2 && !third) {
    const TVNGlobalSettings& s = VNGlobalSettings();
    auto gray = [&s](const TRGB& c) {
      return Round((double(c.r) * s.RedToGrayCoef() + double(c.g) * s.GreenToGrayCoef() +
                    double(c.b) * s.BlueToGrayCoef()) / 100.0);
    };
    // Colour 0 has to be the darker of the two. If the scan met them in the other order, colours
    // and bits are both inverted; equal grays keep the order in which they were found.
    if (gray(colors[1]) < gray(colors[0])) {
      std::swap(colors[0], colors[1]);
      const int tail = w & 7;
      for (int y = 0; y < h; ++y) {
        uint8_t* d = out->ScanLine(y);
        for (size_t i = 0; i < bytes; ++i) d[i] = uint8_t(~d[i]);
        // The inversion also turned the unused bits of the last byte to 1, and this clears them
        // again. For a width of 13, tail is 5 and the mask is 0xF8, which keeps the upper five
        // bits.
        if (tail) d[bytes - 1] &= uint8_t(0xFF00 >> tail);
      }
    }
    // The output colours are assigned only when the image has exactly two colours. Otherwise they
    // keep what the caller put there, so they should be initialised before the call.
    OutColor0 = colors[0];
    OutColor1 = colors[1];
    return out;
  }

  // One branch starts again from a copy of Source and converts that; the other fills the bitmap
  // already allocated, whose rows are overwritten completely.
  if (KeepDitherMethod) {
    out = std::make_unique<TVNBitmap>();
    out->AssignEx(Source, false);
    out->SetPixelFormat(vn1g);
  } else {
    out->SetDefaultDitherMethod(vnThreshold);
    out->CopyAndConvertFormat(Source);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Row colour-space hook

int VNColorSpaceBytes(TVNCMSColorSpace Space) {
  // Bytes per pixel, with 0 for a colour space not listed. VNDefaultConvertColor multiplies by
  // this to size its zero fill, so an unlisted output space leaves the row untouched.
  switch (Space) {
    case vncmsRGB: case vncmsBGR: case vncmsCIELab: case vncmsYCBCR: return 3;
    case vncmsCMYK: return 4;
    case vncmsCMYK6: case vncmsRGB48: case vncmsRGB48_SE: return 6;
    case vncmsGray8: return 1;
    case vncmsGray16: return 2;
    default: return 0;
  }
}

// Handles only the pairs written out below, most of them with vncmsBGR on one side, because the
// colour rules work on TRGB and its memory order is b, g, r.
void VNDefaultConvertColor(const void* InputScanline, TVNCMSColorSpace In, void* OutputScanline, TIOParams*,
                           int PixelCount, TVNCMSColorSpace Out) {
  if (!InputScanline || !OutputScanline || PixelCount <= 0) return;
  TFPGuard fpGuard;
  const uint8_t* s = static_cast<const uint8_t*>(InputScanline);
  uint8_t* d = static_cast<uint8_t*>(OutputScanline);
  const int n = PixelCount;
  auto put = [d](int i, const TRGB& c) { std::memcpy(d + 3 * i, &c, 3); };
  auto get = [s](int i) {
    TRGB c;
    std::memcpy(&c, s + 3 * i, 3);
    return c;
  };
  if ((In == vncmsBGR && Out == vncmsBGR) || (In == vncmsRGB && Out == vncmsRGB)) {
    // memmove allows input and output to be the same row.
    std::memmove(d, s, size_t(n) * 3);
  } else if ((In == vncmsRGB && Out == vncmsBGR) || (In == vncmsBGR && Out == vncmsRGB)) {
    for (int i = 0; i < n; ++i) {
      // All three bytes are read before the first is written, so the swap works in place.
      const uint8_t a = s[3 * i], b = s[3 * i + 1], c = s[3 * i + 2];
      d[3 * i] = c;
      d[3 * i + 1] = b;
      d[3 * i + 2] = a;
    }
  } else if (In == vncmsBGR && Out == vncmsCMYK) {
    // Four bytes are written for three read, going forwards, so the two rows must not overlap:
    // writing pixel 0 would destroy the first byte of pixel 1.
    for (int i = 0; i < n; ++i) {
      const TCMYK k = VNRGB2CMYK(get(i));
      std::memcpy(d + 4 * i, &k, 4);
    }
  } else if (In == vncmsCMYK && Out == vncmsBGR) {
    for (int i = 0; i < n; ++i) {
      TCMYK k;
      std::memcpy(&k, s + 4 * i, 4);
      put(i, VNCMYK2RGB(k));
    }
  } else if (In == vncmsBGR && Out == vncmsCIELab) {
    for (int i = 0; i < n; ++i) {
      const TCIELab l = VNRGB2CIELab(get(i));
      std::memcpy(d + 3 * i, &l, 3);
    }
  } else if (In == vncmsCIELab && Out == vncmsBGR) {
    for (int i = 0; i < n; ++i) {
      TCIELab l;
      std::memcpy(&l, s + 3 * i, 3);
      put(i, VNCIELab2RGB(l));
    }
  } else if (In == vncmsBGR && Out == vncmsGray8) {
    for (int i = 0; i < n; ++i) d[i] = VNRGB2Gray(get(i));
  } else if (In == vncmsBGR && Out == vncmsGray16) {
    for (int i = 0; i < n; ++i) {
      // Scales by 256, not by 257 as the bitmap conversions do, so white becomes 65280. The way
      // back takes the high byte and returns the same gray.
      const uint16_t v = uint16_t(VNRGB2Gray(get(i)) * 256);
      std::memcpy(d + 2 * i, &v, 2);
    }
  } else if (In == vncmsGray8 && Out == vncmsBGR) {
    for (int i = n - 1; i >= 0; --i) put(i, TRGB{s[i], s[i], s[i]});  // backwards: in place works
  } else if (In == vncmsGray16 && Out == vncmsBGR) {
    for (int i = n - 1; i >= 0; --i) {
      uint16_t v;
      std::memcpy(&v, s + 2 * i, 2);
      const uint8_t g = uint8_t(v >> 8);
      put(i, TRGB{g, g, g});
    }
  } else if ((In == vncmsRGB48 || In == vncmsRGB48_SE) && Out == vncmsBGR) {
    for (int i = 0; i < n; ++i) {
      // High byte of each word: the second byte in native (little-endian) order, the first when swapped.
      const int hi = In == vncmsRGB48 ? 1 : 0;
      put(i, CreateRGB(s[6 * i + hi], s[6 * i + 2 + hi], s[6 * i + 4 + hi]));
    }
  } else if (In == vncmsYCBCR && Out == vncmsBGR) {
    for (int i = 0; i < n; ++i) {
      // Full-range YCbCr with the chroma centred on 128: Cb and Cr of 128 give a gray equal to Y.
      // Strong chroma can leave the byte range, as in Y 100 with Cr 255, where red reaches 278 and
      // is clamped to 255.
      const double Y = s[3 * i], Cb = s[3 * i + 1] - 128.0, Cr = s[3 * i + 2] - 128.0;
      auto ch = [](double v) { return uint8_t(std::clamp<int64_t>(Round(v), 0, 255)); };
      put(i, CreateRGB(ch(Y + 1.402 * Cr), ch(Y - 0.344136 * Cb - 0.714136 * Cr), ch(Y + 1.772 * Cb)));
    }
  } else {
    // An unsupported pair gives a zeroed row of the output's size, so the caller does not read old
    // buffer contents.
    std::memset(d, 0, size_t(n) * size_t(VNColorSpaceBytes(Out)));
  }
}

void VNConvertColor(const void* InputScanline, TVNCMSColorSpace InputColorSpace, void* OutputScanline,
                    TIOParams* IOParams, int PixelCount, TVNCMSColorSpace OutputColorSpace) {
  // An installed hook replaces the default completely. The checks for null rows and a non-positive
  // count sit in VNDefaultConvertColor, so a hook receives the arguments unchecked.
  const TVNConvertColorFunction& hook = VNGlobalSettings().ConvertColorFunction();
  if (hook) hook(InputScanline, InputColorSpace, OutputScanline, IOParams, PixelCount, OutputColorSpace);
  else VNDefaultConvertColor(InputScanline, InputColorSpace, OutputScanline, IOParams, PixelCount, OutputColorSpace);
}

}  // namespace varnix
