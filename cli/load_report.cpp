#include "cli/load_report.h"

#include <atomic>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "codecs/vndicom/vndicom.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "image/VNSettings.h"
#include "io/VNCodecApi.h"
#include "io/VNDetect.h"
#include "io/VNFormats.h"
#include "platform/VNStreams.h"

namespace varnix::cli {

std::string FormatName(TIOFileType FileType) {
  if (const TVNFileFormatInfo* info = VNFormatInfoByType(FileType); info && !info->FullName.empty())
    return info->FullName;
  return fmt::format("format {}", int(FileType));
}

std::string LoadErrorText(const std::exception& E) {
  if (dynamic_cast<const EVNPixelLimit*>(&E)) return std::string(E.what()) + " (raise it with --max-pixels N, 0 = no limit)";
  return E.what();
}

namespace {

// Whether FileName is a regular file; else Error says what it is.
bool CheckFile(const std::string& FileName, std::string& Error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(fs::path(FileName), ec);
  if (ec || !fs::exists(st)) {
    Error = "no such file";
    return false;
  }
  if (fs::is_directory(st)) {
    Error = "is a directory";
    return false;
  }
  if (!fs::is_regular_file(st)) {
    Error = "not a regular file";
    return false;
  }
  return true;
}

// The reason a file could not be read, when no exception gave one.
void FailureText(const std::string& FileName, std::string& Error) {
  const TIOFileType type = VNDetectFileType(FileName, 2);
  if (type == ioUnknown) Error = "unknown image format";
  else if (!VNCodecFor(type).CanRead()) Error = VNCodecMissingText(type, false);
  else Error = fmt::format("cannot read this {} file (damaged or of a variant that is not supported)", FormatName(type));
}

// One parameters-only read of the file as Type; answers whether the reader succeeded.
bool ReadParamsAs(TVarnixIO& Io, const std::string& FileName, TIOFileType Type) {
  const std::optional<bool> ok = VNReadParamsOnly(Io, FileName, Type);
  return ok && *ok;
}

}  // namespace

bool LoadForCommand(TVarnixIO& Io, const std::string& FileName, std::string& Error) {
  if (!CheckFile(FileName, Error)) return false;
  bool ok = false;
  try {
    ok = Io.LoadFromFile(FileName, true);
  } catch (const std::exception& e) {
    Error = LoadErrorText(e);
    return false;
  }
  if (ok) return true;
  FailureText(FileName, Error);
  if (const std::string why = Io.Params().Dict().Get(kDicomRefusalKey); !why.empty()) Error = why;
  return false;
}

bool ReadParamsForCommand(TVarnixIO& Io, const std::string& FileName, std::string& Error) {
  if (!CheckFile(FileName, Error)) return false;
  // The size of a GIF is that of its composed frames, which its parameters alone do not give:
  // it is loaded (its reader checks the pixel limit before allocating).
  if (VNFileTypeFromFileName(FileName) == ioGIF || VNDetectFileType(FileName, 0) == ioGIF) {
    if (!LoadForCommand(Io, FileName, Error)) return false;
    Io.Params().SetWidth(Io.VNBitmap()->Width());
    Io.Params().SetHeight(Io.VNBitmap()->Height());
    return true;
  }
  try {
    const TIOFileType byName = VNFileTypeFromFileName(FileName);
    bool ok = ReadParamsAs(Io, FileName, byName);
    if (!ok) {
      const TIOFileType byContent = VNDetectFileType(FileName, 0);
      if (byContent != byName) ok = ReadParamsAs(Io, FileName, byContent);
    }
    if (ok) {
      VNCheckPixelLimit(Io.Params().Width(), Io.Params().Height());
      return true;
    }
  } catch (const std::exception& e) {
    Error = LoadErrorText(e);
    return false;
  }
  FailureText(FileName, Error);
  if (const std::string why = Io.Params().Dict().Get(kDicomRefusalKey); !why.empty()) Error = why;
  return false;
}

}  // namespace varnix::cli
