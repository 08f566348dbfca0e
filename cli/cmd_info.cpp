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
#include "codecs/vndicom/vndicom.h"
#include "codecs/vnpsd/vnpsd.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "platform/VNStreams.h"

namespace varnix::cli {
namespace {

// Reads the parameters of each named file and prints them as a text line or, on request, as a JSON
// object. SetupInfo binds the command line to shared values and returns the callback that calls
// RunInfo, which gives each file a TVarnixIO of its own and builds its particulars from the
// parameters found. For a GIF the file is opened a second time by name. The helpers that return
// particulars give text starting with a comma and a space, or nothing, so the pieces join without
// further separators and the JSON form can cut those two characters off. A file that fails does
// not stop the others but makes the exit status 1.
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
    // Both codes print the same name, so the output does not tell them apart.
    case ioTIFF_ZIP:
    case ioTIFF_DEFLATE: return "Deflate";
    default: return "unknown";
  }
}

// A value outside the list gives "unknown" rather than an error, so a page with an unusual tag
// still gets its line.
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
  // Used for the file's own line and again for each page under --all-pages; in both places it
  // directly follows other text, hence the leading comma.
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
    // The count comes from the file, so it is capped at IOICO_MAXIMAGES before it serves as an
    // index into the per-image values.
    for (int i = 0; i < std::min(P.ImageCount(), IOICO_MAXIMAGES); ++i)
      images += fmt::format("{}{} x {} {} bit", i ? ", " : "", P.ICO_Sizes(i).cx, P.ICO_Sizes(i).cy, P.ICO_BitCount(i));
    if (!images.empty()) r += fmt::format(", images: {}", images);
    if (type == ioICO && P.ICO_Format() == vnifPNG) r += ", PNG image";
    if (type == ioCUR) r += fmt::format(", hot spot {}, {}", P.CUR_XHotSpot(), P.CUR_YHotSpot());
  } else if (type == ioTIFF) {
    r += TiffParticulars(P);
  } else if (type == ioDICOM) {
    // Technical fields only: names, dates and identifiers stay out unless asked for with --tags.
    const TVNDicomTags& t = P.DICOM_Tags();
    // This transfer syntax is explicit VR big endian, the one in which 16-bit values are stored
    // high byte first. GetTagString must return it without padding for the comparison to hold.
    const bool big = t.GetTagString(0x0002, 0x0010) == "1.2.840.10008.1.2.2";
    // Reads a 16-bit value of group 0028 from its raw bytes; a missing element or one shorter than
    // two bytes gives 0. Bits stored of 12 is the bytes 0C 00 in little endian, 0x0C | (0x00 <<
    // 8), and 00 0C in big endian, (0x00 << 8) | 0x0C.
    const auto us = [&](uint16_t E) {
      const int i = t.IndexOf(0x0028, E);
      const TVNDicomTag* tag = i >= 0 ? t.Tag(i) : nullptr;
      if (!tag || tag->Data.size() < 2) return 0;
      const uint8_t* d = tag->Data.data();
      return big ? (d[0] << 8) | d[1] : d[0] | (d[1] << 8);
    };
    if (const std::string m = t.GetTagString(0x0008, 0x0060); !m.empty()) r += fmt::format(", modality {}", m);
    r += fmt::format(", rows {}, columns {}, bits stored {} of {}", P.Height(), P.Width(), us(0x0101), us(0x0100));
    if (const std::string ph = t.GetTagString(0x0028, 0x0004); !ph.empty()) r += fmt::format(", {}", ph);
    r += fmt::format(", transfer syntax {}", DicomTransferSyntaxName(t.GetTagString(0x0002, 0x0010)));
    // The window is printed only with a positive width, so a file without a usable one gets no
    // such entry.
    if (P.DICOM_WindowWidth() > 0) r += fmt::format(", window {} / {}", P.DICOM_WindowCenter(), P.DICOM_WindowWidth());
  } else if (type == ioPSD) {
    static const char* const kModes[] = {"bitmap", "grey", "indexed", "RGB", "CMYK", "mode 5", "mode 6",
                                         "multichannel", "duotone", "Lab"};
    // The dictionary holds the mode as text. atoi turns an empty or non-numeric entry into 0, and
    // the clamp below keeps the index inside the ten names: 3 gives "RGB", while 12 would give the
    // last name, "Lab".
    const int mode = std::atoi(P.Dict().Get(kPsdModeKey).c_str());
    r += fmt::format(", {}, {} bit per channel, {} channels", kModes[std::clamp(mode, 0, 9)], P.BitsPerSample(),
                     P.SamplesPerPixel());
    if (P.PSD_LargeDocumentFormat()) r += ", large document";
    const std::string count = P.Dict().Get(kPsdLayerCountKey);
    if (!count.empty()) {
      r += fmt::format(", {} layer{}", count, count == "1" ? "" : "s");
      std::string names = P.Dict().Get(kPsdLayerNamesKey);
      if (!names.empty()) {
        // The layer names arrive one to a line; the bars keep the whole file on a single output
        // line.
        for (char& c : names)
          if (c == '\n') c = '|';
        r += fmt::format(": {}", names);
      }
    }
  } else if (type == ioPXM) {
    if (const std::string max = P.Dict().Get(kPxmMaxValueKey); !max.empty()) r += fmt::format(", maxval {}", max);
  } else if (type == ioPCX || type == ioDCX) {
    r += fmt::format(", version {}, {}", P.PCX_Version(), P.PCX_Compression() == ioPCX_RLE ? "run-length" : "uncompressed");
    // ImageIndex counts from 0 and the output from 1, so index 0 of 5 images prints as "page 1 of
    // 5". A count of 0 is shown as 1.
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
    // A key colour of plain black is taken as not set and left out.
    if (key.r || key.g || key.b) r += fmt::format(", key colour #{:02X}{:02X}{:02X}", key.r, key.g, key.b);
    r += fmt::format(", aspect ratio {:g}, gamma {:g}", P.TGA_AspectRatio(), P.TGA_Gamma());
  }
  return r;
}

// An animated GIF's screen, loop count and delays (the first few), from a quick walk over the file.
std::string GifParticulars(const std::string& File) {
  TGifSummary s;
  // The particulars are an extra: if the file cannot be opened or the walk throws, the empty
  // result still lets RunInfo print the line from the parameters it already has.
  try {
    TFileStream file(File, fmOpenRead | fmShareDenyWrite);
    TVNBufferedReadStream stream(file, 65536);
    s = SummarizeGif(stream);
  } catch (...) {
    return {};
  }
  if (!s.Valid) return {};
  std::string r = fmt::format(", screen {} x {}", s.Width, s.Height);
  // Zero means endless repetition, a positive count is printed as it is, and a negative one adds
  // nothing.
  if (s.LoopCount == 0) r += ", loops forever";
  else if (s.LoopCount > 0) r += fmt::format(", loops {} times", s.LoopCount);
  if (s.Frames > 1 && !s.Delays.empty()) {
    constexpr size_t kShown = 8;
    std::string d;
    // GIF stores delays in hundredths of a second, so 7 prints as 70 ms. The list stops after
    // eight values, and the dots below tell that more follow.
    for (size_t i = 0; i < std::min(kShown, s.Delays.size()); ++i) d += fmt::format("{}{}", i ? " " : "", s.Delays[i] * 10);
    if (s.Delays.size() > kShown) d += " ...";
    r += fmt::format(", delays {} ms", d);
  }
  return r;
}

// Every DICOM element: tag, representation, and the value as text when it is printable.
void PrintDicomTags(const TVNDicomTags& Tags) {
  for (int i = 0; i < Tags.Count(); ++i) {
    const TVNDicomTag* t = Tags.Tag(i);
    // DICOM pads values to an even length with a space or a NUL. The padding is cut before the
    // test for printable text, because a trailing NUL would otherwise turn a readable value into a
    // byte count.
    std::string text(t->Data.begin(), t->Data.end());
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    // The size is tested on the raw value and the characters on the trimmed text. Bytes from 0x80
    // up fail whether char is signed or not, and so do line breaks, so each element stays on one
    // line.
    const bool printable =
        t->Data.size() <= 256 && std::all_of(text.begin(), text.end(), [](char c) { return c >= 32 && c < 127; });
    fmt::print("  ({:04X},{:04X}) {} {}\n", t->Group, t->Element, t->VR.empty() ? "--" : t->VR,
               printable ? "[" + text + "]" : fmt::format("({} bytes)", t->Data.size()));
  }
}

// Text as a JSON string. Bytes that are not UTF-8 (file names may hold any) are taken as Latin-1, so
// that the output is always valid JSON.
std::string JsonString(const std::string& Text) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(Text.data());
  const size_t n = Text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    // The lead byte gives the sequence length: 0xC3 shifted right by 5 is 6, so two bytes; 0 marks
    // a byte that cannot start a sequence, such as a stray continuation byte. The bounds test on
    // the next line must come before the continuation bytes are read.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool valid = len > 0 && i + len <= n;
    for (size_t k = 1; valid && k < len; ++k) valid = (p[i + k] & 0xC0) == 0x80;
    // The three tests refuse what has the right shape but is not UTF-8: overlong forms (C0, C1, E0
    // followed by less than A0, F0 followed by less than 90), surrogates (ED followed by A0 or
    // more) and values above U+10FFFF (F4 followed by 90 or more, F5 and up).
    if (valid && len == 2) valid = c >= 0xC2;
    if (valid && len == 3) valid = !(c == 0xE0 && p[i + 1] < 0xA0) && !(c == 0xED && p[i + 1] >= 0xA0);
    if (valid && len == 4) valid = c <= 0xF4 && !(c == 0xF0 && p[i + 1] < 0x90) && !(c == 0xF4 && p[i + 1] >= 0x90);
    if (!valid) {
      out += fmt::format("\\u{:04x}", c);  // the byte as its Latin-1 character
      ++i;
      continue;
    }
    if (len > 1) {
      out.append(Text, i, len);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += char(c);
    }
    i += len;
  }
  return out + "\"";
}

// Returns 1 if at least one file could not be read, else 0. Json takes precedence over AllPages
// and Tags, which add lines to the text form only.
int RunInfo(const std::vector<std::string>& Files, bool AllPages, bool Json, bool Tags) {
  int failed = 0;
  for (const std::string& file : Files) {
    TVarnixIO io;
    std::string error;
    if (!ReadParamsForCommand(io, file, error)) {
      // In JSON form the error is a record on standard output, so a consumer still gets one object
      // for each file named.
      if (Json) fmt::print("{{\"file\": {}, \"error\": {}}}\n", JsonString(file), JsonString(error));
      else PrintError(fmt::format("{}: {}", file, error));
      ++failed;
      continue;
    }
    TIOParams& p = io.Params();
    std::string name = p.FileTypeStr();
    // The reader's own description is preferred; the general name of the format stands in when it
    // gives none.
    if (name.empty()) name = FormatName(p.FileType());
    // A reader that reports no image count still describes one picture, and the page loop below
    // relies on the value as well.
    const int frames = std::max(1, p.ImageCount());
    // EXIF orientation and camera, when the file has them (the model usually names the maker).
    std::string exif;
    const std::string camera = p.EXIF_HasEXIFData() ? VNEXIFCameraName(p) : std::string();
    if (p.EXIF_HasEXIFData()) {
      exif = fmt::format(", orientation {}", p.EXIF_Orientation());
      if (!camera.empty()) exif += fmt::format(", camera {}", camera);
    }
    const std::string particulars =
        FormatParticulars(p) + (p.FileType() == ioGIF ? GifParticulars(file) : std::string());
    if (Json) {
      // One object a line: the same facts as the text line, the format's own as "details".
      std::string o = fmt::format("{{\"file\": {}, \"format\": {}, \"width\": {}, \"height\": {}, \"depth\": {}, "
                                  "\"frames\": {}, \"dpi\": [{}, {}]",
                                  JsonString(file), JsonString(name), p.Width(), p.Height(),
                                  p.BitsPerSample() * p.SamplesPerPixel(), frames, p.DpiX(), p.DpiY());
      if (p.EXIF_HasEXIFData()) {
        o += fmt::format(", \"orientation\": {}", p.EXIF_Orientation());
        if (!camera.empty()) o += fmt::format(", \"camera\": {}", JsonString(camera));
      }
      // Drops the leading comma and space: ", maxval 255" becomes "maxval 255". Without
      // particulars the key is left out.
      if (particulars.size() > 2) o += fmt::format(", \"details\": {}", JsonString(particulars.substr(2)));
      fmt::print("{}}}\n", o);
      // Flushed after each file, so that a program reading through a pipe gets a record as soon as
      // it is ready.
      std::fflush(stdout);
      continue;
    }
    fmt::print("{}: {}, {} x {}, {} bit, {} frame{}, {} x {} dpi{}{}\n", file, name, p.Width(), p.Height(),
               p.BitsPerSample() * p.SamplesPerPixel(), frames, frames == 1 ? "" : "s", p.DpiX(), p.DpiY(), exif,
               particulars);
    if (p.FileType() == ioTIFF && AllPages)
      for (int page = 0; page < frames; ++page) {
        TVarnixIO pio;
        // The page has to be chosen before the read, since the read fills the parameters for that
        // page. A fresh TVarnixIO keeps one page's values from showing up in the next, and leaves
        // p on the first read for the tags below.
        pio.Params().SetTIFF_ImageIndex(page);
        if (!ReadParamsForCommand(pio, file, error)) {
          fmt::print("  page {}: {}\n", page, error);
          continue;
        }
        fmt::print("  page {}: {} x {}{}\n", page, pio.Params().Width(), pio.Params().Height(),
                   TiffParticulars(pio.Params()));
      }
    if (Tags && p.FileType() == ioDICOM) PrintDicomTags(p.DICOM_Tags());
    std::fflush(stdout);
  }
  return failed ? 1 : 0;
}

std::function<int()> SetupInfo(CLI::App& Parent) {
  CLI::App* sub = Parent.add_subcommand("info", "Print format, size, bit depth, frames and resolution of image files");
  // The values live in shared pointers because the parser fills them after this function has
  // returned; the returned callback keeps them alive until it runs.
  auto files = std::make_shared<std::vector<std::string>>();
  auto allPages = std::make_shared<bool>(false);
  sub->add_option("files", *files, "Image files")->required();
  auto json = std::make_shared<bool>(false);
  sub->add_flag("--all-pages", *allPages, "For TIFF files, one more line per page");
  sub->add_flag("--json", *json,
                "One JSON object per line and file (format, width, height, depth, frames, dpi, orientation, camera, "
                "details; error for an unreadable file)");
  auto tags = std::make_shared<bool>(false);
  sub->add_flag("--tags", *tags, "Also list every DICOM element (these may hold personal data)");
  return [files, allPages, json, tags] { return RunInfo(*files, *allPages, *json, *tags); };
}

}  // namespace

// The name is the same as the one SetupInfo gives its subcommand; change the two together.
VARNIX_COMMAND("info", SetupInfo);

}  // namespace varnix::cli
