/*
 * Finds the orientation entry in TIFF-structured EXIF data held in memory and reads it or
 * overwrites it. ViewOf takes the byte order from the header, Locate checks the first directory
 * and yields offsets into the block, and the entry points read or patch at those offsets. The
 * marker functions work on copies, so a changed block reaches the list only through SetMarker.
 */
#include "io/VNExifUpright.h"

#include <cstring>

#include "image/VNParams.h"

namespace varnix {
namespace {

constexpr uint8_t kAPP1 = 0xE1;
constexpr uint16_t kTagOrientation = 0x0112;
constexpr uint16_t kTypeShort = 3;
constexpr size_t kPrefix = 6;  // "Exif\0\0"

// Borrows the block and does not own it. The Get and Put methods do no range checks, so Has must
// have covered the bytes first.
struct TTiffView {
  uint8_t* Data;
  size_t Size;
  bool Motorola;
  // Subtracting after the first test keeps a huge Offset or Count from wrapping round, as a sum
  // could.
  bool Has(size_t Offset, size_t Count) const { return Offset <= Size && Count <= Size - Offset; }
  uint16_t Get16(size_t o) const {
    return Motorola ? uint16_t(Data[o] << 8 | Data[o + 1]) : uint16_t(Data[o + 1] << 8 | Data[o]);
  }
  uint32_t Get32(size_t o) const {
    return Motorola ? uint32_t(Data[o]) << 24 | uint32_t(Data[o + 1]) << 16 | uint32_t(Data[o + 2]) << 8 | Data[o + 3]
                    : uint32_t(Data[o + 3]) << 24 | uint32_t(Data[o + 2]) << 16 | uint32_t(Data[o + 1]) << 8 | Data[o];
  }
  void Put16(size_t o, uint16_t v) {
    Data[o] = uint8_t(Motorola ? v >> 8 : v);
    Data[o + 1] = uint8_t(Motorola ? v : v >> 8);
  }
};

int FirstExifMarker(const TVNMarkerList& List) {
  for (int i = 0; i < List.Count(); ++i) {
    const uint8_t* d = List.MarkerData(i);
    if (List.MarkerType(i) == kAPP1 && d && size_t(List.MarkerLength(i)) >= kPrefix &&
        std::memcmp(d, "Exif\0\0", kPrefix) == 0)
      return i;
  }
  return -1;
}

// Finds the orientation entry and the next-directory link of the first directory.
bool Locate(const TTiffView& T, size_t& OrientationValue, size_t& NextLink) {
  if (!T.Has(0, 8)) return false;
  const uint32_t ifd = T.Get32(4);
  if (!T.Has(ifd, 2)) return false;
  const uint16_t n = T.Get16(ifd);
  // One check covers the n entries of 12 bytes and the 4-byte link after them, so neither the loop
  // nor the later memset needs its own.
  if (!T.Has(ifd + 2, size_t(n) * 12 + 4)) return false;
  OrientationValue = 0;
  for (uint16_t k = 0; k < n; ++k) {
    const size_t e = ifd + 2 + size_t(k) * 12;
    if (T.Get16(e) == kTagOrientation && T.Get16(e + 2) == kTypeShort && T.Get32(e + 4) >= 1) {
      OrientationValue = e + 8;
      break;
    }
  }
  // With the directory at 8 and one entry, the orientation value lies at 18 and the link at 22.
  NextLink = ifd + 2 + size_t(n) * 12;
  return OrientationValue != 0;
}

bool ViewOf(uint8_t* Block, size_t Size, TTiffView& T) {
  if (!Block || Size < 8) return false;
  if (std::memcmp(Block, "II*\0", 4) == 0) T = {Block, Size, false};
  else if (std::memcmp(Block, "MM\0*", 4) == 0) T = {Block, Size, true};
  else return false;
  return true;
}

}  // namespace

int VNExifSetUpright(uint8_t* Block, size_t Size) {
  TTiffView t{};
  size_t value = 0, next = 0;
  if (!ViewOf(Block, Size, t) || !Locate(t, value, next)) return 0;
  const int orientation = t.Get16(value);
  t.Put16(value, 1);
  // A block that already says 1 keeps its thumbnail, which still matches the pixels.
  if (orientation != 1) std::memset(Block + next, 0, 4);  // no thumbnail directory
  return orientation;
}

int VNExifMarkerOrientation(const TIOParams& Params) {
  const TVNMarkerList& list = Params.JPEG_MarkerList();
  const int i = FirstExifMarker(list);
  if (i < 0) return 0;
  std::vector<uint8_t> copy(list.MarkerData(i) + kPrefix, list.MarkerData(i) + list.MarkerLength(i));
  TTiffView t{};
  size_t value = 0, next = 0;
  if (!ViewOf(copy.data(), copy.size(), t) || !Locate(t, value, next)) return 0;
  return t.Get16(value);
}

bool VNExifMarkersUpright(TIOParams& Params) {
  if (Params.EXIF_Orientation() != 1) return false;
  const int stored = VNExifMarkerOrientation(Params);
  if (stored < 2 || stored > 8) return false;
  TVNMarkerList& list = Params.JPEG_MarkerList();
  const int i = FirstExifMarker(list);
  std::vector<uint8_t> data(list.MarkerData(i), list.MarkerData(i) + list.MarkerLength(i));
  VNExifSetUpright(data.data() + kPrefix, data.size() - kPrefix);
  list.SetMarker(i, kAPP1, data.data(), int64_t(data.size()));
  return true;
}

}  // namespace varnix
