// Conversion kernels on a 12-megapixel 24-bit picture: to gray, to one bit and to a palette.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>

#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "image/VNQuantizer.h"

using namespace varnix;

namespace {

constexpr int kW = 4000, kH = 3000;

// Smooth gradients with noise, built once.
TVNBitmap& Photo() {
  static std::unique_ptr<TVNBitmap> b = [] {
    auto p = std::make_unique<TVNBitmap>(kW, kH, vn24RGB);
    uint32_t seed = 1;
    for (int y = 0; y < kH; ++y) {
      TRGB* row = reinterpret_cast<TRGB*>(p->ScanLine(y));
      for (int x = 0; x < kW; ++x) {
        seed = seed * 1103515245u + 12345u;
        const int n = int((seed >> 16) % 9) - 4;
        const double r = 128 + 100 * std::sin(x / 230.0) * std::cos(y / 310.0);
        const double g = 255.0 * y / kH;
        const double bl = 60 + 120 * std::fabs(std::sin((x + y) / 400.0));
        auto c = [n](double v) { return uint8_t(std::fmin(255, std::fmax(0, v + n))); };
        row[x] = CreateRGB(c(r), c(g), c(bl));
      }
    }
    return p;
  }();
  return *b;
}

void Convert(benchmark::State& state, TVNPixelFormat to, TVNDitherMethod dither) {
  TVNBitmap& src = Photo();
  for (auto _ : state) {
    TVNBitmap dst(kW, kH, to);
    dst.SetDefaultDitherMethod(dither);
    dst.CopyAndConvertFormat(&src);
    benchmark::DoNotOptimize(dst.ScanLine(0));
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kW) * kH);
}

void BM_To8g(benchmark::State& state) { Convert(state, vn8g, vnThreshold); }
void BM_To1gThreshold(benchmark::State& state) { Convert(state, vn1g, vnThreshold); }
void BM_To1gOrdered(benchmark::State& state) { Convert(state, vn1g, vnOrdered); }
void BM_To8pQuantizer(benchmark::State& state) { Convert(state, vn8p, vnThreshold); }

// Palette construction alone (NeuQuant at the automatic sampling of a 12-MP picture).
void BM_QuantizerBuild(benchmark::State& state) {
  TVNBitmap& src = Photo();
  TRGB map[256];
  for (auto _ : state) {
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
