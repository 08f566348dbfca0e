/*
 * Registers the bitmap read and write adapters together under the ioBMP type.
 */
#include "codecs/bmpfilt/bmpfilt.h"
#include "io/VNCodecApi.h"

namespace varnix {

VN_CODEC_REGISTRATION(bmpfilt) {
  Registry.Add(TVNCodecEntry{.FileType = ioBMP, .Read = &BmpCodecRead, .Write = &BmpCodecWrite});
}

}  // namespace varnix
