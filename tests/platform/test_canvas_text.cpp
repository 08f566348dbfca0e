// Text on the canvas: face choice through fontconfig, extents, where ink lands, the solid-brush text
// cell, bold, fallback for other scripts, clipping, malformed UTF-8 and use from several threads.
#include <climits>
#include <thread>

#include "platform/VNCanvasText.h"
#include "test_canvas_support.h"

namespace varnix {
namespace {

using test::TestSurface;

// Right and Bottom are exclusive and shared edges count as inside. An ink box with no ink is
// {0,0,0,0}, which fails against an outer box such as {10,10,40,30}, so drawing nothing doesn't
// pass there.
bool Contains(const TRect& outer, const TRect& inner) {
  return inner.Left >= outer.Left && inner.Top >= outer.Top && inner.Right <= outer.Right &&
         inner.Bottom <= outer.Bottom;
}

// Glyphs may overhang their advance by an anti-aliased pixel at either end (a 't' or 'r' at the end,
// a 'T' at the start), as in any font rasteriser; vertically the cell holds all ink.
bool ContainsWithOverhang(const TRect& cell, const TRect& ink) {
  return Contains({cell.Left - 1, cell.Top, cell.Right + 1, cell.Bottom}, ink);
}

TEST(CanvasFonts, ToolkitFamiliesResolveToTheInstalledMetricFonts) {
  // The expected names are installed families, not the requested ones, so this test needs DejaVu
  // Sans and Liberation Sans on the machine.
  EXPECT_EQ(VNResolveFontFamily("Tahoma"), "DejaVu Sans");
  EXPECT_EQ(VNResolveFontFamily("Tahoma", true), "DejaVu Sans");
  EXPECT_EQ(VNResolveFontFamily("Arial"), "Liberation Sans");
  EXPECT_EQ(VNResolveFontFamily("arial", true), "Liberation Sans") << "family names are case-insensitive";
  EXPECT_FALSE(VNResolveFontFamily("No Such Family 12345").empty()) << "unknown names fall back to a default";
}

TEST(CanvasText, ExtentGrowsWithLengthAndHeight) {
  TVNCanvas cv;
  cv.Font().SetName("Arial");
  cv.Font().SetHeight(16);
  const TSize a = cv.TextExtent("Img");
  const TSize b = cv.TextExtent("Img_0001");
  const TSize c = cv.TextExtent("Img_0001.jpeg");
  EXPECT_GT(a.cx, 0);
  EXPECT_LT(a.cx, b.cx);
  EXPECT_LT(b.cx, c.cx);
  EXPECT_EQ(a.cy, b.cy) << "the height is the cell, whatever the letters";
  cv.Font().SetHeight(32);
  const TSize big = cv.TextExtent("Img_0001.jpeg");
  // Twice the height should give about twice the width, but glyph widths need not scale exactly.
  // If the text is 90 pixels wide at height 16, anything from 154 to 206 passes at height 32.
  EXPECT_GT(big.cx, c.cx * 17 / 10);
  EXPECT_LT(big.cx, c.cx * 23 / 10);
  EXPECT_EQ(cv.TextWidth("Img_0001.jpeg"), big.cx);
  EXPECT_EQ(cv.TextHeight("x"), big.cy);
  EXPECT_EQ(cv.TextExtent("").cx, 0);
}

TEST(CanvasText, PositiveHeightIsTheCellAndNegativeHeightTheEm) {
  TVNCanvas cv;
  for (const char* family : {"Tahoma", "Arial"}) {
    cv.Font().SetName(family);
    for (const int h : {8, 11, 13, 20, 37, 100}) {
      cv.Font().SetHeight(h);
      EXPECT_EQ(cv.TextHeight("Ag"), h) << family;
      cv.Font().SetHeight(-h);
      // Both faces' cells are taller than their em (ascent + descent over units per em > 1.1).
      EXPECT_GT(cv.TextHeight("Ag"), h + h / 20) << family << " em " << h;
      EXPECT_LT(cv.TextHeight("Ag"), h * 13 / 10 + 2) << family << " em " << h;
    }
  }
  TVNFont f;
  // A point size is stored as a negative em height. At 96 pixels per inch, 8 * 96 / 72 is 10.67,
  // rounded to 11; going back, 11 * 72 / 96 is 8.25, which gives 8 again.
  f.SetSize(8);
  EXPECT_EQ(f.Height(), -11);
  EXPECT_EQ(f.Size(), 8);
}

struct TextFixture : ::testing::Test {
  // The surface must be declared before the canvas, because members are built in declaration order
  // and cv draws into the pixels s owns. GoogleTest makes a new fixture for each test, so s starts
  // out white.
  TestSurface s{220, 60};
  TVNCanvas cv{s.Surface()};
  void SetUp() override {
    cv.Font().SetName("Tahoma");
    cv.Font().SetHeight(18);
    cv.Font().SetColor(clBlack);
  }
};

TEST_F(TextFixture, CaptionInkStaysInsideItsExtentBox) {
  for (const char* text : {"Holiday 2019 (12).jpg", "ligature office fjord", "gypsy jqy"}) {
    // Each text gets its own surface, since ink left from the previous one would widen the
    // bounding box.
    TestSurface t(220, 60);
    TVNCanvas c(t.Surface());
    c.Font().Assign(cv.Font());
    c.Brush().SetStyle(bsClear);
    const TSize e = c.TextExtent(text);
    c.TextOut(10, 12, text);
    const TRect ink = t.InkBox(clWhite);
    ASSERT_GT(ink.Right, ink.Left) << "no ink for " << text;
    EXPECT_TRUE(Contains({10, 12, 10 + e.cx, 12 + e.cy}, ink))
        << text << ": ink " << ink.Left << "," << ink.Top << "-" << ink.Right << "," << ink.Bottom
        << " extent " << e.cx << "x" << e.cy;
    // The ink reaches close to both ends of the box: the extent is the text, not a guess.
    EXPECT_LE(ink.Left - 10, 3);
    // The lower bound on the extent comes from the containment check and the upper bound from
    // here: a box padded by more than 3 pixels at the right fails.
    EXPECT_LE(10 + e.cx - ink.Right, 3);
    // TextOut leaves the pen at the end of the text on the same Y, so a following piece can carry
    // on from there.
    EXPECT_EQ(c.PenPos().X, 10 + e.cx);
    EXPECT_EQ(c.PenPos().Y, 12);
  }
}

TEST_F(TextFixture, TopAlignedBaselineWithDescendersBelowIt) {
  cv.Brush().SetStyle(bsClear);
  cv.TextOut(5, 10, "xxxx");
  // The letter x stands on the baseline, so the exclusive bottom of its ink box is the baseline
  // row itself.
  const TRect xs = s.InkBox(clWhite);
  TestSurface t(220, 60);
  TVNCanvas c(t.Surface());
  c.Font().Assign(cv.Font());
  c.Brush().SetStyle(bsClear);
  c.TextOut(5, 10, "pppp");
  const TRect ps = t.InkBox(clWhite);
  EXPECT_GT(xs.Top, 10) << "x-height letters start below the top of the cell";
  EXPECT_GT(ps.Bottom, xs.Bottom + 2) << "descenders go below the baseline";
  // The text is drawn at Y 10, so the baseline is expected at 24, and 23 to 25 is accepted for
  // rounding and soft edges.
  EXPECT_NEAR(xs.Bottom, 10 + 14, 1) << "baseline at Y + ascent (18 px DejaVu cell: ascent 14)";
}

TEST_F(TextFixture, SolidBrushPaintsExactlyTheTextCell) {
  cv.Brush().SetStyle(bsSolid);
  cv.Brush().SetColor(clSilver);
  const TSize e = cv.TextExtent("Page 2");
  cv.TextOut(30, 20, "Page 2");
  // Silver differs from the white background, so the whole painted cell counts as ink here, not
  // just the letters. That is why the box can be compared exactly with the extent.
  const TRect box = s.InkBox(clWhite);
  EXPECT_EQ(box.Left, 30);
  EXPECT_EQ(box.Top, 20);
  EXPECT_EQ(box.Right, 30 + e.cx);
  EXPECT_EQ(box.Bottom, 20 + e.cy);
  int black = 0;
  for (int y = box.Top; y < box.Bottom; ++y)
    for (int x = box.Left; x < box.Right; ++x) {
      const TColor c = s.At(x, y);
      EXPECT_EQ(GetRValue(c), GetGValue(c));  // grey between silver and black: blended, no colour cast
      // 0xC0 is silver's channel value and the lightest a blend of black over silver can be. A
      // white pixel left unpainted inside the cell would show 255 and fail.
      EXPECT_LE(GetRValue(c), 0xC0);
      black += c == clBlack;
    }
  EXPECT_GT(black, 5);
}

TEST_F(TextFixture, FontColourIsBlendedAntiAliased) {
  cv.Brush().SetStyle(bsClear);
  cv.Font().SetColor(clRed);
  cv.TextOut(4, 4, "Warmth and colour");
  int full = 0, partial = 0;
  // Red is 255,0,0 and white 255,255,255, so blending moves only green and blue, and both by the
  // same amount: half coverage gives about 255,127,127.
  for (TColor c : s.Pixels()) {
    if (c == clWhite) continue;
    EXPECT_EQ(GetRValue(c), 255) << "red on white keeps full red";
    EXPECT_EQ(GetGValue(c), GetBValue(c));
    (c == clRed ? full : partial)++;
  }
  EXPECT_GT(full, 20);
  EXPECT_GT(partial, 20) << "edges are anti-aliased";
}

TEST_F(TextFixture, BoldIsWiderAndDarker) {
  const std::string text = "Contact sheet";
  cv.Brush().SetStyle(bsClear);
  const TSize regular = cv.TextExtent(text);
  cv.TextOut(2, 2, text);
  const int64_t regularInk = s.Ink();
  for (const char* family : {"Tahoma", "Arial"}) {
    TestSurface b(220, 60);
    TVNCanvas bc(b.Surface());
    bc.Font().Assign(cv.Font());
    bc.Font().SetName(family);
    bc.Brush().SetStyle(bsClear);
    // The plain width is measured again for each family, before the style changes, because the
    // regular extent above holds for Tahoma only.
    const TSize plain = bc.TextExtent(text);
    bc.Font().SetStyle({fsBold});
    const TSize bold = bc.TextExtent(text);
    bc.TextOut(2, 2, text);
    EXPECT_GT(bold.cx, plain.cx) << family;
    EXPECT_EQ(bold.cy, plain.cy) << family;
    // regularInk was drawn with Tahoma, so only the same family can be compared with it. Regular
    // ink of 8000 would need more than 10000 in bold.
    if (std::string(family) == "Tahoma") {
      EXPECT_GT(b.Ink(), regularInk * 5 / 4);
    }
    EXPECT_TRUE(ContainsWithOverhang({2, 2, 2 + bold.cx, 2 + bold.cy}, b.InkBox(clWhite))) << family;
  }
  EXPECT_GT(regular.cx, 0);
}

TEST_F(TextFixture, UnderlineAndStrikeOutAddInkInsideTheCell) {
  cv.Brush().SetStyle(bsClear);
  cv.TextOut(2, 2, "under");
  const int64_t plain = s.Ink();
  TestSurface u(220, 60);
  TVNCanvas uc(u.Surface());
  uc.Font().Assign(cv.Font());
  uc.Font().SetStyle({fsUnderline, fsStrikeOut});
  uc.Brush().SetStyle(bsClear);
  uc.TextOut(2, 2, "under");
  const TSize e = uc.TextExtent("under");
  EXPECT_GT(u.Ink(), plain);
  EXPECT_TRUE(ContainsWithOverhang({2, 2, 2 + e.cx, 2 + e.cy}, u.InkBox(clWhite)));
  // The lines span the text's advance exactly: ink in the first and last column of the cell.
  bool first = false, last = false;
  // The rows of the two lines aren't assumed, so the full height of the first and last columns is
  // searched. Only pure black counts, which keeps a faint glyph edge from passing for a line.
  for (int y = 2; y < 2 + e.cy; ++y) {
    first |= u.At(2, y) == clBlack;
    last |= u.At(2 + e.cx - 1, y) == clBlack;
  }
  EXPECT_TRUE(first && last);
}

// Characters outside Latin: drawn by the face itself or through fallback, never as missing-glyph boxes
// when an installed font has them.
struct ScriptCase {
  // Also becomes the test's name suffix, so it has to be unique and made of characters GoogleTest
  // accepts in names.
  const char* name;
  const char* text;
  // One character taken from the text. The font lookup is asked for it to decide whether the
  // machine can draw this script at all.
  char32_t probe;
};
const ScriptCase kScripts[] = {
    {"Greek", "Ελληνικά", U'λ'},
    {"Cyrillic", "Фотографии", U'Ф'},
    {"Hebrew", "שלום", U'ש'},
    {"Arabic", "صورة", U'ص'},
    {"Japanese", "日本の写真", U'日'},
    {"Chinese", "照片", U'照'},
    {"Korean", "사진", U'사'},
};

class CanvasScripts : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(CanvasScripts, RenderRealGlyphs) {
  const ScriptCase& c = GetParam();
  const std::string family = VNFontFamilyForChar("Tahoma", false, c.probe);
  if (family.empty()) GTEST_SKIP() << "no installed font has " << c.name << " characters";
  TestSurface s(200, 40), tofu(200, 40);
  TVNCanvas cv(s.Surface()), tc(tofu.Surface());
  for (TVNCanvas* k : {&cv, &tc}) {
    k->Font().SetName("Tahoma");
    k->Font().SetHeight(20);
    k->Brush().SetStyle(bsClear);
  }
  cv.TextOut(4, 4, c.text);
  // As many code points that no font has (unassigned, private plane 16) give the missing-glyph look.
  std::string missing;
  // Counts code points rather than bytes, so both lines hold the same number of characters: the
  // two Chinese ones take six bytes but give two missing glyphs. The four bytes added encode
  // U+10FFFD.
  for (size_t i = 0, n = canvastext::DecodeUtf8(c.text).size(); i < n; ++i) missing += "\xF4\x8F\xBF\xBD";
  tc.TextOut(4, 4, missing);
  EXPECT_GT(s.Ink(), 200) << c.name << " drawn with " << family;
  // Had the script fallen back to boxes, both surfaces would tend to show the same row of them.
  // Different pixels mean real glyphs were drawn.
  EXPECT_NE(s.Pixels(), tofu.Pixels()) << c.name << " came out as missing-glyph boxes";
  const TSize e = cv.TextExtent(c.text);
  EXPECT_GT(e.cx, 0);
  EXPECT_TRUE(Contains({0, 0, 200, 40}, s.InkBox(clWhite)));
}

INSTANTIATE_TEST_SUITE_P(Scripts, CanvasScripts, ::testing::ValuesIn(kScripts),
                         [](const auto& info) { return std::string(info.param.name); });

// Glyph bitmaps are cached and shared, so a glyph's position in a line can be found by identity.
int XOfChar(const canvastext::TextLine& line, const canvastext::FontRequest& f, const char* ch, int nth = 0) {
  // The character is laid out alone with the same font request to get its shared bitmap. If that
  // doesn't yield exactly one glyph there is nothing to search for, and INT_MIN is returned.
  const canvastext::TextLine one = canvastext::Layout(f, ch, true);
  if (one.Glyphs.size() != 1) return INT_MIN;
  // nth drops only when the bitmap matches, since the right side of && isn't evaluated otherwise.
  // With nth 1 the first match lowers it to 0 and the second one returns its X.
  for (const auto& g : line.Glyphs)
    if (g.Bitmap == one.Glyphs[0].Bitmap && nth-- == 0) return g.X;
  return INT_MIN;
}

TEST(CanvasBidi, RightToLeftRunsAreReversedInsideALeftToRightLine) {
  const canvastext::FontRequest f{"Tahoma", 20, false, false};
  {
    // Alef comes first in memory, but the expected order on screen is IMG_, bet, alef, .jpg.
    const auto line = canvastext::Layout(f, "IMG_\u05D0\u05D1.jpg", true);  // alef bet
    const int underscore = XOfChar(line, f, "_"), alef = XOfChar(line, f, "\u05D0"), bet = XOfChar(line, f, "\u05D1");
    const int dot = XOfChar(line, f, ".");
    // A character that isn't found gives INT_MIN, which would pass as standing left of everything,
    // so the Hebrew letters must be found before positions are compared.
    ASSERT_NE(alef, INT_MIN);
    ASSERT_NE(bet, INT_MIN);
    EXPECT_LT(underscore, bet);
    EXPECT_LT(bet, alef) << "Hebrew reads right to left";
    EXPECT_LT(alef, dot) << "the extension stays after the name";
  }
  {
    // Digits form a left-to-right run inside the Hebrew one, so from the left the screen shows 1,
    // 2, a space, bet, alef.
    const auto line = canvastext::Layout(f, "\u05D0\u05D1 12", true);
    const int one = XOfChar(line, f, "1"), two = XOfChar(line, f, "2");
    const int alef = XOfChar(line, f, "\u05D0"), bet = XOfChar(line, f, "\u05D1");
    EXPECT_LT(one, two) << "numbers keep their own order";
    EXPECT_LT(two, bet) << "a number after Hebrew stands to its left";
    EXPECT_LT(bet, alef);
  }
  {
    // The counterpart with Latin letters: here the number stays to the right of the text it
    // follows.
    const auto line = canvastext::Layout(f, "ab 12", true);
    EXPECT_LT(XOfChar(line, f, "b"), XOfChar(line, f, "1"));
    EXPECT_LT(XOfChar(line, f, "a"), XOfChar(line, f, "b"));
  }
}

TEST(CanvasFallback, CjkComesFromAnotherFaceWhenTheFirstLacksIt) {
  const std::string f = VNFontFamilyForChar("Tahoma", false, U'日');
  if (f.empty()) GTEST_SKIP() << "no CJK font installed (fonts-noto-cjk or similar)";
  EXPECT_NE(f, "DejaVu Sans");
  EXPECT_EQ(VNFontFamilyForChar("Tahoma", false, U'a'), "DejaVu Sans");
  EXPECT_EQ(VNFontFamilyForChar("Tahoma", false, U'\U0010FFFD'), "") << "no font has plane-16 private use";
  // Mixed text: the Latin part keeps its width, the CJK part adds to it.
  TVNCanvas cv;
  cv.Font().SetHeight(20);
  // The two CJK characters at height 20 must add more than 20 pixels between them, so losing them
  // or drawing them with no width fails.
  EXPECT_GT(cv.TextWidth("IMG_日本.jpg"), cv.TextWidth("IMG_.jpg") + 20);
}

TEST_F(TextFixture, TextPastEveryEdgeIsClipped) {
  // The first four lie partly or wholly off the surface. The others sit near the int limits, where
  // adding a text width or height to the position would overflow an int.
  const int positions[][2] = {{-30, -8},  {200, 50},       {-5, 30},        {150, -10},
                              {INT_MIN, 0}, {INT_MAX - 5, 5}, {0, INT_MIN + 3}, {5, INT_MAX - 10}};
  for (const bool bottomUp : {false, true}) {
    for (const int bpp : {24, 32}) {
      TestSurface t(60, 20, bpp, bottomUp);
      TVNCanvas c(t.Surface());
      c.Font().Assign(cv.Font());
      for (const TBrushStyle bs : {bsSolid, bsClear}) {
        c.Brush().SetStyle(bs);
        c.Brush().SetColor(clSilver);
        for (auto& p : positions) {
          c.TextOut(p[0], p[1], "Caption_that_is_far_too_long.jpg");
          // The sum is made in 64 bits and then capped, because INT_MAX - 5 + 20 would overflow an
          // int in the test itself.
          const int r = int(std::min<int64_t>(int64_t(p[0]) + 20, INT_MAX));
          const int b = int(std::min<int64_t>(int64_t(p[1]) + 10, INT_MAX));
          c.TextRect({p[0], p[1], r, b}, p[0], p[1], "Clipped ygq");
        }
      }
      EXPECT_TRUE(t.GuardsIntact()) << bpp << (bottomUp ? " bottom-up" : "");
      // Guards alone would also hold if nothing were drawn. The position -30,-8 with its 18 pixel
      // cell still covers rows 0 to 9, so some ink must appear.
      EXPECT_GT(t.Ink(), 0);
    }
  }
  // Huge fonts are capped, not allocated at any size asked for.
  TestSurface t(60, 20);
  TVNCanvas c(t.Surface());
  // INT_MIN has no positive counterpart in an int, so turning this em height into a size by plain
  // negation would overflow.
  c.Font().SetHeight(INT_MIN);
  c.TextOut(-100, -100, "W");
  c.Font().SetHeight(INT_MAX);
  c.TextOut(-100, -100, "W");
  EXPECT_TRUE(t.GuardsIntact());
}

TEST_F(TextFixture, TextRectClipsToItsRectangleAndFillsItWithASolidBrush) {
  // No style is set, so the expected fill relies on the brush being solid once it has a colour.
  cv.Brush().SetColor(clSilver);
  cv.TextRect({10, 10, 40, 30}, 12, 12, "A long caption here");
  // The fill covers the whole rectangle, including the two pixel margin left of and above the text
  // at 12,12, so the box must match the rectangle and not the text cell.
  const TRect box = s.InkBox(clWhite);
  EXPECT_EQ(box.Left, 10);
  EXPECT_EQ(box.Top, 10);
  EXPECT_EQ(box.Right, 40);
  EXPECT_EQ(box.Bottom, 30);
  TestSurface t(220, 60);
  TVNCanvas c(t.Surface());
  c.Font().Assign(cv.Font());
  c.Brush().SetStyle(bsClear);
  c.TextRect({10, 10, 40, 30}, 12, 12, "A long caption here");
  EXPECT_TRUE(Contains({10, 10, 40, 30}, t.InkBox(clWhite)));
}

TEST(CanvasUtf8, MalformedSequencesBecomeReplacementCharacters) {
  struct Case {
    std::string in;
    std::u32string out;
  };
  // Each byte that can't be part of a valid sequence becomes its own U+FFFD, so a cut short pair
  // gives two and a surrogate three. The last case passes its length explicitly, since a plain
  // literal would end at the NUL.
  const Case cases[] = {
      {"abc", U"abc"},
      {"\xCE\xBB", U"\u03BB"},
      {"\xE6\x97\xA5", U"\u65E5"},
      {"\xF0\x9F\x93\xB7", U"\U0001F4F7"},
      {"\xFF", U"\uFFFD"},
      {"\xC0\xAF", U"\uFFFD\uFFFD"},          // overlong
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xE6\x97", U"\uFFFD\uFFFD"},            // cut short
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(canvastext::DecodeUtf8(c.in), c.out);
  TestSurface s(50, 20);
  TVNCanvas cv(s.Surface());
  cv.TextOut(0, 0, "\xFF\xFE bad \xC3");
  // The three bad bytes must show up as visible width around the word instead of being dropped.
  EXPECT_GT(cv.TextWidth("\xFF\xFE bad \xC3"), cv.TextWidth(" bad "));
  EXPECT_TRUE(s.GuardsIntact());
}

TEST(CanvasThreads, SeparateCanvasesDrawTheSameFromManyThreads) {
  const std::vector<std::string> captions = {"IMG_0001.jpg", "Ελληνικά.png", "holiday (3).tif", "日本.bmp",
                                             "Page 12", "a", "WWWWWWWWWW"};
  // The variant alone fixes font and style, so equal variants must give equal pixels: 7 is Arial,
  // height 14, regular, and 6 is Tahoma, height 13, bold. Variants 0 to 9 all differ in family or
  // height.
  auto render = [&](int variant) {
    TestSurface s(160, 40);
    TVNCanvas cv(s.Surface());
    cv.Font().SetName(variant % 2 ? "Arial" : "Tahoma");
    cv.Font().SetHeight(12 + variant % 5);
    cv.Font().SetStyle(variant % 3 == 0 ? TFontStyles{fsBold} : TFontStyles{});
    for (size_t i = 0; i < captions.size(); ++i) cv.TextOut(int(i) * 3, int(i) * 4, captions[i]);
    return s.Pixels();
  };
  std::vector<std::vector<TColor>> expected;
  // The reference pictures are drawn on one thread before the others start, and are only read
  // after that.
  for (int v = 0; v < 10; ++v) expected.push_back(render(v));
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed, and the counts are read after
  // the join.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // The offset by t makes threads in the same round draw different variants. Over 20 rounds
        // each thread draws every variant twice; thread 3 in round 8 takes variant 1.
        const int v = (t + round) % 10;
        if (render(v) != expected[size_t(v)]) ++mismatches[size_t(t)];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[size_t(t)], 0) << "thread " << t;
}

}  // namespace
}  // namespace varnix
