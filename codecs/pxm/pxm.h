#pragma once
// Readers and writers of the portable any-map family (PBM, PGM, PPM: "P1" to "P6") and of the
// wireless bitmap (WBMP, type 0).
#include "io/VNCodecApi.h"
#include "io/VNProgress.h"

namespace varnix {

class TStream;
class TVNBitmap;
class TIOParams;

// Key of Params.Dict() under which the any-map reader leaves the file's maximum sample value.
inline constexpr const char* kPxmMaxValueKey = "PXM_MaxValue";

// Reads the any-map at the stream's position. Header comments go to PXM_Comments, the maximum
// value to Dict()[kPxmMaxValueKey]. Bitmaps come as vn1g (P1, P4), vn24RGB (everything else), or
// with NativePixelFormat vn16g / vn48RGB for 16-bit binary samples. A bad header, a size of 0, a
// maximum of 0 or above 65535, or binary rows that the data cannot hold set *Progress.Aborting;
// ASCII rows that end early leave the rest of the picture as allocated. A picture beyond the
// pixel limit raises EVNPixelLimit before anything is allocated for it.
void ReadPxmImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, bool ParamsOnly, TProgressRec& Progress);

// Writes Bitmap as a binary any-map: P4 for one bit per sample (or a vn1g bitmap), P5 for gray
// (8 or 16 bits), P6 with maximum 65535 for 16-bit colour or a vn48RGB bitmap, else P6 with 255.
// A short write sets *Progress.Aborting.
void WritePxmImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

// Reads a type-0 WBMP into a vn1g bitmap (1 = white). Missing rows set *Progress.Aborting; a
// picture beyond the pixel limit raises EVNPixelLimit.
void ReadWbmpImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, bool ParamsOnly, TProgressRec& Progress);

// Writes Bitmap as a type-0 WBMP, reducing a copy to two colours when it is not vn1g.
void WriteWbmpImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

}  // namespace varnix
