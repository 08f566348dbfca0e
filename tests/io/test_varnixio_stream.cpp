// The 12-byte stream header blocks of JPEG, PCX and TIFF stream saves and loads.
#include "io/VNDetect.h"
#include "tests/io/test_varnixio_support.h"

using namespace varnix;
using namespace vntest;

namespace {

// Checks the block that stream saves put before the image data when SetStreamHeaders is on: four
// tag bytes, four zero bytes and the data length as a little-endian 32-bit number. The fixture
// replaces the JPEG, PCX and TIFF codecs with the same fake hooks, so the data after the block is
// alike for all three and only the block handling differs. Most tests save to a memory stream, set
// its position back and load again, some after altering the bytes.
struct THeaderCase {
  TIOFileType Id;
  const char* Tag;
};
const THeaderCase kHeaderCases[] = {{ioJPEG, "JFIF"}, {ioPCX, "PCX2"}, {ioTIFF, "TIFF"}};

class StreamHeaderTest : public VarnixIOTest {
 protected:
  // The base SetUp runs first, so the three overrides are put on top of what it prepares.
  void SetUp() override {
    VarnixIOTest::SetUp();
    for (const auto& c : kHeaderCases) VNSetCodecOverride(TVNCodecEntry{.FileType = c.Id, .Read = &FakeHookRead, .Write = &FakeHookWrite});
  }
};

constexpr int kW = 5, kH = 3;
// 12 + 5 * 3 * 3 = 57 bytes: a 12-byte start of its own, then three bytes per pixel without row
// padding.
constexpr int64_t kDataLen = 12 + int64_t(kW) * kH * 3;  // the stand-in's own bytes

}  // namespace

TEST_F(StreamHeaderTest, RoundTripWithHeaders) {
  for (const auto& c : kHeaderCases) {
    TVarnixIO io;
    io.SetStreamHeaders(true);
    FillPattern(*io.VNBitmap(), kW, kH);
    TMemoryStream s;
    s.WriteBuffer("pre", 3);  // the block starts at the stream's position
    io.SaveToStream(s, c.Id);
    ASSERT_FALSE(io.Aborting()) << c.Tag;
    // 3 + 12 + 57 = 72.
    EXPECT_EQ(s.Position(), 3 + 12 + kDataLen) << c.Tag << ": positioned after the data";
    const uint8_t* block = s.Memory() + 3;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block), 4), c.Tag);
    for (int i = 4; i < 8; ++i) EXPECT_EQ(block[i], 0) << c.Tag << " byte " << i;
    // The length counts the data alone, without the block's own 12 bytes.
    EXPECT_EQ(GetLE(block + 8), uint32_t(kDataLen)) << c.Tag;
    // With these 32 bytes the stream ends at 104, so a load that ran to the end instead of obeying
    // the length would miss the expected position of 72.
    s.WriteBuffer("trailing bytes of something else", 32);

    TVarnixIO back;
    back.SetStreamHeaders(true);
    s.SetPosition(3);
    ASSERT_TRUE(back.LoadFromStream(s, c.Id)) << c.Tag;
    EXPECT_TRUE(HasPattern(*back.VNBitmap(), kW, kH)) << c.Tag;
    EXPECT_EQ(s.Position(), 3 + 12 + kDataLen) << c.Tag << ": left after the data";
  }
}

TEST_F(StreamHeaderTest, NoHeadersWithoutTheProperty) {
  for (const auto& c : kHeaderCases) {
    TVarnixIO io;
    FillPattern(*io.VNBitmap(), kW, kH);
    TMemoryStream s;
    io.SaveToStream(s, c.Id);
    EXPECT_EQ(s.Size(), kDataLen) << c.Tag;
    EXPECT_EQ(std::memcmp(s.Memory(), "BMvx", 4), 0) << c.Tag;
    s.SetPosition(0);
    TVarnixIO back;  // JPEG looks for a block anyway and reads from the start without one
    EXPECT_TRUE(back.LoadFromStream(s, c.Id)) << c.Tag;
    EXPECT_TRUE(HasPattern(*back.VNBitmap(), kW, kH)) << c.Tag;
  }
}

TEST_F(StreamHeaderTest, JpegReadsItsBlockEvenWithoutTheProperty) {
  TVarnixIO io;
  io.SetStreamHeaders(true);
  FillPattern(*io.VNBitmap(), kW, kH);
  TMemoryStream s;
  io.SaveToStream(s, ioJPEG);
  s.SetPosition(0);
  // The load below follows without a rewind, so detection must also leave the stream position
  // where it was.
  EXPECT_EQ(VNDetectStreamType(s), ioJPEG) << "detection knows the block";
  TVarnixIO back;
  EXPECT_TRUE(back.LoadFromStream(s, ioUnknown));
  EXPECT_TRUE(HasPattern(*back.VNBitmap(), kW, kH));
}

TEST_F(StreamHeaderTest, PcxAndTiffRefuseAForeignBlock) {
  TVarnixIO src;
  FillPattern(*src.VNBitmap(), kW, kH);
  TMemoryStream plain;
  // Saved without the property, so plain holds the bare 57 data bytes that the loop puts behind a
  // wrong tag.
  src.SaveToStream(plain, ioPCX);
  for (TIOFileType id : {ioPCX, ioTIFF}) {
    TMemoryStream s;
    s.WriteBuffer("ABCD\0\0\0\0\0\0\0\0", 12);
    s.WriteBuffer(plain.Memory(), plain.Size());
    s.SetPosition(0);
    TRecordingIO io;
    io.SetStreamHeaders(true);
    EXPECT_FALSE(io.LoadFromStream(s, id));
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.Kinds, (std::vector<int>{0, 1}));
    // The refusal comes before the read hook has taken a single row, even though valid data
    // follows the block.
    EXPECT_EQ(Fake().RowsRead.load(), 0);
  }
}

TEST_F(StreamHeaderTest, PcxOldFourByteBlockRunsToTheEnd) {
  TVarnixIO src;
  FillPattern(*src.VNBitmap(), kW, kH);
  TMemoryStream plain;
  src.SaveToStream(plain, ioPCX);
  TMemoryStream s;
  // This form has a tag but no length, so the data can only be bounded by the stream's end, here 4
  // + 57 = 61.
  s.WriteBuffer("PCX\0", 4);
  s.WriteBuffer(plain.Memory(), plain.Size());
  s.SetPosition(0);
  TVarnixIO io;
  io.SetStreamHeaders(true);
  EXPECT_TRUE(io.LoadFromStream(s, ioPCX));
  EXPECT_TRUE(HasPattern(*io.VNBitmap(), kW, kH));
}

TEST_F(StreamHeaderTest, AbortedPcxSaveLeavesTheBlockEmpty) {
  Fake().AbortAtRow = 1;
  for (const auto& c : kHeaderCases) {
    TVarnixIO io;
    io.SetStreamHeaders(true);
    FillPattern(*io.VNBitmap(), kW, kH);
    TMemoryStream s;
    io.SaveToStream(s, c.Id);
    EXPECT_TRUE(io.Aborting());
    // Room for the block is in the stream even after an abort; this also guards the four-byte
    // compare below.
    ASSERT_GE(s.Size(), 12);
    const bool tagged = std::memcmp(s.Memory(), c.Tag, 4) == 0;
    // After an abort only PCX lacks its tag; JPEG and TIFF blocks still carry theirs, so a tag
    // alone does not prove a complete save.
    EXPECT_EQ(tagged, c.Id != ioPCX) << c.Tag;
  }
}

TEST_F(StreamHeaderTest, BlockClaimingMoreThanTheStreamHolds) {
  TVarnixIO src;
  src.SetStreamHeaders(true);
  FillPattern(*src.VNBitmap(), kW, kH);
  TMemoryStream s;
  src.SaveToStream(s, ioTIFF);
  // Offset 8 is the length field; it now claims almost 4 GB where 57 bytes follow.
  PutLE(s.Memory() + 8, 0xFFFFFFF0u);
  s.SetPosition(0);
  TVarnixIO io;
  io.SetStreamHeaders(true);
  EXPECT_TRUE(io.LoadFromStream(s, ioTIFF));
  // The load has to stop at 12 + 57 = 69 and still succeed, since the data itself is whole.
  EXPECT_EQ(s.Position(), s.Size()) << "never positioned past the end";
}
