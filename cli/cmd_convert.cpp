// `varnix convert IN OUT [--index N] [--compression C]`: loads IN (by name, then by content) and
// saves it in the format OUT's extension names (TIFF in the coding C). A failed save leaves no OUT behind (and an old OUT untouched).
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/load_report.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "io/VNCodecApi.h"
#include "io/VNFormats.h"
#include "platform/VNSignals.h"

namespace varnix::cli {
namespace {

struct TConvertArgs {
  std::string In, Out;
  int Index = 0;
  std::string Compression;
};

// TIFF codings by the names the option takes.
const std::map<std::string, TIOTIFFCompression> kTiffCompressions = {
    {"none", ioTIFF_UNCOMPRESSED}, {"lzw", ioTIFF_LZW}, {"deflate", ioTIFF_ZIP}, {"packbits", ioTIFF_PACKBITS},
    {"jpeg", ioTIFF_JPEG},         {"g3", ioTIFF_G3FAX1D}, {"g4", ioTIFF_G4FAX}};

int RunConvert(const TConvertArgs& A) {
  TIOFileType outType = VNExtToFileType(A.Out, false, true);
  if (outType == ioUnknown)
    if (const TVNFileFormatInfo* e = VNFormatInfoByExtension(VNExtractFileExt(A.Out))) outType = e->FileType;
  if (outType == ioUnknown) {
    PrintError(fmt::format("{}: unknown output format (give the file a known extension)", A.Out));
    return 1;
  }
  if (!VNCodecFor(outType).CanWrite()) {
    PrintError(fmt::format("{}: {}", A.Out, VNCodecMissingText(outType, true)));
    return 1;
  }
  // Ctrl-C or SIGTERM: a conversion already saving is finished; one still loading writes nothing.
  VNInstallStopSignals();
  TVarnixIO io;
  io.Params().SetImageIndex(A.Index);
  std::string error;
  if (!LoadForCommand(io, A.In, error)) {
    PrintError(fmt::format("{}: {}", A.In, error));
    return VNStopSignal() ? VNStopExitStatus(VNStopSignal()) : 1;
  }
  if (VNStopSignal()) {
    PrintError(fmt::format("stopped before writing {}", A.Out));
    return VNStopExitStatus(VNStopSignal());
  }
  if (!A.Compression.empty()) io.Params().SetTIFF_Compression(kTiffCompressions.at(A.Compression));
  try {
    io.SaveToFile(A.Out, outType);
  } catch (const std::exception& e) {
    PrintError(fmt::format("{}: {}", A.Out, e.what()));
    return 1;
  }
  if (io.Aborting()) {
    if (!VNCodecFor(outType).CanWrite())
      PrintError(fmt::format("{}: {}", A.Out, VNCodecMissingText(outType, true)));
    else
      PrintError(fmt::format("{}: the image could not be written as {}", A.Out, FormatName(outType)));
    return 1;
  }
  const TVNBitmap& bmp = *io.VNBitmap();
  fmt::print("{} -> {} ({}, {} x {})\n", A.In, A.Out, FormatName(outType), bmp.Width(), bmp.Height());
  if (VNStopSignal()) {
    PrintError(fmt::format("stopped after writing {}", A.Out));
    return VNStopExitStatus(VNStopSignal());
  }
  return 0;
}

std::function<int()> SetupConvert(CLI::App& Parent) {
  CLI::App* sub = Parent.add_subcommand("convert", "Convert an image file to the format of the output's extension");
  auto args = std::make_shared<TConvertArgs>();
  sub->add_option("input", args->In, "Image file to read")->required();
  sub->add_option("output", args->Out, "File to write; its extension chooses the format")->required();
  sub->add_option("--index", args->Index, "Frame or page to read from a multi-image file (0 = first)")
      ->check(CLI::Range(0, 1 << 30));
  std::vector<std::string> names;
  for (const auto& [name, code] : kTiffCompressions) names.push_back(name);
  sub->add_option("--compression", args->Compression, "Coding of TIFF output: none, lzw, deflate, packbits, jpeg, g3, g4")
      ->check(CLI::IsMember(names));
  return [args] { return RunConvert(*args); };
}

}  // namespace

VARNIX_COMMAND("convert", SetupConvert);

}  // namespace varnix::cli
