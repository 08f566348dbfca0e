#include "codecs/pcxfilter/pcxfilter_detect.h"
#include "io/VNCodecApi.h"

namespace varnix {

// Pages are counted from the page table; the page reader and writer are not built yet.
VN_CODEC_REGISTRATION(pcxfilter) {
  Registry.Add(TVNCodecEntry{.FileType = ioDCX, .FrameCount = &CountDcxPages});
}

}  // namespace varnix
