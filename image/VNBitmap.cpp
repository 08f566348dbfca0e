/*
 * Keeps an image's pixels in one heap block, several heap fragments, a temporary file or a
 * caller's buffer, and hides the difference behind row access. Allocate sets the shape and picks
 * the storage; pixel, fill and copy code then reaches rows through GetScanline, or through GetRow
 * paired with FreeRow. A change of size, location or alignment moves the old storage into a
 * temporary bitmap with SwitchTo, builds new storage in Relayout and copies the common rows back.
 * The alpha channel is a second 8-bit bitmap owned by the first and kept in step with it. Editing
 * operations end in Changed, which marks the bitmap modified and notifies the owner.
 */
#include "image/VNBitmap.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "image/VNConvert.h"
#include "image/VNSettings.h"
#include "platform/VNSystem.h"

#if __has_include("image/VNParams.h")
#include "image/VNParams.h"
// The parameter record is optional at build time: where its header is absent the class still
// compiles, Params() throws and AssignEx skips copying the record.
#define VARNIX_HAVE_PARAMS 1
#else
#define VARNIX_HAVE_PARAMS 0
#endif

namespace varnix {

// ---------------------------------------------------------------------------------------------
// Pixel memory

namespace {

std::mutex gHookMutex;
TVNAllocHook gAllocHook;

// Slack added to each pixel block for alignment and the header in front of the pixels. Place moves
// the pointer forward by at most 72 bytes, so the 128 extra bytes leave the full requested size
// behind the aligned address.
constexpr int64_t kSlack = 128;
constexpr int64_t kAutoSystemThreshold = 1 << 20;
constexpr int64_t kMinFragmentSize = 10485760;

// Single point where pixel blocks are requested. The hook sees the raw size, slack included, and
// can refuse it, which callers treat like an exhausted heap. It runs with gHookMutex held, and
// that mutex is not recursive, so a hook must not call VNSetAllocHook or allocate pixels itself.
void* RawAlloc(int64_t Raw, TVNMemoryAllocator Heap) {
  {
    std::lock_guard<std::mutex> lock(gHookMutex);
    if (gAllocHook && !gAllocHook(Raw, Heap)) return nullptr;
  }
  if (Raw <= 0 || uint64_t(Raw) > uint64_t(std::numeric_limits<size_t>::max())) return nullptr;
  return std::malloc(size_t(Raw));
}

// Layout in front of the aligned pointer A: the raw block pointer at A - 9, the heap tag at A - 1.
void* Place(void* Real, TVNMemoryAllocator Heap) {
  // Rounds up to a 64-byte boundary after reserving 9 bytes for the header. A block at address
  // 1000 gives 1072 rounded down to 1024, which puts the saved pointer at 1015 and the tag at
  // 1023. The saved pointer is therefore unaligned, which is why it is written and read with
  // memcpy.
  uintptr_t a = (reinterpret_cast<uintptr_t>(Real) + 9 + 63) & ~uintptr_t(63);
  auto* p = reinterpret_cast<uint8_t*>(a);
  p[-1] = uint8_t(Heap);
  std::memcpy(p - 9, &Real, sizeof(void*));
  return p;
}

bool SurfaceFormat(TVNPixelFormat f) {
  return f == vn1g || f == vn8p || f == vn8g || f == vn16g || f == vn24RGB || f == vn32RGB;
}

// Copies Count pixels of Bits bits from Src (starting at pixel Sx) to Dst (at pixel Dx).
void CopyPixelRun(const uint8_t* Src, int Sx, uint8_t* Dst, int Dx, int Count, int Bits) {
  if (Count <= 0) return;
  // Formats of 8 bits and more start on byte boundaries, so the run moves as one block; memmove
  // also allows both runs to lie in the same row. The bit loop below is for 1-bit rows, where
  // source and target can start at different bits of a byte, such as pixel 3 copied to pixel 5.
  if (Bits >= 8) {
    const int64_t bpp = Bits / 8;
    std::memmove(Dst + Dx * bpp, Src + Sx * bpp, size_t(Count * bpp));
    return;
  }
  for (int i = 0; i < Count; ++i) {
    const int s = Sx + i, d = Dx + i;
    const bool on = (Src[s >> 3] & (0x80 >> (s & 7))) != 0;
    if (on) Dst[d >> 3] |= uint8_t(0x80 >> (d & 7));
    else Dst[d >> 3] &= uint8_t(~(0x80 >> (d & 7)));
  }
}

// One pixel of Fill's value in the given format (up to 6 bytes); Bytes = 0 for vn1g.
struct TFillPattern {
  uint8_t Data[8] = {};
  int Bytes = 0;
  bool On = false;   // vn1g: white
  bool Full = false; // every byte 255
};

TFillPattern MakePattern(TVNPixelFormat Format, double Value) {
  TFillPattern p;
  // Colour formats take Value as a TColor number. The fraction is dropped and the low 32 bits are
  // kept before the channels are split.
  auto color = [&]() { return TColor2TRGB(TColor(uint64_t(Trunc(Value)) & 0xFFFFFFFFu)); };
  switch (Format) {
    case vn1g:
      p.On = Value != 0;
      p.Full = p.On;
      return p;
    case vn8p:
    case vn8g:
      p.Data[0] = uint8_t(Trunc(Value));
      p.Bytes = 1;
      break;
    case vn16g: {
      uint16_t w = uint16_t(Trunc(Value));
      p.Data[0] = uint8_t(w);
      p.Data[1] = uint8_t(w >> 8);
      p.Bytes = 2;
      break;
    }
    case vn24RGB: {
      TRGB c = color();
      std::memcpy(p.Data, &c, 3);
      p.Bytes = 3;
      break;
    }
    case vn32RGB: {
      TRGB c = color();
      // The stored byte order is blue, green, red, alpha. A plain fill writes 255 as alpha, so
      // filled 32-bit pixels are opaque.
      TRGBA q{c.b, c.g, c.r, 255};
      std::memcpy(p.Data, &q, 4);
      p.Bytes = 4;
      break;
    }
    case vnCMYK: {
      TCMYK q = VNRGB2CMYK(color());
      std::memcpy(p.Data, &q, 4);
      p.Bytes = 4;
      break;
    }
    case vn48RGB: {
      TRGB c = color();
      // Multiplying by 257 repeats the byte in both halves of the word, so 0 stays 0, 128 becomes
      // 32896 and 255 reaches the full 65535.
      TRGB48 q{uint16_t(c.r * 257), uint16_t(c.g * 257), uint16_t(c.b * 257)};
      std::memcpy(p.Data, &q, 6);
      p.Bytes = 6;
      break;
    }
    case vnCIELab: {
      TCIELab q = VNRGB2CIELab(color());
      std::memcpy(p.Data, &q, 3);
      p.Bytes = 3;
      break;
    }
    case vn32f: {
      float f = float(Value);
      std::memcpy(p.Data, &f, 4);
      p.Bytes = 4;
      break;
    }
    default: return p;
  }
  // Full describes the stored bytes and not the colour: it tells Fill whether the bitmap may carry
  // the fFull flag, which SyncFull also defines as every byte being 255.
  p.Full = std::all_of(p.Data, p.Data + p.Bytes, [](uint8_t b) { return b == 255; });
  return p;
}

// Writes pixels X1..X2 (inclusive) of a row with the pattern.
void FillRun(uint8_t* Row, int X1, int X2, const TFillPattern& P) {
  if (X2 < X1) return;
  if (P.Bytes == 0) {
    // Whole bytes in the middle, single bits at the ends.
    int x = X1;
    // For X1 = 3 and X2 = 20 this loop sets bits 3 to 7, the memset below covers the byte of
    // pixels 8 to 15, and the last loop sets bits 16 to 20. Bits outside the run keep their value.
    for (; x <= X2 && (x & 7); ++x) {
      if (P.On) Row[x >> 3] |= uint8_t(0x80 >> (x & 7));
      else Row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
    }
    if (x + 7 <= X2) {
      const int n = (X2 + 1 - x) / 8;
      std::memset(Row + (x >> 3), P.On ? 0xFF : 0, size_t(n));
      x += n * 8;
    }
    for (; x <= X2; ++x) {
      if (P.On) Row[x >> 3] |= uint8_t(0x80 >> (x & 7));
      else Row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
    }
    return;
  }
  uint8_t* d = Row + int64_t(X1) * P.Bytes;
  const int64_t count = int64_t(X2) - X1 + 1;
  if (P.Bytes == 1) {
    std::memset(d, P.Data[0], size_t(count));
    return;
  }
  std::memcpy(d, P.Data, size_t(P.Bytes));
  // Doubling copies keep it fast for wide rows.
  int64_t done = 1;
  // Each pass copies what is already filled, so 10 pixels grow as 1, 2, 4, 8 and then 10. The
  // length never exceeds the finished part, so source and target do not overlap and memcpy is
  // allowed.
  while (done < count) {
    const int64_t n = std::min(done, count - done);
    std::memcpy(d + done * P.Bytes, d, size_t(n * P.Bytes));
    done += n;
  }
}

double CubicWeight(double x) {
  x = std::fabs(x);
  // With a = -0.5 the curve passes through the source pixels: the weight is 1 at distance 0 and 0
  // at distance 1. Halfway between two pixels the four weights are -0.0625, 0.5625, 0.5625 and
  // -0.0625, which add up to 1.
  constexpr double a = -0.5;
  if (x < 1) return (a + 2) * x * x * x - (a + 3) * x * x + 1;
  if (x < 2) return a * x * x * x - 5 * a * x * x + 8 * a * x - 4 * a;
  return 0;
}

// Resamples an 8-bit single-channel bitmap into Dst (already allocated): nearest pixel, or
// bicubic (Catmull-Rom) when Smooth is set.
void ResampleGray8(TVNBitmap& Src, TVNBitmap& Dst, bool Smooth) {
  const int sw = Src.Width(), sh = Src.Height(), dw = Dst.Width(), dh = Dst.Height();
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
  // The source is first copied into a packed buffer without row padding. The filter needs four
  // rows at once, while ScanLine of a file-backed bitmap keeps a single row mapped and drops it
  // when another is asked for.
  std::vector<uint8_t> src(size_t(sw) * size_t(sh));
  for (int y = 0; y < sh; ++y) std::memcpy(&src[size_t(y) * sw], Src.ScanLine(y), size_t(sw));
  const double fx = double(sw) / dw, fy = double(sh) / dh;
  std::vector<uint8_t> line(static_cast<size_t>(dw));
  for (int y = 0; y < dh; ++y) {
    for (int x = 0; x < dw; ++x) {
      if (!Smooth) {
        // Nearest pixel by truncation: going from 2 to 4 columns gives fx = 0.5, so targets 0 and
        // 1 read source 0 and targets 2 and 3 read source 1. The min guards against rounding past
        // the last pixel.
        int sx = std::min(sw - 1, int(x * fx)), sy = std::min(sh - 1, int(y * fy));
        line[size_t(x)] = src[size_t(sy) * sw + sx];
        continue;
      }
      // Maps pixel centres onto each other, so the picture does not shift when scaled. With fx =
      // 0.5, target 0 lands at -0.25. Positions outside the source are clamped when the pixel is
      // read, but the weight still uses the unclamped distance, which repeats the edge pixels.
      const double cx = (x + 0.5) * fx - 0.5, cy = (y + 0.5) * fy - 0.5;
      const int ix = int(std::floor(cx)), iy = int(std::floor(cy));
      double sum = 0, wsum = 0;
      for (int j = -1; j <= 2; ++j) {
        const int yy = std::clamp(iy + j, 0, sh - 1);
        const double wy = CubicWeight(cy - (iy + j));
        for (int i = -1; i <= 2; ++i) {
          const int xx = std::clamp(ix + i, 0, sw - 1);
          const double w = wy * CubicWeight(cx - (ix + i));
          sum += w * src[size_t(yy) * sw + xx];
          wsum += w;
        }
      }
      // Dividing by the weight sum keeps flat areas flat. The negative lobes of the curve can push
      // a result below 0 or above 255 next to sharp edges, hence the clamp before the value is
      // narrowed to a byte.
      const double v = wsum != 0 ? sum / wsum : 0;
      line[size_t(x)] = uint8_t(std::clamp<int64_t>(Round(v), 0, 255));
    }
    std::memcpy(Dst.ScanLine(y), line.data(), size_t(dw));
  }
}

}  // namespace

void VNSetAllocHook(TVNAllocHook Hook) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  gAllocHook = std::move(Hook);
}

// Returns a 64-byte aligned block, or null when the size is negative, too large or refused. The
// result must go back through VNFreePixels and not through free, because it points inside the real
// block. A size of 0 still yields a valid pointer, since the slack is allocated anyway.
void* VNAllocPixels(int64_t Size, TVNMemoryAllocator Allocator) {
  if (Size < 0 || Size > std::numeric_limits<int64_t>::max() - kSlack) return nullptr;
  const int64_t raw = Size + kSlack;
  TVNMemoryAllocator heap = Allocator;
  void* real = nullptr;
  if (Allocator == vnmaAuto) {
    // In automatic mode requests of 1 MiB and more go straight to the system heap. Smaller ones
    // try the other heap first and fall back to the system heap, so the hook can be asked twice
    // for one allocation. An explicitly chosen heap gets a single attempt.
    if (Size >= kAutoSystemThreshold) {
      heap = vnmaSystem;
      real = RawAlloc(raw, heap);
    } else {
      heap = vnmaVCL;
      real = RawAlloc(raw, heap);
      if (!real) {
        heap = vnmaSystem;
        real = RawAlloc(raw, heap);
      }
    }
  } else {
    real = RawAlloc(raw, heap);
  }
  return real ? Place(real, heap) : nullptr;
}

void VNFreePixels(void* Pixels) {
  if (!Pixels) return;
  void* real;
  std::memcpy(&real, static_cast<uint8_t*>(Pixels) - 9, sizeof(void*));
  std::free(real);  // both heaps are the C heap here; the tag keeps the pairing explicit
}

TVNMemoryAllocator VNPixelsAllocator(const void* Pixels) {
  return Pixels ? TVNMemoryAllocator(static_cast<const uint8_t*>(Pixels)[-1]) : vnmaAuto;
}

// Size above which an image moves from memory to a temporary file. A setting of 0 or more is used
// as it is; a negative one means the limit follows the physical memory, about 91 percent of it, or
// 32 MiB when the memory size is unknown.
int64_t VNDefaultMinFileSize() {
  const int64_t def = VNGlobalSettings().DefMinFileSize();
  if (def >= 0) return def;
  const int64_t phys = VNPhysicalMemory();
  if (phys <= 0) return 33554432;
  return Trunc(double(phys) / 1.1);
}

// ---------------------------------------------------------------------------------------------
// Construction

void TVNBitmap::TIOParamsDeleter::operator()(TIOParams* p) const {
#if VARNIX_HAVE_PARAMS
  // Deleting needs the complete type, which exists in this branch alone.
  delete p;
#else
  (void)p;  // no record can exist without its type
#endif
}

TVNBitmap::TVNBitmap() { fMinFileSize = VNDefaultMinFileSize(); }

TVNBitmap::TVNBitmap(int ImageWidth, int ImageHeight, TVNPixelFormat ImagePixelFormat, double FillValue)
    : TVNBitmap() {
  Allocate(ImageWidth, ImageHeight, ImagePixelFormat, FillValue);
  // Allocate and Fill report changes through Changed, which sets fModified. Clearing the flag last
  // makes a newly built bitmap count as unmodified.
  fModified = false;
}

TVNBitmap::TVNBitmap(int ImageWidth, int ImageHeight, TColor FillColor) : TVNBitmap() {
  Allocate(ImageWidth, ImageHeight, vn24RGB, double(FillColor));
  fModified = false;
}

TVNBitmap::TVNBitmap(TVNBitmap* Source) : TVNBitmap() {
  if (Source) Assign(Source);
  fModified = false;
}

TVNBitmap::TVNBitmap(TVNBitmap* Source, const TRect& Rect) : TVNBitmap() {
  if (Source && !Source->IsEmpty()) {
    // Right and Bottom are inclusive: a rectangle 0, 0, 9, 9 gives a 10 x 10 bitmap. It is clipped
    // to the source first, and if nothing remains the new bitmap stays empty and no error is
    // raised.
    int x1 = std::max(0, Rect.Left), y1 = std::max(0, Rect.Top);
    int x2 = std::min(Source->Width() - 1, Rect.Right), y2 = std::min(Source->Height() - 1, Rect.Bottom);
    if (x2 >= x1 && y2 >= y1 && Allocate(x2 - x1 + 1, y2 - y1 + 1, Source->fPixelFormat)) {
      Source->CopyPaletteTo(this);
      Source->CopyRectTo(this, x1, y1, 0, 0, x2 - x1 + 1, y2 - y1 + 1, Source->fAlphaChannel != nullptr);
      fColorProfile = Source->fColorProfile;
    }
  }
  fModified = false;
}

std::unique_ptr<TVNBitmap> TVNBitmap::CreateAsAlphaChannel(int ImageWidth, int ImageHeight, TVNLocation Location) {
  auto a = std::make_unique<TVNBitmap>();
  a->fIsAlpha = true;
  // An alpha channel is not kept as a drawing surface, so that location becomes plain memory. The
  // fIsAlpha mark is set before allocation so that no step can create an alpha channel for the
  // alpha channel. The new channel starts at 255, fully opaque.
  a->fLocation = Location == vnTBitmap ? vnMemory : Location;
  if (a->Allocate(ImageWidth, ImageHeight, vn8g)) a->Fill(255);
  a->fModified = false;
  return a;
}

TVNBitmap::~TVNBitmap() { FreeImage(true); }

// ---------------------------------------------------------------------------------------------
// Storage

// Raises the failure of a row transfer in vnFile. After a lost write-back the bitmap stays
// marked, so every later row access raises too instead of handing out the blank row.
void TVNBitmap::RaiseRowsLost(const char* What) {
  // A read error leaves the mark alone, so the next access may try the mapping again. After a
  // write error the mark stays until ResetDefaults drops the storage.
  if (std::strcmp(What, "Write Error") == 0) fRowsLost = true;
  std::string msg = What;
  if (const int e = fMemMap.LastError()) msg += std::string(" (temporary file: ") + std::strerror(e) + ")";
  throw EVNException(msg);
}

void TVNBitmap::FlushWorkingRow() {
  if (!fWorkingMap) return;
  const bool ok = fMemMap.UnMap(fWorkingMap);
  // The fields are reset before the failure is raised, so later calls do not unmap the same row a
  // second time.
  fWorkingMap = nullptr;
  fWorkingRow = -1;
  if (!ok) RaiseRowsLost("Write Error");
}

void TVNBitmap::FreeFragments() {
  for (void* f : fFragments) VNFreePixels(f);
  fFragments.clear();
  fFragmentsCount = 0;
  fRowsPerFragment = 0;
}

// Releases the pixel storage only (not palette, alpha or format).
void TVNBitmap::ResetDefaults() {
  // The pixels are dropped: paged-in rows go with the file, unwritten.
  fWorkingMap = nullptr;
  fWorkingRow = -1;
  fHeldRows.clear();
  fMemMap.DeAllocate();
  fRowsLost = false;
  // Encapsulated memory belongs to the caller and is merely forgotten here. Whatever the storage,
  // row and pixel pointers handed out earlier become invalid.
  if (fRealMemory && !fEncapsulatedFromMemory) VNFreePixels(fRealMemory);
  fRealMemory = nullptr;
  fMemory = nullptr;
  fEncapsulatedFromMemory = false;
  fEncapsulatedFromTBitmap = false;
  FreeFragments();
  fCanvas.reset();
}

void TVNBitmap::FreeImage(bool FreeAlpha) {
  // Location, alignment, origin and the file threshold survive, so a later allocation follows the
  // same choices. The format is lost, which is why Clear saves and restores it around this call.
  ResetDefaults();
  fRGBPalette.clear();
  fWidth = fHeight = 0;
  fBitCount = fChannelCount = 0;
  fRowLen = 0;
  fPixelFormat = vnNull;
  fFull = false;
  if (FreeAlpha) fAlphaChannel.reset();
  fColorProfile.Clear();
}

void TVNBitmap::Clear() {
  const TVNPixelFormat f = fPixelFormat;
  FreeImage(true);
  fPixelFormat = f;
  Changed();
}

// A bitmap can have a format or one side set and still be empty, as between SetWidth and SetHeight
// on a new bitmap. Row access needs both sides, a row length and a bit count.
bool TVNBitmap::IsEmpty() const { return fWidth == 0 || fHeight == 0 || fRowLen == 0 || fBitCount == 0; }

int TVNBitmap::ChannelCount() { return fChannelCount; }
int TVNBitmap::GetBitCount() { return fBitCount; }
TVNPixelFormat TVNBitmap::GetPixelFormat() { return fPixelFormat; }
int64_t TVNBitmap::GetRowLen() { return fRowLen; }

// The location changes to vnFile after the file exists, so a failure leaves the caller free to try
// memory next.
bool TVNBitmap::AllocFile(int64_t Size) {
  try {
    fMemMap.AllocateFile(Size, "IMG", VNGlobalSettings().TempPath());
  } catch (const EInOutError&) {
    return false;
  }
  fLocation = vnFile;
  return true;
}

bool TVNBitmap::TryFragments(int64_t Size) {
  (void)Size;
  // Used when one contiguous block is refused. Splitting needs the global setting and at least two
  // rows, because a row is not divided between fragments.
  if (!VNGlobalSettings().AutoFragmentBitmap() || fHeight <= 1) return false;
  int count = 4;
  while (true) {
    // Rows per fragment are rounded up and the number of fragments follows from that, so it may be
    // lower than count. Five rows with count 4 give 2 rows per fragment and 3 fragments. The last
    // one has the full size too, even if fewer rows use it.
    const int rpf = int((int64_t(fHeight) + count - 1) / count);
    const int64_t fragSize = fRowLen * rpf;
    // After the first attempt with 4, pieces below 10 MiB are not tried. Failing at that size
    // means memory is exhausted rather than scattered, and AllocateImage can still turn to the
    // disk.
    if (fragSize < kMinFragmentSize && count > 4) return false;
    const int n = int((int64_t(fHeight) + rpf - 1) / rpf);
    bool ok = true;
    for (int i = 0; i < n; ++i) {
      void* p = VNAllocPixels(fragSize, vnmaSystem);
      if (!p) {
        ok = false;
        break;
      }
      fFragments.push_back(p);
    }
    if (ok) {
      fFragmentsCount = n;
      fRowsPerFragment = rpf;
      return true;
    }
    // A partly successful set is released before the next attempt, which asks for twice as many
    // pieces of about half the size.
    FreeFragments();
    count *= 2;
    if (count >= fHeight) return false;
  }
}

// Builds bare storage for a shape without touching the alpha channel, filling pixels or reporting
// a change; Allocate and Relayout add those. The requested format and location are wishes that may
// be changed here, so callers compare fPixelFormat afterwards. On failure the bitmap is left with
// no size, no format and no storage.
bool TVNBitmap::AllocateImage(int ImageWidth, int ImageHeight, TVNPixelFormat ImagePixelFormat) {
  ResetDefaults();
  auto fail = [&]() {
    ResetDefaults();
    fWidth = fHeight = 0;
    fBitCount = fChannelCount = 0;
    fRowLen = 0;
    fPixelFormat = vnNull;
    return false;
  };
  if (ImageWidth <= 0 || ImageHeight <= 0 || ImagePixelFormat == vnNull ||
      unsigned(ImagePixelFormat) >= unsigned(VNPixelFormatCount))
    return fail();
  // Beyond the global pixel limit nothing is allocated (readers check it first, with a message).
  if (const int64_t limit = VNGlobalSettings().MaxPixels(); limit > 0 && ImageWidth > limit / ImageHeight)
    return fail();
  // Surfaces accept few formats and use 32-bit aligned rows. A 16-bit gray request is stored as
  // 8-bit gray, so the format can differ from the source, and raw rows must not be copied in that
  // case.
  if (fLocation == vnTBitmap) {
    if (!SurfaceFormat(ImagePixelFormat)) return fail();
    if (ImagePixelFormat == vn16g) ImagePixelFormat = vn8g;
    fBitAlignment = 32;
  }
  fRGBPalette.clear();
  if (ImagePixelFormat == vn8p) fRGBPalette.assign(256, TRGB{0, 0, 0});
  fPixelFormat = ImagePixelFormat;
  fBitCount = VNBitsPerPixel[ImagePixelFormat];
  fChannelCount = VNChannelsPerPixel[ImagePixelFormat];
  fWidth = ImageWidth;
  fHeight = ImageHeight;
  fRowLen = VNRowLen(ImageWidth, fBitCount, fBitAlignment);
  // Checked by division because the product itself could overflow 64 bits.
  if (fRowLen <= 0 || fRowLen > std::numeric_limits<int64_t>::max() / ImageHeight) return fail();
  const int64_t size = fRowLen * ImageHeight;

  // Size decides between memory and file, overriding the requested location: an image of exactly
  // fMinFileSize bytes stays in memory and one byte more sends it to a file. Surfaces are exempt
  // from this rule.
  if (fLocation == vnFile && size <= fMinFileSize) fLocation = vnMemory;
  if (fLocation == vnMemory && size > fMinFileSize) fLocation = vnFile;

  // Fallback order: a failed file falls back to memory, one block is tried before fragments, and
  // the disk is the last resort if AutoLocateOnDisk permits it. If all of these fail, so does the
  // allocation.
  if (fLocation == vnFile && !AllocFile(size)) fLocation = vnMemory;
  if (fLocation == vnMemory) {
    fRealMemory = VNAllocPixels(size, fMemoryAllocator);
    fMemory = static_cast<uint8_t*>(fRealMemory);
    if (!fMemory && !TryFragments(size)) {
      if (!VNGlobalSettings().AutoLocateOnDisk() || !AllocFile(size)) return fail();
    }
  } else if (fLocation == vnTBitmap) {
    const int64_t phys = VNPhysicalMemory();
    if (phys > 0 && size > phys) return fail();
    fRealMemory = VNAllocPixels(size, fMemoryAllocator);
    fMemory = static_cast<uint8_t*>(fRealMemory);
    if (!fMemory) return fail();
    if (fPixelFormat == vn8g) {
      fRGBPalette.resize(256);
      for (int i = 0; i < 256; ++i) fRGBPalette[size_t(i)] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
    }
  }
  fFull = false;
  return true;
}

bool TVNBitmap::Allocate(int ImageWidth, int ImageHeight, TVNPixelFormat ImagePixelFormat, double FillValue,
                         int Alpha) {
  // Asking again for the current shape without a fill keeps the storage, the old pixels and the
  // alpha channel. A fill value of -1 means no fill, so the contents of new storage are undefined
  // until written. fFullReallocate switches the shortcut off where the present storage must not be
  // reused.
  if (!fFullReallocate && !IsEmpty() && ImageWidth == fWidth && ImageHeight == fHeight &&
      ImagePixelFormat == fPixelFormat && FillValue == -1 && Alpha == 255) {
    Changed();
    return true;
  }
  FreeImage(true);
  if (!AllocateImage(ImageWidth, ImageHeight, ImagePixelFormat)) {
    Changed();
    return false;
  }
  fFullReallocate = false;
  // clNone asks for a transparent image: the pixels become white in the scale of the format, such
  // as 65535 for 16-bit gray or 1.0 for float, and the alpha channel is filled with 0. The Alpha
  // argument has no influence in this case.
  if (FillValue == double(clNone)) {
    Fill(fPixelFormat == vn1g || fPixelFormat == vn8g || fPixelFormat == vn8p ? 255
         : fPixelFormat == vn16g                                              ? 65535
         : fPixelFormat == vn32f                                              ? 1.0
                                                                              : double(clWhite));
    TVNBitmap* a = AlphaChannel();
    if (a) {
      a->Fill(0);
    }
  } else {
    if (FillValue != -1) Fill(FillValue);
    if (Alpha < 255) {
      TVNBitmap* a = AlphaChannel();
      if (a) a->Fill(std::max(0, Alpha));
    }
  }
  Changed();
  return true;
}

bool TVNBitmap::Allocate(int ImageWidth, int ImageHeight, int Alpha, TColor FillColor) {
  return Allocate(ImageWidth, ImageHeight, vn24RGB, double(FillColor), Alpha);
}

// Wraps the caller's pixels without copying. The buffer must outlive its use here and is not freed
// by the bitmap. A bad argument returns false and leaves the bitmap empty, because the previous
// image is released before the checks.
bool TVNBitmap::EncapsulateMemory(void* Buffer, int ImageWidth, int ImageHeight, TVNPixelFormat ImagePixelFormat,
                                  int64_t ImageRowLen, TVNBitmapOrigin ImageOrigin) {
  FreeImage(true);
  if (!Buffer || ImageWidth <= 0 || ImageHeight <= 0 || ImagePixelFormat == vnNull ||
      unsigned(ImagePixelFormat) >= unsigned(VNPixelFormatCount))
    return false;
  const int bits = VNBitsPerPixel[ImagePixelFormat];
  // The caller's stride may include any padding but cannot be shorter than the packed row,
  // otherwise neighbouring rows would overlap.
  if (ImageRowLen < VNRowLen(ImageWidth, bits, 8)) return false;
  fMemory = static_cast<uint8_t*>(Buffer);
  fRealMemory = Buffer;
  fEncapsulatedFromMemory = true;
  fLocation = vnMemory;
  fOrigin = ImageOrigin;
  fPixelFormat = ImagePixelFormat;
  fBitCount = bits;
  fChannelCount = VNChannelsPerPixel[ImagePixelFormat];
  fWidth = ImageWidth;
  fHeight = ImageHeight;
  fRowLen = ImageRowLen;
  if (ImagePixelFormat == vn8p) fRGBPalette.assign(256, TRGB{0, 0, 0});
  // Forces the next Allocate to get its own memory; without it a request for the same shape would
  // go on using the caller's buffer.
  fFullReallocate = true;
  Changed();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Rows

uint8_t* TVNBitmap::RowAddress(int Row) {
  if (Row < 0 || Row >= fHeight || IsEmpty()) return nullptr;
  // Row 0 is the top row for callers whatever the origin. In one block of 10 rows, a bottom-left
  // image keeps row 0 at the end, 9 row lengths in, and a top-left image keeps it at the start.
  // Fragments and files count from r directly, so there the bottom-left image starts with row 0.
  const int r = fOrigin == vnboTOPLEFT ? fHeight - 1 - Row : Row;
  if (fFragmentsCount > 0) {
    return static_cast<uint8_t*>(fFragments[size_t(r / fRowsPerFragment)]) + int64_t(r % fRowsPerFragment) * fRowLen;
  }
  if (fMemory) return fMemory + int64_t(fHeight - 1 - r) * fRowLen;
  return nullptr;
}

// Gives a row for short use, with no release call. In a file one working row is mapped at a time,
// so asking for another row writes the previous one back and invalidates its pointer. Code that
// needs two rows of one bitmap together uses GetRow.
uint8_t* TVNBitmap::GetScanline(int Row) {
  if (fLocation == vnFile && fMemMap.IsAllocated()) {
    if (Row < 0 || Row >= fHeight) return nullptr;
    if (Row == fWorkingRow && fWorkingMap) return fWorkingMap;
    if (fRowsLost) RaiseRowsLost("Write Error");
    FlushWorkingRow();
    const int r = fOrigin == vnboTOPLEFT ? fHeight - 1 - Row : Row;
    fWorkingMap = static_cast<uint8_t*>(
        fMemMap.Map(int64_t(r) * fRowLen, fRowLen, fAccess.Contains(vndRead), fAccess.Contains(vndWrite)));
    if (!fWorkingMap) RaiseRowsLost("Read Error");
    fWorkingRow = Row;
    return fWorkingMap;
  }
  return RowAddress(Row);
}

// Maps a row that stays valid until FreeRow, independent of the working row. In a file each call
// adds a mapping, so two calls for one row need two FreeRow calls. In memory this is a plain
// address and FreeRow does nothing.
uint8_t* TVNBitmap::GetRow(int Row) {
  if (fLocation == vnFile && fMemMap.IsAllocated()) {
    if (Row < 0 || Row >= fHeight) return nullptr;
    if (fRowsLost) RaiseRowsLost("Write Error");
    if (Row == fWorkingRow) FlushWorkingRow();  // the held copy must see the latest content
    const int r = fOrigin == vnboTOPLEFT ? fHeight - 1 - Row : Row;
    auto* p = static_cast<uint8_t*>(
        fMemMap.Map(int64_t(r) * fRowLen, fRowLen, fAccess.Contains(vndRead), fAccess.Contains(vndWrite)));
    if (!p) RaiseRowsLost("Read Error");
    fHeldRows.emplace_back(Row, p);
    return p;
  }
  return RowAddress(Row);
}

void TVNBitmap::FreeRow(int Row) {
  if (fLocation != vnFile) return;
  // Searches from the newest entry, so nested GetRow calls on the same row are undone in reverse
  // order. The entry is removed before a write failure is raised.
  for (size_t i = fHeldRows.size(); i-- > 0;) {
    if (fHeldRows[i].first == Row) {
      const bool ok = fMemMap.UnMap(fHeldRows[i].second);
      fHeldRows.erase(fHeldRows.begin() + std::ptrdiff_t(i));
      if (!ok) RaiseRowsLost("Write Error");
      return;
    }
  }
}

uint8_t* TVNBitmap::GetSegment(int Row, int x, int Count) {
  // Count serves the range check alone. In a 1-bit image the result is the byte that holds pixel
  // x, so x = 10 gives byte 1 and the caller still has to select bit 2 from the left. A
  // file-backed result follows the lifetime rule of GetScanline.
  if (x < 0 || Count < 0 || int64_t(x) + Count > fWidth) return nullptr;
  uint8_t* row = GetScanline(Row);
  if (!row) return nullptr;
  return row + (int64_t(x) * fBitCount) / 8;
}

// Copies the common part of every common row of Source (same format expected).
void TVNBitmap::CopyRowsFrom(TVNBitmap& Source) {
  const int rows = std::min(fHeight, Source.fHeight);
  if (rows <= 0) return;
  // Two files with the same row length, height and origin have the same layout and can be copied
  // whole. Both sides first unmap their rows, so pending writes reach the source file and no stale
  // page lands on the target afterwards. If the file copy is refused, the row loop does the work.
  if (fLocation == vnFile && Source.fLocation == vnFile && fMemMap.IsAllocated() &&
      Source.fMemMap.IsAllocated() && fRowLen == Source.fRowLen && fHeight == Source.fHeight &&
      fOrigin == Source.fOrigin) {
    FlushWorkingRow();
    fHeldRows.clear();
    if (!fMemMap.UnMapAll()) RaiseRowsLost("Write Error");
    Source.FlushWorkingRow();
    Source.fHeldRows.clear();
    if (!Source.fMemMap.UnMapAll()) Source.RaiseRowsLost("Write Error");
    if (Source.fRowsLost) Source.RaiseRowsLost("Write Error");
    if (fMemMap.CopyFrom(Source.fMemMap)) return;
  }
  // Equal widths can still have different padding: 10 pixels of 24 bits take 30 bytes packed but
  // 32 with 32-bit alignment, so the shorter length is copied. With different widths the run stops
  // at the last common pixel and leaves the rest of the target row alone.
  const bool sameWidth = fWidth == Source.fWidth && fBitCount == Source.fBitCount;
  const int64_t len = std::min(fRowLen, Source.fRowLen);
  const int common = std::min(fWidth, Source.fWidth);
  for (int y = 0; y < rows; ++y) {
    uint8_t* s = Source.GetRow(y);
    uint8_t* d = GetRow(y);
    if (s && d) {
      if (sameWidth || fBitCount != Source.fBitCount) std::memcpy(d, s, size_t(len));
      else CopyPixelRun(s, 0, d, 0, common, fBitCount);
    }
    FreeRow(y);
    Source.FreeRow(y);
  }
}

// ---------------------------------------------------------------------------------------------
// Storage moves

void TVNBitmap::SwitchTo(TVNBitmap* Target) {
  if (!Target || Target == this) return;
  // Every paged-in row goes back to the file before the file changes hands.
  FlushWorkingRow();
  fHeldRows.clear();
  // Raised before anything has moved, so a failed write-back leaves the image with this bitmap.
  if (!fMemMap.UnMapAll() || fRowsLost) RaiseRowsLost("Write Error");
  Target->FreeImage(true);
  fCanvas.reset();
  Target->fMemMap.Swap(fMemMap);
  Target->fMemory = fMemory;
  Target->fRealMemory = fRealMemory;
  Target->fEncapsulatedFromMemory = fEncapsulatedFromMemory;
  Target->fEncapsulatedFromTBitmap = fEncapsulatedFromTBitmap;
  Target->fFragments = std::move(fFragments);
  Target->fFragmentsCount = fFragmentsCount;
  Target->fRowsPerFragment = fRowsPerFragment;
  Target->fRGBPalette = std::move(fRGBPalette);
  Target->fPaletteUsed = fPaletteUsed;
  Target->fAlphaChannel = std::move(fAlphaChannel);
  Target->fLocation = fLocation;
  Target->fOrigin = fOrigin;
  Target->fBitAlignment = fBitAlignment;
  Target->fMemoryAllocator = fMemoryAllocator;
  Target->fDefaultDitherMethod = fDefaultDitherMethod;
  Target->fColorProfile = std::move(fColorProfile);
  Target->fRenderColorProfile = fRenderColorProfile;
  Target->OnChanged = std::move(OnChanged);
  Target->OnProgress = std::move(OnProgress);
  Target->fModified = fModified;
  Target->fWidth = fWidth;
  Target->fHeight = fHeight;
  Target->fPixelFormat = fPixelFormat;
  Target->fBitCount = fBitCount;
  Target->fChannelCount = fChannelCount;
  Target->fRowLen = fRowLen;
  Target->fFull = fFull;
  Target->fAlphaLocation = fAlphaLocation;
  Target->fFullReallocate = fFullReallocate;

  fMemory = nullptr;
  fRealMemory = nullptr;
  fEncapsulatedFromMemory = fEncapsulatedFromTBitmap = false;
  fFragments.clear();
  fFragmentsCount = fRowsPerFragment = 0;
  fRGBPalette.clear();
  fPaletteUsed = 256;
  fAlphaChannel.reset();
  fLocation = vnFile;
  fOrigin = vnboBOTTOMLEFT;
  fBitAlignment = 32;
  fMemoryAllocator = vnmaAuto;
  fDefaultDitherMethod = vnThreshold;
  fColorProfile.Clear();
  OnChanged = nullptr;
  OnProgress = nullptr;
  fModified = false;
  fWidth = fHeight = 0;
  fPixelFormat = vnNull;
  fBitCount = fChannelCount = 0;
  fRowLen = 0;
  fFull = false;
  fAlphaLocation = iaAlphaChannel;
  fFullReallocate = true;
}

// Puts back what SwitchTo moved away and a re-layout keeps: events, flags and policies.
void TVNBitmap::RestorePolicy(TVNBitmap& Old) {
  OnChanged = std::move(Old.OnChanged);
  OnProgress = std::move(Old.OnProgress);
  fModified = Old.fModified;
  fMemoryAllocator = Old.fMemoryAllocator;
  fDefaultDitherMethod = Old.fDefaultDitherMethod;
  fColorProfile = Old.fColorProfile;
  fRenderColorProfile = Old.fRenderColorProfile;
  fAlphaLocation = Old.fAlphaLocation;
  fPaletteUsed = Old.fPaletteUsed;
  // A wrapped buffer had its origin set by the caller; the storage that replaces it keeps the
  // bottom-left default that SwitchTo left behind.
  if (!Old.fEncapsulatedFromMemory) fOrigin = Old.fOrigin;
}

// Takes the pixels of Source but keeps this bitmap's alpha channel, events, modified flag,
// profile, dither method and allocator. These are set aside first because SwitchTo frees or
// overwrites them in its target. No change is reported, so the caller has to do it.
void TVNBitmap::AdoptImage(TVNBitmap& Source) {
  if (&Source == this) return;
  std::unique_ptr<TVNBitmap> alpha = std::move(fAlphaChannel);
  TNotifyEvent onChanged = std::move(OnChanged);
  TVNProgressEvent onProgress = std::move(OnProgress);
  const bool modified = fModified;
  const TVNICC profile = fColorProfile;
  const TVNDitherMethod dither = fDefaultDitherMethod;
  const TVNMemoryAllocator allocator = fMemoryAllocator;
  Source.fAlphaChannel.reset();
  Source.SwitchTo(this);
  fAlphaChannel = std::move(alpha);
  OnChanged = std::move(onChanged);
  OnProgress = std::move(onProgress);
  fModified = modified;
  fColorProfile = profile;
  fDefaultDitherMethod = dither;
  fMemoryAllocator = allocator;
  fAlphaLocation = iaAlphaChannel;
  fFullReallocate = false;
}


// ---------------------------------------------------------------------------------------------
// Geometry and format

void TVNBitmap::SetWidth(int Value) { SetSide(Value, fHeight, true); }

void TVNBitmap::SetHeight(int Value) { SetSide(fWidth, Value, false); }

// One side changes: re-lay the rows at the new size, keeping the common part of the old image.
void TVNBitmap::SetSide(int NewWidth, int NewHeight, bool WidthSide) {
  const int value = WidthSide ? NewWidth : NewHeight;
  const int other = WidthSide ? NewHeight : NewWidth;
  // On an empty bitmap the call goes on even for an equal value, because the second side may be
  // what finally makes an allocation possible.
  if (value == (WidthSide ? fWidth : fHeight) && !IsEmpty()) return;
  if (IsEmpty() || value <= 0 || other <= 0) {
    const TVNPixelFormat f = fPixelFormat;
    if (value > 0 && other > 0 && f != vnNull) {
      Allocate(NewWidth, NewHeight, f);
      return;
    }
    // With one side missing there is nothing to store yet, so only the given side is remembered.
    // With a format set, SetWidth(100) records 100 and a following SetHeight(50) allocates 100 x
    // 50. Setting a side to 0 takes the same path and drops the pixels.
    ResetDefaults();
    (WidthSide ? fWidth : fHeight) = std::max(0, value);
    fRowLen = 0;
    Changed();
    return;
  }
  TVNBitmap old;
  SwitchTo(&old);
  RestorePolicy(old);
  Relayout(old, NewWidth, NewHeight, old.fLocation, old.fBitAlignment);
  Changed();
}

void TVNBitmap::SetLocation(TVNLocation Value) {
  if (IsEmpty()) {
    fLocation = Value;
    return;
  }
  if (Value == fLocation) return;
  if (Value == vnTBitmap && !SurfaceFormat(fPixelFormat)) return;  // the image would be lost
  // The conversion is done here because AllocateImage would turn 16-bit gray into 8-bit gray on a
  // surface, and Relayout does not copy rows between different formats.
  if (Value == vnTBitmap && fPixelFormat == vn16g) SetPixelFormat(vn8g);
  TVNBitmap old;
  SwitchTo(&old);
  RestorePolicy(old);
  // The requested location is still subject to the size rule of AllocateImage: an image above
  // fMinFileSize asked into memory ends up in a file, and a small one asked into a file ends up in
  // memory.
  Relayout(old, old.fWidth, old.fHeight, Value, Value == vnTBitmap ? 32 : old.fBitAlignment);
  Changed();
}

void TVNBitmap::SetBitAlignment(int Value) {
  if (Value < 8 || Value % 8 != 0) throw EVNException("Invalid bit alignment");
  if (Value == fBitAlignment) return;
  if (IsEmpty()) {
    fBitAlignment = Value;
    return;
  }
  if (fLocation == vnTBitmap) return;  // surfaces keep 32-bit rows
  TVNBitmap old;
  SwitchTo(&old);
  RestorePolicy(old);
  Relayout(old, old.fWidth, old.fHeight, old.fLocation, Value);
  Changed();
}

// Rebuilds the storage at NewWidth x NewHeight in NewLocation with NewAlignment from Old (which
// holds the previous storage after SwitchTo), keeping the top-left common part, the palette and
// the alpha channel (resized the same way). On failure the old storage is put back.
bool TVNBitmap::Relayout(TVNBitmap& Old, int NewWidth, int NewHeight, TVNLocation NewLocation, int NewAlignment) {
  fLocation = NewLocation;
  fBitAlignment = NewAlignment;
  if (!AllocateImage(NewWidth, NewHeight, Old.fPixelFormat)) {
    // RestorePolicy has already moved the events here, so Old holds none, and SwitchTo would
    // overwrite them with nothing. They are set aside while the storage travels back.
    TNotifyEvent onChanged = std::move(OnChanged);
    TVNProgressEvent onProgress = std::move(OnProgress);
    const bool modified = fModified;
    Old.SwitchTo(this);
    OnChanged = std::move(onChanged);
    OnProgress = std::move(onProgress);
    fModified = modified;
    return false;
  }
  fFullReallocate = false;
  if (fPixelFormat == Old.fPixelFormat) CopyRowsFrom(Old);
  if (!Old.fRGBPalette.empty()) Old.CopyPaletteTo(this);
  std::unique_ptr<TVNBitmap> alpha = std::move(Old.fAlphaChannel);
  // The channel follows its image: same size, same threshold and same location, except that a
  // surface keeps its alpha in memory. Its size changes run through SetSide and Relayout again,
  // where fIsAlpha stops a further level.
  if (alpha && !fIsAlpha) {
    alpha->fMinFileSize = fMinFileSize;
    if (!alpha->IsEmpty() && (alpha->fWidth != NewWidth || alpha->fHeight != NewHeight)) {
      alpha->SetWidth(NewWidth);
      alpha->SetHeight(NewHeight);
    }
    alpha->SetLocation(fLocation == vnTBitmap ? vnMemory : fLocation);
    alpha->fIsAlpha = true;
    fAlphaChannel = std::move(alpha);
  }
  // The flag stays true to the pixels as long as the area is the same; after a size change
  // AllocateImage has left it false.
  if (NewWidth == Old.fWidth && NewHeight == Old.fHeight) fFull = Old.fFull;
  return true;
}

void TVNBitmap::SetPixelFormat(TVNPixelFormat Value) {
  if (Value == fPixelFormat) return;
  if (unsigned(Value) >= unsigned(VNPixelFormatCount)) throw EVNException("Invalid pixel format");
  if (IsEmpty()) {
    // If both sides are already known, choosing the format completes the description and
    // allocates. Otherwise the format is just recorded for a later SetWidth, SetHeight or Resize.
    if (Value != vnNull && fWidth > 0 && fHeight > 0) {
      Allocate(fWidth, fHeight, Value);
    } else {
      fPixelFormat = Value;
      fBitCount = VNBitsPerPixel[Value];
      fChannelCount = VNChannelsPerPixel[Value];
    }
    return;
  }
  if (Value == vnNull) {
    FreeImage(false);
    Changed();
    return;
  }
  // Alpha held in the fourth byte is saved to a separate channel first, since the target format
  // may have no room for it. This also sets the alpha location to iaAlphaChannel.
  if (fAlphaLocation == iaRGBA && fPixelFormat == vn32RGB) SynchronizeRGBA(true, false);
  VNConvertPixelFormat(*this, Value);
  Changed();
}

// ---------------------------------------------------------------------------------------------
// Parameters

TIOParams& TVNBitmap::Params() {
#if VARNIX_HAVE_PARAMS
  // The record is created on first use and bound to this bitmap. SetParamsEnabled(false) deletes
  // it, after which references returned earlier are invalid.
  if (!fIOParams) fIOParams.reset(new TIOParams(this));
  return *fIOParams;
#else
  throw EVNException("Parameter record unavailable");
#endif
}

void TVNBitmap::SetParamsEnabled(bool Value) {
  if (Value && !fIOParams) Params();
  if (!Value) fIOParams.reset();
}

// ---------------------------------------------------------------------------------------------
// Pixels

namespace {
template <typename T>
T ReadAt(uint8_t* Row, int x) {
  T v;
  // Copied bytewise because a multi-byte pixel need not start at an address aligned for its type,
  // for example in a wrapped buffer with an odd row length.
  std::memcpy(&v, Row + int64_t(x) * int64_t(sizeof(T)), sizeof(T));
  return v;
}
template <typename T>
void WriteAt(uint8_t* Row, int x, const T& v) {
  std::memcpy(Row + int64_t(x) * int64_t(sizeof(T)), &v, sizeof(T));
}
}  // namespace

// Shared opening of the typed accessors: outside the image or without a row it returns ret,
// otherwise it leaves row in scope for the code that follows. It does not look at the pixel
// format, so the caller must pick the accessor that matches. The typed setters write without
// calling Changed.
#define VN_PIXEL_GUARD(ret) \
  if (x < 0 || y < 0 || x >= fWidth || y >= fHeight) return ret; \
  uint8_t* row = GetScanline(y);                                    \
  if (!row) return ret

TRGB TVNBitmap::Pixels(int x, int y) {
  // Unlike the typed accessors, this one works through a format-aware reader. Outside the image it
  // answers black.
  if (x < 0 || y < 0 || x >= fWidth || y >= fHeight || IsEmpty()) return TRGB{0, 0, 0};
  return VNReadPixel(*this, x, y);
}
void TVNBitmap::SetPixels(int x, int y, const TRGB& Value) {
  if (x < 0 || y < 0 || x >= fWidth || y >= fHeight || IsEmpty()) return;
  VNWritePixel(*this, x, y, Value);
}

bool TVNBitmap::Pixels_vn1g(int x, int y) {
  VN_PIXEL_GUARD(false);
  return (row[x >> 3] & (0x80 >> (x & 7))) != 0;
}
void TVNBitmap::SetPixels_vn1g(int x, int y, bool Value) {
  VN_PIXEL_GUARD();
  if (Value) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
  else row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
}
uint8_t TVNBitmap::Pixels_vn8(int x, int y) {
  VN_PIXEL_GUARD(0);
  return row[x];
}
void TVNBitmap::SetPixels_vn8(int x, int y, uint8_t Value) {
  VN_PIXEL_GUARD();
  row[x] = Value;
}
uint16_t TVNBitmap::Pixels_vn16g(int x, int y) {
  VN_PIXEL_GUARD(0);
  // Samples are stored low byte first on every platform: 0x1234 lies in the row as 0x34, 0x12.
  // MakePattern fills in the same order.
  return uint16_t(row[2 * int64_t(x)] | (row[2 * int64_t(x) + 1] << 8));
}
void TVNBitmap::SetPixels_vn16g(int x, int y, uint16_t Value) {
  VN_PIXEL_GUARD();
  row[2 * int64_t(x)] = uint8_t(Value);
  row[2 * int64_t(x) + 1] = uint8_t(Value >> 8);
}
TRGB TVNBitmap::Pixels_vn24RGB(int x, int y) {
  VN_PIXEL_GUARD((TRGB{0, 0, 0}));
  return ReadAt<TRGB>(row, x);
}
void TVNBitmap::SetPixels_vn24RGB(int x, int y, const TRGB& Value) {
  VN_PIXEL_GUARD();
  WriteAt(row, x, Value);
}
float TVNBitmap::Pixels_vn32f(int x, int y) {
  VN_PIXEL_GUARD(0.0f);
  return ReadAt<float>(row, x);
}
void TVNBitmap::SetPixels_vn32f(int x, int y, float Value) {
  VN_PIXEL_GUARD();
  WriteAt(row, x, Value);
}
TCMYK TVNBitmap::Pixels_vnCMYK(int x, int y) {
  VN_PIXEL_GUARD((TCMYK{0, 0, 0, 0}));
  return ReadAt<TCMYK>(row, x);
}
void TVNBitmap::SetPixels_vnCMYK(int x, int y, const TCMYK& Value) {
  VN_PIXEL_GUARD();
  WriteAt(row, x, Value);
}
TCIELab TVNBitmap::Pixels_vnCIELab(int x, int y) {
  VN_PIXEL_GUARD((TCIELab{0, 0, 0}));
  return ReadAt<TCIELab>(row, x);
}
void TVNBitmap::SetPixels_vnCIELab(int x, int y, const TCIELab& Value) {
  VN_PIXEL_GUARD();
  WriteAt(row, x, Value);
}
TRGBA TVNBitmap::Pixels_vn32RGB(int x, int y) {
  VN_PIXEL_GUARD((TRGBA{0, 0, 0, 0}));
  return ReadAt<TRGBA>(row, x);
}
void TVNBitmap::SetPixels_vn32RGB(int x, int y, const TRGBA& Value) {
  VN_PIXEL_GUARD();
  WriteAt(row, x, Value);
}
TRGB48 TVNBitmap::Pixels_vn48RGB(int x, int y) {
  VN_PIXEL_GUARD((TRGB48{0, 0, 0}));
  return ReadAt<TRGB48>(row, x);
}
void TVNBitmap::SetPixels_vn48RGB(int x, int y, const TRGB48& Value) {
  VN_PIXEL_GUARD();
  WriteAt(row, x, Value);
}
TRGB* TVNBitmap::PPixels_vn24RGB(int x, int y) {
  VN_PIXEL_GUARD(nullptr);
  // The pointer refers to the row itself, so in a file-backed image it is valid until another row
  // is requested through GetScanline or an accessor built on it.
  return reinterpret_cast<TRGB*>(row + int64_t(x) * 3);
}
TRGBA* TVNBitmap::PPixels_vn32RGB(int x, int y) {
  VN_PIXEL_GUARD(nullptr);
  return reinterpret_cast<TRGBA*>(row + int64_t(x) * 4);
}
TRGB48* TVNBitmap::PPixels_vn48RGB(int x, int y) {
  VN_PIXEL_GUARD(nullptr);
  return reinterpret_cast<TRGB48*>(row + int64_t(x) * 6);
}

#undef VN_PIXEL_GUARD

uint8_t TVNBitmap::Alpha(int x, int y) {
  if (x < 0 || y < 0 || x >= fWidth || y >= fHeight) return 255;
  // AlphaLocation() is called instead of reading the field, because it corrects a stale iaRGBA
  // setting before the fourth byte is trusted. A pixel without stored alpha or outside the image
  // counts as opaque.
  if (AlphaLocation() == iaRGBA) return Pixels_vn32RGB(x, y).a;
  if (!fAlphaChannel) return 255;
  return fAlphaChannel->Pixels_vn8(x, y);
}

void TVNBitmap::SetAlpha(int x, int y, uint8_t Value) {
  if (x < 0 || y < 0 || x >= fWidth || y >= fHeight || fIsAlpha) return;
  if (AlphaLocation() == iaRGBA) {
    if (TRGBA* p = PPixels_vn32RGB(x, y)) p->a = Value;
  } else if (TVNBitmap* a = AlphaChannel()) {
    a->SetPixels_vn8(x, y, Value);
    // One value below 255 is enough to end fullness. Writing 255 does not set the flag, since that
    // would need a look at the other pixels; SyncFull does this.
    if (Value != 255) a->fFull = false;
  }
  Changed();
}

// ---------------------------------------------------------------------------------------------
// Palette

TRGB TVNBitmap::GetPalette(int Index) {
  if (Index < 0 || Index >= int(fRGBPalette.size())) return TRGB{0, 0, 0};
  return fRGBPalette[size_t(Index)];
}

void TVNBitmap::SetPalette(int Index, const TRGB& Value) {
  if (Index < 0 || Index >= int(fRGBPalette.size())) return;
  fRGBPalette[size_t(Index)] = Value;
}

void TVNBitmap::CopyPaletteTo(TVNBaseBitmap* Dest) {
  auto* d = dynamic_cast<TVNBitmap*>(Dest);
  if (!d || d == this) return;
  // The target's palette is replaced even when this bitmap has none, so a non-palette source
  // leaves it empty with the default count of 256.
  d->fRGBPalette.clear();
  d->fPaletteUsed = 256;
  if (!fRGBPalette.empty()) {
    d->fRGBPalette = fRGBPalette;
    d->fPaletteUsed = fPaletteUsed;
  }
}

// ---------------------------------------------------------------------------------------------
// Alpha channel

TVNBitmap* TVNBitmap::AlphaChannel() {
  if (fIsAlpha) return nullptr;  // an alpha channel has no alpha channel of its own
  // Asking for the separate channel makes it the place where alpha lives. Values in the fourth
  // byte of 32-bit pixels are not transferred by this call; SynchronizeRGBA does that.
  fAlphaLocation = iaAlphaChannel;
  if (!fAlphaChannel) {
    auto a = std::make_unique<TVNBitmap>();
    a->fIsAlpha = true;
    a->fMinFileSize = fMinFileSize;
    a->fLocation = fLocation == vnTBitmap ? vnMemory : fLocation;
    // A missing channel is created opaque, so its creation does not alter how the image looks. For
    // an image without a size the channel stays empty until SyncAlphaChannel gives it one.
    if (fWidth > 0 && fHeight > 0 && a->Allocate(fWidth, fHeight, vn8g)) a->Fill(255);
    a->fModified = false;
    fAlphaChannel = std::move(a);
  }
  return fAlphaChannel.get();
}

bool TVNBitmap::HasAlphaChannel(bool Validate) {
  if (!fAlphaChannel) return false;
  // Validation scans the pixels and deletes a channel that holds nothing but 255, as it carries no
  // information. Pointers to the channel obtained earlier are invalid after that.
  if (Validate && fAlphaChannel->SyncFull()) {
    fAlphaChannel.reset();
    return false;
  }
  return true;
}

void TVNBitmap::RemoveAlphaChannel(bool Merge, TColor BackgroundColor) {
  if (fIsAlpha || !fAlphaChannel) return;
  if (Merge && fPixelFormat == vn24RGB && !IsEmpty()) {
    SyncAlphaChannel(false, false);
    // Fetched after the synchronisation, which can replace the channel by a new one of the right
    // size.
    TVNBitmap* a = fAlphaChannel.get();
    const TRGB bg = TColor2TRGB(BackgroundColor);
    // Listed as blue, green, red to match the byte order of a 24-bit pixel, so index c addresses
    // the same channel in both. Scaling by 1024 and shifting by 18 divides by 256: a value of 200
    // over background 0 with alpha 128 gives 100, and alpha 0 gives the background.
    const int bgc[3] = {bg.b, bg.g, bg.r};
    for (int y = 0; y < fHeight; ++y) {
      uint8_t* px = GetRow(y);
      uint8_t* al = a->GetRow(y);
      if (px && al) {
        for (int x = 0; x < fWidth; ++x) {
          const int64_t alpha = al[x];
          for (int c = 0; c < 3; ++c) {
            uint8_t& v = px[int64_t(x) * 3 + c];
            // Arithmetic shift: rounds toward minus infinity.
            v = uint8_t(bgc[c] + ((int64_t(v - bgc[c]) * alpha * 1024) >> 18));
          }
        }
      }
      a->FreeRow(y);
      FreeRow(y);
    }
  }
  fAlphaChannel.reset();
  fAlphaLocation = iaAlphaChannel;
  Changed();
}

void TVNBitmap::ReplaceAlphaChannel(std::unique_ptr<TVNBitmap> Bitmap) {
  if (fIsAlpha) return;
  // Takes ownership of Bitmap and destroys the former channel; null simply removes it. Size and
  // format are not adjusted here, which is left to SyncAlphaChannel.
  fAlphaChannel = std::move(Bitmap);
  if (fAlphaChannel) {
    fAlphaChannel->fIsAlpha = true;
    fAlphaChannel->fAlphaChannel.reset();
  }
  fAlphaLocation = iaAlphaChannel;
  Changed();
}

std::unique_ptr<TVNBitmap> TVNBitmap::DetachAlphaChannel(bool CreateIfMissing) {
  if (!fAlphaChannel && CreateIfMissing) AlphaChannel();
  // Ownership passes to the caller and the image is left without a channel. The result is null if
  // none existed and none was to be created.
  return std::move(fAlphaChannel);
}

// Brings the channel to 8-bit gray and the size of the image, creating an opaque one if needed.
// Antialias selects the bicubic filter, otherwise the nearest pixel is taken. If the new channel
// cannot be allocated, the old one stays at its old size.
void TVNBitmap::SyncAlphaChannel(bool Antialias, bool ClearHiddenContent) {
  if (fIsAlpha) return;
  if (!fAlphaChannel) {
    AlphaChannel();
  } else {
    TVNBitmap* a = fAlphaChannel.get();
    if (a->IsEmpty()) {
      if (fWidth > 0 && fHeight > 0 && a->Allocate(fWidth, fHeight, vn8g)) a->Fill(255);
    } else {
      if (a->fPixelFormat != vn8g) a->SetPixelFormat(vn8g);
      if ((a->fWidth != fWidth || a->fHeight != fHeight) && fWidth > 0 && fHeight > 0) {
        auto r = std::make_unique<TVNBitmap>();
        r->fIsAlpha = true;
        r->fMinFileSize = fMinFileSize;
        r->fLocation = fLocation == vnTBitmap ? vnMemory : fLocation;
        if (r->Allocate(fWidth, fHeight, vn8g)) {
          ResampleGray8(*a, *r, Antialias);
          r->fModified = false;
          fAlphaChannel = std::move(r);
        }
      }
    }
  }
  // Sets the colour of fully transparent 24-bit pixels to black, so content that cannot be seen
  // does not remain in the data.
  if (ClearHiddenContent && fPixelFormat == vn24RGB && fAlphaChannel) {
    TVNBitmap* a = fAlphaChannel.get();
    for (int y = 0; y < fHeight; ++y) {
      uint8_t* px = GetRow(y);
      uint8_t* al = a->GetRow(y);
      if (px && al)
        for (int x = 0; x < fWidth; ++x)
          if (al[x] == 0) std::memset(px + int64_t(x) * 3, 0, 3);
      a->FreeRow(y);
      FreeRow(y);
    }
  }
}

TVNAlphaLocation TVNBitmap::AlphaLocation() {
  // Alpha in the pixels is possible in 32-bit images alone. After a format change the setting is
  // corrected here, on the next question, which is why code asks this method and not the field.
  if (fAlphaLocation == iaRGBA && fPixelFormat != vn32RGB) fAlphaLocation = iaAlphaChannel;
  return fAlphaLocation;
}

void TVNBitmap::SetAlphaLocation(TVNAlphaLocation Value) {
  if (Value == iaRGBA) {
    if (fIsAlpha) return;
    if (fPixelFormat != vn32RGB && !IsEmpty()) SetPixelFormat(vn32RGB);
    // The channel is copied into the fourth bytes before it is deleted, as the two forms do not
    // exist side by side. A channel that is 255 throughout needs no transfer.
    if (fAlphaChannel && !fAlphaChannel->SyncFull()) SynchronizeRGBA(false, false);
    fAlphaChannel.reset();
    fAlphaLocation = iaRGBA;
  } else {
    if (AlphaLocation() == iaRGBA) SynchronizeRGBA(true, false);
    fAlphaLocation = iaAlphaChannel;
  }
}

void TVNBitmap::SynchronizeRGBA(bool RGBAToAlpha, bool UpdatePixelFormat) {
  if (fIsAlpha || IsEmpty()) return;
  if (RGBAToAlpha) {
    if (fPixelFormat != vn32RGB) return;
    TVNBitmap* a = AlphaChannel();  // also switches the location to iaAlphaChannel
    if (!a || a->IsEmpty()) return;
    bool full = true;
    for (int y = 0; y < fHeight; ++y) {
      uint8_t* px = GetRow(y);
      uint8_t* al = a->GetRow(y);
      if (px && al)
        for (int x = 0; x < fWidth; ++x) {
          al[x] = px[int64_t(x) * 4 + 3];
          full = full && al[x] == 255;
        }
      a->FreeRow(y);
      FreeRow(y);
    }
    a->fFull = full;
    // AlphaChannel() has already moved the location to iaAlphaChannel, so this format change does
    // not call SynchronizeRGBA again.
    if (UpdatePixelFormat) SetPixelFormat(vn24RGB);
  } else {
    if (UpdatePixelFormat && fPixelFormat != vn32RGB) SetPixelFormat(vn32RGB);
    if (fPixelFormat != vn32RGB) return;
    TVNBitmap* a = fAlphaChannel.get();
    for (int y = 0; y < fHeight; ++y) {
      uint8_t* px = GetRow(y);
      uint8_t* al = a ? a->GetRow(y) : nullptr;
      // Where the channel is missing, narrower or shorter than the image, the fourth byte becomes
      // 255 and the pixel is opaque.
      if (px)
        for (int x = 0; x < fWidth; ++x) px[int64_t(x) * 4 + 3] = al && x < a->fWidth ? al[x] : 255;
      if (a) a->FreeRow(y);
      FreeRow(y);
    }
  }
  Changed();
}

bool TVNBitmap::SyncFull() {
  bool full = !IsEmpty();
  // The packed length leaves alignment padding out of the test, since Fill writes zeros there. In
  // a 1-bit image the unused bits of the last byte do count.
  const int64_t exact = VNRowLen(fWidth, fBitCount, 8);
  for (int y = 0; y < fHeight && full; ++y) {
    const uint8_t* row = GetScanline(y);
    if (!row) {
      full = false;
      break;
    }
    for (int64_t i = 0; i < exact; ++i)
      if (row[i] != 255) {
        full = false;
        break;
      }
  }
  fFull = full;
  return fFull;
}

// ---------------------------------------------------------------------------------------------
// Copying

void TVNBitmap::Assign(TObject* Source) { AssignEx(Source, true); }

void TVNBitmap::AssignEx(TObject* Source, bool AssignParams) {
  auto* src = dynamic_cast<TVNBitmap*>(Source);
  if (!src) throw EVNException("Cannot assign this object to a TVNBitmap");
  if (src == this) return;
  // Alignment and origin are taken over before Allocate because they determine the layout of the
  // new rows. A wrapped source passes on its pixels but not its origin.
  fBitAlignment = src->fBitAlignment;
  fOrigin = src->fOrigin == vnboTOPLEFT && !src->fEncapsulatedFromMemory ? vnboTOPLEFT : vnboBOTTOMLEFT;
  if (fLocation == vnTBitmap && !SurfaceFormat(src->fPixelFormat)) fLocation = vnFile;
  if (src->IsEmpty()) {
    FreeImage(true);
    fPixelFormat = src->fPixelFormat;
  } else {
    // Forced because the shortcut in Allocate compares size and format alone; the present storage
    // could still have another alignment or be a caller's buffer.
    fFullReallocate = true;
    if (Allocate(src->fWidth, src->fHeight, src->fPixelFormat)) {
      if (fPixelFormat == src->fPixelFormat) CopyRowsFrom(*src);
      fFull = src->fFull;
    }
  }
  fAlphaChannel.reset();
  // The channel gets a full copy of its own, placed where the image is. Its parameter record is
  // not copied, and since it is marked as alpha beforehand, a nested channel is ignored.
  if (src->fAlphaChannel && !fIsAlpha) {
    auto a = std::make_unique<TVNBitmap>();
    a->fIsAlpha = true;
    a->fMinFileSize = fMinFileSize;
    a->fLocation = fLocation == vnTBitmap ? vnMemory : fLocation;
    a->AssignEx(src->fAlphaChannel.get(), false);
    a->fIsAlpha = true;
    a->fModified = false;
    fAlphaChannel = std::move(a);
  }
  fAlphaLocation = src->fAlphaLocation;
  src->CopyPaletteTo(this);
  fDefaultDitherMethod = src->fDefaultDitherMethod;
  fBlackValue = src->fBlackValue;
  fWhiteValue = src->fWhiteValue;
  std::copy(std::begin(src->fChannelOffset), std::end(src->fChannelOffset), std::begin(fChannelOffset));
  fContrast = src->fContrast;
  fColorProfile = src->fColorProfile;
  fColorMap = src->fColorMap;
#if VARNIX_HAVE_PARAMS
  if (AssignParams && src->fIOParams) Params().Assign(*src->fIOParams);
#endif
  Changed();
}

void TVNBitmap::AssignImage(TVNBaseBitmap* Source) {
  auto* src = dynamic_cast<TVNBitmap*>(Source);
  if (!src) throw EVNException("Cannot assign this object to a TVNBitmap");
  if (src == this) return;
  // Allocate frees the alpha channel along with the image, so it is parked here and put back
  // afterwards. It keeps its old size even if the new image differs; SyncAlphaChannel can fit it
  // later.
  std::unique_ptr<TVNBitmap> alpha = std::move(fAlphaChannel);
  if (fLocation == vnTBitmap && !SurfaceFormat(src->fPixelFormat)) fLocation = vnFile;
  if (src->IsEmpty()) {
    FreeImage(true);
  } else {
    fFullReallocate = true;
    if (Allocate(src->fWidth, src->fHeight, src->fPixelFormat) && fPixelFormat == src->fPixelFormat)
      CopyRowsFrom(*src);
  }
  fAlphaChannel = std::move(alpha);
  fAlphaLocation = iaAlphaChannel;
  src->CopyPaletteTo(this);
  fColorProfile = src->fColorProfile;
  Changed();
}

void TVNBitmap::CopyRectTo(TVNBitmap* Dest, int SrcX, int SrcY, int DstX, int DstY, int RectWidth,
                           int RectHeight, bool CopyAlpha) {
  // Source and target must be different bitmaps, and both must hold an image of the same format.
  // An area that is entirely outside either image is ignored.
  if (!Dest || Dest == this || IsEmpty() || Dest->IsEmpty()) return;
  if (Dest->fPixelFormat != fPixelFormat) throw EVNException("CopyRectTo needs the same pixel format");
  // Clip against both images.
  if (SrcX < 0) { DstX -= SrcX; RectWidth += SrcX; SrcX = 0; }
  // Cutting the start on one side moves the other side by the same amount, so pixels keep their
  // pairing. SrcY = -5 with DstY = 0 and 20 rows becomes SrcY = 0, DstY = 5 and 15 rows.
  if (SrcY < 0) { DstY -= SrcY; RectHeight += SrcY; SrcY = 0; }
  if (DstX < 0) { SrcX -= DstX; RectWidth += DstX; DstX = 0; }
  if (DstY < 0) { SrcY -= DstY; RectHeight += DstY; DstY = 0; }
  RectWidth = int(std::min<int64_t>({RectWidth, int64_t(fWidth) - SrcX, int64_t(Dest->fWidth) - DstX}));
  RectHeight = int(std::min<int64_t>({RectHeight, int64_t(fHeight) - SrcY, int64_t(Dest->fHeight) - DstY}));
  if (RectWidth <= 0 || RectHeight <= 0) return;
  for (int y = 0; y < RectHeight; ++y) {
    uint8_t* s = GetRow(SrcY + y);
    uint8_t* d = Dest->GetRow(DstY + y);
    if (s && d) CopyPixelRun(s, SrcX, d, DstX, RectWidth, fBitCount);
    Dest->FreeRow(DstY + y);
    FreeRow(SrcY + y);
  }
  // With CopyAlpha the copied area brings its alpha along. A source without a channel counts as
  // opaque, so an existing target channel is set to 255 there; otherwise the old transparency
  // would hide the new pixels.
  if (CopyAlpha && !Dest->fIsAlpha) {
    if (fAlphaChannel && !fAlphaChannel->IsEmpty()) {
      TVNBitmap* da = Dest->AlphaChannel();
      if (da && !da->IsEmpty()) {
        fAlphaChannel->CopyRectTo(da, SrcX, SrcY, DstX, DstY, RectWidth, RectHeight, false);
        da->fFull = false;
      }
    } else if (Dest->fAlphaChannel && !Dest->fAlphaChannel->IsEmpty()) {
      Dest->fAlphaChannel->FillRect(DstX, DstY, DstX + RectWidth - 1, DstY + RectHeight - 1, 255);
    }
  }
  Dest->Changed();
}

// ---------------------------------------------------------------------------------------------
// Filling

void TVNBitmap::Fill(double Value) {
  if (IsEmpty()) return;
  const TFillPattern p = MakePattern(fPixelFormat, Value);
  const int64_t exact = VNRowLen(fWidth, fBitCount, 8);
  // One finished row is built and copied to each line. It starts zeroed, so padding bytes have a
  // defined value instead of leftover memory.
  std::vector<uint8_t> line(size_t(fRowLen), 0);
  // Whole bytes are set for 1-bit rows, spare bits included: 10 pixels fill both bytes with 0xFF,
  // which is what SyncFull expects of a full bitmap.
  if (p.Bytes == 0) std::memset(line.data(), p.On ? 0xFF : 0, size_t(exact));
  else FillRun(line.data(), 0, fWidth - 1, p);
  for (int y = 0; y < fHeight; ++y) {
    uint8_t* row = GetRow(y);
    if (row) std::memcpy(row, line.data(), size_t(fRowLen));
    FreeRow(y);
  }
  fFull = p.Full;
  Changed();
}

void TVNBitmap::FillRect(int x1, int y1, int x2, int y2, double Value) {
  if (IsEmpty()) return;
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  // Both corners are inclusive and may come in either order; they are sorted before this clipping,
  // which would otherwise cut the wrong ends.
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, fWidth - 1);
  y2 = std::min(y2, fHeight - 1);
  if (x1 > x2 || y1 > y2) return;
  const TFillPattern p = MakePattern(fPixelFormat, Value);
  for (int y = y1; y <= y2; ++y) {
    uint8_t* row = GetRow(y);
    if (row) FillRun(row, x1, x2, p);
    FreeRow(y);
  }
  // A rectangle of 255 does not prove that the rest is 255 too, so the flag can be cleared here
  // but not set.
  if (!p.Full) fFull = false;
  Changed();
}

namespace {

// The new canvas of Resize: NewWidth x NewHeight, with the old content placed at (Dx, Dy).
void ResizeAt(TVNBitmap& Bmp, int NewWidth, int NewHeight, int Dx, int Dy, double Background, int FillAlpha) {
  const int ow = Bmp.Width(), oh = Bmp.Height();
  if (NewWidth <= 0 || NewHeight <= 0) {
    Bmp.Clear();
    return;
  }
  // True when some part of the new canvas is not covered by the old image. With width 100, offset
  // 10 and new width 120 there is a margin; with offset -10 and new width 80 the old columns 10 to
  // 89 cover everything and no background is needed.
  const bool grows = Dx > 0 || Dy > 0 || int64_t(Dx) + ow < NewWidth || int64_t(Dy) + oh < NewHeight;
  // The new margin is to be transparent, so a channel must exist before the resize below; the old
  // area starts out opaque in it.
  if (grows && FillAlpha < 255) Bmp.AlphaChannel();
  TVNBitmap fresh;
  fresh.SetMinFileSize(Bmp.MinFileSize());
  // The new bitmap is still empty, so these setters merely record the settings that Allocate uses
  // afterwards.
  fresh.SetLocation(Bmp.Location());
  fresh.SetBitAlignment(Bmp.Location() == vnTBitmap ? 32 : Bmp.BitAlignment());
  fresh.SetMemoryAllocator(Bmp.MemoryAllocator());
  fresh.SetOrigin(Bmp.EncapsulatedFromMemory() ? vnboBOTTOMLEFT : Bmp.Origin());
  if (!fresh.Allocate(NewWidth, NewHeight, Bmp.PixelFormat())) throw EVNException("Bitmap is unavailable");
  Bmp.CopyPaletteTo(&fresh);
  if (grows) fresh.Fill(Background);
  Bmp.CopyRectTo(&fresh, 0, 0, Dx, Dy, ow, oh, false);
  // A cut-out of a full bitmap is full as well. If background was added, Fill and the copy
  // determine the flag.
  if (!grows) fresh.SetFull(Bmp.Full());
  if (TVNBitmap* a = Bmp.AlphaChannelOpt()) {
    // A channel of another size is first scaled to the old image. This has to happen before
    // AdoptImage, while the bitmap still has its old dimensions. The pointer is fetched again
    // below because scaling may replace the channel.
    if (a->Width() != ow || a->Height() != oh) Bmp.SyncAlphaChannel(false, false);
    a = Bmp.AlphaChannelOpt();
    // The channel is resized by the same function with the same offsets, using FillAlpha as its
    // background. The 255 in the last argument keeps it from creating a channel of its own.
    ResizeAt(*a, NewWidth, NewHeight, Dx, Dy, std::clamp(FillAlpha, 0, 255), 255);
    if (grows && FillAlpha != 255) a->SetFull(false);
  }
  const TVNICC profile = Bmp.ColorProfile();
  Bmp.AdoptImage(fresh);
  Bmp.ColorProfile() = profile;
}

}  // namespace

void TVNBitmap::Resize(int NewWidth, int NewHeight, double BackgroundValue, int FillAlpha, TVNHAlign HorizAlign,
                       TVNVAlign VertAlign) {
  if (NewWidth < 0 || NewHeight < 0) throw EVNException("Invalid size");
  if (BackgroundValue == double(clNone)) FillAlpha = 0;
  if (IsEmpty()) {
    // An empty bitmap has nothing to place, so it is simply allocated, as 24-bit colour if no
    // format was chosen before.
    TVNPixelFormat f = fPixelFormat == vnNull ? vn24RGB : fPixelFormat;
    fFullReallocate = true;
    Allocate(NewWidth, NewHeight, f, BackgroundValue, std::clamp(FillAlpha, 0, 255));
    return;
  }
  // The difference in size becomes the offset of the old image. Going from 100 to 151 columns
  // gives dw = 51: left alignment uses 0, centre 25 with 26 new columns on the right, and right
  // alignment 51. Negative differences cut in the same way.
  const int dw = NewWidth - fWidth, dh = NewHeight - fHeight;
  const int dx = HorizAlign == vnhLeft ? 0 : HorizAlign == vnhCenter ? dw / 2 : dw;
  const int dy = VertAlign == vnvTop ? 0 : VertAlign == vnvCenter ? dh / 2 : dh;
  ResizeAt(*this, NewWidth, NewHeight, dx, dy, BackgroundValue, FillAlpha);
  Changed();
}

void TVNBitmap::Resize(int AddLeft, int AddTop, int AddRight, int AddBottom, double BackgroundValue, int FillAlpha) {
  if (BackgroundValue == double(clNone)) FillAlpha = 0;
  // Summed in 64 bits, so large margins are detected instead of wrapping. Positive values add a
  // margin and negative ones cut; a result without area clears the bitmap but keeps its format.
  const int64_t nw = int64_t(fWidth) + AddLeft + AddRight, nh = int64_t(fHeight) + AddTop + AddBottom;
  if (nw > std::numeric_limits<int>::max() || nh > std::numeric_limits<int>::max())
    throw EVNException("Invalid size");
  if (nw <= 0 || nh <= 0) {
    Clear();
    return;
  }
  // True if one edge alone removes the entire image. With 100 columns, AddLeft = -100 and AddRight
  // = 50 leave 50 columns that are all new, so a fresh background is allocated and nothing is
  // copied.
  const bool cutAll = AddLeft <= -fWidth || AddRight <= -fWidth || AddTop <= -fHeight || AddBottom <= -fHeight;
  if (IsEmpty() || cutAll) {
    // Read before FreeImage, which resets the format to vnNull.
    TVNPixelFormat f = fPixelFormat == vnNull ? vn24RGB : fPixelFormat;
    FreeImage(true);
    fFullReallocate = true;
    Allocate(int(nw), int(nh), f, BackgroundValue, std::clamp(FillAlpha, 0, 255));
    return;
  }
  ResizeAt(*this, int(nw), int(nh), AddLeft, AddTop, BackgroundValue, FillAlpha);
  Changed();
}

// ---------------------------------------------------------------------------------------------
// Masks

void TVNBitmap::CopyToTVNMask(TVNMask& Mask) {
  if (IsEmpty()) {
    // An empty bitmap produces an empty mask, which replaces whatever the mask held before.
    Mask.Allocate(0, 0, 8);
    return;
  }
  const bool oneBit = fPixelFormat == vn1g;
  // A 1-bit image keeps its depth, with set bits passed on as 255; other formats become an 8-bit
  // mask.
  Mask.Allocate(fWidth, fHeight, oneBit ? 1 : 8);
  bool full = true;
  for (int y = 0; y < fHeight; ++y) {
    uint8_t* s = GetScanline(y);
    if (!s) continue;
    for (int x = 0; x < fWidth; ++x) {
      int v;
      if (oneBit) v = (s[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
      else if (fPixelFormat == vn8g) v = s[x];
      else if (fPixelFormat == vn24RGB) v = VNRGB2Gray(reinterpret_cast<TRGB*>(s)[x]) / 4;
      else v = VNRGB2Gray(VNReadPixel(*this, x, y));
      Mask.SetPixel(x, y, v);
      full = full && v == 255;
    }
  }
  Mask.SetFull(full);
}

void TVNBitmap::CopyFromTVNMask(const TVNMask* Mask) {
  if (!Mask || Mask->IsEmpty()) {
    // No mask means everything is selected, so the existing bitmap is filled with 255 and keeps
    // its size and format.
    Fill(255);
    return;
  }
  const bool oneBit = Mask->BitsPerPixel() == 1;
  fFullReallocate = true;
  if (!Allocate(Mask->Width(), Mask->Height(), oneBit ? vn1g : vn8g)) return;
  // Rows are copied as packed bytes, as bitmap and mask use the same bit depth. The two may pad
  // their rows differently, so the shorter length limits the copy.
  const int64_t len = std::min(VNRowLen(fWidth, fBitCount, 8), Mask->RowLen());
  for (int y = 0; y < fHeight; ++y) {
    uint8_t* d = GetRow(y);
    if (d) std::memcpy(d, Mask->ScanLine(y), size_t(len));
    FreeRow(y);
  }
  fFull = Mask->Full();
  Changed();
}

// ---------------------------------------------------------------------------------------------

void TVNBitmap::Changed() {
  // Set before the event runs, so a handler already sees the bitmap as modified and may clear the
  // flag itself.
  fModified = true;
  if (OnChanged) OnChanged(this);
}

}  // namespace varnix
