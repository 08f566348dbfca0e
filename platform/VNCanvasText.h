#pragma once
// Internal to the canvas: the process-wide text engine (fontconfig face choice with per-character
// fallback, HarfBuzz shaping, FreeType rasterising) and its caches. Only VNCanvas*.cpp include this.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace varnix::canvastext {

struct FontRequest {
  std::string Name;
  int Height = 0;
  bool Bold = false;
  bool Italic = false;
};

// Anti-aliased coverage of one glyph; Left/Top place it relative to the pen on the baseline
// (Top = rows above the baseline, FreeType's convention).
struct GlyphBitmap {
  int Left = 0, Top = 0, Width = 0, Height = 0;
  std::vector<uint8_t> Alpha;  // Width * Height
};

struct PlacedGlyph {
  std::shared_ptr<const GlyphBitmap> Bitmap;
  int X = 0;  // pen position from the start of the text, pixels
  int Y = 0;  // shift below the baseline, pixels
};

struct TextLine {
  int Width = 0;
  int Ascent = 0;
  int Descent = 0;
  int UnderlinePos = 0, UnderlineThickness = 1;  // rows below the baseline
  int StrikePos = 0, StrikeThickness = 1;        // rows above the baseline
  std::vector<PlacedGlyph> Glyphs;               // filled only when asked for
};

// Measures (and with WithGlyphs, rasterises) Text in the requested font. Thread-safe.
TextLine Layout(const FontRequest& Font, const std::string& Text, bool WithGlyphs);

std::string ResolvedFamily(const FontRequest& Font);
std::string FamilyForChar(const FontRequest& Font, char32_t Ch);

// Decodes UTF-8; malformed sequences become U+FFFD, one per offending byte.
std::u32string DecodeUtf8(const std::string& S);

}  // namespace varnix::canvastext
