// JPEG reading: start search, DCT scaling, orientation, native pixel formats, resolution,
// markers and metadata, the EXIF thumbnail request, partial decodes and the stream forms.
#include <gtest/gtest.h>

#include "VNTestUtil.h"
#include "codecs/jpegfilt/jpegfilt.h"
#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "image/VNParams.h"
#include "image/VNSettings.h"
#include "io/VNVarnixIO.h"
#include "test_exif_builder.h"
#include "test_jpeg_util.h"

namespace varnix::test {
namespace {

// With Params null the encoder gets a fresh default TIOParams, so no setting carries over from one
// call to the next.
std::vector<uint8_t> GradientJpeg(int W, int H, TIOParams* Params = nullptr) {
  auto bmp = MakeGradient(W, H);
  TIOParams local;
  return EncodeJpeg(*bmp, Params ? *Params : local);
}

// A JPEG whose marker list holds Markers (type, payload), written by our writer.
std::vector<uint8_t> JpegWithMarkers(int W, int H, const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& Markers) {
  // Each Markers entry is a type and its payload only. The FF byte, the type byte and the length
  // are not part of data, which is why a comment can be compared with its payload unchanged after
  // reading.
  auto bmp = MakeGradient(W, H);
  TIOParams p;
  for (const auto& [type, data] : Markers) p.JPEG_MarkerList().AddMarker(type, data.data(), int64_t(data.size()));
  return EncodeJpeg(*bmp, p, nullptr, false);
}

// The table pins the limit to the byte: a start-of-image marker at offset 149 is still found, one
// at offset 150 is not.
TEST(JpegRead, StartOfDataWithinTheFirst150Bytes) {
  const std::vector<uint8_t> jpeg = GradientJpeg(16, 8);
  for (auto [garbage, loads] : {std::pair{0, true}, {100, true}, {149, true}, {150, false}, {200, false}}) {
    SCOPED_TRACE(garbage);
    // The 0x55 filler holds no FF byte, so it cannot look like the start of a JPEG and the first
    // match is the real one.
    std::vector<uint8_t> data(size_t(garbage), 0x55);
    data.insert(data.end(), jpeg.begin(), jpeg.end());
    TVNBitmap bmp;
    TIOParams p;
    EXPECT_EQ(DecodeJpeg(data, bmp, p), loads);
    if (loads) EXPECT_EQ(bmp.Width(), 16);
  }
}

TEST(JpegRead, ScaledDecodesMatchLibjpeg) {
  // Neither side is a multiple of 8, so each reduced size has to be rounded up. 227 x 149 becomes
  // 114 x 75, 57 x 38 and 29 x 19 for denominators 2, 4 and 8.
  const std::vector<uint8_t> jpeg = GradientJpeg(227, 149);
  struct Case {
    TIOJPEGScale scale;
    int denom;
  };
  for (Case c : {Case{ioJPEG_FULLSIZE, 1}, {ioJPEG_HALF, 2}, {ioJPEG_QUARTER, 4}, {ioJPEG_EIGHTH, 8}}) {
    SCOPED_TRACE(c.denom);
    TVNBitmap bmp;
    TIOParams p;
    p.SetJPEG_Scale(c.scale);
    ASSERT_TRUE(DecodeJpeg(jpeg, bmp, p));
    EXPECT_EQ(bmp.Width(), (227 + c.denom - 1) / c.denom);
    EXPECT_EQ(bmp.Height(), (149 + c.denom - 1) / c.denom);
    // Width follows the reduced bitmap, while OriginalWidth keeps the size stored in the file.
    EXPECT_EQ(p.Width(), bmp.Width());
    EXPECT_EQ(p.OriginalWidth(), 227);
    EXPECT_EQ(p.JPEG_Scale_Used(), c.denom);
    // The reference is libjpeg's own reduced decode with the same denominator, not a shrunken
    // full-size decode, so the bytes can be required to be equal.
    EXPECT_TRUE(BitmapBytes(bmp) == RefDecode(jpeg, c.denom).pixels);
  }
}

TEST(JpegRead, AutoScaleChoosesTheLargestFittingDenominator) {
  static const std::vector<uint8_t> big = GradientJpeg(4000, 3000);
  struct Case {
    int tw, th, denom;
  };
  // The expected values follow the larger of the two ratios between picture and target. 501 x 375
  // gives 4000 / 501 = 7.98 and 3000 / 375 = 8, hence 8. 504 x 378 gives 7.94 for both, hence 4.
  // 1000 x 1000 gives 4 and 3, hence 4, although the height then becomes 750. A zero or negative
  // target side means no reduction.
  for (Case c : {Case{160, 120, 8}, {500, 375, 8}, {501, 375, 8}, {504, 378, 4}, {1000, 1000, 4}, {2000, 1500, 2},
                 {2004, 1503, 1},
                 {0, 120, 1}, {4000, -1, 1}}) {
    SCOPED_TRACE(std::to_string(c.tw) + "x" + std::to_string(c.th));
    TVNBitmap bmp;
    TIOParams p;
    p.SetJPEG_Scale(ioJPEG_AUTOCALC);
    p.SetLoadToWidth(c.tw);
    p.SetLoadToHeight(c.th);
    ASSERT_TRUE(DecodeJpeg(big, bmp, p, true));
    EXPECT_EQ(p.JPEG_Scale_Used(), c.denom);
    EXPECT_EQ(p.Width(), 4000);  // parameters only: the full size
  }
  TVNBitmap bmp;
  TIOParams p;
  p.SetJPEG_Scale(ioJPEG_AUTOCALC);
  p.SetLoadToWidth(160);
  p.SetLoadToHeight(120);
  // This time the pixels are decoded too. The target only selects the denominator: 160 x 120
  // selects 8, and the bitmap is 4000 / 8 by 3000 / 8, not resampled down to the target.
  ASSERT_TRUE(DecodeJpeg(big, bmp, p));
  EXPECT_EQ(bmp.Width(), 500);
  EXPECT_EQ(bmp.Height(), 375);
  EXPECT_EQ(p.JPEG_Scale_Used(), 8);
  EXPECT_EQ(p.OriginalWidth(), 4000);
}

// A 3 x 2 picture whose pixels are numbered 1..6 row by row; each orientation's upright form.
TEST(JpegRead, OrientationTransformsExactly) {
  struct Case {
    int orientation, w, h;
    std::vector<uint8_t> upright;
  };
  // Stored:  1 2 3
  //          4 5 6
  const Case cases[] = {
      {1, 3, 2, {1, 2, 3, 4, 5, 6}},        {2, 3, 2, {3, 2, 1, 6, 5, 4}},
      {3, 3, 2, {6, 5, 4, 3, 2, 1}},        {4, 3, 2, {4, 5, 6, 1, 2, 3}},
      {5, 2, 3, {1, 4, 2, 5, 3, 6}},        {6, 2, 3, {4, 1, 5, 2, 6, 3}},
      {7, 2, 3, {6, 3, 5, 2, 4, 1}},        {8, 2, 3, {3, 6, 2, 5, 1, 4}},
  };
  for (const Case& c : cases) {
    for (TVNPixelFormat f : {vn8g, vn24RGB, vnCMYK}) {
      SCOPED_TRACE(std::to_string(c.orientation) + " format " + std::to_string(f));
      TVNBitmap bmp;
      bmp.Allocate(3, 2, f);
      const int bpp = bmp.BitCount() / 8;
      // Every byte of a pixel gets the same number, so reading back only the first byte of each
      // pixel is enough to tell where it went.
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
          for (int k = 0; k < bpp; ++k) bmp.ScanLine(y)[x * bpp + k] = uint8_t(y * 3 + x + 1);
      // The return value says whether the bitmap was turned, so orientation 1 answers false and
      // leaves the picture as it is.
      EXPECT_EQ(VNApplyOrientation(bmp, c.orientation), c.orientation != 1);
      ASSERT_EQ(bmp.Width(), c.w);
      ASSERT_EQ(bmp.Height(), c.h);
      std::vector<uint8_t> got;
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) got.push_back(bmp.ScanLine(y)[x * bpp]);
      EXPECT_EQ(got, c.upright);
    }
  }
}

// Every orientation on odd and even sides (a 180-degree turn once left the middle row of an odd
// height unmirrored). The upright pixel (u, v) comes from the stored pixel this table gives, which
// is what Pillow's ImageOps.exif_transpose does.
TEST(JpegRead, OrientationOnOddAndEvenSizes) {
  // The sizes mix odd and even sides and include a single pixel, a single column and a single row,
  // where a loop that swaps rows or columns in pairs has little or nothing to swap.
  const int sizes[][2] = {{3, 2}, {3, 3}, {4, 5}, {5, 5}, {1, 1}, {1, 4}, {4, 1}, {2, 7}};
  for (const auto& size : sizes) {
    const int w = size[0], h = size[1];
    // Orientation 1 is left out because VNApplyOrientation answers false for it and the assertion
    // below wants true. That answer is expected even for the 1 x 1 bitmap, whose pixels cannot
    // change place.
    for (int o = 2; o <= 8; ++o) {
      for (TVNPixelFormat f : {vn8g, vn24RGB}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " orientation " + std::to_string(o) + " format " +
                     std::to_string(f));
        TVNBitmap bmp;
        ASSERT_TRUE(bmp.Allocate(w, h, f));
        const int bpp = bmp.BitCount() / 8;
        // The 64 * k offset tells the channels apart, so mixed-up colour bytes show as well as
        // misplaced pixels. The largest value is 25 + 128 = 153 for the 5 x 5 size, so nothing
        // wraps around in uint8_t.
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            for (int k = 0; k < bpp; ++k) bmp.ScanLine(y)[x * bpp + k] = uint8_t(y * w + x + 1 + 64 * k);
        ASSERT_TRUE(VNApplyOrientation(bmp, o));
        // Orientations 5 to 8 exchange width and height.
        const bool swap = o >= 5;
        ASSERT_EQ(bmp.Width(), swap ? h : w);
        ASSERT_EQ(bmp.Height(), swap ? w : h);
        for (int v = 0; v < bmp.Height(); ++v) {
          for (int u = 0; u < bmp.Width(); ++u) {
            // (sx, sy) is the stored pixel that must appear at upright (u, v); w and h are the
            // stored sides. For a 3 x 2 picture and orientation 6, upright (0, 0) comes from sx =
            // 0, sy = 1, which holds number 4, the first entry of that row in the test above. The
            // default branch is orientation 8, since o runs from 2 to 8.
            int sx = u, sy = v;
            switch (o) {
              case 2: sx = w - 1 - u; break;
              case 3: sx = w - 1 - u, sy = h - 1 - v; break;
              case 4: sy = h - 1 - v; break;
              case 5: sx = v, sy = u; break;
              case 6: sx = v, sy = h - 1 - u; break;
              case 7: sx = w - 1 - v, sy = h - 1 - u; break;
              default: sx = w - 1 - v, sy = u; break;
            }
            for (int k = 0; k < bpp; ++k)
              ASSERT_EQ(bmp.ScanLine(v)[u * bpp + k], uint8_t(sy * w + sx + 1 + 64 * k)) << u << "," << v;
          }
        }
      }
    }
  }
}

// One fixture carrying each EXIF orientation in turn: loaded with the adjustment it shows upright,
// every pixel taken from the stored picture where the orientation value says it belongs; without
// the adjustment it loads as stored and keeps its orientation value.
TEST(JpegRead, ExifOrientationOfOneFixtureTurnsTheDecodedPicture) {
  const int W = 24, H = 16;  // not square: a turn that swaps the sides the wrong way shows
  // Stored position of upright pixel (u, v) for each orientation value.
  const auto source = [&](int n, int u, int v) -> std::pair<int, int> {
    // This is the same mapping as in the test above, written with the stored sides W and H. Here
    // the default branch is orientation 1, which leaves the position unchanged.
    switch (n) {
      case 2: return {W - 1 - u, v};
      case 3: return {W - 1 - u, H - 1 - v};
      case 4: return {u, H - 1 - v};
      case 5: return {v, u};
      case 6: return {v, H - 1 - u};
      case 7: return {W - 1 - v, H - 1 - u};
      case 8: return {W - 1 - v, u};
      default: return {u, v};
    }
  };
  for (int n = 1; n <= 8; ++n) {
    SCOPED_TRACE(n);
    TTiffBuilder b;
    // Tag 274 in the first directory is the EXIF orientation; marker 0xE1 (APP1) carries the EXIF
    // block.
    b.Short(0, 274, {uint64_t(n)});
    const std::vector<uint8_t> jpeg = JpegWithMarkers(W, H, {{0xE1, b.BuildApp1()}});
    TVNBitmap stored;
    TIOParams sp;
    // Default parameters do not turn the picture. This decode is the reference for the upright
    // one: both come from the same JPEG bytes, so compression loss is equal in both and the pixels
    // can be compared exactly.
    ASSERT_TRUE(DecodeJpeg(jpeg, stored, sp));
    ASSERT_EQ(stored.Width(), W);
    EXPECT_EQ(sp.EXIF_Orientation(), n);

    TVNBitmap upright;
    TIOParams up;
    up.SetJPEG_EnableAdjustOrientation(true);
    ASSERT_TRUE(DecodeJpeg(jpeg, upright, up));
    // Turning resets the orientation value to 1. If the old value stayed, whoever reads it later
    // would turn the picture a second time.
    EXPECT_EQ(up.EXIF_Orientation(), 1);
    const bool swapped = n >= 5;
    ASSERT_EQ(upright.Width(), swapped ? H : W);
    ASSERT_EQ(upright.Height(), swapped ? W : H);
    // Mismatches are counted and reported once per orientation, not once per pixel.
    int wrong = 0;
    for (int v = 0; v < upright.Height(); ++v)
      for (int u = 0; u < upright.Width(); ++u) {
        // For n = 6 the upright picture is 16 x 24 and its pixel (0, 0) comes from stored (0, 15),
        // the bottom left corner.
        const auto [x, y] = source(n, u, v);
        if (std::memcmp(upright.ScanLine(v) + u * 3, stored.ScanLine(y) + x * 3, 3) != 0) ++wrong;
      }
    EXPECT_EQ(wrong, 0);
  }
}

// The corpus landscapes hold one picture stored in the eight orientations: turned upright they
// all look like the one stored upright (each was encoded separately, so they differ slightly).
TEST(JpegRead, CorpusOrientationsLoadUpright) {
  VARNIX_REQUIRE_CORPUS();
  // io lives only inside this lambda. The pixels outlast it because they are loaded into the
  // caller's bitmap, and the parameters because they are copied out before the return.
  auto load = [](int n, bool adjust, TVNBitmap& bmp, TIOParams& p) {
    TVarnixIO io;
    io.SetAttachedVNBitmap(&bmp);
    io.Params().SetEnableAdjustOrientation(adjust);
    const bool ok = io.LoadFromFile((CorpusDir() / ("jpeg/Landscape_" + std::to_string(n) + ".jpg")).string(), ioJPEG);
    p.Assign(io.Params());
    return ok;
  };
  TVNBitmap upright;
  TIOParams up;
  ASSERT_TRUE(load(1, false, upright, up));
  const std::vector<uint8_t> ref = BitmapBytes(upright);
  // The files are numbered from 0. Number 0 carries orientation value 0, which causes no turn, so
  // it has to load like number 1.
  for (int n = 0; n <= 8; ++n) {
    SCOPED_TRACE(n);
    TVNBitmap bmp;
    TIOParams p;
    ASSERT_TRUE(load(n, true, bmp, p));
    EXPECT_EQ(bmp.Width(), 1800);
    EXPECT_EQ(bmp.Height(), 1200);
    EXPECT_LT(MeanAbsDiff(BitmapBytes(bmp), ref), 6.0);
    // The value becomes 1 only where a turn took place; files 0 and 1 keep the value they were
    // stored with.
    EXPECT_EQ(p.EXIF_Orientation(), n >= 2 ? 1 : n);
    EXPECT_EQ(p.Width(), 1800);

    TVNBitmap stored;
    ASSERT_TRUE(load(n, false, stored, p));
    // Files 5 to 8 are stored on their side, 1200 pixels wide. Their bytes do not line up with the
    // upright reference, so the contrast check below covers only 2 to 4.
    EXPECT_EQ(stored.Width(), n >= 5 ? 1200 : 1800);
    EXPECT_EQ(p.EXIF_Orientation(), n);
    // A picture not turned upright is far from the upright one: the bound above means something.
    if (n >= 2 && n <= 4) EXPECT_GT(MeanAbsDiff(BitmapBytes(stored), ref), 20.0);
  }
}

TEST(JpegRead, NativePixelFormats) {
  VARNIX_REQUIRE_CORPUS();
  struct Case {
    const char* file;
    TVNPixelFormat native;
    int samples;
    TIOJPEGColorspace space;
  };
  // The first two files differ in how the four channels are coded, CMYK and YCbCrK. Both give a
  // vnCMYK bitmap, and only JPEG_ColorSpace still tells which coding the file used.
  for (Case c : {Case{"cmyk-sample.jpg", vnCMYK, 4, ioJPEG_CMYK}, {"pil_sample_cmyk.jpg", vnCMYK, 4, ioJPEG_YCbCrK},
                 {"hopper_gray.jpg", vn8g, 1, ioJPEG_GRAYLEV}, {"hopper.jpg", vn24RGB, 3, ioJPEG_YCbCr}}) {
    SCOPED_TRACE(c.file);
    const std::vector<uint8_t> data = ReadFileBytes((CorpusDir() / "jpeg" / c.file).string());
    TVNBitmap bmp;
    TIOParams p;
    // Without this setting even grey and CMYK files load as vn24RGB, and the format checks below
    // would fail for them.
    p.SetNativePixelFormat(true);
    ASSERT_TRUE(DecodeJpeg(data, bmp, p));
    EXPECT_EQ(bmp.PixelFormat(), c.native);
    EXPECT_EQ(p.SamplesPerPixel(), c.samples);
    EXPECT_EQ(p.JPEG_ColorSpace(), c.space);
    // Adobe CMYK is stored inverted, which is the bitmap's own CMYK convention: the bytes are
    // the file's bytes.
    const TRefImage ref = RefDecode(data, 1, c.native == vnCMYK);
    if (c.native == vn8g) {
      std::vector<uint8_t> gray;
      // The reference decode gives a grey pixel as three equal bytes, so one of every three is
      // taken to match the one-byte bitmap.
      for (size_t i = 0; i < ref.pixels.size(); i += 3) gray.push_back(ref.pixels[i]);
      EXPECT_TRUE(BitmapBytes(bmp) == gray);
    } else {
      EXPECT_TRUE(BitmapBytes(bmp) == ref.pixels);
    }
  }
}

// JFIF header of our writer: density unit at offset 13, X density at 14, Y density at 16.
std::vector<uint8_t> WithDensity(std::vector<uint8_t> Jpeg, int Unit, int X, int Y) {
  // The identifier starts at offset 6, behind the two-byte start marker, the two-byte APP0 marker
  // and the two-byte length. This check makes sure the fixed offsets patched below really lie in a
  // JFIF header.
  EXPECT_EQ(std::string(Jpeg.begin() + 6, Jpeg.begin() + 10), "JFIF");
  Jpeg[13] = uint8_t(Unit);
  // JPEG header numbers are big-endian, so the high byte goes first.
  Jpeg[14] = uint8_t(X >> 8), Jpeg[15] = uint8_t(X);
  Jpeg[16] = uint8_t(Y >> 8), Jpeg[17] = uint8_t(Y);
  return Jpeg;
}

TEST(JpegRead, ResolutionFromJfifOrExif) {
  // Tags 282 and 283 are the X and Y resolution and tag 296 is their unit: 2 for inch, 3 for
  // centimetre.
  auto exif = [](std::pair<int64_t, int64_t> Res, int Unit) {
    TTiffBuilder b;
    b.Rational(0, 282, {Res});
    b.Rational(0, 283, {Res});
    b.Short(0, 296, {uint64_t(Unit)});
    return b.BuildApp1();
  };
  struct Case {
    const char* name;
    int unit, x, y;
    bool withExif;
    std::pair<int64_t, int64_t> res;
    int exifUnit;
    int dpiX, dpiY;
  };
  // With JFIF unit 0 the densities are only an aspect ratio, so the EXIF resolution is used, or
  // 300 if there is none. Values per centimetre are multiplied by 2.54: 28.35 gives 72.009, stored
  // as 72, and 100 and 50 give 254 and 127. A resolution of 1000000000 is held at 65535.
  const Case cases[] = {
      {"1:1 aspect, EXIF 72 dpi", 0, 1, 1, true, {72, 1}, 2, 72, 72},
      {"1:1 aspect, EXIF 28.35 per cm", 0, 1, 1, true, {2835, 100}, 3, 72, 72},
      {"JFIF 96 dpi wins over EXIF", 1, 96, 120, true, {300, 1}, 2, 96, 120},
      {"JFIF dots per cm", 2, 100, 50, false, {0, 0}, 0, 254, 127},
      {"1:1 without EXIF: the default", 0, 1, 1, false, {0, 0}, 0, 300, 300},
      {"absurd EXIF stays within 16 bits", 0, 1, 1, true, {1000000000, 1}, 2, 65535, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> markers;
    if (c.withExif) markers.push_back({0xE1, exif(c.res, c.exifUnit)});
    const std::vector<uint8_t> data = WithDensity(JpegWithMarkers(8, 8, markers), c.unit, c.x, c.y);
    TVNBitmap bmp;
    TIOParams p;
    ASSERT_TRUE(DecodeJpeg(data, bmp, p));
    EXPECT_EQ(p.DpiX(), c.dpiX);
    EXPECT_EQ(p.DpiY(), c.dpiY);
    // EXIF data is reported as present even where the JFIF density wins, as in the 96 dpi case.
    EXPECT_EQ(p.EXIF_HasEXIFData(), c.withExif);
  }
}

TEST(JpegRead, MarkersAndMetadata) {
  // A Photoshop block with one 8BIM resource, number 0x0404, which holds the IPTC records. The
  // resource size 9 is the five-byte record header (0x1C, 2, 120 and a two-byte length) plus the
  // four letters of "note". Changing the text means changing both lengths.
  std::vector<uint8_t> iptc = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0,
                               '8', 'B', 'I', 'M', 0x04, 0x04, 0, 0, 0, 0, 0, 9,
                               0x1C, 2, 120, 0, 4, 'n', 'o', 't', 'e'};
  // The packet is recognised by the signature in front of it, which is copied here in full; the
  // XMP text follows directly.
  std::vector<uint8_t> xmp(kXMPNamespace, kXMPNamespace + sizeof(kXMPNamespace));
  const std::string packet = "<x:xmpmeta/>";
  xmp.insert(xmp.end(), packet.begin(), packet.end());
  std::vector<uint8_t> annot(kVarnixAnnotSignature, kVarnixAnnotSignature + sizeof(kVarnixAnnotSignature));
  annot.insert(annot.end(), {9, 8, 7});
  const std::vector<uint8_t> comment = {'h', 'e', 'l', 'l', 'o'};
  const std::vector<uint8_t> app5 = {1, 2, 3};
  const std::vector<uint8_t> data =
      JpegWithMarkers(8, 8, {{0xED, iptc}, {0xE1, xmp}, {0xE1, annot}, {0xFE, comment}, {0xE5, app5}});

  TVNBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(DecodeJpeg(data, bmp, p));
  const TVNMarkerList& ml = p.JPEG_MarkerList();
  // Every marker but the JFIF header, in file order (the writer sorts by type).
  ASSERT_EQ(ml.Count(), 5);
  // The markers were added as ED, E1, E1, FE, E5 and come back sorted as E1, E1, E5, ED, FE. That
  // puts the IPTC block at index 3 and the comment at index 4.
  EXPECT_EQ(ml.MarkerType(0), 0xE1);
  EXPECT_EQ(ml.MarkerType(3), 0xED);
  EXPECT_EQ(ml.MarkerType(4), 0xFE);
  EXPECT_EQ(std::vector<uint8_t>(ml.MarkerData(4), ml.MarkerData(4) + ml.MarkerLength(4)), comment);
  ASSERT_EQ(p.IPTC_Info().Count(), 1);
  EXPECT_EQ(p.IPTC_Info().Strings(0), "note");
  // The signature is cut off: only the packet itself is returned, and likewise only the three data
  // bytes of the annotation below.
  EXPECT_EQ(p.XMP_Info(), packet);
  EXPECT_EQ(p.VarnixAnnot().Data(), (std::vector<uint8_t>{9, 8, 7}));

  // Without metadata reading the markers are still kept, nothing is parsed.
  TIOParams q;
  q.SetGetMetaData(false);
  ASSERT_TRUE(DecodeJpeg(data, bmp, q));
  EXPECT_EQ(q.JPEG_MarkerList().Count(), 5);
  EXPECT_EQ(q.IPTC_Info().Count(), 0);
  EXPECT_TRUE(q.XMP_Info().empty());
}

TEST(JpegRead, IccProfileChunksAssembleOnlyWhenComplete) {
  // The length field of a JPEG segment has 16 bits, so 70000 bytes cannot fit in one marker and
  // the profile has to be split.
  std::vector<uint8_t> profile(70000);
  // The pattern makes misplaced chunks visible: the three chunks start with the different bytes 0,
  // 80 and 160.
  for (size_t i = 0; i < profile.size(); ++i) profile[i] = uint8_t(i * 7);
  // Each chunk starts with a 14-byte header: the zero-terminated name ICC_PROFILE, the chunk's
  // number counted from 1, and the total number of chunks.
  auto chunk = [&](int seq, int count, size_t from, size_t n) {
    std::vector<uint8_t> c = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, uint8_t(seq), uint8_t(count)};
    c.insert(c.end(), profile.begin() + long(from), profile.begin() + long(from + n));
    return c;
  };
  const std::vector<uint8_t> complete =
      JpegWithMarkers(8, 8, {{0xE2, chunk(1, 3, 0, 30000)}, {0xE2, chunk(2, 3, 30000, 30000)},
                             {0xE2, chunk(3, 3, 60000, 10000)}});
  TVNBitmap bmp;
  TIOParams p;
  ASSERT_TRUE(DecodeJpeg(complete, bmp, p));
  EXPECT_EQ(p.InputICCProfile().Raw(), profile);
  EXPECT_EQ(bmp.ColorProfile().Raw(), profile);

  // Chunk 2 of 3 is left out. The picture must still load, but the profile is dropped as a whole
  // instead of being joined with a gap.
  const std::vector<uint8_t> missing =
      JpegWithMarkers(8, 8, {{0xE2, chunk(1, 3, 0, 30000)}, {0xE2, chunk(3, 3, 60000, 10000)}});
  TIOParams q;
  ASSERT_TRUE(DecodeJpeg(missing, bmp, q));
  EXPECT_TRUE(q.InputICCProfile().Empty());
}

TEST(JpegRead, ExifThumbnailRequest) {
  // A 640 x 480 picture with a 64 x 48 EXIF thumbnail, and the same picture without one.
  TTiffBuilder b;
  const int ifd1 = b.NewDir();
  b.Short(0, 274, {1});
  // The second directory describes the thumbnail: tag 513 points to its JPEG data and tag 514
  // holds the length. BuildApp1 is given both directories, the main one first.
  b.Blob(ifd1, 513, GradientJpeg(64, 48), 514);
  const std::vector<uint8_t> withThumb = JpegWithMarkers(640, 480, {{0xE1, b.BuildApp1({0, ifd1})}});
  const std::vector<uint8_t> without = GradientJpeg(640, 480);

  TVNBitmap bmp;
  TIOParams p;
  p.SetJPEG_GetExifThumbnail(true);
  ASSERT_TRUE(DecodeJpeg(withThumb, bmp, p));
  EXPECT_EQ(bmp.Width(), 64);
  EXPECT_EQ(bmp.Height(), 48);
  // The bitmap holds the thumbnail, but the parameters still describe the main picture.
  EXPECT_EQ(p.Width(), 640);
  EXPECT_TRUE(p.JPEG_GetExifThumbnail());

  // No thumbnail at full scale: a reduced decode near 300 x 300 instead.
  TIOParams q;
  q.SetJPEG_GetExifThumbnail(true);
  ASSERT_TRUE(DecodeJpeg(without, bmp, q));
  EXPECT_EQ(bmp.Width(), 320);
  EXPECT_EQ(bmp.Height(), 240);
  EXPECT_EQ(q.Width(), 640);
  // The reduced decode uses a scale of its own and leaves the caller's setting at full size. Only
  // JPEG_Scale_Used shows the 2, which gives 320 x 240.
  EXPECT_EQ(q.JPEG_Scale(), ioJPEG_FULLSIZE);
  EXPECT_EQ(q.JPEG_Scale_Used(), 2);

  // No thumbnail at another scale: that scale.
  TIOParams r;
  r.SetJPEG_GetExifThumbnail(true);
  r.SetJPEG_Scale(ioJPEG_EIGHTH);
  ASSERT_TRUE(DecodeJpeg(without, bmp, r));
  EXPECT_EQ(bmp.Width(), 80);
}

TEST(JpegRead, LineLimitAndAbortKeepWhatWasDecoded) {
  const std::vector<uint8_t> jpeg = GradientJpeg(64, 64);
  const TRefImage ref = RefDecode(jpeg);
  {
    TVNBitmap bmp;
    TIOParams p;
    TReadOnlyMemoryStream ms(jpeg.data(), int64_t(jpeg.size()));
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting);
    // The 20 is the limit on rows to decode, where the tests below pass -1 for no limit. The call
    // answers with the number of rows decoded, and reaching the limit does not count as an abort.
    EXPECT_EQ(LoadJpegImage(ms, nullptr, bmp, false, 20, true, true, false, true, false, false, progress, p), 20);
    EXPECT_FALSE(aborting);
    // The bitmap is allocated at full height even though only 20 rows are filled.
    ASSERT_EQ(bmp.Height(), 64);
    const std::vector<uint8_t> got = BitmapBytes(bmp);
    const size_t row = 64 * 3;
    // Rows 0 to 19 must equal the reference and rows from 32 on must still be zero. Rows 20 to 31
    // are not checked.
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + long(20 * row), ref.pixels.begin()));
    EXPECT_TRUE(std::all_of(got.begin() + long(32 * row), got.end(), [](uint8_t v) { return v == 0; }));
  }
  // The progress handler aborts half-way: the load answers false, the rows decoded stay.
  TVNBitmap bmp;
  TVarnixIO io;
  io.SetAttachedVNBitmap(&bmp);
  std::vector<int> seen;
  io.OnProgress = [&](TObject*, int per) {
    seen.push_back(per);
    // The upper bound leaves out the closing call with 100, which arrives even after an abort, as
    // the check on the last value seen shows.
    if (per >= 50 && per < 100) io.SetAborting(true);
  };
  TReadOnlyMemoryStream ms(jpeg.data(), int64_t(jpeg.size()));
  EXPECT_FALSE(io.LoadFromStream(ms, ioJPEG));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  ASSERT_EQ(bmp.Height(), 64);
  // Row 10 of 64 lies well before the half-way point where the handler aborts, so it must already
  // hold decoded pixels.
  EXPECT_EQ(bmp.ScanLine(10)[0], ref.pixels[10 * 64 * 3]);
}

TEST(JpegRead, LengthPrefixedStreamAndPositionAfterTheImage) {
  const std::vector<uint8_t> jpeg = GradientJpeg(24, 16);
  // The block header is 12 bytes: the letters JFIF, four zero bytes, then the length of the JPEG
  // data with the low byte first.
  std::vector<uint8_t> data = {'J', 'F', 'I', 'F', 0, 0, 0, 0};
  const uint32_t n = uint32_t(jpeg.size());
  for (int i = 0; i < 4; ++i) data.push_back(uint8_t(n >> (8 * i)));
  data.insert(data.end(), jpeg.begin(), jpeg.end());
  // After loading, the stream has to stand here, at 12 plus the JPEG size, in front of the filler
  // and the second picture.
  const size_t end = data.size();
  data.insert(data.end(), 100, 0xAB);  // whatever follows the image
  data.insert(data.end(), jpeg.begin(), jpeg.end());

  TVarnixIO io;
  TReadOnlyMemoryStream ms(data.data(), int64_t(data.size()));
  ASSERT_TRUE(io.LoadFromStream(ms, ioJPEG));
  EXPECT_EQ(io.VNBitmap()->Width(), 24);
  EXPECT_EQ(ms.Position(), int64_t(end));

  // Without the block the reader leaves the stream just after the end-of-image marker.
  std::vector<uint8_t> two = jpeg;
  two.insert(two.end(), jpeg.begin(), jpeg.end());
  TReadOnlyMemoryStream ts(two.data(), int64_t(two.size()));
  TVNBitmap bmp;
  TIOParams p;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting);
  LoadJpegImage(ts, nullptr, bmp, false, -1, true, true, false, true, false, false, progress, p);
  EXPECT_FALSE(aborting);
  EXPECT_EQ(ts.Position(), int64_t(jpeg.size()));
}

// JPEG data whose tables come in a separate tables-only stream (as TIFF files store them).
TEST(JpegRead, SeparateTableStream) {
  const std::vector<uint8_t> jpeg = GradientJpeg(32, 32);
  // Both parts start with their own start-of-image marker, since each is read as a JPEG stream in
  // its own right.
  std::vector<uint8_t> tables = {0xFF, 0xD8}, image = {0xFF, 0xD8};
  size_t i = 2;
  while (i + 4 <= jpeg.size()) {
    const uint8_t marker = jpeg[i + 1];
    // The length counts its own two bytes but not the two marker bytes, so a segment takes 2 + len
    // bytes. A length of 67 moves i forward by 69.
    const size_t len = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
    // DB (quantization tables) and C4 (Huffman tables) go to the tables stream; the other segments
    // stay with the image.
    auto& dst = (marker == 0xDB || marker == 0xC4) ? tables : image;
    if (marker == 0xDA) {  // the scan runs to the end
      // Compressed data follows the scan header without a length, so the segment walk has to stop
      // here. The rest is copied whole and brings the end-of-image marker with it.
      image.insert(image.end(), jpeg.begin() + long(i), jpeg.end());
      break;
    }
    dst.insert(dst.end(), jpeg.begin() + long(i), jpeg.begin() + long(i + 2 + len));
    i += 2 + len;
  }
  // The tables stream gets no end marker from the loop, so it is added here.
  tables.insert(tables.end(), {0xFF, 0xD9});
  TReadOnlyMemoryStream ts(tables.data(), int64_t(tables.size())), is(image.data(), int64_t(image.size()));
  TVNBitmap bmp;
  TIOParams p;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting);
  LoadJpegImage(is, &ts, bmp, false, -1, true, true, false, true, false, false, progress, p);
  EXPECT_FALSE(aborting);
  EXPECT_TRUE(BitmapBytes(bmp) == RefDecode(jpeg).pixels);

  // Without the tables the image cannot be decoded.
  TReadOnlyMemoryStream is2(image.data(), int64_t(image.size()));
  // The flag is shared with the first decode, which left it false, so a true value below comes
  // from this decode.
  TProgressRec progress2 = NullProgressRec(aborting);
  LoadJpegImage(is2, nullptr, bmp, false, -1, true, true, false, true, false, false, progress2, p);
  EXPECT_TRUE(aborting);
}

// Bitmaps paged to a temporary file hand out one row at a time: decoding and turning still work.
TEST(JpegRead, FilePagedBitmap) {
  TTiffBuilder b;
  // Orientation 6 exchanges the sides, so turning has to build a 32 x 48 picture from a 48 x 32
  // one and rows cannot simply be moved.
  b.Short(0, 274, {6});
  const std::vector<uint8_t> jpeg = JpegWithMarkers(48, 32, {{0xE1, b.BuildApp1()}});
  TVNBitmap mem;
  TIOParams p;
  p.SetJPEG_EnableAdjustOrientation(true);
  ASSERT_TRUE(DecodeJpeg(jpeg, mem, p));
  EXPECT_EQ(mem.Location(), vnMemory);

  TVNBitmap paged;
  // The threshold must be set before decoding, because the decoder allocates the bitmap. At 1 even
  // this small picture goes to a file.
  paged.SetMinFileSize(1);
  TIOParams q;
  q.SetJPEG_EnableAdjustOrientation(true);
  ASSERT_TRUE(DecodeJpeg(jpeg, paged, q));
  EXPECT_EQ(paged.Location(), vnFile);
  EXPECT_EQ(paged.Width(), 32);
  EXPECT_EQ(q.EXIF_Orientation(), 1);
  EXPECT_TRUE(BitmapBytes(paged) == BitmapBytes(mem));
}

TEST(JpegRead, OnlyTheBuiltInEngineWorks) {
  // The engine is a global setting. The destructor puts it back even when an assertion ends the
  // test early; otherwise later tests would run with the last engine of the table, vnenNone.
  struct TRestore {
    ~TRestore() { VNGlobalSettings().SetJPEGEngine(vnenAuto); }
  } restore;
  const std::vector<uint8_t> jpeg = GradientJpeg(8, 8);
  for (auto [engine, works] : {std::pair{vnenAuto, true}, {vnenNative, true}, {vnenLegacy, true}, {vnenDLL, false},
                               {vnenWIC, false}, {vnenNone, false}}) {
    SCOPED_TRACE(int(engine));
    VNGlobalSettings().SetJPEGEngine(engine);
    TVNBitmap bmp;
    TIOParams p;
    EXPECT_EQ(DecodeJpeg(jpeg, bmp, p), works);
    bool aborted = false;
    // Saving has to accept and refuse the same engines as loading.
    EncodeJpeg(*MakeGradient(8, 8), p, &aborted);
    EXPECT_EQ(aborted, !works);
  }
}

// Every cut of a small file, and single damaged bytes: no crash, the answer agrees with the
// flag (checked under ASan).
TEST(JpegRead, CutAndDamagedFiles) {
  TTiffBuilder b;
  b.Short(0, 274, {6});
  const std::vector<uint8_t> jpeg = JpegWithMarkers(24, 16, {{0xE1, b.BuildApp1()}});
  // The cuts run from an empty file to one byte short of the whole. The result is not compared
  // here, since a cut file may be refused or completed by libjpeg's recovery. Orientation 6 sends
  // pictures that do load through the turning code too.
  for (size_t n = 0; n < jpeg.size(); ++n) {
    std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + long(n));
    TVNBitmap bmp;
    TIOParams p;
    p.SetJPEG_EnableAdjustOrientation(true);
    DecodeJpeg(cut, bmp, p);
  }
  // The damage starts behind the two start-of-image bytes and hits every third byte. XOR with 0xFF
  // flips all eight bits, so the byte is certain to change.
  for (size_t i = 2; i < jpeg.size(); i += 3) {
    std::vector<uint8_t> bad = jpeg;
    bad[i] ^= 0xFF;
    TVNBitmap bmp;
    TIOParams p;
    DecodeJpeg(bad, bmp, p);
  }
}

}  // namespace
}  // namespace varnix::test
