#pragma once
// The 2-D drawing canvas: font, pen and brush, text measurement and output, rectangles and
// nearest-pixel stretched blits of 1-, 8-, 24- and 32-bit rows, drawn onto the rows of a
// caller-provided 24- or 32-bit surface. Every operation is clipped to the surface (and to an
// optional clip rectangle); nothing is ever written outside the surface's rows.
//
// Text: faces are chosen by fontconfig from the family name and the bold/italic style, shaped by
// HarfBuzz and rasterised (anti-aliased) by FreeType. Characters the face lacks are drawn with the
// first installed font that has them. Faces, shaped strings and glyph bitmaps are cached process-wide
// behind one lock, so separate canvases may be used from different threads at the same time
// (a single canvas is not meant to be shared between threads).
#include <cstdint>
#include <functional>
#include <string>

#include "platform/VNBase.h"

namespace varnix {

// Width and height of a text, like the toolkit's TSize.
struct TSize {
  int cx = 0;
  int cy = 0;
  bool operator==(const TSize&) const = default;
};

// The pixels a canvas draws on. Row y (0 = top) starts at Bits + y * Stride, or at RowPtr(y) when
// RowPtr is set (rows kept in separate blocks). A bottom-up block is described by pointing Bits at its
// last row in memory and giving a negative Stride (see BottomUp). Pixels are B,G,R (24 bits) or B,G,R,A
// (32 bits); the fourth byte is left alone unless OpaqueAlpha is set, then every written pixel gets 255.
struct TVNSurface {
  uint8_t* Bits = nullptr;
  int64_t Stride = 0;
  int Width = 0;
  int Height = 0;
  int BitsPerPixel = 24;
  bool OpaqueAlpha = false;
  std::function<uint8_t*(int)> RowPtr;

  bool Valid() const {
    return Width > 0 && Height > 0 && (BitsPerPixel == 24 || BitsPerPixel == 32) && (Bits || RowPtr);
  }
  uint8_t* Row(int y) const { return RowPtr ? RowPtr(y) : Bits + int64_t(y) * Stride; }

  // Rows stored top row first, RowLen bytes apart, starting at Buffer.
  static TVNSurface TopDown(uint8_t* Buffer, int Width, int Height, int BitsPerPixel, int64_t RowLen);
  // Rows stored bottom row first (device-independent bitmap order), RowLen bytes apart, from Buffer.
  static TVNSurface BottomUp(uint8_t* Buffer, int Width, int Height, int BitsPerPixel, int64_t RowLen);
};

// Rows that StretchDrawRows reads: row y (0 = top) at Bits + y * Stride, or RowPtr(y) when set (a null
// answer skips that row). BitCount 1 (most significant bit = leftmost pixel), 8, 24 (B,G,R) or
// 32 (B,G,R,x). Palette for 1 and 8 bits: PaletteCount entries of B,G,R bytes, PaletteStride bytes
// apart (3 for packed triples, 4 for B,G,R,x quads); indexes beyond the palette give black. Without a
// palette, 1 bit means black/white and 8 bits a grey ramp.
struct TVNRowSource {
  const uint8_t* Bits = nullptr;
  int64_t Stride = 0;
  std::function<const uint8_t*(int)> RowPtr;
  int Width = 0;
  int Height = 0;
  int BitCount = 24;
  const uint8_t* Palette = nullptr;
  int PaletteCount = 0;
  int PaletteStride = 3;
};

// Nearest-pixel sampling shared by the canvas's stretched blits and the image resamplers: when SrcLen
// pixels are stretched onto DstLen (both > 0), destination index Dst (0 <= Dst < DstLen) shows source
// index Trunc(Dst * SrcLen / DstLen), computed exactly (128-bit product, no rounding of a ratio).
inline int64_t VNNearestSourceIndex(int64_t Dst, int64_t DstLen, int64_t SrcLen) {
  return int64_t((__int128(Dst) * SrcLen) / DstLen);
}

enum TFontStyle : uint8_t { fsBold, fsItalic, fsUnderline, fsStrikeOut };
using TFontStyles = TVNSet<TFontStyle>;

enum TPenStyle : uint8_t {
  psSolid, psDash, psDot, psDashDot, psDashDotDot, psClear, psInsideFrame, psUserStyle, psAlternate
};

enum TBrushStyle : uint8_t {
  bsSolid, bsClear, bsHorizontal, bsVertical, bsFDiagonal, bsBDiagonal, bsCross, bsDiagCross
};

// Raster operation codes of the copy mode; the canvas draws every block as a plain source copy.
using TCopyMode = int32_t;
inline constexpr TCopyMode cmSrcCopy = 0x00CC0020;

// Text font. Height > 0 is the character-cell height in pixels (ascent + descent), Height < 0 the em
// size in pixels, 0 the default size. Size is in points at 96 pixels per inch (Height = -Size * 96 / 72).
class TVNFont : public TObject {
 public:
  const std::string& Name() const { return fName; }
  void SetName(const std::string& v) { fName = v; Changed(); }
  int Height() const { return fHeight; }
  void SetHeight(int v) { fHeight = v; Changed(); }
  int Size() const;
  void SetSize(int v);
  TFontStyles Style() const { return fStyle; }
  void SetStyle(TFontStyles v) { fStyle = v; Changed(); }
  TColor Color() const { return fColor; }
  void SetColor(TColor v) { fColor = v; Changed(); }
  int PixelsPerInch() const { return 96; }

  // Copies name, height, style and colour (not the event).
  void Assign(const TVNFont& Source);

  std::function<void(TObject*)> OnChange;

 private:
  void Changed() { if (OnChange) OnChange(this); }
  std::string fName = "Tahoma";
  int fHeight = -11;
  TFontStyles fStyle;
  TColor fColor = clWindowText;
};

// Outline pen. Width below 1 counts as 1. Dashed styles apply to 1-pixel pens; wider pens draw solid.
class TVNPen : public TObject {
 public:
  TColor Color() const { return fColor; }
  void SetColor(TColor v) { fColor = v; Changed(); }
  int Width() const { return fWidth; }
  void SetWidth(int v) { fWidth = v < 1 ? 1 : v; Changed(); }
  TPenStyle Style() const { return fStyle; }
  void SetStyle(TPenStyle v) { fStyle = v; Changed(); }
  void Assign(const TVNPen& Source);

  std::function<void(TObject*)> OnChange;

 private:
  void Changed() { if (OnChange) OnChange(this); }
  TColor fColor = clBlack;
  int fWidth = 1;
  TPenStyle fStyle = psSolid;
};

// Fill brush. Hatched styles draw their lines in the brush colour and leave the gaps untouched.
class TVNBrush : public TObject {
 public:
  TColor Color() const { return fColor; }
  void SetColor(TColor v) { fColor = v; Changed(); }
  TBrushStyle Style() const { return fStyle; }
  void SetStyle(TBrushStyle v) { fStyle = v; Changed(); }
  void Assign(const TVNBrush& Source);

  std::function<void(TObject*)> OnChange;

 private:
  void Changed() { if (OnChange) OnChange(this); }
  TColor fColor = clWhite;
  TBrushStyle fStyle = bsSolid;
};

class TVNCanvas : public TObject {
 public:
  TVNCanvas() = default;
  explicit TVNCanvas(const TVNSurface& Surface) { SetSurface(Surface); }

  // The surface may be replaced at any time (the clip rectangle is reset); an invalid surface makes
  // every drawing call a no-op, while text measurement keeps working.
  const TVNSurface& Surface() const { return fSurface; }
  void SetSurface(const TVNSurface& Surface);

  TVNFont& Font() { return fFont; }
  void SetFont(const TVNFont& v) { fFont.Assign(v); }
  TVNPen& Pen() { return fPen; }
  void SetPen(const TVNPen& v) { fPen.Assign(v); }
  TVNBrush& Brush() { return fBrush; }
  void SetBrush(const TVNBrush& v) { fBrush.Assign(v); }
  TCopyMode CopyMode() const { return fCopyMode; }
  void SetCopyMode(TCopyMode v) { fCopyMode = v; }

  // Drawing is limited to ClipRect, which is always inside the surface.
  TRect ClipRect() const { return fClip; }
  void SetClipRect(const TRect& R);
  void ResetClip();

  // Text. The top of the text cell is at Y: the baseline lies at Y + ascent. With a solid brush the
  // cell (X, Y) - (X + width, Y + ascent + descent) is first filled with the brush colour. TextOut
  // moves the pen position to (X + width, Y). TextRect draws the same but clips to R and, with a solid
  // brush, fills all of R.
  TSize TextExtent(const std::string& Text);
  int TextWidth(const std::string& Text) { return TextExtent(Text).cx; }
  int TextHeight(const std::string& Text) { return TextExtent(Text).cy; }
  void TextOut(int X, int Y, const std::string& Text);
  void TextRect(const TRect& R, int X, int Y, const std::string& Text);

  // Rectangle: the second corner is exclusive. The pen outlines it (a 1-pixel pen on columns X1 and
  // X2 - 1, rows Y1 and Y2 - 1; wider pens centred on those lines, or inside them with psInsideFrame),
  // and a non-clear brush fills the inside of the outline. With a clear pen the filled area is
  // (X1, Y1) - (X2 - 1, Y2 - 1), one pixel smaller at the right and bottom.
  void Rectangle(int X1, int Y1, int X2, int Y2);
  void Rectangle(const TRect& R) { Rectangle(R.Left, R.Top, R.Right, R.Bottom); }
  // FillRect fills R (right and bottom exclusive) with the brush; FrameRect draws a 1-pixel border
  // inside R in the brush colour. A clear brush draws nothing in either.
  void FillRect(const TRect& R);
  void FrameRect(const TRect& R);

  // Lines with the pen, from the pen position to (X, Y) excluding the end point.
  TPoint PenPos() const { return fPenPos; }
  void SetPenPos(TPoint P) { fPenPos = P; }
  void MoveTo(int X, int Y) { fPenPos = {X, Y}; }
  void LineTo(int X, int Y);

  // Single pixels; reading outside the surface answers clNone.
  TColor Pixel(int X, int Y) const;
  void SetPixel(int X, int Y, TColor Color);

  // Stretched blit with nearest-pixel sampling and no averaging. For a destination rectangle of
  // width dw = Dest.Right - Dest.Left and height dh, and a source rectangle (sl, st, sw, sh), the
  // destination pixel (x, y) shows source pixel
  //     xs = sl + Trunc((x - Dest.Left) * sw / dw),   ys = st + Trunc((y - Dest.Top) * sh / dh)
  // computed exactly in 64-bit integers (the products are never negative, so Trunc is floor).
  // Destination pixels that fall outside the surface or clip rectangle, or whose source pixel lies
  // outside the source rows, are left untouched. An empty or inverted rectangle draws nothing.
  // Without SrcRect the whole source is used.
  void StretchDrawRows(const TRect& Dest, const TVNRowSource& Source);
  void StretchDrawRows(const TRect& Dest, const TVNRowSource& Source, const TRect& SrcRect);
  // One-to-one copy of the whole source with its top-left corner at (X, Y).
  void DrawRows(int X, int Y, const TVNRowSource& Source);

 private:
  void FillSpan(int64_t X1, int64_t X2, int64_t Y, uint32_t Bgr);                 // [X1, X2), clipped
  void FillBox(int64_t X1, int64_t Y1, int64_t X2, int64_t Y2, uint32_t Bgr);     // clipped
  void FillBrush(int64_t X1, int64_t Y1, int64_t X2, int64_t Y2);                 // brush, clipped
  void PenSpan(int X1, int X2, int Y, int64_t& Phase);              // pen pixels along a row
  void PenColumn(int X, int Y1, int Y2, int64_t& Phase);            // pen pixels along a column
  bool PenDashOn(int64_t Phase) const;
  void PutPixel(int X, int Y, uint32_t Bgr);
  void DrawText(int X, int Y, const std::string& Text, const TRect* Opaque, const TRect& Clip);

  TVNSurface fSurface;
  TRect fClip;
  TVNFont fFont;
  TVNPen fPen;
  TVNBrush fBrush;
  TCopyMode fCopyMode = cmSrcCopy;
  TPoint fPenPos;
};

// The family fontconfig picks for a font name and weight ("Tahoma" -> "DejaVu Sans" here), empty
// when no usable font is installed.
std::string VNResolveFontFamily(const std::string& Name, bool Bold = false, bool Italic = false);
// The family that would draw character Ch in the given font (the font itself or a fallback), empty
// when no installed font has it.
std::string VNFontFamilyForChar(const std::string& Name, bool Bold, char32_t Ch);

}  // namespace varnix
