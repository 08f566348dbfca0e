/*
 * Manages a large record of per-format image parameters: defaults, linked setters, values derived
 * from stored fields, and a binary stream form. Field lists kept as macros are expanded with
 * different per-field macros to reset, copy, hash, write and read the fields, while the colour
 * map, the Photoshop source stream and the EXIF thumbnail are handled by hand beside them. A
 * record can be attached to a bitmap or to an IO owner, and an IO owner is called back when the
 * DPI or image index changes, though not while the record is being constructed. Loading parses
 * into a temporary record and copies it over only once the whole payload has been accepted, so
 * refused data leaves the current fields as they were.
 */
#include "image/VNParams.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <type_traits>

#include "image/VNBitmap.h"
#include "image/VNSettings.h"

namespace varnix {

// ---------------------------------------------------------------------------------------------
// Hooks and the built-in format names

TIOParamsHooks& VNParamsHooks() {
  // Built on the first call, so code that runs during static initialisation can already use it.
  // Callers get a reference to this one object, and a hook assigned through it affects later
  // lookups.
  static TIOParamsHooks hooks;
  return hooks;
}

namespace {

// The pointers refer to string literals, so the table owns nothing and can be constexpr.
struct TBuiltinFormat {
  TIOFileType Type;
  const char* FullName;
  const char* Extension;  // first extension, lower case
};

// The formats the library registers at start-up, with their display names.
constexpr TBuiltinFormat kBuiltinFormats[] = {
    {ioTIFF, "TIFF Image", "tiff"},
    {ioGIF, "GIF Image", "gif"},
    {ioJPEG, "JPEG Image", "jpeg"},
    {ioPCX, "PaintBrush", "pcx"},
    {ioBMP, "Windows Bitmap", "bmp"},
    {ioBMPRAW, "Raw Bitmap", ""},
    {ioICO, "Windows Icon", "ico"},
    {ioCUR, "Windows Cursor", "cur"},
    {ioPNG, "Portable Network Graphics", "png"},
    {ioDICOM, "DICOM Medical Image", "dicom"},
    {ioWMF, "Windows Metafile", "wmf"},
    {ioEMF, "Enhanced Metafile", "emf"},
    {ioTGA, "Targa Image", "targa"},
    {ioPXM, "Portable Pixmap", "pxm"},
    {ioWBMP, "Wireless Bitmap", "wbmp"},
    {ioJP2, "JPEG2000", "jp2"},
    {ioJ2K, "JPEG2000 Code Stream", "j2k"},
    {ioPS, "PostScript", "ps"},
    {ioPDF, "Adobe PDF", "pdf"},
    {ioDCX, "Multipage PCX", "dcx"},
    {ioRAW, "Camera Raw Image", "crw"},
    {ioPSD, "Photoshop PSD", "psd"},
    {ioVNV, "Vector Objects File", "vnv"},
    {ioALL, "Vector Advanced File", "all"},
    {ioVNN, "Varnix Layers", "vnn"},
    {ioSVG, "Scalable Vector Graphics", "svg"},
};

// Changes only the bytes a to z, whatever the locale, so multi-byte UTF-8 characters pass through
// intact.
std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// Number of code points of a UTF-8 text.
size_t CodePoints(const std::string& s) {
  // Continuation bytes have the form 10xxxxxx and are skipped. The two bytes C3 A9 therefore count
  // as one character.
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// A Text hook replaces the built-in words completely; its result is returned even when it is
// empty.
std::string ParamsText(TIOParamsText t) {
  const TIOParamsHooks& h = VNParamsHooks();
  if (h.Text) return h.Text(t);
  switch (t) {
    case vnptPixels: return "pixels";
    case vnptColors: return "colors";
    case vnptSixteenMillion: return "16 Million";
  }
  return std::string();
}

// Without a hook English is assumed, which matches the built-in words of ParamsText.
bool LanguageIsEnglish() {
  const TIOParamsHooks& h = VNParamsHooks();
  return h.LanguageIsEnglish ? h.LanguageIsEnglish() : true;
}

// Saturates instead of wrapping: 3000000000 becomes 2147483647.
int ClampInt(int64_t v) {
  return int(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The result keeps the sign of v, so -1.25 gives -0.25. GPSWrite passes absolute values for that
// reason.
double Frac(double v) { return v - std::trunc(v); }

// Paper sizes in points, indexed by TIOPDFPaperSize up to vnpAuto.
struct TPaper {
  int W, H;
};
// The order must follow the enumeration because entries are found by index. The sizes are stored
// upright, except for 1224 x 792, which is a paper size of its own beside 792 x 1224. The closing
// {0, 0} belongs to vnpAuto.
constexpr TPaper kPapers[] = {{2380, 3368}, {1684, 2380}, {1190, 1684}, {842, 1190}, {595, 842},
                              {421, 595},   {297, 421},   {501, 709},   {612, 792},  {612, 1008},
                              {1224, 792},  {792, 1224},  {0, 0}};

// Matches exactly, with no tolerance and no swapping of sides: 595 x 842 is found at index 4, but
// 842 x 595 gives vnpUnknown. A size of 0 x 0 gives vnpAuto.
TIOPDFPaperSize LookupPaper(int W, int H) {
  for (int i = 0; i <= int(vnpAuto); ++i)
    if (kPapers[i].W == W && kPapers[i].H == H) return TIOPDFPaperSize(i);
  return vnpUnknown;
}

// These two sizes are each other's rotation, yet both are in the table. Orientation cannot be told
// from the sides here, and swapping the sides would turn one paper size into the other.
bool IsLedgerPair(int W, int H) { return (W == 1224 && H == 792) || (W == 792 && H == 1224); }

}  // namespace

// Returns false for a type outside the table and then leaves both output strings untouched.
bool VNBuiltinFormatInfo(TIOFileType FileType, std::string& FullName, std::string& SuitableExtension) {
  for (const TBuiltinFormat& f : kBuiltinFormats)
    if (f.Type == FileType) {
      FullName = f.FullName;
      SuitableExtension = f.Extension;
      return true;
    }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Dates

namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of the counted year.
  y -= m <= 2;
  // Integer division truncates toward zero; subtracting 399 first makes it round down for negative
  // years, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // March becomes month 0 and February month 11, and (153 * month + 2) / 5 gives the days before
  // that month. For 1 January the month is 10, so doy is 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves day zero to 1970-01-01. That date has
  // era 4 and doe 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + int64_t(doe) - 719468;
}

// Inverse of DaysFromCivil, using the same March-based years and 400-year eras. The two must keep
// the same offset and era length.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // The corrections take out the leap days that have built up inside the era, so that dividing by
  // 365 gives the year and does not run ahead near its end.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the previous year, so the calendar year is one higher
  // for them.
  y = int(yy + (m <= 2));
}

constexpr int64_t kUnixToDateTime = 25569;  // days from 1899-12-30 to 1970-01-01

// Expects m from 1 to 12, since it indexes the table directly. Century years are leap only when
// divisible by 400: February has 29 days in 2000 and 28 in 1900.
int DaysInMonth(int y, int m) {
  static const int k[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return k[m - 1];
}

// "YYYY:MM:DD HH:MM:SS" (also with '-' or '/' in the date and without seconds); 0 when malformed.
TDateTime ParseExifDate(const std::string& s) {
  // Parts missing from the text stay 0, so a date without a time means midnight.
  int v[6] = {0, 0, 0, 0, 0, 0};
  size_t p = 0;
  int k = 0;
  while (k < 6 && p < s.size()) {
    // Each number must start with a digit, so a leading space or two separators in a row make the
    // text malformed.
    if (s[p] < '0' || s[p] > '9') return 0;
    // Six digits at most keep the value well inside int. A seventh digit is not a separator and
    // ends the scan below.
    int64_t n = 0;
    size_t digits = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9' && digits < 6) n = n * 10 + (s[p++] - '0'), ++digits;
    v[k++] = int(n);
    if (p < s.size()) {
      const char c = s[p];
      // One separator is skipped, and the separators may be mixed. Another character ends the scan
      // without rejecting what was read, so in "2020:01:02 10:11:12.5" the fraction is ignored.
      if (c == ':' || c == '-' || c == '/' || c == ' ' || c == 'T') ++p;
      else break;
    }
  }
  // Year, month and day are required; "2020:05" yields 0.
  if (k < 3) return 0;
  // The month is checked before DaysInMonth is called, because that call indexes a table with it.
  // A placeholder such as "0000:00:00 00:00:00" is rejected here too.
  if (v[0] < 1 || v[0] > 9999 || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > DaysInMonth(v[0], v[1])) return 0;
  if (v[3] > 23 || v[4] > 59 || v[5] > 59) return 0;
  return VNEncodeDateTime(v[0], v[1], v[2], v[3], v[4], v[5]);
}

// Counterpart of ParseExifDate: 0 stands for no date in both directions and becomes an empty text,
// so the moment 1899-12-30 00:00:00 itself cannot be expressed.
std::string FormatExifDate(TDateTime t) {
  int y, mo, d, h, mi, s;
  if (t == 0 || !VNDecodeDateTime(t, y, mo, d, h, mi, s)) return std::string();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d:%02d:%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
  return buf;
}

// Turns a stored value into a fraction with a small denominator by continued fractions. The Absent
// marker is compared exactly and, like a non-finite value, gives the default rational.
TVNRational ToRational(double v, double Absent) {
  if (v == Absent || !std::isfinite(v)) return {};
  const bool neg = v < 0;
  double x = std::fabs(v);
  // Continued fraction expansion, denominators up to 1e6.
  int64_t h0 = 0, h1 = 1, k0 = 1, k1 = 0;
  // h1/k1 is the newest approximation and h0/k0 the one before. For 0.008 the first step gives
  // 0/1, the remainder inverts to 125, and the second step gives 1/125.
  double f = x;
  for (int i = 0; i < 32; ++i) {
    const double a = std::floor(f);
    // Tested before the conversion to int64_t, which would be undefined for a value beyond its
    // range.
    if (a > 1e12) break;
    const int64_t ai = int64_t(a);
    const int64_t h2 = ai * h1 + h0, k2 = ai * k1 + k0;
    // A step that needs too large a denominator is dropped, and the previous approximation stays
    // as the result.
    if (k2 > 1000000) break;
    h0 = h1, h1 = h2, k0 = k1, k1 = k2;
    // The tolerance is relative above 1 and absolute below it. Stopping here keeps rounding noise
    // in the double from producing needlessly long fractions.
    if (std::fabs(double(h1) / double(k1) - x) <= 1e-9 * std::max(1.0, x)) break;
    const double r = f - a;
    // The remainder is as good as zero, and inverting it would only produce a huge meaningless
    // term.
    if (r < 1e-12) break;
    f = 1.0 / r;
  }
  // Reached with k1 still 0 when the value was above 1e12 and the loop stopped before its first
  // step.
  if (k1 == 0) return {};
  // The sign is carried by the numerator; the denominator stays positive.
  return {neg ? -h1 : h1, k1};
}

// A zero denominator means absent, which also avoids dividing by zero.
double FromRational(const TVNRational& r, double Absent) {
  return r.Denominator == 0 ? Absent : double(r.Numerator) / double(r.Denominator);
}

}  // namespace

// Whole days since 1899-12-30 plus the time as a fraction of a day: 1970-01-01 12:00 gives
// 25569.5. The fraction runs forward for earlier dates as well, so 06:00 on the day before day 0
// is -0.75. The arguments are not checked here; ParseExifDate validates its numbers before
// calling.
TDateTime VNEncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second) {
  const int64_t days = DaysFromCivil(Year, unsigned(Month), unsigned(Day)) + kUnixToDateTime;
  return double(days) + (Hour * 3600.0 + Minute * 60.0 + Second) / 86400.0;
}

bool VNDecodeDateTime(TDateTime Value, int& Year, int& Month, int& Day, int& Hour, int& Minute, int& Second) {
  // The limit, roughly 8200 years either side of day 0, keeps the conversions below in range. On
  // failure the output arguments are left unset.
  if (!std::isfinite(Value) || std::fabs(Value) > 3.0e6) return false;
  // Rounding down rather than toward zero matches the encoder: -0.75 splits into day -1 and a
  // quarter of a day, which is 06:00.
  const double days = std::floor(Value);
  int64_t secs = int64_t(std::llround((Value - days) * 86400.0));
  int64_t d = int64_t(days);
  // Rounding to whole seconds can reach 86400, for example from 23:59:59.7. That is carried into
  // the next day so that the hour cannot become 24.
  if (secs >= 86400) secs -= 86400, ++d;
  CivilFromDays(d - kUnixToDateTime, Year, Month, Day);
  Hour = int(secs / 3600);
  Minute = int(secs / 60 % 60);
  Second = int(secs % 60);
  return true;
}

// Gives the current day in the local time zone. localtime_r fills the caller's own structure
// instead of a shared one; tm_year counts from 1900 and tm_mon from 0, hence the offsets.
TDateTime VNDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return VNEncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// ---------------------------------------------------------------------------------------------
// Construction and defaults

TIOParams::TIOParams(TObject* AttachTo) {
  // The bitmap type is tested first, so an object that is both a bitmap and a TIOParamsOwner
  // counts as a bitmap. Null or an object of another type leaves the record unattached.
  if (auto* bmp = dynamic_cast<TVNBitmap*>(AttachTo)) {
    fOwnerKind = okBitmap;
    fOwnerBitmap = bmp;
  } else if (auto* io = dynamic_cast<TIOParamsOwner*>(AttachTo)) {
    fOwnerKind = okIO;
    fOwnerIO = io;
  }
  // Stays null for an object of an unrecognised type, so it agrees with fOwnerKind.
  fAttachedTo = fOwnerKind == okNone ? nullptr : AttachTo;
  // A bitmap owner keeps the record's DPI across resets: start it at the global default.
  fDpiX = VNGlobalSettings().DefaultDpiX();
  fDpiY = VNGlobalSettings().DefaultDpiY();
  // SetDefaultParams goes through SetImageIndex, which would otherwise call back an IO owner
  // before this record is complete.
  fConstructing = true;
  SetDefaultParams();
  fConstructing = false;
}

// Defined where TVNBitmap is a complete type, which the unique_ptr to the EXIF thumbnail needs in
// order to delete it.
TIOParams::~TIOParams() = default;

// An IO owner is asked again on each call, so a change of its bitmap is noticed. The result may be
// null, which the width and height functions below turn into 0, and it stays the property of the
// owner.
TVNBitmap* TIOParams::OwnerBitmap() const {
  switch (fOwnerKind) {
    case okBitmap: return fOwnerBitmap;
    case okIO: return fOwnerIO->ParamsBitmap();
    default: return nullptr;
  }
}

int TIOParams::OwnerImageWidth() const {
  const TVNBitmap* b = OwnerBitmap();
  return b ? b->Width() : 0;
}

int TIOParams::OwnerImageHeight() const {
  const TVNBitmap* b = OwnerBitmap();
  return b ? b->Height() : 0;
}

// Current survives only with a bitmap owner; an unattached record and one with an IO owner both
// get the global default.
int TIOParams::DefaultDpiFor(int Current, bool X) const {
  if (fOwnerKind == okBitmap) return Current;
  return X ? VNGlobalSettings().DefaultDpiX() : VNGlobalSettings().DefaultDpiY();
}

// D is pasted in as an expression and evaluated where the list is expanded. It can use locals of
// that function, such as d in SetDefaultParams; ResetEXIF declares no d, so the EXIF defaults
// cannot count on it.
#define VNP_DEF_F(T, N, D) f##N = D;
// All elements get the same default. A differing element has to be set after the list is expanded,
// as is done for the first entry of fICO_BitCount.
#define VNP_DEF_A(T, N, Count, D) f##N.fill(D);
#define VNP_DEF_C(T, N) f##N = T();

// Members outside the lists need a line of their own here, such as the colour map and the
// Photoshop source stream; without it they would keep old data after a reset.
void TIOParams::SetDefaultParams() {
  const TIOParamDefaults& d = VNGlobalSettings().IOParamDefaults();
  // The lists are in the documented order; aliases share storage, so the families are set once.
  VN_PARAMS_COMMON(VNP_DEF_F, VNP_DEF_F, VNP_DEF_A, VNP_DEF_C)
  FreeColorMap();
  VN_PARAMS_GIF(VNP_DEF_F, VNP_DEF_F, VNP_DEF_A, VNP_DEF_C)
  VN_PARAMS_TIFF(VNP_DEF_F, VNP_DEF_F, VNP_DEF_A, VNP_DEF_C)
  fTIFF_PhotoshopImageSourceData.reset();
  VN_PARAMS_JPEG(VNP_DEF_F, VNP_DEF_F, VNP_DEF_A, VNP_DEF_C)
  VN_PARAMS_J2000(VNP_DEF_F, VNP_DEF_F, VNP_DEF_A, VNP_DEF_C)
  VN_PARAMS_BMP(VNP_DEF_F, VNP_DEF_F, VNP_DEF_A, VNP_DEF_C)
  VN_PARAMS_PCX(VNP_DEF_F, VNP_DEF_F, VNP_DEF_A, VNP_DEF_C)
  VN_PARAMS_ICO(VNP_DEF_F, VNP_DEF_F, VNP_DEF_A, VNP_DEF_C)
  fICO_BitCount[0] = 8;
  VN_PARAMS_CUR(VNP_DEF_F, VNP_DEF_F, VNP_DEF_A, VNP_DEF_C)
  VN_PARAMS_PNG(VNP_DEF_F, VNP_DEF_F, VNP_DEF_A, VNP_DEF_C)
  VN_PARAMS_DICOM(VNP_DEF_F, VNP_DEF_F, VNP_DEF_A, VNP_DEF_C)
  VN_PARAMS_PSD(VNP_DEF_F, VNP_DEF_F, VNP_DEF_A, VNP_DEF_C)
  VN_PARAMS_TGA(VNP_DEF_F, VNP_DEF_F, VNP_DEF_A, VNP_DEF_C)
  VN_PARAMS_IPTC(VNP_DEF_F, VNP_DEF_F, VNP_DEF_A, VNP_DEF_C)
  VN_PARAMS_PXM(VNP_DEF_F, VNP_DEF_F, VNP_DEF_A, VNP_DEF_C)
  ResetEXIF();
  VN_PARAMS_PS(VNP_DEF_F, VNP_DEF_F, VNP_DEF_A, VNP_DEF_C)
  VN_PARAMS_PDF(VNP_DEF_F, VNP_DEF_F, VNP_DEF_A, VNP_DEF_C)
  VN_PARAMS_ANNOT(VNP_DEF_F, VNP_DEF_F, VNP_DEF_A, VNP_DEF_C)
  VN_PARAMS_ICC(VNP_DEF_F, VNP_DEF_F, VNP_DEF_A, VNP_DEF_C)
  VN_PARAMS_RAW(VNP_DEF_F, VNP_DEF_F, VNP_DEF_A, VNP_DEF_C)
  VN_PARAMS_BMPRAW(VNP_DEF_F, VNP_DEF_F, VNP_DEF_A, VNP_DEF_C)
  VN_PARAMS_XMP(VNP_DEF_F, VNP_DEF_F, VNP_DEF_A, VNP_DEF_C)
  VN_PARAMS_VNN(VNP_DEF_F, VNP_DEF_F, VNP_DEF_A, VNP_DEF_C)
  VN_PARAMS_SVG(VNP_DEF_F, VNP_DEF_F, VNP_DEF_A, VNP_DEF_C)
  VN_PARAMS_WIC(VNP_DEF_F, VNP_DEF_F, VNP_DEF_A, VNP_DEF_C)
  // The frame families go through their setters (which tell the owner).
  SetImageIndex(0);
  SetImageCount(0);
}

// Shared by SetDefaultParams and ResetInfo. The thumbnail is not part of the field list, so it is
// released separately.
void TIOParams::ResetEXIF() {
  VN_PARAMS_EXIF(VNP_DEF_F, VNP_DEF_F, VNP_DEF_A, VNP_DEF_C)
  fEXIF_Bitmap.reset();
}

#undef VNP_DEF_F
#undef VNP_DEF_A
#undef VNP_DEF_C

// Items is a set of vnri bits, and 0 is taken as all of them. Groups not named keep their
// contents.
void TIOParams::ResetInfo(uint16_t Items) {
  if (Items == 0) Items = vnriAll;
  if (Items & vnriAnnotations) {
    fImagingAnnot.Clear();
    fVarnixAnnot.Clear();
  }
  // Slope 1 with intercept 0 is the neutral rescale: it leaves pixel values as they are.
  if (Items & vnriDICOM) {
    fDICOM_Tags.Clear();
    fDICOM_RescaleIntercept = 0;
    fDICOM_RescaleSlope = 1;
    fDICOM_WindowCenter = 0;
    fDICOM_WindowWidth = 0;
  }
  if (Items & vnriEXIF) ResetEXIF();
  if (Items & vnriInputICC) fInputICCProfile.Clear();
  if (Items & vnriIPTC) {
    fIPTC_Info.Clear();
    fIPTC_Info.SetUserChanged(false);  // a reset before reading is not an edit
  }
  if (Items & vnriJPEGMarkers) {
    // APP2 carries the ICC profile: it goes only when the input profile is reset too.
    if (Items & vnriInputICC)
      fJPEG_MarkerList.Clear();
    else
      fJPEG_MarkerList.ClearExcept({0xE2});
  }
  if (Items & vnriXMP) fXMP_Info.clear();
  // Clears descriptive texts and codec information. Settings of the same formats, such as TIFF
  // compression or the PDF paper size, are not touched, and EXIF texts belong to vnriEXIF.
  if (Items & vnriTexts) {
    fGIF_Comments.clear();
    fPNG_TextKeys.clear();
    fPNG_TextValues.clear();
    fPNG_Chunks.clear();
    fTIFF_DocumentName.clear();
    fTIFF_ImageDescription.clear();
    fTIFF_PageName.clear();
    fTGA_Descriptor.clear();
    fTGA_Author.clear();
    fTGA_ImageName.clear();
    fPXM_Comments.clear();
    fVNN_Description.clear();
    fPS_Title.clear();
    fPDF_Title.clear();
    fPDF_Author.clear();
    fPDF_Subject.clear();
    fPDF_Keywords.clear();
    fPDF_Creator.clear();
    fPDF_Producer.clear();
    fPDF_CreateDate.clear();
    fPDF_ModifyDate.clear();
    fPDF_FileVersion.clear();
    fRAW_Camera.clear();
    fWIC_CodecInfo.Clear();
  }
  // The resources and the source data are dropped together, so one cannot outlive the image the
  // other came from.
  if (Items & vnriPhotoshop) {
    fTIFF_PhotoshopImageResources.clear();
    fTIFF_PhotoshopImageSourceData.reset();
  }
}

// ---------------------------------------------------------------------------------------------
// Copying

#define VNP_COPY_F(T, N, D) f##N = Source.f##N;
#define VNP_COPY_A(T, N, Count, D) f##N = Source.f##N;
#define VNP_COPY_C(T, N) f##N = Source.f##N;

// Copies raw values without going through setters, so the owner is not told; Assign and
// LoadFromStream do that afterwards. Source must be a different record, because the target's
// stream and thumbnail are released before the source's are read.
void TIOParams::CopyFields(const TIOParams& Source) {
  VN_PARAMS_ALL(VNP_COPY_F, VNP_COPY_F, VNP_COPY_A, VNP_COPY_C)
  fColorMap = Source.fColorMap;
  // Released even when the source has none, so the target does not keep data of its former image.
  fTIFF_PhotoshopImageSourceData.reset();
  if (TStream* src = Source.fTIFF_PhotoshopImageSourceData.get()) {
    // Copied whole into memory; the source keeps its position.
    auto copy = std::make_unique<TMemoryStream>();
    // Although Source is const, the position of its stream moves during the copy, so one record
    // must not be copied by two threads at once.
    const int64_t pos = src->Position();
    src->SetPosition(0);
    copy->CopyFrom(*src, 0);
    src->SetPosition(pos);
    // CopyFrom leaves the position at the end; rewinding lets the next reader start at the first
    // byte.
    copy->SetPosition(0);
    fTIFF_PhotoshopImageSourceData = std::move(copy);
  }
  fEXIF_Bitmap.reset();
  // Each record owns its own bitmap object, so a new one is made from the source's instead of
  // sharing the pointer.
  if (Source.fEXIF_Bitmap) fEXIF_Bitmap = std::make_unique<TVNBitmap>(Source.fEXIF_Bitmap.get());
}

#undef VNP_COPY_F
#undef VNP_COPY_A
#undef VNP_COPY_C

// Copies the fields first and then repeats DPI and frame values through the setters, so that an IO
// owner of this record is called when the other fields are already in place.
void TIOParams::Assign(const TIOParams& Source) {
  // Needed for correctness, not just speed: a self-copy would release the stream and thumbnail it
  // is about to read.
  if (&Source == this) return;
  CopyFields(Source);
  SetDpiX(Source.fDpiX);
  SetDpiY(Source.fDpiY);
  SetImageIndex(Source.fImageIndex);
  SetImageCount(Source.fImageCount);
}

// ---------------------------------------------------------------------------------------------
// Setters with side effects

void TIOParams::UpdateDpi(double NewDpiX, double NewDpiY) {
  // -1 means that the axis is not given. UpdateDpi(300, -1) sets X to 300 and leaves a valid Y
  // alone.
  const bool givenX = NewDpiX != -1, givenY = NewDpiY != -1;
  if (givenX) fDpiX = ClampInt(Round(NewDpiX));
  if (givenY) fDpiY = ClampInt(Round(NewDpiY));
  // Both axes are checked, given or not, so a stored value below 2 is replaced too. Passing 0 is
  // therefore the way to ask for the default.
  if (fDpiX < 2) fDpiX = VNGlobalSettings().DefaultDpiX();
  if (fDpiY < 2) fDpiY = VNGlobalSettings().DefaultDpiY();
  // The EXIF resolution follows a DPI that was given and is otherwise filled in only when it holds
  // no positive value.
  if (givenX || fEXIF_XResolution <= 0) fEXIF_XResolution = fDpiX;
  if (givenY || fEXIF_YResolution <= 0) fEXIF_YResolution = fDpiY;
  // Called last and once, so the owner sees both axes and the EXIF values already updated.
  if (fOwnerKind == okIO && !fConstructing) fOwnerIO->ParamsDpiChanged();
}

// A reset passes 0, which falls below the minimum and selects the defaults. Other actions pass -1
// for both axes, which keeps valid values, fills gaps and still tells the owner.
void TIOParams::UpdateDpi(TVNUpdateDpiAction Action) {
  if (Action == dpiResetToDefault)
    UpdateDpi(0, 0);
  else
    UpdateDpi(-1, -1);
}

// In these setters -1 also reads as not given: SetDpiX(-1) keeps the current X as long as it is at
// least 2.
void TIOParams::SetDpiX(int Value) { UpdateDpi(Value, -1); }
void TIOParams::SetDpiY(int Value) { UpdateDpi(-1, Value); }
void TIOParams::SetDpi(int Value) { UpdateDpi(Value, Value); }

// Sets the DPI from the whole part and keeps the fraction in the EXIF field: 72.5 gives a DPI of
// 72 and a field of 72.5. A value of 0 puts the default DPI in both.
void TIOParams::SetEXIF_XResolution(double Value) {
  // Stored before SetDpiX on purpose. With -1, SetDpiX counts the axis as not given, and the field
  // is refilled from the DPI only because it already holds a non-positive value.
  fEXIF_XResolution = Value;
  SetDpiX(ClampInt(Trunc(Value)));
  // The EXIF field keeps the file's own value (fractions included) when it has one.
  if (Value > 0) fEXIF_XResolution = Value;
}

// Follows the same order as the X setter, for the same reasons.
void TIOParams::SetEXIF_YResolution(double Value) {
  fEXIF_YResolution = Value;
  SetDpiY(ClampInt(Trunc(Value)));
  // SetDpiY has just overwritten the field with the whole DPI, so the exact value is put back.
  if (Value > 0) fEXIF_YResolution = Value;
}

// The index is stored before the owner is called, and it is not checked against the image count.
void TIOParams::SetImageIndex(int Value) {
  fImageIndex = Value;
  if (fOwnerKind == okIO && !fConstructing) fOwnerIO->ParamsImageIndexChanged(Value);
}

// Only stores the value; unlike the index, a new count does not call the owner.
void TIOParams::SetImageCount(int Value) { fImageCount = Value; }

// Value is a fraction: 0.8 sets 80 in the JPEG, DICOM and TIFF qualities. Only the limits of int
// are applied here, not a range of 0 to 100.
void TIOParams::SetImageQuality(double Value) {
  fImageQuality = Value;
  const int q = ClampInt(Round(Value * 100));
  fJPEG_Quality = q;
  fDICOM_JPEGQuality = q;
  fTIFF_JPEGQuality = q;
}

// The general switch overwrites the TIFF and JPEG ones, so a per-format choice has to be made
// after this call.
void TIOParams::SetEnableAdjustOrientation(bool Value) {
  fEnableAdjustOrientation = Value;
  fTIFF_EnableAdjustOrientation = Value;
  fJPEG_EnableAdjustOrientation = Value;
}

// Spreads the general switch to the JPEG, RAW and VNN flags, replacing what was set for them
// individually.
void TIOParams::SetGetThumbnail(bool Value) {
  fGetThumbnail = Value;
  fJPEG_GetExifThumbnail = Value;
  fRAW_GetExifThumbnail = Value;
  fVNN_GetThumbnail = Value;
}

// Changes the general flag along with the JPEG one but leaves the RAW and VNN flags alone.
// OptimizeLoadingParams relies on this, as it decides those two by their own size limits.
void TIOParams::SetJPEG_GetExifThumbnail(bool Value) {
  fJPEG_GetExifThumbnail = Value;
  fGetThumbnail = Value;
}

// The old map is released first, so Source must not point into it. A Count of zero or less leaves
// no map, and a null Source gives Count black entries.
void TIOParams::InitColorMap(int Count, const TRGB* Source) {
  FreeColorMap();
  if (Count <= 0) return;
  if (Source)
    fColorMap.assign(Source, Source + Count);
  else
    fColorMap.assign(size_t(Count), TRGB{0, 0, 0});
}

// Takes ownership of the bitmap and destroys the previous one; a null Value simply removes it.
void TIOParams::SetEXIF_Bitmap(std::unique_ptr<TVNBitmap> Value) { fEXIF_Bitmap = std::move(Value); }

void TIOParams::FreeEXIF_Bitmap() { fEXIF_Bitmap.reset(); }

// ---------------------------------------------------------------------------------------------
// Bit depth and loading preparation

void TIOParams::UpdateBitDepth(TVNPixelFormat PixelFormat, TIOFileType OutputFileType) {
  // Sets the depth and the three colour spaces together, so that no case below can leave them
  // describing different formats.
  auto set = [this](int bps, int spp, TIOJPEGColorspace jpeg, TIOJ2000ColorSpace j2000,
                    TIOTIFFPhotometInterpret tiff) {
    fBitsPerSample = bps;
    fSamplesPerPixel = spp;
    fJPEG_ColorSpace = jpeg;
    fJ2000_ColorSpace = j2000;
    fTIFF_PhotometInterpret = tiff;
  };
  switch (PixelFormat) {
    case vn1g: set(1, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO); break;
    // A palette image has one 8-bit sample, but only TIFF is given a palette interpretation; JPEG
    // and JPEG 2000 get colour spaces for full colour.
    case vn8p: set(8, 1, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGBPALETTE); break;
    case vn8g: set(8, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO); break;
    case vn16g: set(16, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO); break;
    case vn24RGB: set(8, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB); break;
    case vn32f: set(32, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO); break;
    case vnCMYK: set(8, 4, ioJPEG_CMYK, ioJ2000_RGB, ioTIFF_CMYK); break;
    case vn48RGB: set(16, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB); break;
    case vnCIELab: set(8, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_CIELAB); break;
    // The fourth sample is the extra channel. The BMP transparency flag is switched on here and
    // not switched off by the other cases.
    case vn32RGB:
      set(8, 4, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB);
      fBMP_HandleTransparency = true;
      break;
    // Any other pixel format keeps the previous values, though the steps after the switch still
    // apply to them.
    default: break;
  }
  fTIFF_JPEGColorSpace = fJPEG_ColorSpace;
  // For these outputs the depth is capped after the format was chosen: 16 bits x 3 becomes 8 x 3,
  // 8 x 4 becomes 8 x 3, and a 1-bit image is unchanged.
  if (OutputFileType == ioGIF || OutputFileType == ioPCX) {
    fBitsPerSample = std::min(fBitsPerSample, 8);
    fSamplesPerPixel = std::min(fSamplesPerPixel, 3);
  }
}

// Tunes the loaders so that no more is decoded than a display of this size needs. A width or
// height below 1 undoes this and goes back to the configured defaults.
void TIOParams::OptimizeLoadingParams(int DisplayWidth, int DisplayHeight, bool AllowThumbnails) {
  const TIOParamDefaults& d = VNGlobalSettings().IOParamDefaults();
  fLoadToWidth = DisplayWidth;
  fLoadToHeight = DisplayHeight;
  const bool valid = DisplayWidth >= 1 && DisplayHeight >= 1;
  if (valid) {
    fAutoScaleImport = true;
    fJPEG_Scale = ioJPEG_AUTOCALC;
    // Half size is forced only when both sides are at most 1400: 1400 x 1000 qualifies, while 1600
    // x 1000 uses the configured default.
    fRAW_HalfSize = (DisplayWidth <= 1400 && DisplayHeight <= 1400) ? true : d.RAW_HalfSize;
    fRAW_GetEmbeddedJpeg = true;
    fRAW_EmbeddedJpegMinWidth = DisplayWidth;
    fRAW_EmbeddedJpegMinHeight = DisplayHeight;
    fRAW_EmbeddedJpegLoading = vnrlScaled;
    fJ2000_Reduce = -1;
    const int t = VNGlobalSettings().ThumbnailSize();
    // Depends on the size alone; AllowThumbnails does not affect it.
    fVNN_GetThumbnail = DisplayWidth <= t && DisplayHeight <= t;
  } else {
    fAutoScaleImport = false;
    fJPEG_Scale = d.JPEG_Scale;
    fRAW_HalfSize = d.RAW_HalfSize;
    fRAW_GetEmbeddedJpeg = d.RAW_GetEmbeddedJpeg;
    fRAW_EmbeddedJpegMinWidth = d.RAW_EmbeddedJpegMinWidth;
    fRAW_EmbeddedJpegMinHeight = d.RAW_EmbeddedJpegMinHeight;
    fRAW_EmbeddedJpegLoading = d.RAW_EmbeddedJpegLoading;
    fJ2000_Reduce = 0;
    fVNN_GetThumbnail = false;
  }
  fJPEG_DCTMethod = d.JPEG_DCTMethod;
  const bool thumbs = AllowThumbnails && valid;
  // Goes through the setter so that the general thumbnail flag follows. JPEG and RAW have
  // different limits: 120 x 120 allows the JPEG thumbnail but not the RAW one, whose height limit
  // is 100.
  SetJPEG_GetExifThumbnail(thumbs && DisplayWidth <= 120 && DisplayHeight <= 120);
  fRAW_GetExifThumbnail = thumbs && DisplayWidth <= 150 && DisplayHeight <= 100;
}

// ---------------------------------------------------------------------------------------------
// Derived values

double TIOParams::DICOM_FrameTime() const {
  // Frame Time, in milliseconds, is preferred. Text that is not a number makes strtod return 0,
  // which is then passed over like a missing tag.
  const std::string ft = fDICOM_Tags.GetTagString(0x0018, 0x1063);
  if (!ft.empty()) {
    const double v = std::strtod(ft.c_str(), nullptr);
    if (std::isfinite(v) && v > 0) return v;
  }
  // Fallback to Cine Rate, in frames per second: 25 gives 1000 / 25 = 40 ms.
  const std::string cr = fDICOM_Tags.GetTagString(0x0018, 0x0040);
  if (!cr.empty()) {
    const double rate = std::strtod(cr.c_str(), nullptr);
    if (std::isfinite(rate) && rate > 0) return 1000.0 / rate;
  }
  // 0 means that neither tag holds a usable positive value.
  return 0;
}

// An existing Frame Time tag is deleted before the new one is added, so the value is replaced and
// not stored twice. Cine Rate is left alone, since the getter consults it only as a fallback.
void TIOParams::SetDICOM_FrameTime(double Value) {
  const int i = fDICOM_Tags.IndexOf(0x0018, 0x1063);
  if (i >= 0) fDICOM_Tags.DeleteTag(i);
  char buf[32];
  // Six significant digits are kept: 33.33333 becomes "33.3333", whose seven characters are then
  // padded to eight.
  std::snprintf(buf, sizeof buf, "%g", Value);
  std::string s = buf;
  if (s.size() % 2) s += ' ';  // DICOM values have even length
  fDICOM_Tags.AddTag(0x0018, 0x1063, "DS", s.data(), int64_t(s.size()));
}

// The unit is milliseconds for all types. GIF counts hundredths of a second, hence the factor 10,
// and the multiplication is done in 64 bits so that it cannot overflow before clamping.
int TIOParams::ImageDelayTime() const {
  switch (fFileType) {
    case ioGIF: return ClampInt(int64_t(fGIF_DelayTime) * 10);
    case ioAVI: return ClampInt(Round(fAVI_FrameDelayTime));
    case ioWMV:
    case ioMPEG: return ClampInt(Round(fMEDIAFILE_FrameDelayTime));
    case ioDICOM: return ClampInt(Round(DICOM_FrameTime()));
    default: return 0;
  }
}

// Stores into the field that ImageDelayTime reads for the current file type, and does nothing for
// types without one. GIF loses the last digit: 45 ms is stored as 4 and reads back as 40.
void TIOParams::SetImageDelayTime(int Value) {
  switch (fFileType) {
    case ioGIF: fGIF_DelayTime = Value / 10; break;
    case ioAVI: fAVI_FrameDelayTime = Value; break;
    case ioWMV:
    case ioMPEG: fMEDIAFILE_FrameDelayTime = Value; break;
    case ioDICOM: SetDICOM_FrameTime(Value); break;
    default: break;
  }
}

// Builds a text such as "TIFF Image (TIFF LZW)" from name, upper-case extension and an optional
// detail. A type without a name gives an empty text.
std::string TIOParams::FileTypeStr() const {
  std::string name, ext;
  const TIOParamsHooks& h = VNParamsHooks();
  // An installed FormatInfo hook replaces the built-in table; the table is not consulted when the
  // hook finds nothing.
  const bool found = h.FormatInfo ? h.FormatInfo(fFileType, name, ext) : VNBuiltinFormatInfo(fFileType, name, ext);
  if (!found) return std::string();

  std::string detail;
  switch (fFileType) {
    case ioTIFF: {
      // Indexed by the compression value, so the order must follow the enumeration.
      static const char* const k[] = {"Uncompressed", "Huffman", "Group 3 Fax", "Group 3 Fax 2D",
                                      "Group 4 Fax",  "LZW",     "Jpeg v5",     "Jpeg",
                                      "PackBits RLE", "ZIP",     "Deflate"};
      // The unsigned cast turns a negative value into a very large one, so one comparison rejects
      // both ends and simply omits the detail.
      if (unsigned(fTIFF_Compression) < std::size(k)) detail = k[fTIFF_Compression];
      break;
    }
    case ioGIF:
      if (fGIF_Interlaced) detail = "Interlaced";
      break;
    case ioPNG:
      if (fPNG_Interlaced) detail = "Interlaced";
      break;
    case ioJPEG:
      switch (fJPEG_ColorSpace) {
        case ioJPEG_GRAYLEV: detail = "Gray Scale"; break;
        case ioJPEG_YCbCr: detail = "YCbCr"; break;
        case ioJPEG_CMYK: detail = "CMYK"; break;
        case ioJPEG_YCbCrK: detail = "YCbCrK"; break;
        default: break;
      }
      break;
    case ioBMP:
      switch (fBMP_Version) {
        case ioBMP_BM: detail = "v1"; break;
        case ioBMP_BM3: detail = "v3"; break;
        case ioBMP_BMOS2V1: detail = "OS/2 v1"; break;
        case ioBMP_BMOS2V2: detail = "OS/2 v2"; break;
        case ioBMP_V4: detail = "v4"; break;
        case ioBMP_V5: detail = "v5"; break;
        default: break;
      }
      break;
    case ioJP2:
    case ioJ2K:
      switch (fJ2000_ColorSpace) {
        case ioJ2000_GRAYLEV: detail = "Gray Scale"; break;
        case ioJ2000_RGB: detail = "RGB"; break;
        case ioJ2000_YCbCr: detail = "YCbCr"; break;
        default: break;
      }
      break;
    case ioRAW:
      // A longer camera name is left out whole rather than cut. The limit is in characters, so
      // accented names are not penalised for their extra bytes.
      if (!fRAW_Camera.empty() && CodePoints(fRAW_Camera) <= 15) detail = fRAW_Camera;
      break;
    default: break;
  }
  std::string s = name + " (" + UpperAscii(ext);
  if (!detail.empty()) s += " " + detail;
  return s + ")";
}

// An 8-bit RGB image of 640 x 480 gives "640 x 480 pixels, 16 Million colors" with the built-in
// words. Without a valid original size only the colour part is returned.
std::string TIOParams::ImageInfoStr() const {
  std::string size;
  if (fOriginalWidth > 0 && fOriginalHeight > 0)
    size = std::to_string(fOriginalWidth) + " x " + std::to_string(fOriginalHeight) + " " + ParamsText(vnptPixels);
  std::string colors;
  if (fSamplesPerPixel == 3 && fBitsPerSample == 16) {
    colors = "48 bit " + ParamsText(vnptColors);
  } else if (fSamplesPerPixel == 3 && fBitsPerSample == 32) {
    colors = "RGB HDR";
  } else {
    uint64_t count;
    // The fourth channel is not counted as colour, so 4 x 8 bits reports the same number as 3 x 8.
    if (fSamplesPerPixel == 4 && fBitsPerSample == 8) {
      count = uint64_t(1) << 24;
    } else {
      const int64_t bits = int64_t(fSamplesPerPixel) * fBitsPerSample;
      // The double modulo keeps the shift within 0 to 31 even for a negative product, because
      // shifting by a negative or too large amount is undefined. One bit gives 2 colours and eight
      // bits give 256.
      count = uint64_t(1) << unsigned(((bits % 32) + 32) % 32);
    }
    const std::string n =
        (count == (uint64_t(1) << 24) && LanguageIsEnglish()) ? ParamsText(vnptSixteenMillion) : std::to_string(count);
    colors = n + " " + ParamsText(vnptColors);
  }
  return size.empty() ? colors : size + ", " + colors;
}

// ---------------------------------------------------------------------------------------------
// Paper

TIOPDFPaperSize TIOParams::PS_PaperSize() const {
  const TIOPDFPaperSize p = LookupPaper(fPS_PaperWidth, fPS_PaperHeight);
  // A size of 0 x 0 matches the automatic entry, which is not reported for PostScript.
  return p == vnpAuto ? vnpUnknown : p;
}

void TIOParams::SetPS_PaperSize(TIOPDFPaperSize Value) {
  // Ignores the automatic and unknown values, which also keeps the table index valid.
  if (Value >= vnpAuto) return;
  fPS_PaperWidth = kPapers[Value].W;
  fPS_PaperHeight = kPapers[Value].H;
}

// Equal sides count as portrait, and so do both sizes of the ledger pair, whichever side is
// longer.
TVNPageLayout TIOParams::PDF_PaperLayout() const {
  if (IsLedgerPair(fPDF_PaperWidth, fPDF_PaperHeight)) return vnlPortrait;
  return fPDF_PaperHeight < fPDF_PaperWidth ? vnlLandscape : vnlPortrait;
}

// The sides are swapped only when they disagree with Value, so repeating a call changes nothing.
void TIOParams::SetPDF_PaperLayout(TVNPageLayout Value) {
  // Swapping 1224 x 792 would select the other paper size of the pair, not another orientation.
  if (IsLedgerPair(fPDF_PaperWidth, fPDF_PaperHeight)) return;
  if ((Value == vnlLandscape && fPDF_PaperWidth < fPDF_PaperHeight) ||
      (Value == vnlPortrait && fPDF_PaperHeight < fPDF_PaperWidth))
    std::swap(fPDF_PaperWidth, fPDF_PaperHeight);
}

TIOPDFPaperSize TIOParams::PDF_PaperSize() const {
  // The table holds upright sizes, so 842 x 595 is looked up as 595 x 842.
  if (PDF_PaperLayout() == vnlLandscape) return LookupPaper(fPDF_PaperHeight, fPDF_PaperWidth);
  return LookupPaper(fPDF_PaperWidth, fPDF_PaperHeight);
}

void TIOParams::SetPDF_PaperSize(TIOPDFPaperSize Value) {
  // Unlike the PostScript setter this accepts vnpAuto, which stores 0 x 0.
  if (Value >= vnpUnknown) return;
  // Read before the sides are overwritten, since the layout is derived from them.
  const bool landscape = PDF_PaperLayout() == vnlLandscape;
  fPDF_PaperWidth = kPapers[Value].W;
  fPDF_PaperHeight = kPapers[Value].H;
  // Carries the earlier orientation over: a page of 842 x 595 set to the 612 x 792 size becomes
  // 792 x 612. The ledger pair keeps its table order.
  if (landscape && Value != vnpLedger && Value != vnpTabloid) std::swap(fPDF_PaperWidth, fPDF_PaperHeight);
}

// ---------------------------------------------------------------------------------------------
// GPS

double TIOParams::GPSRead(const std::string& Ref, double Deg, double Min, double Sec, char Negative) const {
  // 48 degrees, 30 minutes and 36 seconds give 48 + 0.5 + 0.01 = 48.51, and with the negative
  // reference -48.51.
  const double v = Deg + Min / 60.0 + Sec / 3600.0;
  // Compares only the first character of the reference, in either case. Negative must be an
  // upper-case letter for the conversion to work, and an empty reference counts as positive.
  const bool neg = !Ref.empty() && (Ref[0] == Negative || Ref[0] == Negative - 'A' + 'a');
  return neg ? -v : v;
}

void TIOParams::GPSWrite(double Value, std::string& Ref, double& Deg, double& Min, double& Sec, char Negative,
                         char Positive) {
  // NaN and infinity cannot be split into parts and are stored as 0.
  if (!std::isfinite(Value)) Value = 0;
  // The sign goes into the reference alone, so the three numbers are never negative. Zero gets the
  // positive letter.
  Ref = std::string(1, Value < 0 ? Negative : Positive);
  const double a = std::fabs(Value);
  Deg = std::trunc(a);
  Min = std::trunc(Frac(a) * 60.0);
  // The seconds keep their full fraction: 48.51 splits into 48, 30 and about 36. Nothing is
  // rounded, so a result just below a whole second is possible.
  Sec = Frac(Frac(a) * 60.0) * 60.0;
  // Adds a GPS version when a real coordinate is written and none is present; an existing version
  // is kept.
  if (Value != 0 && fEXIF_GPSVersionID.empty()) fEXIF_GPSVersionID = "2.2.0.0";
}

double TIOParams::EXIF_GPSLatitude() const {
  return GPSRead(fEXIF_GPSLatitudeRef, fEXIF_GPSLatitudeDegrees, fEXIF_GPSLatitudeMinutes, fEXIF_GPSLatitudeSeconds,
                 'S');
}
// South is negative: -33.5 is stored as "S", 33, 30, 0.
void TIOParams::SetEXIF_GPSLatitude(double Value) {
  GPSWrite(Value, fEXIF_GPSLatitudeRef, fEXIF_GPSLatitudeDegrees, fEXIF_GPSLatitudeMinutes, fEXIF_GPSLatitudeSeconds,
           'S', 'N');
}
double TIOParams::EXIF_GPSLongitude() const {
  return GPSRead(fEXIF_GPSLongitudeRef, fEXIF_GPSLongitudeDegrees, fEXIF_GPSLongitudeMinutes,
                 fEXIF_GPSLongitudeSeconds, 'W');
}
// West is negative, so 2.25 is stored as "E", 2, 15, 0.
void TIOParams::SetEXIF_GPSLongitude(double Value) {
  GPSWrite(Value, fEXIF_GPSLongitudeRef, fEXIF_GPSLongitudeDegrees, fEXIF_GPSLongitudeMinutes,
           fEXIF_GPSLongitudeSeconds, 'W', 'E');
}
double TIOParams::EXIF_GPSDestLatitude() const {
  return GPSRead(fEXIF_GPSDestLatitudeRef, fEXIF_GPSDestLatitudeDegrees, fEXIF_GPSDestLatitudeMinutes,
                 fEXIF_GPSDestLatitudeSeconds, 'S');
}
// The destination has fields of its own but shares the GPS version that GPSWrite may fill in.
void TIOParams::SetEXIF_GPSDestLatitude(double Value) {
  GPSWrite(Value, fEXIF_GPSDestLatitudeRef, fEXIF_GPSDestLatitudeDegrees, fEXIF_GPSDestLatitudeMinutes,
           fEXIF_GPSDestLatitudeSeconds, 'S', 'N');
}
double TIOParams::EXIF_GPSDestLongitude() const {
  return GPSRead(fEXIF_GPSDestLongitudeRef, fEXIF_GPSDestLongitudeDegrees, fEXIF_GPSDestLongitudeMinutes,
                 fEXIF_GPSDestLongitudeSeconds, 'W');
}
void TIOParams::SetEXIF_GPSDestLongitude(double Value) {
  GPSWrite(Value, fEXIF_GPSDestLongitudeRef, fEXIF_GPSDestLongitudeDegrees, fEXIF_GPSDestLongitudeMinutes,
           fEXIF_GPSDestLongitudeSeconds, 'W', 'E');
}

void TIOParams::AdjustGPSCoordinates() {
  // A coordinate the file does not have (all zero, no reference) stays absent instead of
  // gaining an "N"/"E" reference.
  auto absent = [](const std::string& Ref, double D, double M, double S) {
    // Zero numbers with a reference are a genuine position on the equator or the zero meridian, so
    // the reference must be empty as well.
    return Ref.empty() && D == 0 && M == 0 && S == 0;
  };
  if (!absent(fEXIF_GPSLatitudeRef, fEXIF_GPSLatitudeDegrees, fEXIF_GPSLatitudeMinutes, fEXIF_GPSLatitudeSeconds))
    SetEXIF_GPSLatitude(EXIF_GPSLatitude());
  if (!absent(fEXIF_GPSLongitudeRef, fEXIF_GPSLongitudeDegrees, fEXIF_GPSLongitudeMinutes, fEXIF_GPSLongitudeSeconds))
    SetEXIF_GPSLongitude(EXIF_GPSLongitude());
  if (!absent(fEXIF_GPSDestLatitudeRef, fEXIF_GPSDestLatitudeDegrees, fEXIF_GPSDestLatitudeMinutes,
              fEXIF_GPSDestLatitudeSeconds))
    SetEXIF_GPSDestLatitude(EXIF_GPSDestLatitude());
  if (!absent(fEXIF_GPSDestLongitudeRef, fEXIF_GPSDestLongitudeDegrees, fEXIF_GPSDestLongitudeMinutes,
              fEXIF_GPSDestLongitudeSeconds))
    SetEXIF_GPSDestLongitude(EXIF_GPSDestLongitude());
}

// Formats a coordinate with whole degrees and minutes, for example 48, 30, 36 with "n" as 48° 30'
// 36" N.
std::string TIOParams::GPSStr(const std::string& Ref, double Deg, double Min, double Sec) const {
  // Zero degrees without a reference is treated as no coordinate, whatever the minutes and seconds
  // hold.
  if (Deg == 0 && Ref.empty()) return std::string();
  char buf[64];
  // At most two decimals, trailing zeros and a trailing separator removed.
  std::snprintf(buf, sizeof buf, "%.2f", std::isfinite(Sec) ? Sec : 0.0);
  std::string sec = buf;
  // Zeros may be stripped only behind a decimal point, otherwise 30 would turn into 3. "36.00"
  // becomes "36" and "7.50" becomes "7.5".
  if (sec.find('.') != std::string::npos) {
    while (!sec.empty() && sec.back() == '0') sec.pop_back();
    if (!sec.empty() && sec.back() == '.') sec.pop_back();
  }
  // A tiny negative number prints as "-0.00" and would otherwise show a sign on zero.
  if (sec == "-0") sec = "0";
  return std::to_string(Trunc(Deg)) + "\u00B0 " + std::to_string(Trunc(Min)) + "' " + sec + "\" " + UpperAscii(Ref);
}

std::string TIOParams::EXIF_GPSLatitude_Str() const {
  return GPSStr(fEXIF_GPSLatitudeRef, fEXIF_GPSLatitudeDegrees, fEXIF_GPSLatitudeMinutes, fEXIF_GPSLatitudeSeconds);
}

std::string TIOParams::EXIF_GPSLongitude_Str() const {
  return GPSStr(fEXIF_GPSLongitudeRef, fEXIF_GPSLongitudeDegrees, fEXIF_GPSLongitudeMinutes,
                fEXIF_GPSLongitudeSeconds);
}

// ---------------------------------------------------------------------------------------------
// EXIF dates and rationals

TDateTime TIOParams::EXIF_DateTime2() const { return ParseExifDate(fEXIF_DateTime); }
// A Value of 0 clears the stored text, and the getters return 0 for a missing or malformed one.
void TIOParams::SetEXIF_DateTime2(TDateTime Value) { fEXIF_DateTime = FormatExifDate(Value); }
TDateTime TIOParams::EXIF_DateTimeOriginal2() const { return ParseExifDate(fEXIF_DateTimeOriginal); }
void TIOParams::SetEXIF_DateTimeOriginal2(TDateTime Value) { fEXIF_DateTimeOriginal = FormatExifDate(Value); }
TDateTime TIOParams::EXIF_DateTimeDigitized2() const { return ParseExifDate(fEXIF_DateTimeDigitized); }
void TIOParams::SetEXIF_DateTimeDigitized2(TDateTime Value) { fEXIF_DateTimeDigitized = FormatExifDate(Value); }

// Generates a getter and setter pair that view a double field as a fraction. Absent is the marker
// for a missing value and is used in both directions, so an absent field survives a round trip.
#define VNP_RATIONAL(N, Absent)                                                                       \
  TVNRational TIOParams::EXIF_##N##2() const { return ToRational(fEXIF_##N, Absent); }                \
  void TIOParams::SetEXIF_##N##2(const TVNRational& Value) { fEXIF_##N = FromRational(Value, Absent); }
// The marker must lie outside a field's real values. -1 serves for quantities that cannot be
// negative, while -1000 is used where -1 may be genuine, such as an exposure bias of -1.
VNP_RATIONAL(ExposureTime, -1.0)
VNP_RATIONAL(FNumber, -1.0)
VNP_RATIONAL(ShutterSpeedValue, -1.0)
VNP_RATIONAL(ApertureValue, -1.0)
VNP_RATIONAL(BrightnessValue, -1000.0)
VNP_RATIONAL(ExposureBiasValue, -1000.0)
VNP_RATIONAL(MaxApertureValue, -1000.0)
VNP_RATIONAL(SubjectDistance, -1.0)
VNP_RATIONAL(FocalLength, -1.0)
VNP_RATIONAL(DigitalZoomRatio, -1.0)
#undef VNP_RATIONAL

// ---------------------------------------------------------------------------------------------
// Stream form of the whole record:
//   "VNPR", version (LE16), layout signature (LE32), payload length (LE64), payload, "VNPE".
// The payload holds every field of the lists in list order, then the colour map, the Photoshop
// source data and the EXIF thumbnail. The signature is a hash of the field lists, so a record
// written by a build with different lists is refused instead of misread.

namespace {

constexpr char kMagic[4] = {'V', 'N', 'P', 'R'};
constexpr char kEndMagic[4] = {'V', 'N', 'P', 'E'};
// Loading demands exactly this number, so raising it makes records written earlier unreadable.
constexpr uint16_t kStreamVersion = 1;

// Turns each field into text of type, name and, for arrays, element count. Defaults are left out,
// so changing one does not invalidate stored records. A change inside a field's type does not
// alter this text either and has to be covered by the stream version.
#define VNP_SIG_F(T, N, D) "F " #T " " #N ";"
#define VNP_SIG_A(T, N, Count, D) "A " #T " " #N " " #Count ";"
#define VNP_SIG_C(T, N) "C " #T " " #N ";"
// The adjacent literals join into one string, so the order of the fields is part of the signature
// too.
constexpr const char kLayout[] = VN_PARAMS_ALL(VNP_SIG_F, VNP_SIG_F, VNP_SIG_A, VNP_SIG_C);
#undef VNP_SIG_F
#undef VNP_SIG_A
#undef VNP_SIG_C

// 32-bit FNV-1a over the layout text, computable at compile time. The loop runs over the array and
// so includes its closing zero byte; dropping that byte would change the signature of existing
// records.
constexpr uint32_t LayoutSignature() {
  uint32_t h = 2166136261u;
  for (char c : kLayout) h = (h ^ uint8_t(c)) * 16777619u;
  return h;
}

// Last valid value of each enumeration stored in the record.
constexpr int EnumLast(TIOTIFFCompression) { return ioTIFF_UNKNOWN; }
// The argument only selects the overload. Get refuses larger values, so when an enumerator is
// appended to a type, its entry here has to move to the new last one. Values are stored in one
// byte and must fit it.
constexpr int EnumLast(TIOTIFFPhotometInterpret) { return ioTIFF_CIELAB; }
constexpr int EnumLast(TIOByteOrder) { return ioLittleEndian; }
constexpr int EnumLast(TIOJPEGColorspace) { return ioJPEG_YCbCrK; }
constexpr int EnumLast(TIOJPEGDctMethod) { return ioJPEG_FLOAT; }
constexpr int EnumLast(TIOJPEGCromaSubsampling) { return ioJPEG_NONE; }
constexpr int EnumLast(TIOJPEGScale) { return ioJPEG_EIGHTH; }
constexpr int EnumLast(TIOJ2000ColorSpace) { return ioJ2000_YCbCr; }
constexpr int EnumLast(TIOJ2000ScalableBy) { return ioJ2000_Resolution; }
constexpr int EnumLast(TIOBMPVersion) { return ioBMP_V5; }
constexpr int EnumLast(TIOBMPCompression) { return ioBMP_RLE; }
constexpr int EnumLast(TIOPCXCompression) { return ioPCX_RLE; }
constexpr int EnumLast(TIOPNGFilter) { return ioPNG_FILTER_ALL; }
constexpr int EnumLast(TVNGIFAction) { return ioGIF_RestorePrev; }
constexpr int EnumLast(TIOICOFormat) { return vnifPNG; }
constexpr int EnumLast(TIOPSCompression) { return ioPS_JPEG; }
constexpr int EnumLast(TIOPDFCompression) { return ioPDF_LZW; }
constexpr int EnumLast(TVNDicomRange) { return vndrSetBlackWhite; }
constexpr int EnumLast(TVNDicomCompression) { return vndcMPEG; }
constexpr int EnumLast(TIOBMPRAWChannelOrder) { return coBGR; }
constexpr int EnumLast(TIOBMPRAWPlanes) { return plPlanar; }
constexpr int EnumLast(TIOBMPRAWDataFormat) { return dfTextHex; }
constexpr int EnumLast(TVNRAWHighlight) { return vnRAWHighlightRebuild; }
constexpr int EnumLast(TVNRAWInterpolation) { return vnRAWInterpolationAHD; }
constexpr int EnumLast(TVNRAWColorSpace) { return vnrcsXYZ; }
constexpr int EnumLast(TVNRAWEmbeddedJpegLoading) { return vnrlScaled; }

// A short read counts as failure, and a Count of 0 succeeds without touching the stream.
bool ReadExact(TStream& S, void* Buffer, int64_t Count) { return Count == 0 || S.Read(Buffer, Count) == Count; }

void WriteU8(TStream& S, uint8_t v) { S.WriteBuffer(&v, 1); }
bool ReadU8(TStream& S, uint8_t& v) { return ReadExact(S, &v, 1); }

// Bytes are produced by shifting, lowest first, so the stream is the same on hosts of either byte
// order: 0x0102 starts with 02 01.
void WriteLE64(TStream& S, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
  S.WriteBuffer(b, 8);
}
bool ReadLE64(TStream& S, uint64_t& v) {
  uint8_t b[8];
  if (!ReadExact(S, b, 8)) return false;
  v = 0;
  // Starts with the highest byte, which was stored last.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return true;
}

// Field writers and readers, one overload per stored type.
void Put(TStream& S, int v) { VNWriteLE32(S, uint32_t(v)); }
bool Get(TStream& S, int& v) {
  uint32_t u;
  if (!VNReadLE32(S, u)) return false;
  v = int(int32_t(u));
  return true;
}
void Put(TStream& S, bool v) { WriteU8(S, v ? 1 : 0); }
bool Get(TStream& S, bool& v) {
  uint8_t u;
  // Other bytes than 0 and 1 are refused as damaged data instead of being read as true.
  if (!ReadU8(S, u) || u > 1) return false;
  v = u == 1;
  return true;
}
// The bit pattern is stored, so the value returns exactly, without the rounding that a text form
// would bring.
void Put(TStream& S, double v) {
  uint64_t u;
  std::memcpy(&u, &v, 8);
  WriteLE64(S, u);
}
bool Get(TStream& S, double& v) {
  uint64_t u;
  if (!ReadLE64(S, u)) return false;
  std::memcpy(&v, &u, 8);
  return true;
}
void Put(TStream& S, const std::string& v) { VNWriteStr(S, v); }
bool Get(TStream& S, std::string& v) { return VNReadStr(S, v); }
// Written straight from memory, which requires TRGB to be exactly three bytes without padding.
void Put(TStream& S, const TRGB& v) { S.WriteBuffer(&v, 3); }
bool Get(TStream& S, TRGB& v) { return ReadExact(S, &v, 3); }
template <typename E, std::enable_if_t<std::is_enum_v<E>, int> = 0>
void Put(TStream& S, E v) {
  WriteU8(S, uint8_t(v));
}
template <typename E, std::enable_if_t<std::is_enum_v<E>, int> = 0>
bool Get(TStream& S, E& v) {
  uint8_t u;
  // Checked before the cast, so a damaged byte cannot produce a value that the switches and tables
  // do not know.
  if (!ReadU8(S, u) || int(u) > EnumLast(E{})) return false;
  v = E(u);
  return true;
}
// The two options travel as bits 0 and 1 of one byte. The reader rebuilds the set option by
// option, so the bit order of Bits() must match its two tests.
void Put(TStream& S, const TIOPDFImageOptions& v) { WriteU8(S, uint8_t(v.Bits())); }
bool Get(TStream& S, TIOPDFImageOptions& v) {
  uint8_t u;
  if (!ReadU8(S, u) || u > 3) return false;
  v = TIOPDFImageOptions();
  if (u & 1) v.Include(vnpioShrinkOnly);
  if (u & 2) v.Include(vnpioCentered);
  return true;
}
void Put(TStream& S, const TIOICOSize& v) {
  Put(S, v.cx);
  Put(S, v.cy);
}
// && evaluates from left to right and stops at the first failure, which keeps the reading order
// equal to the writing order.
bool Get(TStream& S, TIOICOSize& v) { return Get(S, v.cx) && Get(S, v.cy); }
void Put(TStream& S, const TIOWICCodecInfo& v) {
  Put(S, v.Name);
  Put(S, v.Author);
  Put(S, v.Version);
}
bool Get(TStream& S, TIOWICCodecInfo& v) { return Get(S, v.Name) && Get(S, v.Author) && Get(S, v.Version); }
void Put(TStream& S, const std::vector<uint8_t>& v) { VNWriteByteBlock(S, v.data(), int64_t(v.size())); }
bool Get(TStream& S, std::vector<uint8_t>& v) { return VNReadByteBlock(S, v); }
void Put(TStream& S, const TVNStringList& v) { VNSaveStringList(S, v); }
bool Get(TStream& S, TVNStringList& v) { return VNLoadStringList(S, v); }
// The byte order is written ahead of the note, and the reader takes it in the same order and
// applies it once the note has loaded.
void Put(TStream& S, const TVNMakerNote& v) {
  Put(S, v.BigEndian());
  v.SaveToStream(S);
}
bool Get(TStream& S, TVNMakerNote& v) {
  bool be = false;
  if (!Get(S, be) || !v.LoadFromStream(S)) return false;
  v.SetBigEndian(be);
  return true;
}
// Containers with their own persistence.
template <typename T, std::enable_if_t<!std::is_enum_v<T>, int> = 0>
auto Put(TStream& S, const T& v) -> decltype(v.SaveToStream(S), void()) {
  v.SaveToStream(S);
}
// The trailing return type removes this overload for types without LoadFromStream, so a listed
// field that has no reader fails to compile instead of being skipped.
template <typename T, std::enable_if_t<!std::is_enum_v<T>, int> = 0>
auto Get(TStream& S, T& v) -> decltype(v.LoadFromStream(S)) {
  return v.LoadFromStream(S);
}
// The element count is not written: N is fixed by the type, and the count in the field list is
// part of the layout signature.
template <typename T, size_t N>
void Put(TStream& S, const std::array<T, N>& v) {
  for (const T& e : v) Put(S, e);
}
template <typename T, size_t N>
bool Get(TStream& S, std::array<T, N>& v) {
  for (T& e : v)
    if (!Get(S, e)) return false;
  return true;
}

// Writes a presence byte, then width, height, format, palette and rows. A null, empty or
// formatless bitmap is written as absent, so it loads back as null.
void PutBitmap(TStream& S, TVNBitmap* b) {
  if (!b || b->IsEmpty() || b->PixelFormat() == vnNull) {
    WriteU8(S, 0);
    return;
  }
  WriteU8(S, 1);
  const int w = b->Width(), h = b->Height();
  const TVNPixelFormat pf = b->PixelFormat();
  Put(S, w);
  Put(S, h);
  WriteU8(S, uint8_t(pf));
  const TVNArrayOfTRGB& pal = b->RGBPalette();
  VNWriteByteBlock(S, pal.data(), int64_t(std::min<size_t>(pal.size(), 256)) * 3);
  // The row length is not stored. GetBitmap computes it with the same call, and the two must stay
  // alike.
  const int64_t rowBytes = VNRowLen(w, VNBitsOf(pf), 8);
  for (int y = 0; y < h; ++y) S.WriteBuffer(b->ScanLine(y), rowBytes);
}

// Out is cleared first and set only at the very end, so after a failure it is null and never holds
// a half-filled bitmap. An absent bitmap counts as success.
bool GetBitmap(TStream& S, std::unique_ptr<TVNBitmap>& Out) {
  Out.reset();
  uint8_t present = 0;
  if (!ReadU8(S, present) || present > 1) return false;
  if (present == 0) return true;
  int w = 0, h = 0;
  uint8_t pf = 0;
  std::vector<uint8_t> pal;
  if (!Get(S, w) || !Get(S, h) || !ReadU8(S, pf)) return false;
  // The format byte is validated before it is cast and used to compute the row length.
  if (w <= 0 || h <= 0 || pf == vnNull || pf >= VNPixelFormatCount) return false;
  if (!VNReadByteBlock(S, pal) || pal.size() % 3 != 0 || pal.size() > 256 * 3) return false;
  const int64_t rowBytes = VNRowLen(w, VNBitsOf(TVNPixelFormat(pf)), 8);
  // The size is compared with the data left before anything is allocated, so a few damaged bytes
  // cannot request a huge image. Dividing by h avoids overflow in rowBytes * h: with 20000 bytes
  // left and 100 rows, a row may have at most 200.
  if (rowBytes <= 0 || rowBytes > (S.Size() - S.Position()) / h) return false;
  auto b = std::make_unique<TVNBitmap>();
  if (!b->Allocate(w, h, TVNPixelFormat(pf))) return false;
  if (!pal.empty()) {
    TVNArrayOfTRGB& dst = b->RGBPalette();
    // When the bitmap already has a palette, no more than its size is taken; otherwise all stored
    // entries are. With 256 entries present and 16 stored, 16 are replaced and the rest stay.
    const size_t n = std::min(dst.size() > 0 ? dst.size() : pal.size() / 3, pal.size() / 3);
    dst.resize(std::max(dst.size(), n));
    std::memcpy(dst.data(), pal.data(), n * 3);
  }
  // Each row is read completely into a buffer before it reaches the bitmap.
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
  for (int y = 0; y < h; ++y) {
    if (!ReadExact(S, row.data(), rowBytes)) return false;
    std::memcpy(b->ScanLine(y), row.data(), size_t(rowBytes));
  }
  Out = std::move(b);
  return true;
}

}  // namespace

// These macros use fixed names from the place of expansion: S for the stream, and r for the record
// being filled by the reading ones.
#define VNP_PUT_F(T, N, D) Put(S, f##N);
#define VNP_PUT_A(T, N, Count, D) Put(S, f##N);
#define VNP_PUT_C(T, N) Put(S, f##N);
// The return leaves the lambda in LoadFromStream, so parsing stops at the first field that cannot
// be read.
#define VNP_GET_F(T, N, D) \
  if (!Get(S, r.f##N)) return false;
#define VNP_GET_A(T, N, Count, D) \
  if (!Get(S, r.f##N)) return false;
#define VNP_GET_C(T, N) \
  if (!Get(S, r.f##N)) return false;

// The payload is built in memory because its length is written ahead of it. This also means that a
// failure while gathering the data leaves Stream unwritten.
void TIOParams::SaveToStream(TStream& Stream) const {
  TMemoryStream payload;
  TStream& S = payload;
  VN_PARAMS_ALL(VNP_PUT_F, VNP_PUT_F, VNP_PUT_A, VNP_PUT_C)
  VNWriteByteBlock(S, fColorMap.data(), int64_t(fColorMap.size()) * 3);
  if (TStream* src = fTIFF_PhotoshopImageSourceData.get()) {
    WriteU8(S, 1);
    const int64_t pos = src->Position();
    const int64_t size = src->Size();
    src->SetPosition(0);
    WriteLE64(S, uint64_t(size));
    // The announced size is already in the payload, so a shorter copy would shift everything
    // behind it. The source position is restored before the exception leaves.
    if (S.CopyFrom(*src, size) != size) {
      src->SetPosition(pos);
      throw EVNException("Read Error");
    }
    src->SetPosition(pos);
  } else {
    WriteU8(S, 0);
  }
  PutBitmap(S, fEXIF_Bitmap.get());

  Stream.WriteBuffer(kMagic, 4);
  const uint8_t ver[2] = {uint8_t(kStreamVersion), uint8_t(kStreamVersion >> 8)};
  Stream.WriteBuffer(ver, 2);
  VNWriteLE32(Stream, LayoutSignature());
  WriteLE64(Stream, uint64_t(payload.Size()));
  if (payload.Size() > 0) Stream.WriteBuffer(payload.Memory(), payload.Size());
  Stream.WriteBuffer(kEndMagic, 4);
}

namespace {

// Reads the header and the payload; false when the stream is not a record of this layout.
bool ReadRecordPayload(TStream& Stream, std::vector<uint8_t>& Payload) {
  // Each check stops at the first mismatch and does not rewind, so after a refusal the stream
  // stands somewhere inside the data.
  char magic[4];
  uint8_t ver[2];
  uint32_t sig = 0;
  uint64_t len = 0;
  if (!ReadExact(Stream, magic, 4) || std::memcmp(magic, kMagic, 4) != 0) return false;
  if (!ReadExact(Stream, ver, 2) || uint16_t(ver[0] | (ver[1] << 8)) != kStreamVersion) return false;
  if (!VNReadLE32(Stream, sig) || sig != LayoutSignature()) return false;
  if (!ReadLE64(Stream, len)) return false;
  // The length is limited to what is left, less the four closing bytes, before memory is reserved:
  // with 100 bytes left, at most 96 are accepted.
  const int64_t left = Stream.Size() - Stream.Position();
  if (left < 4 || len > uint64_t(left - 4)) return false;
  Payload.resize(size_t(len));
  if (!ReadExact(Stream, Payload.data(), int64_t(len))) return false;
  char end[4];
  // On success the stream stands just behind the record, so other data may follow it in the same
  // stream.
  return ReadExact(Stream, end, 4) && std::memcmp(end, kEndMagic, 4) == 0;
}

}  // namespace

// Works in three steps: the framed payload is read whole, parsed into a temporary record, and
// copied over. A false result before the copy leaves this record unchanged.
bool TIOParams::LoadFromStream(TStream& Stream) {
  std::vector<uint8_t> payload;
  if (!ReadRecordPayload(Stream, payload)) return false;
  // Parsing from the payload alone keeps a damaged field from reading beyond the record into data
  // that follows.
  TReadOnlyMemoryStream S(payload.data(), int64_t(payload.size()));
  // Has no owner, so filling it triggers no callbacks.
  TIOParams r;
  auto parse = [&]() -> bool {
    VN_PARAMS_ALL(VNP_GET_F, VNP_GET_F, VNP_GET_A, VNP_GET_C)
    std::vector<uint8_t> map;
    if (!VNReadByteBlock(S, map) || map.size() % 3 != 0) return false;
    r.fColorMap.resize(map.size() / 3);
    if (!map.empty()) std::memcpy(r.fColorMap.data(), map.data(), map.size());
    uint8_t hasSource = 0;
    if (!ReadU8(S, hasSource) || hasSource > 1) return false;
    if (hasSource) {
      uint64_t size = 0;
      // Checked against the remaining bytes before the size is converted to a signed number and
      // copied.
      if (!ReadLE64(S, size) || size > uint64_t(S.Size() - S.Position())) return false;
      auto m = std::make_unique<TMemoryStream>();
      if (m->CopyFrom(S, int64_t(size)) != int64_t(size)) return false;
      m->SetPosition(0);
      r.fTIFF_PhotoshopImageSourceData = std::move(m);
    }
    if (!GetBitmap(S, r.fEXIF_Bitmap)) return false;
    // Leftover bytes mean that the fields did not line up with the data, so the record is refused
    // as well.
    return S.Position() == S.Size();
  };
  bool ok = false;
  try {
    ok = parse();
  } catch (const std::exception&) {
    ok = false;  // a bitmap that cannot be allocated, or a stream error: the data is refused
  }
  if (!ok) return false;
  // CopyFields is used instead of Assign so that the stored DPI and EXIF resolutions arrive
  // unchanged, without the adjustments of UpdateDpi. The owner therefore has to be told explicitly
  // afterwards.
  CopyFields(r);
  if (fOwnerKind == okIO) {
    fOwnerIO->ParamsDpiChanged();
    fOwnerIO->ParamsImageIndexChanged(fImageIndex);
  }
  return true;
}

#undef VNP_PUT_F
#undef VNP_PUT_A
#undef VNP_PUT_C
#undef VNP_GET_F
#undef VNP_GET_A
#undef VNP_GET_C

// Errors leave as exceptions here, while LoadFromFile reports an EInOutError as false.
void TIOParams::SaveToFile(const std::string& FileName) const {
  TFileStream f(FileName, fmCreate);
  SaveToStream(f);
}

bool TIOParams::LoadFromFile(const std::string& FileName) {
  // The file is opened inside the try block, so a file that cannot be opened gives false just like
  // one with refused contents. Exceptions of other types pass through.
  try {
    TFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
    return LoadFromStream(f);
  } catch (const EInOutError&) {
    return false;
  }
}

// Many cameras repeat the maker in the model, so the make is added only when the model does not
// already start with it. "Acme" with "X1" gives "Acme X1", "Acme" with "Acme X1" stays "Acme X1",
// and a missing model gives "Acme". The comparison is case-sensitive.
std::string VNEXIFCameraName(const TIOParams& Params) {
  const std::string& make = Params.EXIF_Make();
  std::string camera = Params.EXIF_Model();
  if (!make.empty() && camera.rfind(make, 0) != 0) camera = camera.empty() ? make : make + " " + camera;
  return camera;
}

}  // namespace varnix
