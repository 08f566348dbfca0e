/*
 * Reads the header and directories of classic TIFF and BigTIFF data that may start anywhere in a
 * stream. ReadTIFFHeader settles the byte order, the layout and the first directory offset, which
 * the reader then needs to walk the chain and load one directory into fEntries. The lookups work
 * on those entries by index, and larger values are fetched from the stream only when asked for.
 * Offsets in the data count from StreamBase and are checked against the stream size before use.
 * Stream exceptions are caught here and turned into failure results.
 */
#include "codecs/tiffilt/tifdir.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

namespace varnix {

// Answers 0 for an unknown type, which callers take as a value that cannot be read.
int TIFFTypeSize(uint16_t Type) {
  switch (Type) {
    case TIFF_BYTE: case TIFF_ASCII: case TIFF_SBYTE: case TIFF_UNDEFINED: case 14: case 15:
      return 1;
    case TIFF_SHORT: case TIFF_SSHORT:
      return 2;
    case TIFF_LONG: case TIFF_SLONG: case TIFF_FLOAT: case TIFF_IFD:
      return 4;
    case TIFF_RATIONAL: case TIFF_SRATIONAL: case TIFF_DOUBLE: case TIFF_LONG8: case TIFF_SLONG8:
    case TIFF_IFD8:
      return 8;
    default:
      return 0;
  }
}

namespace {

// The bytes are put together by shifts, so the result does not depend on the host's byte order or
// on alignment.
uint16_t Load16(const uint8_t* p, bool le) {
  return le ? uint16_t(p[0] | (p[1] << 8)) : uint16_t((p[0] << 8) | p[1]);
}
uint32_t Load32(const uint8_t* p, bool le) {
  return le ? uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24)
            : (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint64_t Load64(const uint8_t* p, bool le) {
  // Load32 orders the bytes within each half; the choice of p or p + 4 orders the halves.
  uint64_t lo = Load32(le ? p : p + 4, le), hi = Load32(le ? p + 4 : p, le);
  return lo | (hi << 32);
}

int64_t SafeSize(TStream& s) {
  try {
    return s.Size();
  } catch (...) {
    // A negative size makes ReadAt and the directory loaders refuse, so the constructor need not
    // throw.
    return -1;
  }
}

}  // namespace

bool ReadTIFFHeader(TStream& Stream, int64_t StreamBase, TTIFFHeader& Header) {
  try {
    int64_t size = Stream.Size();
    if (StreamBase < 0 || size - StreamBase < 8) return false;
    uint8_t h[16] = {};
    Stream.SetPosition(StreamBase);
    int64_t got = Stream.Read(h, 16);
    // A classic header has 8 bytes, so a short read of the 16 asked for is enough here; the
    // BigTIFF branch checks for the rest.
    if (got < 8) return false;
    bool le;
    if (h[0] == 'I' && h[1] == 'I') le = true;
    else if (h[0] == 'M' && h[1] == 'M') le = false;
    else return false;
    uint16_t version = Load16(h + 2, le);
    uint64_t first;
    if (version == 43) {
      if (got < 16) return false;
      // BigTIFF states its offset size, which must be 8, followed by a zero word. Any version
      // other than 43 is read with the classic layout.
      if (Load16(h + 4, le) != 8 || Load16(h + 6, le) != 0) return false;
      first = Load64(h + 8, le);
    } else {
      first = Load32(h + 4, le);
    }
    // Header is filled in only after this last check, so a failure leaves the caller's values
    // alone.
    if (first == 0 || first >= uint64_t(size - StreamBase)) return false;
    Header.LittleEndian = le;
    Header.IsBigTIFF = version == 43;
    Header.FirstIFD = first;
    return true;
  } catch (...) {
    return false;
  }
}

TVNTIFFIFDReader::TVNTIFFIFDReader(TStream& Stream, int64_t StreamBase, bool LittleEndian, bool IsBigTIFF)
    : fStream(Stream),
      fStreamBase(StreamBase),
      fStreamSize(SafeSize(Stream)),
      fLittleEndian(LittleEndian),
      fIsBigTIFF(IsBigTIFF) {}

TVNTIFFIFDReader::TVNTIFFIFDReader(TStream& Stream, int64_t StreamBase, const TTIFFHeader& Header)
    : TVNTIFFIFDReader(Stream, StreamBase, Header.LittleEndian, Header.IsBigTIFF) {}

uint16_t TVNTIFFIFDReader::Get16(const uint8_t* p) const { return Load16(p, fLittleEndian); }
uint32_t TVNTIFFIFDReader::Get32(const uint8_t* p) const { return Load32(p, fLittleEndian); }
uint64_t TVNTIFFIFDReader::Get64(const uint8_t* p) const { return Load64(p, fLittleEndian); }

bool TVNTIFFIFDReader::ReadAt(int64_t Pos, void* Buffer, int64_t Count) {
  // Comparing Count with the space after Pos avoids the sum Pos + Count, which could overflow.
  if (Pos < 0 || Count < 0 || fStreamSize < 0 || Pos > fStreamSize || Count > fStreamSize - Pos) return false;
  try {
    fStream.SetPosition(Pos);
    return fStream.Read(Buffer, Count) == Count;
  } catch (...) {
    return false;
  }
}

bool TVNTIFFIFDReader::ReadCount(int64_t Pos, uint64_t& Count) {
  uint8_t b[8];
  if (fIsBigTIFF) {
    if (!ReadAt(Pos, b, 8)) return false;
    Count = Get64(b);
  } else {
    if (!ReadAt(Pos, b, 2)) return false;
    Count = Get16(b);
  }
  return true;
}

bool TVNTIFFIFDReader::LoadIFD(uint64_t Offset) {
  fEntries.clear();
  fNextIFD = 0;
  if (fStreamSize < 0 || fStreamBase < 0 || fStreamBase > fStreamSize) return false;
  if (Offset >= uint64_t(fStreamSize - fStreamBase)) return false;
  const int64_t pos = fStreamBase + int64_t(Offset);
  uint64_t count = 0;
  if (!ReadCount(pos, count)) return false;
  // The count comes from the data, so it is limited before it sizes a buffer.
  if (count > MaxEntries) return false;
  const int64_t entrySize = fIsBigTIFF ? 20 : 12;
  const int64_t first = pos + (fIsBigTIFF ? 8 : 2);
  // A directory cut by the end of the stream keeps its whole entries. With 10 classic entries
  // announced and 60 bytes left, 5 are loaded; if none fits, loading fails.
  const int64_t avail = fStreamSize > first ? (fStreamSize - first) / entrySize : 0;
  const int64_t n = std::min<int64_t>(int64_t(count), avail);
  if (count > 0 && n == 0) return false;
  std::vector<uint8_t> buf(size_t(n * entrySize));
  if (n > 0 && !ReadAt(first, buf.data(), n * entrySize)) return false;
  fEntries.resize(size_t(n));
  const int valueSize = DataPosSize();
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t* p = buf.data() + i * entrySize;
    TTIFFDirEntry& e = fEntries[size_t(i)];
    e.Tag = Get16(p);
    e.Type = Get16(p + 2);
    const uint8_t* v;
    if (fIsBigTIFF) {
      e.Count = Get64(p + 4);
      v = p + 12;
    } else {
      e.Count = Get32(p + 4);
      v = p + 8;
    }
    // Raw keeps the field bytes as stored, because small values sit in them directly. A big-endian
    // SHORT of 5 is stored as 00 05 00 00: Value becomes 0x00050000, and only Raw gives back the
    // 5.
    std::memcpy(e.Raw, v, size_t(valueSize));
    e.Value = fIsBigTIFF ? Get64(v) : Get32(v);
  }
  // The link to the next directory follows the entries; a cut directory has none.
  if (n == int64_t(count)) {
    uint8_t b[8];
    if (ReadAt(first + n * entrySize, b, valueSize)) fNextIFD = fIsBigTIFF ? Get64(b) : Get32(b);
  }
  return true;
}

bool TVNTIFFIFDReader::ReadIFD(int ImageIndex, int& ImageCount, uint64_t FirstOffset) {
  // ImageCount is set even when the result is false, so an index of -1 loads nothing and just
  // counts. The walk goes on after the wanted directory is loaded to complete that count.
  ImageCount = 0;
  fEntries.clear();
  fNextIFD = 0;
  if (fStreamSize < 0 || fStreamBase < 0) return false;
  const uint64_t dataSize = uint64_t(std::max<int64_t>(0, fStreamSize - fStreamBase));
  const int64_t entrySize = fIsBigTIFF ? 20 : 12;
  const int valueSize = DataPosSize();
  // Offsets below 8 would point into the header.
  auto bad = [&](uint64_t off) { return off < 8 || off >= dataSize; };

  // The visited offsets stop a chain that links back to itself; MaxDirectories limits the steps in
  // any case.
  std::unordered_set<uint64_t> visited;
  bool found = false;
  uint64_t cur = FirstOffset;
  if (bad(cur)) return false;
  for (int steps = 0; steps < MaxDirectories; ++steps) {
    visited.insert(cur);
    const int64_t pos = fStreamBase + int64_t(cur);
    uint64_t count = 0;
    // An unreadable count is handled as an empty directory, whose link cannot be read either, so
    // the walk ends there.
    if (!ReadCount(pos, count)) count = 0;
    const int64_t first = pos + (fIsBigTIFF ? 8 : 2);
    uint8_t b[8];
    if (count == 0) {
      // An empty directory is passed over: follow its link unless that goes nowhere new.
      if (!ReadAt(first, b, valueSize)) break;
      uint64_t next = fIsBigTIFF ? Get64(b) : Get32(b);
      if (next == cur || bad(next) || visited.count(next)) break;
      cur = next;
      continue;
    }
    // Empty directories have no index: with an empty one first, index 0 loads the second. A
    // directory that fails to load is still counted, but ends the walk.
    if (ImageCount == ImageIndex && !(found = LoadIFD(cur))) {
      ++ImageCount;
      break;
    }
    // Link to the next directory; a directory cut by the end of the data ends the chain.
    bool haveNext = count <= MaxEntries && count <= uint64_t(fStreamSize) &&
                    ReadAt(first + int64_t(count) * entrySize, b, valueSize);
    ++ImageCount;
    if (!haveNext) break;
    uint64_t next = fIsBigTIFF ? Get64(b) : Get32(b);
    if (bad(next) || visited.count(next)) break;
    cur = next;
  }
  if (!found) fEntries.clear();
  return found;
}

int TVNTIFFIFDReader::FindTAG(uint16_t Tag) const {
  // If a tag occurs more than once, the first entry is used.
  for (size_t i = 0; i < fEntries.size(); ++i)
    if (fEntries[i].Tag == Tag) return int(i);
  return -1;
}

uint16_t TVNTIFFIFDReader::GetDataType(int Index) const {
  return Index >= 0 && Index < NumTags() ? fEntries[size_t(Index)].Type : 0;
}

uint64_t TVNTIFFIFDReader::GetDataNum(int Index) const {
  return Index >= 0 && Index < NumTags() ? fEntries[size_t(Index)].Count : 0;
}

uint64_t TVNTIFFIFDReader::GetDataLengthInBytes(int Index) const {
  if (Index < 0 || Index >= NumTags()) return 0;
  const TTIFFDirEntry& e = fEntries[size_t(Index)];
  uint64_t ts = uint64_t(TIFFTypeSize(e.Type));
  if (ts == 0) return 0;
  // An overflowing product becomes the largest value, which no range check accepts, instead of
  // wrapping to a small one that would pass as inline.
  if (e.Count > std::numeric_limits<uint64_t>::max() / ts) return std::numeric_limits<uint64_t>::max();
  return e.Count * ts;
}

bool TVNTIFFIFDReader::IsInline(int Index) const {
  // The length is 0 for a bad index or an unknown type, so those count as inline too; check them
  // separately.
  return GetDataLengthInBytes(Index) <= uint64_t(DataPosSize());
}

int64_t TVNTIFFIFDReader::GetDataPos(int Index) const {
  // -1 also stands for an inline value, which has no position of its own outside the entry.
  if (Index < 0 || Index >= NumTags() || IsInline(Index) || fStreamSize < 0) return -1;
  const TTIFFDirEntry& e = fEntries[size_t(Index)];
  uint64_t len = GetDataLengthInBytes(Index);
  uint64_t dataSize = uint64_t(std::max<int64_t>(0, fStreamSize - fStreamBase));
  // The whole array must lie inside the data here, whereas GetItem asks this only of the single
  // item.
  if (e.Value > dataSize || len > dataSize - e.Value) return -1;
  return fStreamBase + int64_t(e.Value);
}

bool TVNTIFFIFDReader::GetItem(int Index, uint64_t ItemIndex, uint64_t& Value) {
  Value = 0;
  if (Index < 0 || Index >= NumTags()) return false;
  const TTIFFDirEntry& e = fEntries[size_t(Index)];
  const int ts = TIFFTypeSize(e.Type);
  if (ts == 0 || ItemIndex >= e.Count) return false;
  uint8_t b[8] = {};
  if (IsInline(Index)) {
    std::memcpy(b, e.Raw + ItemIndex * uint64_t(ts), size_t(ts));
  } else {
    uint64_t dataSize = uint64_t(std::max<int64_t>(0, fStreamSize - fStreamBase));
    uint64_t off = ItemIndex * uint64_t(ts);  // ItemIndex < Count and Count * ts is bounded below
    // Dividing back shows whether the product overflowed. The remaining tests subtract step by
    // step, each from a difference already known not to be negative.
    if (off / uint64_t(ts) != ItemIndex || e.Value > dataSize || off > dataSize - e.Value ||
        uint64_t(ts) > dataSize - e.Value - off)
      return false;
    if (!ReadAt(fStreamBase + int64_t(e.Value + off), b, ts)) return false;
  }
  switch (e.Type) {
    // Signed types are sign-extended to 64 bits, so a byte of 0xFF comes out as -1 once the caller
    // casts it to int64_t.
    case TIFF_SBYTE: Value = uint64_t(int64_t(int8_t(b[0]))); break;
    case TIFF_SSHORT: Value = uint64_t(int64_t(int16_t(Get16(b)))); break;
    case TIFF_SLONG: Value = uint64_t(int64_t(int32_t(Get32(b)))); break;
    case TIFF_RATIONAL: case TIFF_SRATIONAL:
      // The numerator goes into the low half and the denominator into the high half; ReadInteger
      // takes them apart the same way. FLOAT and DOUBLE come back as bit patterns through the
      // default branch.
      Value = uint64_t(Get32(b)) | (uint64_t(Get32(b + 4)) << 32);
      break;
    default:
      if (ts == 1) Value = b[0];
      else if (ts == 2) Value = Get16(b);
      else if (ts == 4) Value = Get32(b);
      else Value = Get64(b);
  }
  return true;
}

int64_t TVNTIFFIFDReader::ReadInteger(uint16_t Tag, int64_t Default, uint64_t Index) {
  int i = FindTAG(Tag);
  uint64_t v;
  if (i < 0 || !GetItem(i, Index, v)) return Default;
  switch (GetDataType(i)) {
    case TIFF_RATIONAL: {
      uint32_t num = uint32_t(v), den = uint32_t(v >> 32);
      // A zero denominator counts as 1, so 7/0 gives 7 rather than a division fault.
      return int64_t(num / (den == 0 ? 1 : den));
    }
    case TIFF_SRATIONAL: {
      // Dividing in 64 bits keeps the lowest 32-bit value over -1 from overflowing. The quotient
      // is cut towards zero: -7/2 gives -3.
      int64_t num = int32_t(uint32_t(v)), den = int32_t(uint32_t(v >> 32));
      return num / (den == 0 ? 1 : den);
    }
    case TIFF_FLOAT: {
      float f;
      uint32_t u = uint32_t(v);
      std::memcpy(&f, &u, 4);
      return Trunc(f);
    }
    case TIFF_DOUBLE: {
      double d;
      std::memcpy(&d, &v, 8);
      return Trunc(d);
    }
    default:
      return int64_t(v);
  }
}

int TIFFCountDirectories(TStream& Stream) {
  int64_t start = 0;
  try {
    // The current position is taken as the start of the TIFF data and is restored afterwards.
    start = Stream.Position();
  } catch (...) {
    return 0;
  }
  int count = 0;
  TTIFFHeader h;
  if (ReadTIFFHeader(Stream, start, h)) {
    TVNTIFFIFDReader r(Stream, start, h);
    // The result is false for index -1 and is ignored; only count matters.
    r.ReadIFD(-1, count, h.FirstIFD);
  }
  try {
    Stream.SetPosition(start);
  } catch (...) {
  }
  return count;
}

}  // namespace varnix
