// CCITT T.4 and T.6 coding of bilevel strips.
#include "codecs/tiffilt/tifccitt.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace varnix {

namespace {

// Run-length codes (ITU-T T.4): terminating codes for 0..63, make-up codes for 64..1728, and the
// extended make-up codes shared by both colours for 1792..2560.
constexpr std::string_view kWhiteTerm[64] = {
    "00110101", "000111",   "0111",     "1000",     "1011",     "1100",     "1110",     "1111",
    "10011",    "10100",    "00111",    "01000",    "001000",   "000011",   "110100",   "110101",
    "101010",   "101011",   "0100111",  "0001100",  "0001000",  "0010111",  "0000011",  "0000100",
    "0101000",  "0101011",  "0010011",  "0100100",  "0011000",  "00000010", "00000011", "00011010",
    "00011011", "00010010", "00010011", "00010100", "00010101", "00010110", "00010111", "00101000",
    "00101001", "00101010", "00101011", "00101100", "00101101", "00000100", "00000101", "00001010",
    "00001011", "01010010", "01010011", "01010100", "01010101", "00100100", "00100101", "01011000",
    "01011001", "01011010", "01011011", "01001010", "01001011", "00110010", "00110011", "00110100"};
// Entry i stands for a run of 64 * (i + 1) pixels, which PutRun and TRunTable both rely on.
constexpr std::string_view kWhiteMakeup[27] = {
    "11011",     "10010",     "010111",    "0110111",   "00110110",  "00110111",  "01100100",
    "01100101",  "01101000",  "01100111",  "011001100", "011001101", "011010010", "011010011",
    "011010100", "011010101", "011010110", "011010111", "011011000", "011011001", "011011010",
    "011011011", "010011000", "010011001", "010011010", "011000",    "010011011"};
constexpr std::string_view kBlackTerm[64] = {
    "0000110111",   "010",          "11",           "10",           "011",          "0011",
    "0010",         "00011",        "000101",       "000100",       "0000100",      "0000101",
    "0000111",      "00000100",     "00000111",     "000011000",    "0000010111",   "0000011000",
    "0000001000",   "00001100111",  "00001101000",  "00001101100",  "00000110111",  "00000101000",
    "00000010111",  "00000011000",  "000011001010", "000011001011", "000011001100", "000011001101",
    "000001101000", "000001101001", "000001101010", "000001101011", "000011010010", "000011010011",
    "000011010100", "000011010101", "000011010110", "000011010111", "000001101100", "000001101101",
    "000011011010", "000011011011", "000001010100", "000001010101", "000001010110", "000001010111",
    "000001100100", "000001100101", "000001010010", "000001010011", "000000100100", "000000110111",
    "000000111000", "000000100111", "000000101000", "000001011000", "000001011001", "000000101011",
    "000000101100", "000001011010", "000001100110", "000001100111"};
constexpr std::string_view kBlackMakeup[27] = {
    "0000001111",    "000011001000",  "000011001001",  "000001011011",  "000000110011",  "000000110100",
    "000000110101",  "0000001101100", "0000001101101", "0000001001010", "0000001001011", "0000001001100",
    "0000001001101", "0000001110010", "0000001110011", "0000001110100", "0000001110101", "0000001110110",
    "0000001110111", "0000001010010", "0000001010011", "0000001010100", "0000001010101", "0000001011010",
    "0000001011011", "0000001100100", "0000001100101"};
constexpr std::string_view kExtMakeup[13] = {"00000001000",  "00000001100",  "00000001101",  "000000010010",
                                             "000000010011", "000000010100", "000000010101", "000000010110",
                                             "000000010111", "000000011100", "000000011101", "000000011110",
                                             "000000011111"};

// Length of the longest code in the tables above; ReadRun gives up after this many bits without a
// match.
constexpr int kMaxCodeLen = 13;
constexpr int kNone = -1;

// Code lookup by length and value: the run length, or kNone.
struct TRunTable {
  // Indexed by code length, then by the code's bits as a number. The length is needed because
  // leading zeros vanish in the number: white "0111" (run 2) and "000111" (run 1) both have the
  // value 7.
  std::array<std::vector<int16_t>, kMaxCodeLen + 1> ByLen;
  TRunTable(const std::string_view* Term, const std::string_view* Makeup) {
    for (int l = 1; l <= kMaxCodeLen; ++l) ByLen[size_t(l)].assign(size_t(1) << l, kNone);
    auto add = [&](std::string_view code, int run) {
      int v = 0;
      for (char c : code) v = v << 1 | (c == '1');
      ByLen[code.size()][size_t(v)] = int16_t(run);
    };
    for (int i = 0; i < 64; ++i) add(Term[i], i);
    for (int i = 0; i < 27; ++i) add(Makeup[i], 64 * (i + 1));
    // The extended codes go into both colours' tables, from 1792 for i = 0 to 2560 for i = 12.
    for (int i = 0; i < 13; ++i) add(kExtMakeup[i], 1792 + 64 * i);
  }
};

// The table is built on the first call and shared by later ones; initialisation of a local static
// is thread-safe.
const TRunTable& WhiteTable() {
  static const TRunTable t(kWhiteTerm, kWhiteMakeup);
  return t;
}
const TRunTable& BlackTable() {
  static const TRunTable t(kBlackTerm, kBlackMakeup);
  return t;
}

// Reads bits from the most significant end of each byte. Bit and Peek return -1 past the end, and
// the position never exceeds fBits, so callers can test for the end of data after the fact. The
// input is borrowed and must outlive the reader.
class TBitReader {
 public:
  TBitReader(const uint8_t* In, size_t Size) : fIn(In), fBits(Size * 8) {}
  bool AtEnd() const { return fPos >= fBits; }
  int Bit() {
    if (fPos >= fBits) return -1;
    const int b = (fIn[fPos >> 3] >> (7 - (fPos & 7))) & 1;
    ++fPos;
    return b;
  }
  int Peek(size_t Offset) const {
    const size_t p = fPos + Offset;
    if (p >= fBits) return -1;
    return (fIn[p >> 3] >> (7 - (p & 7))) & 1;
  }
  void Skip(size_t n) { fPos = std::min(fBits, fPos + n); }
  // Rounds up to a byte boundary: position 13 becomes 16, while 16 stays 16.
  void AlignToByte() { fPos = std::min(fBits, (fPos + 7) & ~size_t(7)); }
  size_t Position() const { return fPos; }

 private:
  const uint8_t* fIn;
  size_t fBits;
  size_t fPos = 0;
};

// Looks ahead without consuming anything. More than 11 zeros also count, so fill bits before the
// one are accepted. At the end of the data Peek gives -1, which stops the count and makes the
// result false.
bool AtEOL(const TBitReader& R) {
  size_t zeros = 0;
  while (R.Peek(zeros) == 0) ++zeros;
  return zeros >= 11 && R.Peek(zeros) == 1;
}

// One run of a colour: make-up codes add up until a terminating code. -1 when the codes break.
// A make-up code that fills the row may stand without its terminating code when an end-of-line
// follows (some fax encoders leave it out).
int ReadRun(TBitReader& R, bool Black, int Remaining) {
  const TRunTable& t = Black ? BlackTable() : WhiteTable();
  int total = 0;
  // Bounds the number of codes per run, which also keeps the total far from overflow: 64 codes of
  // at most 2560 pixels.
  for (int guard = 0; guard < 64; ++guard) {
    int v = 0, len = 0, run = kNone;
    while (len < kMaxCodeLen) {
      const int b = R.Bit();
      if (b < 0) return -1;
      v = v << 1 | b;
      ++len;
      // The codes of one colour are prefix-free, so the first match is the whole code and no
      // longer one needs trying.
      run = t.ByLen[size_t(len)][size_t(v)];
      if (run != kNone) break;
    }
    if (run == kNone) return -1;
    total += run;
    // Runs below 64 are terminating codes. A black run of 70 arrives as "0000001111" (64) and
    // "0010" (6), and ends here with 64 + 6.
    if (run < 64) return total;
    if (total >= Remaining && (R.AtEnd() || AtEOL(R))) return total;
  }
  return -1;
}

// An end-of-line code (at least 11 zeros, then a one) at the reader's position is consumed.
bool SkipEOL(TBitReader& R) {
  size_t zeros = 0;
  while (R.Peek(zeros) == 0) ++zeros;
  if (zeros < 11 || R.Peek(zeros) != 1) return false;
  R.Skip(zeros + 1);
  return true;
}

// Changing elements of a row (positions where the colour changes, starting white), then two
// copies of the width so that searches always stop.
using TChanges = std::vector<int>;

// Entries are taken in pairs, start and end of a black run; an unpaired last entry is ignored.
// Bits are only ever set, so the row must be zero beforehand. For {3, 5} pixels 3 and 4 are set,
// giving the byte 0x18.
void Paint(const TChanges& C, int Width, uint8_t* Row) {
  for (size_t i = 0; i + 1 < C.size(); i += 2) {
    const int a = std::min(C[i], Width), b = std::min(C[i + 1], Width);
    for (int x = a; x < b; ++x) Row[x >> 3] |= uint8_t(0x80 >> (x & 7));
  }
}

// Reads alternating runs, white first, and stores the position where each one ends. A row that
// begins black therefore starts with a white run of 0 and a change at 0. Runs of 3, 2 and 5 at
// width 10 give {3, 5, 10}, padded to {3, 5, 10, 10}.
bool Decode1D(TBitReader& R, int Width, TChanges& Cur) {
  Cur.clear();
  int a0 = 0;
  bool black = false;
  while (a0 < Width) {
    const int run = ReadRun(R, black, Width - a0);
    if (run < 0) return false;
    a0 = std::min(Width, a0 + run);
    Cur.push_back(a0);
    black = !black;
  }
  // Keeps the count even, so that entries pair up in Paint and the widths appended for the
  // reference row start at an even index.
  if (Cur.size() & 1) Cur.push_back(Width);
  return true;
}

// b1: the first change on the reference line right of A0 whose colour is the opposite of the
// current one (even entries start black runs); b2 the change after it.
// Hint carries the first change right of the previous a0 along the row (a0 never moves left), so
// that a row costs time in proportion to its changes.
void FindB(const TChanges& Ref, int A0, bool Black, bool Start, int Width, int& B1, int& B2, size_t& Hint) {
  while (Hint < Ref.size() && (Start ? Ref[Hint] < 0 : Ref[Hint] <= A0)) ++Hint;
  // The step for the colour is made on a copy of Hint, since the entry passed over may be wanted
  // once the colour changes. With Ref {3, 5, ...} and A0 at 0, white gets b1 = 3 and b2 = 5; black
  // at A0 = 3 gets b1 = 5.
  size_t i = Hint;
  if ((i & 1) != (Black ? 1u : 0u)) ++i;
  B1 = i < Ref.size() ? Ref[i] : Width;
  B2 = i + 1 < Ref.size() ? Ref[i + 1] : Width;
}

// Rebuilds a row from its differences to the reference row. Each turn finds b1 and b2, reads one
// mode code and moves a0 accordingly. Some codes can leave a0 where it is, so the guard limits the
// number of turns. On failure Cur keeps the changes decoded so far.
bool Decode2D(TBitReader& R, int Width, const TChanges& Ref, TChanges& Cur) {
  Cur.clear();
  int a0 = 0;
  bool start = true, black = false;
  size_t hint = 0;
  for (int guard = 0; a0 < Width && guard < 4 * Width + 8; ++guard) {
    int b1, b2;
    FindB(Ref, a0, black, start, Width, b1, b2, hint);
    // Mode code.
    int zeros = 0, b;
    while ((b = R.Bit()) == 0 && zeros < 7) ++zeros;
    if (b < 0) return false;
    if (zeros == 0) {  // 1: V0
      Cur.push_back(b1);
      a0 = b1;
      black = !black;
    } else if (zeros == 2) {  // 001: horizontal
      // Two runs are read, the current colour and then the other, so the colour after them is the
      // same as before.
      const int r1 = ReadRun(R, black, Width - a0), r2 = r1 < 0 ? -1 : ReadRun(R, !black, Width - a0 - r1);
      if (r2 < 0) return false;
      const int a1 = std::min(Width, a0 + r1), a2 = std::min(Width, a1 + r2);
      Cur.push_back(a1);
      Cur.push_back(a2);
      a0 = a2;
    } else if (zeros == 3) {  // 0001: pass
      // No change is recorded and the colour stays: the current run simply continues beyond b2.
      a0 = b2;
    } else if (zeros == 1 || zeros == 4 || zeros == 5) {
      // 011 / 010: VR1 / VL1; 000011 / 000010: VR2 / VL2; 0000011 / 0000010: VR3 / VL3.
      const int c = R.Bit();
      if (c < 0) return false;
      // The zeros counted give the distance: 1 means 1 pixel, 4 means 2 and 5 means 3. The bit
      // just read chooses right (1) or left (0) of b1.
      const int d = zeros == 1 ? 1 : zeros - 2;
      const int a1 = b1 + (c ? d : -d);
      // A shift may not move behind a0 or past the row; this keeps the changes in ascending order,
      // as FindB needs.
      if (a1 < a0 || a1 > Width) return false;
      Cur.push_back(a1);
      a0 = a1;
      black = !black;
    } else {
      return false;  // end-of-line, extensions, bad codes
    }
    // Only before the first code does a reference change at position 0 count as lying to the right
    // of a0.
    start = false;
  }
  if (a0 < Width) return false;
  // An odd count means a black run is still open, for instance after a pass to the end of the row.
  // It is closed at the width.
  if (Cur.size() & 1) Cur.push_back(Width);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Encoding

class TBitWriter {
 public:
  explicit TBitWriter(std::vector<uint8_t>& Out) : fOut(Out) {}
  void Put(std::string_view Code) {
    for (char c : Code) PutBit(c == '1');
  }
  // Bits gather in fAcc, first bit highest, and reach the output only as full bytes. Align must
  // therefore follow the last code, or up to 7 bits would be lost.
  void PutBit(bool B) {
    fAcc = uint8_t(fAcc << 1 | (B ? 1 : 0));
    if (++fCount == 8) {
      fOut.push_back(fAcc);
      fAcc = 0;
      fCount = 0;
    }
  }
  void Align() {
    while (fCount) PutBit(false);
  }

 private:
  std::vector<uint8_t>& fOut;
  uint8_t fAcc = 0;
  int fCount = 0;
};

constexpr std::string_view kEOL = "000000000001";

void PutRun(TBitWriter& W, int Run, bool Black) {
  // The bound of 2624 leaves at most 2623 pixels, so m below is at most 40 and m - 28 stays within
  // the 13 extended codes. A run of 5000 becomes 2560, then 2432 (m = 38, entry 10), then
  // terminating code 8.
  while (Run >= 2560 + 64) {
    W.Put(kExtMakeup[12]);
    Run -= 2560;
  }
  if (Run >= 1792) {
    const int m = Run / 64;
    W.Put(kExtMakeup[m - 28]);
    Run -= m * 64;
  } else if (Run >= 64) {
    const int m = Run / 64;
    W.Put((Black ? kBlackMakeup : kWhiteMakeup)[m - 1]);
    Run -= m * 64;
  }
  // A terminating code is written even for a remainder of 0, because the decoder adds make-up
  // codes until it meets one.
  W.Put((Black ? kBlackTerm : kWhiteTerm)[Run]);
}

// Even entries start black runs and odd ones end them. The byte 0x18 at width 8 gives {3, 5, 8,
// 8}.
TChanges RowChanges(const uint8_t* Row, int Width) {
  TChanges c;
  bool black = false;
  for (int x = 0; x < Width; ++x) {
    const bool b = (Row[x >> 3] >> (7 - (x & 7))) & 1;
    if (b != black) {
      c.push_back(x);
      black = b;
    }
  }
  c.push_back(Width);
  c.push_back(Width);
  return c;
}

// Each change ends one run, with white first. {3, 5, 8, 8} is written as white 3, black 2, white
// 3; a change at 0 yields the white run of 0 that a row starting black requires.
void Encode1D(TBitWriter& W, const TChanges& C, int Width) {
  int a0 = 0;
  bool black = false;
  for (size_t i = 0; a0 < Width; ++i) {
    const int a1 = std::min(C[std::min(i, C.size() - 1)], Width);
    PutRun(W, a1 - a0, black);
    a0 = a1;
    black = !black;
  }
  if (black) return;  // the row ended on a black run: done
}

// Mirrors Decode2D: both must move a0, the colour and the start flag alike, or the decoder would
// find other b1 and b2 values. With Cur {3, 5, 8, 8} and Ref {4, 5, 8, 8} the changes lie -1, 0
// and 0 pixels from b1, so the row is "010", "1", "1".
void Encode2D(TBitWriter& W, const TChanges& Cur, const TChanges& Ref, int Width) {
  static constexpr std::string_view kVR[4] = {"1", "011", "000011", "0000011"};
  static constexpr std::string_view kVL[4] = {"1", "010", "000010", "0000010"};
  int a0 = 0;
  bool start = true, black = false;
  size_t ai = 0;  // index of a1 in Cur
  size_t hint = 0;
  while (a0 < Width) {
    while (ai < Cur.size() && (start ? Cur[ai] < 0 : Cur[ai] <= a0)) ++ai;
    const int a1 = ai < Cur.size() ? Cur[ai] : Width;
    const int a2 = ai + 1 < Cur.size() ? Cur[ai + 1] : Width;
    int b1, b2;
    FindB(Ref, a0, black, start, Width, b1, b2, hint);
    // The reference run ends before the next change, so nothing in this row matches it. It is
    // passed over and the colour stays.
    if (b2 < a1) {
      W.Put("0001");
      a0 = b2;
    } else if (std::abs(a1 - b1) <= 3) {
      W.Put(a1 >= b1 ? kVR[a1 - b1] : kVL[b1 - a1]);
      a0 = a1;
      black = !black;
    } else {
      W.Put("001");
      // The change is more than 3 pixels from b1, so both this run and the next are written as
      // plain run lengths, and a0 moves past the two of them.
      PutRun(W, a1 - a0, black);
      PutRun(W, a2 - a1, !black);
      a0 = a2;
    }
    start = false;
  }
}

}  // namespace

// Returns the number of rows decoded without error, which is not the index of the last good row,
// since in G3 mode a broken row is skipped and decoding goes on. Out must hold RowBytes * Rows
// bytes; set bits are black, and rows never reached stay white.
int TIFFCCITTDecode(const uint8_t* In, size_t InSize, TCCITTMode Mode, bool TwoD, int Width, int Rows,
                    int64_t RowBytes, uint8_t* Out) {
  if (Width <= 0 || Rows <= 0) return 0;
  std::memset(Out, 0, size_t(RowBytes * Rows));
  TBitReader r(In, InSize);
  // The row before the first one counts as all white.
  TChanges ref = {Width, Width}, cur;
  int done = 0;
  if (Mode == TCCITTMode::G3 && !AtEOL(r)) {
    // Rows of T.4 data begin with an end-of-line code: bits before the first one are not a row
    // (data without any end-of-line code is read as it stands).
    TBitReader probe = r;
    while (!probe.AtEnd() && !AtEOL(probe)) probe.Skip(1);
    if (!probe.AtEnd()) r = probe;
  }
  for (int y = 0; y < Rows && !r.AtEnd(); ++y) {
    bool ok;
    if (Mode == TCCITTMode::MH) {
      // Each MH row starts on a byte boundary, matching the Align after each row in the encoder.
      if (y > 0) r.AlignToByte();
      ok = Decode1D(r, Width, cur);
    } else if (Mode == TCCITTMode::G3) {
      bool oneD = true;
      const bool eol = SkipEOL(r);
      while (SkipEOL(r)) {
      }
      if (TwoD) {
        // In two-dimensional G3 data a tag bit follows the end-of-line code: 1 for a row coded on
        // its own, 0 for one coded against the row above.
        const int tag = r.Bit();
        if (tag < 0) break;
        oneD = tag == 1;
      }
      (void)eol;
      ok = oneD ? Decode1D(r, Width, cur) : Decode2D(r, Width, ref, cur);
    } else {
      ok = Decode2D(r, Width, ref, cur);
    }
    // Painted before the result is checked, so a broken row still shows the runs decoded up to the
    // error.
    Paint(cur, Width, Out + y * RowBytes);
    if (!ok) {
      // G4 rows have no end-of-line codes between them and each depends on the one above, so there
      // is no point to resume from.
      if (Mode == TCCITTMode::G4) break;
      // Resynchronise at the next end-of-line code.
      while (!r.AtEnd() && !(r.Peek(0) == 0 && [&] {
               size_t z = 0;
               while (r.Peek(z) == 0) ++z;
               return z >= 11 && r.Peek(z) == 1;
             }()))
        r.Skip(1);
      if (Mode == TCCITTMode::MH) break;
      // The broken row cannot serve as a reference, so the next one is measured against white.
      ref = {Width, Width};
      continue;
    }
    ++done;
    ref = cur;
    ref.push_back(Width);
    ref.push_back(Width);
  }
  return done;
}

// Appends to Out, keeping what it already holds. Set bits in In are taken as black, and RowBytes
// is the distance between rows.
void TIFFCCITTEncode(const uint8_t* In, int Width, int Rows, int64_t RowBytes, TCCITTMode Mode, bool TwoD,
                     std::vector<uint8_t>& Out) {
  TBitWriter w(Out);
  TChanges ref = {Width, Width};
  for (int y = 0; y < Rows; ++y) {
    const TChanges cur = RowChanges(In + y * RowBytes, Width);
    switch (Mode) {
      case TCCITTMode::MH:
        Encode1D(w, cur, Width);
        w.Align();
        break;
      case TCCITTMode::G3:
        w.Put(kEOL);
        if (TwoD) {
          // Only the first row is coded on its own, with tag 1; each later row has tag 0 and
          // refers to the row above it.
          w.PutBit(y == 0);
          if (y == 0) Encode1D(w, cur, Width);
          else Encode2D(w, cur, ref, Width);
        } else {
          Encode1D(w, cur, Width);
        }
        break;
      case TCCITTMode::G4:
        Encode2D(w, cur, ref, Width);
        break;
    }
    ref = cur;
  }
  if (Mode == TCCITTMode::G3) {
    w.Put(kEOL);
  } else if (Mode == TCCITTMode::G4) {
    // Two end-of-line codes in a row form the end-of-block mark of T.6.
    w.Put(kEOL);
    w.Put(kEOL);
  }
  // Pads the last byte with zeros and so pushes out the bits still held in the writer.
  w.Align();
}

}  // namespace varnix
