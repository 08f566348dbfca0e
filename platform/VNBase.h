#pragma once
// Base types shared by every module: the root object, exceptions, colours, rounding helpers
// and the small bit-set used for the library's set types.
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace varnix {

// Common root so that events can name their sender with one type.
class TObject {
 public:
  virtual ~TObject() = default;
};

// Programming and resource errors of the library.
class EVNException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// File errors of the platform layer; the message carries the file name.
class EInOutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EFOpenError : public EInOutError {
 public:
  using EInOutError::EInOutError;
};

// Stream read/write errors (short transfers).
class EReadError : public EInOutError {
 public:
  using EInOutError::EInOutError;
};
class EWriteError : public EInOutError {
 public:
  using EInOutError::EInOutError;
};

// Colour in the toolkit encoding: 0x00BBGGRR (low byte red). System colours have the top byte 0xFF.
using TColor = uint32_t;
inline constexpr TColor clNone = 536870911;       // 0x1FFFFFFF
inline constexpr TColor clDefault = 0x20000000;
inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clWhite = 0xFFFFFF;
inline constexpr TColor clMaroon = 0x000080;
inline constexpr TColor clSilver = 0xC0C0C0;
inline constexpr TColor clRed = 0x0000FF;
inline constexpr TColor clGreen = 0x008000;
inline constexpr TColor clBlue = 0xFF0000;
inline constexpr TColor clGray = 0x808080;
inline constexpr TColor clBtnFace = 0xFF00000F;
inline constexpr TColor clWindow = 0xFF000005;
inline constexpr TColor clWindowText = 0xFF000008;
inline constexpr TColor clHighlight = 0xFF00000D;

// Resolves system colour codes through a fixed table; plain colours pass through.
inline TColor ColorToRGB(TColor c) {
  if ((c & 0xFF000000u) != 0xFF000000u) return c & 0x00FFFFFFu;
  switch (c & 0xFFu) {
    case 0x0F: return 0xF0F0F0;  // button face
    case 0x05: return 0xFFFFFF;  // window
    case 0x08: return 0x000000;  // window text
    case 0x0D: return 0xD77800;  // highlight (0078D7 as RGB)
    default: return 0x000000;
  }
}
inline uint8_t GetRValue(TColor c) { return uint8_t(c & 0xFF); }
inline uint8_t GetGValue(TColor c) { return uint8_t((c >> 8) & 0xFF); }
inline uint8_t GetBValue(TColor c) { return uint8_t((c >> 16) & 0xFF); }
inline constexpr TColor RGBColor(uint8_t r, uint8_t g, uint8_t b) {
  return TColor(r) | (TColor(g) << 8) | (TColor(b) << 16);
}

// Truncation toward zero, clamped so that NaN and out-of-range values never invoke UB.
inline int64_t Trunc(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Round to nearest with halves to even (banker's rounding), clamped like Trunc.
inline int64_t Round(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  double r = std::nearbyint(v);  // default rounding mode is to-nearest-even
  return static_cast<int64_t>(r);
}

// Small set type over an unscoped enumeration with values below 64.
template <typename E>
class TVNSet {
 public:
  constexpr TVNSet() = default;
  constexpr TVNSet(std::initializer_list<E> items) {
    for (E e : items) bits_ |= bit(e);
  }
  constexpr bool Contains(E e) const { return (bits_ & bit(e)) != 0; }
  constexpr TVNSet& Include(E e) { bits_ |= bit(e); return *this; }
  constexpr TVNSet& Exclude(E e) { bits_ &= ~bit(e); return *this; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr uint64_t Bits() const { return bits_; }
  constexpr bool operator==(const TVNSet&) const = default;
  constexpr TVNSet operator+(TVNSet o) const { TVNSet r; r.bits_ = bits_ | o.bits_; return r; }
  constexpr TVNSet operator-(TVNSet o) const { TVNSet r; r.bits_ = bits_ & ~o.bits_; return r; }
  constexpr TVNSet operator*(TVNSet o) const { TVNSet r; r.bits_ = bits_ & o.bits_; return r; }

 private:
  static constexpr uint64_t bit(E e) { return uint64_t(1) << unsigned(e); }
  uint64_t bits_ = 0;
};

// Integer rectangle with Left/Top/Right/Bottom like the toolkit's TRect.
struct TRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
};
struct TPoint {
  int X = 0, Y = 0;
};

}  // namespace varnix
