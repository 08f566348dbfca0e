/*
 * Registers the adapters that read, write and rewrite EXIF or IPTC blocks as the ioJPEG codec
 * entry.
 */
#include "codecs/jpegfilt/jpegfilt.h"
#include "io/VNCodecApi.h"

namespace varnix {

VN_CODEC_REGISTRATION(jpegfilt) {
  Registry.Add(TVNCodecEntry{.FileType = ioJPEG, .Read = &JpegCodecRead, .Write = &JpegCodecWrite,
                             .InjectEXIF = &JpegCodecInjectEXIF, .InjectIPTC = &JpegCodecInjectIPTC});
}

}  // namespace varnix
