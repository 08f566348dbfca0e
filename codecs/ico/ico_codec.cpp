#include <algorithm>

#include "codecs/ico/ico.h"
#include "codecs/ico/ico_detect.h"
#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "image/VNParams.h"
#include "io/VNCodecApi.h"

namespace varnix {

namespace {

void ReadIco(TVNCodecCall& Call) {
  ReadIcoImage(Call.Stream, Call.Bitmap, Call.Params, vnliNone, false, Call.Mask, Call.Progress, Call.ParamsOnly);
}
void ReadCur(TVNCodecCall& Call) {
  ReadCurImage(Call.Stream, Call.Bitmap, Call.Params, false, Call.Mask, Call.Progress, Call.ParamsOnly);
}

// One image per leading entry of ICO_Sizes with a width (at most 32), at the depths of
// ICO_BitCount; without any, one image of the bitmap's own size (at most 256 on its longer side). A bitmap
// that is neither vn1g nor vn24RGB is written from a vn24RGB copy, which keeps the alpha channel.
void WriteIco(TVNCodecCall& Call) {
  TIOParams& p = Call.Params;
  std::vector<TIOICOSize> sizes;
  std::vector<int> bits;
  for (int i = 0; i < IOICO_MAXIMAGES && p.ICO_Sizes(i).cx > 0; ++i) {
    sizes.push_back(p.ICO_Sizes(i));
    bits.push_back(p.ICO_BitCount(i));
  }
  if (sizes.empty()) {
    sizes.push_back(VNIconSizeFor(Call.Bitmap.Width(), Call.Bitmap.Height()));
    bits.push_back(p.ICO_BitCount(0));
  }
  TVNBitmap* bmp = &Call.Bitmap;
  std::unique_ptr<TVNBitmap> copy;
  if (bmp->PixelFormat() != vn1g && bmp->PixelFormat() != vn24RGB) {
    copy = std::make_unique<TVNBitmap>(bmp);
    if (!VNConvertPixelFormat(*copy, vn24RGB)) {
      if (Call.Progress.Aborting) Call.Progress.Aborting->store(true);
      return;
    }
    bmp = copy.get();
  }
  WriteIcoFile(Call.Stream, *bmp, p, bits.data(), sizes.data(), int(sizes.size()), Call.Progress);
}

}  // namespace

VN_CODEC_REGISTRATION(ico) {
  Registry.Add(TVNCodecEntry{.FileType = ioICO, .Read = &ReadIco, .Write = &WriteIco, .FrameCount = &CountIcoImages});
  Registry.Add(TVNCodecEntry{.FileType = ioCUR, .Read = &ReadCur, .FrameCount = &CountCurImages});
}

}  // namespace varnix
