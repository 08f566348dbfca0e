// Composition of animated GIF frames onto the logical screen.
#include "codecs/giffilter/gifcompose.h"

#include <algorithm>
#include <cstring>

#include "codecs/giffilter/giffilter.h"
#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "image/VNParams.h"
#include "image/VNSettings.h"
#include "platform/VNStreams.h"

namespace varnix {

namespace {

// A logical screen larger than this (in pixels) and far larger than the data could ever paint is
// not allocated: the frames' own size is used instead.
constexpr int64_t kFreeScreen = int64_t(1) << 22;

// The canvas being composed: 24-bit pixels and an 8-bit alpha, held in plain memory (rows
// top-down) so that rows of the canvas and of another bitmap can be used at the same time.
class TCanvas {
 public:
  bool Empty() const { return fWidth == 0 || fHeight == 0; }
  int Width() const { return fWidth; }
  int Height() const { return fHeight; }

  // Makes the canvas at least W x H, filled with the background: a new canvas is transparent
  // when its first frame has a transparent colour and opaque otherwise; area added to an existing
  // one is opaque.
  void Ensure(int W, int H, const TRGB& Background, bool Transparent) {
    if (W <= 0 || H <= 0) return;
    if (Empty()) {
      fWidth = W;
      fHeight = H;
      fPixels.assign(size_t(W) * size_t(H), Background);
      fAlpha.assign(size_t(W) * size_t(H), Transparent ? 0 : 255);
      return;
    }
    const int ow = fWidth, oh = fHeight;
    if (W <= ow && H <= oh) return;
    const int nw = std::max(W, ow), nh = std::max(H, oh);
    std::vector<TRGB> pixels(size_t(nw) * size_t(nh), Background);
    std::vector<uint8_t> alpha(size_t(nw) * size_t(nh), 255);
    for (int y = 0; y < oh; ++y) {
      std::copy_n(fPixels.begin() + ptrdiff_t(size_t(y) * ow), ow, pixels.begin() + ptrdiff_t(size_t(y) * nw));
      std::copy_n(fAlpha.begin() + ptrdiff_t(size_t(y) * ow), ow, alpha.begin() + ptrdiff_t(size_t(y) * nw));
    }
    fPixels = std::move(pixels);
    fAlpha = std::move(alpha);
    fWidth = nw;
    fHeight = nh;
  }

  // Clips a rectangle to the canvas; false when nothing is left.
  bool Clip(int& X, int& Y, int& W, int& H) const {
    const int64_t x2 = std::min<int64_t>(int64_t(X) + W, fWidth), y2 = std::min<int64_t>(int64_t(Y) + H, fHeight);
    X = std::max(X, 0);
    Y = std::max(Y, 0);
    W = int(std::max<int64_t>(0, x2 - X));
    H = int(std::max<int64_t>(0, y2 - Y));
    return W > 0 && H > 0;
  }

  // Fills a rectangle with the background and makes it transparent.
  void Dispose(int X, int Y, int W, int H, const TRGB& C) {
    if (!Clip(X, Y, W, H)) return;
    for (int y = Y; y < Y + H; ++y) {
      std::fill_n(Pixel(X, y), W, C);
      std::fill_n(AlphaAt(X, y), W, uint8_t(0));
    }
  }

  // Draws the frame's opaque pixels and raises the alpha under them.
  void Draw(const TGifFrame& F) {
    int x = F.X, y = F.Y, w = F.Width, h = F.Height;
    if (F.Indices.size() < size_t(F.Width) * size_t(F.Height) || !Clip(x, y, w, h)) return;
    const bool transp = F.HasTransparency();
    const uint8_t t = uint8_t(F.TranspIndex);
    for (int row = y; row < y + h; ++row) {
      const uint8_t* src = F.Indices.data() + size_t(row - F.Y) * F.Width + (x - F.X);
      TRGB* dst = Pixel(x, row);
      uint8_t* a = AlphaAt(x, row);
      for (int i = 0; i < w; ++i) {
        if (transp && src[i] == t) continue;
        dst[i] = F.Map[src[i]];
        a[i] = 255;
      }
    }
  }

  // The canvas as one bitmap with its alpha channel (none when every pixel is opaque).
  std::unique_ptr<TVNBitmap> Snapshot() const {
    auto out = std::make_unique<TVNBitmap>();
    if (!Empty()) CopyInto(*out);
    return out;
  }
  void CopyInto(TVNBitmap& Out) const {
    const int w = fWidth, h = fHeight;
    Out.Allocate(w, h, vn24RGB);
    for (int y = 0; y < h; ++y)
      if (uint8_t* row = Out.ScanLine(y)) std::memcpy(row, &fPixels[size_t(y) * w], size_t(w) * 3);
    const bool opaque = std::all_of(fAlpha.begin(), fAlpha.end(), [](uint8_t v) { return v == 255; });
    if (opaque) {
      Out.RemoveAlphaChannel(false);
      return;
    }
    auto a = std::make_unique<TVNBitmap>();
    a->Allocate(w, h, vn8g);
    for (int y = 0; y < h; ++y)
      if (uint8_t* row = a->ScanLine(y)) std::memcpy(row, &fAlpha[size_t(y) * w], size_t(w));
    Out.ReplaceAlphaChannel(std::move(a));
    Out.AlphaChannel()->SetFull(false);
  }
  // Takes a canvas made by CopyInto back.
  void Restore(TVNBitmap& From) {
    fWidth = From.Width();
    fHeight = From.Height();
    fPixels.assign(size_t(fWidth) * size_t(fHeight), TRGB{0, 0, 0});
    fAlpha.assign(size_t(fWidth) * size_t(fHeight), 255);
    for (int y = 0; y < fHeight; ++y)
      if (const uint8_t* row = From.ScanLine(y)) std::memcpy(Pixel(0, y), row, size_t(fWidth) * 3);
    if (TVNBitmap* a = From.AlphaChannelOpt())
      for (int y = 0; y < fHeight; ++y)
        if (const uint8_t* row = a->ScanLine(y)) std::memcpy(AlphaAt(0, y), row, size_t(fWidth));
  }

  // A copy of a rectangle (pixels and alpha) and its return.
  std::unique_ptr<TVNBitmap> Save(int X, int Y, int W, int H) const {
    auto out = std::make_unique<TVNBitmap>();
    if (!Clip(X, Y, W, H)) return out;
    out->Allocate(W, H, vn24RGB);
    auto a = std::make_unique<TVNBitmap>();
    a->Allocate(W, H, vn8g);
    for (int y = 0; y < H; ++y) {
      if (uint8_t* row = out->ScanLine(y)) std::memcpy(row, &fPixels[size_t(Y + y) * fWidth + X], size_t(W) * 3);
      if (uint8_t* row = a->ScanLine(y)) std::memcpy(row, &fAlpha[size_t(Y + y) * fWidth + X], size_t(W));
    }
    out->ReplaceAlphaChannel(std::move(a));
    out->AlphaChannel()->SetFull(false);
    return out;
  }
  void Put(TVNBitmap& Part, int X, int Y) {
    int x = X, y = Y, w = Part.Width(), h = Part.Height();
    if (Part.IsEmpty() || !Clip(x, y, w, h)) return;
    TVNBitmap* a = Part.AlphaChannelOpt();
    for (int row = 0; row < h; ++row) {
      if (const uint8_t* src = Part.ScanLine(y - Y + row))
        std::memcpy(Pixel(x, y + row), src + size_t(x - X) * 3, size_t(w) * 3);
      const uint8_t* as = a ? a->ScanLine(y - Y + row) : nullptr;
      if (as) std::memcpy(AlphaAt(x, y + row), as + (x - X), size_t(w));
      else std::memset(AlphaAt(x, y + row), 255, size_t(w));
    }
  }

 private:
  TRGB* Pixel(int X, int Y) { return &fPixels[size_t(Y) * fWidth + X]; }
  uint8_t* AlphaAt(int X, int Y) { return &fAlpha[size_t(Y) * fWidth + X]; }

  int fWidth = 0, fHeight = 0;
  std::vector<TRGB> fPixels;
  std::vector<uint8_t> fAlpha;
};

// The picture handed out: the canvas converted to the highest pixel format met.
void Deliver(const TCanvas& Canvas, TVNPixelFormat Format, TVNBitmap& Out) {
  Canvas.CopyInto(Out);
  if (Format != vnNull && Format < vn24RGB) VNConvertPixelFormat(Out, Format);
}

}  // namespace

int ComposeGifFrames(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                     TGifCanvasState* State, bool Keep, const TGifFrameSink& Sink) {
  int last = -1;
  const int64_t start = Stream.Position();
  const int64_t streamSize = Stream.Size();
  const int target = Params.GIF_ImageIndex();
  const bool native = Params.NativePixelFormat();

  // First walk: the frame count, which decides whether frames are composed at all.
  int count = 0;
  {
    TIOParams scratch;
    TGifWalker walker(Stream, Progress);
    if (!walker.Start(scratch)) return 0;
    TGifFrame f;
    while (walker.Next(f, false, scratch)) {
    }
    count = walker.FramesMet();
  }
  Stream.SetPosition(start);
  if (IsAborted(Progress)) return 0;
  TGifWalker walker(Stream, Progress);
  if (!walker.Start(Params)) return 0;
  const int goal = Sink ? std::max(0, count - 1) : target;
  const bool multi = count > 1;

  TCanvas canvas;
  TVNPixelFormat format = vnNull;
  int prevDisposal = 0;
  int px = 0, py = 0, pw = 0, ph = 0;
  std::unique_ptr<TVNBitmap> saved;  // under the previous frame, for restoring
  int sx = 0, sy = 0;
  int first = 0;
  bool composed = false;
  const bool resume = !Sink && State && State->Canvas && !State->Canvas->IsEmpty() && multi &&
                      (State->Index == goal || State->Index == goal - 1);
  if (resume) {
    canvas.Restore(*State->Canvas);
    format = State->Format;
    prevDisposal = State->Disposal;
    px = State->X;
    py = State->Y;
    pw = State->W;
    ph = State->H;
    saved = std::move(State->Saved);
    sx = State->X;
    sy = State->Y;
    first = State->Index + 1;
    composed = State->Index == goal;
  }
  if (State) {
    State->Canvas.reset();
    State->Saved.reset();
    State->Index = -1;
  }

  std::unique_ptr<TVNMask> mask;
  TGifFrame f;
  int k = 0;
  for (; k <= goal && !IsAborted(Progress); ++k) {
    const bool decode = k >= first;
    if (!walker.Next(f, decode, Params)) break;
    GifFrameToParams(f, Params);
    if (!decode) continue;
    format = std::max(format, GifFrameFormat(f, native));
    if (!multi) {
      // A single frame is the picture itself.
      GifFrameToBitmap(f, Bitmap, native, false, mask);
      Bitmap.RemoveAlphaChannel(false);
      if (mask && !mask->IsEmpty()) {
        auto alpha = std::make_unique<TVNBitmap>();
        alpha->CopyFromTVNMask(mask.get());
        if (alpha->PixelFormat() != vn8g) VNConvertPixelFormat(*alpha, vn8g);
        Bitmap.ReplaceAlphaChannel(std::move(alpha));
      }
      composed = !Bitmap.IsEmpty();
      if (Sink && composed && !Sink(k, Bitmap, Params)) break;
      VNReportProgress(Progress, k * 100 / count, last);
      continue;
    }

    const TRGB background = Params.GIF_Background();
    if (prevDisposal == ioGIF_RestorePrev && saved) canvas.Put(*saved, sx, sy);
    if (prevDisposal == ioGIF_DrawBackground) canvas.Dispose(px, py, pw, ph, background);

    // The canvas: the screen, enlarged for a larger frame (a frame without area paints nothing
    // and enlarges nothing). Sizes the data could never justify are not allocated.
    const int fw = f.Width > 0 && f.Height > 0 ? f.Width : 0, fh = fw > 0 ? f.Height : 0;
    auto affordable = [&](int64_t W, int64_t H) { return W * H <= kFreeScreen || W * H <= 4096 * streamSize; };
    int needW = std::max(Params.GIF_WinWidth(), fw), needH = std::max(Params.GIF_WinHeight(), fh);
    if (!affordable(needW, needH)) {
      needW = fw;
      needH = fh;
    }
    needW = std::max(needW, canvas.Width());
    needH = std::max(needH, canvas.Height());
    if (!affordable(needW, needH)) {
      needW = canvas.Empty() ? fw : canvas.Width();
      needH = canvas.Empty() ? fh : canvas.Height();
    }
    if (needW <= 0 || needH <= 0 || !affordable(needW, needH)) continue;
    VNCheckPixelLimit(needW, needH);
    canvas.Ensure(needW, needH, background, f.HasTransparency());
    if (f.Disposal() == ioGIF_RestorePrev) {
      saved = canvas.Save(f.X, f.Y, f.Width, f.Height);
      sx = std::max(0, f.X);
      sy = std::max(0, f.Y);
    } else if (prevDisposal == ioGIF_RestorePrev) {
      // The saved picture stays for a run of frames restoring to it only while they restore.
      saved.reset();
    }
    canvas.Draw(f);
    f.Indices = std::vector<uint8_t>();
    prevDisposal = f.Disposal();
    px = f.X;
    py = f.Y;
    pw = f.Width;
    ph = f.Height;
    composed = true;
    if (Sink) {
      Deliver(canvas, format, Bitmap);
      Params.SetGIF_Action(ioGIF_DrawBackground);
      Params.SetGIF_XPos(0);
      Params.SetGIF_YPos(0);
      Params.SetWidth(canvas.Width());
      Params.SetHeight(canvas.Height());
      if (!Sink(k, Bitmap, Params)) break;
    }
    VNReportProgress(Progress, k * 100 / count, last);
  }
  // The rest of the file: comments and the frame count.
  if (!IsAborted(Progress)) {
    TGifFrame rest;
    TIOParams scratch;
    while (walker.Next(rest, false, Params)) {
    }
  }
  Params.SetImageCount(count);

  if (multi && !canvas.Empty()) {
    if (!Sink) Deliver(canvas, format, Bitmap);
    Params.SetGIF_Action(ioGIF_DrawBackground);
    Params.SetGIF_XPos(0);
    Params.SetGIF_YPos(0);
    Params.SetWidth(canvas.Width());
    Params.SetHeight(canvas.Height());
    Params.SetOriginalWidth(canvas.Width());
    Params.SetOriginalHeight(canvas.Height());
    if (State && Keep && composed) {
      State->Canvas = canvas.Snapshot();
      State->Index = std::min(goal, k - 1);
      State->Disposal = prevDisposal;
      State->X = px;
      State->Y = py;
      State->W = pw;
      State->H = ph;
      State->Format = format;
      State->Saved = std::move(saved);
    }
  }
  Params.SetImageIndex(target);
  if (!IsAborted(Progress)) VNReportProgress(Progress, 100, last);
  return composed ? count : 0;
}

}  // namespace varnix
