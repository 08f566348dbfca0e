/*
 * Registers PNG under ioPNG, with two adapters that unpack the codec call into the arguments of
 * LoadPngImage and SavePngImage; no state is kept.
 */
#include "codecs/pngfilt/pngfilt.h"
#include "io/VNCodecApi.h"

namespace varnix {

namespace {

void ReadPng(TVNCodecCall& Call) {
  LoadPngImage(Call.Stream, Call.Bitmap, Call.Params, Call.Progress, Call.ParamsOnly);
}
void WritePng(TVNCodecCall& Call) { SavePngImage(Call.Stream, Call.Bitmap, Call.Params, Call.Progress); }

}  // namespace

VN_CODEC_REGISTRATION(pngfilt) {
  Registry.Add(TVNCodecEntry{.FileType = ioPNG, .Read = &ReadPng, .Write = &WritePng});
}

}  // namespace varnix
