// Any-map and WBMP writers: the form chosen for each depth and pixel format, exact headers and
// samples, comments, the component's conversions, and files that peers decode like the reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "VNTestUtil.h"
#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "image/VNParams.h"
#include "image/VNSettings.h"
#include "io/VNVarnixIO.h"
#include "test_peer_decode.h"
#include "test_pxm_support.h"

namespace varnix::test {
namespace {

// Builds small bitmaps in memory, sends them through WritePxmImage and WriteWbmpImage, and checks
// the bytes, the abort flag and the picture the matching reader gives back. MakePicture fills the
// sources from four fixed colours. The table kCases pairs a source format and sample settings with
// the header line and read-back format they must give, and both the round-trip and the peer test
// walk it. TShortStream plays a target that fills up. One test goes through TVarnixIO with real
// files instead, and must put a global setting back.
constexpr TRGB kColors[4] = {{0, 0, 255}, {255, 0, 0}, {0, 160, 0}, {255, 255, 255}};

// A small picture of the format with different pixels along each row; 16-bit values are
// multiples of 257 so that 8-bit peers see them exactly.
void MakePicture(TVNBitmap& b, TVNPixelFormat Format, int W = 11, int H = 3) {
  EXPECT_TRUE(b.Allocate(W, H, Format, 0));
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      // The colour index moves on by one per pixel and per row, so neighbours differ and each row
      // starts one colour later than the row above.
      const int i = (x + y) % 4;
      const TRGB c = kColors[i];
      switch (Format) {
        case vn1g: b.SetPixels_vn1g(x, y, i & 1); break;
        case vn8g: b.SetPixels_vn8(x, y, uint8_t(i * 80)); break;
        // The value i * 80 + x must stay within 255 to fit 16 bits after the multiplication. At
        // the default width the largest is 240 + 10 = 250, stored as 64250.
        case vn16g: b.SetPixels_vn16g(x, y, uint16_t(257 * (i * 80 + x))); break;
        case vn24RGB: b.SetPixels_vn24RGB(x, y, c); break;
        // Blue carries the row number instead of the colour's blue, so a mix-up of rows shows in
        // the samples.
        case vn48RGB: b.SetPixels_vn48RGB(x, y, TRGB48{uint16_t(c.r * 257), uint16_t(c.g * 257), uint16_t(y * 257)}); break;
        // A format without a case fails the test rather than leaving the bitmap unfilled
        // unnoticed.
        default: ADD_FAILURE();
      }
    }
}

// A stream that takes only the first Limit bytes.
class TShortStream : public TMemoryStream {
 public:
  explicit TShortStream(int64_t Limit) : fLimit(Limit) {}
  int64_t Write(const void* Buffer, int64_t Count) override {
    // The clamp at 0 keeps a position beyond the limit from giving a negative count. With a limit
    // of 5 and 3 bytes already stored, a write of 10 passes on only 2.
    const int64_t room = std::max<int64_t>(0, fLimit - Position());
    return TMemoryStream::Write(Buffer, std::min(room, Count));
  }

 private:
  int64_t fLimit;
};

std::string HeaderLine(const std::string& File, int Lines = 1) {
  size_t end = 0;
  // A missing newline makes find answer npos, and npos + 1 wraps to 0, so a file without a line
  // end gives an empty string and fails the comparison.
  for (int i = 0; i < Lines; ++i) end = File.find('\n', end) + 1;
  return File.substr(0, end);
}

struct TWriteCase {
  const char* name;
  TVNPixelFormat format;
  // The settings asked of the writer, which the source may overrule: the first case asks for 8
  // bits by 3 samples, yet a vn1g source must still become P4.
  int bps, spp;
  const char* header;
  bool native;       // read back with the native pixel format
  TVNPixelFormat readFormat;
};

const TWriteCase kCases[] = {
    {"vn1g as P4", vn1g, 8, 3, "P4 11 3\n", false, vn1g},
    {"1 bit from colour as P4", vn24RGB, 1, 1, "P4 11 3\n", false, vn1g},
    {"8-bit gray as P5", vn24RGB, 8, 1, "P5 11 3 255\n", false, vn24RGB},
    {"vn8g as P5", vn8g, 8, 1, "P5 11 3 255\n", false, vn24RGB},
    {"vn16g as 16-bit P5", vn16g, 16, 1, "P5 11 3 65535\n", true, vn16g},
    {"16-bit colour from vn24RGB", vn24RGB, 16, 3, "P6 11 3 65535\n", true, vn48RGB},
    {"vn48RGB as 16-bit P6", vn48RGB, 16, 3, "P6 11 3 65535\n", true, vn48RGB},
    {"colour as P6", vn24RGB, 8, 3, "P6 11 3 255\n", false, vn24RGB},
};

TEST(PxmWrite, EveryFormRoundTrips) {
  for (const TWriteCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TVNBitmap src;
  MakePicture(src, c.format);
    TIOParams p;
    p.SetBitsPerSample(c.bps);
    p.SetSamplesPerPixel(c.spp);
    // Starts as true so that the check below passes only if WriteWith stored the writer's own
    // flag.
    bool aborted = true;
    const std::string file = WriteWith(&WritePxmImage, src, p, &aborted);
    ASSERT_FALSE(aborted);
    EXPECT_EQ(HeaderLine(file), c.header);

    TVNBitmap back;
    TIOParams q;
    q.SetNativePixelFormat(c.native);
    ASSERT_TRUE(ReadBytesWith(&ReadPxmImage, file, back, q));
    ASSERT_EQ(back.PixelFormat(), c.readFormat);
    for (int y = 0; y < src.Height(); ++y)
      for (int x = 0; x < src.Width(); ++x) {
        if (c.format == vn16g) {
          ASSERT_EQ(back.Pixels_vn16g(x, y), src.Pixels_vn16g(x, y)) << x << "," << y;
        } else if (c.format == vn48RGB) {
          ASSERT_EQ(back.Pixels_vn48RGB(x, y), src.Pixels_vn48RGB(x, y)) << x << "," << y;
        } else if (c.readFormat == vn48RGB) {
          const TRGB s = src.Pixels(x, y);
          // An 8-bit sample widens by repeating its byte: 160 = 0xA0 becomes 160 * 257 = 41120 =
          // 0xA0A0.
          ASSERT_EQ(back.Pixels_vn48RGB(x, y), (TRGB48{uint16_t(s.r * 257), uint16_t(s.g * 257), uint16_t(s.b * 257)}));
        } else if (c.spp == 1 && c.bps == 8) {
          // Gray: the luminance of the source colour.
          const uint8_t g = c.format == vn8g ? src.Pixels_vn8(x, y) : VNRGB2Gray(src.Pixels(x, y));
          ASSERT_EQ(back.Pixels(x, y), (TRGB{g, g, g})) << x << "," << y;
        } else if (c.readFormat == vn1g && c.format != vn1g) {
          // Reduced to two colours: red and green are the dark ones here, blue and white light.
          const TRGB s = src.Pixels(x, y);
          // The expected bit is the source's gray value cut at 100. A colour added to kColors must
          // fall on the same side here as in the writer's own reduction.
          ASSERT_EQ(back.Pixels_vn1g(x, y), VNRGB2Gray(s) > 100) << x << "," << y;
        } else {
          ASSERT_EQ(back.Pixels(x, y), src.Pixels(x, y)) << x << "," << y;
        }
      }
  }
}

TEST(PxmWrite, SamplesAreStoredAsTheFormatSays) {
  TVNBitmap mono(9, 1, vn1g, 0);
  mono.SetPixels_vn1g(0, 0, true);
  TIOParams p;
  // Nine pixels need two bytes. The one set pixel is stored as 0 and the eight clear ones as 1,
  // which gives 0111 1111 and 1000 0000.
  std::string f = WriteWith(&WritePxmImage, mono, p);
  // 1 = black in the file; the padding bits of the last byte stay 0.
  EXPECT_EQ(f.substr(f.size() - 2), std::string("\x7F\x80", 2));

  TVNBitmap rgb(1, 1, vn24RGB, 0);
  // TRGB lists blue first, so this is red 1, green 2, blue 3, and the file must hold them with red
  // first.
  rgb.SetPixels_vn24RGB(0, 0, TRGB{3, 2, 1});
  p.SetBitsPerSample(8);
  p.SetSamplesPerPixel(3);
  f = WriteWith(&WritePxmImage, rgb, p);
  EXPECT_EQ(f.substr(f.size() - 3), "\x01\x02\x03");
  p.SetBitsPerSample(16);
  f = WriteWith(&WritePxmImage, rgb, p);
  EXPECT_EQ(f.substr(f.size() - 6), std::string("\x01\x01\x02\x02\x03\x03", 6));  // big-endian, x 257

  TVNBitmap g16(1, 1, vn16g, 0);
  // The two bytes differ, so a swapped byte order would show, which a multiple of 257 would hide.
  // The 16 bits per sample are still set in p from the step before.
  g16.SetPixels_vn16g(0, 0, 0x1234);
  p.SetSamplesPerPixel(1);
  f = WriteWith(&WritePxmImage, g16, p);
  EXPECT_EQ(f.substr(f.size() - 2), "\x12\x34");
}

TEST(PxmWrite, CommentsGoBetweenTheMagicAndTheSizes) {
  TVNBitmap src;
  MakePicture(src, vn24RGB, 2, 1);
  TIOParams p;
  p.PXM_Comments().push_back("made here");
  p.PXM_Comments().push_back("second");
  const std::string file = WriteWith(&WritePxmImage, src, p);
  // Each comment brings a newline before and after itself, which leaves an empty line between the
  // two; the fifth newline is the one that ends the sizes.
  EXPECT_EQ(HeaderLine(file, 5), "P6 \n# made here\n\n# second\n2 1 255\n");
  TVNBitmap back;
  TIOParams q;
  ASSERT_TRUE(ReadBytesWith(&ReadPxmImage, file, back, q));
  // The empty line between the comments must not be read as a third one.
  ASSERT_EQ(q.PXM_Comments().size(), 2u);
  EXPECT_EQ(q.PXM_Comments()[0], "made here");
  EXPECT_EQ(back.Pixels(1, 0), src.Pixels(1, 0));
}

TEST(PxmWrite, EmptyBitmapAndFailedWritesAbort) {
  TVNBitmap empty;
  TIOParams p;
  bool aborted = false;
  WriteWith(&WritePxmImage, empty, p, &aborted);
  EXPECT_TRUE(aborted);
  aborted = false;
  WriteWith(&WriteWbmpImage, empty, p, &aborted);
  EXPECT_TRUE(aborted);

  // Streams that take only the first bytes.
  TVNBitmap src;
  // Large enough that even one bit per pixel exceeds the biggest limit below: 88 bytes per row
  // times 700 rows is 61600. The limit of 5 cuts inside either header, 50000 inside the rows.
  MakePicture(src, vn24RGB, 700, 700);
  for (int64_t limit : {int64_t(0), int64_t(5), int64_t(50000)}) {
    SCOPED_TRACE(limit);
    for (auto write : {&WritePxmImage, &WriteWbmpImage}) {
      TShortStream s(limit);
      std::atomic<bool> aborting{false};
      TProgressRec progress = NullProgressRec(aborting);
      write(s, src, p, progress);
      EXPECT_TRUE(aborting.load());
    }
  }
}

TEST(PxmWrite, ComponentSavesByExtensionAndKeepsTheBitmap) {
  TempDir dir;
  // The setting is global and the ASSERT_ macros leave the function early, so a destructor resets
  // it on every way out.
  struct TRestore {
    ~TRestore() { VNGlobalSettings().SetAutoSetBitDepth(false); }
  } restore;
  VNGlobalSettings().SetAutoSetBitDepth(true);
  // A palette picture is colour: it is written as P6 from a copy.
  TVNBitmap pal(4, 2, vn8p, 0);
  pal.SetPalette(1, kColors[0]);
  pal.SetPixels_vn8(1, 0, 1);
  for (const char* name : {"a.ppm", "a.pgm", "a.pbm", "a.pxm"}) {
    SCOPED_TRACE(name);
    TVarnixIO io;
    io.SetAttachedVNBitmap(&pal);
    io.SaveToFile(dir.file(name));
    ASSERT_FALSE(io.Aborting());
    // The conversion for the file must not reach the caller's attached bitmap.
    EXPECT_EQ(pal.PixelFormat(), vn8p);
    TVarnixIO in;
    ASSERT_TRUE(in.LoadFromFile(dir.file(name)));
    EXPECT_EQ(in.Params().FileType(), ioPXM);
    // The extension selects the file type only: .pgm and .pbm also get three samples from a colour
    // picture.
    EXPECT_EQ(in.Params().SamplesPerPixel(), 3);
    EXPECT_EQ(in.VNBitmap()->Pixels(1, 0), kColors[0]);
  }
  // A 16-bit gray picture keeps its 16 bits.
  TVNBitmap g16;
  MakePicture(g16, vn16g);
  TVarnixIO io;
  io.SetAttachedVNBitmap(&g16);
  io.SaveToFile(dir.file("g.pgm"));
  ASSERT_FALSE(io.Aborting());
  TVarnixIO in;
  // Has to be set before the load, because it decides which pixel format the reader fills.
  in.Params().SetNativePixelFormat(true);
  ASSERT_TRUE(in.LoadFromFile(dir.file("g.pgm")));
  ASSERT_EQ(in.VNBitmap()->PixelFormat(), vn16g);
  EXPECT_EQ(in.VNBitmap()->Pixels_vn16g(3, 1), g16.Pixels_vn16g(3, 1));

  // WBMP by extension: two colours.
  TVNBitmap rgb;
  MakePicture(rgb, vn24RGB);
  TVarnixIO w;
  w.SetAttachedVNBitmap(&rgb);
  w.SaveToFile(dir.file("a.wbmp"));
  ASSERT_FALSE(w.Aborting());
  TVarnixIO win;
  ASSERT_TRUE(win.LoadFromFile(dir.file("a.wbmp")));
  EXPECT_EQ(win.Params().FileType(), ioWBMP);
  EXPECT_EQ(win.VNBitmap()->PixelFormat(), vn1g);
  // Rows of 11 pixels take 2 bytes, room for 16, so the width has to come from the header.
  EXPECT_EQ(win.VNBitmap()->Width(), 11);
}

TEST(WbmpWrite, HeaderSizesAndRows) {
  TVNBitmap mono(200, 2, vn1g, 0);
  mono.SetPixels_vn1g(0, 0, true);
  mono.SetPixels_vn1g(199, 1, true);
  TIOParams p;
  const std::string f = WriteWith(&WriteWbmpImage, mono, p);
  ASSERT_EQ(f.size(), 5u + 2 * 25);
  // The string holds zero bytes, so its length is given. The width is stored in groups of 7 bits
  // with the high bit meaning that more follows: 200 = 1 * 128 + 72 gives 0x81 0x48.
  EXPECT_EQ(f.substr(0, 5), std::string("\x00\x00\x81\x48\x02", 5));
  // Here a set pixel is a 1 bit, the opposite of P4, and the leftmost pixel is the highest bit.
  EXPECT_EQ(uint8_t(f[5]), 0x80);
  // Pixel 199 is bit 7 of byte 24 (199 = 24 * 8 + 7), counted from the left, so it is the lowest
  // bit of the second row's last byte.
  EXPECT_EQ(uint8_t(f[5 + 25 + 24]), 0x01);
  TVNBitmap back;
  TIOParams q;
  ASSERT_TRUE(ReadBytesWith(&ReadWbmpImage, f, back, q));
  EXPECT_TRUE(back.Pixels_vn1g(199, 1));
  EXPECT_FALSE(back.Pixels_vn1g(198, 1));
}

TEST(WbmpWrite, LargePicturesKeepTheirWholeSize) {
  // Multi-byte sizes hold any side; nothing is cut off.
  TVNBitmap mono(300, 260, vn1g, 0);
  mono.SetPixels_vn1g(299, 259, true);
  TIOParams p;
  const std::string f = WriteWith(&WriteWbmpImage, mono, p);
  // Both sides exceed one byte: 300 = 2 * 128 + 44 gives 0x82 0x2C, and 260 = 2 * 128 + 4 gives
  // 0x82 0x04.
  EXPECT_EQ(f.substr(0, 6), std::string("\x00\x00\x82\x2C\x82\x04", 6));
  TVNBitmap back;
  TIOParams q;
  ASSERT_TRUE(ReadBytesWith(&ReadWbmpImage, f, back, q));
  EXPECT_EQ(back.Width(), 300);
  EXPECT_EQ(back.Height(), 260);
  EXPECT_TRUE(back.Pixels_vn1g(299, 259));
}

void SaveText(const std::string& File, const std::string& Data) {
  // The temporary stream closes at the end of the statement, so the file is complete before a peer
  // opens it. Binary mode keeps 0x0A bytes as they are.
  std::ofstream(File, std::ios::binary) << Data;
}

// What the writers produce reads in ImageMagick and Pillow as it reads here.
TEST(PxmWrite, PeersDecodeWrittenFilesAlike) {
  const bool im = HaveImageMagick(), pil = HavePillow();
  if (!im && !pil) GTEST_SKIP() << "neither ImageMagick nor Pillow is installed";
  TempDir dir;
  for (const TWriteCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TVNBitmap src;
  MakePicture(src, c.format);
    TIOParams p;
    p.SetBitsPerSample(c.bps);
    p.SetSamplesPerPixel(c.spp);
    const std::string data = WriteWith(&WritePxmImage, src, p);
    const std::string file = dir.file("peer.pnm");
    SaveText(file, data);
    TVNBitmap back;
    TIOParams q;
    ASSERT_TRUE(ReadBytesWith(&ReadPxmImage, data, back, q));
    // Peers are compared with this library's reader, not with the source, because the writer may
    // have reduced the colours.
    const std::string mine = BitmapRGBA(back);
    // A peer that gives no result turns into the text "failed" and so counts as a mismatch, not as
    // a skip.
    if (im) EXPECT_EQ(ImageMagickRGBA(file).value_or("failed"), mine) << "ImageMagick";
    // Pillow keeps 16-bit gray as 32-bit integers and clips them when it makes RGBA.
    if (pil && c.format != vn16g) EXPECT_EQ(PillowRGBA(file).value_or("failed"), mine) << "Pillow";
  }
  // Placed after the loop so that the Pillow comparisons have already run by then.
  if (!im) GTEST_SKIP() << "ImageMagick is not installed: WBMP not checked";
  TVNBitmap rgb;
  // A width of 300 needs a two-byte size and leaves 4 padding bits in each 38-byte row.
  MakePicture(rgb, vn24RGB, 300, 7);
  TIOParams p;
  const std::string data = WriteWith(&WriteWbmpImage, rgb, p);
  SaveText(dir.file("peer.wbmp"), data);
  TVNBitmap back;
  TIOParams q;
  ASSERT_TRUE(ReadBytesWith(&ReadWbmpImage, data, back, q));
  EXPECT_EQ(ImageMagickRGBA(dir.file("peer.wbmp")).value_or("failed"), BitmapRGBA(back));
}

}  // namespace
}  // namespace varnix::test
