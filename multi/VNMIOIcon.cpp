// Icon files and the store: every image of an icon or cursor file into the store, and the
// store's images as one icon file.
#include <algorithm>
#include <cstring>
#include <vector>

#include "image/VNBitmap.h"
#include "io/VNFileReplace.h"
#include "io/VNFormats.h"
#include "multi/VNMIO.h"
#include "platform/VNStreams.h"

namespace varnix {

namespace {

uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

int TVarnixMIO::LoadFromFileICO(const std::string& FileName) {
  fAborting.store(false, std::memory_order_relaxed);
  const int count = VNFileFrameCount(FileName);
  if (count < 1) {
    fAborting.store(true, std::memory_order_relaxed);
    DoFinishWork();
    return 0;
  }
  TVNCustomMultiBitmap& store = MultiBitmap();
  for (int i = 0; i < count; ++i) store.AppendImage(FileName, i);
  DoFinishWork();
  return count;
}

void TVarnixMIO::SaveToFileICO(const std::string& FileName) {
  fAborting.store(false, std::memory_order_relaxed);
  const int count = std::min(ImageCount(), 65535);
  std::vector<uint8_t> entries, data;
  for (int i = 0; i < count && !Aborting(); ++i) {
    TVNBitmap* bmp = GetBitmap(i, true);
    if (!bmp || bmp->IsEmpty()) {
      if (bmp) ReleaseBitmap(i, false);
      fAborting.store(true, std::memory_order_relaxed);
      break;
    }
    // Each image at its own size (at most 256 on its longer side; the writer makes that the
    // default); an image read from an icon keeps its depth, any other is written at 32 bits with
    // an alpha channel and 24 without.
    TVarnixIO io;
    io.SetAttachedVNBitmap(bmp);
    const TIOParams* p = Params(i);
    int depth = bmp->HasAlphaChannel() ? 32 : 24;
    if (p && (p->FileType() == ioICO || p->FileType() == ioCUR) && p->ICO_BitCount(p->ImageIndex()) > 0)
      depth = p->ICO_BitCount(p->ImageIndex());
    for (int k = 0; k < IOICO_MAXIMAGES; ++k) io.Params().SetICO_Sizes(k, TIOICOSize());
    io.Params().SetICO_BitCount(0, depth);
    TMemoryStream one;
    io.SaveToStream(one, ioICO);
    ReleaseBitmap(i, false);
    const std::vector<uint8_t>& f = one.Data();
    if (io.Aborting() || f.size() < 22) {
      fAborting.store(true, std::memory_order_relaxed);
      break;
    }
    // The one image's entry, with its offset into the combined data.
    const uint32_t offset = LE32(&f[18]);
    if (offset < 22 || offset > f.size()) {
      fAborting.store(true, std::memory_order_relaxed);
      break;
    }
    uint8_t e[16];
    std::memcpy(e, &f[6], 16);
    Put32(e + 8, uint32_t(f.size() - offset));
    Put32(e + 12, uint32_t(data.size()));  // made absolute below
    entries.insert(entries.end(), e, e + 16);
    data.insert(data.end(), f.begin() + offset, f.end());
    DoProgress((i + 1) * 100 / std::max(count, 1));
  }
  if (count == 0) fAborting.store(true, std::memory_order_relaxed);
  if (!Aborting()) {
    const uint32_t base = uint32_t(6 + entries.size());
    for (size_t k = 0; k < entries.size(); k += 16) Put32(&entries[k + 12], LE32(&entries[k + 12]) + base);
    const uint8_t head[6] = {0, 0, 1, 0, uint8_t(count), uint8_t(count >> 8)};
    try {
      // Through a temporary sibling: a write that fails half way leaves the old file as it was.
      VNReplaceFile(FileName, [&](TStream& file) {
        file.WriteBuffer(head, 6);
        file.WriteBuffer(entries.data(), int64_t(entries.size()));
        file.WriteBuffer(data.data(), int64_t(data.size()));
        return true;
      });
    } catch (...) {
      fAborting.store(true, std::memory_order_relaxed);
      DoFinishWork();
      throw;
    }
  }
  DoFinishWork();
}

}  // namespace varnix
