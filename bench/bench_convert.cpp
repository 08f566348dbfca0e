// Conversion kernels on a 12-megapixel 24-bit picture: to gray, to one bit and to a palette.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>

#include "bench/bench_picture.h"
#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "image/VNQuantizer.h"

using namespace varnix;

namespace {

constexpr int kW = bench::kPictureW, kH = bench::kPictureH;

TVNBitmap& Photo() {
  // Grain 9 gives noise from -4 to 4 instead of the default's -6 to 6. The one picture serves
  // every benchmark here, so a kernel must leave its source unchanged.
  static std::unique_ptr<TVNBitmap> b = bench::MakePicture(9);
  return *b;
}

void Convert(benchmark::State& state, TVNPixelFormat to, TVNDitherMethod dither) {
  TVNBitmap& src = Photo();
  for (auto _ : state) {
    // A new target for each pass puts its allocation inside the measured time.
    TVNBitmap dst(kW, kH, to);
    dst.SetDefaultDitherMethod(dither);
    dst.CopyAndConvertFormat(&src);
    benchmark::DoNotOptimize(dst.ScanLine(0));
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kW) * kH);
}

void BM_To8g(benchmark::State& state) { Convert(state, vn8g, vnThreshold); }
// Differs from BM_To1gOrdered in the dither method alone, so the gap between the two times is the
// cost of the method.
void BM_To1gThreshold(benchmark::State& state) { Convert(state, vn1g, vnThreshold); }
void BM_To1gOrdered(benchmark::State& state) { Convert(state, vn1g, vnOrdered); }
void BM_To8pQuantizer(benchmark::State& state) { Convert(state, vn8p, vnThreshold); }

// Palette construction alone (NeuQuant at the automatic sampling of a 12-MP picture).
void BM_QuantizerBuild(benchmark::State& state) {
  TVNBitmap& src = Photo();
  TRGB map[256];
  for (auto _ : state) {
    // The quantizer fills map while it is constructed, so making q inside the loop is the work
    // being timed.
    TVNQuantizer q(&src, map, 256);
    benchmark::DoNotOptimize(q.FoundColors());
  }
}

}  // namespace

BENCHMARK(BM_To8g)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_To1gThreshold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_To1gOrdered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_To8pQuantizer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuantizerBuild)->Unit(benchmark::kMillisecond);
