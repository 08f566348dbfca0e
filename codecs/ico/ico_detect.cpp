/*
 * Tells whether a stream holds an icon or cursor directory and how many images it lists, by one
 * shared test that differs only in the type number and puts the stream back where it was.
 */
#include "codecs/ico/ico_detect.h"

#include <cstdint>
#include <vector>

namespace varnix {

namespace {

uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

int CountDirectory(TStream& Stream, uint16_t type) {
  const int64_t start = Stream.Position();
  const int64_t size = Stream.Size() - start;
  int result = -1;
  // 23 is the 6-byte header, one 16-byte entry and at least one byte of image data.
  if (size >= 23) {
    uint8_t head[6];
    if (Stream.Read(head, 6) == 6 && LE16(head) == 0 && LE16(head + 2) == type && LE16(head + 4) != 0) {
      const int count = LE16(head + 4);
      // The whole directory must be present; it is at most 1 MiB (65535 entries).
      if (6 + int64_t(count) * 16 <= size) {
        std::vector<uint8_t> dir(size_t(count) * 16);
        if (Stream.Read(dir.data(), int64_t(dir.size())) == int64_t(dir.size())) {
          result = count;
          for (int i = 0; i < count; ++i) {
            const uint8_t* e = dir.data() + size_t(i) * 16;
            const int64_t entryEnd = 6 + int64_t(i + 1) * 16;
            // Offsets count from the start of the file: for the first entry the data may begin at
            // 22 at the earliest. One bad entry rejects the whole file.
            if (e[3] != 0 || LE32(e + 8) == 0 || int64_t(LE32(e + 12)) < entryEnd) {
              result = -1;
              break;
            }
          }
        }
      }
    }
  }
  Stream.SetPosition(start);
  return result;
}

}  // namespace

int CountCurImages(TStream& Stream) { return CountDirectory(Stream, 2); }
int CountIcoImages(TStream& Stream) { return CountDirectory(Stream, 1); }

}  // namespace varnix
