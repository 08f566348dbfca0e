// GIF LZW decoder and the hashed compressor.
#include "codecs/giffilter/giflzw.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/VNStreams.h"

namespace varnix {

namespace {

// GIF codes have at most 12 bits, so the table ends at code 4095.
constexpr int kMaxCodes = 4096;
// Start row and row step of the four interlaced passes. The decoder and the encoder share them,
// which keeps their row orders equal.
constexpr int kPassStart[4] = {0, 4, 2, 1};
constexpr int kPassStep[4] = {8, 8, 4, 2};

// Where decoded bytes go: the rows of the index buffer, in file order or in the interlaced passes.
class TRowWriter {
 public:
  // A null buffer or an empty size makes the writer done from the start, so codes can still be run
  // through without any pixel being stored.
  TRowWriter(uint8_t* Base, int Width, int Height, bool Interlaced)
      : fBase(Base), fWidth(Width), fHeight(Height), fInterlaced(Interlaced) {
    fDone = Base == nullptr || Width <= 0 || Height <= 0;
    fStep = Interlaced ? kPassStep[0] : 1;
    if (!fDone) fRow = fBase;
  }

  bool Done() const { return fDone; }
  // Contiguous room in the current row.
  size_t Room() const { return fDone ? 0 : size_t(fWidth - fCol); }
  uint8_t* Cursor() { return fRow + fCol; }
  // Count must not exceed Room(): only an exact hit on the row's end moves to the next row.
  void Advance(size_t Count) {
    fCol += int(Count);
    if (fCol == fWidth) NextRow();
  }
  // Splits a string at row ends, and drops what is left once the last row is full.
  void Put(const uint8_t* Src, size_t Count) {
    while (Count > 0 && !fDone) {
      const size_t k = std::min(Count, Room());
      std::memcpy(Cursor(), Src, k);
      Src += k;
      Count -= k;
      Advance(k);
    }
  }
  void Put(uint8_t Value) {
    if (fDone) return;
    fRow[fCol] = Value;
    Advance(1);
  }

 private:
  // The loop skips passes that have no row in a low image. With height 3, row 0 is followed by 8
  // and then 4, both too large, so pass 2 starts at row 2; pass 3 then gives row 1 and the writer
  // is done.
  void NextRow() {
    fCol = 0;
    fY += fStep;
    while (fY >= fHeight) {
      if (!fInterlaced || fPass >= 3) {
        fDone = true;
        return;
      }
      ++fPass;
      fY = kPassStart[fPass];
      fStep = kPassStep[fPass];
    }
    fRow = fBase + size_t(fY) * size_t(fWidth);
  }

  uint8_t* fBase;
  int fWidth, fHeight;
  bool fInterlaced;
  bool fDone = false;
  uint8_t* fRow = nullptr;
  int fY = 0, fCol = 0, fPass = 0, fStep = 1;
};

// Codes least significant bit first across bytes.
class TBitReader {
 public:
  TBitReader(const uint8_t* Data, size_t Size) : fData(Data), fSize(Size) {}
  // False when fewer than Width bits are left.
  bool Get(int Width, int& Code) {
    while (fBits < Width) {
      if (fPos >= fSize) return false;
      // New bytes go above the bits still held. Bytes 0x4C, 0x01 read with Width 9 give 0x14C and
      // leave 7 bits for the next code.
      fAcc |= uint64_t(fData[fPos++]) << fBits;
      fBits += 8;
    }
    Code = int(fAcc & ((1u << Width) - 1));
    fAcc >>= Width;
    fBits -= Width;
    return true;
  }
  // Whole bytes after the last code read.
  bool BytesLeft() const { return fPos < fSize; }

 private:
  const uint8_t* fData;
  size_t fSize;
  size_t fPos = 0;
  uint64_t fAcc = 0;
  int fBits = 0;
};

}  // namespace

// Rebuilds the string table while reading: each code after the first one following a clear code
// defines the previous string plus one byte. Output goes through TRowWriter, so the table logic
// needs no knowledge of rows or passes.
TGifLzwResult GifLzwDecodeCodes(const uint8_t* Data, size_t Size, int RootSize, int Height, int Width,
                                uint8_t* Indices, bool Interlaced) {
  if (RootSize < 2 || RootSize > 9) return TGifLzwResult::BadRoot;
  const int clear = 1 << RootSize, end = clear + 1;
  // String table: each code is its prefix code plus one byte; the length and first byte are kept
  // so that a string can be written straight into place, last byte first.
  // link: prefix code in the low 16 bits, last byte in bits 16..23 (one load per byte written).
  std::array<uint32_t, kMaxCodes> link;
  std::array<uint8_t, kMaxCodes> first;
  std::array<uint16_t, kMaxCodes> length;
  for (int i = 0; i < clear; ++i) {
    link[i] = uint32_t(uint8_t(i)) << 16;
    first[i] = uint8_t(i);
    length[i] = 1;
  }
  // These two codes stand for no string; the main loop handles them before emit can see them.
  length[clear] = length[end] = 0;
  // Holds a string that does not fit in the current row. No string can be longer than the table
  // has codes, so this size is enough.
  std::array<uint8_t, kMaxCodes> stack;

  TRowWriter out(Indices, Width, Height, Interlaced);
  TBitReader bits(Data, Size);
  // For root size 8 this starts with 9-bit codes, 258 as the first free code and 512 as the point
  // where codes become wider.
  int width = RootSize + 1, next = clear + 2, limit = 1 << width;
  int prev = 0, code = 0;

  // Writes the string of Code (Code < next).
  auto emit = [&](int Code) __attribute__((always_inline)) {
    const size_t len = length[Code];
    if (len == 1) {
      out.Put(uint8_t(link[Code] >> 16));
      return;
    }
    // A string that fits in the row is built in place. Otherwise, or when the output is done, it
    // is built on the stack and Put splits or drops it.
    uint8_t* const base = out.Room() >= len ? out.Cursor() : stack.data();
    uint8_t* p = base + len;
    // The length ends the walk, not the links: a root code has prefix 0, which is itself a valid
    // code.
    for (uint32_t c = uint32_t(Code); p != base;) {
      const uint32_t e = link[c];
      *--p = uint8_t(e >> 16);
      c = e & 0xFFFF;
    }
    if (base == stack.data()) out.Put(stack.data(), len);
    else out.Advance(len);
  };
  auto add = [&](int Prefix, uint8_t Byte) {
    link[next] = uint32_t(Prefix) | (uint32_t(Byte) << 16);
    first[next] = first[Prefix];
    length[next] = uint16_t(length[Prefix] + 1);
    ++next;
    // Once code 511 is defined, next is 512 and the following code is read with 10 bits. At 12
    // bits the width stays, however full the table is.
    if (next == limit && width < 12) {
      ++width;
      limit <<= 1;
    }
  };

  // The first code is taken as a clear code whatever it is.
  if (!bits.Get(width, code)) return TGifLzwResult::Done;
  code = clear;
  while (true) {
    if (code == clear) {
      width = RootSize + 1;
      next = clear + 2;
      limit = 1 << width;
      // Several clear codes in a row count as one.
      do {
        if (!bits.Get(width, code)) return TGifLzwResult::Done;
      } while (code == clear);
      if (code == end) return bits.BytesLeft() ? TGifLzwResult::BadCode : TGifLzwResult::Done;
      // Only root codes are defined right after a clear code, so a higher one is drawn as index 0
      // instead of ending the decode.
      if (code >= next) code = 0;
      // There is no previous string yet, so this code adds no table entry.
      out.Put(uint8_t(code));
      prev = code;
    } else if (code == end) {
      return TGifLzwResult::Done;
    } else if (code < next) {
      emit(code);
      // With a full table decoding goes on using the existing strings until a clear code arrives.
      if (next < kMaxCodes) add(prev, first[code]);
      prev = code;
    } else if (code == next) {
      // The string being defined: the previous one plus its own first byte.
      const uint8_t b = first[prev];
      // After string AB this defines and writes ABA. The entry must be added before emit reads it.
      // It fits the table, because a code of at most 12 bits that equals next puts next at 4095 or
      // below.
      add(prev, b);
      emit(code);
      prev = code;
    } else {
      return TGifLzwResult::BadCode;
    }
    if (!bits.Get(width, code)) return TGifLzwResult::Done;
  }
}

// All sub-blocks are gathered before decoding, so on success the stream stands behind them even
// when the end code came early.
bool GifLzwDecode(TStream& Stream, int Height, int Width, bool WholeStream, uint8_t* Indices, bool Interlaced) {
  const int64_t start = Stream.Position();
  int root = 8;
  if (!WholeStream) {
    uint8_t b = 0;
    if (Stream.Read(&b, 1) != 1) {
      Stream.SetPosition(start);
      return false;
    }
    root = b;
  }
  if (root < 2 || root > 9) {
    Stream.SetPosition(start);
    return false;
  }

  // Gather the code stream; its size is bounded by what the stream holds.
  std::vector<uint8_t> data;
  if (WholeStream) {
    const int64_t rest = Stream.Size() - Stream.Position();
    if (rest > 0) {
      data.resize(size_t(rest));
      // Cut to what was really read; a negative answer counts as nothing.
      data.resize(size_t(std::max<int64_t>(0, Stream.Read(data.data(), rest))));
    }
  } else {
    uint8_t block[256];
    while (true) {
      uint8_t len = 0;
      if (Stream.Read(&len, 1) != 1 || len == 0) break;
      const int64_t got = Stream.Read(block, len);
      // A sub-block cut short still gives its bytes to the decoder, and reading stops after it.
      if (got > 0) data.insert(data.end(), block, block + got);
      if (got != len) break;
    }
  }

  if (GifLzwDecodeCodes(data.data(), data.size(), root, Height, Width, Indices, Interlaced) ==
      TGifLzwResult::Done)
    return true;
  // Only the position is put back; pixels decoded before the bad code stay in Indices.
  Stream.SetPosition(start);
  return false;
}

// ---------------------------------------------------------------------------------------------
// Encoder

namespace {

// A prime larger than the 4096 possible codes: free slots always remain, so a probe ends, and each
// probe step can reach every slot.
constexpr int kHashSize = 5003;
constexpr int kHashShift = 4;

// Run finds the longest known strings and passes their codes to Output, which packs bits into
// bytes. PutByte collects these into sub-blocks, and WriteOut sends the buffered sub-blocks to the
// stream.
class TLzwEncoder {
 public:
  TLzwEncoder(TStream& Stream, int Root) : fStream(Stream), fInitWidth(Root + 1) {
    fWidth = fInitWidth;
    fMaxCode = (1 << fWidth) - 1;
    fClear = 1 << Root;
    fEnd = fClear + 1;
    fNext = fClear + 2;
    fKeys.fill(-1);
  }

  void Run(int Height, int Width, const uint8_t* Indices, bool Interlaced);
  bool Ok() const { return fOk; }

 private:
  void Output(int Code);
  void PutByte(uint8_t B) {
    fPacket[fPacketLen++] = B;
    if (fPacketLen >= 254) FlushPacket();
  }
  void FlushPacket() {
    if (fPacketLen == 0) return;
    fOut.push_back(uint8_t(fPacketLen));
    fOut.insert(fOut.end(), fPacket, fPacket + fPacketLen);
    fPacketLen = 0;
    if (fOut.size() >= 65536) WriteOut();
  }
  void WriteOut() {
    // A short write is remembered in fOk and encoding continues, so the caller learns of it only
    // at the end.
    if (!fOut.empty() && fStream.Write(fOut.data(), int64_t(fOut.size())) != int64_t(fOut.size())) fOk = false;
    fOut.clear();
  }
  void ClearTable() {
    fKeys.fill(-1);
    fNext = fClear + 2;
    // The flag is set before the clear code goes out, so that code still has the old width and the
    // reset follows it.
    fClearFlag = true;
    Output(fClear);
  }

  TStream& fStream;
  const int fInitWidth;
  int fWidth, fMaxCode, fClear, fEnd, fNext;
  bool fClearFlag = false;
  std::array<int32_t, kHashSize> fKeys;
  std::array<uint16_t, kHashSize> fCodes{};
  uint32_t fAcc = 0;
  int fBits = 0;
  uint8_t fPacket[256];
  int fPacketLen = 0;
  std::vector<uint8_t> fOut;
  bool fOk = true;
};

// At most 7 bits are left over between calls, so with a 12-bit code the accumulator never holds
// more than 19.
void TLzwEncoder::Output(int Code) {
  fAcc &= (1u << fBits) - 1;
  fAcc |= uint32_t(Code) << fBits;
  fBits += fWidth;
  while (fBits >= 8) {
    PutByte(uint8_t(fAcc));
    fAcc >>= 8;
    fBits -= 8;
  }
  // The width changes only after the code is written. When 511 has been assigned, one more 9-bit
  // code goes out before 10 bits are used. This matches the decoder, whose table is one entry
  // behind.
  if (fNext > fMaxCode || fClearFlag) {
    if (fClearFlag) {
      fWidth = fInitWidth;
      fMaxCode = (1 << fWidth) - 1;
      fClearFlag = false;
    } else {
      ++fWidth;
      // fNext stops at 4096, so this limit is never passed and the width cannot reach 13.
      fMaxCode = fWidth == 12 ? 4096 : (1 << fWidth) - 1;
    }
  }
  if (Code == fEnd) {
    // Writes the last partial byte, padded with zero bits.
    while (fBits > 0) {
      PutByte(uint8_t(fAcc));
      fAcc >>= 8;
      fBits -= 8;
    }
    fBits = 0;
    FlushPacket();
  }
}

// The prefix is carried from row to row, so strings run across row ends in the order the rows are
// visited.
void TLzwEncoder::Run(int Height, int Width, const uint8_t* Indices, bool Interlaced) {
  fOut.reserve(65536 + 512);
  Output(fClear);
  bool havePrefix = false;
  int prefix = 0;
  int pass = 0, step = Interlaced ? kPassStep[0] : 1;
  for (int y = 0; Width > 0 && y < Height;) {
    const uint8_t* row = Indices + size_t(y) * size_t(Width);
    int x = 0;
    if (!havePrefix) {
      prefix = row[0];
      havePrefix = true;
      x = 1;
    }
    for (; x < Width; ++x) {
      const int c = row[x];
      const int32_t key = (int32_t(c) << 12) + prefix;
      // With c up to 255 and prefix below 4096 the result is at most 4095, which always lies
      // inside the table.
      int slot = (c << kHashShift) ^ prefix;
      if (fKeys[slot] == key) {
        prefix = fCodes[slot];
        continue;
      }
      bool found = false;
      if (fKeys[slot] >= 0) {
        // The step depends on the first slot. From slot 100 the probe goes to 200, 300 and so on,
        // wrapping at the table size; slot 0 needs a step of its own, as 5003 would lead back to
        // itself.
        const int disp = slot == 0 ? 1 : kHashSize - slot;
        do {
          slot -= disp;
          if (slot < 0) slot += kHashSize;
          if (fKeys[slot] == key) {
            prefix = fCodes[slot];
            found = true;
            break;
          }
        } while (fKeys[slot] >= 0);
      }
      if (found) continue;
      Output(prefix);
      prefix = c;
      if (fNext < kMaxCodes) {
        // The search ended on a free slot, which now takes the new string.
        fCodes[slot] = uint16_t(fNext++);
        fKeys[slot] = key;
      } else {
        // With all 4096 codes in use both sides start over. The pixel already held as prefix
        // begins the first string of the new table.
        ClearTable();
      }
    }
    y += step;
    while (Interlaced && y >= Height && pass < 3) {
      ++pass;
      y = kPassStart[pass];
      step = kPassStep[pass];
    }
  }
  // An image without pixels has no prefix and consists of the clear and end codes only.
  if (havePrefix) Output(prefix);
  Output(fEnd);
  fOut.push_back(0);
  WriteOut();
}

}  // namespace

bool GifLzwEncode(TStream& Stream, int Height, int Width, int Bits, const uint8_t* Indices, bool Interlaced) {
  // A 1-bit image therefore uses root size 2, which makes the clear code 4 and the first codes 3
  // bits wide.
  const int root = std::max(2, std::min(Bits, 8));
  const uint8_t b = uint8_t(root);
  if (Stream.Write(&b, 1) != 1) return false;
  TLzwEncoder enc(Stream, root);
  enc.Run(Height, Width, Indices, Interlaced);
  return enc.Ok();
}

}  // namespace varnix
