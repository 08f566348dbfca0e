#pragma once
// On-disk layout of device-independent bitmaps: the 14-byte file header, the info headers told
// apart by their size, compression codes and little-endian field access. Private to bmpfilt.
#include <cstdint>
#include <cstring>

namespace varnix::bmp {

inline constexpr uint16_t kFileTypeBM = 0x4D42;  // "BM"
inline constexpr int kFileHeaderSize = 14;

// Info header sizes.
inline constexpr uint32_t kCoreHeaderSize = 12;    // OS/2 1.x BITMAPCOREHEADER
inline constexpr uint32_t kInfoHeaderSize = 40;    // BITMAPINFOHEADER
inline constexpr uint32_t kInfoMasksHeaderSize = 56;  // BITMAPINFOHEADER + four colour masks
inline constexpr uint32_t kOS2V2HeaderSize = 64;   // OS/2 2.x BITMAPINFOHEADER2
inline constexpr uint32_t kV4HeaderSize = 108;     // BITMAPV4HEADER
inline constexpr uint32_t kV5HeaderSize = 124;     // BITMAPV5HEADER
// Bytes of an info header of another size that are read as the 40-byte layout and its extension.
inline constexpr uint32_t kMaxParsedHeader = 64;

// Compression codes (biCompression).
enum : uint32_t {
  kBI_RGB = 0,
  kBI_RLE8 = 1,
  kBI_RLE4 = 2,
  kBI_BITFIELDS = 3,  // Huffman 1D under an OS/2 2.x header
  kBI_JPEG = 4,       // RLE24 under an OS/2 2.x header
  kBI_PNG = 5,
};

// Field offsets inside the 40-byte layout (from the start of the info header).
enum : int {
  kOffWidth = 4,
  kOffHeight = 8,
  kOffPlanes = 12,
  kOffBitCount = 14,
  kOffCompression = 16,
  kOffSizeImage = 20,
  kOffXPelsPerMeter = 24,
  kOffYPelsPerMeter = 28,
  kOffClrUsed = 32,
  kOffClrImportant = 36,
  kOffMasks = 40,  // red, green, blue, alpha
};
// Field offsets inside the 12-byte core header.
enum : int { kCoreOffWidth = 4, kCoreOffHeight = 6, kCoreOffPlanes = 8, kCoreOffBitCount = 10 };

inline uint16_t GetLE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t GetLE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

struct TFileHeader {
  uint16_t Type = 0;
  uint32_t Size = 0;
  uint32_t OffBits = 0;

  void Decode(const uint8_t* p) {
    Type = GetLE16(p);
    Size = GetLE32(p + 2);
    OffBits = GetLE32(p + 10);
  }
  void Encode(uint8_t* p) const {
    std::memset(p, 0, kFileHeaderSize);
    PutLE16(p, Type);
    PutLE32(p + 2, Size);
    PutLE32(p + 10, OffBits);
  }
};

// Bytes per row of a file: rows are padded to 32 bits.
inline int64_t FileRowLen(int64_t Width, int BitCount) { return ((Width * BitCount + 31) / 32) * 4; }

}  // namespace varnix::bmp
