/*
 * Decodes the page table at the head of a DCX file and answers from it whether the data qualifies
 * and how many pages it lists, both through one reader that leaves the stream where it was, so the
 * queries can run in either order.
 */
#include "codecs/pcxfilter/pcxfilter_detect.h"

namespace varnix {

namespace {
uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
}  // namespace

bool ReadDcxPageTable(TStream& Stream, std::vector<uint32_t>& Offsets) {
  Offsets.clear();
  const int64_t start = Stream.Position();
  const int64_t size = Stream.Size() - start;
  bool ok = false;
  if (size >= 4) {
    // Magic plus the longest table plus its 0 entry.
    uint8_t buf[4 * (DCX_MAX_PAGES + 2)];
    const int64_t got = Stream.Read(buf, int64_t(sizeof buf));
    if (got >= 4 && LE32(buf) == DCX_MAGIC) {
      ok = true;
      // A cut-off last entry is dropped: with got = 14 the loop reads the offsets at 4 and 8 and
      // stops at 12.
      for (int64_t p = 4; p + 4 <= got && int(Offsets.size()) < DCX_MAX_PAGES; p += 4) {
        const uint32_t off = LE32(buf + p);
        if (off == 0) break;
        Offsets.push_back(off);
      }
    }
  }
  Stream.SetPosition(start);
  return ok;
}

bool IsDcxStream(TStream& Stream) {
  std::vector<uint32_t> offsets;
  const int64_t size = Stream.Size() - Stream.Position();
  if (!ReadDcxPageTable(Stream, offsets)) return false;
  for (uint32_t off : offsets)
    if (int64_t(off) >= size) return false;
  return true;
}

int CountDcxPages(TStream& Stream) {
  std::vector<uint32_t> offsets;
  return ReadDcxPageTable(Stream, offsets) ? int(offsets.size()) : 0;
}

}  // namespace varnix
