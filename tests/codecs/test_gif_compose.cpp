// Composition of hand-built animations: each disposal method, two restoring frames in a row, the
// frame cache against a fresh load, frames past the screen, hostile screen sizes and long runs of
// tiny frames.
#include <gtest/gtest.h>

#include <vector>

#include "codecs/giffilter/giflzw.h"
#include "image/VNBitmap.h"
#include "VNTestUtil.h"
#include "io/VNVarnixIO.h"
#include "platform/VNStreams.h"

namespace {

using namespace varnix;

// Palette: 0 black, 1 red, 2 green, 3 blue.
const TRGB kColours[4] = {CreateRGB(0, 0, 0), CreateRGB(255, 0, 0), CreateRGB(0, 255, 0), CreateRGB(0, 0, 255)};

class TGifBuilder {
 public:
  TGifBuilder(int W, int H, int Background = 0) {
    Put("GIF89a");
    Put16(W);
    Put16(H);
    Bytes.push_back(0x81);  // global table of 4 entries
    Bytes.push_back(uint8_t(Background));
    Bytes.push_back(0);
    for (const TRGB& c : kColours) {
      Bytes.push_back(c.r);
      Bytes.push_back(c.g);
      Bytes.push_back(c.b);
    }
  }
  // A frame of one colour index (or a pattern), with its disposal and transparent index (-1: none).
  // DataPixels: how many pixels the code data holds (the descriptor may claim more).
  void Frame(int X, int Y, int W, int H, int Disposal, std::vector<uint8_t> Indices, int Transparent = -1,
             int DataPixels = -1) {
    if (DataPixels < 0) DataPixels = W * H;
    if (Indices.size() == 1) Indices.assign(size_t(DataPixels), Indices[0]);
    const uint8_t gce[] = {0x21, 0xF9, 4, uint8_t((Disposal << 2) | (Transparent >= 0 ? 1 : 0)), 1, 0,
                           uint8_t(Transparent >= 0 ? Transparent : 0), 0};
    Bytes.insert(Bytes.end(), gce, gce + sizeof gce);
    Bytes.push_back(0x2C);
    Put16(X);
    Put16(Y);
    Put16(W);
    Put16(H);
    Bytes.push_back(0);
    TMemoryStream m;
    GifLzwEncode(m, 1, DataPixels, 2, Indices.data(), false);
    Bytes.insert(Bytes.end(), m.Memory(), m.Memory() + m.Size());
  }
  std::vector<uint8_t> Finish() {
    Bytes.push_back(0x3B);
    return Bytes;
  }
  std::vector<uint8_t> Bytes;

 private:
  void Put(const char* S) {
    while (*S) Bytes.push_back(uint8_t(*S++));
  }
  void Put16(int V) {
    Bytes.push_back(uint8_t(V & 0xFF));
    Bytes.push_back(uint8_t(V >> 8));
  }
};

struct TComposed {
  bool Ok = false;
  int Frames = 0;
  int Width = 0, Height = 0;
  std::vector<TRGB> Pixels;
  std::vector<int> Alpha;
};

TComposed Compose(const std::vector<uint8_t>& Bytes, int Index) {
  TComposed r;
  TMemoryStream s;
  s.WriteBuffer(Bytes.data(), int64_t(Bytes.size()));
  s.SetPosition(0);
  TVNBitmap bmp;
  auto io = TVarnixIO::CreateFromBitmap(bmp);
  io->Params().SetImageIndex(Index);
  r.Ok = io->LoadFromStreamGIF(s);
  r.Frames = io->Params().ImageCount();
  r.Width = bmp.Width();
  r.Height = bmp.Height();
  for (int y = 0; y < bmp.Height(); ++y)
    for (int x = 0; x < bmp.Width(); ++x) {
      r.Pixels.push_back(bmp.Pixels(x, y));
      r.Alpha.push_back(bmp.AlphaChannelOpt() ? bmp.Alpha(x, y) : 255);
    }
  return r;
}

// Rows of colour letters: k black, r red, g green, b blue, '.' transparent.
void ExpectPicture(const TComposed& C, const std::vector<std::string>& Rows) {
  ASSERT_EQ(C.Height, int(Rows.size()));
  for (int y = 0; y < C.Height; ++y) {
    ASSERT_EQ(C.Width, int(Rows[size_t(y)].size()));
    for (int x = 0; x < C.Width; ++x) {
      const char want = Rows[size_t(y)][size_t(x)];
      const size_t i = size_t(y) * C.Width + x;
      if (want == '.') {
        EXPECT_EQ(C.Alpha[i], 0) << x << "," << y;
        continue;
      }
      EXPECT_EQ(C.Alpha[i], 255) << x << "," << y;
      const int idx = want == 'k' ? 0 : want == 'r' ? 1 : want == 'g' ? 2 : 3;
      EXPECT_EQ(C.Pixels[i], kColours[idx]) << x << "," << y << " want " << want;
    }
  }
}

TEST(GifCompose, DisposalMethods) {
  // Red screen, then a green 2x2 in the corner disposed as given, then a blue pixel at 3,3.
  struct TCase {
    int Disposal;
    std::vector<std::string> Last;
  };
  const std::vector<TCase> cases = {
      {0, {"ggrr", "ggrr", "rrrr", "rrrb"}},  // none: left in place
      {1, {"ggrr", "ggrr", "rrrr", "rrrb"}},  // do not dispose
      {2, {"..rr", "..rr", "rrrr", "rrrb"}},  // background: cleared (and transparent)
      {3, {"rrrr", "rrrr", "rrrr", "rrrb"}},  // previous: the red screen comes back
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Disposal);
    TGifBuilder b(4, 4);
    b.Frame(0, 0, 4, 4, 1, {1});
    b.Frame(0, 0, 2, 2, c.Disposal, {2});
    b.Frame(3, 3, 1, 1, 1, {3});
    const std::vector<uint8_t> file = b.Finish();
    ExpectPicture(Compose(file, 1), {"ggrr", "ggrr", "rrrr", "rrrr"});
    ExpectPicture(Compose(file, 2), c.Last);
  }
}

// Two restoring frames in a row: the second starts from the picture before the first.
TEST(GifCompose, RestoringFramesInARow) {
  TGifBuilder b(4, 4);
  b.Frame(0, 0, 4, 4, 1, {1});
  b.Frame(0, 0, 2, 2, 3, {2});
  b.Frame(2, 2, 2, 2, 3, {3});
  b.Frame(3, 0, 1, 1, 1, {0});
  const std::vector<uint8_t> file = b.Finish();
  ExpectPicture(Compose(file, 2), {"rrrr", "rrrr", "rrbb", "rrbb"});
  ExpectPicture(Compose(file, 3), {"rrrk", "rrrr", "rrrr", "rrrr"});
}

// Transparent pixels show what lies below; the screen outside the first frame has the background.
TEST(GifCompose, TransparencyAndScreenBackground) {
  TGifBuilder b(3, 2, 3);
  b.Frame(0, 0, 2, 2, 1, {2});
  b.Frame(0, 0, 3, 1, 1, {1, 0, 1}, 0);
  const std::vector<uint8_t> file = b.Finish();
  ExpectPicture(Compose(file, 0), {"ggb", "ggb"});
  ExpectPicture(Compose(file, 1), {"rgr", "ggb"});
  // A first frame with a transparent entry starts on a transparent screen.
  TGifBuilder t(3, 1, 3);
  t.Frame(0, 0, 2, 1, 1, {2, 0}, 0);
  t.Frame(2, 0, 1, 1, 1, {1});
  ExpectPicture(Compose(t.Finish(), 0), {"g.."});
}

// Loading frame after frame on one component with the cache gives what fresh loads give, and
// an index past the last frame gives the last one.
TEST(GifCompose, FrameCacheMatchesFreshLoads) {
  TGifBuilder b(4, 4);
  b.Frame(0, 0, 4, 4, 1, {1});
  for (int k = 0; k < 6; ++k) b.Frame(k % 3, k % 2, 2, 2, k % 4, {uint8_t(k % 4)}, k == 4 ? 0 : -1);
  const std::vector<uint8_t> file = b.Finish();
  TVNBitmap bmp;
  auto io = TVarnixIO::CreateFromBitmap(bmp);
  io->SetGIFFrameCaching(vnfcAlways);
  for (int k : {0, 1, 2, 3, 3, 4, 5, 6, 2, 6}) {
    SCOPED_TRACE(k);
    TMemoryStream s;
    s.WriteBuffer(file.data(), int64_t(file.size()));
    s.SetPosition(0);
    io->Params().SetImageIndex(k);
    ASSERT_TRUE(io->LoadFromStreamGIF(s));
    const TComposed fresh = Compose(file, k);
    ASSERT_EQ(fresh.Width, bmp.Width());
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) EXPECT_EQ(bmp.Pixels(x, y), fresh.Pixels[size_t(y) * 4 + x]);
  }
  EXPECT_EQ(Compose(file, 40).Pixels, Compose(file, 6).Pixels);
}

// A frame larger than the screen enlarges the canvas; one reaching past it is clipped.
TEST(GifCompose, FramesBeyondTheScreen) {
  TGifBuilder b(2, 2);
  b.Frame(0, 0, 2, 2, 1, {1});
  b.Frame(0, 0, 3, 1, 1, {2});
  b.Frame(1, 1, 5, 5, 1, {3});
  const std::vector<uint8_t> file = b.Finish();
  ExpectPicture(Compose(file, 1), {"ggg", "rrk"});
  const TComposed c = Compose(file, 2);
  EXPECT_EQ(c.Width, 5);
  EXPECT_EQ(c.Height, 5);
  EXPECT_EQ(c.Pixels[size_t(1) * 5 + 1], kColours[3]);
}

// A screen of 65535 x 65535 over two 1x1 frames is not allocated; thousands of tiny frames load.
TEST(GifCompose, HostileSizesStayBounded) {
  TGifBuilder b(65535, 65535);
  b.Frame(0, 0, 1, 1, 1, {1});
  b.Frame(0, 0, 1, 1, 1, {2});
  const TComposed c = Compose(b.Finish(), 1);
  EXPECT_TRUE(c.Ok);
  EXPECT_LE(int64_t(c.Width) * c.Height, int64_t(1) << 22);

  TGifBuilder many(8, 8);
  for (int k = 0; k < 5000; ++k) many.Frame(k % 8, (k / 8) % 8, 1, 1, k % 4, {uint8_t(k % 4)});
  const TComposed last = Compose(many.Finish(), 4999);
  EXPECT_TRUE(last.Ok);
  EXPECT_EQ(last.Frames, 5000);
  EXPECT_EQ(last.Width, 8);

  // Frames without area claiming a huge height and a huge width do not grow the canvas between
  // them (one fuzzing find: the two together asked for 4 GB).
  TGifBuilder flat(3, 1);
  flat.Frame(0, 0, 3, 1, 1, {1});
  flat.Frame(0, 0, 0, 65535, 1, {1}, -1, 1);
  flat.Frame(0, 0, 21248, 0, 1, {1}, -1, 1);
  flat.Frame(1, 0, 1, 1, 1, {2});
  const TComposed f = Compose(flat.Finish(), 3);
  EXPECT_TRUE(f.Ok);
  EXPECT_EQ(f.Width, 3);
  EXPECT_EQ(f.Height, 1);

  // A frame claiming far more pixels than its data can fill is refused before allocation.
  TGifBuilder huge(4, 4);
  huge.Frame(0, 0, 60000, 60000, 1, {1}, -1, 16);
  EXPECT_FALSE(Compose(huge.Finish(), 0).Ok);
}

// The bare frame without composition: its own size, its position in the params, transparency as
// the alpha channel.
TEST(GifCompose, RawLoadGivesTheBareFrame) {
  TGifBuilder b(4, 4);
  b.Frame(0, 0, 4, 4, 1, {1});
  b.Frame(1, 2, 3, 1, 1, {2, 0, 3}, 0);
  const std::vector<uint8_t> file = b.Finish();
  TMemoryStream s;
  s.WriteBuffer(file.data(), int64_t(file.size()));
  s.SetPosition(0);
  TVNBitmap bmp;
  auto io = TVarnixIO::CreateFromBitmap(bmp);
  io->Params().SetImageIndex(1);
  io->Params().SetGIF_RAWLoad(true);
  ASSERT_TRUE(io->LoadFromStreamGIF(s));
  EXPECT_EQ(bmp.Width(), 3);
  EXPECT_EQ(bmp.Height(), 1);
  EXPECT_EQ(io->Params().GIF_XPos(), 1);
  EXPECT_EQ(io->Params().GIF_YPos(), 2);
  EXPECT_EQ(io->Params().ImageCount(), 2);
  ASSERT_NE(bmp.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(bmp.Alpha(1, 0), 0);
  EXPECT_EQ(bmp.Pixels(2, 0), kColours[3]);
}

// Stepping with Seek (the cache of vnfcAuto) and the all-frames mode of a component attached to a
// view give the frames that fresh loads give.
class TNullView : public TVNViewHook {
 public:
  void Post(int, int) override {}
  TVNBitmap* LayerBitmap(bool) override { return &Layer; }
  TVNBitmap Layer;
};

TEST(GifCompose, SeekAndAllFramesMatchFreshLoads) {
  TGifBuilder b(4, 4);
  b.Frame(0, 0, 4, 4, 1, {1});
  for (int k = 0; k < 5; ++k) b.Frame(k % 3, 1, 2, 2, (k + 1) % 4, {uint8_t((k + 2) % 4)});
  const std::vector<uint8_t> file = b.Finish();
  test::TempDir dir;
  const std::string path = dir.file("s.gif");
  {
    TFileStream f(path, fmCreate);
    f.WriteBuffer(file.data(), int64_t(file.size()));
  }
  auto samePicture = [&](TVNBitmap& Bmp, int K) {
    const TComposed fresh = Compose(file, K);
    ASSERT_EQ(Bmp.Width(), fresh.Width);
    for (int y = 0; y < fresh.Height; ++y)
      for (int x = 0; x < fresh.Width; ++x) EXPECT_EQ(Bmp.Pixels(x, y), fresh.Pixels[size_t(y) * fresh.Width + x]);
  };
  TVNBitmap bmp;
  auto io = TVarnixIO::CreateFromBitmap(bmp);
  ASSERT_EQ(io->LoadFromFileGIF(path), 6);
  for (int k : {1, 2, 3, 5, 4}) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(io->Seek(k));
    samePicture(bmp, k);
  }

  TNullView view;
  TVarnixIO viewed;
  viewed.SetAttachedVarnix(&view);
  viewed.SetGIFFrameCaching(vnfcAllFrames);
  for (int k : {4, 0, 5, 2}) {
    SCOPED_TRACE(k);
    viewed.Params().SetImageIndex(k);
    ASSERT_EQ(viewed.LoadFromFileGIF(path), 6);
    samePicture(view.Layer, k);
  }
  viewed.SetAttachedVarnix(nullptr);
}

}  // namespace
