// The canvas's text engine: fontconfig picks the face for a family name and style and, character by
// character, a fallback face for what the first one lacks; HarfBuzz shapes each run of characters that
// share a face; FreeType rasterises the glyphs (light hinting, 256 grey levels). Everything lives in
// one process-wide engine behind one mutex: FreeType faces and HarfBuzz buffers are not thread-safe,
// and the caches (faces, sized fonts, shaped strings, glyph bitmaps) are shared by all canvases.
#include "platform/VNCanvasText.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H
#include FT_TRUETYPE_TABLES_H
#include <fontconfig/fontconfig.h>
#include <hb-ft.h>
#include <hb.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace varnix::canvastext {

// Decodes strictly: a byte that starts no valid sequence becomes U+FFFD, so bad input never fails
// and the result has at most one character per input byte. Example: C3 A9 gives (0x03 << 6) | 0x29
// = 0xE9.
std::u32string DecodeUtf8(const std::string& S) {
  std::u32string out;
  out.reserve(S.size());
  const auto* p = reinterpret_cast<const unsigned char*>(S.data());
  const size_t n = S.size();
  size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    int len = 0;
    char32_t cp = 0, minCp = 0;
    // Leads C0 and C1 could only encode values below 0x80, so they are left out. They keep len at
    // 0, like stray continuation bytes and F5 to FF, and count as errors.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; minCp = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; minCp = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; minCp = 0x10000; }
    bool ok = len > 0 && i + len <= n;
    for (int k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // The lower limit rejects overlong forms: E0 80 80 decodes to 0, below 0x800. UTF-16
    // surrogates and values above 0x10FFFF, such as F4 90 80 80, are refused here too.
    if (ok && (cp < minCp || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.push_back(cp);
      i += len;
    } else {
      out.push_back(0xFFFD);
      // Only the lead byte is skipped, so a valid character right after a broken sequence
      // survives: E2 82 41 gives U+FFFD, U+FFFD, 'A'.
      ++i;
    }
  }
  return out;
}

namespace {

constexpr int kMaxPpem = 4096;            // larger requests are drawn at this size
constexpr int kDefaultHeight = -11;       // what a height of 0 means
// Each cache limit works the same way: when it is reached the whole map is emptied and refilled on
// demand, with no ordering by age.
constexpr size_t kMaxGlyphBytes = size_t(64) << 20;
constexpr size_t kMaxLayoutsPerSize = 8192;
constexpr size_t kMaxSizes = 512;
constexpr size_t kMaxResolved = 256;
constexpr size_t kMaxFallbackChars = 65536;

// Halves go away from zero on both sides: 32 gives 1, -32 gives -1, 31 gives 0. Shifting a
// negative value directly would round it towards minus infinity instead.
int64_t RoundPx(int64_t v26_6) {  // 26.6 fixed point to the nearest whole pixel
  return v26_6 >= 0 ? (v26_6 + 32) >> 6 : -((-v26_6 + 32) >> 6);
}

// One opened font file (and face index inside it). Kept until the engine ends: the number of
// installed fonts bounds them.
struct FaceFile {
  FT_Face ft = nullptr;
  // Holds its own reference on ft, so the FreeType face is freed only when both this and the
  // reference dropped by FT_Done_Face are gone.
  hb_face_t* hb = nullptr;
  std::string family;
  bool bold = false, italic = false;
  int upem = 2048;
  int winAscent = 0, winDescent = 0;  // font units, the cell metrics
  int underlinePos = 0, underlineThickness = 0, strikePos = 0, strikeThickness = 0;
  // Pixel size last set on ft, 0 for none yet. Sizes share one FT_Face, so Glyph compares this
  // before it loads an outline.
  int currentPpem = 0;

  FaceFile() = default;
  FaceFile(const FaceFile&) = delete;
  FaceFile& operator=(const FaceFile&) = delete;
  ~FaceFile() {
    if (hb) hb_face_destroy(hb);
    if (ft) FT_Done_Face(ft);
  }
  // Glyph index 0 is the font's missing-glyph slot, so it means the character is not covered.
  bool Has(char32_t cp) const { return FT_Get_Char_Index(ft, cp) != 0; }
};

// A family name with a style, resolved to its first face; fallback faces found per character.
struct Resolved {
  // Owned by the engine's faces_ map, not by this struct; null when no usable font was found.
  FaceFile* primary = nullptr;
  bool bold = false, italic = false;
  FcPattern* pattern = nullptr;  // the substituted request, source of the fallback list
  FcFontSet* sorted = nullptr;
  // Set even when the sort yields nothing, so a failed sort is not repeated for each missing
  // character.
  bool sortedBuilt = false;
  std::unordered_map<char32_t, FaceFile*> fallback;  // nullptr: no installed font has it

  Resolved() = default;
  Resolved(const Resolved&) = delete;
  Resolved& operator=(const Resolved&) = delete;
  ~Resolved() {
    if (sorted) FcFontSetDestroy(sorted);
    if (pattern) FcPatternDestroy(pattern);
  }
};

// A glyph placed relative to the start of the text on the baseline, in whole pixels with y growing
// downwards. gid is an index within its own face and means nothing in another one.
struct ShapedGlyph {
  FaceFile* face;
  uint32_t gid;
  int x, y;
  bool synthBold, synthItalic;
};

struct Shaped {
  int width = 0;
  std::vector<ShapedGlyph> glyphs;
};

// A resolved font at one height.
struct Sized {
  // Keeps the Resolved alive as long as this entry. The sized_ map is keyed by its address, which
  // therefore cannot be reused by another Resolved while the entry exists.
  std::shared_ptr<Resolved> res;
  int ppem = 11;
  int ascent = 0, descent = 0;
  // Distances from the baseline with opposite senses: ulPos is positive below it, stPos positive
  // above it.
  int ulPos = 0, ulThick = 1, stPos = 0, stThick = 1;
  // One HarfBuzz font per face used at this size, fallback faces included.
  std::unordered_map<FaceFile*, hb_font_t*> hbFonts;
  std::unordered_map<std::string, std::shared_ptr<const Shaped>> layouts;

  Sized() = default;
  Sized(const Sized&) = delete;
  Sized& operator=(const Sized&) = delete;
  ~Sized() {
    for (auto& kv : hbFonts) hb_font_destroy(kv.second);
  }
};

// Identifies a rendered bitmap. The position is not part of it, because glyphs are placed on whole
// pixels and one bitmap serves every place. In flags, bit 0 is synthetic bold and bit 1 synthetic
// italic.
struct GlyphKey {
  const FaceFile* face;
  uint32_t gid;
  int ppem;
  uint8_t flags;
  bool operator==(const GlyphKey&) const = default;
};
struct GlyphKeyHash {
  size_t operator()(const GlyphKey& k) const {
    size_t h = std::hash<const void*>()(k.face);
    h ^= (size_t(k.gid) * 0x9E3779B97F4A7C15ull) + (h << 6) + (h >> 2);
    h ^= (size_t(k.ppem) << 3 | k.flags) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
    return h;
  }
};

// Tells which characters should stay on the face of the character before them; drawn from a
// different face, they would fall into another run and HarfBuzz could not attach them to their
// base.
bool IsJoinerOrMark(char32_t cp) {
  if (cp == 0x200C || cp == 0x200D) return true;                    // ZWNJ, ZWJ
  if ((cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xE0100 && cp <= 0xE01EF)) return true;  // selectors
  switch (hb_unicode_general_category(hb_unicode_funcs_get_default(), cp)) {
    case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK:
      return true;
    default:
      return false;
  }
}

// Touches only A to Z, so the result does not depend on the locale and the bytes of multi-byte
// UTF-8 names stay intact.
std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Embedding levels for a left-to-right line, a reduced form of the bidirectional algorithm that
// covers file names and captions: strong types from the script, European digits take the preceding
// strong direction (left-to-right after L, a number after R), Arabic-Indic digits are numbers,
// marks follow their base, neutrals between two right-to-left sides (numbers count as such) turn
// right-to-left, all other neutrals stay left-to-right. Levels: 0 L, 1 R, 2 numbers in R context.
std::vector<uint8_t> BidiLevels(const std::vector<uint32_t>& cps) {
  enum : uint8_t { L, R, EN, AN, N };
  hb_unicode_funcs_t* uf = hb_unicode_funcs_get_default();
  const size_t n = cps.size();
  std::vector<uint8_t> type(n, N);
  bool anyRtl = false;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t cp = cps[i];
    const hb_script_t sc = hb_unicode_script(uf, cp);
    // Tested before the general category, since these digits are decimal numbers too and would
    // otherwise be taken as European ones.
    if ((cp >= 0x0660 && cp <= 0x0669) || (cp >= 0x06F0 && cp <= 0x06F9)) type[i] = AN;
    else if (hb_unicode_general_category(uf, cp) == HB_UNICODE_GENERAL_CATEGORY_DECIMAL_NUMBER) type[i] = EN;
    else if (sc == HB_SCRIPT_INHERITED) type[i] = i > 0 ? type[i - 1] : uint8_t(N);
    else if (sc == HB_SCRIPT_COMMON || sc == HB_SCRIPT_UNKNOWN) type[i] = N;
    else type[i] = hb_script_get_horizontal_direction(sc) == HB_DIRECTION_RTL ? R : L;
    anyRtl |= type[i] == R || type[i] == AN;
  }
  std::vector<uint8_t> level(n, 0);
  // Without R or AN no European digit can follow a right-to-left letter, so every level is 0 and
  // the remaining passes are not needed.
  if (!anyRtl) return level;
  // Must run before the neutrals are resolved, because they look at the types it rewrites. AN does
  // not change the last strong direction. Example: in "a 1" the digit becomes L, while after a
  // Hebrew letter it stays EN and gets level 2.
  uint8_t lastStrong = L;  // the start of the line counts as L
  for (size_t i = 0; i < n; ++i) {
    if (type[i] == L || type[i] == R) lastStrong = type[i];
    else if (type[i] == EN && lastStrong == L) type[i] = L;
  }
  for (size_t i = 0; i < n;) {
    if (type[i] != N) {
      level[i] = type[i] == L ? 0 : type[i] == R ? 1 : 2;
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && type[j] == N) ++j;
    // Both ends of the line count as left-to-right. A Hebrew letter, a space and a digit get
    // levels 1, 1, 2; a space after the last Hebrew letter stays at 0.
    const bool before = i > 0 && type[i - 1] != L;
    const bool after = j < n && type[j] != L;
    for (size_t k = i; k < j; ++k) level[k] = before && after ? 1 : 0;
    i = j;
  }
  return level;
}

// Owner of the library handles and caches. The public methods take the lock and the private ones
// expect it to be held; the mutex is not recursive, so public methods must not call one another.
class Engine {
 public:
  static Engine& Get() {
    static Engine engine;
    return engine;
  }

  // Measures and, on request, collects bitmaps. Without withGlyphs nothing is rasterised, so a
  // pure measurement costs only the shaping, and a repeated text is answered from the cache.
  TextLine Layout(const FontRequest& req, const std::string& text, bool withGlyphs) {
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Sized> s = GetSized(req);
    TextLine line;
    line.Ascent = s->ascent;
    line.Descent = s->descent;
    line.UnderlinePos = s->ulPos;
    line.UnderlineThickness = s->ulThick;
    line.StrikePos = s->stPos;
    line.StrikeThickness = s->stThick;
    std::shared_ptr<const Shaped> shaped = Shape(*s, text);
    line.Width = shaped->width;
    if (withGlyphs) {
      line.Glyphs.reserve(shaped->glyphs.size());
      for (const ShapedGlyph& g : shaped->glyphs) {
        auto bmp = Glyph(g.face, s->ppem, g.gid, g.synthBold, g.synthItalic);
        // Spaces and glyphs that failed to render have empty bitmaps. Dropping them loses no
        // spacing, since their advance is already in the width and in the later x positions.
        if (bmp->Width > 0 && bmp->Height > 0) line.Glyphs.push_back({std::move(bmp), g.x, g.y});
      }
    }
    return line;
  }

  std::string ResolvedFamily(const FontRequest& req) {
    std::lock_guard<std::mutex> lock(mu_);
    auto r = Resolve(req.Name, req.Bold, req.Italic);
    return r->primary ? r->primary->family : std::string();
  }

  std::string FamilyForChar(const FontRequest& req, char32_t cp) {
    std::lock_guard<std::mutex> lock(mu_);
    auto r = Resolve(req.Name, req.Bold, req.Italic);
    // FaceForChar answers with the primary face when nothing covers the character, so coverage has
    // to be checked again before naming a family.
    FaceFile* f = FaceForChar(*r, cp);
    return f && f->Has(cp) ? f->family : std::string();
  }

 private:
  // A library that fails to start is not fatal: no face gets loaded, texts measure 0 wide and
  // GetSized still supplies an ascent and descent.
  Engine() {
    if (FT_Init_FreeType(&lib_) != 0) lib_ = nullptr;
    fcOk_ = FcInit() == FcTrue;
    buf_ = hb_buffer_create();
  }
  // The order matters. HarfBuzz fonts go first, then the faces, and the FreeType library last,
  // because ending it destroys faces that are still open. Left to the member destructors, the
  // faces would be released after the library.
  ~Engine() {
    sized_.clear();
    resolved_.clear();
    glyphs_.clear();
    faces_.clear();
    hb_buffer_destroy(buf_);
    if (lib_) FT_Done_FreeType(lib_);
  }

  // Opens each path and index pair once. The pointer stays valid until the engine ends because
  // faces_ is not emptied before then, which lets other structures keep raw pointers.
  FaceFile* LoadFace(const std::string& path, int index) {
    auto key = std::make_pair(path, index);
    auto it = faces_.find(key);
    if (it != faces_.end()) return it->second.get();
    std::unique_ptr<FaceFile> ff;
    FT_Face face = nullptr;
    if (lib_ && FT_New_Face(lib_, path.c_str(), index, &face) == 0) {
      // Bitmap-only fonts are refused: they have no outlines to scale, and GetSized divides by the
      // units per em.
      if (FT_IS_SCALABLE(face) && face->units_per_EM > 0) {
        ff = std::make_unique<FaceFile>();
        ff->ft = face;
        FT_Select_Charmap(face, FT_ENCODING_UNICODE);
        ff->hb = hb_ft_face_create_referenced(face);
        ff->family = face->family_name ? face->family_name : "";
        ff->upem = face->units_per_EM;
        const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
        // FreeType marks an absent OS/2 table with version 0xFFFF.
        const bool haveOs2 = os2 && os2->version != 0xFFFF;
        if (haveOs2 && int(os2->usWinAscent) + int(os2->usWinDescent) > 0) {
          ff->winAscent = os2->usWinAscent;
          ff->winDescent = os2->usWinDescent;
        } else {
          ff->winAscent = face->ascender;
          // FreeType gives the descender as negative below the baseline, while winDescent is a
          // positive distance.
          ff->winDescent = -face->descender;
        }
        if (ff->winAscent + ff->winDescent <= 0) {
          // With no usable metrics the cell becomes one em, for example 800 and 200 for 1000
          // units. GetSized divides by this sum.
          ff->winAscent = ff->upem * 4 / 5;
          ff->winDescent = ff->upem / 5;
        }
        ff->underlinePos = face->underline_position;
        ff->underlineThickness = face->underline_thickness > 0 ? face->underline_thickness : ff->upem / 14;
        ff->strikePos = haveOs2 && os2->yStrikeoutPosition > 0 ? os2->yStrikeoutPosition : ff->upem / 4;
        ff->strikeThickness = haveOs2 && os2->yStrikeoutSize > 0 ? os2->yStrikeoutSize : ff->underlineThickness;
        // Semi-bold (600) and heavier count as bold, so Shape does not embolden them a second
        // time.
        ff->bold = haveOs2 ? os2->usWeightClass >= 600 : (face->style_flags & FT_STYLE_FLAG_BOLD) != 0;
        ff->italic = (face->style_flags & FT_STYLE_FLAG_ITALIC) != 0;
      } else {
        FT_Done_Face(face);
      }
    }
    // Taken before the move, which leaves ff null; the object itself keeps its address.
    FaceFile* result = ff.get();
    faces_[key] = std::move(ff);  // a failed file is remembered as null
    return result;
  }

  // The file string belongs to the pattern and must not be freed. If no index is given, face 0 of
  // the file is used.
  FaceFile* FaceFromPattern(FcPattern* p) {
    FcChar8* file = nullptr;
    int index = 0;
    if (!p || FcPatternGetString(p, FC_FILE, 0, &file) != FcResultMatch || !file) return nullptr;
    FcPatternGetInteger(p, FC_INDEX, 0, &index);
    return LoadFace(reinterpret_cast<const char*>(file), index);
  }

  // Cached by name and style. The two closing bytes stand for bold and italic, so "Tahoma" in bold
  // upright has the key "tahoma" followed by 01 02. A request without any usable font is cached as
  // well and is not retried.
  std::shared_ptr<Resolved> Resolve(const std::string& name, bool bold, bool italic) {
    std::string key = LowerAscii(name);
    key += bold ? "\x01" : "\x02";
    key += italic ? "\x01" : "\x02";
    auto it = resolved_.find(key);
    if (it != resolved_.end()) return it->second;
    if (resolved_.size() >= kMaxResolved) {
      sized_.clear();  // keyed by Resolved addresses: must go with them
      resolved_.clear();
    }
    auto r = std::make_shared<Resolved>();
    r->bold = bold;
    r->italic = italic;
    if (fcOk_) {
      FcPattern* p = FcPatternCreate();
      // An empty name adds no family, which leaves the choice to fontconfig's defaults.
      if (!name.empty()) FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
      FcPatternAddInteger(p, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
      FcPatternAddInteger(p, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
      FcPatternAddBool(p, FC_SCALABLE, FcTrue);
      // Both substitutions must come before matching: they apply the configured aliases and fill
      // in the properties the request left open.
      FcConfigSubstitute(nullptr, p, FcMatchPattern);
      FcDefaultSubstitute(p);
      r->pattern = p;
      FcResult res = FcResultNoMatch;
      FcPattern* m = FcFontMatch(nullptr, p, &res);
      if (m) {
        r->primary = FaceFromPattern(m);
        // The matched pattern can go at once, because LoadFace keeps its own copy of the path.
        FcPatternDestroy(m);
      }
      if (!r->primary) {  // matched a file FreeType cannot use: take the first usable one in order
        BuildSorted(*r);
        for (int i = 0; r->sorted && i < r->sorted->nfont && !r->primary; ++i)
          r->primary = FaceFromPattern(r->sorted->fonts[i]);
      }
    }
    resolved_[key] = r;
    return r;
  }

  // Runs only when a fallback is first needed, as sorting the installed fonts is far slower than
  // one match. FcFalse turns trimming off, so fonts that add no new characters stay listed and can
  // stand in for one that fails to load.
  void BuildSorted(Resolved& r) {
    if (r.sortedBuilt) return;
    r.sortedBuilt = true;
    if (!r.pattern) return;
    FcResult res = FcResultNoMatch;
    r.sorted = FcFontSort(nullptr, r.pattern, FcFalse, nullptr, &res);
  }

  // Tries the primary face, then remembered answers, then the sorted list. If nothing covers the
  // character the primary is returned, and its missing-glyph shape is drawn. The result is null
  // only when there is no primary and no fallback either.
  FaceFile* FaceForChar(Resolved& r, char32_t cp) {
    if (r.primary && r.primary->Has(cp)) return r.primary;
    auto it = r.fallback.find(cp);
    if (it != r.fallback.end()) return it->second ? it->second : r.primary;
    BuildSorted(r);
    FaceFile* found = nullptr;
    for (int i = 0; r.sorted && i < r.sorted->nfont && !found; ++i) {
      FcPattern* f = r.sorted->fonts[i];
      FcCharSet* cs = nullptr;
      // The character set recorded by fontconfig rules out most candidates without opening their
      // files; Has then confirms the answer on the opened face.
      if (FcPatternGetCharSet(f, FC_CHARSET, 0, &cs) != FcResultMatch || !FcCharSetHasChar(cs, cp)) continue;
      FcBool scalable = FcTrue;
      if (FcPatternGetBool(f, FC_SCALABLE, 0, &scalable) == FcResultMatch && !scalable) continue;
      FaceFile* ff = FaceFromPattern(f);
      if (ff && ff->Has(cp)) found = ff;
    }
    if (r.fallback.size() >= kMaxFallbackChars) r.fallback.clear();
    r.fallback[cp] = found;
    return found ? found : r.primary;
  }

  // Turns a requested height into an em size and cell metrics. Example with ascent 900, descent
  // 300 and em 1000: height 20 gives ppem 17 and a cell of 15 + 5, while height -20 gives ppem 20
  // and a cell of 18 + 6.
  std::shared_ptr<Sized> GetSized(const FontRequest& req) {
    std::shared_ptr<Resolved> r = Resolve(req.Name, req.Bold, req.Italic);
    int h = req.Height == 0 ? kDefaultHeight : std::clamp(req.Height, -kMaxPpem, kMaxPpem);
    auto key = std::make_pair(r.get(), h);
    auto it = sized_.find(key);
    if (it != sized_.end()) return it->second;
    if (sized_.size() >= kMaxSizes) sized_.clear();
    auto s = std::make_shared<Sized>();
    s->res = r;
    const FaceFile* f = r->primary;
    const double winA = f ? f->winAscent : 4.0, winD = f ? f->winDescent : 1.0;
    const double upem = f ? f->upem : 5.0;
    if (h > 0) {
      // A positive height is the cell height: the em follows from the face's cell metrics, and the
      // cell reported is exactly the height asked for.
      s->ppem = std::clamp(int(std::lround(h * upem / (winA + winD))), 1, kMaxPpem);
      s->ascent = int(std::lround(h * winA / (winA + winD)));
      // Taken as the remainder, because rounding both parts separately could make the cell one
      // pixel off the requested height.
      s->descent = h - s->ascent;
    } else {
      s->ppem = std::max(1, -h);
      s->ascent = int(std::lround(s->ppem * winA / upem));
      s->descent = int(std::lround(s->ppem * winD / upem));
    }
    if (f) {
      const double scale = double(s->ppem) / f->upem;
      // At least one pixel, otherwise the line would vanish at small sizes.
      s->ulThick = std::max(1, int(std::lround(f->underlineThickness * scale)));
      // Fonts measure the underline upwards from the baseline, usually as a negative number; the
      // sign is turned to give a distance downwards.
      s->ulPos = int(std::lround(-f->underlinePos * scale));
      s->stThick = std::max(1, int(std::lround(f->strikeThickness * scale)));
      s->stPos = int(std::lround(f->strikePos * scale));
    }
    sized_[key] = s;
    return s;
  }

  hb_font_t* HbFont(Sized& s, FaceFile* f) {
    auto it = s.hbFonts.find(f);
    if (it != s.hbFonts.end()) return it->second;
    hb_font_t* font = hb_font_create(f->hb);
    hb_font_set_scale(font, s.ppem * 64, s.ppem * 64);  // positions come out in 26.6 pixels
    hb_font_set_ppem(font, unsigned(s.ppem), unsigned(s.ppem));
    s.hbFonts[f] = font;
    return font;
  }

  // Splits the text into runs, puts them in visual order, shapes each one and adds up the
  // advances. The result is cached by the raw UTF-8 text, also when it is empty.
  std::shared_ptr<const Shaped> Shape(Sized& s, const std::string& text) {
    auto it = s.layouts.find(text);
    if (it != s.layouts.end()) return it->second;
    auto out = std::make_shared<Shaped>();
    const std::u32string cps32 = DecodeUtf8(text);
    // With a primary face present FaceForChar cannot return null, so the entries of faceOf may be
    // used without a check.
    if (s.res->primary && !cps32.empty()) {
      const std::vector<uint32_t> cps(cps32.begin(), cps32.end());
      const int n = int(cps.size());
      std::vector<FaceFile*> faceOf(static_cast<size_t>(n), nullptr);
      for (int i = 0; i < n; ++i) {
        // Marks and joiners stay with the character before them when that face can draw them.
        if (i > 0 && IsJoinerOrMark(cps[i]) && (faceOf[i - 1]->Has(cps[i]) || cps[i] == 0x200D || cps[i] == 0x200C))
          faceOf[i] = faceOf[i - 1];
        else
          faceOf[i] = FaceForChar(*s.res, cps[i]);
      }
      const std::vector<uint8_t> level = BidiLevels(cps);
      // Runs share a face and an embedding level; each is shaped in its own direction, then the runs
      // are put into visual order.
      struct Run {
        int begin, end;
        uint8_t level;
      };
      std::vector<Run> runs;
      for (int i = 0; i < n;) {
        int j = i + 1;
        while (j < n && faceOf[j] == faceOf[i] && level[j] == level[i]) ++j;
        runs.push_back({i, j, level[i]});
        i = j;
      }
      const uint8_t maxLevel = *std::max_element(level.begin(), level.end());
      // Reverses every stretch at or above each level, highest level first. Example: runs A0 B1 C2
      // D1 stay as they are at level 2, where C stands alone, and become A D C B at level 1.
      for (uint8_t lv = maxLevel; lv >= 1; --lv) {
        for (size_t a = 0; a < runs.size();) {
          if (runs[a].level < lv) {
            ++a;
            continue;
          }
          size_t b = a;
          while (b < runs.size() && runs[b].level >= lv) ++b;
          std::reverse(runs.begin() + long(a), runs.begin() + long(b));
          a = b;
        }
      }
      // The pen keeps its fractions and only the glyph positions are rounded, so rounding errors
      // do not add up along the line.
      int64_t pen = 0;  // 26.6
      const int64_t boldExtra = int64_t(s.ppem) * 64 / 24;  // what FT_GlyphSlot_Embolden widens by
      for (const Run& run : runs) {
        FaceFile* f = faceOf[size_t(run.begin)];
        hb_buffer_clear_contents(buf_);
        // The whole text is passed with the run's range, so HarfBuzz sees the neighbouring
        // characters as context, which Arabic letters need to pick their joined forms.
        hb_buffer_add_utf32(buf_, cps.data(), n, unsigned(run.begin), run.end - run.begin);
        hb_buffer_set_direction(buf_, (run.level & 1) ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
        // Fills in only what is still unset, here script and language, so the direction set above
        // is kept.
        hb_buffer_guess_segment_properties(buf_);
        hb_shape(HbFont(s, f), buf_, nullptr, 0);
        unsigned count = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf_, &count);
        const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf_, &count);
        // Decided per run, because a fallback face may lack a style that the primary has, or the
        // reverse.
        const bool sb = s.res->bold && !f->bold;
        const bool si = s.res->italic && !f->italic;
        for (unsigned k = 0; k < count; ++k) {
          // After shaping, codepoint holds a glyph index rather than a character. HarfBuzz offsets
          // grow upwards, hence the changed sign for y.
          out->glyphs.push_back({f, info[k].codepoint, int(RoundPx(pen + pos[k].x_offset)),
                                 int(-RoundPx(pos[k].y_offset)), sb, si});
          // Glyphs without an advance, such as combining marks, are not widened, since that would
          // push the following text away.
          pen += pos[k].x_advance + (sb && pos[k].x_advance != 0 ? boldExtra : 0);
        }
      }
      // A negative total becomes 0, and the upper limit leaves room for callers to add a
      // coordinate.
      out->width = int(std::clamp<int64_t>(RoundPx(pen), 0, INT_MAX / 2));
    }
    if (s.layouts.size() >= kMaxLayoutsPerSize) s.layouts.clear();
    s.layouts[text] = out;
    return out;
  }

  // Renders a glyph once per face, size and synthetic style. If a step fails, the empty bitmap is
  // cached too, so the glyph is not tried again until the cache is emptied.
  std::shared_ptr<const GlyphBitmap> Glyph(FaceFile* f, int ppem, uint32_t gid, bool sb, bool si) {
    const GlyphKey key{f, gid, ppem, uint8_t((sb ? 1 : 0) | (si ? 2 : 0))};
    auto it = glyphs_.find(key);
    if (it != glyphs_.end()) return it->second;
    auto g = std::make_shared<GlyphBitmap>();
    bool sizeOk = f->currentPpem == ppem;
    if (!sizeOk && FT_Set_Pixel_Sizes(f->ft, 0, FT_UInt(ppem)) == 0) {
      f->currentPpem = ppem;
      sizeOk = true;
    }
    // Embedded bitmaps are refused so that an outline is loaded, which the slant and emboldening
    // below require.
    if (sizeOk && FT_Load_Glyph(f->ft, gid, FT_LOAD_TARGET_LIGHT | FT_LOAD_NO_BITMAP) == 0) {
      FT_GlyphSlot slot = f->ft->glyph;
      if (slot->format == FT_GLYPH_FORMAT_OUTLINE) {
        // Both effects change the outline, so they have to precede FT_Render_Glyph, which turns
        // the slot into a bitmap.
        if (si) FT_GlyphSlot_Oblique(slot);
        if (sb) FT_GlyphSlot_Embolden(slot);
      }
      if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) == 0) CopyBitmap(slot, *g);
    }
    const size_t bytes = g->Alpha.size() + sizeof(GlyphBitmap);
    // Checked before the new glyph is counted, so the fresh entry survives the clearing. Bitmaps
    // still held elsewhere live on through their shared pointers.
    if (glyphBytes_ + bytes > kMaxGlyphBytes) {
      glyphs_.clear();
      glyphBytes_ = 0;
    }
    glyphBytes_ += bytes;
    glyphs_[key] = g;
    return g;
  }

  // Copies the pixels out, because the slot belongs to the face and is overwritten by its next
  // load. A blank glyph leaves g at zero size.
  static void CopyBitmap(FT_GlyphSlot slot, GlyphBitmap& g) {
    const FT_Bitmap& bm = slot->bitmap;
    if (bm.rows == 0 || bm.width == 0 || !bm.buffer) return;
    if (bm.pixel_mode != FT_PIXEL_MODE_GRAY && bm.pixel_mode != FT_PIXEL_MODE_MONO) return;
    g.Width = int(bm.width);
    g.Height = int(bm.rows);
    // Left is the distance from the pen to the first column, Top the distance from the baseline up
    // to the first row.
    g.Left = slot->bitmap_left;
    g.Top = slot->bitmap_top;
    g.Alpha.resize(size_t(g.Width) * size_t(g.Height));
    const int pitch = bm.pitch;
    const int grays = bm.num_grays > 1 ? bm.num_grays : 256;
    for (int r = 0; r < g.Height; ++r) {
      const unsigned char* src = pitch >= 0 ? bm.buffer + size_t(r) * size_t(pitch)
                                            : bm.buffer + size_t(g.Height - 1 - r) * size_t(-pitch);
      uint8_t* dst = g.Alpha.data() + size_t(r) * size_t(g.Width);
      if (bm.pixel_mode == FT_PIXEL_MODE_MONO) {
        // The highest bit is the leftmost pixel: x = 9 reads bit 6 of byte 1.
        for (int x = 0; x < g.Width; ++x) dst[x] = (src[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
      } else if (grays == 256) {
        std::copy(src, src + g.Width, dst);
      } else {
        // Stretches other grey scales to 0..255: with 17 levels, value 8 becomes 8 * 255 / 16 =
        // 127.
        for (int x = 0; x < g.Width; ++x) dst[x] = uint8_t(std::min(255, src[x] * 255 / (grays - 1)));
      }
    }
  }

  std::mutex mu_;
  FT_Library lib_ = nullptr;
  bool fcOk_ = false;
  hb_buffer_t* buf_ = nullptr;
  std::map<std::pair<std::string, int>, std::unique_ptr<FaceFile>> faces_;
  std::unordered_map<std::string, std::shared_ptr<Resolved>> resolved_;
  // Holds raw addresses as keys, which stay valid because each Sized shares ownership of its
  // Resolved.
  std::map<std::pair<const Resolved*, int>, std::shared_ptr<Sized>> sized_;
  std::unordered_map<GlyphKey, std::shared_ptr<const GlyphBitmap>, GlyphKeyHash> glyphs_;
  // Approximate bytes held by glyphs_; it must be reset whenever that map is cleared.
  size_t glyphBytes_ = 0;
};

}  // namespace

// The first call from any of these functions creates the engine, and C++ makes that initialisation
// thread-safe.
TextLine Layout(const FontRequest& Font, const std::string& Text, bool WithGlyphs) {
  return Engine::Get().Layout(Font, Text, WithGlyphs);
}

std::string ResolvedFamily(const FontRequest& Font) { return Engine::Get().ResolvedFamily(Font); }

std::string FamilyForChar(const FontRequest& Font, char32_t Ch) { return Engine::Get().FamilyForChar(Font, Ch); }

}  // namespace varnix::canvastext

// fontconfig 2.14 loses a few hundred bytes while parsing its configuration files (inside
// FcInitLoadConfigAndFonts, unreachable from any caller). Every program that draws text inherits it,
// so the suppression travels with the code that calls fontconfig.
#if defined(__SANITIZE_ADDRESS__)
#define VARNIX_CANVAS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNIX_CANVAS_ASAN 1
#endif
#endif
#ifdef VARNIX_CANVAS_ASAN
// The leak checker looks this function up by its exact C name. The pattern covers every leak whose
// allocation passes through that library, so patterns and font sets the engine itself obtains from
// fontconfig are not reported either.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
