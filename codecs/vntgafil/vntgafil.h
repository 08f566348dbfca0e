#pragma once
// TGA pictures: colour-mapped, true-colour and grey, uncompressed or run-length coded, with the
// version-2 footer and extension area.
#include <memory>

#include "io/VNProgress.h"

namespace varnix {

class TStream;
class TVNBitmap;
class TIOParams;
class TVNMask;

// Reads the picture at the stream's position (the footer is looked for at the end of the stream).
// Depth 1 gives vn1g, every other depth vn24RGB; transparency (32-bit pixels or map entries, grey
// with alpha) comes back in Mask unless IgnoreAlpha, and only when some pixel is not fully clear.
// Fills Params (size, depth, the TGA_ fields, ColorMap). A truncated header, a size of 0, an
// unsupported image type or depth, or pixel data that ends early set *Progress.Aborting.
void ReadTgaImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, bool IgnoreAlpha,
                  std::unique_ptr<TVNMask>& Mask, bool ParamsOnly, TProgressRec& Progress);

// Writes Bitmap (vn1g or vn24RGB) with the depth that Params.BitsPerSample x SamplesPerPixel ask
// for: 1, 4 or 8 bits with a map (8-bit grey with TGA_GrayLevel), otherwise 24 bits, or 32 when
// Alpha is given. TGA_Compressed run-length codes 8- and 24-bit rows. A footer and extension area
// carry the TGA_ fields. Another pixel format or a short write set *Progress.Aborting.
void WriteTgaImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TVNMask* Alpha, TProgressRec& Progress);

}  // namespace varnix
