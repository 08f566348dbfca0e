#pragma once
// PNG reading and writing over the system libpng (unit pngfilt).
#include <memory>

#include "io/VNProgress.h"
#include "platform/VNBase.h"

namespace varnix {

class TStream;
class TVNBitmap;
class TIOParams;

// The writer's errors: an empty bitmap ("Invalid bitmap") and library errors ("Error on creating
// PNG").
class EInvalidGraphic : public EVNException {
 public:
  using EVNException::EVNException;
};

// Decodes the PNG at the stream's position into Bitmap (vn1g, vn8p, vn8g, vn16g or vn24RGB, with
// an alpha channel when the file has transparency) and fills Params. Bad or truncated data sets
// *Progress.Aborting; rows decoded before the error stay in the bitmap. With ParamsOnly only
// Params is filled. The stream is left after the image.
void LoadPngImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress, bool ParamsOnly);

// Encodes Bitmap as PNG at the stream's position. The colour type follows Params
// (SamplesPerPixel, BitsPerSample) and the bitmap's alpha channel. Raises EInvalidGraphic for an
// empty bitmap or a library error; a short write sets *Progress.Aborting.
void SavePngImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

}  // namespace varnix
