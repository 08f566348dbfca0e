// Row access of TVNBitmap in memory and in the temporary-file location.
#include <benchmark/benchmark.h>

#include <cstring>

#include "image/VNBitmap.h"

using namespace varnix;

namespace {

// Touches every row once: read a byte, write a byte (the file location pages each row in and out).
void RowAccess(benchmark::State& state, int64_t MinFileSize) {
  const int w = int(state.range(0)), h = int(state.range(0));
  TVNBitmap b;
  b.SetMinFileSize(MinFileSize);
  if (!b.Allocate(w, h, vn24RGB, 0)) {
    state.SkipWithError("allocation failed");
    return;
  }
  uint64_t sum = 0;
  for (auto _ : state) {
    for (int y = 0; y < h; ++y) {
      uint8_t* row = b.ScanLine(y);
      sum += row[0];
      row[int64_t(w) * 3 - 1] = uint8_t(y);
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(int64_t(state.iterations()) * b.RowLen() * h);
  state.SetLabel(b.Location() == vnFile ? "file" : "memory");
}

void BM_RowAccessMemory(benchmark::State& state) { RowAccess(state, int64_t(1) << 40); }
void BM_RowAccessFile(benchmark::State& state) { RowAccess(state, 0); }

}  // namespace

BENCHMARK(BM_RowAccessMemory)->Arg(256)->Arg(2048);
BENCHMARK(BM_RowAccessFile)->Arg(256)->Arg(2048);
