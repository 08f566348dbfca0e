#pragma once
// Resampling of image buffers: the dispatcher used by scaled drawing and thumbnails, the fast
// linear box/linear resampler, the separable kernel resampler of the classic filters, bilinear and
// bicubic interpolation, one-bit projections and the nearest-pixel stretch.
//
// Every routine fills a destination that the caller has allocated at the target size. Rows are
// reached through ScanLine only, one row at a time per bitmap, so file-located bitmaps work too.
// The routines depend on the image model only.
#include <cstdint>
#include <functional>

#include "image/VNBitmap.h"
#include "image/VNDefs.h"
#include "platform/VNBase.h"

namespace varnix {

// Optional progress receiver of the resamplers: whole percentages, each reported once; answering
// false stops the work (the destination is then partly filled).
using TVNResampleProgress = std::function<bool(int Percent)>;

// Resizes Source into Dest (allocated by the caller at the target size) with Filter.
// - 1 x 1 source: Dest is filled with that pixel (in Source's format when Dest has it, else vn24RGB).
// - rfBilinear, rfBicubic: interpolation when both are vn8g, vn24RGB or vn32RGB of the same format;
//   otherwise the global DefaultResampleFilter is used instead.
// - rfWIC* filters map to rfNearest, rfTriangle, rfMitchell, rfFastLinear and rfLanczos3.
// - vn8g or vn16g into the same format: grey routines with the same filter.
// - anything else: Source is taken as a vn24RGB copy and Dest becomes vn24RGB.
// - rfFastLinear: box average when reducing, linear interpolation when enlarging (integer exact);
//   rfProjectBW / rfProjectWB: darkest / brightest sample of each box; rfNone: nearest pixel;
//   rfTriangle .. rfLinear: the separable kernel resampler.
// An alpha channel of Source is resampled along with the image into Dest's alpha channel; without
// one, Dest's alpha channel is removed. Empty bitmaps do nothing.
void _ResampleEx(TVNBitmap& Source, TVNBitmap& Dest, TResampleFilter Filter);
// Same with a progress receiver and a destination sub-rectangle (right and bottom exclusive; null =
// the whole of Dest). Outside the rectangle Dest is left as it is; a rectangle that is not inside
// Dest raises EVNException "Invalid Destination".
void _ResampleEx(TVNBitmap& Source, TVNBitmap& Dest, TResampleFilter Filter, const TVNResampleProgress& OnProgress,
                 const TRect* DestRect = nullptr);

// Nearest-pixel resize keeping the pixel format: destination column i takes source column
// min(sw - 1, Trunc(sw / dw * i)), rows likewise. Dest keeps its size and takes Source's format
// (and palette); an alpha channel is stretched along.
void _VNBmpStretchEx(TVNBitmap& Source, TVNBitmap& Dest);

// Resizes a vn1g Source. With rfProjectBW (black wins) or rfProjectWB (white wins) a vn1g Dest keeps
// one bit per pixel; otherwise the bits are taken as grey 0/255 and resampled with Filter into Dest
// (vn8g stays vn8g, vn1g is thresholded at 128, any other format becomes vn24RGB).
void _Resample1BitEx(TVNBitmap& Source, TVNBitmap& Dest, TResampleFilter Filter);

// Resizes Bitmap in place to NewWidth x NewHeight with Filter (through _ResampleEx; rfNone stretches
// in the bitmap's own format). Sizes below 1 raise EVNException "Invalid size".
void VNResampleBitmap(TVNBitmap& Bitmap, int NewWidth, int NewHeight, TResampleFilter Filter);

// The filter a request is served with once the imaging-component filters are mapped to our own.
TResampleFilter VNMapResampleFilter(TResampleFilter Filter);

}  // namespace varnix
