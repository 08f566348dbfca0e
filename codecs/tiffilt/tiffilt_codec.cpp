#include "codecs/tiffilt/tifdir.h"
#include "io/VNCodecApi.h"

namespace varnix {

// Pages are counted from the directory chain; the page reader and writer are not built yet.
VN_CODEC_REGISTRATION(tiffilt) {
  Registry.Add(TVNCodecEntry{.FileType = ioTIFF, .FrameCount = &TIFFCountDirectories});
}

}  // namespace varnix
