// `varnix info FILE...`: one line per file with what the reader finds in its header (no pixel is
// decoded).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/load_report.h"
#include "codecs/giffilter/giffilter.h"
#include "codecs/pxm/pxm.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "platform/VNStreams.h"

namespace varnix::cli {
namespace {

const char* TiffCompressionName(TIOTIFFCompression C) {
  switch (C) {
    case ioTIFF_UNCOMPRESSED: return "none";
    case ioTIFF_CCITT1D: return "CCITT modified Huffman";
    case ioTIFF_G3FAX1D: return "CCITT G3";
    case ioTIFF_G3FAX2D: return "CCITT G3 2D";
    case ioTIFF_G4FAX: return "CCITT G4";
    case ioTIFF_LZW: return "LZW";
    case ioTIFF_OLDJPEG: return "old-style JPEG";
    case ioTIFF_JPEG: return "JPEG";
    case ioTIFF_PACKBITS: return "PackBits";
    case ioTIFF_ZIP:
    case ioTIFF_DEFLATE: return "Deflate";
    default: return "unknown";
  }
}

const char* TiffPhotometricName(TIOTIFFPhotometInterpret P) {
  switch (P) {
    case ioTIFF_WHITEISZERO: return "min-is-white";
    case ioTIFF_BLACKISZERO: return "min-is-black";
    case ioTIFF_RGB: return "RGB";
    case ioTIFF_RGBPALETTE: return "palette";
    case ioTIFF_TRANSPMASK: return "mask";
    case ioTIFF_CMYK: return "CMYK";
    case ioTIFF_YCBCR: return "YCbCr";
    case ioTIFF_CIELAB: return "CIELab";
    default: return "unknown";
  }
}

// ", compression LZW, photometric RGB, 3 x 8-bit samples" for a TIFF page.
std::string TiffParticulars(TIOParams& P) {
  return fmt::format(", compression {}, photometric {}, {} x {}-bit samples", TiffCompressionName(P.TIFF_Compression()),
                     TiffPhotometricName(P.TIFF_PhotometInterpret()), P.SamplesPerPixel(), P.BitsPerSample());
}

// What a format adds: the images of an icon or cursor file (size and depth of each), a cursor's
// hot spot, an any-map's maximum sample value, a PCX page's version and coding (and a DCX file's
// page), a TGA file's coding, origin and extension fields.
std::string FormatParticulars(TIOParams& P) {
  std::string r;
  const TIOFileType type = P.FileType();
  if (type == ioICO || type == ioCUR) {
    std::string images;
    for (int i = 0; i < std::min(P.ImageCount(), IOICO_MAXIMAGES); ++i)
      images += fmt::format("{}{} x {} {} bit", i ? ", " : "", P.ICO_Sizes(i).cx, P.ICO_Sizes(i).cy, P.ICO_BitCount(i));
    if (!images.empty()) r += fmt::format(", images: {}", images);
    if (type == ioICO && P.ICO_Format() == vnifPNG) r += ", PNG image";
    if (type == ioCUR) r += fmt::format(", hot spot {}, {}", P.CUR_XHotSpot(), P.CUR_YHotSpot());
  } else if (type == ioTIFF) {
    r += TiffParticulars(P);
  } else if (type == ioPXM) {
    if (const std::string max = P.Dict().Get(kPxmMaxValueKey); !max.empty()) r += fmt::format(", maxval {}", max);
  } else if (type == ioPCX || type == ioDCX) {
    r += fmt::format(", version {}, {}", P.PCX_Version(), P.PCX_Compression() == ioPCX_RLE ? "run-length" : "uncompressed");
    if (type == ioDCX) r += fmt::format(", page {} of {}", P.ImageIndex() + 1, std::max(1, P.ImageCount()));
  } else if (type == ioTGA) {
    r += P.TGA_Compressed() ? ", run-length" : ", uncompressed";
    if (P.TGA_XPos() || P.TGA_YPos()) r += fmt::format(", origin {}, {}", P.TGA_XPos(), P.TGA_YPos());
    if (!P.TGA_Descriptor().empty()) r += fmt::format(", id \"{}\"", P.TGA_Descriptor());
    if (!P.TGA_Author().empty()) r += fmt::format(", author \"{}\"", P.TGA_Author());
    if (!P.TGA_ImageName().empty()) r += fmt::format(", image name \"{}\"", P.TGA_ImageName());
    // A file without a valid date leaves today's date (at midnight) in the record.
    int y, m, d, hh, mm, ss;
    if (P.TGA_Date() != VNDate() && VNDecodeDateTime(P.TGA_Date(), y, m, d, hh, mm, ss))
      r += fmt::format(", date {:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, m, d, hh, mm, ss);
    const TRGB key = P.TGA_Background();
    if (key.r || key.g || key.b) r += fmt::format(", key colour #{:02X}{:02X}{:02X}", key.r, key.g, key.b);
    r += fmt::format(", aspect ratio {:g}, gamma {:g}", P.TGA_AspectRatio(), P.TGA_Gamma());
  }
  return r;
}

// An animated GIF's screen, loop count and delays (the first few), from a quick walk over the file.
std::string GifParticulars(const std::string& File) {
  TGifSummary s;
  try {
    TFileStream file(File, fmOpenRead | fmShareDenyWrite);
    TVNBufferedReadStream stream(file, 65536);
    s = SummarizeGif(stream);
  } catch (...) {
    return {};
  }
  if (!s.Valid) return {};
  std::string r = fmt::format(", screen {} x {}", s.Width, s.Height);
  if (s.LoopCount == 0) r += ", loops forever";
  else if (s.LoopCount > 0) r += fmt::format(", loops {} times", s.LoopCount);
  if (s.Frames > 1 && !s.Delays.empty()) {
    constexpr size_t kShown = 8;
    std::string d;
    for (size_t i = 0; i < std::min(kShown, s.Delays.size()); ++i) d += fmt::format("{}{}", i ? " " : "", s.Delays[i] * 10);
    if (s.Delays.size() > kShown) d += " ...";
    r += fmt::format(", delays {} ms", d);
  }
  return r;
}

int RunInfo(const std::vector<std::string>& Files, bool AllPages) {
  int failed = 0;
  for (const std::string& file : Files) {
    TVarnixIO io;
    std::string error;
    if (!ReadParamsForCommand(io, file, error)) {
      PrintError(fmt::format("{}: {}", file, error));
      ++failed;
      continue;
    }
    TIOParams& p = io.Params();
    std::string name = p.FileTypeStr();
    if (name.empty()) name = FormatName(p.FileType());
    const int frames = std::max(1, p.ImageCount());
    // EXIF orientation and camera, when the file has them (the model usually names the maker).
    std::string exif;
    if (p.EXIF_HasEXIFData()) {
      exif = fmt::format(", orientation {}", p.EXIF_Orientation());
      std::string camera = p.EXIF_Model();
      if (!p.EXIF_Make().empty() && camera.rfind(p.EXIF_Make(), 0) != 0)
        camera = camera.empty() ? p.EXIF_Make() : p.EXIF_Make() + " " + camera;
      if (!camera.empty()) exif += fmt::format(", camera {}", camera);
    }
    fmt::print("{}: {}, {} x {}, {} bit, {} frame{}, {} x {} dpi{}{}\n", file, name, p.Width(), p.Height(),
               p.BitsPerSample() * p.SamplesPerPixel(), frames, frames == 1 ? "" : "s", p.DpiX(), p.DpiY(), exif,
               FormatParticulars(p) + (p.FileType() == ioGIF ? GifParticulars(file) : std::string()));
    if (p.FileType() == ioTIFF && AllPages)
      for (int page = 0; page < frames; ++page) {
        TVarnixIO pio;
        pio.Params().SetTIFF_ImageIndex(page);
        if (!ReadParamsForCommand(pio, file, error)) {
          fmt::print("  page {}: {}\n", page, error);
          continue;
        }
        fmt::print("  page {}: {} x {}{}\n", page, pio.Params().Width(), pio.Params().Height(),
                   TiffParticulars(pio.Params()));
      }
    std::fflush(stdout);
  }
  return failed ? 1 : 0;
}

std::function<int()> SetupInfo(CLI::App& Parent) {
  CLI::App* sub = Parent.add_subcommand("info", "Print format, size, bit depth, frames and resolution of image files");
  auto files = std::make_shared<std::vector<std::string>>();
  auto allPages = std::make_shared<bool>(false);
  sub->add_option("files", *files, "Image files")->required();
  sub->add_flag("--all-pages", *allPages, "For TIFF files, one more line per page");
  return [files, allPages] { return RunInfo(*files, *allPages); };
}

}  // namespace

VARNIX_COMMAND("info", SetupInfo);

}  // namespace varnix::cli
