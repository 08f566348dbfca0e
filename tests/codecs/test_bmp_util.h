#pragma once
// Helpers of the bitmap codec tests: a builder of bitmap files in memory, direct codec calls and
// small pixel accessors.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/bmpfilt/bmpfilt.h"
#include "image/VNBitmap.h"
#include "image/VNDefs.h"
#include "image/VNParams.h"
#include "io/VNProgress.h"
#include "platform/VNStreams.h"

namespace bmptest {

using namespace varnix;

inline void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = uint8_t(x);
  v[at + 1] = uint8_t(x >> 8);
}
inline void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}
inline uint16_t Get16(const std::vector<uint8_t>& v, size_t at) { return uint16_t(v[at] | (v[at + 1] << 8)); }
inline uint32_t Get32(const std::vector<uint8_t>& v, size_t at) {
  return uint32_t(v[at]) | uint32_t(v[at + 1]) << 8 | uint32_t(v[at + 2]) << 16 | uint32_t(v[at + 3]) << 24;
}

// A bitmap file put together field by field. Rows are given in file order, already padded
// (or as run-length data for RLE).
struct TBmpFile {
  uint32_t HeaderSize = 40;
  int32_t Width = 1, Height = 1;
  uint16_t BitCount = 24;
  uint32_t Compression = 0;
  uint32_t SizeImage = 0;
  int32_t XPelsPerMeter = 2835, YPelsPerMeter = 2835;
  uint32_t ClrUsed = 0;
  std::vector<uint32_t> Masks;   // in the header (56/108/124) or after a 40-byte header
  std::vector<TRGB> Palette;     // written as 4-byte entries (3-byte for a 12-byte header)
  std::vector<uint8_t> Pixels;
  bool FixOffBits = true;        // bfOffBits points at Pixels; else 0
  uint32_t FileSizeField = 0;    // 0: the real size

  std::vector<uint8_t> Bytes() const {
    // Fields that do not fit a short header are cut off with it.
    std::vector<uint8_t> f(14 + std::max<uint32_t>(HeaderSize, 40), 0);
    f[0] = 'B';
    f[1] = 'M';
    Put32(f, 14, HeaderSize);
    if (HeaderSize == 12) {
      Put16(f, 18, uint16_t(Width));
      Put16(f, 20, uint16_t(Height));
      Put16(f, 22, 1);
      Put16(f, 24, BitCount);
      f.resize(14 + HeaderSize);
    } else {
      Put32(f, 18, uint32_t(Width));
      Put32(f, 22, uint32_t(Height));
      Put16(f, 26, 1);
      Put16(f, 28, BitCount);
      Put32(f, 30, Compression);
      Put32(f, 34, SizeImage ? SizeImage : uint32_t(Pixels.size()));
      Put32(f, 38, uint32_t(XPelsPerMeter));
      Put32(f, 42, uint32_t(YPelsPerMeter));
      Put32(f, 46, ClrUsed);
      f.resize(14 + HeaderSize);
      const bool inHeader = HeaderSize >= 52;
      for (size_t i = 0; i < Masks.size(); ++i) {
        if (inHeader) {
          Put32(f, 54 + 4 * i, Masks[i]);
        } else {
          f.resize(f.size() + 4);
          Put32(f, f.size() - 4, Masks[i]);
        }
      }
    }
    for (const TRGB& c : Palette) {
      f.push_back(c.b);
      f.push_back(c.g);
      f.push_back(c.r);
      if (HeaderSize != 12) f.push_back(0);
    }
    const size_t off = f.size();
    f.insert(f.end(), Pixels.begin(), Pixels.end());
    Put32(f, 2, FileSizeField ? FileSizeField : uint32_t(f.size()));
    if (FixOffBits) Put32(f, 10, uint32_t(off));
    return f;
  }
};

// One direct reader call on a byte vector.
struct TLoadResult {
  bool Aborted = false;
  std::unique_ptr<TVNBitmap> Bitmap = std::make_unique<TVNBitmap>();
  std::unique_ptr<TIOParams> Params = std::make_unique<TIOParams>();
  std::unique_ptr<TVNMask> Mask;
};

inline TLoadResult LoadBytes(const std::vector<uint8_t>& Data, bool Native = false, bool ParamsOnly = false,
                             bool NoFileHeader = false, bool IgnoreAlpha = false, int64_t ByteBudget = 0) {
  TLoadResult r;
  r.Params->SetNativePixelFormat(Native);
  TReadOnlyMemoryStream s(Data.data(), int64_t(Data.size()));
  std::atomic<bool> abort{false};
  TProgressRec p = NullProgressRec(abort);
  LoadBmpImage(s, *r.Bitmap, *r.Params, p, ParamsOnly, NoFileHeader, IgnoreAlpha, ByteBudget, r.Mask);
  r.Aborted = abort.load();
  return r;
}

// One direct writer call; answers the bytes written (empty when the save failed).
inline std::vector<uint8_t> SaveBytes(TVNBitmap& Bitmap, TIOParams& Params, bool HandleTransparency = false,
                                      bool* Aborted = nullptr) {
  TMemoryStream s;
  std::atomic<bool> abort{false};
  TProgressRec p = NullProgressRec(abort);
  SaveBmpImage(s, Bitmap, Params, HandleTransparency, p);
  if (Aborted) *Aborted = abort.load();
  if (abort.load()) return {};
  return s.Data();
}

inline TRGB Px(TVNBitmap& b, int x, int y) { return reinterpret_cast<const TRGB*>(b.ScanLine(y))[x]; }

inline bool Bit(TVNBitmap& b, int x, int y) { return (b.ScanLine(y)[x >> 3] >> (7 - (x & 7))) & 1; }

}  // namespace bmptest
