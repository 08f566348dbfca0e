/*
 * Turns the EXIF block of an image into fields of a TIOParams and decodes its embedded thumbnail.
 * One path opens the TIFF header, loads the first directory and copies its tags, then follows the
 * offsets stored there to the EXIF and GPS directories, and from the EXIF directory to the
 * interoperability one. A reader holds a single directory at a time, so each sub-directory gets
 * its own reader over the same stream, and the tag helpers work only on what is currently loaded.
 * Text passes through converters that yield UTF-8 whatever the stored encoding. The thumbnail path
 * is separate: it picks a directory from the chain and decodes either a JPEG stream or
 * uncompressed strips.
 */
#include "codecs/tiffilt/tifexif.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "codecs/jpegfilt/jpegfilt.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "image/VNSettings.h"
#include "io/VNProgress.h"

namespace varnix {

namespace {

// Tags of the EXIF block.
enum : uint16_t {
  tagImageWidth = 256,
  tagImageLength = 257,
  tagBitsPerSample = 258,
  tagCompression = 259,
  tagPhotometric = 262,
  tagImageDescription = 270,
  tagMake = 271,
  tagModel = 272,
  tagStripOffsets = 273,
  tagOrientation = 274,
  tagSamplesPerPixel = 277,
  tagRowsPerStrip = 278,
  tagStripByteCounts = 279,
  tagXResolution = 282,
  tagYResolution = 283,
  tagPlanarConfiguration = 284,
  tagResolutionUnit = 296,
  tagSoftware = 305,
  tagDateTime = 306,
  tagArtist = 315,
  tagWhitePoint = 318,
  tagPrimaryChromaticities = 319,
  tagJPEGInterchangeFormat = 513,
  tagJPEGInterchangeFormatLength = 514,
  tagYCbCrCoefficients = 529,
  tagYCbCrPositioning = 531,
  tagReferenceBlackWhite = 532,
  tagXPRating = 18246,
  tagCopyright = 33432,
  tagExifIFD = 34665,
  tagGpsIFD = 34853,
  tagSubjectArea = 37396,
  tagMakerNote = 37500,
  tagUserComment = 37510,
  tagInteropIFD = 40965,
};

// Largest width or height accepted for a thumbnail, on both the strip and the JPEG path. It caps
// what a small block can make the reader allocate: with at most 8 samples per pixel, a strip row
// needs no more than 8192 bytes.
constexpr int kMaxThumbnailSide = 1024;

// Bytes of an entry, inline or out of line, bounded by the stream.
bool EntryBytes(TVNTIFFIFDReader& Dir, int Index, std::vector<uint8_t>& Out) {
  // Out is emptied first, so a failure never leaves bytes of an earlier entry in it. A negative
  // index, as FindTAG gives for a missing tag, fails here.
  Out.clear();
  if (Index < 0) return false;
  const uint64_t len = Dir.GetDataLengthInBytes(Index);
  // Zero length covers a zero count as well as an unknown field type. Both count as success with
  // no bytes.
  if (len == 0) return true;
  // Inline data sits in Raw in file order, so at most 8 bytes are copied and no stream access is
  // needed.
  if (Dir.IsInline(Index)) {
    Out.assign(Dir.Entry(Index).Raw, Dir.Entry(Index).Raw + len);
    return true;
  }
  const int64_t pos = Dir.GetDataPos(Index);  // -1 unless the whole data lies inside the stream
  if (pos < 0) return false;
  // The resize and the stream calls may throw. Any exception becomes an empty result, so one
  // unreadable tag does not stop the reading of the others.
  try {
    Out.resize(size_t(len));
    TStream& s = Dir.Stream();
    s.SetPosition(pos);
    if (s.Read(Out.data(), int64_t(len)) != int64_t(len)) {
      Out.clear();
      return false;
    }
  } catch (...) {
    Out.clear();
    return false;
  }
  return true;
}

// Reads one item of a tag as a double, whatever numeric type the file stored it in. Default is
// returned only when the tag or item cannot be read. Signed affects TIFF_RATIONAL alone; the other
// types carry their own signedness.
double RationalItem(TVNTIFFIFDReader& Dir, uint16_t Tag, uint64_t Index, double Default, bool Signed) {
  const int i = Dir.FindTAG(Tag);
  uint64_t v;
  if (i < 0 || !Dir.GetItem(i, Index, v)) return Default;
  switch (Dir.GetDataType(i)) {
    case TIFF_RATIONAL: {
      // GetItem packs the numerator in the low half and the denominator in the high half: v =
      // 0x0000000A00000001 gives n = 1, d = 10 and the result 0.1.
      const uint32_t n = uint32_t(v), d = uint32_t(v >> 32);
      // Treats the numerator of an unsigned rational as signed, for values where a negative was
      // stored under the unsigned type: 0xFFFFFFFF over 1 gives -1 here and 4294967295 on the next
      // line. A zero denominator counts as 1, as in ReadInteger.
      if (Signed) return double(int32_t(n)) / double(d == 0 ? 1 : int64_t(d));
      return double(n) / double(d == 0 ? 1u : d);
    }
    case TIFF_SRATIONAL: {
      const int32_t n = int32_t(uint32_t(v)), d = int32_t(uint32_t(v >> 32));
      return double(n) / double(d == 0 ? 1 : d);
    }
    case TIFF_FLOAT: {
      float f;
      const uint32_t u = uint32_t(v);
      // The item arrives as a bit pattern in host order. Copying the bytes reinterprets it as a
      // float, where a cast would convert the integer value instead.
      std::memcpy(&f, &u, 4);
      return f;
    }
    case TIFF_DOUBLE: {
      double d;
      std::memcpy(&d, &v, 8);
      return d;
    }
    case TIFF_SBYTE: case TIFF_SSHORT: case TIFF_SLONG: case TIFF_SLONG8:
      // GetItem has already sign-extended these types to 64 bits, so the cast restores negative
      // values. In the default case below they would come out as huge positive numbers.
      return double(int64_t(v));
    default:
      return double(v);
  }
}

// Windows-1252 code points of 0x80..0x9F (0 where the code page has none: kept as Latin-1).
constexpr uint16_t kCp1252High[32] = {0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
                                      0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

// Appends one code point as 1 to 4 bytes: 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC. The
// code point is not checked, so callers must not pass surrogates or values above 0x10FFFF.
void AppendUTF8(std::string& Out, uint32_t c) {
  if (c < 0x80) {
    Out += char(c);
  } else if (c < 0x800) {
    Out += char(0xC0 | (c >> 6));
    Out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    Out += char(0xE0 | (c >> 12));
    Out += char(0x80 | ((c >> 6) & 0x3F));
    Out += char(0x80 | (c & 0x3F));
  } else {
    Out += char(0xF0 | (c >> 18));
    Out += char(0x80 | ((c >> 12) & 0x3F));
    Out += char(0x80 | ((c >> 6) & 0x3F));
    Out += char(0x80 | (c & 0x3F));
  }
}

// Strict check of the whole buffer, used to choose between keeping text as it is and converting it
// from Windows-1252. Pure ASCII and an empty buffer pass.
bool IsValidUTF8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return false;
    // A sequence cut off by the end of the buffer makes the whole text invalid. The test also
    // keeps the loop below from reading past n.
    if (i + size_t(len) > n) return false;
    for (int k = 1; k < len; ++k) {
      if ((p[i + size_t(k)] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + size_t(k)] & 0x3F);
    }
    // Rejects overlong forms, surrogates and values beyond Unicode. C0 80 decodes to 0 in two
    // bytes and fails the first test; ED A0 80 decodes to 0xD800 and fails the last.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += size_t(len);
  }
  return true;
}

}  // namespace

// The choice of encoding is made once for the whole text: a single byte that breaks UTF-8 makes
// every byte be read as Windows-1252. Zero bytes are not treated as an end here, so callers cut
// the length themselves.
std::string VNText8ToUTF8(const uint8_t* Data, size_t Length) {
  if (!Data || Length == 0) return std::string();
  if (IsValidUTF8(Data, Length)) return std::string(reinterpret_cast<const char*>(Data), Length);
  std::string out;
  out.reserve(Length + Length / 2);
  for (size_t i = 0; i < Length; ++i) {
    const uint8_t c = Data[i];
    // Byte 0x80 maps to 0x20AC through the table. Byte 0x81 has no entry and is kept as U+0081,
    // and bytes from 0xA0 up equal their Latin-1 code points.
    if (c >= 0x80 && c < 0xA0 && kCp1252High[c - 0x80]) AppendUTF8(out, kCp1252High[c - 0x80]);
    else AppendUTF8(out, c);
  }
  return out;
}

// Converts up to the first zero unit or the end of the data, whichever comes first. An odd last
// byte is ignored, and null data gives an empty string.
std::string VNUTF16ToUTF8(const uint8_t* Data, size_t Length, bool LittleEndian) {
  std::string out;
  const size_t n = Data ? Length / 2 : 0;
  auto unit = [&](size_t i) -> uint32_t {
    const uint32_t a = Data[2 * i], b = Data[2 * i + 1];
    return LittleEndian ? a | (b << 8) : (a << 8) | b;
  };
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = unit(i);
    if (u == 0) break;
    // A high surrogate is joined only with a low one directly after it, and both units are then
    // consumed. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      const uint32_t lo = unit(i + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        AppendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate left without its partner becomes the replacement character, since its own code
    // would make the output invalid UTF-8. The unit after it is still converted on its own.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    AppendUTF8(out, u);
  }
  return out;
}

std::string VNUTF16LEToUTF8(const uint8_t* Data, size_t Length) { return VNUTF16ToUTF8(Data, Length, true); }

double TIFFReadRational(TVNTIFFIFDReader& Dir, uint16_t Tag, uint64_t Index, double Default) {
  return RationalItem(Dir, Tag, Index, Default, true);
}

double TIFFReadURational(TVNTIFFIFDReader& Dir, uint16_t Tag, uint64_t Index, double Default) {
  return RationalItem(Dir, Tag, Index, Default, false);
}

// A missing tag, an empty entry and an unreadable one all give an empty vector. A caller that must
// tell absence apart has to ask FindTAG first.
std::vector<uint8_t> TIFFReadRawData(TVNTIFFIFDReader& Dir, uint16_t Tag) {
  std::vector<uint8_t> out;
  EntryBytes(Dir, Dir.FindTAG(Tag), out);
  return out;
}

std::string TIFFReadString(TVNTIFFIFDReader& Dir, uint16_t Tag) {
  const std::vector<uint8_t> raw = TIFFReadRawData(Dir, Tag);
  // Text ends at the first zero byte, or at the end of the entry when there is none, so
  // unterminated fields are read in full.
  const auto nul = std::find(raw.begin(), raw.end(), uint8_t(0));
  return VNText8ToUTF8(raw.data(), size_t(nul - raw.begin()));
}

// Decodes as little-endian whatever the byte order of the block, because the Windows XP tags read
// with it are stored that way.
std::string TIFFReadWideString(TVNTIFFIFDReader& Dir, uint16_t Tag) {
  const std::vector<uint8_t> raw = TIFFReadRawData(Dir, Tag);
  if (raw.size() < 2) return std::string();
  // The last two bytes are taken as the terminator and left out: a 10-byte entry yields 4 units.
  // An earlier zero unit still ends the text sooner.
  const size_t chars = (raw.size() - 2) / 2;
  return VNUTF16LEToUTF8(raw.data(), chars * 2);
}

namespace {

// Copies the tags of the first directory. Each setter is called even when its tag is missing, so
// values from an earlier read are replaced by defaults: empty strings, and -1 for most numbers.
void ReadMainTags(TVNTIFFIFDReader& d, TIOParams& p) {
  const double defDpiX = VNGlobalSettings().DefaultDpiX(), defDpiY = VNGlobalSettings().DefaultDpiY();
  p.SetEXIF_Orientation(int(d.ReadInteger(tagOrientation, 1)));
  p.SetEXIF_Software(TIFFReadString(d, tagSoftware));
  p.SetEXIF_ImageDescription(TIFFReadString(d, tagImageDescription));
  p.SetEXIF_Make(TIFFReadString(d, tagMake));
  p.SetEXIF_Model(TIFFReadString(d, tagModel));
  p.SetEXIF_DateTime(TIFFReadString(d, tagDateTime));
  p.SetEXIF_Artist(TIFFReadString(d, tagArtist));
  p.SetEXIF_Copyright(TIFFReadString(d, tagCopyright));
  // A missing resolution falls back to the global DPI settings, which fits the default unit of 2
  // (inches) set below.
  p.SetEXIF_XResolution(TIFFReadURational(d, tagXResolution, 0, defDpiX));
  p.SetEXIF_YResolution(TIFFReadURational(d, tagYResolution, 0, defDpiY));
  p.SetEXIF_ResolutionUnit(int(d.ReadInteger(tagResolutionUnit, 2)));
  p.SetEXIF_XPRating(int(d.ReadInteger(tagXPRating, -1)));
  p.SetEXIF_XPTitle(TIFFReadWideString(d, 40091));
  p.SetEXIF_XPComment(TIFFReadWideString(d, 40092));
  p.SetEXIF_XPAuthor(TIFFReadWideString(d, 40093));
  p.SetEXIF_XPKeywords(TIFFReadWideString(d, 40094));
  p.SetEXIF_XPSubject(TIFFReadWideString(d, 40095));
  // Each array item is read on its own, so a tag with too few items fills the remaining positions
  // with -1.
  for (int i = 0; i < 2; ++i) p.SetEXIF_WhitePoint(i, TIFFReadURational(d, tagWhitePoint, uint64_t(i), -1));
  for (int i = 0; i < 6; ++i)
    p.SetEXIF_PrimaryChromaticities(i, TIFFReadURational(d, tagPrimaryChromaticities, uint64_t(i), -1));
  for (int i = 0; i < 3; ++i)
    p.SetEXIF_YCbCrCoefficients(i, TIFFReadURational(d, tagYCbCrCoefficients, uint64_t(i), -1));
  for (int i = 0; i < 6; ++i)
    p.SetEXIF_ReferenceBlackWhite(i, TIFFReadURational(d, tagReferenceBlackWhite, uint64_t(i), -1));
  p.SetEXIF_YCbCrPositioning(int(d.ReadInteger(tagYCbCrPositioning, -1)));
  for (int i = 0; i < 4; ++i) p.SetEXIF_SubjectArea(i, int(d.ReadInteger(tagSubjectArea, -1, uint64_t(i))));
}

void ReadUserComment(TVNTIFFIFDReader& d, TIOParams& p) {
  // Without the tag, both comment fields keep what they held before.
  if (d.FindTAG(tagUserComment) < 0) return;
  const std::vector<uint8_t> raw = TIFFReadRawData(d, tagUserComment);
  // The first 8 bytes name the character code, so fewer than 9 leave no room for text. The comment
  // is then stored as empty under the UNICODE code.
  if (raw.size() < 9) {
    p.SetEXIF_UserCommentCode("UNICODE");
    p.SetEXIF_UserComment(std::string());
    return;
  }
  // The code name may be padded with zeros or spaces. It is cut at the first zero and then
  // stripped of trailing spaces, so "ASCII" matches with either padding.
  const auto codeEnd = std::find(raw.begin(), raw.begin() + 8, uint8_t(0));
  std::string code(raw.begin(), codeEnd);
  while (!code.empty() && code.back() == ' ') code.pop_back();
  const uint8_t* rest = raw.data() + 8;
  const size_t restLen = raw.size() - 8;
  if (code == "UNICODE") {
    // UCS-2 in the block's byte order; a byte-order mark, where a writer put one, decides.
    bool little = d.LittleEndian();
    size_t skip = 0;
    // A mark of FF FE selects little-endian and FE FF big-endian, overriding the block's order.
    // Its two bytes are skipped so that they do not appear as a character in the text.
    if (restLen >= 2 && ((rest[0] == 0xFF && rest[1] == 0xFE) || (rest[0] == 0xFE && rest[1] == 0xFF))) {
      little = rest[0] == 0xFF;
      skip = 2;
    }
    p.SetEXIF_UserCommentCode(code);
    p.SetEXIF_UserComment(VNUTF16ToUTF8(rest + skip, restLen - skip, little));
  } else if (code == "ASCII" || code == "JIS" || code.empty()) {
    p.SetEXIF_UserCommentCode(code);
    const uint8_t* end = std::find(rest, rest + restLen, uint8_t(0));
    p.SetEXIF_UserComment(VNText8ToUTF8(rest, size_t(end - rest)));
  } else {
    // The first 8 bytes are no known code, so they are taken as part of the comment: the text
    // starts at byte 0 and the stored code is empty.
    p.SetEXIF_UserCommentCode(std::string());
    const auto end = std::find(raw.begin(), raw.end(), uint8_t(0));
    p.SetEXIF_UserComment(VNText8ToUTF8(raw.data(), size_t(end - raw.begin())));
  }
}

// Fills the camera and exposure fields from the directory it is given, which may be the main one
// when there is no separate EXIF directory.
void ReadExifTags(TVNTIFFIFDReader& d, TIOParams& p) {
  p.SetEXIF_ExposureTime(TIFFReadURational(d, 33434, 0, -1));
  p.SetEXIF_FNumber(TIFFReadURational(d, 33437, 0, -1));
  p.SetEXIF_CompressedBitsPerPixel(TIFFReadURational(d, 37122, 0, 0));
  p.SetEXIF_ShutterSpeedValue(TIFFReadURational(d, 37377, 0, -1));
  p.SetEXIF_ApertureValue(TIFFReadURational(d, 37378, 0, -1));
  p.SetEXIF_SubjectDistance(TIFFReadURational(d, 37382, 0, -1));
  p.SetEXIF_FocalLength(TIFFReadURational(d, 37386, 0, -1));
  p.SetEXIF_FocalPlaneXResolution(TIFFReadURational(d, 41486, 0, -1));
  p.SetEXIF_FocalPlaneYResolution(TIFFReadURational(d, 41487, 0, -1));
  p.SetEXIF_ExposureIndex(TIFFReadURational(d, 41493, 0, -1));
  p.SetEXIF_Gamma(TIFFReadURational(d, 42240, 0, -1));
  // These values can be negative, so -1 could be a real reading and -1000 marks absence instead.
  // The unsigned helper still returns negatives for entries typed TIFF_SRATIONAL: -1 over 3 gives
  // about -0.33.
  p.SetEXIF_BrightnessValue(TIFFReadURational(d, 37379, 0, -1000));
  p.SetEXIF_ExposureBiasValue(TIFFReadURational(d, 37380, 0, -1000));
  p.SetEXIF_MaxApertureValue(TIFFReadURational(d, 37381, 0, -1000));
  p.SetEXIF_DigitalZoomRatio(TIFFReadURational(d, 41988, 0, -1));

  auto integer = [&](uint16_t tag, int def, uint64_t index = 0) { return int(d.ReadInteger(tag, def, index)); };
  p.SetEXIF_ExposureProgram(integer(34850, -1));
  p.SetEXIF_MeteringMode(integer(37383, -1));
  p.SetEXIF_LightSource(integer(37384, -1));
  p.SetEXIF_Flash(integer(37385, -1));
  p.SetEXIF_ColorSpace(integer(40961, -1));
  p.SetEXIF_FocalPlaneResolutionUnit(integer(41488, -1));
  p.SetEXIF_SensingMethod(integer(41495, -1));
  p.SetEXIF_FileSource(integer(41728, -1));
  p.SetEXIF_SceneType(integer(41729, -1));
  p.SetEXIF_ExposureMode(integer(41986, -1));
  p.SetEXIF_WhiteBalance(integer(41987, -1));
  p.SetEXIF_FocalLengthIn35mmFilm(integer(41989, -1));
  p.SetEXIF_SceneCaptureType(integer(41990, -1));
  p.SetEXIF_GainControl(integer(41991, -1));
  p.SetEXIF_Contrast(integer(41992, -1));
  p.SetEXIF_Saturation(integer(41993, -1));
  p.SetEXIF_Sharpness(integer(41994, -1));
  p.SetEXIF_SubjectDistanceRange(integer(41996, -1));
  // X and Y are items 0 and 1 of the same tag. If only one item is stored, Y stays at -1.
  p.SetEXIF_SubjectLocationX(integer(41492, -1, 0));
  p.SetEXIF_SubjectLocationY(integer(41492, -1, 1));
  p.SetEXIF_ISOSpeedRatings(0, integer(34855, 0, 0));
  p.SetEXIF_ISOSpeedRatings(1, integer(34855, 0, 1));
  p.SetEXIF_ExifImageWidth(integer(40962, 0));
  p.SetEXIF_ExifImageHeight(integer(40963, 0));

  p.SetEXIF_ExifVersion(TIFFReadString(d, 36864));
  p.SetEXIF_DateTimeOriginal(TIFFReadString(d, 36867));
  p.SetEXIF_DateTimeDigitized(TIFFReadString(d, 36868));
  p.SetEXIF_SubsecTime(TIFFReadString(d, 37520));
  p.SetEXIF_SubsecTimeOriginal(TIFFReadString(d, 37521));
  p.SetEXIF_SubsecTimeDigitized(TIFFReadString(d, 37522));
  p.SetEXIF_FlashPixVersion(TIFFReadString(d, 40960));
  p.SetEXIF_RelatedSoundFile(TIFFReadString(d, 40964));
  p.SetEXIF_ImageUniqueID(TIFFReadString(d, 42016));
  p.SetEXIF_CameraOwnerName(TIFFReadString(d, 42032));
  p.SetEXIF_BodySerialNumber(TIFFReadString(d, 42033));
  p.SetEXIF_LensMake(TIFFReadString(d, 42035));
  p.SetEXIF_LensModel(TIFFReadString(d, 42036));
  p.SetEXIF_LensSerialNumber(TIFFReadString(d, 42037));
  ReadUserComment(d, p);

  // The maker note is kept as stored, with the byte order of the block.
  p.EXIF_MakerNote().Clear();
  if (d.FindTAG(tagMakerNote) >= 0) {
    const std::vector<uint8_t> raw = TIFFReadRawData(d, tagMakerNote);
    p.EXIF_MakerNote().LoadFromBuffer(raw.data(), int64_t(raw.size()));
    // The note is raw bytes whose numbers can only be interpreted with the byte order, so the
    // order is stored beside them.
    p.EXIF_MakerNote().SetBigEndian(!d.LittleEndian());
  }
}

void ReadGpsTags(TVNTIFFIFDReader& d, TIOParams& p) {
  if (d.FindTAG(0) >= 0) {
    const std::vector<uint8_t> raw = TIFFReadRawData(d, 0);
    std::string v;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (i) v += '.';
      v += std::to_string(raw[i]);
    }
    p.SetEXIF_GPSVersionID(v);
  }
  // A coordinate is three items of one tag: degrees, minutes, seconds. Missing items count as 0,
  // so a file that stores only degrees still gives a usable value. Only the degrees are read as
  // signed, so they alone can carry a minus stored in an unsigned rational.
  auto coord = [&](uint16_t tag, double& deg, double& min, double& sec) {
    deg = TIFFReadRational(d, tag, 0, 0);
    min = TIFFReadURational(d, tag, 1, 0);
    sec = TIFFReadURational(d, tag, 2, 0);
  };
  double a, b, c;
  p.SetEXIF_GPSLatitudeRef(TIFFReadString(d, 1));
  coord(2, a, b, c);
  p.SetEXIF_GPSLatitudeDegrees(a), p.SetEXIF_GPSLatitudeMinutes(b), p.SetEXIF_GPSLatitudeSeconds(c);
  p.SetEXIF_GPSLongitudeRef(TIFFReadString(d, 3));
  coord(4, a, b, c);
  p.SetEXIF_GPSLongitudeDegrees(a), p.SetEXIF_GPSLongitudeMinutes(b), p.SetEXIF_GPSLongitudeSeconds(c);
  if (d.FindTAG(5) >= 0) p.SetEXIF_GPSAltitudeRef(std::to_string(d.ReadInteger(5, 0)));
  p.SetEXIF_GPSAltitude(TIFFReadURational(d, 6, 0, 0));
  p.SetEXIF_GPSTimeStampHour(TIFFReadURational(d, 7, 0, 0));
  p.SetEXIF_GPSTimeStampMinute(TIFFReadURational(d, 7, 1, 0));
  p.SetEXIF_GPSTimeStampSecond(TIFFReadURational(d, 7, 2, 0));
  p.SetEXIF_GPSSatellites(TIFFReadString(d, 8));
  p.SetEXIF_GPSStatus(TIFFReadString(d, 9));
  p.SetEXIF_GPSMeasureMode(TIFFReadString(d, 10));
  p.SetEXIF_GPSDOP(TIFFReadURational(d, 11, 0, 0));
  p.SetEXIF_GPSSpeedRef(TIFFReadString(d, 12));
  p.SetEXIF_GPSSpeed(TIFFReadURational(d, 13, 0, 0));
  p.SetEXIF_GPSTrackRef(TIFFReadString(d, 14));
  p.SetEXIF_GPSTrack(TIFFReadURational(d, 15, 0, 0));
  p.SetEXIF_GPSImgDirectionRef(TIFFReadString(d, 16));
  p.SetEXIF_GPSImgDirection(TIFFReadURational(d, 17, 0, 0));
  p.SetEXIF_GPSMapDatum(TIFFReadString(d, 18));
  p.SetEXIF_GPSDestLatitudeRef(TIFFReadString(d, 19));
  coord(20, a, b, c);
  p.SetEXIF_GPSDestLatitudeDegrees(a), p.SetEXIF_GPSDestLatitudeMinutes(b), p.SetEXIF_GPSDestLatitudeSeconds(c);
  p.SetEXIF_GPSDestLongitudeRef(TIFFReadString(d, 21));
  coord(22, a, b, c);
  p.SetEXIF_GPSDestLongitudeDegrees(a), p.SetEXIF_GPSDestLongitudeMinutes(b),
      p.SetEXIF_GPSDestLongitudeSeconds(c);
  p.SetEXIF_GPSDestBearingRef(TIFFReadString(d, 23));
  p.SetEXIF_GPSDestBearing(TIFFReadURational(d, 24, 0, 0));
  p.SetEXIF_GPSDestDistanceRef(TIFFReadString(d, 25));
  p.SetEXIF_GPSDestDistance(TIFFReadURational(d, 26, 0, 0));
  p.SetEXIF_GPSDateStamp(TIFFReadString(d, 29));
  // Must come after the position and destination setters above, since it works on the coordinates
  // stored in p.
  p.AdjustGPSCoordinates();
}

void AddTags(TVNTIFFIFDReader& d, TIOParams& p) {
  // Appends to the list and does not clear it, so the tags of all directories gather in one list
  // in reading order.
  for (int i = 0; i < d.NumTags(); ++i) p.EXIF_Tags().Add(d.Entry(i).Tag);
}

// Offset item of a sub-directory tag (0 when absent).
uint64_t SubIFDOffset(TVNTIFFIFDReader& d, uint16_t Tag) {
  // Offset 0 can stand for absence because the TIFF header lies there, never a directory.
  const int i = d.FindTAG(Tag);
  uint64_t v = 0;
  if (i < 0 || !d.GetItem(i, 0, v)) return 0;
  return v;
}

}  // namespace

// Entry point for a block that starts with its own TIFF header at Base. Params is untouched when
// the header or first directory cannot be read. Once the first directory is loaded the answer is
// true, since passing true below lets that directory stand in for a missing EXIF one.
bool ReadExifBlock(TStream& Stream, int64_t Base, TIOParams& Params) {
  TTIFFHeader header;
  if (!ReadTIFFHeader(Stream, Base, header)) return false;
  TVNTIFFIFDReader main(Stream, Base, header);
  int count = 0;
  if (!main.ReadIFD(0, count, header.FirstIFD)) return false;
  ReadExifDirectories(main, Params, true);
  return true;
}

// Expects Main to have its directory loaded already. The main tags and the tag list are written
// even when the answer is false, which means only that no EXIF directory was found and the caller
// did not allow Main to replace it.
bool ReadExifDirectories(TVNTIFFIFDReader& Main, TIOParams& Params, bool MainDoublesAsExif) {
  TStream& Stream = Main.Stream();
  const int64_t Base = Main.StreamBase();
  Params.EXIF_Tags().Clear();
  ReadMainTags(Main, Params);
  AddTags(Main, Params);

  // The sub-directories are always classic TIFF directories.
  TVNTIFFIFDReader exif(Stream, Base, Main.LittleEndian(), false);
  const uint64_t exifOffset = SubIFDOffset(Main, tagExifIFD);
  const bool haveExif = exifOffset && exif.LoadIFD(exifOffset);
  if (!haveExif && !MainDoublesAsExif) {
    Params.SetEXIF_HasEXIFData(false);
    return false;
  }
  // With no usable EXIF directory, the EXIF tags are looked up in Main itself. The later
  // interoperability lookup follows the same choice.
  TVNTIFFIFDReader& exifDir = haveExif ? exif : Main;
  ReadExifTags(exifDir, Params);
  // When Main stands in for the EXIF directory its tags are already in the list, and adding them
  // again would duplicate each one.
  if (&exifDir != &Main) AddTags(exifDir, Params);
  Params.SetEXIF_HasEXIFData(true);

  TVNTIFFIFDReader gps(Stream, Base, Main.LittleEndian(), false);
  // LoadIFD accepts a directory that declares zero entries, so the count is tested too. Otherwise
  // an empty GPS directory would overwrite the GPS fields with zeros.
  if (const uint64_t off = SubIFDOffset(Main, tagGpsIFD); off && gps.LoadIFD(off) && gps.NumTags() > 0) {
    ReadGpsTags(gps, Params);
    AddTags(gps, Params);
  }

  TVNTIFFIFDReader interop(Stream, Base, Main.LittleEndian(), false);
  // This offset is stored in the EXIF directory, unlike the EXIF and GPS offsets, which come from
  // Main.
  if (const uint64_t off = SubIFDOffset(exifDir, tagInteropIFD); off && interop.LoadIFD(off)) {
    Params.SetEXIF_InteropIndex(TIFFReadString(interop, 1));
    Params.SetEXIF_InteropVersion(TIFFReadString(interop, 2));
  }
  return true;
}

namespace {

// Uncompressed chunky strips of 8-bit RGB (3 or more samples) or gray (1 sample).
std::unique_ptr<TVNBitmap> ReadStripThumbnail(TVNTIFFIFDReader& d, int64_t Base) {
  const int64_t w = d.ReadInteger(tagImageWidth, 0), h = d.ReadInteger(tagImageLength, 0);
  // Bits default to 1, so a directory that omits BitsPerSample fails the test for 8 below. Only
  // the first of the per-channel values is examined.
  const int64_t spp = d.ReadInteger(tagSamplesPerPixel, 1), bits = d.ReadInteger(tagBitsPerSample, 1);
  const int64_t photometric = d.ReadInteger(tagPhotometric, 2);
  if (w <= 0 || h <= 0 || w > kMaxThumbnailSide || h > kMaxThumbnailSide || bits != 8) return nullptr;
  if (d.ReadInteger(tagPlanarConfiguration, 1) != 1) return nullptr;
  const bool gray = spp == 1 && (photometric == 0 || photometric == 1);
  const bool rgb = spp >= 3 && spp <= 8 && photometric == 2;
  if (!gray && !rgb) return nullptr;
  int64_t rowsPerStrip = d.ReadInteger(tagRowsPerStrip, h);
  // A strip height of zero or more than the image means a single strip. Writers commonly store
  // 0xFFFFFFFF for that.
  if (rowsPerStrip <= 0 || rowsPerStrip > h) rowsPerStrip = h;
  const int si = d.FindTAG(tagStripOffsets);
  if (si < 0) return nullptr;
  const int64_t rowBytes = w * spp;

  auto bmp = std::make_unique<TVNBitmap>();
  if (!bmp->Allocate(int(w), int(h), gray ? vn8g : vn24RGB, 0)) return nullptr;
  TStream& s = d.Stream();
  const int64_t size = s.Size();
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
  for (int64_t y = 0; y < h; ++y) {
    const uint64_t strip = uint64_t(y / rowsPerStrip);
    uint64_t off;
    if (!d.GetItem(si, strip, off)) return nullptr;
    // With 16 rows per strip, row 35 is row 3 of strip 2, so it starts 3 * rowBytes after that
    // strip's offset. Offsets count from Base, while the stream needs an absolute position.
    const int64_t pos = Base + int64_t(off) + (y % rowsPerStrip) * rowBytes;
    // One row that does not lie wholly inside the stream discards the thumbnail; no partly filled
    // bitmap is returned.
    if (off > uint64_t(size) || pos < 0 || pos > size - rowBytes) return nullptr;
    s.SetPosition(pos);
    if (s.Read(row.data(), rowBytes) != rowBytes) return nullptr;
    uint8_t* dst = bmp->ScanLine(int(y));
    if (gray) {
      // Photometric 0 means that zero is white, so the values are inverted to match the gray
      // bitmap, where 0 is black.
      for (int64_t x = 0; x < w; ++x) dst[x] = photometric == 0 ? uint8_t(255 - row[size_t(x)]) : row[size_t(x)];
    } else {
      for (int64_t x = 0; x < w; ++x) {
        const uint8_t* p = row.data() + x * spp;
        // The file stores red first and the bitmap blue first, so the outer samples are swapped.
        // Stepping by spp skips extra samples such as alpha.
        dst[3 * x] = p[2];
        dst[3 * x + 1] = p[1];
        dst[3 * x + 2] = p[0];
      }
    }
  }
  return bmp;
}

std::unique_ptr<TVNBitmap> ReadJpegThumbnail(TVNTIFFIFDReader& d, int64_t Base, uint64_t Offset, uint64_t Length) {
  TStream& s = d.Stream();
  const int64_t size = s.Size();
  if (Base < 0 || Offset >= uint64_t(size - Base)) return nullptr;
  const int64_t pos = Base + int64_t(Offset);
  const int64_t avail = size - pos;
  // A length of 0, or one beyond the end, means everything up to the end of the stream. With 600
  // bytes available, lengths 0 and 900 both give 600, while 200 stays 200.
  const int64_t len = (Length == 0 || Length > uint64_t(avail)) ? avail : int64_t(Length);
  std::vector<uint8_t> data(static_cast<size_t>(len));
  s.SetPosition(pos);
  if (s.Read(data.data(), len) != len) return nullptr;

  TReadOnlyMemoryStream js(data.data(), len);
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting);
  TIOParams scratch;
  auto bmp = std::make_unique<TVNBitmap>();
  // The size first: a thumbnail that claims a huge picture costs nothing.
  LoadJpegImage(js, nullptr, *bmp, false, -1, false, false, false, false, false, true, progress, scratch);
  // The first pass reports the dimensions in scratch. They are checked before the second pass
  // decodes the pixels.
  if (aborting || scratch.Width() <= 0 || scratch.Height() <= 0 || scratch.Width() > kMaxThumbnailSide ||
      scratch.Height() > kMaxThumbnailSide)
    return nullptr;
  // The first pass moved the stream, so it is rewound before the same data is read again from its
  // start.
  js.SetPosition(0);
  LoadJpegImage(js, nullptr, *bmp, false, -1, false, false, false, false, false, false, progress, scratch);
  if (aborting || bmp->IsEmpty()) return nullptr;
  return bmp;
}

}  // namespace

// Every failure, including an exception from the stream or the JPEG decoder, gives a null pointer,
// so a broken thumbnail does not disturb the caller.
std::unique_ptr<TVNBitmap> ReadExifThumbnail(TStream& Stream, int64_t Base) {
  try {
    TTIFFHeader header;
    if (!ReadTIFFHeader(Stream, Base, header)) return nullptr;
    TVNTIFFIFDReader dir(Stream, Base, header);
    int count = 0;
    // Index -1 loads nothing and only counts the chain. The thumbnail is normally in the second
    // directory, so index 1 is loaded when there are two or more, and index 0 when there is just
    // one.
    dir.ReadIFD(-1, count, header.FirstIFD);
    if (count <= 0 || !dir.ReadIFD(count >= 2 ? 1 : 0, count, header.FirstIFD)) return nullptr;
    const int64_t compression = dir.ReadInteger(tagCompression, 1);
    const int64_t jif = dir.ReadInteger(tagJPEGInterchangeFormat, 0);
    // A JPEG offset is enough to choose the JPEG path even when the compression tag is missing and
    // defaults to 1. Compression 5 or 7 rules that out, and both then end in a null result.
    if (compression == 6 || (jif > 0 && compression != 5 && compression != 7)) {
      if (jif <= 0) return nullptr;
      // A missing or negative length becomes 0, which ReadJpegThumbnail takes as reading to the
      // end of the stream.
      const int64_t jifLen = std::max<int64_t>(0, dir.ReadInteger(tagJPEGInterchangeFormatLength, 0));
      return ReadJpegThumbnail(dir, Base, uint64_t(jif), uint64_t(jifLen));
    }
    if (compression == 1) return ReadStripThumbnail(dir, Base);
    return nullptr;
  } catch (const EVNException&) {
    return nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace varnix
