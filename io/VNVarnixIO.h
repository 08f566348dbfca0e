#pragma once
// TVarnixIO: the single-image load/save component. It holds (or is attached to) one image buffer
// and one parameter record, picks a reader by id, extension or content and a writer by id or
// extension, reports progress through the abort protocol of io/VNProgress.h, tells listeners when
// work starts and finishes, and can run a load or save on a background thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image/VNDefs.h"
#include "image/VNFileTypes.h"
#include "image/VNParams.h"
#include "io/VNCodecApi.h"
#include "io/VNProgress.h"
#include "platform/VNBase.h"

namespace varnix {

class TStream;
class TVNBitmap;
class TVarnixIO;

using TNotifyEvent = std::function<void(TObject* Sender)>;

// Messages a worker posts to an attached view; the view handles them on its own thread.
inline constexpr int VNM_IOUPDATE = 8024;    // refresh after a load (param unused)
inline constexpr int VNM_IOWORK = 8026;      // start (even Kind) or finish (odd Kind) of work
inline constexpr int VNM_IOPROGRESS = 8046;  // progress, param = percentage
inline constexpr int VNM_IOFINISH = 8047;    // raise the component's OnFinishWork

// What the component needs of a single-image view (implemented by the window's view). Without a
// view the component's events run on the calling thread, which is a worker in asynchronous mode.
class TVNViewHook {
 public:
  virtual ~TVNViewHook() = default;
  // Queues Msg for the view's thread; from there the view calls TVarnixIO::HandleViewMessage.
  virtual void Post(int Msg, int Param) = 0;
  // The view sits in a window that can receive posted messages.
  virtual bool HasParentWindow() const { return true; }
  // Bitmap of the current layer; with Create the view makes one when it has none.
  virtual TVNBitmap* LayerBitmap(bool Create) = 0;
  virtual int LayersCount() const { return 1; }
  virtual bool IsMultiView() const { return false; }
  // Waits for the view's own asynchronous loading to end.
  virtual void WaitAsyncLoading() {}
  // The view asks for its loads to run in the background.
  virtual bool WantsAsyncLoading() const { return false; }
  // The view shows PDF pages itself.
  virtual bool ShowsPDFPages() const { return false; }
  virtual void UpdatePDFViewer() {}
  // Direct notifications on the calling thread.
  virtual void DoStartWork(int /*Kind*/) {}
  virtual void DoFinishWork(int /*Kind*/) {}
  virtual void UpdateAfterIO() {}  // refresh with the input/output update reason
  virtual void ImageChange() {}
  virtual void SetModified(bool /*Value*/) {}
  // The component starts or stops listening (free and bitmap-change notifications). The view
  // calls TVarnixIO::ViewFreed / ViewBitmapChanged while registered.
  virtual void RegisterIO(TVarnixIO* /*IO*/) {}
  virtual void UnregisterIO(TVarnixIO* /*IO*/) {}
};

// Kind of stored call of a background operation.
enum TVNIOMethodTypes : uint8_t {
  vnLoadSaveFile,
  vnLoadSaveFileFT,
  vnLoadSaveStream,
  vnLoadSaveFileRetInt,
  vnLoadSaveFileRetBool,
  vnLoadSaveFileFTRetBool,
  vnLoadSaveStreamRetInt,
  vnLoadSaveStreamRetBool,
  vnLoadSaveStreamFT,
  vnLoadSaveStreamFTRetBool,
  vnCaptureFromScreen,
  vnLoadSaveIndexRetBool,
  vnImportFileRetBool,
  vnLoadFromURLRetBool,
  vnAcquire
};

// One background operation of a TVarnixIO. The thread is owned by its component's list and joined
// by the component (WaitThreads, the next start, or the destructor); it is never detached.
// How loads of an animated GIF keep the composed picture between calls: never, while the
// component steps through frames (Seek), always, or every frame composed once (for a view).
enum TVNGIFFrameCaching : uint8_t { vnfcNever, vnfcAuto, vnfcAlways, vnfcAllFrames };

class TVNIOThread {
 public:
  // The component adds it to its list and then starts it (TVarnixIO::StartThread).
  TVNIOThread(TVarnixIO& Owner, TVNIOMethodTypes MethodType, std::function<void()> Method);
  ~TVNIOThread();
  TVNIOThread(const TVNIOThread&) = delete;
  TVNIOThread& operator=(const TVNIOThread&) = delete;

  std::thread::id ThreadID() const { return fThreadID; }
  TVNIOMethodTypes MethodType() const { return fMethodType; }
  TVNSuspendGate& Gate() { return fGate; }

 private:
  friend class TVarnixIO;
  void Execute();

  TVarnixIO& fOwner;
  std::thread::id fThreadID;  // set under the owner's lock when the thread starts
  TVNIOMethodTypes fMethodType;
  std::function<void()> fMethod;  // the public method with its stored arguments
  TVNSuspendGate fGate;
  std::thread fThread;
};


class TVarnixIO : public TObject, public TIOParamsOwner {
 public:
  explicit TVarnixIO(TObject* Owner = nullptr);
  // Constructs and attaches Bitmap (not owned).
  static std::unique_ptr<TVarnixIO> CreateFromBitmap(TVNBitmap& Bitmap);
  ~TVarnixIO() override;
  TVarnixIO(const TVarnixIO&) = delete;
  TVarnixIO& operator=(const TVarnixIO&) = delete;

  // ---- Properties
  // The bitmap's own record when it has one enabled, else the component's.
  TIOParams& Params();
  bool StreamHeaders() const { return fStreamHeaders; }
  void SetStreamHeaders(bool Value) { fStreamHeaders = Value; }
  TVNBitmap* VNBitmap() const { return fVNBitmap; }
  void SetVNBitmap(TVNBitmap* Value);
  TVNBitmap* AttachedVNBitmap() const { return fVNBitmapCreated ? nullptr : fVNBitmap; }
  void SetAttachedVNBitmap(TVNBitmap* Value);
  TVNViewHook* AttachedVarnix() const { return fVarnixView; }
  void SetAttachedVarnix(TVNViewHook* Value);
  bool Aborting() const { return fAborting.load(std::memory_order_relaxed); }
  void SetAborting(bool Value);
  // The flag itself, for codecs and for callers that abort from another thread.
  std::atomic<bool>& AbortingFlag() { return fAborting; }
  // Loads and saves of a component attached to a bitmap it does not own run on a worker and
  // answer at once; a stream handed to them must live until WaitThreads returns.
  bool AsyncMode() const { return fAsyncMode; }
  void SetAsyncMode(bool Value) { fAsyncMode = Value; }
  int AsyncRunning();
  int ThreadsCount() { return AsyncRunning(); }
  bool AutoAdjustDPI() const { return fAutoAdjustDPI; }
  void SetAutoAdjustDPI(bool Value) { fAutoAdjustDPI = Value; }
  bool FilteredAdjustDPI() const { return fFilteredAdjustDPI; }
  void SetFilteredAdjustDPI(bool Value) { fFilteredAdjustDPI = Value; }
  // Kept for callers; there is no system imaging component to route loads to.
  bool WicFastLoading() const { return fWicFastLoading; }
  void SetWicFastLoading(bool Value) { fWicFastLoading = Value; }
  // Filter of scaled drawing when an image is drawn reduced (rfNone: plain pixel replication).
  TResampleFilter PrintingFilterOnSubsampling() const { return fPrintingFilterOnSubsampling; }
  void SetPrintingFilterOnSubsampling(TResampleFilter Value) { fPrintingFilterOnSubsampling = Value; }
  TVNTask ProgressTask() const { return fProgressTask.load(std::memory_order_relaxed); }
  TColor Background() const { return fBackground; }
  void SetBackground(TColor Value) { fBackground = Value; }
  TObject* Owner() const { return fOwner; }
  TVNGIFFrameCaching GIFFrameCaching() const { return fGIFFrameCaching; }
  void SetGIFFrameCaching(TVNGIFFrameCaching Value) {
    fGIFFrameCaching = Value;
    if (Value == vnfcNever) fCodecCache.reset();
  }
  // True while Seek steps through the frames of the loaded file.
  bool Seeking() const { return fSeeking; }
  // What a codec keeps between loads of this component (the GIF frame cache); the codec owns its
  // meaning. Loading another file type does not drop it.
  std::unique_ptr<TObject>& CodecCache() { return fCodecCache; }
  // Loads frame Index of the file loaded last (Params().Filename()) with the frame cache of
  // vnfcAuto in use. Answers whether a frame was loaded.
  bool Seek(int Index);
  // Loads every frame of a multi-frame stream in turn (synchronously), handing each to Sink; the
  // component's bitmap ends with the last one. Formats without frames deliver their one image.
  // Answers true when the load succeeded.
  bool LoadFramesFromStream(TStream& Stream, TIOFileType FileType, const TVNFrameSink& Sink);

  TVNProgressEvent OnProgress;
  TNotifyEvent OnFinishWork;

  // ---- General entry points
  // FileFormat 0: the type is found by content. Answers true when an image was loaded.
  bool LoadFromFile(const std::string& FileName, TIOFileType FileFormat);
  // Type from the extension; with bCheckUnknown also by content when that fails.
  bool LoadFromFile(const std::string& FileName, bool bCheckUnknown = false);
  // Type by content, extension as fallback.
  bool LoadFromFileAuto(const std::string& FileName);
  bool LoadFromFileFormat(const std::string& FileName, TIOFileType FileFormat);
  bool LoadFromStream(TStream& Stream, TIOFileType FileFormat = ioUnknown);
  bool LoadFromStreamFormat(TStream& Stream, TIOFileType FileFormat) { return LoadFromStream(Stream, FileFormat); }
  // ImageFormat below 1: the extension decides. Afterwards Aborting() true means failure.
  void SaveToFile(const std::string& FileName, TIOFileType ImageFormat = -1);
  void SaveToStream(TStream& Stream, TIOFileType FileType);
  bool LoadFromURL(const std::string& URL);

  void WaitThreads(bool AbortAll);
  void SuspendThreads();
  void ResumeThreads();
  void AdjustDPI();
  void Update();

  virtual void StartWork(int Kind);
  virtual void FinishWork(int Kind);

  // Called by an attached view on its own thread for a message posted by a worker.
  void HandleViewMessage(int Msg, int Param);
  // TIOParamsOwner.
  TVNBitmap* ParamsBitmap() override;
  void ParamsDpiChanged() override;

  // Called by a registered view when it is destroyed or its bitmap changes.
  void ViewFreed(TVNViewHook* View);
  void ViewBitmapChanged(TVNViewHook* View);

  // ---- Per-format family. File loads open the file for reading; a file that cannot be opened
  // raises the platform's file error with Aborting() left true. Saves to a file write a sibling
  // temporary file and replace the target only when the save succeeded.
  bool LoadFromFileBMP(const std::string& FileName) { return LoadFromFileFmt(FileName, ioBMP); }
  bool LoadFromStreamBMP(TStream& Stream) { return LoadFromStreamFmt(Stream, ioBMP); }
  void SaveToFileBMP(const std::string& FileName) { SaveToFileFmt(FileName, ioBMP); }
  void SaveToStreamBMP(TStream& Stream) { SaveToStreamFmt(Stream, ioBMP); }

  bool LoadFromFileJpeg(const std::string& FileName) { return LoadFromFileFmt(FileName, ioJPEG); }
  // Reads a 12-byte "JFIF" header block first when there is one.
  bool LoadFromStreamJpeg(TStream& Stream) { return LoadFromStreamFmt(Stream, ioJPEG); }
  void SaveToFileJpeg(const std::string& FileName) { SaveToFileFmt(FileName, ioJPEG); }
  void SaveToStreamJpeg(TStream& Stream) { SaveToStreamFmt(Stream, ioJPEG); }

  bool LoadFromFilePNG(const std::string& FileName) { return LoadFromFileFmt(FileName, ioPNG); }
  bool LoadFromStreamPNG(TStream& Stream) { return LoadFromStreamFmt(Stream, ioPNG); }
  void SaveToFilePNG(const std::string& FileName) { SaveToFileFmt(FileName, ioPNG); }
  void SaveToStreamPNG(TStream& Stream) { SaveToStreamFmt(Stream, ioPNG); }

  // Answers the frame count, 0 when nothing was loaded.
  int LoadFromFileGIF(const std::string& FileName);
  bool LoadFromStreamGIF(TStream& Stream) { return LoadFromStreamFmt(Stream, ioGIF); }
  void SaveToFileGIF(const std::string& FileName) { SaveToFileFmt(FileName, ioGIF); }
  void SaveToStreamGIF(TStream& Stream) { SaveToStreamFmt(Stream, ioGIF); }

  // Answers the page count (0 or above), -1 when nothing was loaded.
  int LoadFromFileTIFF(const std::string& FileName);
  bool LoadFromStreamTIFF(TStream& Stream) { return LoadFromStreamFmt(Stream, ioTIFF); }
  void SaveToFileTIFF(const std::string& FileName) { SaveToFileFmt(FileName, ioTIFF); }
  void SaveToStreamTIFF(TStream& Stream) { SaveToStreamFmt(Stream, ioTIFF); }

  bool LoadFromFilePCX(const std::string& FileName) { return LoadFromFileFmt(FileName, ioPCX); }
  bool LoadFromStreamPCX(TStream& Stream) { return LoadFromStreamFmt(Stream, ioPCX); }
  void SaveToFilePCX(const std::string& FileName) { SaveToFileFmt(FileName, ioPCX); }
  void SaveToStreamPCX(TStream& Stream) { SaveToStreamFmt(Stream, ioPCX); }

  bool LoadFromFileDCX(const std::string& FileName) { return LoadFromFileFmt(FileName, ioDCX); }
  bool LoadFromStreamDCX(TStream& Stream) { return LoadFromStreamFmt(Stream, ioDCX); }
  void SaveToFileDCX(const std::string& FileName) { SaveToFileFmt(FileName, ioDCX); }
  void SaveToStreamDCX(TStream& Stream) { SaveToStreamFmt(Stream, ioDCX); }

  bool LoadFromFileTGA(const std::string& FileName) { return LoadFromFileFmt(FileName, ioTGA); }
  bool LoadFromStreamTGA(TStream& Stream) { return LoadFromStreamFmt(Stream, ioTGA); }
  void SaveToFileTGA(const std::string& FileName) { SaveToFileFmt(FileName, ioTGA); }
  void SaveToStreamTGA(TStream& Stream) { SaveToStreamFmt(Stream, ioTGA); }

  bool LoadFromFileICO(const std::string& FileName) { return LoadFromFileFmt(FileName, ioICO); }
  bool LoadFromStreamICO(TStream& Stream) { return LoadFromStreamFmt(Stream, ioICO); }
  void SaveToFileICO(const std::string& FileName) { SaveToFileFmt(FileName, ioICO); }
  void SaveToStreamICO(TStream& Stream) { SaveToStreamFmt(Stream, ioICO); }

  bool LoadFromFileCUR(const std::string& FileName) { return LoadFromFileFmt(FileName, ioCUR); }
  bool LoadFromStreamCUR(TStream& Stream) { return LoadFromStreamFmt(Stream, ioCUR); }

  bool LoadFromFilePXM(const std::string& FileName) { return LoadFromFileFmt(FileName, ioPXM); }
  bool LoadFromStreamPXM(TStream& Stream) { return LoadFromStreamFmt(Stream, ioPXM); }
  void SaveToFilePXM(const std::string& FileName) { SaveToFileFmt(FileName, ioPXM); }
  void SaveToStreamPXM(TStream& Stream) { SaveToStreamFmt(Stream, ioPXM); }

  bool LoadFromFileWBMP(const std::string& FileName) { return LoadFromFileFmt(FileName, ioWBMP); }
  bool LoadFromStreamWBMP(TStream& Stream) { return LoadFromStreamFmt(Stream, ioWBMP); }
  void SaveToFileWBMP(const std::string& FileName) { SaveToFileFmt(FileName, ioWBMP); }
  void SaveToStreamWBMP(TStream& Stream) { SaveToStreamFmt(Stream, ioWBMP); }

  bool LoadFromFilePSD(const std::string& FileName) { return LoadFromFileFmt(FileName, ioPSD); }
  bool LoadFromStreamPSD(TStream& Stream) { return LoadFromStreamFmt(Stream, ioPSD); }
  void SaveToFilePSD(const std::string& FileName) { SaveToFileFmt(FileName, ioPSD); }
  void SaveToStreamPSD(TStream& Stream) { SaveToStreamFmt(Stream, ioPSD); }

  bool LoadFromFileDICOM(const std::string& FileName) { return LoadFromFileFmt(FileName, ioDICOM); }
  bool LoadFromStreamDICOM(TStream& Stream) { return LoadFromStreamFmt(Stream, ioDICOM); }
  void SaveToFileDICOM(const std::string& FileName) { SaveToFileFmt(FileName, ioDICOM); }
  void SaveToStreamDICOM(TStream& Stream) { SaveToStreamFmt(Stream, ioDICOM); }

  void SaveToFilePS(const std::string& FileName) { SaveToFileFmt(FileName, ioPS); }
  void SaveToStreamPS(TStream& Stream) { SaveToStreamFmt(Stream, ioPS); }

  // Reading PDF needs an outside engine, which is not built: these answer as a missing reader.
  bool LoadFromFilePDF(const std::string& FileName, int Width = -1, int Height = -1,
                       const std::string& Password = std::string());
  bool LoadFromStreamPDF(TStream& Stream, int Width = -1, int Height = -1,
                         const std::string& Password = std::string());
  void SaveToFilePDF(const std::string& FileName) { SaveToFileFmt(FileName, ioPDF); }
  void SaveToStreamPDF(TStream& Stream) { SaveToStreamFmt(Stream, ioPDF); }

  bool LoadFromFileJP2(const std::string& FileName) { return LoadFromFileFmt(FileName, ioJP2); }
  bool LoadFromStreamJP2(TStream& Stream) { return LoadFromStreamFmt(Stream, ioJP2); }
  void SaveToFileJP2(const std::string& FileName) { SaveToFileFmt(FileName, ioJP2); }
  void SaveToStreamJP2(TStream& Stream) { SaveToStreamFmt(Stream, ioJP2); }

  bool LoadFromFileJ2K(const std::string& FileName) { return LoadFromFileFmt(FileName, ioJ2K); }
  bool LoadFromStreamJ2K(TStream& Stream) { return LoadFromStreamFmt(Stream, ioJ2K); }
  void SaveToFileJ2K(const std::string& FileName) { SaveToFileFmt(FileName, ioJ2K); }
  void SaveToStreamJ2K(TStream& Stream) { SaveToStreamFmt(Stream, ioJ2K); }

  bool LoadFromFileRAW(const std::string& FileName) { return LoadFromFileFmt(FileName, ioRAW); }
  bool LoadFromStreamRAW(TStream& Stream) { return LoadFromStreamFmt(Stream, ioRAW); }

  bool LoadFromFileBMPRAW(const std::string& FileName) { return LoadFromFileFmt(FileName, ioBMPRAW); }
  bool LoadFromStreamBMPRAW(TStream& Stream) { return LoadFromStreamFmt(Stream, ioBMPRAW); }
  void SaveToFileBMPRAW(const std::string& FileName) { SaveToFileFmt(FileName, ioBMPRAW); }
  void SaveToStreamBMPRAW(TStream& Stream) { SaveToStreamFmt(Stream, ioBMPRAW); }

  bool LoadFromFileWEBP(const std::string& FileName) { return LoadFromFileFmt(FileName, ioWEBP); }
  bool LoadFromStreamWEBP(TStream& Stream) { return LoadFromStreamFmt(Stream, ioWEBP); }
  void SaveToFileWEBP(const std::string& FileName) { SaveToFileFmt(FileName, ioWEBP); }
  void SaveToStreamWEBP(TStream& Stream) { SaveToStreamFmt(Stream, ioWEBP); }

  // Layered images (the layers module is not built). Append adds layers; SelectedOnly saves
  // the selected layers only.
  bool LoadFromFileVNN(const std::string& FileName, bool Append = false);
  bool LoadFromStreamVNN(TStream& Stream, bool Append = false);
  void SaveToFileVNN(const std::string& FileName, bool SelectedOnly = false);
  void SaveToStreamVNN(TStream& Stream, bool SelectedOnly = false);

  // Rendered formats: drawn at Width x Height (-1 = their own size).
  bool ImportFromFileSVG(const std::string& FileName, int Width = -1, int Height = -1, bool MaintainAR = true);
  bool ImportFromStreamSVG(TStream& Stream, int Width = -1, int Height = -1, bool MaintainAR = true);
  void SaveToFileSVG(const std::string& FileName) { SaveToFileFmt(FileName, ioSVG); }
  void SaveToStreamSVG(TStream& Stream) { SaveToStreamFmt(Stream, ioSVG); }
  bool ImportMetafile(const std::string& FileName, int Width = -1, int Height = -1, bool WithAlpha = true,
                      TColor BackgroundFill = clWhite, bool MaintainAR = true);
  bool ImportMetafile(TStream& Stream, int Width = -1, int Height = -1, bool WithAlpha = true,
                      TColor BackgroundFill = clWhite, bool MaintainAR = true);
  // Draws a metafile over the current image at (x, y), Width x Height (-1 = its own size).
  bool MergeMetafile(const std::string& FileName, int x, int y, int Width = -1, int Height = -1);

  // Formats of an operating-system imaging component (none here).
  bool LoadFromFileWIC(const std::string& FileName, TIOFileType FileFormat = ioUnknown);
  bool LoadFromStreamWIC(TStream& Stream, TIOFileType FileFormat = ioUnknown);
  void SaveToFileWIC(const std::string& FileName, TIOFileType FileFormat);
  void SaveToStreamWIC(TStream& Stream, TIOFileType FileFormat);

  // Further members of the family: edits of existing files through the format's registered edit
  // hooks (io/VNCodecApi.h). Without a hook they write nothing and answer with Aborting() true.
  bool InjectJpegIPTC(const std::string& FileName);
  bool InjectJpegIPTC(const std::string& InFileName, const std::string& OutFileName);
  bool InjectJpegIPTC(TStream& InStream, TStream& OutStream);
  bool InjectJpegEXIF(const std::string& FileName);
  bool InjectJpegEXIF(const std::string& InFileName, const std::string& OutFileName);
  bool InjectJpegEXIF(TStream& InStream, TStream& OutStream);
  void InsertToFileGIF(const std::string& FileName);
  void ReplaceFileGIF(const std::string& FileName);
  void InsertToFileTIFF(const std::string& FileName);
  void InsertToStreamTIFF(TStream& Stream);
  void ReplaceFileTIFF(const std::string& FileName);
  void ReplaceStreamTIFF(TStream& Stream);
  bool InjectTIFFEXIF(const std::string& FileName, int PageIndex = 0);
  void InsertToFileDCX(const std::string& FileName);
  void InsertToStreamDCX(TStream& Stream);
  bool InjectDICOMTags(const std::string& FileName);
  bool LoadJpegFromFileCRW(const std::string& FileName);
  bool ParamsFromStreamWebP(TStream& Stream);
  // Multi-page PostScript and PDF documents: create, add the current image as a page, close.
  void CreatePSFile(const std::string& FileName);
  void SaveToPS();
  void ClosePSFile();
  void CreatePDFFile(const std::string& FileName);
  void SaveToPDF();
  void ClosePDFFile();

  // Archives (the archive plug-in is not built).
  bool LoadFromFileZIP(const std::string& FileName, int FileIndex = -1, const std::string& Password = std::string());
  bool LoadFromStreamZIP(TStream& Stream, int FileIndex = -1, const std::string& Password = std::string());
  // Copies member FileIndex of an archive into Dest unchanged.
  bool ExtractFromFileZIP(const std::string& FileName, int FileIndex, TStream& Dest,
                          const std::string& Password = std::string());
  bool ExtractFromStreamZIP(TStream& Stream, int FileIndex, TStream& Dest, const std::string& Password = std::string());

 protected:
  // ---- Cores (also used by the codec adapters of VNCodecCalls.cpp)
  bool LoadFromFileFmt(const std::string& FileName, TIOFileType Id);
  bool LoadFromStreamFmt(TStream& Stream, TIOFileType Id);
  void SaveToFileFmt(const std::string& FileName, TIOFileType Id);
  void SaveToStreamFmt(TStream& Stream, TIOFileType Id);
  // Load core: the stream is at the image data; FileName may be empty.
  // FromStream: a stream load or save, where the 12-byte stream headers apply.
  bool LoadCore(TStream& Stream, const std::string& FileName, TIOFileType Id, const TVNCodecEntry& Hooks,
                bool FromStream);
  void SaveCore(TStream& Stream, TIOFileType Id, const TVNCodecEntry& Hooks, bool FromStream);
  // Loads through a plug-in entry of the format table (no built-in per-format method).
  bool LoadFromTableEntry(TStream* Stream, const std::string& FileName, TIOFileType FileFormat);
  void SaveToTableEntry(TStream* Stream, const std::string& FileName, TIOFileType FileType);
  // Answer for ids whose component or reader is not built.
  bool NoReader();
  void NoWriter();
  bool DispatchFileLoad(const std::string& FileName, TIOFileType Id);
  bool DispatchStreamLoad(TStream& Stream, TIOFileType Id);

  // Target check (load or save flavour) and bitmap preparation.
  void CheckTarget(bool ForSave);
  bool PrepareBitmap(bool ForSave, TIOFileType Id);
  void FillProgress(TProgressRec& Progress);
  void DoIntProgress(int Percent);
  void ClearModified();

  // Asynchronous mode.
  bool InOwnThread();
  TIOFileType PrepareSave(TIOFileType FileType);
  bool RunAsync();
  void StartThread(TVNIOMethodTypes MethodType, std::function<void()> Method);
  void ThreadFinished(TVNIOThread* Thread);
  void JoinFinishedThreads();

  // Writes FileName through VNReplaceFile, keeping what Save wrote when it did not abort.
  void SaveToFileAtomic(const std::string& FileName, const std::function<void(TStream&)>& Save);

  // Runs an edit hook of format Id on a copy of InFileName that then replaces OutFileName, or on
  // a stream in place (OutStream null) or copied to OutStream. Answers the hook's Result.
  int EditFile(const std::string& InFileName, const std::string& OutFileName, TIOFileType Id,
               TVNCodecHook TVNCodecEntry::*Hook, bool UsesBitmap, int Index);
  int EditStream(TStream& InStream, TStream* OutStream, TIOFileType Id, TVNCodecHook TVNCodecEntry::*Hook,
                 bool UsesBitmap, int Index);
  int EditCore(TStream& Stream, TIOFileType Id, TVNCodecHook Hook, bool UsesBitmap, int Index);
  static void CopyStream(TStream& From, TStream& To);

 private:
  friend class TVNIOThread;

  TObject* fOwner = nullptr;
  std::unique_ptr<TIOParams> fParams;
  TVNBitmap* fVNBitmap = nullptr;               // the buffer that loads fill and saves read
  std::unique_ptr<TVNBitmap> fOwnedBitmap;      // set while the component owns fVNBitmap
  bool fVNBitmapCreated = true;
  TVNViewHook* fVarnixView = nullptr;
  TColor fBackground = 0;
  bool fAutoAdjustDPI = false;
  bool fFilteredAdjustDPI = false;
  bool fAsyncMode = false;
  bool fWicFastLoading = false;
  TResampleFilter fPrintingFilterOnSubsampling = rfFastLinear;
  bool fStreamHeaders = false;
  TVNGIFFrameCaching fGIFFrameCaching = vnfcAuto;
  bool fSeeking = false;
  std::unique_ptr<TObject> fCodecCache;
  TVNFrameSink fFrameSink;  // set while LoadFramesFromStream runs
  std::atomic<bool> fAborting{false};
  TVNProgressEvent fOnIntProgress;
  std::atomic<TVNTask> fProgressTask{vntUnknown};

  std::mutex fAsyncThreadsCS;                   // guards the two thread lists
  std::condition_variable fAsyncThreadsFinishEvent;
  std::vector<std::unique_ptr<TVNIOThread>> fAsyncThreads;     // running
  std::vector<std::unique_ptr<TVNIOThread>> fFinishedThreads;  // ended, not yet joined

 protected:
  // Open multi-page documents (CreatePSFile/CreatePDFFile to Close...), held for their codecs.
  std::unique_ptr<TObject> fPSFile;
  std::unique_ptr<TObject> fPDFBuilder;
};

// Reads only the parameters of FileName as Type into Io's record (ResetInfo first, then the file's
// name and type): the reader gets no bitmap to fill and decodes no pixels. Answers nullopt, having
// read nothing, when no registered reader takes Type; otherwise whether the reader succeeded.
std::optional<bool> VNReadParamsOnly(TVarnixIO& Io, const std::string& FileName, TIOFileType Type);

}  // namespace varnix
