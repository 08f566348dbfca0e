#pragma once
// Pixel format conversions and the per-pixel colour rules: the gray, CMYK and Lab rules, the
// conversions between every pair of pixel formats, the two-colour reduction and the row
// colour-space conversion used by the codecs.
#include <cstdint>
#include <memory>

#include "image/VNBitmap.h"
#include "image/VNDefs.h"
#include "image/VNSettings.h"

namespace varnix {

// Converts the pixels of Bitmap in place to NewFormat (TVNBitmap::SetPixelFormat calls it). The
// bitmap keeps its alpha channel, parameters and events; fourth-byte alpha is moved into the alpha
// channel first unless NewFormat is vn32RGB. Answers true when the bitmap is in NewFormat
// afterwards; an empty bitmap, vnNull as target or a failed allocation leave it unchanged (false).
bool VNConvertPixelFormat(TVNBitmap& Bitmap, TVNPixelFormat NewFormat);

// Converts every row of Source into Dest's format (both the same size, else nothing happens). The
// dither method is Dest's; the gray display window (BlackValue/WhiteValue) is Source's. Answers
// true when the display window was applied.
bool VNCopyAndConvertFormat(TVNBitmap& Dest, TVNBitmap& Source);

// Pixel read and write rules of TVNBitmap::Pixels. Coordinates outside the image read black and
// are not written.
TRGB VNReadPixel(TVNBitmap& Bitmap, int x, int y);
void VNWritePixel(TVNBitmap& Bitmap, int x, int y, const TRGB& Value);

// The CMYK rule (stored inverted values) and the Lab rule.
TCMYK VNRGB2CMYK(const TRGB& Value);
TRGB VNCMYK2RGB(const TCMYK& Value);
TCIELab VNRGB2CIELab(const TRGB& Value);
TRGB VNCIELab2RGB(const TCIELab& Value);

// Gray of a colour by the global weights, (r * R + g * G + b * B) div 100, limited to 0..255.
uint8_t VNRGB2Gray(const TRGB& Value);

// The 8 x 8 ordered-dither matrix, indexed [x mod 8][y mod 8].
extern const uint8_t VNBayerMatrix[8][8];

// Format that CheckFormat converts Current to for the allowed set: the first of Current's
// preferred conversions that the set holds, else the allowed format of the highest value
// (vn32RGB down to vn1g); vnNull when the set offers none.
TVNPixelFormat VNPreferredFormat(TVNPixelFormat Current, TVNPixelFormats AllowedFormats);

// Two-colour reduction: a new vn1g bitmap of Source's size. When Source holds exactly two colours,
// bit 0 is OutColor0 (the darker; equal grays keep the order of appearance) and bit 1 is
// OutColor1. Otherwise Source is converted by its own dither method (KeepDitherMethod) or by
// vnThreshold, and the out colours are not set.
std::unique_ptr<TVNBitmap> VNConvertTo1Bit(TVNBitmap* Source, TRGB& OutColor0, TRGB& OutColor1,
                                           bool KeepDitherMethod);

// Built-in row colour conversion (plain formulas; no colour engine). Pairs: RGB->BGR (swap),
// BGR->BGR, BGR<->CMYK, BGR<->CIELab, BGR->Gray8, BGR->Gray16 (gray x 256), Gray8->BGR,
// Gray16->BGR, RGB48->BGR, RGB48_SE->BGR, YCBCR->BGR, RGB->RGB. Other pairs give zeros.
void VNDefaultConvertColor(const void* InputScanline, TVNCMSColorSpace InputColorSpace, void* OutputScanline,
                           TIOParams* IOParams, int PixelCount, TVNCMSColorSpace OutputColorSpace);

// Converts one row through the global ConvertColorFunction, or the built-in one when it is empty.
void VNConvertColor(const void* InputScanline, TVNCMSColorSpace InputColorSpace, void* OutputScanline,
                    TIOParams* IOParams, int PixelCount, TVNCMSColorSpace OutputColorSpace);

// Bytes per pixel of a colour space of the hook.
int VNColorSpaceBytes(TVNCMSColorSpace Space);

}  // namespace varnix
