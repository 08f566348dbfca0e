/*
 * Loads and saves images for one component: it settles the format, checks the target bitmap, and
 * runs a codec or table function between a start and a finish report. The general entry points
 * resolve names and ids and dispatch to per-format methods, which either hand the same call to a
 * worker thread or run LoadCore or SaveCore. A worker repeats the call and, being found in
 * fAsyncThreads, runs it directly. fAborting is the shared outcome: raised on failure, cleared
 * when the real work starts, and read for the answer. fAsyncThreadsCS guards the thread lists.
 */
#include "io/VNVarnixIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <random>

#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "image/VNParams.h"
#include "image/VNSettings.h"
#include "io/VNDetect.h"
#include "io/VNFileReplace.h"
#include "io/VNFormats.h"
#include "image/VNResample.h"
#include "io/VNTexts.h"
#include "platform/VNSignals.h"
#include "platform/VNStreams.h"

namespace varnix {

namespace {

// Plug-in ids that the dispatch names.
constexpr TIOFileType kPluginPDF1 = 8196;
constexpr TIOFileType kPluginHEIF = 8197;
constexpr TIOFileType kPluginPDF2 = 9222;

constexpr int kStreamHeaderSize = 12;

// Anything that exists and is not a directory counts, so devices and pipes pass too. stat follows
// symbolic links; an empty name or a failed stat answers false.
bool IsRegularFile(const std::string& Name) {
  struct stat st {};
  return !Name.empty() && ::stat(Name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool StartsWith(const std::string& s, const char* prefix) {
  // compare clips the range to the string's length, so a name shorter than the prefix simply
  // compares unequal.
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

bool IsURL(const std::string& Name) {
  return StartsWith(Name, "http://") || StartsWith(Name, "https://") || StartsWith(Name, "ftp://");
}

// "WPD:..." or "\\?\" not followed by a drive letter name a file on a portable device.
bool IsPortableDeviceName(const std::string& Name) {
  if (StartsWith(Name, "WPD:")) return true;
  if (!StartsWith(Name, "\\\\?\\")) return false;
  // In "\\?\C:\a.png" index 4 is "C" and index 5 is ":", so the name is a drive path and not a
  // device. The size check keeps both indexes inside the string.
  const bool drive = Name.size() >= 6 && std::isalpha(static_cast<unsigned char>(Name[4])) && Name[5] == ':';
  return !drive;
}

// Splits "name::N" at the first "::", unless the whole name is an existing file (names on this
// platform may contain "::"). Answers whether it split; Index is 0 when N is not a number.
bool SplitFrameName(const std::string& FileName, std::string& Name, int& Index) {
  const auto pos = FileName.find("::");
  if (pos == std::string::npos || IsRegularFile(FileName)) {
    // Index is left as the caller set it when nothing is split off.
    Name = FileName;
    return false;
  }
  Name = FileName.substr(0, pos);
  const std::string num = FileName.substr(pos + 2);
  int value = 0;
  const char* first = num.data();
  const char* last = num.data() + num.size();
  // from_chars accepts no leading plus, hence this skip. The whole rest must then be a number:
  // "a.tif::+3" gives "a.tif" and 3, while "a.tif::3x", "a.tif::" and a number too large for int
  // give 0.
  if (!num.empty() && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, value);
  Index = (ec == std::errc() && ptr == last && first != last) ? value : 0;
  return true;
}

// For a path that runs through an archive file, the archive file itself.
std::string ArchiveFileOf(const std::string& FileName) {
  static const char* const kExts[] = {".zip", ".zipx", ".epub", ".7z",  ".bzip2", ".bz2", ".gzip",
                                      ".cab", ".rar",  ".tar",  ".iso", ".chm",   ".lzh"};
  if (IsRegularFile(FileName)) return FileName;
  // Prefixes are tried from the left, so the outermost archive wins: "/d/a.zip/b/c.png" tests "",
  // "/d" and then "/d/a.zip", which is returned if it is a real file. When no prefix fits, the
  // name comes back unchanged.
  size_t start = 0;
  while (true) {
    const size_t slash = FileName.find('/', start);
    if (slash == std::string::npos) break;
    const std::string element = FileName.substr(0, slash);
    const std::string ext = VNExtractFileExt(element);
    for (const char* a : kExts) {
      if (ext.size() == std::strlen(a)) {
        bool same = true;
        // The table holds lower-case names, so only the file's side is folded. The lengths were
        // compared first, which keeps a[i] in range.
        for (size_t i = 0; i < ext.size() && same; ++i)
          same = std::tolower(static_cast<unsigned char>(ext[i])) == a[i];
        // Only a real file counts: a directory named like an archive is an ordinary path element.
        if (same && IsRegularFile(element)) return element;
      }
    }
    start = slash + 1;
  }
  return FileName;
}

// Only for the formats listed here does PrepareBitmap synchronise the alpha channel before a save.
bool KeepsAlpha(TIOFileType Id) {
  switch (Id) {
    case ioPNG: case ioTIFF: case ioTGA: case ioICO: case ioBMP: case ioPSD: case ioGIF:
      return true;
    default:
      return false;
  }
}

// Writes the least significant byte first whatever the machine's byte order: 0x00000102 is stored
// as 02 01 00 00. GetLE32 is the inverse.
void PutLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
uint32_t GetLE32(const uint8_t* p) {
  // Each byte is widened to 32 unsigned bits before its shift; a plain promoted int shifted left
  // by 24 could run into the sign bit.
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The tag of a stream header block: the bytes up to the first zero within the first five.
std::string HeaderTag(const uint8_t* block) {
  // A four-letter tag compares equal only if the fifth byte is zero; five non-zero bytes give a
  // five-letter string that matches no tag.
  std::string s;
  for (int i = 0; i < 5 && block[i] != 0; ++i) s += char(block[i]);
  return s;
}

// Null means that SaveCore writes no header block for the format. Each tag has exactly four
// characters, which the memcpy there relies on.
const char* StreamHeaderTag(TIOFileType Id) {
  switch (Id) {
    case ioJPEG: return "JFIF";
    case ioPCX: return "PCX2";
    case ioTIFF: return "TIFF";
    default: return nullptr;
  }
}

// Nearest-pixel resize in the bitmap's own pixel format.
std::unique_ptr<TVNBitmap> StretchNearest(TVNBitmap& Src, int NewWidth, int NewHeight) {
  auto dst = std::make_unique<TVNBitmap>();
  // On a failed allocation the caller gets null and Src has not been touched, so the result must
  // be tested before use.
  if (!dst->Allocate(NewWidth, NewHeight, Src.PixelFormat())) return nullptr;
  _VNBmpStretchEx(Src, *dst);
  return dst;
}

// Set by FinishWork on the thread that sends it: a background worker whose work raised after
// its finish report went out does not send a second one.
thread_local bool tFinishSent = false;

// The codec call arguments for the component's bitmap and record.
TVNCodecCall MakeCall(TVarnixIO& IO, TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  return TVNCodecCall{IO, Stream, Bitmap, Params, Progress};
}

}  // namespace


// ---------------------------------------------------------------------------------------------
// TVNIOThread

TVNIOThread::TVNIOThread(TVarnixIO& Owner, TVNIOMethodTypes MethodType, std::function<void()> Method)
    : fOwner(Owner), fMethodType(MethodType), fMethod(std::move(Method)) {}

TVNIOThread::~TVNIOThread() {
  // Blocks until Execute has returned, because that function uses this object's gate and method.
  // Do not destroy an entry while holding fAsyncThreadsCS: a worker on its way out needs that lock
  // in ThreadFinished.
  if (fThread.joinable() && fThread.get_id() != std::this_thread::get_id()) fThread.join();
}

void TVNIOThread::Execute() {
  {
    std::lock_guard<std::mutex> lock(fOwner.fAsyncThreadsCS);
    // Set under the lock because InOwnThread and WaitThreads compare it. StartThread holds the
    // same lock while it creates the thread, so this also waits until fThread has been assigned.
    fThreadID = std::this_thread::get_id();
  }
  // Must come before the work: VNReportProgress finds the gate through the thread, and a
  // suspension takes hold only when the worker passes it.
  VNSetCurrentSuspendGate(&fGate);
  tFinishSent = false;
  try {
    fMethod();
  } catch (...) {
    // The caller is gone; the failure is reported through the abort flag, and the work still
    // ends with its finish report (once: a load or save core that raised has sent it already)
    // so that listeners waiting for it are released.
    fOwner.SetAborting(true);
    // The save methods start the four kinds named here; the loads use the RetBool kinds and so
    // report 8.
    const bool save = fMethodType == vnLoadSaveFile || fMethodType == vnLoadSaveFileFT ||
                      fMethodType == vnLoadSaveStream || fMethodType == vnLoadSaveStreamFT;
    try {
      if (!tFinishSent) fOwner.FinishWork(save ? 3 : 8);
    } catch (...) {
    }
  }
  VNSetCurrentSuspendGate(nullptr);
  fOwner.ThreadFinished(this);  // last touch of the component
}

// ---------------------------------------------------------------------------------------------
// Construction

TVarnixIO::TVarnixIO(TObject* Owner) : fOwner(Owner) {
  // Parameter records name formats and use interface texts through hooks that this layer fills.
  static std::once_flag hooked;
  // Runs once per process, for the first component created. A hook that is already filled is kept,
  // so another layer can install its own before that.
  std::call_once(hooked, [] {
    TIOParamsHooks& hooks = VNParamsHooks();
    if (!hooks.FormatInfo) {
      hooks.FormatInfo = [](TIOFileType FileType, std::string& FullName, std::string& SuitableExtension) {
        const TVNFileFormatInfo* e = VNFormatInfoByType(FileType);
        if (!e) return false;
        FullName = e->FullName;
        SuitableExtension = e->SuitableExtension();
        return true;
      };
    }
    if (!hooks.Text) {
      hooks.Text = [](TIOParamsText Text) {
        switch (Text) {
          case vnptPixels: return VNGetText(vnmsgPixels);
          case vnptColors: return VNGetText(vnmsgColors);
          default: return VNGetText(vnmsgSixteenMillion);
        }
      };
    }
  });
  fOwnedBitmap = std::make_unique<TVNBitmap>();
  fVNBitmap = fOwnedBitmap.get();
  fVNBitmapCreated = true;
  fParams = std::make_unique<TIOParams>(this);
  // Codecs receive this lambda through FillProgress instead of OnProgress itself, so that
  // DoIntProgress can choose between a direct call and a message to the view.
  fOnIntProgress = [this](TObject*, int per) { DoIntProgress(per); };
}

std::unique_ptr<TVarnixIO> TVarnixIO::CreateFromBitmap(TVNBitmap& Bitmap) {
  auto io = std::make_unique<TVarnixIO>();
  // Bitmap is attached by pointer and not owned, so it must stay alive while the component uses
  // it. Attaching also clears fVNBitmapCreated, without which RunAsync would refuse background
  // work.
  io->SetAttachedVNBitmap(&Bitmap);
  return io;
}

TVarnixIO::~TVarnixIO() {
  // A suspended worker would never reach its end.
  ResumeThreads();
  // Running work is waited for and not aborted, because the workers use this component's members
  // to their end. The view is unregistered last, when no worker is left that could post to it.
  WaitThreads(false);
  JoinFinishedThreads();
  if (fVarnixView) fVarnixView->UnregisterIO(this);
}

// ---------------------------------------------------------------------------------------------
// Properties

TIOParams& TVarnixIO::Params() {
  // The bitmap's own record takes precedence while its params are enabled, so swapping the bitmap
  // can change which record this returns.
  if (fVNBitmap && fVNBitmap->ParamsEnabled()) return fVNBitmap->Params();
  return *fParams;
}

void TVarnixIO::SetAborting(bool Value) {
  fAborting.store(Value, std::memory_order_relaxed);
  // A worker parked in its gate would notice the flag only at its next timed look; the wake-up
  // makes it look at once. Clearing the flag needs none.
  if (Value) {
    std::lock_guard<std::mutex> lock(fAsyncThreadsCS);
    for (auto& t : fAsyncThreads) t->Gate().Wake();
  }
}

void TVarnixIO::SetVNBitmap(TVNBitmap* Value) {
  // Setting the current or the own bitmap again has to stop here, since the reset below would
  // destroy the very bitmap being set.
  if (Value == fVNBitmap || (Value && Value == fOwnedBitmap.get())) return;
  fOwnedBitmap.reset();
  fVNBitmap = Value;
  fVNBitmapCreated = false;
}

void TVarnixIO::SetAttachedVNBitmap(TVNBitmap* Value) {
  // With a view attached the bitmap comes from the view, so null is ignored;
  // SetAttachedVarnix(nullptr) is the call that detaches.
  if (!Value && fVarnixView) return;
  if (Value && Value == fOwnedBitmap.get()) return;  // already the own bitmap
  if (fVarnixView) fVarnixView->UnregisterIO(this);
  // Null drops the own bitmap as well and leaves the component with none; CheckTarget then raises
  // until something is attached.
  if (Value != fVNBitmap) fOwnedBitmap.reset();
  fVNBitmap = Value;
  fVNBitmapCreated = false;
  if (Value) fVarnixView = nullptr;
}

void TVarnixIO::SetAttachedVarnix(TVNViewHook* Value) {
  if (Value && Value->IsMultiView()) return;
  if (fVarnixView) fVarnixView->UnregisterIO(this);
  // Detaching gives the component a fresh bitmap of its own, so fVNBitmap stays usable. With
  // fVNBitmapCreated true, RunAsync answers false and later work runs on the calling thread.
  if (!Value) {
    fVarnixView = nullptr;
    fOwnedBitmap = std::make_unique<TVNBitmap>();
    fVNBitmap = fOwnedBitmap.get();
    fVNBitmapCreated = true;
    return;
  }
  TVNBitmap* b = Value->LayerBitmap(false);
  if (!b) throw EVNException("VNBitmap invalid!");
  fOwnedBitmap.reset();
  fVNBitmap = b;
  fVNBitmapCreated = false;
  fVarnixView = Value;
  Value->RegisterIO(this);
}

void TVarnixIO::ViewFreed(TVNViewHook* View) {
  // A view other than the attached one is ignored. Unlike SetAttachedVarnix(nullptr), this makes
  // no call back into the view.
  if (View != fVarnixView || !View) return;
  fVarnixView = nullptr;
  fOwnedBitmap = std::make_unique<TVNBitmap>();
  fVNBitmap = fOwnedBitmap.get();
  fVNBitmapCreated = true;
}

void TVarnixIO::ViewBitmapChanged(TVNViewHook* View) {
  if (View != fVarnixView || !View) return;
  if (TVNBitmap* b = View->LayerBitmap(false)) fVNBitmap = b;
}

TVNBitmap* TVarnixIO::ParamsBitmap() { return fVNBitmap; }

void TVarnixIO::ParamsDpiChanged() {
  if (!fVarnixView) return;
  if (InOwnThread()) fVarnixView->Post(VNM_IOUPDATE, 0);
  else fVarnixView->UpdateAfterIO();
}

// ---------------------------------------------------------------------------------------------
// Progress, start and finish

void TVarnixIO::FillProgress(TProgressRec& Progress) {
  Progress = TProgressRec();
  Progress.OnProgress = fOnIntProgress;
  Progress.Sender = this;
  Progress.Aborting = &fAborting;
}

void TVarnixIO::DoIntProgress(int Percent) {
  if (!OnProgress) return;
  // From a worker the report is posted and reaches the handler through HandleViewMessage. Without
  // a parent window that route is closed, and the handler runs on the worker itself, so it must
  // cope with a foreign thread.
  if (fVarnixView && fVarnixView->HasParentWindow() && InOwnThread()) fVarnixView->Post(VNM_IOPROGRESS, Percent);
  else OnProgress(this, Percent);
}

void TVarnixIO::StartWork(int Kind) {
  switch (Kind) {
    case 0: fProgressTask = vntLoading; break;
    case 2: fProgressTask = vntSaving; break;
    case 4: fProgressTask = vntAcquisition; break;
    case 6: fProgressTask = vntOtherIO; break;
    // Code -1 has no text of its own, so this raises "Unexpected Error (#11021)".
    default: VNRaiseError(-1, 11021);
  }
  if (fVarnixView && fVarnixView->HasParentWindow()) {
    if (InOwnThread()) fVarnixView->Post(VNM_IOWORK, Kind);
    else fVarnixView->DoStartWork(Kind);
  }
}

void TVarnixIO::FinishWork(int Kind) {
  // Set before anything that can raise, so that a handler throwing further down does not make
  // Execute send another finish.
  tFinishSent = true;
  // Listeners are served in a fixed order: the view, then the closing 100, then OnFinishWork. On a
  // worker under a view with a parent window each of these goes out as a message, posted in that
  // same order.
  const bool posted = fVarnixView && fVarnixView->HasParentWindow() && InOwnThread();
  if (fVarnixView && fVarnixView->HasParentWindow()) {
    if (posted) fVarnixView->Post(VNM_IOWORK, Kind);
    else fVarnixView->DoFinishWork(Kind);
  }
  // The closing 100 is a progress report like any other: a handler that raises does not turn a
  // finished operation into a failed one.
  try {
    fOnIntProgress(this, 100);
  } catch (...) {
  }
  if (OnFinishWork) {
    if (posted) fVarnixView->Post(VNM_IOFINISH, 0);
    else OnFinishWork(this);
  }
  fProgressTask = vntUnknown;
}

void TVarnixIO::HandleViewMessage(int Msg, int Param) {
  switch (Msg) {
    case VNM_IOPROGRESS:
      // Swallowed as on the worker's own reports.
      try {
        // Tested again on arrival, because the handler may have been removed between the post and
        // the delivery. The view is tested again below for the same reason.
        if (OnProgress) OnProgress(this, Param);
      } catch (...) {
      }
      break;
    case VNM_IOFINISH:
      if (OnFinishWork) OnFinishWork(this);
      break;
    case VNM_IOWORK:
      if (fVarnixView) {
        if (Param % 2 == 0) fVarnixView->DoStartWork(Param);
        else fVarnixView->DoFinishWork(Param);
      }
      break;
    case VNM_IOUPDATE:
      if (fVarnixView) {
        fVarnixView->UpdateAfterIO();
        fVarnixView->ImageChange();
      }
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Target check and preparation

void TVarnixIO::CheckTarget(bool ForSave) {
  if (fVarnixView) {
    // A worker skips this wait, since it may be the very load that is being waited for.
    if (!InOwnThread()) fVarnixView->WaitAsyncLoading();
    if (ForSave) fVarnixView->UpdatePDFViewer();
    // The layer's bitmap is looked up anew on each call, as the active layer may have changed
    // since the last operation; a pointer to the earlier bitmap must not be kept across this.
    TVNBitmap* b = fVarnixView->LayerBitmap(false);
    if (!b) b = fVarnixView->LayerBitmap(true);
    if (!b) throw EVNException("Active layer does not contain a bitmap");
    fVNBitmap = b;
    return;
  }
  if (!fVNBitmap || (ForSave && fVNBitmap->IsEmpty())) throw EVNException("Bitmap is not valid");
}

bool TVarnixIO::PrepareBitmap(bool ForSave, TIOFileType Id) {
  // Checks as for a load even when saving. Refusing an empty bitmap is left to PrepareSave and the
  // per-format save methods, which run earlier.
  CheckTarget(false);
  if (!fVNBitmap) return false;
  if (ForSave && KeepsAlpha(Id) && VNGlobalSettings().AutoOptimizeOnSave() && fVNBitmap->HasAlphaChannel())
    fVNBitmap->AlphaChannel()->SyncFull();
  return true;
}

void TVarnixIO::ClearModified() {
  if (fVNBitmap) fVNBitmap->SetModified(false);
  // With more than one layer the view stays marked as modified, because the load replaced only one
  // of them.
  if (fVarnixView && fVarnixView->LayersCount() == 1) fVarnixView->SetModified(false);
}

void TVarnixIO::Update() {
  if (!fVarnixView) return;
  if (InOwnThread()) {
    fVarnixView->Post(VNM_IOUPDATE, 0);
  } else {
    fVarnixView->UpdateAfterIO();
    fVarnixView->ImageChange();
  }
}

void TVarnixIO::AdjustDPI() {
  if (!PrepareBitmap(false, ioUnknown)) return;
  TIOParams& p = Params();
  TVNBitmap& bmp = *fVNBitmap;
  const int dx = p.DpiX(), dy = p.DpiY();
  if (dx < 1 || dy < 1 || dx == dy || bmp.IsEmpty() || p.Width() <= 0 || p.Height() <= 0) return;
  int newW = p.Width(), newH = p.Height();
  // The longer side is kept and the shorter one is rescaled to the longer side's resolution. With
  // 1000 x 500 pixels at 200 x 100 dpi the height becomes 500 / 100 * 200 = 1000 and both
  // resolutions end at 200. For equal sides the width is the one that changes.
  const bool changeHeight = p.Height() < p.Width();
  if (changeHeight) newH = int(std::min<int64_t>(Trunc(double(p.Height()) / dy * dx), INT32_MAX));
  else newW = int(std::min<int64_t>(Trunc(double(p.Width()) / dx * dy), INT32_MAX));
  // A file may claim any pair of resolutions: refuse sizes that only a bogus ratio produces.
  constexpr int kMaxSide = 1 << 16;
  // A side above 65536 is refused only when it would grow; an image that already is that long may
  // keep it.
  if (newW < 1 || newH < 1 || (newW > kMaxSide && newW > bmp.Width()) || (newH > kMaxSide && newH > bmp.Height()))
    return;

  std::unique_ptr<TVNBitmap> alpha;
  // The alpha channel is resized first and attached last, because the image may be converted or
  // replaced in between.
  if (TVNBitmap* a = bmp.AlphaChannelOpt()) alpha = StretchNearest(*a, newW, newH);
  bool done = false;
  if (fFilteredAdjustDPI) {
    bmp.SetPixelFormat(vn24RGB);
    VNResampleBitmap(bmp, newW, newH, VNGlobalSettings().DefaultResampleFilter());
    // The resampler's success is judged by the resulting size; if it does not match, the
    // nearest-pixel path below does the work.
    done = bmp.Width() == newW && bmp.Height() == newH;
  }
  if (!done) {
    std::unique_ptr<TVNBitmap> resized = StretchNearest(bmp, newW, newH);
    if (!resized) return;
    bmp.AssignImage(resized.get());
  }
  if (alpha) bmp.ReplaceAlphaChannel(std::move(alpha));
  // Size and resolution of the changed side are updated together, so that a second call finds
  // equal resolutions and returns early.
  if (changeHeight) {
    p.SetDpiY(dx);
    p.SetHeight(newH);
  } else {
    p.SetDpiX(dy);
    p.SetWidth(newW);
  }
}

// ---------------------------------------------------------------------------------------------
// Asynchronous mode

bool TVarnixIO::InOwnThread() {
  // Recognises the workers still listed in fAsyncThreads. It takes fAsyncThreadsCS, which is not
  // recursive, so it must not be called with that lock held.
  const auto self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(fAsyncThreadsCS);
  for (auto& t : fAsyncThreads)
    if (t->fThreadID == self) return true;
  return false;
}

// A bitmap that the component created itself is worked on synchronously even in asynchronous mode.
// The last test keeps a worker that repeats the public call from starting yet another thread.
bool TVarnixIO::RunAsync() { return fAsyncMode && !fVNBitmapCreated && !InOwnThread(); }

int TVarnixIO::AsyncRunning() {
  std::lock_guard<std::mutex> lock(fAsyncThreadsCS);
  return int(fAsyncThreads.size());
}

void TVarnixIO::StartThread(TVNIOMethodTypes MethodType, std::function<void()> Method) {
  // Threads that ended earlier are joined here, before the lock is taken below, because this call
  // takes the same lock.
  JoinFinishedThreads();
  auto thread = std::make_unique<TVNIOThread>(*this, MethodType, std::move(Method));
  TVNIOThread* t = thread.get();
  std::lock_guard<std::mutex> lock(fAsyncThreadsCS);
  fAsyncThreads.push_back(std::move(thread));
  // Started under the lock, so the worker finds itself in the list when it looks.
  t->fThread = std::thread(&TVNIOThread::Execute, t);
}

void TVarnixIO::ThreadFinished(TVNIOThread* Thread) {
  std::lock_guard<std::mutex> lock(fAsyncThreadsCS);
  for (auto it = fAsyncThreads.begin(); it != fAsyncThreads.end(); ++it) {
    if (it->get() == Thread) {
      // This runs on the worker itself, and a thread cannot join itself, so the entry is parked in
      // fFinishedThreads for another thread to destroy.
      fFinishedThreads.push_back(std::move(*it));
      fAsyncThreads.erase(it);
      break;
    }
  }
  // Sent while the lock is held: a waiter in WaitThreads, possibly the destructor, cannot go on
  // until this function has finished with the members.
  fAsyncThreadsFinishEvent.notify_all();
}

void TVarnixIO::JoinFinishedThreads() {
  std::vector<std::unique_ptr<TVNIOThread>> done;
  {
    std::lock_guard<std::mutex> lock(fAsyncThreadsCS);
    // Swapped out under the lock but joined outside it, since a thread that is just leaving
    // ThreadFinished may still have to release that lock.
    done.swap(fFinishedThreads);
  }
  done.clear();  // each destructor joins a thread that has already left the list
}

void TVarnixIO::WaitThreads(bool AbortAll) {
  const auto self = std::this_thread::get_id();
  {
    std::unique_lock<std::mutex> lock(fAsyncThreadsCS);
    while (true) {
      // Raised again after each wake-up, because a worker whose load or save core begins late
      // clears the shared flag.
      if (AbortAll) {
        fAborting.store(true, std::memory_order_relaxed);
        for (auto& t : fAsyncThreads) t->Gate().Wake();
      }
      int others = 0;
      // A worker that calls this leaves itself out, as it would otherwise wait for its own end. An
      // entry whose id is not set yet counts as another thread.
      for (auto& t : fAsyncThreads)
        if (t->fThreadID != self) ++others;
      if (others == 0) break;
      fAsyncThreadsFinishEvent.wait(lock);
    }
  }
  // A worker that waits for its siblings cannot join them: it only waits for them to end.
  if (!InOwnThread()) JoinFinishedThreads();
}

void TVarnixIO::SuspendThreads() {
  std::lock_guard<std::mutex> lock(fAsyncThreadsCS);
  // Reaches the workers listed at this moment; each one stops at its next progress report, and a
  // worker started later runs freely.
  for (auto& t : fAsyncThreads) t->Gate().Suspend();
}

void TVarnixIO::ResumeThreads() {
  std::lock_guard<std::mutex> lock(fAsyncThreadsCS);
  for (auto& t : fAsyncThreads) t->Gate().Resume();
}

// ---------------------------------------------------------------------------------------------
// Answers for what is not built

bool TVarnixIO::NoReader() {
  // The full answer of a failed load: flag up, finish report sent, false returned. Listeners
  // waiting for the end are thus released even though no codec ran.
  fAborting.store(true, std::memory_order_relaxed);
  FinishWork(8);
  return false;
}

void TVarnixIO::NoWriter() {
  fAborting.store(true, std::memory_order_relaxed);
  FinishWork(3);
}

// ---------------------------------------------------------------------------------------------
// Load and save cores

bool TVarnixIO::LoadCore(TStream& Stream, const std::string& FileName, TIOFileType Id, const TVNCodecEntry& Hooks,
                         bool FromStream) {
  // Callers that open a file hold the flag up until this point; from here on it stands for
  // failures of the load itself.
  fAborting.store(false, std::memory_order_relaxed);
  TProgressRec progress;
  FillProgress(progress);
  if (!PrepareBitmap(false, Id)) {
    FinishWork(1);
    return !Aborting();
  }
  StartWork(0);
  try {
    TIOParams& params = Params();
    TVNBitmap& bmp = *fVNBitmap;
    params.ResetInfo(0);
    // An alpha channel left over from the previous image would otherwise stay with the new one
    // when the reader supplies none.
    if (Id == ioBMP || Id == ioPNG || Id == ioJPEG) bmp.RemoveAlphaChannel(false);
    // The background travels both ways: fBackground goes in through the record here and is read
    // back from it after the codec has run.
    if (Id == ioPNG) params.SetPNG_Background(TColor2TRGB(fBackground));

    // Stream header blocks: JPEG always looks for one, PCX and TIFF only with StreamHeaders.
    int64_t endPos = -1;
    bool readImage = true;
    if (Id == ioJPEG || (FromStream && fStreamHeaders && (Id == ioPCX || Id == ioTIFF))) {
      const int64_t start = Stream.Position();
      uint8_t block[kStreamHeaderSize] = {};
      const int64_t got = Stream.Read(block, kStreamHeaderSize);
      const std::string tag = got >= 5 ? HeaderTag(block) : std::string();
      // The block has 12 bytes, with the tag at 0 and the data length, little-endian, at 8. For a
      // block at position 100 with length 5000, endPos becomes 100 + 12 + 5000 = 5112. A short
      // read gives -1, which counts as no valid block.
      const int64_t length = got == kStreamHeaderSize ? int64_t(GetLE32(block + 8)) : -1;
      if (Id == ioJPEG) {
        if (tag == "JFIF" && length >= 0) endPos = start + kStreamHeaderSize + length;
        else Stream.SetPosition(start);
      } else if (Id == ioPCX) {
        // With StreamHeaders on, PCX data without its tag, like TIFF data without its block below,
        // is not read at all and the load ends as aborted. JPEG is more lenient: without a block
        // the position goes back and the data is read as it stands.
        if (got < 3 || std::memcmp(block, "PCX", 3) != 0) {
          readImage = false;
        } else if (tag == "PCX2" && length >= 0) {
          endPos = start + kStreamHeaderSize + length;
        } else {
          Stream.SetPosition(start + 4);  // the older 4-byte block: data runs to the end
        }
      } else {  // TIFF
        if (tag != "TIFF" || length < 0) readImage = false;
        else endPos = start + kStreamHeaderSize + length;
      }
    }

    TVNCodecCall call = MakeCall(*this, Stream, bmp, params, progress);
    call.FileName = FileName;
    call.FrameSink = fFrameSink;
    // Tells the reader how many bytes belong to this image; without a block DataLength keeps its
    // default.
    if (endPos >= 0) call.DataLength = std::max<int64_t>(0, endPos - Stream.Position());
    if (readImage) Hooks.Read(call);
    else fAborting.store(true, std::memory_order_relaxed);
    // Moves behind the block whatever the reader consumed, so that the next item in the stream can
    // follow. A length that points past the end is cut to the stream's size.
    if (endPos >= 0) Stream.SetPosition(std::min(endPos, Stream.Size()));

    // A mask is taken over only when its size equals the image's. It then becomes the alpha
    // channel, converted to vn8g if the copy has another format.
    if (call.Mask && !call.Mask->IsEmpty() && call.Mask->Width() == bmp.Width() &&
        call.Mask->Height() == bmp.Height()) {
      auto alpha = std::make_unique<TVNBitmap>();
      alpha->CopyFromTVNMask(call.Mask.get());
      if (alpha->PixelFormat() != vn8g) VNConvertPixelFormat(*alpha, vn8g);
      bmp.ReplaceAlphaChannel(std::move(alpha));
      if (Id == ioBMP) params.SetBMP_HandleTransparency(true);
    }
    if (Id == ioPNG) fBackground = TRGB2TColor(params.PNG_Background());
    // The resolutions are settled first, because AdjustDPI computes the new size from them.
    params.UpdateDpi(dpiCheckValidity);
    if (fAutoAdjustDPI) AdjustDPI();
    // An aborted read passes through here too, since only an exception skips these steps; the
    // record can therefore name the file although the answer is false.
    params.SetFilename(FileName);
    params.SetFileType(Id);
    Update();
    ClearModified();
  } catch (...) {
    fAborting.store(true, std::memory_order_relaxed);  // an exception is a failed operation too
    // A handler that throws during this report must not replace the original exception, which is
    // rethrown below.
    try {
      FinishWork(1);
    } catch (...) {
    }
    throw;
  }
  FinishWork(1);
  return !Aborting();
}

void TVarnixIO::SaveCore(TStream& Stream, TIOFileType Id, const TVNCodecEntry& Hooks, bool FromStream) {
  fAborting.store(false, std::memory_order_relaxed);
  TProgressRec progress;
  FillProgress(progress);
  if (!PrepareBitmap(true, Id)) {
    FinishWork(3);
    return;
  }
  StartWork(2);
  try {
    TIOParams& params = Params();
    TVNBitmap& bmp = *fVNBitmap;
    if (VNGlobalSettings().AutoSetBitDepth()) params.UpdateBitDepth(bmp.PixelFormat(), Id);

    const char* tag = (FromStream && fStreamHeaders) ? StreamHeaderTag(Id) : nullptr;
    int64_t start = -1;
    if (tag) {
      start = Stream.Position();
      // Reserves the block with zeros, because the length is known only after the writer has run.
      // The real block is written over it later, so the stream must allow going back.
      const uint8_t zero[kStreamHeaderSize] = {};
      Stream.WriteBuffer(zero, kStreamHeaderSize);
    }
    TVNCodecCall call = MakeCall(*this, Stream, bmp, params, progress);
    Hooks.Write(call);
    if (tag && !(Id == ioPCX && Aborting())) {
      const int64_t end = Stream.Position();
      // With start 40 and end 1052 the length is 1052 - 40 - 12 = 1000. A length that does not fit
      // into 32 bits fails the save and leaves the zeros in place.
      const int64_t length = end - start - kStreamHeaderSize;
      uint8_t block[kStreamHeaderSize] = {};
      std::memcpy(block, tag, 4);
      if (length < 0 || length > int64_t(UINT32_MAX)) {
        fAborting.store(true, std::memory_order_relaxed);  // the block cannot describe it
      } else {
        PutLE32(block + 8, uint32_t(length));
        Stream.SetPosition(start);
        Stream.WriteBuffer(block, kStreamHeaderSize);
        // Back behind the image, so that the caller's next write does not overwrite it.
        Stream.SetPosition(end);
      }
    }
  } catch (...) {
    fAborting.store(true, std::memory_order_relaxed);  // an exception is a failed operation too
    try {
      FinishWork(3);
    } catch (...) {
    }
    throw;
  }
  FinishWork(3);
}

// ---------------------------------------------------------------------------------------------
// File replacement

void TVarnixIO::SaveToFileAtomic(const std::string& FileName, const std::function<void(TStream&)>& Save) {
  try {
    // The lambda answers false when Save ended with the abort flag up. Short of an exception, the
    // flag is the only way for Save to report a failure.
    VNReplaceFile(FileName, [&](TStream& Stream) {
      Save(Stream);
      return !Aborting();
    });
  } catch (...) {
    fAborting.store(true, std::memory_order_relaxed);  // nothing or not all was written
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// Per-format cores

bool TVarnixIO::LoadFromFileFmt(const std::string& FileName, TIOFileType Id) {
  // Checked before a thread is started, so that a missing bitmap raises in the caller and not on
  // the worker. VNN passes without a target.
  if (Id != ioVNN) CheckTarget(false);
  const TVNCodecEntry hooks = VNCodecFor(Id);
  if (!hooks.Read) return NoReader();
  if (RunAsync()) {
    // FileName is captured by value, as the caller's string may be gone when the worker runs. The
    // worker calls this same method, where RunAsync then answers false. True here means started,
    // not loaded.
    StartThread(vnLoadSaveFileRetBool, [this, FileName, Id] { LoadFromFileFmt(FileName, Id); });
    return true;
  }
  // Raised before the file is opened, so that an exception from opening already leaves the flag at
  // failure; LoadCore clears it.
  fAborting.store(true, std::memory_order_relaxed);
  TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  TVNBufferedReadStream stream(file, 65536);
  return LoadCore(stream, FileName, Id, hooks, false);
}

bool TVarnixIO::LoadFromStreamFmt(TStream& Stream, TIOFileType Id) {
  if (Id != ioVNN) CheckTarget(false);
  const TVNCodecEntry hooks = VNCodecFor(Id);
  if (!hooks.Read) return NoReader();
  if (RunAsync()) {
    // The stream is captured by reference: the caller must keep it alive and must not use it until
    // the worker has finished.
    StartThread(vnLoadSaveStreamRetBool, [this, &Stream, Id] { LoadFromStreamFmt(Stream, Id); });
    return true;
  }
  return LoadCore(Stream, std::string(), Id, hooks, true);
}

void TVarnixIO::SaveToFileFmt(const std::string& FileName, TIOFileType Id) {
  if (Id != ioPDF && Id != ioVNN && Id != ioSVG) CheckTarget(true);
  const TVNCodecEntry hooks = VNCodecFor(Id);
  if (!hooks.Write) {
    NoWriter();
    return;
  }
  if (RunAsync()) {
    StartThread(vnLoadSaveFile, [this, FileName, Id] { SaveToFileFmt(FileName, Id); });
    return;
  }
  fAborting.store(true, std::memory_order_relaxed);
  SaveToFileAtomic(FileName, [&](TStream& s) { SaveCore(s, Id, hooks, false); });
  Params().SetFilename(FileName);
  Params().SetFileType(Id);
}

void TVarnixIO::SaveToStreamFmt(TStream& Stream, TIOFileType Id) {
  if (Id != ioPDF && Id != ioVNN && Id != ioSVG) CheckTarget(true);
  const TVNCodecEntry hooks = VNCodecFor(Id);
  if (!hooks.Write) {
    NoWriter();
    return;
  }
  if (RunAsync()) {
    // Stream is held by reference here as well, and the image is read when the worker gets to it,
    // not at the time of this call.
    StartThread(vnLoadSaveStream, [this, &Stream, Id] { SaveToStreamFmt(Stream, Id); });
    return;
  }
  SaveCore(Stream, Id, hooks, true);
}

int TVarnixIO::LoadFromFileGIF(const std::string& FileName) {
  // As for TIFF: an asynchronous load's params belong to its thread until it ends.
  const bool async = RunAsync();
  if (!LoadFromFileFmt(FileName, ioGIF)) return 0;
  // 0 stands for failure, so a load that was only started counts as 1 and passes the "> 0" test in
  // DispatchFileLoad.
  return async ? 1 : std::max(1, Params().ImageCount());
}

bool TVarnixIO::Seek(int Index) {
  // A copy is needed because the load resets the record that holds the name. After a load from a
  // stream the name is empty, and there is no file to seek in.
  const std::string name = Params().Filename();
  if (name.empty() || Index < 0) return false;
  Params().SetImageIndex(Index);
  fSeeking = true;
  // Clears the flag on every way out, including an exception from the load.
  struct TReset {
    bool& flag;
    ~TReset() { flag = false; }
  } reset{fSeeking};
  return LoadFromFile(name, Params().FileType());
}

bool TVarnixIO::LoadFramesFromStream(TStream& Stream, TIOFileType FileType, const TVNFrameSink& Sink) {
  CheckTarget(false);
  const TVNCodecEntry hooks = VNCodecFor(FileType);
  if (!hooks.Read) return NoReader();
  int delivered = 0;
  // Wrapped to count the frames. The lambda refers to locals of this call, so LoadCore is run
  // directly, whatever the asynchronous mode says, and the guard below removes the sink before
  // they go.
  fFrameSink = [&](int Index, TVNBitmap& Frame, TIOParams& P) {
    ++delivered;
    return Sink(Index, Frame, P);
  };
  struct TReset {
    TVNFrameSink& sink;
    ~TReset() { sink = nullptr; }
  } reset{fFrameSink};
  const bool ok = LoadCore(Stream, std::string(), FileType, hooks, true);
  // A reader without frames left its one image in the bitmap.
  if (ok && delivered == 0 && fVNBitmap && !fVNBitmap->IsEmpty()) Sink(0, *fVNBitmap, Params());
  return ok;
}

int TVarnixIO::LoadFromFileTIFF(const std::string& FileName) {
  // An asynchronous load has only started: its thread owns the params, and the count is not known.
  const bool async = RunAsync();
  if (!LoadFromFileFmt(FileName, ioTIFF)) return -1;
  // -1 stands for failure here, so 0 still passes the ">= 0" test in DispatchFileLoad.
  return async ? 0 : std::max(0, Params().ImageCount());
}

// Readers of outside engines and modules that are not built: they answer as a missing reader.
bool TVarnixIO::LoadFromFilePDF(const std::string& FileName, int, int, const std::string&) {
  return LoadFromFileFmt(FileName, ioPDF);
}
bool TVarnixIO::LoadFromStreamPDF(TStream& Stream, int, int, const std::string&) {
  return LoadFromStreamFmt(Stream, ioPDF);
}
bool TVarnixIO::LoadFromFileVNN(const std::string& FileName, bool) { return LoadFromFileFmt(FileName, ioVNN); }
bool TVarnixIO::LoadFromStreamVNN(TStream& Stream, bool) { return LoadFromStreamFmt(Stream, ioVNN); }
void TVarnixIO::SaveToFileVNN(const std::string& FileName, bool) { SaveToFileFmt(FileName, ioVNN); }
void TVarnixIO::SaveToStreamVNN(TStream& Stream, bool) { SaveToStreamFmt(Stream, ioVNN); }
bool TVarnixIO::ImportFromFileSVG(const std::string& FileName, int, int, bool) {
  return LoadFromFileFmt(FileName, ioSVG);
}
bool TVarnixIO::ImportFromStreamSVG(TStream& Stream, int, int, bool) { return LoadFromStreamFmt(Stream, ioSVG); }
bool TVarnixIO::ImportMetafile(const std::string& FileName, int, int, bool, TColor, bool) {
  CheckTarget(false);
  return NoReader();
}
bool TVarnixIO::ImportMetafile(TStream&, int, int, bool, TColor, bool) {
  CheckTarget(false);
  return NoReader();
}
bool TVarnixIO::LoadFromFileWIC(const std::string&, TIOFileType) {
  // The target is checked all the same, so a missing bitmap raises here just as it does for
  // formats that have a reader.
  CheckTarget(false);
  return NoReader();
}
bool TVarnixIO::LoadFromStreamWIC(TStream&, TIOFileType) {
  CheckTarget(false);
  return NoReader();
}
void TVarnixIO::SaveToFileWIC(const std::string&, TIOFileType) {
  CheckTarget(true);
  NoWriter();
}
void TVarnixIO::SaveToStreamWIC(TStream&, TIOFileType) {
  CheckTarget(true);
  NoWriter();
}
bool TVarnixIO::LoadFromFileZIP(const std::string&, int, const std::string&) {
  CheckTarget(false);
  return NoReader();
}
bool TVarnixIO::LoadFromStreamZIP(TStream&, int, const std::string&) {
  CheckTarget(false);
  return NoReader();
}
bool TVarnixIO::ExtractFromFileZIP(const std::string&, int, TStream&, const std::string&) {
  // No finish report goes out, unlike in NoReader; the flag and the answer alone tell of the
  // failure.
  fAborting.store(true, std::memory_order_relaxed);
  return false;
}
bool TVarnixIO::ExtractFromStreamZIP(TStream&, int, TStream&, const std::string&) {
  fAborting.store(true, std::memory_order_relaxed);
  return false;
}
bool TVarnixIO::MergeMetafile(const std::string&, int, int, int, int) {
  CheckTarget(false);
  fAborting.store(true, std::memory_order_relaxed);
  return false;
}
// No download support: a URL answers as an unknown format.
bool TVarnixIO::LoadFromURL(const std::string&) { return NoReader(); }

// ---------------------------------------------------------------------------------------------
// Plug-in entries of the format table

bool TVarnixIO::LoadFromTableEntry(TStream* Stream, const std::string& FileName, TIOFileType FileFormat) {
  TIOParams& params = Params();
  // Stays up until the stream or file is ready and is cleared right before the read. The record is
  // emptied as well, so a failed lookup does not leave the previous image's name and type behind.
  fAborting.store(true, std::memory_order_relaxed);
  params.ResetInfo(0);
  params.SetFilename(std::string());
  params.SetFileType(ioUnknown);
  const TVNFileFormatInfo* entry = VNFormatInfoByType(FileFormat);
  if (!entry || !entry->ReadFunction) {
    FinishWork(8);
    return false;
  }
  if (RunAsync()) {
    // The worker re-enters through the general entry point with the id already known and arrives
    // here again, where RunAsync answers false.
    if (Stream)
      StartThread(vnLoadSaveStreamFTRetBool, [this, Stream, FileFormat] { LoadFromStream(*Stream, FileFormat); });
    else
      StartThread(vnLoadSaveFileFTRetBool, [this, FileName, FileFormat] { LoadFromFile(FileName, FileFormat); });
    return true;
  }
  TProgressRec progress;
  FillProgress(progress);
  if (!PrepareBitmap(false, FileFormat)) return false;
  StartWork(0);
  bool result = false;
  try {
    // Declared outside the branch so that the file outlives the reference taken from it. A stream
    // given by the caller is read from its present position and stays open.
    std::unique_ptr<TFileStream> file;
    if (!Stream) file = std::make_unique<TFileStream>(FileName, fmOpenRead | fmShareDenyWrite);
    TStream& s = Stream ? *Stream : *file;
    fAborting.store(false, std::memory_order_relaxed);
    params.SetFilename(FileName);
    params.SetFileType(entry->FileType);
    entry->ReadFunction(s, *fVNBitmap, params, progress, false);
    if (fAutoAdjustDPI) AdjustDPI();
    Update();
    ClearModified();
    // Read before FinishWork runs the handlers, which could change the flag.
    result = !Aborting();
  } catch (...) {
    fAborting.store(true, std::memory_order_relaxed);  // an exception is a failed operation too
    try {
      FinishWork(1);
    } catch (...) {
    }
    throw;
  }
  FinishWork(1);
  return result;
}

void TVarnixIO::SaveToTableEntry(TStream* Stream, const std::string& FileName, TIOFileType FileType) {
  const TVNFileFormatInfo* entry = VNFormatInfoByType(FileType);
  if (!entry || !entry->WriteFunction) {
    fAborting.store(true, std::memory_order_relaxed);
    return;
  }
  if (RunAsync()) {
    if (Stream) StartThread(vnLoadSaveStreamFT, [this, Stream, FileType] { SaveToStream(*Stream, FileType); });
    else StartThread(vnLoadSaveFileFT, [this, FileName, FileType] { SaveToFile(FileName, FileType); });
    return;
  }
  TProgressRec progress;
  FillProgress(progress);
  if (!PrepareBitmap(true, FileType)) return;
  StartWork(2);
  try {
    TIOParams& params = Params();
    TVNBitmap& bmp = *fVNBitmap;
    const TVNPixelFormat pf = bmp.PixelFormat();
    // Table writers get only vn1g or vn24RGB images. The conversion is done in place, so the
    // component's bitmap keeps the new format after the save.
    if (pf != vn1g && pf != vn24RGB) bmp.SetPixelFormat(vn24RGB);
    if (Stream) {
      params.SetFileType(FileType);
      // Lets the check after the call recognise a writer that did nothing: at position 50 of a
      // 50-byte stream it leaves position and size at 50. A writer that appended data and then
      // moved back passes because the size has grown.
      const int64_t before = Stream->Position();
      fAborting.store(false, std::memory_order_relaxed);
      entry->WriteFunction(*Stream, bmp, params, progress);
      // A placeholder writer writes nothing; that is not a successful save.
      if (Stream->Position() == before && Stream->Size() <= before) fAborting.store(true, std::memory_order_relaxed);
    } else {
      if (VNGlobalSettings().AutoSetBitDepth()) params.UpdateBitDepth(bmp.PixelFormat(), FileType);
      // Up while the file is being set up and cleared once the lambda has a stream to write to, so
      // a failure in between reads as an abort.
      fAborting.store(true, std::memory_order_relaxed);
      SaveToFileAtomic(FileName, [&](TStream& s) {
        fAborting.store(false, std::memory_order_relaxed);
        params.SetFilename(FileName);
        params.SetFileType(FileType);
        entry->WriteFunction(s, bmp, params, progress);
        // An empty result counts as failed, and SaveToFileAtomic passes that on as a false answer.
        if (s.Size() == 0) fAborting.store(true, std::memory_order_relaxed);
      });
      if (!Aborting()) {
        params.SetFilename(FileName);
        params.SetFileType(FileType);
      }
    }
  } catch (...) {
    fAborting.store(true, std::memory_order_relaxed);  // an exception is a failed operation too
    try {
      FinishWork(3);
    } catch (...) {
    }
    throw;
  }
  FinishWork(3);
}

// ---------------------------------------------------------------------------------------------
// Dispatch by id

bool TVarnixIO::DispatchFileLoad(const std::string& FileName, TIOFileType Id) {
  TIOParams& p = Params();
  // A target size is handed on only when both sides are set; a width of 800 with a height of 0
  // gives w = h = -1.
  const bool scale = p.AutoScaleImport() && p.LoadToWidth() > 0 && p.LoadToHeight() > 0;
  const int w = scale ? p.LoadToWidth() : -1, h = scale ? p.LoadToHeight() : -1;
  switch (Id) {
    case ioTIFF: return LoadFromFileTIFF(FileName) >= 0;
    case ioGIF: return LoadFromFileGIF(FileName) > 0;
    case ioJPEG: case ioPCX: case ioBMP: case ioICO: case ioCUR: case ioPNG: case ioTGA: case ioPXM:
    case ioJP2: case ioJ2K: case ioWBMP: case ioDCX: case ioRAW: case ioPSD: case ioDICOM: case ioWEBP:
    case ioBMPRAW:
      return LoadFromFileFmt(FileName, Id);
    case ioWMF: case ioEMF: return ImportMetafile(FileName, w, h, VNGlobalSettings().EMFBackgroundColor() == clNone,
                          VNGlobalSettings().EMFBackgroundColor(), true);
    case ioPDF: case kPluginPDF1: case kPluginPDF2: return LoadFromFilePDF(FileName, w, h);
    // VNRaiseError does not return, so this case cannot run on into the next one.
    case ioVNV: case ioALL: VNRaiseError(vnerrVectorModule);
    case ioVNN: return LoadFromFileVNN(FileName, false);
    case ioHDP: case ioDDS: case ioHEIF: case ioOtherWIC: return LoadFromFileWIC(FileName, Id);
    case ioSVG: return ImportFromFileSVG(FileName, w, h, true);
    case ioArchive: return LoadFromFileZIP(FileName, -1, std::string());
    // A table entry marked as internal but without a case above ends here, as a missing reader.
    default: return NoReader();
  }
}

bool TVarnixIO::DispatchStreamLoad(TStream& Stream, TIOFileType Id) {
  TIOParams& p = Params();
  const bool scale = p.LoadToWidth() > 0 && p.LoadToHeight() > 0;
  const int w = scale ? p.LoadToWidth() : -1, h = scale ? p.LoadToHeight() : -1;
  switch (Id) {
    case ioTIFF: return LoadFromStreamTIFF(Stream) && !Aborting();
    case ioGIF: return LoadFromStreamGIF(Stream) && !Aborting();
    case ioJPEG: case ioPCX: case ioBMP: case ioICO: case ioCUR: case ioPNG: case ioTGA: case ioPXM:
    case ioJP2: case ioJ2K: case ioWBMP: case ioDCX: case ioRAW: case ioPSD: case ioDICOM: case ioWEBP:
    case ioBMPRAW:
      return LoadFromStreamFmt(Stream, Id);
    case ioWMF: case ioEMF: return ImportMetafile(Stream, w, h, VNGlobalSettings().EMFBackgroundColor() == clNone,
                          VNGlobalSettings().EMFBackgroundColor(), true);
    case ioPDF: case kPluginPDF1: case kPluginPDF2: return LoadFromStreamPDF(Stream, w, h);
    case ioVNV: case ioALL: VNRaiseError(vnerrVectorModule);
    case ioVNN: return LoadFromStreamVNN(Stream, false);
    case ioHDP: case ioDDS: case ioHEIF: case ioOtherWIC: return LoadFromStreamWIC(Stream, Id);
    case ioSVG: return ImportFromStreamSVG(Stream, w, h, true);
    case ioArchive: return LoadFromStreamZIP(Stream, -1, std::string());
    default: return NoReader();
  }
}

// ---------------------------------------------------------------------------------------------
// General entry points

bool TVarnixIO::LoadFromFile(const std::string& FileName, TIOFileType FileFormat) {
  if (!fVNBitmap && !fVarnixView) return false;
  std::string name;
  int index = 0;
  // Without a "::N" part the image index chosen earlier stays in force, which is what Seek relies
  // on.
  if (SplitFrameName(FileName, name, index)) Params().SetImageIndex(index);
  if (name.empty()) {
    fAborting.store(true, std::memory_order_relaxed);
    FinishWork(8);
    return false;
  }
  if (IsURL(name)) return LoadFromURL(name);
  if (IsPortableDeviceName(name)) return NoReader();  // no device access: an unknown format
  // For a path inside an archive the archive itself is examined, because the full path names no
  // file that could be opened.
  if (FileFormat == ioUnknown) FileFormat = VNDetectFileType(ArchiveFileOf(name), 0);
  if (FileFormat == ioUnknown) {
    fAborting.store(true, std::memory_order_relaxed);
    FinishWork(8);
    return false;
  }
  if (FileFormat != ioVNN) CheckTarget(false);
  if (FileFormat == ioAVI) return NoReader();  // no media-file support
  const TVNFileFormatInfo* entry = VNFormatInfoByType(FileFormat);
  if (!entry) return NoReader();  // unknown id, or a media file (no media support)

  // When the view wants background loading, the work still running is aborted and waited for
  // first, so that two loads never compete for the view's bitmap. fAsyncMode is then on for this
  // call only; the guard below puts the old value back even if the dispatch throws.
  const bool viewAsync = fVarnixView && fVarnixView->WantsAsyncLoading();
  const bool savedAsync = fAsyncMode;
  if (viewAsync) {
    WaitThreads(true);
    fAsyncMode = true;
  }
  struct TRestore {
    TVarnixIO& io;
    bool use, value;
    ~TRestore() {
      if (use) io.fAsyncMode = value;
    }
  } restore{*this, viewAsync, savedAsync};

  if (FileFormat == ioPDF && fVarnixView && fVarnixView->ShowsPDFPages()) return LoadFromFilePDF(name, -1, -1);
  if (entry->InternalFormat) return DispatchFileLoad(name, FileFormat);
  return LoadFromTableEntry(nullptr, name, FileFormat);
}

bool TVarnixIO::LoadFromFile(const std::string& FileName, bool bCheckUnknown) {
  fAborting.store(true, std::memory_order_relaxed);
  std::string name;
  int index = 0;
  if (SplitFrameName(FileName, name, index)) Params().SetImageIndex(index);
  if (IsURL(name)) return LoadFromURL(name);
  if (IsPortableDeviceName(name)) return NoReader();
  const std::string ext = VNExtractFileExt(name);
  TIOFileType a = ioUnknown;
  // AVI is recognised before the table is asked; the load that follows answers with NoReader.
  if (VNExtensionInList(ext, "*.avi")) a = ioAVI;
  else a = VNFileTypeFromFileName(ArchiveFileOf(name));
  bool result = false;
  TIOFileType b = ioUnknown;
  if (a != ioUnknown) result = LoadFromFile(name, a);
  if (!result && bCheckUnknown) {
    // Second attempt, judged by the contents. It is skipped when detection names the type that has
    // just failed.
    b = VNDetectFileType(ArchiveFileOf(name), 0);
    if (b != a && b != ioUnknown) result = LoadFromFile(name, b);
  }
  // True only when no load was attempted, in which case nobody has sent a finish report yet.
  if (a == ioUnknown && (!bCheckUnknown || b == ioUnknown)) FinishWork(8);
  return result;
}

bool TVarnixIO::LoadFromFileAuto(const std::string& FileName) {
  std::string name;
  int index = 0;
  // Split only to give detection the bare name. LoadFromFile gets the full name and splits it
  // again to set the image index.
  SplitFrameName(FileName, name, index);
  return LoadFromFile(FileName, VNDetectFileType(name, 2));
}

bool TVarnixIO::LoadFromFileFormat(const std::string& FileName, TIOFileType FileFormat) {
  fAborting.store(true, std::memory_order_relaxed);
  // Unknown is refused here, whereas LoadFromFile would start detection.
  if (FileFormat == ioUnknown) return false;
  return LoadFromFile(FileName, FileFormat);
}

bool TVarnixIO::LoadFromStream(TStream& Stream, TIOFileType FileFormat) {
  if (FileFormat == ioUnknown) {
    // Detection may move the position, and the reader has to start at the first byte of the image.
    const int64_t pos = Stream.Position();
    FileFormat = VNDetectStreamType(Stream);
    Stream.SetPosition(pos);
  }
  if (FileFormat != ioVNN) CheckTarget(false);
  const TVNFileFormatInfo* entry = VNFormatInfoByType(FileFormat);
  if (!entry) return NoReader();
  if (FileFormat == ioPDF && fVarnixView && fVarnixView->ShowsPDFPages()) {
    TIOParams& p = Params();
    return LoadFromStreamPDF(Stream, p.LoadToWidth() > 0 ? p.LoadToWidth() : -1,
                             p.LoadToHeight() > 0 ? p.LoadToHeight() : -1);
  }
  if (entry->InternalFormat) return DispatchStreamLoad(Stream, FileFormat);
  return LoadFromTableEntry(&Stream, std::string(), FileFormat);
}

// The format a general save writes (an unknown one: the record's, else JPEG), with the target
// checked for the formats that save a bitmap.
TIOFileType TVarnixIO::PrepareSave(TIOFileType FileType) {
  if (FileType == ioUnknown) {
    FileType = Params().FileType();
    if (FileType == ioUnknown) FileType = ioJPEG;
  }
  if (FileType != ioPDF && FileType != ioVNN && FileType != ioSVG) CheckTarget(true);
  return FileType;
}

void TVarnixIO::SaveToFile(const std::string& FileName, TIOFileType ImageFormat) {
  if (FileName.empty()) return;
  // An id below 1 asks for a choice by extension. If neither the map nor the table knows it, the
  // id stays unknown and PrepareSave falls back to the record's type, then to JPEG.
  if (ImageFormat < 1) {
    ImageFormat = VNExtToFileType(FileName, false, true);
    // A name of a known format whose writer is not here (PDF without its engine) fails as that
    // format instead of receiving another format's bytes.
    if (ImageFormat == ioUnknown)
      if (const TVNFileFormatInfo* e = VNFormatInfoByExtension(VNExtractFileExt(FileName))) ImageFormat = e->FileType;
  }
  ImageFormat = PrepareSave(ImageFormat);
  switch (ImageFormat) {
    case ioTIFF: case ioGIF: case ioJPEG: case ioPCX: case ioBMP: case ioICO: case ioPNG: case ioTGA:
    case ioPXM: case ioJP2: case ioJ2K: case ioWBMP: case ioPS: case ioDCX: case ioPSD: case ioDICOM:
    case ioWEBP:
      SaveToFileFmt(FileName, ImageFormat);
      return;
    case ioPDF: case kPluginPDF1: case kPluginPDF2:
      SaveToFilePDF(FileName);
      return;
    case ioVNN:
      SaveToFileVNN(FileName, false);
      return;
    case ioSVG:
      SaveToFileSVG(FileName);
      return;
    case ioHDP: case ioDDS: case ioHEIF: case ioOtherWIC: case kPluginHEIF:
      SaveToFileWIC(FileName, ImageFormat);
      return;
    case ioVNV: case ioALL:
      // The objects of an attached view would go through the vector-objects module.
      if (fVarnixView) VNRaiseError(vnerrVectorModule);
      return;
    default:
      // Ids without a case of their own are looked up in the format table, and a missing entry or
      // writer raises the abort flag there.
      SaveToTableEntry(nullptr, FileName, ImageFormat);
      return;
  }
}

void TVarnixIO::SaveToStream(TStream& Stream, TIOFileType FileType) {
  // There is no file name to judge by, so an unknown id goes straight to the fallback in
  // PrepareSave.
  FileType = PrepareSave(FileType);
  switch (FileType) {
    case ioTIFF: case ioGIF: case ioJPEG: case ioPCX: case ioBMP: case ioICO: case ioPNG: case ioTGA:
    case ioPXM: case ioJP2: case ioJ2K: case ioWBMP: case ioPS: case ioDCX: case ioPSD: case ioDICOM:
    case ioWEBP:
      SaveToStreamFmt(Stream, FileType);
      return;
    case ioPDF: case kPluginPDF1: case kPluginPDF2:
      SaveToStreamPDF(Stream);
      return;
    case ioVNN:
      SaveToStreamVNN(Stream, false);
      return;
    case ioSVG:
      SaveToStreamSVG(Stream);
      return;
    case ioHDP: case ioDDS: case ioOtherWIC:
      SaveToStreamWIC(Stream, FileType);
      return;
    default:
      // The empty name is never used, because SaveToTableEntry looks at it only when it has no
      // stream.
      SaveToTableEntry(&Stream, std::string(), FileType);
      return;
  }
}

}  // namespace varnix
