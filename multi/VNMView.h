#pragma once
// TVNCustomMView: the thumbnail list's model, free of any toolkit. It owns the multi-image store,
// fills it from a folder, loads the images of its entries on demand with a pool of background
// loads (a starter thread takes requests from a queue and runs up to ThreadPoolSize loads of
// TVarnixIO in asynchronous mode at once), gives failed files a picture, keeps display copies
// for painting, answers the selection queries and owns the list's TVarnixMIO.
//
// Threads: the user-interface thread fills, paints, selects and loads synchronously; the starter
// and the loads run on their own threads, all owned and joined by the list. fThreadCS guards the
// entry list, the request queue, the look-ahead list, the pool and the loaders' tags. Nothing is
// joined or waited for while fThreadCS is held. Background threads reach the view only through
// PostViewMessage, which a view with a window queues to its own thread; without one the message
// is handled at once on the calling thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image/VNBitmap.h"
#include "image/VNParamTypes.h"
#include "image/VNParams.h"
#include "io/VNProgress.h"
#include "io/VNVarnixIO.h"
#include "multi/VNImageCache.h"
#include "multi/VNImageInfo.h"
#include "multi/VNMIO.h"
#include "multi/VNMultiBitmap.h"
#include "platform/VNBase.h"
#include "platform/VNCanvas.h"
#include "platform/VNThreads.h"

namespace varnix {

// What the store keeps of each image.
enum TVNStoreType : uint8_t { vntNormal, vntThumb, vntFastThumb };
// What a folder fill takes.
enum TVNFolderFileTypes : uint8_t { vnfAllImages, vnfAllImagesAndVideos, vnfAllFiles, vnfCustom };
// When the view selects a new entry by itself.
enum TVNMSelectMode : uint8_t { imsNever, imsAuto, imsAlways };
// How clicks on the list select more than one entry (with EnableMultiSelect).
//   vnmsoForceCtrl: every click acts as if Ctrl were held (toggles the entry).
//   vnmsoEmptyClickDeselects: a click beside every cell clears the selection.
enum TVNMultiSelectionOption : uint8_t { vnmsoForceCtrl, vnmsoEmptyClickDeselects };
using TVNMultiSelectionOptions = TVNSet<TVNMultiSelectionOption>;
// What happens to requests for large files.
enum TVNMLargeImageMethod : uint8_t { vnliDelayed, vnliThumbnail };

enum TVNIOOptionEx : uint8_t { vnixLoadOnlyByFileExt, vnixWantParams, vnixRemoveCorrupted };
using TVNIOOptionsEx = TVNSet<TVNIOOptionEx>;

enum TVNThumbnailOptionEx : uint8_t {
  vntxShowIconForUnknownFormat,
  vntxShowIconWhileLoading,
  vntxEnableInternalIcons,
  vntxStretchSmallImages,
  vntxAutoPadThumbnailColumns,
  vntxCenterSingleFrame,
  vntxShowPreviewWhileDragging,
  vntxOnlyShowIcons
};
using TVNThumbnailOptionsEx = TVNSet<TVNThumbnailOptionEx>;

// Messages the list posts to its view (param = entry index).
inline constexpr int VNM_MVUPDATECELL = 8024;   // repaint the cell of the entry (-1 = all)
inline constexpr int VNM_MVIMAGELOADED = 8050;  // raise OnImageLoaded for the entry

// Requests above this offset are deprioritised.
inline constexpr int VNDeprioritizedRequest = 1000000000;

// Folders of this name (any case) list the computer's drives (none here).
inline constexpr const char* VNF_DRIVES_FOLDER = "VNF_DRIVES_FOLDER";

using TVNImageAddEvent =
    std::function<void(TObject* Sender, int idx, const std::string& sFilename, bool IsFolder, bool IsHiddenFile,
                       int64_t FileSizeBytes, TDateTime CreateDate, TDateTime EditDate, bool& Allow)>;
using TVNCreateParamsEvent = std::function<void(TObject* Sender, int idx, TIOParams& Params)>;
using TVNGetLoadFilenameEvent = std::function<void(TObject* Sender, int idx, std::string& FileName)>;
using TVNWrongImageEvent = std::function<void(TObject* Sender, TVNBitmap& OutBitmap, int idx, bool& Handled)>;
using TVNGetTextEvent = std::function<void(TObject* Sender, int idx, int Position, std::string& Text)>;
// Supplies the image of an identifier into Bitmap; Handled (or a non-empty Bitmap) accepts it.
using TVNImageIDRequestEvent = std::function<void(TObject* Sender, int ID, TVNBitmap& Bitmap)>;
using TVNImageIDRequestExEvent = std::function<void(TObject* Sender, int idx, int ID, TVNBitmap& Bitmap)>;

// The size that fits an image of Width x Height into MaxWidth x MaxHeight keeping its aspect
// ratio (at least 1 x 1).
void VNFitSize(int Width, int Height, int MaxWidth, int MaxHeight, int& OutWidth, int& OutHeight);

// Matching of file names against a fill's filename filter (see FillFromDirectory).
class TVNFilenameFilter {
 public:
  explicit TVNFilenameFilter(const std::string& Filter = std::string());
  bool Matches(const std::string& Name) const;
  bool Empty() const { return fKind == kNone; }

 private:
  enum TKind : uint8_t { kNone, kEquals, kContains, kStarts, kEnds };
  TKind fKind = kNone;
  std::string fText;  // upper case
};

// How over-long captions are shortened: keeping their beginning or their end.
enum TVNMTruncSide : uint8_t { vnmtsLeft, vnmtsRight };

class TVNCustomMView : public TObject, public TVNMultiBitmapOwner {
 public:
  TVNCustomMView();
  ~TVNCustomMView() override;
  TVNCustomMView(const TVNCustomMView&) = delete;
  TVNCustomMView& operator=(const TVNCustomMView&) = delete;

  // ---- Filling. Appends the folder's items to the list (it is not cleared first). Raises
  // EVNException "Invalid Path: <folder>" when Directory is not an existing folder.
  void FillFromDirectory(const std::string& Directory, int Limit, bool AllowUnknownFormats,
                         const std::string& ExcludeExtensions, bool DetectFileFormat, const std::string& FilterMask,
                         bool IncludeVideoFiles, bool LoadOnDemand, TVNVarnixMViewDefaultText DefaultTopText,
                         TVNVarnixMViewDefaultText DefaultInfoText, TVNVarnixMViewDefaultText DefaultBottomText,
                         bool bShowHiddenFiles, bool bShowFolders, const std::string& FilenameFilter);
  void FillFromDirectory(const std::string& Directory, TVNFolderFileTypes FileTypes = vnfAllImages,
                         const std::string& FilterMask = std::string(), bool LoadOnDemand = true,
                         TVNVarnixMViewDefaultText DefaultTopText = vndtNone,
                         TVNVarnixMViewDefaultText DefaultInfoText = vndtNone,
                         TVNVarnixMViewDefaultText DefaultBottomText = vndtFilename, bool bShowHiddenFiles = false,
                         bool bShowFolders = false);
  // Appends one file as a folder fill adds it (loaded on demand), with its size and last-write
  // time from the file system (0 when it cannot be asked) and the given caption.
  int AppendFile(const std::string& Path, TVNVarnixMViewDefaultText DefaultBottomText = vndtFilename);
  // Cancels every load (waiting at most one second for running ones), empties the store and its
  // parameter records, frees the multi-frame loaders and replaces the display cache.
  void Clear();

  // ---- Entries.
  int ImageCount();
  std::string ImageFileName(int idx);
  // The entry's original size, else the stored image's, else the display copy's; 0 outside.
  int ImageOriginalWidth(int idx);
  int ImageOriginalHeight(int idx);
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
  TColor ImageBackground(int idx);
  void SetImageBackground(int idx, TColor Value);
  TVNSourceType ImageSourceType(int idx);
  // The entry holds an image in the store / a display copy (nothing is loaded).
  bool HasImage(int idx);
  bool HasDisplayCopy(int idx);

  // Obtains the image when the entry has none (thumbnail stores with FullResolution also when
  // the stored one is smaller than the original) and lends it from the store; nullptr when there
  // is no image. Every lend is matched by ReleaseBitmap.
  TVNBitmap* GetTVNBitmap(int idx, bool FullResolution = false);
  // With SaveChanges the pixels go back to the store and the display copy is dropped.
  void ReleaseBitmap(int idx, bool SaveChanges);
  // Loads one entry now on the calling thread; false when it failed (the entry then shows a
  // picture for its kind of failure).
  bool ObtainImageNow(int idx, bool FullResolution, bool ParamsOnly);

  // The caption of entry idx at Position (0 top, 1 bottom, 2 info; others raise EVNException),
  // with OnGetText asked when AskEvent is set.
  std::string GetDisplayText(int idx, int Position, bool AskEvent = false);

  // The list's multi-image I/O component, created on first use with the list's handlers.
  TVarnixMIO* MIO();
  TVNMultiBitmap* MBitmap() { return fVNMBitmap; }
  // Uses another store (not owned; nullptr returns to the own one). The list is cleared first.
  void SetAttachedMultiBitmap(TVNMultiBitmap* Value);

  // ---- Selection. Setting SelectedImage from code raises no OnImageSelect.
  int SelectedImage();
  void SetSelectedImage(int idx);
  bool EnableMultiSelect() const { return fEnableMultiSelect; }
  void SetEnableMultiSelect(bool Value);
  bool MultiSelecting() const { return fMultiSelecting; }
  int MultiSelectedImagesCount();
  int MultiSelectedImages(int i);
  bool IsSelected(int idx);
  void DeselectAll();
  // A selection by the user (click, with Ctrl or Shift held): applies it, raising OnImageSelect
  // with MultiSelecting telling whether Ctrl or Shift was held.
  void UserSelect(int idx, bool Ctrl, bool Shift);

  // ---- Loading on demand. The view reports the entries visible at a paint (First > Last: none)
  // and gets back whether each of them had an image or a display copy. It loads the missing ones
  // synchronously or queues them, keeps look-ahead and bounds memory, and raises
  // OnAllDisplayed when due.
  bool DisplayRange(int First, int Last);
  // Queues a load of idx at position Position of the queue (-1 = at the end, deprioritised).
  // Answers false when the entry cannot be queued (it must be loaded synchronously).
  bool RequestImage(int idx, int Position = -1);
  // Lends the entry's display copy (made from the stored image when missing) for painting;
  // nullptr when there is neither. Return it with ReturnDisplayBitmap.
  TVNBitmap* LendDisplayBitmap(int idx);
  void ReturnDisplayBitmap(TVNBitmap* Bitmap);
  // For a caller that finishes the loaded pictures itself (the folder sheet composer adds each
  // one's shadow on the thread that loaded it). Safe from any thread.
  // Copies entry idx's stored image into Out, with the entry's original size (0 when not known);
  // false when the entry holds no image.
  bool CopyStoredImage(int idx, TVNBitmap& Out, int& OriginalWidth, int& OriginalHeight);
  // Stores Picture (copied) as entry idx's image in place of the one it holds, keeping the
  // entry's original size, and drops its display copy.
  void StoreFinishedImage(int idx, TVNBitmap& Picture);
  // Drops entry idx's image and display copy; the entry stays and loads again when asked.
  void DropImage(int idx);
  int JobsRunning();
  int JobsWaiting();
  // Blocks until no request is queued and no load runs, or Timeout milliseconds passed
  // (INFINITE = no limit); answers whether the list became idle. Not while holding fThreadCS.
  bool WaitForLoads(uint32_t Timeout = INFINITE);

  // ---- Settings.
  TVNStoreType StoreType() const { return fStoreType; }
  void SetStoreType(TVNStoreType Value) { fStoreType = Value; }
  int ThumbWidth() const { return fThumbWidth; }
  void SetThumbWidth(int Value) { fThumbWidth = Value < 1 ? 1 : Value; }
  int ThumbHeight() const { return fThumbHeight; }
  void SetThumbHeight(int Value) { fThumbHeight = Value < 1 ? 1 : Value; }
  int ThumbnailClipping() const { return fThumbnailClipping; }
  void SetThumbnailClipping(int Value) { fThumbnailClipping = Value < 0 ? 0 : Value; }
  TResampleFilter ThumbnailResampleFilter() const { return fThumbnailResampleFilter; }
  void SetThumbnailResampleFilter(TResampleFilter Value) { fThumbnailResampleFilter = Value; }
  int ThreadPoolSize() const { return fThreadPoolSize.load(); }
  void SetThreadPoolSize(int Value);
  int LookAhead() const { return fLookAhead; }
  void SetLookAhead(int Value) { fLookAhead = Value < 0 ? 0 : Value; }
  int MaintainInvisibleImages() const { return fMaintainInvisibleImages; }
  void SetMaintainInvisibleImages(int Value) { fMaintainInvisibleImages = Value < -1 ? -1 : Value; }
  int64_t DeprioritizeLargeImages() const { return fDeprioritizeLargeImages; }
  void SetDeprioritizeLargeImages(int64_t Value) { fDeprioritizeLargeImages = Value < 0 ? 0 : Value; }
  TVNMLargeImageMethod DeprioritizeLargeImageMethod() const { return fDeprioritizeLargeImageMethod; }
  void SetDeprioritizeLargeImageMethod(TVNMLargeImageMethod Value) { fDeprioritizeLargeImageMethod = Value; }
  bool EnableLoadEXIFThumbnails() const { return fEnableLoadEXIFThumbnails; }
  void SetEnableLoadEXIFThumbnails(bool Value) { fEnableLoadEXIFThumbnails = Value; }
  bool EnableLoadExplorerThumbnails() const { return fEnableLoadExplorerThumbnails; }
  void SetEnableLoadExplorerThumbnails(bool Value) { fEnableLoadExplorerThumbnails = Value; }
  bool EnableAdjustOrientation() const { return fEnableAdjustOrientation; }
  void SetEnableAdjustOrientation(bool Value) { fEnableAdjustOrientation = Value; }
  bool WicFastLoading() const { return fWicFastLoading; }
  void SetWicFastLoading(bool Value) { fWicFastLoading = Value; }
  TVNIOOptionsEx IOOptionsEx() const { return fIOOptionsEx; }
  void SetIOOptionsEx(TVNIOOptionsEx Value) { fIOOptionsEx = Value; }
  TVNThumbnailOptionsEx ThumbnailOptionsEx() const { return fThumbnailOptionsEx; }
  void SetThumbnailOptionsEx(TVNThumbnailOptionsEx Value) { fThumbnailOptionsEx = Value; }
  TVNMSelectMode SelectionMode() const { return fSelectionMode; }
  void SetSelectionMode(TVNMSelectMode Value) { fSelectionMode = Value; }
  TVNVarnixMViewDefaultText DefaultTopText() const { return fDefaultTopText; }
  void SetDefaultTopText(TVNVarnixMViewDefaultText Value) { fDefaultTopText = Value; }
  TVNVarnixMViewDefaultText DefaultBottomText() const { return fDefaultBottomText; }
  void SetDefaultBottomText(TVNVarnixMViewDefaultText Value) { fDefaultBottomText = Value; }
  TVNVarnixMViewDefaultText DefaultInfoText() const { return fDefaultInfoText; }
  void SetDefaultInfoText(TVNVarnixMViewDefaultText Value) { fDefaultInfoText = Value; }
  TColor Background() const { return fBackground; }
  void SetBackground(TColor Value) { fBackground = Value; }
  // Look and layout of the cells (the view paints by them). GridWidth: columns of the grid, 0 or
  // less = as many as fit the view's width. TextMargin: pixels between the cell's sides and its
  // captions. ThumbnailsBorderWidth: frame around each image area (0 = none), in
  // ThumbnailsBorderColor. SelectionWidth: frame of a selected cell in SelectionColor (0 = none).
  // ThumbnailDisplayFilter: resampling of the display copies (rfNone = stretched, nearest pixel).
  int GridWidth() const { return fGridWidth; }
  void SetGridWidth(int Value);
  int TextMargin() const { return fTextMargin; }
  void SetTextMargin(int Value);
  TColor ThumbnailsBackground() const { return fThumbnailsBackground; }
  void SetThumbnailsBackground(TColor Value);
  TColor ThumbnailsBackgroundSelected() const { return fThumbnailsBackgroundSelected; }
  void SetThumbnailsBackgroundSelected(TColor Value);
  int ThumbnailsBorderWidth() const { return fThumbnailsBorderWidth; }
  void SetThumbnailsBorderWidth(int Value);
  TColor ThumbnailsBorderColor() const { return fThumbnailsBorderColor; }
  void SetThumbnailsBorderColor(TColor Value);
  TColor SelectionColor() const { return fSelectionColor; }
  void SetSelectionColor(TColor Value);
  int SelectionWidth() const { return fSelectionWidth; }
  void SetSelectionWidth(int Value);
  TVNMultiSelectionOptions MultiSelectionOptions() const { return fMultiSelectionOptions; }
  void SetMultiSelectionOptions(TVNMultiSelectionOptions Value) { fMultiSelectionOptions = Value; }
  // Changing the filter drops the display copies made so far.
  TResampleFilter ThumbnailDisplayFilter() const { return fThumbnailDisplayFilter.load(); }
  void SetThumbnailDisplayFilter(TResampleFilter Value);
  TVNTask ProgressTask() const { return fProgressTask.load(); }
  void SetProgressTask(TVNTask Value) { fProgressTask.store(Value); }
  bool AllDisplayed() const { return fAllDisplayed.load(); }
  // The sort key recorded by the last fill (the file name), and its options (none).
  TVNVarnixMViewDefaultText SortKey() const { return fSortKey; }
  const std::string& Hint() const { return fHint; }
  virtual void SetHint(const std::string& Value) { fHint = Value; }
  TVNVirtualImageList& DisplayCache() { return *fCacheList; }
  TVNCriticalSection& ThreadCS() { return fThreadCS; }
  // Fonts of the top, bottom and info captions (as the contact-sheet composer prints them, scaled
  // from the thumbnail cell to the printed cell), and how over-long captions are shortened.
  TVNFont& TopTextFont() { return fTopTextFont; }
  TVNFont& BottomTextFont() { return fBottomTextFont; }
  TVNFont& InfoTextFont() { return fInfoTextFont; }
  TVNMTruncSide TextTruncSide() const { return fTextTruncSide; }
  void SetTextTruncSide(TVNMTruncSide Value) { fTextTruncSide = Value; }

  // ---- Events. Raised on the user-interface thread when the list has a view window; without
  // one, events of background loads arrive on the loads' threads.
  TVNProgressEvent OnProgress;
  TNotifyEvent OnFinishWork;
  TNotifyEvent OnAllDisplayed;
  std::function<void(TObject* Sender, int idx)> OnImageSelect;
  TVNImageAddEvent OnImageAdd;
  std::function<void(TObject* Sender, int idx)> OnImageLoaded;
  std::function<void(TObject* Sender, int idx)> OnCreateImage;
  TVNCreateParamsEvent OnCreateParams;
  TVNGetLoadFilenameEvent OnGetLoadFilename;
  TVNProgressEvent OnIOProgress;
  TVNWrongImageEvent OnWrongImage;
  TVNGetTextEvent OnGetText;
  TVNImageIDRequestEvent OnImageIDRequest;
  TVNImageIDRequestExEvent OnImageIDRequestEx;
  // Acquisition and print-page handlers, handed to the MIO when it is created.
  TVNAcquireBitmapEvent OnAcquireBitmap;
  TVNPrintPageEvent OnPrintPage;

  // ---- The view's side. Called from any thread: queue Msg for the view's thread, where the
  // view calls HandleViewMessage. The default (no view window) handles it at once.
  virtual void PostViewMessage(int Msg, int Param);
  // Runs a posted message on the view's thread.
  void HandleViewMessage(int Msg, int Param);

  // TVNMultiBitmapOwner.
  void ObtainImage(TVNCustomMultiBitmap& Store, int idx) override;
  bool IsDestroying() const override { return fDestroying.load(); }

 protected:
  // ---- Hooks for the view (all on the user-interface thread).
  // Repaints the cell of idx (-1 = everything).
  virtual void InvalidateCell(int idx) { (void)idx; }
  // Suspends and resumes painting around a fill; the resume refreshes the view.
  virtual void LockPaint() {}
  virtual void UnlockPaint() {}
  // The view has a window that receives posted messages.
  virtual bool HasViewWindow() const { return false; }
  // The selected entry's image changed (listeners of the view's bitmap are told).
  virtual void SelectedBitmapChanged() {}

  // Cancels every load and stops the starter; the view's destructor calls it before its window
  // goes, and the list's own destructor again (it runs once).
  void ShutdownLoads();

 private:
  struct TLoader;
  friend struct TLoader;

  // Entry helpers (callers hold fThreadCS).
  TVNImageInfo* Info(int idx);
  int AddEntry(const std::string& Path, bool IsFolder, int64_t Size, TDateTime CreateDate, TDateTime EditDate,
               bool LoadOnDemand, TVNVarnixMViewDefaultText DefaultTopText, TVNVarnixMViewDefaultText DefaultInfoText,
               TVNVarnixMViewDefaultText DefaultBottomText);
  std::string DefaultTextFor(const std::string& Path, TVNVarnixMViewDefaultText Kind);

  // Loading (callers hold fThreadCS unless said otherwise).
  void SetupLoadParams(TIOParams& Params, int idx, bool FullResolution);
  bool IsLargeFile(int idx);
  bool CanReload(int idx);
  bool IsVisibleOrAhead(int idx);
  void DropInvisibleRequests();
  void CollectFinished(std::vector<std::unique_ptr<TLoader>>& Out, bool AbortInvisible);
  void OrphanLoadOf(int idx);
  void RemoveRequest(int idx);
  bool IsQueuedOrLoading(int idx);
  void StoreLoaded(int idx, TVNBitmap& Bitmap, TIOParams* Params, TVNBitmap* Thumb);
  void SetFailedPicture(int idx);
  void StoreFailedPicture(int idx, TVNBitmap& Picture);
  std::unique_ptr<TVNBitmap> MakeThumbnailCopy(TVNBitmap& Source);
  // A vn24RGB copy fitted into the cell image size, transparency merged with Background.
  std::unique_ptr<TVNBitmap> MakeDisplayCopy(TVNBitmap& Source, TColor Background);
  void DropDisplayCopy(TVNImageInfo& Entry);
  void CancelLoads(bool WaitOneSecond);
  void EnsureStarter();
  void StarterExecute();
  void StartLoader(TLoader& L);        // without fThreadCS
  void LoaderFinished(TLoader* L);     // on the load's thread
  void CompleteLost(TLoader& L);       // a load whose thread ended without completing

  TVNMultiBitmap* fVNMBitmap = nullptr;
  std::unique_ptr<TVNMultiBitmap> fOwnMBitmap;
  bool fVNMBitmapIsExternal = false;
  std::unique_ptr<TVarnixIO> fVarnixIO;
  std::unique_ptr<TVarnixMIO> fVarnixMIO;
  std::unique_ptr<TVNVirtualImageList> fCacheList;
  std::vector<std::unique_ptr<TVarnixIO>> fMultiOnDemands;
  std::vector<std::string> fMultiOnDemandNames;

  TVNStoreType fStoreType = vntNormal;
  int fThumbWidth = 100;
  int fThumbHeight = 100;
  int fThumbnailClipping = 0;
  TResampleFilter fThumbnailResampleFilter = rfFastLinear;
  std::atomic<int> fThreadPoolSize{10};
  int fLookAhead = 0;
  std::vector<int> fLookAheadList;
  int fMaintainInvisibleImages = 15;
  int64_t fDeprioritizeLargeImages = 0;
  TVNMLargeImageMethod fDeprioritizeLargeImageMethod = vnliDelayed;
  bool fEnableLoadEXIFThumbnails = false;
  bool fEnableLoadExplorerThumbnails = false;
  bool fEnableAdjustOrientation = false;
  bool fWicFastLoading = false;
  TVNIOOptionsEx fIOOptionsEx;
  TVNThumbnailOptionsEx fThumbnailOptionsEx{vntxShowIconForUnknownFormat, vntxShowIconWhileLoading,
                                            vntxEnableInternalIcons,      vntxStretchSmallImages,
                                            vntxAutoPadThumbnailColumns,  vntxCenterSingleFrame,
                                            vntxShowPreviewWhileDragging};
  TVNMSelectMode fSelectionMode = imsAuto;
  TVNVarnixMViewDefaultText fDefaultTopText = vndtNone;
  TVNVarnixMViewDefaultText fDefaultBottomText = vndtNone;
  TVNVarnixMViewDefaultText fDefaultInfoText = vndtNone;
  TVNVarnixMViewDefaultText fSortKey = vndtNone;
  TColor fBackground = clBtnFace;
  int fGridWidth = 1;
  int fTextMargin = 0;
  TColor fThumbnailsBackground = clBtnFace;
  TColor fThumbnailsBackgroundSelected = clBtnFace;
  int fThumbnailsBorderWidth = 0;
  TColor fThumbnailsBorderColor = clGray;
  TColor fSelectionColor = clHighlight;
  int fSelectionWidth = 2;
  TVNMultiSelectionOptions fMultiSelectionOptions;
  std::atomic<TResampleFilter> fThumbnailDisplayFilter{rfNone};  // read by the loads' threads
  std::string fHint;
  TVNFont fTopTextFont, fBottomTextFont, fInfoTextFont;
  TVNMTruncSide fTextTruncSide = vnmtsLeft;
  std::atomic<bool> fAllDisplayed{false};
  std::atomic<TVNTask> fProgressTask{vntUnknown};

  int fSelectedImage = -1;
  bool fEnableMultiSelect = false;
  bool fMultiSelecting = false;
  std::vector<int> fMultiSelectedImages;
  int fSelectAnchor = -1;

  // Threads.
  TVNCriticalSection fThreadCS;
  std::vector<std::unique_ptr<TLoader>> fThreadPoolIO;  // running and finished loads
  std::vector<int> fThreadRequests;
  std::thread fThreadStarter;
  TVNEvent fResumeEvent;
  std::atomic<bool> fStarterTerminated{false};
  std::atomic<bool> fDestroying{false};
  bool fShutdown = false;
  std::atomic<int> fVisibleFirst{-1};  // last paint's visible range; -1 = no view
  std::atomic<int> fVisibleLast{-2};
  std::mutex fIdleLock;                // for WaitForLoads
  std::condition_variable fIdleCond;
  void NotifyIdleChange();
};

}  // namespace varnix
