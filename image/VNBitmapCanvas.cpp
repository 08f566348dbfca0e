// TVNBitmap::Canvas: a canvas that draws on the bitmap's own rows.
//
// The canvas draws on 24- and 32-bit rows, so the bitmap is brought to one of those formats in the
// drawing-surface location first. Formats the surface cannot hold (and the 1-, 8- and 16-bit ones
// the canvas cannot draw on) are converted to vn24RGB before the move, so the picture survives; if
// a conversion or the move fails, the bitmap stays as it was and the canvas draws nothing.
#include <memory>

#include "image/VNBitmap.h"
#include "platform/VNCanvas.h"

namespace varnix {

namespace {

bool SameSurface(const TVNSurface& a, const TVNSurface& b) {
  return a.Bits == b.Bits && a.Stride == b.Stride && a.Width == b.Width && a.Height == b.Height &&
         a.BitsPerPixel == b.BitsPerPixel && !a.RowPtr && !b.RowPtr;
}

}  // namespace

TVNCanvas* TVNBitmap::Canvas() {
  if (IsEmpty()) {
    // Nothing to draw on yet; the next allocation makes a 24-bit drawing surface.
    fLocation = vnTBitmap;
    fPixelFormat = vn24RGB;
    fBitCount = VNBitsPerPixel[vn24RGB];
    fChannelCount = VNChannelsPerPixel[vn24RGB];
  } else {
    if (fPixelFormat != vn24RGB && fPixelFormat != vn32RGB) SetPixelFormat(vn24RGB);
    if ((fPixelFormat == vn24RGB || fPixelFormat == vn32RGB) && fLocation != vnTBitmap) SetLocation(vnTBitmap);
  }
  if (!fCanvas) fCanvas = std::make_shared<TVNCanvas>();

  TVNSurface s;
  if (!IsEmpty() && fLocation == vnTBitmap && fMemory && (fPixelFormat == vn24RGB || fPixelFormat == vn32RGB)) {
    // Row y of the canvas is ScanLine(y), whatever the origin: bottom-up rows give a negative
    // stride, rows mirrored by vnboTOPLEFT a positive one.
    uint8_t* top = ScanLine(0);
    s.Bits = top;
    s.Stride = fHeight > 1 ? ScanLine(1) - top : -fRowLen;
    s.Width = fWidth;
    s.Height = fHeight;
    s.BitsPerPixel = fBitCount;
  }
  if (!SameSurface(s, fCanvas->Surface())) fCanvas->SetSurface(s);
  return fCanvas.get();
}

}  // namespace varnix
