// Lossless JPEG decoder.
#include "codecs/vndicom/vnljpeg.h"

#include <array>

#include "image/VNSettings.h"

namespace varnix {

namespace {

// Turns one Huffman-coded predictive JPEG scan into integer samples held in memory.
// DecodeLosslessJpeg walks the marker segments, and tables, frame and restart interval must be set
// up before the scan header that uses them. From there TBitReader hands out bits, DecodeSymbol
// matches them against a THuffman to get a difference length, and the difference is added to a
// prediction from samples already written. Every sample therefore depends on earlier output, so
// the order of rows, columns and components cannot change. The function returns at the end of the
// first scan.
struct THuffman {
  bool Defined = false;
  // Canonical code: for each length the largest code and where its values start.
  std::array<int32_t, 18> MaxCode{};
  std::array<int32_t, 17> ValPtr{};
  std::array<int32_t, 17> MinCode{};
  std::vector<uint8_t> Values;

  // Codes of one length are consecutive, and the next length continues from the last code plus
  // one, doubled. With two codes of length 2 and one of length 3, length 2 gets codes 0 to 1 and
  // length 3 gets code 4, with ValPtr 2. A length without codes has MaxCode -1, which no code read
  // can match.
  bool Build(const uint8_t* Counts, const uint8_t* Vals, size_t N) {
    Values.assign(Vals, Vals + N);
    int32_t code = 0, k = 0;
    for (int l = 1; l <= 16; ++l) {
      ValPtr[size_t(l)] = k;
      MinCode[size_t(l)] = code;
      code += Counts[l - 1];
      k += Counts[l - 1];
      MaxCode[size_t(l)] = Counts[l - 1] ? code - 1 : -1;
      if (code > (1 << l)) return false;  // more codes than the length allows
      code <<= 1;
    }
    MaxCode[17] = 0x7FFFFFFF;
    Defined = true;
    return true;
  }
};

// Entropy-coded bits with 0xFF00 stuffing; a marker ends the bits (zeros follow).
class TBitReader {
 public:
  TBitReader(const uint8_t* Data, size_t Size, size_t Pos) : fData(Data), fSize(Size), fPos(Pos) {}
  int Bit() {
    if (fCount == 0) {
      fByte = NextByte();
      fCount = 8;
    }
    --fCount;
    return (fByte >> fCount) & 1;
  }
  int Bits(int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | Bit();
    return v;
  }
  // Skips to the restart marker after the current byte; false when none follows.
  bool Restart() {
    // Leftover bits of the interval are padding and must go, and clearing fMarker lets NextByte
    // deliver data again.
    fCount = 0;
    fMarker = false;
    while (fPos + 1 < fSize) {
      if (fData[fPos] == 0xFF && fData[fPos + 1] >= 0xD0 && fData[fPos + 1] <= 0xD7) {
        fPos += 2;
        return true;
      }
      ++fPos;
    }
    return false;
  }
  bool Overrun() const { return fOverrun; }

 private:
  uint8_t NextByte() {
    if (fMarker || fPos >= fSize) {
      // Only running off the buffer counts as an overrun; zeros supplied in front of a marker do
      // not.
      fOverrun = fPos >= fSize && !fMarker;
      return 0;
    }
    const uint8_t b = fData[fPos];
    if (b == 0xFF) {
      if (fPos + 1 < fSize && fData[fPos + 1] == 0x00) {
        fPos += 2;
        return 0xFF;
      }
      fMarker = true;  // stay in front of the marker
      return 0;
    }
    ++fPos;
    return b;
  }
  const uint8_t* fData;
  size_t fSize, fPos;
  uint8_t fByte = 0;
  int fCount = 0;
  bool fMarker = false, fOverrun = false;
};

// Lengthens the code bit by bit until it no longer exceeds the largest of its length. In the table
// described at Build, bits 1, 0, 0 give 1, 2 and then 4, which stops at length 3 and picks value 2
// + 4 - 4 = 2. Gives -1 when 16 bits match nothing.
int DecodeSymbol(TBitReader& R, const THuffman& H) {
  int32_t code = R.Bit();
  int l = 1;
  while (l <= 16 && code > H.MaxCode[size_t(l)]) {
    code = (code << 1) | R.Bit();
    ++l;
  }
  if (l > 16) return -1;
  const size_t i = size_t(H.ValPtr[size_t(l)] + code - H.MinCode[size_t(l)]);
  return i < H.Values.size() ? H.Values[i] : -1;
}

uint16_t Be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

}  // namespace

// On false, Image may already hold header fields or part of the samples, so callers must go by the
// result.
bool DecodeLosslessJpeg(const uint8_t* Data, size_t Size, TLosslessJpegImage& Image) {
  if (Size < 4 || Data[0] != 0xFF || Data[1] != 0xD8) return false;
  THuffman tables[4];
  int restart = 0;
  int compId[4] = {}, compTable[4] = {};
  bool haveFrame = false;
  size_t pos = 2;
  while (pos + 4 <= Size) {
    if (Data[pos] != 0xFF) {
      ++pos;
      continue;
    }
    const uint8_t m = Data[pos + 1];
    if (m == 0xFF) {
      ++pos;
      continue;
    }
    if (m == 0xD8 || (m >= 0xD0 && m <= 0xD7) || m == 0x01) {
      pos += 2;
      continue;
    }
    if (m == 0xD9) break;
    // The length counts its own two bytes but not the marker, so the segment ends at pos + 2 +
    // len.
    const size_t len = Be16(Data + pos + 2);
    if (len < 2 || pos + 2 + len > Size) return false;
    const uint8_t* seg = Data + pos + 4;
    const size_t n = len - 2;
    if (m == 0xC3) {
      if (n < 6) return false;
      Image.Precision = seg[0];
      Image.Height = Be16(seg + 1);
      Image.Width = Be16(seg + 3);
      Image.Components = seg[5];
      if (Image.Precision < 2 || Image.Precision > 16 || Image.Width == 0 || Image.Height == 0 ||
          Image.Components < 1 || Image.Components > 4 || n < size_t(6 + 3 * Image.Components))
        return false;
      for (int c = 0; c < Image.Components; ++c) {
        compId[c] = seg[6 + 3 * c];
        if (seg[7 + 3 * c] != 0x11) return false;  // subsampled components
      }
      haveFrame = true;
    } else if ((m >= 0xC0 && m <= 0xCF) && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      return false;  // a DCT or arithmetic-coded process
    } else if (m == 0xC4) {
      size_t i = 0;
      // One segment may carry several tables, each a class and id byte, 16 counts and the values;
      // a repeated id replaces the earlier table.
      while (i + 17 <= n) {
        const int id = seg[i] & 0x0F;
        if ((seg[i] >> 4) != 0 || id > 3) return false;
        size_t total = 0;
        for (int k = 0; k < 16; ++k) total += seg[i + 1 + size_t(k)];
        if (i + 17 + total > n) return false;
        if (!tables[id].Build(seg + i + 1, seg + i + 17, total)) return false;
        i += 17 + total;
      }
    } else if (m == 0xDD) {
      if (n < 2) return false;
      restart = Be16(seg);
    } else if (m == 0xDA) {
      if (!haveFrame || n < 1) return false;
      const int ns = seg[0];
      if (ns != Image.Components || n < size_t(1 + 2 * ns + 3)) return false;  // one interleaved scan only
      for (int s = 0; s < ns; ++s) {
        const int id = seg[1 + 2 * s];
        int c = 0;
        while (c < Image.Components && compId[c] != id) ++c;
        // The scan must list the components in frame order, because the sample loop uses one index
        // for both the table and the output place.
        if (c != s) return false;
        compTable[s] = seg[2 + 2 * s] >> 4;
        if (compTable[s] > 3 || !tables[compTable[s]].Defined) return false;
      }
      const int predictor = seg[1 + 2 * ns];
      const int pt = seg[3 + 2 * ns] & 0x0F;
      if (predictor < 1 || predictor > 7 || pt >= Image.Precision) return false;
      const int w = Image.Width, h = Image.Height, nc = Image.Components;
      VNCheckPixelLimit(w, h);
      // A coded sample takes at least one bit.
      if (int64_t(w) * h * nc > int64_t(Size) * 8) return false;
      Image.Samples.assign(size_t(w) * h * nc, 0);
      TBitReader bits(Data, Size, pos + 2 + len);
      // Sums wrap to the bits left after the point transform. With precision 8 and pt 0 the mask
      // is 255 and the first prediction 128; a sum of -2 becomes 254.
      const int32_t mask = (1 << (Image.Precision - pt)) - 1;
      const int32_t initial = 1 << (Image.Precision - pt - 1);
      int32_t* out = Image.Samples.data();
      int64_t mcus = 0;
      bool firstRow = true;  // of the image or of a restart interval
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          if (restart && mcus && mcus % restart == 0) {
            if (!bits.Restart()) return false;
            firstRow = true;
          }
          const bool startOfInterval = restart && mcus % restart == 0;
          for (int c = 0; c < nc; ++c) {
            const int t = DecodeSymbol(bits, tables[compTable[c]]);
            if (t < 0 || t > 16) return false;
            int32_t diff = 0;
            if (t == 16) diff = 32768;
            else if (t) {
              // The lower half of the t-bit range stands for negative differences: for t = 3, bits
              // 100 give 4, while 010 gives 2 - 7 = -5.
              diff = bits.Bits(t);
              if (diff < (1 << (t - 1))) diff -= (1 << t) - 1;
            }
            const size_t at = (size_t(y) * w + x) * nc + c;
            int32_t pred;
            const int32_t ra = x ? out[at - nc] : 0, rb = y ? out[at - size_t(w) * nc] : 0,
                          rc = (x && y) ? out[at - size_t(w) * nc - nc] : 0;
            // An interval starts afresh from the mid value, since samples before a restart must
            // not influence it. The rest of its first row predicts from the left, and later rows
            // start from the sample above.
            if ((y == 0 && x == 0) || startOfInterval) pred = initial;
            else if (firstRow) pred = x ? ra : rb;
            else if (x == 0) pred = rb;
            else {
              switch (predictor) {
                case 1: pred = ra; break;
                case 2: pred = rb; break;
                case 3: pred = rc; break;
                case 4: pred = ra + rb - rc; break;
                case 5: pred = ra + ((rb - rc) >> 1); break;
                case 6: pred = rb + ((ra - rc) >> 1); break;
                default: pred = (ra + rb) >> 1; break;
              }
            }
            out[at] = (pred + diff) & mask;
          }
          ++mcus;
        }
        // The row after the first of an interval predicts from above again.
        if (firstRow && !(restart && mcus % restart == 0)) firstRow = false;
        if (bits.Overrun()) return false;
      }
      // Puts the samples back on the scale of the full precision, with the low pt bits zero.
      if (pt)
        for (int32_t& v : Image.Samples) v <<= pt;
      return true;
    }
    pos += 2 + len;
  }
  return false;
}

}  // namespace varnix
