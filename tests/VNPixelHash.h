#pragma once
// SHA-256 of a bitmap's pixels as 8-bit R,G,B,A, rows top-down without padding: the form of the
// corpus manifest's rgba_sha256 column. 16-bit gray and 48-bit colour keep their high bytes.
#include <functional>
#include <string>
#include <vector>

#include "VNCorpus.h"
#include "image/VNBitmap.h"

namespace varnix::test {

// Fills Out with one row as R,G,B,A; answers false for formats without a fixed rule here.
inline bool RowToRGBA(TVNBitmap& Bmp, int y, std::vector<uint8_t>& Out) {
  const int w = Bmp.Width();
  Out.assign(size_t(w) * 4, 255);
  const uint8_t* s = Bmp.ScanLine(y);
  auto put = [&](int x, uint8_t r, uint8_t g, uint8_t b) {
    Out[4 * x] = r;
    Out[4 * x + 1] = g;
    Out[4 * x + 2] = b;
  };
  switch (Bmp.PixelFormat()) {
    case vn1g:
      for (int x = 0; x < w; ++x) {
        uint8_t v = (s[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
        put(x, v, v, v);
      }
      break;
    case vn8p:
      for (int x = 0; x < w; ++x) {
        TRGB c = Bmp.GetPalette(s[x]);
        put(x, c.r, c.g, c.b);
      }
      break;
    case vn8g:
      for (int x = 0; x < w; ++x) put(x, s[x], s[x], s[x]);
      break;
    case vn16g:
      for (int x = 0; x < w; ++x) put(x, s[2 * x + 1], s[2 * x + 1], s[2 * x + 1]);
      break;
    case vn24RGB:
      for (int x = 0; x < w; ++x) put(x, s[3 * x + 2], s[3 * x + 1], s[3 * x]);
      break;
    case vn32RGB:
      for (int x = 0; x < w; ++x) {
        put(x, s[4 * x + 2], s[4 * x + 1], s[4 * x]);
        Out[4 * x + 3] = s[4 * x + 3];
      }
      break;
    case vn48RGB:
      for (int x = 0; x < w; ++x) put(x, s[6 * x + 1], s[6 * x + 3], s[6 * x + 5]);
      break;
    default:
      return false;
  }
  return true;
}

// Empty when the format has no rule here. With vn32RGB the fourth byte is the alpha unless the
// bitmap has a separate alpha channel, which then wins.
inline std::string RGBAHash(TVNBitmap& Bmp) {
  Sha256 h;
  std::vector<uint8_t> row;
  TVNBitmap* alpha = Bmp.AlphaChannelOpt();
  for (int y = 0; y < Bmp.Height(); ++y) {
    if (!RowToRGBA(Bmp, y, row)) return {};
    if (alpha && alpha->Width() == Bmp.Width() && alpha->Height() == Bmp.Height()) {
      const uint8_t* a = alpha->ScanLine(y);
      for (int x = 0; x < Bmp.Width(); ++x) row[4 * x + 3] = a[x];
    }
    h.Update(row.data(), row.size());
  }
  return h.HexDigest();
}

// Hash of a bitmap after changing each RGBA pixel in place (rows top-down, no padding): relates a
// reader's pixels to a peer's by a stated rule.
inline std::string AdjustedHash(TVNBitmap& Bmp, const std::function<void(uint8_t* Rgba)>& Change) {
  Sha256 h;
  std::vector<uint8_t> row;
  TVNBitmap* alpha = Bmp.AlphaChannelOpt();
  for (int y = 0; y < Bmp.Height(); ++y) {
    if (!RowToRGBA(Bmp, y, row)) return {};
    for (int x = 0; x < Bmp.Width(); ++x) {
      if (alpha) row[4 * size_t(x) + 3] = alpha->ScanLine(y)[x];
      Change(&row[4 * size_t(x)]);
    }
    h.Update(row.data(), row.size());
  }
  return h.HexDigest();
}

}  // namespace varnix::test
