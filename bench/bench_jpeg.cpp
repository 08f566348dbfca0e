// JPEG decoding of a 12-megapixel photograph at full size and with DCT scaling, and encoding.
// The photograph is $VARNIX_BENCH_PHOTO, else /tmp/varnix-photos/photo_000.jpg when
// bench/compare/make-photos.sh made it,
// otherwise a picture with gradients and grain encoded here at quality 90.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "bench/bench_picture.h"
#include "codecs/jpegfilt/jpegfilt.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "io/VNProgress.h"
#include "platform/VNStreams.h"

using namespace varnix;

namespace {

using bench::MakePicture;

const std::vector<uint8_t>& Photo() {
  static const std::vector<uint8_t> data = [] {
    const char* path = std::getenv("VARNIX_BENCH_PHOTO");
    // An unset or empty variable selects the fixed path. A file that cannot be opened is no error
    // here: it yields no bytes, and the empty check below moves on to the generated picture.
    std::ifstream f(path && *path ? path : "/tmp/varnix-photos/photo_000.jpg", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!d.empty()) return d;
    auto pic = MakePicture();
    TIOParams p;
    p.SetJPEG_Quality(90);
    TMemoryStream ms;
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting);
    SaveJpegImage(ms, *pic, p, progress);
    return ms.Data();
  }();
  return data;
}

void Decode(benchmark::State& state, TIOJPEGScale Scale) {
  const std::vector<uint8_t>& data = Photo();
  // Kept outside the loop so that the passes decode into one bitmap and its width can still be
  // read after the last pass.
  TVNBitmap bmp;
  for (auto _ : state) {
    TReadOnlyMemoryStream ms(data.data(), int64_t(data.size()));
    TIOParams p;
    p.SetJPEG_Scale(Scale);
    // A new flag for each pass, declared before the progress record made from it; it is read after
    // the load to learn of a failure.
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting);
    LoadJpegImage(ms, nullptr, bmp, false, -1, true, true, false, true, false, false, progress, p);
    if (aborting) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bmp.ScanLine(0));
  }
  // Shows the effect of the scale: a picture 4000 wide reports 500 at one eighth.
  state.counters["width"] = bmp.Width();
  // Counts the encoded bytes, which are the same for the three scales, so their rates compare
  // directly.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_DecodeFull(benchmark::State& state) { Decode(state, ioJPEG_FULLSIZE); }
void BM_DecodeHalf(benchmark::State& state) { Decode(state, ioJPEG_HALF); }
void BM_DecodeEighth(benchmark::State& state) { Decode(state, ioJPEG_EIGHTH); }

void BM_Encode(benchmark::State& state) {
  // The generated picture is used even when Photo() reads a file, so the encoding input does not
  // depend on the environment.
  static std::unique_ptr<TVNBitmap> pic = MakePicture();
  for (auto _ : state) {
    TMemoryStream ms;
    TIOParams p;
    p.SetJPEG_Quality(80);
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting);
    SaveJpegImage(ms, *pic, p, progress);
    benchmark::DoNotOptimize(ms.Size());
  }
}

}  // namespace

BENCHMARK(BM_DecodeFull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeHalf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeEighth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);
