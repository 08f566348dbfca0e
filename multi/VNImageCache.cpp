/*
 * Stores pictures as blocks of one fixed layout (pixel rows, then a palette, then alpha) in a
 * single backing store, either a temporary file or a memory buffer, and keeps a limited number of
 * them decoded in memory. AddImage takes a region through FindBlock, maps a buffer with MapImage,
 * fills it with StoreBitmap and normally writes it out with PageOut; reading goes back through
 * MapImage and LoadBitmap. Decoded blocks sit in fToDiscardList from least to most recently used,
 * which decides what is paged out when a limit is reached. Bitmaps can also be lent out, counted
 * per image, and written back on release. Public methods take fLock and call one another while
 * holding it, so the lock has to be re-entrant.
 */
#include "multi/VNImageCache.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "image/VNBitmap.h"
#include "image/VNSettings.h"
#include "multi/VNMD5.h"

namespace varnix {

namespace {

// A stored palette takes the full 256 entries of three bytes, however many the bitmap has, so the
// alpha part's offset follows from the geometry alone.
constexpr int64_t kPaletteBytes = 256 * 3;

using TGuard = std::lock_guard<TVNCriticalSection>;

// Bytes of pixel data in one row (without padding).
int64_t PackedRowBytes(int Width, int BitCount) { return (int64_t(Width) * BitCount + 7) / 8; }

}  // namespace

// No file or memory is claimed here; the store comes into being with the first FindBlock or
// PrepareSpace.
TVNVirtualImageList::TVNVirtualImageList(const std::string& Descriptor, bool UseDisk)
    : fUseDisk(UseDisk), fDescriptor(Descriptor) {}

// Decoded buffers are raw arrays that the records do not free themselves, so they go before the
// map is cleared. Nothing is written back, and bitmaps still on loan are destroyed with
// fBmpToRelease, which ends the borrowers' pointers.
TVNVirtualImageList::~TVNVirtualImageList() {
  TGuard lock(fLock);
  for (auto& [ptr, rec] : fImageInfo) delete[] rec->Decoded;
  fImageInfo.clear();
  fToDiscardList.clear();
  fBmpToRelease.clear();
  fMemMap.DeAllocate();
}

// Rounds a row up to whole 32-bit words. Ten pixels at 24 bits are 240 bits, which gives 8 words
// or 32 bytes, of which PackedRowBytes counts 30 as pixel data.
int64_t TVNVirtualImageList::BlockRowLen(int Width, int BitCount) {
  return ((int64_t(Width) * BitCount + 31) / 32) * 4;
}

// Adds up the parts in the order StoreBitmap writes them. A 10 x 4 image at 24 bits with alpha
// needs 32 * 4 = 128 bytes of pixels, 1 flag byte and 12 * 4 = 48 bytes of alpha, 177 in all. The
// answer 0 means there is no usable block, which callers must test for.
int64_t TVNVirtualImageList::BlockSize(int Width, int Height, TVNPixelFormat PixelFormat, bool HasAlpha) {
  if (Width <= 0 || Height <= 0) return 0;
  const int64_t rowLen = BlockRowLen(Width, VNBitsOf(PixelFormat));
  // Dividing the limit by Height checks the product without computing it, so the test itself
  // cannot overflow. Half the range is kept free for the parts added below.
  if (rowLen <= 0 || rowLen > (std::numeric_limits<int64_t>::max() / 2 - kPaletteBytes) / Height) return 0;
  int64_t size = rowLen * Height;
  if (PixelFormat == vn8p) size += kPaletteBytes;
  if (HasAlpha) size += 1 + BlockRowLen(Width, 8) * Height;
  return size;
}

// A handle is the address of its record, but it is only looked up as a key and not dereferenced,
// so an unknown handle gives null.
TVNVirtualImageInfo* TVNVirtualImageList::Find(TVNImageHandle Image) {
  if (!Image) return nullptr;
  auto it = fImageInfo.find(Image);
  return it == fImageInfo.end() ? nullptr : it->second.get();
}

// ---- Backing store ---------------------------------------------------------------------------

void TVNVirtualImageList::EnsureBackingStore() {
  // A positive fSize is the mark that a store exists. It is set last, so an allocation that raises
  // leaves the mark at 0 and the next call tries again.
  if (fSize > 0) return;
  if (fUseDisk) {
    // Raises EInOutError "Unable to create <name>"; the cache then stays without a backing store.
    fMemMap.AllocateFile(fAllocationBlock, fDescriptor, VNGlobalSettings().TempPath());
  } else {
    fMemStore.assign(size_t(fAllocationBlock), 0);
  }
  fSize = fAllocationBlock;
}

// Changes the length of the store and keeps fSize in step with it. Decoded buffers are separate
// allocations, so pointers handed out by MapImage survive a move of fMemStore.
void TVNVirtualImageList::ResizeBacking(int64_t NewSize) {
  if (fUseDisk) {
    if (!fMemMap.SetSize(NewSize)) throw EInOutError("Unable to resize " + fMemMap.FileName());
  } else {
    fMemStore.resize(size_t(NewSize));
    // A vector keeps its capacity when it shrinks. Cutting 100 MB to 40 MB asks for the memory
    // back because 100 > 80, while cutting it to 60 MB keeps it for later growth.
    if (int64_t(fMemStore.capacity()) > NewSize * 2) fMemStore.shrink_to_fit();
  }
  fSize = NewSize;
}

void TVNVirtualImageList::Grow(int64_t MinSize) {
  // Growth goes in whole allocation blocks to keep resizes rare: with a size and block of 100, a
  // need of 250 gives 300.
  int64_t newSize = fSize;
  while (newSize < MinSize) newSize += fAllocationBlock;
  if (newSize != fSize) ResizeBacking(newSize);
}

bool TVNVirtualImageList::BackingRead(int64_t Position, void* Buffer, int64_t Size) {
  // Comparing Size with fSize - Position, rather than adding Position and Size, keeps the range
  // check free of overflow.
  if (Position < 0 || Size < 0 || Position > fSize || Size > fSize - Position) return false;
  if (fUseDisk) return fMemMap.ReadAt(Position, Buffer, Size);
  if (Size) std::memcpy(Buffer, fMemStore.data() + Position, size_t(Size));
  return true;
}

bool TVNVirtualImageList::BackingWrite(int64_t Position, const void* Buffer, int64_t Size) {
  if (Position < 0 || Size < 0 || Position > fSize || Size > fSize - Position) return false;
  if (fUseDisk) return fMemMap.WriteAt(Position, Buffer, Size);
  if (Size) std::memcpy(fMemStore.data() + Position, Buffer, size_t(Size));
  return true;
}

// ---- Blocks ----------------------------------------------------------------------------------

void TVNVirtualImageList::MergeFreeBlocks() {
  // Besides saving work, this return protects the final resize, which would turn an empty list
  // into one with a made-up entry.
  if (fFreeBlocks.size() < 2) return;
  std::sort(fFreeBlocks.begin(), fFreeBlocks.end(),
            [](const TFreeBlock& a, const TFreeBlock& b) { return a.Position < b.Position; });
  // Compacts in place, with out as the last merged region. Sorted regions (0, 10), (10, 5), (20,
  // 5), given as position and size, become (0, 15), (20, 5).
  size_t out = 0;
  for (size_t i = 1; i < fFreeBlocks.size(); ++i) {
    if (fFreeBlocks[out].Position + fFreeBlocks[out].Size == fFreeBlocks[i].Position)
      fFreeBlocks[out].Size += fFreeBlocks[i].Size;
    else
      fFreeBlocks[++out] = fFreeBlocks[i];
  }
  fFreeBlocks.resize(out + 1);
}

// Finds space for Size bytes and records it in Info: the first free region that is large enough,
// else the end of the used part at fInsPos. Only Position and Size of Info are set, and the bytes
// of the region keep whatever they held.
void TVNVirtualImageList::FindBlock(TVNVirtualImageInfo& Info, int64_t Size) {
  EnsureBackingStore();
  MergeFreeBlocks();
  // An image larger than the growth step raises the step, with room for one more image of the last
  // size, so that a run of large images does not resize the store each time.
  if (Size > fAllocationBlock) fAllocationBlock = Size + fLastVImageSize;
  for (size_t i = 0; i < fFreeBlocks.size(); ++i) {
    TFreeBlock& fb = fFreeBlocks[i];
    if (fb.Size >= Size) {
      Info.Position = fb.Position;
      Info.Size = Size;
      // The image takes the front of the region and the remainder stays free. A remainder of 0 is
      // removed so that no empty regions collect in the list.
      fb.Position += Size;
      fb.Size -= Size;
      if (fb.Size == 0) fFreeBlocks.erase(fFreeBlocks.begin() + std::ptrdiff_t(i));
      fLastVImageSize = Size;
      return;
    }
  }
  if (fInsPos + Size > fSize) Grow(fInsPos + Size);  // raises before anything is taken
  Info.Position = fInsPos;
  Info.Size = Size;
  fInsPos += Size;
  fLastVImageSize = Size;
}

void TVNVirtualImageList::FreeRegion(int64_t Position, int64_t Size) {
  if (Size > 0) fFreeBlocks.push_back(TFreeBlock{Position, Size});
}

// ---- Decoded copies --------------------------------------------------------------------------

void TVNVirtualImageList::Touch(TVNVirtualImageInfo& Info) {
  auto it = std::find(fToDiscardList.begin(), fToDiscardList.end(), &Info);
  if (it != fToDiscardList.end()) fToDiscardList.erase(it);
  fToDiscardList.push_back(&Info);
}

// The failed write-back named with its folder and cause (a full temporary folder says so),
// "Write Error" when the cause is not known.
std::string TVNVirtualImageList::WriteErrorText() {
  if (!fUseDisk || fMemMap.LastError() == 0) return "Write Error";
  return "Cannot write the image store's temporary file in " +
         TVNFileBuffer::TempFolder(VNGlobalSettings().TempPath()) + ". " + std::strerror(fMemMap.LastError());
}

bool TVNVirtualImageList::PageOut(TVNVirtualImageInfo& Info) {
  if (!Info.Decoded) return true;
  bool ok = true;
  if (Info.Mode & vnimWrite) ok = BackingWrite(Info.Position, Info.Decoded, Info.Size);
  delete[] Info.Decoded;
  Info.Decoded = nullptr;
  Info.Mode = vnimNone;
  --fImagesInMemory;
  fBytesInMemory -= Info.Size;
  auto it = std::find(fToDiscardList.begin(), fToDiscardList.end(), &Info);
  if (it != fToDiscardList.end()) fToDiscardList.erase(it);
  return ok;
}

void TVNVirtualImageList::PageOutLRU() {
  if (!fToDiscardList.empty()) PageOut(*fToDiscardList.front());
}

// Gives the decoded block of an image, or null for an unknown handle, no mode, lack of memory or a
// failed read. The pointer lasts only until the block is paged out, which mapping another image or
// lowering a limit can cause, so use it before such calls.
uint8_t* TVNVirtualImageList::MapImage(TVNImageHandle Image, uint8_t Mode) {
  TGuard lock(fLock);
  TVNVirtualImageInfo* info = Find(Image);
  if (!info || Mode == vnimNone || info->Size <= 0) return nullptr;
  if (info->Decoded) {
    // A block already decoded is reused only if its mapping covers every mode asked for. Otherwise
    // it is paged out, which saves pending changes, and mapped afresh below.
    if ((info->Mode & Mode) == Mode) {
      Touch(*info);
      return info->Decoded;
    }
    PageOut(*info);
  }
  // Room for one more decoded block within both limits; a block larger than the byte budget is
  // still held, alone.
  while ((fImagesInMemory >= fMaxImagesInMemory || fBytesInMemory + info->Size > fMaxBytesInMemory) &&
         !fToDiscardList.empty())
    PageOutLRU();
  uint8_t* buf = nullptr;
  // When the system has no memory left, decoded blocks are given up one at a time and the
  // allocation is tried again until none remain.
  for (;;) {
    buf = new (std::nothrow) uint8_t[size_t(info->Size)];
    if (buf || fToDiscardList.empty()) break;
    PageOutLRU();
  }
  if (!buf) return nullptr;
  if (Mode & vnimRead) {
    if (!BackingRead(info->Position, buf, info->Size)) {
      delete[] buf;
      return nullptr;
    }
  } else {
    // Without vnimRead the old contents are not fetched. Zeroing gives row padding and unused
    // palette entries a defined value, as StoreBitmap does not write them.
    std::memset(buf, 0, size_t(info->Size));
  }
  info->Decoded = buf;
  info->Mode = Mode;
  ++fImagesInMemory;
  fBytesInMemory += info->Size;
  fToDiscardList.push_back(info);
  return buf;
}

void TVNVirtualImageList::UnMapImage(TVNImageHandle Image) {
  TGuard lock(fLock);
  if (TVNVirtualImageInfo* info = Find(Image)) PageOut(*info);
}

bool TVNVirtualImageList::IsDecoded(TVNImageHandle Image) {
  TGuard lock(fLock);
  TVNVirtualImageInfo* info = Find(Image);
  return info && info->Decoded;
}

// ---- Block contents --------------------------------------------------------------------------

void TVNVirtualImageList::StoreBitmap(TVNVirtualImageInfo& Info, TVNBitmap& Bitmap) {
  uint8_t* p = Info.Decoded;
  const int w = Info.Width, h = Info.Height;
  const int64_t rowLen = BlockRowLen(w, Info.BitCount);
  const int64_t bytes = std::min(PackedRowBytes(w, Info.BitCount), Bitmap.RowLen());
  for (int k = 0; k < h; ++k) {
    const uint8_t* src = Bitmap.ScanLine(h - 1 - k);
    if (src) std::memcpy(p + k * rowLen, src, size_t(bytes));
  }
  p += rowLen * h;
  if (Info.PixelFormat == vn8p) {
    const TVNArrayOfTRGB& pal = Bitmap.RGBPalette();
    const size_t n = std::min<size_t>(pal.size(), 256);
    if (n) std::memcpy(p, pal.data(), n * sizeof(TRGB));
    p += kPaletteBytes;
  }
  if (Info.HasAlpha) {
    TVNBitmap* alpha = Bitmap.AlphaChannelOpt();
    *p++ = alpha->Full() ? 1 : 0;
    const int64_t aRowLen = BlockRowLen(w, 8);
    const int64_t aBytes = std::min<int64_t>(w, alpha->RowLen());
    for (int k = 0; k < h; ++k) {
      const uint8_t* src = alpha->ScanLine(h - 1 - k);
      if (src) std::memcpy(p + k * aRowLen, src, size_t(aBytes));
    }
  }
}

// The reverse of StoreBitmap, reading the parts in the same order. The block must be mapped
// already.
bool TVNVirtualImageList::LoadBitmap(TVNVirtualImageInfo& Info, TVNBitmap& Dest) {
  const uint8_t* p = Info.Decoded;
  if (!p) return false;
  const int w = Info.Width, h = Info.Height;
  const auto pf = TVNPixelFormat(Info.PixelFormat);
  Dest.FreeImage(true);
  // A different pixel format than the one asked for is refused, because the stored rows could not
  // be copied byte for byte.
  if (!Dest.Allocate(w, h, pf) || Dest.PixelFormat() != pf) return false;
  const int64_t rowLen = BlockRowLen(w, Info.BitCount);
  const int64_t bytes = std::min(PackedRowBytes(w, Info.BitCount), Dest.RowLen());
  for (int k = 0; k < h; ++k) {
    uint8_t* dst = Dest.ScanLine(h - 1 - k);
    if (dst) std::memcpy(dst, p + k * rowLen, size_t(bytes));
  }
  p += rowLen * h;
  if (pf == vn8p) {
    TVNArrayOfTRGB& pal = Dest.RGBPalette();
    pal.resize(256);
    std::memcpy(pal.data(), p, kPaletteBytes);
    p += kPaletteBytes;
  }
  if (Info.HasAlpha) {
    const bool full = *p++ != 0;
    TVNBitmap* alpha = Dest.AlphaChannel();
    if (!alpha) return false;
    const int64_t aRowLen = BlockRowLen(w, 8);
    const int64_t aBytes = std::min<int64_t>(w, alpha->RowLen());
    for (int k = 0; k < h; ++k) {
      uint8_t* dst = alpha->ScanLine(h - 1 - k);
      if (dst) std::memcpy(dst, p + k * aRowLen, size_t(aBytes));
    }
    // The stored flag is put back after the rows have been copied, so the channel ends with the
    // state it had when it was stored.
    alpha->SetFull(full);
  }
  Dest.SetModified(false);
  return true;
}

namespace {

// Geometry of the block a bitmap needs; alpha only when the channel matches the image.
bool BitmapHasAlpha(TVNBitmap& Bitmap) {
  // The size and format tests are what allow StoreBitmap to copy one byte per pixel for the
  // image's own width and height.
  TVNBitmap* a = Bitmap.AlphaChannelOpt();
  return a && !Bitmap.IsAlpha() && a->Width() == Bitmap.Width() && a->Height() == Bitmap.Height() &&
         a->PixelFormat() == vn8g;
}

}  // namespace

// Stores a copy of Bitmap and returns its handle. With KeepMapped the block stays decoded and
// reaches the store when it is paged out later, so a write error does not show up here.
TVNImageHandle TVNVirtualImageList::AddImage(TVNBitmap& Bitmap, bool KeepMapped) {
  TGuard lock(fLock);
  const TVNPixelFormat pf = Bitmap.PixelFormat();
  if (Bitmap.IsEmpty() || pf == vnNull) throw EVNException("Bitmap is unavailable");
  auto rec = std::make_unique<TVNVirtualImageInfo>();
  rec->Width = Bitmap.Width();
  rec->Height = Bitmap.Height();
  rec->BitCount = VNBitsOf(pf);
  rec->PixelFormat = pf;
  rec->HasAlpha = BitmapHasAlpha(Bitmap) ? 1 : 0;
  const int64_t size = BlockSize(rec->Width, rec->Height, pf, rec->HasAlpha);
  if (size <= 0) throw EVNException("Bitmap is unavailable");
  FindBlock(*rec, size);
  // The raw pointer is taken before the record moves into the map; it serves as key and handle,
  // and stays valid because the map owns the record through a pointer.
  TVNVirtualImageInfo* info = rec.get();
  fImageInfo.emplace(info, std::move(rec));
  if (!MapImage(info, vnimWrite)) {
    // The record is already in the map and owns a region, so both are given back before raising.
    FreeRecord(info);
    throw EVNException("Not enough memory for the image cache");
  }
  StoreBitmap(*info, Bitmap);
  if (!KeepMapped && !PageOut(*info)) {
    FreeRecord(info);
    throw EInOutError(WriteErrorText());
  }
  return info;
}

// Removes an image without writing its decoded copy. The record must leave fToDiscardList before
// it is erased, or a later PageOutLRU would follow a dangling pointer.
void TVNVirtualImageList::FreeRecord(TVNVirtualImageInfo* Info) {
  if (Info->Decoded) {
    delete[] Info->Decoded;
    Info->Decoded = nullptr;
    --fImagesInMemory;
    fBytesInMemory -= Info->Size;
    auto it = std::find(fToDiscardList.begin(), fToDiscardList.end(), Info);
    if (it != fToDiscardList.end()) fToDiscardList.erase(it);
  }
  FreeRegion(Info->Position, Info->Size);
  for (TLent& l : fBmpToRelease)
    if (l.Image == Info) l.Image = nullptr;  // the borrower keeps its bitmap until it releases it
  fImageInfo.erase(Info);
}

void TVNVirtualImageList::Delete(TVNImageHandle Image) {
  TGuard lock(fLock);
  TVNVirtualImageInfo* info = Find(Image);
  if (!info) return;
  FreeRecord(info);
  // With the last image gone the whole store is free, so the bookkeeping restarts at position 0
  // and the length returns to one allocation block. That block keeps any size it has grown to;
  // Clear is what resets it.
  if (fImageInfo.empty() && fSize > 0) {
    fFreeBlocks.clear();
    fInsPos = 0;
    try {
      ResizeBacking(fAllocationBlock);
    } catch (const std::exception&) {
      // The old length stays; the whole store is free either way.
    }
  }
}

// Drops every image and the store itself. Lent bitmaps stay in fBmpToRelease with a null image
// until their borrowers release them by pointer.
void TVNVirtualImageList::Clear() {
  TGuard lock(fLock);
  while (!fImageInfo.empty()) FreeRecord(fImageInfo.begin()->first);
  fFreeBlocks.clear();
  fToDiscardList.clear();
  fImagesInMemory = 0;
  fBytesInMemory = 0;
  fInsPos = 0;
  fAllocationBlock = VNImageCacheAllocationBlock;
  fLastVImageSize = 0;
  fMemMap.DeAllocate();
  fMemStore.clear();
  fMemStore.shrink_to_fit();
  fSize = 0;
}

// Switching the kind of store discards all images and makes their handles invalid. The new store
// is created when space is next needed.
void TVNVirtualImageList::SetUseDisk(bool Value) {
  TGuard lock(fLock);
  if (Value == fUseDisk) return;
  Clear();
  fUseDisk = Value;
}

// ---- Lending ---------------------------------------------------------------------------------

TVNVirtualImageList::TLent* TVNVirtualImageList::FindLent(TVNVirtualImageInfo* Info) {
  // Loans whose image was deleted carry a null Image, so without this test a null Info would match
  // one of them.
  if (!Info) return nullptr;
  for (TLent& l : fBmpToRelease)
    if (l.Image == Info) return &l;
  return nullptr;
}

// Lends a bitmap that the list goes on owning. A second caller for the same image gets the same
// object with the count at 2, so changes by one borrower are seen by the other, and each call
// needs its own release.
TVNBitmap* TVNVirtualImageList::GetBitmap(TVNImageHandle Image) {
  TGuard lock(fLock);
  TVNVirtualImageInfo* info = Find(Image);
  if (!info) return nullptr;
  // Mapping comes first even for an image already on loan, which marks it as recently used. A
  // failed mapping matters only when a new bitmap has to be filled.
  const uint8_t* p = MapImage(info, vnimRead);
  if (TLent* l = FindLent(info)) {
    ++l->Count;
    return l->Bitmap.get();
  }
  if (!p) return nullptr;
  auto bmp = std::make_unique<TVNBitmap>();
  if (!LoadBitmap(*info, *bmp)) return nullptr;
  TVNBitmap* result = bmp.get();
  fBmpToRelease.push_back(TLent{info, std::move(bmp), 1});
  info->Lent = 1;
  return result;
}

// Replaces the stored picture with Bitmap, under the same handle even if size or format differ.
// Answers false for an unusable bitmap, a failed mapping or a failed write.
bool TVNVirtualImageList::WriteBack(TVNVirtualImageInfo& Info, TVNBitmap& Bitmap) {
  const TVNPixelFormat pf = Bitmap.PixelFormat();
  if (Bitmap.IsEmpty() || pf == vnNull) return false;
  const bool hasAlpha = BitmapHasAlpha(Bitmap);
  const int64_t size = BlockSize(Bitmap.Width(), Bitmap.Height(), pf, hasAlpha);
  if (size <= 0) return false;
  if (Info.Decoded) {
    // The old contents are replaced as a whole.
    Info.Mode = vnimNone;
    // Clearing the mode makes PageOut skip the write. It has to run before Info.Size changes, as
    // the byte count is reduced by the old size.
    PageOut(Info);
  }
  // The same geometry reuses the region. Otherwise the new region is found before the old one is
  // freed, so both exist for a moment and a failure to grow leaves the image its old place.
  if (size != Info.Size || Info.Width != Bitmap.Width() || Info.Height != Bitmap.Height() ||
      Info.PixelFormat != pf || bool(Info.HasAlpha) != hasAlpha) {
    TVNVirtualImageInfo moved = Info;
    FindBlock(moved, size);  // may raise; Info is unchanged then
    FreeRegion(Info.Position, Info.Size);
    Info.Position = moved.Position;
    Info.Size = size;
    Info.Width = Bitmap.Width();
    Info.Height = Bitmap.Height();
    Info.BitCount = VNBitsOf(pf);
    Info.PixelFormat = pf;
    Info.HasAlpha = hasAlpha ? 1 : 0;
  }
  if (!MapImage(&Info, vnimWrite)) return false;
  StoreBitmap(Info, Bitmap);
  return PageOut(Info);
}

// Ends one loan by handle. With Changed the bitmap is written back at once, even while other
// borrowers still hold it.
void TVNVirtualImageList::ReleaseBitmap(TVNImageHandle Image, bool Changed) {
  TGuard lock(fLock);
  TVNVirtualImageInfo* info = Find(Image);
  TLent* l = FindLent(info);
  if (!l) return;
  bool ok = true;
  // An emptied bitmap leaves the stored image as it was.
  if (Changed && !l->Bitmap->IsEmpty()) ok = WriteBack(*info, *l->Bitmap);
  if (--l->Count <= 0) {
    info->Lent = 0;
    fBmpToRelease.erase(fBmpToRelease.begin() + (l - fBmpToRelease.data()));
  }
  // Raised only after the loan has been counted down, so a write-back that answers false does not
  // leave the bitmap on loan.
  if (!ok) throw EInOutError(WriteErrorText());
}

bool TVNVirtualImageList::ReleaseBitmap(TVNBitmap* Bitmap, bool Changed) {
  TGuard lock(fLock);
  if (!Bitmap) return false;
  for (size_t i = 0; i < fBmpToRelease.size(); ++i) {
    TLent& l = fBmpToRelease[i];
    if (l.Bitmap.get() != Bitmap) continue;
    // If the image still exists, the release by handle does the work. If it was deleted, there is
    // nowhere to write changes, and only the count is reduced.
    if (l.Image) {
      ReleaseBitmap(l.Image, Changed);
    } else if (--l.Count <= 0) {
      fBmpToRelease.erase(fBmpToRelease.begin() + std::ptrdiff_t(i));
    }
    return true;
  }
  return false;
}

int TVNVirtualImageList::LendCount(TVNImageHandle Image) {
  TGuard lock(fLock);
  TLent* l = FindLent(Find(Image));
  return l ? l->Count : 0;
}

// Null means either that the bitmap is not on loan here or that its image has been deleted.
TVNImageHandle TVNVirtualImageList::LentImageOf(TVNBitmap* Bitmap) {
  TGuard lock(fLock);
  for (TLent& l : fBmpToRelease)
    if (l.Bitmap.get() == Bitmap) return l.Image;
  return nullptr;
}

int TVNVirtualImageList::LentBitmapsCount() {
  TGuard lock(fLock);
  return int(fBmpToRelease.size());
}

// Fills the caller's own bitmap, so no loan is counted and no release is needed.
bool TVNVirtualImageList::CopyToBitmap(TVNImageHandle Image, TVNBitmap& Dest) {
  TGuard lock(fLock);
  TVNVirtualImageInfo* info = Find(Image);
  if (!info || !MapImage(info, vnimRead)) return false;
  return LoadBitmap(*info, Dest);
}

// A bitmap already lent for this image is not refreshed; releasing it later with Changed
// overwrites the replacement.
bool TVNVirtualImageList::ReplaceImage(TVNImageHandle Image, TVNBitmap& Bitmap) {
  TGuard lock(fLock);
  TVNVirtualImageInfo* info = Find(Image);
  return info && WriteBack(*info, Bitmap);
}

TVNImageHandle TVNVirtualImageList::CopyImageFrom(TVNVirtualImageList& Source, TVNImageHandle Image) {
  // Through a bitmap, so that the two caches' locks are never held together.
  TVNBitmap tmp;
  if (!Source.CopyToBitmap(Image, tmp)) return nullptr;
  return AddImage(tmp);
}

// ---- Queries ---------------------------------------------------------------------------------

bool TVNVirtualImageList::IsValid(TVNImageHandle Image) {
  TGuard lock(fLock);
  return Find(Image) != nullptr;
}

int TVNVirtualImageList::ImageWidth(TVNImageHandle Image) {
  TGuard lock(fLock);
  TVNVirtualImageInfo* info = Find(Image);
  return info ? info->Width : 0;
}

int TVNVirtualImageList::ImageHeight(TVNImageHandle Image) {
  TGuard lock(fLock);
  TVNVirtualImageInfo* info = Find(Image);
  return info ? info->Height : 0;
}

int TVNVirtualImageList::ImageBitCount(TVNImageHandle Image) {
  TGuard lock(fLock);
  TVNVirtualImageInfo* info = Find(Image);
  return info ? info->BitCount : 0;
}

TVNPixelFormat TVNVirtualImageList::ImagePixelFormat(TVNImageHandle Image) {
  TGuard lock(fLock);
  TVNVirtualImageInfo* info = Find(Image);
  return info ? TVNPixelFormat(info->PixelFormat) : vnNull;
}

bool TVNVirtualImageList::ImageHasAlpha(TVNImageHandle Image) {
  TGuard lock(fLock);
  TVNVirtualImageInfo* info = Find(Image);
  return info && info->HasAlpha;
}

int64_t TVNVirtualImageList::ImageBlockSize(TVNImageHandle Image) {
  TGuard lock(fLock);
  TVNVirtualImageInfo* info = Find(Image);
  return info ? info->Size : 0;
}

// MD5 of the pixels as they look, whatever the block's layout: the rows from the top, each only as
// long as its pixels (a 1-bit row's unused low bits cleared), a palette image as the colours of its
// pixels (entries no pixel uses do not count), and the alpha rows only when some pixel is not fully
// opaque (an opaque alpha channel is the same picture as none).
std::string TVNVirtualImageList::PixelDigest(const TVNVirtualImageInfo& Info, const uint8_t* Block) {
  const int w = Info.Width, h = Info.Height;
  const int64_t rowLen = BlockRowLen(w, Info.BitCount);
  const int64_t bytes = PackedRowBytes(w, Info.BitCount);
  const bool palette = Info.PixelFormat == vn8p;
  // The first byte after the pixel rows: the palette for a vn8p image, otherwise the start of the
  // alpha part if there is one.
  const uint8_t* pal = Block + rowLen * h;
  TVNMD5 md5;
  std::vector<uint8_t> line;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = Block + int64_t(h - 1 - y) * rowLen;
    if (palette) {
      line.resize(size_t(w) * 3);
      for (int x = 0; x < w; ++x) std::memcpy(&line[size_t(x) * 3], pal + size_t(row[x]) * 3, 3);
      md5.Update(line.data(), line.size());
    } else if (Info.BitCount == 1 && (w & 7)) {
      line.assign(row, row + bytes);
      // Keeps the w & 7 leading bits of the last byte. With w = 10 a row has 2 bytes and the mask
      // is 0xFF00 >> 2, whose low byte 0xC0 keeps two pixels.
      line.back() &= uint8_t(0xFF00 >> (w & 7));
      md5.Update(line.data(), line.size());
    } else {
      md5.Update(row, size_t(bytes));
    }
  }
  if (Info.HasAlpha) {
    // The added 1 steps over the flag byte that precedes the alpha rows, so that flag has no part
    // in the digest.
    const uint8_t* alpha = pal + (palette ? kPaletteBytes : 0) + 1;
    const int64_t aRowLen = BlockRowLen(w, 8);
    bool opaque = true;
    for (int y = 0; y < h && opaque; ++y) {
      const uint8_t* a = alpha + y * aRowLen;
      opaque = std::all_of(a, a + w, [](uint8_t v) { return v == 255; });
    }
    if (!opaque)
      for (int y = 0; y < h; ++y) md5.Update(alpha + int64_t(h - 1 - y) * aRowLen, size_t(w));
  }
  return md5.Final();
}

std::string TVNVirtualImageList::ImageHash(TVNImageHandle Image) {
  TGuard lock(fLock);
  TVNVirtualImageInfo* info = Find(Image);
  if (!info) return std::string();
  const uint8_t* p = MapImage(info, vnimRead);
  return p ? PixelDigest(*info, p) : std::string();
}

bool TVNVirtualImageList::ImagesEqual(TVNImageHandle A, TVNVirtualImageList& OtherList, TVNImageHandle B) {
  int w, h;
  TVNPixelFormat pf;
  bool alpha;
  std::string hashA;
  {
    // This lock is released before the other list's is taken, so two threads comparing the same
    // lists in opposite directions cannot block each other.
    TGuard lock(fLock);
    TVNVirtualImageInfo* info = Find(A);
    if (!info) return false;
    w = info->Width;
    h = info->Height;
    pf = TVNPixelFormat(info->PixelFormat);
    alpha = info->HasAlpha;
    hashA = ImageHash(A);
  }
  TGuard lock(OtherList.fLock);
  TVNVirtualImageInfo* other = OtherList.Find(B);
  // The digest covers pixel bytes only, so a 4 x 2 and a 2 x 4 grey image can share one; size and
  // format are therefore compared too, and before the costlier hash. An empty hash means the block
  // could not be read and must not count as equal.
  return other && other->Width == w && other->Height == h && other->PixelFormat == pf &&
         bool(other->HasAlpha) == alpha && !hashA.empty() && OtherList.ImageHash(B) == hashA;
}

// ---- Settings and state ----------------------------------------------------------------------

int TVNVirtualImageList::MaxImagesInMemory() {
  TGuard lock(fLock);
  return fMaxImagesInMemory;
}

// Pages out the surplus at once. With 0 or less nothing stays decoded now, yet MapImage still
// holds the one block it is asked for.
void TVNVirtualImageList::SetMaxImagesInMemory(int Value) {
  TGuard lock(fLock);
  fMaxImagesInMemory = Value;
  while (fImagesInMemory > std::max(Value, 0) && !fToDiscardList.empty()) PageOutLRU();
}

int64_t TVNVirtualImageList::MaxBytesInMemory() {
  TGuard lock(fLock);
  return fMaxBytesInMemory;
}

void TVNVirtualImageList::SetMaxBytesInMemory(int64_t Value) {
  TGuard lock(fLock);
  fMaxBytesInMemory = std::max<int64_t>(Value, 0);
  while (fBytesInMemory > fMaxBytesInMemory && !fToDiscardList.empty()) PageOutLRU();
}

int64_t TVNVirtualImageList::BytesInMemory() {
  TGuard lock(fLock);
  return fBytesInMemory;
}

int TVNVirtualImageList::ImagesInMemory() {
  TGuard lock(fLock);
  return fImagesInMemory;
}

int TVNVirtualImageList::ImageCount() {
  TGuard lock(fLock);
  return int(fImageInfo.size());
}

int64_t TVNVirtualImageList::Size() {
  TGuard lock(fLock);
  return fSize;
}

int64_t TVNVirtualImageList::InsPos() {
  TGuard lock(fLock);
  return fInsPos;
}

int64_t TVNVirtualImageList::AllocationBlock() {
  TGuard lock(fLock);
  return fAllocationBlock;
}

int64_t TVNVirtualImageList::LastVImageSize() {
  TGuard lock(fLock);
  return fLastVImageSize;
}

// Merges first, so neighbouring regions count as one. Unused space beyond fInsPos is not included.
int TVNVirtualImageList::FreeBlocksCount() {
  TGuard lock(fLock);
  MergeFreeBlocks();
  return int(fFreeBlocks.size());
}

// Lengthens the store ahead of a batch of images, so that adding them need not grow it step by
// step. Bytes is added to the present length, whatever is still free in it, and fInsPos does not
// move.
void TVNVirtualImageList::PrepareSpace(int64_t Bytes) {
  TGuard lock(fLock);
  if (Bytes <= 0) return;
  EnsureBackingStore();
  ResizeBacking(fSize + Bytes);
}

std::string TVNVirtualImageList::TempFileName() {
  TGuard lock(fLock);
  return fUseDisk ? fMemMap.FileName() : std::string();
}

}  // namespace varnix
