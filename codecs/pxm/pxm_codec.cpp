// How the load/save component calls the any-map and WBMP codecs.
#include "codecs/pxm/pxm.h"
#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "image/VNParams.h"
#include "image/VNSettings.h"
#include "io/VNCodecApi.h"

namespace varnix {

namespace {

void Abort(TVNCodecCall& Call) {
  if (Call.Progress.Aborting) Call.Progress.Aborting->store(true);
}

// Any-map: gray and 16-bit bitmaps are written as they are, anything else from a vn24RGB copy, so
// that the caller's bitmap is left alone. With automatic bit depth the depth then follows the
// copy's format (a palette picture is colour, not gray).
void WritePxm(TVNCodecCall& Call) {
  TVNBitmap& bmp = Call.Bitmap;
  const TVNPixelFormat pf = bmp.PixelFormat();
  if (pf == vn1g || pf == vn8g || pf == vn16g || pf == vn24RGB || pf == vn48RGB)
    return WritePxmImage(Call.Stream, bmp, Call.Params, Call.Progress);
  TVNBitmap copy(&bmp);
  if (!VNConvertPixelFormat(copy, vn24RGB)) return Abort(Call);
  if (VNGlobalSettings().AutoSetBitDepth()) Call.Params.UpdateBitDepth(vn24RGB, ioPXM);
  WritePxmImage(Call.Stream, copy, Call.Params, Call.Progress);
}

// WBMP: the writer reduces anything but vn1g to two colours itself.
void WriteWbmp(TVNCodecCall& Call) { WriteWbmpImage(Call.Stream, Call.Bitmap, Call.Params, Call.Progress); }

void ReadPxm(TVNCodecCall& Call) { ReadPxmImage(Call.Stream, Call.Bitmap, Call.Params, Call.ParamsOnly, Call.Progress); }
void ReadWbmp(TVNCodecCall& Call) {
  ReadWbmpImage(Call.Stream, Call.Bitmap, Call.Params, Call.ParamsOnly, Call.Progress);
}

}  // namespace

VN_CODEC_REGISTRATION(pxm) {
  Registry.Add(TVNCodecEntry{.FileType = ioPXM, .Read = &ReadPxm, .Write = &WritePxm});
  Registry.Add(TVNCodecEntry{.FileType = ioWBMP, .Read = &ReadWbmp, .Write = &WriteWbmp});
}

}  // namespace varnix
