// BMP load and save of a 12-megapixel 24-bit picture through the load/save component, in memory.
#include <benchmark/benchmark.h>

#include "bench/bench_picture.h"
#include "image/VNBitmap.h"
#include "io/VNVarnixIO.h"
#include "platform/VNStreams.h"

using namespace varnix;

namespace {

const TMemoryStream& EncodedPicture() {
  // Built on the first call, which BM_BmpLoad makes before its timing loop, so the encoding is not
  // timed and later runs reuse the same bytes.
  static TMemoryStream ms = [] {
    TMemoryStream m;
    auto pic = bench::MakePicture();
    // Declared after pic, so it is destroyed before the bitmap attached to it.
    TVarnixIO io;
    io.SetAttachedVNBitmap(pic.get());
    io.SaveToStream(m, ioBMP);
    return m;
  }();
  return ms;
}

void BM_BmpLoad(benchmark::State& state) {
  const auto& data = EncodedPicture();
  for (auto _ : state) {
    TReadOnlyMemoryStream in(data.Data().data(), int64_t(data.Data().size()));
    TVarnixIO io;
    if (!io.LoadFromStream(in, ioBMP)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(io.VNBitmap()->ScanLine(0));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.Data().size()));
}
BENCHMARK(BM_BmpLoad)->Unit(benchmark::kMillisecond);

void BM_BmpSave(benchmark::State& state) {
  auto pic = bench::MakePicture();
  for (auto _ : state) {
    TMemoryStream out;
    TVarnixIO io;
    io.SetAttachedVNBitmap(pic.get());
    io.SaveToStream(out, ioBMP);
    if (io.Aborting()) state.SkipWithError("save failed");
    benchmark::DoNotOptimize(out.Size());
  }
  // The rate is taken from the bitmap's bytes, RowLen times the height, while BM_BmpLoad counts
  // encoded bytes, so the two figures rest on different sizes.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pic->RowLen()) * pic->Height());
}
BENCHMARK(BM_BmpSave)->Unit(benchmark::kMillisecond);

}  // namespace
