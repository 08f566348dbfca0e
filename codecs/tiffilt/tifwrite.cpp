// TIFF page writer (new files and insertion into an existing chain), page counting and deletion.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "codecs/jpegfilt/jpegfilt.h"
#include "codecs/tiffilt/tifccitt.h"
#include "codecs/tiffilt/tifcomp.h"
#include "codecs/tiffilt/tiffilt.h"
#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "image/VNDefs.h"
#include "image/VNParams.h"
#include "image/VNQuantizer.h"
#include "platform/VNBase.h"
#include "platform/VNStreams.h"

namespace varnix {

namespace {

// Swaps the two nibbles, then the bit pairs within each, then neighbouring bits. 0x16 becomes
// 0x61, then 0x94, then 0x68, which is its mirror image. Used on fax strips when fill order 2 is
// requested.
uint8_t ReverseBits(uint8_t b) {
  b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// Classic TIFF offsets are 32 bits wide, so a position that is negative or above 4294967295 throws
// instead of wrapping into a wrong offset. Both the page writer and the page copier pass every
// offset they hand out through here.
uint32_t CheckedDWord(int64_t v) {
  if (v < 0 || v > int64_t(UINT32_MAX)) throw EVNException("DWord out of range");
  return uint32_t(v);
}

// Continued-fraction approximation of Value within 5e-9.
void Rational(double Value, uint32_t& Num, uint32_t& Den) {
  // Works on the absolute value, so the sign is lost here and a caller that needs it has to put it
  // back.
  const double a = std::fabs(Value);
  // Zero and near-zero values come out as 1/999999999, so the numerator is never 0.
  if (a < 1e-19) {
    Num = 1;
    Den = 999999999;
    return;
  }
  // Values from 999999999 upwards are capped at 999999999/1, which also keeps the integer cast
  // further down in range.
  if (a > 1e19 || a >= 999999999) {
    Num = 999999999;
    Den = 1;
    return;
  }
  // Whole numbers skip the loop: 300 gives exactly 300/1.
  if (a == std::floor(a)) {
    Num = uint32_t(a);
    Den = 1;
    return;
  }
  // h1/k1 is the current convergent and h0/k0 the one before it. For 72.5 the first step gives
  // 72/1 and leaves x = 2; the second gives (2*72+1)/(2*1+0) = 145/2, which is exact, and the loop
  // ends.
  double h0 = 0, h1 = 1, k0 = 1, k1 = 0, x = a;
  for (int i = 0; i < 64; ++i) {
    const double ai = std::floor(x);
    const double h2 = ai * h1 + h0, k2 = ai * k1 + k0;
    // Leaves before the new terms are stored, so h1 and k1 still hold the last pair that fits in
    // 32 bits.
    if (h2 > 4294967295.0 || k2 > 4294967295.0) break;
    h0 = h1;
    h1 = h2;
    k0 = k1;
    k1 = k2;
    // The second test stops when nothing is left after the integer part; the next line would
    // otherwise divide by zero or by rounding noise.
    if (std::fabs(a - h1 / k1) < 5e-9 || x - ai < 1e-12) break;
    x = 1.0 / (x - ai);
  }
  Num = uint32_t(h1);
  Den = uint32_t(std::max(1.0, k1));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Directory writer

void TVNTIFFIFDWriter::AddTag(uint16_t Tag, uint16_t Type, uint32_t ValueOrOffset, uint32_t Count) {
  // The four bytes go in as given, either a value or an offset from WriteData. Nothing reaches the
  // stream until WriteIFD.
  TTIFFWriteEntry e{Tag, Type, Count, {}};
  std::memcpy(e.Value, &ValueOrOffset, 4);
  Items.push_back(e);
}

// For values that fit in the entry itself. They sit at the start of the 4-byte field, the unused
// bytes stay zero, and anything beyond 4 bytes is dropped, so larger data has to go through
// AddData.
void TVNTIFFIFDWriter::AddInline(uint16_t Tag, uint16_t Type, uint32_t Count, const void* Data, size_t Size) {
  TTIFFWriteEntry e{Tag, Type, Count, {}};
  if (Data && Size) std::memcpy(e.Value, Data, std::min<size_t>(Size, 4));
  Items.push_back(e);
}

// Writes at the current stream position and answers the offset counted from fBase, so a TIFF that
// starts in the middle of a stream still holds offsets relative to its own header. Data starts on
// an even offset: at relative position 1001 a zero byte is written first and 1002 is returned.
uint32_t TVNTIFFIFDWriter::WriteData(const void* Data, size_t Size) {
  int64_t pos = fStream.Position();
  if ((pos - fBase) & 1) {
    const uint8_t zero = 0;
    Put(&zero, 1);
    ++pos;
  }
  Put(Data, Size);
  return CheckedDWord(pos - fBase);
}

// A short write only sets fFailed, so callers can go on building the page and test Failed() once
// at the end.
void TVNTIFFIFDWriter::Put(const void* Data, size_t Size) {
  if (Size && fStream.Write(Data, int64_t(Size)) != int64_t(Size)) fFailed = true;
}

// Size is in bytes and decides where the value lives: two SHORTs (4 bytes) stay inside the entry,
// three (6 bytes) are written to the stream now and the entry keeps their offset.
void TVNTIFFIFDWriter::AddData(uint16_t Tag, uint16_t Type, uint32_t Count, const void* Data, size_t Size) {
  if (Size <= 4) AddInline(Tag, Type, Count, Data, Size);
  else AddTag(Tag, Type, WriteData(Data, Size), Count);
}

void TVNTIFFIFDWriter::WriteSingleLong(uint16_t Tag, uint32_t Value) { AddInline(Tag, TIFF_LONG, 1, &Value, 4); }

void TVNTIFFIFDWriter::WriteSingleShort(uint16_t Tag, uint16_t Value) { AddInline(Tag, TIFF_SHORT, 1, &Value, 2); }

void TVNTIFFIFDWriter::WriteMultiShort(uint16_t Tag, const std::vector<uint16_t>& Values) {
  AddData(Tag, TIFF_SHORT, uint32_t(Values.size()), Values.data(), Values.size() * 2);
}

// With a single value, such as the offset of a one-strip page, the number itself lands in the
// entry; with two or more the entry points to an array.
void TVNTIFFIFDWriter::WriteMultiLongEx(uint16_t Tag, const std::vector<uint32_t>& Values) {
  AddData(Tag, TIFF_LONG, uint32_t(Values.size()), Values.data(), Values.size() * 4);
}

void TVNTIFFIFDWriter::WriteSingleRational(uint16_t Tag, double Value) {
  uint32_t v[2];
  Rational(Value, v[0], v[1]);
  AddData(Tag, TIFF_RATIONAL, 1, v, 8);
}

void TVNTIFFIFDWriter::WriteSingleSRational(uint16_t Tag, double Value) {
  uint32_t v[2];
  Rational(Value, v[0], v[1]);
  // Rational drops the sign, so it is put back on the numerator: -1.5 becomes 3/2 and then -3/2.
  // Both parts are limited to INT32_MAX first so that the casts to signed stay in range.
  int32_t s[2] = {int32_t(std::min<uint32_t>(v[0], INT32_MAX)), int32_t(std::min<uint32_t>(v[1], INT32_MAX))};
  if (Value < 0) s[0] = -s[0];
  AddData(Tag, TIFF_SRATIONAL, 1, s, 8);
}

void TVNTIFFIFDWriter::WriteMultiRational(uint16_t Tag, const std::vector<double>& Values) {
  std::vector<uint32_t> v(Values.size() * 2);
  // The type is unsigned, so negative values are taken as 0, which Rational then stores as
  // 1/999999999.
  for (size_t i = 0; i < Values.size(); ++i) Rational(std::max(0.0, Values[i]), v[2 * i], v[2 * i + 1]);
  AddData(Tag, TIFF_RATIONAL, uint32_t(Values.size()), v.data(), v.size() * 4);
}

void TVNTIFFIFDWriter::WriteString(uint16_t Tag, const std::string& Value) {
  // An empty text adds no tag at all, so callers can pass optional parameters without testing
  // them.
  if (Value.empty()) return;
  if (Value.size() <= 4) {
    AddInline(Tag, TIFF_ASCII, uint32_t(Value.size()), Value.data(), Value.size());
  } else {
    std::string s = Value;
    s.push_back('\0');
    AddTag(Tag, TIFF_ASCII, WriteData(s.data(), s.size()), uint32_t(s.size()));
  }
}

void TVNTIFFIFDWriter::WriteArrayOfByte(uint16_t Tag, uint16_t Type, const std::vector<uint8_t>& Data) {
  // As with strings, empty data means no tag, which lets optional blocks be passed in
  // unconditionally.
  if (Data.empty()) return;
  AddData(Tag, Type, uint32_t(Data.size()), Data.data(), Data.size());
}

// TIFF requires entries in ascending tag order. Sorting here frees callers to add tags in any
// order. Duplicates are not removed; equal tags keep the order in which they were added.
void TVNTIFFIFDWriter::ReorderTags() {
  std::stable_sort(Items.begin(), Items.end(), [](const TTIFFWriteEntry& a, const TTIFFWriteEntry& b) { return a.Tag < b.Tag; });
}

// Builds the whole directory in one buffer: a 2-byte count, 12 bytes per entry and the 4-byte link
// to the next directory, so 15 entries take 186 bytes. Out-of-line values must already be in the
// stream, because the entries carry only their offsets. The returned offset is what the preceding
// link must be set to.
uint32_t TVNTIFFIFDWriter::WriteIFD(uint32_t NextIFD) {
  ReorderTags();
  std::vector<uint8_t> b(2 + 12 * Items.size() + 4);
  const uint16_t n = uint16_t(Items.size());
  std::memcpy(b.data(), &n, 2);
  for (size_t i = 0; i < Items.size(); ++i) {
    uint8_t* e = b.data() + 2 + 12 * i;
    std::memcpy(e, &Items[i].Tag, 2);
    std::memcpy(e + 2, &Items[i].Type, 2);
    std::memcpy(e + 4, &Items[i].Count, 4);
    std::memcpy(e + 8, Items[i].Value, 4);
  }
  std::memcpy(b.data() + b.size() - 4, &NextIFD, 4);
  return WriteData(b.data(), b.size());
}

// ---------------------------------------------------------------------------------------------
// Pages

namespace {

// How a bitmap is stored.
struct TPageLayout {
  TVNBitmap* Source = nullptr;  // the bitmap whose rows are written (possibly a converted copy)
  int Bits = 8, Samples = 3, Photometric = 2, SampleFormat = 1;
  bool Alpha = false;
  std::vector<TRGB> Palette;      // palette pages
  std::unique_ptr<TVNBitmap> Copy;
  std::unique_ptr<TVNQuantizer> Quantizer;
  bool QuantizeRows = false;      // vn24RGB rows turned into palette indexes
};

// Fills L with the file layout for the bitmap and makes a converted copy where the pixel format
// has no direct layout. False means that a copy could not be made. L.Source may point into L.Copy,
// so the two have to stay together.
bool Choose(TVNBitmap& Bitmap, TIOParams& Params, TPageLayout& L, TProgressRec& Progress) {
  L.Source = &Bitmap;
  TVNPixelFormat f = Bitmap.PixelFormat();
  // These two formats are written as plain 24-bit RGB, so they are converted first and then follow
  // the same requests as a vn24RGB bitmap.
  if (f == vn32RGB || f == vnCIELab) {
    L.Copy = std::make_unique<TVNBitmap>();
    if (!L.Copy->Allocate(Bitmap.Width(), Bitmap.Height(), vn24RGB)) return false;
    L.Copy->CopyAndConvertFormat(&Bitmap);
    L.Source = L.Copy.get();
    f = vn24RGB;
  }
  L.Alpha = Bitmap.HasAlphaChannel();
  switch (f) {
    case vn1g:
      // A bilevel page has no room for an alpha sample, so the channel is left out. Photometric 1
      // means 0 is black; fax coding switches it to 0 later.
      L.Bits = 1, L.Samples = 1, L.Photometric = 1;
      L.Alpha = false;
      return true;
    case vn8g:
      L.Bits = 8, L.Samples = 1, L.Photometric = 1;
      return true;
    case vn16g:
      L.Bits = 16, L.Samples = 1, L.Photometric = 1;
      return true;
    case vn32f:
      L.Bits = 32, L.Samples = 1, L.Photometric = 1, L.SampleFormat = 3;
      return true;
    case vn8p:
      L.Bits = 8, L.Samples = 1, L.Photometric = 3;
      // All 256 entries exist even when the bitmap's palette is shorter; the rest stay black. The
      // colour map tag reads all 256 without checking.
      L.Palette.assign(256, TRGB{0, 0, 0});
      for (int i = 0; i < std::min(256, Bitmap.PaletteLength()); ++i) L.Palette[size_t(i)] = Bitmap.GetPalette(i);
      return true;
    case vnCMYK:
      L.Bits = 8, L.Samples = 4, L.Photometric = 5;
      return true;
    case vn48RGB:
      L.Bits = 16, L.Samples = 3, L.Photometric = 2;
      return true;
    default:
      break;
  }
  // vn24RGB: the request decides between bilevel, gray or palette and RGB.
  const int spp = Params.SamplesPerPixel(), bps = Params.BitsPerSample();
  if (spp == 1 && bps == 1) {
    TRGB c0{0, 0, 0}, c1{255, 255, 255};
    // The conversion finishes before the assignment releases the previous copy, so it is fine for
    // L.Source to be that copy.
    L.Copy = VNConvertTo1Bit(L.Source, c0, c1, false);
    if (!L.Copy || L.Copy->IsEmpty()) return false;
    L.Source = L.Copy.get();
    L.Bits = 1, L.Samples = 1, L.Photometric = 1;
    L.Alpha = false;
    return true;
  }
  // Requests for 2 to 8 bits all end up as 8-bit pages. With an alpha channel this branch is
  // skipped and the page is stored as RGB plus alpha.
  if (spp == 1 && bps >= 2 && bps <= 8 && !L.Alpha) {
    if (L.Source->IsGrayScale()) {
      L.Copy = std::make_unique<TVNBitmap>();
      if (!L.Copy->Allocate(L.Source->Width(), L.Source->Height(), vn8g)) return false;
      L.Copy->CopyAndConvertFormat(L.Source);
      L.Source = L.Copy.get();
      L.Bits = 8, L.Samples = 1, L.Photometric = 1;
      return true;
    }
    L.Palette.assign(256, TRGB{0, 0, 0});
    // The quantizer gets a span over L.Palette's own storage, and nothing else fills the palette
    // on this path, so the vector must not be resized while the quantizer is in use. Rows are
    // mapped to indexes later, one by one, in FileRow.
    L.Quantizer = std::make_unique<TVNQuantizer>(L.Source, std::span<TRGB>(L.Palette.data(), L.Palette.size()), 256);
    L.QuantizeRows = true;
    L.Bits = 8, L.Samples = 1, L.Photometric = 3;
    return true;
  }
  L.Bits = 8, L.Samples = 3, L.Photometric = 2;
  (void)Progress;
  return true;
}

// One row of the page in file layout.
void FileRow(TPageLayout& L, int Y, std::vector<uint8_t>& Out) {
  TVNBitmap& b = *L.Source;
  const int w = b.Width();
  const uint8_t* s = b.ScanLine(Y);
  const int spp = L.Samples + (L.Alpha ? 1 : 0);
  // Rows are padded to whole bytes: 10 bilevel pixels take 2 bytes, 10 RGB pixels with alpha take
  // 40. The same formula gives rowBytes in WriteTiffStream.
  Out.assign(size_t((int64_t(w) * spp * L.Bits + 7) / 8), 0);
  const uint8_t* a = nullptr;
  if (L.Alpha) {
    TVNBitmap* alpha = b.AlphaChannelOpt();
    if (!alpha && L.Source != L.Copy.get()) alpha = nullptr;
    // Alpha is read only from an 8-bit plane of exactly the picture's size. Otherwise a stays null
    // and each pixel is written as opaque, since the extra sample has already been counted in spp.
    if (alpha && alpha->Width() == w && alpha->Height() == b.Height() && alpha->PixelFormat() == vn8g) a = alpha->ScanLine(Y);
  }
  switch (b.PixelFormat()) {
    case vn1g: std::memcpy(Out.data(), s, Out.size()); return;
    case vn32f: std::memcpy(Out.data(), s, size_t(w) * 4); return;
    case vn8p:
    case vn8g:
      for (int x = 0; x < w; ++x) {
        Out[size_t(x) * spp] = s[x];
        if (L.Alpha) Out[size_t(x) * spp + 1] = a ? a[x] : 255;
      }
      return;
    case vn16g:
      for (int x = 0; x < w; ++x) {
        std::memcpy(&Out[size_t(x) * spp * 2], s + 2 * x, 2);
        if (L.Alpha) {
          // Multiplying by 257 spreads 8 bits over the full 16-bit range: 255 becomes 65535 and
          // 128 becomes 32896.
          const uint16_t v = uint16_t((a ? a[x] : 255) * 257);
          std::memcpy(&Out[size_t(x) * spp * 2 + 2], &v, 2);
        }
      }
      return;
    case vnCMYK:
      for (int x = 0; x < w; ++x) {
        // Ink values are complemented on the way out, so a bitmap byte of 0 is stored as 255, full
        // ink in the file.
        for (int k = 0; k < 4; ++k) Out[size_t(x) * spp + k] = uint8_t(255 - s[4 * x + k]);
        if (L.Alpha) Out[size_t(x) * spp + 4] = a ? a[x] : 255;
      }
      return;
    case vn48RGB:
      for (int x = 0; x < w; ++x) {
        std::memcpy(&Out[size_t(x) * spp * 2], s + 6 * x, 6);
        if (L.Alpha) {
          const uint16_t v = uint16_t((a ? a[x] : 255) * 257);
          std::memcpy(&Out[size_t(x) * spp * 2 + 6], &v, 2);
        }
      }
      return;
    default: {
      const TRGB* px = reinterpret_cast<const TRGB*>(s);
      // The source is still 24-bit here although the layout says one sample, so each pixel becomes
      // one palette index. The clamp keeps the result usable as a byte whatever the quantizer
      // answers.
      if (L.QuantizeRows) {
        for (int x = 0; x < w; ++x) Out[size_t(x)] = uint8_t(std::clamp(L.Quantizer->GetRGBIndex(px[x]), 0, 255));
        return;
      }
      for (int x = 0; x < w; ++x) {
        uint8_t* o = &Out[size_t(x) * spp];
        o[0] = px[x].r;
        o[1] = px[x].g;
        o[2] = px[x].b;
        if (L.Alpha) o[3] = a ? a[x] : 255;
      }
      return;
    }
  }
}

// Gives the value for the Compression tag. Both Group 3 variants share code 3 and are told apart
// by tag 292. The JPEG choices fall to 1 (uncompressed) here; WriteTiffStream sets 7 itself once
// it knows that the page can be stored as JPEG.
int CompressionCode(TIOTIFFCompression C) {
  switch (C) {
    case ioTIFF_CCITT1D: return 2;
    case ioTIFF_G3FAX1D:
    case ioTIFF_G3FAX2D: return 3;
    case ioTIFF_G4FAX: return 4;
    case ioTIFF_LZW: return 5;
    case ioTIFF_PACKBITS: return 32773;
    case ioTIFF_ZIP:
    case ioTIFF_DEFLATE: return 32946;
    default: return 1;
  }
}

// Walks the chain of the classic little-endian file at Base: the position of the link that leads
// to page Index (or the last link when Index is past the end), and the page count.
bool FindLink(TStream& Stream, int64_t Base, int Index, int64_t& LinkPos, uint32_t& LinkValue, int& Pages) {
  const int64_t size = Stream.Size();
  uint8_t h[8];
  Stream.SetPosition(Base);
  if (Stream.Read(h, 8) != 8 || h[0] != 'I' || h[1] != 'I' || h[2] != 42 || h[3] != 0) return false;
  LinkPos = Base + 4;
  std::memcpy(&LinkValue, h + 4, 4);
  Pages = 0;
  std::set<uint32_t> seen;
  uint32_t off = LinkValue;
  int64_t foundPos = -1;
  uint32_t foundValue = 0;
  // The walk ends at a zero link, at an offset inside the header or beyond the stream, or at a
  // directory already visited, so a chain that loops back on itself cannot run forever.
  while (off != 0 && off >= 8 && Base + int64_t(off) + 2 <= size && seen.insert(off).second) {
    // The link is remembered, but the walk goes on because the caller also needs the total page
    // count.
    if (Pages == Index) {
      foundPos = LinkPos;
      foundValue = off;
    }
    uint16_t n = 0;
    Stream.SetPosition(Base + off);
    if (Stream.Read(&n, 2) != 2) break;
    // Skips the 2-byte count and 12 bytes per entry to reach the link: a directory at 100 with 10
    // entries has its link at 222.
    const int64_t link = Base + off + 2 + 12 * int64_t(n);
    if (link + 4 > size) break;
    ++Pages;
    LinkPos = link;
    Stream.SetPosition(link);
    if (Stream.Read(&off, 4) != 4) break;
    LinkValue = off;
  }
  // In a two-page file, Index 1 gives the link inside page 0 and the offset of page 1, which the
  // new directory takes over as its own next link. Index 5 gives the link inside page 1 and 0, so
  // the new page becomes the last.
  if (foundPos >= 0) {
    LinkPos = foundPos;
    LinkValue = foundValue;
  } else {
    LinkValue = 0;  // appended after the last page
  }
  return true;
}

}  // namespace

// Writes one page, data first and directory last, and only then points the preceding link at it.
// An insertion cancelled while strips are being written therefore leaves the existing page chain
// as it was, with unused bytes at the end. Returns the number of pages now in the file, or 0 on
// failure or cancel.
int WriteTiffStream(TStream& Stream, bool Insert, TVNBitmap& Bitmap, TProgressRec& Progress, TIOParams& Params) {
  if (Bitmap.IsEmpty()) {
    SetAbort(Progress);
    return 0;
  }
  // A new file may start anywhere in the stream and its offsets count from there; insertion
  // expects the TIFF to start at position 0.
  const int64_t base = Insert ? 0 : Stream.Position();
  int pages = 0;
  int64_t linkPos = base + 4;
  uint32_t nextIFD = 0;
  if (Insert) {
    if (!FindLink(Stream, base, std::max(0, Params.TIFF_ImageIndex()), linkPos, nextIFD, pages)) {
      SetAbort(Progress);
      return 0;
    }
    Stream.Seek(0, soEnd);
  } else {
    // The first-directory link is written as 0 and filled in through linkPos once the directory's
    // offset is known.
    const uint8_t header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
    if (Stream.Write(header, 8) != 8) {
      SetAbort(Progress);
      return 0;
    }
  }
  ++pages;

  TPageLayout L;
  if (!Choose(Bitmap, Params, L, Progress)) {
    SetAbort(Progress);
    return 0;
  }
  const int w = L.Source->Width(), h = L.Source->Height();
  const int spp = L.Samples + (L.Alpha ? 1 : 0);
  int compression = CompressionCode(Params.TIFF_Compression());
  // Fax codings take bilevel pages only, stored white-is-zero (so the bits are inverted).
  const bool fax = compression >= 2 && compression <= 4;
  // A fax request for a gray, palette or colour page quietly becomes an uncompressed page instead
  // of failing.
  if (fax && !(L.Bits == 1 && L.Samples == 1 && !L.Alpha)) compression = 1;
  const bool faxPage = compression >= 2 && compression <= 4;
  const bool twoD = Params.TIFF_Compression() == ioTIFF_G3FAX2D;
  if (faxPage) L.Photometric = 0;
  // Horizontal differencing is used only for LZW on 8-bit RGB without alpha. Tag 317 below has to
  // follow the same flag, or readers would show the differences as pixels.
  const bool predictor = compression == 5 && L.Bits == 8 && spp == 3 && L.Photometric == 2;
  const int64_t rowBytes = (int64_t(w) * spp * L.Bits + 7) / 8;
  // Deflate and fax pages default to one strip. Others aim at about 64 KB per strip: 1000 RGB
  // pixels make 3000 bytes a row, so 21 rows. A positive strip count replaces this except for
  // deflate; 100 rows in 3 strips gives 34, 34 and 32.
  int rowsPerStrip = (compression == 32946 || faxPage) ? h : int(std::clamp<int64_t>(65536 / std::max<int64_t>(rowBytes, 1), 1, h));
  if (Params.TIFF_StripCount() > 0 && compression != 32946)
    rowsPerStrip = std::max(1, (h + Params.TIFF_StripCount() - 1) / Params.TIFF_StripCount());

  // JPEG pages: one strip holding a whole JPEG stream of the gray or RGB picture.
  const bool jpeg = (Params.TIFF_Compression() == ioTIFF_JPEG || Params.TIFF_Compression() == ioTIFF_OLDJPEG) &&
                    L.Bits == 8 && (L.Photometric == 1 || L.Photometric == 2 || L.Photometric == 3 || L.Photometric == 5);
  // Must outlive the strip stage below, where its memory is written as the page's only strip.
  TMemoryStream jpegData;
  int jpegSub[2] = {1, 1};
  if (jpeg) {
    // Only gray pages stay gray; palette and CMYK pages are converted to RGB, and the encoder
    // stores them as YCbCr. Bilevel, 16-bit and float pages do not get here and are written
    // uncompressed.
    const bool gray = L.Photometric == 1;
    TVNBitmap pic;
    if (!pic.Allocate(w, h, gray ? vn8g : vn24RGB)) {
      SetAbort(Progress);
      return 0;
    }
    pic.CopyAndConvertFormat(L.Source);
    TIOParams jp;
    jp.SetJPEG_Quality(Params.TIFF_JPEGQuality());
    jp.SetJPEG_ColorSpace(gray ? ioJPEG_GRAYLEV : ioJPEG_YCbCr);
    jp.SetDpiX(Params.DpiX());
    jp.SetDpiY(Params.DpiY());
    SaveJpegImage(jpegData, pic, jp, Progress);
    if (IsAborted(Progress) || jpegData.Size() == 0) {
      SetAbort(Progress);
      return 0;
    }
    if (!gray) {
      const TIOJPEGCromaSubsampling sub = jp.JPEG_CromaSubsampling();
      // Tag 530 has to match the sampling inside the JPEG stream, so it is derived from the
      // parameters the encoder was given: no subsampling gives 1,1, the high setting 2,2 and the
      // others 2,1.
      jpegSub[0] = sub == ioJPEG_NONE ? 1 : 2;
      jpegSub[1] = sub == ioJPEG_HIGH ? 2 : 1;
    }
    // From here the layout describes the JPEG content, not the source rows: photometric 6 is
    // YCbCr, and the alpha channel is not stored.
    L.Photometric = gray ? 1 : 6;
    L.Samples = gray ? 1 : 3;
    L.Alpha = false;
  }
  // Differs from spp when JPEG changed the layout. The tags use this count, while the row loop
  // uses spp.
  const int jspp = L.Samples + (L.Alpha ? 1 : 0);

  TVNTIFFIFDWriter dir(Stream, base);
  std::vector<uint32_t> offsets, counts;
  std::vector<uint8_t> row, strip;
  Progress.per1 = 100.0 / h;
  int lastPercent = -1;
  if (jpeg) {
    compression = 7;
    rowsPerStrip = h;
    offsets.push_back(dir.WriteData(jpegData.Memory(), size_t(jpegData.Size())));
    counts.push_back(uint32_t(jpegData.Size()));
  }
  // Skipped for JPEG, whose strip is already written.
  for (int y0 = 0; y0 < (jpeg ? 0 : h); y0 += rowsPerStrip) {
    const int rows = std::min(rowsPerStrip, h - y0);
    strip.clear();
    std::vector<uint8_t> raw;
    std::unique_ptr<TTIFFLzwEncoder> lzw;
    // The LZW encoder is created anew for each strip because TIFF strips decode independently. It
    // appends to strip as rows arrive.
    if (compression == 5) lzw = std::make_unique<TTIFFLzwEncoder>(strip);
    for (int y = y0; y < y0 + rows; ++y) {
      FileRow(L, y, row);
      if (predictor) TIFFApplyPredictor2(row.data(), w, spp);
      switch (compression) {
        case 5: lzw->Add(row.data(), row.size()); break;
        case 32773: TIFFPackBitsEncodeRow(row.data(), row.size(), strip); break;
        case 2:
        case 3:
        case 4:
        // Fax and deflate code the strip as a whole, so the rows are gathered in raw first.
        case 32946: raw.insert(raw.end(), row.begin(), row.end()); break;
        default: strip.insert(strip.end(), row.begin(), row.end()); break;
      }
      if (!VNReportProgress(Progress, int(Trunc((y + 1) * Progress.per1)), lastPercent)) return 0;
    }
    // The encoder may still hold pending codes, so it has to be finished before the strip's size
    // is taken.
    if (lzw) lzw->Finish();
    if (faxPage) {
      // Bilevel rows arrive with 1 as white, but the page is declared white-is-zero, so every bit
      // is flipped before coding.
      for (uint8_t& b : raw) b = uint8_t(~b);
      const TCCITTMode mode = compression == 2 ? TCCITTMode::MH : compression == 3 ? TCCITTMode::G3 : TCCITTMode::G4;
      TIFFCCITTEncode(raw.data(), w, rows, rowBytes, mode, twoD, strip);
      // Reversal applies to the coded bytes, after compression, and tag 266 below tells readers
      // about it.
      if (Params.TIFF_FillOrder() == 2)
        for (uint8_t& b : strip) b = ReverseBits(b);
    }
    if (compression == 32946 && !TIFFDeflate(raw.data(), raw.size(), Params.TIFF_ZIPCompression(), strip)) {
      SetAbort(Progress);
      return 0;
    }
    offsets.push_back(dir.WriteData(strip.data(), strip.size()));
    counts.push_back(uint32_t(strip.size()));
  }

  // Tags.
  if (Params.EXIF_HasEXIFData()) {
    // The description is added either here or after tag 269, never in both places, because the
    // directory writer does not drop duplicates.
    dir.WriteString(270, Params.TIFF_ImageDescription());
    TIFFWriteExifDirectories(dir, Stream, base, Params, true);
  }
  dir.WriteSingleLong(256, uint32_t(w));
  dir.WriteSingleLong(257, uint32_t(h));
  dir.WriteMultiShort(258, std::vector<uint16_t>(size_t(jspp), uint16_t(L.Bits)));
  dir.WriteSingleShort(259, uint16_t(compression));
  dir.WriteSingleShort(262, uint16_t(L.Photometric));
  dir.WriteString(269, Params.TIFF_DocumentName());
  if (!Params.EXIF_HasEXIFData()) dir.WriteString(270, Params.TIFF_ImageDescription());
  dir.WriteMultiLongEx(273, offsets);
  dir.WriteSingleShort(277, uint16_t(jspp));
  // Gray JPEG pages have no chroma, so they carry no subsampling tag.
  if (jpeg && L.Photometric == 6) {
    const uint16_t sub[2] = {uint16_t(jpegSub[0]), uint16_t(jpegSub[1])};
    dir.AddInline(530, TIFF_SHORT, 2, sub, 4);
  }
  dir.WriteSingleLong(278, uint32_t(rowsPerStrip));
  dir.WriteMultiLongEx(279, counts);
  dir.WriteSingleRational(282, Params.DpiX());
  dir.WriteSingleRational(283, Params.DpiY());
  dir.WriteSingleShort(284, 1);
  dir.WriteString(285, Params.TIFF_PageName());
  dir.WriteSingleShort(296, 2);
  // A negative value means not set. The tag is written if either is set, with 0 for the other:
  // page 2 with no count is stored as 2, 0.
  if (Params.TIFF_PageNumber() >= 0 || Params.TIFF_PageCount() >= 0) {
    const uint16_t pn[2] = {uint16_t(std::max(0, Params.TIFF_PageNumber())), uint16_t(std::max(0, Params.TIFF_PageCount()))};
    dir.AddInline(297, TIFF_SHORT, 2, pn, 4);
  }
  if (predictor) dir.WriteSingleShort(317, 2);
  if (faxPage) {
    dir.WriteSingleShort(266, uint16_t(Params.TIFF_FillOrder() == 2 ? 2 : 1));
    if (compression == 3) dir.WriteSingleLong(292, twoD ? 1 : 0);
    if (compression == 4) dir.WriteSingleLong(293, 0);  // T6Options only where it means something
    dir.WriteSingleShort(327, 0);
  }
  if (L.Photometric == 3 && !jpeg) {
    std::vector<uint16_t> map(768);
    // The colour map holds all reds, then all greens, then all blues, not triples. Multiplying by
    // 257 stretches 8-bit values to 16 bits.
    for (int i = 0; i < 256; ++i) {
      map[size_t(i)] = uint16_t(L.Palette[size_t(i)].r * 257);
      map[size_t(256 + i)] = uint16_t(L.Palette[size_t(i)].g * 257);
      map[size_t(512 + i)] = uint16_t(L.Palette[size_t(i)].b * 257);
    }
    dir.WriteMultiShort(320, map);
  }
  // Value 2 marks the extra sample as unassociated alpha, meaning that the colours are not
  // premultiplied.
  if (L.Alpha) dir.WriteSingleShort(338, 2);
  if (L.SampleFormat != 1) dir.WriteMultiShort(339, std::vector<uint16_t>(size_t(jspp), uint16_t(L.SampleFormat)));
  if (Params.TIFF_NewSubfileType() != 0) dir.WriteSingleLong(254, uint32_t(Params.TIFF_NewSubfileType()));
  // An ICC profile begins with a 128-byte header, so anything shorter cannot be a profile and is
  // left out.
  if (Params.InputICCProfile().RawLength() >= 128) dir.WriteArrayOfByte(34675, TIFF_UNDEFINED, Params.InputICCProfile().Raw());
  if (Params.IPTC_Info().Count() > 0) {
    std::vector<uint8_t> iptc;
    int64_t len = 0;
    Params.IPTC_Info().SaveToStandardBuffer(iptc, len, false);
    // Cuts the buffer to the reported length, guarding against a negative or too large one. The
    // tag is typed LONG, so zeros then pad it to a multiple of 4: 10 bytes become 12, with a count
    // of 3.
    iptc.resize(size_t(std::max<int64_t>(0, std::min<int64_t>(len, int64_t(iptc.size())))));
    while (iptc.size() % 4) iptc.push_back(0);
    dir.AddData(33723, TIFF_LONG, uint32_t(iptc.size() / 4), iptc.data(), iptc.size());
  }
  if (!Params.XMP_Info().empty())
    dir.WriteArrayOfByte(700, TIFF_BYTE, std::vector<uint8_t>(Params.XMP_Info().begin(), Params.XMP_Info().end()));
  dir.WriteArrayOfByte(34377, TIFF_UNDEFINED, Params.TIFF_PhotoshopImageResources());

  // The new directory takes over the link that used to lead to the page now following it, or 0 at
  // the end of the chain.
  const uint32_t ifd = dir.WriteIFD(nextIFD);
  const int64_t end = Stream.Position();
  // Patches the header's or the preceding page's link, then returns to the end so that the stream
  // is left just after the new page.
  Stream.SetPosition(linkPos);
  if (Stream.Write(&ifd, 4) != 4) dir.SetFailed();
  Stream.SetPosition(end);
  if (dir.Failed()) {
    SetAbort(Progress);
    return 0;
  }
  if (!Insert) Params.SetTIFF_ImageCount(1);
  return pages;
}

// ---------------------------------------------------------------------------------------------
// Deleting pages

namespace {

// Copies directories of a classic file into a new one of the same byte order, with their data.
class TTiffCopier {
 public:
  TTiffCopier(TStream& Src, const TTIFFHeader& Header, TStream& Dst)
      : fSrc(Src), fHeader(Header), fDst(Dst), fSize(Src.Size()) {}

  // Copies the directory at Offset; answers its new offset (0 when it cannot be read).
  uint32_t CopyIFD(uint64_t Offset, int Depth);
  bool Failed() const { return fFailed; }
  // Patches an offset already written and goes back to the append position, which Append relies
  // on.
  void Put32At(int64_t Pos, uint32_t V) {
    const int64_t end = fDst.Position();
    fDst.SetPosition(Pos);
    uint8_t b[4];
    Enc32(b, V);
    if (fDst.Write(b, 4) != 4) fFailed = true;
    fDst.SetPosition(end);
  }
  // The counterpart of WriteData for the copier. The new file starts at position 0, so positions
  // are offsets without any base.
  uint32_t Append(const void* Data, size_t Size) {
    int64_t pos = fDst.Position();
    if (pos & 1) {
      const uint8_t z = 0;
      if (fDst.Write(&z, 1) != 1) fFailed = true;
      ++pos;
    }
    if (Size && fDst.Write(Data, int64_t(Size)) != int64_t(Size)) fFailed = true;
    return CheckedDWord(pos);
  }
  // Both encoders follow the source file's byte order. That is what allows tag values to be copied
  // as raw bytes, with only counts and offsets encoded again.
  void Enc16(uint8_t* p, uint16_t v) const {
    if (fHeader.LittleEndian) p[0] = uint8_t(v), p[1] = uint8_t(v >> 8);
    else p[0] = uint8_t(v >> 8), p[1] = uint8_t(v);
  }
  void Enc32(uint8_t* p, uint32_t v) const {
    for (int i = 0; i < 4; ++i) p[fHeader.LittleEndian ? i : 3 - i] = uint8_t(v >> (8 * i));
  }

 private:
  // Reads at most what the source holds: past the end gives an empty block, and a count running
  // over the end is cut, so a damaged length cannot cause a huge allocation.
  std::vector<uint8_t> ReadBlock(uint64_t Pos, uint64_t Count) {
    if (Pos >= uint64_t(fSize)) return {};
    Count = std::min<uint64_t>(Count, uint64_t(fSize) - Pos);
    std::vector<uint8_t> b(static_cast<size_t>(Count));
    fSrc.SetPosition(int64_t(Pos));
    b.resize(size_t(std::max<int64_t>(0, fSrc.Read(b.data(), int64_t(Count)))));
    return b;
  }

  TStream& fSrc;
  TTIFFHeader fHeader;
  TStream& fDst;
  int64_t fSize;
  bool fFailed = false;
  // Shared by all the pages copied through this object, so a directory is copied once and links
  // that loop come to an end.
  std::set<uint64_t> fCopied;
};

// Copies data blocks first, then sub-directories, then the entries that point to them, and appends
// the directory itself last. DeleteTiffPages relies on that order, because the next-page link is
// then the last 4 bytes of the copy.
uint32_t TTiffCopier::CopyIFD(uint64_t Offset, int Depth) {
  if (Depth > 4 || !fCopied.insert(Offset).second) return 0;
  TVNTIFFIFDReader d(fSrc, 0, fHeader);
  if (!d.LoadIFD(Offset)) return 0;
  // Data blocks named by offset arrays: strips, tiles, the old JPEG stream.
  auto items = [&](int Index) {
    std::vector<uint64_t> v;
    if (Index < 0) return v;
    // Caps an array at 4194304 items, so a damaged count cannot keep the loop going or exhaust
    // memory.
    for (uint64_t k = 0; k < std::min<uint64_t>(d.GetDataNum(Index), 1 << 22); ++k) {
      uint64_t x = 0;
      if (!d.GetItem(Index, k, x)) break;
      v.push_back(x);
    }
    return v;
  };
  // New offsets by tag number. An entry found here is rebuilt from the list; the others keep their
  // value bytes.
  std::map<uint16_t, std::vector<uint32_t>> replaced;
  auto copyBlocks = [&](uint16_t OffTag, uint16_t CountTag) {
    const std::vector<uint64_t> offs = items(d.FindTAG(OffTag)), counts = items(d.FindTAG(CountTag));
    std::vector<uint32_t> out;
    for (size_t i = 0; i < offs.size(); ++i) {
      const std::vector<uint8_t> b = ReadBlock(offs[i], i < counts.size() ? counts[i] : 0);
      // One new offset is added for each old one, even when the block is empty, so the offsets
      // array stays in step with the byte counts, which are copied unchanged.
      out.push_back(Append(b.data(), b.size()));
    }
    if (!offs.empty()) replaced[OffTag] = out;
  };
  copyBlocks(273, 279);
  copyBlocks(324, 325);
  if (d.FindTAG(513) >= 0) {
    const std::vector<uint64_t> o = items(d.FindTAG(513)), n = items(d.FindTAG(514));
    if (!o.empty()) {
      const std::vector<uint8_t> b = ReadBlock(o[0], n.empty() ? 0 : n[0]);
      replaced[513] = {Append(b.data(), b.size())};
    }
  }
  // These tags hold offsets of further directories, which have moved, so each is copied
  // recursively and its new offset recorded. The depth test at the top limits the nesting.
  for (uint16_t tag : {uint16_t(330), uint16_t(34665), uint16_t(34853), uint16_t(40965)}) {
    const std::vector<uint64_t> subs = items(d.FindTAG(tag));
    if (subs.empty()) continue;
    std::vector<uint32_t> out;
    for (uint64_t s : subs) out.push_back(CopyIFD(s, Depth + 1));
    replaced[tag] = out;
  }
  // Entries: values of replaced tags rewritten, other out-of-line data copied as it is.
  const int n = d.NumTags();
  // The link at the end stays 0. DeleteTiffPages fills it in for a page that has a successor; for
  // sub-directories it remains 0.
  std::vector<uint8_t> ifd(2 + 12 * size_t(n) + 4, 0);
  Enc16(ifd.data(), uint16_t(n));
  for (int i = 0; i < n; ++i) {
    const TTIFFDirEntry& e = d.Entry(i);
    uint8_t* p = ifd.data() + 2 + 12 * i;
    uint16_t type = e.Type;
    auto it = replaced.find(e.Tag);
    const uint64_t count = std::min<uint64_t>(e.Count, UINT32_MAX);
    if (it != replaced.end()) {
      // New offsets are always written as 32 bits, so a type such as SHORT cannot be kept. The
      // result is LONG, or IFD where the entry already had that type and is not tag 330.
      type = (type == TIFF_SHORT && e.Tag != 330) ? TIFF_LONG : (e.Tag == 330 ? TIFF_LONG : type);
      if (type != TIFF_LONG && type != TIFF_IFD) type = TIFF_LONG;
      std::vector<uint8_t> raw(it->second.size() * 4);
      for (size_t k = 0; k < it->second.size(); ++k) Enc32(raw.data() + 4 * k, it->second[k]);
      Enc16(p, e.Tag);
      Enc16(p + 2, type);
      Enc32(p + 4, uint32_t(it->second.size()));
      // A single offset fits in the entry itself; two or more need an array of their own, written
      // before the directory.
      if (raw.size() <= 4) std::memcpy(p + 8, raw.data(), raw.size());
      else Enc32(p + 8, Append(raw.data(), raw.size()));
      continue;
    }
    Enc16(p, e.Tag);
    Enc16(p + 2, type);
    Enc32(p + 4, uint32_t(count));
    if (d.IsInline(i)) {
      // Copied without swapping, since source and copy share one byte order.
      std::memcpy(p + 8, e.Raw, 4);
    } else {
      const int64_t pos = d.GetDataPos(i);
      const std::vector<uint8_t> b = pos >= 0 ? ReadBlock(uint64_t(pos), d.GetDataLengthInBytes(i)) : std::vector<uint8_t>();
      Enc32(p + 8, Append(b.data(), b.size()));
    }
  }
  return Append(ifd.data(), ifd.size());
}

}  // namespace

// Builds the remaining pages as a new file in memory and overwrites Stream only when that has
// worked, so a failure while copying leaves the stream's content as it was. Page numbers are
// zero-based; those that match no page are ignored, and repeated ones do no harm.
bool DeleteTiffPages(TStream& Stream, const std::vector<int>& Pages) {
  TTIFFHeader header;
  if (!ReadTIFFHeader(Stream, 0, header) || header.IsBigTIFF) return false;
  TVNTIFFIFDReader chain(Stream, 0, header);
  int count = 0;
  chain.ReadIFD(-1, count, header.FirstIFD);
  // Offsets of every page in chain order.
  std::vector<uint64_t> offsets;
  {
    std::set<uint64_t> seen;
    uint64_t off = header.FirstIFD;
    // Stops at the counted number of pages, at a zero or repeated link, or at a directory that
    // cannot be loaded.
    while (int(offsets.size()) < count && off && seen.insert(off).second) {
      TVNTIFFIFDReader d(Stream, 0, header);
      if (!d.LoadIFD(off)) break;
      offsets.push_back(off);
      off = d.NextIFD();
    }
  }
  TMemoryStream copy;
  uint8_t head[8] = {uint8_t(header.LittleEndian ? 'I' : 'M'), uint8_t(header.LittleEndian ? 'I' : 'M'), 0, 0, 0, 0, 0, 0};
  TTiffCopier c(Stream, header, copy);
  c.Enc16(head + 2, 42);
  copy.Write(head, 8);
  // Position 4 is the first-directory link in the header. It moves on only when a page is kept, so
  // a deleted page is simply bridged. If every page is deleted, the header link stays 0.
  int64_t link = 4;
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (std::find(Pages.begin(), Pages.end(), int(i)) != Pages.end()) continue;
    const uint32_t n = c.CopyIFD(offsets[i], 0);
    // Offset 0 would end the chain early and lose the pages after it, so the whole deletion is
    // given up instead.
    if (!n) return false;
    c.Put32At(link, n);
    // The link of the new directory sits just before its end.
    link = copy.Size() - 4;
  }
  if (c.Failed()) return false;
  Stream.SetPosition(0);
  copy.SetPosition(0);
  if (Stream.CopyFrom(copy, copy.Size()) != copy.Size()) return false;
  // The copy is usually shorter than the old file, so the remaining old bytes are cut off.
  Stream.SetSize(copy.Size());
  return true;
}

// ---------------------------------------------------------------------------------------------
// Component adapters

void TiffCodecWrite(TVNCodecCall& Call) {
  // Writes from the current stream position, which becomes the base of the new file's offsets; the
  // adapters below work from position 0.
  Call.Result = WriteTiffStream(Call.Stream, false, Call.Bitmap, Call.Progress, Call.Params);
}

void TiffCodecInsert(TVNCodecCall& Call) {
  Call.Stream.SetPosition(0);
  Call.Result = WriteTiffStream(Call.Stream, true, Call.Bitmap, Call.Progress, Call.Params);
}

void TiffCodecInjectEXIF(TVNCodecCall& Call) {
  // Injection may move the stream position, so it is set back to 0 before the pages are counted
  // for the result.
  if (!InjectTiffExif(Call.Stream, Call.Index, Call.Params)) return SetAbort(Call.Progress);
  Call.Stream.SetPosition(0);
  Call.Result = CountTiffPages(Call.Stream);
}

void TiffCodecReplace(TVNCodecCall& Call) {
  Call.Stream.SetPosition(0);
  // The same index serves both steps. Once page 2 is deleted, the former page 3 is at index 2, and
  // inserting at 2 puts the new page in front of it, where the old one was. In a one-page file the
  // header link is 0 after the deletion and the new page becomes the first. An index past the end
  // deletes nothing and appends.
  const int index = std::max(0, Call.Params.TIFF_ImageIndex());
  if (!DeleteTiffPages(Call.Stream, {index})) return SetAbort(Call.Progress);
  Call.Stream.SetPosition(0);
  Call.Result = WriteTiffStream(Call.Stream, true, Call.Bitmap, Call.Progress, Call.Params);
}

}  // namespace varnix
