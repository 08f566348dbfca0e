#include <algorithm>

#include "codecs/pcxfilter/pcxfilter.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "io/VNCodecApi.h"

namespace varnix {

namespace {

// The writer takes 1, 4, 8 or 24 bits in all. Parameters left by a picture of another depth (a
// 16-bit TGA, a 2-bit PCX) would make it refuse the save: such pages are written in the depth of
// the bitmap instead, 1 bit for vn1g and 24 bits for everything else.
void FitBitDepth(TVNCodecCall& Call) {
  TIOParams& p = Call.Params;
  const int bits = p.BitsPerSample(), samples = std::min(p.SamplesPerPixel(), 3);
  const int total = bits == 1 ? 1 : bits * samples;
  if (total == 1 || total == 4 || total == 8 || total == 24) return;
  const bool mono = Call.Bitmap.PixelFormat() == vn1g;
  p.SetBitsPerSample(mono ? 1 : 8);
  p.SetSamplesPerPixel(mono ? 1 : 3);
}

void ReadPcx(TVNCodecCall& Call) {
  // A stream header block gives the page's length, and with it the place of the trailing palette.
  ReadPcxImage(Call.Stream, Call.Bitmap, Call.Params, Call.ParamsOnly, Call.Progress,
               Call.DataLength > 0 ? Call.DataLength : -1);
}
void WritePcx(TVNCodecCall& Call) {
  FitBitDepth(Call);
  WritePcxImage(Call.Stream, Call.Bitmap, Call.Params, Call.Progress);
}
void ReadDcx(TVNCodecCall& Call) { ReadDcxPage(Call.Stream, Call.Bitmap, Call.Params, Call.ParamsOnly, Call.Progress); }
void WriteDcx(TVNCodecCall& Call) {
  FitBitDepth(Call);
  WriteDcxFile(Call.Stream, Call.Bitmap, Call.Params, Call.Progress);
}
void InsertDcx(TVNCodecCall& Call) {
  FitBitDepth(Call);
  Call.Result = InsertDcxPage(Call.Stream, Call.Bitmap, Call.Params, Call.Progress);
}

}  // namespace

VN_CODEC_REGISTRATION(pcxfilter) {
  Registry.Add(TVNCodecEntry{.FileType = ioPCX, .Read = &ReadPcx, .Write = &WritePcx});
  Registry.Add(TVNCodecEntry{.FileType = ioDCX, .Read = &ReadDcx, .Write = &WriteDcx, .FrameCount = &CountDcxPages,
                             .Insert = &InsertDcx});
}

}  // namespace varnix
