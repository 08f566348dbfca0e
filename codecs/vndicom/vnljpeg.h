#pragma once
// Lossless JPEG (the predictive process, SOF3): Huffman-coded differences of samples from one of
// seven predictors, 2 to 16 bits, one interleaved scan, with restart intervals and point transform.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnix {

struct TLosslessJpegImage {
  int Width = 0, Height = 0, Components = 0, Precision = 0;
  std::vector<int32_t> Samples;  // rows top-down, components interleaved
};

// Decodes the lossless JPEG stream in Data; false when it is not one, uses what is not decoded
// (several scans, subsampled components) or ends before its last sample.
bool DecodeLosslessJpeg(const uint8_t* Data, size_t Size, TLosslessJpegImage& Image);

}  // namespace varnix
