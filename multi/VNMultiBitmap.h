#pragma once
// The multi-image store: the ordered list of entries behind the thumbnail list, one parameter
// record per position, and the image cache that holds the pixels of every entry.
//
// Entries are addressed from 0; an index outside 0..Count-1 answers the empty value (nullptr, 0,
// empty text, -1 for the tag) and changes nothing. The entry list and the parameter list have no
// lock of their own (the owning view guards them while its loaders run); the image cache has its
// own lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/VNBitmap.h"
#include "image/VNDefs.h"
#include "image/VNFileTypes.h"
#include "image/VNParams.h"
#include "multi/VNImageCache.h"
#include "multi/VNImageInfo.h"
#include "platform/VNBase.h"

namespace varnix {

class TStream;
class TVNCustomMultiBitmap;

// The store's default budget of decoded bytes: a quarter of physical memory, at most 1 GB.
int64_t VNDefaultImageCacheBytes();

// The library's size text: kilobytes below 10 MiB ("123 KB"), megabytes with two decimals below
// 1 GiB ("12.34 MB"), gigabytes with two decimals above ("1.50 GB").
std::string VNSizeText(int64_t Bytes);
// The caption placeholder of a text kind ("$VNM_FILENAME$" ... "$VNM_FILEEXT$"); empty for
// vndtNone and the kinds after vndtFileExt.
std::string VNDefaultTextPlaceholder(TVNVarnixMViewDefaultText Kind);
// Display name of a file: the part after the last '/', without a final ".lnk" of any case; the
// whole name when that leaves nothing.
std::string VNDisplayFileName(const std::string& FileName);

using TVNIndexEvent = std::function<void(TObject* Sender, int idx)>;
using TVNMultiProgressEvent = std::function<void(TObject* Sender, int per)>;
// Virtual mode: fills Image and Params of position idx (Width and Height may tell its size).
using TVNGetVirtualEvent =
    std::function<void(TObject* Sender, int idx, int& Width, int& Height, TVNBitmap& Image, TIOParams& Params)>;

// Parameter records of all positions, kept in step with the entries. A slot's record is made on
// first access and then copies the compression settings of the record before it.
class TIOMultiParams {
 public:
  int Count() const { return int(fItems.size()); }
  // The record of slot idx, created on first access; nullptr outside the range.
  TIOParams* Params(int idx);
  // Whether slot idx already has its record.
  bool HasParams(int idx) const;
  void Insert(int idx);  // an empty slot; at or past the end appends
  void Delete(int idx);
  void Clear() { fItems.clear(); }
  void Move(int CurIndex, int NewIndex);
  void Exchange(int idx1, int idx2);
  void SetCount(int NewCount);
  // Replaces slot idx's record (nullptr leaves the slot empty).
  void Put(int idx, std::unique_ptr<TIOParams> Params);

  // The compression settings a new record takes over from its neighbour.
  static void CopyCompression(const TIOParams& Source, TIOParams& Dest);

 private:
  std::vector<std::unique_ptr<TIOParams>> fItems;
};

// What the store needs of the thumbnail view that owns it.
class TVNMultiBitmapOwner {
 public:
  virtual ~TVNMultiBitmapOwner() = default;
  // Obtains the image of entry idx into the store (deciding full image or thumbnail); may leave
  // the entry without an image. Exceptions are swallowed by the store.
  virtual void ObtainImage(TVNCustomMultiBitmap& Store, int idx) = 0;
  // The store changed (insert, delete, set image, clear, release with changes).
  virtual void StoreChanged(TVNCustomMultiBitmap& /*Store*/, int /*idx*/) {}
  // The store asks for a refresh (Update, UpdateEx, UnlockUpdate).
  virtual void StoreUpdate(TVNCustomMultiBitmap& /*Store*/, bool /*FullUpdate*/) {}
  // An entry is freed (deleted, cleared, or the store ends): the view frees its display copy.
  virtual void FreeDisplayCopy(TVNCustomMultiBitmap& /*Store*/, TVNImageInfo& /*Info*/) {}
  // The view is being destroyed: the store stops telling it about changes.
  virtual bool IsDestroying() const { return false; }
};

class TVNCustomMultiBitmap : public TObject {
 protected:
  // Ensures the entry at idx exists (virtual mode creates it on first use).
  virtual void CheckAllocated(int idx);
  // Called with each new entry (nothing here).
  virtual void DoImageInfoCreated(TVNImageInfo* /*Info*/) {}
  // Whether the store supplies images by identifier (no here).
  virtual bool CanSupplyImagesByID() const { return false; }
  // The image (and parameters) of identifier ID; nullptr = none.
  virtual std::unique_ptr<TVNBitmap> SupplyImageByID(int /*ID*/, TIOParams* /*Params*/) { return nullptr; }
  // Loads a file (Stream nullptr) or a stream into entry idx: FileType ioUnknown is found by
  // content with the extension as fallback; SourceImageIndex is the frame. Nothing is stored when
  // loading fails or raises; answers whether an image was stored.
  virtual bool LoadImageTo(int idx, const std::string& FileName, TStream* Stream, TIOFileType FileType,
                           int SourceImageIndex);

 public:
  TVNCustomMultiBitmap();
  ~TVNCustomMultiBitmap() override;
  TVNCustomMultiBitmap(const TVNCustomMultiBitmap&) = delete;
  TVNCustomMultiBitmap& operator=(const TVNCustomMultiBitmap&) = delete;

  // ---- Inserting and appending. The Idx forms insert at Idx, or append when Idx is at or past
  // the end (a negative Idx inserts at 0); the new entry's Background is the store's.
  virtual int AppendImage();
  virtual int AppendImage(int Width, int Height, TVNPixelFormat PixelFormat = vn24RGB);
  virtual int AppendImage(TVNBitmap* Bitmap);
  virtual int AppendImage(TVNBitmap* Bitmap, const TRect& SrcRect);  // right and bottom inclusive
  virtual int AppendImage(TVNCustomMultiBitmap* Source);  // every image; answers the first new index
  virtual int AppendImage(const std::string& FileName);
  virtual int AppendImage(const std::string& FileName, int FrameIndex);  // "name::frame", on demand
  // Text literals are file names, never memory buffers.
  int AppendImage(const char* FileName) { return AppendImage(std::string(FileName)); }
  int AppendImage(const char* FileName, int FrameIndex) { return AppendImage(std::string(FileName), FrameIndex); }
  virtual int AppendImage(TStream& Stream, TIOFileType FileType = ioUnknown);
  virtual int AppendImage(const void* Buffer, int64_t BufferSize, TIOFileType FileType = ioUnknown);

  virtual void InsertImage(int Idx);
  virtual void InsertImage(int Idx, int Width, int Height, TVNPixelFormat PixelFormat = vn24RGB);
  virtual void InsertImage(int Idx, TVNBitmap* Bitmap);
  virtual void InsertImage(int Idx, TVNBitmap* Bitmap, const TRect& SrcRect);
  virtual void InsertImage(int Idx, TVNCustomMultiBitmap* Source);
  // Loads at once; false (the entry stays, empty) when loading fails.
  virtual bool InsertImage(int Idx, const std::string& FileName);
  virtual void InsertImage(int Idx, const std::string& FileName, int FrameIndex);
  bool InsertImage(int Idx, const char* FileName) { return InsertImage(Idx, std::string(FileName)); }
  void InsertImage(int Idx, const char* FileName, int FrameIndex) { InsertImage(Idx, std::string(FileName), FrameIndex); }
  virtual bool InsertImage(int Idx, TStream& Stream, TIOFileType FileType = ioUnknown);
  virtual bool InsertImage(int Idx, const void* Buffer, int64_t BufferSize, TIOFileType FileType = ioUnknown);

  // ---- Lending. GetTVNBitmap obtains the image when it is missing and lends a bitmap with its
  // pixels (and a copy of the entry's parameters when the store keeps them); nullptr when there
  // is no image. Every GetTVNBitmap must be matched by one ReleaseBitmap; two lends of one index
  // hand out the same bitmap.
  TVNBitmap* GetTVNBitmap(int idx);
  // With SaveChanges the bitmap's pixels go back into the entry and the store marks idx changed.
  virtual void ReleaseBitmap(int idx, bool SaveChanges);
  // The same by bitmap (also after the entry was deleted or its image replaced meanwhile).
  void ReleaseBitmap(TVNBitmap* Bitmap, bool SaveChanges);
  // Copies the entry's image into Dest without lending (obtaining it first). False: no image.
  bool CopyToTVNBitmap(int idx, TVNBitmap& Dest);

  // ---- Removing and replacing.
  virtual void DeleteImage(int idx);
  void Clear();
  virtual void SetImage(int idx, TVNBitmap* Bitmap);
  virtual void SetImage(int idx, int Width, int Height, TVNPixelFormat PixelFormat);  // white image
  virtual bool SetImage(int idx, const std::string& FileName, int SourceImageIndex = 0,
                        TIOFileType FileType = ioUnknown);
  bool SetImage(int idx, const char* FileName, int SourceImageIndex = 0, TIOFileType FileType = ioUnknown) {
    return SetImage(idx, std::string(FileName), SourceImageIndex, FileType);
  }
  virtual bool SetImage(int idx, TStream& Stream, TIOFileType FileType = ioUnknown, int SourceImageIndex = 0);
  virtual bool SetImage(int idx, const void* Buffer, int64_t BufferSize, TIOFileType FileType = ioUnknown,
                        int SourceImageIndex = 0);
  // Drops the entry's image (the entry stays).
  void ClearImage(int idx);
  // Moves and exchanges entries together with their parameter slots.
  void MoveImage(int idx, int destination);
  void SwapImages(int idx1, int idx2);

  // ---- Simple transforms of one entry's image (kept in step with the cache).
  virtual void Flip(int idx, bool Horizontal);
  virtual void Rotate(int idx, int Angle);  // multiples of 90 degrees, counter-clockwise
  virtual void Resample(int idx, int NewWidth, int NewHeight);
  virtual void Resample(int idx, double Factor);

  // ---- Change notification.
  virtual void Update();
  virtual void UpdateEx(bool bFullUpdate);
  void LockUpdate() { ++fLockUpdate; }
  void UnlockUpdate();
  int LockUpdateCount() const { return fLockUpdate; }
  // Marks the store modified, clears idx's hash, raises OnChanged(idx) (-1 = the whole list) and
  // tells the owning view.
  void Changed(int idx);

  // ---- Obtaining images. Makes sure entry idx has an image (through the owning view, else by
  // loading its file); exceptions are swallowed and the entry may stay without one.
  void ObtainImage(int idx);
  // Stores Bitmap as the entry's image (copied; the old image is dropped), with Params copied
  // into the entry's record when given and the store keeps records. Original size = Bitmap's.
  // Raises OnImageLoaded when RaiseLoaded. This is what loaders call.
  void StoreImage(int idx, TVNBitmap& Bitmap, const TIOParams* Params, bool RaiseLoaded = true);

  // ---- Entries and per-entry properties.
  int Count() const;
  TVNImageInfo* GetImageInfo(int idx);
  int IndexOf(const TVNImageInfo* Info) const;
  // The entry has an image in the cache (nothing is obtained).
  bool HasImage(int idx);
  TIOParams* GetParams(int idx);
  TIOMultiParams& ParamsList() { return fParamsList; }
  // Sizes from the image record; the image is obtained first.
  int ImageWidth(int idx);
  int ImageHeight(int idx);
  int ImageBitCount(int idx);
  TVNPixelFormat ImagePixelFormat(int idx);
  // The stored original size, else the image's (obtained first).
  int ImageOriginalWidth(int idx);
  int ImageOriginalHeight(int idx);
  void SetImageOriginalWidth(int idx, int Value);
  void SetImageOriginalHeight(int idx, int Value);
  // As ImageOriginalWidth/Height, without obtaining anything: the stored original size, else the
  // image's, else the view's display copy's (cacheImage in DisplayCache), else 0.
  int KnownOriginalWidth(int idx, TVNVirtualImageList* DisplayCache = nullptr);
  int KnownOriginalHeight(int idx, TVNVirtualImageList* DisplayCache = nullptr);
  std::string ImageFileName(int idx);
  // Resets ID to -1; a name containing "::" marks the entry OnDemand.
  void SetImageFileName(int idx, const std::string& Value);
  int ImageTag(int idx);  // -1 outside the range
  void SetImageTag(int idx, int Value);
  void* ImageUserPointer(int idx);
  void SetImageUserPointer(int idx, void* Value);
  TColor ImageBackground(int idx);
  void SetImageBackground(int idx, TColor Value);
  double ImageDelayTime(int idx);
  void SetImageDelayTime(int idx, double Value);
  int ImageID(int idx);
  void SetImageID(int idx, int Value);
  std::string ImageTopText(int idx);
  void SetImageTopText(int idx, const std::string& Value);
  std::string ImageBottomText(int idx);
  void SetImageBottomText(int idx, const std::string& Value);
  std::string ImageInfoText(int idx);
  void SetImageInfoText(int idx, const std::string& Value);
  int64_t ImageFileSize(int idx);
  void SetImageFileSize(int idx, int64_t Value);
  TDateTime ImageCreateDate(int idx);
  void SetImageCreateDate(int idx, TDateTime Value);
  TDateTime ImageEditDate(int idx);
  void SetImageEditDate(int idx, TDateTime Value);
  TVNSourceType ImageSourceType(int idx);
  void SetImageSourceType(int idx, TVNSourceType Value);
  // Created on first use; nullptr outside the range.
  TVNDictionary* ImageDictionary(int idx);
  // 16-byte MD5 of the pixels, computed once and kept until the next change; empty without image.
  std::string ImageHash(int idx);

  // ---- Captions. The text of kind Kind for entry idx (see TVNVarnixMViewDefaultText);
  // DisplayCache as for KnownOriginalWidth.
  std::string DisplayTextOfKind(int idx, TVNVarnixMViewDefaultText Kind, TVNVirtualImageList* DisplayCache = nullptr);
  // A stored caption with its "$VNM_...$" placeholder or "$VNM_IMAGEDICT$key" resolved; other
  // texts are answered as they are.
  std::string ResolveCaption(int idx, const std::string& Text, TVNVirtualImageList* DisplayCache = nullptr);
  // What is shown at Position (0 top, 1 bottom, 2 info; anything else raises EVNException) of
  // entry idx: the stored caption resolved, else the text of DefaultText; then, when AskEvent is
  // set, the event may change the text and its result is resolved once more.
  std::string GetDisplayText(int idx, int Position, TVNVarnixMViewDefaultText DefaultText,
                             const std::function<void(std::string& Text)>& AskEvent = {},
                             TVNVirtualImageList* DisplayCache = nullptr);

  // ---- Settings.
  int ImageCacheSize() const { return fImageCacheSize; }
  void SetImageCacheSize(int Value);  // the cache's limit changes at once
  // Bytes of decoded images the store holds at most, the rest paged to its backing store; by
  // default a quarter of physical memory, at most 1 GB (VNDefaultImageCacheBytes).
  int64_t ImageCacheBytes() const { return fImageCacheBytes; }
  void SetImageCacheBytes(int64_t Value);  // the cache's budget changes at once
  bool ImageCacheUseDisk() const { return fImageCacheUseDisk; }
  void SetImageCacheUseDisk(bool Value);  // a change clears the store
  // Grows the backing store for ImageCount images of that size in one step.
  void PrepareSpaceFor(int Width, int Height, int ImageCount, int Bitcount);
  bool ParamsEnabled() const { return fParamsEnabled; }
  void SetParamsEnabled(bool Value);
  TColor Background() const { return fBackground; }
  void SetBackground(TColor Value) { fBackground = Value; }
  bool Modified() const { return fModified; }
  void SetModified(bool Value) { fModified = Value; }
  const std::string& Filename() const { return fFilename; }
  void SetFilename(const std::string& Value) { fFilename = Value; }
  TVNMultiBitmapOwner* Owner() const { return fOwner; }
  void SetOwner(TVNMultiBitmapOwner* Value) { fOwner = Value; }
  TVNVirtualImageList& ImageList() { return *fImageList; }

  // ---- Virtual mode: the count is given and every image and record comes from OnGetVirtual.
  bool IsVirtual() const { return fIsVirtual; }
  void SetIsVirtual(bool Value);
  int VirtualCount() const { return fVirtualCount; }
  void SetVirtualCount(int Value);
  TVNGetVirtualEvent OnGetVirtual;

  TVNIndexEvent OnChanged;
  TVNIndexEvent OnImageLoaded;
  TVNMultiProgressEvent OnProgress;

 protected:
  // Raises EVNException "Unsupported operation for virtual multi-bitmap" in virtual mode.
  void CheckNotVirtual() const;
  bool ValidIndex(int idx) const { return idx >= 0 && idx < Count(); }
  TVNImageInfo* Entry(int idx) const;
  // Inserts an empty entry (and slot) and answers its index.
  int InsertEntry(int Idx);
  void FreeEntryImage(TVNImageInfo& Info);
  void SetImageInternal(int idx, TVNBitmap& Bitmap);
  void NewImageList();
  bool LoadFileInto(int idx, const std::string& FileName);

  int fImageCacheSize = 100;
  int64_t fImageCacheBytes = VNDefaultImageCacheBytes();
  bool fImageCacheUseDisk = true;
  TIOMultiParams fParamsList;
  bool fParamsEnabled = true;
  int fLockUpdate = 0;
  bool fModified = false;
  std::string fFilename;
  TColor fBackground = clWindow;
  std::unique_ptr<TVNBitmap> fVirtualImage;
  std::unique_ptr<TIOParams> fVirtualParams;
  TVNMultiBitmapOwner* fOwner = nullptr;
  bool fUpdatePending = true;
  std::unique_ptr<TVNVirtualImageList> fImageList;
  std::vector<std::unique_ptr<TVNImageInfo>> fImageInfo;
  bool fIsVirtual = false;
  int fVirtualCount = 0;
  bool fDestroying = false;
};

class TVNMultiBitmap : public TVNCustomMultiBitmap {
 public:
  TVNMultiBitmap() = default;

  // Replaces this store's entries with copies of Source's (images, records, dictionaries).
  void Assign(TVNCustomMultiBitmap* Source);
  void AssignTo(TVNCustomMultiBitmap* Dest);
  // Removes images whose pixels are all one colour (Tolerance per channel); answers the count.
  int RemoveBlankPages(int Tolerance = 0, bool Complete = true, bool LoadOnDemand = true);
  // Removes later entries whose pixels equal an earlier one's; answers the count removed.
  int RemoveDuplicates();
  // Same count and, entry by entry, equal pixels.
  bool Equals(TVNCustomMultiBitmap* Other);
  // Appends the image cut into a grid of Columns x Rows pieces (left to right, top to bottom).
  int AppendSplit(TVNBitmap* Bitmap, int Columns, int Rows);
  // Inserts FrameCount frames blending entry idx into entry idx + 1 (both of the same size).
  void InsertTransitionFrames(int idx, int FrameCount);
  // Replaces an entry's image with the cut-out Rect (right and bottom inclusive) of it.
  void SetImageRect(int idx, const TRect& Rect);
  // Appends one entry per file name (loaded on demand).
  void FillFromList(const std::vector<std::string>& FileNames);
  // Appends every supported image of Directory (on demand), in file-system order; answers the
  // count added.
  int FillFromDirectory(const std::string& Directory, int Limit = -1, bool AllowUnknownFormats = false);
};

}  // namespace varnix
