// PNG decoding and encoding of a 12-megapixel picture held in memory: RGBA (rows split into the
// bitmap and its alpha channel), RGB (rows straight into the bitmap) and Adam7 RGBA.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "codecs/pngfilt/pngfilt.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "io/VNProgress.h"
#include "platform/VNStreams.h"

using namespace varnix;

namespace {

constexpr int kW = 4000, kH = 3000;

// Smooth gradients with a little noise and a soft alpha ramp, built once.
TVNBitmap& Photo() {
  static std::unique_ptr<TVNBitmap> b = [] {
    auto p = std::make_unique<TVNBitmap>(kW, kH, vn24RGB);
    TVNBitmap* alpha = p->AlphaChannel();
    uint32_t seed = 1;
    for (int y = 0; y < kH; ++y) {
      TRGB* row = reinterpret_cast<TRGB*>(p->ScanLine(y));
      uint8_t* a = alpha->ScanLine(y);
      for (int x = 0; x < kW; ++x) {
        seed = seed * 1103515245u + 12345u;
        // The upper bits are taken because the low bits of this kind of generator repeat after a
        // short period. The remainder 0 to 8 less 4 gives noise from -4 to 4.
        const int n = int((seed >> 16) % 9) - 4;
        const double r = 128 + 100 * std::sin(x / 230.0) * std::cos(y / 310.0);
        const double g = 255.0 * y / kH;
        const double bl = 60 + 120 * std::fabs(std::sin((x + y) / 400.0));
        // Clamped before the cast, since converting a double outside the range of uint8_t is
        // undefined. Near the bottom edge g is about 254.9, and noise of 4 would take it past 255.
        auto c = [n](double v) { return uint8_t(std::fmin(255, std::fmax(0, v + n))); };
        row[x] = CreateRGB(c(r), c(g), c(bl));
        // Falls by one every 20 columns, from 255 at the left edge to 56 at x = 3999, where 799800
        // / 4000 gives 199.
        a[x] = uint8_t(255 - (x * 200) / kW);
      }
    }
    return p;
  }();
  return *b;
}

std::vector<uint8_t> Encode(bool Alpha, bool Interlaced) {
  // The alpha channel is removed from a copy because Photo() is shared with the other encodings
  // and with EncodeRGBA.
  TVNBitmap copy(&Photo());
  if (!Alpha) copy.RemoveAlphaChannel(false);
  TIOParams params;
  params.SetPNG_Filter(ioPNG_FILTER_ALL);
  params.SetPNG_Compression(6);
  params.SetPNG_Interlaced(Interlaced);
  TMemoryStream m;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting);
  SavePngImage(m, copy, params, progress);
  return m.Data();
}

const std::vector<uint8_t>& File(int Kind) {
  // The first call encodes all three files whichever Kind is asked for; Decode makes that call
  // before its loop, so none of it is timed.
  static const std::vector<uint8_t> rgba = Encode(true, false);
  static const std::vector<uint8_t> rgb = Encode(false, false);
  static const std::vector<uint8_t> adam7 = Encode(true, true);
  return Kind == 0 ? rgba : Kind == 1 ? rgb : adam7;
}

void Decode(benchmark::State& state) {
  const auto& data = File(int(state.range(0)));
  for (auto _ : state) {
    TReadOnlyMemoryStream s(data.data(), int64_t(data.size()));
    TVNBitmap bmp;
    TIOParams params;
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting);
    LoadPngImage(s, bmp, params, progress, false);
    if (aborting.load()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bmp.ScanLine(kH - 1));
  }
  // Four bytes a pixel are counted for the RGB file too, 48,000,000 a pass, so the rates of the
  // three kinds compare by pixels.
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
  state.counters["file_MB"] = double(data.size()) / 1e6;
}
BENCHMARK(Decode)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"rgba0_rgb1_adam7rgba2"})->Unit(benchmark::kMillisecond);

void EncodeRGBA(benchmark::State& state) {
  TVNBitmap& photo = Photo();
  TIOParams params;
  // The filter is the one parameter set here; the compression level stays at the TIOParams
  // default, whereas Encode sets 6.
  params.SetPNG_Filter(TIOPNGFilter(state.range(0)));
  for (auto _ : state) {
    TMemoryStream m;
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting);
    SavePngImage(m, photo, params, progress);
    benchmark::DoNotOptimize(m.Memory());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}
BENCHMARK(EncodeRGBA)->Arg(ioPNG_FILTER_NONE)->Arg(ioPNG_FILTER_ALL)->ArgNames({"filter"})->Unit(benchmark::kMillisecond);

}  // namespace
