/*
 * Builds small file headers in memory, with just enough fields set for format detection and frame
 * counting to work on. The Put functions write integers at absolute offsets and grow the vector
 * with zeros as needed, so a builder sets only the fields it cares about and the gaps read as
 * zero. Most builders finish with Pad, which brings the result to its final length. The bytes then
 * go to DetectBytes for detection in memory, or to WriteFile for functions that take a path.
 */
#pragma once
// Small builders of crafted file headers for the format and detection tests.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "io/VNDetect.h"
#include "io/VNFormats.h"
#include "platform/VNStreams.h"

namespace varnix::test {

using Bytes = std::vector<uint8_t>;

inline Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Only lengthens: a vector already longer than size comes back unchanged, so padding never cuts a
// header.
inline Bytes Pad(Bytes b, size_t size, uint8_t fill = 0) {
  if (b.size() < size) b.resize(size, fill);
  return b;
}
// The minimum keeps the end iterator in range, so asking for more bytes than there are returns
// them all.
inline Bytes Head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + std::min(n, b.size())); }
// Only the low 16 bits of v are stored. With 0x0102 the bytes are 02 01 when le is set and 01 02
// otherwise.
inline void Put16(Bytes& b, size_t at, uint32_t v, bool le = true) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = uint8_t(le ? v : v >> 8);
  b[at + 1] = uint8_t(le ? v >> 8 : v);
}
inline void Put32(Bytes& b, size_t at, uint32_t v, bool le = true) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (le ? 8 * i : 8 * (3 - i)));
}
inline void Put64(Bytes& b, size_t at, uint64_t v, bool le = true) {
  if (b.size() < at + 8) b.resize(at + 8);
  for (int i = 0; i < 8; ++i) b[at + size_t(i)] = uint8_t(v >> (le ? 8 * i : 8 * (7 - i)));
}

// One 12-byte directory entry in the order in which MakeTiff writes it.
struct TiffTag {
  uint16_t Tag;
  uint16_t Type;
  uint32_t Count;
  uint32_t Value;  // inline value (SHORT values go in the first half) or offset
};

// Classic TIFF: header, then (from byte Start) each directory in turn: entries and the link to
// the next one; the last link is LastLink. Offsets receives each directory's offset.
inline Bytes MakeTiff(bool le, const std::vector<std::vector<TiffTag>>& dirs, uint32_t lastLink = 0,
                      std::vector<uint32_t>* offsets = nullptr, uint32_t start = 8) {
  Bytes b = Str(le ? "II" : "MM");
  Put16(b, 2, 42, le);
  uint32_t pos = start;
  // A start above 8 leaves a zero gap between header and first directory. It must not be below 8,
  // or the directory would overwrite the link at bytes 4 to 7.
  b.resize(start);
  Put32(b, 4, pos, le);
  for (size_t d = 0; d < dirs.size(); ++d) {
    if (offsets) offsets->push_back(pos);
    const auto& tags = dirs[d];
    Put16(b, pos, uint32_t(tags.size()), le);
    for (size_t i = 0; i < tags.size(); ++i) {
      size_t e = pos + 2 + i * 12;
      Put16(b, e, tags[i].Tag, le);
      Put16(b, e + 2, tags[i].Type, le);
      Put32(b, e + 4, tags[i].Count, le);
      // A single SHORT fills the first two bytes of the value field. In big-endian order Put32
      // would store 16 as 00 00 00 10, and a reader taking the first two bytes would get 0.
      if (tags[i].Type == 3 && tags[i].Count == 1) {
        Put16(b, e + 8, tags[i].Value, le);
        Put16(b, e + 10, 0, le);
      } else {
        Put32(b, e + 8, tags[i].Value, le);
      }
    }
    // Directories lie back to back: 2 bytes of count, 12 per entry and 4 of link. With the four
    // PageTags entries one takes 54 bytes, so those of a three-page file start at 8, 62 and 116.
    uint32_t next = pos + 2 + uint32_t(tags.size()) * 12 + 4;
    Put32(b, pos + 2 + tags.size() * 12, d + 1 < dirs.size() ? next : lastLink, le);
    pos = next;
  }
  return b;
}

// A plain TIFF page: width, height and a strip.
inline std::vector<TiffTag> PageTags(uint32_t w = 16, uint32_t h = 16) {
  return {{256, 3, 1, w}, {257, 3, 1, h}, {258, 3, 1, 8}, {273, 4, 1, 8}};
}

// Icon (type 1) or cursor (type 2) directory with Count entries, each with data after the
// directory.
inline Bytes MakeIconDir(uint16_t type, uint16_t count) {
  Bytes b;
  Put16(b, 0, 0);
  Put16(b, 2, type);
  Put16(b, 4, count);
  // The image data follows the whole directory, 40 bytes per entry. With three entries it starts
  // at 6 + 48 = 54, the images lie at 54, 94 and 134, and the result is 174 bytes long.
  const uint32_t dataStart = 6 + 16u * count;
  for (uint16_t i = 0; i < count; ++i) {
    size_t e = 6 + size_t(i) * 16;
    b.resize(e + 16);
    b[e] = 16;
    b[e + 1] = 16;
    Put16(b, e + 4, 1);
    Put16(b, e + 6, 32);
    Put32(b, e + 8, 40);
    Put32(b, e + 12, dataStart + 40u * i);
  }
  return Pad(b, dataStart + 40u * count);
}

inline Bytes MakeTga(uint8_t mapType = 0, uint8_t type = 2, uint8_t depth = 24, uint16_t w = 4, uint16_t h = 4) {
  Bytes b(18, 0);
  b[1] = mapType;
  b[2] = type;
  Put16(b, 12, w);
  Put16(b, 14, h);
  b[16] = depth;
  // Reserves three bytes per pixel whatever depth says, so the default 4 by 4 image gives 18 + 48
  // = 66 bytes.
  return Pad(b, 18 + size_t(w) * h * 3);
}

inline Bytes MakeDcx(const std::vector<uint32_t>& offsets, size_t total) {
  Bytes b;
  Put32(b, 0, 987654321);
  for (size_t i = 0; i < offsets.size(); ++i) Put32(b, 4 + 4 * i, offsets[i]);
  // A zero offset ends the page table. For offsets 16 and 60 it lies at byte 12, so the table ends
  // at 16, just where the first page begins.
  Put32(b, 4 + 4 * offsets.size(), 0);
  return Pad(b, total);
}

inline Bytes MakePsd(uint16_t version = 1, uint16_t channels = 3, uint16_t depth = 8, uint16_t mode = 3) {
  Bytes b = Str("8BPS");
  // The false arguments select big-endian order for each number. Bytes 6 to 11 are not set and
  // stay zero from the growth in Put16.
  Put16(b, 4, version, false);
  Put16(b, 12, channels, false);
  Put32(b, 14, 4, false);
  Put32(b, 18, 4, false);
  Put16(b, 22, depth, false);
  Put16(b, 24, mode, false);
  return Pad(b, 64);
}

inline Bytes MakeBmp() {
  Bytes b = Str("BM");
  Put32(b, 2, 70);
  Put32(b, 10, 54);
  Put32(b, 14, 40);
  return Pad(b, 70);
}

inline Bytes MakePng() {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  return Pad(b, 40);
}

inline Bytes MakeJpeg(size_t lead = 0) {
  // The lead bytes push the FF D8 FF marker away from the start, for testing how far detection
  // searches.
  Bytes b(lead, 'x');
  Bytes j = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0};
  b.insert(b.end(), j.begin(), j.end());
  return Pad(b, lead + 64);
}

inline Bytes MakeDicom() {
  // The 128 zero bytes are the preamble, which puts "DICM" at offset 128.
  Bytes b(128, 0);
  Bytes m = Str("DICM");
  b.insert(b.end(), m.begin(), m.end());
  return Pad(b, 200);
}

inline void WriteFile(const std::string& name, const Bytes& b) {
  std::ofstream f(name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Detection over a read-only view of the bytes.
inline TIOFileType DetectBytes(const Bytes& b) {
  TReadOnlyMemoryStream s(b.data(), int64_t(b.size()));
  return VNDetectStreamType(s);
}

}  // namespace varnix::test
