/*
 * Reduces a picture to at most 256 colours and then maps any colour to an index into the result.
 * The TVNQuantizer constructor picks one route: an exact table if the colours fit, otherwise a
 * trained network or a split of the colour cube into boxes for 24-bit colour, the source's own
 * palette, or a gray ramp. It writes the map and keeps the structure it built, and GetRGBIndex
 * later consults that same structure, so map and indices agree. TVNNeuQuant must run Learn, Unbias
 * and BuildIndex in that order before Search, while TVNBoxSplit is complete once constructed.
 */
#include "image/VNQuantizer.h"

#include <algorithm>
#include <cstdlib>

#include "image/VNBitmap.h"
#include "image/VNSettings.h"

namespace varnix {

namespace {

// Network constants (fixed-point scales of the learning rules).
constexpr int kNetBiasShift = 4;      // colour values are held times 16
constexpr int kCycles = 100;          // learning cycles
constexpr int kIntBiasShift = 16;     // frequency and bias scale 2^16
constexpr int kIntBias = 1 << kIntBiasShift;
constexpr int kGammaShift = 10;       // gamma = 1024
constexpr int kBetaShift = 10;        // beta = 1/1024
constexpr int kBeta = kIntBias >> kBetaShift;
constexpr int kBetaGamma = kIntBias << (kGammaShift - kBetaShift);
constexpr int kRadiusBiasShift = 6;   // radius in units of 1/64
constexpr int kRadiusBias = 1 << kRadiusBiasShift;
constexpr int kRadiusDec = 30;
constexpr int kAlphaBiasShift = 10;   // initial learning rate 1024
constexpr int kInitAlpha = 1 << kAlphaBiasShift;
constexpr int kRadBiasShift = 8;
constexpr int kRadBias = 1 << kRadBiasShift;
// Divisor for fRadPower entries, which carry the scale of alpha and the scale of the distance
// falloff multiplied together.
constexpr int kAlphaRadBias = 1 << (kAlphaBiasShift + kRadBiasShift);  // 2^18
constexpr int kPrimes[4] = {499, 491, 487, 503};

inline uint32_t Pack(const TRGB& c) { return uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b; }

// Valid only for rows that hold 24-bit pixels; the format is not checked here.
inline const TRGB* Row24(TVNBitmap& bmp, int y) {
  return static_cast<const TRGB*>(static_cast<const void*>(bmp.ScanLine(y)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Neural network

TVNNeuQuant::TVNNeuQuant(int NetSize, int SamplingFactor)
    : fNetSize(std::clamp(NetSize, 1, 256)), fSampleFac(std::clamp(SamplingFactor, 1, 30)) {
  fNetwork.resize(size_t(fNetSize));
  fBias.assign(size_t(fNetSize), 0);
  fFreq.assign(size_t(fNetSize), kIntBias / fNetSize);
  fRadPower.assign(size_t(std::max(fNetSize >> 3, 1)), 0);
  for (int i = 0; i < fNetSize; ++i) {
    // The entries start as an even gray ramp in times-16 units: with 4 entries they are 0, 1024,
    // 2048 and 3072, which are gray levels 0, 64, 128 and 192. An empty picture skips learning and
    // keeps this ramp.
    const int v = (i << (kNetBiasShift + 8)) / fNetSize;
    fNetwork[size_t(i)] = {v, v, v, 0};
  }
}

// Turns quality into "use one pixel in N", with N from 1 (best) to 30. A negative Quality derives
// N from the picture size: 100000 pixels give 1274000 / 148000 + 2, about 10.6, so 11. Otherwise
// 100 gives 1, 50 gives 15 (14.5 truncated, plus 1) and 0 gives 30.
int TVNNeuQuant::SamplingFactorFor(int64_t Pixels, int Quality) {
  if (Quality < 0) {
    if (Pixels < 2000) return 1;
    const int64_t f = Round(double(Pixels * 13 - 26000) / 148000.0 + 2.0);
    return int(std::clamp<int64_t>(f, 1, 30));
  }
  Quality = std::min(Quality, 100);
  return int(Trunc(double(100 - Quality) / 100.0 * 29.0)) + 1;
}

// Picks a prime that does not divide the length, so it shares no factor with the pixel count and
// stepping modulo that count reaches every pixel before repeating one. A picture of 4990 pixels is
// a multiple of 499 and therefore gets 491. The last prime is returned without a test.
int TVNNeuQuant::SampleStep(int64_t Pixels) {
  const int64_t length = Pixels * 3;
  for (int i = 0; i < 3; ++i)
    if (length % kPrimes[i] != 0) return kPrimes[i];
  return kPrimes[3];
}

// Tabulates the pull on a neighbour at distance i, falling off as 1 - i²/rad². With rad 32, alpha
// 1024 and i 16 the factor is 768 * 256 / 1024 = 192, so the entry is 196608, or 0.75 of
// kAlphaRadBias. A rad of 0 skips the loop and with it the division.
void TVNNeuQuant::ComputeRadPower(int rad, int alpha) {
  const int64_t rad2 = int64_t(rad) * rad;
  for (int i = 0; i < rad; ++i)
    fRadPower[size_t(i)] = int(alpha * (((rad2 - int64_t(i) * i) * kRadBias) / rad2));
}

// Finds two winners in one pass: the entry nearest to the colour, and the nearest after its bias
// is subtracted. The first has its frequency and bias updated, but the second is returned for
// training. Entries that win often thus look farther away and rarely used ones get a chance to
// move.
int TVNNeuQuant::Contest(int b, int g, int r) {
  int bestd = std::numeric_limits<int>::max();
  int bestbiasd = bestd;
  int bestpos = 0, bestbiaspos = 0;
  for (int i = 0; i < fNetSize; ++i) {
    const auto& n = fNetwork[size_t(i)];
    const int dist = std::abs(n[0] - b) + std::abs(n[1] - g) + std::abs(n[2] - r);
    if (dist < bestd) {
      bestd = dist;
      bestpos = i;
    }
    // Brings the bias from its 2^16 scale down to the times-16 colour scale. One win lowers the
    // bias by 65536, which adds 65536 / 4096 = 16 to the distance, one colour level.
    const int biasdist = dist - fBias[size_t(i)] / (1 << (kIntBiasShift - kNetBiasShift));
    if (biasdist < bestbiasd) {
      bestbiasd = biasdist;
      bestbiaspos = i;
    }
    // Every entry loses 1/1024 of its frequency per sample and gains bias in return, so an entry
    // that stops winning slowly becomes more attractive. Frequencies below 1024 shift to 0 and do
    // not decay.
    const int betafreq = fFreq[size_t(i)] >> kBetaShift;
    fFreq[size_t(i)] -= betafreq;
    fBias[size_t(i)] += betafreq << kGammaShift;
  }
  fFreq[size_t(bestpos)] += kBeta;
  fBias[size_t(bestpos)] -= kBetaGamma;
  return bestbiaspos;
}

// Moves the entry towards the sample by alpha / 1024 of the gap. At the initial alpha of 1024 it
// lands exactly on the sample.
void TVNNeuQuant::AlterSingle(int alpha, int i, int b, int g, int r) {
  auto& n = fNetwork[size_t(i)];
  n[0] -= (alpha * (n[0] - b)) / kInitAlpha;
  n[1] -= (alpha * (n[1] - g)) / kInitAlpha;
  n[2] -= (alpha * (n[2] - r)) / kInitAlpha;
}

void TVNNeuQuant::AlterNeigh(int rad, int i, int b, int g, int r) {
  // Both limits are exclusive, so neighbours at distances 1 to rad - 1 move, and d stays within
  // the entries that ComputeRadPower filled for this rad. Near either end of the network only one
  // side continues.
  const int lo = std::max(i - rad, -1);
  const int hi = std::min(i + rad, fNetSize);
  int j = i + 1, k = i - 1, d = 1;
  while (j < hi || k > lo) {
    const int64_t a = fRadPower[size_t(d++)];
    if (j < hi) {
      auto& p = fNetwork[size_t(j++)];
      p[0] -= int((a * (p[0] - b)) / kAlphaRadBias);
      p[1] -= int((a * (p[1] - g)) / kAlphaRadBias);
      p[2] -= int((a * (p[2] - r)) / kAlphaRadBias);
    }
    if (k > lo) {
      auto& p = fNetwork[size_t(k--)];
      p[0] -= int((a * (p[0] - b)) / kAlphaRadBias);
      p[1] -= int((a * (p[1] - g)) / kAlphaRadBias);
      p[2] -= int((a * (p[2] - r)) / kAlphaRadBias);
    }
  }
}

void TVNNeuQuant::Learn(TVNBitmap& Source) {
  const int width = Source.Width(), height = Source.Height();
  const int64_t pixels = int64_t(width) * height;
  if (pixels <= 0) return;
  const int alphadec = 30 + (fSampleFac - 1) / 3;
  const int64_t samplepixels = (pixels * 3) / (3 * int64_t(fSampleFac));
  // Alpha and radius shrink once every delta samples, about kCycles times in all: 10000 pixels at
  // factor 3 give 3333 samples and a delta of 33. The minimum of 1 keeps the modulo below from
  // dividing by zero on tiny pictures.
  const int64_t delta = std::max<int64_t>(samplepixels / kCycles, 1);
  int alpha = kInitAlpha;
  int radius = (fNetSize >> 3) * kRadiusBias;
  int rad = radius >> kRadiusBiasShift;
  // A radius of 1 reaches no neighbour, since AlterNeigh excludes its limits, so it is treated as
  // 0. Networks with fewer than 16 entries start at 0 and train single entries only.
  if (rad <= 1) rad = 0;
  ComputeRadPower(rad, alpha);
  const int64_t step = SampleStep(pixels);

  int64_t pos = 0;
  for (int64_t i = 0; i < samplepixels;) {
    const TRGB& px = Row24(Source, int(pos / width))[pos % width];
    const int b = px.b << kNetBiasShift, g = px.g << kNetBiasShift, r = px.r << kNetBiasShift;
    const int j = Contest(b, g, r);
    AlterSingle(alpha, j, b, g, r);
    if (rad) AlterNeigh(rad, j, b, g, r);
    // A step larger than the picture wraps as many times as needed, never past the end.
    pos = (pos + step) % pixels;
    ++i;
    if (i % delta == 0) {
      alpha -= alpha / alphadec;
      radius -= radius / kRadiusDec;
      rad = radius >> kRadiusBiasShift;
      if (rad <= 1) rad = 0;
      // The table depends on both rad and alpha, so it has to be refilled after either changes and
      // before the next AlterNeigh.
      ComputeRadPower(rad, alpha);
    }
  }
}

// Drops the times-16 scale with rounding: 1000 becomes (1000 + 8) >> 4 = 63. This changes the
// network in place, so it may run only once, after learning.
void TVNNeuQuant::Unbias() {
  fPalette.resize(size_t(fNetSize));
  for (int i = 0; i < fNetSize; ++i) {
    auto& n = fNetwork[size_t(i)];
    for (int j = 0; j < 3; ++j) n[size_t(j)] = std::clamp((n[size_t(j)] + (1 << (kNetBiasShift - 1))) >> kNetBiasShift, 0, 255);
    // Remembers the palette position, because BuildIndex reorders the network by green while
    // fPalette keeps its order. Search returns this value, not the position in the sorted network.
    n[3] = i;
    fPalette[size_t(i)] = TRGB{uint8_t(n[0]), uint8_t(n[1]), uint8_t(n[2])};
  }
}

// Sorts the network by green and stores for each green level where Search should start. Sorted
// greens 10, 10, 40 give start 0 for levels 0 to 9, 1 for level 10 (the middle of its run, rounded
// up here by the exclusive end) and 2 from 11 upwards. Greens must already be in 0..255, as Unbias
// leaves them, since they index fNetIndex.
void TVNNeuQuant::BuildIndex() {
  const int maxpos = fNetSize - 1;
  int previouscol = 0, startpos = 0;
  for (int i = 0; i < fNetSize; ++i) {
    int smallpos = i;
    int smallval = fNetwork[size_t(i)][1];
    for (int j = i + 1; j < fNetSize; ++j) {
      if (fNetwork[size_t(j)][1] < smallval) {
        smallpos = j;
        smallval = fNetwork[size_t(j)][1];
      }
    }
    if (i != smallpos) std::swap(fNetwork[size_t(i)], fNetwork[size_t(smallpos)]);
    if (smallval != previouscol) {
      fNetIndex[size_t(previouscol)] = (startpos + i) >> 1;
      for (int j = previouscol + 1; j < smallval; ++j) fNetIndex[size_t(j)] = i;
      previouscol = smallval;
      startpos = i;
    }
  }
  fNetIndex[size_t(previouscol)] = (startpos + maxpos) >> 1;
  for (int j = previouscol + 1; j < 256; ++j) fNetIndex[size_t(j)] = maxpos;
}

void TVNNeuQuant::Build(TVNBitmap& Source) {
  Learn(Source);
  Unbias();
  BuildIndex();
}

// Walks outwards from the start position, up with i and down with j, looking for the smallest sum
// of channel differences. As the network is sorted by green, a direction can end once the green
// difference alone reaches the best distance.
int TVNNeuQuant::Search(int b, int g, int r) const {
  // Larger than the greatest possible distance between two 8-bit colours, 3 * 255 = 765, so the
  // first entry looked at is accepted.
  int bestd = 1000, best = -1;
  int i = fNetIndex[size_t(std::clamp(g, 0, 255))];
  int j = i - 1;
  while (i < fNetSize || j >= 0) {
    if (i < fNetSize) {
      const auto& p = fNetwork[size_t(i)];
      int dist = p[1] - g;
      if (dist >= bestd) {
        i = fNetSize;
      } else {
        ++i;
        dist = std::abs(dist) + std::abs(p[0] - b);
        if (dist < bestd) {
          dist += std::abs(p[2] - r);
          if (dist < bestd) {
            bestd = dist;
            best = p[3];
          }
        }
      }
    }
    if (j >= 0) {
      const auto& p = fNetwork[size_t(j)];
      int dist = g - p[1];
      if (dist >= bestd) {
        j = -1;
      } else {
        --j;
        dist = std::abs(dist) + std::abs(p[0] - b);
        if (dist < bestd) {
          dist += std::abs(p[2] - r);
          if (dist < bestd) {
            bestd = dist;
            best = p[3];
          }
        }
      }
    }
  }
  return best < 0 ? 0 : best;
}

// ---------------------------------------------------------------------------------------------
// Box split

namespace {
// Real scores stay far below this: channel values run from 0 to 31, so even the sum of three
// variances cannot reach 3 * 31² = 2883.
constexpr double kNoSplit = 17523.6;  // score of a channel that cannot be split
}

TVNBoxSplit::TVNBoxSplit(TVNBitmap& Source, int NCol) : fHist(32768, 0) {
  const int width = Source.Width(), height = Source.Height();
  for (int y = 0; y < height; ++y) {
    const TRGB* row = Row24(Source, y);
    // Keeps the top 5 bits of each channel, giving 32 * 32 * 32 = 32768 cells with red in the
    // highest bits. Rebuild and the fill of fCellBox use the same layout.
    for (int x = 0; x < width; ++x) ++fHist[size_t((row[x].r >> 3) << 10 | (row[x].g >> 3) << 5 | (row[x].b >> 3))];
  }
  Run(NCol);
}

TVNBoxSplit::TVNBoxSplit(const std::vector<int64_t>& Histogram, int NCol) : fHist(32768, 0) {
  std::copy_n(Histogram.begin(), std::min<size_t>(Histogram.size(), 32768), fHist.begin());
  Run(NCol);
}

// Per-channel histograms and statistics of a box from the 3-D histogram inside its bounds.
void TVNBoxSplit::Rebuild(TBox& box) const {
  for (auto& h : box.Hist) std::fill(std::begin(h), std::end(h), 0);
  box.Count = 0;
  for (int r = box.Lower[0]; r < box.Upper[0]; ++r)
    for (int g = box.Lower[1]; g < box.Upper[1]; ++g) {
      const int64_t* cells = &fHist[size_t(r << 10 | g << 5)];
      for (int b = box.Lower[2]; b < box.Upper[2]; ++b) {
        const int64_t n = cells[b];
        if (!n) continue;
        box.Hist[0][r] += n;
        box.Hist[1][g] += n;
        box.Hist[2][b] += n;
        box.Count += n;
      }
    }
  box.Variance = 0;
  for (int c = 0; c < 3; ++c) {
    double s = 0, s2 = 0;
    for (int j = box.Lower[c]; j < box.Upper[c]; ++j) {
      s += double(j) * double(box.Hist[c][j]);
      s2 += double(j) * double(j) * double(box.Hist[c][j]);
    }
    box.Mean[c] = box.Count ? s / double(box.Count) : 0.0;
    box.Variance += s2 - box.Mean[c] * box.Mean[c] * double(box.Count);
  }
  // Dividing by the total rather than the box's own count weights the spread by population, so
  // boxes can be compared and the parts of a split summed. With 100 pixels in all, a box holding 5
  // at level 4 and 5 at level 6 scores (260 - 250) / 100 = 0.1 for that channel.
  box.Variance = fTotal ? box.Variance / double(fTotal) : 0.0;
}

// Tries to cut the box along channel c, searching between the midpoints from the mean to each
// bound. The source box is untouched, and on false the contents of first and second must not be
// used.
bool TVNBoxSplit::TrySplit(const TBox& box, int c, TBox& first, TBox& second) const {
  const int lower = box.Lower[c], upper = box.Upper[c];
  if (upper - lower <= 1 || box.Count <= 0) return false;
  const double mean = box.Mean[c];
  // Candidate cuts stay inside the box so that no bin outside it is read.
  const int from = int(std::clamp<int64_t>(Round((lower + mean) / 2), lower, upper - 1));
  const int to = int(std::clamp<int64_t>(Round((upper + mean) / 2), lower, upper - 1));
  int64_t s = 0;
  for (int g = lower; g < from; ++g) s += box.Hist[c][g];
  double t = 0, best = -1;
  int cut = -1;
  for (int g = from; g <= to; ++g) {
    s += box.Hist[c][g];
    // Once every pixel lies on the lower side the second part would be empty, and the score below
    // would divide by zero.
    if (s >= box.Count) break;
    t += double(box.Hist[c][g]) * g / double(box.Count);
    const double score = double(s) / double(box.Count - s) * (mean - t) * (mean - t);
    if (score > best) {
      best = score;
      cut = g;
    }
  }
  if (cut < 0) return false;
  first = box;
  second = box;
  // The cut bin belongs to the first part; upper bounds are exclusive, so the parts share no cell.
  first.Upper[c] = cut + 1;
  second.Lower[c] = cut + 1;
  Rebuild(first);
  Rebuild(second);
  if (first.Count == 0 || second.Count == 0) return false;
  // Tighten the bounds to the bins that are not empty.
  for (TBox* part : {&first, &second}) {
    for (int k = 0; k < 3; ++k) {
      int lo = part->Lower[k], hi = part->Upper[k];
      while (lo < hi && part->Hist[k][lo] == 0) ++lo;
      while (hi > lo && part->Hist[k][hi - 1] == 0) --hi;
      part->Lower[k] = lo;
      part->Upper[k] = hi;
    }
    Rebuild(*part);
  }
  return true;
}

// Starts with one box and keeps splitting the one with the largest variance until NCol boxes exist
// or none has any spread left, so there may be fewer boxes than asked for.
void TVNBoxSplit::Run(int NCol) {
  NCol = std::clamp(NCol, 1, 256);
  fTotal = 0;
  for (int64_t n : fHist) fTotal += n;
  fBoxes.clear();
  fBoxes.reserve(size_t(NCol));
  TBox whole;
  Rebuild(whole);
  fBoxes.push_back(whole);

  while (int(fBoxes.size()) < NCol) {
    int pick = -1;
    double largest = 0;
    for (int i = 0; i < int(fBoxes.size()); ++i)
      if (fBoxes[size_t(i)].Variance > largest) {
        largest = fBoxes[size_t(i)].Variance;
        pick = i;
      }
    if (pick < 0) break;
    TBox parts[3][2];
    double score[3];
    for (int c = 0; c < 3; ++c) {
      // The score is the variance left after the split, so the lowest wins. Ties go to red, then
      // green, then blue.
      score[c] = TrySplit(fBoxes[size_t(pick)], c, parts[c][0], parts[c][1])
                     ? parts[c][0].Variance + parts[c][1].Variance
                     : kNoSplit;
    }
    int chosen = -1;
    if (score[0] < kNoSplit && score[0] <= score[1] && score[0] <= score[2]) chosen = 0;
    else if (score[1] < kNoSplit && score[1] <= score[0] && score[1] <= score[2]) chosen = 1;
    else if (score[2] < kNoSplit) chosen = 2;
    if (chosen < 0) {
      // Marks the box as finished. Otherwise it would be picked again on every pass and the loop
      // would not end. Its mean, which gives the colour, is kept.
      fBoxes[size_t(pick)].Variance = 0;
      continue;
    }
    // One part replaces the split box and the other goes at the end, so the other boxes keep their
    // indices.
    fBoxes[size_t(pick)] = parts[chosen][0];
    fBoxes.push_back(parts[chosen][1]);
  }

  // Cells outside every tightened box hold no pixels and keep index 0. At most 256 boxes exist, so
  // an index fits in a byte.
  fCellBox.assign(32768, 0);
  for (int i = 0; i < int(fBoxes.size()); ++i) {
    const TBox& b = fBoxes[size_t(i)];
    for (int r = b.Lower[0]; r < b.Upper[0]; ++r)
      for (int g = b.Lower[1]; g < b.Upper[1]; ++g)
        for (int bl = b.Lower[2]; bl < b.Upper[2]; ++bl) fCellBox[size_t(r << 10 | g << 5 | bl)] = uint8_t(i);
  }
}

TRGB TVNBoxSplit::BoxColor(int i) const {
  const TBox& b = fBoxes[size_t(i)];
  // Scales the rounded 5-bit mean back to 8 bits: 15.7 becomes 16 * 8 = 128, and the highest
  // level, 31, becomes 248.
  auto ch = [&](int c) { return uint8_t(std::clamp<int64_t>(Round(b.Mean[c]) * 8, 0, 255)); };
  return TRGB{ch(2), ch(1), ch(0)};
}

// ---------------------------------------------------------------------------------------------
// Quantizer

// Exact colours in order of first appearance, with an open-addressed lookup.
struct TVNQuantizer::TExactTable {
  static constexpr int kSlots = 1024;  // power of two, more than twice the largest N
  std::vector<TRGB> Colors;
  std::array<int32_t, kSlots> Slot;
  std::array<uint32_t, kSlots> Key;
  TExactTable() { Slot.fill(-1); }
  // The shift keeps the top 10 bits of the 32-bit product, which matches the 1024 slots.
  static uint32_t Hash(uint32_t k) { return (k * 2654435761u) >> 22; }
  // Probes until it meets the key or an empty slot. It ends because the table is never full:
  // TryExactColors adds no more than fNCol colours, at most 256. A missing colour gives -1.
  int Find(uint32_t k) const {
    for (uint32_t h = Hash(k);; h = (h + 1) & (kSlots - 1)) {
      if (Slot[h] < 0) return -1;
      if (Key[h] == k) return Slot[h];
    }
  }
  // Does not look for duplicates, so the caller must have seen Find fail first.
  void Add(uint32_t k, const TRGB& c) {
    uint32_t h = Hash(k);
    while (Slot[h] >= 0) h = (h + 1) & (kSlots - 1);
    Slot[h] = int32_t(Colors.size());
    Key[h] = k;
    Colors.push_back(c);
  }
};

// Ignores positions past the end, so a caller may pass a map shorter than the number of colours.
void TVNQuantizer::SetEntry(std::span<TRGB> ColorMap, int i, const TRGB& c) {
  if (i >= 0 && size_t(i) < ColorMap.size()) ColorMap[size_t(i)] = c;
}

// Succeeds when the picture has at most fNCol distinct colours. It gives up at the first colour
// beyond that, before the map or any member has been changed, so the constructor can go on to
// another method.
bool TVNQuantizer::TryExactColors(std::span<TRGB> ColorMap) {
  auto table = std::make_unique<TExactTable>();
  const int width = fSrcBmp->Width(), height = fSrcBmp->Height();
  // No packed colour equals this, as Pack leaves the top byte zero. Remembering the last key lets
  // runs of equal pixels skip the hash lookup.
  uint32_t last = 0xFFFFFFFF;
  for (int y = 0; y < height; ++y) {
    const TRGB* row = Row24(*fSrcBmp, y);
    for (int x = 0; x < width; ++x) {
      const uint32_t k = Pack(row[x]);
      if (k == last) continue;
      last = k;
      if (table->Find(k) >= 0) continue;
      if (int(table->Colors.size()) >= fNCol) return false;
      table->Add(k, row[x]);
    }
  }
  for (int i = 0; i < int(table->Colors.size()); ++i) SetEntry(ColorMap, i, table->Colors[size_t(i)]);
  fFoundColors = int(table->Colors.size());
  fSQ = std::move(table);
  return true;
}

// Keeps the bitmap pointer without owning it. GetRGBIndex reads the format and palette through it,
// so the bitmap must outlive those calls.
TVNQuantizer::TVNQuantizer(TVNBitmap* SrcBitmap, std::span<TRGB> ColorMap, int NCol, bool AlwaysSubSample)
    : fSrcBmp(SrcBitmap) {
  // The network and the box table index at most 256 entries; the map bounds what is written.
  fNCol = fFoundColors = std::clamp(NCol, 1, 256);
  if (!fSrcBmp) return;
  const TVNPixelFormat format = fSrcBmp->PixelFormat();
  fGrayScale = AlwaysSubSample ? false : fSrcBmp->IsGrayScale(0);

  if (!fGrayScale && format == vn24RGB) {
    if (TryExactColors(ColorMap)) return;
    const TVNGlobalSettings& s = VNGlobalSettings();
    const int algorithm = s.ColorReductionAlgorithm();
    // Settings 0 and 1 force the network and the box split. Any other value decides by size: the
    // box split below 128 colours, the network from 128 up.
    fMethod = algorithm == 0 ? 0 : algorithm == 1 ? 1 : (fNCol < 128 ? 1 : 0);
    if (fMethod == 0) {
      const int64_t pixels = int64_t(fSrcBmp->Width()) * fSrcBmp->Height();
      fQTNeu = std::make_unique<TVNNeuQuant>(fNCol, TVNNeuQuant::SamplingFactorFor(pixels, s.ColorReductionQuality()));
      fQTNeu->Build(*fSrcBmp);
      for (int i = 0; i < fNCol; ++i) SetEntry(ColorMap, i, fQTNeu->Palette()[size_t(i)]);
    } else {
      fQTBox = std::make_unique<TVNBoxSplit>(*fSrcBmp, fNCol);
      for (int i = 0; i < fQTBox->BoxCount(); ++i) SetEntry(ColorMap, i, fQTBox->BoxColor(i));
    }
    return;
  }
  if (format == vn8p) {
    const TRGB* pal = fSrcBmp->PaletteBuffer();
    const int len = fSrcBmp->PaletteLength();
    for (int i = 0; i < std::min(fNCol, len); ++i) SetEntry(ColorMap, i, pal[i]);
    return;
  }
  if (fGrayScale) {
    for (int i = 0; i < fNCol; ++i) {
      // Spreads the ramp over the full range: 4 colours give 0, 85, 170 and 255. A single colour
      // is black, which also avoids dividing by zero.
      const uint8_t v = fNCol > 1 ? uint8_t(std::clamp<int64_t>(Trunc(i * 255.0 / (fNCol - 1) + 0.5), 0, 255)) : 0;
      SetEntry(ColorMap, i, TRGB{v, v, v});
    }
  }
}

// Defaulted here, where TExactTable is a complete type, as its destruction requires.
TVNQuantizer::~TVNQuantizer() = default;

// The exact table comes first, since it is set only when it also filled the map. A colour that is
// not found gives -1 from that table but the palette length from a palette source, so callers need
// to allow for both.
int TVNQuantizer::GetRGBIndex(const TRGB& Color) const {
  if (fSQ) return fSQ->Find(Pack(Color));
  // A palette source is looked up in its own palette even when that palette is gray: the map
  // holds the source's entries, so a ramp index would point at the wrong colour.
  const bool paletteSource = fSrcBmp && fSrcBmp->PixelFormat() == vn8p;
  // Red stands for the gray level and picks one of fNCol equal bands: with 4 colours, 200 * 4 /
  // 256 gives 3.
  if (fGrayScale && !paletteSource) return (Color.r * fNCol) / 256;
  if (fQTNeu) return fQTNeu->Search(Color.b, Color.g, Color.r);
  if (fQTBox) return fQTBox->Index(Color);
  if (paletteSource) {
    const TRGB* pal = fSrcBmp->PaletteBuffer();
    const int len = fSrcBmp->PaletteLength();
    for (int i = 0; i < len; ++i)
      if (pal[i] == Color) return i;
    return len;
  }
  return 0;
}

}  // namespace varnix
