// Icon files and the multi-image component: every image of an icon or cursor file into the store,
// and a store written as one icon file with one image per entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "VNTestUtil.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "io/VNFormats.h"
#include "io/VNVarnixIO.h"
#include "multi/VNMIO.h"

namespace varnix::test {
namespace {

// An icon of three images (16, 32 and 48 pixels square) written by the single-image component.
void WriteThreeSizes(const std::string& File) {
  TVNBitmap src(48, 48, vn24RGB, 0);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 48; ++x) src.SetPixels_vn24RGB(x, y, TRGB{uint8_t(x * 5), uint8_t(y * 5), 90});
  TVarnixIO io;
  io.SetAttachedVNBitmap(&src);
  const int sizes[3] = {16, 32, 48}, bits[3] = {8, 24, 32};
  for (int i = 0; i < 3; ++i) {
    io.Params().SetICO_Sizes(i, TIOICOSize{sizes[i], sizes[i]});
    io.Params().SetICO_BitCount(i, bits[i]);
  }
  io.SaveToFile(File);
  ASSERT_FALSE(io.Aborting());
}

TEST(MioIcon, LoadsEveryImageAndSavesTheListAsOneIcon) {
  TempDir dir;
  WriteThreeSizes(dir.file("three.ico"));
  TVarnixMIO mio;
  ASSERT_EQ(mio.LoadFromFileICO(dir.file("three.ico")), 3);
  EXPECT_FALSE(mio.Aborting());
  ASSERT_EQ(mio.ImageCount(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    TVNBitmap* b = mio.GetBitmap(i, true);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Width(), 16 * (i + 1));
    mio.ReleaseBitmap(i, false);
  }

  // A picture of another size joins the list; the whole list becomes one icon file.
  TVNBitmap extra(300, 20, vn24RGB, 0);
  mio.MultiBitmap().AppendImage(&extra);
  mio.SaveToFileICO(dir.file("all.ico"));
  ASSERT_FALSE(mio.Aborting());
  ASSERT_EQ(VNFileFrameCount(dir.file("all.ico")), 4);
  const int widths[4] = {16, 32, 48, 256}, heights[4] = {16, 32, 48, 17}, depths[4] = {8, 24, 32, 24};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    TVarnixIO io;
    io.Params().SetImageIndex(i);
    ASSERT_TRUE(io.LoadFromFile(dir.file("all.ico")));
    EXPECT_EQ(io.VNBitmap()->Width(), widths[i]);
    EXPECT_EQ(io.VNBitmap()->Height(), heights[i]);
    EXPECT_EQ(io.Params().ICO_BitCount(i), depths[i]);
  }
}

TEST(MioIcon, FilesWithoutImagesAndEmptyListsFail) {
  TempDir dir;
  std::ofstream(dir.file("bad.ico"), std::ios::binary) << std::string("\0\0\1\0\0\0", 6);
  TVarnixMIO mio;
  EXPECT_EQ(mio.LoadFromFileICO(dir.file("bad.ico")), 0);
  EXPECT_TRUE(mio.Aborting());
  EXPECT_EQ(mio.ImageCount(), 0);
  mio.SaveToFileICO(dir.file("none.ico"));
  EXPECT_TRUE(mio.Aborting());
  EXPECT_FALSE(std::ifstream(dir.file("none.ico")).good());
}

// A list save that the file system stops half way (a full disk, a quota) fails and leaves the old
// file as it was, with no temporary file beside it.
TEST(MioIcon, FailedSaveKeepsTheOldFile) {
  TempDir dir;
  const std::string old = "the old icon";
  std::ofstream(dir.file("keep.ico"), std::ios::binary) << old;
  TVarnixMIO mio;
  TVNBitmap big(256, 256, vn24RGB, 0);
  mio.MultiBitmap().AppendImage(&big);
  {
    FileSizeLimit limit(4096);
    EXPECT_THROW(mio.SaveToFileICO(dir.file("keep.ico")), EInOutError);
  }
  EXPECT_TRUE(mio.Aborting());
  std::ifstream in(dir.file("keep.ico"), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), old);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace varnix::test
