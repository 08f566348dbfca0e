// Icon and cursor reader, icon writer.
#include "codecs/ico/ico.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include "codecs/bmpfilt/bmpfilt.h"
#include "codecs/pngfilt/pngfilt.h"
#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "image/VNParams.h"
#include "image/VNQuantizer.h"
#include "image/VNResample.h"
#include "image/VNSettings.h"
#include "platform/VNStreams.h"

namespace varnix {

namespace {

// The helpers work byte by byte, so neither alignment nor the byte order of the machine matters.
uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
int32_t SLE32(const uint8_t* p) { return int32_t(LE32(p)); }
void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}

// The flag is optional. Callers return this void call directly, which sets the flag and leaves in
// one statement.
void Abort(TProgressRec& Progress) {
  if (Progress.Aborting) Progress.Aborting->store(true);
}

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// One 16-byte directory entry. For cursors Planes and BitCount hold the hot spot.
struct TIconEntry {
  int Width = 0, Height = 0;  // 0 means 256
  int Colors = 0, Reserved = 0, Planes = 0, BitCount = 0;
  uint32_t Size = 0, Offset = 0;
};

// Reads the fields as stored: a size of 0 is not yet turned into 256 here, because later steps
// test for the 0.
TIconEntry EntryAt(const uint8_t* e) {
  TIconEntry r;
  r.Width = e[0];
  r.Height = e[1];
  r.Colors = e[2];
  r.Reserved = e[3];
  r.Planes = LE16(e + 4);
  r.BitCount = LE16(e + 6);
  r.Size = LE32(e + 8);
  r.Offset = LE32(e + 12);
  return r;
}

// Bits that hold Colors palette entries; 0 when the count says nothing.
int BitsForColors(int Colors) {
  if (Colors <= 0) return 0;
  if (Colors <= 2) return 1;
  if (Colors <= 16) return 4;
  return 8;
}

// Depths outside this list, 16 bits among them, are refused by both the reader and the writer.
bool IsDibDepth(int Bits) { return Bits == 1 || Bits == 4 || Bits == 8 || Bits == 24 || Bits == 32; }

// Rows are padded to 4 bytes. A width of 33 at 1 bit takes 8 bytes, and a width of 5 at 24 bits
// takes 16. The 64-bit type keeps the product from overflowing for large header widths.
int64_t RowBytes(int64_t Width, int Bits) { return (Width * Bits + 31) / 32 * 4; }

// A palette entry; black for an index beyond a short palette.
TRGB ColorOf(const std::vector<TRGB>& Palette, int Index) {
  return size_t(Index) < Palette.size() ? Palette[size_t(Index)] : TRGB{0, 0, 0};
}

// Reads one image of an icon or cursor. Run handles the directory and picks the entry, ReadDib
// checks the header and loads the rows, and Decode fills the bitmap and the mask. Failures set the
// abort flag and return at once, so params set before that point stay changed.
class TIconReader {
 public:
  TIconReader(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress, bool Cursor,
              bool IgnoreAlpha, std::unique_ptr<TVNMask>& Mask)
      : fStream(Stream), fBitmap(Bitmap), fParams(Params), fProgress(Progress), fCursor(Cursor),
        fIgnoreAlpha(IgnoreAlpha), fMask(Mask) {}

  void Run(TVNLargeIconMode Large, bool ParamsOnly) {
    // Offsets in the directory count from here, so an icon may start in the middle of a stream.
    fStart = fStream.Position();
    fSize = fStream.Size() - fStart;
    fMask.reset();
    if (fParams.IsResource()) return RunResource(ParamsOnly);

    uint8_t head[6];
    if (fSize < 6 || fStream.Read(head, 6) != 6) return Abort(fProgress);  // no directory
    if (head[0] == 'B' && head[1] == 'M') {
      // Data with a bitmap signature is passed to the bitmap reader, which starts again from the
      // first byte.
      fStream.SetPosition(fStart);
      LoadBmpImage(fStream, fBitmap, fParams, fProgress, ParamsOnly, false, fIgnoreAlpha, 0, fMask);
      return;
    }
    const int count = LE16(head + 4);
    // The whole directory has to fit in the data before memory is taken for it.
    if (count == 0 || 6 + int64_t(count) * 16 > fSize) return Abort(fProgress);
    std::vector<uint8_t> dir(size_t(count) * 16);
    if (fStream.Read(dir.data(), int64_t(dir.size())) != int64_t(dir.size())) return Abort(fProgress);
    const int index = fParams.ImageIndex();
    if (index < 0 || index >= count) return Abort(fProgress);
    fParams.SetImageCount(count);
    // The params have a fixed number of slots. Those behind the last image are reset, so that
    // nothing from an earlier load remains. Images past the last slot are not listed but can still
    // be chosen by index.
    for (int i = 0; i < IOICO_MAXIMAGES; ++i) {
      if (i >= count) {
        fParams.SetICO_Sizes(i, TIOICOSize());
        fParams.SetICO_BitCount(i, 0);
        continue;
      }
      const TIconEntry e = EntryAt(dir.data() + size_t(i) * 16);
      // A plausibility test: an entry with a nonzero reserved byte is accepted only when it is
      // square.
      if (e.Reserved != 0 && e.Width != e.Height) return Abort(fProgress);
      fParams.SetICO_Sizes(i, TIOICOSize{e.Width ? e.Width : 256, e.Height ? e.Height : 256});
      // In a cursor these bytes are part of the hot spot, so the depth comes from the colour count
      // instead. A count of 16 gives 4 bits, and a count of 0 is listed as 24.
      int bits = fCursor ? 0 : e.BitCount;
      if (bits == 0) bits = BitsForColors(e.Colors);
      fParams.SetICO_BitCount(i, bits ? bits : 24);
    }
    const TIconEntry e = EntryAt(dir.data() + size_t(index) * 16);
    if (fCursor) {
      fParams.SetCUR_XHotSpot(e.Planes);
      fParams.SetCUR_YHotSpot(e.BitCount);
    }
    // The smallest image header takes 40 bytes, and something has to follow it.
    if (int64_t(e.Offset) + 40 >= fSize) return Abort(fProgress);  // the image lies beyond the data
    fStream.SetPosition(fStart + e.Offset);
    uint8_t sig[8];
    if (fStream.Read(sig, 8) != 8) return Abort(fProgress);
    // The signature was only a peek, so the position goes back for whichever reader takes over.
    fStream.SetPosition(fStart + e.Offset);
    if (std::memcmp(sig, kPngSignature, 8) == 0) {
      if (fCursor) return Abort(fProgress);  // cursors hold bitmaps only
      LoadPngImage(fStream, fBitmap, fParams, fProgress, ParamsOnly);
      if (index < IOICO_MAXIMAGES) fParams.SetICO_BitCount(index, fParams.BitsPerSample() * fParams.SamplesPerPixel());
      // Count and index are set after the PNG load, so that they describe the icon directory
      // whatever that load stored.
      fParams.SetImageCount(count);
      fParams.SetImageIndex(index);
      fParams.SetICO_Format(vnifPNG);
      return;
    }
    fParams.SetICO_Format(vnifICO);
    // ReadDib uses this to replace the depth listed for this image with the one in its header.
    fIndex = index;
    ReadDib(e, true, Large, ParamsOnly);
  }

 private:
  // A resource holds one image without directory; a cursor resource starts with its hot spot.
  void RunResource(bool ParamsOnly) {
    if (fCursor) {
      uint8_t hot[4];
      if (fStream.Read(hot, 4) != 4) return Abort(fProgress);
      fParams.SetCUR_XHotSpot(LE16(hot));
      fParams.SetCUR_YHotSpot(LE16(hot + 2));
    }
    // Without a directory the one image is always number 0 of 1.
    fParams.SetImageIndex(0);
    fParams.SetImageCount(1);
    fParams.SetICO_Format(vnifICO);
    TIconEntry none;
    // ReadDib counts from fStart plus this offset: 0 for an icon and 4 for a cursor, whose hot
    // spot has been read by then.
    none.Offset = uint32_t(fStream.Position() - fStart);
    ReadDib(none, false, vnliNone, ParamsOnly);
  }

  // Expects the stream at the image header, and E.Offset to be that same place counted from
  // fStart. With HaveEntry false only the header is used, and a depth of 0 there then fails.
  void ReadDib(const TIconEntry& E, bool HaveEntry, TVNLargeIconMode Large, bool ParamsOnly) {
    uint8_t h[40];
    if (fStream.Read(h, 40) != 40) return Abort(fProgress);
    const uint32_t headerSize = LE32(h);
    // The stored height covers the colour rows and the AND rows together, so a header height of 64
    // means a picture of 32 rows.
    const int32_t hw = SLE32(h + 4), hh = SLE32(h + 8) / 2;
    const int headerBits = LE16(h + 14);
    const uint32_t compression = LE32(h + 16);
    const int32_t xppm = SLE32(h + 24), yppm = SLE32(h + 28);
    const uint32_t colorsUsed = LE32(h + 32);
    // The sign is tested on the full stored height, so rows stored from the top down are refused.
    if (headerSize < 40 || headerSize > 1024 || SLE32(h + 8) < 0) return Abort(fProgress);

    int bits = headerBits;
    // The entry's bit count comes first and its colour count second. A cursor skips the first
    // step, since that field holds a hot spot value.
    if (bits == 0 && HaveEntry && !fCursor) bits = E.BitCount;
    if (bits == 0 && HaveEntry) bits = BitsForColors(E.Colors);
    if (bits == 0 || !IsDibDepth(bits)) return Abort(fProgress);  // no depth, or one not decoded here
    // Bit fields are only taken in their usual order (blue, green, red from the low byte up).
    if (compression != 0 && !(compression == 3 && bits == 32)) return Abort(fProgress);

    // Size: the header's, unless it agrees with the entry; an entry of 0 means 256.
    int w = HaveEntry ? (E.Width ? E.Width : 256) : 0;
    int hgt = HaveEntry ? (E.Height ? E.Height : 256) : 0;
    // Any difference in width or height makes the header win for both values.
    if (!HaveEntry || hw != w || hh != hgt) {
      w = hw;
      hgt = hh;
    }
    if (w <= 0 || hgt <= 0) return Abort(fProgress);  // a size of 0

    fParams.SetWidth(w);
    fParams.SetHeight(hgt);
    fParams.SetOriginalWidth(w);
    fParams.SetOriginalHeight(hgt);
    // 3780 pixels per metre give 96 dpi. Zero or a negative value takes the default from the
    // global settings.
    const auto dpi = [](int32_t ppm, int def) { return ppm > 0 ? int(std::lround(ppm / 100.0 * 2.54)) : def; };
    fParams.UpdateDpi(dpi(xppm, VNGlobalSettings().DefaultDpiX()), dpi(yppm, VNGlobalSettings().DefaultDpiY()));
    // The depth the image has, whatever its entry said.
    if (HaveEntry && fIndex < IOICO_MAXIMAGES) fParams.SetICO_BitCount(fIndex, bits);
    // Colour images are described as 8 bits with 3 or 4 samples, palette images as one sample of
    // their full depth.
    fParams.SetBitsPerSample(bits > 8 ? 8 : bits);
    fParams.SetSamplesPerPixel(bits > 8 ? (bits == 32 ? 4 : 3) : 1);

    // Palette: 2^bits entries, fewer when the header says so.
    int colors = 0;
    if (bits <= 8) {
      colors = 1 << bits;
      if (colorsUsed > 0 && colorsUsed < uint32_t(colors)) colors = int(colorsUsed);
    }
    // With a 40-byte header three 4-byte masks stand between header and palette; a longer header
    // already contains them.
    const int64_t paletteAt = int64_t(E.Offset) + headerSize + (compression == 3 && headerSize == 40 ? 12 : 0);
    const int64_t dataAt = paletteAt + int64_t(colors) * 4;
    const int64_t xorStride = RowBytes(w, bits), andStride = RowBytes(w, 1);
    const int64_t xorBytes = xorStride * hgt, andBytes = andStride * hgt;
    // The first test keeps the subtraction from going negative, and comparing with the remainder
    // avoids adding large values.
    if (dataAt > fSize || xorBytes > fSize - dataAt) return Abort(fProgress);  // the rows are not all there
    // Missing AND rows are no error: AndBit then answers false for every pixel.
    bool haveAnd = andBytes <= fSize - dataAt - xorBytes;
    // A colour profile stored right after the colour rows leaves no room for AND rows.
    if (headerSize >= 124 && haveAnd) {
      uint8_t v5[8];
      fStream.SetPosition(fStart + E.Offset + 112);
      if (fStream.Read(v5, 8) == 8 && LE32(v5 + 4) > 0) {
        const int64_t profileAt = int64_t(E.Offset) + LE32(v5);
        // The profile's offset counts from the image header. If its bytes overlap the place where
        // AND rows would lie, those bytes are profile data and must not be read as transparency.
        if (profileAt < dataAt + xorBytes + andBytes && profileAt + LE32(v5 + 4) > dataAt + xorBytes) haveAnd = false;
      }
    }

    // Stays empty above 8 bits.
    std::vector<TRGB> palette(size_t(colors), TRGB{0, 0, 0});
    if (colors > 0) {
      std::vector<uint8_t> raw(size_t(colors) * 4);
      fStream.SetPosition(fStart + paletteAt);
      if (fStream.Read(raw.data(), int64_t(raw.size())) != int64_t(raw.size())) return Abort(fProgress);
      // Entries take 4 bytes each in the file; the fourth is skipped.
      for (int i = 0; i < colors; ++i) palette[size_t(i)] = TRGB{raw[4 * size_t(i)], raw[4 * size_t(i) + 1], raw[4 * size_t(i) + 2]};
      fParams.InitColorMap(colors, palette.data());
    } else {
      fParams.FreeColorMap();
    }
    // By now all params are set, while no pixel row has been read and no bitmap allocated.
    if (ParamsOnly) return;

    // Has to precede the allocations, whose sizes come straight from the file.
    VNCheckPixelLimit(w, hgt);
    std::vector<uint8_t> xorRows(static_cast<size_t>(xorBytes));
    std::vector<uint8_t> andRows(haveAnd ? static_cast<size_t>(andBytes) : 0);
    fStream.SetPosition(fStart + dataAt);
    if (fStream.Read(xorRows.data(), xorBytes) != xorBytes) return Abort(fProgress);
    if (haveAnd && fStream.Read(andRows.data(), andBytes) != andBytes) return Abort(fProgress);
    Decode(bits, w, hgt, palette, xorRows, xorStride, andRows, andStride);
    // Looks only at entries stored with width 0, meaning 256. fMask exists only if some pixel is
    // not fully opaque, so a wholly opaque image is never cut or refused.
    if (Large != vnliNone && HaveEntry && E.Width == 0 && hgt == 256 && fMask && LargeIconIsCut()) {
      if (Large == vnliReject) return Abort(fProgress);
      CropToVisible();
    }
  }

  // The mask becomes the alpha channel and the picture is cut to its visible part.
  void CropToVisible() {
    // Starts inside out, so the first visible pixel sets all four sides, and Right stays at -1 if
    // there is none.
    TRect box{fMask->Width(), fMask->Height(), -1, -1};
    for (int y = 0; y < fMask->Height(); ++y) {
      const uint8_t* m = fMask->ScanLine(y);
      for (int x = 0; x < fMask->Width(); ++x)
        if (m[x] != 0) {
          box.Left = std::min(box.Left, x);
          box.Right = std::max(box.Right, x);
          box.Top = std::min(box.Top, y);
          box.Bottom = std::max(box.Bottom, y);
        }
    }
    if (box.Right < box.Left) return;  // nothing visible: left as it is
    TVNBitmap cropped(&fBitmap, box);
    // Both edges belong to the box: columns 10 to 41 give a width of 32.
    const int w = box.Right - box.Left + 1, h = box.Bottom - box.Top + 1;
    auto alpha = std::make_unique<TVNBitmap>();
    if (cropped.IsEmpty() || !alpha->Allocate(w, h, vn8g)) return Abort(fProgress);
    for (int y = 0; y < h; ++y) std::memcpy(alpha->ScanLine(y), fMask->ScanLine(box.Top + y) + box.Left, size_t(w));
    cropped.ReplaceAlphaChannel(std::move(alpha));
    fBitmap.Assign(&cropped);
    // The transparency now lives in the alpha channel, so the separate mask is given up.
    fMask.reset();
    // The params have to follow the cut, as they still hold the full frame size.
    fParams.SetWidth(w);
    fParams.SetHeight(h);
  }

  // Rows are stored bottom up with the leftmost pixel in the highest bit. For height 32, pixel x
  // 10, y 0 is found in row 31, byte 1, under bit 0x20.
  bool AndBit(const std::vector<uint8_t>& Rows, int64_t Stride, int Height, int x, int y) const {
    if (Rows.empty()) return false;
    return (Rows[size_t(int64_t(Height - 1 - y) * Stride + (x >> 3))] & (0x80 >> (x & 7))) != 0;
  }

  void Decode(int Bits, int W, int H, const std::vector<TRGB>& Palette, const std::vector<uint8_t>& Xor,
              int64_t XorStride, const std::vector<uint8_t>& And, int64_t AndStride) {
    const bool native = fParams.NativePixelFormat();
    const TRGB background = fCursor ? fParams.CUR_Background() : fParams.ICO_Background();
    // One bit per pixel stays vn1g when its colours are black and white in that order.
    const bool blackWhite = Bits == 1 && Palette.size() == 2 && Palette[0] == (TRGB{0, 0, 0}) &&
                            Palette[1] == (TRGB{255, 255, 255});
    // A palette image becomes 24-bit unless the native format is asked for; black and white at 1
    // bit is the exception.
    TVNPixelFormat fmt = vn24RGB;
    if (Bits == 1 && (blackWhite || native)) fmt = vn1g;
    else if (native && Bits <= 8) fmt = vn8p;
    if (!fBitmap.Allocate(W, H, fmt, 0)) return Abort(fProgress);
    if (fmt == vn8p)
      for (size_t i = 0; i < Palette.size(); ++i) fBitmap.SetPalette(int(i), Palette[i]);
    std::unique_ptr<TVNMask> mask;
    // With alpha ignored no mask is made, and each later step that touches it tests for that.
    if (!fIgnoreAlpha) {
      mask = std::make_unique<TVNMask>(W, H, 8);
      // Starts fully opaque, so the loop has to write only the pixels that differ.
      for (int y = 0; y < H; ++y) std::memset(mask->ScanLine(y), 255, size_t(W));
    }
    const bool bgWhite = background == (TRGB{255, 255, 255});
    bool allAlphaZero = true;
    int last = -1;
    fProgress.per1 = 100.0 / H;
    for (int y = 0; y < H; ++y) {
      const uint8_t* s = Xor.data() + int64_t(H - 1 - y) * XorStride;
      uint8_t* d = fBitmap.ScanLine(y);
      uint8_t* m = mask ? mask->ScanLine(y) : nullptr;
      for (int x = 0; x < W; ++x) {
        // 32-bit pixels carry their own alpha, so the AND rows are left out of this pass and
        // looked at later only if that alpha is zero throughout.
        const bool clear = Bits <= 24 && AndBit(And, AndStride, H, x, y);
        if (clear && m) m[x] = 0;
        switch (Bits) {
          case 1: {
            const bool bit = (s[x >> 3] & (0x80 >> (x & 7))) != 0;
            if (fmt == vn1g) {
              // Transparent pixels draw over the background: a set XOR bit inverts it.
              const bool v = clear ? (bit != bgWhite) : bit;
              // Bits are only ever set here, never cleared, so the row has to start out as zero.
              if (v) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
            } else {
              // In 24-bit output a transparent pixel shows the background colour from the params,
              // and its stored palette index is not used.
              const TRGB c = clear ? background : ColorOf(Palette, bit ? 1 : 0);
              std::memcpy(d + 3 * size_t(x), &c, 3);
            }
            break;
          }
          case 4:
          case 8: {
            // At 4 bits the left pixel is in the high half: byte 0xA3 gives index 10, then 3.
            const int idx = Bits == 4 ? ((s[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F) : s[x];
            if (fmt == vn8p) {
              // Transparent pixels keep their stored index in this format; only the mask marks
              // them.
              d[x] = uint8_t(idx);
            } else {
              const TRGB c = clear ? background : ColorOf(Palette, idx);
              std::memcpy(d + 3 * size_t(x), &c, 3);
            }
            break;
          }
          // No background is painted at this depth, so a transparent pixel keeps its stored
          // colour.
          case 24: std::memcpy(d + 3 * size_t(x), s + 3 * size_t(x), 3); break;
          default:  // 32
            std::memcpy(d + 3 * size_t(x), s + 4 * size_t(x), 3);
            // The fourth byte goes into the mask as it is, so partial transparency is kept.
            if (m) m[x] = s[4 * size_t(x) + 3];
            if (s[4 * size_t(x) + 3] != 0) allAlphaZero = false;
            break;
        }
      }
      // When progress reporting asks to stop, the rows not yet reached stay undrawn, but the mask
      // steps below still run.
      if (!VNReportProgress(fProgress, int(Trunc((y + 1) * fProgress.per1)), last)) break;
    }
    // 32-bit pixels whose alpha is 0 everywhere take their transparency from the AND rows.
    if (Bits == 32 && allAlphaZero && mask) {
      for (int y = 0; y < H; ++y) {
        uint8_t* m = mask->ScanLine(y);
        // Without AND rows this makes every pixel opaque, so a picture with zero alpha throughout
        // does not vanish.
        for (int x = 0; x < W; ++x) m[x] = AndBit(And, AndStride, H, x, y) ? 0 : 255;
      }
    }
    if (mask) {
      bool anyClear = false;
      for (int y = 0; y < H && !anyClear; ++y) {
        const uint8_t* m = mask->ScanLine(y);
        for (int x = 0; x < W && !anyClear; ++x) anyClear = m[x] != 255;
      }
      // The caller gets a mask only if at least one pixel is not fully opaque; a null pointer
      // means there is no transparency to apply.
      if (anyClear) fMask = std::move(mask);
    }
  }

  // A 256-pixel image drawn only in its top 66 rows (the first visible pixel from the bottom lies
  // there): a small picture in a large frame.
  bool LargeIconIsCut() const {
    // Searches upwards, so the first visible pixel found decides. In a frame of 256 rows, a lowest
    // visible row of 47 counts as cut and one of 200 does not.
    for (int y = fMask->Height() - 1; y >= 0; --y) {
      const uint8_t* m = fMask->ScanLine(y);
      for (int x = 0; x < fMask->Width(); ++x)
        if (m[x] != 0) return y < 66;
    }
    return false;
  }

  TStream& fStream;
  TVNBitmap& fBitmap;
  TIOParams& fParams;
  TProgressRec& fProgress;
  bool fCursor, fIgnoreAlpha;
  // Refers to the caller's pointer: Run clears it first, and Decode or the cut decides what it
  // holds at the end.
  std::unique_ptr<TVNMask>& fMask;
  // fSize is the number of bytes from fStart to the end of the stream, and all range checks
  // compare offsets from fStart with it.
  int64_t fStart = 0, fSize = 0;
  int fIndex = 0;
};

// Writing ------------------------------------------------------------------------------------

bool WriteAll(TStream& Stream, const void* Data, int64_t Count) { return Stream.Write(Data, Count) == Count; }

// The bitmap as vn24RGB (a copy when it is another format).
TVNBitmap* As24(TVNBitmap& Source, std::unique_ptr<TVNBitmap>& Owned) {
  if (Source.PixelFormat() == vn24RGB) return &Source;
  Owned = std::make_unique<TVNBitmap>(&Source);
  if (!VNConvertPixelFormat(*Owned, vn24RGB)) return nullptr;
  return Owned.get();
}

// Writes one image as a 40-byte header, palette, XOR rows and AND rows.
bool WriteDib(TStream& Stream, TVNBitmap& Img, int Depth, const TIOParams& Params) {
  const int w = Img.Width(), h = Img.Height();
  const int64_t xorStride = RowBytes(w, Depth), andStride = RowBytes(w, 1);
  // The alpha values, taken before any conversion of the picture.
  std::vector<uint8_t> alphaValues;
  // An alpha channel of another size is ignored, and the picture then counts as opaque.
  if (TVNBitmap* a = Img.AlphaChannelOpt(); a && a->Width() == w && a->Height() == h) {
    alphaValues.resize(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y) std::memcpy(&alphaValues[size_t(y) * size_t(w)], a->ScanLine(y), size_t(w));
  }
  auto alphaAt = [&](int x, int y) { return alphaValues.empty() ? uint8_t(255) : alphaValues[size_t(y) * size_t(w) + size_t(x)]; };
  // The AND rows know only two states, so even an alpha of 254 marks the pixel as transparent.
  auto clear = [&](int x, int y) { return alphaAt(x, y) != 255; };

  uint8_t head[40] = {};
  Put32(head, 40);
  Put32(head + 4, uint32_t(w));
  // Twice the height, because colour rows and AND rows are counted together; ReadDib halves it
  // again.
  Put32(head + 8, uint32_t(2 * h));
  Put16(head + 12, 1);
  Put16(head + 14, uint32_t(Depth));
  // The image size field is filled for 1-bit images and left at 0 for the other depths.
  if (Depth == 1) Put32(head + 20, uint32_t((xorStride + andStride) * h));
  // Dots per inch to pixels per metre: 96 becomes 3780.
  Put32(head + 24, uint32_t(std::lround(Params.DpiX() / 2.54 * 100)));
  Put32(head + 28, uint32_t(std::lround(Params.DpiY() / 2.54 * 100)));
  if (!WriteAll(Stream, head, 40)) return false;

  // The zero fill matters: row padding, skipped transparent pixels and the halves of 4-bit bytes
  // all rely on it.
  std::vector<uint8_t> rows(size_t(xorStride * h), 0);
  std::unique_ptr<TVNBitmap> owned;
  if (Depth == 1) {
    TVNBitmap* src = &Img;
    if (Img.PixelFormat() != vn1g) {
      TRGB c0, c1;
      owned = VNConvertTo1Bit(&Img, c0, c1, false);
      if (!owned || owned->IsEmpty()) return false;
      src = owned.get();
    }
    const uint8_t pal[8] = {0, 0, 0, 0, 255, 255, 255, 0};
    if (!WriteAll(Stream, pal, 8)) return false;
    for (int y = 0; y < h; ++y) {
      // Rows go out bottom up, so picture row 0 lands at the end of the buffer.
      uint8_t* d = rows.data() + int64_t(h - 1 - y) * xorStride;
      std::memcpy(d, src->ScanLine(y), size_t((w + 7) / 8));
      // Clears bits beyond the last pixel. At width 10 two bits of the second byte are used, so it
      // is masked with 0xC0.
      if (w & 7) d[(w - 1) >> 3] &= uint8_t(0xFF << (8 - (w & 7)));
      // Transparent pixels are black in the XOR part, so that they leave the screen as it is.
      for (int x = 0; x < w; ++x)
        if (clear(x, y)) d[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
    }
  } else if (Depth <= 8) {
    TVNBitmap* src = As24(Img, owned);
    if (!src) return false;
    const int ncol = 1 << Depth;
    std::vector<TRGB> palette(size_t(ncol), TRGB{0, 0, 0});
    // Has to come before the palette is copied out, since the quantizer chooses the colours that
    // go into it.
    TVNQuantizer quantizer(src, std::span<TRGB>(palette.data(), palette.size()), ncol);
    std::vector<uint8_t> pal(size_t(ncol) * 4, 0);
    // The fourth byte of each palette entry stays 0.
    for (int i = 0; i < ncol; ++i) std::memcpy(&pal[4 * size_t(i)], &palette[size_t(i)], 3);
    if (!WriteAll(Stream, pal.data(), int64_t(pal.size()))) return false;
    for (int y = 0; y < h; ++y) {
      uint8_t* d = rows.data() + int64_t(h - 1 - y) * xorStride;
      const TRGB* px = reinterpret_cast<const TRGB*>(src->ScanLine(y));
      for (int x = 0; x < w; ++x) {
        // The clamp keeps the index inside the palette, and at 4 bits also inside its half of the
        // byte.
        const int idx = std::clamp(quantizer.GetRGBIndex(px[x]), 0, ncol - 1);
        if (Depth == 8) d[x] = uint8_t(idx);
        else d[x >> 1] |= uint8_t((x & 1) ? idx : idx << 4);
      }
    }
  } else {
    TVNBitmap* src = As24(Img, owned);
    if (!src) return false;
    for (int y = 0; y < h; ++y) {
      uint8_t* d = rows.data() + int64_t(h - 1 - y) * xorStride;
      const uint8_t* s = src->ScanLine(y);
      for (int x = 0; x < w; ++x) {
        if (Depth == 24) {
          // Transparent pixels are left black, as in the 1-bit case.
          if (!clear(x, y)) std::memcpy(d + 3 * size_t(x), s + 3 * size_t(x), 3);
        } else {
          // At 32 bits the colour is kept under transparent pixels too, since the alpha value says
          // how much of it shows.
          std::memcpy(d + 4 * size_t(x), s + 3 * size_t(x), 3);
          d[4 * size_t(x) + 3] = alphaAt(x, y);
        }
      }
    }
  }
  if (!WriteAll(Stream, rows.data(), int64_t(rows.size()))) return false;

  // Written for all depths, including 32 bits, where the alpha channel already holds the same
  // information more finely.
  std::vector<uint8_t> andRows(size_t(andStride * h), 0);
  for (int y = 0; y < h; ++y) {
    uint8_t* d = andRows.data() + int64_t(h - 1 - y) * andStride;
    for (int x = 0; x < w; ++x)
      if (clear(x, y)) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
  }
  return WriteAll(Stream, andRows.data(), int64_t(andRows.size()));
}

}  // namespace

void ReadIcoImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TVNLargeIconMode LargeIconMode,
                  bool IgnoreAlpha, std::unique_ptr<TVNMask>& Mask, TProgressRec& Progress, bool ParamsOnly) {
  TIconReader reader(Stream, Bitmap, Params, Progress, false, IgnoreAlpha, Mask);
  reader.Run(LargeIconMode, ParamsOnly);
}

void ReadCurImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, bool IgnoreAlpha,
                  std::unique_ptr<TVNMask>& Mask, TProgressRec& Progress, bool ParamsOnly) {
  TIconReader reader(Stream, Bitmap, Params, Progress, true, IgnoreAlpha, Mask);
  // Cutting or refusing large frames applies to icons only.
  reader.Run(vnliNone, ParamsOnly);
}

// Shrinks a picture to fit 256 by 256 with its proportions kept: 512 by 300 becomes 256 by 150.
// Smaller pictures are not enlarged.
TIOICOSize VNIconSizeFor(int W, int H) {
  const int longer = std::max(W, H);
  if (longer <= 256) return TIOICOSize{W, H};
  // The lower bound matters for very narrow pictures: 1000 by 1 would otherwise get a height of 0.
  const auto scaled = [&](int v) { return std::max(1, int(std::lround(double(v) * 256 / longer))); };
  return TIOICOSize{scaled(W), scaled(H)};
}

// BitCounts and Sizes must hold Count elements each. The directory can be completed only when all
// images are written, because it stores their sizes and offsets.
void WriteIcoFile(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, const int* BitCounts,
                  const TIOICOSize* Sizes, int Count, TProgressRec& Progress) {
  // The count is stored in 16 bits.
  if (Bitmap.IsEmpty() || Count < 1 || Count > 65535) return Abort(Progress);
  const int64_t start = Stream.Position();
  std::vector<uint8_t> dir(6 + size_t(Count) * 16, 0);
  Put16(dir.data() + 2, 1);
  Put16(dir.data() + 4, uint32_t(Count));
  // Reserves the space; the entries are still zero and are written again at the end.
  if (!WriteAll(Stream, dir.data(), int64_t(dir.size()))) return Abort(Progress);
  const bool color = Bitmap.PixelFormat() == vn24RGB;
  // Used for images whose requested bit count is 0. Any bitmap that is not 24-bit counts as 1 bit
  // here.
  const int paramDepth = color ? Params.BitsPerSample() * Params.SamplesPerPixel() : 1;
  // A 1-bit picture is resized without a filter.
  const TResampleFilter filter = Bitmap.PixelFormat() == vn1g ? rfNone : VNGlobalSettings().DefaultResampleFilter();
  Progress.per1 = 100.0 / Count;
  int last = -1;
  for (int i = 0; i < Count; ++i) {
    const int w = Sizes[i].cx, h = Sizes[i].cy;
    int depth = BitCounts[i] == 15 ? 24 : BitCounts[i];
    if (depth == 0) depth = paramDepth;
    // 256 is the largest size a directory entry can express.
    if (w < 1 || h < 1 || w > 256 || h > 256 || !IsDibDepth(depth)) return Abort(Progress);
    // A new copy for each image, so every size is resampled from the full picture and not from the
    // previous result.
    TVNBitmap img(&Bitmap);
    if (img.Width() != w || img.Height() != h) {
      // The alpha channel is resampled as a gray picture of its own.
      std::unique_ptr<TVNBitmap> alpha;
      if (TVNBitmap* a = Bitmap.AlphaChannelOpt()) {
        alpha = std::make_unique<TVNBitmap>();
        if (!alpha->Allocate(a->Width(), a->Height(), vn8g)) return Abort(Progress);
        for (int y = 0; y < a->Height(); ++y) std::memcpy(alpha->ScanLine(y), a->ScanLine(y), size_t(a->Width()));
        VNResampleBitmap(*alpha, w, h, filter);
        // Taken off before the picture is resized and put back at the new size afterwards, so
        // picture and alpha always match.
        img.RemoveAlphaChannel(false);
      }
      VNResampleBitmap(img, w, h, filter);
      if (alpha) img.ReplaceAlphaChannel(std::move(alpha));
    }
    const int64_t at = Stream.Position();
    if (Params.ICO_Format() == vnifPNG) {
      // The depth of this one image is set in a copy, so the caller's params stay unchanged for
      // the next image.
      TIOParams pp;
      pp.Assign(Params);
      pp.SetBitsPerSample(depth > 8 ? 8 : depth);
      pp.SetSamplesPerPixel(depth > 8 ? 3 : 1);
      // At 24 bits the alpha is dropped; at 32 bits it stays on the bitmap given to the PNG
      // writer.
      if (depth == 24) img.RemoveAlphaChannel(false);
      SavePngImage(Stream, img, pp, Progress);
      if (Progress.Aborting && Progress.Aborting->load()) return;
    } else if (!WriteDib(Stream, img, depth, Params)) {
      return Abort(Progress);
    }
    const int64_t end = Stream.Position();
    uint8_t* e = dir.data() + 6 + size_t(i) * 16;
    // A size of 256 is stored as 0, which is how the reader understands it.
    e[0] = uint8_t(w & 0xFF);
    e[1] = uint8_t(h & 0xFF);
    // 4 bits give 16. At 8 bits 256 does not fit in a byte, so 255 is stored, which BitsForColors
    // still reads as 8 bits.
    e[2] = uint8_t(depth <= 8 ? std::min(1 << depth, 255) : 0);
    // Palette images leave both fields at 0, so a reader gets their depth from the colour count or
    // the image header.
    if (depth > 8) {
      Put16(e + 4, 1);
      Put16(e + 6, uint32_t(depth));
    }
    Put32(e + 8, uint32_t(end - at));
    // Offsets count from the start of the icon, not of the stream, as Run expects.
    Put32(e + 12, uint32_t(at - start));
    if (!VNReportProgress(Progress, int(Trunc((i + 1) * Progress.per1)), last)) return;
  }
  const int64_t end = Stream.Position();
  Stream.SetPosition(start);
  if (!WriteAll(Stream, dir.data(), int64_t(dir.size()))) return Abort(Progress);
  // Leaves the stream behind the last image instead of behind the directory, so that further
  // writes do not overwrite the icon.
  Stream.SetPosition(end);
}

}  // namespace varnix
