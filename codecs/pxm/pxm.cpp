// Portable any-map reader and writer (PBM, PGM, PPM).
#include "codecs/pxm/pxm.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/pxm/pxm_io.h"
#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "image/VNParams.h"
#include "image/VNSettings.h"

namespace varnix {

namespace {

// Letters count as well as digits, so that "P6" is read as one token and a stray word is rejected
// as a number instead of being skipped.
bool IsTokenChar(int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A header value: a decimal number that fits 31 bits; -1 for anything else.
int64_t HeaderNumber(const std::string& Tok) {
  // Ten characters are enough for 2147483647 and keep the sum far from overflowing 64 bits. Ten
  // digits can still be too large: 2147483648 gives -1.
  if (Tok.empty() || Tok.size() > 10) return -1;
  int64_t v = 0;
  for (char c : Tok) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v <= 0x7FFFFFFF ? v : -1;
}

// Removes the space that the writer puts after "#", so a comment does not grow by one at each load
// and save.
std::string Trimmed(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\v' || s[a] == '\f')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\v' || s[b - 1] == '\f')) --b;
  return s.substr(a, b - a);
}

// MaxValue keeps its 1 for the bitmap kinds '1' and '4', whose headers carry no maximum.
struct TPxmHeader {
  char Kind = 0;  // '1' .. '6'
  int Width = 0, Height = 0;
  int MaxValue = 1;
};

// Reads the header tokens; leaves In just after the separator that ends the last one. A comment
// is kept to at most 4096 bytes (the rest of its line is skipped).
bool ReadHeader(TPxmIn& In, TPxmHeader& H, TVNStringList& Comments) {
  // Indexed by token: 0 is the kind and stays unused, then width, height and maximum. need drops
  // to 3 when the kind has no maximum.
  int64_t values[4] = {0, 0, 0, 0};
  int have = 0, need = 4;
  std::string tok;
  while (have < need) {
    int c;
    do {
      c = In.Get();
      if (c < 0) return false;  // the header ends early
    } while (!IsTokenChar(c) && c != '#');
    tok.clear();
    if (c == '#') {
      while ((c = In.Get()) >= 0 && c != '\n' && c != '\r')
        if (tok.size() < 4096) tok += char(c);
      Comments.push_back(Trimmed(tok));
      // A comment does not count as a token, so have stays as it is.
      continue;
    }
    // The token is consumed to its end but stored only up to 32 characters. That is more than
    // HeaderNumber takes, so a cut token cannot pass as a valid number.
    tok += char(c);
    while ((c = In.Get()) >= 0 && IsTokenChar(c))
      if (tok.size() < 32) tok += char(c);
    // c is the single separator after the token (or the end of the data); a "#" there starts a
    // comment, which then ends the token.
    if (c == '#') {
      std::string comment;
      while ((c = In.Get()) >= 0 && c != '\n' && c != '\r')
        if (comment.size() < 4096) comment += char(c);
      Comments.push_back(Trimmed(comment));
    }
    if (have == 0) {
      if (tok.size() != 2 || tok[0] != 'P' || tok[1] < '1' || tok[1] > '6') return false;
      H.Kind = tok[1];
      if (H.Kind == '1' || H.Kind == '4') need = 3;
    } else {
      values[have] = HeaderNumber(tok);
      if (values[have] < 0) return false;
    }
    ++have;
    // The data may end right after the last token, but not before it.
    if (c < 0 && have < need) return false;
  }
  H.Width = int(values[1]);
  H.Height = int(values[2]);
  if (need == 4) {
    if (values[3] < 1 || values[3] > 65535) return false;  // 0 cannot scale; larger needs more than 16 bits
    H.MaxValue = int(values[3]);
  }
  // Zero sizes are refused here; later code divides by the height and by the row size.
  return H.Width > 0 && H.Height > 0;
}

// Scaling of a sample to 0 .. Top: trunc(v / max * Top), values above the maximum taken as it.
class TScale {
 public:
  TScale(int MaxValue, int Top) : fMax(MaxValue), fTop(Top) {
    if (MaxValue <= 65535) {
      fTable.resize(size_t(MaxValue) + 1);
      // With a maximum of 15 and Top 255, sample 7 gives 7 * 255 / 15 = 119; with a maximum of
      // 100, sample 50 gives 127 because 127.5 is cut. The 64-bit product holds 65535 * 65535.
      for (int v = 0; v <= MaxValue; ++v) fTable[size_t(v)] = uint16_t(int64_t(v) * Top / MaxValue);
    }
  }
  uint16_t operator()(uint32_t v) const { return fTable[v > uint32_t(fMax) ? size_t(fMax) : size_t(v)]; }

 private:
  int fMax, fTop;
  std::vector<uint16_t> fTable;
};

// ASCII samples: runs of digits; any other byte separates them.
bool NextAsciiValue(TPxmIn& In, uint32_t& Value) {
  int c;
  do {
    c = In.Get();
    if (c < 0) return false;
  } while (c < '0' || c > '9');
  uint32_t v = 0;
  do {
    // Digits beyond this point are consumed but no longer added, so v cannot overflow. Its value
    // is then far above 65535, and TScale takes it as the maximum.
    if (v < 1000000) v = v * 10 + uint32_t(c - '0');
    // The byte that ends the number is consumed too, which is harmless because it is no digit.
    c = In.Get();
  } while (c >= '0' && c <= '9');
  Value = v;
  return true;
}

// Aborting may be null; the failure then shows only in the missing image.
void Abort(TProgressRec& Progress) {
  if (Progress.Aborting) Progress.Aborting->store(true);
}

// Loads one image: Run reads the header, fills Params, compares the claimed size with the
// remaining data, allocates the bitmap and hands over to the reader for the kind. The row readers
// rely on fH and, for binary kinds, on fRowBytes being set by then.
class TPxmReader {
 public:
  TPxmReader(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress)
      : fIn(Stream), fBitmap(Bitmap), fParams(Params), fProgress(Progress) {}

  void Run(bool ParamsOnly) {
    fParams.PXM_Comments().clear();
    TPxmHeader& h = fH;
    // A refused header leaves the size fields of Params as they were, though comments read before
    // the bad token remain.
    if (!ReadHeader(fIn, h, fParams.PXM_Comments())) return Abort(fProgress);
    const bool binary = h.Kind >= '4';
    const bool bits1 = h.Kind == '1' || h.Kind == '4';
    const bool color = h.Kind == '3' || h.Kind == '6';
    // Binary samples take two bytes each as soon as the maximum exceeds 255; ASCII samples are not
    // affected.
    const bool wide = binary && !bits1 && h.MaxValue > 255;
    fParams.SetWidth(h.Width);
    fParams.SetHeight(h.Height);
    fParams.SetOriginalWidth(h.Width);
    fParams.SetOriginalHeight(h.Height);
    fParams.UpdateDpi(VNGlobalSettings().DefaultDpiX(), VNGlobalSettings().DefaultDpiY());
    fParams.SetImageCount(1);
    fParams.SetBitsPerSample(bits1 ? 1 : (wide ? 16 : 8));
    fParams.SetSamplesPerPixel(color ? 3 : 1);
    fParams.FreeColorMap();
    // Keeps the file's own maximum, since the pixels are scaled away from it. For bitmaps the key
    // is removed, so that no value of an earlier image stays behind.
    if (!bits1) fParams.Dict().Insert(kPxmMaxValueKey, std::to_string(h.MaxValue));
    else fParams.Dict().Remove(kPxmMaxValueKey);
    // Up to here only the header was read, so Params can be filled even when the pixel data is
    // incomplete.
    if (ParamsOnly) return;

    // What the file claims must fit in what it holds before it costs memory: binary rows must
    // all be present; an ASCII sample takes at least one byte ("P1") or two (a digit and a
    // separator, the last one excepted).
    const int64_t left = fIn.Remaining();
    const int64_t samples = int64_t(h.Width) * h.Height * (color ? 3 : 1);
    if (binary) {
      // Ten pixels take 2 bytes in kind '4', 10 in 8-bit gray and 60 in 16-bit colour. The result
      // is at least 1, so the division below is defined.
      fRowBytes = bits1 ? (int64_t(h.Width) + 7) / 8 : int64_t(h.Width) * (color ? 3 : 1) * (wide ? 2 : 1);
      // Dividing avoids a product of large claimed sizes. For 100 rows of 60 bytes, 5999 bytes
      // give 99 and are refused.
      if (h.Height > left / fRowBytes) return Abort(fProgress);
    } else if (h.Kind == '1' ? samples > left : samples > (left + 1) / 2) {
      // Three samples fit in the 5 bytes "1 2 3": (5 + 1) / 2 = 3. With 4 bytes the limit is 2.
      return Abort(fProgress);
    }

    VNCheckPixelLimit(h.Width, h.Height);
    const bool native = fParams.NativePixelFormat();
    // Gray images also become vn24RGB, with three equal channels. Only 16-bit binary files keep
    // their depth, and only when Params asks for native formats; otherwise they are reduced to 8
    // bits.
    TVNPixelFormat fmt = bits1 ? vn1g : vn24RGB;
    if (wide && native) fmt = color ? vn48RGB : vn16g;
    if (!fBitmap.Allocate(h.Width, h.Height, fmt, bits1 ? 1 : 0)) return Abort(fProgress);
    // Percent per row: with 4 rows Report passes on 25, 50, 75 and 100.
    fProgress.per1 = 100.0 / h.Height;
    switch (h.Kind) {
      case '1': ReadP1(); break;
      case '2': case '3': ReadAsciiGrayOrColor(color); break;
      case '4': ReadP4(); break;
      default: ReadBinary(color, wide, native); break;
    }
  }

 private:
  // A false answer makes the row loops stop, and the rows finished so far stay in the bitmap.
  bool Report(int Row) { return VNReportProgress(fProgress, int(Trunc((Row + 1) * fProgress.per1)), fLastPercent); }

  void ReadP1() {
    const int w = fH.Width;
    for (int y = 0; y < fH.Height; ++y) {
      uint8_t* row = fBitmap.ScanLine(y);
      for (int x = 0; x < w;) {
        const int c = fIn.Get();
        if (c < 0) return;  // the rest stays as allocated
        // x advances only for a real sample, so "101" and "1 0 1" read the same and line breaks
        // may fall anywhere.
        if (c != '0' && c != '1') continue;
        // Leftmost pixel in the highest bit: x = 10 is byte 1, mask 0x80 >> 2 = 0x20.
        const uint8_t bit = uint8_t(0x80 >> (x & 7));
        // A 1 in the file is black, which the bitmap stores as a cleared bit. Both cases write the
        // bit, so the result does not depend on the allocated fill.
        if (c == '1') row[x >> 3] &= uint8_t(~bit);
        else row[x >> 3] |= bit;
        ++x;
      }
      if (!Report(y)) return;
    }
  }

  // Reads one value per pixel, or three for colour. The size check in Run is only a lower bound
  // for ASCII data, so the values can still run out; reading then ends and the remaining pixels
  // stay as allocated.
  void ReadAsciiGrayOrColor(bool Color) {
    const TScale scale(fH.MaxValue, 255);
    const int w = fH.Width;
    for (int y = 0; y < fH.Height; ++y) {
      uint8_t* row = fBitmap.ScanLine(y);
      for (int x = 0; x < w; ++x) {
        uint32_t v[3];
        for (int k = 0; k < (Color ? 3 : 1); ++k)
          if (!NextAsciiValue(fIn, v[k])) return;
        uint8_t* p = row + 3 * int64_t(x);
        if (Color) {
          // The file has red first, the bitmap blue first.
          p[0] = uint8_t(scale(v[2]));
          p[1] = uint8_t(scale(v[1]));
          p[2] = uint8_t(scale(v[0]));
        } else {
          p[0] = p[1] = p[2] = uint8_t(scale(v[0]));
        }
      }
      if (!Report(y)) return;
    }
  }

  void ReadP4() {
    std::vector<uint8_t> buf(static_cast<size_t>(fRowBytes));
    for (int y = 0; y < fH.Height; ++y) {
      if (!fIn.ReadBlock(buf.data(), fRowBytes)) return Abort(fProgress);
      uint8_t* row = fBitmap.ScanLine(y);
      for (int64_t i = 0; i < fRowBytes; ++i) row[i] = uint8_t(~buf[size_t(i)]);  // in the file 1 = black
      if (!Report(y)) return;
    }
  }

  void ReadBinary(bool Color, bool Wide, bool Native) {
    const int w = fH.Width;
    const int max = fH.MaxValue;
    std::vector<uint8_t> buf(static_cast<size_t>(fRowBytes));
    const TScale to8(max, 255);
    std::unique_ptr<TScale> to16;
    // With a maximum of 65535 the scaling would change nothing, so no table is built and the
    // samples are stored directly.
    if (Wide && Native && max != 65535) to16 = std::make_unique<TScale>(max, 65535);
    for (int y = 0; y < fH.Height; ++y) {
      // Each row is read whole before it is stored, so a failed read leaves no partly filled row.
      if (!fIn.ReadBlock(buf.data(), fRowBytes)) return Abort(fProgress);
      const uint8_t* s = buf.data();
      uint8_t* row = fBitmap.ScanLine(y);
      if (!Wide) {
        // At a maximum of 255 the values are already right and only red and blue change places;
        // this spares a table lookup per sample.
        if (Color && max == 255) {
          for (int x = 0; x < w; ++x, s += 3, row += 3) {
            row[0] = s[2];
            row[1] = s[1];
            row[2] = s[0];
          }
        } else if (Color) {
          for (int x = 0; x < w; ++x, s += 3, row += 3) {
            row[0] = uint8_t(to8(s[2]));
            row[1] = uint8_t(to8(s[1]));
            row[2] = uint8_t(to8(s[0]));
          }
        } else {
          for (int x = 0; x < w; ++x, row += 3) row[0] = row[1] = row[2] = uint8_t(to8(s[x]));
        }
      } else if (Native) {
        // The 16-bit formats keep the file's red, green, blue order, so a row is one run of
        // samples and only the byte order needs care.
        auto* d = reinterpret_cast<uint16_t*>(row);
        const int n = w * (Color ? 3 : 1);
        for (int i = 0; i < n; ++i) {
          // High byte first in the file: 0x12, 0x34 gives 0x1234 on any host.
          const uint16_t v = uint16_t(s[2 * i] << 8 | s[2 * i + 1]);
          d[i] = to16 ? (*to16)(v) : v;
        }
      } else if (Color) {
        for (int x = 0; x < w; ++x, s += 6, row += 3) {
          // Scales straight from the file's range to 0 .. 255: with a maximum of 65535, 32768
          // gives 127.
          row[0] = uint8_t(to8(uint32_t(s[4] << 8 | s[5])));
          row[1] = uint8_t(to8(uint32_t(s[2] << 8 | s[3])));
          row[2] = uint8_t(to8(uint32_t(s[0] << 8 | s[1])));
        }
      } else {
        for (int x = 0; x < w; ++x, s += 2, row += 3) row[0] = row[1] = row[2] = uint8_t(to8(uint32_t(s[0] << 8 | s[1])));
      }
      if (!Report(y)) return;
    }
  }

  TPxmIn fIn;
  TVNBitmap& fBitmap;
  TIOParams& fParams;
  TProgressRec& fProgress;
  TPxmHeader fH;
  // Set by Run for the binary kinds only; the ASCII readers do not use it.
  int64_t fRowBytes = 0;
  int fLastPercent = -1;
};

// Writing ------------------------------------------------------------------------------------

class TPxmWriter {
 public:
  TPxmWriter(TStream& Stream, TProgressRec& Progress) : fOut(Stream), fProgress(Progress) {}

  // Chooses the kind from Params and the bitmap's format and writes only the binary kinds: P4 for
  // 1-bit, P5 for gray, P6 for colour. Formats that cannot be written directly go through a
  // converted bitmap.
  void Run(TVNBitmap& Bitmap, TIOParams& Params) {
    if (Bitmap.IsEmpty()) return Abort(fProgress);
    const int bps = Params.BitsPerSample(), spp = Params.SamplesPerPixel();
    const TVNPixelFormat pf = Bitmap.PixelFormat();
    std::string comments;
    // Each comment gets its own line and a closing line break; without that break the sizes that
    // follow would become part of the comment.
    for (const std::string& c : Params.PXM_Comments()) comments += "\n# " + c + "\n";
    const int w = Bitmap.Width(), h = Bitmap.Height();
    const std::string sizes = std::to_string(w) + " " + std::to_string(h);
    fProgress.per1 = 100.0 / h;

    // A vn1g bitmap is written as P4 whatever depth Params holds.
    if ((bps == 1 && spp == 1) || pf == vn1g) {
      TVNBitmap* src = &Bitmap;
      std::unique_ptr<TVNBitmap> reduced;
      if (pf != vn1g) {
        TRGB c0, c1;
        reduced = VNConvertTo1Bit(&Bitmap, c0, c1, false);
        if (!reduced || reduced->IsEmpty()) return Abort(fProgress);
        src = reduced.get();
      }
      Header("P4 " + comments + sizes + "\n");
      const int64_t n = (int64_t(w) + 7) / 8;
      Rows(h, n, [&](int y, uint8_t* o) {
        const uint8_t* r = src->ScanLine(y);
        // Inverts the bits, as black is 1 in the file and 0 in the bitmap.
        for (int64_t i = 0; i < n; ++i) o[i] = uint8_t(~r[i]);
        // For w = 10 two pixels are left in the last byte, and 0xFF << 6 leaves the mask 0xC0.
        // Without it the inversion could turn padding bits into ones.
        if (w & 7) o[n - 1] &= uint8_t(0xFF << (8 - (w & 7)));  // padding bits stay 0
      });
    } else if (spp == 1 && (bps == 8 || bps == 16)) {
      const bool wide = bps == 16;
      Header("P5 " + comments + sizes + (wide ? " 65535\n" : " 255\n"));
      TVNBitmap* src = &Bitmap;
      std::unique_ptr<TVNBitmap> conv;
      // These formats are turned into gray row by row below. A vn16g bitmap counts only for 16-bit
      // output; for 8 bits it is converted first.
      const bool direct = pf == vn24RGB || pf == vn8g || (wide && pf == vn16g);
      if (!direct) {
        conv = std::make_unique<TVNBitmap>(&Bitmap);
        if (!VNConvertPixelFormat(*conv, wide ? vn16g : vn8g)) return Abort(fProgress);
        src = conv.get();
      }
      const TVNPixelFormat sf = src->PixelFormat();
      Rows(h, int64_t(w) * (wide ? 2 : 1), [&](int y, uint8_t* o) {
        const uint8_t* r = src->ScanLine(y);
        for (int x = 0; x < w; ++x) {
          uint16_t g;
          // All sources are brought to 16 bits first. Multiplying by 257 repeats the byte, 0xAB
          // becoming 0xABAB, so 255 reaches exactly 65535.
          if (sf == vn24RGB) g = VNRGB2Gray(TRGB{r[3 * x], r[3 * x + 1], r[3 * x + 2]}) * 257;
          else if (sf == vn8g) g = uint16_t(r[x] * 257);
          else g = reinterpret_cast<const uint16_t*>(r)[x];
          if (wide) {
            o[2 * x] = uint8_t(g >> 8);
            o[2 * x + 1] = uint8_t(g);
          } else {
            // The high byte of a value made with * 257 is the original 8-bit value, so nothing is
            // lost on this path.
            o[x] = uint8_t(g >> 8);
          }
        }
      });
    } else if (pf == vn48RGB || (bps == 16 && spp == 3 && pf == vn24RGB)) {
      // A vn48RGB bitmap that reaches this branch is written with 16 bits per sample even when
      // Params says 8.
      Header("P6 " + comments + sizes + " 65535\n");
      const bool from48 = pf == vn48RGB;
      Rows(h, int64_t(w) * 6, [&](int y, uint8_t* o) {
        const uint8_t* r = Bitmap.ScanLine(y);
        for (int x = 0; x < w; ++x, o += 6) {
          uint16_t v[3];
          if (from48) {
            const auto* p = reinterpret_cast<const uint16_t*>(r) + 3 * x;
            v[0] = p[0], v[1] = p[1], v[2] = p[2];
          } else {
            // The 8-bit source is stored blue first, so the indexes run backwards to give red,
            // green, blue.
            v[0] = uint16_t(r[3 * x + 2] * 257), v[1] = uint16_t(r[3 * x + 1] * 257), v[2] = uint16_t(r[3 * x] * 257);
          }
          for (int k = 0; k < 3; ++k) {
            o[2 * k] = uint8_t(v[k] >> 8);
            o[2 * k + 1] = uint8_t(v[k]);
          }
        }
      });
    } else {
      TVNBitmap* src = &Bitmap;
      std::unique_ptr<TVNBitmap> conv;
      if (pf != vn24RGB) {
        // The conversion works on a copy, which leaves the caller's bitmap in its own format.
        conv = std::make_unique<TVNBitmap>(&Bitmap);
        if (!VNConvertPixelFormat(*conv, vn24RGB)) return Abort(fProgress);
        src = conv.get();
      }
      Header("P6 " + comments + sizes + " 255\n");
      Rows(h, int64_t(w) * 3, [&](int y, uint8_t* o) {
        const uint8_t* r = src->ScanLine(y);
        for (int x = 0; x < w; ++x, o += 3, r += 3) {
          o[0] = r[2];
          o[1] = r[1];
          o[2] = r[0];
        }
      });
    }
  }

 private:
  void Header(const std::string& Text) { fOut.Put(Text.data(), int64_t(Text.size())); }

  // Calls Fill(y, buffer) for each row and writes the result. The buffer is reused, so Fill must
  // set all RowBytes bytes or the previous row shows through.
  template <class F>
  void Rows(int Height, int64_t RowBytes, F Fill) {
    std::vector<uint8_t> row(static_cast<size_t>(RowBytes));
    int last = -1;
    // A failure while the header was written is noticed here, before the first row is filled.
    for (int y = 0; y < Height && !fOut.Failed(); ++y) {
      Fill(y, row.data());
      fOut.Put(row.data(), RowBytes);
      // On a refused progress report the output ends after the current row, without the flush.
      if (!VNReportProgress(fProgress, int(Trunc((y + 1) * fProgress.per1)), last)) return;
    }
    fOut.Flush();
    // Tested after Flush so that an error in the last write also sets the abort flag.
    if (fOut.Failed()) Abort(fProgress);
  }

  TPxmOut fOut;
  TProgressRec& fProgress;
};

}  // namespace

// A new reader for each call, so the header, row size and last reported percent start from their
// defaults.
void ReadPxmImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, bool ParamsOnly, TProgressRec& Progress) {
  TPxmReader reader(Stream, Bitmap, Params, Progress);
  reader.Run(ParamsOnly);
}

void WritePxmImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  TPxmWriter writer(Stream, Progress);
  writer.Run(Bitmap, Params);
}

}  // namespace varnix
