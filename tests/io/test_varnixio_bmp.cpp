// The component over the real BMP and JPEG codecs: round trips through files and streams,
// damaged data, the writer chosen by extension, JPEG stream header blocks.
#include "io/VNDetect.h"
#include "tests/io/test_varnixio_support.h"

using namespace varnix;
using namespace vntest;

namespace {

// The shared fixture without the stand-in codecs.
class VarnixIOBmpTest : public VarnixIOTest {
 protected:
  // The base part runs first so that these overrides have the last word. They name a type but no
  // reader or writer, which leaves the work to the real codecs.
  void SetUp() override {
    VarnixIOTest::SetUp();
    VNSetCodecOverride(TVNCodecEntry{.FileType = ioBMP});
    VNSetCodecOverride(TVNCodecEntry{.FileType = ioJPEG});
  }
};

}  // namespace

TEST_F(VarnixIOBmpTest, FileAndStreamRoundTrips) {
  // BMP rows are padded to a multiple of four bytes. At three bytes a pixel these widths give rows
  // of 3, 9, 39 and 192 bytes, so the padding is 1, 3, 1 and 0.
  for (int w : {1, 3, 13, 64}) {
    TVarnixIO io;
    FillPattern(*io.VNBitmap(), w, 5);
    const std::string name = Path("rt" + std::to_string(w) + ".bmp");
    io.SaveToFile(name);
    ASSERT_FALSE(io.Aborting()) << w;
    TVarnixIO back;
    ASSERT_TRUE(back.LoadFromFile(name, false)) << w;
    EXPECT_TRUE(HasPattern(*back.VNBitmap(), w, 5)) << w;
    EXPECT_EQ(back.Params().FileType(), ioBMP);

    TMemoryStream s;
    io.SaveToStream(s, ioBMP);
    ASSERT_FALSE(io.Aborting()) << w;
    // Foreign bytes behind the image: the load must not depend on the stream ending with it.
    s.WriteBuffer("tail", 4);
    s.SetPosition(0);
    TVarnixIO fromStream;
    ASSERT_TRUE(fromStream.LoadFromStream(s, ioUnknown)) << w;
    EXPECT_TRUE(HasPattern(*fromStream.VNBitmap(), w, 5)) << w;
  }
  // One file for each of the four widths; the stream half of the loop adds none.
  EXPECT_EQ(Listing().size(), 4u) << "no temporary files are left";
}

TEST_F(VarnixIOBmpTest, DamagedFilesAnswerFalseAndKeepTheProtocol) {
  TVarnixIO src;
  FillPattern(*src.VNBitmap(), 40, 40);
  TMemoryStream whole;
  src.SaveToStream(whole, ioBMP);
  ASSERT_FALSE(src.Aborting());
  // With the usual 14-byte file header and 40-byte info header, the cuts fall after the "BM"
  // signature, after the file header, inside the info header, just before the first pixel and in
  // the middle of the file.
  for (int64_t keep : {int64_t(2), int64_t(14), int64_t(30), int64_t(54), whole.Size() / 2}) {
    WriteAll(Path("cut.bmp"), std::string(reinterpret_cast<char*>(whole.Memory()), size_t(keep)));
    TRecordingIO io;
    // Starts as true so that a call which raises cannot pass for one that answered false.
    bool loaded = true;
    EXPECT_NO_THROW(loaded = io.LoadFromFile(Path("cut.bmp"), ioBMP)) << keep;
    EXPECT_FALSE(loaded) << keep;
    EXPECT_TRUE(io.Aborting()) << keep;
    // Stops here on an empty list, because back() below needs an element.
    ASSERT_FALSE(io.Kinds.empty()) << keep;
    EXPECT_EQ(io.Kinds.back(), 1) << keep;
    EXPECT_EQ(io.Progress.back(), 100) << keep;
    EXPECT_EQ(io.ProgressTask(), vntUnknown) << keep;
  }
}

TEST_F(VarnixIOBmpTest, WrongExtensionFoundByContent) {
  TVarnixIO src;
  FillPattern(*src.VNBitmap(), 9, 9);
  src.SaveToFile(Path("pic.bmp"));
  ASSERT_FALSE(src.Aborting());
  // The bytes stay BMP while the name now promises JPEG.
  std::filesystem::rename(Path("pic.bmp"), Path("pic.jpg"));
  TVarnixIO io;
  EXPECT_FALSE(io.LoadFromFile(Path("pic.jpg"), false));
  // The same component is used again on purpose: the failed load before it must not block this
  // one.
  EXPECT_TRUE(io.LoadFromFile(Path("pic.jpg"), true));
  EXPECT_EQ(io.Params().FileType(), ioBMP);
  EXPECT_TRUE(HasPattern(*io.VNBitmap(), 9, 9));
}

// With ImageFormat 0 the extension picks the writer, and a new image with an unknown extension
// is written as JPEG.
TEST_F(VarnixIOBmpTest, JpegByExtensionAndAsDefault) {
  for (const char* name : {"page.jpg", "page.unknownext"}) {
    TVarnixIO io;
    FillPattern(*io.VNBitmap(), 32, 16);
    io.SaveToFile(Path(name), 0);
    ASSERT_FALSE(io.Aborting()) << name;
    // The second extension says nothing about the format, so this answer has to come from the
    // bytes written.
    EXPECT_EQ(VNDetectFileType(Path(name), 0), ioJPEG) << name;
    TVarnixIO back;
    ASSERT_TRUE(back.LoadFromFile(Path(name), ioUnknown)) << name;
    // JPEG is lossy, so only the size is compared and not the pixels.
    EXPECT_EQ(back.VNBitmap()->Width(), 32);
    EXPECT_EQ(back.VNBitmap()->Height(), 16);
  }
}

TEST_F(VarnixIOBmpTest, JpegStreamHeaderRoundTrip) {
  TVarnixIO io;
  io.SetStreamHeaders(true);
  FillPattern(*io.VNBitmap(), 24, 8);
  TMemoryStream s;
  io.SaveToStreamJpeg(s);
  ASSERT_FALSE(io.Aborting());
  ASSERT_GT(s.Size(), 12);
  // The block is 12 bytes: four letters, four zero bytes and a four-byte length. memcmp is needed
  // because a string compare would stop at the first zero.
  EXPECT_EQ(std::memcmp(s.Memory(), "JFIF\0\0\0\0", 8), 0);
  const int64_t end = s.Position();
  // The length is little-endian and leaves out the block itself: with end at 812 it would hold
  // 800.
  EXPECT_EQ(int64_t(GetLE(s.Memory() + 8)), end - 12);
  s.WriteBuffer("more data after the image", 25);
  s.SetPosition(0);
  TVarnixIO back;  // no StreamHeaders needed: JPEG always looks for the block
  ASSERT_TRUE(back.LoadFromStream(s, ioUnknown));
  EXPECT_EQ(back.VNBitmap()->Width(), 24);
  // The load stops right behind the image, so a caller can go on reading its own data from there.
  EXPECT_EQ(s.Position(), end);
}
