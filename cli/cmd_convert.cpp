// `varnix convert IN OUT [--index N] [--compression C]`: loads IN (by name, then by content) and
// saves it in the format OUT's extension names (TIFF in the coding C). A failed save leaves no OUT behind (and an old OUT untouched).
// The picture is turned upright by its EXIF orientation unless --no-auto-orient, and written at a
// depth that keeps its colours and transparency wherever the output format can hold them
// (--depth and --colors ask for less).
#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/load_report.h"
#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "image/VNParams.h"
#include "image/VNQuantizer.h"
#include "io/VNCodecApi.h"
#include "io/VNExifUpright.h"
#include "io/VNFormats.h"
#include "platform/VNSignals.h"

namespace varnix::cli {
namespace {

struct TConvertArgs {
  std::string In, Out;
  int Index = 0;
  bool NoAutoOrient = false;
  int Depth = 0;   // bits per pixel asked for; 0 = chosen from the picture
  int Colors = 0;  // palette size asked for; 0 = as many as the picture has
  std::string Compression;
};

// TIFF codings by the names the option takes.
const std::map<std::string, TIOTIFFCompression> kTiffCompressions = {
    {"none", ioTIFF_UNCOMPRESSED}, {"lzw", ioTIFF_LZW}, {"deflate", ioTIFF_ZIP}, {"packbits", ioTIFF_PACKBITS},
    {"jpeg", ioTIFF_JPEG},         {"g3", ioTIFF_G3FAX1D}, {"g4", ioTIFF_G4FAX}};

// Formats whose writers keep an alpha sample per pixel when given four samples.
bool HoldsAlpha(TIOFileType Type) { return Type == ioPNG || Type == ioBMP || Type == ioTGA; }

// True when the alpha channel fits the bitmap and is not 255 everywhere.
bool HasTransparency(TVNBitmap& Bitmap) {
  TVNBitmap* a = Bitmap.AlphaChannelOpt();
  if (!a || a->Width() != Bitmap.Width() || a->Height() != Bitmap.Height() || a->PixelFormat() != vn8g) return false;
  for (int y = 0; y < a->Height(); ++y) {
    const uint8_t* r = a->ScanLine(y);
    if (std::any_of(r, r + a->Width(), [](uint8_t v) { return v != 255; })) return true;
  }
  return false;
}

// Whether the picture has at most Limit colours (counting stops past it). Formats other than
// palette and true colour answer false: they are not written through a palette here.
bool FitsColors(TVNBitmap& Bitmap, int Limit) {
  const TVNPixelFormat f = Bitmap.PixelFormat();
  if (f == vn1g) return Limit >= 2;
  if (f != vn8p && f != vn24RGB) return false;
  std::unordered_set<uint32_t> seen;
  for (int y = 0; y < Bitmap.Height(); ++y) {
    const uint8_t* r = Bitmap.ScanLine(y);
    for (int x = 0; x < Bitmap.Width(); ++x) {
      TRGB c;
      if (f == vn8p) c = Bitmap.GetPalette(r[x]);
      else c = TRGB{r[3 * x], r[3 * x + 1], r[3 * x + 2]};
      if (seen.insert(uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b).second && int(seen.size()) > Limit) return false;
    }
  }
  return true;
}

// The record's depth is the source file's; the writers make palette output of one-sample depths
// and merge or drop alpha without four samples. Palette (or gray) output stays only where the
// picture's colours fit it exactly and nothing transparent is lost; else true colour, with alpha
// where the picture has it and the format holds it.
void ChooseDepth(TVNBitmap& Bitmap, TIOParams& Params, TIOFileType Out) {
  if (HasTransparency(Bitmap) && HoldsAlpha(Out)) {
    Params.SetBitsPerSample(8);
    Params.SetSamplesPerPixel(4);
    Params.SetBMP_HandleTransparency(true);
    return;
  }
  if (Params.SamplesPerPixel() != 1) return;
  const int bps = Params.BitsPerSample();
  const TVNPixelFormat f = Bitmap.PixelFormat();
  bool fits;
  if (f == vn8g || f == vn16g) fits = bps >= 8;
  else if (f == vn24RGB && bps >= 8 && Bitmap.IsGrayScale(0)) fits = true;
  else fits = bps >= 1 && FitsColors(Bitmap, 1 << std::min(bps, 8));
  if (!fits) {
    Params.SetBitsPerSample(8);
    Params.SetSamplesPerPixel(3);
  }
}

// --depth: the writers' bits and samples for a depth in bits per pixel.
void ApplyDepth(int Depth, TIOParams& Params) {
  const int spp = Depth == 24 || Depth == 48 ? 3 : Depth == 32 ? 4 : 1;
  Params.SetSamplesPerPixel(spp);
  Params.SetBitsPerSample(Depth == 48 ? 16 : spp == 1 ? Depth : 8);
  Params.SetBMP_HandleTransparency(Depth == 32);
}

// --colors: the picture reduced to at most Colors colours, written through a palette.
void ReduceColors(TVNBitmap& Bitmap, TIOParams& Params, int Colors) {
  if (Bitmap.PixelFormat() != vn24RGB) VNConvertPixelFormat(Bitmap, vn24RGB);
  std::vector<TRGB> map(256);
  const TVNQuantizer q(&Bitmap, std::span<TRGB>(map.data(), size_t(Colors)), Colors);
  for (int y = 0; y < Bitmap.Height(); ++y) {
    uint8_t* r = Bitmap.ScanLine(y);
    for (int x = 0; x < Bitmap.Width(); ++x) {
      const int i = std::clamp(q.GetRGBIndex(TRGB{r[3 * x], r[3 * x + 1], r[3 * x + 2]}), 0, Colors - 1);
      r[3 * x] = map[size_t(i)].b;
      r[3 * x + 1] = map[size_t(i)].g;
      r[3 * x + 2] = map[size_t(i)].r;
    }
  }
  Params.SetSamplesPerPixel(1);
  Params.SetBitsPerSample(Colors <= 2 ? 1 : Colors <= 16 ? 4 : 8);
}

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
  io.Params().SetEnableAdjustOrientation(!A.NoAutoOrient);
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
  TIOParams& params = io.Params();
  TVNBitmap& picture = *io.VNBitmap();
  // A JPEG written from turned pixels must not be turned again by the copied EXIF block.
  VNExifMarkersUpright(params);
  // A depth asked for replaces whatever ChooseDepth would pick, so the colour count is skipped.
  if (A.Depth <= 0) ChooseDepth(picture, params, outType);
  if (A.Colors > 0) ReduceColors(picture, params, A.Colors);
  if (A.Depth > 0) ApplyDepth(A.Depth, params);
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
  sub->add_flag("--no-auto-orient", args->NoAutoOrient, "Keep the picture and its EXIF orientation as stored");
  sub->add_option("--depth", args->Depth,
                  "Bits per pixel to write (1, 4, 8, 16, 24, 32 or 48; default: what keeps the picture's "
                  "colours and transparency)")
      ->check(CLI::IsMember({1, 4, 8, 16, 24, 32, 48}));
  sub->add_option("--colors", args->Colors, "Reduce the picture to at most this many colours, written with a palette")
      ->check(CLI::Range(2, 256));
  return [args] { return RunConvert(*args); };
}

}  // namespace

VARNIX_COMMAND("convert", SetupConvert);

}  // namespace varnix::cli
