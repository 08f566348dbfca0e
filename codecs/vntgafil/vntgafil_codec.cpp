#include "codecs/vntgafil/vntgafil.h"
#include "image/VNBitmap.h"
#include "image/VNDefs.h"
#include "io/VNCodecApi.h"

namespace varnix {

namespace {

void ReadTga(TVNCodecCall& Call) {
  ReadTgaImage(Call.Stream, Call.Bitmap, Call.Params, false, Call.Mask, Call.ParamsOnly, Call.Progress);
}

// Pixel formats other than vn1g and vn24RGB are written from a 24-bit copy; the alpha channel goes
// along as a mask.
void WriteTga(TVNCodecCall& Call) {
  TVNBitmap* src = &Call.Bitmap;
  std::unique_ptr<TVNBitmap> copy;
  if (!src->IsEmpty() && src->PixelFormat() != vn1g && src->PixelFormat() != vn24RGB) {
    copy = std::make_unique<TVNBitmap>();
    if (copy->Allocate(src->Width(), src->Height(), vn24RGB)) copy->CopyAndConvertFormat(src);
    src = copy.get();
  }
  std::unique_ptr<TVNMask> mask;
  if (TVNBitmap* alpha = Call.Bitmap.AlphaChannelOpt(); alpha && Call.Bitmap.HasAlphaChannel()) {
    mask = std::make_unique<TVNMask>();
    alpha->CopyToTVNMask(*mask);
  }
  WriteTgaImage(Call.Stream, *src, Call.Params, mask.get(), Call.Progress);
}

}  // namespace

VN_CODEC_REGISTRATION(vntgafil) { Registry.Add(TVNCodecEntry{.FileType = ioTGA, .Read = &ReadTga, .Write = &WriteTga}); }

}  // namespace varnix
