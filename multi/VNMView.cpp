/*
 * Keeps a list of image entries and fills them on demand, either at once in ObtainImageNow or
 * through a pool of background loads. DisplayRange turns the visible range into requests; the
 * starter thread takes them from the queue, creates a loader for each and starts it, and
 * LoaderFinished stores the result and notifies the view. Entries, queue, pool and display copies
 * are shared between threads and guarded by fThreadCS, which nested calls take again. A loader's
 * Tag tells where its result goes, and -2 there discards the result. ShutdownLoads has to run
 * before the object's members go.
 */
#include "multi/VNMView.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "image/VNConvert.h"
#include "image/VNResample.h"
#include "image/VNSettings.h"
#include "io/VNCodecApi.h"
#include "io/VNDetect.h"
#include "io/VNFormats.h"
#include "multi/VNMIO.h"
#include "platform/VNCanvas.h"
#include "platform/VNDirectory.h"
#include "platform/VNSystem.h"

namespace varnix {

namespace {

std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

bool EndsWithNoCase(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && LowerAscii(s.substr(s.size() - tail.size())) == LowerAscii(tail);
}

// Comma-separated list of extensions, lower case, without dots and blanks around them.
std::vector<std::string> SplitExtensions(const std::string& List) {
  std::vector<std::string> out;
  std::string item;
  // Trims blanks and leading dots and drops empty items, so " .JPG, png,," gives jpg and png. It
  // runs once more after the loop because the last item has no comma behind it.
  auto flush = [&] {
    size_t a = item.find_first_not_of(" \t");
    size_t b = item.find_last_not_of(" \t");
    std::string e = a == std::string::npos ? std::string() : item.substr(a, b - a + 1);
    while (!e.empty() && e[0] == '.') e.erase(0, 1);
    if (!e.empty()) out.push_back(LowerAscii(e));
    item.clear();
  };
  for (char c : List) {
    if (c == ',') flush();
    else item += c;
  }
  flush();
  return out;
}

bool Contains(const std::vector<std::string>& List, const std::string& Value) {
  return std::find(List.begin(), List.end(), Value) != List.end();
}

std::string ExcludeTrailingDelimiter(const std::string& Path) {
  std::string p = Path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The name after the last '/' with a final ".lnk" of any case removed.
std::string DisplayName(const std::string& Path) {
  const size_t slash = Path.find_last_of('/');
  std::string name = slash == std::string::npos ? Path : Path.substr(slash + 1);
  if (EndsWithNoCase(name, ".lnk")) name.resize(name.size() - 4);
  return name;
}

// Splits "name::N" into name and N. A name that exists as a file is never split (Linux names may
// contain "::").
bool SplitFrameName(const std::string& FileName, std::string& Name, int& Frame) {
  // Both outputs are set before the first return, so callers can use Name and Frame whatever the
  // answer is.
  Name = FileName;
  Frame = 0;
  const size_t pos = FileName.find("::");
  if (pos == std::string::npos || FileExists(FileName)) return false;
  const std::string digits = FileName.substr(pos + 2);
  // At most nine digits, so that std::stoi can't overflow an int. "scan.tif::12" gives scan.tif
  // and 12, while "scan.tif::x" and "scan.tif::" stay unsplit.
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  Name = FileName.substr(0, pos);
  Frame = std::stoi(digits);
  return true;
}

int MulDiv(int64_t a, int64_t b, int64_t c) {
  if (c == 0) return -1;
  return int(Round(double(a) * double(b) / double(c)));
}

// Indexed by Kind - vndtFilename in DefaultTextFor, so the order must follow the enumeration from
// vndtFilename on. The first string only keeps the positions aligned, as plain file names are
// resolved before the table is used.
const char* const kPlaceholders[] = {"$VNM_FILENAME$",
                                     "$VNM_FILENAMENOEXT$",
                                     "$VNM_FILEPATH$",
                                     "$VNM_IMAGE_DIMENSIONS$",
                                     "$VNM_IMAGE_DIM_AND_SIZE$",
                                     "$VNM_FILESIZE$",
                                     "$VNM_FILECREATEDATE$",
                                     "$VNM_FILECREATEDATETIME$",
                                     "$VNM_FILECREATEDATE_AND_SIZE$",
                                     "$VNM_FILEEDITDATE$",
                                     "$VNM_FILEEDITDATETIME$",
                                     "$VNM_FILEEDITDATE_AND_SIZE$",
                                     "$VNM_FILETYPE$",
                                     "$VNM_FILEEXT$"};

// Archives whose members the loaders cannot reach: such files fail at once.
bool IsArchiveName(const std::string& Name) {
  return VNExtensionInList(VNExtractFileExt(Name),
                           "*.7Z;*.TAR;*.ZIP;*.ZIPX;*.BZIP2;*.BZ2;*.GZIP;*.CAB;*.RAR;*.EPUB;*.ISO;*.CHM;*.LZH");
}


// ---- Pictures of entries whose image cannot be shown, drawn once per kind and size.

enum TPictureKind : uint8_t { pkQuestion, pkDocument, pkFolder, pkMissing };

// Sizes are shares of the cell with lower limits, so the sheet keeps a visible shape in tiny
// cells. For 100 x 100 the sheet is 50 x 65 at (25, 17) with a 12-pixel fold, and the four text
// lines lie at 37, 46, 55 and 64.
void DrawDocument(TVNCanvas& c, int W, int H, bool Missing) {
  const int pw = std::max(4, W * 5 / 10), ph = std::max(6, H * 13 / 20);
  const int x0 = (W - pw) / 2, y0 = (H - ph) / 2, fold = std::max(2, pw / 4);
  c.Pen().SetColor(0x808080);
  c.Pen().SetWidth(1);
  c.Brush().SetStyle(bsSolid);
  c.Brush().SetColor(0xFFFFFF);
  c.Rectangle(x0, y0, x0 + pw, y0 + ph);
  // Folded corner.
  c.Brush().SetColor(0xE0E0E0);
  c.Rectangle(x0 + pw - fold, y0, x0 + pw, y0 + fold);
  c.Pen().SetColor(0xB0B0B0);
  for (int i = 1; i <= 4; ++i) {
    const int y = y0 + fold + i * (ph - fold) / 6;
    c.MoveTo(x0 + pw / 6, y);
    c.LineTo(x0 + pw - pw / 6, y);
  }
  if (Missing) {
    c.Pen().SetColor(0x0000C0);
    c.Pen().SetWidth(std::max(1, W / 25));
    c.MoveTo(x0, y0);
    c.LineTo(x0 + pw, y0 + ph);
    c.MoveTo(x0 + pw, y0);
    c.LineTo(x0, y0 + ph);
  }
}

void DrawFolder(TVNCanvas& c, int W, int H) {
  const int fw = std::max(6, W * 6 / 10), fh = std::max(4, H * 9 / 20);
  const int x0 = (W - fw) / 2, y0 = (H - fh) / 2 + fh / 10, tab = std::max(2, fh / 6);
  c.Pen().SetColor(0x1A8AC0);
  c.Brush().SetStyle(bsSolid);
  c.Brush().SetColor(0x4CC8F0);
  c.Rectangle(x0, y0 - tab, x0 + fw * 2 / 5, y0 + 1);
  c.Brush().SetColor(0x6ED8F8);
  c.Rectangle(x0, y0, x0 + fw, y0 + fh);
}

std::unique_ptr<TVNBitmap> DrawPicture(TPictureKind Kind, int W, int H) {
  auto bmp = std::make_unique<TVNBitmap>(W, H, vn24RGB);
  bmp->Fill(double(clWhite));
  TVNCanvas* c = bmp->Canvas();
  if (!c) return bmp;
  switch (Kind) {
    case pkQuestion: {
      c->Font().SetName("Arial");
      c->Font().SetHeight(std::max(1, H * 3 / 4));
      c->Font().SetStyle(TFontStyles{fsBold});
      c->Font().SetColor(0x4E4E4E);
      c->Brush().SetStyle(bsClear);
      const TSize e = c->TextExtent("?");
      c->TextOut((W - e.cx) / 2, (H - e.cy) / 2, "?");
      break;
    }
    case pkDocument: DrawDocument(*c, W, H, false); break;
    case pkMissing: DrawDocument(*c, W, H, true); break;
    case pkFolder: DrawFolder(*c, W, H); break;
  }
  return bmp;
}

// Failure pictures keyed by kind and size, kept for the life of the process. The cache has its own
// mutex because loader threads ask for pictures as well as threads that load directly. Callers get
// a copy they own and may change.
class TPictureCache {
 public:
  // A copy of the picture (the cache keeps the original).
  std::unique_ptr<TVNBitmap> Get(TPictureKind Kind, int W, int H) {
    std::lock_guard<std::mutex> lock(fLock);
    auto key = std::make_tuple(int(Kind), W, H);
    auto it = fItems.find(key);
    if (it == fItems.end()) it = fItems.emplace(key, DrawPicture(Kind, W, H)).first;
    auto copy = std::make_unique<TVNBitmap>();
    copy->Assign(it->second.get());
    return copy;
  }

 private:
  std::mutex fLock;
  std::map<std::tuple<int, int, int>, std::unique_ptr<TVNBitmap>> fItems;
};

TPictureCache& Pictures() {
  static TPictureCache cache;
  return cache;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Free helpers


void VNFitSize(int Width, int Height, int MaxWidth, int MaxHeight, int& OutWidth, int& OutHeight) {
  // With a size that can't be scaled the box itself is the answer, raised to at least 1 x 1 so
  // that callers can create a bitmap from it.
  if (Width < 1 || Height < 1 || MaxWidth < 1 || MaxHeight < 1) {
    OutWidth = std::max(1, MaxWidth);
    OutHeight = std::max(1, MaxHeight);
    return;
  }
  // Compare Width/Height with MaxWidth/MaxHeight in 64 bits.
  if (int64_t(Width) * MaxHeight >= int64_t(Height) * MaxWidth) {
    // The width is the tighter limit here. 3000 x 2000 in 100 x 100 gives a height of (200000 +
    // 1500) / 3000 = 67; adding half the divisor rounds to nearest, and the lower bound keeps a
    // 10000 x 1 strip one pixel high.
    OutWidth = MaxWidth;
    OutHeight = int(std::max<int64_t>(1, (int64_t(Height) * MaxWidth + Width / 2) / Width));
  } else {
    OutHeight = MaxHeight;
    OutWidth = int(std::max<int64_t>(1, (int64_t(Width) * MaxHeight + Height / 2) / Height));
  }
}

namespace {
// A copy of Source resized to W x H: one-bit images with their own method, rfNone stretches in the
// image's own format, everything else is resampled into vn24RGB with Filter (alpha along, keeping
// its fully-opaque flag). For the store's thumbnail copy (ThumbnailCopy) the fully transparent
// pixels of a vn24RGB image with alpha become mid-grey first, and a stretch still takes the alpha
// channel by fast linear.
std::unique_ptr<TVNBitmap> FittedCopy(TVNBitmap& Source, int W, int H, TResampleFilter Filter, bool ThumbnailCopy) {
  auto dst = std::make_unique<TVNBitmap>(W, H, vn24RGB);
  if (dst->Width() != W || dst->Height() != H) return nullptr;
  if (Source.PixelFormat() == vn1g) {
    _Resample1BitEx(Source, *dst, Filter == rfNone ? rfFastLinear : Filter);
    return dst;
  }
  TVNBitmap* src = &Source;
  std::unique_ptr<TVNBitmap> work;
  TVNBitmap* alpha = Source.HasAlphaChannel() ? Source.AlphaChannel() : nullptr;
  if (ThumbnailCopy && alpha && Source.PixelFormat() == vn24RGB) {
    work = std::make_unique<TVNBitmap>();
    work->Assign(&Source);
    TVNBitmap* a = work->AlphaChannel();
    // Resampling mixes neighbouring pixels, so the hidden colours of transparent pixels would
    // bleed into the visible edges; a neutral grey limits that. The change is made on a private
    // copy, and Source keeps its colours.
    for (int y = 0; a && y < work->Height(); ++y) {
      uint8_t* row = work->ScanLine(y);
      const uint8_t* ar = a->ScanLine(y);
      for (int x = 0; x < work->Width(); ++x)
        if (ar[x] == 0) row[x * 3] = row[x * 3 + 1] = row[x * 3 + 2] = 128;
    }
    src = work.get();
  }
  if (Filter == rfNone) {
    _VNBmpStretchEx(*src, *dst);
    if (alpha && ThumbnailCopy) _ResampleEx(*alpha, *dst->AlphaChannel(), rfFastLinear);
  } else {
    _ResampleEx(*src, *dst, Filter);
  }
  if (alpha && dst->HasAlphaChannel()) dst->AlphaChannel()->SetFull(alpha->Full());
  return dst;
}
}  // namespace

namespace {
// Reads only the parameters of FileName into Io's record, the type found as a load finds it (by
// extension only, or by content with the extension as fallback). Answers false, having read
// nothing, when no registered reader takes the type (the caller then loads the file); otherwise Ok
// tells whether the reader succeeded.
bool ReadParamsOnly(TVarnixIO& Io, const std::string& FileName, bool ByExtensionOnly, bool& Ok) {
  const TIOFileType type = ByExtensionOnly ? VNFileTypeFromFileName(FileName) : VNDetectFileType(FileName, 2);
  const std::optional<bool> read = VNReadParamsOnly(Io, FileName, type);
  if (!read) return false;
  Ok = *read;
  return true;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Filename filter

TVNFilenameFilter::TVNFilenameFilter(const std::string& Filter) {
  // Matching ignores ASCII case by upper-casing both sides. IMG* tests the start, *.JPG the end,
  // *CAT* and plain CAT any position, and a name in double quotes must match whole; an empty
  // filter or a single * accepts everything.
  std::string f = UpperAscii(Filter);
  if (f.empty() || f == "*") return;
  if (f.size() >= 2 && f.front() == '"' && f.back() == '"') {
    fKind = kEquals;
    fText = f.substr(1, f.size() - 2);
    return;
  }
  const bool lead = f.front() == '*', trail = f.size() > 1 && f.back() == '*';
  if (lead && trail) {
    fKind = kContains;
    fText = f.substr(1, f.size() - 2);
  } else if (trail) {
    fKind = kStarts;
    fText = f.substr(0, f.size() - 1);
  } else if (lead) {
    fKind = kEnds;
    fText = f.substr(1);
  } else {
    fKind = kContains;
    fText = f;
  }
}

bool TVNFilenameFilter::Matches(const std::string& Name) const {
  if (fKind == kNone) return true;
  const std::string n = UpperAscii(Name);
  switch (fKind) {
    case kEquals: return n == fText;
    case kContains: return n.find(fText) != std::string::npos;
    case kStarts: return n.compare(0, fText.size(), fText) == 0;
    // The size test comes first because the subtraction would wrap around for a name shorter than
    // the text.
    case kEnds: return n.size() >= fText.size() && n.compare(n.size() - fText.size(), fText.size(), fText) == 0;
    default: return true;
  }
}

// ---------------------------------------------------------------------------------------------
// A background load: its bitmap and loader, and its target in Tag (-1 finished, -2 orphaned).

struct TVNCustomMView::TLoader {
  std::unique_ptr<TVNBitmap> Bitmap;
  std::unique_ptr<TVarnixIO> IO;
  std::string FileName;
  // While 0 or more, the index of the entry that gets the result. DisplayRange lowers it when an
  // earlier entry is removed, so it must be read again after the lock was given up.
  int Tag = 0;             // under fThreadCS
  bool Started = false;    // the load call has returned (under fThreadCS)
  bool Completing = false; // the completion has begun (under fThreadCS)
  bool Reported = false;   // the result is stored, its messages are being posted (under fThreadCS)
  // Atomic, as the progress callback reads it on the loading thread without taking fThreadCS.
  std::atomic<bool> Cancelled{false};

  ~TLoader() {
    // The thread ends (and is joined) before the loader and the bitmap it fills go; it may
    // still be reading this record until then.
    if (IO) IO->WaitThreads(false);
    IO.reset();
    Bitmap.reset();
  }
};

// ---------------------------------------------------------------------------------------------
// Construction

TVNCustomMView::TVNCustomMView() {
  fOwnMBitmap = std::make_unique<TVNMultiBitmap>();
  fVNMBitmap = fOwnMBitmap.get();
  fVNMBitmap->SetOwner(this);
  fVarnixIO = std::make_unique<TVarnixIO>(this);
  fCacheList = std::make_unique<TVNVirtualImageList>("ICACHE", true);
}

// Threads go first, since they use the store, the caches and the events of this object. The
// store's owner is cleared only if it is still this list, because an attached store may have been
// given to another one.
TVNCustomMView::~TVNCustomMView() {
  ShutdownLoads();
  if (fVNMBitmap && fVNMBitmap->Owner() == this) fVNMBitmap->SetOwner(nullptr);
}

void TVNCustomMView::ShutdownLoads() {
  if (fShutdown) return;
  fShutdown = true;
  // The flags are set before the event, so that the starter wakes up to see them and ends. It is
  // joined before CancelLoads, since while it runs it could still add loaders to the pool.
  fDestroying.store(true);
  fStarterTerminated.store(true);
  fResumeEvent.Set();
  if (fThreadStarter.joinable()) fThreadStarter.join();
  CancelLoads(false);
  std::vector<std::unique_ptr<TLoader>> rest;
  {
    // The pool is moved out under the lock and freed outside it. A loading thread may need
    // fThreadCS in LoaderFinished, so waiting for it with the lock held could deadlock.
    TVNLock lock(fThreadCS);
    rest.swap(fThreadPoolIO);
  }
  rest.clear();  // each loader joins its thread, without limit
}

// ---------------------------------------------------------------------------------------------
// Entries

TVNImageInfo* TVNCustomMView::Info(int idx) { return fVNMBitmap->GetImageInfo(idx); }

int TVNCustomMView::ImageCount() {
  TVNLock lock(fThreadCS);
  return fVNMBitmap->Count();
}

std::string TVNCustomMView::ImageFileName(int idx) {
  TVNLock lock(fThreadCS);
  return fVNMBitmap->ImageFileName(idx);
}

int TVNCustomMView::ImageOriginalWidth(int idx) {
  TVNLock lock(fThreadCS);
  return fVNMBitmap->KnownOriginalWidth(idx, fCacheList.get());
}

int TVNCustomMView::ImageOriginalHeight(int idx) {
  TVNLock lock(fThreadCS);
  return fVNMBitmap->KnownOriginalHeight(idx, fCacheList.get());
}

// Generates a getter and a setter that forward to the store under the lock; FileSize, for example,
// becomes ImageFileSize and SetImageFileSize. The text properties below are written out because
// their setters take a reference.
#define VN_MVIEW_FIELD(Type, Name)                                \
  Type TVNCustomMView::Image##Name(int idx) {                     \
    TVNLock lock(fThreadCS);                                      \
    return fVNMBitmap->Image##Name(idx);                          \
  }                                                               \
  void TVNCustomMView::SetImage##Name(int idx, Type Value) {      \
    TVNLock lock(fThreadCS);                                      \
    fVNMBitmap->SetImage##Name(idx, Value);                       \
  }
VN_MVIEW_FIELD(int64_t, FileSize)
VN_MVIEW_FIELD(TDateTime, CreateDate)
VN_MVIEW_FIELD(TDateTime, EditDate)
VN_MVIEW_FIELD(TColor, Background)
#undef VN_MVIEW_FIELD

std::string TVNCustomMView::ImageTopText(int idx) {
  TVNLock lock(fThreadCS);
  return fVNMBitmap->ImageTopText(idx);
}
void TVNCustomMView::SetImageTopText(int idx, const std::string& Value) {
  TVNLock lock(fThreadCS);
  fVNMBitmap->SetImageTopText(idx, Value);
}
std::string TVNCustomMView::ImageBottomText(int idx) {
  TVNLock lock(fThreadCS);
  return fVNMBitmap->ImageBottomText(idx);
}
void TVNCustomMView::SetImageBottomText(int idx, const std::string& Value) {
  TVNLock lock(fThreadCS);
  fVNMBitmap->SetImageBottomText(idx, Value);
}
std::string TVNCustomMView::ImageInfoText(int idx) {
  TVNLock lock(fThreadCS);
  return fVNMBitmap->ImageInfoText(idx);
}
void TVNCustomMView::SetImageInfoText(int idx, const std::string& Value) {
  TVNLock lock(fThreadCS);
  fVNMBitmap->SetImageInfoText(idx, Value);
}

TVNSourceType TVNCustomMView::ImageSourceType(int idx) {
  TVNLock lock(fThreadCS);
  return fVNMBitmap->ImageSourceType(idx);
}

bool TVNCustomMView::HasImage(int idx) {
  TVNLock lock(fThreadCS);
  TVNImageInfo* e = Info(idx);
  return e && e->image;
}

bool TVNCustomMView::HasDisplayCopy(int idx) {
  TVNLock lock(fThreadCS);
  TVNImageInfo* e = Info(idx);
  return e && e->cacheImage;
}

std::string TVNCustomMView::DefaultTextFor(const std::string& Path, TVNVarnixMViewDefaultText Kind) {
  if (Kind == vndtFilename) return DisplayName(Path);
  if (Kind >= vndtFilenameNoExt && Kind <= vndtFileExt) return kPlaceholders[Kind - vndtFilename];
  return std::string();
}

std::string TVNCustomMView::GetDisplayText(int idx, int Position, bool AskEvent) {
  TVNVarnixMViewDefaultText kind = vndtNone;
  switch (Position) {
    case 0: kind = fDefaultTopText; break;
    case 1: kind = fDefaultBottomText; break;
    case 2: kind = fDefaultInfoText; break;
    default: break;  // the store rejects the position
  }
  std::function<void(std::string&)> ask;
  if (AskEvent && OnGetText) ask = [this, idx, Position](std::string& Text) { OnGetText(this, idx, Position, Text); };
  TVNLock lock(fThreadCS);
  return fVNMBitmap->GetDisplayText(idx, Position, kind, ask, fCacheList.get());
}

// Created on first use and attached to this list. The event handlers are copied at that moment, so
// they need to be set before the first call, which FillFromDirectory also makes.
TVarnixMIO* TVNCustomMView::MIO() {
  if (!fVarnixMIO) {
    fVarnixMIO = std::make_unique<TVarnixMIO>(this);
    fVarnixMIO->SetAttachedMView(this);
    fVarnixMIO->OnProgress = OnProgress;
    fVarnixMIO->OnFinishWork = OnFinishWork;
    fVarnixMIO->OnAcquireBitmap = OnAcquireBitmap;
    fVarnixMIO->OnPrintPage = OnPrintPage;
  }
  return fVarnixMIO.get();
}

// Clear works on the store attached so far and empties it before the switch, so loads and
// selection can't refer to entries of another store. nullptr goes back to the own store; an
// attached one isn't freed here.
void TVNCustomMView::SetAttachedMultiBitmap(TVNMultiBitmap* Value) {
  Clear();
  TVNLock lock(fThreadCS);
  if (fVNMBitmap->Owner() == this) fVNMBitmap->SetOwner(nullptr);
  if (Value) {
    fVNMBitmap = Value;
    fVNMBitmapIsExternal = true;
  } else {
    fVNMBitmap = fOwnMBitmap.get();
    fVNMBitmapIsExternal = false;
  }
  fVNMBitmap->SetOwner(this);
}

void TVNCustomMView::SetThreadPoolSize(int Value) {
  // 0 turns background loading off: DisplayRange then loads the visible entries itself. The event
  // wakes the starter, so that a larger pool is used at once.
  fThreadPoolSize.store(std::max(0, Value));
  fResumeEvent.Set();
}

void TVNCustomMView::SetGridWidth(int Value) {
  fGridWidth = std::max(0, Value);
  InvalidateCell(-1);
}

void TVNCustomMView::SetTextMargin(int Value) {
  fTextMargin = std::max(0, Value);
  InvalidateCell(-1);
}

void TVNCustomMView::SetThumbnailsBackground(TColor Value) {
  fThumbnailsBackground = Value;
  InvalidateCell(-1);
}

void TVNCustomMView::SetThumbnailsBackgroundSelected(TColor Value) {
  fThumbnailsBackgroundSelected = Value;
  InvalidateCell(-1);
}

void TVNCustomMView::SetThumbnailsBorderWidth(int Value) {
  fThumbnailsBorderWidth = std::max(0, Value);
  InvalidateCell(-1);
}

void TVNCustomMView::SetThumbnailsBorderColor(TColor Value) {
  fThumbnailsBorderColor = Value;
  InvalidateCell(-1);
}

void TVNCustomMView::SetSelectionColor(TColor Value) {
  fSelectionColor = Value;
  InvalidateCell(-1);
}

void TVNCustomMView::SetSelectionWidth(int Value) {
  fSelectionWidth = std::max(0, Value);
  InvalidateCell(-1);
}

void TVNCustomMView::SetThumbnailDisplayFilter(TResampleFilter Value) {
  // Exchanged atomically because loader threads read the filter in MakeDisplayCopy without the
  // lock. An unchanged value keeps the existing copies.
  if (fThumbnailDisplayFilter.exchange(Value) == Value) return;
  {
    // Copies made with the old filter go; failed-file pictures (no stored image) stay.
    TVNLock lock(fThreadCS);
    for (int i = 0, n = fVNMBitmap->Count(); i < n; ++i)
      if (TVNImageInfo* e = Info(i); e && e->image) DropDisplayCopy(*e);
  }
  InvalidateCell(-1);
}

// ---------------------------------------------------------------------------------------------
// Folder fill

void TVNCustomMView::FillFromDirectory(const std::string& Directory, TVNFolderFileTypes FileTypes,
                                       const std::string& FilterMask, bool LoadOnDemand,
                                       TVNVarnixMViewDefaultText DefaultTopText,
                                       TVNVarnixMViewDefaultText DefaultInfoText,
                                       TVNVarnixMViewDefaultText DefaultBottomText, bool bShowHiddenFiles,
                                       bool bShowFolders) {
  // Custom masks are reduced to a comma-separated extension list: "*.jpg;*.png" becomes "jpg,png".
  // "*.*" shrinks to "*", which is cleared, and an empty mask accepts every extension.
  std::string mask;
  if (FileTypes == vnfCustom) {
    mask = FilterMask;
    std::replace(mask.begin(), mask.end(), ';', ',');
    for (size_t p; (p = mask.find("*.")) != std::string::npos;) mask.erase(p, 2);
    if (mask == "*") mask.clear();
  }
  // These two kinds take files whatever their format; the others are limited to supported files,
  // and vnfAllImages also leaves out videos.
  const bool unknown = FileTypes == vnfAllFiles || FileTypes == vnfCustom;
  FillFromDirectory(Directory, -1, unknown, std::string(), false, mask, FileTypes != vnfAllImages, LoadOnDemand,
                    DefaultTopText, DefaultInfoText, DefaultBottomText, bShowHiddenFiles, bShowFolders, std::string());
}

void TVNCustomMView::FillFromDirectory(const std::string& Directory, int Limit, bool AllowUnknownFormats,
                                       const std::string& ExcludeExtensions, bool DetectFileFormat,
                                       const std::string& FilterMask, bool IncludeVideoFiles, bool LoadOnDemand,
                                       TVNVarnixMViewDefaultText DefaultTopText,
                                       TVNVarnixMViewDefaultText DefaultInfoText,
                                       TVNVarnixMViewDefaultText DefaultBottomText, bool bShowHiddenFiles,
                                       bool bShowFolders, const std::string& FilenameFilter) {
  const std::string bare = ExcludeTrailingDelimiter(Directory);
  // The drive list has no counterpart here: it adds nothing.
  if (UpperAscii(bare) == VNF_DRIVES_FOLDER) return;
  if (Directory.empty() || !DirectoryExists(Directory)) throw EVNException("Invalid Path: " + bare);

  LockPaint();
  fProgressTask.store(vntFilling);
  MIO()->SetAborting(false);
  struct TPaintGuard {
    TVNCustomMView& View;
    ~TPaintGuard() { View.UnlockPaint(); }
  } guard{*this};

  const std::vector<std::string> excluded = SplitExtensions(ExcludeExtensions);
  const std::vector<std::string> masks = SplitExtensions(FilterMask);
  const TVNFilenameFilter filter(FilenameFilter);
  const std::string folder = IncludeTrailingPathDelimiter(Directory);

  // Items the fill looks at: no "." and "..", folders only when asked for, hidden ones only when
  // asked for; neither regular files nor folders (FIFOs, sockets, devices) never.
  auto listed = [&](const TVNSearchRec& r) {
    if (r.IsSystem()) return false;
    if (r.IsDirectory() && !bShowFolders) return false;
    if (r.IsHidden() && !bShowHiddenFiles) return false;
    return true;
  };

  // Progress is reported only when the images are loaded during the fill. It needs a total
  // beforehand, hence the extra pass over the folder.
  const bool progress = !LoadOnDemand && OnProgress;
  int total = 0;
  if (progress) {
    TVNDirectoryReader counter;
    TVNSearchRec r;
    if (counter.Open(folder, "*.*"))
      while (counter.Next(r) && (Limit < 0 || total < Limit))
        if (listed(r)) ++total;
  }

  TVNDirectoryReader reader;
  TVNSearchRec rec;
  int seen = 0, added = 0;
  if (reader.Open(folder, "*.*")) {
    while (reader.Next(rec)) {
      if (!listed(rec)) continue;
      ++seen;
      if (progress) OnProgress(this, MulDiv(seen, 100, total));
      const std::string path = folder + rec.Name;
      std::string ext = VNExtractFileExt(rec.Name);
      if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
      ext = LowerAscii(ext);
      const bool isFolder = rec.IsDirectory();
      bool accepted = isFolder;
      if (!isFolder) {
        // A file must pass every test: a usable format, an extension that isn't excluded, one of
        // the mask's extensions if there are any, and the name filter. Content detection runs only
        // when asked for and when unknown formats aren't accepted anyway. Folders skip all this.
        accepted = (AllowUnknownFormats || (DetectFileFormat && VNDetectFileType(path, 0) != ioUnknown) ||
                    VNIsSupportedFile(path, IncludeVideoFiles)) &&
                   !Contains(excluded, ext) && (masks.empty() || Contains(masks, ext)) && filter.Matches(rec.Name);
      }
      if (!accepted) continue;
      // Tested after acceptance, so rejected files don't use up the limit; 0 adds nothing and a
      // negative value means no limit.
      if (Limit >= 0 && added >= Limit) break;
      if (MIO()->Aborting()) break;
      bool allow = true;
      if (OnImageAdd)
        OnImageAdd(this, ImageCount(), path, isFolder, rec.IsHidden(), rec.Size, rec.CreationTime, rec.Time, allow);
      if (!allow) continue;
      AddEntry(path, isFolder, rec.Size, rec.CreationTime, rec.Time, LoadOnDemand, DefaultTopText, DefaultInfoText,
               DefaultBottomText);
      ++added;
    }
  }
  fSortKey = vndtFilename;

  if (!LoadOnDemand) {
    if (OnProgress) OnProgress(this, 100);
    if (OnFinishWork) OnFinishWork(this);
    fProgressTask.store(vntUnknown);
  }
}

int TVNCustomMView::AppendFile(const std::string& Path, TVNVarnixMViewDefaultText DefaultBottomText) {
  // A file that can't be examined is still added, with size and dates of 0. The modification time
  // serves as creation date too, and loading waits until the image is needed.
  struct stat st {};
  int64_t size = 0;
  TDateTime written = 0;
  if (::stat(Path.c_str(), &st) == 0) {
    size = int64_t(st.st_size);
    written = VNUnixToDateTime(int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec));
  }
  return AddEntry(Path, false, size, written, written, true, vndtNone, vndtNone, DefaultBottomText);
}

int TVNCustomMView::AddEntry(const std::string& Path, bool IsFolder, int64_t Size, TDateTime CreateDate,
                             TDateTime EditDate, bool LoadOnDemand, TVNVarnixMViewDefaultText DefaultTopText,
                             TVNVarnixMViewDefaultText DefaultInfoText, TVNVarnixMViewDefaultText DefaultBottomText) {
  int idx;
  {
    TVNLock lock(fThreadCS);
    idx = fVNMBitmap->Count();
    fVNMBitmap->InsertImage(idx);
    if ((fSelectionMode == imsAuto && fSelectedImage < 0) || fSelectionMode == imsAlways) {
      fSelectedImage = idx;
      fMultiSelectedImages.assign(1, idx);
      fSelectAnchor = idx;
    }
  }
  // Called without the lock taken here. The entry is looked up again afterwards, because the
  // handler may have changed the list.
  if (OnCreateImage) OnCreateImage(this, idx);
  {
    TVNLock lock(fThreadCS);
    TVNImageInfo* e = Info(idx);
    if (!e) return idx;
    if (IsFolder) e->SourceType = vnstFolderIcon;
    e->Filename = Path;
    // -1 marks an entry that is loaded by file name; an ID of 0 or more makes ObtainImageNow ask
    // the image request events instead.
    e->ID = -1;
    e->FileSize = Size;
    e->CreateDate = CreateDate;
    e->EditDate = EditDate;
    e->OnDemand = LoadOnDemand;
    e->TopText = DefaultTextFor(Path, DefaultTopText);
    e->InfoText = DefaultTextFor(Path, DefaultInfoText);
    e->BottomText = DefaultTextFor(Path, DefaultBottomText);
  }
  fAllDisplayed.store(false);
  if (!LoadOnDemand) ObtainImageNow(idx, false, false);
  return idx;
}

// ---------------------------------------------------------------------------------------------
// Clearing and cancelling

void TVNCustomMView::CancelLoads(bool WaitOneSecond) {
  {
    // The queue is emptied under the same lock that orphans the running loads, so the starter
    // can't turn an old request into a new loader in between.
    TVNLock lock(fThreadCS);
    fLookAheadList.clear();
    fThreadRequests.clear();
    for (auto& l : fThreadPoolIO) {
      if (l->Tag == -1) continue;
      // The loader can't be freed yet because its thread may still run. -2 makes LoaderFinished
      // drop the result, and both flags are set because a load that is just starting may clear its
      // own abort flag.
      l->Tag = -2;
      l->Cancelled.store(true);
      l->IO->SetAborting(true);
    }
  }
  NotifyIdleChange();
  if (!WaitOneSecond) return;
  // Sleeps at most ten times 100 ms. Loads that take longer stay in the pool as orphans and are
  // collected later, so a slow file doesn't hold up the caller until it is done.
  for (int i = 0; i < 10; ++i) {
    std::vector<std::unique_ptr<TLoader>> done;
    bool remaining;
    {
      TVNLock lock(fThreadCS);
      CollectFinished(done, false);
      remaining = !fThreadPoolIO.empty();
    }
    done.clear();
    if (!remaining) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void TVNCustomMView::Clear() {
  // Orphans the loads before the entries go, so that a late result can't land in a new entry with
  // the same index.
  CancelLoads(true);
  TVNLock lock(fThreadCS);
  fVNMBitmap->Clear();
  fMultiOnDemands.clear();
  fMultiOnDemandNames.clear();
  fCacheList = std::make_unique<TVNVirtualImageList>("ICACHE", true);
  fSelectedImage = -1;
  fMultiSelectedImages.clear();
  fSelectAnchor = -1;
  fAllDisplayed.store(false);
  InvalidateCell(-1);
}

// ---------------------------------------------------------------------------------------------
// Selection

int TVNCustomMView::SelectedImage() { return fSelectedImage; }

void TVNCustomMView::SetSelectedImage(int idx) {
  {
    TVNLock lock(fThreadCS);
    // An index outside the list means no selection, which is how DeselectAll uses -1. Selection,
    // anchor and multi-selection are changed together so that they agree.
    if (idx < 0 || idx >= fVNMBitmap->Count()) idx = -1;
    fSelectedImage = idx;
    fSelectAnchor = idx;
    if (idx >= 0) fMultiSelectedImages.assign(1, idx);
    else fMultiSelectedImages.clear();
  }
  InvalidateCell(-1);
}

void TVNCustomMView::SetEnableMultiSelect(bool Value) {
  fEnableMultiSelect = Value;
  if (!Value) {
    if (fSelectedImage >= 0) fMultiSelectedImages.assign(1, fSelectedImage);
    else fMultiSelectedImages.clear();
  }
}

int TVNCustomMView::MultiSelectedImagesCount() {
  if (fEnableMultiSelect) return int(fMultiSelectedImages.size());
  return fSelectedImage >= 0 ? 1 : 0;
}

int TVNCustomMView::MultiSelectedImages(int i) {
  if (fEnableMultiSelect) return (i >= 0 && i < int(fMultiSelectedImages.size())) ? fMultiSelectedImages[i] : -1;
  return i == 0 ? fSelectedImage : -1;
}

bool TVNCustomMView::IsSelected(int idx) {
  if (idx < 0) return false;
  if (fEnableMultiSelect)
    return std::find(fMultiSelectedImages.begin(), fMultiSelectedImages.end(), idx) != fMultiSelectedImages.end();
  return idx == fSelectedImage;
}

void TVNCustomMView::DeselectAll() { SetSelectedImage(-1); }

void TVNCustomMView::UserSelect(int idx, bool Ctrl, bool Shift) {
  if (idx < 0 || idx >= ImageCount()) return;
  // With multi-selection enabled, this makes a plain click toggle entries instead of replacing the
  // selection.
  if (fMultiSelectionOptions.Contains(vnmsoForceCtrl)) Ctrl = true;
  const bool multi = fEnableMultiSelect && (Ctrl || Shift);
  if (!multi) {
    fMultiSelectedImages.assign(1, idx);
    fSelectAnchor = idx;
  } else if (Shift) {
    // The range runs from the anchor in either direction: anchor 6 and a click on 3 select 3 to 6.
    // Ctrl keeps what was selected before, and the anchor stays, so another Shift click stretches
    // from the same place. Entries already listed aren't added twice.
    const int a = fSelectAnchor >= 0 ? fSelectAnchor : idx;
    if (!Ctrl) fMultiSelectedImages.clear();
    for (int i = std::min(a, idx); i <= std::max(a, idx); ++i)
      if (std::find(fMultiSelectedImages.begin(), fMultiSelectedImages.end(), i) == fMultiSelectedImages.end())
        fMultiSelectedImages.push_back(i);
  } else {
    auto it = std::find(fMultiSelectedImages.begin(), fMultiSelectedImages.end(), idx);
    if (it != fMultiSelectedImages.end()) fMultiSelectedImages.erase(it);
    else fMultiSelectedImages.push_back(idx);
    fSelectAnchor = idx;
  }
  fSelectedImage = idx;
  InvalidateCell(-1);
  // Clears fMultiSelecting when the function ends, even if the handler throws, so the flag
  // describes only the event in progress.
  struct TMultiScope {
    bool& Flag;
    ~TMultiScope() { Flag = false; }
  } scope{fMultiSelecting};
  fMultiSelecting = multi;
  if (OnImageSelect) OnImageSelect(this, idx);
}

// ---------------------------------------------------------------------------------------------
// Lending

TVNBitmap* TVNCustomMView::GetTVNBitmap(int idx, bool FullResolution) {
  // The lock is held across lookup, load and loan, so no loader replaces the image in between.
  // ObtainImageNow takes it again, which requires fThreadCS to be recursive.
  TVNLock lock(fThreadCS);
  TVNImageInfo* e = Info(idx);
  if (!e) return nullptr;
  bool need = !e->image;
  // A thumbnail store may hold a reduced image. With an original of 4000 x 3000 and a stored 160 x
  // 120, a full-resolution request loads the file again; a vntNormal store skips this test.
  if (!need && FullResolution && fStoreType != vntNormal) {
    const int ow = fVNMBitmap->KnownOriginalWidth(idx), oh = fVNMBitmap->KnownOriginalHeight(idx);
    TVNVirtualImageList& list = fVNMBitmap->ImageList();
    need = list.ImageWidth(e->image) < ow || list.ImageHeight(e->image) < oh;
  }
  if (need) ObtainImageNow(idx, FullResolution, false);
  if (!fVNMBitmap->HasImage(idx)) return nullptr;
  return fVNMBitmap->GetTVNBitmap(idx);
}

void TVNCustomMView::ReleaseBitmap(int idx, bool SaveChanges) {
  TVNLock lock(fThreadCS);
  fVNMBitmap->ReleaseBitmap(idx, SaveChanges);
  // An edited image makes the reduced display copy outdated; the next LendDisplayBitmap makes a
  // new one.
  if (SaveChanges)
    if (TVNImageInfo* e = Info(idx)) DropDisplayCopy(*e);
}

void TVNCustomMView::DropDisplayCopy(TVNImageInfo& Entry) {
  if (!Entry.cacheImage) return;
  fCacheList->Delete(Entry.cacheImage);
  Entry.cacheImage = nullptr;
}

// Called from loader threads without fThreadCS and from LendDisplayBitmap with it, so it works on
// its arguments and the list's settings and touches no entry. Exceptions turn into nullptr, which
// callers take as no copy.
std::unique_ptr<TVNBitmap> TVNCustomMView::MakeDisplayCopy(TVNBitmap& Source, TColor Background) {
  std::unique_ptr<TVNBitmap> copy;
  try {
    int w = Source.Width(), h = Source.Height();
    if (w < 1 || h < 1) return nullptr;
    const bool larger = w > fThumbWidth || h > fThumbHeight;
    // Small images keep their size unless stretching is on: 80 x 60 in a 160 x 120 cell stays 80 x
    // 60, while 4000 x 3000 becomes 160 x 120.
    if (larger || fThumbnailOptionsEx.Contains(vntxStretchSmallImages)) VNFitSize(w, h, fThumbWidth, fThumbHeight, w, h);
    copy = FittedCopy(Source, w, h, fThumbnailDisplayFilter.load(), false);
    if (copy && copy->PixelFormat() != vn24RGB && !VNConvertPixelFormat(*copy, vn24RGB)) copy.reset();
    if (copy) copy->RemoveAlphaChannel(true, ColorToRGB(Background));
  } catch (...) {
    copy.reset();
  }
  return copy;
}

// Lends the cached copy if there is one; otherwise it reduces the stored image, caches the result
// and lends that. It doesn't load: an entry with neither gives nullptr. Each bitmap lent has to go
// back through ReturnDisplayBitmap.
TVNBitmap* TVNCustomMView::LendDisplayBitmap(int idx) {
  TVNLock lock(fThreadCS);
  TVNImageInfo* e = Info(idx);
  if (!e) return nullptr;
  if (e->cacheImage) return fCacheList->GetBitmap(e->cacheImage);
  if (!e->image) return nullptr;
  TVNVirtualImageList& list = fVNMBitmap->ImageList();
  TVNBitmap* src = list.GetBitmap(e->image);
  if (!src) return nullptr;
  std::unique_ptr<TVNBitmap> copy = MakeDisplayCopy(*src, e->Background);
  list.ReleaseBitmap(e->image, false);
  // The full image is not needed for painting any more: page it out unless someone holds it.
  if (list.LendCount(e->image) == 0) list.UnMapImage(e->image);
  if (!copy) return nullptr;
  e->cacheImage = fCacheList->AddImage(*copy);
  return fCacheList->GetBitmap(e->cacheImage);
}

void TVNCustomMView::ReturnDisplayBitmap(TVNBitmap* Bitmap) {
  if (!Bitmap) return;
  TVNLock lock(fThreadCS);
  fCacheList->ReleaseBitmap(Bitmap, false);
}

// The original sizes are filled in even when the answer is false for lack of an image; for an
// index outside the list they are 0.
bool TVNCustomMView::CopyStoredImage(int idx, TVNBitmap& Out, int& OriginalWidth, int& OriginalHeight) {
  TVNLock lock(fThreadCS);
  OriginalWidth = OriginalHeight = 0;
  if (!Info(idx)) return false;
  OriginalWidth = fVNMBitmap->KnownOriginalWidth(idx);
  OriginalHeight = fVNMBitmap->KnownOriginalHeight(idx);
  return fVNMBitmap->HasImage(idx) && fVNMBitmap->CopyToTVNBitmap(idx, Out);
}

void TVNCustomMView::StoreFinishedImage(int idx, TVNBitmap& Picture) {
  TVNLock lock(fThreadCS);
  TVNImageInfo* e = Info(idx);
  if (!e) return;
  DropDisplayCopy(*e);
  // The finished picture may differ in size from the file, so the known original size is read
  // before storing and put back after it.
  const int ow = fVNMBitmap->KnownOriginalWidth(idx), oh = fVNMBitmap->KnownOriginalHeight(idx);
  fVNMBitmap->StoreImage(idx, Picture, nullptr, false);
  fVNMBitmap->SetImageOriginalWidth(idx, ow);
  fVNMBitmap->SetImageOriginalHeight(idx, oh);
}

void TVNCustomMView::DropImage(int idx) {
  TVNLock lock(fThreadCS);
  TVNImageInfo* e = Info(idx);
  if (!e) return;
  fVNMBitmap->ClearImage(idx);
  if ((e = Info(idx))) DropDisplayCopy(*e);
}

// ---------------------------------------------------------------------------------------------
// Loading parameters and the picture of failed entries

bool TVNCustomMView::IsLargeFile(int idx) {
  TVNImageInfo* e = Info(idx);
  return e && fDeprioritizeLargeImages > 0 && e->FileSize > fDeprioritizeLargeImages;
}

void TVNCustomMView::SetupLoadParams(TIOParams& Params, int idx, bool FullResolution) {
  Params.SetImageIndex(0);
  // Full-size loads pass no target size and refuse embedded thumbnails, which would be smaller
  // than the picture.
  if (fStoreType == vntNormal || fStoreType > vntFastThumb || FullResolution) {
    Params.OptimizeLoadingParams(0, 0, true);
    Params.SetGetThumbnail(false);
    Params.SetGetMetaData(true);
  } else {
    // The target allows for the share that clipping takes: a 100-pixel thumbnail with a clipping
    // of 25 is loaded at 125. Fast thumbnails double that to 250, as they are stored without the
    // resampling that vntThumb gets.
    int w = int(int64_t(fThumbWidth) * (100 + fThumbnailClipping) / 100);
    int h = int(int64_t(fThumbHeight) * (100 + fThumbnailClipping) / 100);
    if (fStoreType == vntFastThumb) {
      w *= 2;
      h *= 2;
    }
    const bool embedded =
        (IsLargeFile(idx) && fDeprioritizeLargeImageMethod == vnliThumbnail) || fEnableLoadEXIFThumbnails;
    Params.OptimizeLoadingParams(w, h, embedded);
    if (!embedded) Params.SetGetThumbnail(false);
    Params.SetGetMetaData(fIOOptionsEx.Contains(vnixWantParams) || embedded || fEnableAdjustOrientation ||
                          fStoreType == vntThumb);
  }
  Params.SetEnableAdjustOrientation(fEnableAdjustOrientation);
  // Comes last, so that a handler can override what was chosen above.
  if (OnCreateParams) OnCreateParams(this, idx, Params);
}

void TVNCustomMView::SetFailedPicture(int idx) {
  TVNImageInfo* e = Info(idx);
  if (!e) return;
  const bool folder = e->SourceType == vnstFolderIcon || e->SourceType == vnstDeviceIcon;
  if (OnWrongImage && !folder && !fThumbnailOptionsEx.Contains(vntxOnlyShowIcons)) {
    TVNBitmap blank(fThumbWidth, fThumbHeight, vn24RGB);
    blank.Fill(double(clWhite));
    bool handled = false;
    OnWrongImage(this, blank, idx, handled);
    if (handled) {
      // Marks the picture as the handler's, which also keeps DisplayRange from removing the entry
      // as corrupted, because that looks for vnstFileIcon.
      e->SourceType = vnstCustomImage;
      StoreFailedPicture(idx, blank);
      return;
    }
  }
  if (!folder) e->SourceType = vnstFileIcon;
  std::string name;
  int frame = 0;
  SplitFrameName(e->Filename, name, frame);
  const bool exists = folder ? DirectoryExists(name) : FileExists(name);
  // An existing folder gets the folder picture and, with icons for unknown formats on, an existing
  // file gets the document. Otherwise internal icons give the crossed-out document for a missing
  // item and the plain one for an existing file. What is left gets the question mark.
  TPictureKind kind;
  if ((folder || fThumbnailOptionsEx.Contains(vntxShowIconForUnknownFormat)) && exists)
    kind = e->SourceType == vnstFolderIcon ? pkFolder : pkDocument;
  else if (fThumbnailOptionsEx.Contains(vntxEnableInternalIcons))
    kind = (!exists || fThumbnailOptionsEx.Contains(vntxShowIconForUnknownFormat)) ? pkMissing : pkDocument;
  else
    kind = pkQuestion;
  std::unique_ptr<TVNBitmap> pic = Pictures().Get(kind, fThumbWidth, fThumbHeight);
  if (pic) StoreFailedPicture(idx, *pic);
  else DropDisplayCopy(*e);
}

// The failure picture is the entry's image as well as its display copy, so that whoever asks the
// list for the image (the composer) draws it like any other; the entry's original size stays as it
// was (0 for a file that never loaded), so its size captions stay empty.
void TVNCustomMView::StoreFailedPicture(int idx, TVNBitmap& Picture) {
  TVNImageInfo* e = Info(idx);
  if (!e) return;
  DropDisplayCopy(*e);
  if (Picture.IsEmpty()) return;
  const int ow = e->ImageOriginalWidth, oh = e->ImageOriginalHeight;
  fVNMBitmap->StoreImage(idx, Picture, nullptr, false);
  e = Info(idx);
  if (!e) return;
  e->ImageOriginalWidth = ow;
  e->ImageOriginalHeight = oh;
  e->cacheImage = fCacheList->AddImage(Picture);
}

std::unique_ptr<TVNBitmap> TVNCustomMView::MakeThumbnailCopy(TVNBitmap& Source) {
  if (Source.IsEmpty()) return nullptr;
  const int maxW = int(int64_t(fThumbWidth) * (100 + fThumbnailClipping) / 100);
  const int maxH = int(int64_t(fThumbHeight) * (100 + fThumbnailClipping) / 100);
  const bool stretch = fThumbnailOptionsEx.Contains(vntxStretchSmallImages);
  const bool fits = Source.Width() <= maxW && Source.Height() <= maxH;
  if (fits && !stretch) return nullptr;
  int w, h;
  VNFitSize(Source.Width(), Source.Height(), maxW, maxH, w, h);
  // nullptr tells the caller to store the source itself, which saves a copy when nothing would
  // change.
  if (w == Source.Width() && h == Source.Height()) return nullptr;
  return FittedCopy(Source, w, h, fThumbnailResampleFilter, true);
}

void TVNCustomMView::StoreLoaded(int idx, TVNBitmap& Bitmap, TIOParams* Params, TVNBitmap* Thumb) {
  TVNImageInfo* e = Info(idx);
  if (!e) return;
  DropDisplayCopy(*e);
  // The store gets the thumbnail if there is one, but the sizes below are taken from the loaded
  // bitmap or its params.
  TVNBitmap& stored = Thumb ? *Thumb : Bitmap;
  fVNMBitmap->StoreImage(idx, stored, Params, false);
  e = Info(idx);
  if (!e) return;
  int ow = Bitmap.Width(), oh = Bitmap.Height();
  if (Params) {
    // A load may already be reduced, so the size in the params wins over the bitmap's: a 4000 x
    // 3000 file read at 500 x 375 is still recorded as 4000 x 3000. Both values must be positive
    // to be used.
    if (Params->OriginalWidth() > 0 && Params->OriginalHeight() > 0) {
      ow = Params->OriginalWidth();
      oh = Params->OriginalHeight();
    }
    if (Params->FileType() == ioPNG) e->Background = TRGB2TColor(Params->PNG_Background());
    else if (Params->FileType() == ioGIF) e->Background = TRGB2TColor(Params->GIF_Background());
    if (VNGlobalSettings().UseEXIFDateTime()) {
      const TDateTime d = Params->EXIF_DateTimeOriginal2();
      if (d > 0) e->CreateDate = d;
    }
  }
  e->ImageOriginalWidth = ow;
  e->ImageOriginalHeight = oh;
}

// ---------------------------------------------------------------------------------------------
// Synchronous loading

void TVNCustomMView::ObtainImage(TVNCustomMultiBitmap& Store, int idx) {
  // A store that isn't the current one can't trigger loads here, because its index would refer to
  // a different entry.
  if (&Store != fVNMBitmap) return;
  ObtainImageNow(idx, false, false);
}

// Loads one entry on the calling thread and answers whether it succeeded; a failed load leaves a
// failure picture. fThreadCS is held throughout, so event handlers run under it and must not wait
// for another thread that needs it.
bool TVNCustomMView::ObtainImageNow(int idx, bool FullResolution, bool ParamsOnly) {
  if (fVNMBitmap->IsVirtual()) return false;
  TVNLock lock(fThreadCS);
  TVNImageInfo* e = Info(idx);
  if (!e) return false;
  // A queued or running load of the same entry is given up first, so that the file isn't loaded
  // twice and a late result can't replace this one.
  RemoveRequest(idx);
  fLookAheadList.erase(std::remove(fLookAheadList.begin(), fLookAheadList.end(), idx), fLookAheadList.end());
  OrphanLoadOf(idx);

  auto bmp = std::make_unique<TVNBitmap>();
  TVarnixIO* io = nullptr;
  bool ok = false;
  try {
    const bool folder = e->SourceType == vnstFolderIcon || e->SourceType == vnstDeviceIcon;
    // Entries with an ID get their picture from an event and ignore the file name.
    // OnImageIDRequestEx takes precedence, and a bitmap left empty counts as failure.
    if (e->ID >= 0) {
      if (OnImageIDRequestEx) OnImageIDRequestEx(this, idx, e->ID, *bmp);
      else if (OnImageIDRequest) OnImageIDRequest(this, e->ID, *bmp);
      ok = !bmp->IsEmpty();
    } else if (!e->Filename.empty() && !folder && !fThumbnailOptionsEx.Contains(vntxOnlyShowIcons)) {
      std::string name = e->Filename;
      if (OnGetLoadFilename) OnGetLoadFilename(this, idx, name);
      std::string plain;
      int frame = 0;
      const bool framed = SplitFrameName(name, plain, frame);
      io = fVarnixIO.get();
      if (framed) {
        // One loader per multi-frame file, kept open for its other frames.
        auto it = std::find(fMultiOnDemandNames.begin(), fMultiOnDemandNames.end(), plain);
        // fMultiOnDemandNames and fMultiOnDemands run in parallel: the position of the name is the
        // position of its loader, so both must be changed together. Clear empties them.
        if (it == fMultiOnDemandNames.end()) {
          fMultiOnDemandNames.push_back(plain);
          fMultiOnDemands.push_back(std::make_unique<TVarnixIO>(this));
          io = fMultiOnDemands.back().get();
        } else {
          io = fMultiOnDemands[size_t(it - fMultiOnDemandNames.begin())].get();
        }
      }
      e = Info(idx);  // events may have changed the list
      if (!e) return false;
      // bmp is local, while the component outlives this call, so it must be detached again before
      // each return below.
      io->SetAttachedVNBitmap(bmp.get());
      io->SetAsyncMode(false);
      io->SetBackground(e->Background);
      io->OnProgress = OnIOProgress;
      if (OnIOProgress && OnFinishWork) {
        TNotifyEvent finish = OnFinishWork;
        io->OnFinishWork = [this, finish](TObject*) { finish(this); };
      } else {
        io->OnFinishWork = nullptr;
      }
      SetupLoadParams(io->Params(), idx, FullResolution);
      io->SetAutoAdjustDPI(fVarnixMIO ? fVarnixMIO->AutoAdjustDPI() : false);
      // Set after SetupLoadParams, which resets the index to 0. "anim.gif::3" therefore loads
      // index 3.
      if (framed) io->Params().SetImageIndex(frame);
      const bool byExtension = !framed && fIOOptionsEx.Contains(vnixLoadOnlyByFileExt);
      if (ParamsOnly && ReadParamsOnly(*io, framed ? plain : name, byExtension, ok)) {
        const TIOParams& p = io->Params();
        ok = ok && !(p.Width() < 2 && p.Height() < 2);
      } else {
        if (framed) ok = io->LoadFromFileAuto(plain);
        else if (byExtension) ok = io->LoadFromFile(name, false);
        else ok = io->LoadFromFileAuto(name);
        // Rejected only when both sides are below 2 pixels, so a 1 x 500 line still counts as an
        // image.
        ok = ok && !io->Aborting() && !(bmp->Width() < 2 && bmp->Height() < 2);
      }
      if (ok && framed) {
        const TIOParams& p = io->Params();
        if (p.FileType() == ioGIF) e->DTime = p.GIF_DelayTime() * 10.0;
        else if (p.FileType() == ioDICOM) e->DTime = p.DICOM_FrameTime();
      }
    }
  } catch (...) {
    ok = false;
  }
  e = Info(idx);
  if (!e) {
    if (io) io->SetAttachedVNBitmap(nullptr);
    return false;
  }
  if (!ok) {
    if (io) io->SetAttachedVNBitmap(nullptr);
    SetFailedPicture(idx);
    return false;
  }
  // Clears the mark of an earlier failure, so that a file that loads now isn't taken for
  // corrupted; folder and device entries keep their kind.
  if (e->SourceType != vnstFolderIcon && e->SourceType != vnstDeviceIcon) e->SourceType = vnstDefault;
  TIOParams* params = io ? &io->Params() : nullptr;
  if (ParamsOnly) {
    if (params && fVNMBitmap->ParamsEnabled())
      if (TIOParams* dst = fVNMBitmap->GetParams(idx)) dst->Assign(*params);
  } else {
    std::unique_ptr<TVNBitmap> thumb;
    if (fStoreType == vntThumb && !FullResolution) thumb = MakeThumbnailCopy(*bmp);
    StoreLoaded(idx, *bmp, params, thumb.get());
  }
  if (io) io->SetAttachedVNBitmap(nullptr);
  fAllDisplayed.store(false);
  if (idx == fSelectedImage) SelectedBitmapChanged();
  if (OnImageLoaded) OnImageLoaded(this, idx);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Requests and the pool (callers hold fThreadCS)

bool TVNCustomMView::IsVisibleOrAhead(int idx) {
  const int first = fVisibleFirst.load();
  if (first < 0 || fMaintainInvisibleImages == -1) return true;  // no view range known
  if (idx >= first && idx <= fVisibleLast.load()) return true;
  return std::find(fLookAheadList.begin(), fLookAheadList.end(), idx) != fLookAheadList.end();
}

// Low-priority requests are stored as index + VNDeprioritizedRequest, so the remainder gives the
// index back for both kinds. Code that reads the queue has to do the same, and indexes must stay
// below that constant.
void TVNCustomMView::DropInvisibleRequests() {
  fThreadRequests.erase(std::remove_if(fThreadRequests.begin(), fThreadRequests.end(),
                                       [this](int r) { return !IsVisibleOrAhead(r % VNDeprioritizedRequest); }),
                        fThreadRequests.end());
}

void TVNCustomMView::RemoveRequest(int idx) {
  fThreadRequests.erase(std::remove_if(fThreadRequests.begin(), fThreadRequests.end(),
                                       [idx](int r) { return r % VNDeprioritizedRequest == idx; }),
                        fThreadRequests.end());
}

// Detaches the load from its entry without waiting for it: the loader is told to abort, its result
// is dropped and CollectFinished releases it later.
void TVNCustomMView::OrphanLoadOf(int idx) {
  for (auto& l : fThreadPoolIO)
    if (l->Tag == idx) {
      l->Tag = -2;
      l->Cancelled.store(true);
      l->IO->SetAborting(true);
    }
}

// Orphaned loads have Tag -2 and don't match, so an entry whose load was cancelled can be
// requested again at once.
bool TVNCustomMView::IsQueuedOrLoading(int idx) {
  for (int r : fThreadRequests)
    if (r % VNDeprioritizedRequest == idx) return true;
  for (auto& l : fThreadPoolIO)
    if (l->Tag == idx) return true;
  return false;
}

// Moves finished loaders to Out instead of freeing them, because freeing joins a thread and
// callers do that after releasing the lock. With AbortInvisible it also cancels loads whose
// entries are out of view.
void TVNCustomMView::CollectFinished(std::vector<std::unique_ptr<TLoader>>& Out, bool AbortInvisible) {
  for (auto& l : fThreadPoolIO) {
    // Started must be set: before that, AsyncRunning can be 0 simply because the load hasn't
    // begun.
    if (l->Tag == -1 || !l->Started || l->Completing) continue;
    // A load whose thread ended without announcing its end (a file that vanished, say).
    if (l->IO->AsyncRunning() == 0) CompleteLost(*l);
  }
  for (auto it = fThreadPoolIO.begin(); it != fThreadPoolIO.end();) {
    // A loader the starter is still starting is left to it, even when its load ended already.
    if ((*it)->Tag == -1 && (*it)->Started) {
      Out.push_back(std::move(*it));
      it = fThreadPoolIO.erase(it);
    } else {
      if (AbortInvisible && (*it)->Tag >= 0 && !IsVisibleOrAhead((*it)->Tag)) {
        (*it)->Tag = -2;
        (*it)->Cancelled.store(true);
        (*it)->IO->SetAborting(true);
      }
      ++it;
    }
  }
}

// Decides whether DisplayRange may throw an image away to save memory. An entry with neither a
// file marked on demand nor an ID with a handler could not be filled again.
bool TVNCustomMView::CanReload(int idx) {
  TVNImageInfo* e = Info(idx);
  if (!e) return false;
  return (!e->Filename.empty() && e->OnDemand) || (e->ID >= 0 && (OnImageIDRequest || OnImageIDRequestEx));
}

int TVNCustomMView::JobsRunning() {
  TVNLock lock(fThreadCS);
  // Cancelled loads and those whose result is stored aren't counted, although their threads may
  // still be finishing; WaitForLoads is stricter and waits for those too.
  int n = 0;
  for (auto& l : fThreadPoolIO)
    if (l->Tag >= 0 && !l->Reported) ++n;
  return n;
}

int TVNCustomMView::JobsWaiting() {
  TVNLock lock(fThreadCS);
  return int(fThreadRequests.size());
}

void TVNCustomMView::NotifyIdleChange() {
  { std::lock_guard<std::mutex> g(fIdleLock); }
  fIdleCond.notify_all();
}

bool TVNCustomMView::WaitForLoads(uint32_t Timeout) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    {
      TVNLock lock(fThreadCS);
      bool busy = !fThreadRequests.empty();
      for (auto& l : fThreadPoolIO)
        if (l->Tag != -1) busy = true;
      if (!busy) return true;
    }
    if (Timeout != INFINITE &&
        std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(Timeout))
      return false;
    std::unique_lock<std::mutex> lk(fIdleLock);
    // The check above doesn't hold fIdleLock, so a notification can slip in before this wait; the
    // 10 ms limit bounds the delay this causes.
    fIdleCond.wait_for(lk, std::chrono::milliseconds(10));
  }
}

// Answers false when the entry can't be loaded in the background, which tells DisplayRange to load
// it itself: frames of multi-frame files, folders, metafiles and entries with an ID or no file
// name. Position is the place in the queue; a negative one means look-ahead, added at the end with
// low priority.
bool TVNCustomMView::RequestImage(int idx, int Position) {
  TVNLock lock(fThreadCS);
  TVNImageInfo* e = Info(idx);
  if (!e || fShutdown) return false;
  std::string plain;
  int frame = 0;
  if (SplitFrameName(e->Filename, plain, frame)) return false;
  if (e->SourceType == vnstFolderIcon || e->SourceType == vnstDeviceIcon) return false;
  const std::string ext = LowerAscii(VNExtractFileExt(e->Filename));
  if (ext == ".emf" || ext == ".wmf") return false;
  if (e->ID >= 0 || e->Filename.empty()) return false;
  EnsureStarter();
  if (!e->image) DropInvisibleRequests();
  const int count = int(fThreadRequests.size());
  if (Position > count) Position = count;
  auto it = std::find_if(fThreadRequests.begin(), fThreadRequests.end(),
                         [idx](int r) { return r % VNDeprioritizedRequest == idx; });
  if (it != fThreadRequests.end()) {
    // A queued entry is moved rather than added twice. Look-ahead leaves it where it is, while a
    // request for a visible entry also removes the low-priority mark unless the file is large.
    if (Position >= 0) {
      int r = *it;
      fThreadRequests.erase(it);
      if (!IsLargeFile(idx)) r = idx;
      // The erase shortened the queue, so the position is limited again: moving the sole request
      // to position 1 inserts it at 0.
      fThreadRequests.insert(fThreadRequests.begin() + std::min<int>(Position, int(fThreadRequests.size())), r);
    }
  } else if (!IsQueuedOrLoading(idx)) {
    for (auto& l : fThreadPoolIO)
      if (l->Tag >= 0 && !IsVisibleOrAhead(l->Tag)) {
        l->Tag = -2;
        l->Cancelled.store(true);
        l->IO->SetAborting(true);
      }
    if (Position < 0) fThreadRequests.push_back(idx + VNDeprioritizedRequest);
    else fThreadRequests.insert(fThreadRequests.begin() + Position, IsLargeFile(idx) ? idx + VNDeprioritizedRequest : idx);
  }
  fResumeEvent.Set();
  return true;
}

// ---------------------------------------------------------------------------------------------
// The starter thread

void TVNCustomMView::EnsureStarter() {
  if (fThreadStarter.joinable() || fShutdown) return;
  fThreadStarter = std::thread([this] {
    try {
      StarterExecute();
    } catch (...) {
      // The starter must never end the process; pending requests stay until the list is freed.
    }
  });
}

// Each round collects finished loaders, drops stale requests and fills free pool slots under the
// lock, then frees and starts loaders outside it. The first wait is there because nothing can be
// done before a request arrives.
void TVNCustomMView::StarterExecute() {
  fResumeEvent.WaitFor(INFINITE);
  while (!fStarterTerminated.load()) {
    std::vector<std::unique_ptr<TLoader>> done;
    std::vector<TLoader*> toStart;
    bool busy = false;
    {
      TVNLock lock(fThreadCS);
      CollectFinished(done, true);
      DropInvisibleRequests();
      // Cancelled loads count as running until they have finished, so the pool size limits the
      // loads in progress and not just the useful ones.
      int running = 0;
      for (auto& l : fThreadPoolIO)
        if (l->Tag != -1) ++running;
      const int pool = fThreadPoolSize.load();
      while (!fThreadRequests.empty() && running < pool) {
        auto pick = fThreadRequests.begin();
        // With deprioritizing on, the first normal request goes ahead of low-priority ones
        // wherever it stands; when none is left, the front of the queue is taken.
        if (fDeprioritizeLargeImages > 0) {
          auto normal = std::find_if(fThreadRequests.begin(), fThreadRequests.end(),
                                     [](int r) { return r < VNDeprioritizedRequest; });
          if (normal != fThreadRequests.end()) pick = normal;
        }
        const int idx = *pick % VNDeprioritizedRequest;
        fThreadRequests.erase(pick);
        TVNImageInfo* e = Info(idx);
        if (!e || e->image || IsQueuedOrLoading(idx)) continue;
        auto l = std::make_unique<TLoader>();
        // This pointer stays good when the unique_ptr moves into the pool, as the object itself
        // doesn't move. CollectFinished releases the loader only when Tag is -1 and Started is
        // set.
        TLoader* lp = l.get();
        l->Bitmap = std::make_unique<TVNBitmap>();
        l->IO = std::make_unique<TVarnixIO>(this);
        l->Tag = idx;
        l->IO->SetAttachedVNBitmap(l->Bitmap.get());
        l->IO->SetBackground(e->Background);
        SetupLoadParams(l->IO->Params(), idx, false);
        l->IO->OnFinishWork = [this, lp](TObject*) { LoaderFinished(lp); };
        // A cancelled load stops at its next progress report, even when the cancel came before
        // the loader cleared its abort flag.
        l->IO->OnProgress = [lp](TObject*, int) {
          if (lp->Cancelled.load()) lp->IO->AbortingFlag().store(true);
        };
        l->IO->SetAsyncMode(true);
        // Copied, since StartLoader runs without the lock and the entry may be gone by then.
        l->FileName = e->Filename;
        if (OnGetLoadFilename) OnGetLoadFilename(this, idx, l->FileName);
        fThreadPoolIO.push_back(std::move(l));
        toStart.push_back(lp);
        ++running;
      }
      busy = !fThreadRequests.empty() || running > 0;
    }
    done.clear();  // outside the lock: each joins a thread that has finished its work
    for (TLoader* l : toStart) StartLoader(*l);
    NotifyIdleChange();
    if (fStarterTerminated.load()) break;
    // Completions and new requests signal the event; the timeout catches loads that ended
    // without a completion.
    fResumeEvent.WaitFor(busy ? 50 : INFINITE);
  }
}

// Loads that can't or shouldn't run are marked aborted and completed here, so that they take the
// same path through LoaderFinished as a failed load. Otherwise the load goes on asynchronously
// after this returns.
void TVNCustomMView::StartLoader(TLoader& L) {
  TVarnixIO& io = *L.IO;
  bool now = false;  // complete at once
  try {
    if (L.Cancelled.load()) {
      io.SetAborting(true);
      now = true;
    } else if (L.FileName.empty() || fThumbnailOptionsEx.Contains(vntxOnlyShowIcons)) {
      io.Params().SetDefaultParams();
      io.SetAborting(true);
      now = true;
    } else if (IsArchiveName(L.FileName)) {
      io.SetAborting(true);
      now = true;
    } else {
      bool wic = fWicFastLoading && !fEnableLoadEXIFThumbnails && !fEnableLoadExplorerThumbnails;
      if (fStoreType != vntNormal && VNFileTypeFromFileName(L.FileName) == ioJPEG) wic = false;
      io.SetWicFastLoading(wic);
      if (fIOOptionsEx.Contains(vnixLoadOnlyByFileExt)) io.LoadFromFile(L.FileName, false);
      else io.LoadFromFileAuto(L.FileName);
    }
  } catch (...) {
    io.SetAborting(true);
    now = true;
  }
  bool complete = false;
  {
    TVNLock lock(fThreadCS);
    // Set after the load call has returned, as CollectFinished doesn't release the loader before
    // this and the call still uses it.
    L.Started = true;
    complete = now && !L.Completing;
  }
  if (complete) LoaderFinished(&L);
}

// The abort flag makes LoaderFinished treat the load as failed, which gives the entry a failure
// picture unless it was orphaned.
void TVNCustomMView::CompleteLost(TLoader& L) {
  L.IO->SetAborting(true);
  LoaderFinished(&L);
}

// Ends a load in steps: claim the completion under the lock, make the reduced copies outside it,
// store everything under the lock, post the messages, and finally release the loader by setting
// Tag to -1. A failed load stores its picture in the first step. It is called when the load
// finishes, and also for loads that were lost or could not start.
void TVNCustomMView::LoaderFinished(TLoader* L) {
  TVarnixIO& io = *L->IO;
  const bool failed = io.Aborting() || L->Cancelled.load() || !L->Bitmap || L->Bitmap->Width() == 0;
  int idx;
  TColor background = clWhite;
  {
    TVNLock lock(fThreadCS);
    // The normal end and CompleteLost can both arrive here; the first one sets Completing and the
    // other leaves.
    if (L->Completing) return;
    L->Completing = true;
    // During shutdown nothing is stored or reported; Tag -1 just lets the loader be released.
    if (fDestroying.load()) {
      L->Tag = -1;
      fResumeEvent.Set();
      return;
    }
    idx = L->Tag;
    if (idx >= 0 && failed) SetFailedPicture(idx);
    if (TVNImageInfo* e = Info(idx)) background = e->Background;
  }
  // The copies are made outside the lock: the thumbnail for thumbnail stores, and the display
  // copy, so that painting does not have to reduce the image on the user-interface thread.
  std::unique_ptr<TVNBitmap> thumb, display;
  if (idx >= 0 && !failed) {
    try {
      if (fStoreType == vntThumb) thumb = MakeThumbnailCopy(*L->Bitmap);
      display = MakeDisplayCopy(thumb ? *thumb : *L->Bitmap, background);
    } catch (...) {
      thumb.reset();
      display.reset();
    }
  }
  bool stored = false;
  {
    TVNLock lock(fThreadCS);
    // Read again, since the load may have been cancelled or its entry renumbered while the copies
    // were being made. A negative Tag means that the result is dropped.
    idx = L->Tag;
    if (idx >= 0) {
      if (!failed) {
        try {
          if (TVNImageInfo* e = Info(idx))
            if (e->SourceType != vnstFolderIcon && e->SourceType != vnstDeviceIcon) e->SourceType = vnstDefault;
          StoreLoaded(idx, *L->Bitmap, &io.Params(), thumb.get());
          if (display)
            if (TVNImageInfo* e = Info(idx)) e->cacheImage = fCacheList->AddImage(*display);
          stored = true;
        } catch (...) {
          SetFailedPicture(idx);
        }
      }
    }
    thumb.reset();
    // Set before the messages are posted, so that a handler asking JobsRunning no longer counts
    // this load.
    L->Reported = true;  // no longer counted as running
  }
  fAllDisplayed.store(false);
  if (idx >= 0 && !fDestroying.load()) {
    if (stored) PostViewMessage(VNM_MVIMAGELOADED, idx);
    PostViewMessage(VNM_MVUPDATECELL, idx);
  }
  {
    TVNLock lock(fThreadCS);
    L->Tag = -1;  // the last touch of the loader: it may be freed from here on
  }
  // L isn't used from here on; the event belongs to the list and wakes the starter to collect the
  // loader and fill the free slot.
  fResumeEvent.Set();
  NotifyIdleChange();
}

// ---------------------------------------------------------------------------------------------
// Painting support

bool TVNCustomMView::DisplayRange(int First, int Last) {
  bool all = true;
  // Entries that can't go through the pool are gathered here and loaded after the loop, because
  // loading calls event handlers and may lead to an entry being removed, which would upset a loop
  // over indexes.
  std::vector<int> sync;
  {
    TVNLock lock(fThreadCS);
    const int count = fVNMBitmap->Count();
    First = std::max(First, 0);
    Last = std::min(Last, count - 1);
    // An empty range is normalised to 0 to -1, so the request loop doesn't run and the visible
    // count is 0.
    if (First > Last) {
      First = 0;
      Last = -1;
    }
    fVisibleFirst.store(First);
    fVisibleLast.store(Last);
    const int pool = fThreadPoolSize.load();
    int position = 0;
    for (int idx = First; idx <= Last; ++idx) {
      TVNImageInfo* e = Info(idx);
      if (!e || e->image || e->cacheImage) continue;
      // The selected image is loaded directly, so that it is there when this returns, except in a
      // fast thumbnail store.
      const bool selected = idx == fSelectedImage && fStoreType != vntFastThumb;
      if (selected || pool == 0 || !RequestImage(idx, position)) {
        sync.push_back(idx);
      } else {
        ++position;
        all = false;
      }
    }
    // Among the next fLookAhead positions, entries without an image are queued behind the visible
    // ones. The list is filled before the requests are made, because RequestImage drops requests
    // that are neither visible nor in it.
    if (fLookAhead > 0 && pool > 0) {
      fLookAheadList.clear();
      for (int idx = Last + 1; idx <= Last + fLookAhead && idx < count; ++idx) {
        TVNImageInfo* e = Info(idx);
        if (!e || e->image || e->cacheImage) continue;
        fLookAheadList.push_back(idx);
      }
      for (int idx : fLookAheadList) RequestImage(idx, -1);
    }
    // Frees images far from the view. For a range of 20 to 29 and m = 10, entries 10 to 40 stay.
    // Beyond that an image goes only if nobody has it on loan and CanReload says that it can be
    // fetched again.
    if (fMaintainInvisibleImages != -1) {
      const int m = std::max(fLookAhead, fMaintainInvisibleImages);
      const int lo = First - m, hi = Last + m + 1;
      for (int idx = 0; idx < count; ++idx) {
        if (idx >= lo && idx <= hi) continue;
        TVNImageInfo* e = Info(idx);
        if (e && e->image && fVNMBitmap->ImageList().LendCount(e->image) == 0 && CanReload(idx))
          fVNMBitmap->ClearImage(idx);
      }
    }
    const int visible = Last - First + 1;
    // The display cache gets room for at least the visible copies, so that a single paint need not
    // page out its own images. A store cache below 100 leaves the setting alone.
    if (fVNMBitmap->ImageCacheSize() >= 100)
      fCacheList->SetMaxImagesInMemory(std::max(fVNMBitmap->ImageCacheSize(), visible));
  }
  bool restart = false;
  for (int idx : sync) {
    if (!ObtainImageNow(idx, false, false) && fIOOptionsEx.Contains(vnixRemoveCorrupted)) {
      TVNLock lock(fThreadCS);
      TVNImageInfo* e = Info(idx);
      // Only the vnstFileIcon kind that SetFailedPicture gives is removed, so folders and pictures
      // supplied by the OnWrongImage handler stay.
      if (e && e->SourceType == vnstFileIcon) {
        OrphanLoadOf(idx);
        // Requests and loads behind the removed entry move down by one.
        for (int& r : fThreadRequests)
          if (r % VNDeprioritizedRequest > idx) --r;
        for (auto& l : fThreadPoolIO)
          if (l->Tag > idx) --l->Tag;
        DropDisplayCopy(*e);
        fVNMBitmap->DeleteImage(idx);
        // The selection follows its image: with 5 selected, removing 3 makes it 4, while removing
        // 5 clears it.
        if (fSelectedImage == idx) fSelectedImage = -1;
        else if (fSelectedImage > idx) --fSelectedImage;
        fMultiSelectedImages.clear();
        if (fSelectedImage >= 0) fMultiSelectedImages.push_back(fSelectedImage);
        // The other indexes in sync are out of date after a removal, so one entry goes per call,
        // and the range has to be requested again.
        restart = true;
        break;
      }
    }
  }
  if (restart) {
    InvalidateCell(-1);
    fAllDisplayed.store(false);
    return false;
  }
  // The event fires on a change from incomplete to complete, and only when no request or running
  // load is left, look-ahead included.
  const bool was = fAllDisplayed.load();
  fAllDisplayed.store(all);
  if (all && !was && JobsWaiting() == 0 && JobsRunning() == 0 && OnAllDisplayed) OnAllDisplayed(this);
  return all;
}

// ---------------------------------------------------------------------------------------------
// Messages to the view

void TVNCustomMView::PostViewMessage(int Msg, int Param) { HandleViewMessage(Msg, Param); }

// PostViewMessage above calls this directly instead of queueing, so it runs on the posting thread,
// which can be a loading thread; handlers called from here can't assume the user-interface thread.
void TVNCustomMView::HandleViewMessage(int Msg, int Param) {
  switch (Msg) {
    case VNM_MVUPDATECELL: InvalidateCell(Param); break;
    case VNM_MVIMAGELOADED:
      if (Param >= ImageCount()) break;  // the list was cleared meanwhile
      if (HasViewWindow() && Param == fSelectedImage) SelectedBitmapChanged();
      if (OnImageLoaded) OnImageLoaded(this, Param);
      break;
    default: break;
  }
}

}  // namespace varnix
