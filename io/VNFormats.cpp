/*
 * Keeps the table of known image formats and answers lookups by type, extension and file name,
 * frame counts and the filter text of file dialogs. The table is built on first use; lookups hold
 * its lock shared and changes hold it exclusively, while the Locked helpers rely on their caller
 * for that. Entries taken out move to a second list, because callers hold plain pointers after the
 * lock is released. For built-in entries the codec registry decides what is offered, for added
 * ones their own functions do.
 */
#include "io/VNFormats.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "image/VNSettings.h"
#include "io/VNCodecApi.h"
#include "io/VNDetect.h"
#include "io/VNTexts.h"

namespace varnix {

namespace {

// ASCII-only case folding: file names are bytes and non-ASCII letters compare exactly.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}
bool EqualNoCase(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

// Items of an extension list up to the first empty one.
std::vector<std::string> SplitExtensions(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = list.find(';', start);
    std::string item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty item ends the list, so "A;;B" gives just A, a trailing semicolon does no harm and
    // an empty list gives no items.
    if (item.empty()) break;
    out.push_back(std::move(item));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The shared placeholders of built-in entries: they only mark a format as readable or writable.
void InternalRead(TStream&, TVNBitmap&, TIOParams&, TProgressRec&, bool) {}
void InternalWrite(TStream&, TVNBitmap&, TIOParams&, TProgressRec&) {}
bool InternalTry(TStream&, TIOFileType) { return false; }

// The order counts: the first item becomes the suggested extension and the first seven are the
// ones shown in dialogs. VNExtToFileType builds its raw pattern from the same list, and an empty
// item in the middle would cut off the rest for both.
constexpr const char* kRawExtensions =
    "CRW;CR2;CR3;DNG;NEF;RAW;RAF;X3F;ORF;SRF;MRW;DCR;BAY;PEF;SR2;ARW;KDC;MEF;3FR;K25;ERF;CAM;CS1;DC2;"
    "DCS;FFF;MDC;MOS;NRW;PTX;PXN;RDC;RW2;RWL;IIQ;SRW";

// Lock guards both vectors, which own their entries. The order of Entries matters, since lookups
// by type and by extension take the first match.
struct TFormatTable {
  std::shared_mutex Lock;
  std::vector<std::unique_ptr<TVNFileFormatInfo>> Entries;
  // Entries taken out of the table; kept so that pointers handed out earlier stay valid.
  std::vector<std::unique_ptr<TVNFileFormatInfo>> Retired;
};

// Appends one entry without locking, so the caller must hold the lock exclusively. A null read or
// write function marks the direction as not supported; the placeholders are not meant to do any
// work.
void AddBuiltIn(std::vector<std::unique_ptr<TVNFileFormatInfo>>& list, TIOFileType type, const char* name,
                const char* exts, bool canRead, bool canWrite, TVNCountImageStream counter) {
  if (!canRead && !canWrite) return;
  auto e = std::make_unique<TVNFileFormatInfo>();
  e->FileType = type;
  e->FullName = name;
  e->SetExtensions(exts);
  e->InternalFormat = true;
  e->ReadFunction = canRead ? InternalRead : nullptr;
  e->WriteFunction = canWrite ? InternalWrite : nullptr;
  e->TryFunction = InternalTry;
  e->CountFunction = counter;
  list.push_back(std::move(e));
}

void BuildBuiltIn(std::vector<std::unique_ptr<TVNFileFormatInfo>>& l) {
  AddBuiltIn(l, ioTIFF, "TIFF Image", "TIFF;TIF;FAX;G3F;G3N", true, true, nullptr);
  AddBuiltIn(l, ioGIF, "GIF Image", "GIF", true, true, nullptr);
  AddBuiltIn(l, ioJPEG, "JPEG Image", "JPEG;JPG;JPE;JIF;JFIF", true, true, nullptr);
  AddBuiltIn(l, ioPCX, "PaintBrush", "PCX", true, true, nullptr);
  AddBuiltIn(l, ioBMP, "Windows Bitmap", "BMP;DIB;RLE", true, true, nullptr);
  AddBuiltIn(l, ioBMPRAW, "Raw Bitmap", "", true, true, nullptr);
  AddBuiltIn(l, ioICO, "Windows Icon", "ICO", true, true, nullptr);
  AddBuiltIn(l, ioCUR, "Windows Cursor", "CUR", true, false, nullptr);
  AddBuiltIn(l, ioPNG, "Portable Network Graphics", "PNG", true, true, nullptr);
  AddBuiltIn(l, ioDICOM, "DICOM Medical Image", "DICOM;DCM;DIC;V2", true, true, nullptr);
  AddBuiltIn(l, ioWMF, "Windows Metafile", "WMF", true, false, nullptr);
  AddBuiltIn(l, ioEMF, "Enhanced Metafile", "EMF", true, false, nullptr);
  AddBuiltIn(l, ioTGA, "Targa Image", "TARGA;TGA;VDA;ICB;VST", true, true, nullptr);
  AddBuiltIn(l, ioPXM, "Portable Pixmap", "PXM;PBM;PGM;PPM", true, true, nullptr);
  AddBuiltIn(l, ioWBMP, "Wireless Bitmap", "WBMP", true, true, nullptr);
  AddBuiltIn(l, ioJP2, "JPEG2000", "JP2", true, true, nullptr);
  AddBuiltIn(l, ioJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", true, true, nullptr);
  AddBuiltIn(l, ioPS, "PostScript", "PS;EPS", false, true, nullptr);
  AddBuiltIn(l, ioPDF, "Adobe PDF", "PDF;PDFA;EPDF", true, true, nullptr);
  AddBuiltIn(l, ioDCX, "Multipage PCX", "DCX", true, true, nullptr);
  AddBuiltIn(l, ioRAW, "Camera Raw Image", kRawExtensions, true, false, nullptr);
  AddBuiltIn(l, ioPSD, "Photoshop PSD", "PSD;PSB", true, true, nullptr);
  AddBuiltIn(l, ioVNV, "Vector Objects File", "VNV", true, true, nullptr);
  AddBuiltIn(l, ioALL, "Vector Advanced File", "ALL", true, true, nullptr);
  AddBuiltIn(l, ioVNN, "Varnix Layers", "VNN;VARNIX;LYR", true, true, nullptr);
  AddBuiltIn(l, ioSVG, "Scalable Vector Graphics", "SVG", true, true, nullptr);
  // VNWICAvailable answers false here, so the else branch runs: WebP is entered for reading and
  // writing, and HD Photo, DDS and HEIF get no built-in entry.
  if (VNWICAvailable()) {
    AddBuiltIn(l, ioHDP, "Microsoft HD Photo", "HDP;WDP;JXR", true, true, VNWICFrameCount);
    AddBuiltIn(l, ioDDS, "DirectDraw Surface", "DDS", true, true, VNWICFrameCount);
    AddBuiltIn(l, ioHEIF, "High Efficiency Image File", "HEIC;HEIF;HEICS;AVCS;HEIFS;AVIF;AVIFS", true, true,
               VNWICFrameCount);
    AddBuiltIn(l, ioWEBP, "WebP", "WEBP", true, false, VNWICFrameCount);
    AddBuiltIn(l, ioOtherWIC, "Other Windows Images", "", true, false, VNWICFrameCount);
  } else {
    AddBuiltIn(l, ioWEBP, "WebP", "WEBP", true, true, nullptr);
  }
}

// A function-local static is made at the first call, so code that runs during static
// initialization elsewhere can already use the table.
TFormatTable& RawTable() {
  static TFormatTable table;
  return table;
}

// The table, built on first use.
TFormatTable& Table() {
  static std::once_flag once;
  TFormatTable& t = RawTable();
  // Threads arriving together wait until the first one has filled the table. The flag is spent
  // after that, so a table emptied by VNFreeFileFormats is not refilled here. As this block takes
  // the lock itself, Table must be called before locking, not while holding the lock.
  std::call_once(once, [&] {
    std::unique_lock lock(t.Lock);
    if (t.Entries.empty()) BuildBuiltIn(t.Entries);
  });
  return t;
}

// These flags stand alone and publish no other data, so relaxed access is enough.
std::atomic<bool> gPDFEngine{false};
std::atomic<bool> gWebPEngine{false};

// Lookups below expect the caller to hold the table's lock.

const TVNFileFormatInfo* ByTypeLocked(TFormatTable& t, TIOFileType type) {
  // An entry added under ioUnknown is therefore not reachable by its type.
  if (type == ioUnknown) return nullptr;
  for (const auto& e : t.Entries)
    if (e->FileType == type) return e.get();
  return nullptr;
}

// Takes the extension with or without its dot and in any ASCII case.
const TVNFileFormatInfo* ByExtensionLocked(TFormatTable& t, std::string ext) {
  ext = Lower(std::move(ext));
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  if (ext.empty()) return nullptr;
  // The settings list goes before the table: an extension named there gives the ioOtherWIC entry,
  // or null when the table has none, even if another entry lists it. The added semicolon lets the
  // last item match, and the dot and semicolon in the search force whole items: in "*.abc;*.de"
  // the search for "de" succeeds and "d" fails.
  const std::string wic = Lower(VNGlobalSettings().WICFileTypes()) + ";";
  if (wic.find("." + ext + ";") != std::string::npos) return ByTypeLocked(t, ioOtherWIC);
  for (const auto& e : t.Entries)
    for (const std::string& x : SplitExtensions(e->Extensions()))
      if (EqualNoCase(x, ext)) return e.get();
  return nullptr;
}

// How many extensions a dialog shows in the brackets after a format's name, -1 for no limit. The
// pattern behind the name still holds them all.
int LimitShown(TIOFileType type) {
  switch (type) {
    case ioTIFF: case ioHEIF: return 3;
    case ioJPEG: case ioTGA: case ioVNN: case ioDICOM: case ioHDP: return 2;
    case ioBMP: return 1;
    case ioRAW: return 7;
    default: return -1;
  }
}

// What the program offers: a built-in entry as far as its codec is registered, an entry added at
// run time as far as it brings its own functions.
bool Offers(const TVNFileFormatInfo& e, bool forSaving) {
  // The function pointers of a built-in entry are placeholders and say nothing about a working
  // codec, so they count for added entries alone.
  if (!e.InternalFormat) return forSaving ? e.WriteFunction != nullptr : e.ReadFunction != nullptr;
  const TVNCodecEntry c = VNCodecFor(e.FileType);
  return forSaving ? c.CanWrite() : c.CanRead();
}

// A file that cannot be opened, a counter that raises and a negative count all come out as 0.
int SafeCount(TVNCountImageStream fn, const std::string& fileName) {
  try {
    TFileStream s(fileName, fmOpenRead | fmShareDenyWrite);
    return std::max(0, fn(s));
  } catch (...) {
    return 0;
  }
}

}  // namespace

// ---- TVNFileFormatInfo ----

TVNFileFormatInfo::TVNFileFormatInfo(TIOFileType AFileType, std::string AFullName, std::string AExtensions,
                                     TVNReadImageStream AReadFunction, TVNWriteImageStream AWriteFunction,
                                     TVNTryImageStream ATryFunction, TVNCountImageStream ACountFunction)
    : FileType(AFileType),
      FullName(std::move(AFullName)),
      InternalFormat(false),
      ReadFunction(AReadFunction),
      WriteFunction(AWriteFunction),
      TryFunction(ATryFunction),
      CountFunction(ACountFunction),
      fExtensions(std::move(AExtensions)) {}

// The dialog page is accepted but not stored.
TVNFileFormatInfo::TVNFileFormatInfo(TIOFileType AFileType, std::string AFullName, std::string AExtensions,
                                     bool AInternalFormat, TVNDialogPages, TVNReadImageStream AReadFunction,
                                     TVNWriteImageStream AWriteFunction, TVNTryImageStream ATryFunction)
    : FileType(AFileType),
      FullName(std::move(AFullName)),
      InternalFormat(AInternalFormat),
      ReadFunction(AReadFunction),
      WriteFunction(AWriteFunction),
      TryFunction(ATryFunction),
      fExtensions(std::move(AExtensions)) {}

// Drops the extra string and the dialog page, and leaves the rest to the constructor above.
TVNFileFormatInfo::TVNFileFormatInfo(TIOFileType AFileType, std::string AFullName, std::string AExtensions,
                                     std::string, bool AInternalFormat, TVNDialogPages DialogPage,
                                     TVNReadImageStream AReadFunction, TVNWriteImageStream AWriteFunction,
                                     TVNTryImageStream ATryFunction)
    : TVNFileFormatInfo(AFileType, std::move(AFullName), std::move(AExtensions), AInternalFormat, DialogPage,
                        AReadFunction, AWriteFunction, ATryFunction) {}

// For ioOtherWIC the list is made from the settings at each call, so a changed setting takes
// effect without rebuilding the table. Stars and dots are removed to match the stored form:
// "*.abc;*.de" becomes "ABC;DE".
std::string TVNFileFormatInfo::Extensions() const {
  if (FileType != ioOtherWIC) return fExtensions;
  std::string out;
  for (char c : VNGlobalSettings().WICFileTypes())
    if (c != '*' && c != '.') out += c;
  return Upper(out);
}

// Gives the first listed extension in lower case and without a dot, such as "tiff" for the TIFF
// entry, or an empty string for an entry that lists none, such as the raw bitmap.
std::string TVNFileFormatInfo::SuitableExtension() const {
  auto items = SplitExtensions(Extensions());
  return items.empty() ? std::string() : Lower(items[0]);
}

// ---- settings and engines ----

bool VNWICAvailable() { return false; }
bool VNPDFEngineActive() { return gPDFEngine.load(std::memory_order_relaxed); }
void VNSetPDFEngineActive(bool Active) { gPDFEngine.store(Active, std::memory_order_relaxed); }
bool VNWebPEngineActive() { return gWebPEngine.load(std::memory_order_relaxed); }
void VNSetWebPEngineActive(bool Active) { gWebPEngine.store(Active, std::memory_order_relaxed); }
bool VNVectorObjectsAvailable() { return false; }
int VNWICFrameCount(TStream&) { return 0; }

// ---- the table ----

void VNInitFileFormats() {
  TFormatTable& t = Table();
  std::unique_lock lock(t.Lock);
  // Moving leaves null pointers in Entries until the clear below, so the exclusive lock has to
  // span both steps.
  for (auto& e : t.Entries) t.Retired.push_back(std::move(e));
  t.Entries.clear();
  BuildBuiltIn(t.Entries);
}

// Empties the table but deletes no entry, so pointers given out before still work. Lookups then
// find nothing until VNInitFileFormats or VNAddFileFormat fills it again.
void VNFreeFileFormats() {
  TFormatTable& t = Table();
  std::unique_lock lock(t.Lock);
  for (auto& e : t.Entries) t.Retired.push_back(std::move(e));
  t.Entries.clear();
}

int VNFileFormatCount() {
  TFormatTable& t = Table();
  std::shared_lock lock(t.Lock);
  return int(t.Entries.size());
}

// An index holds only until the table changes, as a removal shifts the entries behind it. The
// returned pointer stays usable after the lock is gone, because removed entries are retired and
// not destroyed.
const TVNFileFormatInfo* VNGetFileFormat(int Index) {
  TFormatTable& t = Table();
  std::shared_lock lock(t.Lock);
  if (Index < 0 || size_t(Index) >= t.Entries.size()) return nullptr;
  return t.Entries[size_t(Index)].get();
}

// Takes ownership and ignores null. The entry goes to the end, so an earlier one with the same
// type or extension still wins the lookups; replacing a built-in format means removing it first.
void VNAddFileFormat(std::unique_ptr<TVNFileFormatInfo> Entry) {
  if (!Entry) return;
  TFormatTable& t = Table();
  std::unique_lock lock(t.Lock);
  t.Entries.push_back(std::move(Entry));
}

// Takes out just the first entry of the type; a second one, if added, is what lookups find from
// then on.
void VNRemoveFileFormat(TIOFileType FileType) {
  TFormatTable& t = Table();
  std::unique_lock lock(t.Lock);
  auto it = std::find_if(t.Entries.begin(), t.Entries.end(),
                         [&](const auto& e) { return e->FileType == FileType; });
  if (it == t.Entries.end()) return;
  // Must come before the erase, which would otherwise destroy the entry along with its slot.
  t.Retired.push_back(std::move(*it));
  t.Entries.erase(it);
}

const TVNFileFormatInfo* VNFormatInfoByType(TIOFileType FileType) {
  TFormatTable& t = Table();
  std::shared_lock lock(t.Lock);
  return ByTypeLocked(t, FileType);
}

// The entry is used after the lookup has released the lock, which retiring makes possible. An
// unknown type counts 0.
int VNFormatExtensionCount(TIOFileType FileType) {
  const TVNFileFormatInfo* e = VNFormatInfoByType(FileType);
  return e ? int(SplitExtensions(e->Extensions()).size()) : 0;
}

// Index counts from 0: ioJPEG with 1 gives "JPG". A negative index, one past the end or an unknown
// type gives an empty string.
std::string VNFormatExtension(TIOFileType FileType, int Index) {
  const TVNFileFormatInfo* e = VNFormatInfoByType(FileType);
  if (!e || Index < 0) return {};
  auto items = SplitExtensions(e->Extensions());
  return size_t(Index) < items.size() ? items[size_t(Index)] : std::string();
}

const TVNFileFormatInfo* VNFormatInfoByExtension(const std::string& Ext) {
  TFormatTable& t = Table();
  std::shared_lock lock(t.Lock);
  return ByExtensionLocked(t, Ext);
}

// The table is asked first, so an added entry can claim a video extension before the fixed lists
// below are tried.
TIOFileType VNFileTypeFromExtension(const std::string& Ext) {
  if (const TVNFileFormatInfo* e = VNFormatInfoByExtension(Ext)) return e->FileType;
  if (VNExtensionInList(Ext, "*.MPEG;*.MPG;*.MP4;*.MKV")) return ioMPEG;
  if (VNExtensionInList(Ext, "*.WMV")) return ioWMV;
  return ioUnknown;
}

TIOFileType VNFileTypeFromFileName(const std::string& FileName) {
  return VNFileTypeFromExtension(VNExtractFileExt(FileName));
}

// The result keeps its dot: "dir/a.tar.gz" gives ".gz". A dot before the last slash belongs to a
// folder, so "a.b/c" gives an empty string.
std::string VNExtractFileExt(const std::string& FileName) {
  size_t slash = FileName.rfind('/');
  size_t dot = FileName.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return FileName.substr(dot);
}

bool VNExtensionInList(const std::string& Ext, const std::string& List) {
  std::string ext = Lower(Ext);
  if (ext.empty() || ext[0] != '.') ext.insert(0, ".");
  // Tested before the length, so that the catch-all pattern also accepts a name without an
  // extension.
  if (List == "*.*" || List == "*.*;") return true;
  if (ext.size() < 2) return false;
  // The leading dot and closing semicolon make whole items match: "pg" is looked up as ".pg;" and
  // is not found in "*.jpg;".
  return (Lower(List) + ";").find(ext + ";") != std::string::npos;
}

// Works from fixed rows and asks the table only at the end and only with UseTable, so entries
// added or removed at run time do not change the rows' answers. The order is settings list, rows,
// camera raw, AVI, table. A PDF name without an active engine ends the search at its row and does
// not reach the table.
TIOFileType VNExtToFileType(const std::string& FileName, bool AllowAVI, bool UseTable) {
  const std::string ext = Lower(VNExtractFileExt(FileName));
  if (ext.empty()) return ioUnknown;
  // Built once, by turning "CRW;CR2" into "*.CRW;*.CR2", the form VNExtensionInList expects.
  static const std::string rawList = [] {
    std::string s;
    for (const std::string& x : SplitExtensions(kRawExtensions)) s += (s.empty() ? "*." : ";*.") + x;
    return s;
  }();
  struct TMapRow {
    const char* List;
    TIOFileType Type;
  };
  static const TMapRow rows[] = {
      {"*.JPEG;*.JPG;*.JPE;*.JIF;*.JFIF", ioJPEG},
      {"*.JP2", ioJP2},
      {"*.J2K;*.JPC;*.J2C", ioJ2K},
      {"*.PCX", ioPCX},
      {"*.DCX", ioDCX},
      {"*.GIF", ioGIF},
      {"*.TIFF;*.TIF;*.FAX;*.G3F;*.G3N", ioTIFF},
      {"*.PNG", ioPNG},
      {"*.BMP;*.DIB;*.RLE", ioBMP},
      {"*.TARGA;*.TGA;*.VDA;*.ICB;*.VST", ioTGA},
      {"*.PXM;*.PBM;*.PGM;*.PPM", ioPXM},
      {"*.ICO", ioICO},
      {"*.WBMP", ioWBMP},
      {"*.PS;*.EPS", ioPS},
      {"*.PDF;*.PDFA;*.EPDF", ioPDF},
      {"*.PSD;*.PSB", ioPSD},
      {"*.HDP;*.WDP;*.JXR", ioHDP},
      {"*.DDS", ioDDS},
      {"*.HEIC;*.HEIF;*.HEICS;*.AVCS;*.HEIFS;*.AVIF;*.AVIFS", ioHEIF},
      {"*.7Z;*.TAR;*.ZIP;*.ZIPX;*.BZIP2;*.BZ2;*.GZIP;*.CAB;*.RAR;*.EPUB;*.ISO;*.CHM;*.LZH", ioArchive},
      {"*.WEBP", ioWEBP},
      {"*.DICOM;*.DCM;*.DIC;*.V2", ioDICOM},
      {"*.ALL", ioALL},
      {"*.VNN;*.VARNIX;*.LYR", ioVNN},
      {"*.CUR", ioCUR},
      {"*.EMF", ioEMF},
      {"*.WMF", ioWMF},
      {"*.VNV", ioVNV},
      {"*.SVG", ioSVG},
  };
  if (VNExtensionInList(ext, VNGlobalSettings().WICFileTypes())) return ioOtherWIC;
  for (const TMapRow& r : rows) {
    if (!VNExtensionInList(ext, r.List)) continue;
    // Without a PDF engine PDF files cannot be written through the table either. The HEIF and
    // WebP rows would name the external imaging plug-in's ids, which is never active here.
    if (r.Type == ioPDF && !VNPDFEngineActive()) return ioUnknown;
    return r.Type;
  }
  if (VNExtensionInList(ext, rawList)) return ioRAW;
  if (AllowAVI && VNExtensionInList(ext, "*.AVI")) return ioAVI;
  if (UseTable)
    if (const TVNFileFormatInfo* e = VNFormatInfoByExtension(ext)) return e->FileType;
  return ioUnknown;
}

bool VNIsSupportedFile(const std::string& FileName, bool IncludeVideo) {
  const std::string ext = Lower(VNExtractFileExt(FileName));
  if (ext.empty()) return false;
  // Video names are settled here by the flag alone, before any table entry is asked.
  if (VNExtensionInList(ext, "*.AVI;*.MPEG;*.MPG;*.MP4;*.MKV;*.WMV")) return IncludeVideo;
  const TVNFileFormatInfo* e = VNFormatInfoByExtension(ext);
  // PDF files are read by an outside engine, not by a registered codec.
  if (e && e->FileType == ioPDF) return VNPDFEngineActive();
  return e && Offers(*e, false);
}

// Answers 0 for what cannot be recognized or opened. The counter of the registered codec comes
// first, then that of the table entry; a recognized format with neither counts as one frame,
// without a look at how many the file holds.
int VNFileFrameCount(const std::string& FileName) {
  try {
    const TIOFileType t = VNDetectFileType(FileName, 2);
    if (t == ioUnknown || t == ioAVI) return 0;  // no media-file engine
    const TVNCodecEntry codec = VNCodecFor(t);
    if (codec.FrameCount) return SafeCount(codec.FrameCount, FileName);
    // PDF and archive files cannot be opened without their engines.
    if (t == ioPDF || t == 8196 || t == 9222 || t == ioArchive) return 0;
    const TVNFileFormatInfo* e = VNFormatInfoByType(t);
    if (e && e->CountFunction) return SafeCount(e->CountFunction, FileName);
    return 1;
  } catch (...) {
    return 0;
  }
}

// Builds "name (patterns)|patterns" pairs joined by bars: all images, all files, then one pair per
// format and the video pairs. The shared lock is held to the end, as the loops walk Entries
// directly.
std::string VNDialogFilter(bool ForSaving, bool IncludeVideo, bool OnlyAVI) {
  static const TIOFileType preferred[] = {ioJPEG, ioPNG, ioBMP, ioTIFF, ioGIF, ioDICOM, ioRAW,
                                          ioVNN,  ioPSD, ioSVG, ioPDF,  ioPS,  ioJP2,   ioJ2K,
                                          ioHEIF, ioWEBP, ioHDP, ioWMF, ioEMF, ioICO,   ioCUR};
  std::vector<const TVNFileFormatInfo*> listed;
  TFormatTable& t = Table();
  std::shared_lock lock(t.Lock);
  auto consider = [&](const TVNFileFormatInfo* e) {
    if (!e) return;
    // The second pass offers the preferred formats again, so a type already listed is skipped. For
    // a type with several entries, the first one that passes the tests below is kept.
    for (const auto* l : listed)
      if (l->FileType == e->FileType) return;
    if (!Offers(*e, ForSaving)) return;
    // A format without extensions has no pattern to show, and the use of items[0] further down
    // relies on this test.
    if (SplitExtensions(e->Extensions()).empty()) return;
    // PDF and WebP are served by outside engines: offered only while those are active.
    if (e->FileType == ioPDF && !VNPDFEngineActive()) return;
    if (e->FileType == ioWEBP && !VNWebPEngineActive()) return;
    if ((e->FileType == ioVNV || e->FileType == ioALL) && !VNVectorObjectsAvailable()) return;
    listed.push_back(e);
  };
  // Uses the Locked helper because the public lookup would take the shared lock a second time on
  // this thread, which std::shared_mutex does not allow.
  for (TIOFileType p : preferred) consider(ByTypeLocked(t, p));
  for (const auto& e : t.Entries) consider(e.get());

  std::string pairs, all, summary;
  int n = 0;
  for (const auto* e : listed) {
    std::string full, shown;
    const auto items = SplitExtensions(e->Extensions());
    const int limit = LimitShown(e->FileType);
    for (size_t i = 0; i < items.size(); ++i) {
      const std::string w = "*." + Lower(items[i]);
      full += (i ? ";" : "") + w;
      // For JPEG with its limit of 2 the name shows "*.jpeg;*.jpg", while the pattern keeps all
      // five extensions.
      if (limit < 0 || int(i) < limit) shown += (i ? ";" : "") + w;
      all += (all.empty() ? "" : ";") + w;
    }
    // The heading names the first extension of up to five formats; its pattern in "all" covers
    // every listed one.
    if (n < 5) summary += (n ? ";" : "") + ("*." + Lower(items[0]));
    ++n;
    pairs += "|" + e->FullName + " (" + shown + ")|" + full;
  }
  // Video patterns get their own pairs and are not part of the pattern for all images.
  if (IncludeVideo) {
    pairs += "|AVI Video (*.avi)|*.avi";
    if (!OnlyAVI) {
      pairs += "|MPEG Video (*.mpeg;*.mpg;*.mp4;*.mkv)|*.mpeg;*.mpg;*.mp4;*.mkv";
      pairs += "|Windows Media Video (*.wmv)|*.wmv";
    }
  }
  // Each piece of pairs begins with its own bar, so none is added before it, and an empty list
  // leaves no stray bar at the end.
  return VNGetText(vnmsgAllImageFiles) + " (" + summary + "...)|" + all + "|" + VNGetText(vnmsgAllFiles) +
         " (*.*)|*.*" + pairs;
}

}  // namespace varnix
