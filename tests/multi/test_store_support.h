#pragma once
// Pattern bitmaps and an exact comparison (rows, palette, alpha) for the store tests.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "image/VNBitmap.h"

namespace varnix::test {

// A bitmap whose every byte depends on position and Seed; vn8p gets a distinct palette, and with
// WithAlpha an alpha channel with its own pattern.
inline std::unique_ptr<TVNBitmap> PatternBitmap(int Width, int Height, TVNPixelFormat Format, int Seed,
                                                bool WithAlpha = false) {
  auto b = std::make_unique<TVNBitmap>();
  b->Allocate(Width, Height, Format);
  const int64_t bytes = (int64_t(Width) * VNBitsOf(Format) + 7) / 8;
  for (int y = 0; y < Height; ++y) {
    uint8_t* row = b->ScanLine(y);
    for (int64_t x = 0; x < bytes; ++x) row[x] = uint8_t(x * 7 + y * 13 + Seed * 31 + 1);
  }
  if (Format == vn8p)
    for (int i = 0; i < 256; ++i) b->SetPalette(i, CreateRGB(uint8_t(i), uint8_t(255 - i), uint8_t(i * 3 + Seed)));
  if (WithAlpha) {
    TVNBitmap* a = b->AlphaChannel();
    for (int y = 0; y < Height; ++y)
      for (int x = 0; x < Width; ++x) a->SetPixels_vn8(x, y, uint8_t(x * 17 + y * 5 + Seed));
    a->SetFull(false);
  }
  return b;
}

// Same size, format, packed row bytes, palette (vn8p) and alpha channel.
inline ::testing::AssertionResult SameImage(TVNBitmap& A, TVNBitmap& B) {
  if (A.Width() != B.Width() || A.Height() != B.Height() || A.PixelFormat() != B.PixelFormat())
    return ::testing::AssertionFailure() << "geometry " << A.Width() << "x" << A.Height() << "/" << int(A.PixelFormat())
                                         << " vs " << B.Width() << "x" << B.Height() << "/" << int(B.PixelFormat());
  const int64_t bytes = (int64_t(A.Width()) * A.BitCount() + 7) / 8;
  for (int y = 0; y < A.Height(); ++y) {
    std::string ra(reinterpret_cast<const char*>(A.ScanLine(y)), size_t(bytes));
    std::string rb(reinterpret_cast<const char*>(B.ScanLine(y)), size_t(bytes));
    if (ra != rb) return ::testing::AssertionFailure() << "row " << y << " differs";
  }
  if (A.PixelFormat() == vn8p)
    for (int i = 0; i < 256; ++i)
      if (!(A.GetPalette(i) == B.GetPalette(i))) return ::testing::AssertionFailure() << "palette entry " << i;
  TVNBitmap* aa = A.AlphaChannelOpt();
  TVNBitmap* ab = B.AlphaChannelOpt();
  if (bool(aa) != bool(ab)) return ::testing::AssertionFailure() << "alpha channel present on one side only";
  if (aa) {
    if (aa->Full() != ab->Full()) return ::testing::AssertionFailure() << "alpha opaque flag";
    for (int y = 0; y < A.Height(); ++y)
      for (int x = 0; x < A.Width(); ++x)
        if (aa->Pixels_vn8(x, y) != ab->Pixels_vn8(x, y))
          return ::testing::AssertionFailure() << "alpha at " << x << "," << y;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace varnix::test
