#pragma once
// TVarnixMIO: the multi-image input/output component. It works on the store of an attached
// thumbnail list, on an attached free store, or on its own store, and carries the abort flag,
// progress and finish events, the parameter records by position and the settings of the
// contact-sheet composer. The composer's entry points (PrintImagesToFile and its relatives) work
// on this component and live in the contact-sheet module (sheet/VNSheet.h).
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "image/VNParamTypes.h"
#include "image/VNParams.h"
#include "io/VNProgress.h"
#include "io/VNVarnixIO.h"
#include "multi/VNMultiBitmap.h"
#include "platform/VNBase.h"

namespace varnix {

class TVNBitmap;
class TVNCustomMView;
class TVNFont;

// Heading hook of the composer: the page number, always True for ThumbnailPrinting, the page's
// resolution and size in inches; the handler may change Heading and HeadingFont.
using TVNPrintPageEvent =
    std::function<void(TObject* Sender, int Index, bool ThumbnailPrinting, int DpiX, int DpiY, double PrintWidth,
                       double PrintHeight, std::string& Heading, TVNFont& HeadingFont)>;
// Acquisition hook (a scanned or captured bitmap arrives); Handled stops the default handling.
using TVNAcquireBitmapEvent = std::function<void(TObject* Sender, TVNBitmap* ABitmap, bool& Handled)>;

class TVarnixMIO : public TObject {
 public:
  explicit TVarnixMIO(TObject* Owner = nullptr);
  ~TVarnixMIO() override;
  TVarnixMIO(const TVarnixMIO&) = delete;
  TVarnixMIO& operator=(const TVarnixMIO&) = delete;

  // ---- Attachment. A list takes precedence over a free store; without either the component
  // works on its own store. Attached objects are never freed by the component.
  TVNCustomMView* AttachedMView() const { return fMView; }
  void SetAttachedMView(TVNCustomMView* Value);
  TVNCustomMultiBitmap* AttachedMultiBitmap() const { return fAttachedMBitmap; }
  void SetAttachedMultiBitmap(TVNCustomMultiBitmap* Value);
  // The store the component works on.
  TVNCustomMultiBitmap& MultiBitmap();

  // ---- Images of that store, as the composer reads them.
  int ParamsCount();
  // The parameter record of position idx (the store's, created on first access); nullptr
  // outside the range.
  TIOParams* Params(int idx);
  int ImageCount();
  // Lends the image of idx (the list's GetTVNBitmap with FullResolution, or the store's);
  // nullptr when there is none. Every lend is matched by ReleaseBitmap.
  TVNBitmap* GetBitmap(int idx, bool FullResolution = false);
  void ReleaseBitmap(int idx, bool SaveChanges);
  // Selected positions of the attached list (without a list: none).
  int SelectedCount();
  int SelectedImage(int i);

  // ---- Icon files. LoadFromFileICO appends every image of an icon or cursor file to the store
  // (each read on demand) and answers how many; 0 and Aborting when the file holds none.
  // SaveToFileICO writes every image of the store as one icon file, each at its own size (at most
  // 256 on its longer side); an image read from an icon keeps its depth, others get 32 bits with an alpha
  // channel and 24 without. A failure leaves Aborting set.
  int LoadFromFileICO(const std::string& FileName);
  int LoadFromFileCUR(const std::string& FileName) { return LoadFromFileICO(FileName); }
  void SaveToFileICO(const std::string& FileName);

  // ---- State and settings.
  bool Aborting() const { return fAborting.load(std::memory_order_relaxed); }
  void SetAborting(bool Value) { fAborting.store(Value, std::memory_order_relaxed); }
  std::atomic<bool>& AbortingFlag() { return fAborting; }
  bool AutoAdjustDPI() const { return fAutoAdjustDPI; }
  void SetAutoAdjustDPI(bool Value) { fAutoAdjustDPI = Value; }
  TVNTask ProgressTask() const { return fProgressTask; }
  void SetProgressTask(TVNTask Value);
  TResampleFilter PrintingFilterOnSubsampling() const { return fPrintingFilterOnSubsampling; }
  void SetPrintingFilterOnSubsampling(TResampleFilter Value) { fPrintingFilterOnSubsampling = Value; }
  bool PrintingMaintainAR() const { return fPrintingMaintainAR; }
  void SetPrintingMaintainAR(bool Value) { fPrintingMaintainAR = Value; }
  TObject* Owner() const { return fOwner; }

  TVNProgressEvent OnProgress;
  TNotifyEvent OnFinishWork;
  TVNPrintPageEvent OnPrintPage;
  TVNAcquireBitmapEvent OnAcquireBitmap;

  // ---- Animated GIF files.
  // Appends every composed frame of the GIF in Stream to the store (file type ioGIF, FileName,
  // the file's background, the delay in milliseconds as display time). Answers the frames added;
  // a frame that cannot be composed sets Aborting and ends the load.
  int LoadFromStreamGIF(TStream& Stream, const std::string& FileName = std::string());
  int LoadFromFileGIF(const std::string& FileName);
  // Writes the store's images (the selected ones when the list has a selection) as one
  // animated GIF that loops endlessly. Aborting() true afterwards means failure.
  void SaveToFileGIF(const std::string& FileName);

  // ---- DICOM files.
  // Appends every frame of the DICOM data in Stream to the store (file type ioDICOM, FileName, the
  // frame time in milliseconds as display time). A frame that cannot be decoded stops the load with
  // Aborting() true. Answers the frames added.
  int LoadFromStreamDICOM(TStream& Stream, const std::string& FileName = std::string());
  int LoadFromFileDICOM(const std::string& FileName);

  // ---- Multi-page PCX (DCX) files.
  // Appends every page of the DCX file in Stream (from its position) to the store, with file type
  // ioDCX, FileName and the DPI adjustment of AutoAdjustDPI; progress per page. A page that cannot
  // be read stops the load (it is not added) with Aborting() true. Answers the pages added.
  int LoadFromStreamDCX(TStream& Stream, const std::string& FileName = std::string());
  int LoadFromFileDCX(const std::string& FileName);
  // Writes the selected images (all when none is selected) as one DCX file, each a page at its
  // position. Aborting() true afterwards means failure.
  void SaveToFileDCX(const std::string& FileName);
  void SaveToStreamDCX(TStream& Stream);

  // ---- Multi-page TIFF files.
  // Appends every page of the TIFF file in Stream (from its position) to the store, with file type
  // ioTIFF, FileName and the DPI adjustment of AutoAdjustDPI; progress per page. A page that cannot
  // be decoded stops the load (it is not added) with Aborting() true. Answers the pages added.
  int LoadFromStreamTIFF(TStream& Stream, const std::string& FileName = std::string());
  int LoadFromFileTIFF(const std::string& FileName);
  // Writes the selected images (all when none is selected) as one multi-page TIFF file, each a
  // page at its position with the compression of its own params. The file (or stream) gets the
  // result only when every page was written; Aborting() true afterwards means failure.
  void SaveToFileTIFF(const std::string& FileName);
  void SaveToStreamTIFF(TStream& Stream);

  // Reports a whole percentage through OnProgress (when set).
  void DoProgress(int per);
  // The finish sequence: OnProgress with 100, OnFinishWork, then the task (and the attached
  // list's) back to vntUnknown.
  virtual void DoFinishWork();

 protected:
  // Writes each image to save (the selection, or all) as page Pos through Write(component, Pos,
  // the image's index), each from a copy of the image (with its alpha channel when WithAlpha).
  void SavePages(TIOFileType FileType, const std::function<void(TVarnixIO&, int, int)>& Write,
                 bool WithAlpha = false);
  // Appends every page of the FileType data in Stream (from its position) to the store: the codec's
  // frame count gives the pages, SelectPage points a component's params at page i and Load reads it.
  // A page that cannot be read stops the load (it is not added) with Aborting() true.
  int LoadPages(TStream& Stream, const std::string& FileName, TIOFileType FileType,
                const std::function<void(TIOParams&, int)>& SelectPage,
                const std::function<bool(TVarnixIO&, TStream&)>& Load);

  TObject* fOwner = nullptr;
  TVNCustomMView* fMView = nullptr;
  TVNCustomMultiBitmap* fAttachedMBitmap = nullptr;
  std::unique_ptr<TVNMultiBitmap> fVNMBitmap;  // own store, used when nothing is attached
  std::atomic<bool> fAborting{false};
  bool fAutoAdjustDPI = false;
  TVNTask fProgressTask = vntUnknown;
  TResampleFilter fPrintingFilterOnSubsampling = rfFastLinear;
  bool fPrintingMaintainAR = true;
};

}  // namespace varnix
