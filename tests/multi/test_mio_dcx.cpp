// DCX files and the multi-image component: every page into the store, and a list written as one
// DCX file with one page per entry.
#include <gtest/gtest.h>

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
  TRGB Colour;
};
const std::vector<TPage> kPages = {{7, 5, TRGB{0, 0, 200}}, {3, 9, TRGB{0, 150, 0}}, {12, 4, TRGB{90, 0, 0}}};

// A list of three solid pictures of different sizes.
void FillList(TVarnixMIO& Mio) {
  for (const TPage& p : kPages) {
    TVNBitmap b(p.Width, p.Height, vn24RGB, 0);
    for (int y = 0; y < p.Height; ++y)
      for (int x = 0; x < p.Width; ++x) b.SetPixels_vn24RGB(x, y, p.Colour);
    Mio.MultiBitmap().AppendImage(&b);
  }
}

void ExpectPages(TVarnixMIO& Mio, size_t Count, const std::string& FileName) {
  ASSERT_EQ(Mio.ImageCount(), int(Count));
  for (size_t i = 0; i < Count; ++i) {
    SCOPED_TRACE(i);
    TVNBitmap* b = Mio.GetBitmap(int(i), true);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Width(), kPages[i].Width);
    EXPECT_EQ(b->Height(), kPages[i].Height);
    EXPECT_EQ(b->Pixels(1, 1), kPages[i].Colour);
    Mio.ReleaseBitmap(int(i), false);
    EXPECT_EQ(Mio.Params(int(i))->FileType(), ioDCX);
    EXPECT_EQ(Mio.Params(int(i))->Filename(), FileName);
  }
}

TEST(MioDcx, ListSavedAsDcxLoadsBackPageByPage) {
  TempDir dir;
  const std::string file = dir.file("list.dcx");
  TVarnixMIO writer;
  FillList(writer);
  writer.SaveToFileDCX(file);
  ASSERT_FALSE(writer.Aborting());
  EXPECT_EQ(VNFileFrameCount(file), 3);

  TVarnixMIO reader;
  std::vector<int> progress;
  reader.OnProgress = [&](TObject*, int per) { progress.push_back(per); };
  EXPECT_EQ(reader.LoadFromFileDCX(file), 3);
  EXPECT_FALSE(reader.Aborting());
  ExpectPages(reader, 3, file);
  EXPECT_EQ(progress, (std::vector<int>{33, 66, 100, 100}));

  // The same through streams.
  TMemoryStream s;
  writer.SaveToStreamDCX(s);
  ASSERT_FALSE(writer.Aborting());
  s.SetPosition(0);
  TVarnixMIO again;
  EXPECT_EQ(again.LoadFromStreamDCX(s, "stream"), 3);
  ExpectPages(again, 3, "stream");
}

TEST(MioDcx, ABrokenPageStopsTheLoad) {
  TVarnixMIO writer;
  FillList(writer);
  TMemoryStream s;
  writer.SaveToStreamDCX(s);
  ASSERT_FALSE(writer.Aborting());
  // The third page's header loses its manufacturer byte.
  std::vector<uint8_t> bytes = s.Data();
  const uint32_t third = uint32_t(bytes[12]) | uint32_t(bytes[13]) << 8 | uint32_t(bytes[14]) << 16;
  ASSERT_LT(third, bytes.size());
  bytes[third] = 0;
  TReadOnlyMemoryStream broken(bytes.data(), int64_t(bytes.size()));
  TVarnixMIO reader;
  EXPECT_EQ(reader.LoadFromStreamDCX(broken), 2);
  EXPECT_TRUE(reader.Aborting());
  EXPECT_EQ(reader.ImageCount(), 2);

  // Data that is not DCX adds nothing.
  const std::vector<uint8_t> junk(64, 1);
  TReadOnlyMemoryStream other(junk.data(), int64_t(junk.size()));
  TVarnixMIO none;
  EXPECT_EQ(none.LoadFromStreamDCX(other), 0);
  EXPECT_TRUE(none.Aborting());

  // An empty list writes nothing.
  TVarnixMIO empty;
  TMemoryStream out;
  empty.SaveToStreamDCX(out);
  EXPECT_TRUE(empty.Aborting());
  EXPECT_EQ(out.Size(), 0);
}

}  // namespace
}  // namespace varnix::test
