#pragma once
// The image cache of the multi-image store: every image lives in one block of a backing store (a
// temporary file, or memory), and at most MaxImagesInMemory blocks, and no more than
// MaxBytesInMemory bytes of blocks, are held decoded in memory at once, the least recently used one
// being paged out first. Images are lent out as TVNBitmap
// copies with a lend count; a lent bitmap stays valid until its last release, whatever happens
// to the image meanwhile.
//
// Block layout: the pixel rows from the bottom row up, each padded to a multiple of 4 bytes; for
// vn8p a 768-byte palette (256 TRGB); for an image with an alpha channel one byte (1 = fully
// opaque) and then the alpha rows (8 bits per pixel, bottom row first, padded to 4 bytes).
//
// Every public member holds the cache's own recursive lock for its whole duration, so loader
// threads may add images while another thread lends or pages them.
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "image/VNBitmap.h"
#include "image/VNDefs.h"
#include "multi/VNImageInfo.h"
#include "platform/VNFileBuffer.h"
#include "platform/VNThreads.h"

namespace varnix {

// Access modes of a decoded copy.
enum : uint8_t { vnimNone = 0, vnimRead = 1, vnimWrite = 2, vnimReadWrite = 3 };

// The record of one image (48 bytes).
struct TVNVirtualImageInfo {
  int64_t Position = 0;         // of the block in the backing store
  int64_t Size = 0;             // of the block
  uint8_t* Decoded = nullptr;   // decoded copy, nullptr when paged out
  uint8_t Lent = 0;             // a bitmap of it is lent out
  uint8_t HasAlpha = 0;         // the block carries alpha rows
  uint8_t Mode = vnimNone;      // access mode of the decoded copy
  uint8_t Padding = 0;
  int32_t Width = 0, Height = 0, BitCount = 0;
  uint8_t PixelFormat = vnNull;
  uint8_t Padding2[3] = {0, 0, 0};
  int32_t Reserved = 0;
};
static_assert(sizeof(void*) != 8 || sizeof(TVNVirtualImageInfo) == 48, "image record layout");

// Growth step of a new cache.
inline constexpr int64_t VNImageCacheAllocationBlock = 262144;

class TVNVirtualImageList {
 public:
  // Descriptor: name stem of the temporary file ("ILIST" for the store). UseDisk False keeps the
  // backing store in memory.
  explicit TVNVirtualImageList(const std::string& Descriptor = std::string(), bool UseDisk = true);
  ~TVNVirtualImageList();
  TVNVirtualImageList(const TVNVirtualImageList&) = delete;
  TVNVirtualImageList& operator=(const TVNVirtualImageList&) = delete;

  // Copies Bitmap (pixels, palette, alpha) into a new block and answers its handle. With
  // KeepMapped the block stays decoded (for write) afterwards. Raises EInOutError when the
  // temporary file cannot be created, EVNException for an empty bitmap.
  TVNImageHandle AddImage(TVNBitmap& Bitmap, bool KeepMapped = false);
  // Frees the block (its region is reused) and the record. A bitmap of it that is still lent
  // stays valid until it is released by pointer or the cache is freed. Unknown handles are ignored.
  void Delete(TVNImageHandle Image);
  // Frees every image and the backing store, as a new cache would be (lent bitmaps stay valid as
  // with Delete).
  void Clear();
  // Switching between disk and memory clears the cache.
  void SetUseDisk(bool Value);

  // Lends a bitmap with the image's pixels; the same bitmap again (count + 1) while it is lent.
  // nullptr for an unknown handle or when the block cannot be read.
  TVNBitmap* GetBitmap(TVNImageHandle Image);
  // Lowers the lend count; with Changed the bitmap's pixels go back into the block first (into a
  // new block when the size, format or alpha changed). At count 0 the bitmap is freed.
  void ReleaseBitmap(TVNImageHandle Image, bool Changed);
  // The same by bitmap, also for bitmaps whose image was deleted meanwhile. False when Bitmap is
  // not lent by this cache.
  bool ReleaseBitmap(TVNBitmap* Bitmap, bool Changed);
  // Current lend count of an image (0 when not lent).
  int LendCount(TVNImageHandle Image);
  // The image a lent bitmap belongs to (nullptr when unknown or its image was deleted).
  TVNImageHandle LentImageOf(TVNBitmap* Bitmap);
  // Bitmaps lent out and not yet released (including those of deleted images).
  int LentBitmapsCount();

  // Copies the image into Dest (replacing Dest's pixels, palette and alpha) without lending.
  bool CopyToBitmap(TVNImageHandle Image, TVNBitmap& Dest);
  // Replaces the image's pixels with Bitmap's (a new block when the size changed). The handle
  // stays the same.
  bool ReplaceImage(TVNImageHandle Image, TVNBitmap& Bitmap);
  // Copies an image of another cache (or this one) block for block; answers the new handle.
  TVNImageHandle CopyImageFrom(TVNVirtualImageList& Source, TVNImageHandle Image);

  // Decodes the block for the access mode (vnimRead, vnimWrite, vnimReadWrite) and answers it;
  // nullptr on failure. The pointer is valid until the image is paged out, so callers hold
  // Lock() while they use it. UnMapImage pages the block out (writing it back after write access).
  uint8_t* MapImage(TVNImageHandle Image, uint8_t Mode);
  void UnMapImage(TVNImageHandle Image);
  bool IsDecoded(TVNImageHandle Image);

  // Queries (0 / vnNull / false for an unknown handle).
  bool IsValid(TVNImageHandle Image);
  int ImageWidth(TVNImageHandle Image);
  int ImageHeight(TVNImageHandle Image);
  int ImageBitCount(TVNImageHandle Image);
  TVNPixelFormat ImagePixelFormat(TVNImageHandle Image);
  bool ImageHasAlpha(TVNImageHandle Image);
  int64_t ImageBlockSize(TVNImageHandle Image);
  // 16-byte MD5 of the pixels (empty for an unknown handle): rows from the top without padding, a
  // palette image by the colours of its pixels, alpha only when some pixel is not fully opaque.
  std::string ImageHash(TVNImageHandle Image);
  // Same size, format, alpha presence and pixel hash.
  bool ImagesEqual(TVNImageHandle A, TVNVirtualImageList& OtherList, TVNImageHandle B);

  // Block size of a bitmap of that geometry.
  static int64_t BlockSize(int Width, int Height, TVNPixelFormat PixelFormat, bool HasAlpha);
  // Row bytes in a block (padded to 4).
  static int64_t BlockRowLen(int Width, int BitCount);

  // Settings and state.
  int MaxImagesInMemory();
  void SetMaxImagesInMemory(int Value);  // pages out at once down to the new limit
  int ImagesInMemory();
  // Bytes of decoded blocks held at most (one block larger than this is still held alone), and
  // held now. Lowering the budget pages out at once.
  int64_t MaxBytesInMemory();
  void SetMaxBytesInMemory(int64_t Value);
  int64_t BytesInMemory();
  int ImageCount();
  bool UseDisk() { std::lock_guard<TVNCriticalSection> lock(fLock); return fUseDisk; }
  const std::string& Descriptor() const { return fDescriptor; }
  int64_t Size();             // of the backing store
  int64_t InsPos();           // end of the used part
  int64_t AllocationBlock();  // growth step
  int64_t LastVImageSize();
  int FreeBlocksCount();
  // Grows the backing store by Bytes in one step.
  void PrepareSpace(int64_t Bytes);
  // The temporary file's drawn name (empty in memory or before the first image).
  std::string TempFileName();

  TVNCriticalSection& Lock() { return fLock; }

 private:
  // The text of a failed write to the backing store, with its folder and cause when known.
  std::string WriteErrorText();
  struct TFreeBlock {
    int64_t Position;
    int64_t Size;
  };
  struct TLent {
    TVNVirtualImageInfo* Image;  // nullptr once the image was deleted
    std::unique_ptr<TVNBitmap> Bitmap;
    int Count;
  };

  TVNVirtualImageInfo* Find(TVNImageHandle Image);
  void EnsureBackingStore();
  void Grow(int64_t MinSize);
  bool BackingRead(int64_t Position, void* Buffer, int64_t Size);
  bool BackingWrite(int64_t Position, const void* Buffer, int64_t Size);
  void ResizeBacking(int64_t NewSize);
  void FindBlock(TVNVirtualImageInfo& Info, int64_t Size);
  void FreeRegion(int64_t Position, int64_t Size);
  void MergeFreeBlocks();
  void Touch(TVNVirtualImageInfo& Info);
  bool PageOut(TVNVirtualImageInfo& Info);
  void PageOutLRU();
  void StoreBitmap(TVNVirtualImageInfo& Info, TVNBitmap& Bitmap);
  bool WriteBack(TVNVirtualImageInfo& Info, TVNBitmap& Bitmap);
  bool LoadBitmap(TVNVirtualImageInfo& Info, TVNBitmap& Dest);
  static std::string PixelDigest(const TVNVirtualImageInfo& Info, const uint8_t* Block);
  TLent* FindLent(TVNVirtualImageInfo* Info);
  void FreeRecord(TVNVirtualImageInfo* Info);

  TVNFileBuffer fMemMap;                 // disk backing
  std::vector<uint8_t> fMemStore;        // memory backing
  bool fUseDisk;
  int64_t fSize = 0;
  std::unordered_map<TVNVirtualImageInfo*, std::unique_ptr<TVNVirtualImageInfo>> fImageInfo;
  std::vector<TVNVirtualImageInfo*> fToDiscardList;  // decoded, least recently used first
  std::vector<TFreeBlock> fFreeBlocks;
  int64_t fInsPos = 0;
  int64_t fAllocationBlock = VNImageCacheAllocationBlock;
  int fMaxImagesInMemory = 10;
  int fImagesInMemory = 0;
  int64_t fMaxBytesInMemory = std::numeric_limits<int64_t>::max();
  int64_t fBytesInMemory = 0;
  std::vector<TLent> fBmpToRelease;
  int64_t fLastVImageSize = 0;
  std::string fDescriptor;
  TVNCriticalSection fLock;
};

}  // namespace varnix
