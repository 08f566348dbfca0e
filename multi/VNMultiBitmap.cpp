/*
 * Keeps an ordered list of images with captions, file facts and I/O settings, addressed by index.
 * Pixels live in a TVNVirtualImageList and an entry holds a handle, so accessors that need pixels
 * first call ObtainImage, which fills the entry from the owner, an ID supplier or the stored file
 * name. fImageInfo and fParamsList run in parallel, so insertions, deletions and moves must touch
 * both. In virtual mode entries appear when asked for and OnGetVirtual fills one shared bitmap.
 * Edits store a new bitmap through SetImageInternal, then report through Changed. TVNMultiBitmap
 * adds whole-list work such as copying, removing duplicates and blending.
 */
#include "multi/VNMultiBitmap.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "image/VNSettings.h"
#include "io/VNDetect.h"
#include "io/VNFormats.h"
#include "io/VNVarnixIO.h"
#include "platform/VNDirectory.h"
#include "platform/VNStreams.h"
#include "platform/VNSystem.h"

namespace varnix {

namespace {

// The order must match the TVNVarnixMViewDefaultText values from vndtFilename on:
// VNDefaultTextPlaceholder and ResolveCaption turn an enum value into an index here and back by
// plain offset.
const char* const kPlaceholders[] = {
    "$VNM_FILENAME$",          "$VNM_FILENAMENOEXT$",     "$VNM_FILEPATH$",
    "$VNM_IMAGE_DIMENSIONS$",  "$VNM_IMAGE_DIM_AND_SIZE$", "$VNM_FILESIZE$",
    "$VNM_FILECREATEDATE$",    "$VNM_FILECREATEDATETIME$", "$VNM_FILECREATEDATE_AND_SIZE$",
    "$VNM_FILEEDITDATE$",      "$VNM_FILEEDITDATETIME$",   "$VNM_FILEEDITDATE_AND_SIZE$",
    "$VNM_FILETYPE$",          "$VNM_FILEEXT$"};
constexpr int kPlaceholderCount = int(sizeof(kPlaceholders) / sizeof(kPlaceholders[0]));
// Kept apart from the table because a dictionary key follows the tag, so it is matched as a prefix
// and not as the whole text.
const char kImageDictTag[] = "$VNM_IMAGEDICT$";

// Changes only a to z and ignores the locale, so bytes of multi-byte UTF-8 characters pass through
// untouched.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

bool SameTextCI(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

bool StartsWithCI(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && SameTextCI(s.substr(0, prefix.size()), prefix);
}

std::string UpperAscii(std::string s) {
  for (char& c : s) c = AsciiUpper(c);
  return s;
}

// "a, b", or either part alone when the other is empty.
std::string JoinComma(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + ", " + b;
}

// "name::N" names frame N, unless the whole name is an existing file (file names may hold "::").
bool SplitFrameName(const std::string& FileName, std::string& Name, int& Index) {
  // The first "::" splits the name: "a.tif::2" gives "a.tif" and frame 2. When there is no "::",
  // or the whole name exists on disk, the name is kept whole and the result is false.
  const auto pos = FileName.find("::");
  if (pos == std::string::npos || FileExists(FileName)) {
    Name = FileName;
    Index = 0;
    return false;
  }
  Name = FileName.substr(0, pos);
  const std::string num = FileName.substr(pos + 2);
  int value = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), value);
  // The number must use up the whole tail and not be negative; otherwise the frame is 0. So
  // "a.tif::2x" and "a.tif::-1" both give frame 0, yet still count as split names and return true.
  Index = (ec == std::errc() && ptr == num.data() + num.size() && !num.empty() && value >= 0) ? value : 0;
  return true;
}

bool IsWebName(const std::string& Name) {
  return StartsWithCI(Name, "http://") || StartsWithCI(Name, "https://") || StartsWithCI(Name, "ftp://");
}

// White has a different value in each pixel layout, so the fill depends on the format. The bitmap
// must already be allocated.
void FillWhite(TVNBitmap& Bmp) {
  switch (Bmp.PixelFormat()) {
    case vn1g: case vn8g: Bmp.Fill(255); break;
    case vn8p:
      // A palette image holds indexes, not colours: entry 0 is made white first and each pixel
      // then points to it.
      Bmp.SetPalette(0, CreateRGB(255, 255, 255));
      Bmp.Fill(0);
      break;
    case vn16g: Bmp.Fill(65535); break;
    case vn32f: Bmp.Fill(1.0); break;
    default: Bmp.Fill(double(clWhite)); break;
  }
}

// Copies one pixel of any format (bit-exact, no conversion).
void CopyPixel(TVNBitmap& Src, int sx, int sy, TVNBitmap& Dst, int dx, int dy) {
  const int bits = Src.BitCount();
  // One-bit pixels share a byte, so they go through the pixel accessors; the byte copy below needs
  // whole bytes per pixel.
  if (bits == 1) {
    Dst.SetPixels_vn1g(dx, dy, Src.Pixels_vn1g(sx, sy));
    return;
  }
  const int bytes = bits / 8;
  const uint8_t* s = Src.ScanLine(sy);
  if (!s) return;
  // The pixel passes through tmp, so the source row pointer is no longer used once Dst.ScanLine
  // has been called. The buffer limits this path to formats of at most 8 bytes per pixel.
  uint8_t tmp[8];
  std::memcpy(tmp, s + int64_t(sx) * bytes, size_t(bytes));
  uint8_t* d = Dst.ScanLine(dy);
  if (d) std::memcpy(d + int64_t(dx) * bytes, tmp, size_t(bytes));
}

// A new bitmap of NewWidth x NewHeight whose pixel (x, y) is Src's pixel Map(x, y): for flips,
// turns, cut-outs and nearest-pixel resampling. Palette and alpha channel go along.
template <typename TMap>
std::unique_ptr<TVNBitmap> Remap(TVNBitmap& Src, int NewWidth, int NewHeight, TMap Map) {
  // Map runs once per target pixel and again for the alpha channel, so it must give the same
  // answer both times. Its results are not range-checked here and must lie inside Src. Returns
  // null when the size is not positive or the allocation fails.
  auto dst = std::make_unique<TVNBitmap>();
  if (NewWidth <= 0 || NewHeight <= 0 || !dst->Allocate(NewWidth, NewHeight, Src.PixelFormat())) return nullptr;
  // CopyPixel moves palette indexes unchanged, so they keep their colours only if the palette
  // comes along.
  if (Src.PixelFormat() == vn8p) dst->RGBPalette() = Src.RGBPalette();
  for (int y = 0; y < NewHeight; ++y)
    for (int x = 0; x < NewWidth; ++x) {
      int sx, sy;
      Map(x, y, sx, sy);
      CopyPixel(Src, sx, sy, *dst, x, y);
    }
  TVNBitmap* sa = Src.AlphaChannelOpt();
  // Map gives coordinates in Src, so an alpha channel of another size cannot be read with them and
  // is left behind.
  if (sa && sa->Width() == Src.Width() && sa->Height() == Src.Height()) {
    TVNBitmap* da = dst->AlphaChannel();
    for (int y = 0; y < NewHeight && da; ++y)
      for (int x = 0; x < NewWidth; ++x) {
        int sx, sy;
        Map(x, y, sx, sy);
        da->SetPixels_vn8(x, y, sa->Pixels_vn8(sx, sy));
      }
    if (da) da->SetFull(sa->Full());
  }
  return dst;
}

// Local short date / long time texts; ISO forms in the C locale.
std::string FormatDate(TDateTime Value, bool WithTime) {
  int y, mo, d, h, mi, s;
  // A value that cannot be decoded gives an empty text, which the caption code treats as no date.
  if (!VNDecodeDateTime(Value, y, mo, d, h, mi, s)) return std::string();
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  // Read once from the environment and kept for the life of the process; a later change of the
  // locale settings has no effect on these texts. If it cannot be created, the ISO forms and plain
  // strftime are used.
  static locale_t loc = newlocale(LC_TIME_MASK, "", locale_t(0));
  const char* dateFmt = "%Y-%m-%d";
  const char* timeFmt = "%H:%M:%S";
  if (loc) {
    const char* lf = nl_langinfo_l(D_FMT, loc);
    if (lf && std::strcmp(lf, "%m/%d/%y") != 0) {  // the C locale's form: keep ISO there
      dateFmt = "%x";
      timeFmt = "%X";
    }
  }
  const std::string fmt = WithTime ? std::string(dateFmt) + " " + timeFmt : std::string(dateFmt);
  char buf[128];
  size_t n = loc ? strftime_l(buf, sizeof buf, fmt.c_str(), &tm, loc) : std::strftime(buf, sizeof buf, fmt.c_str(), &tm);
  return std::string(buf, n);
}

// std::to_chars ignores the locale, so the decimal separator is a point everywhere, for example
// "12.50".
std::string FixedTwo(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

}  // namespace

// ---- Size text and placeholders --------------------------------------------------------------

std::string VNSizeText(int64_t Bytes) {
  // Below 10 MiB the size is rounded up to whole KB, so 1 byte shows as "1 KB" and 1025 bytes as
  // "2 KB". From 10 MiB on it has two decimals: 10485760 bytes give "10.00 MB". The units are
  // powers of 1024.
  constexpr int64_t MiB = int64_t(1) << 20, GiB = int64_t(1) << 30;
  if (Bytes < 10 * MiB) return std::to_string((Bytes + 1023) / 1024) + " KB";
  if (Bytes < GiB) return FixedTwo(double(Bytes) / double(MiB)) + " MB";
  return FixedTwo(double(Bytes) / double(GiB)) + " GB";
}

std::string VNDefaultTextPlaceholder(TVNVarnixMViewDefaultText Kind) {
  // Kinds outside the table, before vndtFilename or past the last placeholder, give an empty
  // string.
  const int i = int(Kind) - int(vndtFilename);
  return (i >= 0 && i < kPlaceholderCount) ? std::string(kPlaceholders[i]) : std::string();
}

std::string VNDisplayFileName(const std::string& FileName) {
  // Takes the part after the last slash and drops a ".lnk" ending in any letter case, so
  // "/x/photo.jpg.lnk" shows as "photo.jpg". If nothing is left, as with "/x/", the full name is
  // returned, so a non-empty name never shows as blank.
  const auto slash = FileName.find_last_of('/');
  std::string name = slash == std::string::npos ? FileName : FileName.substr(slash + 1);
  if (name.size() >= 4 && SameTextCI(name.substr(name.size() - 4), ".lnk")) name.resize(name.size() - 4);
  return name.empty() ? FileName : name;
}

// ---- TIOMultiParams --------------------------------------------------------------------------

void TIOMultiParams::CopyCompression(const TIOParams& Source, TIOParams& Dest) {
  // Carries only compression and quality settings, not page data such as the image index. A
  // setting missing from this list is not taken over by records that Params creates later.
  Dest.SetTIFF_Compression(Source.TIFF_Compression());
  Dest.SetTIFF_JPEGQuality(Source.TIFF_JPEGQuality());
  Dest.SetTIFF_ZIPCompression(Source.TIFF_ZIPCompression());
  Dest.SetJPEG_Quality(Source.JPEG_Quality());
  Dest.SetBMP_Compression(Source.BMP_Compression());
  Dest.SetPCX_Compression(Source.PCX_Compression());
  Dest.SetPNG_Compression(Source.PNG_Compression());
  Dest.SetDICOM_Compression(Source.DICOM_Compression());
  Dest.SetDICOM_JPEGQuality(Source.DICOM_JPEGQuality());
  Dest.SetTGA_Compressed(Source.TGA_Compressed());
  Dest.SetPS_Compression(Source.PS_Compression());
  Dest.SetPDF_Compression(Source.PDF_Compression());
}

// Creates the record on first use, so asking for one changes the list; HasParams asks without
// creating. The list owns the record, and its address survives insertions and moves because the
// slots hold pointers.
TIOParams* TIOMultiParams::Params(int idx) {
  if (idx < 0 || idx >= Count()) return nullptr;
  auto& slot = fItems[size_t(idx)];
  if (!slot) {
    slot = std::make_unique<TIOParams>();
    // One compression for the whole list: take over the nearest record before this one.
    for (int k = idx - 1; k >= 0; --k)
      if (fItems[size_t(k)]) {
        CopyCompression(*fItems[size_t(k)], *slot);
        break;
      }
  }
  return slot.get();
}

bool TIOMultiParams::HasParams(int idx) const {
  return idx >= 0 && idx < Count() && fItems[size_t(idx)] != nullptr;
}

void TIOMultiParams::Insert(int idx) {
  // Positions outside the list are pulled to its ends, as in InsertEntry, so both lists put the
  // new slot in the same place. The slot starts without a record.
  idx = std::clamp(idx, 0, Count());
  fItems.insert(fItems.begin() + idx, nullptr);
}

void TIOMultiParams::Delete(int idx) {
  if (idx >= 0 && idx < Count()) fItems.erase(fItems.begin() + idx);
}

void TIOMultiParams::Move(int CurIndex, int NewIndex) {
  // NewIndex is the final position, counted after the item is taken out: Move(0, 2) on A B C D
  // gives B C A D. MoveImage moves the entry by the same steps, which keeps the two lists aligned.
  if (CurIndex < 0 || CurIndex >= Count() || NewIndex < 0 || NewIndex >= Count() || CurIndex == NewIndex) return;
  auto item = std::move(fItems[size_t(CurIndex)]);
  fItems.erase(fItems.begin() + CurIndex);
  fItems.insert(fItems.begin() + NewIndex, std::move(item));
}

void TIOMultiParams::Exchange(int idx1, int idx2) {
  if (idx1 < 0 || idx1 >= Count() || idx2 < 0 || idx2 >= Count()) return;
  std::swap(fItems[size_t(idx1)], fItems[size_t(idx2)]);
}

void TIOMultiParams::SetCount(int NewCount) { fItems.resize(size_t(std::max(0, NewCount))); }

void TIOMultiParams::Put(int idx, std::unique_ptr<TIOParams> Params) {
  if (idx >= 0 && idx < Count()) fItems[size_t(idx)] = std::move(Params);
}

// ---- TVNCustomMultiBitmap: life ---------------------------------------------------------------

TVNCustomMultiBitmap::TVNCustomMultiBitmap() { NewImageList(); }

TVNCustomMultiBitmap::~TVNCustomMultiBitmap() {
  // Set first so that Changed no longer reports to the owner. The entries are released before the
  // image list is reset, because FreeEntryImage deletes their handles from it.
  fDestroying = true;
  for (size_t i = fImageInfo.size(); i-- > 0;) {
    if (fImageInfo[i]) FreeEntryImage(*fImageInfo[i]);
    fImageInfo[i].reset();
  }
  fImageInfo.clear();
  fImageList.reset();
}

// Applies the stored cache settings to a new list. The limits have to be set again on each list,
// since they are kept in this object's fields.
void TVNCustomMultiBitmap::NewImageList() {
  fImageList = std::make_unique<TVNVirtualImageList>("ILIST", fImageCacheUseDisk);
  fImageList->SetMaxImagesInMemory(fImageCacheSize);
  fImageList->SetMaxBytesInMemory(fImageCacheBytes);
}

void TVNCustomMultiBitmap::CheckNotVirtual() const {
  if (fIsVirtual) throw EVNException("Unsupported operation for virtual multi-bitmap");
}

// In virtual mode the count is a number of its own and fImageInfo may be shorter, so code that
// indexes the vector must check its size or grow it first.
int TVNCustomMultiBitmap::Count() const { return fIsVirtual ? fVirtualCount : int(fImageInfo.size()); }

// Looks up without creating: null for a bad index and for a virtual entry nobody has asked for
// yet. Use GetImageInfo where a virtual entry should come into being.
TVNImageInfo* TVNCustomMultiBitmap::Entry(int idx) const {
  return (idx >= 0 && size_t(idx) < fImageInfo.size()) ? fImageInfo[size_t(idx)].get() : nullptr;
}

// Creates a virtual entry the first time it is needed, so a large virtual count does not need an
// info object for each index. Does nothing in normal mode, where InsertEntry makes the info at
// once.
void TVNCustomMultiBitmap::CheckAllocated(int idx) {
  if (!fIsVirtual || idx < 0 || idx >= fVirtualCount) return;
  if (fImageInfo.size() < size_t(fVirtualCount)) fImageInfo.resize(size_t(fVirtualCount));
  auto& slot = fImageInfo[size_t(idx)];
  if (!slot) {
    slot = std::make_unique<TVNImageInfo>(this);
    slot->Background = fBackground;
    DoImageInfoCreated(slot.get());
  }
}

// The pointer belongs to the list and ends with the entry. Inserting or moving other entries
// leaves it valid, as the vector holds pointers to the infos.
TVNImageInfo* TVNCustomMultiBitmap::GetImageInfo(int idx) {
  if (!ValidIndex(idx)) return nullptr;
  CheckAllocated(idx);
  return Entry(idx);
}

int TVNCustomMultiBitmap::IndexOf(const TVNImageInfo* Info) const {
  if (!Info) return -1;
  for (size_t i = 0; i < fImageInfo.size(); ++i)
    if (fImageInfo[i].get() == Info) return int(i);
  return -1;
}

// Order matters: the owner drops its display copy while the info is still intact, then the image
// leaves the cache. The info itself stays, and the caller erases it.
void TVNCustomMultiBitmap::FreeEntryImage(TVNImageInfo& Info) {
  if (fOwner && !fOwner->IsDestroying()) fOwner->FreeDisplayCopy(*this, Info);
  if (Info.image) fImageList->Delete(Info.image);
  Info.image = nullptr;
  Info.Hash.clear();
}

// ---- Change notification ----------------------------------------------------------------------

void TVNCustomMultiBitmap::Changed(int idx) {
  // An index of -1, or one that no longer exists, finds no entry and so stands for a change of the
  // list as a whole. The hash is cleared before the handlers run, so a handler that asks for
  // ImageHash gets a new one.
  fModified = true;
  if (TVNImageInfo* info = Entry(idx)) info->Hash.clear();
  if (OnChanged) OnChanged(this, idx);
  if (fOwner && !fDestroying && !fOwner->IsDestroying()) fOwner->StoreChanged(*this, idx);
}

// While locked, the request is only noted, and UnlockUpdate later turns it into one full update.
void TVNCustomMultiBitmap::Update() {
  if (fLockUpdate > 0) {
    fUpdatePending = true;
    return;
  }
  if (fOwner && !fOwner->IsDestroying()) fOwner->StoreUpdate(*this, false);
}

void TVNCustomMultiBitmap::UpdateEx(bool bFullUpdate) {
  if (fLockUpdate > 0) {
    fUpdatePending = true;
    return;
  }
  if (fOwner && !fOwner->IsDestroying()) fOwner->StoreUpdate(*this, bFullUpdate);
}

void TVNCustomMultiBitmap::UnlockUpdate() {
  // Only the outermost unlock sends anything. A noted request becomes a full update; otherwise the
  // owner still gets a plain one. The counter does not drop below zero.
  if (fLockUpdate > 0) --fLockUpdate;
  if (fLockUpdate > 0) return;
  if (fUpdatePending) {
    fUpdatePending = false;
    UpdateEx(true);
  } else if (fOwner && !fOwner->IsDestroying()) {
    fOwner->StoreUpdate(*this, false);
  }
}

// ---- Inserting -------------------------------------------------------------------------------

int TVNCustomMultiBitmap::InsertEntry(int Idx) {
  // Makes room in fImageInfo and fParamsList together and returns the position really used, which
  // callers must go on with. It does not call Changed, so the caller can fill the entry first and
  // report once.
  Idx = std::clamp(Idx, 0, Count());
  if (fIsVirtual) {
    // The vector may be shorter than the virtual count; without growing it, begin() + Idx could
    // lie past its end.
    if (fImageInfo.size() < size_t(fVirtualCount)) fImageInfo.resize(size_t(fVirtualCount));
    fImageInfo.insert(fImageInfo.begin() + Idx, nullptr);
    ++fVirtualCount;
    fParamsList.Insert(Idx);
    return Idx;
  }
  auto info = std::make_unique<TVNImageInfo>(this);
  info->Background = fBackground;
  // The raw pointer is kept because info is moved into the vector. The creation hook runs only
  // after that, so the entry can already be found with IndexOf.
  TVNImageInfo* p = info.get();
  fImageInfo.insert(fImageInfo.begin() + Idx, std::move(info));
  fParamsList.Insert(Idx);
  DoImageInfoCreated(p);
  return Idx;
}

void TVNCustomMultiBitmap::InsertImage(int Idx) {
  const int idx = InsertEntry(Idx);
  Changed(idx);
}

void TVNCustomMultiBitmap::InsertImage(int Idx, int Width, int Height, TVNPixelFormat PixelFormat) {
  CheckNotVirtual();
  const int idx = InsertEntry(Idx);
  TVNBitmap bmp;
  // If the allocation fails, the entry still exists but has no image, and Changed is raised all
  // the same.
  if (bmp.Allocate(Width, Height, PixelFormat)) {
    FillWhite(bmp);
    SetImageInternal(idx, bmp);
  }
  Changed(idx);
}

void TVNCustomMultiBitmap::InsertImage(int Idx, TVNBitmap* Bitmap) {
  CheckNotVirtual();
  const int idx = InsertEntry(Idx);
  if (Bitmap && !Bitmap->IsEmpty()) {
    SetImageInternal(idx, *Bitmap);
    // Settings are copied only when both sides keep them; GetParams would return null here with
    // fParamsEnabled off.
    if (fParamsEnabled && Bitmap->ParamsEnabled()) GetParams(idx)->Assign(Bitmap->Params());
  }
  Changed(idx);
}

void TVNCustomMultiBitmap::InsertImage(int Idx, TVNBitmap* Bitmap, const TRect& SrcRect) {
  CheckNotVirtual();
  // An empty source still adds an entry, so the caller's count of pages stays right.
  if (!Bitmap || Bitmap->IsEmpty()) {
    InsertImage(Idx);
    return;
  }
  TVNBitmap cut(Bitmap, SrcRect);
  // The settings are put on the cut-out, since the call below reads them from the bitmap it is
  // given.
  if (fParamsEnabled && Bitmap->ParamsEnabled()) cut.Params().Assign(Bitmap->Params());
  InsertImage(Idx, &cut);
}

void TVNCustomMultiBitmap::InsertImage(int Idx, TVNCustomMultiBitmap* Source) {
  CheckNotVirtual();
  // Inserting a list into itself is ignored, because the loop would read from the list it is
  // growing.
  if (!Source || Source == this) return;
  Idx = std::clamp(Idx, 0, Count());
  const int n = Source->Count();
  for (int i = 0; i < n; ++i) {
    TVNImageInfo* src = Source->GetImageInfo(i);
    if (!src) continue;
    const int idx = InsertEntry(Idx + i);
    TVNImageInfo* dst = Entry(idx);
    dst->Background = src->Background;
    dst->Filename = src->Filename;
    dst->ID = src->ID;
    dst->DTime = src->DTime;
    dst->TopText = src->TopText;
    dst->BottomText = src->BottomText;
    dst->InfoText = src->InfoText;
    dst->Tag = src->Tag;
    dst->userPointer = src->userPointer;
    if (src->userDict) dst->Dict().Assign(*src->userDict);
    dst->SourceType = src->SourceType;
    dst->Checked = src->Checked;
    dst->CreateDate = src->CreateDate;
    dst->EditDate = src->EditDate;
    dst->FileSize = src->FileSize;
    dst->FileTypeIndex = src->FileTypeIndex;
    dst->Filtered = src->Filtered;
    dst->OnDemand = src->OnDemand;
    // Copies between the two caches by handle. An entry of Source without an image stays without
    // one; its name and ID are copied, so it can be loaded later from here.
    if (src->image) dst->image = fImageList->CopyImageFrom(Source->ImageList(), src->image);
    dst->ImageOriginalWidth = src->ImageOriginalWidth;
    dst->ImageOriginalHeight = src->ImageOriginalHeight;
    // HasParams is asked first because GetParams would create an empty record in Source, and
    // another one here, for entries that have none.
    if (fParamsEnabled && Source->ParamsEnabled() && Source->ParamsList().HasParams(i))
      GetParams(idx)->Assign(*Source->GetParams(i));
    Changed(idx);
  }
}

bool TVNCustomMultiBitmap::InsertImage(int Idx, const std::string& FileName) {
  CheckNotVirtual();
  const int idx = InsertEntry(Idx);
  // A failed load leaves the entry empty, without the name: later queries must not retry the file.
  const bool ok = LoadImageTo(idx, FileName, nullptr, ioUnknown, 0);
  Changed(idx);
  return ok;
}

// Nothing is read here: the entry gets the name "file::N" and is loaded when its pixels are first
// needed. It has no virtual check, so CheckAllocated makes sure that a virtual entry exists to
// take the name.
void TVNCustomMultiBitmap::InsertImage(int Idx, const std::string& FileName, int FrameIndex) {
  const int idx = InsertEntry(Idx);
  CheckAllocated(idx);
  SetImageFileName(idx, FileName + "::" + std::to_string(FrameIndex));
  Changed(idx);
}

bool TVNCustomMultiBitmap::InsertImage(int Idx, TStream& Stream, TIOFileType FileType) {
  CheckNotVirtual();
  const int idx = InsertEntry(Idx);
  const bool ok = LoadImageTo(idx, std::string(), &Stream, FileType, 0);
  Changed(idx);
  return ok;
}

bool TVNCustomMultiBitmap::InsertImage(int Idx, const void* Buffer, int64_t BufferSize, TIOFileType FileType) {
  // Without data an empty entry is still inserted and the result is false, the same outcome as
  // data that cannot be read.
  if (!Buffer || BufferSize <= 0) {
    InsertImage(Idx);
    return false;
  }
  TReadOnlyMemoryStream stream(Buffer, BufferSize);
  return InsertImage(Idx, stream, FileType);
}

// The Append methods take Count() before inserting, which is the index of the first new entry. The
// index is returned even when a load fails, because the entry is there without an image; HasImage
// tells the two cases apart.
int TVNCustomMultiBitmap::AppendImage() {
  const int n = Count();
  InsertImage(n);
  return n;
}

int TVNCustomMultiBitmap::AppendImage(int Width, int Height, TVNPixelFormat PixelFormat) {
  const int n = Count();
  InsertImage(n, Width, Height, PixelFormat);
  return n;
}

int TVNCustomMultiBitmap::AppendImage(TVNBitmap* Bitmap) {
  const int n = Count();
  InsertImage(n, Bitmap);
  return n;
}

int TVNCustomMultiBitmap::AppendImage(TVNBitmap* Bitmap, const TRect& SrcRect) {
  const int n = Count();
  InsertImage(n, Bitmap, SrcRect);
  return n;
}

// Returns the index of the first copied entry. When Source is null, empty or this list itself,
// nothing is added and no entry has that index.
int TVNCustomMultiBitmap::AppendImage(TVNCustomMultiBitmap* Source) {
  const int n = Count();
  InsertImage(n, Source);
  return n;
}

int TVNCustomMultiBitmap::AppendImage(const std::string& FileName) {
  const int n = Count();
  InsertImage(n, FileName);
  return n;
}

int TVNCustomMultiBitmap::AppendImage(const std::string& FileName, int FrameIndex) {
  const int n = Count();
  InsertImage(n, FileName, FrameIndex);
  return n;
}

int TVNCustomMultiBitmap::AppendImage(TStream& Stream, TIOFileType FileType) {
  const int n = Count();
  InsertImage(n, Stream, FileType);
  return n;
}

int TVNCustomMultiBitmap::AppendImage(const void* Buffer, int64_t BufferSize, TIOFileType FileType) {
  const int n = Count();
  InsertImage(n, Buffer, BufferSize, FileType);
  return n;
}

// ---- Loading ---------------------------------------------------------------------------------

bool TVNCustomMultiBitmap::LoadImageTo(int idx, const std::string& FileName, TStream* Stream, TIOFileType FileType,
                                       int SourceImageIndex) {
  // Loads at once from a stream, a web address or a file and stores the result. Exceptions are
  // caught and give false like other failures, so the caller decides whether to report a change.
  // OnImageLoaded is not raised on this path.
  TVNImageInfo* info = GetImageInfo(idx);
  if (!info || fIsVirtual) return false;
  try {
    TVNBitmap bmp;
    auto io = TVarnixIO::CreateFromBitmap(bmp);
    io->SetBackground(info->Background);
    io->Params().SetImageIndex(SourceImageIndex);
    bool ok = false;
    if (Stream) {
      ok = io->LoadFromStream(*Stream, FileType);
    } else if (IsWebName(FileName)) {
      ok = io->LoadFromURL(FileName);
    } else {
      std::string name;
      int frame = 0;
      // A frame given in the name takes precedence over SourceImageIndex.
      if (SplitFrameName(FileName, name, frame)) io->Params().SetImageIndex(frame);
      const TIOFileType ft = FileType != ioUnknown ? FileType : VNDetectFileType(name, 2);
      ok = ft != ioUnknown && io->LoadFromFile(name, ft);
    }
    // An aborted load counts as failed even when part of the image arrived, so the previous image
    // stays in place.
    if (!ok || io->Aborting() || bmp.IsEmpty()) return false;
    StoreImage(idx, bmp, fParamsEnabled ? &io->Params() : nullptr, false);
    info->Background = io->Background();
    // A name that is already set is kept, and a stream load has none to give.
    if (info->Filename.empty() && !FileName.empty()) info->Filename = FileName;
    return true;
  } catch (...) {
    return false;
  }
}

// Reads the named file for ObtainImage. FileName may be the entry's own Filename field, which
// changes when a frame number is split off, so everything after the split must use name. Failure
// is reported in two ways, as false or as an exception; ObtainImage takes both as no image.
bool TVNCustomMultiBitmap::LoadFileInto(int idx, const std::string& FileName) {
  TVNImageInfo* info = Entry(idx);
  TVNBitmap bmp;
  auto io = TVarnixIO::CreateFromBitmap(bmp);
  io->SetBackground(info->Background);
  std::string name;
  int frame = 0;
  if (SplitFrameName(FileName, name, frame)) {
    io->Params().SetImageIndex(frame);
    info->Filename = name;
  }
  if (!io->LoadFromFileAuto(name) || io->Aborting() || bmp.IsEmpty()) return false;
  // A result of a single pixel is treated as a failed read.
  if (bmp.Width() < 2 && bmp.Height() < 2) throw EVNException("Read Error");
  if (fParamsEnabled) GetParams(idx)->Assign(io->Params());
  info->Background = io->Background();
  info->SourceType = vnstDefault;
  SetImageInternal(idx, bmp);
  if (fParamsEnabled && VNGlobalSettings().UseEXIFDateTime()) {
    // The settings were assigned above, so the EXIF date is that of the new file. It replaces
    // CreateDate only when there is one.
    const TDateTime d = GetParams(idx)->EXIF_DateTimeOriginal2();
    if (d > 0) info->CreateDate = d;
  }
  if (OnImageLoaded) OnImageLoaded(this, idx);
  return true;
}

// Makes sure that the entry has pixels and returns at once if it has. The accessors call it each
// time, so an entry whose load failed is tried again at the next access. Callers must check
// info->image afterwards, because failure is silent.
void TVNCustomMultiBitmap::ObtainImage(int idx) {
  if (fIsVirtual || !ValidIndex(idx)) return;
  TVNImageInfo* info = Entry(idx);
  if (!info || (info->image && fImageList->IsValid(info->image))) return;
  try {
    // An owner takes over the whole job; the ID and file name rules below apply only to a list
    // without one.
    if (fOwner) {
      fOwner->ObtainImage(*this, idx);
      return;
    }
    // An ID of 0 or more goes before the file name, but only if this class can supply images by
    // ID. SetImageFileName sets the ID to -1, so a newly given name is used.
    const bool byID = info->ID >= 0 && CanSupplyImagesByID();
    if (!info->Filename.empty() && !byID) {
      LoadFileInto(idx, info->Filename);
    } else if (byID) {
      auto bmp = SupplyImageByID(info->ID, fParamsEnabled ? GetParams(idx) : nullptr);
      if (!bmp || bmp->IsEmpty()) throw EVNException("Read Error");
      SetImageInternal(idx, *bmp);
    }
  } catch (...) {
    // The entry stays without an image; pixel accessors answer nil or 0.
  }
}

// Stores a decoded image with its settings but does not call Changed, which is left to the caller.
void TVNCustomMultiBitmap::StoreImage(int idx, TVNBitmap& Bitmap, const TIOParams* Params, bool RaiseLoaded) {
  CheckNotVirtual();
  TVNImageInfo* info = GetImageInfo(idx);
  if (!info || Bitmap.IsEmpty()) return;
  SetImageInternal(idx, Bitmap);
  if (Params && fParamsEnabled) {
    TIOParams* p = GetParams(idx);
    // Params may be the entry's own record, and then there is nothing to copy.
    if (p != Params) p->Assign(*Params);
    if (VNGlobalSettings().UseEXIFDateTime()) {
      const TDateTime d = p->EXIF_DateTimeOriginal2();
      if (d > 0) info->CreateDate = d;
    }
  }
  if (RaiseLoaded && OnImageLoaded) OnImageLoaded(this, idx);
}

// ---- Replacing and removing -------------------------------------------------------------------

void TVNCustomMultiBitmap::SetImageInternal(int idx, TVNBitmap& Bitmap) {
  // Replaces the pixels and the original size together and drops the hash, which belonged to the
  // old pixels. It neither checks for virtual mode nor calls Changed; callers do both.
  TVNImageInfo* info = Entry(idx);
  if (!info) return;
  TVNImageHandle h = fImageList->AddImage(Bitmap);  // raises before the old image is touched
  TVNImageHandle old = info->image;
  info->image = h;
  if (old) fImageList->Delete(old);
  info->ImageOriginalWidth = Bitmap.Width();
  info->ImageOriginalHeight = Bitmap.Height();
  info->Hash.clear();
}

void TVNCustomMultiBitmap::SetImage(int idx, TVNBitmap* Bitmap) {
  CheckNotVirtual();
  if (!ValidIndex(idx) || !Bitmap || Bitmap->IsEmpty()) return;
  SetImageInternal(idx, *Bitmap);
  Changed(idx);
}

void TVNCustomMultiBitmap::SetImage(int idx, int Width, int Height, TVNPixelFormat PixelFormat) {
  CheckNotVirtual();
  if (!ValidIndex(idx)) return;
  TVNBitmap bmp;
  if (!bmp.Allocate(Width, Height, PixelFormat)) return;
  FillWhite(bmp);
  SetImageInternal(idx, bmp);
  Changed(idx);
}

bool TVNCustomMultiBitmap::SetImage(int idx, const std::string& FileName, int SourceImageIndex,
                                    TIOFileType FileType) {
  CheckNotVirtual();
  if (!ValidIndex(idx)) return false;
  const bool ok = LoadImageTo(idx, FileName, nullptr, FileType, SourceImageIndex);
  // On failure the old image is still there, so no change is reported. InsertImage differs: it
  // always reports, since it has added an entry.
  if (ok) Changed(idx);
  return ok;
}

bool TVNCustomMultiBitmap::SetImage(int idx, TStream& Stream, TIOFileType FileType, int SourceImageIndex) {
  CheckNotVirtual();
  if (!ValidIndex(idx)) return false;
  const bool ok = LoadImageTo(idx, std::string(), &Stream, FileType, SourceImageIndex);
  if (ok) Changed(idx);
  return ok;
}

bool TVNCustomMultiBitmap::SetImage(int idx, const void* Buffer, int64_t BufferSize, TIOFileType FileType,
                                    int SourceImageIndex) {
  if (!Buffer || BufferSize <= 0) return false;
  TReadOnlyMemoryStream stream(Buffer, BufferSize);
  return SetImage(idx, stream, FileType, SourceImageIndex);
}

// Removes the pixels but keeps the file name, ID and texts, so an entry with a source is loaded
// again at the next access.
void TVNCustomMultiBitmap::ClearImage(int idx) {
  TVNImageInfo* info = Entry(idx);
  if (!info || !info->image) return;
  fImageList->Delete(info->image);
  info->image = nullptr;
  Changed(idx);
}

void TVNCustomMultiBitmap::DeleteImage(int idx) {
  if (!ValidIndex(idx)) return;
  // A virtual entry may have no slot yet; then only the count and the settings slot shrink.
  if (size_t(idx) < fImageInfo.size()) {
    if (fImageInfo[size_t(idx)]) FreeEntryImage(*fImageInfo[size_t(idx)]);
    fImageInfo.erase(fImageInfo.begin() + idx);
  }
  if (fIsVirtual) --fVirtualCount;
  fParamsList.Delete(idx);
  // The index is where the entry used to be. By now it belongs to the next entry, or to none if
  // the last one was deleted.
  Changed(idx);
}

void TVNCustomMultiBitmap::Clear() {
  // Handles are released one by one first, so that the owner can drop its display copies while the
  // infos still exist.
  for (size_t i = fImageInfo.size(); i-- > 0;) {
    if (fImageInfo[i]) FreeEntryImage(*fImageInfo[i]);
  }
  fImageInfo.clear();
  fParamsList.Clear();
  if (fIsVirtual) fVirtualCount = 0;
  // As a new empty cache, with the same descriptor and settings (bitmaps still lent stay valid).
  fImageList->Clear();
  fImageList->SetMaxImagesInMemory(fImageCacheSize);
  fImageList->SetMaxBytesInMemory(fImageCacheBytes);
  Changed(-1);
}

void TVNCustomMultiBitmap::MoveImage(int idx, int destination) {
  if (!ValidIndex(idx)) return;
  // The destination is the final index after the move, so the highest valid value is Count() - 1.
  destination = std::clamp(destination, 0, Count() - 1);
  if (idx == destination) return;
  // Virtual lists may have fewer slots than entries, and both positions must exist before anything
  // is moved.
  if (fImageInfo.size() < size_t(Count())) fImageInfo.resize(size_t(Count()));
  auto item = std::move(fImageInfo[size_t(idx)]);
  fImageInfo.erase(fImageInfo.begin() + idx);
  fImageInfo.insert(fImageInfo.begin() + destination, std::move(item));
  fParamsList.Move(idx, destination);
  Changed(-1);
}

void TVNCustomMultiBitmap::SwapImages(int idx1, int idx2) {
  if (!ValidIndex(idx1) || !ValidIndex(idx2) || idx1 == idx2) return;
  if (fImageInfo.size() < size_t(Count())) fImageInfo.resize(size_t(Count()));
  std::swap(fImageInfo[size_t(idx1)], fImageInfo[size_t(idx2)]);
  fParamsList.Exchange(idx1, idx2);
  Changed(-1);
}

// ---- Transforms ------------------------------------------------------------------------------

void TVNCustomMultiBitmap::Flip(int idx, bool Horizontal) {
  CheckNotVirtual();
  TVNBitmap src;
  if (!CopyToTVNBitmap(idx, src)) return;
  const int w = src.Width(), h = src.Height();
  // Mirrors around the middle: with a width of 4, target column 0 reads source column 3 and column
  // 1 reads column 2.
  auto dst = Remap(src, w, h, [&](int x, int y, int& sx, int& sy) {
    sx = Horizontal ? w - 1 - x : x;
    sy = Horizontal ? y : h - 1 - y;
  });
  if (dst) {
    SetImageInternal(idx, *dst);
    Changed(idx);
  }
}

void TVNCustomMultiBitmap::Rotate(int idx, int Angle) {
  CheckNotVirtual();
  // Brings the angle to 0 to 3 quarter turns counter-clockwise. The added 4 handles negative
  // remainders: -90 gives -1, then 3, and 450 gives 5, then 1. Angles that are not multiples of 90
  // are ignored, as are full turns.
  const int turns = ((Angle / 90) % 4 + 4) % 4;
  if (Angle % 90 != 0 || turns == 0) return;
  TVNBitmap src;
  if (!CopyToTVNBitmap(idx, src)) return;
  const int w = src.Width(), h = src.Height();
  std::unique_ptr<TVNBitmap> dst;
  if (turns == 2) {
    dst = Remap(src, w, h, [&](int x, int y, int& sx, int& sy) {
      sx = w - 1 - x;
      sy = h - 1 - y;
    });
  } else if (turns == 1) {  // counter-clockwise: the right column becomes the top row
    // Width and height change places. With a 3 x 2 source, target (0, 0) reads (2, 0) and target
    // (1, 0) reads (2, 1).
    dst = Remap(src, h, w, [&](int x, int y, int& sx, int& sy) {
      sx = w - 1 - y;
      sy = x;
    });
  } else {
    // Three turns counter-clockwise equal one clockwise: the left column, read from the bottom up,
    // becomes the top row. With a 3 x 2 source, target (0, 0) reads (0, 1).
    dst = Remap(src, h, w, [&](int x, int y, int& sx, int& sy) {
      sx = y;
      sy = h - 1 - x;
    });
  }
  if (dst) {
    SetImageInternal(idx, *dst);
    Changed(idx);
  }
}

void TVNCustomMultiBitmap::Resample(int idx, int NewWidth, int NewHeight) {
  CheckNotVirtual();
  if (NewWidth <= 0 || NewHeight <= 0) return;
  TVNBitmap src;
  if (!CopyToTVNBitmap(idx, src)) return;
  const int w = src.Width(), h = src.Height();
  // Takes the nearest source pixel without blending, so palette and one-bit images work too. From
  // width 4 to 2 the columns read are 0 and 2; from 2 to 4 they are 0, 0, 1, 1. The product is
  // 64-bit because x * w can exceed an int.
  auto dst = Remap(src, NewWidth, NewHeight, [&](int x, int y, int& sx, int& sy) {
    sx = int(std::min<int64_t>(w - 1, int64_t(x) * w / NewWidth));
    sy = int(std::min<int64_t>(h - 1, int64_t(y) * h / NewHeight));
  });
  if (dst) {
    SetImageInternal(idx, *dst);
    Changed(idx);
  }
}

void TVNCustomMultiBitmap::Resample(int idx, double Factor) {
  // Written as a negated test so that NaN is refused too.
  if (!(Factor > 0) || Factor > 1e4) return;
  const int w = ImageWidth(idx), h = ImageHeight(idx);
  if (w <= 0 || h <= 0) return;
  // A small factor never reaches a size of 0: 3 pixels times 0.1 rounds to 0 and becomes 1.
  Resample(idx, int(std::max<int64_t>(1, Round(w * Factor))), int(std::max<int64_t>(1, Round(h * Factor))));
}

// ---- Lending ---------------------------------------------------------------------------------

TVNBitmap* TVNCustomMultiBitmap::GetTVNBitmap(int idx) {
  if (!ValidIndex(idx)) return nullptr;
  if (fIsVirtual) {
    CheckAllocated(idx);
    if (!fVirtualImage) fVirtualImage = std::make_unique<TVNBitmap>();
    if (!fVirtualParams) fVirtualParams = std::make_unique<TIOParams>();
    int w = 0, h = 0;
    if (OnGetVirtual) OnGetVirtual(this, idx, w, h, *fVirtualImage, *fVirtualParams);
    return fVirtualImage->IsEmpty() ? nullptr : fVirtualImage.get();
  }
  ObtainImage(idx);
  TVNImageInfo* info = Entry(idx);
  if (!info || !info->image) return nullptr;
  // The lock spans the lend and the count test, so the count read is the one this lend produced.
  std::lock_guard<TVNCriticalSection> lock(fImageList->Lock());
  TVNBitmap* b = fImageList->GetBitmap(info->image);
  // Only the first borrower gets the settings copied in; a later lend of the same image must not
  // overwrite what the first one may have changed on the bitmap.
  if (b && fParamsEnabled && fImageList->LendCount(info->image) == 1) b->Params().Assign(*GetParams(idx));
  return b;
}

void TVNCustomMultiBitmap::ReleaseBitmap(int idx, bool SaveChanges) {
  if (fIsVirtual) return;
  TVNImageInfo* info = Entry(idx);
  // Does nothing when the image is not lent, so a surplus release neither saves nor reports
  // anything.
  if (!info || !info->image || fImageList->LendCount(info->image) == 0) return;
  fImageList->ReleaseBitmap(info->image, SaveChanges);
  if (SaveChanges) Changed(idx);
}

void TVNCustomMultiBitmap::ReleaseBitmap(TVNBitmap* Bitmap, bool SaveChanges) {
  if (!Bitmap || fIsVirtual) return;
  int idx = -1;
  {
    std::lock_guard<TVNCriticalSection> lock(fImageList->Lock());
    // The entry is looked up before the release, while the list still links the bitmap to its
    // image.
    if (TVNImageHandle h = fImageList->LentImageOf(Bitmap))
      for (size_t i = 0; i < fImageInfo.size() && idx < 0; ++i)
        if (fImageInfo[i] && fImageInfo[i]->image == h) idx = int(i);
    if (!fImageList->ReleaseBitmap(Bitmap, SaveChanges)) return;
  }
  // Raised after the lock is given up, so handlers do not run while it is held by this method.
  if (SaveChanges && idx >= 0) Changed(idx);
}

// Gives the caller its own copy, with nothing to release. The transforms work on such a copy and
// store the result as a new image.
bool TVNCustomMultiBitmap::CopyToTVNBitmap(int idx, TVNBitmap& Dest) {
  if (!ValidIndex(idx)) return false;
  if (fIsVirtual) {
    TVNBitmap* b = GetTVNBitmap(idx);
    if (!b) return false;
    Dest.Assign(b);
    return true;
  }
  ObtainImage(idx);
  TVNImageInfo* info = Entry(idx);
  return info && info->image && fImageList->CopyToBitmap(info->image, Dest);
}

// ---- Per-entry properties --------------------------------------------------------------------

bool TVNCustomMultiBitmap::HasImage(int idx) {
  // Does not load anything, unlike the size and format queries below; a file that has not been
  // read yet counts as no image.
  TVNImageInfo* info = Entry(idx);
  return info && info->image && fImageList->IsValid(info->image);
}

TIOParams* TVNCustomMultiBitmap::GetParams(int idx) {
  if (!ValidIndex(idx)) return nullptr;
  if (fIsVirtual) {
    // In virtual mode the settings come from the same handler as the pixels, so it has to run for
    // this index first. The record is shared and refilled by the next virtual access.
    GetTVNBitmap(idx);
    return fVirtualParams.get();
  }
  if (!fParamsEnabled) return nullptr;
  return fParamsList.Params(idx);
}

// Loads the image if need be, so asking for the size of an entry on demand can read its file.
// KnownOriginalWidth answers without loading.
int TVNCustomMultiBitmap::ImageWidth(int idx) {
  if (!ValidIndex(idx)) return 0;
  if (fIsVirtual) {
    TVNBitmap* b = GetTVNBitmap(idx);
    return b ? b->Width() : 0;
  }
  ObtainImage(idx);
  TVNImageInfo* info = Entry(idx);
  return info && info->image ? fImageList->ImageWidth(info->image) : 0;
}

int TVNCustomMultiBitmap::ImageHeight(int idx) {
  if (!ValidIndex(idx)) return 0;
  if (fIsVirtual) {
    TVNBitmap* b = GetTVNBitmap(idx);
    return b ? b->Height() : 0;
  }
  ObtainImage(idx);
  TVNImageInfo* info = Entry(idx);
  return info && info->image ? fImageList->ImageHeight(info->image) : 0;
}

int TVNCustomMultiBitmap::ImageBitCount(int idx) {
  if (!ValidIndex(idx)) return 0;
  if (fIsVirtual) {
    TVNBitmap* b = GetTVNBitmap(idx);
    return b ? b->BitCount() : 0;
  }
  ObtainImage(idx);
  TVNImageInfo* info = Entry(idx);
  return info && info->image ? fImageList->ImageBitCount(info->image) : 0;
}

TVNPixelFormat TVNCustomMultiBitmap::ImagePixelFormat(int idx) {
  if (!ValidIndex(idx)) return vnNull;
  if (fIsVirtual) {
    TVNBitmap* b = GetTVNBitmap(idx);
    return b ? b->PixelFormat() : vnNull;
  }
  ObtainImage(idx);
  TVNImageInfo* info = Entry(idx);
  return info && info->image ? fImageList->ImagePixelFormat(info->image) : vnNull;
}

int TVNCustomMultiBitmap::ImageOriginalWidth(int idx) {
  TVNImageInfo* info = GetImageInfo(idx);
  if (!info) return 0;
  // The recorded size wins; 0 or less means that it is unknown, and then the image is loaded to
  // find out.
  return info->ImageOriginalWidth > 0 ? info->ImageOriginalWidth : ImageWidth(idx);
}

int TVNCustomMultiBitmap::ImageOriginalHeight(int idx) {
  TVNImageInfo* info = GetImageInfo(idx);
  if (!info) return 0;
  return info->ImageOriginalHeight > 0 ? info->ImageOriginalHeight : ImageHeight(idx);
}

void TVNCustomMultiBitmap::SetImageOriginalWidth(int idx, int Value) {
  if (TVNImageInfo* info = GetImageInfo(idx)) info->ImageOriginalWidth = Value;
}

void TVNCustomMultiBitmap::SetImageOriginalHeight(int idx, int Value) {
  if (TVNImageInfo* info = GetImageInfo(idx)) info->ImageOriginalHeight = Value;
}

// Never loads, which lets captions be built for entries whose files have not been read. It tries
// the recorded size, the stored image and the owner's display copy in that order, and gives 0 if
// none is known.
int TVNCustomMultiBitmap::KnownOriginalWidth(int idx, TVNVirtualImageList* DisplayCache) {
  TVNImageInfo* info = GetImageInfo(idx);
  if (!info) return 0;
  if (info->ImageOriginalWidth > 0) return info->ImageOriginalWidth;
  if (info->image) return fImageList->ImageWidth(info->image);
  if (DisplayCache && info->cacheImage) return DisplayCache->ImageWidth(info->cacheImage);
  return 0;
}

int TVNCustomMultiBitmap::KnownOriginalHeight(int idx, TVNVirtualImageList* DisplayCache) {
  TVNImageInfo* info = GetImageInfo(idx);
  if (!info) return 0;
  if (info->ImageOriginalHeight > 0) return info->ImageOriginalHeight;
  if (info->image) return fImageList->ImageHeight(info->image);
  if (DisplayCache && info->cacheImage) return DisplayCache->ImageHeight(info->cacheImage);
  return 0;
}

std::string TVNCustomMultiBitmap::ImageFileName(int idx) {
  TVNImageInfo* info = GetImageInfo(idx);
  return info ? info->Filename : std::string();
}

void TVNCustomMultiBitmap::SetImageFileName(int idx, const std::string& Value) {
  TVNImageInfo* info = GetImageInfo(idx);
  if (!info) return;
  info->Filename = Value;
  // Clears the ID so that ObtainImage goes by the new name. An image already loaded stays until it
  // is cleared or replaced.
  info->ID = -1;
  // A name with a frame number marks the entry for loading on demand.
  if (Value.find("::") != std::string::npos) info->OnDemand = true;
}

// Generates a getter and setter for one field of an entry. A bad index reads as the Empty value
// and is ignored on writing. The setters do not call Changed, so the caller must ask for a redraw
// itself. The text macro further down works the same way, with an empty string as the default.
#define VN_ENTRY_PROPERTY(Type, Name, Field, Empty)                 \
  Type TVNCustomMultiBitmap::Name(int idx) {                        \
    TVNImageInfo* info = GetImageInfo(idx);                         \
    return info ? info->Field : Empty;                              \
  }                                                                 \
  void TVNCustomMultiBitmap::Set##Name(int idx, Type Value) {       \
    if (TVNImageInfo* info = GetImageInfo(idx)) info->Field = Value; \
  }

VN_ENTRY_PROPERTY(int, ImageTag, Tag, -1)
VN_ENTRY_PROPERTY(void*, ImageUserPointer, userPointer, nullptr)
VN_ENTRY_PROPERTY(TColor, ImageBackground, Background, 0)
VN_ENTRY_PROPERTY(double, ImageDelayTime, DTime, 0)
VN_ENTRY_PROPERTY(int, ImageID, ID, -1)
VN_ENTRY_PROPERTY(int64_t, ImageFileSize, FileSize, 0)
VN_ENTRY_PROPERTY(TDateTime, ImageCreateDate, CreateDate, 0)
VN_ENTRY_PROPERTY(TDateTime, ImageEditDate, EditDate, 0)
VN_ENTRY_PROPERTY(TVNSourceType, ImageSourceType, SourceType, vnstDefault)
#undef VN_ENTRY_PROPERTY

#define VN_ENTRY_TEXT(Name, Field)                                                \
  std::string TVNCustomMultiBitmap::Name(int idx) {                               \
    TVNImageInfo* info = GetImageInfo(idx);                                       \
    return info ? info->Field : std::string();                                    \
  }                                                                               \
  void TVNCustomMultiBitmap::Set##Name(int idx, const std::string& Value) {       \
    if (TVNImageInfo* info = GetImageInfo(idx)) info->Field = Value;              \
  }

VN_ENTRY_TEXT(ImageTopText, TopText)
VN_ENTRY_TEXT(ImageBottomText, BottomText)
VN_ENTRY_TEXT(ImageInfoText, InfoText)
#undef VN_ENTRY_TEXT

TVNDictionary* TVNCustomMultiBitmap::ImageDictionary(int idx) {
  TVNImageInfo* info = GetImageInfo(idx);
  return info ? &info->Dict() : nullptr;
}

std::string TVNCustomMultiBitmap::ImageHash(int idx) {
  if (fIsVirtual) return std::string();
  ObtainImage(idx);
  TVNImageInfo* info = Entry(idx);
  if (!info || !info->image) return std::string();
  // Computed once and kept until Changed, SetImageInternal or FreeEntryImage clears it. An empty
  // result means that there is no image.
  if (info->Hash.empty()) info->Hash = fImageList->ImageHash(info->image);
  return info->Hash;
}

// ---- Captions --------------------------------------------------------------------------------

std::string TVNCustomMultiBitmap::DisplayTextOfKind(int idx, TVNVarnixMViewDefaultText Kind,
                                                    TVNVirtualImageList* DisplayCache) {
  // Builds the text from the entry's fields and never loads the image. Facts that are not known
  // give an empty string, so GetDisplayText can still show the parts that are.
  TVNImageInfo* info = GetImageInfo(idx);
  if (!info) return std::string();
  const bool folder = info->SourceType == vnstFolderIcon;
  // For a folder the trailing slashes go first, so "/a/b/" gives "b", while the root stays "/".
  auto fileName = [&]() {
    if (folder) {
      std::string path = info->Filename;
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      const auto slash = path.find_last_of('/');
      std::string name = slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
      return name.empty() ? info->Filename : name;
    }
    return VNDisplayFileName(info->Filename);
  };
  auto extOf = [](const std::string& name) {
    const auto dot = name.find_last_of('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
  };
  auto sizeText = [&]() { return folder || info->FileSize <= 0 ? std::string() : VNSizeText(info->FileSize); };
  // Dates below 1 count as not set.
  auto dateText = [&](TDateTime d, bool withTime) { return d < 1 ? std::string() : FormatDate(d, withTime); };
  auto dims = [&]() {
    const int w = KnownOriginalWidth(idx, DisplayCache);
    if (w < 1) return std::string();
    return std::to_string(w) + " x " + std::to_string(KnownOriginalHeight(idx, DisplayCache));
  };
  switch (Kind) {
    case vndtFilename: return fileName();
    case vndtFilenameNoExt: {
      std::string name = fileName();
      if (folder) return name;
      // Only the last extension goes: "a.tar.gz" becomes "a.tar".
      const auto dot = name.find_last_of('.');
      return dot == std::string::npos ? name : name.substr(0, dot);
    }
    case vndtFilePath: {
      const auto slash = info->Filename.find_last_of('/');
      return slash == std::string::npos ? std::string() : info->Filename.substr(0, slash + 1);
    }
    case vndtImageDimensions: return dims();
    case vndtImageDimAndSize: return folder ? std::string() : JoinComma(dims(), sizeText());
    case vndtFileSize: return sizeText();
    case vndtFileCreateDate: return dateText(info->CreateDate, false);
    case vndtFileCreateDateTime: return dateText(info->CreateDate, true);
    case vndtFileCreateDateAndSize: return JoinComma(dateText(info->CreateDate, false), sizeText());
    case vndtFileEditDate: return dateText(info->EditDate, false);
    case vndtFileEditDateTime: return dateText(info->EditDate, true);
    case vndtFileEditDateAndSize: return JoinComma(dateText(info->EditDate, false), sizeText());
    case vndtFileType: {
      if (folder) return std::string();
      const TVNFileFormatInfo* fmt = VNFormatInfoByExtension(extOf(fileName()));
      return fmt ? fmt->FullName : std::string();
    }
    case vndtFileExt: return UpperAscii(extOf(fileName()));
    default: return std::string();
  }
}

std::string TVNCustomMultiBitmap::ResolveCaption(int idx, const std::string& Text, TVNVirtualImageList* DisplayCache) {
  // Only a text that starts with '$' can be a placeholder, and it must fill the whole text; one
  // inside a longer caption is not replaced. Unknown '$' texts are returned as they are.
  if (Text.empty() || Text[0] != '$') return Text;
  for (int i = 0; i < kPlaceholderCount; ++i)
    if (SameTextCI(Text, kPlaceholders[i]))
      return DisplayTextOfKind(idx, TVNVarnixMViewDefaultText(int(vndtFilename) + i), DisplayCache);
  if (StartsWithCI(Text, kImageDictTag)) {
    // sizeof counts the closing zero, hence the - 1. What follows the tag is the key, with one
    // quote removed at either end if present, so "$VNM_IMAGEDICT$" followed by "Title" in quotes
    // looks up Title.
    std::string key = Text.substr(sizeof(kImageDictTag) - 1);
    if (!key.empty() && key.front() == '"') key.erase(0, 1);
    if (!key.empty() && key.back() == '"') key.pop_back();
    TVNImageInfo* info = GetImageInfo(idx);
    return info && info->userDict ? info->userDict->Get(key) : std::string();
  }
  return Text;
}

std::string TVNCustomMultiBitmap::GetDisplayText(int idx, int Position, TVNVarnixMViewDefaultText DefaultText,
                                                 const std::function<void(std::string& Text)>& AskEvent,
                                                 TVNVirtualImageList* DisplayCache) {
  if (Position < 0 || Position > 2) throw EVNException("Invalid caption position (" + std::to_string(Position) + ")");
  TVNImageInfo* info = GetImageInfo(idx);
  if (!info) return std::string();
  const std::string& stored = Position == 0 ? info->TopText : Position == 1 ? info->BottomText : info->InfoText;
  std::string text = ResolveCaption(idx, stored, DisplayCache);
  // The default kind steps in when the caption is empty or its placeholder gives nothing.
  if (text.empty()) text = DisplayTextOfKind(idx, DefaultText, DisplayCache);
  if (AskEvent) {
    AskEvent(text);
    // Resolved again because the event may have put in a placeholder. If it empties the text, the
    // caption stays empty, as the default is not tried a second time.
    text = ResolveCaption(idx, text, DisplayCache);
  }
  return text;
}

// ---- Settings --------------------------------------------------------------------------------

void TVNCustomMultiBitmap::SetImageCacheSize(int Value) {
  fImageCacheSize = Value;
  fImageList->SetMaxImagesInMemory(Value);
}

void TVNCustomMultiBitmap::SetImageCacheBytes(int64_t Value) {
  fImageCacheBytes = std::max<int64_t>(Value, 0);
  fImageList->SetMaxBytesInMemory(fImageCacheBytes);
}

int64_t VNDefaultImageCacheBytes() {
  // A quarter of the physical memory, at most 1 GiB: a machine with 2 GiB gets 512 MiB, one with
  // 16 GiB gets 1 GiB.
  return std::min<int64_t>(VNPhysicalMemory() / 4, int64_t(1) << 30);
}

void TVNCustomMultiBitmap::SetImageCacheUseDisk(bool Value) {
  if (Value == fImageCacheUseDisk) return;
  fImageCacheUseDisk = Value;
  // Changing the storage removes all entries, not only the cached pixels, so set this before
  // filling the list.
  Clear();
  fImageList->SetUseDisk(Value);
}

void TVNCustomMultiBitmap::PrepareSpaceFor(int Width, int Height, int ImageCount, int Bitcount) {
  if (Width <= 0 || Height <= 0 || ImageCount <= 0 || Bitcount <= 0) return;
  // The cast comes first so that the whole product is computed in 64 bits.
  fImageList->PrepareSpace(int64_t(ImageCount) * Height * TVNVirtualImageList::BlockRowLen(Width, Bitcount));
}

void TVNCustomMultiBitmap::SetParamsEnabled(bool Value) {
  if (Value == fParamsEnabled) return;
  fParamsEnabled = Value;
  // Switching either way discards the stored settings. The slots are then rebuilt without records,
  // one per entry, to keep the indexes in step with fImageInfo.
  fParamsList.Clear();
  fParamsList.SetCount(Count());
}

void TVNCustomMultiBitmap::SetIsVirtual(bool Value) {
  if (Value == fIsVirtual) return;
  // Clearing comes first, while the old mode still applies: normal and virtual entries cannot be
  // carried over into each other.
  Clear();
  fIsVirtual = Value;
  fVirtualCount = 0;
}

void TVNCustomMultiBitmap::SetVirtualCount(int Value) {
  if (!fIsVirtual) return;
  // Ignored unless the list is virtual. Growing creates no infos, since CheckAllocated makes them
  // when they are asked for; shrinking drops those past the end.
  fVirtualCount = std::max(0, Value);
  if (fImageInfo.size() > size_t(fVirtualCount)) fImageInfo.resize(size_t(fVirtualCount));
  fParamsList.SetCount(fVirtualCount);
  Changed(-1);
}

// ---- TVNMultiBitmap --------------------------------------------------------------------------

void TVNMultiBitmap::Assign(TVNCustomMultiBitmap* Source) {
  if (!Source || Source == this) return;
  CheckNotVirtual();
  LockUpdate();
  Clear();
  SetBackground(Source->Background());
  // Must come before InsertImage, which copies settings only if both lists have them enabled. The
  // lock around the whole copy leaves the owner with one update at the end.
  SetParamsEnabled(Source->ParamsEnabled());
  InsertImage(0, Source);
  UnlockUpdate();
}

void TVNMultiBitmap::AssignTo(TVNCustomMultiBitmap* Dest) {
  if (!Dest || Dest == this) return;
  Dest->LockUpdate();
  Dest->Clear();
  Dest->SetBackground(Background());
  Dest->SetParamsEnabled(ParamsEnabled());
  Dest->InsertImage(0, this);
  Dest->UnlockUpdate();
}

namespace {

// Whether every pixel (and alpha value) equals the first within Tolerance per byte.
bool IsBlank(TVNBitmap& Bmp, int Tolerance, bool Complete) {
  const int w = Bmp.Width(), h = Bmp.Height();
  // Without Complete only a grid is tested: an 800 x 1000 image gives 800 / 64 = 12, so every 12th
  // pixel of every 12th row. Images with a shorter side below 128 are tested in full either way.
  const int step = Complete ? 1 : std::max(1, std::min(w, h) / 64);
  auto sameAsFirst = [&](TVNBitmap& b) {
    const int bits = b.BitCount();
    if (bits == 1) {
      const bool first = b.Pixels_vn1g(0, 0);
      for (int y = 0; y < h; y += step)
        for (int x = 0; x < w; x += step)
          if (b.Pixels_vn1g(x, y) != first) return false;
      return true;
    }
    const int bytes = bits / 8;
    // A copy of the first pixel, so the comparison does not depend on the pointer to row 0 while
    // other rows are fetched.
    std::vector<uint8_t> first(static_cast<size_t>(bytes), 0);
    std::memcpy(first.data(), b.ScanLine(0), size_t(bytes));
    for (int y = 0; y < h; y += step) {
      const uint8_t* row = b.ScanLine(y);
      if (!row) return false;
      for (int x = 0; x < w; x += step)
        for (int k = 0; k < bytes; ++k)
          if (std::abs(int(row[int64_t(x) * bytes + k]) - int(first[size_t(k)])) > Tolerance) return false;
    }
    return true;
  };
  if (!sameAsFirst(Bmp)) return false;
  TVNBitmap* a = Bmp.AlphaChannelOpt();
  // An alpha channel of another size is not compared and does not keep the page from counting as
  // blank.
  return !a || a->Width() != w || a->Height() != h || sameAsFirst(*a);
}

}  // namespace

int TVNMultiBitmap::RemoveBlankPages(int Tolerance, bool Complete, bool LoadOnDemand) {
  CheckNotVirtual();
  int removed = 0;
  // Runs from the end so that a deletion does not shift the entries still to be tested. Without
  // LoadOnDemand, entries whose images are not loaded are skipped and therefore kept.
  for (int i = Count() - 1; i >= 0; --i) {
    if (!LoadOnDemand && !HasImage(i)) continue;
    TVNBitmap bmp;
    if (!CopyToTVNBitmap(i, bmp) || !IsBlank(bmp, Tolerance, Complete)) continue;
    DeleteImage(i);
    ++removed;
  }
  return removed;
}

int TVNMultiBitmap::RemoveDuplicates() {
  CheckNotVirtual();
  std::unordered_map<std::string, int> seen;
  int removed = 0;
  // The index stays put after a deletion, because the next entry moves into its place. The
  // positions in seen are all lower than i, so deletions do not make them wrong, and the first
  // copy of each image is the one that stays.
  for (int i = 0; i < Count();) {
    const std::string hash = ImageHash(i);
    if (hash.empty()) {
      ++i;
      continue;
    }
    TVNImageInfo* info = Entry(i);
    // Size and format are part of the key, so images that differ in them are not taken for
    // candidates.
    const std::string key = hash + std::to_string(fImageList->ImageWidth(info->image)) + "x" +
                            std::to_string(fImageList->ImageHeight(info->image)) + "/" +
                            std::to_string(int(fImageList->ImagePixelFormat(info->image)));
    auto it = seen.find(key);
    // Equal keys only mark a candidate; the images themselves must match before anything is
    // deleted.
    if (it != seen.end() && fImageList->ImagesEqual(Entry(it->second)->image, *fImageList, info->image)) {
      DeleteImage(i);
      ++removed;
    } else {
      seen.emplace(key, i);
      ++i;
    }
  }
  return removed;
}

// Compares the images in order and ignores names, captions and settings. Missing images are loaded
// on both sides first; two entries that both end up without one count as equal.
bool TVNMultiBitmap::Equals(TVNCustomMultiBitmap* Other) {
  if (!Other) return false;
  if (Other == this) return true;
  if (Other->Count() != Count()) return false;
  for (int i = 0; i < Count(); ++i) {
    ObtainImage(i);
    Other->ObtainImage(i);
    TVNImageInfo* a = GetImageInfo(i);
    TVNImageInfo* b = Other->GetImageInfo(i);
    if (!a || !b) return false;
    if (!a->image || !b->image) {
      if (a->image || b->image) return false;
      continue;
    }
    if (!fImageList->ImagesEqual(a->image, Other->ImageList(), b->image)) return false;
  }
  return true;
}

int TVNMultiBitmap::AppendSplit(TVNBitmap* Bitmap, int Columns, int Rows) {
  CheckNotVirtual();
  if (!Bitmap || Bitmap->IsEmpty() || Columns <= 0 || Rows <= 0) return -1;
  const int w = Bitmap->Width(), h = Bitmap->Height();
  // More columns than pixels would give empty parts, so the grid is limited to one pixel per cell.
  Columns = std::min(Columns, w);
  Rows = std::min(Rows, h);
  const int first = Count();
  for (int r = 0; r < Rows; ++r)
    for (int c = 0; c < Columns; ++c) {
      TRect rc;
      // Each edge is computed from the full width, so the parts join without gaps and the
      // remainder is spread out: width 10 in 3 columns gives 0 to 2, 3 to 5 and 6 to 9. Right and
      // Bottom are inclusive.
      rc.Left = int(int64_t(w) * c / Columns);
      rc.Right = int(int64_t(w) * (c + 1) / Columns) - 1;
      rc.Top = int(int64_t(h) * r / Rows);
      rc.Bottom = int(int64_t(h) * (r + 1) / Rows) - 1;
      AppendImage(Bitmap, rc);
    }
  return first;
}

void TVNMultiBitmap::InsertTransitionFrames(int idx, int FrameCount) {
  CheckNotVirtual();
  // Blends entry idx with the one after it, so both must exist and have the same size; otherwise
  // nothing is inserted.
  if (FrameCount <= 0 || !ValidIndex(idx) || !ValidIndex(idx + 1)) return;
  TVNBitmap a, b;
  if (!CopyToTVNBitmap(idx, a) || !CopyToTVNBitmap(idx + 1, b)) return;
  if (a.Width() != b.Width() || a.Height() != b.Height()) return;
  const int w = a.Width(), h = a.Height();
  // Byte-wise blending is exact for 8-bit channels; other formats blend as 24-bit colour.
  auto prepare = [&](TVNBitmap& src) -> std::unique_ptr<TVNBitmap> {
    auto out = std::make_unique<TVNBitmap>();
    const TVNPixelFormat pf = src.PixelFormat();
    if (pf == vn8g || pf == vn24RGB || pf == vn32RGB) {
      out->Assign(&src);
    } else {
      if (!out->Allocate(w, h, vn24RGB)) return nullptr;
      out->CopyAndConvertFormat(&src);
    }
    return out;
  };
  auto pa = prepare(a), pb = prepare(b);
  if (!pa || !pb) return;
  // Each image may have kept its own format, such as vn8g beside vn24RGB, and their bytes would
  // not line up. Both are then converted again from the originals to 24-bit.
  if (pa->PixelFormat() != pb->PixelFormat()) {
    pa = nullptr;
    TVNBitmap ca;
    ca.Allocate(w, h, vn24RGB);
    ca.CopyAndConvertFormat(&a);
    TVNBitmap cb;
    cb.Allocate(w, h, vn24RGB);
    cb.CopyAndConvertFormat(&b);
    pa = std::make_unique<TVNBitmap>(&ca);
    pb = std::make_unique<TVNBitmap>(&cb);
  }
  const int64_t rowBytes = int64_t(w) * (pa->BitCount() / 8);
  for (int k = 1; k <= FrameCount; ++k) {
    TVNBitmap frame;
    if (!frame.Allocate(w, h, pa->PixelFormat())) return;
    // The weights add up to 256, so the shift by 8 divides exactly and no byte overflows. With 3
    // frames wb is 64, 128 and 192; the first frame turns 100 and 200 into (100 * 192 + 200 * 64)
    // >> 8 = 125.
    const int wb = k * 256 / (FrameCount + 1), wa = 256 - wb;
    for (int y = 0; y < h; ++y) {
      std::vector<uint8_t> ra(pa->ScanLine(y), pa->ScanLine(y) + rowBytes);
      const uint8_t* rb = pb->ScanLine(y);
      uint8_t* d = frame.ScanLine(y);
      for (int64_t x = 0; x < rowBytes; ++x) d[x] = uint8_t((ra[size_t(x)] * wa + rb[x] * wb) >> 8);
    }
    // Frame k lands right after frame k - 1, and the second image ends up at idx + FrameCount + 1.
    InsertImage(idx + k, &frame);
  }
}

void TVNMultiBitmap::SetImageRect(int idx, const TRect& Rect) {
  CheckNotVirtual();
  TVNBitmap src;
  if (!CopyToTVNBitmap(idx, src)) return;
  TVNBitmap cut(&src, Rect);
  // A rectangle that yields no pixels leaves the image as it was.
  if (cut.IsEmpty()) return;
  SetImageInternal(idx, cut);
  Changed(idx);
}

void TVNMultiBitmap::FillFromList(const std::vector<std::string>& FileNames) {
  // Only names are stored; each file is read when its pixels are first asked for, so a missing
  // file shows up only then. Changed still runs for each entry, while Update calls wait for the
  // unlock.
  LockUpdate();
  for (const std::string& name : FileNames) {
    const int idx = InsertEntry(Count());
    CheckAllocated(idx);
    SetImageFileName(idx, name);
    if (TVNImageInfo* info = GetImageInfo(idx)) info->OnDemand = true;
    Changed(idx);
  }
  UnlockUpdate();
}

int TVNMultiBitmap::FillFromDirectory(const std::string& Directory, int Limit, bool AllowUnknownFormats) {
  std::string dir = Directory;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Checked before LockUpdate, so this exception does not leave the list locked.
  if (!DirectoryExists(dir)) throw EVNException("Invalid Path: " + dir);
  const std::string base = IncludeTrailingPathDelimiter(dir);
  int added = 0;
  LockUpdate();
  TVNDirectoryReader reader;
  TVNSearchRec rec;
  if (reader.Open(dir, "*")) {
    while (reader.Next(rec)) {
      // A negative Limit means no limit, and 0 adds nothing. Only entries really added count
      // towards it, not the skipped ones.
      if (Limit >= 0 && added >= Limit) break;
      if (rec.IsDirectory() || rec.IsHidden() || rec.IsSystem()) continue;
      const std::string path = base + rec.Name;
      if (!AllowUnknownFormats && !VNIsSupportedFile(path, false)) continue;
      const int idx = InsertEntry(Count());
      CheckAllocated(idx);
      TVNImageInfo* info = GetImageInfo(idx);
      info->Filename = path;
      info->OnDemand = true;
      // Size and dates come from the directory record, so captions can show them without opening
      // the file.
      info->FileSize = rec.Size;
      info->CreateDate = rec.CreationTime;
      info->EditDate = rec.Time;
      Changed(idx);
      ++added;
    }
  }
  UnlockUpdate();
  return added;
}

}  // namespace varnix
