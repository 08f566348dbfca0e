#include "codecs/ico/ico_detect.h"
#include "io/VNCodecApi.h"

namespace varnix {

// Images are counted from the directory; the image reader and writer are not built yet.
VN_CODEC_REGISTRATION(ico) {
  Registry.Add(TVNCodecEntry{.FileType = ioICO, .FrameCount = &CountIcoImages});
  Registry.Add(TVNCodecEntry{.FileType = ioCUR, .FrameCount = &CountCurImages});
}

}  // namespace varnix
