// EXIF writing: the descriptive tags of a main directory, the EXIF and GPS directories, the EXIF
// block of JPEG files, and the rewriting of the EXIF data of existing TIFF and JPEG files.
#include <algorithm>
#include <cstring>
#include <cmath>
#include <set>
#include <sstream>

#include "codecs/tiffilt/tifexif.h"
#include "codecs/tiffilt/tiffilt.h"
#include "image/VNParams.h"
#include "platform/VNStreams.h"

namespace varnix {

namespace {

// A value is written when it is set (not its "absent" value) or when the file it came from had it.
struct TExifPut {
  // The writer that receives the entries. Out-of-line data goes to its stream as soon as a method
  // below is called, while the entries wait in W.Items until WriteIFD.
  TVNTIFFIFDWriter& W;
  TIOParams& P;
  bool Listed(uint16_t Tag) { return P.EXIF_Tags().IndexOf(Tag) >= 0; }
  // Scans the entries queued so far. Str relies on it to keep one entry per tag: the first string
  // written for a tag stays and later ones are dropped.
  bool Has(uint16_t Tag) const {
    for (const TTIFFWriteEntry& e : W.Items)
      if (e.Tag == Tag) return true;
    return false;
  }
  // An empty string is skipped even when the tag is listed, unlike the rational writers below,
  // which write a 0 for a listed tag.
  void Str(uint16_t Tag, const std::string& V) {
    if (!V.empty() && !Has(Tag)) W.WriteString(Tag, V);
  }
  // Absent is the value that stands for "not set". A RATIONAL has no sign, so negative values
  // become 0: with V = -1, Absent = -1 and the tag listed, 0 is written.
  void Rat(uint16_t Tag, double V, double Absent) {
    if (V != Absent || Listed(Tag)) W.WriteSingleRational(Tag, std::max(0.0, V));
  }
  // Signed values pass unchanged, so an exposure bias of -0.7 stays -0.7. A listed but unset value
  // goes out as 0 instead of its marker, such as -1000.
  void SRat(uint16_t Tag, double V, double Absent) {
    if (V != Absent || Listed(Tag)) W.WriteSingleSRational(Tag, V == Absent ? 0.0 : V);
  }
  // Values outside 16 bits are left out, because the cast would wrap them: 65536 would be stored
  // as 0.
  void Short(uint16_t Tag, int V) {
    if (V >= 0 && V <= 65535) W.WriteSingleShort(Tag, uint16_t(V));
  }
  void Long(uint16_t Tag, int V) {
    if (V > 0) W.WriteSingleLong(Tag, uint32_t(V));
  }
  void Undefined(uint16_t Tag, const std::string& V) {
    if (!V.empty()) W.WriteArrayOfByte(Tag, TIFF_UNDEFINED, std::vector<uint8_t>(V.begin(), V.end()));
  }
  void Rats(uint16_t Tag, std::initializer_list<double> V) {
    std::vector<double> v(V);
    W.WriteMultiRational(Tag, v);
  }
};

// UTF-8 to UTF-16LE code units (with a terminating NUL unit).
std::vector<uint8_t> Utf16(const std::string& S) {
  std::vector<uint8_t> out;
  // Writing the low byte first gives little-endian units on any host.
  auto put = [&](uint32_t u) {
    out.push_back(uint8_t(u));
    out.push_back(uint8_t(u >> 8));
  };
  for (size_t i = 0; i < S.size();) {
    // The lead byte gives the number of continuation bytes and the top bits. E2 82 AC starts as cp
    // = 2 with n = 2, grows to 0x82 and then to 0x20AC, and is stored as AC 20.
    const uint8_t c = uint8_t(S[i]);
    uint32_t cp = c;
    int n = 0;
    if (c >= 0xF0) cp = c & 0x07, n = 3;
    else if (c >= 0xE0) cp = c & 0x0F, n = 2;
    else if (c >= 0xC0) cp = c & 0x1F, n = 1;
    ++i;
    // The size test ends a sequence that is cut off at the end of the string, so nothing is read
    // past it.
    for (int k = 0; k < n && i < S.size(); ++k, ++i) cp = cp << 6 | (uint8_t(S[i]) & 0x3F);
    if (cp >= 0x10000) {
      // Characters beyond 16 bits need a surrogate pair: U+1F600 leaves 0xF600, which gives D83D
      // and DE00.
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  put(0);
  return out;
}

// Orientation and resolution are not handled here: TIFFBuildExifBlock adds them itself, and
// InjectTiffExif keeps the entries the page already has.
void MainTags(TExifPut& E) {
  TIOParams& p = E.P;
  E.Str(270, p.EXIF_ImageDescription());
  E.Str(271, p.EXIF_Make());
  E.Str(272, p.EXIF_Model());
  E.Str(305, p.EXIF_Software());
  E.Str(306, p.EXIF_DateTime());
  E.Str(315, p.EXIF_Artist());
  E.Str(33432, p.EXIF_Copyright());
  if (p.EXIF_XPRating() >= 0) E.Short(18246, p.EXIF_XPRating());
  // These five tags hold their text as BYTE items in UTF-16LE including the closing NUL unit, so
  // they cannot go through Str.
  const std::pair<uint16_t, std::string> xp[] = {{40091, p.EXIF_XPTitle()},    {40092, p.EXIF_XPComment()},
                                                 {40093, p.EXIF_XPAuthor()},   {40094, p.EXIF_XPKeywords()},
                                                 {40095, p.EXIF_XPSubject()}};
  for (const auto& [tag, text] : xp)
    if (!text.empty()) E.W.WriteArrayOfByte(tag, TIFF_BYTE, Utf16(text));
  if (p.EXIF_YCbCrPositioning() >= 0) E.Short(531, p.EXIF_YCbCrPositioning());
}

// The calls need no particular order, since WriteIFD sorts the entries. Brightness and exposure
// bias use -1000 as the unset marker because -1 is a real value for them.
void ExifTags(TExifPut& E) {
  TIOParams& p = E.P;
  E.Rat(33434, p.EXIF_ExposureTime(), -1);
  E.Rat(33437, p.EXIF_FNumber(), -1);
  if (p.EXIF_ExposureProgram() >= 0) E.Short(34850, p.EXIF_ExposureProgram());
  if (p.EXIF_ISOSpeedRatings(0) > 0) E.Short(34855, p.EXIF_ISOSpeedRatings(0));
  E.Undefined(36864, p.EXIF_ExifVersion().empty() ? std::string("0230") : p.EXIF_ExifVersion());
  E.Str(36867, p.EXIF_DateTimeOriginal());
  E.Str(36868, p.EXIF_DateTimeDigitized());
  E.Rat(37122, p.EXIF_CompressedBitsPerPixel(), -1);
  E.SRat(37377, p.EXIF_ShutterSpeedValue(), -1);
  E.Rat(37378, p.EXIF_ApertureValue(), -1);
  E.SRat(37379, p.EXIF_BrightnessValue(), -1000);
  E.SRat(37380, p.EXIF_ExposureBiasValue(), -1000);
  E.Rat(37381, p.EXIF_MaxApertureValue(), -1000);
  E.Rat(37382, p.EXIF_SubjectDistance(), -1);
  if (p.EXIF_MeteringMode() >= 0) E.Short(37383, p.EXIF_MeteringMode());
  if (p.EXIF_LightSource() >= 0) E.Short(37384, p.EXIF_LightSource());
  if (p.EXIF_Flash() >= 0) E.Short(37385, p.EXIF_Flash());
  E.Rat(37386, p.EXIF_FocalLength(), -1);
  if (!p.EXIF_UserComment().empty()) {
    std::string code = p.EXIF_UserCommentCode();
    // The comment starts with an 8-byte character code padded with NULs, and the text follows it.
    // "Hi" under UNICODE takes 8 + 4 = 12 bytes.
    std::vector<uint8_t> v(8, 0);
    if (code == "UNICODE") {
      std::memcpy(v.data(), "UNICODE", 7);
      std::vector<uint8_t> t = Utf16(p.EXIF_UserComment());
      // Utf16 closes the text with a NUL unit. The entry's count already gives the length here, so
      // the two bytes are removed.
      t.resize(t.size() - 2);
      v.insert(v.end(), t.begin(), t.end());
    } else {
      std::memcpy(v.data(), "ASCII", 5);
      v.insert(v.end(), p.EXIF_UserComment().begin(), p.EXIF_UserComment().end());
    }
    E.W.WriteArrayOfByte(37510, TIFF_UNDEFINED, v);
  }
  E.Str(37520, p.EXIF_SubsecTime());
  E.Str(37521, p.EXIF_SubsecTimeOriginal());
  E.Str(37522, p.EXIF_SubsecTimeDigitized());
  E.Undefined(40960, p.EXIF_FlashPixVersion());
  if (p.EXIF_ColorSpace() >= 0) E.Short(40961, p.EXIF_ColorSpace());
  E.Long(40962, p.EXIF_ExifImageWidth());
  E.Long(40963, p.EXIF_ExifImageHeight());
  E.Str(40964, p.EXIF_RelatedSoundFile());
  E.Rat(41486, p.EXIF_FocalPlaneXResolution(), -1);
  E.Rat(41487, p.EXIF_FocalPlaneYResolution(), -1);
  if (p.EXIF_FocalPlaneResolutionUnit() >= 0) E.Short(41488, p.EXIF_FocalPlaneResolutionUnit());
  E.Rat(41493, p.EXIF_ExposureIndex(), -1);
  if (p.EXIF_SensingMethod() >= 0) E.Short(41495, p.EXIF_SensingMethod());
  const std::pair<uint16_t, int> shorts[] = {
      {41986, p.EXIF_ExposureMode()},       {41987, p.EXIF_WhiteBalance()},  {41989, p.EXIF_FocalLengthIn35mmFilm()},
      {41990, p.EXIF_SceneCaptureType()},   {41991, p.EXIF_GainControl()},   {41992, p.EXIF_Contrast()},
      {41993, p.EXIF_Saturation()},         {41994, p.EXIF_Sharpness()},     {41996, p.EXIF_SubjectDistanceRange()}};
  for (const auto& [tag, v] : shorts)
    if (v >= 0) E.Short(tag, v);
  E.Rat(41988, p.EXIF_DigitalZoomRatio(), -1);
  E.Str(42016, p.EXIF_ImageUniqueID());
  E.Str(42032, p.EXIF_CameraOwnerName());
  E.Str(42033, p.EXIF_BodySerialNumber());
  E.Str(42035, p.EXIF_LensMake());
  E.Str(42036, p.EXIF_LensModel());
  E.Str(42037, p.EXIF_LensSerialNumber());
  E.Rat(42240, p.EXIF_Gamma(), -1);
}

// These five fields decide whether a GPS directory is written at all; an altitude or a time stamp
// on its own does not start one.
bool HasGps(TIOParams& p) {
  return !p.EXIF_GPSLatitudeRef().empty() || !p.EXIF_GPSLongitudeRef().empty() || !p.EXIF_GPSVersionID().empty() ||
         !p.EXIF_GPSDateStamp().empty() || !p.EXIF_GPSMapDatum().empty();
}

void GpsTags(TExifPut& E) {
  TIOParams& p = E.P;
  std::vector<uint8_t> version = {2, 2, 0, 0};
  if (!p.EXIF_GPSVersionID().empty()) {
    version.clear();
    std::stringstream ss(p.EXIF_GPSVersionID());
    std::string part;
    while (std::getline(ss, part, '.') && version.size() < 4) version.push_back(uint8_t(std::atoi(part.c_str())));
    // A short version is padded with zeros and parts after the fourth are ignored, so "2.3"
    // becomes 2, 3, 0, 0.
    version.resize(4, 0);
  }
  E.W.WriteArrayOfByte(0, TIFF_BYTE, version);
  // The values take the tag right after their reference tag: 1 and 2 for latitude, 19 and 20 for
  // the destination latitude. The reference letter carries the hemisphere, so the sign of the
  // degrees is dropped, and without a letter neither entry is written.
  auto coord = [&](uint16_t RefTag, const std::string& Ref, double D, double M, double S) {
    if (Ref.empty()) return;
    E.W.WriteString(RefTag, Ref.substr(0, 1));
    E.Rats(uint16_t(RefTag + 1), {std::fabs(D), M, S});
  };
  coord(1, p.EXIF_GPSLatitudeRef(), p.EXIF_GPSLatitudeDegrees(), p.EXIF_GPSLatitudeMinutes(), p.EXIF_GPSLatitudeSeconds());
  coord(3, p.EXIF_GPSLongitudeRef(), p.EXIF_GPSLongitudeDegrees(), p.EXIF_GPSLongitudeMinutes(),
        p.EXIF_GPSLongitudeSeconds());
  if (!p.EXIF_GPSAltitudeRef().empty()) {
    const uint8_t ref = uint8_t(std::atoi(p.EXIF_GPSAltitudeRef().c_str()));
    E.W.AddInline(5, TIFF_BYTE, 1, &ref, 1);
    E.W.WriteSingleRational(6, std::max(0.0, p.EXIF_GPSAltitude()));
  }
  // Three zeros count as "no time stamp".
  if (p.EXIF_GPSTimeStampHour() > 0 || p.EXIF_GPSTimeStampMinute() > 0 || p.EXIF_GPSTimeStampSecond() > 0)
    E.Rats(7, {p.EXIF_GPSTimeStampHour(), p.EXIF_GPSTimeStampMinute(), p.EXIF_GPSTimeStampSecond()});
  E.Str(8, p.EXIF_GPSSatellites());
  E.Str(9, p.EXIF_GPSStatus());
  E.Str(10, p.EXIF_GPSMeasureMode());
  if (p.EXIF_GPSDOP() > 0) E.W.WriteSingleRational(11, p.EXIF_GPSDOP());
  E.Str(12, p.EXIF_GPSSpeedRef());
  if (p.EXIF_GPSSpeed() > 0) E.W.WriteSingleRational(13, p.EXIF_GPSSpeed());
  E.Str(14, p.EXIF_GPSTrackRef());
  if (p.EXIF_GPSTrack() > 0) E.W.WriteSingleRational(15, p.EXIF_GPSTrack());
  E.Str(16, p.EXIF_GPSImgDirectionRef());
  if (p.EXIF_GPSImgDirection() > 0) E.W.WriteSingleRational(17, p.EXIF_GPSImgDirection());
  E.Str(18, p.EXIF_GPSMapDatum());
  coord(19, p.EXIF_GPSDestLatitudeRef(), p.EXIF_GPSDestLatitudeDegrees(), p.EXIF_GPSDestLatitudeMinutes(),
        p.EXIF_GPSDestLatitudeSeconds());
  coord(21, p.EXIF_GPSDestLongitudeRef(), p.EXIF_GPSDestLongitudeDegrees(), p.EXIF_GPSDestLongitudeMinutes(),
        p.EXIF_GPSDestLongitudeSeconds());
  E.Str(23, p.EXIF_GPSDestBearingRef());
  if (p.EXIF_GPSDestBearing() > 0) E.W.WriteSingleRational(24, p.EXIF_GPSDestBearing());
  E.Str(25, p.EXIF_GPSDestDistanceRef());
  if (p.EXIF_GPSDestDistance() > 0) E.W.WriteSingleRational(26, p.EXIF_GPSDestDistance());
  E.Str(29, p.EXIF_GPSDateStamp());
}

}  // namespace

// The sub-directories go to the stream first, because Main needs the offsets their WriteIFD calls
// answer. Main itself is only filled: the caller must still call its WriteIFD and need check only
// Main for failure, as failures of the sub-directories are passed on to it.
void TIFFWriteExifDirectories(TVNTIFFIFDWriter& Main, TStream& Stream, int64_t Base, TIOParams& Params, bool MainTagsToo) {
  TExifPut main{Main, Params};
  if (MainTagsToo) MainTags(main);
  {
    TVNTIFFIFDWriter exif(Stream, Base);
    TExifPut e{exif, Params};
    ExifTags(e);
    Main.WriteSingleLong(34665, exif.WriteIFD(0));
    if (exif.Failed()) Main.SetFailed();
  }
  if (HasGps(Params)) {
    TVNTIFFIFDWriter gps(Stream, Base);
    TExifPut g{gps, Params};
    GpsTags(g);
    Main.WriteSingleLong(34853, gps.WriteIFD(0));
    if (gps.Failed()) Main.SetFailed();
  }
}

std::vector<uint8_t> TIFFBuildExifBlock(TIOParams& Params) {
  TMemoryStream s;
  // Byte order "II", the number 42 and a zero where the first directory's offset belongs. The
  // offset is not known until the directory has been written, and is filled in at the end.
  const uint8_t header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
  s.Write(header, 8);
  TVNTIFFIFDWriter main(s, 0);
  TExifPut m{main, Params};
  MainTags(m);
  if (Params.EXIF_Orientation() >= 1 && Params.EXIF_Orientation() <= 8) main.WriteSingleShort(274, uint16_t(Params.EXIF_Orientation()));
  if (Params.EXIF_XResolution() > 0) {
    main.WriteSingleRational(282, Params.EXIF_XResolution());
    // A missing vertical resolution takes the horizontal one, and a missing unit becomes 2 (inch),
    // so the three entries appear together.
    main.WriteSingleRational(283, Params.EXIF_YResolution() > 0 ? Params.EXIF_YResolution() : Params.EXIF_XResolution());
    main.WriteSingleShort(296, uint16_t(Params.EXIF_ResolutionUnit() > 0 ? Params.EXIF_ResolutionUnit() : 2));
  }
  TIFFWriteExifDirectories(main, s, 0, Params, false);
  const uint32_t ifd = main.WriteIFD(0);
  s.SetPosition(4);
  s.Write(&ifd, 4);
  return s.Data();
}

bool InjectTiffExif(TStream& Stream, int Page, TIOParams& Params) {
  TTIFFHeader header;
  // The directory writer produces classic little-endian entries, so a file of another kind is
  // refused before anything is appended.
  if (!ReadTIFFHeader(Stream, 0, header) || !header.LittleEndian || header.IsBigTIFF) return false;
  // The link that points at the page's directory.
  int64_t linkPos = 4;
  uint64_t off = header.FirstIFD;
  std::set<uint64_t> seen;
  for (int i = 0; i < Page; ++i) {
    TVNTIFFIFDReader d(Stream, 0, header);
    // A chain that comes back to a directory already visited, or ends before the page is reached,
    // makes the page unreachable.
    if (!seen.insert(off).second || !d.LoadIFD(off) || d.NextIFD() == 0) return false;
    // The link to the next directory follows the 2-byte entry count and the 12-byte entries: for a
    // directory at 8 with 10 entries it stands at 8 + 2 + 120 = 130.
    linkPos = int64_t(off) + 2 + 12 * d.NumTags();
    off = d.NextIFD();
  }
  TVNTIFFIFDReader page(Stream, 0, header);
  if (!page.LoadIFD(off)) return false;
  const uint32_t next = uint32_t(page.NextIFD());
  // The page's entries stay as they are (their data stays in place), but for the EXIF and GPS
  // links and the descriptive tags, which are written anew at the end of the file.
  Stream.Seek(0, soEnd);
  TVNTIFFIFDWriter w(Stream, 0);
  TIFFWriteExifDirectories(w, Stream, 0, Params, true);
  std::set<uint16_t> replaced;
  for (const TTIFFWriteEntry& e : w.Items) replaced.insert(e.Tag);
  // The old GPS link goes even when no new GPS directory was written; otherwise the page would
  // keep pointing at the old position data.
  replaced.insert(34853);
  for (int i = 0; i < page.NumTags(); ++i) {
    const TTIFFDirEntry& e = page.Entry(i);
    if (replaced.count(e.Tag)) continue;
    TTIFFWriteEntry out{e.Tag, e.Type, uint32_t(std::min<uint64_t>(e.Count, UINT32_MAX)), {}};
    // An inline value is copied as its raw bytes. For the others the old offset is still right,
    // since the data it points at is not moved.
    if (page.IsInline(i)) std::memcpy(out.Value, e.Raw, 4);
    else {
      const uint32_t v = uint32_t(e.Value);
      std::memcpy(out.Value, &v, 4);
    }
    w.Items.push_back(out);
  }
  // The copy takes over the old directory's successor, so the pages behind it stay in the chain.
  const uint32_t ifd = w.WriteIFD(next);
  // This write puts the new directory into the chain. The old directory's bytes remain in the
  // file, but the chain no longer leads to them.
  Stream.SetPosition(linkPos);
  if (Stream.Write(&ifd, 4) != 4) return false;
  return !w.Failed();
}

}  // namespace varnix
