// The PSD entry of the codec registry: loads of the merged picture.
#include "codecs/vnpsd/vnpsd.h"
#include "image/VNBitmap.h"
#include "io/VNCodecApi.h"

namespace varnix {

namespace {

void ReadPsd(TVNCodecCall& Call) {
  ReadPsdImage(Call.Stream, Call.Bitmap, Call.Params, Call.Mask, Call.ParamsOnly, Call.Progress);
}

}  // namespace

VN_CODEC_REGISTRATION(vnpsd) { Registry.Add(TVNCodecEntry{.FileType = ioPSD, .Read = &ReadPsd}); }

}  // namespace varnix
