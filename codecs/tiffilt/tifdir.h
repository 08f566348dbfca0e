#pragma once
// TIFF header and image file directory (IFD) reading, bounded by the stream: every count and
// offset a file declares is checked against the data before it is used. Content detection uses
// it to look at the first directory; the TIFF reader builds on it for pages and tags.
//
// Offsets inside TIFF data are relative to a stream base: 0 for a plain file, or the position
// where the TIFF data begins when it is embedded in something else (EXIF blocks, stream headers).
#include <cstdint>
#include <vector>

#include "platform/VNStreams.h"

namespace varnix {

// Field types by code (1..18).
enum : uint16_t {
  TIFF_BYTE = 1,
  TIFF_ASCII = 2,
  TIFF_SHORT = 3,
  TIFF_LONG = 4,
  TIFF_RATIONAL = 5,
  TIFF_SBYTE = 6,
  TIFF_UNDEFINED = 7,
  TIFF_SSHORT = 8,
  TIFF_SLONG = 9,
  TIFF_SRATIONAL = 10,
  TIFF_FLOAT = 11,
  TIFF_DOUBLE = 12,
  TIFF_IFD = 13,
  TIFF_LONG8 = 16,
  TIFF_SLONG8 = 17,
  TIFF_IFD8 = 18,
};

// Size in bytes of one item of a field type; 0 for unknown codes.
int TIFFTypeSize(uint16_t Type);

struct TTIFFHeader {
  bool LittleEndian = true;
  bool IsBigTIFF = false;
  uint64_t FirstIFD = 0;  // relative to the stream base
};

// Reads the 8-byte (classic) or 16-byte (BigTIFF) header at StreamBase. Answers false when the
// data is not TIFF: no "II"/"MM", a BigTIFF offset size other than 8, too short, or a first
// directory offset that is 0 or not below the end of the data. Never raises; the stream
// position is left undefined.
bool ReadTIFFHeader(TStream& Stream, int64_t StreamBase, TTIFFHeader& Header);

// One directory entry, with tag, type and count in host order. Value holds the value field
// (4 bytes classic, 8 BigTIFF) as an offset in host order when the data does not fit in the entry;
// otherwise Raw holds the inline bytes in file order.
struct TTIFFDirEntry {
  uint16_t Tag = 0;
  uint16_t Type = 0;
  uint64_t Count = 0;
  uint64_t Value = 0;
  uint8_t Raw[8] = {};
};

// One directory in memory.
class TVNTIFFIFDReader {
 public:
  // Directories of more entries than this are refused (classic TIFF cannot hold more anyway).
  static constexpr uint64_t MaxEntries = 65535;
  // A chain walk stops after this many directories.
  static constexpr int MaxDirectories = 1 << 20;

  TVNTIFFIFDReader(TStream& Stream, int64_t StreamBase, bool LittleEndian, bool IsBigTIFF);
  // Reader for the header found at StreamBase.
  TVNTIFFIFDReader(TStream& Stream, int64_t StreamBase, const TTIFFHeader& Header);

  TStream& Stream() { return fStream; }
  int64_t StreamBase() const { return fStreamBase; }
  bool LittleEndian() const { return fLittleEndian; }
  bool IsBigTIFF() const { return fIsBigTIFF; }
  int DataPosSize() const { return fIsBigTIFF ? 8 : 4; }

  // Loads the entries of the directory at Offset (relative to the base). A directory cut by the
  // end of the data keeps the entries that lie wholly inside it. Answers false (and holds no
  // entries) when not even the entry count can be read, when there are too many entries, or when
  // entries are declared but none is complete. Never raises.
  bool LoadIFD(uint64_t Offset);

  // Walks the directory chain from FirstOffset, loading the entries of directory ImageIndex
  // (0 = first; a negative index loads none) and counting directories into ImageCount. A loop,
  // an offset below 8 or one at or past the end of the data ends the walk (the directory that
  // points there is counted). Empty directories are passed over without being counted. Answers
  // whether the wanted directory was loaded. Never raises.
  bool ReadIFD(int ImageIndex, int& ImageCount, uint64_t FirstOffset);

  int NumTags() const { return int(fEntries.size()); }
  // Offset of the next directory as stored after the loaded one (0 when none was loaded).
  uint64_t NextIFD() const { return fNextIFD; }
  // Index of the first entry with Tag, or -1.
  int FindTAG(uint16_t Tag) const;
  const TTIFFDirEntry& Entry(int Index) const { return fEntries[size_t(Index)]; }

  uint16_t GetDataType(int Index) const;
  uint64_t GetDataNum(int Index) const;
  // Count x type size, saturating; 0 for an unknown type or index.
  uint64_t GetDataLengthInBytes(int Index) const;
  // Whether the entry's data stands inside the entry.
  bool IsInline(int Index) const;
  // Absolute stream position of the entry's out-of-line data, or -1 when the data is inline,
  // lies (partly) outside the stream, or the index is out of range.
  int64_t GetDataPos(int Index) const;

  // Item ItemIndex of entry Index, in host order, zero-extended to 64 bits (signed types are
  // sign-extended; a RATIONAL item has the numerator in the low and the denominator in the high
  // half; FLOAT and DOUBLE come as their bit patterns). Answers false when the item does not
  // exist or its bytes lie outside the stream. Never raises.
  bool GetItem(int Index, uint64_t ItemIndex, uint64_t& Value);

  // Item Index of Tag as an integer (RATIONAL: the truncated quotient, a zero denominator
  // counting as 1; FLOAT/DOUBLE: truncated), or Default when the tag or item is missing.
  int64_t ReadInteger(uint16_t Tag, int64_t Default, uint64_t Index = 0);

 private:
  uint16_t Get16(const uint8_t* p) const;
  uint32_t Get32(const uint8_t* p) const;
  uint64_t Get64(const uint8_t* p) const;
  bool ReadAt(int64_t Pos, void* Buffer, int64_t Count);
  // Reads the entry count at the absolute position Pos; false when it cannot be read.
  bool ReadCount(int64_t Pos, uint64_t& Count);

  TStream& fStream;
  int64_t fStreamBase;
  int64_t fStreamSize;
  bool fLittleEndian;
  bool fIsBigTIFF;
  std::vector<TTIFFDirEntry> fEntries;
  uint64_t fNextIFD = 0;
};

// Number of directories in the TIFF data that starts at the stream's current position (0 when
// it is not TIFF). The position is restored. Never raises.
int TIFFCountDirectories(TStream& Stream);

}  // namespace varnix
