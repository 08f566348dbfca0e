/*
 * Adds a soft drop shadow to an attached bitmap by working on its alpha channel, with the colours
 * changed only where the shadow shows. AddSoftShadow copies the alpha into two byte planes: one is
 * blurred and then moved to become the shadow, the other stays sharp and tells where the picture
 * was. A last pass merges both per pixel and writes the alpha back. The blur uses integer weights
 * built once per call and takes shortcuts through areas of equal samples, with the same result as
 * the full sum.
 */
#include "sheet/VNProc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "image/VNConvert.h"

namespace varnix {

// Each table row holds the signs of x and y for one position, so Offset 4 with spLeftBottom gives
// (-4, 4). A negative Offset turns the direction round.
TPoint VNShadowOffsets(int Offset, TVNShadowPosition Position) {
  static constexpr int kDir[9][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {0, 0},
                                     {1, 0},   {-1, 1}, {0, 1},  {1, 1}};
  // A value outside the enum falls back to spRightBottom, so the table is never read out of
  // bounds.
  const unsigned p = unsigned(Position) < 9 ? unsigned(Position) : unsigned(spRightBottom);
  // -Offset of the most negative int does not exist; the nearest value stands in.
  const int neg = Offset == std::numeric_limits<int>::min() ? std::numeric_limits<int>::max() : -Offset;
  auto pick = [&](int d) { return d == 0 ? 0 : (d > 0 ? Offset : neg); };
  return TPoint{pick(kDir[p][0]), pick(kDir[p][1])};
}

// Sigma must not be 0, since d = 0 would then divide 0 by 0; AddSoftShadow calls this only for a
// Radius above 0. Dividing by the sum makes the weights add up to about 65536, which stands for
// 1.0.
TVNGaussTable VNGaussTable(double Sigma) {
  TVNGaussTable t;
  double g[201];
  double sum = 0;
  for (int d = -100; d <= 100; ++d) {
    const double q = d / Sigma;
    g[d + 100] = std::exp(-(q * q) / 2);
    sum += g[d + 100];
  }
  for (int i = 0; i < 201; ++i) t.W[i] = int32_t(Round(g[i] * 65536 / sum));
  // Drops the outer weights that rounded to 0, so the blur visits fewer samples. For Sigma 1 the
  // weights are 9 at distance 4 and 0 at distance 5, giving K = 4.
  int k = 100;
  while (k > 1 && t.W[100 + k] == 0 && t.W[100 - k] == 0) --k;
  t.K = k;
  return t;
}

void VNGaussBlur8(uint8_t* Plane, int Width, int Height, int64_t Stride, const TVNGaussTable& Table) {
  if (!Plane || Width <= 0 || Height <= 0) return;
  // Keeps W[-K .. K] inside the 201 entries whatever the caller put in K.
  const int K = std::clamp(Table.K, 1, 100);
  const int32_t* W = Table.W + 100;  // W[d] for d in -K .. K
  const size_t w = size_t(Width), h = size_t(Height);
  const size_t taps = size_t(2 * K + 1);

  // Where all samples under the kernel are equal the result depends on that value only.
  uint32_t sumW = 0;
  // Sums only the weights in use, so the flat table gives exactly what the full loops below give
  // for equal samples. Rounding can leave the sum slightly off 65536, hence the cap at 255.
  for (int d = -K; d <= K; ++d) sumW += uint32_t(W[d]);
  uint8_t flat[256];
  for (uint32_t v = 0; v < 256; ++v) flat[v] = uint8_t(std::min<uint32_t>((32768 + sumW * v) >> 16, 255));

  // Rows: each through a line padded with K copies of its end samples; runEnd[i] is the last index
  // of the run of equal samples that contains i.
  std::vector<uint8_t> line(w + 2 * size_t(K));
  std::vector<uint32_t> runEnd(line.size());
  for (size_t y = 0; y < h; ++y) {
    uint8_t* row = Plane + int64_t(y) * Stride;
    std::memset(line.data(), row[0], size_t(K));
    std::memcpy(line.data() + K, row, w);
    std::memset(line.data() + K + w, row[w - 1], size_t(K));
    const size_t n = line.size();
    runEnd[n - 1] = uint32_t(n - 1);
    // Filled from the right, as each entry takes over its neighbour's run end: samples 5 5 7 7 7
    // give 1 1 4 4 4.
    for (size_t i = n - 1; i-- > 0;) runEnd[i] = line[i] == line[i + 1] ? runEnd[i + 1] : uint32_t(i);
    for (size_t x = 0; x < w;) {
      // Output x reads line[x .. x + 2K].
      if (runEnd[x] >= x + taps - 1) {
        // The last output whose whole kernel still lies in the run. With K = 1, x = 2 and a run
        // ending at 6, outputs 2 to 4 are filled at once. The condition above ensures last >= x,
        // so the loop moves on.
        const size_t last = std::min<size_t>(w - 1, runEnd[x] - (taps - 1));
        std::memset(row + x, flat[line[x]], last - x + 1);
        x = last + 1;
        continue;
      }
      const uint8_t* c = line.data() + x + K;
      uint32_t acc = 32768;
      for (int d = -K; d <= K; ++d) acc += uint32_t(W[d]) * c[d];
      row[x] = uint8_t(std::min<uint32_t>(acc >> 16, 255));
      ++x;
    }
  }

  // Columns, computed a row at a time from a copy of the row-blurred plane; where the rows under
  // the kernel are all the same row, the output row is that row through the flat table.
  std::vector<uint8_t> src(w * h);
  // The copy is needed because finished rows overwrite the plane while later rows still read them.
  for (size_t y = 0; y < h; ++y) std::memcpy(src.data() + y * w, Plane + int64_t(y) * Stride, w);
  std::vector<uint32_t> sameEnd(h);
  sameEnd[h - 1] = uint32_t(h - 1);
  for (size_t y = h - 1; y-- > 0;)
    sameEnd[y] = std::memcmp(src.data() + y * w, src.data() + (y + 1) * w, w) == 0 ? sameEnd[y + 1] : uint32_t(y);
  std::vector<uint32_t> acc(w);
  for (size_t y = 0; y < h; ++y) {
    uint8_t* row = Plane + int64_t(y) * Stride;
    // Rows beyond the plane repeat the first or last row, so comparing lo .. hi covers the whole
    // kernel.
    const size_t lo = size_t(std::max<int64_t>(0, int64_t(y) - K));
    const size_t hi = size_t(std::min<int64_t>(int64_t(h) - 1, int64_t(y) + K));
    if (sameEnd[lo] >= hi) {
      const uint8_t* s = src.data() + lo * w;
      for (size_t x = 0; x < w; ++x) row[x] = flat[s[x]];
      continue;
    }
    // 32768 is half of 65536, so the shift by 16 rounds to nearest.
    std::fill(acc.begin(), acc.end(), 32768u);
    for (int d = -K; d <= K; ++d) {
      const int64_t r = std::clamp<int64_t>(int64_t(y) + d, 0, int64_t(h) - 1);
      const uint8_t* s = src.data() + size_t(r) * w;
      const uint32_t wd = uint32_t(W[d]);
      if (wd == 0) continue;
      for (size_t x = 0; x < w; ++x) acc[x] += wd * s[x];
    }
    for (size_t x = 0; x < w; ++x) row[x] = uint8_t(std::min<uint32_t>(acc[x] >> 16, 255));
  }
}

namespace {

// Moves a plane by (Dx, Dy) in place; uncovered samples become 0, samples moved past an edge go.
void ShiftPlane(uint8_t* P, int64_t W, int64_t H, int64_t Dx, int64_t Dy) {
  if (Dx == 0 && Dy == 0) return;
  // Besides saving work, this keeps the lengths computed in moveRow from going negative.
  if (Dx >= W || -Dx >= W || Dy >= H || -Dy >= H) {
    std::memset(P, 0, size_t(W * H));
    return;
  }
  auto moveRow = [&](int64_t y) {
    uint8_t* dst = P + y * W;
    const int64_t sy = y - Dy;
    if (sy < 0 || sy >= H) {
      std::memset(dst, 0, size_t(W));
      return;
    }
    const uint8_t* src = P + sy * W;
    // The move comes before the clearing, and memmove is required, because with Dy = 0 source and
    // target are the same row. With W = 5 and Dx = 2, samples 0 to 2 land on 2 to 4, then 0 and 1
    // are cleared.
    if (Dx >= 0) {
      std::memmove(dst + Dx, src, size_t(W - Dx));
      std::memset(dst, 0, size_t(Dx));
    } else {
      std::memmove(dst, src - Dx, size_t(W + Dx));
      std::memset(dst + W + Dx, 0, size_t(-Dx));
    }
  };
  // Rows are read before they are overwritten: downward moves walk from the bottom.
  if (Dy > 0)
    for (int64_t y = H - 1; y >= 0; --y) moveRow(y);
  else
    for (int64_t y = 0; y < H; ++y) moveRow(y);
}

}  // namespace

void TVarnixProc::AddSoftShadow(double Radius, int OffsetX, int OffsetY, bool AdaptSize, TColor ShadowColor,
                                int Intensity, int BGAlphaThreshold) {
  if (!fBitmap) throw EVNException("Bitmap is not valid");
  TVNBitmap& bmp = *fBitmap;
  if (bmp.IsEmpty()) return;
  try {
    if (bmp.PixelFormat() != vn24RGB) VNConvertPixelFormat(bmp, vn24RGB);
    bmp.AlphaChannel()->SetFull(false);

    if (AdaptSize) {
      // Widened to 64 bits first, since the most negative int has no positive counterpart.
      const int64_t off = std::max(std::llabs(int64_t(OffsetX)), std::llabs(int64_t(OffsetY)));
      const int64_t r5 = std::clamp<int64_t>(Trunc(5 * Radius), -(int64_t(1) << 40), int64_t(1) << 40);
      // Radius 4 with offsets 6 and 3 gives 12 + 20 = 32, so a 100 x 80 picture becomes 132 x 112.
      const int64_t m = std::max<int64_t>(2 * off + r5, 1);
      const int64_t nw = int64_t(bmp.Width()) + m, nh = int64_t(bmp.Height()) + m;
      // Checked before narrowing to int; the product is evaluated only when both sides fit an int,
      // so it cannot overflow.
      if (nw > std::numeric_limits<int>::max() || nh > std::numeric_limits<int>::max() ||
          nw * nh > (int64_t(1) << 36))
        throw EVNException("Invalid size");
      bmp.Resize(int(nw), int(nh), 0.0, 0, vnhCenter, vnvCenter);
      if (bmp.Width() != nw || bmp.Height() != nh) throw EVNException("Bitmap is unavailable");
    }

    TVNBitmap* alpha = bmp.AlphaChannel();
    alpha->SetFull(false);
    const int w = bmp.Width(), h = bmp.Height();
    if (alpha->Width() != w || alpha->Height() != h || alpha->PixelFormat() != vn8g)
      throw EVNException("Bitmap is unavailable");
    const size_t n = size_t(w) * size_t(h);

    // A: the alpha channel (blurred and moved below); T: the unblurred copy.
    std::vector<uint8_t> A(n);
    for (int y = 0; y < h; ++y) {
      const uint8_t* p = alpha->ScanLine(y);
      if (!p) throw EVNException("Bitmap is unavailable");
      std::memcpy(A.data() + size_t(y) * size_t(w), p, size_t(w));
    }
    // Taken before the blur. The threshold below changes only this copy, so faint alpha still
    // feeds the shadow.
    std::vector<uint8_t> T(A);
    if (BGAlphaThreshold >= 1)
      for (uint8_t& v : T)
        if (v < BGAlphaThreshold) v = 0;

    // The blur comes first because moving discards samples pushed past an edge, which would then
    // be lacking from the blur.
    if (Radius > 0) VNGaussBlur8(A.data(), w, h, w, VNGaussTable(Radius));
    ShiftPlane(A.data(), w, h, OffsetX, OffsetY);

    // Divisor for the shadow's opacity: 1 at Intensity 100, 2 at 50, 3 at 0.
    const double E = 3 - (std::clamp(Intensity, 0, 100) / 100.0) * 2;
    const TRGB sc = TColor2TRGB(ShadowColor);
    const uint8_t shadow[3] = {sc.b, sc.g, sc.r};

    for (int y = 0; y < h; ++y) {
      uint8_t* px = bmp.ScanLine(y);
      if (!px) throw EVNException("Bitmap is unavailable");
      const uint8_t* t = T.data() + size_t(y) * size_t(w);
      uint8_t* ab = A.data() + size_t(y) * size_t(w);
      for (int x = 0; x < w; ++x, px += 3) {
        const int a0 = t[x], b0 = ab[x];
        if (a0 == 0 && b0 != 0) {
          px[0] = shadow[0];
          px[1] = shadow[1];
          px[2] = shadow[2];
          ab[x] = E != 1 ? uint8_t(Trunc(b0 / E)) : uint8_t(b0);
        } else if (a0 > 0 && a0 < 255) {
          // Lays the pixel over the shadow. For colour 201, shadow 0, a0 = 51 and b0 = 102: s =
          // 120, the colour becomes 136 and the alpha 132. E plays no part here.
          const double fa = a0 / 255.0, fb = b0 / 255.0;
          for (int c = 0; c < 3; ++c) {
            const double s = double(Trunc((1 - fb) * px[c] + fb * shadow[c]));
            px[c] = uint8_t(std::clamp<int64_t>(Trunc((1 - fa) * s + fa * px[c]), 0, 255));
          }
          ab[x] = uint8_t(std::clamp<int64_t>(Trunc(((1 - fa) * fb + fa) * 255), 0, 255));
        } else {
          // Opaque pixels hide the shadow and keep their colour; pixels without picture or shadow
          // stay transparent.
          ab[x] = uint8_t(a0);
        }
      }
    }
    for (int y = 0; y < h; ++y) {
      uint8_t* p = alpha->ScanLine(y);
      if (!p) throw EVNException("Bitmap is unavailable");
      std::memcpy(p, A.data() + size_t(y) * size_t(w), size_t(w));
    }
    alpha->SetFull(false);
    alpha->Changed();
    bmp.Changed();
  } catch (const std::bad_alloc&) {
    // Failed allocations, the blur's buffers included, reach the caller as EVNException. A
    // conversion or resize already done is not undone.
    throw EVNException("Bitmap is unavailable");
  }
}

void TVarnixProc::AddSoftShadow(double Radius, int Offset, TVNShadowPosition Position, bool AdaptSize,
                                TColor ShadowColor, int Intensity, int BGAlphaThreshold) {
  const TPoint o = VNShadowOffsets(Offset, Position);
  AddSoftShadow(Radius, o.X, o.Y, AdaptSize, ShadowColor, Intensity, BGAlphaThreshold);
}

}  // namespace varnix
