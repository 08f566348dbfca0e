// PSD reader: header, colour-mode data, resources and the merged picture.
#include "codecs/vnpsd/vnpsd.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/tiffilt/tifexif.h"
#include "codecs/vnpsd/vnpsd_detect.h"
#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "image/VNDefs.h"
#include "image/VNParams.h"
#include "image/VNSettings.h"
#include "platform/VNStreams.h"

namespace varnix {

namespace {

// Reads a layered picture document front to back and delivers its flattened picture, an optional
// transparency mask and its metadata. ReadPsdImage creates a TPsdReader for one call; Read takes
// the header, colour map, resources and layer section in file order, each leaving the stream at
// the start of the next, and then ReadMerged decodes the pixels. The header fields steer the later
// steps: the version sets the width of length fields, while mode, depth and channel count choose
// the output format. Pixels are first gathered as one plane per channel and interleaved only when
// written to the bitmap. A false result from any step ends as an abort in the progress record.
constexpr uint32_t kMaxSide = 300000;  // the largest side a document may have
// Values of the mode word in the header. Grey, multichannel and duotone have no case of their own
// below and share the default branches.
enum : int { kBitmap = 0, kGrey = 1, kIndexed = 2, kRGB = 3, kCMYK = 4, kMultichannel = 7, kDuotone = 8, kLab = 9 };

uint16_t Be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
// The cast comes before the shift because a 16-bit value would be promoted to signed int and could
// overflow.
uint32_t Be32(const uint8_t* p) { return (uint32_t(Be16(p)) << 16) | Be16(p + 2); }
uint64_t Be64(const uint8_t* p) { return (uint64_t(Be32(p)) << 32) | Be32(p + 4); }

// One PackBits row: false when the codes would write past the row or the row is not filled.
bool UnpackRow(const uint8_t* In, size_t N, uint8_t* Out, size_t Size) {
  size_t i = 0, o = 0;
  while (i < N && o < Size) {
    const int c = int8_t(In[i++]);
    if (c >= 0) {
      const size_t len = size_t(c) + 1;
      if (i + len > N || o + len > Size) return false;
      std::memcpy(Out + o, In + i, len);
      i += len;
      o += len;
    } else if (c != -128) {
      const size_t len = size_t(1 - c);
      if (i >= N || o + len > Size) return false;
      std::memset(Out + o, In[i++], len);
      o += len;
    }
  }
  return o == Size;
}

// Serves a single read: the members start from their defaults and are filled by Read, which must
// set fEnd before ReadBytes or Skip can check a length.
class TPsdReader {
 public:
  TPsdReader(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress)
      : fStream(Stream), fBitmap(Bitmap), fParams(Params), fProgress(Progress) {}
  bool Read(std::unique_ptr<TVNMask>& Mask, bool ParamsOnly);

 private:
  // Checks the length against the rest of the stream before resizing, so a false length in the
  // file cannot cause a huge allocation. A count of zero succeeds and empties Out.
  bool ReadBytes(std::vector<uint8_t>& Out, int64_t Count) {
    if (Count < 0 || Count > fEnd - fStream.Position()) return false;
    Out.resize(size_t(Count));
    return Count == 0 || fStream.Read(Out.data(), Count) == Count;
  }
  bool Skip(int64_t Count) {
    if (Count < 0 || Count > fEnd - fStream.Position()) return false;
    fStream.Seek(Count, soCurrent);
    return true;
  }
  void ReadResources(const std::vector<uint8_t>& Section);
  void ReadLayerNames(const std::vector<uint8_t>& Section);
  bool ReadMerged(std::unique_ptr<TVNMask>& Mask);
  // Colour channels of the mode (the channels the picture is made of).
  int ColourChannels() const {
    switch (fMode) {
      case kRGB:
      case kLab: return 3;
      case kCMYK: return 4;
      default: return 1;
    }
  }

  TStream& fStream;
  TVNBitmap& fBitmap;
  TIOParams& fParams;
  TProgressRec& fProgress;
  int64_t fEnd = 0;
  int fVersion = 1, fChannels = 0, fDepth = 0, fMode = 0;
  int fRows = 0, fColumns = 0;
  // Stays empty unless the file's colour section has exactly that size.
  std::vector<uint8_t> fColourMap;  // 768 bytes: reds, greens, blues
  int fTransparentIndex = -1;
  int fLast = -1;  // progress last reported
};

// Walks the resource blocks and keeps those it knows. A wrong signature or a length past the
// section ends the walk without failing the load, so what was found until then stays.
void TPsdReader::ReadResources(const std::vector<uint8_t>& S) {
  size_t p = 0;
  while (p + 12 <= S.size()) {
    if (std::memcmp(S.data() + p, "8BIM", 4) != 0) break;
    const int id = Be16(S.data() + p + 4);
    // The name: a length byte and the text, padded to an even size.
    const size_t nameLen = S[p + 6];
    // Length byte and text together are rounded up to an even size: an empty name takes 2 bytes,
    // one of 3 letters takes 4 and one of 4 letters takes 6.
    size_t q = p + 6 + ((nameLen + 2) & ~size_t(1));
    if (q + 4 > S.size()) break;
    const uint32_t len = Be32(S.data() + q);
    q += 4;
    if (len > S.size() - q) break;
    const uint8_t* d = S.data() + q;
    switch (id) {
      case 1005:  // resolution: 16.16 fixed-point dots per inch
        if (len >= 16) {
          // The division drops the fraction, so 0x00488000, which is 72.5, becomes 72. The
          // vertical value sits 8 bytes on, behind the units of the horizontal one.
          fParams.SetDpiX(int(Be32(d) / 65536));
          fParams.SetDpiY(int(Be32(d + 8) / 65536));
        }
        break;
      case 1028: fParams.IPTC_Info().LoadFromStandardBuffer(d, len); break;
      case 1039: fParams.InputICCProfile().LoadFromBuffer(d, len); break;
      case 1047:
        if (len >= 2) fTransparentIndex = Be16(d);
        break;
      case 1057:
        if (len >= 5) fParams.SetPSD_HasMergedImage(d[4] != 0);
        break;
      case 1058: {
        // EXIF as a TIFF structure; the resolution found so far stays.
        const int dx = fParams.DpiX(), dy = fParams.DpiY();
        TMemoryStream ms;
        ms.WriteBuffer(d, len);
        ms.SetPosition(0);
        ReadExifBlock(ms, 0, fParams);
        fParams.SetDpiX(dx);
        fParams.SetDpiY(dy);
        break;
      }
      case 1060: fParams.SetXMP_Info(std::string(reinterpret_cast<const char*>(d), len)); break;
      default: break;
    }
    // Data of odd length is followed by a pad byte that len does not count.
    p = q + len + (len & 1);
  }
}

// The layer records: bounds, channels, blend data, then the extra data with the name. A record
// that runs past the section ends the walk.
void TPsdReader::ReadLayerNames(const std::vector<uint8_t>& S) {
  const size_t lengthSize = fVersion == 2 ? 8 : 4;
  if (S.size() < lengthSize + 2) return;
  const uint64_t infoLen = lengthSize == 8 ? Be64(S.data()) : Be32(S.data());
  // Compared with what remains rather than added to an offset, so a huge 64-bit length cannot wrap
  // round.
  if (infoLen < 2 || infoLen > S.size() - lengthSize) return;
  const size_t end = lengthSize + size_t(infoLen);
  size_t p = lengthSize;
  const int16_t count = int16_t(Be16(S.data() + p));
  p += 2;
  // A negative count means that the first alpha channel holds the merged transparency.
  fParams.SetPSD_HasPremultipliedAlpha(count < 0);
  const int layers = count < 0 ? -int(count) : int(count);
  std::string names;
  int found = 0;
  for (int i = 0; i < layers; ++i) {
    // Each record opens with 16 bytes of bounds and a 2-byte channel count, followed by an id and
    // a data length for every channel.
    if (p + 18 > end) break;
    const int channels = Be16(S.data() + p + 16);
    p += 18 + size_t(channels) * (2 + lengthSize);
    if (p + 16 > end) break;
    const uint32_t extra = Be32(S.data() + p + 12);
    p += 16;
    // The extra length is the last field of the 16 bytes just passed. It alone decides where the
    // next record begins, however much of the extra data is understood.
    if (extra > end - p) break;
    const size_t extraEnd = p + extra;
    size_t q = p;
    // Both blocks begin with their own length. If one leads past the extra data, q ends beyond
    // extraEnd and the name stays empty.
    for (int k = 0; k < 2 && q + 4 <= extraEnd; ++k) q += 4 + Be32(S.data() + q);  // mask, blending ranges
    std::string name;
    if (q < extraEnd) {
      const size_t n = std::min<size_t>(S[q], extraEnd - q - 1);
      name.assign(reinterpret_cast<const char*>(S.data() + q + 1), n);
    }
    // A nameless layer still adds its line break, so line numbers match layer numbers: names A,
    // empty and B give three lines.
    names += (found ? "\n" : "") + name;
    ++found;
    p = extraEnd;
  }
  // Counts the records actually walked, which may be fewer than the section declares.
  fParams.Dict().Insert(kPsdLayerCountKey, std::to_string(found));
  fParams.Dict().Insert(kPsdLayerNamesKey, names);
}

// Fills Params on the way, so a false result can leave them partly set. With ParamsOnly it stops
// before the pixel data and the reported depth is the file's own.
bool TPsdReader::Read(std::unique_ptr<TVNMask>& Mask, bool ParamsOnly) {
  VNReportProgress(fProgress, 0, fLast);
  fEnd = fStream.Size();
  if (!IsPsdStream(fStream)) return false;
  uint8_t h[26];
  // The offsets below count from the signature, so the stream must stand there again after
  // IsPsdStream.
  if (fStream.Read(h, 26) != 26) return false;
  fVersion = Be16(h + 4);
  fChannels = Be16(h + 12);
  const uint32_t rows = Be32(h + 14), columns = Be32(h + 18);
  if (rows == 0 || columns == 0 || rows > kMaxSide || columns > kMaxSide) return false;
  fRows = int(rows);
  fColumns = int(columns);
  fDepth = Be16(h + 22);
  fMode = Be16(h + 24);
  fParams.SetImageCount(1);
  fParams.SetWidth(fColumns);
  fParams.SetHeight(fRows);
  fParams.SetOriginalWidth(fColumns);
  fParams.SetOriginalHeight(fRows);
  fParams.SetBitsPerSample(fDepth);
  fParams.SetSamplesPerPixel(fChannels);
  fParams.SetPSD_LargeDocumentFormat(fVersion == 2);
  fParams.Dict().Insert(kPsdModeKey, std::to_string(fMode));
  // Defaults set before the resources are read, so that a resolution resource can replace them.
  fParams.SetDpiX(96);
  fParams.SetDpiY(96);

  std::vector<uint8_t> b;
  if (!ReadBytes(b, 4)) return false;
  const uint32_t mapLen = Be32(b.data());
  // Colour data of another size is passed over; only a full 256-entry palette is of use here.
  if (mapLen == 768) {
    if (!ReadBytes(fColourMap, 768)) return false;
  } else if (!Skip(mapLen)) {
    return false;
  }
  if (!ReadBytes(b, 4)) return false;
  const uint32_t resLen = Be32(b.data());
  std::vector<uint8_t> resources;
  if (!ReadBytes(resources, resLen)) return false;
  ReadResources(resources);

  // Layer and mask information (its length is 64-bit in large documents): the layer names.
  const int lengthSize = fVersion == 2 ? 8 : 4;
  if (!ReadBytes(b, lengthSize)) return false;
  const uint64_t layersLen = lengthSize == 8 ? Be64(b.data()) : Be32(b.data());
  // Tested while still unsigned, because a length above the int64_t range would turn negative in
  // the cast below.
  if (layersLen > uint64_t(fEnd - fStream.Position())) return false;
  std::vector<uint8_t> layers;
  if (!ReadBytes(layers, int64_t(layersLen))) return false;
  ReadLayerNames(layers);
  // ReadMerged indexes the map up to entry 767 without checking its size and relies on this test.
  if (fMode == kIndexed && fColourMap.size() != 768) return false;
  if (ParamsOnly) return true;
  return ReadMerged(Mask);
}

// Needs the stream directly behind the layer section and the header fields already set. Mask is
// assigned only when the picture has an alpha channel or a transparent palette index.
bool TPsdReader::ReadMerged(std::unique_ptr<TVNMask>& Mask) {
  std::vector<uint8_t> b;
  if (!ReadBytes(b, 2)) return false;
  const int compression = Be16(b.data());
  if (compression != 0 && compression != 1) return false;  // the ZIP codings are not read
  const bool oneBit = fDepth == 1;
  if (oneBit ? fMode != kBitmap : (fDepth != 8 && fDepth != 16 && fDepth != 32)) return false;
  const int colours = ColourChannels();
  if (fChannels < colours) return false;
  // Only the first channel beyond the colours is used; any further ones are left undecoded.
  const bool alpha = fChannels > colours && fMode != kBitmap;
  const int used = colours + (alpha ? 1 : 0);
  const int bytes = oneBit ? 1 : fDepth / 8;
  // One-bit rows are padded to whole bytes, so 10 columns take 2 bytes.
  const int64_t rowBytes = oneBit ? (int64_t(fColumns) + 7) / 8 : int64_t(fColumns) * bytes;
  const int64_t rows = int64_t(fRows) * fChannels;

  // Every channel's rows, decoded into one plane each.
  const int64_t left = fEnd - fStream.Position();
  std::vector<std::vector<uint8_t>> planes(static_cast<size_t>(used));
  if (compression == 0) {
    if (rowBytes * fRows * used > left) return false;
    VNCheckPixelLimit(fColumns, fRows);
    for (int c = 0; c < used; ++c)
      if (!ReadBytes(planes[size_t(c)], rowBytes * fRows)) return false;
  } else {
    const int countSize = fVersion == 2 ? 4 : 2;
    std::vector<uint8_t> table;
    // The table lists the packed size of every row of every channel, unused channels included, and
    // has to be read whole to reach the data.
    if (rows * countSize > left || !ReadBytes(table, rows * countSize)) return false;
    std::vector<uint32_t> counts(static_cast<size_t>(rows));
    int64_t total = 0;
    for (int64_t i = 0; i < rows; ++i) {
      counts[size_t(i)] = countSize == 4 ? Be32(table.data() + 4 * i) : Be16(table.data() + 2 * i);
      // Channels follow one another in the file, so the rows wanted come first and the sum covers
      // just those.
      if (i < int64_t(fRows) * used) total += counts[size_t(i)];
    }
    // A PackBits byte pair gives at most 128 bytes: refuse sizes the data cannot fill.
    if (total > fEnd - fStream.Position() || rowBytes * fRows * used > (total + 1) * 64) return false;
    // Comes before the planes are allocated, as their size follows from the header's dimensions.
    VNCheckPixelLimit(fColumns, fRows);
    std::vector<uint8_t> packed;
    if (!ReadBytes(packed, total)) return false;
    size_t at = 0;
    for (int c = 0; c < used; ++c) {
      std::vector<uint8_t>& plane = planes[size_t(c)];
      plane.assign(size_t(rowBytes * fRows), 0);
      for (int y = 0; y < fRows; ++y) {
        const uint32_t n = counts[size_t(int64_t(c) * fRows + y)];
        if (!UnpackRow(packed.data() + at, n, plane.data() + int64_t(y) * rowBytes, size_t(rowBytes))) return false;
        // Advances by the size in the table, not by what UnpackRow consumed, so the next row
        // starts in the right place.
        at += n;
        // Percentage of rows done over the channels used: with 4 channels of 100 rows, finishing
        // row 49 of channel 1 gives 150 * 100 / 400 = 37. A false answer ends the load.
        if (!VNReportProgress(fProgress, int((int64_t(c) * fRows + y + 1) * 100 / (int64_t(fRows) * used)), fLast))
          return false;
      }
    }
  }

  // A sample of channel c at x in row y, scaled to 16 bits (32-bit data is float 0..1).
  const auto s16 = [&](int c, int y, int x) -> uint16_t {
    const uint8_t* p = planes[size_t(c)].data() + int64_t(y) * rowBytes + int64_t(x) * bytes;
    // The factor 257 maps 0..255 exactly onto 0..65535, since 255 * 257 = 65535.
    if (bytes == 1) return uint16_t(p[0] * 257);
    if (bytes == 2) return Be16(p);
    float f;
    const uint32_t u = Be32(p);
    std::memcpy(&f, &u, 4);
    // Written as a negation so that NaN also gives 0, along with zero and negative values.
    if (!(f > 0)) return 0;
    return uint16_t(std::lround(std::min(f, 1.0f) * 65535));
  };
  // Eight bits: the sample itself, the top byte of a 16-bit one (stored first), a scaled float.
  const auto s8 = [&](int c, int y, int x) -> uint8_t {
    // A float of 0.5 becomes 32768 and then 128.
    if (bytes == 4) return uint8_t(s16(c, y, x) >> 8);
    return planes[size_t(c)][size_t(int64_t(y) * rowBytes + int64_t(x) * bytes)];
  };

  TVNPixelFormat format;
  switch (fMode) {
    case kBitmap: format = vn1g; break;
    // vnNull marks an unsupported combination and is refused below, before anything is allocated.
    case kIndexed: format = fDepth == 8 ? vn8p : vnNull; break;
    // Without the native format, deeper RGB goes straight to 24 bits.
    case kRGB: format = fDepth == 8 || !fParams.NativePixelFormat() ? vn24RGB : vn48RGB; break;
    case kCMYK: format = vnCMYK; break;
    case kLab: format = vnCIELab; break;
    // Grey and the modes without a case of their own show their first channel at the file's depth.
    default: format = fDepth == 8 ? vn8g : fDepth == 16 ? vn16g : vn32f; break;
  }
  if (format == vnNull || !fBitmap.Allocate(fColumns, fRows, format)) return false;
  if (format == vn8p) {
    TRGB* pal = fBitmap.PaletteBuffer();
    for (int i = 0; i < 256 && pal && i < fBitmap.PaletteLength(); ++i)
      pal[i] = CreateRGB(fColourMap[size_t(i)], fColourMap[size_t(256 + i)], fColourMap[size_t(512 + i)]);
  }
  for (int y = 0; y < fRows; ++y) {
    uint8_t* r = fBitmap.ScanLine(y);
    switch (format) {
      case vn1g: {
        const uint8_t* s = planes[0].data() + int64_t(y) * rowBytes;
        for (int64_t i = 0; i < rowBytes; ++i) r[i] = uint8_t(~s[i]);  // 1 is black in the file
        break;
      }
      case vn8g:
      case vn8p:
        std::memcpy(r, planes[0].data() + int64_t(y) * rowBytes, size_t(fColumns));
        break;
      case vn16g:
        for (int x = 0; x < fColumns; ++x) {
          const uint16_t v = s16(0, y, x);
          // The buffer wants the low byte first, the reverse of the file.
          r[2 * x] = uint8_t(v);
          r[2 * x + 1] = uint8_t(v >> 8);
        }
        break;
      case vn32f:
        for (int x = 0; x < fColumns; ++x) {
          // The float is only brought into host byte order; values outside 0..1 are kept, unlike
          // in s16.
          const uint32_t u = Be32(planes[0].data() + int64_t(y) * rowBytes + 4 * int64_t(x));
          std::memcpy(r + 4 * x, &u, 4);
        }
        break;
      case vn24RGB:
        for (int x = 0; x < fColumns; ++x) reinterpret_cast<TRGB*>(r)[x] = CreateRGB(s8(0, y, x), s8(1, y, x), s8(2, y, x));
        break;
      case vn48RGB:
        for (int x = 0; x < fColumns; ++x) reinterpret_cast<TRGB48*>(r)[x] = TRGB48{s16(0, y, x), s16(1, y, x), s16(2, y, x)};
        break;
      case vnCMYK:
        // The file keeps CMYK inverted (255 = no ink), as the buffer does.
        for (int x = 0; x < fColumns; ++x)
          reinterpret_cast<TCMYK*>(r)[x] = TCMYK{s8(0, y, x), s8(1, y, x), s8(2, y, x), s8(3, y, x)};
        break;
      case vnCIELab:
        // The file stores a and b shifted by 128: 128 becomes 0, 0 becomes -128 and 255 becomes
        // 127.
        for (int x = 0; x < fColumns; ++x)
          reinterpret_cast<TCIELab*>(r)[x] = TCIELab{s8(0, y, x), int8_t(s8(1, y, x) - 128), int8_t(s8(2, y, x) - 128)};
        break;
      default: break;
    }
  }
  if (alpha) {
    auto m = std::make_unique<TVNMask>(fColumns, fRows, 8);
    for (int y = 0; y < fRows; ++y) {
      uint8_t* r = m->ScanLine(y);
      for (int x = 0; x < fColumns; ++x) r[x] = s8(colours, y, x);
    }
    Mask = std::move(m);
  } else if (format == vn8p && fTransparentIndex >= 0 && fTransparentIndex < 256) {
    // Without an alpha channel, the transparent palette index makes the mask: 0 where a pixel has
    // that index, 255 elsewhere.
    auto m = std::make_unique<TVNMask>(fColumns, fRows, 8);
    for (int y = 0; y < fRows; ++y) {
      uint8_t* r = m->ScanLine(y);
      const uint8_t* s = planes[0].data() + int64_t(y) * rowBytes;
      for (int x = 0; x < fColumns; ++x) r[x] = s[x] == fTransparentIndex ? 0 : 255;
    }
    Mask = std::move(m);
  }
  if (!fParams.NativePixelFormat() && format != vn1g && format != vn24RGB) VNConvertPixelFormat(fBitmap, vn24RGB);
  // Once loaded, the depth describes the picture delivered (writers take it from here).
  const TVNPixelFormat got = fBitmap.PixelFormat();
  fParams.SetSamplesPerPixel(VNChannelsOf(got) >= 3 ? 3 : 1);
  fParams.SetBitsPerSample(got == vn1g ? 1 : got == vn16g || got == vn48RGB ? 16 : got == vn32f ? 32 : 8);
  return true;
}

}  // namespace

void ReadPsdImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, std::unique_ptr<TVNMask>& Mask,
                  bool ParamsOnly, TProgressRec& Progress) {
  TPsdReader r(Stream, Bitmap, Params, Progress);
  if (!r.Read(Mask, ParamsOnly)) SetAbort(Progress);
}

}  // namespace varnix
