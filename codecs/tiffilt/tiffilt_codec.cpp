#include "codecs/tiffilt/tiffilt.h"
#include "io/VNCodecApi.h"

namespace varnix {

VN_CODEC_REGISTRATION(tiffilt) {
  Registry.Add(TVNCodecEntry{.FileType = ioTIFF, .Read = &TiffCodecRead, .FrameCount = &CountTiffPages});
}

}  // namespace varnix
