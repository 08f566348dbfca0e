// TVNBitmap's own file and stream reading and writing: each call hands the bitmap to a load/save
// component bound to it, with the caller's parameter record copied in and out when given.
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "io/VNVarnixIO.h"
#include "platform/VNStreams.h"

namespace varnix {

namespace {

// A component bound to Bitmap, with the caller's record and the bitmap's progress event.
struct TBoundIO {
  TVarnixIO IO;
  TIOParams* Caller;

  TBoundIO(TVNBitmap& Bitmap, TIOParams* IOParams) : Caller(IOParams) {
    IO.SetAttachedVNBitmap(&Bitmap);
    if (Caller) IO.Params().Assign(*Caller);
    if (Bitmap.OnProgress) {
      TVNProgressEvent event = Bitmap.OnProgress;
      IO.OnProgress = [event, &Bitmap](TObject*, int per) { event(&Bitmap, per); };
    }
  }
  void CopyBack() {
    if (Caller) Caller->Assign(IO.Params());
  }
};

bool FinishRead(TVNBitmap& Bitmap, TBoundIO& Bound, const std::string& FileName, bool Loaded) {
  Bound.CopyBack();
  Bitmap.SetFilename(FileName);
  Bitmap.SetFileType(Bound.IO.Params().FileType());
  if (Bitmap.OnChanged) Bitmap.OnChanged(&Bitmap);
  return Loaded;
}

}  // namespace

bool TVNBitmap::Read(const std::string& FileName, TIOParams* IOParams) {
  TBoundIO bound(*this, IOParams);
  const bool loaded = bound.IO.LoadFromFile(FileName, true);
  return FinishRead(*this, bound, FileName, loaded);
}

bool TVNBitmap::Read(TStream& Stream, TIOFileType FileType, TIOParams* IOParams) {
  TBoundIO bound(*this, IOParams);
  const bool loaded = bound.IO.LoadFromStream(Stream, FileType);
  return FinishRead(*this, bound, std::string(), loaded);
}

bool TVNBitmap::Read(const void* Buffer, int64_t BufferSize, TIOFileType FileType, TIOParams* IOParams) {
  if (!Buffer || BufferSize <= 0) return false;
  TReadOnlyMemoryStream stream(Buffer, BufferSize);
  return Read(stream, FileType, IOParams);
}

bool TVNBitmap::Write(const std::string& FileName, TIOParams* IOParams) {
  TBoundIO bound(*this, IOParams);
  bound.IO.SaveToFile(FileName, -1);
  bound.CopyBack();
  return !bound.IO.Aborting();
}

bool TVNBitmap::Write(TStream& Stream, TIOFileType FileType, TIOParams* IOParams) {
  TBoundIO bound(*this, IOParams);
  bound.IO.SaveToStream(Stream, FileType);
  bound.CopyBack();
  return !bound.IO.Aborting();
}

bool TVNBitmap::LoadFromFile(const std::string& FileName) { return Read(FileName); }
bool TVNBitmap::LoadFromStream(TStream& Stream) { return Read(Stream); }
bool TVNBitmap::SaveToFile(const std::string& FileName) { return Write(FileName); }
bool TVNBitmap::SaveToStream(TStream& Stream, TIOFileType FileType) { return Write(Stream, FileType); }

}  // namespace varnix
