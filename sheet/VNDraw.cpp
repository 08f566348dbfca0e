// Scaled drawing: fit, direct and filtered paths, gamma, print trace log.
#include "sheet/VNDraw.h"

#include <fcntl.h>
#include <locale.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "image/VNConvert.h"
#include "io/VNVarnixIO.h"
#include "image/VNResample.h"

namespace varnix {

// ---------------------------------------------------------------------------------------------
// Print trace log

namespace {

// Shared state of the trace. Lock guards Name and Fd; On is atomic so that drawing code can test
// it without taking the lock.
struct TTraceLog {
  std::mutex Lock;
  std::string Name;
  int Fd = -1;
  std::atomic<bool> On{false};
};

TTraceLog& Log() {
  static TTraceLog* log = new TTraceLog;  // kept until the process ends; traces may run at exit
  return *log;
}

// True when the user's time locale is the C/POSIX one (LC_ALL, then LC_TIME, then LANG).
bool CTimeLocale() {
  const char* names[] = {"LC_ALL", "LC_TIME", "LANG"};
  for (const char* n : names) {
    const char* v = std::getenv(n);
    // The first variable that is set and not empty decides; "C.UTF-8" counts as the C locale
    // through its "C." prefix.
    if (v && *v) {
      const std::string s = v;
      return s == "C" || s == "POSIX" || s.rfind("C.", 0) == 0;
    }
  }
  return true;
}

// "<short date> <long time>" of now: the user's %x and %X, ISO forms in the C locale.
std::string TraceStamp() {
  // Made once at the first trace and kept. It is null for the C locale and when newlocale fails,
  // and the ISO forms below then fill both parts.
  static const locale_t loc = CTimeLocale() ? locale_t(0) : newlocale(LC_TIME_MASK, "", locale_t(0));
  const time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char date[128] = "", clock[128] = "";
  if (loc) {
    strftime_l(date, sizeof date, "%x", &tm, loc);
    strftime_l(clock, sizeof clock, "%X", &tm, loc);
  }
  if (!date[0]) strftime(date, sizeof date, "%Y-%m-%d", &tm);
  if (!clock[0]) strftime(clock, sizeof clock, "%H:%M:%S", &tm);
  return std::string(date) + " " + clock;
}

// The caller holds log.Lock. A PrintTrace that saw On before it was cleared finds Fd at -1 once it
// gets the lock, and writes nothing.
void CloseLog(TTraceLog& log) {
  log.On.store(false, std::memory_order_relaxed);
  if (log.Fd >= 0) ::close(log.Fd);
  log.Fd = -1;
  log.Name.clear();
}

}  // namespace

std::string PrintLogFile() {
  TTraceLog& log = Log();
  std::lock_guard<std::mutex> guard(log.Lock);
  return log.Name;
}

void SetPrintLogFile(const std::string& FileName) {
  TTraceLog& log = Log();
  std::lock_guard<std::mutex> guard(log.Lock);
  // The old log is closed before the new one is opened, so a failed open raises with tracing off.
  // Naming the current file again empties it.
  CloseLog(log);
  if (FileName.empty()) return;
  const int fd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw EFOpenError("Cannot create file \"" + FileName + "\". " + std::strerror(errno));
  log.Fd = fd;
  log.Name = FileName;
  log.On.store(true, std::memory_order_relaxed);
}

// Lets callers skip building a message text that would be thrown away.
bool PrintTraceEnabled() { return Log().On.load(std::memory_order_relaxed); }

void PrintTrace(std::string_view Message) {
  TTraceLog& log = Log();
  if (!log.On.load(std::memory_order_relaxed)) return;
  // The line is stamped and built before the lock is taken, so lines from two threads can land
  // slightly out of time order but are not mixed.
  std::string line = TraceStamp();
  line += " : ";
  line += Message;
  line += '\n';
  std::lock_guard<std::mutex> guard(log.Lock);
  if (log.Fd < 0) return;
  // One write per line: the line reaches the file before the next message.
  const char* p = line.data();
  // write may take part of the line, so the rest is sent in further calls under the same lock.
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(log.Fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a full disk loses trace lines, never the drawing
    p += n;
    left -= size_t(n);
  }
}

// ---------------------------------------------------------------------------------------------
// Fit and gamma

namespace {

int ClampInt(int64_t v) {
  return int(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

int ClampInt(double v) { return ClampInt(Trunc(v)); }

}  // namespace

// Scales the image by one side, the bound one, and lets the other follow. A 400x200 image in a
// 100x100 box at 0,0 has ratios 4 and 2, so the width is bound, the factor is 0.25 and the size
// 100x50; with both centrings the result is 0,25 to 100,75. Right and Bottom lie just outside the
// image.
TRect FitImageRect(int ImgW, int ImgH, int BoxW, int BoxH, int BoxX, int BoxY, bool CanEnlarge, bool CanShrink,
                   bool CenterH, bool CenterV, int Percent, bool Invert) {
  // Zero sizes leave here because they would be divisors below.
  if (ImgW == 0 || ImgH == 0 || BoxH == 0 || BoxW == 0) return TRect{BoxX, BoxY, 0, 0};
  const double iw = ImgW, ih = ImgH, bw = BoxW, bh = BoxH;
  bool widthBound = iw / bw > ih / bh;
  // Inverting binds the other side, so the image covers the box instead of fitting in it: 400x200
  // in 100x100 becomes 200x100.
  if (Invert) widthBound = !widthBound;
  // The bound side, and the other side that must still fit.
  const double img = widthBound ? iw : ih, box = widthBound ? bw : bh;
  const double otherImg = widthBound ? ih : iw, otherBox = widthBound ? bh : bw;
  // An image whose bound side equals the box falls under CanEnlarge.
  const bool scale = img > box ? CanShrink : CanEnlarge;
  double factor = 1;
  if (scale) {
    factor = box / img;
    if (Percent >= 1 && Percent <= 100) {
      // Percent lets that share of the bound side hang over the box: with img 400, box 100 and
      // Percent 20 the factor is 100 / 320 = 0.3125, giving 125. Percent 100 would divide by zero,
      // so a large factor is used and the next line brings it down.
      factor = Percent == 100 ? 1000.0 : box / ((100 - Percent) * img / 100);
      // Keeps the other side inside the box. In the same 400x200 example, Percent 60 gives 0.625
      // and a height of 125, so the factor falls back to 100 / 200 = 0.5.
      if (Round(otherImg * factor) > otherBox) factor = otherBox / otherImg;
    }
  }
  // Without permission to scale, the image keeps its own size even if it is larger than the box.
  const int64_t newW = scale ? Round(iw * factor) : ImgW;
  const int64_t newH = scale ? Round(ih * factor) : ImgH;
  int64_t left = BoxX, top = BoxY;
  // An image wider than the box gets a negative offset and sticks out equally on both sides: 200
  // in 100 moves left by 50.
  if (CenterH) left += Trunc(bw / 2 - double(newW) / 2);
  if (CenterV) top += Trunc(bh / 2 - double(newH) / 2);
  return TRect{ClampInt(left), ClampInt(top), ClampInt(left + newW), ClampInt(top + newH)};
}

std::array<uint8_t, 256> VNGammaTable(double Gamma) {
  std::array<uint8_t, 256> t{};
  // A Gamma above 1 brightens the middle tones and leaves 0 and 255 in place: with Gamma 2, entry
  // 64 is sqrt(64 / 255) x 255 = 127.75, stored as 128.
  const double e = 1 / Gamma;
  for (int i = 0; i < 256; ++i) {
    double v = std::pow(i * (1.0 / 255), e) * 255;
    if (!(v >= 0)) v = 0;  // NaN
    if (v > 255) v = 255;
    t[size_t(i)] = uint8_t(Round(v));
  }
  return t;
}

// ---------------------------------------------------------------------------------------------
// Device-independent row blocks

namespace {

// Rows First .. First + Count - 1 of a bitmap as a block of 1-, 8- or 24-bit rows for the canvas.
// The canvas reads one row at a time, so rows the bitmap already holds in the block's layout are
// lent (no copy); 24-bit rows that need gamma, and 32-bit rows with gamma, go through one scratch
// row; other formats are converted to vn24RGB rows first. The size traced is that of the block's
// rows (32-bit aligned) and its palette.
class TDIBBlock {
 public:
  // Bmp must outlive the block, since its rows and palette are lent. The Gamma table is copied, so
  // it is needed just during construction.
  TDIBBlock(TVNBitmap& Bmp, int First, int Count, const std::array<uint8_t, 256>* Gamma) {
    PrintTrace("_CopyBitmaptoDIBEx: begin");
    const TVNPixelFormat f = Bmp.PixelFormat();
    if (f == vn1g || f == vn8p || f == vn8g || f == vn24RGB) {
      Lend(Bmp, First, Count, f, Gamma);
      return;
    }
    PrintTrace("_CopyBitmaptoDIBEx: not supported pixel format, converting to 24bit and recurse");
    PrintTrace("_CopyBitmaptoDIBEx: begin");
    if (f == vn32RGB) {
      // The vn24RGB copy of a vn32RGB row is its first three bytes of each pixel.
      Lend(Bmp, First, Count, vn32RGB, Gamma);
      return;
    }
    fConverted = std::make_unique<TVNBitmap>();
    const int w = Bmp.Width();
    // A whole bitmap is converted directly; the other branch goes through a bitmap made over the
    // wanted rows.
    if (First == 0 && Count == Bmp.Height()) {
      if (fConverted->Allocate(w, Count, vn24RGB)) VNCopyAndConvertFormat(*fConverted, Bmp);
    } else {
      // The rectangle includes its last row and column: First 10 and Count 5 give rows 10 to 14.
      // The black and white values are handed over because the part, not Bmp, is what gets
      // converted.
      TVNBitmap part(&Bmp, TRect{0, First, w - 1, First + Count - 1});
      part.SetBlackValue(Bmp.BlackValue());
      part.SetWhiteValue(Bmp.WhiteValue());
      if (part.Height() == Count && fConverted->Allocate(w, Count, vn24RGB))
        VNCopyAndConvertFormat(*fConverted, part);
    }
    if (fConverted->IsEmpty()) return;  // out of memory: nothing is drawn
    Lend(*fConverted, 0, Count, vn24RGB, Gamma);
  }
  // RowPtr can capture this, so a copied block would go on using the scratch row of the first one.
  TDIBBlock(const TDIBBlock&) = delete;
  TDIBBlock& operator=(const TDIBBlock&) = delete;

  const TVNRowSource& Source() const { return fSource; }

 private:
  // Fills fSource with the layout of the rows and a function that fetches row y, counted from
  // First. No pixel is read until the canvas asks.
  void Lend(TVNBitmap& Bmp, int First, int Count, TVNPixelFormat f, const std::array<uint8_t, 256>* Gamma) {
    const int w = Bmp.Width();
    const bool colour = f == vn24RGB || f == vn32RGB;
    // A vn32RGB bitmap is traced as 24 bits, while BitCount below tells the canvas the true layout
    // of the lent rows.
    const int bits = colour ? 24 : VNBitsOf(f);
    const int palette = f == vn1g ? 2 : bits == 8 ? 256 : 0;
    // The test avoids building the text when tracing is off. An 8-bit format adds 256 x 4 = 1024
    // palette bytes to the row bytes.
    if (PrintTraceEnabled())
      PrintTrace("_CopyBitmaptoDIBEx: allocate " +
                 std::to_string(VNRowLen(w, bits, 32) * Count + int64_t(palette) * 4) + " bytes");
    PrintTrace(f == vn1g ? "_CopyBitmaptoDIBEx: vn1g"
               : colour  ? "_CopyBitmaptoDIBEx: vn24RGB"
                         : "_CopyBitmaptoDIBEx: vn8g or vn8p");

    fSource.Width = w;
    fSource.Height = Count;
    fSource.BitCount = f == vn32RGB ? 32 : bits;
    // The palette stays in Bmp, with three bytes to an entry; the other formats leave the palette
    // fields untouched.
    if (f == vn8p && Bmp.PaletteLength() > 0) {
      fSource.Palette = reinterpret_cast<const uint8_t*>(Bmp.PaletteBuffer());
      fSource.PaletteCount = Bmp.PaletteLength();
      fSource.PaletteStride = 3;
    }
    TVNBitmap* bmp = &Bmp;
    // Gamma applies to colour rows; 1-bit and 8-bit rows are lent unchanged even when a table is
    // given.
    if (colour && Gamma) {
      fLut = *Gamma;
      fScratch.resize(size_t(w) * 3);
      const int step = f == vn32RGB ? 4 : 3;
      fSource.BitCount = 24;
      fSource.RowPtr = [this, bmp, First, w, step](int y) -> const uint8_t* {
        // A canvas that enlarges may ask for the same row several times, and it is then computed
        // once. The pointer holds good until a different row is asked for.
        if (y == fScratchRow) return fScratch.data();
        const uint8_t* s = bmp->ScanLine(First + y);
        if (!s) return nullptr;
        uint8_t* d = fScratch.data();
        for (int x = 0; x < w; ++x, s += step, d += 3) {
          d[0] = fLut[s[0]];
          d[1] = fLut[s[1]];
          d[2] = fLut[s[2]];
        }
        // Set after the row is complete, so a row that could not be fetched is not taken for a
        // cached one.
        fScratchRow = y;
        return fScratch.data();
      };
    } else {
      fSource.RowPtr = [bmp, First](int y) -> const uint8_t* { return bmp->ScanLine(First + y); };
    }
  }

  std::unique_ptr<TVNBitmap> fConverted;
  std::array<uint8_t, 256> fLut{};
  std::vector<uint8_t> fScratch;
  // No row has the number -1, so the first request fills the scratch row.
  int fScratchRow = -1;
  TVNRowSource fSource;
};

// c := bg + floor((c - bg) x alpha / 256) for every colour byte of a vn24RGB bitmap.
void MergeAlpha(TVNBitmap& Bmp, TVNBitmap& Alpha, TColor Background) {
  const TColor bg = ColorToRGB(Background);
  const int b = GetBValue(bg), g = GetGValue(bg), r = GetRValue(bg);
  // The two bitmaps may differ in size; pixels outside the common area keep their colour.
  const int w = std::min(Bmp.Width(), Alpha.Width());
  const int h = std::min(Bmp.Height(), Alpha.Height());
  for (int y = 0; y < h; ++y) {
    const uint8_t* a = Alpha.ScanLine(y);
    uint8_t* p = Bmp.ScanLine(y);
    if (!a || !p) continue;
    for (int x = 0; x < w; ++x, p += 3) {
      // With background 255 and colour 200, alpha 128 gives 255 + floor(-55 x 128 / 256) = 255 -
      // 28 = 227. Alpha 0 gives the background exactly, but 255 falls just short of full: 200 over
      // black becomes 199.
      const int k = a[x];
      p[0] = uint8_t(b + (((p[0] - b) * k) >> 8));  // arithmetic shift: floor for negative values
      p[1] = uint8_t(g + (((p[1] - g) * k) >> 8));
      p[2] = uint8_t(r + (((p[2] - r) * k) >> 8));
    }
  }
}

// Works in place on rows of three bytes per pixel, so the caller makes sure of vn24RGB and calls
// it once per image.
void ApplyGamma(TVNBitmap& Bmp, const std::array<uint8_t, 256>& Lut) {
  const int64_t n = int64_t(Bmp.Width()) * 3;
  for (int y = 0; y < Bmp.Height(); ++y) {
    uint8_t* p = Bmp.ScanLine(y);
    if (!p) continue;
    for (int64_t i = 0; i < n; ++i) p[i] = Lut[p[i]];
  }
}

// Right and Bottom are exclusive, so rectangles that merely touch do not intersect, and an empty
// one meets nothing.
bool Intersects(const TRect& a, const TRect& b) {
  return std::max(a.Left, b.Left) < std::min(a.Right, b.Right) && std::max(a.Top, b.Top) < std::min(a.Bottom, b.Bottom);
}

constexpr int64_t kMaxStripBytes = 41943040;  // 40 MiB of 24-bit rows

// Rows per strip of the filtered output for a target width.
int StripHeight(TVNBitmap& Bmp, int dxDst, int dyDst) {
  // A strip takes a quarter of MinFileSize, but at least one row and at most the target height or
  // 40 MiB. With rows of 3000 bytes and a MinFileSize of 1200000, that is 300000 / 3000 = 100
  // rows.
  const int64_t rowLen = VNRowLen(dxDst, 24, Bmp.BitAlignment());
  int64_t n = rowLen > 0 ? (Bmp.MinFileSize() / 4) / rowLen : 1;
  n = std::max<int64_t>(1, std::min<int64_t>(dyDst, n));
  if (rowLen > 0) n = std::min(n, std::max<int64_t>(1, kMaxStripBytes / rowLen));
  return int(n);
}

// Resamples the whole target into tmp and then sends it to the canvas in strips. The strips limit
// the size of one drawing call, not the memory for tmp. A failed allocation returns with nothing
// drawn.
void RenderFiltered(TVNBitmap& Bmp, TVNCanvas& Canvas, int xDst, int yDst, int dxDst, int dyDst,
                    TResampleFilter Filter, double Gamma) {
  TVNBitmap tmp;
  int n = StripHeight(Bmp, dxDst, dyDst);
  if (PrintTraceEnabled()) {
    PrintTrace("TVNBitmap.RenderToCanvas: stripHeight=" + std::to_string(n));
    PrintTrace("TVNBitmap.RenderToCanvas: allocating " + std::to_string(dxDst) + "x" + std::to_string(dyDst));
  }
  const TVNPixelFormat f = Bmp.PixelFormat();
  if (f == vn24RGB) {
    if (!tmp.Allocate(dxDst, dyDst, vn24RGB)) return;
    PrintTrace("TVNBitmap.RenderToCanvas: _ResampleEx");
    _ResampleEx(Bmp, tmp, Filter);
  } else if (f == vn1g) {
    // These two filters keep the result at 1 bit; the others produce grey levels and need vn24RGB.
    const bool bits = Filter == rfProjectBW || Filter == rfProjectWB;
    if (!tmp.Allocate(dxDst, dyDst, bits ? vn1g : vn24RGB)) return;
    PrintTrace("TVNBitmap.RenderToCanvas: _Resample1BitEx");
    _Resample1BitEx(Bmp, tmp, Filter);
  } else {
    if (!tmp.Allocate(dxDst, dyDst, f)) return;
    PrintTrace("TVNBitmap.RenderToCanvas: _VNBmpStretchEx");
    // Formats other than vn24RGB and vn1g are stretched without regard to Filter. The black and
    // white values follow, because a strip of tmp may still have to be converted for the canvas.
    _VNBmpStretchEx(Bmp, tmp);
    tmp.SetBlackValue(Bmp.BlackValue());
    tmp.SetWhiteValue(Bmp.WhiteValue());
  }
  tmp.RemoveAlphaChannel();  // only the colours are drawn
  Canvas.SetCopyMode(cmSrcCopy);
  // Changes tmp, not the caller's bitmap. Results that are not vn24RGB are drawn without gamma.
  if (tmp.PixelFormat() == vn24RGB && Gamma != 1 && Gamma > 0) {
    PrintTrace("TVNBitmap.RenderToCanvas: gamma");
    ApplyGamma(tmp, VNGammaTable(Gamma));
  }
  int row = 0, y = yDst;
  while (row < dyDst) {
    if (PrintTraceEnabled()) PrintTrace("TVNBitmap.RenderToCanvas: PrintPict y=" + std::to_string(row));
    PrintTrace("PrintPict: calling _CopyBitmaptoDIBEx");
    {
      // No table is passed, since gamma is already in tmp and would be applied twice. The inner
      // scope ends the block, and any converted copy it holds, before the next strip.
      const TDIBBlock block(tmp, row, n, nullptr);
      PrintTrace("PrintPict: calling _DIBDrawTo");
      Canvas.DrawRows(xDst, y, block.Source());
    }
    PrintTrace("PrintPict: calling GlobalFree");
    y += n;
    row += n;
    // Shortens the last strip: 250 rows with n 100 go as 100, 100 and 50, after which row equals
    // dyDst and the loop ends.
    n = std::min(dyDst - row, n);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Drawing

void RenderToCanvas(TVNBitmap& Bitmap, TVNCanvas& DestCanvas, int xDst, int yDst, int dxDst, int dyDst,
                    TResampleFilter Filter, double Gamma, TColor BackgroundColor, bool MaintainAR) {
  PrintTrace("TVNBitmap.RenderToCanvas: begin");
  // The fit is skipped for an empty bitmap or target, and the next test then leaves the function.
  if (MaintainAR && !Bitmap.IsEmpty() && dxDst > 0 && dyDst > 0) {
    const TRect r = FitImageRect(Bitmap.Width(), Bitmap.Height(), dxDst, dyDst, xDst, yDst, true, true, true, true);
    xDst = r.Left;
    yDst = r.Top;
    dxDst = r.Right - r.Left;
    dyDst = r.Bottom - r.Top;
  }
  if (Bitmap.IsEmpty() || dxDst <= 0 || dyDst <= 0) {
    PrintTrace("TVNBitmap.RenderToCanvas: end");
    return;
  }
  if (Bitmap.PixelFormat() == vn24RGB) {
    TVNBitmap* alpha = Bitmap.AlphaChannelOpt();
    // Blends into Bitmap itself, so the caller's pixels hold the merged colours afterwards, even
    // if the target turns out to lie outside the clip rectangle.
    if (alpha && !alpha->Full() && !alpha->IsEmpty()) MergeAlpha(Bitmap, *alpha, BackgroundColor);
  }
  const TRect dest{xDst, yDst, ClampInt(int64_t(xDst) + dxDst), ClampInt(int64_t(yDst) + dyDst)};
  // Spares the conversion or resampling when no pixel of the target could show.
  if (Intersects(dest, DestCanvas.ClipRect())) {
    // At equal size there is nothing to filter, so the rows go straight to the canvas, which does
    // any stretching for rfNone.
    if (Filter == rfNone || (Bitmap.Width() == dxDst && Bitmap.Height() == dyDst)) {
      PrintTrace("TVNBitmap.RenderToCanvas: filter=none, gamma=1, gamma=0");
      std::array<uint8_t, 256> lut{};
      // Both 0 and 1 stand for no correction.
      const bool gamma = Gamma != 1 && Gamma != 0;
      if (gamma) lut = VNGammaTable(Gamma);
      const TDIBBlock block(Bitmap, 0, Bitmap.Height(), gamma ? &lut : nullptr);
      PrintTrace("TVNBitmap.RenderToCanvas: calling _DIBDrawTo");
      DestCanvas.StretchDrawRows(dest, block.Source());
    } else {
      RenderFiltered(Bitmap, DestCanvas, xDst, yDst, dxDst, dyDst, Filter, Gamma);
    }
  }
  PrintTrace("TVNBitmap.RenderToCanvas: end");
}

void RenderToCanvas(TVNBitmap& Bitmap, TVNCanvas& DestCanvas, const TRect& DestRect, TResampleFilter Filter,
                    double Gamma, TColor BackgroundColor, bool MaintainAR) {
  // The differences are taken in 64 bits and clamped, because the distance between two int edges
  // can exceed an int.
  RenderToCanvas(Bitmap, DestCanvas, DestRect.Left, DestRect.Top, ClampInt(int64_t(DestRect.Right) - DestRect.Left),
                 ClampInt(int64_t(DestRect.Bottom) - DestRect.Top), Filter, Gamma, BackgroundColor, MaintainAR);
}

void PrintImagePosEx(TVarnixIO& IO, TVNBitmap& PrintBMP, TVNCanvas& PrtCanvas, int DpiX, int DpiY, double x, double y,
                     double Width, double Height, double GammaCorrection, bool MaintainAR) {
  PrintTrace("TVarnixIO.PrintImagePosEx: begin");
  // Positions and sizes are multiplied by the resolution to get device pixels: 0.5 at 300 dpi is
  // 150.
  int x0 = ClampInt(DpiX * x), y0 = ClampInt(DpiY * y);
  int w = ClampInt(DpiX * Width), h = ClampInt(DpiY * Height);
  if (MaintainAR) {
    // The fit is done here, and false is passed for MaintainAR below, because the choice of filter
    // needs the final width.
    const TRect r = FitImageRect(PrintBMP.Width(), PrintBMP.Height(), w, h, x0, y0, true, true, true, true);
    x0 = r.Left;
    y0 = r.Top;
    w = ClampInt(int64_t(r.Right) - r.Left);
    h = ClampInt(int64_t(r.Bottom) - r.Top);
  }
  // Only the horizontal ratio decides whether the image counts as reduced.
  const bool reduced = PrintBMP.Width() > 0 && double(w) / PrintBMP.Width() < 1;
  const TResampleFilter filter = IO.PrintingFilterOnSubsampling();
  // A 3000-pixel-wide image printed 1200 wide has the ratio 0.4 and is filtered; at 3000 or more
  // the canvas stretches it. On both paths the transparent parts blend into white.
  if (filter != rfNone && reduced) {
    PrintTrace("TVarnixIO.PrintImagePosEx: calling RenderToCanvas with subsampling filter");
    RenderToCanvas(PrintBMP, PrtCanvas, x0, y0, w, h, filter, GammaCorrection, clWhite, false);
  } else {
    PrintTrace("TVarnixIO.PrintImagePosEx: calling RenderToCanvas without subsampling filter");
    RenderToCanvas(PrintBMP, PrtCanvas, x0, y0, w, h, rfNone, GammaCorrection, clWhite, false);
  }
  PrintTrace("TVarnixIO.PrintImagePosEx: end");
}

}  // namespace varnix
