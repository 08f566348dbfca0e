#pragma once
// Pixel format conversions and the per-pixel colour rules.
#include "image/VNBitmap.h"
#include "image/VNDefs.h"

namespace varnix {

// Converts the pixels of Bitmap in place to NewFormat, keeping its alpha channel, parameters and
// events. Answers true when the bitmap is in NewFormat afterwards; raises EVNException for a pair
// that cannot be converted.
bool VNConvertPixelFormat(TVNBitmap& Bitmap, TVNPixelFormat NewFormat);

// Pixel read and write rules of TVNBitmap::Pixels. x and y are inside the image.
TRGB VNReadPixel(TVNBitmap& Bitmap, int x, int y);
void VNWritePixel(TVNBitmap& Bitmap, int x, int y, const TRGB& Value);

// The CMYK rule (stored inverted values) and the Lab rule.
TCMYK VNRGB2CMYK(const TRGB& Value);
TRGB VNCMYK2RGB(const TCMYK& Value);
TCIELab VNRGB2CIELab(const TRGB& Value);
TRGB VNCIELab2RGB(const TCIELab& Value);

// Gray of a colour by the global weights.
uint8_t VNRGB2Gray(const TRGB& Value);

}  // namespace varnix
