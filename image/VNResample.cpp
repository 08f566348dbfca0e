#include "image/VNResample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>
#include <type_traits>
#include <vector>

#include "image/VNConvert.h"
#include "image/VNSettings.h"

namespace varnix {
namespace {

// ---------------------------------------------------------------------------------------------
// Small helpers

// Half-to-even rounding (the library's Round) for values far below 2^51 in magnitude, without a
// library call: adding 1.5 * 2^52 leaves no fraction bits, so the FPU's default rounding decides.
inline double RoundEven(double v) {
  constexpr double kMagic = 6755399441055744.0;
  return (v + kMagic) - kMagic;
}

template <typename T>
constexpr int64_t MaxSample() {
  return int64_t(std::numeric_limits<T>::max());
}

template <typename T>
inline T ClampSample(int64_t v) {
  return T(v < 0 ? 0 : (v > MaxSample<T>() ? MaxSample<T>() : v));
}

[[noreturn]] void Unavailable() { throw EVNException("Bitmap is unavailable"); }

// Progress over a known number of steps; reports each whole percentage once.
class TProgress {
 public:
  TProgress(const TVNResampleProgress* Receiver, double Total) : fReceiver(Receiver), fTotal(Total) {}
  // Answers false once the receiver asked to stop.
  bool Step(int64_t Done) {
    if (!fReceiver || !*fReceiver || fStopped) return !fStopped;
    const int pct = int(Trunc(double(Done) * 100.0 / fTotal));
    if (pct != fLast) {
      fLast = pct;
      if (!(*fReceiver)(pct)) fStopped = true;
    }
    return !fStopped;
  }
  bool Stopped() const { return fStopped; }

 private:
  const TVNResampleProgress* fReceiver;
  double fTotal;
  int fLast = -1;
  bool fStopped = false;
};

// ---------------------------------------------------------------------------------------------
// Row access. A source hands out rows that stay valid while the caller works on them and may be
// asked from several threads at once; a sink hands out one row at a time.

struct TRowIn {
  int W = 0, H = 0;
  int64_t ScratchBytes = 0;  // per-caller scratch that Row may use
  std::function<const uint8_t*(int y, uint8_t* Scratch)> Row;
};

struct TRowOut {
  int W = 0, H = 0;
  std::function<uint8_t*(int y)> Begin;
  std::function<void(int y)> End;  // may be empty
};

// Rows of a bitmap, Bytes of each row being used. Memory and surface rows are addressed directly;
// file rows are paged one at a time under a lock and copied into the caller's scratch.
TRowIn BitmapRows(TVNBitmap& B, int64_t Bytes) {
  TRowIn r;
  r.W = B.Width();
  r.H = B.Height();
  if (B.Location() != vnFile) {
    auto ptrs = std::make_shared<std::vector<const uint8_t*>>(size_t(r.H));
    for (int y = 0; y < r.H; ++y) {
      const uint8_t* p = B.ScanLine(y);
      if (!p) Unavailable();
      (*ptrs)[size_t(y)] = p;
    }
    r.Row = [ptrs](int y, uint8_t*) { return (*ptrs)[size_t(y)]; };
  } else {
    auto lock = std::make_shared<std::mutex>();
    TVNBitmap* bp = &B;
    r.ScratchBytes = Bytes;
    r.Row = [bp, lock, Bytes](int y, uint8_t* Scratch) -> const uint8_t* {
      std::lock_guard<std::mutex> g(*lock);
      const uint8_t* p = bp->ScanLine(y);
      if (!p) Unavailable();
      std::memcpy(Scratch, p, size_t(Bytes));
      return Scratch;
    };
  }
  return r;
}

// A one-bit source seen as grey bytes 0 / 255.
TRowIn ExpandedBits(TVNBitmap& B) {
  const int64_t packed = (int64_t(B.Width()) + 7) / 8;
  TRowIn raw = BitmapRows(B, packed);
  TRowIn r;
  r.W = raw.W;
  r.H = raw.H;
  const int64_t w = raw.W;
  r.ScratchBytes = w + raw.ScratchBytes;
  r.Row = [raw, w](int y, uint8_t* Scratch) -> const uint8_t* {
    const uint8_t* bits = raw.Row(y, Scratch + w);
    for (int64_t x = 0; x < w; ++x) Scratch[x] = (bits[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
    return Scratch;
  };
  return r;
}

// Sink writing Bytes per pixel into the rectangle R of B.
TRowOut BitmapOut(TVNBitmap& B, const TRect& R, int BytesPerPixel) {
  TRowOut o;
  o.W = R.Width();
  o.H = R.Height();
  TVNBitmap* bp = &B;
  const int64_t off = int64_t(R.Left) * BytesPerPixel;
  const int top = R.Top;
  o.Begin = [bp, off, top](int y) -> uint8_t* {
    uint8_t* p = bp->ScanLine(top + y);
    if (!p) Unavailable();
    return p + off;
  };
  return o;
}

// Sink taking grey bytes and writing one bit per pixel (128 and above is white) into R of B.
TRowOut BitsOut(TVNBitmap& B, const TRect& R) {
  TRowOut o;
  o.W = R.Width();
  o.H = R.Height();
  auto row = std::make_shared<std::vector<uint8_t>>(size_t(o.W));
  TVNBitmap* bp = &B;
  const TRect r = R;
  o.Begin = [row](int) { return row->data(); };
  o.End = [row, bp, r](int y) {
    uint8_t* p = bp->ScanLine(r.Top + y);
    if (!p) Unavailable();
    const uint8_t* g = row->data();
    for (int64_t x = 0; x < r.Width(); ++x) {
      const int64_t bx = r.Left + x;
      const uint8_t m = uint8_t(0x80 >> (bx & 7));
      if (g[x] >= 128) p[bx >> 3] |= m;
      else p[bx >> 3] &= uint8_t(~m);
    }
  };
  return o;
}

// Sink taking grey bytes and writing them as three equal colour bytes into R of B.
TRowOut GreyToRGBOut(TVNBitmap& B, const TRect& R) {
  TRowOut o;
  o.W = R.Width();
  o.H = R.Height();
  auto row = std::make_shared<std::vector<uint8_t>>(size_t(o.W));
  TVNBitmap* bp = &B;
  const TRect r = R;
  o.Begin = [row](int) { return row->data(); };
  o.End = [row, bp, r](int y) {
    uint8_t* p = bp->ScanLine(r.Top + y);
    if (!p) Unavailable();
    p += int64_t(r.Left) * 3;
    const uint8_t* g = row->data();
    for (int64_t x = 0; x < r.Width(); ++x, p += 3) p[0] = p[1] = p[2] = g[x];
  };
  return o;
}

inline void EndRow(const TRowOut& Out, int y) {
  if (Out.End) Out.End(y);
}

// ---------------------------------------------------------------------------------------------
// Ring of intermediate rows: rows [lo, hi) are held, row r in slot r mod capacity. Fill computes
// a range of rows into their slots.

template <typename T>
class TRowRing {
 public:
  using TFill = std::function<void(int r0, int r1)>;
  TRowRing(int64_t RowSamples, int Capacity, int Height, bool Eager, TFill Fill)
      : fRowSamples(RowSamples), fCap(std::max(1, Capacity)), fHeight(Height), fEager(Eager), fFill(std::move(Fill)) {
    fBuf.resize(size_t(fRowSamples) * size_t(fCap));
  }
  T* Slot(int r) { return fBuf.data() + size_t(r % fCap) * size_t(fRowSamples); }
  bool Has(int r) const { return r >= fLo && r < fHi; }
  // Makes the rows First .. Last available as far as the capacity allows.
  void Prepare(int First, int Last) {
    if (First < fLo || First > fHi) fLo = fHi = First;
    else fLo = First;
    if (Last < fHi) return;
    const int limit = int(std::min<int64_t>(fHeight, int64_t(fLo) + fCap));
    const int want = fEager ? limit : std::min(limit, Last + 1);
    if (want > fHi) {
      fFill(fHi, want);
      fHi = want;
    }
  }

 private:
  int64_t fRowSamples;
  int fCap;
  int fHeight;
  bool fEager;
  TFill fFill;
  std::vector<T> fBuf;
  int fLo = 0, fHi = 0;
};

// Runs Body(r0, r1, Scratch) over rows [R0, R1) on up to a pool's worth of threads; the first
// exception is raised again on the calling thread.
void ParallelRows(int R0, int R1, int64_t WorkPerRow, int64_t ScratchBytes,
                  const std::function<void(int, int, uint8_t*)>& Body) {
  const int rows = R1 - R0;
  if (rows <= 0) return;
  constexpr int64_t kMinWorkPerThread = 1 << 20;
  const unsigned hw = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
  int64_t n = std::min<int64_t>({int64_t(hw), int64_t(rows), std::max<int64_t>(1, (WorkPerRow * rows) / kMinWorkPerThread)});
  if (n <= 1) {
    std::vector<uint8_t> scratch(size_t(std::max<int64_t>(ScratchBytes, 1)));
    Body(R0, R1, scratch.data());
    return;
  }
  std::vector<std::thread> threads;
  std::vector<std::exception_ptr> errors(static_cast<size_t>(n));
  threads.reserve(static_cast<size_t>(n));
  for (int64_t t = 0; t < n; ++t) {
    const int a = R0 + int(rows * t / n), b = R0 + int(rows * (t + 1) / n);
    threads.emplace_back([&, a, b, t] {
      try {
        std::vector<uint8_t> scratch(size_t(std::max<int64_t>(ScratchBytes, 1)));
        Body(a, b, scratch.data());
      } catch (...) {
        errors[size_t(t)] = std::current_exception();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

// ---------------------------------------------------------------------------------------------
// Single pixel: every destination pixel takes the one source pixel.

template <typename T, int C>
void FillFromSingle(const TRowIn& In, const TRowOut& Out) {
  std::vector<uint8_t> scratch(size_t(std::max<int64_t>(In.ScratchBytes, 1)));
  T px[C];
  std::memcpy(px, In.Row(0, scratch.data()), sizeof(px));
  for (int y = 0; y < Out.H; ++y) {
    T* d = reinterpret_cast<T*>(Out.Begin(y));
    for (int64_t x = 0; x < Out.W; ++x)
      for (int c = 0; c < C; ++c) d[x * C + c] = px[c];
    EndRow(Out, y);
  }
}

// Exact floor(v / n) for v <= MaxV: a multiplication by ceil(2^40 / n) and a shift when
// v x n < 2^40 (the error of the reciprocal then stays below 1 / n), else a division.
class TDivider {
 public:
  TDivider(uint64_t N, uint64_t MaxV)
      : fN(N), fFast(N > 0 && MaxV < (uint64_t(1) << 24) && MaxV * N < (uint64_t(1) << 40)),
        fM(N > 0 ? ((uint64_t(1) << 40) + N - 1) / N : 0) {}
  uint64_t operator()(uint64_t v) const { return fFast ? (v * fM) >> 40 : v / fN; }
  bool Fast() const { return fFast; }
  uint64_t Multiplier() const { return fM; }

 private:
  uint64_t fN;
  bool fFast;
  uint64_t fM;
};

// One row of box means: destination column k is the mean of source columns X0[k] .. X1[k]. The
// boxes are short runs of interleaved samples; plain scalar sums with two pixels per step beat
// what the vectoriser makes of them.
#if defined(__GNUC__) && !defined(__clang__)
#define VN_SCALAR_LOOP __attribute__((noinline, optimize("no-tree-vectorize")))
#else
#define VN_SCALAR_LOOP
#endif
template <typename T, int C, typename Sum>
VN_SCALAR_LOOP void BoxRow(const T* S, T* D, int Dw, const int* X0, const int* X1, const TDivider* Div) {
  for (int k = 0; k < Dw; ++k) {
    Sum a[C] = {}, b[C] = {};
    const T* p = S + int64_t(X0[k]) * C;
    const T* e = S + int64_t(X1[k]) * C;
    for (; p + C <= e; p += 2 * C)
      for (int c = 0; c < C; ++c) {
        a[c] += p[c];
        b[c] += p[C + c];
      }
    if (p <= e)
      for (int c = 0; c < C; ++c) a[c] += p[c];
    for (int c = 0; c < C; ++c) D[int64_t(k) * C + c] = T(Div[k](uint64_t(a[c] + b[c])));
  }
}

// ---------------------------------------------------------------------------------------------
// Fast linear resampler: box average per axis when reducing, linear interpolation between two
// neighbours when enlarging, with the exact integer arithmetic of the drawing path. The
// intermediate rows (source height x destination width) are produced as the vertical pass needs
// them, so only the rows of one output row's window are held at a time; the values are the same
// as with a whole intermediate image.

template <typename T, int C>
void FastLinear(const TRowIn& In, const TRowOut& Out, TProgress& Prog) {
  const int sw = In.W, sh = In.H, dw = Out.W, dh = Out.H;
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
  const double a = double(dw) / sw, b = double(dh) / sh;
  const int64_t rowSamples = int64_t(dw) * C;
  std::vector<uint8_t> scratch(size_t(std::max<int64_t>(In.ScratchBytes, 1)));

  if (a == 1 && b == 1) {
    for (int y = 0; y < dh; ++y) {
      const uint8_t* s = In.Row(y, scratch.data());
      std::memcpy(Out.Begin(y), s, size_t(rowSamples) * sizeof(T));
      EndRow(Out, y);
      if (!Prog.Step(int64_t(sh) + y)) return;
    }
    return;
  }

  const int64_t sx = a > 1 ? Round(0.5 * a - 0.5) : 0;
  const int64_t sy = b > 1 ? Round(0.5 * b - 0.5) : 0;

  // Column tables.
  std::vector<int> x0(static_cast<size_t>(dw)), x1(static_cast<size_t>(dw));
  std::vector<double> frac(static_cast<size_t>(dw));
  for (int i = 0; i < dw; ++i) {
    const double f = i / a;
    x0[size_t(i)] = int(std::min<int64_t>(Trunc(f), sw - 1));
    frac[size_t(i)] = f - x0[size_t(i)];
    const int64_t hi = Trunc(std::min(i + 1, dw - 1) / a + 1e-10) - 1;
    x1[size_t(i)] = int(std::min<int64_t>(std::max<int64_t>(x0[size_t(i)], hi), sw - 1));
  }
  // Per destination column of an enlargement: the two neighbours and the fraction.
  std::vector<int> eu, ev;
  std::vector<double> ef;
  if (a > 1) {
    eu.resize(static_cast<size_t>(dw));
    ev.resize(static_cast<size_t>(dw));
    ef.resize(static_cast<size_t>(dw));
    for (int t = 0; t < dw; ++t) {
      const int j = int(std::max<int64_t>(0, t - sx));
      eu[size_t(t)] = x0[size_t(j)];
      ev[size_t(t)] = std::min(x0[size_t(j)] + 1, sw - 1);
      ef[size_t(t)] = frac[size_t(j)];
    }
  }

  // Box sums of a reduction fit 32 bits unless a row is over 16 million samples long.
  const bool narrowSums = int64_t(sw) * MaxSample<T>() < (int64_t(1) << 32);
  std::vector<TDivider> colDiv;
  if (a <= 1) {
    colDiv.reserve(size_t(dw));
    for (int i = 0; i < dw; ++i) {
      const uint64_t n = uint64_t(x1[size_t(i)] - x0[size_t(i)] + 1);
      colDiv.emplace_back(n, n * uint64_t(MaxSample<T>()));
    }
  }

  // Rows of the intermediate used by each output row.
  std::vector<int> ylo(static_cast<size_t>(dh)), yhi(static_cast<size_t>(dh));
  std::vector<double> yd;
  if (b > 1) yd.resize(static_cast<size_t>(dh));
  int span = 1;
  for (int o = 0; o < dh; ++o) {
    if (b > 1) {
      const double t = double(o - sy) / b;
      const int u = int(std::min<int64_t>(std::max<int64_t>(0, Trunc(t)), sh - 1));
      yd[size_t(o)] = t - u;
      ylo[size_t(o)] = u;
      yhi[size_t(o)] = u + 1 < sh ? u + 1 : u;
    } else {
      const int64_t y0 = std::min<int64_t>(Trunc(o / b), sh - 1);
      const int64_t y1 = std::min<int64_t>(std::max<int64_t>(y0, Trunc(std::min(o + 1, dh - 1) / b) - 1), sh - 1);
      ylo[size_t(o)] = int(y0);
      yhi[size_t(o)] = int(y1);
    }
    span = std::max(span, yhi[size_t(o)] - ylo[size_t(o)] + 1);
  }

  auto horizontal = [&](const T* S, T* D) {
    if (a > 1) {
      for (int t = 0; t < dw; ++t) {
        const T* pu = S + int64_t(eu[size_t(t)]) * C;
        const T* pv = S + int64_t(ev[size_t(t)]) * C;
        const double f = ef[size_t(t)];
        for (int c = 0; c < C; ++c)
          D[int64_t(t) * C + c] = T(RoundEven(double(pu[c]) + f * (double(pv[c]) - double(pu[c]))));
      }
    } else if (narrowSums) {
      BoxRow<T, C, uint32_t>(S, D, dw, x0.data(), x1.data(), colDiv.data());
    } else {
      BoxRow<T, C, uint64_t>(S, D, dw, x0.data(), x1.data(), colDiv.data());
    }
  };

  // A very tall box (a strong vertical reduction) is summed partly from rows made on the spot, so
  // that the rows held stay within a budget.
  const int64_t budgetRows = std::max<int64_t>(2, (int64_t(32) << 20) / std::max<int64_t>(1, rowSamples * int64_t(sizeof(T))));
  const int cap = int(std::min<int64_t>(span, budgetRows));
  std::vector<T> spare;
  int64_t rowsDone = 0;
  TRowRing<T> ring(rowSamples, cap, sh, false, [&](int r0, int r1) {
    for (int r = r0; r < r1; ++r) {
      horizontal(reinterpret_cast<const T*>(In.Row(r, scratch.data())), ring.Slot(r));
      ++rowsDone;
    }
  });

  std::vector<uint64_t> acc;
  if (b <= 1) acc.resize(static_cast<size_t>(rowSamples));
  for (int o = 0; o < dh; ++o) {
    ring.Prepare(ylo[size_t(o)], yhi[size_t(o)]);
    T* d = reinterpret_cast<T*>(Out.Begin(o));
    if (b > 1) {
      const T* P = ring.Slot(ylo[size_t(o)]);
      const T* Q = ring.Slot(yhi[size_t(o)]);
      const double f = yd[size_t(o)];
      for (int64_t k = 0; k < rowSamples; ++k)
        d[k] = ClampSample<T>(int64_t(RoundEven(double(P[k]) + (double(Q[k]) - double(P[k])) * f)));
    } else {
      std::fill(acc.begin(), acc.end(), 0);
      for (int r = ylo[size_t(o)]; r <= yhi[size_t(o)]; ++r) {
        const T* R;
        if (ring.Has(r)) {
          R = ring.Slot(r);
        } else {
          spare.resize(static_cast<size_t>(rowSamples));
          horizontal(reinterpret_cast<const T*>(In.Row(r, scratch.data())), spare.data());
          ++rowsDone;
          R = spare.data();
        }
        for (int64_t k = 0; k < rowSamples; ++k) acc[size_t(k)] += R[k];
      }
      const uint64_t n = uint64_t(yhi[size_t(o)] - ylo[size_t(o)] + 1);
      const TDivider div(n, n * uint64_t(MaxSample<T>()));
      for (int64_t k = 0; k < rowSamples; ++k) d[k] = T(div(acc[size_t(k)]));
    }
    EndRow(Out, o);
    if (!Prog.Step(rowsDone + o + 1)) return;
  }
}

// ---------------------------------------------------------------------------------------------
// Separable resampling with integer weights: per destination position the weights of the source
// indices Lo .. Hi (a dense run, zero where an index takes no part) and a divisor.

struct TContribs {
  std::vector<size_t> First;      // d + 1 offsets into Weight; position p has Hi - Lo + 1 weights
  std::vector<int32_t> Weight;
  std::vector<int64_t> Divisor;   // per position, never 0
  std::vector<int32_t> Lo, Hi;    // smallest and largest source index per position
  int64_t MaxAbsSum = 0;          // largest sum of |weight| over a position
  bool RoundHalf = false;         // round the quotient to nearest instead of truncating
};

double KernelSupport(TResampleFilter F) {
  switch (F) {
    case rfBell: return 1.5;
    case rfBSpline: return 2;
    case rfLanczos3: return 3;
    case rfMitchell: return 2;
    default: return 1;
  }
}

double Sinc(double x) {
  if (x == 0) return 1;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double Kernel(TResampleFilter F, double t) {
  const double at = std::fabs(t);
  switch (F) {
    case rfTriangle: return at < 1 ? 1 - at : 0;
    case rfHermite: return at < 1 ? (2 * at - 3) * t * t + 1 : 0;
    case rfBell:
      if (at < 0.5) return 0.75 - t * t;
      if (at < 1.5) return 0.5 * (at - 1.5) * (at - 1.5);
      return 0;
    case rfBSpline:
      if (at < 1) return 0.5 * at * at * at - t * t + 2.0 / 3.0;
      if (at < 2) return (2 - at) * (2 - at) * (2 - at) / 6;
      return 0;
    case rfLanczos3: return at < 3 ? Sinc(t) * Sinc(t / 3) : 0;
    case rfMitchell:
      if (at < 1) return (7 * at * at * at - 12 * t * t + 16.0 / 3.0) / 6;
      if (at < 2) return (-(7.0 / 3.0) * at * at * at + 12 * t * t - 20 * at + 32.0 / 3.0) / 6;
      return 0;
    case rfNearest: return (t > -0.5 && t <= 0.5) ? 1 : 0;
    case rfLinear:
      if (t >= -1 && t < 0) return t + 1;
      if (t >= 0 && t < 1) return 1 - t;
      return 0;
    default: return 0;
  }
}

// Collects the weights of one position, merging repeated indices, and closes the position.
class TContribBuilder {
 public:
  TContribBuilder(TContribs& C, int N) : fC(C), fSlot(size_t(N), -1) { fC.First.push_back(0); }
  void Add(int Index, int64_t Weight) {
    if (Weight == 0) return;
    int& s = fSlot[size_t(Index)];
    if (s < 0) {
      s = int(fIdx.size());
      fIdx.push_back(Index);
      fW.push_back(Weight);
    } else {
      fW[size_t(s)] += Weight;
    }
  }
  void Close() {
    int64_t sum = 0, absSum = 0;
    int lo = std::numeric_limits<int>::max(), hi = -1;
    for (size_t k = 0; k < fIdx.size(); ++k) {
      if (fW[k] == 0) continue;
      sum += fW[k];
      absSum += std::abs(fW[k]);
      lo = std::min(lo, fIdx[k]);
      hi = std::max(hi, fIdx[k]);
    }
    if (hi < 0) lo = hi = 0;  // nothing kept: the position reads index 0 with no weight
    const size_t base = fC.Weight.size();
    fC.Weight.resize(base + size_t(hi - lo + 1), 0);
    for (size_t k = 0; k < fIdx.size(); ++k) {
      fSlot[size_t(fIdx[k])] = -1;
      if (fW[k] != 0) fC.Weight[base + size_t(fIdx[k] - lo)] = int32_t(fW[k]);
    }
    fC.Divisor.push_back(sum != 0 ? sum : 256);
    fC.Lo.push_back(lo);
    fC.Hi.push_back(hi);
    fC.MaxAbsSum = std::max(fC.MaxAbsSum, absSum);
    fC.First.push_back(fC.Weight.size());
    fIdx.clear();
    fW.clear();
  }

 private:
  TContribs& fC;
  std::vector<int> fSlot;
  std::vector<int> fIdx;
  std::vector<int64_t> fW;
};

// The classic filters: scale (d - 1) / (n - 1) (or d / n when a size is 1), weights in 8-bit fixed
// point, the support widened by 1 / scale when reducing, indices beyond an edge mirrored.
TContribs BuildKernelContribs(int N, int D, TResampleFilter F) {
  TContribs c;
  c.Divisor.reserve(static_cast<size_t>(D));
  const double support = KernelSupport(F);
  const double s = (N == 1 || D == 1) ? double(D) / N : double(D - 1) / double(N - 1);
  TContribBuilder b(c, N);
  std::vector<double> kv;
  std::vector<int64_t> jv;
  for (int p = 0; p < D; ++p) {
    const double centre = p / s;
    const double width = s < 1 ? support / s : support;
    const double factor = s < 1 ? 256 * s : 256;
    const int64_t j0 = int64_t(std::floor(centre - width)), j1 = int64_t(std::ceil(centre + width));
    kv.clear();
    jv.clear();
    bool anyWeight = false;
    double kmax = 0;
    for (int64_t j = j0; j <= j1; ++j) {
      const double k = s < 1 ? Kernel(F, (centre - double(j)) * s) : Kernel(F, centre - double(j));
      if (k == 0) continue;
      int64_t m = j < 0 ? -j : (j >= N ? 2 * int64_t(N) - 1 - j : j);
      m = std::clamp<int64_t>(m, 0, N - 1);
      kv.push_back(k);
      jv.push_back(m);
      if (Round(k * factor) != 0) anyWeight = true;
      kmax = std::max(kmax, std::fabs(k));
    }
    // At reductions beyond about 1:512 every 8-bit weight rounds to 0 and the position would come
    // out black; such a position takes its weights at a scale where the largest one is 256.
    const double scale = (anyWeight || kmax == 0) ? factor : 256 / kmax;
    for (size_t e = 0; e < kv.size(); ++e) b.Add(int(jv[e]), Round(kv[e] * scale));
    b.Close();
  }
  return c;
}

// Interpolation with pixel centres aligned: bilinear (2 taps) or Catmull-Rom bicubic (4 taps),
// weights in 12-bit fixed point, edges repeated, quotient rounded.
double CatmullRom(double t) {
  const double at = std::fabs(t);
  if (at < 1) return 1.5 * at * at * at - 2.5 * at * at + 1;
  if (at < 2) return -0.5 * at * at * at + 2.5 * at * at - 4 * at + 2;
  return 0;
}

TContribs BuildInterpolationContribs(int N, int D, bool Cubic) {
  TContribs c;
  c.RoundHalf = true;
  TContribBuilder b(c, N);
  const double scale = double(N) / D;
  for (int p = 0; p < D; ++p) {
    const double centre = (p + 0.5) * scale - 0.5;
    const int64_t base = int64_t(std::floor(centre));
    const int64_t from = Cubic ? base - 1 : base, to = Cubic ? base + 2 : base + 1;
    for (int64_t j = from; j <= to; ++j) {
      const double t = centre - double(j);
      const double k = Cubic ? CatmullRom(t) : std::max(0.0, 1 - std::fabs(t));
      b.Add(int(std::clamp<int64_t>(j, 0, N - 1)), Round(k * 4096));
    }
    b.Close();
  }
  return c;
}

// The quotient of a weighted sum: truncated toward zero, or (RoundHalf, positive divisor) with
// halves away from zero; by reciprocal multiplication where that is exact.
class TSignedDivider {
 public:
  TSignedDivider(int64_t D, uint64_t MaxAbs, bool RoundHalf)
      : fD(D), fPos(D > 0), fHalf(RoundHalf && D > 0 ? uint64_t(D / 2) : 0),
        fU(D > 0 ? uint64_t(D) : 1, MaxAbs + fHalf) {}
  int64_t operator()(int64_t v) const {
    if (!fPos) return v / fD;
    return v >= 0 ? int64_t(fU(uint64_t(v) + fHalf)) : -int64_t(fU(uint64_t(-v) + fHalf));
  }
  // Whole rows: Out[k] = clamped quotient of Acc[k].
  template <typename T, typename A>
  void Row(const A* Acc, T* Out, int64_t N) const {
    if (fPos && fU.Fast()) {
      const uint64_t m = fU.Multiplier(), h = fHalf;
      for (int64_t k = 0; k < N; ++k) {
        const int64_t v = int64_t(Acc[k]);
        const uint64_t q = ((uint64_t(v < 0 ? -v : v) + h) * m) >> 40;
        Out[k] = ClampSample<T>(v < 0 ? -int64_t(q) : int64_t(q));
      }
    } else {
      for (int64_t k = 0; k < N; ++k) Out[k] = ClampSample<T>((*this)(int64_t(Acc[k])));
    }
  }

 private:
  int64_t fD;
  bool fPos;
  uint64_t fHalf;
  TDivider fU;
};

std::vector<TSignedDivider> Dividers(const TContribs& C, int64_t MaxSampleValue) {
  std::vector<TSignedDivider> d;
  d.reserve(C.Divisor.size());
  const uint64_t maxAbs = uint64_t(C.MaxAbsSum) * uint64_t(MaxSampleValue);
  for (int64_t v : C.Divisor) d.emplace_back(v, maxAbs, C.RoundHalf);
  return d;
}

template <typename T, int C, typename Acc>
void HorizontalKernelRow(const TContribs& H, const TSignedDivider* Div, int Dw, const T* S, T* D) {
  const int32_t* wt = H.Weight.data();
  for (int p = 0; p < Dw; ++p) {
    Acc acc[C] = {};
    const T* s = S + int64_t(H.Lo[size_t(p)]) * C;
    for (size_t e = H.First[size_t(p)], e1 = H.First[size_t(p) + 1]; e < e1; ++e, s += C) {
      const Acc w = Acc(wt[e]);
      for (int c = 0; c < C; ++c) acc[c] += w * Acc(s[c]);
    }
    const TSignedDivider& div = Div[p];
    for (int c = 0; c < C; ++c) D[int64_t(p) * C + c] = ClampSample<T>(div(int64_t(acc[c])));
  }
}

template <typename T, int C, typename HAcc, typename VAcc>
void SeparableImpl(const TRowIn& In, const TRowOut& Out, const TContribs& H, const TContribs& V, TProgress& Prog) {
  const int sh = In.H, dw = Out.W, dh = Out.H;
  const int64_t rowSamples = int64_t(dw) * C;
  const int64_t rowBytes = rowSamples * int64_t(sizeof(T));

  int span = 1;
  for (int p = 0; p < dh; ++p) span = std::max(span, V.Hi[size_t(p)] - V.Lo[size_t(p)] + 1);
  constexpr int64_t kBudget = 64ll << 20;
  int64_t cap = std::max<int64_t>(1, kBudget / std::max<int64_t>(1, rowBytes));
  if (int64_t(span) * rowBytes <= (256ll << 20)) cap = std::max<int64_t>(cap, span);
  cap = std::min<int64_t>(cap, sh);

  const int64_t workPerRow = int64_t(H.Weight.size()) * C + In.W;
  const std::vector<TSignedDivider> hdiv = Dividers(H, MaxSample<T>()), vdiv = Dividers(V, MaxSample<T>());
  int64_t rowsDone = 0;
  TRowRing<T>* ringPtr = nullptr;
  TRowRing<T> ring(rowSamples, int(cap), sh, true, [&](int r0, int r1) {
    ParallelRows(r0, r1, workPerRow, In.ScratchBytes, [&](int a, int b, uint8_t* scratch) {
      for (int r = a; r < b; ++r)
        HorizontalKernelRow<T, C, HAcc>(H, hdiv.data(), dw, reinterpret_cast<const T*>(In.Row(r, scratch)),
                                        ringPtr->Slot(r));
    });
    rowsDone += r1 - r0;
    Prog.Step(rowsDone);
  });
  ringPtr = &ring;

  std::vector<VAcc> acc(static_cast<size_t>(rowSamples));
  std::vector<T> spare;  // a row outside the ring's window (only when one window exceeds the budget)
  std::vector<uint8_t> scratch(size_t(std::max<int64_t>(In.ScratchBytes, 1)));
  for (int p = 0; p < dh; ++p) {
    if (Prog.Stopped()) return;
    ring.Prepare(V.Lo[size_t(p)], V.Hi[size_t(p)]);
    std::fill(acc.begin(), acc.end(), VAcc(0));
    int j = V.Lo[size_t(p)];
    for (size_t e = V.First[size_t(p)], e1 = V.First[size_t(p) + 1]; e < e1; ++e, ++j) {
      if (V.Weight[e] == 0) continue;
      const T* R;
      if (ring.Has(j)) {
        R = ring.Slot(j);
      } else {
        spare.resize(static_cast<size_t>(rowSamples));
        HorizontalKernelRow<T, C, HAcc>(H, hdiv.data(), dw, reinterpret_cast<const T*>(In.Row(j, scratch.data())),
                                        spare.data());
        R = spare.data();
      }
      const VAcc w = VAcc(V.Weight[e]);
      VAcc* ap = acc.data();
      for (int64_t k = 0; k < rowSamples; ++k) ap[k] += w * VAcc(R[k]);
    }
    T* d = reinterpret_cast<T*>(Out.Begin(p));
    vdiv[size_t(p)].Row(acc.data(), d, rowSamples);
    EndRow(Out, p);
    if (!Prog.Step(rowsDone + p + 1)) return;
  }
}

template <typename T, int C>
void Separable(const TRowIn& In, const TRowOut& Out, const TContribs& H, const TContribs& V, TProgress& Prog) {
  const bool h32 = H.MaxAbsSum * MaxSample<T>() < (int64_t(1) << 31);
  const bool v32 = V.MaxAbsSum * MaxSample<T>() < (int64_t(1) << 31);
  if (h32 && v32) SeparableImpl<T, C, int32_t, int32_t>(In, Out, H, V, Prog);
  else if (h32) SeparableImpl<T, C, int32_t, int64_t>(In, Out, H, V, Prog);
  else if (v32) SeparableImpl<T, C, int64_t, int32_t>(In, Out, H, V, Prog);
  else SeparableImpl<T, C, int64_t, int64_t>(In, Out, H, V, Prog);
}

// ---------------------------------------------------------------------------------------------
// Projections: each destination pixel covers a box of source pixels (one pixel or more) and takes
// the darkest (black wins) or the brightest (white wins) value of each channel in it.

void BoxTable(int N, int D, std::vector<int>& Lo, std::vector<int>& Hi) {
  Lo.resize(static_cast<size_t>(D));
  Hi.resize(static_cast<size_t>(D));
  for (int i = 0; i < D; ++i) {
    const int64_t a = int64_t(i) * N / D;
    const int64_t b = std::max<int64_t>(a, (int64_t(i) + 1) * N / D - 1);
    Lo[size_t(i)] = int(a);
    Hi[size_t(i)] = int(std::min<int64_t>(b, N - 1));
  }
}

template <typename T, int C>
void Project(const TRowIn& In, const TRowOut& Out, bool Darkest, TProgress& Prog) {
  const int sw = In.W, sh = In.H, dw = Out.W, dh = Out.H;
  std::vector<int> cx0, cx1, ry0, ry1;
  BoxTable(sw, dw, cx0, cx1);
  BoxTable(sh, dh, ry0, ry1);
  const int64_t rowSamples = int64_t(dw) * C;
  std::vector<T> acc(static_cast<size_t>(rowSamples)), cur(static_cast<size_t>(rowSamples));
  std::vector<uint8_t> scratch(size_t(std::max<int64_t>(In.ScratchBytes, 1)));
  auto pick = [Darkest](T x, T y) { return Darkest ? std::min(x, y) : std::max(x, y); };
  auto horizontal = [&](const T* S, T* D) {
    for (int k = 0; k < dw; ++k)
      for (int c = 0; c < C; ++c) {
        T v = S[int64_t(cx0[size_t(k)]) * C + c];
        for (int x = cx0[size_t(k)] + 1; x <= cx1[size_t(k)]; ++x) v = pick(v, S[int64_t(x) * C + c]);
        D[int64_t(k) * C + c] = v;
      }
  };
  int cached = -1;
  for (int o = 0; o < dh; ++o) {
    const int y0 = ry0[size_t(o)], y1 = ry1[size_t(o)];
    if (cached != y0 || y1 != y0) {
      horizontal(reinterpret_cast<const T*>(In.Row(y0, scratch.data())), acc.data());
      for (int y = y0 + 1; y <= y1; ++y) {
        horizontal(reinterpret_cast<const T*>(In.Row(y, scratch.data())), cur.data());
        for (int64_t k = 0; k < rowSamples; ++k) acc[size_t(k)] = pick(acc[size_t(k)], cur[size_t(k)]);
      }
      cached = y1 == y0 ? y0 : -1;
    }
    std::memcpy(Out.Begin(o), acc.data(), size_t(rowSamples) * sizeof(T));
    EndRow(Out, o);
    if (!Prog.Step(int64_t(y1) + 1 + o + 1)) return;
  }
}

// ---------------------------------------------------------------------------------------------
// Nearest pixel on rows of whole-byte pixels.

template <typename T, int C>
void NearestRows(const TRowIn& In, const TRowOut& Out, TProgress& Prog) {
  const int sw = In.W, sh = In.H, dw = Out.W, dh = Out.H;
  std::vector<int64_t> cx(static_cast<size_t>(dw));
  const double fx = double(sw) / dw, fy = double(sh) / dh;
  for (int i = 0; i < dw; ++i) cx[size_t(i)] = std::min<int64_t>(sw - 1, Trunc(fx * i)) * C;
  std::vector<uint8_t> scratch(size_t(std::max<int64_t>(In.ScratchBytes, 1)));
  for (int r = 0; r < dh; ++r) {
    const int sy = int(std::min<int64_t>(sh - 1, Trunc(fy * r)));
    const T* s = reinterpret_cast<const T*>(In.Row(sy, scratch.data()));
    T* d = reinterpret_cast<T*>(Out.Begin(r));
    for (int i = 0; i < dw; ++i)
      for (int c = 0; c < C; ++c) d[int64_t(i) * C + c] = s[cx[size_t(i)] + c];
    EndRow(Out, r);
    if (!Prog.Step(sh + r + 1)) return;
  }
}

// ---------------------------------------------------------------------------------------------
// One filter on one sample layout.

template <typename T, int C>
void RunFilter(const TRowIn& In, const TRowOut& Out, TResampleFilter F, const TVNResampleProgress* Receiver) {
  if (In.W <= 0 || In.H <= 0 || Out.W <= 0 || Out.H <= 0) return;
  TProgress prog(Receiver, double(In.H) + Out.H + 0.5);
  if (In.W == 1 && In.H == 1) {
    FillFromSingle<T, C>(In, Out);
    return;
  }
  switch (F) {
    case rfFastLinear: FastLinear<T, C>(In, Out, prog); break;
    case rfProjectBW: Project<T, C>(In, Out, true, prog); break;
    case rfProjectWB: Project<T, C>(In, Out, false, prog); break;
    case rfBilinear:
    case rfBicubic: {
      const bool cubic = F == rfBicubic;
      Separable<T, C>(In, Out, BuildInterpolationContribs(In.W, Out.W, cubic),
                      BuildInterpolationContribs(In.H, Out.H, cubic), prog);
      break;
    }
    case rfTriangle:
    case rfHermite:
    case rfBell:
    case rfBSpline:
    case rfLanczos3:
    case rfMitchell:
    case rfNearest:
    case rfLinear:
      Separable<T, C>(In, Out, BuildKernelContribs(In.W, Out.W, F), BuildKernelContribs(In.H, Out.H, F), prog);
      break;
    default: NearestRows<T, C>(In, Out, prog); break;
  }
  // Rows a reduction never reads still count: the last report is that of the last output row.
  prog.Step(int64_t(In.H) + Out.H);
}

// ---------------------------------------------------------------------------------------------
// Bitmap-level helpers

TRect CheckedRect(TVNBitmap& Dest, const TRect* R) {
  if (!R) return TRect{0, 0, Dest.Width(), Dest.Height()};
  if (R->Left < 0 || R->Top < 0 || R->Right > Dest.Width() || R->Bottom > Dest.Height() || R->Right < R->Left ||
      R->Bottom < R->Top)
    throw EVNException("Invalid Destination");
  return *R;
}

bool WholeOf(TVNBitmap& B, const TRect& R) {
  return R.Left == 0 && R.Top == 0 && R.Right == B.Width() && R.Bottom == B.Height();
}

// Dest in Format, keeping its size (and, when only part of it is written, its content).
void EnsureFormat(TVNBitmap& Dest, TVNPixelFormat Format, bool Whole) {
  if (Dest.PixelFormat() == Format) return;
  if (Whole) {
    if (!Dest.Allocate(Dest.Width(), Dest.Height(), Format)) throw EVNException("Bitmap is unavailable");
  } else {
    VNConvertPixelFormat(Dest, Format);
  }
}

// An image-only copy of Source in vn24RGB.
std::unique_ptr<TVNBitmap> RGBCopy(TVNBitmap& Source) {
  auto copy = std::make_unique<TVNBitmap>();
  copy->AssignImage(&Source);
  copy->RemoveAlphaChannel(false);
  VNConvertPixelFormat(*copy, vn24RGB);
  return copy;
}

// Resamples Source's alpha channel into the rectangle R of Dest's, or clears what Source does not
// have: no alpha in Source makes the written area opaque (and removes a whole alpha of Dest).
void ResampleAlpha(TVNBitmap& Source, TVNBitmap& Dest, const TRect& R, TResampleFilter F) {
  TVNBitmap* sa = Source.AlphaChannelOpt();
  // Alpha kept in the fourth byte of vn32RGB travels with the pixels only into vn32RGB.
  std::unique_ptr<TVNBitmap> fourth;
  if (!sa && Source.PixelFormat() == vn32RGB && Source.AlphaLocation() == iaRGBA && Dest.PixelFormat() != vn32RGB) {
    fourth = std::make_unique<TVNBitmap>();
    if (!fourth->Allocate(Source.Width(), Source.Height(), vn8g)) Unavailable();
    for (int y = 0; y < Source.Height(); ++y) {
      const uint8_t* p = Source.ScanLine(y);
      uint8_t* a = fourth->ScanLine(y);
      if (!p || !a) Unavailable();
      for (int64_t x = 0; x < Source.Width(); ++x) a[x] = p[x * 4 + 3];
    }
    sa = fourth.get();
  }
  const bool whole = WholeOf(Dest, R);
  if (!sa || sa->IsEmpty() || (sa->Full() && whole)) {
    if (whole) {
      if (sa && !sa->IsEmpty()) {
        TVNBitmap* da = Dest.AlphaChannel();
        da->Fill(255);
        da->SetFull(true);
      } else {
        Dest.RemoveAlphaChannel(false);
      }
    } else if (TVNBitmap* da = Dest.AlphaChannelOpt()) {
      da->FillRect(R.Left, R.Top, R.Right - 1, R.Bottom - 1, 255);
    }
    return;
  }
  TVNBitmap* da = Dest.AlphaChannel();
  if (da->PixelFormat() != vn8g) throw EVNException("Bitmap is unavailable");
  RunFilter<uint8_t, 1>(BitmapRows(*sa, sa->Width()), BitmapOut(*da, R, 1), F, nullptr);
  da->SetFull(false);
}

void FillFromPixel(TVNBitmap& Source, TVNBitmap& Dest, const TRect& R) {
  const bool whole = WholeOf(Dest, R);
  const TVNPixelFormat sf = Source.PixelFormat();
  std::unique_ptr<TVNBitmap> px;
  TVNBitmap* src = &Source;
  if (Dest.PixelFormat() != sf) {
    px = std::make_unique<TVNBitmap>();
    px->AssignImage(&Source);
    px->RemoveAlphaChannel(false);
    const TVNPixelFormat df = Dest.PixelFormat();
    bool done = false;
    if (df != vn8p && df != vnNull) {
      try {
        done = VNConvertPixelFormat(*px, df);
      } catch (const EVNException&) {
        done = false;
      }
    }
    if (!done) {
      VNConvertPixelFormat(*px, vn24RGB);
      EnsureFormat(Dest, vn24RGB, whole);
    }
    src = px.get();
  } else if (sf == vn8p && whole) {
    Source.CopyPaletteTo(&Dest);
  }
  const TVNPixelFormat f = src->PixelFormat();
  const uint8_t* p = src->ScanLine(0);
  if (!p) Unavailable();
  if (f == vn1g) {
    const uint8_t v = (p[0] & 0x80) ? 255 : 0;
    TRowOut out = BitsOut(Dest, R);
    for (int y = 0; y < out.H; ++y) {
      std::memset(out.Begin(y), v, size_t(out.W));
      EndRow(out, y);
    }
  } else {
    const int bpp = VNBitsOf(f) / 8;
    uint8_t pix[16];
    std::memcpy(pix, p, size_t(bpp));
    TRowOut out = BitmapOut(Dest, R, bpp);
    for (int y = 0; y < out.H; ++y) {
      uint8_t* d = out.Begin(y);
      for (int64_t x = 0; x < out.W; ++x) std::memcpy(d + x * bpp, pix, size_t(bpp));
      EndRow(out, y);
    }
  }
}

void StretchAlpha(TVNBitmap& Source, TVNBitmap& Dest) {
  TVNBitmap* sa = Source.AlphaChannelOpt();
  if (!sa || sa->IsEmpty()) {
    Dest.RemoveAlphaChannel(false);
    return;
  }
  TVNBitmap* da = Dest.AlphaChannel();
  TProgress none(nullptr, 1);
  NearestRows<uint8_t, 1>(BitmapRows(*sa, sa->Width()), BitmapOut(*da, TRect{0, 0, da->Width(), da->Height()}, 1),
                          none);
  da->SetFull(sa->Full());
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TResampleFilter VNMapResampleFilter(TResampleFilter Filter) {
  switch (Filter) {
    case rfWICNearestNeighbor: return rfNearest;
    case rfWICLinear: return rfTriangle;
    case rfWICCubic: return rfMitchell;
    case rfWICFant: return rfFastLinear;
    case rfWICCubicHQ: return rfLanczos3;
    default: return unsigned(Filter) <= unsigned(rfWICCubicHQ) ? Filter : rfFastLinear;
  }
}

void _ResampleEx(TVNBitmap& Source, TVNBitmap& Dest, TResampleFilter Filter) {
  _ResampleEx(Source, Dest, Filter, TVNResampleProgress(), nullptr);
}

void _ResampleEx(TVNBitmap& Source, TVNBitmap& Dest, TResampleFilter Filter, const TVNResampleProgress& OnProgress,
                 const TRect* DestRect) {
  if (&Source == &Dest || Source.IsEmpty() || Dest.IsEmpty()) return;
  const TRect r = CheckedRect(Dest, DestRect);
  if (r.Width() <= 0 || r.Height() <= 0) return;
  const bool whole = WholeOf(Dest, r);
  const TVNResampleProgress* receiver = OnProgress ? &OnProgress : nullptr;
  const TVNPixelFormat sf = Source.PixelFormat();
  TResampleFilter f = VNMapResampleFilter(Filter);

  if (Source.Width() == 1 && Source.Height() == 1) {
    FillFromPixel(Source, Dest, r);
    ResampleAlpha(Source, Dest, r, rfFastLinear);
    if (receiver) (*receiver)(100);
    return;
  }

  if (f == rfBilinear || f == rfBicubic) {
    if (sf == Dest.PixelFormat() && (sf == vn8g || sf == vn24RGB || sf == vn32RGB)) {
      const int bpp = VNBitsOf(sf) / 8;
      TRowIn in = BitmapRows(Source, int64_t(Source.Width()) * bpp);
      TRowOut out = BitmapOut(Dest, r, bpp);
      if (sf == vn8g) RunFilter<uint8_t, 1>(in, out, f, receiver);
      else if (sf == vn24RGB) RunFilter<uint8_t, 3>(in, out, f, receiver);
      else RunFilter<uint8_t, 4>(in, out, f, receiver);
      ResampleAlpha(Source, Dest, r, f);
      return;
    }
    f = VNMapResampleFilter(VNGlobalSettings().DefaultResampleFilter());
    if (f == rfBilinear || f == rfBicubic) f = rfFastLinear;
  }

  if ((sf == vn8g || sf == vn16g) && Dest.PixelFormat() == sf) {
    if (sf == vn8g) {
      RunFilter<uint8_t, 1>(BitmapRows(Source, Source.Width()), BitmapOut(Dest, r, 1), f, receiver);
    } else {
      RunFilter<uint16_t, 1>(BitmapRows(Source, int64_t(Source.Width()) * 2), BitmapOut(Dest, r, 2), f, receiver);
    }
    ResampleAlpha(Source, Dest, r, f);
    return;
  }

  std::unique_ptr<TVNBitmap> copy;
  TVNBitmap* src = &Source;
  if (sf != vn24RGB) {
    copy = RGBCopy(Source);
    src = copy.get();
  }
  EnsureFormat(Dest, vn24RGB, whole);
  RunFilter<uint8_t, 3>(BitmapRows(*src, int64_t(src->Width()) * 3), BitmapOut(Dest, r, 3), f, receiver);
  ResampleAlpha(Source, Dest, r, f);
}

void _VNBmpStretchEx(TVNBitmap& Source, TVNBitmap& Dest) {
  if (&Source == &Dest || Source.IsEmpty() || Dest.IsEmpty()) return;
  const TVNPixelFormat sf = Source.PixelFormat();
  const int dw = Dest.Width(), dh = Dest.Height();
  if (Dest.PixelFormat() != sf && !Dest.Allocate(dw, dh, sf)) throw EVNException("Bitmap is unavailable");
  if (sf == vn8p) Source.CopyPaletteTo(&Dest);
  const int sw = Source.Width(), sh = Source.Height();
  TProgress none(nullptr, 1);
  const TRect all{0, 0, dw, dh};
  switch (VNBitsOf(sf)) {
    case 1: {
      const double fx = double(sw) / dw, fy = double(sh) / dh;
      std::vector<int64_t> cx(static_cast<size_t>(dw));
      for (int i = 0; i < dw; ++i) cx[size_t(i)] = std::min<int64_t>(sw - 1, Trunc(fx * i));
      TRowIn in = BitmapRows(Source, (int64_t(sw) + 7) / 8);
      std::vector<uint8_t> scratch(size_t(std::max<int64_t>(in.ScratchBytes, 1)));
      for (int y = 0; y < dh; ++y) {
        const int sy = int(std::min<int64_t>(sh - 1, Trunc(fy * y)));
        const uint8_t* s = in.Row(sy, scratch.data());
        uint8_t* d = Dest.ScanLine(y);
        if (!d) Unavailable();
        std::memset(d, 0, size_t((int64_t(dw) + 7) / 8));
        for (int i = 0; i < dw; ++i) {
          const int64_t x = cx[size_t(i)];
          if (s[x >> 3] & (0x80 >> (x & 7))) d[i >> 3] |= uint8_t(0x80 >> (i & 7));
        }
      }
      break;
    }
    case 8: NearestRows<uint8_t, 1>(BitmapRows(Source, sw), BitmapOut(Dest, all, 1), none); break;
    case 16: NearestRows<uint16_t, 1>(BitmapRows(Source, int64_t(sw) * 2), BitmapOut(Dest, all, 2), none); break;
    case 24: NearestRows<uint8_t, 3>(BitmapRows(Source, int64_t(sw) * 3), BitmapOut(Dest, all, 3), none); break;
    case 32: NearestRows<uint8_t, 4>(BitmapRows(Source, int64_t(sw) * 4), BitmapOut(Dest, all, 4), none); break;
    case 48: NearestRows<uint16_t, 3>(BitmapRows(Source, int64_t(sw) * 6), BitmapOut(Dest, all, 6), none); break;
    default: return;
  }
  StretchAlpha(Source, Dest);
}

void _Resample1BitEx(TVNBitmap& Source, TVNBitmap& Dest, TResampleFilter Filter) {
  if (&Source == &Dest || Source.IsEmpty() || Dest.IsEmpty()) return;
  if (Source.PixelFormat() != vn1g) {
    _ResampleEx(Source, Dest, Filter);
    return;
  }
  TResampleFilter f = VNMapResampleFilter(Filter);
  const TRect all{0, 0, Dest.Width(), Dest.Height()};
  TRowIn in = ExpandedBits(Source);
  const TVNPixelFormat df = Dest.PixelFormat();
  if (df == vn1g) {
    RunFilter<uint8_t, 1>(in, BitsOut(Dest, all), f, nullptr);
  } else if (df == vn8g) {
    RunFilter<uint8_t, 1>(in, BitmapOut(Dest, all, 1), f, nullptr);
  } else {
    EnsureFormat(Dest, vn24RGB, true);
    RunFilter<uint8_t, 1>(in, GreyToRGBOut(Dest, all), f, nullptr);
  }
  ResampleAlpha(Source, Dest, all, f == rfProjectBW || f == rfProjectWB ? rfFastLinear : f);
}

void VNResampleBitmap(TVNBitmap& Bitmap, int NewWidth, int NewHeight, TResampleFilter Filter) {
  if (NewWidth < 1 || NewHeight < 1) throw EVNException("Invalid size");
  if (Bitmap.IsEmpty()) return;
  if (NewWidth == Bitmap.Width() && NewHeight == Bitmap.Height()) return;
  const TVNPixelFormat sf = Bitmap.PixelFormat();
  TVNBitmap tmp;
  tmp.SetMinFileSize(Bitmap.MinFileSize());
  TVNPixelFormat df = sf;
  const TResampleFilter f = VNMapResampleFilter(Filter);
  if (f != rfNone && sf == vn1g && f != rfProjectBW && f != rfProjectWB) df = vn24RGB;
  if (!tmp.Allocate(NewWidth, NewHeight, df)) throw EVNException("Bitmap is unavailable");
  if (f == rfNone) _VNBmpStretchEx(Bitmap, tmp);
  else if (sf == vn1g) _Resample1BitEx(Bitmap, tmp, f);
  else _ResampleEx(Bitmap, tmp, f);
  tmp.SetDefaultDitherMethod(Bitmap.DefaultDitherMethod());
  tmp.SetBlackValue(Bitmap.BlackValue());
  tmp.SetWhiteValue(Bitmap.WhiteValue());
  tmp.ColorProfile() = Bitmap.ColorProfile();
  Bitmap.AssignEx(&tmp, false);
}

}  // namespace varnix
