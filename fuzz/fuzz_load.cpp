// Loads arbitrary bytes the way a caller that knows nothing about them would: the format by
// content, then TVarnixIO.LoadFromStream. A header pass first refuses images whose pixels alone
// would exceed the fuzzer's memory limit, so that large but honest claims do not count as faults.
#include "fuzz/fuzz_load.h"

#include <algorithm>
#include <atomic>

#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "image/VNSettings.h"
#include "io/VNCodecApi.h"
#include "io/VNDetect.h"
#include "io/VNProgress.h"
#include "io/VNVarnixIO.h"
#include "platform/VNStreams.h"

namespace {

constexpr int64_t kMaxPixels = int64_t(1) << 26;  // 64 M pixels: 256 MB at 32 bits

}  // namespace

int FuzzLoad(const uint8_t* Data, size_t Size) {
  using namespace varnix;
  TReadOnlyMemoryStream stream(Data, int64_t(Size));
  const TIOFileType type = VNDetectStreamType(stream);
  if (type == ioUnknown) return 0;
  const TVNCodecEntry hooks = VNCodecFor(type);
  if (!hooks.Read) return 0;

  TVarnixIO io;
  {
    TVNBitmap probe;
    TIOParams params;
    std::atomic<bool> abort{false};
    TProgressRec progress = NullProgressRec(abort);
    TVNCodecCall call{io, stream, probe, params, progress, true};
    hooks.Read(call);
    if (abort.load()) return 0;
    if (int64_t(params.Width()) * params.Height() > kMaxPixels) return 0;
    stream.SetPosition(0);
  }
  try {
    io.LoadFromStream(stream, type);
    // Animations: also compose the last frame (of the first 64), which runs every disposal on the way.
    if (type == ioGIF && io.Params().ImageCount() > 1) {
      io.Params().SetImageIndex(std::min(io.Params().ImageCount(), 64) - 1);
      stream.SetPosition(0);
      io.LoadFromStream(stream, type);
    }
  } catch (const EVNPixelLimit&) {
    // A canvas beyond the pixel limit is refused: the expected answer.
  }
  return 0;
}
