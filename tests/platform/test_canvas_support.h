#pragma once
// Test surfaces for the canvas: rows with padding and guard bytes around the block, so that any
// write outside the visible pixels shows up even where AddressSanitizer cannot see it.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/VNCanvas.h"

namespace varnix::test {

class TestSurface {
 public:
  static constexpr uint8_t kGuard = 0xA5;
  static constexpr int kGuardBytes = 64;

  TestSurface(int W, int H, int Bpp = 24, bool BottomUp = false, TColor Fill = clWhite)
      : w_(W), h_(H), bpp_(Bpp) {
    rowLen_ = ((int64_t(W) * Bpp / 8) + 3 + 4) & ~int64_t(3);  // at least 4 bytes of padding
    buf_.assign(size_t(rowLen_ * H + 2 * kGuardBytes), kGuard);
    uint8_t* block = buf_.data() + kGuardBytes;
    surface_ = BottomUp ? TVNSurface::BottomUp(block, W, H, Bpp, rowLen_)
                        : TVNSurface::TopDown(block, W, H, Bpp, rowLen_);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) Set(x, y, Fill, 0x11);
  }

  const TVNSurface& Surface() const { return surface_; }
  int Width() const { return w_; }
  int Height() const { return h_; }

  uint8_t* Px(int x, int y) { return surface_.Row(y) + int64_t(x) * (bpp_ / 8); }
  TColor At(int x, int y) {
    const uint8_t* p = Px(x, y);
    return RGBColor(p[2], p[1], p[0]);
  }
  uint8_t AlphaAt(int x, int y) { return Px(x, y)[3]; }
  void Set(int x, int y, TColor c, uint8_t a = 0) {
    uint8_t* p = Px(x, y);
    p[0] = GetBValue(c);
    p[1] = GetGValue(c);
    p[2] = GetRValue(c);
    if (bpp_ == 32) p[3] = a;
  }

  // Every byte outside the visible pixels still holds the guard value.
  ::testing::AssertionResult GuardsIntact() const {
    for (int i = 0; i < kGuardBytes; ++i) {
      if (buf_[size_t(i)] != kGuard) return ::testing::AssertionFailure() << "write before the block at " << i;
      if (buf_[buf_.size() - 1 - size_t(i)] != kGuard)
        return ::testing::AssertionFailure() << "write after the block";
    }
    const int64_t used = int64_t(w_) * bpp_ / 8;
    for (int r = 0; r < h_; ++r)
      for (int64_t k = used; k < rowLen_; ++k)
        if (buf_[size_t(kGuardBytes + r * rowLen_ + k)] != kGuard)
          return ::testing::AssertionFailure() << "write into the padding of memory row " << r;
    return ::testing::AssertionSuccess();
  }

  // The pixels as text, one character per pixel from Legend (colour -> char), '?' for others.
  std::string Map(const std::map<TColor, char>& Legend) {
    std::string s;
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) {
        auto it = Legend.find(At(x, y));
        s += it == Legend.end() ? '?' : it->second;
      }
      s += '\n';
    }
    return s;
  }

  // Bounding box of pixels that differ from Background; Right/Bottom exclusive; empty when none.
  TRect InkBox(TColor Background) {
    TRect r{w_, h_, 0, 0};
    for (int y = 0; y < h_; ++y)
      for (int x = 0; x < w_; ++x)
        if (At(x, y) != Background) {
          r.Left = std::min(r.Left, x);
          r.Top = std::min(r.Top, y);
          r.Right = std::max(r.Right, x + 1);
          r.Bottom = std::max(r.Bottom, y + 1);
        }
    if (r.Right == 0) r = {};
    return r;
  }

  // Sum of darkness (255 - mean channel) over all pixels: how much ink there is.
  int64_t Ink() {
    int64_t sum = 0;
    for (int y = 0; y < h_; ++y)
      for (int x = 0; x < w_; ++x) {
        const TColor c = At(x, y);
        sum += 255 - (GetRValue(c) + GetGValue(c) + GetBValue(c)) / 3;
      }
    return sum;
  }

  std::vector<TColor> Pixels() {
    std::vector<TColor> v;
    for (int y = 0; y < h_; ++y)
      for (int x = 0; x < w_; ++x) v.push_back(At(x, y));
    return v;
  }

 private:
  int w_, h_, bpp_;
  int64_t rowLen_;
  std::vector<uint8_t> buf_;
  TVNSurface surface_;
};

}  // namespace varnix::test
