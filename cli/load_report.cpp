#include "cli/load_report.h"

#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "io/VNCodecApi.h"
#include "io/VNDetect.h"
#include "io/VNFormats.h"

namespace varnix::cli {

std::string FormatName(TIOFileType FileType) {
  if (const TVNFileFormatInfo* info = VNFormatInfoByType(FileType); info && !info->FullName.empty())
    return info->FullName;
  return fmt::format("format {}", int(FileType));
}

bool LoadForCommand(TVarnixIO& Io, const std::string& FileName, std::string& Error) {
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
  bool ok = false;
  try {
    ok = Io.LoadFromFile(FileName, true);
  } catch (const std::exception& e) {
    Error = e.what();
    return false;
  }
  if (ok) return true;
  const TIOFileType type = VNDetectFileType(FileName, 2);
  if (type == ioUnknown) Error = "unknown image format";
  else if (!VNCodecFor(type).CanRead()) Error = VNCodecMissingText(type, false);
  else Error = fmt::format("cannot read this {} file (damaged or of a variant that is not supported)", FormatName(type));
  return false;
}

}  // namespace varnix::cli
