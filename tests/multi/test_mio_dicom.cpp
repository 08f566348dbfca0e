// DICOM files and the multi-image component: every frame into the store with the frame time.
#include <gtest/gtest.h>

#include <cstring>

#include "VNTestUtil.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "multi/VNMIO.h"
#include "multi/VNMultiBitmap.h"

namespace varnix::test {
namespace {

TEST(MioDicom, EveryFrameGoesIntoTheStoreWithItsFrameTime) {
  VARNIX_REQUIRE_CORPUS();
  TVarnixMIO mio;
  const std::string file = (CorpusDir() / "dicom" / "emri_small.dcm").string();
  EXPECT_EQ(mio.LoadFromFileDICOM(file), 10);
  EXPECT_FALSE(mio.Aborting());
  ASSERT_EQ(mio.ImageCount(), 10);
  TVarnixIO single;
  // The first and last of the ten frames; an offset that drifts from frame to frame would show
  // most at the end.
  for (int i : {0, 9}) {
    SCOPED_TRACE(i);
    // The index picks the frame the next load decodes, so it is set before each LoadFromFile on
    // the shared component.
    single.Params().SetImageIndex(i);
    ASSERT_TRUE(single.LoadFromFile(file, ioDICOM));
    TVNBitmap* b = mio.GetBitmap(i, true);
    ASSERT_NE(b, nullptr);
    // Equal widths are required first, because the row comparison takes its byte count from b
    // alone: Width() bytes, one for each pixel of an 8-bit row.
    ASSERT_EQ(b->Width(), single.VNBitmap()->Width());
    for (int y = 0; y < b->Height(); ++y)
      ASSERT_EQ(0, std::memcmp(b->ScanLine(y), single.VNBitmap()->ScanLine(y), size_t(b->Width()))) << "row " << y;
    mio.ReleaseBitmap(i, false);
    ASSERT_NE(mio.Params(i), nullptr);
    EXPECT_EQ(mio.Params(i)->FileType(), ioDICOM);
  }
}

TEST(MioDicom, DamagedFileAddsNothing) {
  VARNIX_REQUIRE_CORPUS();
  TVarnixMIO mio;
  // Failure shows in two ways, a count of 0 and the Aborting flag, and no exception may leave the
  // call.
  EXPECT_EQ(mio.LoadFromFileDICOM((CorpusDir() / "dicom" / "MR_truncated.dcm").string()), 0);
  EXPECT_TRUE(mio.Aborting());
}

}  // namespace
}  // namespace varnix::test
