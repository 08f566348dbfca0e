#pragma once
// Image processing on an attached image buffer. The contact-sheet composer uses the soft shadow.
#include <cstdint>

#include "image/VNBitmap.h"
#include "image/VNDefs.h"
#include "platform/VNBase.h"

namespace varnix {

// Where the second form of AddSoftShadow puts the shadow: each position moves it by Offset pixels
// in the named directions (spCenter keeps it under the image, as a glow around it).
enum TVNShadowPosition : uint8_t {
  spLeftTop,
  spTop,
  spRightTop,
  spLeft,
  spCenter,
  spRight,
  spLeftBottom,
  spBottom,
  spRightBottom
};

// The (x, y) offset of a shadow position, each Offset, 0 or -Offset.
TPoint VNShadowOffsets(int Offset, TVNShadowPosition Position);

class TVarnixProc : public TObject {
 public:
  TVarnixProc() = default;
  explicit TVarnixProc(TVNBitmap* Bitmap) : fBitmap(Bitmap) {}
  TVarnixProc(const TVarnixProc&) = delete;
  TVarnixProc& operator=(const TVarnixProc&) = delete;

  // The image worked on; attached, never owned.
  TVNBitmap* AttachedVNBitmap() const { return fBitmap; }
  void SetAttachedVNBitmap(TVNBitmap* Bitmap) { fBitmap = Bitmap; }

  // Soft drop shadow: with AdaptSize the canvas grows by m = max(2 x max(|OffsetX|, |OffsetY|) +
  // Trunc(5 x Radius), 1) pixels (the image moved by m div 2 right and down, the new area black and
  // transparent); the alpha channel (created opaque if missing) is blurred with a Gaussian of
  // standard deviation Radius (none for Radius <= 0) and moved by the offsets; where the unblurred
  // alpha (values below BGAlphaThreshold counted as 0 when the threshold is 1 or more) was
  // transparent the blurred alpha becomes ShadowColor at the blurred opacity (divided by up to 3 as
  // Intensity falls from 100 to 0); partly transparent pixels are blended over the shadow. The image
  // is converted to vn24RGB first. The result keeps its alpha channel: flatten it with
  // RemoveAlphaChannel(true, page colour).
  // Raises EVNException "Bitmap is not valid" without an attached bitmap and "Invalid size" when the
  // enlarged canvas would not fit; an empty bitmap is left as it is.
  void AddSoftShadow(double Radius, int OffsetX, int OffsetY, bool AdaptSize, TColor ShadowColor, int Intensity,
                     int BGAlphaThreshold);
  // Same with one offset and a position (see VNShadowOffsets).
  void AddSoftShadow(double Radius, int Offset, TVNShadowPosition Position, bool AdaptSize, TColor ShadowColor,
                     int Intensity, int BGAlphaThreshold);

 private:
  TVNBitmap* fBitmap = nullptr;
};

// The 16.16 fixed-point Gaussian weights W[-100 .. 100] of standard deviation Sigma (index d + 100)
// and their used half-width K (1 .. 100). Exposed for tests and benchmarks.
struct TVNGaussTable {
  int32_t W[201] = {};
  int K = 1;
};
TVNGaussTable VNGaussTable(double Sigma);

// Blurs a Width x Height plane of bytes (rows Stride bytes apart) in place: every row, then every
// column, each sample (32768 + sum of W[d] x sample[clamp(x + d)]) >> 16.
void VNGaussBlur8(uint8_t* Plane, int Width, int Height, int64_t Stride, const TVNGaussTable& Table);

}  // namespace varnix
