// `varnix convert IN OUT [--index N]`: loads IN (by name, then by content) and saves it in the
// format OUT's extension names. A failed save leaves no OUT behind (and an old OUT untouched).
#include <exception>
#include <memory>
#include <string>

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
};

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
  return [args] { return RunConvert(*args); };
}

}  // namespace

VARNIX_COMMAND("convert", SetupConvert);

}  // namespace varnix::cli
