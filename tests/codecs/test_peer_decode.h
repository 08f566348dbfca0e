#pragma once
// Decoding a written file with peer programs (ImageMagick, Pillow) to check that others read what
// the writers produce. A peer that is not installed answers nothing and the caller skips.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "VNPixelHash.h"
#include "image/VNBitmap.h"

namespace varnix::test {

// Everything the command writes on its standard output; nothing when it fails.
inline std::optional<std::string> RunForOutput(const std::string& Command) {
  FILE* f = ::popen(("{ " + Command + "; } 2>/dev/null").c_str(), "r");
  if (!f) return std::nullopt;
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return ::pclose(f) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

inline bool HaveImageMagick() { return RunForOutput("convert -version").has_value(); }
inline bool HavePillow() { return RunForOutput("/usr/bin/python3 -c 'import PIL'").has_value(); }

// The picture as 8-bit R, G, B, A rows, top-down.
inline std::optional<std::string> ImageMagickRGBA(const std::string& File) {
  return RunForOutput("convert '" + File + "' -depth 8 rgba:-");
}
inline std::optional<std::string> PillowRGBA(const std::string& File) {
  return RunForOutput("/usr/bin/python3 -c 'import sys; from PIL import Image; "
                      "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert(\"RGBA\").tobytes())' '" +
                      File + "'");
}

// The bitmap in the same form (its alpha channel in the fourth byte).
inline std::string BitmapRGBA(TVNBitmap& Bmp) {
  std::string all;
  std::vector<uint8_t> row;
  TVNBitmap* alpha = Bmp.AlphaChannelOpt();
  for (int y = 0; y < Bmp.Height(); ++y) {
    if (!RowToRGBA(Bmp, y, row)) return {};
    if (alpha)
      for (int x = 0; x < Bmp.Width(); ++x) row[4 * size_t(x) + 3] = alpha->ScanLine(y)[x];
    all.append(reinterpret_cast<const char*>(row.data()), row.size());
  }
  return all;
}

}  // namespace varnix::test
