// Resampling and soft-shadow kernels at contact-sheet sizes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>

#include "image/VNBitmap.h"
#include "sheet/VNProc.h"
#include "image/VNResample.h"

namespace varnix {
namespace {

std::unique_ptr<TVNBitmap> Photo(int w, int h) {
  auto b = std::make_unique<TVNBitmap>();
  b->Allocate(w, h, vn24RGB);
  std::mt19937 rng(1);
  for (int y = 0; y < h; ++y) {
    uint8_t* r = b->ScanLine(y);
    // x counts bytes, so x / 3 is the pixel column and the three channels share one ramp that
    // wraps at 256. The exclusive-or with 0 to 15 disturbs the low four bits, separately for each
    // channel.
    for (int64_t x = 0; x < int64_t(w) * 3; ++x) r[x] = uint8_t((x / 3 + y) & 0xFF) ^ uint8_t(rng() & 15);
  }
  return b;
}

TVNBitmap& TwelveMegapixels() {
  static std::unique_ptr<TVNBitmap> b = Photo(4000, 3000);
  return *b;
}

void BM_Thumbnail(benchmark::State& state, TResampleFilter filter) {
  TVNBitmap& src = TwelveMegapixels();
  TVNBitmap dst;
  // Keeps the 4:3 shape of the source: 200 gives 200 x 150 and 460 gives 460 x 345. Allocated
  // before the loop, so the resampling is timed without it.
  dst.Allocate(int(state.range(0)), int(state.range(0)) * 3 / 4, vn24RGB);
  for (auto _ : state) {
    _ResampleEx(src, dst, filter);
    benchmark::DoNotOptimize(dst.ScanLine(0));
  }
  // Counts source pixels, not target pixels, so the rates at both sizes refer to the same
  // 12,000,000 a pass.
  state.SetItemsProcessed(state.iterations() * int64_t(src.Width()) * src.Height());
}
BENCHMARK_CAPTURE(BM_Thumbnail, FastLinear, rfFastLinear)->Arg(200)->Arg(460)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Thumbnail, Triangle, rfTriangle)->Arg(200)->Arg(460)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Thumbnail, Lanczos3, rfLanczos3)->Arg(200)->Arg(460)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Thumbnail, Bicubic, rfBicubic)->Arg(460)->Unit(benchmark::kMillisecond);

void BM_Enlarge(benchmark::State& state, TResampleFilter filter) {
  static std::unique_ptr<TVNBitmap> src = Photo(300, 200);
  TVNBitmap dst;
  dst.Allocate(1200, 800, vn24RGB);
  for (auto _ : state) {
    _ResampleEx(*src, dst, filter);
    benchmark::DoNotOptimize(dst.ScanLine(0));
  }
}
BENCHMARK_CAPTURE(BM_Enlarge, FastLinear, rfFastLinear)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Enlarge, Mitchell, rfMitchell)->Unit(benchmark::kMillisecond);

// The composer's shadow on a cell-sized image, flattened onto the page colour.
void BM_SoftShadow(benchmark::State& state) {
  // The argument is the width: 300 gives 300 x 200 and 3000 gives 3000 x 2000.
  auto src = Photo(int(state.range(0)), int(state.range(0)) * 2 / 3);
  TVNBitmap work;
  TVarnixProc proc(&work);
  for (auto _ : state) {
    // The shadow and the flattening change work itself, so each pass starts again from src;
    // otherwise shadows would pile up on one another. This copy is part of the measured time.
    work.Assign(src.get());
    proc.AddSoftShadow(3.0, 3, 3, true, clBlack, 100, 128);
    work.RemoveAlphaChannel(true, clWhite);
    benchmark::DoNotOptimize(work.ScanLine(0));
  }
}
BENCHMARK(BM_SoftShadow)->Arg(300)->Arg(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace varnix
