// Animated GIF files and the image list: every composed frame into the store with its display
// time, and the store (or its selection's absence) written as one looping animation that reads
// back frame by frame and that gifsicle accepts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "VNCorpus.h"
#include "VNPixelHash.h"
#include "VNTestUtil.h"
#include "image/VNBitmap.h"
#include "io/VNVarnixIO.h"
#include "multi/VNMIO.h"
#include "multi/VNMultiBitmap.h"
#include "platform/VNStreams.h"

namespace varnix::test {
namespace {

// Reference for the list tests: the single-image component loads one composed frame straight into
// bmp, which it is attached to, and the picture is reduced to a hash. The image index has to be
// set before the load, since it selects the frame.
std::string FrameHash(const std::string& Path, int Index) {
  TVNBitmap bmp;
  auto io = TVarnixIO::CreateFromBitmap(bmp);
  io->Params().SetImageIndex(Index);
  io->LoadFromFileGIF(Path);
  return RGBAHash(bmp);
}

TEST(GifList, EveryComposedFrameIsAppended) {
  VARNIX_REQUIRE_CORPUS();
  struct TCase {
    const char* Path;
    int Frames;
  };
  for (const TCase c : {TCase{"gif/dispose_prev.gif", 5}, TCase{"gif/chi.gif", 31}, TCase{"gif/mixed-disposal.gif", 5}}) {
    SCOPED_TRACE(c.Path);
    const std::string path = (CorpusDir() / c.Path).string();
    TVarnixMIO mio;
    EXPECT_EQ(mio.LoadFromFileGIF(path), c.Frames);
    ASSERT_FALSE(mio.Aborting());
    ASSERT_EQ(mio.ImageCount(), c.Frames);
    // Frame k of the file must sit at store index k; comparing with a separate single-frame load
    // catches both a wrong order and a wrong composition.
    for (int k = 0; k < c.Frames; ++k) {
      TVNBitmap* b = mio.GetBitmap(k);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(RGBAHash(*b), FrameHash(path, k)) << "frame " << k;
      mio.ReleaseBitmap(k, false);
      EXPECT_EQ(mio.Params(k)->FileType(), ioGIF);
      EXPECT_EQ(mio.Params(k)->Filename(), path);
    }
  }
}

// Entries named name::N load composed frame N on demand, with the GIF delay as display time.
TEST(GifList, FrameEntriesLoadTheirComposedFrame) {
  VARNIX_REQUIRE_CORPUS();
  const std::string path = (CorpusDir() / "gif/dispose_bgnd.gif").string();
  TVNMultiBitmap store;
  // The frames are asked for out of order, so composing frame 3 cannot lean on an earlier request
  // for frames 0 to 2. Store index and frame number differ here: entry 0 is frame 3.
  for (int k : {3, 0, 4}) store.AppendImage(path, k);
  const int frames[] = {3, 0, 4};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(frames[i]);
    TVNBitmap* b = store.GetTVNBitmap(i);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(RGBAHash(*b), FrameHash(path, frames[i]));
    store.ReleaseBitmap(i, false);
  }
}

// Delays in hundredths become milliseconds; a frame without one repeats the previous frame's, and
// 100 ms stands before the first.
TEST(GifList, DelaysBecomeDisplayTimes) {
  TempDir dir;
  const std::string path = dir.file("d.gif");
  const int delays[] = {0, 7, 0, 25};
  for (int k = 0; k < 4; ++k) {
    TVNBitmap f(4, 4, vn24RGB);
    f.Fill(double(TRGB2TColor(CreateRGB(uint8_t(50 * k), 0, 0))));
    auto io = TVarnixIO::CreateFromBitmap(f);
    io->Params().SetGIF_DelayTime(delays[k]);
    io->Params().SetImageIndex(k);
    // The first frame creates the file and the others are inserted at index k, which equals the
    // number of frames already written, so the delays keep their order.
    if (k == 0) io->SaveToFileGIF(path);
    else io->InsertToFileGIF(path);
    ASSERT_FALSE(io->Aborting());
  }
  TVarnixMIO mio;
  ASSERT_EQ(mio.LoadFromFileGIF(path), 4);
  // Traced from the delays 0, 7, 0, 25: nothing precedes the first, so 100; 7 gives 70; the next 0
  // repeats 70; 25 gives 250.
  const double expected[] = {100, 70, 70, 250};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(mio.MultiBitmap().ImageDelayTime(k), expected[k]) << k;
}

TEST(GifList, ListSavesAsOneLoopingAnimation) {
  TempDir dir;
  TVarnixMIO mio;
  TVNCustomMultiBitmap& store = mio.MultiBitmap();
  // Frames of different formats, one with transparency.
  for (int k = 0; k < 4; ++k) {
    // Red marks the frame, green the column and blue the row. That makes at most 12 x 9 = 108
    // colours a frame, which fits a GIF palette of 256, so the pixels can be compared exactly
    // after the round trip.
    TVNBitmap f(12, 9, vn24RGB);
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 12; ++x) f.SetPixels_vn24RGB(x, y, CreateRGB(uint8_t(60 * k), uint8_t(x * 20), uint8_t(y * 25)));
    if (k == 2)
      for (int x = 0; x < 12; ++x) f.SetAlpha(x, 4, 0);
    // Converted before it is appended, so the store's grey picture, not the coloured one, is the
    // reference for frame 3.
    if (k == 3) f.SetPixelFormat(vn8g);
    const int idx = store.AppendImage(&f);
    // 40, 80, 120 and 160 ms are whole hundredths of a second (4, 8, 12, 16), the unit GIF stores,
    // so they come back without rounding.
    store.SetImageDelayTime(idx, 40.0 * (k + 1));
  }
  const std::string path = dir.file("list.gif");
  mio.SaveToFileGIF(path);
  ASSERT_FALSE(mio.Aborting());

  TVarnixMIO back;
  ASSERT_EQ(back.LoadFromFileGIF(path), 4);
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    TVNBitmap* a = store.GetTVNBitmap(k);
    TVNBitmap* b = back.GetBitmap(k);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->Width(), 12);
    ASSERT_EQ(b->Height(), 9);
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 12; ++x) {
        // Row 4 of frame 2 was made transparent. A transparent GIF pixel carries no colour of its
        // own, so only its alpha is checked.
        const bool hidden = k == 2 && y == 4;
        if (hidden) {
          ASSERT_NE(b->AlphaChannelOpt(), nullptr);
          EXPECT_EQ(b->Alpha(x, y), 0);
        } else {
          EXPECT_EQ(b->Pixels(x, y), a->Pixels(x, y)) << x << "," << y;
        }
      }
    store.ReleaseBitmap(k, false);
    back.ReleaseBitmap(k, false);
    EXPECT_EQ(back.MultiBitmap().ImageDelayTime(k), 40.0 * (k + 1));
  }
  TFileStream f(path, fmOpenRead);
  std::vector<uint8_t> bytes(size_t(f.Size()));
  f.ReadBuffer(bytes.data(), int64_t(bytes.size()));
  int loops = 0;
  // NETSCAPE2.0 identifies the looping extension, which belongs to the file once and not to each
  // frame. Writing the bound as i + 11 keeps the unsigned arithmetic from wrapping on a very short
  // file.
  for (size_t i = 0; i + 11 <= bytes.size(); ++i) loops += std::memcmp(bytes.data() + i, "NETSCAPE2.0", 11) == 0;
  EXPECT_EQ(loops, 1);

  // The skip stands after the read-back checks, so those count even where the tool is absent.
  if (std::system("command -v gifsicle >/dev/null 2>&1") != 0) GTEST_SKIP() << "gifsicle not installed";
  const std::string log = dir.file("gifsicle.txt");
  // Error output goes into the same log, so the searches below also see warnings.
  const std::string cmd = "gifsicle --info '" + path + "' >'" + log + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("4 images"), std::string::npos) << text;
  EXPECT_NE(text.find("loop forever"), std::string::npos) << text;
  EXPECT_EQ(text.find("warning"), std::string::npos) << text;
  EXPECT_EQ(text.find("error"), std::string::npos) << text;
}

}  // namespace
}  // namespace varnix::test
