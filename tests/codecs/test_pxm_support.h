#pragma once
// Helpers of the any-map and WBMP tests: the codecs called with a plain abort flag.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "codecs/pxm/pxm.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "io/VNProgress.h"
#include "platform/VNStreams.h"

namespace varnix::test {

using TPxmReadFn = void (*)(TStream&, TVNBitmap&, TIOParams&, bool, TProgressRec&);
using TPxmWriteFn = void (*)(TStream&, TVNBitmap&, TIOParams&, TProgressRec&);

// Answers true when the load was not aborted.
inline bool ReadWith(TPxmReadFn Read, TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, bool ParamsOnly = false) {
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting);
  Read(Stream, Bitmap, Params, ParamsOnly, progress);
  return !aborting.load();
}

inline bool ReadFileWith(TPxmReadFn Read, const std::string& FileName, TVNBitmap& Bitmap, TIOParams& Params) {
  TFileStream f(FileName, fmOpenRead);
  return ReadWith(Read, f, Bitmap, Params);
}

inline bool ReadBytesWith(TPxmReadFn Read, const std::string& Data, TVNBitmap& Bitmap, TIOParams& Params,
                          bool ParamsOnly = false) {
  TReadOnlyMemoryStream s(Data.data(), int64_t(Data.size()));
  return ReadWith(Read, s, Bitmap, Params, ParamsOnly);
}

// The written bytes; Aborted tells whether the writer set the abort flag.
inline std::string WriteWith(TPxmWriteFn Write, TVNBitmap& Bitmap, TIOParams& Params, bool* Aborted = nullptr) {
  TMemoryStream m;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting);
  Write(m, Bitmap, Params, progress);
  if (Aborted) *Aborted = aborting.load();
  return std::string(m.Data().begin(), m.Data().end());
}

}  // namespace varnix::test
