/*
 * Moves image sequences between files or streams and a multi-image store. Loads decode one page or
 * frame at a time into a temporary bitmap and append it to the store together with its parameters;
 * saves go through SavePages, which hands a private copy of each image to a format-specific
 * writer. MultiBitmap resolves the store for each operation, so a new attachment takes effect on
 * the next call. Failure is reported through the abort flag, which is set afresh when a load or
 * save starts, and pages added before a failure stay in the store.
 */
#include "multi/VNMIO.h"

#include <cmath>
#include <vector>

#include "image/VNBitmap.h"
#include "image/VNFileTypes.h"
#include "io/VNCodecApi.h"
#include "io/VNFileReplace.h"
#include "multi/VNMView.h"
#include "platform/VNStreams.h"

namespace varnix {

TVarnixMIO::TVarnixMIO(TObject* Owner) : fOwner(Owner) {}

TVarnixMIO::~TVarnixMIO() = default;

void TVarnixMIO::SetAttachedMView(TVNCustomMView* Value) { fMView = Value; }

void TVarnixMIO::SetAttachedMultiBitmap(TVNCustomMultiBitmap* Value) { fAttachedMBitmap = Value; }

// Resolves in order: the attached list's store, the attached store, then an own store created on
// first use.
TVNCustomMultiBitmap& TVarnixMIO::MultiBitmap() {
  if (fMView && fMView->MBitmap()) return *fMView->MBitmap();
  if (fAttachedMBitmap) return *fAttachedMBitmap;
  if (!fVNMBitmap) fVNMBitmap = std::make_unique<TVNMultiBitmap>();
  return *fVNMBitmap;
}

int TVarnixMIO::ParamsCount() { return ImageCount(); }

// Takes the list's lock for the lookup, as its loader threads work on the same entries. The lock
// ends with the return, so the record itself is used outside it.
TIOParams* TVarnixMIO::Params(int idx) {
  if (fMView) {
    TVNLock lock(fMView->ThreadCS());
    return MultiBitmap().GetParams(idx);
  }
  return MultiBitmap().GetParams(idx);
}

int TVarnixMIO::ImageCount() {
  if (fMView) return fMView->ImageCount();
  return MultiBitmap().Count();
}

TVNBitmap* TVarnixMIO::GetBitmap(int idx, bool FullResolution) {
  if (fMView) return fMView->GetTVNBitmap(idx, FullResolution);
  return MultiBitmap().GetTVNBitmap(idx);
}

void TVarnixMIO::ReleaseBitmap(int idx, bool SaveChanges) {
  if (fMView) fMView->ReleaseBitmap(idx, SaveChanges);
  else MultiBitmap().ReleaseBitmap(idx, SaveChanges);
}

int TVarnixMIO::SelectedCount() { return fMView ? fMView->MultiSelectedImagesCount() : 0; }

int TVarnixMIO::SelectedImage(int i) { return fMView ? fMView->MultiSelectedImages(i) : -1; }

// Mirrors the task to the attached list, so that both report the same activity.
void TVarnixMIO::SetProgressTask(TVNTask Value) {
  fProgressTask = Value;
  if (fMView) fMView->SetProgressTask(Value);
}

int TVarnixMIO::LoadFromStreamGIF(TStream& Stream, const std::string& FileName) {
  SetAborting(false);
  TVNBitmap work;
  auto io = TVarnixIO::CreateFromBitmap(work);
  io->SetAutoAdjustDPI(fAutoAdjustDPI);
  io->OnProgress = [this](TObject*, int per) { DoProgress(per); };
  TVNCustomMultiBitmap& store = MultiBitmap();
  int added = 0;
  double delay = 100;  // before the first frame with a delay of its own
  bool ok = false;
  try {
    ok = io->LoadFramesFromStream(Stream, ioGIF, [&](int, TVNBitmap& Frame, TIOParams& P) {
      // An empty frame, or an abort raised by a progress handler, ends the decoding; the frames
      // appended so far remain.
      if (Frame.IsEmpty() || Aborting()) {
        SetAborting(true);
        return false;
      }
      const int idx = store.AppendImage(&Frame);
      if (TIOParams* params = store.GetParams(idx)) {
        params->Assign(P);
        params->SetFileType(ioGIF);
        params->SetFilename(FileName);
      }
      store.SetImageBackground(idx, TRGB2TColor(P.GIF_Background()));
      // GIF delays are in hundredths of a second and the store uses milliseconds: 5 becomes 50. A
      // frame with delay 0 inherits the value of the frame before it, so delays of 0, 5, 0 give
      // 100, 50, 50.
      if (P.GIF_DelayTime() * 10 >= 1) delay = P.GIF_DelayTime() * 10.0;
      store.SetImageDelayTime(idx, delay);
      ++added;
      return true;
    });
  } catch (...) {
    SetAborting(true);
    throw;
  }
  // Covers a decoder that stopped without throwing, so that such a partial load is reported as
  // aborted.
  if (!ok || io->Aborting()) SetAborting(true);
  DoFinishWork();
  return added;
}

int TVarnixMIO::LoadFromStreamDICOM(TStream& Stream, const std::string& FileName) {
  SetAborting(false);
  TVNBitmap work;
  auto io = TVarnixIO::CreateFromBitmap(work);
  io->SetAutoAdjustDPI(fAutoAdjustDPI);
  io->OnProgress = [this](TObject*, int per) { DoProgress(per); };
  TVNCustomMultiBitmap& store = MultiBitmap();
  int added = 0;
  bool ok = false;
  try {
    ok = io->LoadFramesFromStream(Stream, ioDICOM, [&](int, TVNBitmap& Frame, TIOParams& P) {
      if (Frame.IsEmpty() || Aborting()) {
        SetAborting(true);
        return false;
      }
      const int idx = store.AppendImage(&Frame);
      if (TIOParams* params = store.GetParams(idx)) {
        params->Assign(P);
        params->SetFileType(ioDICOM);
        params->SetFilename(FileName);
      }
      // Unlike in the GIF load, the frame's own time is stored as it is, with no carry-over from
      // the frame before.
      store.SetImageDelayTime(idx, P.DICOM_FrameTime());
      ++added;
      return true;
    });
  } catch (...) {
    SetAborting(true);
    throw;
  }
  if (!ok || io->Aborting()) SetAborting(true);
  DoFinishWork();
  return added;
}

int TVarnixMIO::LoadFromFileDICOM(const std::string& FileName) {
  TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  // Declared after the file because it reads through it and has to be destroyed first.
  TVNBufferedReadStream stream(file, 65536);
  return LoadFromStreamDICOM(stream, FileName);
}

int TVarnixMIO::LoadFromFileGIF(const std::string& FileName) {
  TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  TVNBufferedReadStream stream(file, 65536);
  return LoadFromStreamGIF(stream, FileName);
}

void TVarnixMIO::SaveToFileGIF(const std::string& FileName) {
  SavePages(
      ioGIF,
      [&](TVarnixIO& Io, int Pos, int Index) {
        TIOParams& p = Io.Params();
        // Back from milliseconds to hundredths, rounded half away from zero: 45 ms becomes 5.
        // Index is the image's position in the store, while Pos is its position in the file.
        p.SetGIF_DelayTime(int(std::lround(MultiBitmap().ImageDelayTime(Index) / 10.0)));
        p.SetGIF_XPos(0);
        p.SetGIF_YPos(0);
        // Every frame is a whole picture: it is cleared before the next one is drawn.
        p.SetGIF_Action(ioGIF_DrawBackground);
        // The first image creates the file and sets the size of the animation; later ones are
        // inserted into that file.
        if (Pos == 0) {
          p.SetGIF_WinWidth(Io.VNBitmap()->Width());
          p.SetGIF_WinHeight(Io.VNBitmap()->Height());
          Io.SaveToFileGIF(FileName);
        } else {
          // Inserting also writes the looping block (loop count 0: endless).
          Io.InsertToFileGIF(FileName);
        }
      },
      true);
}

int TVarnixMIO::LoadPages(TStream& Stream, const std::string& FileName, TIOFileType FileType,
                          const std::function<void(TIOParams&, int)>& SelectPage,
                          const std::function<bool(TVarnixIO&, TStream&)>& Load) {
  SetAborting(false);
  TVNCustomMultiBitmap& store = MultiBitmap();
  // Each page is read by a fresh pass from here, since the page counter and the loads move the
  // position.
  const int64_t start = Stream.Position();
  const TVNCodecEntry codec = VNCodecFor(FileType);
  int pages = 0;
  try {
    // A type without a counter or a reader counts as 0 pages, which ends as an abort below.
    pages = codec.FrameCount && codec.CanRead() ? codec.FrameCount(Stream) : 0;
  } catch (...) {
    pages = 0;  // data the page counter cannot walk: nothing to add
  }
  int added = 0;
  for (int i = 0; i < pages && !Aborting(); ++i) {
    TVNBitmap page;
    auto io = TVarnixIO::CreateFromBitmap(page);
    io->SetAutoAdjustDPI(fAutoAdjustDPI);
    SelectPage(io->Params(), i);
    Stream.SetPosition(start);
    try {
      // Leaving early makes added smaller than pages, which sets the abort flag after the loop.
      if (!Load(*io, Stream) || io->Aborting() || page.IsEmpty()) break;
    } catch (...) {
      SetAborting(true);
      throw;
    }
    const int idx = store.AppendImage(&page);
    if (TIOParams* params = store.GetParams(idx)) {
      params->Assign(io->Params());
      params->SetFileType(FileType);
      params->SetFilename(FileName);
    }
    ++added;
    // Whole percent, rounded down: page 3 of 8 reports 37.
    DoProgress(int((i + 1) * 100 / pages));
  }
  if (added < pages || pages == 0) SetAborting(true);
  DoFinishWork();
  return added;
}

int TVarnixMIO::LoadFromStreamDCX(TStream& Stream, const std::string& FileName) {
  return LoadPages(
      Stream, FileName, ioDCX, [](TIOParams& P, int I) { P.SetImageIndex(I); },
      [](TVarnixIO& Io, TStream& S) { return Io.LoadFromStreamDCX(S); });
}

int TVarnixMIO::LoadFromFileDCX(const std::string& FileName) {
  TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  return LoadFromStreamDCX(file, FileName);
}

// Writes each listed image as page pos with Write(component, pos, index); stops at the first failure.
void TVarnixMIO::SavePages(TIOFileType FileType, const std::function<void(TVarnixIO&, int, int)>& Write,
                           bool WithAlpha) {
  // The positions are listed before anything is written, so a selection that changes in a progress
  // handler doesn't alter the set of pages.
  std::vector<int> images;
  if (SelectedCount() > 0)
    for (int i = 0; i < SelectedCount(); ++i) images.push_back(SelectedImage(i));
  else
    for (int i = 0; i < ImageCount(); ++i) images.push_back(i);
  // With nothing to save the flag starts out set, the loop is skipped and the caller sees a
  // failure.
  SetAborting(images.empty());
  for (size_t pos = 0; pos < images.size() && !Aborting(); ++pos) {
    const int idx = images[pos];
    TVNBitmap* bmp = GetBitmap(idx, true);
    if (!bmp) {
      SetAborting(true);
      break;
    }
    try {
      TVNBitmap copy;
      copy.Assign(bmp);
      if (TVNBitmap* a = WithAlpha ? bmp->AlphaChannelOpt() : nullptr) {
        auto ac = std::make_unique<TVNBitmap>();
        ac->Assign(a);
        copy.ReplaceAlphaChannel(std::move(ac));
      }
      // The loan ends before encoding starts, as the writer works on the copy alone.
      ReleaseBitmap(idx, false);
      auto io = TVarnixIO::CreateFromBitmap(copy);
      TIOParams& p = io->Params();
      if (TIOParams* own = Params(idx)) p.Assign(*own);
      // Overrides the index copied from the image's own record: an image loaded as page 7 but
      // saved first gets 0.
      p.SetImageIndex(int(pos));
      p.UpdateBitDepth(copy.PixelFormat(), FileType);
      Write(*io, int(pos), idx);
      if (io->Aborting()) SetAborting(true);
    } catch (...) {
      SetAborting(true);
      throw;
    }
    DoProgress(int((pos + 1) * 100 / images.size()));
  }
  DoFinishWork();
}

void TVarnixMIO::SaveToFileDCX(const std::string& FileName) {
  SavePages(ioDCX, [&](TVarnixIO& Io, int Pos, int) {
    if (Pos == 0) Io.SaveToFileDCX(FileName);
    else Io.InsertToFileDCX(FileName);
  });
}

void TVarnixMIO::SaveToStreamDCX(TStream& Stream) {
  // The pages are put together in memory; the stream gets the file only when every page was written.
  TMemoryStream work;
  // The first page is inserted like the others, into a stream that is still empty.
  SavePages(ioDCX, [&](TVarnixIO& Io, int, int) { Io.InsertToStreamDCX(work); });
  if (!Aborting()) Stream.WriteBuffer(work.Memory(), work.Size());
}

int TVarnixMIO::LoadFromStreamTIFF(TStream& Stream, const std::string& FileName) {
  return LoadPages(
      Stream, FileName, ioTIFF, [](TIOParams& P, int I) { P.SetTIFF_ImageIndex(I); },
      [](TVarnixIO& Io, TStream& S) { return Io.LoadFromStreamTIFF(S); });
}

int TVarnixMIO::LoadFromFileTIFF(const std::string& FileName) {
  TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  return LoadFromStreamTIFF(file, FileName);
}

namespace {

// Puts the pages of the list together in Work: the first starts the file, the others are
// inserted at their positions.
void WriteTiffPage(TVarnixIO& Io, int Pos, TMemoryStream& Work) {
  // SavePages sets the general image index; TIFF pages use an index of their own, which has to be
  // set before either write.
  Io.Params().SetTIFF_ImageIndex(Pos);
  if (Pos == 0) Io.SaveToStreamTIFF(Work);
  else Io.InsertToStreamTIFF(Work);
}

}  // namespace

void TVarnixMIO::SaveToFileTIFF(const std::string& FileName) {
  TMemoryStream work;
  SavePages(ioTIFF, [&](TVarnixIO& Io, int Pos, int) { WriteTiffPage(Io, Pos, work); });
  // SavePages has already run the finish sequence, so an aborted save just leaves the existing
  // file alone.
  if (Aborting()) return;
  try {
    // Through a temporary sibling: a write that fails half way leaves the old file as it was.
    VNReplaceFile(FileName, [&](TStream& file) {
      file.WriteBuffer(work.Memory(), work.Size());
      return true;
    });
  } catch (...) {
    SetAborting(true);
    throw;
  }
}

void TVarnixMIO::SaveToStreamTIFF(TStream& Stream) {
  TMemoryStream work;
  SavePages(ioTIFF, [&](TVarnixIO& Io, int Pos, int) { WriteTiffPage(Io, Pos, work); });
  if (!Aborting()) Stream.WriteBuffer(work.Memory(), work.Size());
}

void TVarnixMIO::DoProgress(int per) {
  if (OnProgress) OnProgress(this, per);
}

void TVarnixMIO::DoFinishWork() {
  if (OnProgress) OnProgress(this, 100);
  if (OnFinishWork) OnFinishWork(this);
  // Comes last, so that the handlers above still see the running task.
  SetProgressTask(vntUnknown);
}

}  // namespace varnix
