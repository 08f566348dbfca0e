/*
 * Registers the TIFF functions of tiffilt.h as the codec for ioTIFF, from reading and writing to
 * page counting and EXIF injection.
 */
#include "codecs/tiffilt/tiffilt.h"
#include "io/VNCodecApi.h"

namespace varnix {

VN_CODEC_REGISTRATION(tiffilt) {
  Registry.Add(TVNCodecEntry{.FileType = ioTIFF, .Read = &TiffCodecRead, .Write = &TiffCodecWrite,
                             .FrameCount = &CountTiffPages, .Insert = &TiffCodecInsert,
                             .Replace = &TiffCodecReplace, .InjectEXIF = &TiffCodecInjectEXIF});
}

}  // namespace varnix
