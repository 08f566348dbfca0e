// DICOM reader.
#include "codecs/vndicom/vndicom.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "codecs/jpegfilt/jpegfilt.h"
#include "codecs/vndicom/vnljpeg.h"
#include "image/VNBitmap.h"
#include "image/VNDefs.h"
#include "image/VNParams.h"
#include "image/VNSettings.h"
#include "platform/VNStreams.h"

namespace varnix {

namespace {

constexpr char kDeflated[] = "1.2.840.10008.1.2.1.99";
constexpr uint32_t kUndefined = 0xFFFFFFFF;
constexpr int kMaxDepth = 16;  // nesting of sequences within sequences
constexpr uint16_t kItemGroup = 0xFFFE;
constexpr uint16_t kItem = 0xE000, kItemEnd = 0xE00D, kSequenceEnd = 0xE0DD;

// Value representations whose explicit form has a reserved field and a 32-bit length.
bool HasLongLength(const char* VR) {
  static const char* const kLong[] = {"OB", "OW", "OF", "SQ", "UT", "UN", "OD", "OL", "OV", "UC", "UR", "SV", "UV"};
  for (const char* v : kLong)
    if (VR[0] == v[0] && VR[1] == v[1]) return true;
  return false;
}

bool IsVRChar(uint8_t c) { return c >= 'A' && c <= 'Z'; }

struct TTransferSyntax {
  const char* Uid;
  const char* Name;
  TVNDicomCompression Compression;
  bool Decoded;
};

const TTransferSyntax kSyntaxes[] = {
    {"1.2.840.10008.1.2", "implicit VR little endian", vndcUncompressed_Implicit, true},
    {"1.2.840.10008.1.2.1", "explicit VR little endian", vndcUncompressed, true},
    {"1.2.840.10008.1.2.2", "explicit VR big endian", vndcUncompressed_BE, true},
    {"1.2.840.10008.1.2.5", "RLE lossless", vndcRLE, true},
    {"1.2.840.10008.1.2.4.50", "JPEG baseline", vndcJPEG, true},
    {"1.2.840.10008.1.2.4.51", "JPEG extended", vndcJPEG12Bit, true},
    {"1.2.840.10008.1.2.4.57", "JPEG lossless", vndcLSJPEG1, true},
    {"1.2.840.10008.1.2.4.70", "JPEG lossless, first-order prediction", vndcLSJPEG2, true},
    {"1.2.840.10008.1.2.4.90", "JPEG 2000 lossless", vndcLosslessJPEG2000, false},
    {"1.2.840.10008.1.2.4.91", "JPEG 2000", vndcJPEG2000, false},
    {"1.2.840.10008.1.2.1.99", "deflated explicit VR little endian", vndcUncompressed, false},
    {"1.2.840.10008.1.2.4.80", "JPEG-LS lossless", vndcUncompressed, false},
    {"1.2.840.10008.1.2.4.81", "JPEG-LS near-lossless", vndcUncompressed, false},
    {"1.2.840.10008.1.2.4.100", "MPEG-2", vndcMPEG, false},
    {"1.2.840.10008.1.2.4.101", "MPEG-2", vndcMPEG, false},
    {"1.2.840.10008.1.2.4.102", "MPEG-4", vndcMPEG, false},
    {"1.2.840.10008.1.2.4.103", "MPEG-4", vndcMPEG, false},
};

const TTransferSyntax* FindSyntax(const std::string& Uid) {
  for (const TTransferSyntax& s : kSyntaxes)
    if (Uid == s.Uid) return &s;
  return nullptr;
}

// The value as text without trailing blanks and NULs (UIDs are padded with a NUL).
std::string TrimText(const uint8_t* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  size_t b = 0;
  while (b < s.size() && s[b] == ' ') ++b;
  return s.substr(b);
}

// First value of a multi-valued decimal text ("600\800"); Fallback when it is not a number.
double FirstDecimal(const std::string& Text, double Fallback) {
  const std::string first = Text.substr(0, Text.find('\\'));
  const char* s = first.c_str();
  char* end = nullptr;
  const double v = std::strtod(s, &end);
  if (end == s || !std::isfinite(v)) return Fallback;
  return v;
}

struct TFragment {
  int64_t Pos = 0;
  int64_t Length = 0;
};

enum TPhotometric { phMono2, phMono1, phPalette, phRGB, phYBRFull, phYBR422, phOther };

class TDicomReadContext {
 public:
  TDicomReadContext(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress)
      : fStream(Stream), fBitmap(Bitmap), fParams(Params), fProgress(Progress) {}

  // Positions the stream at the first element: after "DICM" when the preamble is there, else at
  // the start (a bare data set).
  void ReadHeader();
  // Reads every element into the tag list and the image-pixel values; false when nothing
  // readable was found.
  bool ReadTags();
  // Frames the pixel data holds (the declared count, bounded by the data).
  int Frames() const;
  bool HasImage() const { return fHavePixels && fRows > 0 && fColumns > 0; }
  void FillParams();
  // Decodes frame Index into the bitmap; false on bad data.
  bool GetImage(int Index);
  const std::string& TransferSyntax() const { return fSyntax; }
  // Records why the file is not read; answers false.
  bool Refuse(const std::string& Why) {
    fParams.Dict().Insert(kDicomRefusalKey, Why);
    return false;
  }

 private:
  struct THead {
    uint16_t Group = 0, Element = 0;
    char VR[3] = {0, 0, 0};
    uint32_t Length = 0;
    int64_t ValuePos = 0;
  };
  bool ReadHead(int64_t Limit, bool Explicit, bool Big, THead& H);
  // Reads elements from the stream's position up to Limit (a sequence end for an item list).
  // Top: the data set itself; Interpret: group 0028 values count (top level and inside the shared
  // functional groups). Answers false when the data ended inside an element.
  bool ReadElements(int64_t Limit, int Depth, bool Top, bool Interpret, bool StopAtItemEnd);
  // Walks the items of a sequence starting at the stream's position; Length may be undefined.
  bool ReadSequence(int64_t Start, uint32_t Length, int64_t Limit, int Depth, bool Interpret);
  bool ReadEncapsulated(int64_t Limit);
  void InterpretValue(uint16_t Element, const uint8_t* V, uint32_t N, const char* VR);
  uint16_t U16(const uint8_t* p) const { return fBig ? uint16_t((p[0] << 8) | p[1]) : uint16_t(p[0] | (p[1] << 8)); }
  uint32_t U32(const uint8_t* p) const {
    return fBig ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]
                : uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  }
  bool ReadAt(int64_t Pos, void* Buffer, int64_t Count) {
    if (Pos < 0 || Count < 0 || Pos + Count > fSize) return false;
    fStream.SetPosition(fStart + Pos);
    return fStream.Read(Buffer, Count) == Count;
  }

  // Frame decoding: every sample of the frame as an integer, interleaved.
  bool FrameSamples(int Index, std::vector<int32_t>& Out);
  bool NativeSamples(int Index, std::vector<int32_t>& Out);
  bool EncapsulatedFrame(int Index, std::vector<uint8_t>& Data);
  bool RleSamples(const std::vector<uint8_t>& Data, std::vector<int32_t>& Out);
  bool JpegFrame(const std::vector<uint8_t>& Data);
  void NormalizeSamples(std::vector<int32_t>& Out);
  bool ToBitmap(std::vector<int32_t>& Samples);
  bool MonoToBitmap(const std::vector<int32_t>& Samples);
  bool PaletteToBitmap(const std::vector<int32_t>& Samples);

  TStream& fStream;
  TVNBitmap& fBitmap;
  TIOParams& fParams;
  TProgressRec& fProgress;
  int64_t fStart = 0, fSize = 0;

  bool fImplicit = true, fBig = false, fInMeta = false;
  std::string fSyntax;
  // Image-pixel module.
  int fSamples = 1, fPlanar = 0, fFrames = 1, fRows = 0, fColumns = 0, fBitsAllocated = 0, fBitsStored = 0;
  bool fSigned = false;
  std::string fPhotometricText;
  TPhotometric fPhotometric = phMono2;
  double fWindowCenter = 0, fWindowWidth = 0, fIntercept = 0, fSlope = 1;
  bool fHaveWindow = false;
  // Palette: entries, first mapped value, bits; 16-bit data of red, green, blue.
  int fLutEntries[3] = {0, 0, 0}, fLutFirst[3] = {0, 0, 0}, fLutBits[3] = {0, 0, 0};
  std::vector<uint8_t> fLutData[3];
  bool fSegmentedLut = false;
  // Pixel data.
  bool fHavePixels = false, fEncapsulated = false, fPixelsBig = false, fPixelsOW = false;
  int64_t fPixelPos = 0, fPixelLength = 0;
  std::vector<TFragment> fFragments;  // the basic offset table first
};

void TDicomReadContext::ReadHeader() {
  fStart = fStream.Position();
  fSize = fStream.Size() - fStart;
  uint8_t pre[132];
  fInMeta = false;
  if (fSize >= 132 && ReadAt(0, pre, 132) && std::memcmp(pre + 128, "DICM", 4) == 0) {
    fStream.SetPosition(fStart + 132);
    fInMeta = true;
    return;
  }
  fStream.SetPosition(fStart);
}

bool TDicomReadContext::ReadHead(int64_t Limit, bool Explicit, bool Big, THead& H) {
  const int64_t pos = fStream.Position() - fStart;
  uint8_t b[12];
  if (pos + 8 > Limit || !ReadAt(pos, b, 8)) return false;
  const bool saveBig = fBig;
  fBig = Big;
  H.Group = U16(b);
  H.Element = U16(b + 2);
  H.VR[0] = H.VR[1] = 0;
  if (H.Group == kItemGroup) {
    H.Length = U32(b + 4);
    H.ValuePos = pos + 8;
  } else if (Explicit && IsVRChar(b[4]) && IsVRChar(b[5])) {
    H.VR[0] = char(b[4]);
    H.VR[1] = char(b[5]);
    if (HasLongLength(H.VR)) {
      if (pos + 12 > Limit || !ReadAt(pos + 8, b + 8, 4)) {
        fBig = saveBig;
        return false;
      }
      H.Length = U32(b + 8);
      H.ValuePos = pos + 12;
    } else {
      H.Length = U16(b + 6);
      H.ValuePos = pos + 8;
    }
  } else {
    // Implicit, or an explicit data set with an element written without its representation.
    H.Length = U32(b + 4);
    H.ValuePos = pos + 8;
  }
  fBig = saveBig;
  fStream.SetPosition(fStart + H.ValuePos);
  return true;
}

bool TDicomReadContext::ReadSequence(int64_t Start, uint32_t Length, int64_t Limit, int Depth, bool Interpret) {
  if (Depth > kMaxDepth) return false;
  const int64_t end = Length == kUndefined ? Limit : std::min(Limit, Start + int64_t(Length));
  fStream.SetPosition(fStart + Start);
  while (fStream.Position() - fStart + 8 <= end) {
    THead h;
    if (!ReadHead(end, !fImplicit, fBig, h)) return false;
    if (h.Group != kItemGroup) return false;  // only items belong in a sequence
    if (h.Element == kSequenceEnd) return true;
    if (h.Element != kItem) {
      // A stray item end: skip it.
      if (h.Length != kUndefined && h.Length) fStream.SetPosition(fStart + h.ValuePos + h.Length);
      continue;
    }
    if (h.Length == kUndefined) {
      if (!ReadElements(end, Depth + 1, false, Interpret, true)) return false;
    } else {
      const int64_t itemEnd = h.ValuePos + int64_t(h.Length);
      if (itemEnd > end) return false;
      if (!ReadElements(itemEnd, Depth + 1, false, Interpret, true)) return false;
      fStream.SetPosition(fStart + itemEnd);
    }
  }
  return Length != kUndefined;  // an undefined length needs its delimiter
}

bool TDicomReadContext::ReadEncapsulated(int64_t Limit) {
  fEncapsulated = true;
  fFragments.clear();
  while (true) {
    THead h;
    if (!ReadHead(Limit, false, fBig, h)) return false;
    if (h.Group != kItemGroup) return false;
    if (h.Element == kSequenceEnd) return true;
    if (h.Element != kItem || h.Length == kUndefined) return false;
    if (h.ValuePos + int64_t(h.Length) > Limit) return false;  // a fragment past the end of the data
    fFragments.push_back(TFragment{h.ValuePos, int64_t(h.Length)});
    fStream.SetPosition(fStart + h.ValuePos + h.Length);
  }
}

bool TDicomReadContext::ReadElements(int64_t Limit, int Depth, bool Top, bool Interpret, bool StopAtItemEnd) {
  TVNDicomTags& tags = fParams.DICOM_Tags();
  std::vector<uint8_t> value;
  while (fStream.Position() - fStart + 8 <= Limit) {
    if (IsAborted(fProgress)) return false;
    const int64_t elementPos = fStream.Position() - fStart;
    // The meta group is always explicit little endian; the transfer syntax takes over after it.
    if (fInMeta) {
      uint8_t g[2];
      if (!ReadAt(elementPos, g, 2)) return false;
      if ((g[0] | (g[1] << 8)) != 0x0002) {
        fInMeta = false;
        fImplicit = fSyntax == "1.2.840.10008.1.2";
        fBig = fSyntax == "1.2.840.10008.1.2.2";
        // The rest of a deflated data set is compressed: nothing more to read as elements.
        if (fSyntax == kDeflated) return true;
      }
      fStream.SetPosition(fStart + elementPos);
    }
    THead h;
    const bool explicitVR = fInMeta || !fImplicit;
    if (!ReadHead(Limit, explicitVR, fInMeta ? false : fBig, h)) return false;
    if (h.Group == kItemGroup) {
      if (StopAtItemEnd && h.Element == kItemEnd) return true;
      if (h.Element == kSequenceEnd) {
        // Belongs to the caller's sequence: step back and let it end there.
        fStream.SetPosition(fStart + elementPos);
        return !Top;
      }
      // An item outside a sequence: skip over it.
      if (h.Length != kUndefined) fStream.SetPosition(fStart + h.ValuePos + h.Length);
      continue;
    }
    const bool isSequence =
        (h.VR[0] == 'S' && h.VR[1] == 'Q') || (h.Length == kUndefined && !(h.Group == 0x7FE0 && h.Element == 0x0010));
    if (h.Group == 0x7FE0 && h.Element == 0x0010 && Top) {
      tags.AddTag(h.Group, h.Element, h.VR, nullptr, 0);
      fPixelsBig = fBig;
      fPixelsOW = h.VR[0] == 'O' && h.VR[1] == 'W';
      if (h.Length == kUndefined) {
        if (!ReadEncapsulated(Limit)) {
          SetAbort(fProgress);
          return false;
        }
        fHavePixels = true;
        continue;
      }
      fHavePixels = true;
      fEncapsulated = false;
      fPixelPos = h.ValuePos;
      fPixelLength = std::min<int64_t>(h.Length, fSize - h.ValuePos);  // a short file holds fewer frames
      fStream.SetPosition(fStart + h.ValuePos + fPixelLength);
      continue;
    }
    if (isSequence) {
      const bool inner = Interpret || (Top && h.Group == 0x5200 && h.Element == 0x9229);
      if (!ReadSequence(h.ValuePos, h.Length, Limit, Depth, inner)) return false;
      const int64_t end = h.Length == kUndefined ? fStream.Position() - fStart : h.ValuePos + int64_t(h.Length);
      const int64_t n = end - h.ValuePos;
      value.resize(size_t(n));
      if (n > 0 && !ReadAt(h.ValuePos, value.data(), n)) return false;
      tags.AddTag(h.Group, h.Element, std::string(h.VR), value.data(), n);
      fStream.SetPosition(fStart + end);
      continue;
    }
    if (h.Length == kUndefined || h.ValuePos + int64_t(h.Length) > Limit) return false;  // ends inside the value
    value.resize(h.Length);
    if (h.Length && !ReadAt(h.ValuePos, value.data(), h.Length)) return false;
    tags.AddTag(h.Group, h.Element, std::string(h.VR), value.data(), h.Length);
    if (h.Group == 0x0002 && h.Element == 0x0010) fSyntax = TrimText(value.data(), value.size());
    if (h.Group == 0x0028 && (Top || Interpret)) InterpretValue(h.Element, value.data(), h.Length, h.VR);
    fStream.SetPosition(fStart + h.ValuePos + h.Length);
  }
  return true;
}

void TDicomReadContext::InterpretValue(uint16_t Element, const uint8_t* V, uint32_t N, const char* VR) {
  const auto us = [&](int Fallback) { return N >= 2 ? int(U16(V)) : Fallback; };
  const auto text = [&] { return TrimText(V, N); };
  switch (Element) {
    case 0x0002: fSamples = us(1); break;
    case 0x0004: fPhotometricText = text(); break;
    case 0x0006: fPlanar = us(0); break;
    case 0x0008: {
      const std::string t = text();
      char* end = nullptr;
      const long v = std::strtol(t.c_str(), &end, 10);
      fFrames = (end == t.c_str() || v < 1 || v > std::numeric_limits<int>::max()) ? 1 : int(v);
      break;
    }
    case 0x0010: fRows = us(0); break;
    case 0x0011: fColumns = us(0); break;
    case 0x0100: fBitsAllocated = us(0); break;
    case 0x0101: fBitsStored = us(0); break;
    case 0x0103: fSigned = us(0) == 1; break;
    case 0x1050:
      fWindowCenter = FirstDecimal(text(), 0);
      fHaveWindow = true;
      break;
    case 0x1051: fWindowWidth = FirstDecimal(text(), 0); break;
    case 0x1052: fIntercept = FirstDecimal(text(), 0); break;
    case 0x1053: fSlope = FirstDecimal(text(), 1); break;
    case 0x1101:
    case 0x1102:
    case 0x1103: {
      const int c = Element - 0x1101;
      if (N >= 6) {
        fLutEntries[c] = U16(V);
        fLutFirst[c] = (VR[0] == 'S' && VR[1] == 'S') ? int(int16_t(U16(V + 2))) : int(U16(V + 2));
        fLutBits[c] = U16(V + 4);
      }
      break;
    }
    case 0x1201:
    case 0x1202:
    case 0x1203: fLutData[Element - 0x1201].assign(V, V + N); break;
    case 0x1221:
    case 0x1222:
    case 0x1223: fSegmentedLut = true; break;
    default: break;
  }
}

bool TDicomReadContext::ReadTags() {
  fParams.DICOM_Tags().Clear();
  fImplicit = true;
  fBig = false;
  if (!fInMeta) {
    // A bare data set is implicit little endian; one written with explicit representations is
    // recognised by the letters after its first tag.
    uint8_t b[6];
    const int64_t first = fStream.Position() - fStart;
    if (ReadAt(first, b, 6) && IsVRChar(b[4]) && IsVRChar(b[5])) fImplicit = false;
    fStream.SetPosition(fStart + first);
    fSyntax = fImplicit ? "1.2.840.10008.1.2" : "1.2.840.10008.1.2.1";
  }
  ReadElements(fSize, 0, true, false, false);
  if (IsAborted(fProgress)) return false;
  if (fBitsStored == 0) fBitsStored = fBitsAllocated;
  if (fBitsAllocated == 0) fBitsAllocated = fBitsStored;
  std::string p = fPhotometricText;
  if (p == "MONOCHROME1") fPhotometric = phMono1;
  else if (p == "MONOCHROME2" || p.empty()) fPhotometric = fSamples == 3 ? phRGB : phMono2;
  else if (p == "PALETTE COLOR") fPhotometric = phPalette;
  else if (p == "RGB") fPhotometric = phRGB;
  else if (p == "YBR_FULL") fPhotometric = phYBRFull;
  else if (p == "YBR_FULL_422") fPhotometric = phYBR422;
  else fPhotometric = phOther;
  return fParams.DICOM_Tags().Count() > 0;
}

int TDicomReadContext::Frames() const {
  if (!HasImage()) return 0;
  if (fEncapsulated) {
    const int fragments = int(std::max<size_t>(fFragments.size(), 1) - 1);
    if (fFragments.size() > 1 && fFragments[0].Length > 0) return fFrames;
    // Without an offset table each frame is one fragment, or a single frame spans them all.
    return fFrames == 1 ? std::min(1, fragments) : std::min(fFrames, fragments);
  }
  const int64_t bytes = fPhotometric == phYBR422 ? int64_t(fRows) * ((int64_t(fColumns) + 1) / 2 * 4)
                                                  : int64_t(fRows) * fSamples * ((int64_t(fColumns) * fBitsAllocated + 7) / 8);
  if (fBitsAllocated == 1) {
    const int64_t bits = int64_t(fRows) * fColumns * fSamples;
    return bits ? int(std::min<int64_t>(fFrames, fPixelLength * 8 / bits)) : 0;
  }
  return bytes ? int(std::min<int64_t>(fFrames, fPixelLength / bytes)) : 0;
}

void TDicomReadContext::FillParams() {
  fParams.SetWidth(fColumns);
  fParams.SetHeight(fRows);
  fParams.SetOriginalWidth(fColumns);
  fParams.SetOriginalHeight(fRows);
  // The bitmap's depth: 8-bit grey, or 8-bit RGB for colour (the stored depth stays in the tags).
  const bool colour = fPhotometric == phPalette || fPhotometric == phRGB || fPhotometric == phYBRFull ||
                      fPhotometric == phYBR422;
  fParams.SetBitsPerSample(8);
  fParams.SetSamplesPerPixel(colour ? 3 : 1);
  fParams.SetImageCount(Frames());
  fParams.SetDICOM_ContainsImage(HasImage());
  const TTransferSyntax* s = FindSyntax(fSyntax);
  fParams.SetDICOM_Compression(s ? s->Compression : vndcUncompressed);
  fParams.SetDICOM_RescaleIntercept(fIntercept);
  fParams.SetDICOM_RescaleSlope(fSlope == 0 ? 1 : fSlope);
  fParams.SetDICOM_WindowCenter(fWindowCenter);
  fParams.SetDICOM_WindowWidth(fWindowWidth);
  fParams.SetDICOM_RangeAdjusted(false);
}

// ---------------------------------------------------------------------------------------------
// Frames

bool TDicomReadContext::NativeSamples(int Index, std::vector<int32_t>& Out) {
  const int64_t pixels = int64_t(fRows) * fColumns;
  const int spp = fPhotometric == phYBR422 ? 3 : fSamples;
  if (fBitsAllocated == 1) {
    const int64_t bits = pixels * spp;
    const int64_t first = bits * Index;
    const int64_t from = first / 8, to = (first + bits + 7) / 8;
    if (to > fPixelLength) return false;
    std::vector<uint8_t> raw(size_t(to - from));
    if (!ReadAt(fPixelPos + from, raw.data(), to - from)) return false;
    Out.resize(size_t(bits));
    for (int64_t i = 0; i < bits; ++i) {
      const int64_t b = first + i - from * 8;
      Out[size_t(i)] = (raw[size_t(b >> 3)] >> (b & 7)) & 1;  // least significant bit first
    }
    return true;
  }
  const int bytesPer = (fBitsAllocated + 7) / 8;
  if (bytesPer != 1 && bytesPer != 2 && bytesPer != 4) return false;
  const int64_t frameBytes = fPhotometric == phYBR422 ? int64_t(fRows) * ((int64_t(fColumns) + 1) / 2 * 4) * bytesPer
                                                       : int64_t(fRows) * spp * ((int64_t(fColumns) * fBitsAllocated + 7) / 8);
  const int64_t at = frameBytes * Index;
  if (at + frameBytes > fPixelLength) return false;
  std::vector<uint8_t> raw(static_cast<size_t>(frameBytes));
  if (bytesPer == 1 && fPixelsBig && fPixelsOW) {
    // Eight-bit data in a big-endian word array comes in swapped pairs, counted from the start of
    // the pixel data (an odd frame ends inside a word).
    const int64_t from = at & ~int64_t(1), to = std::min(fPixelLength, (at + frameBytes + 1) & ~int64_t(1));
    std::vector<uint8_t> words(static_cast<size_t>(to - from));
    if (!ReadAt(fPixelPos + from, words.data(), to - from)) return false;
    for (size_t i = 0; i + 1 < words.size(); i += 2) std::swap(words[i], words[i + 1]);
    if (to - from == frameBytes + (at - from) - 1) words.push_back(0);  // no pad byte after the last
    std::memcpy(raw.data(), words.data() + (at - from), size_t(frameBytes));
  } else if (!ReadAt(fPixelPos + at, raw.data(), frameBytes)) {
    return false;
  }
  const int64_t n = frameBytes / bytesPer;
  Out.resize(size_t(n));
  const uint8_t* p = raw.data();
  if (bytesPer == 1) {
    for (int64_t i = 0; i < n; ++i) Out[size_t(i)] = p[i];
  } else if (bytesPer == 2) {
    if (fPixelsBig)
      for (int64_t i = 0; i < n; ++i) Out[size_t(i)] = (p[2 * i] << 8) | p[2 * i + 1];
    else
      for (int64_t i = 0; i < n; ++i) Out[size_t(i)] = p[2 * i] | (p[2 * i + 1] << 8);
  } else {
    for (int64_t i = 0; i < n; ++i) {
      const uint8_t* q = p + 4 * i;
      const uint32_t v = fPixelsBig ? (uint32_t(q[0]) << 24) | (uint32_t(q[1]) << 16) | (uint32_t(q[2]) << 8) | q[3]
                                    : uint32_t(q[0]) | (uint32_t(q[1]) << 8) | (uint32_t(q[2]) << 16) | (uint32_t(q[3]) << 24);
      Out[size_t(i)] = int32_t(v);
    }
  }
  if (fPhotometric == phYBR422) {
    // Y0 Y1 Cb Cr for each pair of pixels: spread to three samples per pixel.
    std::vector<int32_t> full(size_t(pixels * 3));
    const int64_t pairs = (int64_t(fColumns) + 1) / 2;
    for (int y = 0; y < fRows; ++y)
      for (int64_t k = 0; k < pairs; ++k) {
        const int32_t* s = Out.data() + (int64_t(y) * pairs + k) * 4;
        for (int j = 0; j < 2; ++j) {
          const int64_t x = 2 * k + j;
          if (x >= fColumns) break;
          int32_t* d = full.data() + (int64_t(y) * fColumns + x) * 3;
          d[0] = s[j];
          d[1] = s[2];
          d[2] = s[3];
        }
      }
    Out.swap(full);
  } else if (fPlanar == 1 && fSamples > 1) {
    std::vector<int32_t> inter(Out.size());
    for (int64_t i = 0; i < pixels; ++i)
      for (int c = 0; c < fSamples; ++c) inter[size_t(i * fSamples + c)] = Out[size_t(c * pixels + i)];
    Out.swap(inter);
  }
  return true;
}

bool TDicomReadContext::EncapsulatedFrame(int Index, std::vector<uint8_t>& Data) {
  Data.clear();
  if (fFragments.size() < 2) return false;
  size_t first = 1, last = 1;  // fragments [first, last]
  if (fFragments[0].Length >= 4) {
    // Offsets in the basic offset table count from the first byte after the table.
    const int64_t tableLen = fFragments[0].Length;
    const int64_t count = std::min<int64_t>(tableLen / 4, fFrames);
    if (Index >= count) return false;
    std::vector<uint8_t> table(size_t(count * 4));
    if (!ReadAt(fFragments[0].Pos, table.data(), count * 4)) return false;
    const int64_t base = fFragments[0].Pos + tableLen;
    const int64_t from = base + U32(table.data() + 4 * Index);
    const int64_t to = Index + 1 < count ? base + U32(table.data() + 4 * (Index + 1)) : fSize;
    first = 0;
    for (size_t i = 1; i < fFragments.size(); ++i) {
      const int64_t itemPos = fFragments[i].Pos - 8;
      if (itemPos >= from && itemPos < to) {
        if (!first) first = i;
        last = i;
      }
    }
    if (!first) return false;
  } else if (fFrames == 1) {
    last = fFragments.size() - 1;
  } else {
    first = last = size_t(Index) + 1;
    if (first >= fFragments.size()) return false;
  }
  int64_t total = 0;
  for (size_t i = first; i <= last; ++i) total += fFragments[i].Length;
  Data.resize(size_t(total));
  int64_t at = 0;
  for (size_t i = first; i <= last; ++i) {
    if (!ReadAt(fFragments[i].Pos, Data.data() + at, fFragments[i].Length)) return false;
    at += fFragments[i].Length;
  }
  return true;
}

// One run-length segment (PackBits) into Count bytes spaced Step apart.
bool DecodeRleSegment(const uint8_t* p, size_t n, uint8_t* Out, int64_t Count, int Step) {
  int64_t o = 0;
  size_t i = 0;
  while (o < Count && i < n) {
    const int c = int8_t(p[i++]);
    if (c >= 0) {
      const int64_t len = std::min<int64_t>(c + 1, Count - o);
      if (i + size_t(c + 1) > n) return false;
      for (int64_t k = 0; k < len; ++k) Out[(o + k) * Step] = p[i + size_t(k)];
      i += size_t(c + 1);
      o += len;
    } else if (c != -128) {
      if (i >= n) return false;
      const int64_t len = std::min<int64_t>(1 - c, Count - o);
      for (int64_t k = 0; k < len; ++k) Out[(o + k) * Step] = p[i];
      ++i;
      o += len;
    }
  }
  return o == Count;
}

bool TDicomReadContext::RleSamples(const std::vector<uint8_t>& Data, std::vector<int32_t>& Out) {
  const int bytesPer = (fBitsAllocated + 7) / 8;
  if (fBitsAllocated < 8 || (bytesPer != 1 && bytesPer != 2 && bytesPer != 4) || Data.size() < 64) return false;
  const auto le32 = [&](size_t at) {
    return uint32_t(Data[at]) | (uint32_t(Data[at + 1]) << 8) | (uint32_t(Data[at + 2]) << 16) | (uint32_t(Data[at + 3]) << 24);
  };
  const uint32_t segments = le32(0);
  if (segments != uint32_t(fSamples * bytesPer) || segments > 15) return false;
  const int64_t pixels = int64_t(fRows) * fColumns;
  // A segment byte yields at most 128 bytes: refuse sizes the fragment cannot fill.
  if (pixels > int64_t(Data.size()) * 128) return false;
  std::vector<uint8_t> bytes(size_t(pixels * segments));
  for (uint32_t s = 0; s < segments; ++s) {
    const uint32_t from = le32(4 + 4 * s);
    const uint32_t to = s + 1 < segments ? le32(8 + 4 * s) : uint32_t(Data.size());
    if (from < 64 || from > to || to > Data.size()) return false;
    // Segment s holds byte (s % bytesPer) from the top of sample s / bytesPer.
    const uint32_t sample = s / bytesPer, byte = bytesPer - 1 - s % bytesPer;
    uint8_t* o = bytes.data() + sample * bytesPer + byte;
    if (!DecodeRleSegment(Data.data() + from, to - from, o, pixels, int(segments))) return false;
  }
  const int64_t n = pixels * fSamples;
  Out.resize(size_t(n));
  for (int64_t i = 0; i < n; ++i) {
    uint32_t v = 0;
    for (int b = bytesPer - 1; b >= 0; --b) v = (v << 8) | bytes[size_t(i * bytesPer + b)];
    Out[size_t(i)] = int32_t(v);
  }
  return true;
}

bool TDicomReadContext::JpegFrame(const std::vector<uint8_t>& Data) {
  TMemoryStream ms;
  ms.WriteBuffer(Data.data(), int64_t(Data.size()));
  ms.SetPosition(0);
  TIOParams scratch;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting);
  LoadJpegImage(ms, nullptr, fBitmap, true, -1, false, false, false, false, false, false, progress, scratch);
  if (aborting || fBitmap.Width() != fColumns || fBitmap.Height() != fRows) return false;
  if (fPhotometric == phMono1 && fBitmap.PixelFormat() == vn8g)
    for (int y = 0; y < fRows; ++y) {
      uint8_t* r = fBitmap.ScanLine(y);
      for (int x = 0; x < fColumns; ++x) r[x] = uint8_t(255 - r[x]);
    }
  return true;
}

// Keeps the stored bits of each sample, with the sign when the data is signed.
void TDicomReadContext::NormalizeSamples(std::vector<int32_t>& Out) {
  const int bits = std::clamp(fBitsStored, 1, 32);
  if (bits >= 32) return;
  const uint32_t mask = (uint32_t(1) << bits) - 1;
  const uint32_t sign = uint32_t(1) << (bits - 1);
  for (int32_t& v : Out) {
    uint32_t u = uint32_t(v) & mask;
    if (fSigned && (u & sign)) u |= ~mask;
    v = int32_t(u);
  }
}

bool TDicomReadContext::MonoToBitmap(const std::vector<int32_t>& Samples) {
  const int64_t n = int64_t(fRows) * fColumns;
  if (int64_t(Samples.size()) < n) return false;
  const double slope = fSlope == 0 ? 1 : fSlope;
  int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
  for (int64_t i = 0; i < n; ++i) {
    const int64_t v = fSigned || fBitsStored < 32 ? int64_t(Samples[size_t(i)]) : int64_t(uint32_t(Samples[size_t(i)]));
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const auto stored = [&](int32_t s) {
    return fSigned || fBitsStored < 32 ? int64_t(s) : int64_t(uint32_t(s));
  };
  // Display value of a stored value: by the window, or spread over the frame's range.
  double lower = 0, upper = 0;
  bool window = false;
  // Unsigned data of up to 8 bits without rescale is shown over its full range (8 bits as stored).
  const bool keep = fBitsStored <= 8 && !fSigned && slope == 1 && fIntercept == 0;
  const int keepTop = (1 << std::clamp(fBitsStored, 1, 8)) - 1;
  if (fParams.DICOM_Range() == vndrSetBlackWhite && fHaveWindow && fWindowWidth >= 1) {
    window = true;
    const double c = fWindowCenter + fParams.DICOM_WindowCenterOffset();
    lower = c - 0.5 - (fWindowWidth - 1) / 2;
    upper = c - 0.5 + (fWindowWidth - 1) / 2;
  } else {
    lower = std::min(lo * slope + fIntercept, hi * slope + fIntercept);
    upper = std::max(lo * slope + fIntercept, hi * slope + fIntercept);
  }
  const bool invert = fPhotometric == phMono1;
  const auto map = [&](int64_t s) -> uint8_t {
    int v;
    if (keep && !window) {
      v = int(s * 255 / keepTop);
    } else {
      const double x = s * slope + fIntercept;
      if (window) {
        const double c = fWindowCenter + fParams.DICOM_WindowCenterOffset();
        if (x <= lower) v = 0;
        else if (x > upper) v = 255;
        else v = int(std::floor(((x - (c - 0.5)) / (fWindowWidth - 1) + 0.5) * 255));
      } else {
        v = upper > lower ? int(std::floor((x - lower) * 255 / (upper - lower))) : 0;
      }
    }
    v = std::clamp(v, 0, 255);
    return uint8_t(invert ? 255 - v : v);
  };
  if (!fBitmap.Allocate(fColumns, fRows, vn8g)) return false;
  if (hi - lo < 65536) {
    std::vector<uint8_t> lut(size_t(hi - lo + 1));
    for (int64_t s = lo; s <= hi; ++s) lut[size_t(s - lo)] = map(s);
    for (int y = 0; y < fRows; ++y) {
      uint8_t* r = fBitmap.ScanLine(y);
      const int32_t* s = Samples.data() + int64_t(y) * fColumns;
      for (int x = 0; x < fColumns; ++x) r[x] = lut[size_t(stored(s[x]) - lo)];
    }
  } else {
    for (int y = 0; y < fRows; ++y) {
      uint8_t* r = fBitmap.ScanLine(y);
      const int32_t* s = Samples.data() + int64_t(y) * fColumns;
      for (int x = 0; x < fColumns; ++x) r[x] = map(stored(s[x]));
    }
  }
  return true;
}

bool TDicomReadContext::PaletteToBitmap(const std::vector<int32_t>& Samples) {
  if (fSegmentedLut) return false;
  std::vector<TRGB> colours;
  int entries = 0, first = fLutFirst[0];
  for (int c = 0; c < 3; ++c) {
    const int e = fLutEntries[c] == 0 ? 65536 : fLutEntries[c];
    if (c == 0) entries = e;
    else if (e != entries) return false;
  }
  colours.resize(size_t(entries));
  for (int c = 0; c < 3; ++c) {
    const std::vector<uint8_t>& d = fLutData[c];
    // Sixteen-bit entries (their top byte shown); eight-bit tables may be packed two to a word.
    const bool packed = fLutBits[c] == 8 && int64_t(d.size()) == entries;
    if (!packed && int64_t(d.size()) < int64_t(entries) * 2) return false;
    for (int i = 0; i < entries; ++i) {
      uint8_t v;
      if (packed) v = d[size_t(i)];
      else {
        const uint16_t w = fBig ? uint16_t((d[2 * size_t(i)] << 8) | d[2 * size_t(i) + 1])
                                : uint16_t(d[2 * size_t(i)] | (d[2 * size_t(i) + 1] << 8));
        v = fLutBits[c] == 8 ? uint8_t(w & 0xFF) : uint8_t(w >> 8);
      }
      uint8_t* rgb = reinterpret_cast<uint8_t*>(&colours[size_t(i)]);
      rgb[2 - c] = v;  // TRGB is b, g, r
    }
  }
  if (!fBitmap.Allocate(fColumns, fRows, vn24RGB)) return false;
  for (int y = 0; y < fRows; ++y) {
    TRGB* r = reinterpret_cast<TRGB*>(fBitmap.ScanLine(y));
    const int32_t* s = Samples.data() + int64_t(y) * fColumns;
    for (int x = 0; x < fColumns; ++x) {
      const int64_t i = std::clamp<int64_t>(int64_t(s[x]) - first, 0, entries - 1);
      r[x] = colours[size_t(i)];
    }
  }
  return true;
}

uint8_t ClampByte(double v) { return uint8_t(std::clamp(int(std::lround(v)), 0, 255)); }

bool TDicomReadContext::ToBitmap(std::vector<int32_t>& Samples) {
  if (fPhotometric == phMono1 || fPhotometric == phMono2) {
    if (fSamples != 1) return false;
    return MonoToBitmap(Samples);
  }
  if (fPhotometric == phPalette) return fSamples == 1 && PaletteToBitmap(Samples);
  if (fPhotometric != phRGB && fPhotometric != phYBRFull && fPhotometric != phYBR422) return false;
  if (fSamples != 3) return false;
  const int64_t pixels = int64_t(fRows) * fColumns;
  if (int64_t(Samples.size()) < pixels * 3) return false;
  const int bits = std::clamp(fBitsStored, 1, 16);
  if (!fBitmap.Allocate(fColumns, fRows, vn24RGB)) return false;
  const int shift = bits > 8 ? bits - 8 : 0;
  const double top = double((1 << bits) - 1);
  for (int y = 0; y < fRows; ++y) {
    TRGB* r = reinterpret_cast<TRGB*>(fBitmap.ScanLine(y));
    const int32_t* s = Samples.data() + int64_t(y) * fColumns * 3;
    for (int x = 0; x < fColumns; ++x, s += 3) {
      if (fPhotometric == phRGB) {
        const auto to8 = [&](int32_t v) {
          return bits == 8 ? uint8_t(v) : bits > 8 ? uint8_t(uint32_t(v) >> shift) : uint8_t(v * 255 / int(top));
        };
        r[x] = TRGB{to8(s[2]), to8(s[1]), to8(s[0])};
      } else {
        const double yy = s[0], cb = s[1] - 128.0, cr = s[2] - 128.0;
        r[x] = TRGB{ClampByte(yy + 1.772 * cb), ClampByte(yy - 0.344136 * cb - 0.714136 * cr), ClampByte(yy + 1.402 * cr)};
      }
    }
  }
  return true;
}

bool TDicomReadContext::FrameSamples(int Index, std::vector<int32_t>& Out) {
  if (!fEncapsulated) return NativeSamples(Index, Out);
  std::vector<uint8_t> data;
  if (!EncapsulatedFrame(Index, data)) return false;
  if (fSyntax == "1.2.840.10008.1.2.5") return RleSamples(data, Out);
  TLosslessJpegImage img;
  if (!DecodeLosslessJpeg(data.data(), data.size(), img)) return false;
  if (img.Width != fColumns || img.Height != fRows || img.Components != fSamples) return false;
  Out.swap(img.Samples);
  return true;
}

bool TDicomReadContext::GetImage(int Index) {
  const TTransferSyntax* syntax = FindSyntax(fSyntax);
  if (fEncapsulated && (!syntax || !syntax->Decoded || syntax->Compression == vndcUncompressed ||
                        syntax->Compression == vndcUncompressed_BE || syntax->Compression == vndcUncompressed_Implicit))
    return Refuse("DICOM transfer syntax " + DicomTransferSyntaxName(fSyntax) + " is not supported");
  if (fEncapsulated && (syntax->Compression == vndcJPEG || syntax->Compression == vndcJPEG12Bit)) {
    if (fBitsAllocated > 8 || fBitsStored > 8)
      return Refuse("DICOM transfer syntax " + DicomTransferSyntaxName(fSyntax) + " with more than 8 bits is not supported");
    std::vector<uint8_t> data;
    return EncapsulatedFrame(Index, data) && JpegFrame(data);
  }
  std::vector<int32_t> samples;
  if (!FrameSamples(Index, samples)) return false;
  NormalizeSamples(samples);
  return ToBitmap(samples);
}

}  // namespace

std::string DicomTransferSyntaxName(const std::string& Uid) {
  if (const TTransferSyntax* s = FindSyntax(Uid)) return Uid + " (" + s->Name + ")";
  return Uid.empty() ? std::string("(none)") : Uid;
}

void ReadDicomImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, bool ParamsOnly, TProgressRec& Progress,
                    const TVNFrameSink& Sink) {
  TDicomReadContext c(Stream, Bitmap, Params, Progress);
  c.ReadHeader();
  if (!c.ReadTags() && c.TransferSyntax() != kDeflated) {
    SetAbort(Progress);
    return;
  }
  if (c.TransferSyntax() == kDeflated) {
    Params.Dict().Insert(kDicomRefusalKey, "DICOM transfer syntax " + DicomTransferSyntaxName(kDeflated) + " is not supported");
    SetAbort(Progress);
    return;
  }
  c.FillParams();
  const int frames = c.Frames();
  if (!c.HasImage() || frames == 0) {
    SetAbort(Progress);  // no pixel data, or none that the data holds
    return;
  }
  const int index = std::clamp(Params.ImageIndex(), 0, frames - 1);
  Params.SetImageIndex(index);
  if (ParamsOnly) return;
  VNCheckPixelLimit(Params.Width(), Params.Height());
  if (!Sink) {
    if (!c.GetImage(index)) SetAbort(Progress);
    return;
  }
  int last = -1;
  for (int i = 0; i < frames; ++i) {
    if (!c.GetImage(i)) {
      SetAbort(Progress);
      return;
    }
    Params.SetImageIndex(i);
    if (!Sink(i, Bitmap, Params)) return;
    if (!VNReportProgress(Progress, int(int64_t(i + 1) * 100 / frames), last)) return;
  }
}

int CountDicomFrames(TStream& Stream) {
  TVNBitmap none;
  TIOParams params;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting);
  TDicomReadContext c(Stream, none, params, progress);
  c.ReadHeader();
  if (!c.ReadTags() || aborting) return 0;
  return c.Frames();
}

}  // namespace varnix
