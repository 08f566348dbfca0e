/*
 * Computes its pixels from a fixed seed, so calls with the same grain give the same picture, and
 * hands the caller a new bitmap to own.
 */
#pragma once
// A 12-megapixel 24-bit test picture for the kernel benchmarks: smooth gradients with grain.
#include <cmath>
#include <cstdint>
#include <memory>

#include "image/VNBitmap.h"

namespace varnix::bench {

inline constexpr int kPictureW = 4000, kPictureH = 3000;

inline std::unique_ptr<TVNBitmap> MakePicture(int Grain = 13) {
  auto p = std::make_unique<TVNBitmap>(kPictureW, kPictureH, vn24RGB);
  uint32_t seed = 1;
  for (int y = 0; y < kPictureH; ++y) {
    TRGB* row = reinterpret_cast<TRGB*>(p->ScanLine(y));
    for (int x = 0; x < kPictureW; ++x) {
      seed = seed * 1103515245u + 12345u;
      // Centres the noise on zero: Grain 13 leaves remainders 0 to 12 and so n from -6 to 6. Grain
      // is a divisor and must not be 0.
      const int n = int((seed >> 16) % uint32_t(Grain)) - Grain / 2;
      const double r = 128 + 100 * std::sin(x / 230.0) * std::cos(y / 310.0);
      const double g = 255.0 * y / kPictureH;
      const double b = 60 + 120 * std::fabs(std::sin((x + y) / 400.0));
      auto c = [n](double v) { return uint8_t(std::fmin(255, std::fmax(0, v + n))); };
      row[x] = CreateRGB(c(r), c(g), c(b));
    }
  }
  return p;
}

}  // namespace varnix::bench
