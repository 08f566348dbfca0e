// The DICOM entry of the codec registry: loads (one frame, or every frame for the multi-image
// list) and frame counts.
#include "codecs/vndicom/vndicom.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "io/VNCodecApi.h"

namespace varnix {

namespace {

void ReadDicom(TVNCodecCall& Call) {
  ReadDicomImage(Call.Stream, Call.Bitmap, Call.Params, Call.ParamsOnly, Call.Progress, Call.FrameSink);
}

}  // namespace

VN_CODEC_REGISTRATION(vndicom) {
  Registry.Add(TVNCodecEntry{.FileType = ioDICOM, .Read = &ReadDicom, .FrameCount = &CountDicomFrames});
}

}  // namespace varnix
