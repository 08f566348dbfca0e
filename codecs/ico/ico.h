#pragma once
// Readers of icon (ICO) and cursor (CUR) files and the icon writer. An icon file holds several
// images; each is a device-independent bitmap with a colour (XOR) part and a one-bit AND mask
// (1 = transparent), or a whole PNG stream.
#include <memory>

#include "image/VNParamTypes.h"
#include "io/VNProgress.h"

namespace varnix {

class TStream;
class TVNBitmap;
class TIOParams;
class TVNMask;

// What the reader does with a 256-pixel image whose visible part lies in its top rows: nothing,
// refuse it, or cut it to its visible part (the transparency then comes in the alpha channel).
enum TVNLargeIconMode { vnliNone = 0, vnliReject = 1, vnliCrop = 2 };

// Reads image ICO_ImageIndex of the icon file at the stream's position (a bitmap file starting
// with "BM" is read as a bitmap). Fills ImageCount, ICO_Sizes, ICO_BitCount, ICO_Format, the size,
// depth, resolution and ColorMap. Pixels: vn1g for one bit, else vn24RGB; with NativePixelFormat
// 4 and 8 bits stay vn8p. Transparent pixels of images without their own alpha get ICO_Background;
// unless IgnoreAlpha, transparency comes back in Mask (8 bits, 255 opaque), left empty when every
// pixel is opaque. PNG images come from the PNG reader with their own alpha channel. A bad index,
// directory or header, or data that cannot hold the image, sets *Progress.Aborting; an image beyond
// the pixel limit raises EVNPixelLimit before its pixels are allocated.
void ReadIcoImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TVNLargeIconMode LargeIconMode,
                  bool IgnoreAlpha, std::unique_ptr<TVNMask>& Mask, TProgressRec& Progress, bool ParamsOnly);

// Reads image CUR_ImageIndex of a cursor file, with its hot spot in CUR_XHotSpot and CUR_YHotSpot;
// CUR_Background takes the place of ICO_Background.
void ReadCurImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, bool IgnoreAlpha,
                  std::unique_ptr<TVNMask>& Mask, TProgressRec& Progress, bool ParamsOnly);

// Writes Bitmap as an icon file of Count images: image i is the bitmap resampled to Sizes[i] at
// BitCounts[i] bits (1, 4, 8, 24 or 32; 15 is 24, 0 the params' depth). With ICO_Format vnifPNG
// the images are PNG streams. An alpha channel becomes the AND mask (and the alpha bytes of 32-bit
// images). A bad size or depth, or a short write, sets *Progress.Aborting.
// The size of an icon image for a picture of W x H: the picture's own, scaled down to 256 on its
// longer side when it is larger.
TIOICOSize VNIconSizeFor(int W, int H);

void WriteIcoFile(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, const int* BitCounts,
                  const TIOICOSize* Sizes, int Count, TProgressRec& Progress);

}  // namespace varnix
