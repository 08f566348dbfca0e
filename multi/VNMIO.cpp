#include "multi/VNMIO.h"

#include "multi/VNMView.h"

namespace varnix {

TVarnixMIO::TVarnixMIO(TObject* Owner) : fOwner(Owner) {}

TVarnixMIO::~TVarnixMIO() = default;

void TVarnixMIO::SetAttachedMView(TVNCustomMView* Value) { fMView = Value; }

void TVarnixMIO::SetAttachedMultiBitmap(TVNCustomMultiBitmap* Value) { fAttachedMBitmap = Value; }

TVNCustomMultiBitmap& TVarnixMIO::MultiBitmap() {
  if (fMView && fMView->MBitmap()) return *fMView->MBitmap();
  if (fAttachedMBitmap) return *fAttachedMBitmap;
  if (!fVNMBitmap) fVNMBitmap = std::make_unique<TVNMultiBitmap>();
  return *fVNMBitmap;
}

int TVarnixMIO::ParamsCount() { return ImageCount(); }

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

void TVarnixMIO::SetProgressTask(TVNTask Value) {
  fProgressTask = Value;
  if (fMView) fMView->SetProgressTask(Value);
}

void TVarnixMIO::DoProgress(int per) {
  if (OnProgress) OnProgress(this, per);
}

void TVarnixMIO::DoFinishWork() {
  if (OnProgress) OnProgress(this, 100);
  if (OnFinishWork) OnFinishWork(this);
  SetProgressTask(vntUnknown);
}

}  // namespace varnix
