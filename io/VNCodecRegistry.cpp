// The registry of built-in codecs, filled once from the codec folders' registration blocks, and
// the members of the load/save component that edit existing files through a codec's edit hooks.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "image/VNBitmap.h"
#include "image/VNSettings.h"
#include "io/VNCodecApi.h"
#include "io/VNFormats.h"
#include "io/VNVarnixIO.h"
#include "platform/VNStreams.h"

namespace varnix {

namespace {

// Receives the entries while the registration blocks run; BuiltIn() then keeps a copy of its map
// and drops the collector.
class TBuiltIn : public TVNCodecRegistry {
 public:
  void Add(const TVNCodecEntry& Entry) override {
    // Entries without a real id are dropped, so a lookup of ioUnknown finds nothing built in.
    // Assignment through the index lets a later entry of the same id win.
    if (Entry.FileType != ioUnknown) Entries[Entry.FileType] = Entry;
  }
  std::map<TIOFileType, TVNCodecEntry> Entries;
};

// The function-local static runs the registration blocks once, on first use, and C++ makes other
// threads wait for that. The map is const from then on, which is why readers take no lock for it.
const std::map<TIOFileType, TVNCodecEntry>& BuiltIn() {
  static const std::map<TIOFileType, TVNCodecEntry> entries = [] {
    TBuiltIn r;
    VNRegisterBuiltInCodecs(r);
    return r.Entries;
  }();
  return entries;
}

bool HasHook(const TVNCodecEntry& e) {
  return e.Read || e.Write || e.FrameCount || e.Insert || e.Replace || e.InjectEXIF || e.InjectIPTC;
}

std::mutex gOverrideLock;
std::map<TIOFileType, TVNCodecEntry>& Overrides() {
  static std::map<TIOFileType, TVNCodecEntry> map;
  return map;
}

}  // namespace

TVNCodecEntry VNCodecFor(TIOFileType FileType) {
  {
    std::lock_guard<std::mutex> lock(gOverrideLock);
    auto& map = Overrides();
    if (!map.empty())
      if (auto it = map.find(FileType); it != map.end()) return it->second;
  }
  const auto& b = BuiltIn();
  if (auto it = b.find(FileType); it != b.end()) return it->second;
  TVNCodecEntry none;
  none.FileType = FileType;
  return none;
}

std::vector<TVNCodecEntry> VNRegisteredCodecs() {
  std::map<TIOFileType, TVNCodecEntry> all = BuiltIn();
  {
    std::lock_guard<std::mutex> lock(gOverrideLock);
    for (const auto& [id, e] : Overrides()) all[id] = e;
  }
  std::vector<TVNCodecEntry> out;
  // Entries that offer only a frame count or edit hooks are left out, since neither loading nor
  // saving is possible with them.
  for (const auto& [id, e] : all)
    if (e.Read || e.Write) out.push_back(e);
  return out;
}

TVNCodecCall::TVNCodecCall(TVarnixIO& AIO, TStream& AStream, TVNBitmap& ABitmap, TIOParams& AParams,
                           TProgressRec& AProgress, bool AParamsOnly)
    : IO(AIO), Stream(AStream), Bitmap(ABitmap), Params(AParams), Progress(AProgress), ParamsOnly(AParamsOnly) {}

std::string VNCodecMissingText(TIOFileType FileType, bool ForWriting) {
  std::string name;
  if (const TVNFileFormatInfo* e = VNFormatInfoByType(FileType)) {
    const std::string ext = e->SuitableExtension();
    // Upper-cases ASCII letters by arithmetic, independent of the locale: "gif" becomes "GIF",
    // while digits stay as they are. Without an extension the format's full name is used, and
    // without either the generic texts below.
    for (char c : ext) name += char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (name.empty()) name = e->FullName;
  }
  if (name.empty()) return ForWriting ? "no writer for this file type" : "unknown image format";
  return std::string(ForWriting ? "writing " : "reading ") + name + " files is not supported by this build";
}

TVNCodecEntry VNSetCodecOverride(const TVNCodecEntry& Entry) {
  std::lock_guard<std::mutex> lock(gOverrideLock);
  auto& map = Overrides();
  TVNCodecEntry previous;
  previous.FileType = Entry.FileType;
  if (auto it = map.find(Entry.FileType); it != map.end()) previous = it->second;
  if (HasHook(Entry)) map[Entry.FileType] = Entry;
  else map.erase(Entry.FileType);
  return previous;
}

// ---------------------------------------------------------------------------------------------
// Edits of existing files and streams

int TVarnixIO::EditCore(TStream& Stream, TIOFileType Id, TVNCodecHook Hook, bool UsesBitmap, int Index) {
  // Hooks report failure only by raising this flag, so it must start cleared. EditFile raises it
  // beforehand, and this line is what takes that back.
  fAborting.store(false, std::memory_order_relaxed);
  TProgressRec progress;
  FillProgress(progress);
  if (UsesBitmap && !PrepareBitmap(true, Id)) {
    FinishWork(3);
    return 0;
  }
  StartWork(2);
  int result = 0;
  try {
    TIOParams& params = Params();
    // Only edits that store the bitmap adapt the bit depth; an inject hook leaves the image data's
    // depth alone.
    if (UsesBitmap && VNGlobalSettings().AutoSetBitDepth()) params.UpdateBitDepth(fVNBitmap->PixelFormat(), Id);
    TVNBitmap empty;
    // Call.Bitmap is a reference and needs an object even for inject hooks, which get this empty
    // one. Both arms of the conditional are lvalues, so the attached bitmap is passed without a
    // copy.
    TVNCodecCall call{*this, Stream, UsesBitmap ? *fVNBitmap : empty, params, progress};
    call.Index = Index;
    Stream.SetPosition(0);
    Hook(call);
    result = call.Result;
  } catch (...) {
    // The flag goes up before FinishWork, so the edit already counts as failed there. A second
    // exception from FinishWork is swallowed to let the original one reach the caller.
    fAborting.store(true, std::memory_order_relaxed);
    try {
      FinishWork(3);
    } catch (...) {
    }
    throw;
  }
  FinishWork(3);
  return result;
}

// Hook is a pointer to a member of TVNCodecEntry and names the slot to run, for instance
// &TVNCodecEntry::Insert, so one routine serves all kinds of edit. InFileName and OutFileName may
// be the same file.
int TVarnixIO::EditFile(const std::string& InFileName, const std::string& OutFileName, TIOFileType Id,
                        TVNCodecHook TVNCodecEntry::*Hook, bool UsesBitmap, int Index) {
  if (UsesBitmap) CheckTarget(true);
  const TVNCodecEntry entry = VNCodecFor(Id);
  // Checked before any file is opened, so an unsupported edit leaves the output untouched.
  if (!(entry.*Hook)) {
    NoWriter();
    return 0;
  }
  // Failure is assumed until EditCore clears the flag. If opening or copying the input raises
  // first, Aborting() still tells callers that nothing was edited.
  fAborting.store(true, std::memory_order_relaxed);
  int result = 0;
  // The edit runs on a copy that replaces the output only when the whole rewrite succeeded.
  SaveToFileAtomic(OutFileName, [&](TStream& copy) {
    {
      // The inner block closes the source before the hook runs, and so before the output, possibly
      // the same file, is replaced.
      TFileStream source(InFileName, fmOpenRead | fmShareDenyWrite);
      CopyStream(source, copy);
    }
    result = EditCore(copy, Id, entry.*Hook, UsesBitmap, Index);
  });
  return Aborting() ? 0 : result;
}

int TVarnixIO::EditStream(TStream& InStream, TStream* OutStream, TIOFileType Id, TVNCodecHook TVNCodecEntry::*Hook,
                          bool UsesBitmap, int Index) {
  if (UsesBitmap) CheckTarget(true);
  const TVNCodecEntry entry = VNCodecFor(Id);
  if (!(entry.*Hook)) {
    NoWriter();
    return 0;
  }
  // Without an output stream the hook rewrites InStream itself, and no copy is kept to go back to.
  if (!OutStream) return EditCore(InStream, Id, entry.*Hook, UsesBitmap, Index);
  // Stream to stream: the edit works on a copy so that the input stays as it was.
  TMemoryStream work;
  // The whole input is taken from its start, wherever the caller left the position.
  InStream.SetPosition(0);
  CopyStream(InStream, work);
  const int result = EditCore(work, Id, entry.*Hook, UsesBitmap, Index);
  // OutStream receives bytes only after a successful edit, written from its current position.
  if (!Aborting()) {
    work.SetPosition(0);
    CopyStream(work, *OutStream);
  }
  return result;
}

// Copies from the current position of From to its end, in pieces of up to 64 KB. Neither stream is
// rewound, so callers set the positions first.
void TVarnixIO::CopyStream(TStream& From, TStream& To) {
  uint8_t buf[65536];
  while (true) {
    const int64_t n = From.Read(buf, sizeof buf);
    if (n <= 0) break;
    To.WriteBuffer(buf, n);
  }
}

bool TVarnixIO::InjectJpegIPTC(const std::string& FileName) {
  EditFile(FileName, FileName, ioJPEG, &TVNCodecEntry::InjectIPTC, false, 0);
  // Success is read from the abort flag, not from the frame count EditFile returns.
  return !Aborting();
}
bool TVarnixIO::InjectJpegIPTC(const std::string& InFileName, const std::string& OutFileName) {
  EditFile(InFileName, OutFileName, ioJPEG, &TVNCodecEntry::InjectIPTC, false, 0);
  return !Aborting();
}
bool TVarnixIO::InjectJpegIPTC(TStream& InStream, TStream& OutStream) {
  EditStream(InStream, &OutStream, ioJPEG, &TVNCodecEntry::InjectIPTC, false, 0);
  return !Aborting();
}
bool TVarnixIO::InjectJpegEXIF(const std::string& FileName) {
  EditFile(FileName, FileName, ioJPEG, &TVNCodecEntry::InjectEXIF, false, 0);
  return !Aborting();
}
bool TVarnixIO::InjectJpegEXIF(const std::string& InFileName, const std::string& OutFileName) {
  EditFile(InFileName, OutFileName, ioJPEG, &TVNCodecEntry::InjectEXIF, false, 0);
  return !Aborting();
}
bool TVarnixIO::InjectJpegEXIF(TStream& InStream, TStream& OutStream) {
  EditStream(InStream, &OutStream, ioJPEG, &TVNCodecEntry::InjectEXIF, false, 0);
  return !Aborting();
}
void TVarnixIO::InsertToFileGIF(const std::string& FileName) {
  // The bitmap is the new frame, hence true. The final 0 is not the frame number: insert and
  // replace hooks take that from the params' image index.
  EditFile(FileName, FileName, ioGIF, &TVNCodecEntry::Insert, true, 0);
}
void TVarnixIO::ReplaceFileGIF(const std::string& FileName) {
  EditFile(FileName, FileName, ioGIF, &TVNCodecEntry::Replace, true, 0);
}
void TVarnixIO::InsertToFileTIFF(const std::string& FileName) {
  EditFile(FileName, FileName, ioTIFF, &TVNCodecEntry::Insert, true, 0);
}
void TVarnixIO::InsertToStreamTIFF(TStream& Stream) {
  // The null output selects editing in place.
  EditStream(Stream, nullptr, ioTIFF, &TVNCodecEntry::Insert, true, 0);
}
void TVarnixIO::ReplaceFileTIFF(const std::string& FileName) {
  EditFile(FileName, FileName, ioTIFF, &TVNCodecEntry::Replace, true, 0);
}
void TVarnixIO::ReplaceStreamTIFF(TStream& Stream) {
  EditStream(Stream, nullptr, ioTIFF, &TVNCodecEntry::Replace, true, 0);
}
bool TVarnixIO::InjectTIFFEXIF(const std::string& FileName, int PageIndex) {
  // Here the page does travel in Call.Index, and no bitmap is needed.
  EditFile(FileName, FileName, ioTIFF, &TVNCodecEntry::InjectEXIF, false, PageIndex);
  return !Aborting();
}
void TVarnixIO::InsertToFileDCX(const std::string& FileName) {
  EditFile(FileName, FileName, ioDCX, &TVNCodecEntry::Insert, true, 0);
}
void TVarnixIO::InsertToStreamDCX(TStream& Stream) {
  EditStream(Stream, nullptr, ioDCX, &TVNCodecEntry::Insert, true, 0);
}
// Tag replacement in DICOM files has no codec here.
bool TVarnixIO::InjectDICOMTags(const std::string&) {
  NoWriter();
  return false;
}
bool TVarnixIO::LoadJpegFromFileCRW(const std::string&) { return NoReader(); }
bool TVarnixIO::ParamsFromStreamWebP(TStream&) { return NoReader(); }
void TVarnixIO::CreatePSFile(const std::string&) { NoWriter(); }
void TVarnixIO::SaveToPS() { NoWriter(); }
void TVarnixIO::ClosePSFile() { fPSFile.reset(); }
void TVarnixIO::CreatePDFFile(const std::string&) { NoWriter(); }
void TVarnixIO::SaveToPDF() { NoWriter(); }
void TVarnixIO::ClosePDFFile() { fPDFBuilder.reset(); }

// Three answers: no value when the type has no reader, false when the reader aborted, true when
// the parameters were filled. Exceptions pass through to the caller.
std::optional<bool> VNReadParamsOnly(TVarnixIO& Io, const std::string& FileName, TIOFileType Type) {
  const TVNCodecEntry entry = VNCodecFor(Type);
  if (Type == ioUnknown || !entry.CanRead()) return std::nullopt;
  TFileStream stream(FileName, fmOpenRead | fmShareDenyWrite);
  TVNBitmap untouched;
  // A private flag keeps the outcome of this probe apart from the component's own abort state.
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting);
  TIOParams& params = Io.Params();
  // The reset comes first, so the name and type set after it are in place when the reader starts.
  params.ResetInfo(0);
  params.SetFilename(FileName);
  params.SetFileType(Type);
  TVNCodecCall call{Io, stream, untouched, params, progress, true};
  entry.Read(call);
  return !aborting.load();
}

}  // namespace varnix
