/*
 * Recognises an image format from the content of a stream or file, and for files weighs the result
 * against the extension. Each test in namespace detect looks at the data from the current position
 * and restores that position through TPosGuard when it reads here. DetectStream asks the tests in
 * a fixed order and the first match wins, so moving a loose test forward changes results.
 * VNDetectStreamType wraps it so that exceptions become ioUnknown, and VNDetectFileType adds the
 * extension rules chosen by Policy.
 */
#include "io/VNDetect.h"

#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "codecs/ico/ico_detect.h"
#include "codecs/pcxfilter/pcxfilter_detect.h"
#include "codecs/pxm/pxm_detect.h"
#include "codecs/tiffilt/tifdir.h"
#include "codecs/vnpsd/vnpsd_detect.h"
#include "io/VNFormats.h"

namespace varnix {

namespace {

// Puts the stream back where a test found it, whatever happens inside.
class TPosGuard {
 public:
  explicit TPosGuard(TStream& s) : fStream(s), fPos(s.Position()) {}
  // Destructors are noexcept by default, so an exception escaping from here would end the process;
  // a failed seek is dropped instead.
  ~TPosGuard() {
    try {
      fStream.SetPosition(fPos);
    } catch (...) {
    }
  }
  int64_t Start() const { return fPos; }

 private:
  TStream& fStream;
  int64_t fPos;
};

// The first bytes of the data (at most Max) and the length of the whole data from the start.
struct THead {
  std::vector<uint8_t> b;
  int64_t length = 0;

  // length covers all data from the start, while b holds at most max bytes of it. The second
  // resize cuts b to what was really read: asking for 18 bytes of a 10-byte stream leaves 10, and
  // Has(18) is false.
  THead(TStream& s, int64_t max) {
    TPosGuard g(s);
    length = s.Size() - g.Start();
    if (length < 0) length = 0;
    b.resize(size_t(std::min<int64_t>(max, length)));
    if (!b.empty()) b.resize(size_t(std::max<int64_t>(0, s.Read(b.data(), int64_t(b.size())))));
  }
  bool Has(size_t n) const { return b.size() >= n; }
  // Bytes at Offset equal Text (all of them present).
  bool At(size_t offset, const char* text) const {
    size_t n = std::strlen(text);
    return b.size() >= offset + n && std::memcmp(b.data() + offset, text, n) == 0;
  }
  // The first N bytes read as text (up to the first zero byte) equal Text.
  bool TextIs(size_t n, const char* text) const {
    // The zero byte counts as the end, so TextIs(4, "PCX") accepts P, C, X, 0 but rejects "PCX2",
    // which yields four letters.
    std::string t;
    for (size_t i = 0; i < n && i < b.size() && b[i] != 0; ++i) t += char(b[i]);
    return t == text;
  }
  // The integer readers answer 0 when bytes are missing. A test that compares with 0 must
  // therefore check Has first, as IsWMF does.
  uint16_t LE16(size_t o) const { return Has(o + 2) ? uint16_t(b[o] | (b[o + 1] << 8)) : 0; }
  uint32_t LE32(size_t o) const {
    return Has(o + 4) ? uint32_t(b[o]) | (uint32_t(b[o + 1]) << 8) | (uint32_t(b[o + 2]) << 16) |
                            (uint32_t(b[o + 3]) << 24)
                      : 0;
  }
  uint16_t BE16(size_t o) const { return Has(o + 2) ? uint16_t((b[o] << 8) | b[o + 1]) : 0; }
  uint32_t BE32(size_t o) const {
    return Has(o + 4) ? (uint32_t(b[o]) << 24) | (uint32_t(b[o + 1]) << 16) | (uint32_t(b[o + 2]) << 8) |
                            uint32_t(b[o + 3])
                      : 0;
  }
};

bool ByteOrderMark(const THead& h) { return h.At(0, "II") || h.At(0, "MM"); }

// The first directory of TIFF-structured data, read through a small buffer. False when the
// header or the directory cannot be read.
struct TFirstDir {
  // Member order matters: the guard notes the position before the buffered stream can move it, and
  // is destroyed last, after the directory reader and the buffer.
  TPosGuard guard;
  TVNBufferedReadStream buffered;
  TTIFFHeader header;
  std::unique_ptr<TVNTIFFIFDReader> ifd;
  bool ok = false;

  explicit TFirstDir(TStream& s) : guard(s), buffered(s, 1024) {
    // On failure ifd stays null and ok stays false, so callers must check ok, or use Has, before
    // touching ifd.
    if (!ReadTIFFHeader(buffered, guard.Start(), header)) return;
    ifd = std::make_unique<TVNTIFFIFDReader>(buffered, guard.Start(), header);
    ok = ifd->LoadIFD(header.FirstIFD);
  }
  bool Has(uint16_t tag) const { return ok && ifd->FindTAG(tag) >= 0; }
};

bool JPEGAt(const THead& h, size_t o) {
  return h.Has(o + 3) && h.b[o] == 0xFF && h.b[o + 1] == 0xD8 && h.b[o + 2] == 0xFF;
}

}  // namespace

namespace detect {

// A TIFF header alone is not enough: the first directory must also carry the width (256) and
// height (257) tags.
bool IsTIFF(TStream& Stream) {
  THead h(Stream, 4);
  if (h.length <= 20) return false;
  TFirstDir d(Stream);
  return d.Has(256) && d.Has(257);
}

bool IsRawLikeTIFF(TStream& Stream) {
  TFirstDir d(Stream);
  if (!d.ok) return false;
  TVNTIFFIFDReader& r = *d.ifd;
  int i = r.FindTAG(50706);  // DNG version
  if (i >= 0 && r.GetDataType(i) == TIFF_BYTE && r.GetDataNum(i) == 4) return true;
  i = r.FindTAG(262);  // photometric interpretation: colour filter array, linear raw
  // Type and count are checked before the value is read, so a malformed tag does not decide the
  // answer.
  if (i >= 0 && r.GetDataType(i) == TIFF_SHORT && r.GetDataNum(i) == 1) {
    uint64_t v;
    if (r.GetItem(i, 0, v) && (v == 32803 || v == 34892)) return true;
  }
  // A small preview page with sub-directories and a TIFF/EP tag is a raw file's first page.
  if (r.FindTAG(330) >= 0 && r.FindTAG(37398) >= 0) {
    const int64_t w = r.ReadInteger(256, 0), hgt = r.ReadInteger(257, 0);
    // Both sides must be under 200: with the two tags present, a 160 x 120 first page counts as
    // raw and a 4000 x 3000 one does not.
    if (w < 200 && hgt < 200) return true;
  }
  return false;
}

bool IsHDPhoto(TStream& Stream) {
  THead h(Stream, 2);
  if (h.length <= 8 || !h.At(0, "II")) return false;
  TFirstDir d(Stream);
  return d.Has(48256) && d.Has(48257) && d.Has(48129) && d.Has(48320) && d.Has(48321);
}

bool IsCameraRawHeader(TStream& Stream) {
  THead h(Stream, 16);
  if (h.length <= 16) return false;
  // The two-letter marks count only together with a byte order mark, because such short strings
  // turn up by chance in other data.
  const bool bom = ByteOrderMark(h);
  if (bom && (h.At(2, "RO") || h.At(2, "OR") || h.At(2, "RS"))) return true;
  if (h.At(0, "FUJIFILM")) return true;
  if (h.At(1, "MRM")) return true;
  if (bom && h.At(8, "CR")) return true;
  return bom && h.At(6, "H") && h.At(11, "C") && h.At(12, "D") && h.At(13, "R");
}

bool IsPNG(TStream& Stream) {
  THead h(Stream, 8);
  // Compares four bytes of the eight-byte PNG signature; the line-ending bytes after them are not
  // looked at.
  return h.Has(4) && h.b[0] == 0x89 && h.At(1, "PNG");
}

bool IsDICOM(TStream& Stream) {
  THead h(Stream, 132);
  // DICOM files put their mark after a 128-byte preamble of free content, so the read must reach
  // byte 132.
  return h.At(128, "DICM");
}

bool IsICO(TStream& Stream) { return CountIcoImages(Stream) > 0; }
bool IsCUR(TStream& Stream) { return CountCurImages(Stream) > 0; }

// The 18-byte TGA header has no signature. The test asks instead whether image type, depth, colour
// map flag, width and height are all plausible, which makes it weaker than a signature match.
bool IsTGA(TStream& Stream) {
  THead h(Stream, 18);
  if (!h.Has(18)) return false;
  const uint8_t type = h.b[2], depth = h.b[16], mapType = h.b[1];
  const bool typeOk = type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11;
  const bool depthOk = depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
  return typeOk && depthOk && mapType <= 1 && h.LE16(12) != 0 && h.LE16(14) != 0;
}

bool IsPXM(TStream& Stream) {
  THead h(Stream, 2);
  return h.length > 2 && IsPxmStream(Stream, true);
}

bool IsJP2(TStream& Stream) {
  THead h(Stream, 12);
  // The JP2 signature box: its length 12, its type and its fixed content, all big-endian.
  return h.Has(12) && h.BE32(0) == 12 && h.BE32(4) == 0x6A502020 && h.BE32(8) == 0x0D0A870A;
}

bool IsJ2K(TStream& Stream) {
  THead h(Stream, 4);
  // A bare codestream opens with the start marker FF4F, directly followed by the size marker FF51.
  return h.Has(4) && h.BE16(0) == 0xFF4F && h.BE16(2) == 0xFF51;
}

bool IsAVI(TStream& Stream) {
  THead h(Stream, 12);
  return h.At(0, "RIFF") && h.At(8, "AVI ");
}

bool IsDCX(TStream& Stream) { return IsDcxStream(Stream); }

bool IsWMF(TStream& Stream) {
  THead h(Stream, 40);
  // A placeable metafile has 22 extra bytes before the standard 18-byte header. That makes 22 + 18
  // = 40 bytes, the amount read above. The 9 compared below is the header size in 16-bit words.
  const size_t o = h.LE32(0) == 0x9AC6CDD7 ? 22 : 0;
  return h.Has(o + 18) && h.LE16(o) == 1 && h.LE16(o + 2) == 9 && h.LE16(o + 16) == 0;
}

bool IsEMF(TStream& Stream) {
  THead h(Stream, 44);
  // The first record must have type 1, and the little-endian value at offset 40 spells " EMF".
  return h.Has(44) && h.LE32(0) == 1 && h.LE32(40) == 0x464D4520;
}

bool IsPSD(TStream& Stream) { return IsPsdStream(Stream); }

bool IsVectorObjects(TStream& Stream) {
  if (!VNVectorObjectsAvailable()) return false;
  THead h(Stream, 4);
  return h.At(0, "VNV") && h.b[3] >= 49 && h.b[3] <= 87;
}

// The layered format's signature is not known here, so neither it nor the vector-advanced
// format (a layered image followed by vector objects) is ever recognised.
bool IsLayeredImage(TStream&) { return false; }
bool IsVectorAdvanced(TStream& Stream) {
  return VNVectorObjectsAvailable() && IsLayeredImage(Stream);
}

bool IsJPEG(TStream& Stream) {
  // The start marker may sit at any offset from 0 to 149, which tolerates bytes in front of the
  // image. The last try reads bytes 149 to 151, hence 152.
  THead h(Stream, 152);
  for (size_t o = 0; o < 150; ++o)
    if (JPEGAt(h, o)) return true;
  return false;
}

bool IsPDF(TStream& Stream) {
  if (!VNPDFEngineActive()) return false;
  THead h(Stream, 10);
  return h.At(0, "%PDF-");
}

bool IsSVG(TStream& Stream) {
  // An XML declaration or comments may precede the root element, so the tag is searched for. It
  // must lie wholly within the first 500 bytes and in lower case.
  THead h(Stream, 500);
  static const char kTag[] = "<svg";
  for (size_t o = 0; o + 4 <= h.b.size(); ++o)
    if (std::memcmp(h.b.data() + o, kTag, 4) == 0) return true;
  return false;
}

bool IsWebP(TStream& Stream) {
  THead h(Stream, 12);
  return h.At(0, "RIFF") && h.At(8, "WEBP");
}

// The archive plug-in is never loaded here.
bool IsArchive(TStream&) { return false; }

}  // namespace detect

namespace {

TIOFileType DetectStream(TStream& s) {
  using namespace detect;
  // 132 bytes serve the header checks in this function; the detect tests read their own.
  THead h(s, 132);
  const int64_t len = h.length;

  // Stream header blocks written by the load/save component, then the PCX file header.
  if (len > 12 && h.TextIs(5, "JFIF")) return ioJPEG;
  if (len > 13 && h.At(0, "GIF")) return ioGIF;
  if (len > 12 && h.TextIs(5, "PCX2")) return ioPCX;
  if (len > 4 && h.TextIs(4, "PCX")) return ioPCX;
  // A PCX file starts with byte 10 and a version of at most 5, followed by the rest of its
  // 128-byte header.
  if (len > 128 && h.b[0] == 10 && h.b[1] <= 5) return ioPCX;
  if (len > 12 && h.TextIs(5, "TIFF")) return ioTIFF;

  if (IsHDPhoto(s)) return ioHDP;
  // A DICOM preamble can itself hold a TIFF header, so such a file is passed on to the DICOM test
  // below. TIFF data that looks raw is also passed on and ends as ioUnknown if no later test
  // matches.
  if (IsTIFF(s) && !IsRawLikeTIFF(s) && !IsDICOM(s)) return IsCameraRawHeader(s) ? ioRAW : ioTIFF;

  if (len > 8 && IsPNG(s)) return ioPNG;
  if (IsDICOM(s)) return ioDICOM;
  if (IsICO(s)) return ioICO;
  if (IsCUR(s)) return ioCUR;
  if (IsTGA(s)) return ioTGA;
  if (IsPXM(s)) return ioPXM;
  if (IsJP2(s)) return ioJP2;
  if (IsJ2K(s)) return ioJ2K;
  if (IsAVI(s)) return ioAVI;
  if (IsDCX(s)) return ioDCX;
  if (IsWMF(s)) return ioWMF;
  if (IsEMF(s)) return ioEMF;
  if (IsPSD(s)) return ioPSD;
  if (IsVectorObjects(s)) return ioVNV;
  if (IsLayeredImage(s)) return ioVNN;
  if (IsVectorAdvanced(s)) return ioALL;

  // The JPEG test scans for its marker, so it could match inside a raw file's opening bytes; a
  // camera raw header therefore rules it out first.
  if (!IsCameraRawHeader(s) && IsJPEG(s)) return ioJPEG;
  if (len > 14 && h.At(0, "BM")) return ioBMP;

  // Formats registered at run time, asked outside the table's lock.
  std::vector<std::pair<TVNTryImageStream, TIOFileType>> tries;
  for (int i = 0, n = VNFileFormatCount(); i < n; ++i)
    if (const TVNFileFormatInfo* e = VNGetFileFormat(i); e && e->TryFunction)
      tries.emplace_back(e->TryFunction, e->FileType);
  const int64_t start = s.Position();
  for (const auto& [fn, type] : tries) {
    // Registered functions may leave the position anywhere, so it is set before and after each
    // call.
    s.SetPosition(start);
    const bool hit = fn(s, type);
    s.SetPosition(start);
    if (hit) return type;
  }

  // Outside engines: no camera-raw engine, imaging component or archive plug-in here.
  if (IsPDF(s)) return ioPDF;
  if (IsSVG(s)) return ioSVG;
  if (VNWebPEngineActive() && IsWebP(s)) return ioWEBP;
  if (IsArchive(s)) return ioArchive;
  return ioUnknown;
}

bool IsExistingFile(const std::string& name) {
  // Anything stat finds other than a directory passes; an empty name does not.
  struct stat st {};
  return !name.empty() && ::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

TIOFileType VNDetectStreamType(TStream& Stream) {
  int64_t start;
  try {
    // Without a known start there is nothing to return to, so detection is not attempted.
    start = Stream.Position();
  } catch (...) {
    return ioUnknown;
  }
  TIOFileType result = ioUnknown;
  try {
    result = DetectStream(Stream);
  } catch (...) {
    result = ioUnknown;
  }
  try {
    // Outside the detection's try block, so the position is put back even after a test raised.
    Stream.SetPosition(start);
  } catch (...) {
  }
  return result;
}

// Policy 0 goes by content. Policy 1 also demands that the extension agrees: PNG content named
// .jpg gives ioUnknown. Policy 2 falls back to the extension when the content is not recognised.
// The rules for raw and non-internal formats come before these.
TIOFileType VNDetectFileType(const std::string& FileName, int Policy) {
  try {
    if (!IsExistingFile(FileName)) return ioUnknown;
    TIOFileType r = ioUnknown;
    try {
      TFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
      r = VNDetectStreamType(f);
    } catch (...) {
      r = ioUnknown;
    }
    const std::string ext = VNExtractFileExt(FileName);
    const TVNFileFormatInfo* e = VNFormatInfoByExtension(ext);
    if (e && e->FileType == ioRAW) {
      // Many raw files are TIFF-structured, so with a raw extension TIFF content is reported as
      // raw under every policy.
      if (r == ioTIFF) return ioRAW;
      if (r == ioOtherWIC && Policy != 0) return ioRAW;
    }
    // For formats not marked internal the extension decides alone, whatever the content test
    // found.
    if (e && !e->InternalFormat) return e->FileType;
    if (Policy == 1 && r != ioUnknown) {
      if (e) {
        // Icons and cursors share their layout, so either extension accepts either content.
        const bool iconPair = (r == ioICO || r == ioCUR) && (e->FileType == ioICO || e->FileType == ioCUR);
        if (r != e->FileType) r = iconPair ? e->FileType : ioUnknown;
      } else if (!(r == ioAVI && VNExtensionInList(ext, "*.avi"))) {
        // Recognised content under an extension missing from the table is refused too, except AVI
        // data named .avi.
        r = ioUnknown;
      }
    } else if (Policy == 2 && r == ioUnknown && e) {
      r = e->FileType;
    }
    return r;
  } catch (...) {
    return ioUnknown;
  }
}

}  // namespace varnix
