#include "codecs/pcxfilter/pcxfilter.h"
#include "io/VNCodecApi.h"

namespace varnix {

namespace {

void ReadPcx(TVNCodecCall& Call) {
  ReadPcxImage(Call.Stream, Call.Bitmap, Call.Params, Call.ParamsOnly, Call.Progress, -1);
}
void WritePcx(TVNCodecCall& Call) { WritePcxImage(Call.Stream, Call.Bitmap, Call.Params, Call.Progress); }
void ReadDcx(TVNCodecCall& Call) { ReadDcxPage(Call.Stream, Call.Bitmap, Call.Params, Call.ParamsOnly, Call.Progress); }
void WriteDcx(TVNCodecCall& Call) { WriteDcxFile(Call.Stream, Call.Bitmap, Call.Params, Call.Progress); }
void InsertDcx(TVNCodecCall& Call) { Call.Result = InsertDcxPage(Call.Stream, Call.Bitmap, Call.Params, Call.Progress); }

}  // namespace

VN_CODEC_REGISTRATION(pcxfilter) {
  Registry.Add(TVNCodecEntry{.FileType = ioPCX, .Read = &ReadPcx, .Write = &WritePcx});
  Registry.Add(TVNCodecEntry{.FileType = ioDCX, .Read = &ReadDcx, .Write = &WriteDcx, .FrameCount = &CountDcxPages,
                             .Insert = &InsertDcx});
}

}  // namespace varnix
