// The one place where the load/save component reaches the codecs. Each codec adds its adapters
// and its line in BuiltInHooks; a format without a line answers as a format whose reader and
// writer are not built.
#include <map>
#include <mutex>

#include "codecs/bmpfilt/bmpfilt.h"
#include "codecs/jpegfilt/jpegfilt.h"
#include "codecs/pngfilt/pngfilt.h"
#include "io/VNCodecApi.h"
#include "io/VNVarnixIO.h"

namespace varnix {

namespace {

// These adapters give the PNG functions the one-argument shape of a hook. ParamsOnly is passed on
// for reading only, so a parameters-only load goes through the same entry point as a full one.
void ReadPNG(TVNCodecCall& Call) { LoadPngImage(Call.Stream, Call.Bitmap, Call.Params, Call.Progress, Call.ParamsOnly); }
void WritePNG(TVNCodecCall& Call) { SavePngImage(Call.Stream, Call.Bitmap, Call.Params, Call.Progress); }

TVNCodecHooks BuiltInHooks(TIOFileType FileType) {
  switch (FileType) {
    case ioBMP:
      return BmpCodecHooks();
    case ioPNG:
      return {&ReadPNG, &WritePNG};
    case ioJPEG:
      return {&JpegCodecRead, &JpegCodecWrite};
    default:
      return TVNCodecHooks{};
  }
}

// Guards the override map. Both functions that touch Overrides() take it first, since hooks can be
// swapped while another thread looks some up.
std::mutex gOverrideLock;
std::map<TIOFileType, TVNCodecHooks>& Overrides() {
  static std::map<TIOFileType, TVNCodecHooks> map;
  return map;
}

}  // namespace

// An override hides the built-in pair as a whole, with no merging: an override for ioPNG that sets
// only Read leaves Write null, although a PNG writer is built in. The pair is returned by value,
// so it stays usable after the lock is released.
TVNCodecHooks VNCodecHooks(TIOFileType FileType) {
  {
    std::lock_guard<std::mutex> lock(gOverrideLock);
    auto& map = Overrides();
    if (!map.empty()) {
      auto it = map.find(FileType);
      if (it != map.end()) return it->second;
    }
  }
  // Runs outside the lock, because the switch reads no shared state.
  return BuiltInHooks(FileType);
}

// Installs the pair if either hook is set, otherwise removes the override. The answer is the
// override that was there, or an empty pair if there was none. Handing that answer back to this
// function therefore restores the earlier state in both cases.
TVNCodecHooks VNSetCodecHooksOverride(TIOFileType FileType, TVNCodecHooks Hooks) {
  std::lock_guard<std::mutex> lock(gOverrideLock);
  auto& map = Overrides();
  TVNCodecHooks previous;
  if (auto it = map.find(FileType); it != map.end()) previous = it->second;
  if (Hooks.Read || Hooks.Write) map[FileType] = Hooks;
  else map.erase(FileType);
  return previous;
}

// Members of the family beyond load and save. A codec that serves one replaces its body here.
bool TVarnixIO::InjectJpegIPTC(const std::string&) {
  // The arguments are ignored: the call reports the lacking writer through NoWriter and answers
  // false. The members below follow the same pattern, with NoReader for those that load.
  NoWriter();
  return false;
}
bool TVarnixIO::InjectJpegIPTC(const std::string&, const std::string&) {
  NoWriter();
  return false;
}
bool TVarnixIO::InjectJpegIPTC(TStream&, TStream&) {
  NoWriter();
  return false;
}
bool TVarnixIO::InjectJpegEXIF(const std::string&) {
  NoWriter();
  return false;
}
bool TVarnixIO::InjectJpegEXIF(const std::string&, const std::string&) {
  NoWriter();
  return false;
}
bool TVarnixIO::InjectJpegEXIF(TStream&, TStream&) {
  NoWriter();
  return false;
}
void TVarnixIO::InsertToFileGIF(const std::string&) { NoWriter(); }
void TVarnixIO::ReplaceFileGIF(const std::string&) { NoWriter(); }
void TVarnixIO::InsertToFileTIFF(const std::string&) { NoWriter(); }
void TVarnixIO::InsertToStreamTIFF(TStream&) { NoWriter(); }
void TVarnixIO::ReplaceFileTIFF(const std::string&) { NoWriter(); }
void TVarnixIO::ReplaceStreamTIFF(TStream&) { NoWriter(); }
bool TVarnixIO::InjectTIFFEXIF(const std::string&, int) {
  NoWriter();
  return false;
}
void TVarnixIO::InsertToFileDCX(const std::string&) { NoWriter(); }
bool TVarnixIO::InjectDICOMTags(const std::string&) {
  NoWriter();
  return false;
}
bool TVarnixIO::LoadJpegFromFileCRW(const std::string&) { return NoReader(); }
bool TVarnixIO::ParamsFromStreamWebP(TStream&) { return NoReader(); }
void TVarnixIO::CreatePSFile(const std::string&) { NoWriter(); }
void TVarnixIO::SaveToPS() { NoWriter(); }
// Closing only releases the held object and reports nothing, unlike the create and save calls.
void TVarnixIO::ClosePSFile() { fPSFile.reset(); }
void TVarnixIO::CreatePDFFile(const std::string&) { NoWriter(); }
void TVarnixIO::SaveToPDF() { NoWriter(); }
void TVarnixIO::ClosePDFFile() { fPDFBuilder.reset(); }

}  // namespace varnix
