// Wireless bitmap (WBMP type 0) reader and writer.
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/pxm/pxm.h"
#include "codecs/pxm/pxm_io.h"
#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "image/VNParams.h"
#include "image/VNSettings.h"

namespace varnix {

namespace {

// Converts between type-0 wireless bitmaps and vn1g pictures. The layout is the same in both
// directions: type, fixed header, width and height as multi-byte integers, then rows of whole
// bytes. Reading checks the header and fills Params first, and only then allocates the picture and
// reads its rows. Writing first obtains a two-colour source, then sends header and rows through
// one buffered output.
constexpr int64_t kMaxSide = 10000000;

void Abort(TProgressRec& Progress) {
  if (Progress.Aborting) Progress.Aborting->store(true);
}

// A multi-byte integer: 7 bits per byte, most significant group first, the top bit set while
// another byte follows; at most 4 bytes.
bool ReadMultiByte(TPxmIn& In, int64_t& Value) {
  Value = 0;
  for (int i = 0; i < 4; ++i) {
    const int c = In.Get();
    if (c < 0) return false;
    // The bytes 0x82 0x40 give (2 << 7) | 0x40 = 320.
    Value = (Value << 7) | (c & 0x7F);
    if (!(c & 0x80)) return true;
  }
  return false;
}

void PutMultiByte(std::vector<uint8_t>& Out, uint32_t Value) {
  // Five groups of 7 bits cover any 32-bit value. They are collected lowest first, so the loop
  // below pushes them in reverse.
  uint8_t groups[5];
  int n = 0;
  do {
    groups[n++] = uint8_t(Value & 0x7F);
    Value >>= 7;
  } while (Value != 0);
  while (n-- > 0) Out.push_back(uint8_t(groups[n] | (n > 0 ? 0x80 : 0)));
}

}  // namespace

void ReadWbmpImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, bool ParamsOnly, TProgressRec& Progress) {
  TPxmIn in(Stream);
  int64_t type, fixed, width, height;
  if (!ReadMultiByte(in, type) || !ReadMultiByte(in, fixed) || !ReadMultiByte(in, width) ||
      !ReadMultiByte(in, height))
    return Abort(Progress);
  if (type != 0 || fixed != 0 || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide)
    return Abort(Progress);
  Params.SetBitsPerSample(1);
  Params.SetSamplesPerPixel(1);
  Params.SetWidth(int(width));
  Params.SetHeight(int(height));
  Params.SetOriginalWidth(int(width));
  Params.SetOriginalHeight(int(height));
  Params.UpdateDpi(VNGlobalSettings().DefaultDpiX(), VNGlobalSettings().DefaultDpiY());
  Params.SetImageCount(1);
  if (ParamsOnly) return;

  // Every row must be present before the picture costs memory.
  const int64_t rowBytes = (width + 7) / 8;
  // Width 10 takes 2 bytes a row, so 7 remaining bytes hold 3 rows and a height of 4 is refused.
  if (height > in.Remaining() / rowBytes) return Abort(Progress);
  VNCheckPixelLimit(width, height);
  if (!Bitmap.Allocate(int(width), int(height), vn1g, 0)) return Abort(Progress);
  Progress.per1 = 100.0 / double(height);
  int last = -1;
  for (int y = 0; y < int(height); ++y) {
    uint8_t* row = Bitmap.ScanLine(y);
    if (!in.ReadBlock(row, rowBytes)) return Abort(Progress);
    if (!VNReportProgress(Progress, int(Trunc((y + 1) * Progress.per1)), last)) return;
  }
}

void WriteWbmpImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& /*Params*/, TProgressRec& Progress) {
  if (Bitmap.IsEmpty()) return Abort(Progress);
  TVNBitmap* src = &Bitmap;
  std::unique_ptr<TVNBitmap> reduced;
  if (Bitmap.PixelFormat() != vn1g) {
    TRGB c0, c1;
    reduced = VNConvertTo1Bit(&Bitmap, c0, c1, false);
    if (!reduced || reduced->IsEmpty()) return Abort(Progress);
    src = reduced.get();
  }
  const int w = src->Width(), h = src->Height();
  std::vector<uint8_t> head = {0, 0};
  PutMultiByte(head, uint32_t(w));
  PutMultiByte(head, uint32_t(h));
  TPxmOut out(Stream);
  out.Put(head.data(), int64_t(head.size()));
  const int64_t rowBytes = (int64_t(w) + 7) / 8;
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
  Progress.per1 = 100.0 / h;
  int last = -1;
  for (int y = 0; y < h && !out.Failed(); ++y) {
    std::memcpy(row.data(), src->ScanLine(y), size_t(rowBytes));
    // Clears the padding bits behind the last pixel, in the row copy so that the bitmap stays
    // unchanged. For width 10, w & 7 is 2 and the mask is 0xC0.
    if (w & 7) row[size_t(rowBytes - 1)] &= uint8_t(0xFF << (8 - (w & 7)));
    out.Put(row.data(), rowBytes);
    if (!VNReportProgress(Progress, int(Trunc((y + 1) * Progress.per1)), last)) return;
  }
  // Flushed here rather than left to the destructor, because a short final write must show in
  // Failed() below.
  out.Flush();
  if (out.Failed()) Abort(Progress);
}

}  // namespace varnix
