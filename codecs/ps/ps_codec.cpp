// How the load/save component calls the PostScript writer: a one-page document per save.
#include "codecs/ps/ps.h"
#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "image/VNParams.h"
#include "image/VNSettings.h"
#include "io/VNCodecApi.h"

namespace varnix {

namespace {

// Pages take vn1g or vn24RGB; other formats are written from a vn24RGB copy so that the caller's
// bitmap is left alone.
void WritePs(TVNCodecCall& Call) {
  TVNBitmap& bmp = Call.Bitmap;
  const TVNPixelFormat pf = bmp.PixelFormat();
  if (pf == vn1g || pf == vn24RGB) return WritePSImage(Call.Stream, bmp, Call.Params, Call.Progress);
  TVNBitmap copy(&bmp);
  if (!VNConvertPixelFormat(copy, vn24RGB)) {
    if (Call.Progress.Aborting) Call.Progress.Aborting->store(true);
    return;
  }
  if (VNGlobalSettings().AutoSetBitDepth()) Call.Params.UpdateBitDepth(vn24RGB, ioPS);
  WritePSImage(Call.Stream, copy, Call.Params, Call.Progress);
}

}  // namespace

VN_CODEC_REGISTRATION(ps) { Registry.Add(TVNCodecEntry{.FileType = ioPS, .Write = &WritePs}); }

}  // namespace varnix
