// Multi-page TIFF files and the multi-image component: every page into the store, and a list
// written as one TIFF file with one page per entry, each with its own compression.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "VNTestUtil.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "io/VNFormats.h"
#include "io/VNVarnixIO.h"
#include "multi/VNMIO.h"
#include "platform/VNStreams.h"

namespace varnix::test {
namespace {

struct TPage {
  int Width, Height;
  TIOTIFFCompression Compression;
};
const std::vector<TPage> kPages = {
    {7, 5, ioTIFF_UNCOMPRESSED}, {3, 9, ioTIFF_LZW}, {12, 4, ioTIFF_ZIP}, {5, 6, ioTIFF_PACKBITS}};

// A pixel that differs by page and position, so that a swapped page or row shows.
TRGB PixelOf(size_t Page, int X, int Y) {
  return TRGB{uint8_t(Page * 60 + X), uint8_t(Y * 20), uint8_t(200 - X * 3 - Y)};
}

void FillList(TVarnixMIO& Mio) {
  for (size_t i = 0; i < kPages.size(); ++i) {
    const TPage& p = kPages[i];
    TVNBitmap b(p.Width, p.Height, vn24RGB, 0);
    for (int y = 0; y < p.Height; ++y)
      for (int x = 0; x < p.Width; ++x) b.SetPixels_vn24RGB(x, y, PixelOf(i, x, y));
    const int idx = Mio.MultiBitmap().AppendImage(&b);
    Mio.Params(idx)->SetTIFF_Compression(p.Compression);
  }
}

void ExpectPages(TVarnixMIO& Mio, const std::string& FileName) {
  ASSERT_EQ(Mio.ImageCount(), int(kPages.size()));
  for (size_t i = 0; i < kPages.size(); ++i) {
    SCOPED_TRACE(i);
    TVNBitmap* b = Mio.GetBitmap(int(i), true);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->Width(), kPages[i].Width);
    ASSERT_EQ(b->Height(), kPages[i].Height);
    int wrong = 0;
    for (int y = 0; y < b->Height(); ++y)
      for (int x = 0; x < b->Width(); ++x) wrong += !(b->Pixels(x, y) == PixelOf(i, x, y));
    EXPECT_EQ(wrong, 0);
    Mio.ReleaseBitmap(int(i), false);
    EXPECT_EQ(Mio.Params(int(i))->FileType(), ioTIFF);
    EXPECT_EQ(Mio.Params(int(i))->Filename(), FileName);
    EXPECT_EQ(Mio.Params(int(i))->TIFF_Compression(), kPages[i].Compression);
  }
}

std::vector<uint8_t> ReadAll(const std::string& FileName) {
  std::ifstream f(FileName, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(MioTiff, ListSavedAsOneFileLoadsBackPageByPage) {
  TempDir dir;
  const std::string file = dir.file("list.tif");
  TVarnixMIO writer;
  FillList(writer);
  writer.SaveToFileTIFF(file);
  ASSERT_FALSE(writer.Aborting());
  EXPECT_EQ(VNFileFrameCount(file), int(kPages.size()));

  TVarnixMIO reader;
  std::vector<int> progress;
  reader.OnProgress = [&](TObject*, int per) { progress.push_back(per); };
  EXPECT_EQ(reader.LoadFromFileTIFF(file), int(kPages.size()));
  EXPECT_FALSE(reader.Aborting());
  ExpectPages(reader, file);
  EXPECT_EQ(progress, (std::vector<int>{25, 50, 75, 100, 100}));

  // The same through streams, from a position other than the stream's start.
  TMemoryStream s;
  const uint8_t lead[3] = {1, 2, 3};
  s.WriteBuffer(lead, 3);
  TMemoryStream body;
  writer.SaveToStreamTIFF(body);
  ASSERT_FALSE(writer.Aborting());
  EXPECT_EQ(body.Data(), ReadAll(file));
  s.WriteBuffer(body.Memory(), body.Size());
  s.SetPosition(3);
  TVarnixMIO again;
  EXPECT_EQ(again.LoadFromStreamTIFF(s, "stream"), int(kPages.size()));
  ExpectPages(again, "stream");
}

TEST(MioTiff, AFailedSaveLeavesTheOldFile) {
  TempDir dir;
  const std::string file = dir.file("old.tif");
  TVarnixMIO writer;
  FillList(writer);
  writer.SaveToFileTIFF(file);
  ASSERT_FALSE(writer.Aborting());
  const std::vector<uint8_t> before = ReadAll(file);

  // An empty list writes nothing and keeps the file.
  TVarnixMIO empty;
  empty.SaveToFileTIFF(file);
  EXPECT_TRUE(empty.Aborting());
  EXPECT_EQ(ReadAll(file), before);
  TMemoryStream out;
  empty.SaveToStreamTIFF(out);
  EXPECT_TRUE(empty.Aborting());
  EXPECT_EQ(out.Size(), 0);

  // A list whose last entry has no picture fails before the file is touched.
  TVarnixMIO broken;
  FillList(broken);
  broken.MultiBitmap().AppendImage();
  broken.SaveToFileTIFF(file);
  EXPECT_TRUE(broken.Aborting());
  EXPECT_EQ(ReadAll(file), before);
}

TEST(MioTiff, ABrokenPageStopsTheLoad) {
  TVarnixMIO writer;
  FillList(writer);
  TMemoryStream s;
  writer.SaveToStreamTIFF(s);
  ASSERT_FALSE(writer.Aborting());
  std::vector<uint8_t> bytes = s.Data();

  // Data that is not TIFF adds nothing.
  const std::vector<uint8_t> junk(64, 1);
  TReadOnlyMemoryStream other(junk.data(), int64_t(junk.size()));
  TVarnixMIO none;
  EXPECT_EQ(none.LoadFromStreamTIFF(other), 0);
  EXPECT_TRUE(none.Aborting());
  EXPECT_EQ(none.ImageCount(), 0);

  // A cut file: the pages before the cut are kept (their chain ends there); nothing at all is a failure.
  for (size_t cut : {bytes.size() / 2, bytes.size() / 3, size_t(8)}) {
    SCOPED_TRACE(cut);
    TReadOnlyMemoryStream part(bytes.data(), int64_t(cut));
    TVarnixMIO reader;
    const int added = reader.LoadFromStreamTIFF(part);
    EXPECT_LT(added, int(kPages.size()));
    EXPECT_EQ(reader.ImageCount(), added);
    if (added == 0) {
      EXPECT_TRUE(reader.Aborting());
    }
  }
}

}  // namespace
}  // namespace varnix::test
