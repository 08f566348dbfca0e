// Drawing on a TVNSurface: rectangles, lines, pixels, text output and nearest-pixel blits. All
// coordinates are clipped in 64-bit arithmetic before any row is touched.
#include "platform/VNCanvas.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/VNCanvasText.h"

namespace varnix {

namespace {

// Channels in the order in which a pixel's bytes lie in surface memory, blue first. Brace
// initialisers such as {e[0], e[1], e[2]} depend on this order.
struct Bgr {
  uint8_t b, g, r;
};

// System colours are resolved before the channels are split: clWindow (0xFF000005) becomes FFFFFF.
// Split directly, it would give red 5 and nothing else.
Bgr ToBgr(TColor c) {
  const TColor v = ColorToRGB(c);
  return {GetBValue(v), GetGValue(v), GetRValue(v)};
}

// Half-open integer box in 64 bits, so that coordinates near the int limits never overflow.
struct Box {
  int64_t x1, y1, x2, y2;
  // An inverted box counts as empty too, so callers can pass edges that have crossed.
  bool Empty() const { return x2 <= x1 || y2 <= y1; }
};

// Boxes that do not meet give a zero-size box, never a negative one: columns 0..4 and 10..12 give
// x1 = 10 and x2 = 4, and x2 is then raised to 10.
Box Intersect(const Box& a, const Box& b) {
  Box r{std::max(a.x1, b.x1), std::max(a.y1, b.y1), std::min(a.x2, b.x2), std::min(a.y2, b.y2)};
  if (r.x2 < r.x1) r.x2 = r.x1;
  if (r.y2 < r.y1) r.y2 = r.y1;
  return r;
}

Box ToBox(const TRect& r) { return {r.Left, r.Top, r.Right, r.Bottom}; }

// C++ division truncates toward zero, which would round negative slopes the other way. For -3 / 2
// the quotient -1 leaves a remainder, so it is lowered to -2.
int64_t FloorDiv(__int128 a, __int128 b) {  // b > 0
  __int128 q = a / b;
  if ((a % b) != 0 && a < 0) --q;
  return int64_t(q);
}

// Dash patterns of 1-pixel pens: alternating on/off run lengths.
struct DashPattern {
  // Runs at even indexes are drawn, those at odd indexes are gaps. Only the first count entries
  // are used, and period must equal their sum (9 + 6 + 3 + 6 = 24), because PenDashOn reduces the
  // phase by it.
  int runs[6];
  int count;
  int period;
};
// Callers also use the result as the test for "dashed": nullptr means that the pen has no gaps.
const DashPattern* PatternFor(TPenStyle s) {
  static const DashPattern dash{{18, 6}, 2, 24};
  static const DashPattern dot{{3, 3}, 2, 6};
  static const DashPattern dashDot{{9, 6, 3, 6}, 4, 24};
  static const DashPattern dashDotDot{{9, 3, 3, 3, 3, 3}, 6, 24};
  static const DashPattern alternate{{1, 1}, 2, 2};
  switch (s) {
    case psDash: return &dash;
    case psDot: return &dot;
    case psDashDot: return &dashDot;
    case psDashDotDot: return &dashDotDot;
    case psAlternate: return &alternate;
    default: return nullptr;
  }
}

// c must be positive. Doubling both sides adds the half without fractions: 5 * 1 / 2 gives (10 +
// 2) / 4 = 3, and -5 gives -3 because the sign is put back last.
int MulDiv(int a, int b, int c) {  // rounds halves away from zero, like the system's MulDiv
  const int64_t n = int64_t(a) * b;
  const int64_t q = (std::abs(n) * 2 + c) / (int64_t(c) * 2);
  return int(n < 0 ? -q : q);
}

}  // namespace

// ---- Surface, font, pen, brush -------------------------------------------------------------------

TVNSurface TVNSurface::TopDown(uint8_t* Buffer, int Width, int Height, int BitsPerPixel, int64_t RowLen) {
  // Only the pointer is kept, so the buffer must outlive every use of the surface.
  TVNSurface s;
  s.Bits = Buffer;
  s.Stride = RowLen;
  s.Width = Width;
  s.Height = Height;
  s.BitsPerPixel = BitsPerPixel;
  return s;
}

TVNSurface TVNSurface::BottomUp(uint8_t* Buffer, int Width, int Height, int BitsPerPixel, int64_t RowLen) {
  TVNSurface s = TopDown(Buffer, Width, Height, BitsPerPixel, RowLen);
  // The top row is the last one in memory, so Bits starts there and the negative stride walks
  // back. With 3 rows of 16 bytes, Bits is Buffer + 32 and row 2 lands at Buffer + 0.
  if (Buffer && Height > 0) s.Bits = Buffer + int64_t(Height - 1) * RowLen;
  s.Stride = -RowLen;
  return s;
}

// Points and height have opposite signs. At 96 pixels per inch, size 10 is stored as height -13
// (13.33 rounded) and reads back as 10 (9.75 rounded).
int TVNFont::Size() const { return -MulDiv(fHeight, 72, PixelsPerInch()); }
void TVNFont::SetSize(int v) { SetHeight(-MulDiv(v, PixelsPerInch(), 72)); }

// The fields are copied directly so that Changed runs once, after the whole font is consistent. It
// runs even when the values were equal; only self-assignment skips it.
void TVNFont::Assign(const TVNFont& Source) {
  if (&Source == this) return;
  fName = Source.fName;
  fHeight = Source.fHeight;
  fStyle = Source.fStyle;
  fColor = Source.fColor;
  Changed();
}

void TVNPen::Assign(const TVNPen& Source) {
  if (&Source == this) return;
  fColor = Source.fColor;
  fWidth = Source.fWidth;
  fStyle = Source.fStyle;
  Changed();
}

void TVNBrush::Assign(const TVNBrush& Source) {
  if (&Source == this) return;
  fColor = Source.fColor;
  fStyle = Source.fStyle;
  Changed();
}

// ---- Canvas state -------------------------------------------------------------------------------

void TVNCanvas::SetSurface(const TVNSurface& Surface) {
  fSurface = Surface;
  // Must follow the assignment, since the clip is taken from the new surface. A clip set for the
  // previous surface is lost.
  ResetClip();
}

void TVNCanvas::ResetClip() {
  // Without a valid surface the clip is empty, which makes FillBox a no-op.
  fClip = fSurface.Valid() ? TRect{0, 0, fSurface.Width, fSurface.Height} : TRect{};
}

void TVNCanvas::SetClipRect(const TRect& R) {
  if (!fSurface.Valid()) {
    fClip = {};
    return;
  }
  // The clip never reaches beyond the surface. PutPixel and FillBox rely on this, as they make no
  // check of their own against the surface size.
  Box b = Intersect(ToBox(R), Box{0, 0, fSurface.Width, fSurface.Height});
  fClip = {int(b.x1), int(b.y1), int(b.x2), int(b.y2)};
}

// ---- Pixel primitives ---------------------------------------------------------------------------
// Callers pass coordinates already inside fClip (PutPixel) or clip here (FillSpan, FillBox).

void TVNCanvas::PutPixel(int X, int Y, uint32_t Packed) {
  uint8_t* row = fSurface.Row(Y);
  if (!row) return;
  const int bpp = fSurface.BitsPerPixel / 8;
  uint8_t* p = row + int64_t(X) * bpp;
  // Packed holds blue in its low byte, the reverse of TColor; build it with Pack.
  p[0] = uint8_t(Packed);
  p[1] = uint8_t(Packed >> 8);
  p[2] = uint8_t(Packed >> 16);
  // When OpaqueAlpha is off, the fourth byte of a 32-bit pixel keeps its old value.
  if (bpp == 4 && fSurface.OpaqueAlpha) p[3] = 255;
}

// X2 is exclusive here, unlike in PenSpan.
void TVNCanvas::FillSpan(int64_t X1, int64_t X2, int64_t Y, uint32_t Packed) {
  FillBox(X1, Y, X2, Y + 1, Packed);
}

void TVNCanvas::FillBox(int64_t X1, int64_t Y1, int64_t X2, int64_t Y2, uint32_t Packed) {
  // After this step the coordinates fit an int, which makes the narrowing of y below lossless.
  Box b = Intersect(Box{X1, Y1, X2, Y2}, ToBox(fClip));
  if (b.Empty()) return;
  const int bpp = fSurface.BitsPerPixel / 8;
  const uint8_t c0 = uint8_t(Packed), c1 = uint8_t(Packed >> 8), c2 = uint8_t(Packed >> 16);
  const bool alpha = bpp == 4 && fSurface.OpaqueAlpha;
  for (int64_t y = b.y1; y < b.y2; ++y) {
    uint8_t* row = fSurface.Row(int(y));
    if (!row) continue;
    uint8_t* p = row + b.x1 * bpp;
    for (int64_t x = b.x1; x < b.x2; ++x, p += bpp) {
      p[0] = c0;
      p[1] = c1;
      p[2] = c2;
      if (alpha) p[3] = 255;
    }
  }
}

// Turns the channels into the packed form of the pixel primitives: clRed, 0x0000FF as a TColor,
// becomes 0xFF0000. Passing a TColor straight to FillBox would swap red and blue.
static uint32_t Pack(Bgr c) { return uint32_t(c.b) | uint32_t(c.g) << 8 | uint32_t(c.r) << 16; }

// X2 and Y2 are exclusive. Hatch styles write only the hatch lines; the pixels between them keep
// what was there.
void TVNCanvas::FillBrush(int64_t X1, int64_t Y1, int64_t X2, int64_t Y2) {
  const TBrushStyle style = fBrush.Style();
  if (style == bsClear || !fSurface.Valid()) return;
  const uint32_t c = Pack(ToBgr(fBrush.Color()));
  if (style == bsSolid) {
    FillBox(X1, Y1, X2, Y2, c);
    return;
  }
  // Hatches on an 8-pixel grid anchored at the surface origin.
  Box b = Intersect(Box{X1, Y1, X2, Y2}, ToBox(fClip));
  for (int64_t y = b.y1; y < b.y2; ++y) {
    for (int64_t x = b.x1; x < b.x2; ++x) {
      const bool h = (y & 7) == 0, v = (x & 7) == 0;
      // The mask also works when x - y is negative: x = 0, y = 8 gives -8 & 7 = 0. The first test
      // draws lines falling to the right, (3,3) then (4,4); the second draws rising ones, (3,5)
      // then (4,4).
      const bool fd = ((x - y) & 7) == 0, bd = ((x + y) & 7) == 0;
      bool on = false;
      switch (style) {
        case bsHorizontal: on = h; break;
        case bsVertical: on = v; break;
        case bsFDiagonal: on = fd; break;
        case bsBDiagonal: on = bd; break;
        case bsCross: on = h || v; break;
        case bsDiagCross: on = fd || bd; break;
        default: break;
      }
      if (on) PutPixel(int(x), int(y), c);
    }
  }
}

// Walks the runs until the phase falls inside one. For psDashDot at phase 40: 40 % 24 = 16, less 9
// and 6 leaves 1, which lies in run 2, an even index, so the pixel is drawn.
bool TVNCanvas::PenDashOn(int64_t Phase) const {
  const DashPattern* p = PatternFor(fPen.Style());
  if (!p) return true;
  int64_t t = Phase % p->period;
  // The remainder of a negative phase is negative; this brings it back into 0..period-1.
  if (t < 0) t += p->period;
  for (int i = 0; i < p->count; ++i) {
    if (t < p->runs[i]) return (i & 1) == 0;
    t -= p->runs[i];
  }
  return true;
}

// One-pixel pen along row Y from X1 to X2 inclusive (X2 < X1 walks leftwards); Phase counts the
// pixels walked so far so that dashes continue round corners.
void TVNCanvas::PenSpan(int X1, int X2, int Y, int64_t& Phase) {
  const int64_t len = int64_t(std::abs(int64_t(X2) - X1)) + 1;
  const int step = X2 >= X1 ? 1 : -1;
  const uint32_t c = Pack(ToBgr(fPen.Color()));
  if (!PatternFor(fPen.Style())) {
    // The inclusive end becomes exclusive by the + 1. Solid pens leave the clipping to FillBox.
    FillSpan(std::min(X1, X2), std::max(X1, X2) + 1, Y, c);
  } else if (Y >= fClip.Top && Y < fClip.Bottom) {
    // Only the walk indexes that land inside the clip are visited.
    int64_t k0 = step > 0 ? int64_t(fClip.Left) - X1 : int64_t(X1) - (int64_t(fClip.Right) - 1);
    // k counts pixels from X1 in walking direction. Walking left from X1 = 10 with clip columns
    // 2..7, k runs from 3 to 8, which are columns 7 down to 2.
    int64_t k1 = step > 0 ? int64_t(fClip.Right) - 1 - X1 : int64_t(X1) - fClip.Left;
    k0 = std::max<int64_t>(k0, 0);
    k1 = std::min<int64_t>(k1, len - 1);
    for (int64_t k = k0; k <= k1; ++k)
      if (PenDashOn(Phase + k)) PutPixel(int(X1 + k * step), Y, c);
  }
  // The full length is added even when part or all of the span was clipped, so the dashes of the
  // next side do not shift with the clip.
  Phase += len;
}

// The vertical counterpart of PenSpan, with both ends inclusive and the same shared Phase.
void TVNCanvas::PenColumn(int X, int Y1, int Y2, int64_t& Phase) {
  const int64_t len = int64_t(std::abs(int64_t(Y2) - Y1)) + 1;
  const int step = Y2 >= Y1 ? 1 : -1;
  const uint32_t c = Pack(ToBgr(fPen.Color()));
  if (!PatternFor(fPen.Style())) {
    FillBox(X, std::min(Y1, Y2), X + 1, std::max(Y1, Y2) + 1, c);
  } else if (X >= fClip.Left && X < fClip.Right) {
    int64_t k0 = step > 0 ? int64_t(fClip.Top) - Y1 : int64_t(Y1) - (int64_t(fClip.Bottom) - 1);
    int64_t k1 = step > 0 ? int64_t(fClip.Bottom) - 1 - Y1 : int64_t(Y1) - fClip.Top;
    k0 = std::max<int64_t>(k0, 0);
    k1 = std::min<int64_t>(k1, len - 1);
    for (int64_t k = k0; k <= k1; ++k)
      if (PenDashOn(Phase + k)) PutPixel(X, int(Y1 + k * step), c);
  }
  Phase += len;
}

// ---- Shapes ---------------------------------------------------------------------------------------

void TVNCanvas::Rectangle(int X1, int Y1, int X2, int Y2) {
  if (!fSurface.Valid()) return;
  // Corners may come in either order; after the swaps X2 and Y2 are the exclusive edges.
  if (X2 < X1) std::swap(X1, X2);
  if (Y2 < Y1) std::swap(Y1, Y2);
  if (X1 == X2 || Y1 == Y2) return;
  if (fPen.Style() == psClear) {
    // Without an outline the fill ends one pixel earlier at the right and bottom: 0,0,10,10 covers
    // columns and rows 0 to 8.
    FillBrush(X1, Y1, X2 - 1, Y2 - 1);
    return;
  }
  const int64_t w = fPen.Width();
  Box o{X1, Y1, X2, Y2};  // outer edge of the outline
  if (w > 1 && fPen.Style() != psInsideFrame) {
    // An even width puts the extra pixel outside at the left and top. Width 4 on columns 10..19
    // gives before = 2 and after = 1, so the outer edge runs from 8 to 21 (exclusive).
    const int64_t before = w / 2, after = w - 1 - w / 2;  // pen centred on the 1-pixel outline
    o = {X1 - before, Y1 - before, int64_t(X2) + after, int64_t(Y2) + after};
  }
  // Interior first, then the outline over it.
  if (o.x2 - o.x1 > 2 * w && o.y2 - o.y1 > 2 * w) FillBrush(o.x1 + w, o.y1 + w, o.x2 - w, o.y2 - w);
  const uint32_t c = Pack(ToBgr(fPen.Color()));
  // Dash patterns apply to one-pixel pens only; wider pens with a dashed style are drawn solid.
  if (w == 1 && PatternFor(fPen.Style())) {
    int64_t phase = 0;
    const int l = X1, t = Y1, r = X2 - 1, b = Y2 - 1;
    // The four sides are walked clockwise with one running phase, and each corner belongs to one
    // side only. A 4 x 3 rectangle walks 4 + 2 + 3 + 1 = 10 pixels.
    PenSpan(l, r, t, phase);
    if (b > t) PenColumn(r, t + 1, b, phase);
    if (b > t && r > l) PenSpan(r - 1, l, b, phase);
    // With only two rows there is nothing left between the corners; without the b > t + 1 test the
    // column would walk over them again.
    if (b > t + 1 && r > l) PenColumn(l, b - 1, t + 1, phase);
    return;
  }
  const int64_t x1 = o.x1, y1 = o.y1, x2 = o.x2, y2 = o.y2, wi = w;
  // The opposite sides touch or overlap, so no interior is left and one solid box replaces the
  // four bands.
  if (o.x2 - o.x1 <= 2 * w || o.y2 - o.y1 <= 2 * w) {
    FillBox(x1, y1, x2, y2, c);
    return;
  }
  FillBox(x1, y1, x2, y1 + wi, c);                 // top
  FillBox(x1, y2 - wi, x2, y2, c);                 // bottom
  // The side bands leave out the corners, which the top and bottom bands already cover.
  FillBox(x1, y1 + wi, x1 + wi, y2 - wi, c);       // left
  FillBox(x2 - wi, y1 + wi, x2, y2 - wi, c);       // right
}

// Right and Bottom are exclusive, and an inverted rectangle draws nothing, since the edges are not
// swapped as in Rectangle.
void TVNCanvas::FillRect(const TRect& R) { FillBrush(R.Left, R.Top, R.Right, R.Bottom); }

// The frame is one pixel wide and takes the brush's colour, not the pen's. A hatched brush gives a
// solid frame.
void TVNCanvas::FrameRect(const TRect& R) {
  if (fBrush.Style() == bsClear || !fSurface.Valid() || R.Right <= R.Left || R.Bottom <= R.Top) return;
  const uint32_t c = Pack(ToBgr(fBrush.Color()));
  FillBox(R.Left, R.Top, R.Right, R.Top + 1, c);
  FillBox(R.Left, R.Bottom - 1, R.Right, R.Bottom, c);
  FillBox(R.Left, R.Top + 1, R.Left + 1, R.Bottom - 1, c);
  FillBox(R.Right - 1, R.Top + 1, R.Right, R.Bottom - 1, c);
}

void TVNCanvas::LineTo(int X, int Y) {
  const TPoint from = fPenPos;
  // The position moves before any early return, so a chain of LineTo calls stays connected even
  // when a segment is not drawn.
  fPenPos = {X, Y};
  if (!fSurface.Valid() || fPen.Style() == psClear) return;
  const int64_t x0 = from.X, y0 = from.Y, dx = int64_t(X) - x0, dy = int64_t(Y) - y0;
  if (dx == 0 && dy == 0) return;
  const int64_t w = fPen.Width();
  const bool dashed = w == 1 && PatternFor(fPen.Style());
  const uint32_t c = Pack(ToBgr(fPen.Color()));
  // Stepping along the longer axis gives one position per step, so the line has no gaps.
  const bool xMajor = std::abs(dx) >= std::abs(dy);
  const int64_t n = xMajor ? std::abs(dx) : std::abs(dy);  // pixels drawn: the end point is excluded
  const int64_t major = xMajor ? dx : dy, minor = xMajor ? dy : dx;
  const int64_t step = major > 0 ? 1 : -1;
  // Only the steps whose major coordinate can reach the clip (widened by the pen) are walked.
  const int64_t lo = xMajor ? int64_t(fClip.Left) - w : int64_t(fClip.Top) - w;
  const int64_t hi = xMajor ? int64_t(fClip.Right) + w : int64_t(fClip.Bottom) + w;
  const int64_t start = xMajor ? x0 : y0;
  // Steps are counted from the start point, not from the clip edge, which keeps slope and dashes
  // the same however much is clipped away.
  int64_t k0 = step > 0 ? lo - start : start - hi;
  int64_t k1 = step > 0 ? hi - start : start - lo;
  k0 = std::max<int64_t>(k0, 0);
  k1 = std::min<int64_t>(k1, n - 1);
  for (int64_t k = k0; k <= k1; ++k) {
    if (dashed && !PenDashOn(k)) continue;
    // Nearest pixel to the ideal line on the minor axis.
    const int64_t m = FloorDiv(__int128(2) * k * minor + n, __int128(2) * n);
    // m is the minor offset rounded to nearest, halves upward. From (0,0) to (4,2), n = 4 and k =
    // 1, 2, 3 give 1, 1, 2. The product can pass 64 bits for far-apart points, hence __int128.
    const int64_t px = xMajor ? x0 + k * step : x0 + m;
    const int64_t py = xMajor ? y0 + m : y0 + k * step;
    if (w == 1) {
      if (px >= fClip.Left && px < fClip.Right && py >= fClip.Top && py < fClip.Bottom) PutPixel(int(px), int(py), c);
    } else {
      // A wide pen stamps a w x w square at each step. For w = 4 it reaches 2 pixels to the left
      // and up, 1 to the right and down.
      const int64_t bx = px - w / 2, by = py - w / 2;
      Box b = Intersect(Box{bx, by, bx + w, by + w}, ToBox(fClip));
      FillBox(b.x1, b.y1, b.x2, b.y2, c);
    }
  }
}

TColor TVNCanvas::Pixel(int X, int Y) const {
  // Reading is bounded by the surface, not by the clip; anything outside answers clNone.
  if (!fSurface.Valid() || X < 0 || Y < 0 || X >= fSurface.Width || Y >= fSurface.Height) return clNone;
  const uint8_t* row = fSurface.Row(Y);
  if (!row) return clNone;
  const uint8_t* p = row + int64_t(X) * (fSurface.BitsPerPixel / 8);
  return RGBColor(p[2], p[1], p[0]);
}

// Unlike Pixel, writing obeys the clip; a point outside it is ignored.
void TVNCanvas::SetPixel(int X, int Y, TColor Color) {
  if (!fSurface.Valid() || X < fClip.Left || Y < fClip.Top || X >= fClip.Right || Y >= fClip.Bottom) return;
  PutPixel(X, Y, Pack(ToBgr(Color)));
}

// ---- Text -----------------------------------------------------------------------------------------

static canvastext::FontRequest RequestOf(TVNFont& f) {
  // Underline and strike-out are not part of the request, because DrawText draws them itself as
  // bars.
  return {f.Name(), f.Height(), f.Style().Contains(fsBold), f.Style().Contains(fsItalic)};
}

// Measures without needing a surface. The height is the line's ascent plus descent, the same cell
// that DrawText fills behind the text.
TSize TVNCanvas::TextExtent(const std::string& Text) {
  const canvastext::TextLine line = canvastext::Layout(RequestOf(fFont), Text, false);
  return {line.Width, line.Ascent + line.Descent};
}

// With no opaque rectangle, the background covers just the text cell.
void TVNCanvas::TextOut(int X, int Y, const std::string& Text) { DrawText(X, Y, Text, nullptr, fClip); }

// R both limits the text and is filled whole with the brush colour, even where no text reaches. X
// and Y are still surface coordinates, not offsets within R.
void TVNCanvas::TextRect(const TRect& R, int X, int Y, const std::string& Text) {
  Box b = Intersect(ToBox(R), ToBox(fClip));
  const TRect clip{int(b.x1), int(b.y1), int(b.x2), int(b.y2)};
  DrawText(X, Y, Text, &R, clip);
}

void TVNCanvas::DrawText(int X, int Y, const std::string& Text, const TRect* Opaque, const TRect& Clip) {
  const bool draw = fSurface.Valid();
  const canvastext::TextLine line = canvastext::Layout(RequestOf(fFont), Text, draw);
  // The pen position moves to the end of the text even when nothing is drawn; the clamp keeps a
  // far-right result within an int.
  fPenPos = {int(std::clamp<int64_t>(int64_t(X) + line.Width, INT32_MIN, INT32_MAX)), Y};
  if (!draw) return;
  const Box clip = ToBox(Clip);
  if (clip.Empty()) return;
  // FillBox reads fClip, so the text's clip takes its place until the end. Layout and the early
  // returns come before this, so they cannot leave the temporary clip behind.
  const TRect saved = fClip;
  fClip = Clip;  // the fills below clip to the text's clip
  // A clear brush leaves the old pixels behind the glyphs; other styles, hatches included, fill
  // with the plain brush colour.
  if (fBrush.Style() != bsClear) {
    const uint32_t bg = Pack(ToBgr(fBrush.Color()));
    if (Opaque) {
      FillBox(Opaque->Left, Opaque->Top, Opaque->Right, Opaque->Bottom, bg);
    } else {
      const int64_t x2 = int64_t(X) + line.Width, y2 = int64_t(Y) + line.Ascent + line.Descent;
      Box cell = Intersect(Box{X, Y, x2, y2}, clip);
      FillBox(cell.x1, cell.y1, cell.x2, cell.y2, bg);
    }
  }
  const Bgr fc = ToBgr(fFont.Color());
  const int bpp = fSurface.BitsPerPixel / 8;
  const bool alpha = bpp == 4 && fSurface.OpaqueAlpha;
  // Y is the top of the text cell, so glyphs hang from a baseline that lies Ascent pixels lower.
  const int64_t baseline = int64_t(Y) + line.Ascent;
  for (const canvastext::PlacedGlyph& g : line.Glyphs) {
    const canvastext::GlyphBitmap& bm = *g.Bitmap;
    const int64_t gx = int64_t(X) + g.X + bm.Left;
    // Top counts upward from the baseline: with baseline 20, Top 9 and g.Y 0, the glyph's first
    // row is 11.
    const int64_t gy = baseline + g.Y - bm.Top;
    const Box gb = Intersect(Box{gx, gy, gx + bm.Width, gy + bm.Height}, clip);
    for (int64_t y = gb.y1; y < gb.y2; ++y) {
      uint8_t* row = fSurface.Row(int(y));
      if (!row) continue;
      // Coverage has one byte per pixel in rows of bm.Width; the offset skips the rows and columns
      // cut off by the clip.
      const uint8_t* cov = bm.Alpha.data() + (y - gy) * bm.Width + (gb.x1 - gx);
      uint8_t* p = row + gb.x1 * bpp;
      for (int64_t x = gb.x1; x < gb.x2; ++x, ++cov, p += bpp) {
        const unsigned a = *cov;
        if (a == 0) continue;
        if (a == 255) {
          p[0] = fc.b;
          p[1] = fc.g;
          p[2] = fc.r;
        } else {
          // Mixes old pixel and font colour by coverage, with 127 added to round. Old 100, font
          // 200 and a = 128 give (12700 + 25600 + 127) / 255 = 150.
          const unsigned ia = 255 - a;
          p[0] = uint8_t((p[0] * ia + fc.b * a + 127) / 255);
          p[1] = uint8_t((p[1] * ia + fc.g * a + 127) / 255);
          p[2] = uint8_t((p[2] * ia + fc.r * a + 127) / 255);
        }
        if (alpha) p[3] = 255;
      }
    }
  }
  const uint32_t ink = Pack(fc);
  const int64_t x1 = X, x2 = int64_t(X) + line.Width;
  if (fFont.Style().Contains(fsUnderline)) {
    // UnderlinePos is measured downward from the baseline to the middle of the bar: baseline 20,
    // position 3 and thickness 2 fill rows 22 and 23. StrikePos below is measured upward.
    const int64_t top = baseline + line.UnderlinePos - line.UnderlineThickness / 2;
    FillBox(x1, top, x2, top + line.UnderlineThickness, ink);
  }
  if (fFont.Style().Contains(fsStrikeOut)) {
    const int64_t top = baseline - line.StrikePos - line.StrikeThickness / 2;
    FillBox(x1, top, x2, top + line.StrikeThickness, ink);
  }
  fClip = saved;
}

// ---- Blits ----------------------------------------------------------------------------------------

namespace {

// Maps each visible destination column or row to its source index (-1: outside the source).
std::vector<int32_t> NearestMap(int64_t from, int64_t to, int64_t d0, int64_t dLen, int64_t s0, int64_t sLen,
                                int64_t srcLimit) {
  std::vector<int32_t> map(size_t(to - from));
  for (int64_t v = from; v < to; ++v) {
    // The offset is taken from the full destination, not from its visible part, so clipping does
    // not shift or rescale the picture.
    const __int128 s = __int128(s0) + VNNearestSourceIndex(v - d0, dLen, sLen);
    // A source rectangle may reach outside the source; such positions get -1, and the blit leaves
    // their pixels untouched.
    map[size_t(v - from)] = (s >= 0 && s < srcLimit) ? int32_t(s) : -1;
  }
  return map;
}

}  // namespace

void TVNCanvas::StretchDrawRows(const TRect& Dest, const TVNRowSource& Source) {
  StretchDrawRows(Dest, Source, TRect{0, 0, Source.Width, Source.Height});
}

void TVNCanvas::DrawRows(int X, int Y, const TVNRowSource& Source) {
  // Past the int range the destination would shrink and skew the mapping: clip the source instead.
  const int64_t right = std::min<int64_t>(int64_t(X) + Source.Width, INT32_MAX);
  const int64_t bottom = std::min<int64_t>(int64_t(Y) + Source.Height, INT32_MAX);
  // The source is cut to the same size as the destination, so the scale stays 1:1. At X =
  // INT32_MAX - 10, a source 50 wide is drawn as its first 10 columns.
  StretchDrawRows(TRect{X, Y, int(right), int(bottom)}, Source,
                  TRect{0, 0, int(right - X), int(bottom - Y)});
}

void TVNCanvas::StretchDrawRows(const TRect& Dest, const TVNRowSource& S, const TRect& SrcRect) {
  // An unusable surface or an empty source is ignored silently, whereas an unsupported bit count
  // raises, even if the destination would be clipped away.
  if (!fSurface.Valid() || S.Width <= 0 || S.Height <= 0 || !(S.Bits || S.RowPtr)) return;
  if (S.BitCount != 1 && S.BitCount != 8 && S.BitCount != 24 && S.BitCount != 32)
    throw EVNException("StretchDrawRows: unsupported source bit count " + std::to_string(S.BitCount));
  const int64_t dl = Dest.Left, dt = Dest.Top;
  const int64_t dw = int64_t(Dest.Right) - dl, dh = int64_t(Dest.Bottom) - dt;
  const int64_t sw = int64_t(SrcRect.Right) - SrcRect.Left, sh = int64_t(SrcRect.Bottom) - SrcRect.Top;
  // Inverted rectangles draw nothing; they do not mirror the image.
  if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return;
  const Box vis = Intersect(ToBox(Dest), ToBox(fClip));
  if (vis.Empty()) return;

  // Both maps are built once, so the pixel loop needs only lookups. They cover just the visible
  // part, which bounds their size by the clip even for a huge destination.
  const std::vector<int32_t> xmap = NearestMap(vis.x1, vis.x2, dl, dw, SrcRect.Left, sw, S.Width);
  const std::vector<int32_t> ymap = NearestMap(vis.y1, vis.y2, dt, dh, SrcRect.Top, sh, S.Height);

  Bgr lut[256];
  if (S.BitCount <= 8) {
    const int entries = S.BitCount == 1 ? 2 : 256;
    for (int i = 0; i < entries; ++i) {
      if (S.Palette) {
        if (i < S.PaletteCount) {
          // An entry starts with blue, green and red; PaletteStride allows further bytes after
          // them. Indexes at or past PaletteCount are drawn black.
          const uint8_t* e = S.Palette + int64_t(i) * S.PaletteStride;
          lut[i] = {e[0], e[1], e[2]};
        } else {
          lut[i] = {0, 0, 0};
        }
      } else {
        // Without a palette, 8-bit values are grey levels, and 1-bit pixels are black for 0 and
        // white for 1.
        const uint8_t v = S.BitCount == 1 ? uint8_t(i ? 255 : 0) : uint8_t(i);
        lut[i] = {v, v, v};
      }
    }
  }

  const int bpp = fSurface.BitsPerPixel / 8;
  const bool alpha = bpp == 4 && fSurface.OpaqueAlpha;
  for (int64_t y = vis.y1; y < vis.y2; ++y) {
    const int32_t ys = ymap[size_t(y - vis.y1)];
    if (ys < 0) continue;
    // RowPtr takes precedence over Bits, and a null row from it leaves that destination row
    // unchanged.
    const uint8_t* src = S.RowPtr ? S.RowPtr(ys) : S.Bits + int64_t(ys) * S.Stride;
    uint8_t* row = fSurface.Row(int(y));
    if (!src || !row) continue;
    uint8_t* p = row + vis.x1 * bpp;
    for (size_t i = 0; i < xmap.size(); ++i, p += bpp) {
      const int32_t xs = xmap[i];
      if (xs < 0) continue;
      Bgr c;
      switch (S.BitCount) {
        // The leftmost pixel is the byte's highest bit: xs = 10 reads byte 1, shifted right by 7 -
        // 2 = 5.
        case 1: c = lut[(src[xs >> 3] >> (7 - (xs & 7))) & 1]; break;
        case 8: c = lut[src[xs]]; break;
        case 24: c = {src[int64_t(xs) * 3], src[int64_t(xs) * 3 + 1], src[int64_t(xs) * 3 + 2]}; break;
        // The fourth source byte is not read: 32-bit sources are copied without blending.
        default: c = {src[int64_t(xs) * 4], src[int64_t(xs) * 4 + 1], src[int64_t(xs) * 4 + 2]}; break;
      }
      p[0] = c.b;
      p[1] = c.g;
      p[2] = c.r;
      if (alpha) p[3] = 255;
    }
  }
}

std::string VNResolveFontFamily(const std::string& Name, bool Bold, bool Italic) {
  // The request needs a height, so a fixed one fills the field; the caller's font size plays no
  // part in the answer.
  return canvastext::ResolvedFamily({Name, -11, Bold, Italic});
}

std::string VNFontFamilyForChar(const std::string& Name, bool Bold, char32_t Ch) {
  // Italic is fixed to false, so the family is looked up for the upright face even if the text is
  // italic.
  return canvastext::FamilyForChar({Name, -11, Bold, false}, Ch);
}

}  // namespace varnix
