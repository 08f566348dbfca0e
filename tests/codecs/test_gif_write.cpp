// GIF writing and the edits of existing files: round trips of every pixel format, transparency,
// the black-and-white rule, comments, interlacing, frames inserted, replaced and removed, the
// looping block, and edits that fail leaving the file as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "VNTestUtil.h"
#include "test_peer_decode.h"
#include "codecs/giffilter/giffilter.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "io/VNVarnixIO.h"
#include "platform/VNStreams.h"

namespace {

using namespace varnix;

// Tests the GIF writer by saving small pictures through TVarnixIO and loading them again, and
// checks the result against ImageMagick and Pillow where they are installed. Paint draws the
// colour pictures, Load reads a file back and SameColours compares the two. The GifEdit fixture
// gives each edit test a new one-frame file in its own temporary directory, and its frames are
// plain colours, so one pixel tells which frame sits at an index. Raw bytes are examined where the
// layout itself is the point, such as the colour table flags, the transparent index or the number
// of looping blocks.
std::vector<uint8_t> FileBytes(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A picture of a few exact colours, so that the quantizer keeps every one.
void Paint(TVNBitmap& Bmp, int W, int H) {
  // The picture always starts as vn24RGB; callers that want another format convert it or allocate
  // the bitmap again afterwards.
  Bmp.Allocate(W, H, vn24RGB);
  const TRGB colours[] = {CreateRGB(255, 0, 0), CreateRGB(0, 128, 0), CreateRGB(0, 0, 255), CreateRGB(250, 250, 10),
                          CreateRGB(0, 0, 0), CreateRGB(255, 255, 255)};
  // Blocks 3 wide and 2 high step through the six colours: pixel (7, 5) gives 7 / 3 + 5 / 2 = 2 +
  // 2 = 4, black. Six colours also fit the 16 entries of a 4-bit file.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) Bmp.SetPixels_vn24RGB(x, y, colours[(x / 3 + y / 2) % 6]);
}

// Compares colours through Pixels, so the two bitmaps may have different pixel formats, as a
// vnCMYK source and its vn24RGB copy do. Alpha is not looked at. The size check comes first so
// that each coordinate of A also exists in B.
bool SameColours(TVNBitmap& A, TVNBitmap& B) {
  if (A.Width() != B.Width() || A.Height() != B.Height()) return false;
  for (int y = 0; y < A.Height(); ++y)
    for (int x = 0; x < A.Width(); ++x)
      if (!(A.Pixels(x, y) == B.Pixels(x, y))) return false;
  return true;
}

// The bitmap is kept here, outside the component that fills it, because Load destroys that
// component when it returns.
struct TLoaded {
  TVNBitmap Bmp;
  int Frames = 0;
  bool Ok = false;
  std::vector<std::string> Comments;
  bool Interlaced = false;
};

// Native stays false for the calls in these tests, which is why a colour file is expected back as
// vn24RGB even when it was saved from a palette or grey bitmap.
void Load(const std::string& Path, int Index, TLoaded& Out, bool Native = false) {
  auto io = TVarnixIO::CreateFromBitmap(Out.Bmp);
  io->Params().SetImageIndex(Index);
  io->Params().SetNativePixelFormat(Native);
  Out.Frames = io->LoadFromFileGIF(Path);
  Out.Ok = !io->Aborting();
  Out.Comments = io->Params().GIF_Comments();
  Out.Interlaced = io->Params().GIF_Interlaced();
}

TEST(GifWrite, EveryPixelFormatRoundTrips) {
  test::TempDir dir;
  for (TVNPixelFormat pf : {vn1g, vn8p, vn8g, vn16g, vn24RGB, vn32RGB, vn48RGB, vnCMYK}) {
    SCOPED_TRACE(int(pf));
    TVNBitmap src;
    Paint(src, 23, 11);
    if (pf == vn1g) {
      src.Allocate(23, 11, vn1g);
      for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 23; ++x) src.SetPixels_vn1g(x, y, (x * y) % 3 == 0);
    } else if (pf == vn8g || pf == vn16g) {
      // The grey ramp reaches 22 * 10 = 220 at the last column, so it stays within a byte, and its
      // 23 levels fit an 8-bit colour table without loss.
      src.Allocate(23, 11, pf);
      for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 23; ++x) src.SetPixels(x, y, CreateRGB(uint8_t(x * 10), uint8_t(x * 10), uint8_t(x * 10)));
    } else if (pf != vn24RGB) {
      src.SetPixelFormat(pf);
    }
    // The copy is taken after the change of format and before the save. Rounding in a conversion
    // to, say, vnCMYK is therefore not counted against the writer.
    TVNBitmap reference;
    reference.Assign(&src);
    const std::string path = dir.file("f.gif");
    auto io = TVarnixIO::CreateFromBitmap(src);
    io->Params().SetBitsPerSample(pf == vn1g ? 1 : 8);
    io->SaveToFileGIF(path);
    ASSERT_FALSE(io->Aborting());
    TLoaded back;
    Load(path, 0, back);
    ASSERT_TRUE(back.Ok);
    EXPECT_EQ(back.Frames, 1);
    EXPECT_EQ(int(back.Bmp.PixelFormat()), int(pf == vn1g ? vn1g : vn24RGB));
    EXPECT_TRUE(SameColours(back.Bmp, reference));
  }
}

// With an alpha channel at 8 bits: 255 colours, a 256-entry table, transparent index 255.
TEST(GifWrite, AlphaBecomesTheLastEntry) {
  TVNBitmap src;
  Paint(src, 16, 16);
  // Three bands of alpha: 0 for columns 0 to 3, 128 for 4 and 5, and 255 from 6 on. A GIF pixel is
  // either transparent or opaque, and the 128 band is expected back as 0.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) src.SetAlpha(x, y, x < 4 ? 0 : x < 6 ? 128 : 255);
  TMemoryStream m;
  auto io = TVarnixIO::CreateFromBitmap(src);
  io->Params().SetBitsPerSample(8);
  io->SaveToStreamGIF(m);
  ASSERT_FALSE(io->Aborting());
  const uint8_t* d = m.Memory();
  // The top bit says a global table follows, and the low three bits hold 7, for 2^(7 + 1) = 256
  // entries.
  EXPECT_EQ(d[10], 0xF7) << "global table of 256 entries";
  // The signature and screen descriptor take 6 + 7 = 13 bytes and the table 256 * 3 = 768, so the
  // graphic control extension is expected at byte 781. In it, bit 0 of byte 3 is the transparency
  // flag and byte 6 the transparent index.
  const uint8_t* gce = d + 13 + 768;
  ASSERT_EQ(gce[0], 0x21);
  ASSERT_EQ(gce[1], 0xF9);
  EXPECT_EQ(gce[3] & 1, 1);
  EXPECT_EQ(gce[6], 255);

  m.SetPosition(0);
  TVNBitmap back;
  auto in = TVarnixIO::CreateFromBitmap(back);
  ASSERT_TRUE(in->LoadFromStreamGIF(m));
  ASSERT_NE(back.AlphaChannelOpt(), nullptr);
  for (int x = 0; x < 16; ++x) EXPECT_EQ(back.Alpha(x, 3), x < 6 ? 0 : 255) << x;
  // Colours are compared from column 6 on, because the pixels before it came back transparent and
  // no longer carry their own colour.
  for (int x = 6; x < 16; ++x) EXPECT_EQ(back.Pixels(x, 0), src.Pixels(x, 0));
}

// A 1-bit file is black and white; read back it is vn1g. The same data with other colours in
// the two entries loads as colour.
TEST(GifWrite, BlackAndWhiteRule) {
  TVNBitmap src(9, 5, vn1g);
  for (int x = 0; x < 9; ++x) src.SetPixels_vn1g(x, 2, x % 2 == 1);
  TMemoryStream m;
  auto io = TVarnixIO::CreateFromBitmap(src);
  io->Params().SetBitsPerSample(1);
  io->SaveToStreamGIF(m);
  ASSERT_FALSE(io->Aborting());
  std::vector<uint8_t> bytes(m.Memory(), m.Memory() + m.Size());
  EXPECT_EQ(bytes[10], 0x80) << "a 2-entry global table";
  for (bool swapColours : {false, true}) {
    SCOPED_TRACE(swapColours);
    std::vector<uint8_t> b = bytes;
    // Entry 1 begins at byte 13 + 3 = 16. Changing only its red byte from 255 to 200 gives (200,
    // 255, 255), enough for the file to load as vn24RGB.
    if (swapColours) b[13 + 3] = 200;  // entry 1 no longer exactly white
    TMemoryStream s;
    s.WriteBuffer(b.data(), int64_t(b.size()));
    s.SetPosition(0);
    TVNBitmap back;
    auto in = TVarnixIO::CreateFromBitmap(back);
    ASSERT_TRUE(in->LoadFromStreamGIF(s));
    EXPECT_EQ(back.PixelFormat(), swapColours ? vn24RGB : vn1g);
    EXPECT_EQ(back.Pixels(1, 2), swapColours ? CreateRGB(200, 255, 255) : CreateRGB(255, 255, 255));
    EXPECT_EQ(back.Pixels(0, 2), CreateRGB(0, 0, 0));
  }
}

// At 1 bit both entries are taken by black and white: an alpha channel is not written (making entry
// 1 transparent would turn every white pixel transparent).
TEST(GifWrite, OneBitKeepsWhiteOpaque) {
  TVNBitmap src(6, 2, vn1g);
  for (int x = 0; x < 6; ++x) src.SetPixels_vn1g(x, 0, true);
  // One pixel with alpha 0 gives the source an alpha channel; it lies in row 1, away from the
  // white pixels of row 0 that are checked.
  src.SetAlpha(0, 1, 0);
  TMemoryStream m;
  auto io = TVarnixIO::CreateFromBitmap(src);
  io->Params().SetBitsPerSample(1);
  io->SaveToStreamGIF(m);
  ASSERT_FALSE(io->Aborting());
  m.SetPosition(0);
  TVNBitmap back;
  auto in = TVarnixIO::CreateFromBitmap(back);
  ASSERT_TRUE(in->LoadFromStreamGIF(m));
  EXPECT_EQ(back.PixelFormat(), vn1g);
  EXPECT_EQ(back.AlphaChannelOpt(), nullptr);
  for (int x = 0; x < 6; ++x) EXPECT_EQ(back.Pixels(x, 0), CreateRGB(255, 255, 255)) << x;
}

TEST(GifWrite, CommentsAndInterlacingSurvive) {
  test::TempDir dir;
  TVNBitmap src;
  Paint(src, 30, 13);
  auto io = TVarnixIO::CreateFromBitmap(src);
  io->Params().GIF_Comments() = {"first", std::string(300, 'x'), "", "third"};
  io->Params().SetGIF_Interlaced(true);
  io->SaveToFileGIF(dir.file("c.gif"));
  ASSERT_FALSE(io->Aborting());
  TLoaded back;
  Load(dir.file("c.gif"), 0, back);
  ASSERT_TRUE(back.Ok);
  EXPECT_TRUE(back.Interlaced);
  EXPECT_TRUE(SameColours(back.Bmp, src));
  // Long texts are split into sub-blocks of 255 bytes; empty ones are left out.
  EXPECT_EQ(back.Comments,
            (std::vector<std::string>{"first", std::string(255, 'x'), std::string(45, 'x'), "third"}));
}

// Saving the same picture twice gives the same bytes.
TEST(GifWrite, OutputIsDeterministic) {
  TVNBitmap src;
  Paint(src, 64, 40);
  std::vector<uint8_t> first;
  for (int i = 0; i < 2; ++i) {
    TMemoryStream m;
    auto io = TVarnixIO::CreateFromBitmap(src);
    io->SaveToStreamGIF(m);
    std::vector<uint8_t> b(m.Memory(), m.Memory() + m.Size());
    if (i == 0) first = b;
    else EXPECT_EQ(b, first);
  }
}

// Peers read the written files as this reader does (the colour of transparent pixels aside).
std::string Visible(std::string Rgba) {
  for (size_t i = 0; i + 3 < Rgba.size(); i += 4)
    if (Rgba[i + 3] == 0) Rgba[i] = Rgba[i + 1] = Rgba[i + 2] = 0;
  return Rgba;
}

TEST(GifWrite, PeersDecodeWrittenFilesAlike) {
  // The test is skipped only when both programs are absent; with one of them it still runs against
  // that one.
  const bool im = test::HaveImageMagick(), pil = test::HavePillow();
  if (!im && !pil) GTEST_SKIP() << "neither ImageMagick nor Pillow is installed";
  test::TempDir dir;
  struct TCase {
    const char* Name;
    TVNPixelFormat Format;
    int Bits;
    bool Alpha, Interlaced;
  };
  for (const TCase& c : {TCase{"colour", vn24RGB, 8, false, false}, TCase{"alpha", vn24RGB, 8, true, false},
                         TCase{"interlaced 4 bit", vn24RGB, 4, false, true}, TCase{"palette", vn8p, 8, false, false},
                         TCase{"black and white", vn1g, 1, false, true}}) {
    SCOPED_TRACE(c.Name);
    TVNBitmap src;
    Paint(src, 37, 21);
    if (c.Format == vn1g) {
      src.Allocate(37, 21, vn1g);
      for (int y = 0; y < 21; ++y)
        for (int x = 0; x < 37; ++x) src.SetPixels_vn1g(x, y, (x + y) % 3 == 0);
    } else if (c.Format != vn24RGB) {
      src.SetPixelFormat(c.Format);
    }
    if (c.Alpha)
      for (int y = 0; y < 21; ++y)
        for (int x = 0; x < 37; ++x) src.SetAlpha(x, y, (x * y) % 5 == 0 ? 0 : 255);
    const std::string path = dir.file("peer.gif");
    auto io = TVarnixIO::CreateFromBitmap(src);
    io->Params().SetBitsPerSample(c.Bits);
    io->Params().SetGIF_Interlaced(c.Interlaced);
    io->SaveToFileGIF(path);
    ASSERT_FALSE(io->Aborting());
    TLoaded back;
    Load(path, 0, back);
    ASSERT_TRUE(back.Ok);
    // The peers are compared with what this reader makes of the file, not with src; fidelity to
    // the source is the subject of the round-trip tests.
    const std::string mine = Visible(test::BitmapRGBA(back.Bmp));
    ASSERT_FALSE(mine.empty());
    if (im) EXPECT_EQ(Visible(test::ImageMagickRGBA(path).value_or("")), mine) << "ImageMagick";
    if (pil) EXPECT_EQ(Visible(test::PillowRGBA(path).value_or("")), mine) << "Pillow";
  }
}

// ---- Edits

class GifEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("anim.gif");
    // The frames are (0, 200, 30), (60, 150, 30) and (120, 100, 30). Only the first is written
    // below; the tests add the others.
    for (int i = 0; i < 3; ++i) {
      frames[i].Allocate(8, 6, vn24RGB);
      frames[i].Fill(double(TRGB2TColor(CreateRGB(uint8_t(60 * i), uint8_t(200 - 50 * i), 30))));
    }
    auto io = TVarnixIO::CreateFromBitmap(frames[0]);
    io->SaveToFileGIF(path);
    ASSERT_FALSE(io->Aborting());
  }
  // Frame picks the picture and At its index in the file. The frame at At and those after it move
  // up by one, and an At equal to the frame count appends.
  void Insert(int Frame, int At) {
    auto io = TVarnixIO::CreateFromBitmap(frames[Frame]);
    io->Params().SetImageIndex(At);
    io->InsertToFileGIF(path);
    ASSERT_FALSE(io->Aborting());
  }
  TRGB FrameColour(int Index) {
    TLoaded l;
    Load(path, Index, l);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(l.Ok);
    return l.Bmp.Pixels(3, 3);
  }
  int LoopBlocks() {
    const std::vector<uint8_t> b = FileBytes(path);
    int n = 0;
    // Searches at every byte offset without parsing blocks. Writing the bound as i + 11 <= size
    // keeps the comparison inside the data and skips files shorter than 11 bytes, where size - 11
    // would wrap around.
    for (size_t i = 0; i + 11 <= b.size(); ++i) n += std::memcmp(b.data() + i, "NETSCAPE2.0", 11) == 0;
    return n;
  }

  test::TempDir dir;
  std::string path;
  TVNBitmap frames[3];
};

TEST_F(GifEdit, InsertAtStartMiddleAndEnd) {
  Insert(1, 1);  // end
  Insert(2, 0);  // start
  Insert(1, 1);  // middle
  EXPECT_EQ(CountGifFrames(path), 4);
  // By frame number the file goes from {0} to {0, 1}, then {2, 0, 1}, then {2, 1, 0, 1}.
  const int expected[] = {2, 1, 0, 1};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(FrameColour(k), frames[expected[k]].Pixels(0, 0)) << k;
  EXPECT_EQ(LoopBlocks(), 1) << "the looping block is replaced, not added again";
  const std::vector<uint8_t> b = FileBytes(path);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 6), "GIF89a");
}

TEST_F(GifEdit, ReplaceAndRemoveFrames) {
  Insert(1, 1);
  Insert(1, 2);
  // The file holds {0, 1, 1} here. Replacing index 1 gives {0, 2, 1}, and removing index 0
  // afterwards leaves {2, 1}.
  auto io = TVarnixIO::CreateFromBitmap(frames[2]);
  io->Params().SetImageIndex(1);
  io->ReplaceFileGIF(path);
  ASSERT_FALSE(io->Aborting());
  EXPECT_EQ(CountGifFrames(path), 3);
  EXPECT_EQ(FrameColour(1), frames[2].Pixels(0, 0));
  EXPECT_EQ(FrameColour(2), frames[1].Pixels(0, 0));

  EXPECT_EQ(RemoveGifFrame(path, 0, true), 2);
  EXPECT_EQ(CountGifFrames(path), 2);
  EXPECT_EQ(FrameColour(0), frames[2].Pixels(0, 0));
  EXPECT_EQ(RemoveGifFrame(path, -1, false), 2) << "counting removes nothing";
}

// A failed edit (a file that is not a GIF, or one cut inside a block) leaves the file whole.
TEST_F(GifEdit, FailedEditLeavesTheFileWhole) {
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Bytes;
  };
  std::vector<uint8_t> gif = FileBytes(path);
  // The last five bytes go, the one-byte trailer and the end of the data before it, while the
  // header stays whole. The good file is read above, before the loop overwrites it.
  std::vector<uint8_t> cut(gif.begin(), gif.begin() + ptrdiff_t(gif.size() - 5));
  for (const TCase& c : {TCase{"not a GIF", {'P', 'N', 'G', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}, TCase{"cut", cut}}) {
    SCOPED_TRACE(c.Name);
    {
      // The inner scope closes the stream, so the bytes are on disk before the edit opens the
      // file.
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(c.Bytes.data()), std::streamsize(c.Bytes.size()));
    }
    // The file is not written again between the two edits: the replace starts from the bytes the
    // failed insert has just been shown to leave unchanged.
    for (bool replace : {false, true}) {
      auto io = TVarnixIO::CreateFromBitmap(frames[1]);
      io->Params().SetImageIndex(0);
      if (replace) io->ReplaceFileGIF(path);
      else io->InsertToFileGIF(path);
      EXPECT_TRUE(io->Aborting());
      EXPECT_EQ(FileBytes(path), c.Bytes);
    }
  }
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
}

// Edits by file name rewrite a link's target beside it and keep the link (and its permissions).
TEST_F(GifEdit, EditsThroughALinkKeepTheLink) {
  Insert(1, 1);
  const std::string link = dir.file("link.gif");
  std::filesystem::create_symlink(path, link);
  // Set after the insert, so that only the edits made through the link can change it. 0640 also
  // differs from the 0644 a new file commonly gets, so a lost mode would show.
  std::filesystem::permissions(path, std::filesystem::perms(0640));
  ASSERT_TRUE(AddGifLoopBlock(link, 5, 0, 0));
  EXPECT_EQ(RemoveGifFrame(link, 0, true), 1);
  // is_symlink looks at the link itself, whereas the status call further down follows links to the
  // file they name.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(CountGifFrames(path), 1);
  EXPECT_EQ(FrameColour(0), frames[1].Pixels(0, 0));
  EXPECT_EQ(LoopBlocks(), 1);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all, std::filesystem::perms(0640));
  const auto entries = std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator());
  EXPECT_EQ(entries, 2) << "the file and the link, no temporary file";
}

TEST_F(GifEdit, LoopBlockIsReplacedNotDuplicated) {
  ASSERT_TRUE(AddGifLoopBlock(path, 3, 0, 0));
  // The last two arguments are minimum screen sizes. The picture is 8 x 6, so 20 raises the width,
  // while 2 is below the present height and leaves it at 6.
  ASSERT_TRUE(AddGifLoopBlock(path, 7, 20, 2));
  EXPECT_EQ(LoopBlocks(), 1);
  TFileStream f(path, fmOpenRead);
  const TGifSummary s = SummarizeGif(f);
  EXPECT_EQ(s.LoopCount, 7);
  EXPECT_EQ(s.Width, 20) << "the screen grows to the minimum";
  EXPECT_EQ(s.Height, 6);
  EXPECT_EQ(s.Frames, 1);
}

}  // namespace
